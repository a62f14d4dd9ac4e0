"""The shipped typing stubs agree with the module and satisfy a type checker."""
import ast
import pathlib
import subprocess
import sys
import textwrap


import kel_graph as kg

STUB = pathlib.Path(__file__).resolve().parent.parent / "stubs" / "kel_graph-stubs" / "__init__.pyi"


def stub_functions():
    tree = ast.parse(STUB.read_text())
    return {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}


def text_signature(fn: ast.FunctionDef) -> str:
    args = fn.args.args
    defaults = [None] * (len(args) - len(fn.args.defaults)) + list(fn.args.defaults)
    parts = [a.arg if d is None else f"{a.arg}={ast.unparse(d)}" for a, d in zip(args, defaults)]
    return "(" + ", ".join(parts) + ")"


def test_stubs_cover_exactly_the_module_functions_with_their_signatures():
    funcs = stub_functions()
    module_functions = {n for n, v in vars(kg).items() if callable(v)}
    assert set(funcs) == module_functions
    for name, fn in funcs.items():
        assert text_signature(fn) == getattr(kg, name).__text_signature__, name
        assert fn.returns is not None and ast.unparse(fn.returns) in ("str", "bool"), name
        assert all(a.annotation is not None for a in fn.args.args), name
        doc = ast.get_docstring(fn)
        assert doc and "\n" not in doc, name


def test_return_annotations_match_runtime_results():
    funcs = stub_functions()
    assert ast.unparse(funcs["is_node_synchronized"].returns) == "bool"
    assert isinstance(kg.is_node_synchronized(), bool)
    assert ast.unparse(funcs["memory_status"].returns) == "str"
    assert isinstance(kg.check_deployment_marker("stub-check"), bool)


def test_mypy_accepts_correct_use_and_rejects_wrong_types(tmp_path):
    good = tmp_path / "good.py"
    good.write_text(textwrap.dedent("""
        import numpy as np
        import kel_graph as kg
        out: str = kg.fetch_episodic_logs("ws", limit=3)
        kg.calculate_persona_similarity(np.zeros(768, dtype=np.float32))
        ok: bool = kg.is_email_authorized("a@b.c")
        kg.insert_node_with_edges("KnowledgeItem", "text", None, [0.0] * 768)
        kg.hybrid_search("ws", "dev", "q", [1] * 768, 0.5)
        kg.insert_rule(None, "dev", "rule")
    """))
    bad = tmp_path / "bad.py"
    bad.write_text("import kel_graph as kg\nkg.fetch_episodic_logs('ws', limit='3')\nn: int = kg.get_roster()\n"
                   "kg.calculate_persona_similarity('0' * 768)\n")
    run = lambda f: subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", str(f)],
                                   capture_output=True, text=True, cwd=tmp_path)
    ok = run(good)
    assert ok.returncode == 0, ok.stdout + ok.stderr
    wrong = run(bad)
    assert wrong.returncode == 1
    assert wrong.stdout.count("error:") == 3, wrong.stdout


def test_mypy_strict_accepts_the_example_host_session(tmp_path):
    example = pathlib.Path(__file__).resolve().parent.parent / "examples" / "host_session.py"
    run = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", str(example)],
                         capture_output=True, text=True, cwd=tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr
