"""Memory folders built by the module in fresh interpreters, and the `kel`
command run on them, for the operator commands' tests."""
import hashlib
import json
import os
import subprocess
import sys
import textwrap

# A folder's history: records of several families (one long enough to span
# journal blocks, some with embeddings), a checkpoint, then more records,
# deletions and updates that give a property several members.
HISTORY = """
import json, kel_graph as kg, kel_journal
kel_journal.open(sync="always")
emb = [i / 768.0 for i in range(768)]
for i in range(12):
    kg.insert_rule(f"ws-{i % 3}", "dev-1", f"rule {i}")
for i in range(4):
    kg.insert_node_with_edges("KnowledgeItem", json.dumps({"semantic_insight": f"k{i}"}), "ws-1", emb)
kg.insert_episodic_log("ws-1", "dev-1", json.dumps({"event": "opened"}), emb)
kg.snapshot_arena()
kg.insert_rule("ws-9", "dev-2", "long " + "x" * 70000)
keys = [r["key"] for r in json.loads(kg.fetch_rules("ws-0", "dev-1"))["rules"]]
kg.delete_rule(keys[0])
kg.update_psych_profile("dev-1", json.dumps({"mood": "calm"}))
kg.update_psych_profile("dev-1", json.dumps({"mood": "busy"}))
kg.upsert_core_identity("dev-1", json.dumps({"name": "A"}))
kg.insert_proactive_insight("ws-1", "dev-1", json.dumps({"text": "look"}))
kg.store_project_goal("dev-1", "ws-1", "ship it")
kg.store_curated_source("doc", "example.org", "docs")
for i in range(20):
    kg.insert_rule("ws-1", "dev-3", f"later rule {i}")
kel_journal.close()
"""

# Answers of the fetch functions over what HISTORY writes (run with a folder
# open); printed as one JSON list. (Fetching undelivered insights delivers
# them, a change: it is left out.)
FETCHES = """
answers = [
    kg.fetch_graph_metrics(),
    kg.fetch_nodes_by_type("Rule"), kg.fetch_nodes_by_type("KnowledgeItem"),
    kg.fetch_nodes_by_type("EpisodicLog"), kg.fetch_nodes_by_type("UserPsychProfile"),
    kg.fetch_rules("ws-1", "dev-3"), kg.fetch_rules("ws-9", "dev-2"), kg.fetch_rules(None, "dev-1"),
    kg.fetch_episodic_logs("ws-1", 10), kg.fetch_psych_profile("dev-1"), kg.fetch_core_identity("dev-1"),
    kg.fetch_project_goals("dev-1", "ws-1"),
    kg.fetch_curated_sources("doc"), kg.fetch_all_knowledge_items("dev-1"),
]
print(json.dumps(answers))
"""


def python(code, cwd, check=True, timeout=120):
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    if check:
        assert proc.returncode == 0, proc.stderr
    return proc


def build_folder(path, history=HISTORY):
    os.makedirs(path, exist_ok=True)
    python(history, cwd=path)
    return str(path)


def fetch_answers(path):
    """The fetch answers of the folder, opened in a fresh interpreter."""
    code = "import json, kel_graph as kg, kel_journal\nkel_journal.open()\n" + FETCHES + "kel_journal.close()\n"
    return json.loads(python(code, cwd=path).stdout)


def kel(*args, timeout=120, **kwargs):
    return subprocess.run(
        [sys.executable, "-m", "kel", *map(str, args)],
        capture_output=True,
        text=True,
        timeout=timeout,
        **kwargs,
    )


def folder_state(path):
    """Every file's bytes and times under path (the lock file's too), read
    without touching an access time."""
    state = {}

    def visit(folder):
        fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_NOATIME)
        try:
            names = os.listdir(fd)
        finally:
            os.close(fd)
        for name in sorted(names):
            full = os.path.join(folder, name)
            st = os.lstat(full)
            digest = None
            if os.path.isdir(full):
                visit(full)
            elif os.path.isfile(full):
                fd = os.open(full, os.O_RDONLY | os.O_NOATIME)
                try:
                    digest = hashlib.sha256(os.read(fd, st.st_size + 1)).hexdigest()
                finally:
                    os.close(fd)
            state[os.path.relpath(full, path)] = (st.st_mode, st.st_size, st.st_mtime_ns, st.st_atime_ns, digest)

    visit(str(path))
    return state


def journal_file(path, name_prefix):
    folder = os.path.join(path, ".kel_journal")
    (name,) = [n for n in os.listdir(folder) if n.startswith(name_prefix)]
    return os.path.join(folder, name)


# A host that keeps inserting (every call durable on return with "always"),
# printing each insert's number once the call has returned, with a
# checkpoint every `every` inserts (0: none); `pad` lengthens the texts, so
# that the journal soon crosses the stretches it is grown by.
WRITER = """
import sys, kel_graph as kg, kel_journal
kel_journal.open(sync=sys.argv[1])
pad, every = int(sys.argv[2]), int(sys.argv[3])
print("open", flush=True)
i = 0
while True:
    kg.insert_rule("ws-w", "dev-w", f"insert {i}" + " " * (i * 7 % pad))
    print(i, flush=True)
    i += 1
    if every and i % every == 0:
        kg.snapshot_arena()
"""


class Writer:
    """The WRITER host running on a folder; `returned` is the highest insert
    number seen returned so far (-1 for none)."""

    def __init__(self, path, sync="always", pad=1, every=50):
        import threading

        self.proc = subprocess.Popen(
            [sys.executable, "-c", WRITER, sync, str(pad), str(every)],
            cwd=path,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        assert self.proc.stdout.readline().strip() == "open", self.proc.stderr.read()
        self.returned = -1
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.returned = int(line)

    def wait_for(self, count, timeout=60):
        import time

        deadline = time.monotonic() + timeout
        while self.returned < count - 1:
            assert time.monotonic() < deadline and self.proc.poll() is None, "the writer stalled"
            time.sleep(0.005)

    def kill(self):
        """Stops the writer at once; returns the last insert seen returned."""
        import signal

        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        self._reader.join(10)
        self.proc.stderr.close()
        return self.returned


def writer_inserts(path):
    """The numbers of the writer's inserts that the folder at path holds."""
    code = (
        "import json, kel_graph as kg, kel_journal\nkel_journal.open()\n"
        "print(json.dumps([r['rule'] for r in json.loads(kg.fetch_rules('ws-w', 'dev-w'))['rules']]))\n"
    )
    return sorted(int(text.split()[1]) for text in json.loads(python(code, cwd=path).stdout))
