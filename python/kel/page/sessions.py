"""Browser sessions of the memory page.

A session lives only in this process: the cookie carries a random id and
nothing else. The token the developer typed stays on the server, beside the
session, so that every request authenticates it again: a token revoked while
a session is open ends that session at its next request.
"""
from __future__ import annotations

import hmac
import secrets
import threading
import time
from dataclasses import dataclass, field
from typing import Any

SESSION_COOKIE = "kel_session"
# How long a session lasts without a request, and at most in all.
IDLE_SECONDS = 2 * 60 * 60
LIFETIME_SECONDS = 12 * 60 * 60


@dataclass
class Session:
    session_id: str
    token: str
    caller: Any
    csrf: str = field(default_factory=lambda: secrets.token_urlsafe(32))
    started: float = field(default_factory=time.monotonic)
    last_seen: float = field(default_factory=time.monotonic)

    def csrf_matches(self, offered: str | None) -> bool:
        return offered is not None and hmac.compare_digest(offered.encode(), self.csrf.encode())


class SessionStore:
    """Sessions by id; safe to use from the server's threads."""

    def __init__(self, idle_seconds: float = IDLE_SECONDS, lifetime_seconds: float = LIFETIME_SECONDS) -> None:
        self._sessions: dict[str, Session] = {}
        self._lock = threading.Lock()
        self._idle = idle_seconds
        self._lifetime = lifetime_seconds

    def start(self, token: str, caller: Any) -> Session:
        session = Session(secrets.token_urlsafe(32), token, caller)
        with self._lock:
            self._drop_expired(time.monotonic())
            self._sessions[session.session_id] = session
        return session

    def get(self, session_id: str | None) -> Session | None:
        if not session_id:
            return None
        now = time.monotonic()
        with self._lock:
            session = self._sessions.get(session_id)
            if session is None:
                return None
            if self._expired(session, now):
                del self._sessions[session_id]
                return None
            session.last_seen = now
            return session

    def end(self, session_id: str | None) -> None:
        with self._lock:
            self._sessions.pop(session_id or "", None)

    def _expired(self, session: Session, now: float) -> bool:
        return now - session.last_seen > self._idle or now - session.started > self._lifetime

    def _drop_expired(self, now: float) -> None:
        for session_id in [s.session_id for s in self._sessions.values() if self._expired(s, now)]:
            del self._sessions[session_id]
