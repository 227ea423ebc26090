"""The package's import structure: no module imports, even from inside a function, a module that
leads back to itself, and no module takes a private name from another. Run as a script, it
prints what it finds."""

from __future__ import annotations

import ast
import sys
from pathlib import Path

import pytest

import brantle

PACKAGE = Path(brantle.__file__).parent
EXTENSIONS = {"brantle._brantle", "brantle._geometry", "brantle._response"}  # compiled; they import nothing of ours


def module_name(path: Path, root: Path) -> str:
    parts = list(path.relative_to(root.parent).with_suffix("").parts)
    if parts[-1] == "__init__":
        parts.pop()
    return ".".join(parts)


def modules(root: Path) -> dict[str, Path]:
    return {module_name(p, root): p for p in sorted(root.rglob("*.py"))}


def resolve(current: str, is_package: bool, node: ast.ImportFrom) -> str:
    """The absolute module a `from ... import` names."""
    if node.level == 0:
        return node.module or ""
    base = current.split(".")
    if not is_package:
        base = base[:-1]
    base = base[: len(base) - (node.level - 1)]
    return ".".join(base + ([node.module] if node.module else []))


def imports(known: dict[str, Path]) -> tuple[dict[str, set[str]], list[str]]:
    """Every module's imports of other package modules (inside functions too), and every
    private name taken from another module."""
    graph: dict[str, set[str]] = {name: set() for name in known}
    private: list[str] = []
    for name, path in known.items():
        tree = ast.parse(path.read_text(), str(path))
        is_package = path.name == "__init__.py"
        for node in ast.walk(tree):
            if isinstance(node, ast.Import):
                for alias in node.names:
                    if alias.name in known and alias.name != name:
                        graph[name].add(alias.name)
            elif isinstance(node, ast.ImportFrom):
                source = resolve(name, is_package, node)
                if source not in known:  # another package, or a compiled extension
                    continue
                for alias in node.names:
                    target = f"{source}.{alias.name}"
                    if target in EXTENSIONS:
                        continue
                    if target in known:  # `from . import submodule`
                        graph[name].add(target)
                    else:
                        if source != name:
                            graph[name].add(source)
                        if alias.name.startswith("_") and not alias.name.startswith("__"):
                            private.append(f"{name} takes {alias.name} from {source}")
    return graph, private


def cycles(graph: dict[str, set[str]]) -> list[list[str]]:
    """The strongly connected groups of more than one module (Tarjan's algorithm)."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    on_stack: set[str] = set()
    found: list[list[str]] = []

    def visit(v: str) -> None:
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph.get(v, ())):
            if w not in graph:
                continue
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1:
                found.append(sorted(group))

    # Deep import chains recurse once per module; the limit is put back after, since other
    # tests rely on the interpreter's own (the scenario loader refuses TOML nested beyond it).
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(max(limit, 10_000))
    try:
        for v in sorted(graph):
            if v not in index:
                visit(v)
    finally:
        sys.setrecursionlimit(limit)
    return found


@pytest.fixture(scope="module")
def structure():
    graph, private = imports(modules(PACKAGE))
    return graph, private


def test_no_import_cycle(structure):
    graph, _ = structure
    assert cycles(graph) == []


def test_no_private_name_crosses_a_module(structure):
    _, private = structure
    assert private == []


def test_the_checks_see_a_cycle_and_a_private_import(tmp_path):
    """The walker itself: a two-module cycle through a function-level import, and a private name."""
    root = tmp_path / "pkg"
    root.mkdir()
    (root / "__init__.py").write_text("")
    (root / "a.py").write_text("from .b import _hidden\n")
    (root / "b.py").write_text("def f():\n    from . import a\n_hidden = 1\n")
    graph, private = imports(modules(root))
    assert cycles(graph) == [["pkg.a", "pkg.b"]]
    assert private == ["pkg.a takes _hidden from pkg.b"]


def test_no_module_over_500_lines():
    long = {m: n for m, p in modules(PACKAGE).items() if (n := len(p.read_text().splitlines())) > 500}
    assert long == {}


if __name__ == "__main__":
    graph, private = imports(modules(Path(sys.argv[1]) if len(sys.argv) > 1 else PACKAGE))
    for group in cycles(graph):
        print(f"cycle of {len(group)}: {' '.join(group)}")
    for line in private:
        print(line)
