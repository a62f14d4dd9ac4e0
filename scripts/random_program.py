"""Runs one seeded random program against kel_graph that calls every one of
its functions, and prints one line per call: the call and its answer (or the
error's type and message). Two machines that run the same seed must print
the same text; scripts/cross_check_arch.sh compares them.

Time stamps are the one part of an answer that depends on when it ran: a
13-digit number that falls inside the time window of a call is written as
<ms of call N>, naming the call during which that clock was read. The calls
are spaced apart so that no two windows share a millisecond, and anything
else stays as it was.

Usage: python random_program.py --seed N [--steps N]
(standard library and kel_graph only; works in a temporary directory)
"""
import argparse
import array
import decimal
import fractions
import hashlib
import json
import math
import os
import random
import re
import sys
import tempfile
import time

import kel_graph as kg

DIMENSIONS = 768

# Floats that a conversion to float32, a sum or a comparison can get wrong,
# or can get different from one machine to another.
AWKWARD_FLOATS = [
    math.nan, -math.nan, math.inf, -math.inf, 0.0, -0.0,
    5e-324, -5e-324, 1e-45, 1.401298464324817e-45, 1e-40, -1.1754942e-38, 1.1754944e-38,
    3.4028235e38, -3.4028235e38, 3.4028236e38, 3.5e38, 1e300, -1e-300,
    0.1, 1 / 3, 1 + 2**-24, 1 + 3 * 2**-24, 2**-149, 16777217.0, -16777215.0,
]

TEXTS = [
    "plain ascii words about the parser",
    "héllo wörld café naïve",
    "Straße STRASSE straße",
    "İstanbul ıi İI",
    "ΣΟΦΟΣ σοφος σοφοσ",
    "日本語のテキスト 中文文本 한국어",
    "emoji 👩\u200d💻 🏳️\u200d🌈 ok",
    "e\u0301 combining é",
    "RTL עברית العربية",
    "ǅungla ǆ Ǆ",
    "nul\x00inside\x00text",
    "tabs\tand\nnewlines\r\n",
    "lone surrogate \ud800 here",
    "",
    "    ",
    "x" * 300,
    "the parser the parser parser",
    "\U0001f600\U0001f600 grin",
    "quote \" backslash \\ slash /",
]

CURATED_TYPES = ["TrustedSource", "BlacklistedSource", "WatchedSource", "trustedsource", ""]
NODE_TYPES = ["KnowledgeItem", "KnowledgeItem", "KnowledgeItem", "Insight", "Doc", "EpisodicLog", "knowledgeitem", "DeveloperAccount", "Ωmega", ""]
VULNERABILITY_CATEGORIES = ["all", "prompt_injection", "context_poisoning", "ALL", "", "none"]
EXPIRY_TIMES = [946684800000, 4102444800000, 0, -1, 2**63 - 1, 2**63, -(2**63)]
# Storing calls come more often than the rest, so that the fetches and
# searches have something to rank.
CALL_WEIGHTS = {"insert_node_with_edges": 8, "insert_episodic_log": 3, "hybrid_search": 4, "load_arena": 3,
                "semantic_subgraph_traversal": 2, "fetch_all_knowledge_items": 2}
LIMITS = [0, 1, 2, 5, 100, -1, 2**31, 2**63, -(2**63) - 1]


