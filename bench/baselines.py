"""The baselines set beside the module: what a Python developer would write
instead, holding the same rows of the host mix (host_mix.py).

- sqlite3 ":memory:" tables with the indexes a careful developer adds,
- plain dicts and lists keyed the way the fetches ask, and
- numpy float32 matrices of the knowledge-item vectors.

Each store takes a row through insert(family, fields, slot, marker); each
fetch returns the same rows as the module's operation of the same name.
"""
import heapq
import json
import sqlite3
import time
from collections import defaultdict

from host_mix import DIM  # before numpy: it fixes numpy's thread count
import numpy as np

# --------------------------------------------------------------------------
# The stores: each insert(family, fields, slot, marker) adds one row


SQLITE_SCHEMA = """
CREATE TABLE logs (slot INTEGER PRIMARY KEY, workspace TEXT, developer TEXT, marker INTEGER, payload TEXT,
                   embedding BLOB);
CREATE INDEX logs_by_workspace ON logs (workspace, marker);
CREATE INDEX logs_by_developer ON logs (developer, marker);
CREATE TABLE knowledge (slot INTEGER PRIMARY KEY, scope TEXT, workspace TEXT, marker INTEGER, payload TEXT,
                        embedding BLOB);
CREATE INDEX knowledge_by_scope ON knowledge (scope, marker);
CREATE TABLE rules (slot INTEGER PRIMARY KEY, workspace TEXT, developer TEXT, rule TEXT);
CREATE INDEX rules_by_developer ON rules (developer, workspace);
CREATE TABLE insights (slot INTEGER PRIMARY KEY, workspace TEXT, developer TEXT, doc TEXT, delivered INTEGER);
CREATE INDEX insights_by_developer ON insights (developer, delivered);
CREATE TABLE metrics (slot INTEGER PRIMARY KEY, workspace TEXT, developer TEXT, payload TEXT);
CREATE INDEX metrics_by_developer ON metrics (developer);
CREATE TABLE goals (slot INTEGER PRIMARY KEY, workspace TEXT, developer TEXT, goal TEXT, marker INTEGER);
CREATE INDEX goals_by_developer ON goals (developer, workspace);
CREATE TABLE external (slot INTEGER PRIMARY KEY, workspace TEXT, developer TEXT, query TEXT, result TEXT,
                       expires_at INTEGER);
CREATE INDEX external_by_query ON external (developer, query);
CREATE TABLE curated (slot INTEGER PRIMARY KEY, type TEXT, url TEXT, description TEXT, marker INTEGER);
CREATE INDEX curated_by_type ON curated (type);
CREATE TABLE emails (slot INTEGER PRIMARY KEY, email TEXT);
CREATE INDEX emails_by_address ON emails (email);
CREATE TABLE accounts (slot INTEGER PRIMARY KEY, uid TEXT, team TEXT, token TEXT, device TEXT, name TEXT);
CREATE INDEX accounts_by_token ON accounts (token);
CREATE INDEX accounts_by_uid ON accounts (uid);
CREATE INDEX accounts_by_device ON accounts (device);
"""


class SqliteStore:
    def __init__(self):
        self.db = sqlite3.connect(":memory:", check_same_thread=False)
        self.db.executescript(SQLITE_SCHEMA)

    def insert(self, family, f, slot, marker):
        ex = self.db.execute
        if family == "episodic":
            emb = None if f["embedding"] is None else f["embedding"].tobytes()
            ex("INSERT INTO logs VALUES (?,?,?,?,?,?)", (slot, f["ws"], f["dev"], marker, f["payload"], emb))
        elif family == "knowledge":
            ex("INSERT INTO knowledge VALUES (?,?,?,?,?,?)",
               (slot, f["ws"] or "", f["ws"], marker, f["text"], f["embedding"].tobytes()))
        elif family == "rule":
            ex("INSERT INTO rules VALUES (?,?,?,?)", (slot, f["ws"], f["dev"], f["text"]))
        elif family == "insight":
            ex("INSERT INTO insights VALUES (?,?,?,?,0)", (slot, f["ws"], f["dev"], f["doc"]))
        elif family == "metric":
            ex("INSERT INTO metrics VALUES (?,?,?,?)", (slot, f["ws"], f["dev"], f["payload"]))
        elif family == "goal":
            ex("INSERT INTO goals VALUES (?,?,?,?,?)", (slot, f["ws"], f["dev"], f["text"], marker))
        elif family == "external":
            ex("INSERT INTO external VALUES (?,?,?,?,?,?)",
               (slot, f["ws"], f["dev"], f["query"], f["result"], f["expires_at"]))
        elif family == "curated":
            ex("INSERT INTO curated VALUES (?,?,?,?,?)", (slot, f["type"], f["url"], f["description"], marker))
        elif family == "email":
            ex("INSERT INTO emails VALUES (?,?)", (slot, f["email"]))
        else:
            ex("INSERT INTO accounts VALUES (?,?,?,?,?,?)",
               (slot, f["uid"], f["team"], f["token"], f["device"], f["name"]))


