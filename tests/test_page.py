"""The memory page in a real browser (headless Chromium driven by Selenium),
served by `kel serve`'s own app beside its MCP endpoint, with records written
and read back through the MCP SDK's client."""
import asyncio
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import uuid

import pytest

pytest.importorskip("mcp")
pytest.importorskip("starlette")
pytest.importorskip("jinja2")
pytest.importorskip("uvicorn")
webdriver = pytest.importorskip("selenium.webdriver")

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
CHROMEDRIVER = shutil.which("chromedriver")
if not (CHROMIUM and CHROMEDRIVER):
    pytest.skip("needs chromium and chromedriver", allow_module_level=True)

import httpx2  # noqa: E402  (the MCP SDK's HTTP client)
from mcp import Client  # noqa: E402
from mcp.client.streamable_http import streamable_http_client  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.expected_conditions import staleness_of  # noqa: E402
from selenium.webdriver.support.wait import WebDriverWait  # noqa: E402

ARTIFACTS = os.environ.get("KEL_TEST_ARTIFACTS") or tempfile.mkdtemp(prefix="kel-page-shots-")


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Served:
    """`kel serve FOLDER` as its user runs it (durable mode, MCP at /mcp, the
    page at /), on a free port; tokens come from `kel token issue`."""

    def __init__(self, folder):
        self.folder = str(folder)
        self.port = _free_port()
        self.base = f"http://127.0.0.1:{self.port}"

    def kel(self, *arguments, **options):
        return subprocess.run([sys.executable, "-m", "kel", *arguments], capture_output=True, text=True,
                              timeout=60, **options)

    def __enter__(self):
        self.log = open(os.path.join(self.folder, "..", "serve.log"), "w")
        self.process = subprocess.Popen([sys.executable, "-m", "kel", "serve", self.folder, "--port", str(self.port)],
                                        stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 60
        while True:
            assert self.process.poll() is None, "kel serve ended at start"
            try:
                if httpx2.get(self.base + "/login").status_code == 200:
                    return self
            except httpx2.TransportError:
                pass
            assert time.monotonic() < deadline, "kel serve did not start"
            time.sleep(0.2)

    def __exit__(self, *exc):
        self.process.terminate()
        self.process.wait(30)
        self.log.close()

    def issue(self, developer):
        done = self.kel("token", "issue", self.folder, "--developer", developer, "--team", "team-page")
        assert done.returncode == 0, done.stderr
        return done.stdout.strip().splitlines()[-1]

    def mcp(self, token, name, **arguments):
        """One tool call through the MCP SDK's client; the tool's JSON object."""

        async def call():
            http = httpx2.AsyncClient(headers={"Authorization": f"Bearer {token}"})
            async with Client(streamable_http_client(self.base + "/mcp", http_client=http)) as client:
                result = await client.call_tool(name, arguments)
            assert not result.is_error, result.content
            return json.loads(result.content[0].text)

        return asyncio.run(call())

@pytest.fixture(scope="module")
def served(tmp_path_factory):
    with Served(tmp_path_factory.mktemp("memory")) as s:
        yield s


@pytest.fixture(scope="module")
def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1200,900"):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=webdriver.ChromeService(CHROMEDRIVER), options=options)
    driver.implicitly_wait(2)
    yield driver
    driver.quit()


def shot(driver, name):
    os.makedirs(ARTIFACTS, exist_ok=True)
    driver.save_screenshot(os.path.join(ARTIFACTS, name + ".png"))


def and_wait(driver, action):
    """Runs an action that loads a new page, and waits for that page."""
    old = driver.find_element(By.TAG_NAME, "html")
    action()
    WebDriverWait(driver, 10).until(staleness_of(old))


def log_in(driver, served, token):
    driver.delete_all_cookies()
    driver.get(served.base + "/login")
    field = driver.find_element(By.ID, "token")
    assert driver.find_element(By.CSS_SELECTOR, "label[for=token]").text == "Access token"
    field.send_keys(token)
    and_wait(driver, field.submit)
    assert driver.find_element(By.TAG_NAME, "h1").text == "Overview"


def assert_accessible(driver):
    """Every field has a label, the page has one h1, and its pictures a title."""
    labelled = {label.get_dom_attribute("for") for label in driver.find_elements(By.TAG_NAME, "label")}
    for field in driver.find_elements(By.CSS_SELECTOR, "input:not([type=hidden]), textarea"):
        assert field.get_dom_attribute("id") in labelled, field.get_dom_attribute("name")
    assert len(driver.find_elements(By.TAG_NAME, "h1")) == 1
    for picture in driver.find_elements(By.CSS_SELECTOR, "svg[role=img]"):
        assert picture.find_element(By.TAG_NAME, "title").get_attribute("textContent")


def texts(driver, selector):
    return [element.text for element in driver.find_elements(By.CSS_SELECTOR, selector)]


def test_rule_and_episode_from_mcp_seen_found_opened_and_deleted(served, browser):
    developer = f"page-dev-{uuid.uuid4().hex[:8]}"
    token = served.issue(developer)
    rule_text = f"Review {developer} migrations twice"
    key = served.mcp(token, "insert_rule", workspace_id="ws-page", rule_text=rule_text)["node_key"]
    served.mcp(token, "store_project_goal", workspace_id="ws-page", goal_text="Finish the migration guide")
    served.mcp(token, "insert_episodic_log", workspace_id="ws-page",
               payload_json=json.dumps({"event": "ran the migration", "by": developer}))

    browser.get(served.base + "/")
    shot(browser, "login")
    log_in(browser, served, token)
    facts = dict(zip(texts(browser, ".facts dt"), texts(browser, ".facts dd")))
    assert facts["Sync mode"] == "always" and int(facts["Bytes since the last checkpoint"].replace(",", "")) > 0
    assert_accessible(browser)
    shot(browser, "overview")

    browser.get(served.base + "/memory/rules")
    assert rule_text in texts(browser, "td.text")
    assert_accessible(browser)
    shot(browser, "rules")
    browser.get(served.base + "/memory/episodes")
    assert any(developer in text and "ran the migration" in text for text in texts(browser, ".timeline li"))

    search = browser.find_element(By.ID, "top-search")
    search.send_keys("migrations twice")
    and_wait(browser, search.submit)
    hits = browser.find_elements(By.CSS_SELECTOR, ".hits li")
    assert rule_text in hits[0].text and hits[0].find_element(By.CSS_SELECTOR, ".score").text.split() == ["score", "1.000"]
    assert_accessible(browser)
    shot(browser, "search")

    and_wait(browser, hits[0].find_element(By.LINK_TEXT, rule_text).click)
    assert browser.find_element(By.TAG_NAME, "h1").text == key
    picture = browser.find_element(By.CSS_SELECTOR, "svg.graph")
    # The goal shares the rule's workspace: it is a neighbour, drawn as a link.
    neighbour = picture.find_element(By.CSS_SELECTOR, "a.node-link")
    assert "/memory/goals/NodeKey(" in neighbour.get_dom_attribute("href")
    assert "Finish the migration guide" in " ".join(texts(browser, ".neighbours li"))
    assert_accessible(browser)
    shot(browser, "record")

    and_wait(browser, browser.find_element(By.PARTIAL_LINK_TEXT, "Delete this rule").click)
    assert browser.find_element(By.TAG_NAME, "h1").text == "Delete this record?"
    assert key in [rule["key"] for rule in served.mcp(token, "fetch_rules", workspace_id="GLOBAL")["rules"]]
    and_wait(browser, browser.find_element(By.CSS_SELECTOR, ".confirm button[type=submit]").click)
    assert browser.find_element(By.TAG_NAME, "h1").text == "Deleted"
    assert key not in [rule["key"] for rule in served.mcp(token, "fetch_rules", workspace_id="GLOBAL")["rules"]]


def test_goal_added_on_the_page_is_returned_by_mcp(served, browser):
    developer = f"page-dev-{uuid.uuid4().hex[:8]}"
    token = served.issue(developer)
    log_in(browser, served, token)
    browser.get(served.base + "/memory/goals")
    browser.find_element(By.ID, "add-text").send_keys("Cut the release on Friday")
    browser.find_element(By.ID, "add-workspace").send_keys("ws-release")
    and_wait(browser, browser.find_element(By.CSS_SELECTOR, ".add button[type=submit]").click)
    assert "Cut the release on Friday" in texts(browser, "td.text")
    shot(browser, "goals")
    goals = served.mcp(token, "fetch_project_goals", workspace_id="ws-release")["goals"]
    assert [(g["goal_text"], g["workspace_id"]) for g in goals] == [("Cut the release on Friday", "ws-release")]


def test_sessions_keep_each_developer_to_their_own_records(served, browser):
    owner = f"page-dev-{uuid.uuid4().hex[:8]}"
    owner_token, other_token = served.issue(owner), served.issue(f"page-dev-{uuid.uuid4().hex[:8]}")
    secret = f"Private note of {owner}"
    key = served.mcp(owner_token, "insert_rule", workspace_id="ws-private", rule_text=secret)["node_key"]

    # Nobody logged in: every page answers with the login form.
    browser.delete_all_cookies()
    for path in ("/", "/memory/rules", f"/memory/rules/{key}", "/search?q=Private", "/identity", "/no/such/page"):
        browser.get(served.base + path)
        assert browser.current_url == served.base + "/login"
        assert secret not in browser.page_source

    shot(browser, "logged-out")

    log_in(browser, served, other_token)
    for path in ("/memory/rules", f"/search?q=Private+note+{owner}", f"/memory/rules/{key}",
                 f"/memory/rules/{key}/delete"):
        browser.get(served.base + path)
        assert secret not in browser.page_source
    shot(browser, "other-developer")
    # Even a well-formed delete from the other developer's session is refused.
    browser.get(served.base + "/memory/rules")
    csrf = browser.find_element(By.CSS_SELECTOR, "form.logout input[name=csrf]").get_attribute("value")
    post_from_page(browser, f"/memory/rules/{key}/delete", {"csrf": csrf})
    assert browser.find_element(By.TAG_NAME, "h1").text == "Not deleted"
    assert "names no rule of yours" in browser.find_element(By.CSS_SELECTOR, ".message").text
    # A delete posted without the CSRF token, from the owner's own session, is refused too.
    log_in(browser, served, owner_token)
    post_from_page(browser, f"/memory/rules/{key}/delete", {})
    assert browser.find_element(By.TAG_NAME, "h1").text == "Refused"
    shot(browser, "refused-without-csrf")
    assert key in [rule["key"] for rule in served.mcp(owner_token, "fetch_rules", workspace_id="GLOBAL")["rules"]]
    # Logging out ends the session.
    and_wait(browser, browser.find_element(By.CSS_SELECTOR, "form.logout button").click)
    browser.get(served.base + "/memory/rules")
    assert browser.current_url == served.base + "/login"


def post_from_page(driver, path, fields):
    """Submits a form made on the current page (its cookies go along) and
    waits for the answer to load."""
    and_wait(driver, lambda: driver.execute_script(
        "const [path, fields] = arguments; const form = document.createElement('form');"
        "form.method = 'post'; form.action = path;"
        "for (const [name, value] of Object.entries(fields)) {"
        "  const input = document.createElement('input'); input.type = 'hidden';"
        "  input.name = name; input.value = value; form.appendChild(input); }"
        "document.body.appendChild(form); form.submit();", path, fields))