class RandomProgram:
    def __init__(self, seed):
        self.rng = random.Random(seed)
        # Names repeat so that fetches often find what was stored; GLOBAL
        # and SYSTEM are names that the module treats apart.
        self.developers = ["dev-ada", "dev-ada", "dév-ünï", "SYSTEM", "GLOBAL", "GLOBAL_BACKGROUND_WORKER", "", "dev\x00nul"]
        self.workspaces = ["ws-main", "ws-main", "ws-ü", "GLOBAL", "", "ws\x00nul"]
        self.tokens = ["tok-unknown"]
        self.devices = ["device-unknown"]
        self.emails = ["nobody@example.org", "Ada@Example.org"]
        self.queries = ["llvm regalloc", "ü query"]
        self.deployments = ["deploy-unknown"]
        self.node_keys = ["NodeKey(0v1)", "NodeKey(99999v1)", "NodeKey(1v0)", "bogus", "NodeKey(-1v1)", ""]

    def pick(self, items):
        return self.rng.choice(items)

    def maybe(self, value, chance=0.2):
        return None if self.rng.random() < chance else value

    def developer(self):
        return self.pick(self.developers)

    def workspace(self):
        return self.pick(self.workspaces)

    def new_name(self, pool, prefix):
        name = f"{prefix}-{len(pool)}-{self.pick(['', 'ü', '😀', ' '])}"
        pool.append(name)
        return name

    def text(self):
        return self.pick(TEXTS)

    def storable_text(self):
        """A text that a JSON snapshot can hold (no lone surrogate)."""
        return self.pick([t for t in TEXTS if not re.search("[\ud800-\udfff]", t)])

    def json_text(self):
        kind = self.rng.randrange(8)
        if kind == 0:
            return "{not json"
        if kind == 1:
            return json.dumps(self.text())
        if kind == 2:
            return '{"n": 1e400, "m": -0.0, "big": 123456789012345678901234567890}'
        if kind == 3:
            return json.dumps([self.rng.randrange(-10**9, 10**9) for _ in range(self.rng.randrange(5))])
        document = {"text": self.text(), "score": self.rng.choice([0.5, 1 / 3, -0.0, 1e-300, 12345.678])}
        if kind in (5, 6):
            document.update(developer_id=self.developer(), workspace_id=self.workspace(), payload=self.text())
        if kind == 4:
            document["nested"] = {"list": [1, 2.5, None, True], "word": self.text()}
        return json.dumps(document, ensure_ascii=self.rng.random() < 0.5)

    def limit(self):
        return self.pick(LIMITS)

    def embedding(self):
        kind = self.rng.randrange(12)
        if kind == 0:
            values = [self.pick(AWKWARD_FLOATS) for _ in range(DIMENSIONS)]
        elif kind == 1:
            values = [0.0] * DIMENSIONS
        elif kind == 2:
            values = [self.rng.gauss(0, 1) for _ in range(self.rng.choice([0, 1, 767, 769]))]
        elif kind == 3:
            # Float-convertible items that are not floats.
            values = [self.pick([fractions.Fraction(1, 3), decimal.Decimal("0.1"), 2, True, -7])
                      for _ in range(DIMENSIONS)]
        elif kind == 4:
            values = [0.5] * (DIMENSIONS - 1) + ["not a float"]
        else:
            values = [self.rng.gauss(0, 1) for _ in range(DIMENSIONS)]
            for _ in range(self.rng.randrange(4)):
                values[self.rng.randrange(DIMENSIONS)] = self.pick(AWKWARD_FLOATS)
        container = self.rng.randrange(4)
        if container == 1:
            return tuple(values)
        if container in (2, 3) and all(isinstance(v, float) for v in values):
            # Read straight from the buffer; float32 items are rounded (and
            # overflow to infinity) before the module sees them.
            return array.array("d" if container == 3 else "f", values)
        return values

    # One generator per module function: the arguments of one call.

    def memory_status(self):
        return ()

    def is_node_synchronized(self):
        return ()

    def query_graph(self):
        return (self.pick([
            '{"action":"SCHEDULE_LABOR","payload":{"b":[1, 2.0],"a":"x"}}',
            '{"action":"ECHO","payload":' + self.json_text() + "}",
            json.dumps({"action": self.text(), "payload": self.text()}),
            '{"action":"x","payload":1e400}',
            '{"payload":1}',
            '["n",[1]]',
            self.text(),
        ]),)

    def calculate_persona_similarity(self):
        return (self.embedding(),)

    def insert_node_with_edges(self):
        return (self.pick(NODE_TYPES), self.pick([self.json_text(), self.text()]),
                self.maybe(self.workspace()), self.maybe(self.embedding(), 0.3))

    def semantic_subgraph_traversal(self):
        return (self.embedding(), self.pick([0, 1, 2, 5, -1, 2**40]), self.maybe(self.workspace()))

    def validate_developer_token(self):
        return (self.pick(self.tokens),)

    def provision_api_key(self):
        return (self.pick(self.developers + [self.new_name(self.developers, "dev")]), self.pick(["team-a", "tëam"]),
                self.new_name(self.tokens, "tok") if self.rng.random() < 0.8 else self.pick(self.tokens),
                self.new_name(self.devices, "device") if self.rng.random() < 0.8 else self.pick(self.devices),
                self.text())

    def authorize_email(self):
        return (self.new_name(self.emails, "user@exämple.org") if self.rng.random() < 0.7 else self.pick(self.emails),)

    def is_email_authorized(self):
        return (self.pick(self.emails),)

    def revoke_authorized_email(self):
        return (self.pick(self.emails),)

    def get_roster(self):
        return ()

    def revoke_developer_account(self):
        return (self.developer(),)

    def revoke_device_key(self):
        return (self.pick(self.devices),)

    def update_device_info(self):
        return (self.pick(self.tokens), self.pick(["host-1", "hôte", ""]), self.pick(["vim", "エディタ", ""]))

    def insert_episodic_log(self):
        return (self.workspace(), self.developer(), self.json_text(), self.maybe(self.embedding(), 0.4))

    def fetch_episodic_logs(self):
        return (self.workspace(), self.limit())

    def fetch_episodic_logs_global(self):
        return (self.developer(), self.limit())

    def snapshot_arena(self):
        return ()

    def load_arena(self):
        # Now and then the binary snapshot is cut short, so the load falls
        # back to the JSON one; or a JSON snapshot of searchable nodes comes
        # in, the only way nodes that hybrid_search returns arrive.
        roll = self.rng.random()
        if roll < 0.2 and os.path.exists(".kel_arena.bin"):
            size = os.path.getsize(".kel_arena.bin")
            with open(".kel_arena.bin", "r+b") as f:
                f.truncate(self.rng.randrange(size))
        elif roll < 0.6:
            if os.path.exists(".kel_arena.bin"):
                os.remove(".kel_arena.bin")
            self.write_searchable_arena()
        return ()

    def searchable_embedding(self):
        # JSON holds no NaN or infinity: only finite awkward values here.
        values = [self.rng.gauss(0, 1) for _ in range(DIMENSIONS)]
        for _ in range(self.rng.randrange(6)):
            values[self.rng.randrange(DIMENSIONS)] = self.pick([v for v in AWKWARD_FLOATS if math.isfinite(v)])
        return values

    def write_searchable_arena(self):
        nodes = []
        for marker in range(1, self.rng.randrange(2, 40)):
            properties = {"workspace_id": self.pick(["ws-main", "GLOBAL", self.workspace()]),
                          "developer_id": self.pick(["dev-ada", "GLOBAL", self.developer()]),
                          "payload": self.storable_text() + " " + self.storable_text(), "node_type": "KnowledgeItem"}
            nodes.append({"id": marker, "workspace_id": self.maybe(self.workspace()), "spatial": None,
                          "marker": marker, "embedding": self.maybe(self.searchable_embedding()),
                          "properties": property_map(properties)})
        slots = [{"value": None, "version": 0}] + [{"value": node, "version": 1} for node in nodes]
        arena = {"nodes": slots, "edges": [{"value": None, "version": 0}]}
        with open(".kel_arena.json", "w", encoding="utf-8", errors="surrogatepass") as f:
            json.dump(arena, f, separators=(",", ":"))

    def upsert_core_identity(self):
        return (self.developer(), self.json_text())

    def fetch_core_identity(self):
        return (self.developer(),)

    def update_psych_profile(self):
        return (self.developer(), self.json_text())

    def fetch_psych_profile(self):
        return (self.developer(),)

    def insert_proactive_insight(self):
        return (self.maybe(self.workspace()), self.developer(), self.json_text())

    def fetch_undelivered_insights(self):
        return (self.developer(),)

    def insert_external_knowledge(self):
        query = self.new_name(self.queries, "query") if self.rng.random() < 0.5 else self.pick(self.queries)
        return (self.maybe(self.workspace()), self.developer(), query, self.json_text(), self.pick(EXPIRY_TIMES))

    def fetch_external_knowledge(self):
        return (self.developer(), self.pick(self.queries))

    def fetch_all_external_knowledge(self):
        return (self.developer(),)

    def insert_research_metric(self):
        return (self.maybe(self.workspace()), self.developer(), self.json_text())

    def fetch_research_metrics(self):
        return (self.developer(),)

    def insert_rule(self):
        return (self.maybe(self.workspace()), self.developer(), self.text())

    def fetch_rules(self):
        return (self.maybe(self.workspace()), self.developer())

    def delete_rule(self):
        return (self.pick(self.node_keys),)

    def delete_node(self):
        return (self.pick(self.node_keys),)

    def fetch_all_knowledge_items(self):
        return (self.developer(),)

    def fetch_recent_knowledge_items(self):
        return (self.workspace(), self.developer(), self.limit())

    def hybrid_search(self):
        searcher = ("ws-main", "dev-ada") if self.rng.random() < 0.5 else (self.workspace(), self.developer())
        return (*searcher, self.text(), self.embedding(),
                self.pick([0.0, 0.3, 0.5, 1.0, -1.0, 2.0, math.nan, math.inf, 1e-300]))

    def store_halvoreth_log(self):
        return (self.pick(["2024-01-01T00:00:00Z", "", "yesterday"]), self.text())

    def store_halvoreth_recommendation(self):
        return (self.pick(["refactor", "test", ""]), self.text(), self.pick(["0.9", "high", "", "1e400"]))

    def fetch_nodes_by_type(self):
        return (self.pick(NODE_TYPES + ["ProactiveInsight", "ExternalKnowledge", "DeploymentMarker",
                                        "TrustedSource", "Rule", "ProjectGoal", "HalvorethLog"]),)

    def query_vulnerability_vectors(self):
        return (self.pick(VULNERABILITY_CATEGORIES),)

    def fetch_graph_metrics(self):
        return ()

    def store_project_goal(self):
        return (self.developer(), self.maybe(self.workspace()), self.text())

    def fetch_project_goals(self):
        return (self.developer(), self.maybe(self.workspace()))

    def store_curated_source(self):
        return (self.pick(CURATED_TYPES), self.pick(["example.org", "https://exämple.org/päth?q=1", "", "*.example.*"]),
                self.text())

    def fetch_curated_sources(self):
        return (self.pick(CURATED_TYPES),)

    def delete_curated_source(self):
        return (self.pick(self.node_keys),)

    def store_deployment_marker(self):
        return (self.new_name(self.deployments, "deploy") if self.rng.random() < 0.7 else self.pick(self.deployments),)

    def check_deployment_marker(self):
        return (self.pick(self.deployments),)


