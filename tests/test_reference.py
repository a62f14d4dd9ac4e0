"""docs/reference.md is what scripts/gen_reference.py writes from the stubs."""
import importlib.util
import pathlib

import pytest

REPO = pathlib.Path(__file__).resolve().parent.parent


def load_generator():
    module_spec = importlib.util.spec_from_file_location("gen_reference", REPO / "scripts" / "gen_reference.py")
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


def test_committed_reference_is_current():
    gen = load_generator()
    expected = gen.render(gen.STUB.read_text())
    assert gen.REFERENCE.read_text() == expected, "docs/reference.md is stale: run python3 scripts/gen_reference.py"


@pytest.mark.parametrize("change", [
    pytest.param(lambda text: text + '\ndef forget_everything() -> str:\n    """New."""\n', id="function without family"),
    pytest.param(lambda text: text.replace("def get_roster(", "def get_team_roster("), id="family names a gone function"),
])
def test_families_must_match_the_stubs(change):
    gen = load_generator()
    with pytest.raises(SystemExit, match="families disagree"):
        gen.render(change(gen.STUB.read_text()))
