"""Random programs of every writing call, with every record and identity
fetch compared after each step against a plain-Python model of the graph
that answers each fetch by scanning its slots.

Each program runs in a fresh interpreter, where the model knows every slot
(and so every key and the slot order). Markers are read back from the
listing by type right after the write that sets them, and checked to lie
within the time of that call.
"""
import json
import os
import random
import time

import pytest

WORKSPACES = [None, "w1", "w2", "GLOBAL"]
DEVELOPERS = ["d1", "d2", "SYSTEM"]
EXTERNAL_DEVELOPERS = ["d1", "d2", "GLOBAL_BACKGROUND_WORKER"]
QUERIES = ["q1", "q2"]
SOURCE_TYPES = ["TrustedSource", "BlacklistedSource", "WatchedSource"]
GENERIC_TYPES = ["KnowledgeItem", "EpisodicLog", "Note"]
INSIGHTS = ['{"text":"hi","n":1}', '{"text":[1,{"b":2,"a":1}]}', '{"delivered":true,"text":"old"}',
            '{"delivered":false,"text":"again"}', '{"n":2}', "null", "[1]", "{bad"]
METRICS = ['{"b":1,"a":[true,null]}', "7", "{bad"]
RESULTS = ['{"b":1,"a":2}', "[1,2]", "{bad"]
UUIDS = ["u1", "u2", "u3"]
TOKENS = ["token-hash-1", "token-hash-2", "token-hash-3"]
DEVICES = ["dev-a", "dev-b"]
UIDS = ["uid-1", "uid-2"]
EMAILS = ["a@x.org", "b@x.org"]
FOREVER = 2**62


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def parses(text):
    try:
        json.loads(text)
        return True
    except ValueError:
        return False


class Node:
    def __init__(self, node_type, workspace, marker, props):
        self.workspace = workspace
        self.marker = marker
        self.props = {}  # name -> members, newest first
        if node_type is not None:
            self.write("node_type", node_type)
        for name, value in props.items():
            self.write(name, value)

    def write(self, name, value):
        members = self.props.setdefault(name, [])
        if value in members:
            members.remove(value)
        members.insert(0, value)

    def value(self, name):
        members = self.props.get(name)
        return members[0] if members else None