def property_map(properties):
    """Properties as a JSON snapshot holds them: written by one actor, one
    value each."""
    def clock(counter):
        return {"dots": {"1": counter} if counter else {}}

    entries = {}
    for counter, (name, value) in enumerate(properties.items(), 1):
        dot = clock(counter)
        entries[name] = {"clock": dot, "val": {"clock": dot, "entries": {value: dot}, "deferred": {}}}
    return {"clock": clock(len(properties)), "entries": dict(sorted(entries.items())), "deferred": {}}


def module_functions():
    return sorted(name for name in dir(kg) if not name.startswith("_") and callable(getattr(kg, name)))


def describe(value):
    """An argument as the output shows it: embeddings by kind, length and
    digest, everything else by repr."""
    if isinstance(value, (list, tuple, array.array)) and len(value) > 8:
        digest = hashlib.sha256(repr(list(value)).encode("utf-8", "surrogatepass")).hexdigest()[:16]
        return f"<{type(value).__name__}{'(' + value.typecode + ')' if isinstance(value, array.array) else ''} of {len(value)} sha256:{digest}>"
    return repr(value)


def mask_time_stamps(text, windows):
    def replace(match):
        value = int(match.group())
        for index, (start, end) in enumerate(windows):
            if start <= value <= end:
                return f"<ms of call {index}>"
        return match.group()

    return re.sub(r"(?<![0-9])[0-9]{13}(?![0-9])", replace, text)


