// Small conveniences; every page works without them.
// "/" moves the focus to the search box, as in many tools.
document.addEventListener("keydown", (event) => {
  const target = event.target;
  const typing = target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement;
  if (event.key === "/" && !typing && !event.ctrlKey && !event.metaKey && !event.altKey) {
    const box = document.getElementById("top-search");
    if (box) {
      event.preventDefault();
      box.focus();
    }
  }
});
