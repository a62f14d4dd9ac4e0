"""Who may do what with a memory: the one place that decides it.

A developer token (its SHA-256 stored through provision_api_key) fixes the
developer and team of every call it makes. A caller reaches the developer's
own records, retrieval, and the team-wide records that the functions already
share, read-only; never administration (accounts, devices, the e-mail
allow-list, the roster), the query gate, listings of every node, generic
deletes, snapshots or loads. `developer_id` always comes from the caller, and
embeddings are computed from the call's own text by the memory's embedder.
The MCP server and the memory page both go through Memory.call.
"""
import abc
import dataclasses
import functools
import importlib
import json
import os
import sys
import threading
from collections.abc import Callable, Mapping, Sequence
from typing import Any

from kel import reference, tokens

EMBEDDING_DIMENSIONS = 768

# The developer's own records, and retrieval scoped to the developer.
OWN_RECORDS = (
    "insert_rule", "fetch_rules", "delete_rule",
    "store_project_goal", "fetch_project_goals",
    "insert_episodic_log", "fetch_episodic_logs", "fetch_episodic_logs_global",
    "insert_proactive_insight", "fetch_undelivered_insights",
    "insert_research_metric", "fetch_research_metrics",
    "fetch_all_knowledge_items", "fetch_recent_knowledge_items",
    "insert_external_knowledge", "fetch_external_knowledge", "fetch_all_external_knowledge",
    "upsert_core_identity", "fetch_core_identity", "fetch_psych_profile", "update_psych_profile",
    "hybrid_search", "semantic_subgraph_traversal",
)  # fmt: skip
# Records the whole team shares, offered read-only.
TEAM_READS = ("fetch_curated_sources", "check_deployment_marker")
OFFERED = OWN_RECORDS + TEAM_READS

# Reads that hold the interpreter lock from start to end and never wait for
# the journal: on another thread they would run no sooner, only after a
# hand-off. (Long scans release the lock and writes wait for the disk.)
QUICK_READS = frozenset({
    "fetch_rules", "fetch_project_goals", "fetch_episodic_logs", "fetch_episodic_logs_global",
    "fetch_research_metrics", "fetch_recent_knowledge_items", "fetch_external_knowledge",
    "fetch_all_external_knowledge", "fetch_core_identity", "fetch_psych_profile", "fetch_curated_sources",
    "check_deployment_marker",
})  # fmt: skip

# function -> (the call's text that is embedded, the function's embedding parameter)
EMBEDDED_TEXT = {
    "insert_episodic_log": ("payload_json", "embedding"),
    "hybrid_search": ("query", "query_embedding"),
    "semantic_subgraph_traversal": ("query", "query_embedding"),
}
# Offered only with an embedder: without one there is nothing to rank by.
NEEDS_EMBEDDER = frozenset({"semantic_subgraph_traversal"})
# The text that semantic_subgraph_traversal is asked with, embedded in place
# of the query embedding the function takes.
QUERY_TEXT = reference.Parameter("query", "str")

Embedder = Callable[[list[str]], Sequence[Sequence[float]]]


class Refused(Exception):
    """A call this caller may not make, or a call that is not well formed."""


class UnknownFunction(Refused):
    pass


class EmbedderError(Exception):
    pass


@dataclasses.dataclass(frozen=True)
class Caller:
    developer_id: str
    team_id: str | None


@dataclasses.dataclass(frozen=True)
class Offer:
    """A function as a caller sees it: its name, the parameters the caller
    gives (without developer_id and embeddings), and its description."""

    name: str
    parameters: tuple[reference.Parameter, ...]
    description: str


def load_embedder(name: str) -> Embedder:
    """MODULE:CALLABLE -> the callable (a dotted path after the colon is
    followed). MODULE is looked for on the Python path and in the current
    directory, as the `kel` script's own path does not hold it."""
    module_name, _, attribute = name.partition(":")
    if not module_name or not attribute:
        raise ValueError(f"an embedder is named MODULE:CALLABLE, not {name!r}")
    if "" not in sys.path and os.getcwd() not in sys.path:
        sys.path.append(os.getcwd())
    target: Any = importlib.import_module(module_name)
    for part in attribute.split("."):
        target = getattr(target, part)
    if not callable(target):
        raise ValueError(f"{name} is not callable")
    embedder: Embedder = target
    return embedder


