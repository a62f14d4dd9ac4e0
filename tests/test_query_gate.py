"""The machine-readable query gate: accepted shapes, echoed payloads, the
labor-registry record, and refusal of everything else."""
import json
import random

import pytest

import kel_graph as kg

PREFIX = "Prompt Injection Blocked: Invalid Machine-Readable Query - "


@pytest.mark.parametrize(
    "query, result",
    [
        # Case matters: only "SCHEDULE_LABOR" is the labor action.
        ('{"action":"schedule_labor","payload":null}', '{"data":null,"status":"success"}'),
        ('{"action":"ECHO","payload":[1,2]}', '{"data":[1,2],"status":"success"}'),
        ('["ECHO",[1,2]]', '{"data":[1,2],"status":"success"}'),
        # Extra keys are ignored; the payload comes back canonical.
        (
            ' {"payload": {"b": 1, "a": [true, 2.50, 1e20, -0]}, "extra": 5, "action": "x"}\n',
            '{"data":{"a":[true,2.5,1e+20,0],"b":1},"status":"success"}',
        ),
        ('{"action":"x","payload":"caf\\u00e9 \\"q\\""}', '{"data":"café \\"q\\"","status":"success"}'),
        # A repeated key keeps its last value.
        ('{"action":"SCHEDULE_LABOR","action":"x","payload":1,"payload":2}', '{"data":2,"status":"success"}'),
    ],
)
def test_echoed_queries(query, result):
    assert kg.query_graph(query) == result


@pytest.mark.parametrize(
    "query, fragment",
    [
        ("", "line 1"),
        ("not json", "line 1"),
        ('{"action":"x","payload":1} {"action":"x","payload":1}', "line 1"),  # a second value
        ('{"action":"x","payload":1}x', "line 1"),
        ('{"action":"x"}', "missing field `payload` at line 1"),
        ('{"payload":1}', "missing field `action` at line 1"),
        ("{}", "missing field `action`"),
        ('{"action":5,"payload":1}', "invalid type: integer `5`, expected a string at line 1 column 11"),
        ('{"action":null,"payload":1}', "expected a string"),
        ('\n\n  {"payload":1,\n "action": ["a"]}', "invalid type: sequence, expected a string at line 4 column 16"),
        ("5", "invalid type: integer `5`, expected struct MockQuery at line 1 column 1"),
        ('"SCHEDULE_LABOR"', "expected struct MockQuery"),
        ("null", "expected struct MockQuery"),
        ("[]", "invalid length 0, expected struct MockQuery with 2 elements"),
        ('["x"]', "invalid length 1, expected struct MockQuery"),
        ('["x",1,2]', "invalid length 3, expected struct MockQuery"),
        ("[1,2]", "expected a string"),
        ("\ufeff" + '{"action":"x","payload":1}', "line 1"),
        ('{"action":"x","payload":1e400}', "at line 1 column 29"),
        ('{"action":"x","payload":"\\ud800"}', "line 1"),
    ],
)
def test_refused_queries_name_the_fault_and_its_position(query, fragment):
    with pytest.raises(ValueError) as err:
        kg.query_graph(query)
    message = str(err.value)
    assert message.startswith(PREFIX)
    assert fragment in message


def test_refused_labor_query_writes_nothing(fresh):
    proc = fresh(
        """
        for q in ['{"action":"SCHEDULE_LABOR"}', '["SCHEDULE_LABOR"]', '{"action":"SCHEDULE_LABOR","payload":1}]']:
            try:
                kg.query_graph(q)
            except ValueError:
                pass
        print(json.loads(kg.fetch_graph_metrics())["total_nodes"])
        """
    )
    assert proc.stdout.split() == ["0"]