def now_ms():
    return time.time_ns() // 1_000_000


def run(seed, steps):
    program = RandomProgram(seed)
    names = module_functions()
    missing = [name for name in names if not hasattr(RandomProgram, name)]
    if missing:
        sys.exit(f"random_program.py: no generator for {', '.join(missing)}")
    # Random calls, then each function not called yet, so every one is.
    weights = [CALL_WEIGHTS.get(name, 1) for name in names]
    order = program.rng.choices(names, weights, k=steps)
    order += [name for name in names if name not in order]
    lines = []
    windows = []
    for index, name in enumerate(order):
        args = getattr(program, name)()
        # A fresh millisecond for every call, so each time stamp belongs to one.
        time.sleep(0.002)
        start = now_ms()
        try:
            answer = repr(getattr(kg, name)(*args))
        except Exception as error:
            answer = f"raised {type(error).__name__}: {str(error)!r}"
        end = now_ms()
        time.sleep(0.002)
        windows.append((start, end))
        program.node_keys += [key for key in re.findall(r"NodeKey\([0-9]+v[0-9]+\)", answer) if key not in program.node_keys]
        lines.append(f"{index} {name}({', '.join(describe(a) for a in args)}) -> {answer}")
    for line in lines:
        print(mask_time_stamps(line, windows))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seed", type=int, required=True)
    parser.add_argument("--steps", type=int, default=400)
    options = parser.parse_args()
    sys.stdout.reconfigure(encoding="utf-8", errors="backslashreplace")
    with tempfile.TemporaryDirectory(prefix="kel-random-program-") as scratch:
        os.chdir(scratch)
        run(options.seed, options.steps)


if __name__ == "__main__":
    main()
