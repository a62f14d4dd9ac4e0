"""Optional dependencies: a clear message naming the extra to install."""
import importlib
from types import ModuleType


class MissingExtra(Exception):
    pass


def require(extra: str, *modules: str) -> list[ModuleType]:
    """Imports modules, or raises MissingExtra naming the extra that brings them."""
    loaded = []
    for name in modules:
        try:
            loaded.append(importlib.import_module(name))
        except ImportError as error:
            raise MissingExtra(
                f'this command needs the "{extra}" extra ({error.name or name} is missing): '
                f'pip install "kel_graph[{extra}]"'
            ) from error
    return loaded
