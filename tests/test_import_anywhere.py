"""The module imports into any process, whatever was loaded before it: it
must not need room in the static TLS block, which libraries loaded earlier
may have used up. Each case runs in a fresh interpreter, imports the module
last and makes calls from two threads."""
import importlib.metadata
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

# Calls from the main thread and from a new one (whose thread-locals the
# module meets for the first time), then a text query that tokenizes.
USE_MODULE = """
import json, threading
import kel_graph as kg
kg.insert_rule("imp-ws", "imp-dev", "Prefer ΟΔΟΣ small changes.")
worker = threading.Thread(target=lambda: kg.insert_rule("imp-ws", "imp-dev", "Second rule."))
worker.start()
worker.join()
rules = json.loads(kg.fetch_rules("imp-ws", "imp-dev"))["rules"]
assert len(rules) == 2, rules
print("imported and used")
"""


def installed(distribution):
    # By the installed distribution: a folder of the same name in the
    # working directory (Ray's session folder in /tmp, say) is not it.
    try:
        importlib.metadata.distribution(distribution)
        return True
    except importlib.metadata.PackageNotFoundError:
        return False


def run_fresh(code, tmp_path, timeout=300):
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=tmp_path,
                          capture_output=True, text=True, timeout=timeout)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout


def build_static_tls_libraries(directory):
    """Shared objects with an initial-exec thread-local each, from large to
    a single byte, a few of each size: every one that loads takes static
    TLS room, until not one byte is left."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build the shared objects")
    paths = []
    for size in (1024, 256, 64, 16, 4, 1):
        source = directory / f"static_tls_{size}.c"
        source.write_text(f"""
            __attribute__((tls_model("initial-exec"))) __thread char room[{size}];
            char *touch(void) {{ room[0] = 1; return room; }}
        """)
        for copy in range(4):
            path = directory / f"libstatic_tls_{size}_{copy}.so"
            subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-o", str(path), str(source)], check=True)
            paths.append((size, str(path)))
    return paths


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer runtimes a sanitized build links need static TLS themselves")
def test_imports_after_the_static_tls_room_is_used_up(tmp_path):
    libraries = build_static_tls_libraries(tmp_path)
    out = run_fresh(textwrap.dedent(f"""
        import ctypes
        refused = set()
        for size, path in {libraries!r}:
            try:
                ctypes.CDLL(path).touch()
            except OSError as error:
                assert "static TLS" in str(error), error
                refused.add(size)
        # The room is used up: the loader refused even a single byte.
        assert 1 in refused, refused
    """) + USE_MODULE, tmp_path)
    assert "imported and used" in out


@pytest.mark.parametrize("first", ["onnxruntime", "pyarrow"])
def test_imports_after_libraries_that_use_the_static_tls_room(first, tmp_path):
    if not installed(first):
        pytest.skip(f"{first} is not installed here")
    out = run_fresh(f"import {first}\n" + USE_MODULE, tmp_path)
    assert "imported and used" in out


def test_imports_inside_ray_workers(tmp_path):
    if not installed("ray"):
        pytest.skip("ray is not installed here")
    out = run_fresh("""
        import os, ray
        ray.init(num_cpus=1, include_dashboard=False, log_to_driver=False)

        def use():
            import json, threading
            import kel_graph as kg
            kg.insert_rule("ray-ws", "ray-dev", "Remembered inside a Ray worker.")
            rules = json.loads(kg.fetch_rules("ray-ws", "ray-dev"))["rules"]
            return os.getpid(), len(rules)

        @ray.remote
        def task():
            return use()

        @ray.remote
        class Holder:
            def use(self):
                return use()

        task_pid, task_rules = ray.get(task.remote())
        holder = Holder.remote()
        actor_pid, first = ray.get(holder.use.remote())
        _, second = ray.get(holder.use.remote())
        assert task_pid != os.getpid() and actor_pid != os.getpid()
        # The actor keeps its arena between calls.
        assert (first, second) == (1, 2), (first, second)
        assert task_rules >= 1
        ray.shutdown()
        print("ray workers imported the module")
    """, tmp_path)
    assert "ray workers imported the module" in out
