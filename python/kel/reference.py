"""kel_graph's functions as its typing stubs describe them: parameter names,
types, defaults and the one-line description that the function reference
(docs/reference.md) is generated from. The stubs ship in the wheel beside the
module, so what tools say is always what the installed module does."""
import ast
import dataclasses
import functools
import os
import sys
from typing import Any

STUB_PACKAGE = "kel_graph-stubs"
_NO_DEFAULT: Any = object()


@dataclasses.dataclass(frozen=True)
class Parameter:
    name: str
    annotation: str
    default: Any = _NO_DEFAULT

    @property
    def required(self) -> bool:
        return self.default is _NO_DEFAULT


@dataclasses.dataclass(frozen=True)
class Function:
    name: str
    parameters: tuple[Parameter, ...]
    returns: str
    description: str

    def parameter(self, name: str) -> Parameter:
        return next(p for p in self.parameters if p.name == name)


def stub_path() -> str:
    """The installed stubs: beside the module first, then along sys.path."""
    import kel_graph

    candidates = [os.path.dirname(os.path.abspath(kel_graph.__file__ or ""))] + sys.path
    for folder in candidates:
        path = os.path.join(folder or ".", STUB_PACKAGE, "__init__.pyi")
        if os.path.isfile(path):
            return path
    raise FileNotFoundError(f"kel_graph's typing stubs ({STUB_PACKAGE}/__init__.pyi) are not installed")


@functools.cache
def functions() -> dict[str, Function]:
    with open(stub_path(), encoding="utf-8") as stub:
        tree = ast.parse(stub.read())
    found = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            args = node.args.args
            defaults = [_NO_DEFAULT] * (len(args) - len(node.args.defaults)) + [
                ast.literal_eval(default) for default in node.args.defaults
            ]
            parameters = tuple(
                Parameter(arg.arg, ast.unparse(arg.annotation) if arg.annotation else "", default)
                for arg, default in zip(args, defaults)
            )
            returns = ast.unparse(node.returns) if node.returns else ""
            found[node.name] = Function(node.name, parameters, returns, ast.get_docstring(node) or "")
    return found
