"""Developer tokens: random secrets of which the memory keeps only the SHA-256.

The engine stores and compares token hashes (provision_api_key,
validate_developer_token); the token itself is shown once to whoever issues
it and is never stored.
"""
import hashlib
import json
import secrets
from typing import Any

# Developer ids that the record functions read as scopes rather than as one
# developer: a token for one of them would write rules for everyone or read
# every developer's cached answers.
RESERVED_DEVELOPER_IDS = frozenset({"SYSTEM", "GLOBAL", "global", "GLOBAL_BACKGROUND_WORKER"})


class TokenRefused(ValueError):
    pass


def new_token() -> str:
    """256 random bits, URL-safe base64 without padding (43 characters)."""
    return secrets.token_urlsafe(32)


def token_hash(token: str) -> str:
    return hashlib.sha256(token.encode("utf-8")).hexdigest()


def new_device_id() -> str:
    return "device-" + secrets.token_hex(8)


def check_developer(developer: str) -> None:
    if not developer:
        raise TokenRefused("a developer id must not be empty")
    if developer in RESERVED_DEVELOPER_IDS:
        raise TokenRefused(f"{developer!r} is a scope of the memory, not a developer: no token can be issued for it")


def issue(engine: Any, developer: str, team: str, token_hash: str, device_id: str, device_name: str) -> dict[str, Any]:
    """Provisions an account for one token hash; returns the engine's answer."""
    check_developer(developer)
    if not team:
        raise TokenRefused("a team id must not be empty")
    if not device_id:
        raise TokenRefused("a device id must not be empty")
    answer: dict[str, Any] = json.loads(engine.provision_api_key(developer, team, token_hash, device_id, device_name))
    return answer


def revoke(engine: Any, device_id: str | None = None, developer: str | None = None) -> dict[str, Any]:
    """Revokes every token of one device or of one developer; returns the
    engine's answer (removed_count)."""
    if (device_id is None) == (developer is None):
        raise TokenRefused("name either a device id or a developer to revoke")
    if device_id is not None:
        answer = engine.revoke_device_key(device_id)
    else:
        answer = engine.revoke_developer_account(developer)
    result: dict[str, Any] = json.loads(answer)
    return result