class DictStore:
    def __init__(self):
        self.logs_by_workspace = defaultdict(list)  # (marker, slot, payload), in insert order
        self.logs_by_developer = defaultdict(list)
        self.log_vectors = {}
        self.knowledge_by_scope = defaultdict(list)  # scope ("" for none): (marker, slot, payload, workspace)
        self.knowledge_vectors = {}
        self.rules = defaultdict(list)  # (developer, workspace): (slot, rule, workspace)
        self.undelivered = defaultdict(list)  # developer: [slot, doc text]
        self.delivered = []
        self.metrics = defaultdict(list)  # developer: payload text
        self.goals = defaultdict(list)  # (developer, workspace): (slot, goal, marker)
        self.external = defaultdict(list)  # (developer, query): (expires_at, result text)
        self.curated = defaultdict(list)
        self.emails = defaultdict(list)
        self.accounts_by_token = defaultdict(list)  # token: (slot, uid, team)

    def insert(self, family, f, slot, marker):
        if family == "episodic":
            entry = (marker, slot, f["payload"])
            self.logs_by_workspace[f["ws"]].append(entry)
            self.logs_by_developer[f["dev"]].append(entry)
            if f["embedding"] is not None:
                self.log_vectors[slot] = f["embedding"]
        elif family == "knowledge":
            self.knowledge_by_scope[f["ws"] or ""].append((marker, slot, f["text"], f["ws"]))
            self.knowledge_vectors[slot] = f["embedding"]
        elif family == "rule":
            self.rules[(f["dev"], f["ws"])].append((slot, f["text"], f["ws"]))
        elif family == "insight":
            self.undelivered[f["dev"]].append((slot, f["doc"]))
        elif family == "metric":
            self.metrics[f["dev"]].append(f["payload"])
        elif family == "goal":
            self.goals[(f["dev"], f["ws"])].append((slot, f["text"], marker))
        elif family == "external":
            self.external[(f["dev"], f["query"])].append((f["expires_at"], f["result"]))
        elif family == "curated":
            self.curated[f["type"]].append((slot, f["url"], f["description"], marker))
        elif family == "email":
            self.emails[f["email"]].append(slot)
        else:
            self.accounts_by_token[f["token"]].append((slot, f["uid"], f["team"]))


# --------------------------------------------------------------------------
# Fetches on the baselines, returning the same rows as the module


def now_ms():
    return time.time_ns() // 1_000_000


def newest(entries, limit):
    """The `limit` newest (marker, slot, ...) entries of a list kept in marker
    order: newest marker first, equal markers in slot order."""
    if limit == 0:
        return []
    i = max(0, len(entries) - limit)
    if i > 0:  # widen to every entry that shares the boundary millisecond
        boundary = entries[i][0]
        while i > 0 and entries[i - 1][0] == boundary:
            i -= 1
    return sorted(entries[i:], key=lambda e: (-e[0], e[1]))[:limit]


def parsed(texts):
    out = []
    for t in texts:
        try:
            out.append(json.loads(t))
        except ValueError:
            pass
    return out


