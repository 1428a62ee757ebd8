"""The binding's folders (src/python/) include downwards only.

From the top: the module's surface (src/python/ itself), awaited/, lifetime/,
convert/. A file includes files of its own folder and of the folders below
it, and no file includes back one that (through others) includes it; a
header and its .cpp count as one piece.
"""

import pathlib
import re

SOURCE = pathlib.Path(__file__).resolve().parents[2] / "src"
ROOMS = ["", "awaited", "lifetime", "convert"]  # top first
INCLUDE = re.compile(r'^\s*#\s*include\s*"(python/[^"]+)"', re.MULTILINE)


def room(path):
    parts = pathlib.PurePosixPath(path).parts  # ("python", [room,] file)
    return parts[1] if len(parts) > 2 else ""


def includes():
    """{file: [included file]} for every file of the binding, paths from src/."""
    found = {}
    for file in sorted((SOURCE / "python").rglob("*")):
        if file.suffix in (".h", ".cpp"):
            path = file.relative_to(SOURCE).as_posix()
            found[path] = INCLUDE.findall(file.read_text())
    return found


def test_every_file_is_in_a_room():
    assert {room(path) for path in includes()} <= set(ROOMS)


def test_no_room_includes_a_room_above_it():
    upward = [
        f"{path} includes {target}"
        for path, targets in includes().items()
        for target in targets
        if ROOMS.index(room(target)) < ROOMS.index(room(path))
    ]
    assert upward == []


def test_no_file_includes_back():
    piece = lambda path: path.rsplit(".", 1)[0]  # noqa: E731
    graph = {}
    for path, targets in includes().items():
        graph.setdefault(piece(path), set()).update(piece(t) for t in targets if piece(t) != piece(path))

    cycles = []
    state = {}  # piece -> "open" while on the path, "done" after

    def visit(node, trail):
        state[node] = "open"
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == "open":
                cycles.append(" -> ".join(trail[trail.index(nxt):] + [nxt]))
            elif nxt not in state:
                visit(nxt, trail + [nxt])
        state[node] = "done"

    for node in sorted(graph):
        if node not in state:
            visit(node, [node])
    assert cycles == []