class Model:
    """The slot map and the fetches as straightforward scans."""

    def __init__(self):
        self.slots = [None]
        self.versions = [0]
        self.free = []

    def key(self, idx):
        return f"NodeKey({idx}v{self.versions[idx]})"

    def insert(self, node):
        if self.free:
            idx = self.free.pop()
            self.versions[idx] += 1
            self.slots[idx] = node
        else:
            idx = len(self.slots)
            self.slots.append(node)
            self.versions.append(1)
        return idx

    def remove(self, idx):
        self.slots[idx] = None
        self.versions[idx] += 1
        self.free.append(idx)

    def reload(self):
        # A loaded arena hands out its vacant slots highest first.
        self.free = [i for i in range(1, len(self.slots)) if self.slots[i] is None]

    def live(self):
        return [(i, n) for i, n in enumerate(self.slots) if n is not None]

    def of_type(self, node_type):
        return [(i, n) for i, n in self.live() if n.value("node_type") == node_type]

    def resolve(self, key):
        for i, n in self.live():
            if self.key(i) == key:
                return i
        return None

    # Fetches -----------------------------------------------------------

    def fetch_rules(self, ws, dev):
        rules = []
        for i, n in self.of_type("Rule"):
            if not (n.workspace in (None, "GLOBAL") or (ws is not None and (n.workspace == ws or ws == "GLOBAL"))):
                continue
            if n.value("developer_id") not in (dev, "SYSTEM"):
                continue
            rules.append({"key": self.key(i), "rule": n.value("rule_text"), "workspace_id": n.workspace})
        return {"rules": rules, "status": "success"}

    def fetch_project_goals(self, dev, ws):
        goals = [{"goal_text": n.value("goal_text"), "node_key": self.key(i), "timestamp": n.marker,
                  "workspace_id": n.workspace}
                 for i, n in self.of_type("ProjectGoal")
                 if n.value("developer_id") == dev and (ws is None or n.workspace == ws)]
        return {"goals": goals, "status": "success"}

    def fetch_research_metrics(self, dev):
        metrics = [json.loads(n.value("payload_json")) for _, n in self.of_type("ResearchMetric")
                   if n.value("developer_id") == dev and parses(n.value("payload_json"))]
        return {"metrics": metrics, "status": "success"}

    def item(self, i, n):
        return {"key": self.key(i), "payload": n.value("semantic_insight"), "workspace_id": n.workspace}

    def fetch_all_knowledge_items(self):
        return {"items": [dict(self.item(i, n), embedding=[]) for i, n in self.of_type("KnowledgeItem")],
                "status": "success"}

    def fetch_recent_knowledge_items(self, ws, limit):
        visible = [(i, n) for i, n in self.of_type("KnowledgeItem")
                   if n.workspace in (None, "GLOBAL", ws) or ws == "GLOBAL"]
        visible.sort(key=lambda e: -e[1].marker)
        return {"items": [self.item(i, n) for i, n in visible[:limit]], "status": "success"}

    def external(self, now):
        for i, n in self.of_type("ExternalKnowledge"):
            if int(n.value("expires_at")) < now or not parses(n.value("result_json")):
                continue
            yield i, n

    def fetch_external_knowledge(self, dev, query, now):
        return {"knowledge": [json.loads(n.value("result_json")) for _, n in self.external(now)
                              if n.value("developer_id") == dev and n.value("query") == query],
                "status": "success"}

    def fetch_all_external_knowledge(self, dev, now):
        return {"knowledge": [{"developer_id": n.value("developer_id"), "node_key": self.key(i),
                               "query": n.value("query"), "result": json.loads(n.value("result_json"))}
                              for i, n in self.external(now)
                              if dev == "GLOBAL" or n.value("developer_id") in (dev, "GLOBAL_BACKGROUND_WORKER")],
                "status": "success"}

    def fetch_curated_sources(self, source_type):
        return {"sources": [{"description": n.value("description"), "node_key": self.key(i),
                             "timestamp": n.marker, "url_or_domain": n.value("url_or_domain")}
                            for i, n in self.of_type(source_type)],
                "status": "success"}

    def check_deployment_marker(self, uuid):
        return any(n.value("uuid") == uuid for _, n in self.of_type("DeploymentMarker"))

    def account_by_token(self, token):
        return next((i for i, n in self.of_type("DeveloperAccount") if n.value("token_hash") == token), None)

    def validate_developer_token(self, token):
        i = self.account_by_token(token)
        if i is None:
            return ValueError("Token hash not found in Graph DB.")
        n = self.slots[i]
        return {"developer_id": n.value("google_uid"), "status": "success", "team_id": n.value("team_id")}

    def is_email_authorized(self, email):
        return any(n.value("email") == email for _, n in self.of_type("AuthorizedEmail"))

    def get_roster(self):
        fields = ["device_id", "device_name", "google_uid", "hostname", "ide_name", "team_id"]
        return {"authorized_emails": [n.value("email") for _, n in self.of_type("AuthorizedEmail")],
                "developer_accounts": [{f: n.value(f) or "" for f in fields}
                                       for _, n in self.of_type("DeveloperAccount")],
                "status": "success"}

    def document(self, node_type, dev):
        return next((i for i, n in self.of_type(node_type) if n.value("developer_id") == dev), None)

    def fetch_psych_profile(self, dev):
        i = self.document("UserPsychProfile", dev)
        if i is None:
            return {"profile": "{}", "status": "success"}
        return {"key": self.key(i), "profile": self.slots[i].value("state_json"), "status": "success"}

    def fetch_core_identity(self, dev):
        i = self.document("CoreIdentity", dev)
        if i is None:
            return {"identity_payload": "", "status": "not_found"}
        return {"identity_payload": self.slots[i].value("identity_payload"), "status": "success"}

    def fetch_nodes_by_type(self, node_type):
        listed = []
        for i, n in self.of_type(node_type):
            obj = {name: members[0] if len(members) == 1 else members for name, members in n.props.items()}
            obj.update(marker=n.marker, node_key=self.key(i))
            listed.append(obj)
        listed.sort(key=lambda o: -o["marker"])
        return {"nodes": listed, "status": "success"}

    def fetch_graph_metrics(self):
        return {"episodic_logs": len(self.of_type("EpisodicLog")),
                "knowledge_items": len(self.of_type("KnowledgeItem")), "status": "success",
                "total_edges": 0, "total_nodes": len(self.live())}