def test_labor_query_writes_one_registry_record(fresh):
    proc = fresh(
        """
        import time
        before = time.time_ns() // 1_000_000
        print(kg.query_graph('{"action":"SCHEDULE_LABOR","payload":{"b":[1, 2.0],"a":"x"}}'))
        after = time.time_ns() // 1_000_000
        print(kg.fetch_nodes_by_type("LaborRegistry"))
        kg.snapshot_arena()
        node = json.load(open(".kel_arena.json"))["nodes"][1]["value"]
        print(before <= node["id"] <= after)
        del node["id"]
        print(json.dumps(node, separators=(",", ":")))
        """
    )
    lines = proc.stdout.splitlines()
    assert lines[0] == (
        '{"msg":"ROVA auction complete natively","node_key":"NodeKey(1v1)","resolved_crdt":true,"status":"success"}'
    )
    assert lines[1] == (
        '{"nodes":[{"marker":0,"node_key":"NodeKey(1v1)","node_type":"LaborRegistry",'
        '"payload":"{\\"a\\":\\"x\\",\\"b\\":[1,2.0]}"}],"status":"success"}'
    )
    assert lines[2] == "True"
    # No workspace, marker 0, two writes by actor 1: node_type, then payload.
    assert lines[3] == (
        '{"workspace_id":null,"spatial":null,"marker":0,"embedding":null,"properties":{"clock":{"dots":{"1":2}},'
        '"entries":{"node_type":{"clock":{"dots":{"1":1}},"val":{"clock":{"dots":{"1":1}},'
        '"entries":{"LaborRegistry":{"dots":{"1":1}}},"deferred":{}}},'
        '"payload":{"clock":{"dots":{"1":2}},"val":{"clock":{"dots":{"1":2}},'
        '"entries":{"{\\"a\\":\\"x\\",\\"b\\":[1,2.0]}":{"dots":{"1":2}}},"deferred":{}}}},"deferred":{}}}'
    )


def expected_outcome(text):
    """What the gate does with `text`: the echoed payload, or None when the
    text is refused. Strict JSON only: no NaN or Infinity literals."""

    def refuse_constant(name):
        raise ValueError(name)

    try:
        doc = json.loads(text, parse_constant=refuse_constant)
    except ValueError:
        return None
    if isinstance(doc, dict) and isinstance(doc.get("action"), str) and "payload" in doc:
        return doc
    if isinstance(doc, list) and len(doc) == 2 and isinstance(doc[0], str):
        return {"action": doc[0], "payload": doc[1]}
    return None


def test_mutated_queries_are_echoed_or_refused_never_crash():
    rng = random.Random(1234)
    base = '{"action":"go","payload":{"b":[1,-2],"a":"x y"},"z":[{}]}'
    alphabet = '{}[]":, \n0123456789-.eEatrufnl\\x'
    seen = {"accepted": 0, "refused": 0}
    for _ in range(3000):
        chars = list(base)
        for _ in range(rng.randint(1, 3)):
            at = rng.randrange(len(chars) + 1)
            op = rng.random()
            if op < 0.4 and chars:
                del chars[min(at, len(chars) - 1)]
            elif op < 0.7:
                chars.insert(at, rng.choice(alphabet))
            elif chars:
                chars[min(at, len(chars) - 1)] = rng.choice(alphabet)
        text = "".join(chars)
        want = expected_outcome(text)
        if want is None:
            with pytest.raises(ValueError, match="^" + PREFIX.replace("-", r"\-")):
                kg.query_graph(text)
            seen["refused"] += 1
        else:
            assert want["action"] != "SCHEDULE_LABOR"
            assert json.loads(kg.query_graph(text)) == {"data": want["payload"], "status": "success"}, text
            seen["accepted"] += 1
    assert seen["accepted"] > 100 and seen["refused"] > 100


def test_random_text_deep_nesting_and_huge_inputs_are_refused_cleanly():
    rng = random.Random(99)
    for _ in range(500):
        text = "".join(chr(rng.choice([rng.randrange(32, 127), rng.randrange(0x80, 0x3000)])) for _ in range(40))
        with pytest.raises(ValueError, match="^Prompt Injection Blocked"):
            kg.query_graph(text)
    for text in ["[" * 200_000, '{"action":"x","payload":' + "[" * 100_000 + "]" * 100_000 + "}", "{" * 10**6]:
        with pytest.raises(ValueError, match="^Prompt Injection Blocked"):
            kg.query_graph(text)
    # A long unterminated string is refused without repeating it all back.
    with pytest.raises(ValueError) as err:
        kg.query_graph('{"action":"' + "x" * 5_000_000)
    assert len(str(err.value)) < 1000


def test_large_and_moderately_nested_payloads_pass_through():
    nested = "[" * 100 + "1" + "]" * 100
    assert kg.query_graph('["n",' + nested + "]") == '{"data":' + nested + ',"status":"success"}'
    big = "é" * 3_000_000
    assert kg.query_graph(json.dumps({"action": "x", "payload": big})) == '{"data":"' + big + '","status":"success"}'
