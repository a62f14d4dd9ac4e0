"""The local channel of a served folder: a Unix socket inside the folder that
only the folder's owner can use, through which `kel` commands reach the
server that holds the folder open instead of opening it beside it.

Protocol: one JSON object per line, {"op": "...", ...fields}; one JSON line
back, {"ok": true, ...result} or {"ok": false, "error": "..."}. HANDLERS maps
each op to a function of (memory, request) returning the result's fields; a
handler refuses by raising ValueError (or OSError) with a message for the
caller.
"""
import contextlib
import errno
import json
import os
import socket
import stat
import struct
import tempfile
import threading
from collections.abc import Callable, Iterator
from typing import Any

from kel import tokens
from kel.ops import served

# Tools that walk a folder skip this name: it is no file of the memory.
SOCKET_NAME = ".kel_serve.sock"
MAX_LINE_BYTES = 1 << 20
_UCRED = struct.Struct("3i")  # pid, uid, gid

Handler = Callable[[Any, dict[str, Any]], dict[str, Any]]


class ChannelError(Exception):
    """The server answered with a refusal; the message is its own."""


class NoServer(ChannelError):
    """No server listens on the folder: the caller may open the folder itself."""


def socket_path(folder: str) -> str:
    return os.path.join(os.path.abspath(folder), SOCKET_NAME)


@contextlib.contextmanager
def _short_path(folder: str, name: str) -> Iterator[str]:
    """A path to name inside folder short enough for a socket address (108
    bytes): through the folder's descriptor when the plain path is too long."""
    plain = os.path.join(folder, name)
    if len(os.fsencode(plain)) < 100:
        yield plain
        return
    fd = os.open(folder, os.O_PATH | os.O_DIRECTORY)
    try:
        yield f"/proc/self/fd/{fd}/{name}"
    finally:
        os.close(fd)


def request(folder: str, op: str, timeout: float | None = 60.0, **fields: Any) -> dict[str, Any]:
    """Sends one request to the server of folder and returns its answer.
    Raises NoServer when no server listens there, ChannelError when it refuses."""
    folder = os.path.abspath(folder)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(timeout)
    try:
        with _short_path(folder, SOCKET_NAME) as address:
            try:
                sock.connect(address)
            except (FileNotFoundError, ConnectionRefusedError, NotADirectoryError) as error:
                raise NoServer(f"no server listens on {folder}") from error
            except PermissionError as error:
                raise ChannelError(f"the server of {folder} is another user's") from error
        line = json.dumps({**fields, "op": op}).encode() + b"\n"
        sock.sendall(line)
        with sock.makefile("rb") as stream:
            answer_line = stream.readline(MAX_LINE_BYTES + 1)
    except OSError as error:
        raise ChannelError(f"the channel of {folder} failed: {error}") from error
    finally:
        sock.close()
    if not answer_line.endswith(b"\n"):
        raise ChannelError(f"the server of {folder} closed the channel without an answer")
    answer: dict[str, Any] = json.loads(answer_line)
    if not answer.get("ok"):
        raise ChannelError(str(answer.get("error", "refused")))
    return answer