def call(fn, *args):
    try:
        result = fn(*args)
    except ValueError as e:
        return ValueError(str(e))
    return json.loads(result) if isinstance(result, str) else result


def same(actual, expected):
    if isinstance(expected, ValueError):
        return isinstance(actual, ValueError) and str(actual) == str(expected)
    return actual == expected


class Program:
    """Applies random writing calls to the module and the model alike."""

    def __init__(self, kg, seed):
        self.kg = kg
        self.model = Model()
        self.rng = random.Random(seed)
        self.keys = []  # keys ever handed out, live or not

    def pick(self, values):
        return self.rng.choice(values)

    @staticmethod
    def stamped(write):
        """Runs a write that stamps a node with the time; returns the bracket."""
        before = time.time_ns() // 1_000_000
        result = write()
        return result, before, time.time_ns() // 1_000_000

    def learn_marker(self, idx, before, after):
        node = self.model.slots[idx]
        key = self.model.key(idx)
        listed = json.loads(self.kg.fetch_nodes_by_type(node.value("node_type")))["nodes"]
        marker = next(o["marker"] for o in listed if o["node_key"] == key)
        assert before <= marker <= after
        node.marker = marker

    def insert(self, node_type, workspace, props, write, marker=None):
        node = Node(node_type, workspace, 0 if marker is None else marker, props)
        result, before, after = self.stamped(write)
        idx = self.model.insert(node)
        self.keys.append(self.model.key(idx))
        if node_type is not None and marker is None:
            self.learn_marker(idx, before, after)
        return result, idx

    def step(self):
        kg, m, pick = self.kg, self.model, self.pick
        op = self.rng.randrange(24)
        ws, dev = pick(WORKSPACES), pick(DEVELOPERS)
        if op == 0:
            text = f"rule {self.rng.randrange(1000)}"
            out, idx = self.insert("Rule", ws, {"developer_id": dev, "rule_text": text},
                                   lambda: kg.insert_rule(ws, dev, text))
            assert json.loads(out)["node_key"] == m.key(idx)
        elif op == 1:
            key = pick(self.keys) if self.keys else "NodeKey(1v1)"
            i = m.resolve(key)
            ok = i is not None and m.slots[i].value("node_type") == "Rule"
            if ok:
                m.remove(i)
            assert json.loads(kg.delete_rule(key))["msg"] == ("Rule deleted" if ok else "Rule not found")
        elif op == 2:
            text = f"goal {self.rng.randrange(1000)}"
            self.insert("ProjectGoal", ws, {"developer_id": dev, "goal_text": text},
                        lambda: kg.store_project_goal(dev, ws, text))
        elif op == 3:
            doc = pick(INSIGHTS)
            self.insert("ProactiveInsight", ws, {"developer_id": dev, "insight_json": doc},
                        lambda: kg.insert_proactive_insight(ws, dev, doc))
        elif op == 4:
            expected, marks = [], []
            for i, n in m.of_type("ProactiveInsight"):
                doc_text = n.value("insight_json")
                if n.value("developer_id") != dev or not parses(doc_text):
                    continue
                doc = json.loads(doc_text)
                if isinstance(doc, dict) and doc.get("delivered") is True:
                    continue
                expected.append(doc.get("text") if isinstance(doc, dict) else None)
                marks.append((n, dict(doc, delivered=True) if isinstance(doc, dict) else {"delivered": True}))
            for n, doc in marks:
                n.write("insight_json", canonical(doc))
            assert json.loads(kg.fetch_undelivered_insights(dev)) == {"insights": expected, "status": "success"}
        elif op == 5:
            doc = pick(METRICS)
            self.insert("ResearchMetric", ws, {"developer_id": dev, "payload_json": doc},
                        lambda: kg.insert_research_metric(ws, dev, doc))
        elif op in (6, 7):
            node_type = pick(GENERIC_TYPES)
            meta = f"meta {self.rng.randrange(1000)}"
            out, idx = self.insert(node_type, ws, {"semantic_insight": meta},
                                   lambda: kg.insert_node_with_edges(node_type, meta, ws))
            assert int(json.loads(out)["node_id"]) == m.slots[idx].marker
        elif op == 8:
            edev, query, result = pick(EXTERNAL_DEVELOPERS), pick(QUERIES), pick(RESULTS)
            expires = pick([0, FOREVER])
            self.insert("ExternalKnowledge", ws,
                        {"developer_id": edev, "query": query, "result_json": result, "expires_at": str(expires)},
                        lambda: kg.insert_external_knowledge(ws, edev, query, result, expires))
        elif op == 9:
            source_type = pick(SOURCE_TYPES)
            url = f"site{self.rng.randrange(100)}.org"
            self.insert(source_type, None, {"url_or_domain": url, "description": "d"},
                        lambda: kg.store_curated_source(source_type, url, "d"))
        elif op == 10:
            key = pick(self.keys) if self.keys else "NodeKey(1v1)"
            i = m.resolve(key)
            ok = i is not None and m.slots[i].value("node_type") in ("TrustedSource", "BlacklistedSource")
            if ok:
                m.remove(i)
            assert json.loads(kg.delete_curated_source(key))["status"] == ("success" if ok else "error")
        elif op == 11:
            uuid = pick(UUIDS)
            self.insert("DeploymentMarker", "system", {"uuid": uuid}, lambda: kg.store_deployment_marker(uuid),
                        marker=0)
        elif op == 12:
            uid, token, device = pick(UIDS), pick(TOKENS), pick(DEVICES)
            self.insert("DeveloperAccount", None,
                        {"google_uid": uid, "team_id": "team", "token_hash": token, "device_id": device,
                         "device_name": "laptop"},
                        lambda: kg.provision_api_key(uid, "team", token, device, "laptop"), marker=0)
        elif op == 13:
            token, host = pick(TOKENS), pick(["h1", "h2"])
            i = m.account_by_token(token)
            if i is not None:
                m.slots[i].write("hostname", host)
                m.slots[i].write("ide_name", "ide")
            out = call(kg.update_device_info, token, host, "ide")
            assert same(out, ValueError("Token hash not found.") if i is None else
                        {"msg": "Device info updated", "status": "success"})
        elif op in (14, 15):
            key, wanted, revoke = [("device_id", pick(DEVICES), kg.revoke_device_key),
                                   ("google_uid", pick(UIDS), kg.revoke_developer_account)][op - 14]
            found = [i for i, n in m.of_type("DeveloperAccount") if n.value(key) == wanted]
            for i in found:
                m.remove(i)
            assert json.loads(revoke(wanted))["removed_count"] == len(found)
        elif op == 16:
            email = pick(EMAILS)
            self.insert("AuthorizedEmail", None, {"email": email}, lambda: kg.authorize_email(email), marker=0)
        elif op == 17:
            email = pick(EMAILS)
            found = [i for i, n in m.of_type("AuthorizedEmail") if n.value("email") == email]
            for i in found:
                m.remove(i)
            assert json.loads(kg.revoke_authorized_email(email))["removed_count"] == len(found)
        elif op == 18:
            state = f'{{"mood":{self.rng.randrange(5)}}}'
            i = m.document("UserPsychProfile", dev)
            if i is None:
                self.insert("UserPsychProfile", None, {"developer_id": dev, "state_json": state},
                            lambda: kg.update_psych_profile(dev, state), marker=0)
            else:
                m.slots[i].write("state_json", state)
                kg.update_psych_profile(dev, state)
        elif op == 19:
            payload = f"identity {self.rng.randrange(5)}"
            i = m.document("CoreIdentity", dev)
            if i is None:
                self.insert("CoreIdentity", None, {"developer_id": dev, "identity_payload": payload},
                            lambda: kg.upsert_core_identity(dev, payload))
            else:
                m.slots[i].write("identity_payload", payload)
                _, before, after = self.stamped(lambda: kg.upsert_core_identity(dev, payload))
                self.learn_marker(i, before, after)
        elif op == 20:
            key = pick(self.keys) if self.keys else "NodeKey(1v1)"
            i = m.resolve(key)
            if i is not None:
                m.remove(i)
            assert json.loads(kg.delete_node(key))["msg"] == ("Node deleted" if i is not None else "Node not found")
        elif op == 21:
            # An untyped node: it takes a slot and must be listed nowhere.
            log_ws = ws or "w0"
            self.insert(None, log_ws, {"payload": "{}", "developer_id": dev},
                        lambda: kg.insert_episodic_log(log_ws, dev, "{}"))
        else:
            kg.snapshot_arena()
            kg.load_arena()
            m.reload()

    def check(self):
        kg, m = self.kg, self.model
        now = time.time_ns() // 1_000_000
        checks = []
        for ws in WORKSPACES:
            for dev in DEVELOPERS:
                checks.append((("fetch_rules", ws, dev), m.fetch_rules(ws, dev)))
        for dev in DEVELOPERS:
            for ws in WORKSPACES:
                checks.append((("fetch_project_goals", dev, ws), m.fetch_project_goals(dev, ws)))
            checks.append((("fetch_research_metrics", dev), m.fetch_research_metrics(dev)))
            checks.append((("fetch_psych_profile", dev), m.fetch_psych_profile(dev)))
            checks.append((("fetch_core_identity", dev), m.fetch_core_identity(dev)))
        checks.append((("fetch_all_knowledge_items", "d1"), m.fetch_all_knowledge_items()))
        for ws in ["w1", "w2", "GLOBAL"]:
            for limit in [0, 2, 50]:
                checks.append((("fetch_recent_knowledge_items", ws, "d1", limit),
                               m.fetch_recent_knowledge_items(ws, limit)))
        for dev in EXTERNAL_DEVELOPERS:
            for query in QUERIES:
                checks.append((("fetch_external_knowledge", dev, query), m.fetch_external_knowledge(dev, query, now)))
        for dev in EXTERNAL_DEVELOPERS + ["GLOBAL"]:
            checks.append((("fetch_all_external_knowledge", dev), m.fetch_all_external_knowledge(dev, now)))
        for source_type in SOURCE_TYPES:
            checks.append((("fetch_curated_sources", source_type), m.fetch_curated_sources(source_type)))
        for uuid in UUIDS:
            checks.append((("check_deployment_marker", uuid), m.check_deployment_marker(uuid)))
        for token in TOKENS:
            checks.append((("validate_developer_token", token), m.validate_developer_token(token)))
        for email in EMAILS:
            checks.append((("is_email_authorized", email), m.is_email_authorized(email)))
        checks.append((("get_roster",), m.get_roster()))
        for node_type in GENERIC_TYPES + SOURCE_TYPES + [
                "Rule", "ProjectGoal", "ProactiveInsight", "ResearchMetric", "ExternalKnowledge", "DeploymentMarker",
                "DeveloperAccount", "AuthorizedEmail", "UserPsychProfile", "CoreIdentity"]:
            checks.append((("fetch_nodes_by_type", node_type), m.fetch_nodes_by_type(node_type)))
        checks.append((("fetch_graph_metrics",), m.fetch_graph_metrics()))
        for (name, *args), expected in checks:
            actual = call(getattr(kg, name), *args)
            assert same(actual, expected), f"{name}{tuple(args)}:\n  module {actual}\n  model  {expected}"


def run_program(seed, steps, check_every=1):
    import kel_graph as kg

    program = Program(kg, seed)
    for step in range(steps):
        program.step()
        if step % check_every and step != steps - 1:
            continue
        try:
            program.check()
        except AssertionError as e:
            raise AssertionError(f"seed {seed}, step {step}: {e}") from None


@pytest.mark.parametrize("seed", range(4))
def test_every_fetch_matches_the_scan_through_random_programs(fresh, seed):
    here = os.path.dirname(os.path.abspath(__file__))
    fresh(f"""
        import sys
        sys.path.insert(0, {here!r})
        from test_index_crosscheck import run_program
        run_program({seed}, steps=150)
    """)


def test_lists_longer_than_a_run_match_the_scan(fresh):
    # Thousands of steps grow lists of one type, developer or workspace well
    # past the length at which the index splits them, while removals, reused
    # slots and reloads keep changing their middles.
    here = os.path.dirname(os.path.abspath(__file__))
    fresh(f"""
        import sys
        sys.path.insert(0, {here!r})
        from test_index_crosscheck import run_program
        run_program(11, steps=8000, check_every=400)
    """)