class Memory(abc.ABC):
    """One memory that callers reach: `engine` has kel_graph's functions (the
    module itself, or a fleet team's handle)."""

    # The engine runs in this process, so its quick reads (QUICK_READS and
    # the token check) need no worker thread.
    in_process = False

    def __init__(self, engine: Any, embedder: Embedder | None = None) -> None:
        self.engine = engine
        self.embedder = embedder
        # Calls arrive on several threads; an embedder need not be thread-safe.
        self._embedding = threading.Lock()
        self._offers = offers_for(embedder is not None)

    # Who is calling.
    def authenticate(self, token: str | None) -> Caller | None:
        """The caller a token stands for, or None for a missing, unknown or
        revoked token."""
        if not token:
            return None
        try:
            answer = json.loads(self.engine.validate_developer_token(tokens.token_hash(token)))
        except ValueError:
            return None
        caller = Caller(answer["developer_id"], answer["team_id"])
        if caller.developer_id in tokens.RESERVED_DEVELOPER_IDS or not self.admits_team(caller.team_id):
            return None
        return caller

    def admits_team(self, team_id: str | None) -> bool:
        return True

    # What a caller may call.
    def offers(self) -> Mapping[str, Offer]:
        return self._offers

    def call(self, caller: Caller, name: str, arguments: Mapping[str, Any] | None) -> str:
        """Runs one offered function for caller and returns its JSON text.
        Raises Refused for what the caller may not do, and the function's own
        exception (its message unchanged) when it fails."""
        offer = self._offers.get(name)
        if offer is None:
            raise UnknownFunction(f"unknown tool {name!r}")
        kwargs = _checked_arguments(offer, arguments or {})
        function = reference.functions()[name]
        if any(p.name == "developer_id" for p in function.parameters):
            kwargs["developer_id"] = caller.developer_id
        if name in EMBEDDED_TEXT:
            text_name, embedding_name = EMBEDDED_TEXT[name]
            if not isinstance(kwargs[text_name], str):
                raise Refused(f"{name}() argument {text_name!r} must be a text")
            if self.embedder is not None:
                kwargs[embedding_name] = self.embed([kwargs[text_name]])[0]
            elif name == "hybrid_search":
                # A zero query vector scores every node's embedding side
                # alike, so the text alone orders the results.
                kwargs[embedding_name] = [0.0] * EMBEDDING_DIMENSIONS
            if name == "semantic_subgraph_traversal":
                del kwargs[text_name]
        if name == "delete_rule":
            self._check_own_rule(caller, kwargs["node_key_str"])
        answer = getattr(self.engine, name)(**kwargs)
        if isinstance(answer, bool):
            return "true" if answer else "false"
        text: str = answer
        return text

    def embed(self, texts: list[str]) -> list[list[float]]:
        assert self.embedder is not None
        with self._embedding:
            vectors = self.embedder(texts)
        if len(vectors) != len(texts):
            raise EmbedderError(f"the embedder returned {len(vectors)} vectors for {len(texts)} texts")
        checked = []
        for vector in vectors:
            values = [float(value) for value in vector]
            if len(values) != EMBEDDING_DIMENSIONS:
                raise EmbedderError(
                    f"the embedder returned a vector of {len(values)} values, not {EMBEDDING_DIMENSIONS}"
                )
            checked.append(values)
        return checked

    def _check_own_rule(self, caller: Caller, key: str) -> None:
        if not isinstance(key, str):
            return  # the function refuses it with its own argument error
        for node in json.loads(self.engine.fetch_nodes_by_type("Rule"))["nodes"]:
            if node["node_key"] == key:
                if node.get("developer_id") == caller.developer_id:
                    return
                break
        raise Refused(f"{key} names no rule of yours; nothing was deleted")

    @abc.abstractmethod
    def status(self) -> dict[str, Any]:
        """The memory's durability state (journal or team) for a status view."""


class LocalMemory(Memory):
    """The memory of this process (kel_graph in durable mode on folder)."""

    in_process = True

    def __init__(self, folder: str, embedder: Embedder | None = None) -> None:
        import kel_graph

        super().__init__(kel_graph, embedder)
        self.folder = os.path.abspath(folder)

    def status(self) -> dict[str, Any]:
        import kel_journal

        journal: dict[str, Any] = json.loads(kel_journal.status())
        return {"folder": self.folder, "journal": journal}


class TeamMemory(Memory):
    """One team of a fleet: a token is valid only when the team's own memory
    holds it and the account's team is this team."""

    def __init__(self, fleet: Any, team_id: str, embedder: Embedder | None = None) -> None:
        super().__init__(fleet.team(team_id), embedder)
        self.fleet = fleet
        self.team_id = team_id

    def admits_team(self, team_id: str | None) -> bool:
        return team_id == self.team_id

    def status(self) -> dict[str, Any]:
        for team in self.fleet.status():
            if team.get("team_id") == self.team_id:
                return dict(team)
        return {"team_id": self.team_id, "state": "unknown"}


@functools.cache
def offers_for(with_embedder: bool) -> dict[str, Offer]:
    """What every caller of a memory is offered, with or without an embedder."""
    functions = reference.functions()
    offers = {}
    for name in OFFERED:
        if name in NEEDS_EMBEDDER and not with_embedder:
            continue
        function = functions[name]
        hidden = {"developer_id"}
        if name in EMBEDDED_TEXT:
            hidden.add(EMBEDDED_TEXT[name][1])
        parameters = tuple(p for p in function.parameters if p.name not in hidden)
        if name == "semantic_subgraph_traversal":
            parameters = (QUERY_TEXT,) + parameters
        offers[name] = Offer(name, parameters, function.description)
    return offers


def _checked_arguments(offer: Offer, arguments: Mapping[str, Any]) -> dict[str, Any]:
    known = {p.name for p in offer.parameters}
    unexpected = sorted(set(arguments) - known)
    if unexpected:
        raise Refused(f"{offer.name}() takes no argument {', '.join(map(repr, unexpected))}")
    missing = [p.name for p in offer.parameters if p.required and p.name not in arguments]
    if missing:
        raise Refused(f"{offer.name}() is missing the argument {', '.join(map(repr, missing))}")
    return dict(arguments)
