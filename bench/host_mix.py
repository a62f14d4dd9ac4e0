"""The host mix: the records a long-lived host accumulates, in the order it
issues them, and the module's inserts of them. Per 100 inserts: 40 episodic
logs over 100 workspaces and 50 developers, a third with embeddings; 15
embedded knowledge items; 10 rules; 10 proactive insights; 10 research
metrics; 5 project goals; 5 external-knowledge entries; 2 curated sources, 2
e-mails and 1 API key. Embeddings are numpy float32 arrays, as a host's
embedding model gives them.

Shared by the benchmarks that build an arena of records (bench_scale.py,
bench_inserts.py, bench_snapshot.py --mix, bench_snapshot_ticker.py --mix);
import it before numpy, whose thread count it fixes.
"""
import json
import os
from collections import defaultdict

# The module's calls each run on one core; so does the numpy baseline (a
# thread pool of its own would only measure contention on a shared machine).
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import numpy as np  # noqa: E402  (after fixing its thread count)

import kel_graph as kg  # noqa: E402

DIM = 768
WORKSPACES = [f"ws-{i}" for i in range(100)]
DEVELOPERS = [f"dev-{i}" for i in range(50)]
QUERIES_PER_DEVELOPER = 200
FAR_FUTURE_MS = 4_102_444_800_000  # 2100-01-01: external knowledge that never expires here

# One block of 100 inserts, in the order they are issued.
BLOCK = (["episodic"] * 40 + ["knowledge"] * 15 + ["rule"] * 10 + ["insight"] * 10 + ["metric"] * 10 +
         ["goal"] * 5 + ["external"] * 5 + ["curated"] * 2 + ["email"] * 2 + ["account"])
FAMILIES = list(dict.fromkeys(BLOCK))


def mix_rows(n, seed=7):
    """Yields (family, fields) for n inserts; embeddings are float32 rows."""
    rng = np.random.default_rng(seed)
    counter = defaultdict(int)
    order = list(BLOCK)
    for start in range(0, n, 100):
        rng.shuffle(order)
        picks = rng.integers(0, 1 << 30, size=(100, 4))
        for j, family in enumerate(order[:min(100, n - start)]):
            i = counter[family]
            counter[family] += 1
            a, b, c, d = (int(x) for x in picks[j])
            ws, dev = WORKSPACES[a % 100], DEVELOPERS[b % 50]
            if family == "episodic":
                emb = rng.standard_normal(DIM, dtype=np.float32) if i % 3 == 0 else None
                payload = json.dumps({"event": "edit", "file": f"src/module_{c % 300}.py", "line": d % 5000,
                                      "summary": f"step {i} of the refactor"})
                yield family, {"ws": ws, "dev": dev, "payload": payload, "embedding": emb}
            elif family == "knowledge":
                scope = ws if c % 20 else ("GLOBAL" if d % 2 else None)
                yield family, {"ws": scope, "text": f"note {i}: prefer module_{c % 300} for {dev}'s parsing work",
                               "embedding": rng.standard_normal(DIM, dtype=np.float32)}
            elif family == "rule":
                scope = ws if c % 100 >= 3 else (None if c % 100 < 2 else "GLOBAL")
                owner = dev if d % 200 else "SYSTEM"
                yield family, {"ws": scope, "dev": owner, "text": f"rule {i}: keep pull requests under {c % 900} lines"}
            elif family == "insight":
                doc = {"text": f"insight {i}: {dev} often edits module_{c % 300} after tests fail", "score": c % 100}
                yield family, {"ws": ws, "dev": dev, "doc": json.dumps(doc)}
            elif family == "metric":
                yield family, {"ws": ws, "dev": dev,
                               "payload": json.dumps({"metric": "latency_ms", "value": (c % 10000) / 10, "run": i})}
            elif family == "goal":
                yield family, {"ws": ws, "dev": dev, "text": f"goal {i}: ship the parser rewrite in {ws}"}
            elif family == "external":
                yield family, {"ws": ws, "dev": dev, "query": f"query {c % QUERIES_PER_DEVELOPER}",
                               "result": json.dumps({"answer": f"result {i}", "source": "web"}),
                               "expires_at": FAR_FUTURE_MS if d % 10 else 1}
            elif family == "curated":
                yield family, {"type": "TrustedSource" if c % 2 else "BlacklistedSource",
                               "url": f"docs-{i}.example.org", "description": f"source {i}"}
            elif family == "email":
                yield family, {"email": f"person{i}@example.org"}
            else:
                yield family, {"uid": f"uid-{b % 50}", "team": f"team-{c % 7}", "token": f"token-hash-{i:012d}",
                               "device": f"device-{i}", "name": f"laptop {i}"}


def blocks(n, size=100):
    """mix_rows in lists of `size` (slot, family, fields)."""
    block = []
    for slot, (family, f) in enumerate(mix_rows(n), start=1):
        block.append((slot, family, f))
        if len(block) == size:
            yield block
            block = []
    if block:
        yield block


class ModuleStore:
    """The module's side of the mix: each row goes to its family's insert."""

    def insert(self, family, f):
        """Returns the insert's result text."""
        if family == "episodic":
            return kg.insert_episodic_log(f["ws"], f["dev"], f["payload"], f["embedding"])
        if family == "knowledge":
            return kg.insert_node_with_edges("KnowledgeItem", f["text"], f["ws"], f["embedding"])
        if family == "rule":
            return kg.insert_rule(f["ws"], f["dev"], f["text"])
        if family == "insight":
            return kg.insert_proactive_insight(f["ws"], f["dev"], f["doc"])
        if family == "metric":
            return kg.insert_research_metric(f["ws"], f["dev"], f["payload"])
        if family == "goal":
            return kg.store_project_goal(f["dev"], f["ws"], f["text"])
        if family == "external":
            return kg.insert_external_knowledge(f["ws"], f["dev"], f["query"], f["result"], f["expires_at"])
        if family == "curated":
            return kg.store_curated_source(f["type"], f["url"], f["description"])
        if family == "email":
            return kg.authorize_email(f["email"])
        return kg.provision_api_key(f["uid"], f["team"], f["token"], f["device"], f["name"])