class SqliteFetches:
    def __init__(self, store):
        self.db = store.db

    def validate_developer_token(self, token):
        row = self.db.execute("SELECT uid, team FROM accounts WHERE token = ? ORDER BY slot LIMIT 1",
                              (token,)).fetchone()
        if row is None:
            raise ValueError("Token hash not found in Graph DB.")
        return [row]

    def fetch_undelivered_insights(self, developer):
        rows = self.db.execute("SELECT slot, doc FROM insights WHERE developer = ? AND delivered = 0 ORDER BY slot",
                               (developer,)).fetchall()
        texts = []
        for slot, doc in rows:
            value = json.loads(doc)
            texts.append(value.get("text"))
            value["delivered"] = True
            self.db.execute("UPDATE insights SET doc = ?, delivered = 1 WHERE slot = ?",
                            (json.dumps(value, sort_keys=True, separators=(",", ":")), slot))
        return texts

    def fetch_project_goals(self, developer, workspace):
        return self.db.execute("SELECT slot, goal, marker, workspace FROM goals WHERE developer = ? AND workspace = ? "
                               "ORDER BY slot", (developer, workspace)).fetchall()

    def fetch_recent_knowledge_items(self, workspace, limit):
        if workspace == "GLOBAL":
            query, args = "SELECT slot, payload, workspace FROM knowledge ORDER BY marker DESC, slot LIMIT ?", (limit,)
        else:
            query = ("SELECT slot, payload, workspace FROM knowledge WHERE scope IN (?, 'GLOBAL', '') "
                     "ORDER BY marker DESC, slot LIMIT ?")
            args = (workspace, limit)
        return self.db.execute(query, args).fetchall()

    def fetch_external_knowledge(self, developer, query):
        rows = self.db.execute("SELECT result FROM external WHERE developer = ? AND query = ? AND expires_at >= ? "
                               "ORDER BY slot", (developer, query, now_ms())).fetchall()
        return parsed(r[0] for r in rows)

    def fetch_rules(self, workspace, developer):
        rows = self.db.execute(
            "SELECT slot, rule, workspace FROM rules WHERE developer IN (?, 'SYSTEM') "
            "AND (workspace IS NULL OR workspace = 'GLOBAL' OR workspace = ? OR ? = 'GLOBAL') ORDER BY slot",
            (developer, workspace, workspace)).fetchall()
        return rows

    def fetch_research_metrics(self, developer):
        rows = self.db.execute("SELECT payload FROM metrics WHERE developer = ? ORDER BY slot", (developer,)).fetchall()
        return parsed(r[0] for r in rows)

    def fetch_episodic_logs(self, workspace, limit):
        rows = self.db.execute("SELECT payload FROM logs WHERE workspace = ? ORDER BY marker DESC, slot LIMIT ?",
                               (workspace, limit)).fetchall()
        return parsed(r[0] for r in reversed(rows))

    def fetch_episodic_logs_global(self, developer, limit):
        rows = self.db.execute("SELECT payload FROM logs WHERE developer = ? ORDER BY marker DESC, slot LIMIT ?",
                               (developer, limit)).fetchall()
        return parsed(r[0] for r in reversed(rows))


class DictFetches:
    def __init__(self, store):
        self.s = store

    def validate_developer_token(self, token):
        found = self.s.accounts_by_token.get(token)
        if not found:
            raise ValueError("Token hash not found in Graph DB.")
        return [found[0][1:]]

    def fetch_undelivered_insights(self, developer):
        pending = self.s.undelivered.pop(developer, [])
        texts = []
        for slot, doc in pending:
            value = json.loads(doc)
            texts.append(value.get("text"))
            value["delivered"] = True
            self.s.delivered.append((slot, json.dumps(value, sort_keys=True, separators=(",", ":"))))
        return texts

    def fetch_project_goals(self, developer, workspace):
        return list(self.s.goals.get((developer, workspace), ()))

    def fetch_recent_knowledge_items(self, workspace, limit):
        scopes = self.s.knowledge_by_scope
        lists = scopes.values() if workspace == "GLOBAL" else [scopes.get(w, []) for w in (workspace, "GLOBAL", "")]
        tails = [newest(lst, limit) for lst in lists]
        return [(e[1], e[2], e[3]) for e in heapq.merge(*tails, key=lambda e: (-e[0], e[1]))][:limit]

    def fetch_external_knowledge(self, developer, query):
        now = now_ms()
        return parsed(r for expires, r in self.s.external.get((developer, query), ()) if expires >= now)

    def fetch_rules(self, workspace, developer):
        rules = self.s.rules
        if workspace == "GLOBAL":
            keys = [k for k in rules if k[0] in (developer, "SYSTEM")]
        else:
            keys = [(d, w) for d in (developer, "SYSTEM") for w in (workspace, None, "GLOBAL")]
        return sorted(r for k in keys for r in rules.get(k, ()))

    def fetch_research_metrics(self, developer):
        return parsed(self.s.metrics.get(developer, ()))

    def fetch_episodic_logs(self, workspace, limit):
        return parsed(e[2] for e in reversed(newest(self.s.logs_by_workspace.get(workspace, []), limit)))

    def fetch_episodic_logs_global(self, developer, limit):
        return parsed(e[2] for e in reversed(newest(self.s.logs_by_developer.get(developer, []), limit)))

# --------------------------------------------------------------------------
# The vectors


def context_text(texts):
    if not texts:
        return "No relevant semantic insights found."
    return f"Retrieved {len(texts)} semantic insights: " + json.dumps(texts, ensure_ascii=False, separators=(",", ":"))


class NumpyVectors:
    """The knowledge items one traversal scope sees, their vectors stacked in
    one float32 matrix (not timed), ranked by numpy as the module's
    semantic_subgraph_traversal ranks them."""

    def __init__(self, knowledge_vectors, scope):
        chosen = [(t, v) for _, w, t, v in knowledge_vectors if scope == "GLOBAL" or w in (scope, None, "GLOBAL")]
        self.texts = [t for t, _ in chosen]
        self.matrix = np.stack([v for _, v in chosen]) if chosen else np.zeros((0, DIM), np.float32)

    def traversal(self, query):
        order = np.argsort(-(self.matrix @ query), kind="stable")[:10]
        return context_text([self.texts[i] for i in order])
