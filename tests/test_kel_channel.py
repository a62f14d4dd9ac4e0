"""The local channel of a served folder: a socket only its owner reaches,
one JSON line per request and answer, and stale sockets of dead servers."""
import contextlib
import json
import os
import socket
import stat
import tempfile

import pytest

from kel import channel


def refuse(memory, request):
    raise ValueError("not today")


HANDLERS = {"echo": lambda memory, request: {"echo": request.get("text")}, "refuse": refuse}


@pytest.fixture
def server(tmp_path):
    running = channel.ChannelServer(str(tmp_path), memory=None, handlers=HANDLERS)
    running.start()
    yield running
    running.close()


def raw_exchange(folder, payload):
    with socket.socket(socket.AF_UNIX) as sock:
        sock.connect(channel.socket_path(folder))
        sock.sendall(payload)
        sock.shutdown(socket.SHUT_WR)
        return [json.loads(line) for line in sock.makefile("rb")]


def test_socket_is_owner_only_and_gone_after_close(tmp_path):
    running = channel.ChannelServer(str(tmp_path), memory=None, handlers=HANDLERS)
    running.start()
    mode = os.lstat(tmp_path / channel.SOCKET_NAME).st_mode
    assert stat.S_ISSOCK(mode) and stat.S_IMODE(mode) == 0o600
    assert sorted(os.listdir(tmp_path)) == [channel.SOCKET_NAME]  # no staging directory left
    running.close()
    assert os.listdir(tmp_path) == []
    with pytest.raises(channel.NoServer):
        channel.request(str(tmp_path), "echo")


def test_requests_and_refusals(server, tmp_path):
    assert channel.request(str(tmp_path), "echo", text="hi") == {"echo": "hi", "ok": True}
    with pytest.raises(channel.ChannelError, match="not today"):
        channel.request(str(tmp_path), "refuse")
    with pytest.raises(channel.ChannelError, match="unknown op 'backup'"):
        channel.request(str(tmp_path), "backup")
    # Several lines on one connection, each answered in turn, bad ones included.
    answers = raw_exchange(str(tmp_path), b'{"op": "echo", "text": 1}\nnot json\n[1]\n{"op": 5}\n')
    assert answers == [
        {"echo": 1, "ok": True},
        {"ok": False, "error": "a request is one JSON object per line"},
        {"ok": False, "error": 'a request is a JSON object with a text "op"'},
        {"ok": False, "error": 'a request is a JSON object with a text "op"'},
    ]


def test_stale_socket_means_no_server_and_is_replaced(tmp_path):
    stale = socket.socket(socket.AF_UNIX)
    stale.bind(str(tmp_path / channel.SOCKET_NAME))
    stale.close()  # a server that died without removing its socket
    with pytest.raises(channel.NoServer):
        channel.request(str(tmp_path), "echo")
    running = channel.ChannelServer(str(tmp_path), memory=None, handlers=HANDLERS)
    running.start()
    try:
        assert channel.request(str(tmp_path), "echo", text="back")["echo"] == "back"
    finally:
        running.close()


def test_a_live_server_or_a_file_in_the_way_is_not_replaced(server, tmp_path):
    with pytest.raises(OSError, match="another server listens"):
        channel.ChannelServer(str(tmp_path), memory=None).start()
    other = tmp_path / "other"
    other.mkdir()
    (other / channel.SOCKET_NAME).write_text("keep me")
    with pytest.raises(OSError, match="is not a socket"):
        channel.ChannelServer(str(other), memory=None).start()
    assert (other / channel.SOCKET_NAME).read_text() == "keep me"


def test_folder_with_a_path_longer_than_a_socket_address(tmp_path):
    deep = tmp_path / ("d" * 60) / ("e" * 60)
    deep.mkdir(parents=True)
    running = channel.ChannelServer(str(deep), memory=None, handlers=HANDLERS)
    running.start()
    try:
        assert channel.request(str(deep), "echo", text="far")["echo"] == "far"
    finally:
        running.close()


def as_nobody(path):
    """What a process of user 65534 gets from the socket: 'denied' or the answer."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child writes one line and leaves without running anything else
        try:
            os.setgid(65534)
            os.setuid(65534)
            with socket.socket(socket.AF_UNIX) as sock:
                try:
                    sock.connect(path)
                except PermissionError:
                    outcome = b"denied\n"
                else:
                    with contextlib.suppress(OSError):  # the server may answer and close first
                        sock.sendall(b'{"op": "echo"}\n')
                    outcome = sock.makefile("rb").readline()
        except BaseException as error:
            outcome = repr(error).encode()
        try:
            os.write(write_end, outcome)
        finally:
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as result:
        outcome = result.read().decode().strip()
    os.waitpid(pid, 0)
    return outcome


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to act as another user")
def test_another_user_is_kept_out():
    folder = tempfile.mkdtemp(dir="/tmp")  # a folder every user may pass through
    os.chmod(folder, 0o755)
    running = channel.ChannelServer(folder, memory=None, handlers=HANDLERS)
    running.start()
    path = channel.socket_path(folder)
    try:
        assert as_nobody(path) == "denied"  # by the socket's mode
        os.chmod(path, 0o666)  # and were its mode widened, by the peer's uid
        refused = json.loads(as_nobody(path))
        assert refused == {"ok": False, "error": "the channel serves only the user who runs the server"}
    finally:
        running.close()
        os.rmdir(folder)
