"""The progress line: drawn on a terminal while work lasts, never elsewhere."""
import io
import time

import pytest

from kel.ops import progress


class Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize("fraction", [None, lambda: 0.5])
def test_drawn_on_a_terminal_for_long_work_and_cleared(fraction):
    out = Terminal()
    assert progress.run("kel test: working", lambda: time.sleep(0.8) or 42, fraction=fraction, stream=out) == 42
    text = out.getvalue()
    assert "\rkel test: working [" in text and text.endswith("\r\x1b[K")
    assert ("50%" in text) == (fraction is not None)


def test_nothing_when_not_a_terminal_or_short():
    piped, quick = io.StringIO(), Terminal()
    assert progress.run("kel test", lambda: time.sleep(0.6) or 1, stream=piped) == 1
    assert progress.run("kel test", lambda: 2, stream=quick) == 2
    assert piped.getvalue() == "" and quick.getvalue() == ""


def test_the_work_error_reaches_the_caller():
    def fail():
        time.sleep(0.6)
        raise OSError("no such folder")

    with pytest.raises(OSError, match="no such folder"):
        progress.run("kel test", fail, stream=Terminal())
