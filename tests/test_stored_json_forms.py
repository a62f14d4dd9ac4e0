"""Stored JSON documents come back in canonical form whatever form they were
stored in: texts already canonical, texts that only need white space dropped,
members sorted or numbers rewritten, and texts with duplicate keys or escapes
that only a full parse resolves. Every fetch that returns stored documents
gives the same bytes for them."""
import itertools
import json
import re

import kel_graph as kg

_ids = itertools.count()
FAR_FUTURE_MS = 2**62

# (stored text, its canonical text or None when it does not parse)
STORED = [
    ('{"a":1,"b":[true,null,-0.0,2.5e-6]}', '{"a":1,"b":[true,null,-0.0,2.5e-6]}'),
    ('{"\\u0001":"caf\u00e9\\n","\\"":0}', '{"\\u0001":"caf\u00e9\\n","\\"":0}'),
    (' {"run": 3, "metric": "latency_ms",\n\t"value": 12.50} ', '{"metric":"latency_ms","run":3,"value":12.5}'),
    ('{"z": {"y": 1, "x": [ {"b": 2, "a": 1} ]}, "\\"": 0}', '{"\\"":0,"z":{"x":[{"a":1,"b":2}],"y":1}}'),
    ("[1e-400, -0, 1E5, 18446744073709551616, 1.0e+16]", "[0.0,0,100000.0,1.8446744073709552e+19,1e+16]"),
    ('{"k": 1, "j": 0, "k": 2}', '{"j":0,"k":2}'),
    ('"\\/\\u0041\\ud83d\\ude00"', '"/A\U0001F600"'),
    ('\ufeff{"b":1,"a":2}', '{"a":2,"b":1}'),
    ('{"a":1,}', None),
    ("[1e400]", None),
    ('{"a":1} {}', None),
    ("[" * 513 + "]" * 513, None),
    ("[" * 512 + "]" * 512, "[" * 512 + "]" * 512),
]
EXPECTED = [canonical for _, canonical in STORED if canonical is not None]


def scope():
    return f"stored-json-{next(_ids)}"


def slot(inserted):
    """The slot index of an insert's node key: listings go in slot order,
    and an insert may reuse a vacant slot below earlier ones."""
    return int(re.fullmatch(r"NodeKey\((\d+)v\d+\)", json.loads(inserted)["node_key"]).group(1))


def test_research_metrics_and_external_knowledge_return_each_canonical_form():
    dev, query = scope(), "q"
    metric_slots, knowledge_slots = [], []
    for text, canonical in STORED:
        metric_slots.append((slot(kg.insert_research_metric(None, dev, text)), canonical))
        knowledge_slots.append((slot(kg.insert_external_knowledge(None, dev, query, text, FAR_FUTURE_MS)), canonical))
    in_metric_order = [c for _, c in sorted(metric_slots) if c is not None]
    in_knowledge_order = [c for _, c in sorted(knowledge_slots) if c is not None]
    metrics = kg.fetch_research_metrics(dev)
    assert metrics == '{"metrics":[' + ",".join(in_metric_order) + '],"status":"success"}'
    looked_up = kg.fetch_external_knowledge(dev, query)
    assert looked_up == '{"knowledge":[' + ",".join(in_knowledge_order) + '],"status":"success"}'
    # The listing also holds the background worker's entries of other tests.
    listing = kg.fetch_all_external_knowledge(dev)
    keys = [e["node_key"] for e in json.loads(listing)["knowledge"] if e["developer_id"] == dev]
    assert len(keys) == len(EXPECTED)
    entries = [f'{{"developer_id":"{dev}","node_key":"{k}","query":"q","result":{c}}}'
               for k, c in zip(keys, in_knowledge_order)]
    at = [listing.find(entry) for entry in entries]
    assert -1 not in at and at == sorted(at)


def test_episodic_logs_return_each_canonical_form():
    dev = scope()
    expected, got = [], []
    for text, canonical in STORED:
        ws = scope()
        kg.insert_episodic_log(ws, dev, text, None)
        expected.append("[]" if canonical is None else f"[{canonical}]")
        got.append(kg.fetch_episodic_logs(ws, 5))
    assert got == ['{"logs":' + logs + ',"status":"success"}' for logs in expected]