class ChannelServer:
    """Listens on the folder's socket and answers requests from processes of
    the same user, one thread per connection."""

    def __init__(self, folder: str, memory: Any, handlers: dict[str, Handler] | None = None) -> None:
        self.folder = os.path.abspath(folder)
        self.memory = memory
        self.handlers = HANDLERS if handlers is None else handlers
        self._sock: socket.socket | None = None
        self._inode: int | None = None
        self._thread: threading.Thread | None = None

    def start(self) -> None:
        self._refuse_live_server()
        self._sock, self._inode = self._bind_owner_only()
        self._sock.listen(64)
        self._thread = threading.Thread(target=self._accept_loop, name="kel-channel", daemon=True)
        self._thread.start()

    def close(self) -> None:
        if self._sock is None:
            return
        path = socket_path(self.folder)
        with contextlib.suppress(OSError):
            if os.lstat(path).st_ino == self._inode:
                os.unlink(path)
        with contextlib.suppress(OSError):
            self._sock.shutdown(socket.SHUT_RDWR)
        self._sock.close()
        self._sock = None

    def _refuse_live_server(self) -> None:
        path = socket_path(self.folder)
        try:
            mode = os.lstat(path).st_mode
        except FileNotFoundError:
            return
        if not stat.S_ISSOCK(mode):
            raise OSError(errno.EEXIST, f"{path} exists and is not a socket; move it away first")
        probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            with _short_path(self.folder, SOCKET_NAME) as address:
                probe.connect(address)
        except OSError:
            return  # left by a server that is gone: replaced below
        finally:
            probe.close()
        raise OSError(errno.EADDRINUSE, f"another server listens on {path}")

    def _bind_owner_only(self) -> tuple[socket.socket, int]:
        """Binds in a private directory, narrows the socket to 0600 and only
        then renames it into the folder, so it is never more open than that
        (a stale socket of a dead server is replaced in the same step)."""
        private = tempfile.mkdtemp(prefix=SOCKET_NAME + ".", dir=self.folder)
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            with _short_path(private, "s") as address:
                sock.bind(address)
            staged = os.path.join(private, "s")
            os.chmod(staged, 0o600)
            inode = os.lstat(staged).st_ino
            os.rename(staged, socket_path(self.folder))
        except BaseException:
            sock.close()
            raise
        finally:
            with contextlib.suppress(OSError):
                os.unlink(os.path.join(private, "s"))
            os.rmdir(private)
        return sock, inode

    def _accept_loop(self) -> None:
        sock = self._sock
        while sock is not None and sock.fileno() >= 0:
            try:
                connection, _ = sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(connection,), name="kel-channel-client", daemon=True).start()

    def _serve(self, connection: socket.socket) -> None:
        with connection, connection.makefile("rwb") as stream:
            peer_uid = _UCRED.unpack(connection.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, _UCRED.size))[1]
            if peer_uid != os.geteuid():
                _write(stream, {"ok": False, "error": "the channel serves only the user who runs the server"})
                return
            while True:
                line = stream.readline(MAX_LINE_BYTES + 1)
                if not line:
                    return
                if not line.endswith(b"\n"):
                    _write(stream, {"ok": False, "error": f"a request line is limited to {MAX_LINE_BYTES} bytes"})
                    return
                _write(stream, self.answer(line))

    def answer(self, line: bytes) -> dict[str, Any]:
        try:
            message = json.loads(line)
        except ValueError:
            return {"ok": False, "error": "a request is one JSON object per line"}
        if not isinstance(message, dict) or not isinstance(message.get("op"), str):
            return {"ok": False, "error": 'a request is a JSON object with a text "op"'}
        handler = self.handlers.get(message["op"])
        if handler is None:
            return {"ok": False, "error": f"unknown op {message['op']!r}"}
        try:
            result = handler(self.memory, message)
        except (ValueError, TypeError, OSError) as error:
            return {"ok": False, "error": str(error) or type(error).__name__}
        return {**result, "ok": True}


def _write(stream: Any, answer: dict[str, Any]) -> None:
    stream.write(json.dumps(answer).encode() + b"\n")
    stream.flush()


def _text(message: dict[str, Any], name: str) -> str:
    value = message.get(name)
    if not isinstance(value, str):
        raise ValueError(f'"{name}" must be a text')
    return value


def _text_or_none(message: dict[str, Any], name: str) -> str | None:
    return None if message.get(name) is None else _text(message, name)


def _token_issue(memory: Any, message: dict[str, Any]) -> dict[str, Any]:
    fields = [_text(message, name) for name in ("developer", "team", "token_hash", "device_id", "device_name")]
    return tokens.issue(memory.engine, *fields)


def _token_revoke(memory: Any, message: dict[str, Any]) -> dict[str, Any]:
    return tokens.revoke(
        memory.engine, device_id=_text_or_none(message, "device_id"), developer=_text_or_none(message, "developer")
    )


HANDLERS: dict[str, Handler] = {
    "token_issue": _token_issue,
    "token_revoke": _token_revoke,
    "status": served.status,
    "backup": served.backup,
    "compact": served.compact,
}
