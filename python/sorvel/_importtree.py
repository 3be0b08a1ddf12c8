"""python -m sorvel imports: one process's recorded imports as a tree, with
cumulative and self time, printed slowest first or drawn as an icicle chart
in a self-contained SVG file."""

from __future__ import annotations

import sys
import zlib
from typing import Dict, List, NamedTuple, Optional, Tuple
from xml.sax.saxutils import escape

from . import _spoolfiles as sf


class Node:
    def __init__(self, module: str, duration_us: int, self_us: int, parent: Optional[str], file: Optional[str]) -> None:
        self.module = module
        self.duration_us = duration_us
        self.self_us = self_us
        self.parent = parent
        self.file = file
        self.children: List[Node] = []


class Process:
    """What one process recorded about its imports."""

    def __init__(self, pid: int) -> None:
        self.pid = pid
        self.nodes: Dict[str, Node] = {}  # in the order recorded
        self.before: List[str] = []  # listed without times
        self.last = ""  # time of its last import event

    def roots(self) -> List[Node]:
        """The top-level imports, each with its children, slowest first."""
        for node in self.nodes.values():
            node.children = []
        for node in self.nodes.values():
            parent = self.nodes.get(node.parent) if node.parent is not None else None
            if parent is not None and parent is not node:
                parent.children.append(node)
        roots = [n for n in self.nodes.values() if n.parent is None or n.parent not in self.nodes]
        # Parents that name each other (spools hand-made or damaged) would
        # hide whole branches: whatever no root reaches becomes a root.
        reached = set()
        todo = list(roots)
        for node in self.nodes.values():
            while todo:
                n = todo.pop()
                if id(n) not in reached:
                    reached.add(id(n))
                    todo.extend(n.children)
            if id(node) not in reached:
                holder = self.nodes.get(node.parent or "")
                if holder is not None and node in holder.children:
                    holder.children.remove(node)
                roots.append(node)
                todo.append(node)
        _slowest_first(roots)
        return roots


def _slowest_first(nodes: List[Node]) -> None:
    nodes.sort(key=lambda n: (-n.duration_us, n.module))
    for n in nodes:
        _slowest_first(n.children)


def _int(v: object) -> Optional[int]:
    return v if isinstance(v, int) and not isinstance(v, bool) and v >= 0 else None


def collect(directory: str) -> Dict[int, Process]:
    """Every process's import events in the spool, by pid."""
    streams, _ = sf.read_all(directory)
    processes: Dict[int, Process] = {}
    for line in sf.merge(streams):
        pid = line.file.pid
        if pid is None or b'"kind":"import' not in line.raw:
            continue
        event = sf.event_of(line.raw)
        if not isinstance(event, dict):
            continue
        kind = event.get("kind")
        proc = processes.get(pid)
        if kind == "import":
            module = event.get("module")
            took = _int(event.get("duration_us"))
            own = _int(event.get("self_us"))
            if not isinstance(module, str) or took is None:
                continue
            if proc is None:
                proc = processes[pid] = Process(pid)
            parent = event.get("parent")
            path = event.get("file")
            proc.nodes.setdefault(
                module,
                Node(
                    module,
                    took,
                    took if own is None else min(own, took),
                    parent if isinstance(parent, str) else None,
                    path if isinstance(path, str) else None,
                ),
            )
            proc.last = line.key
        elif kind == "imports_before_init":
            modules = event.get("modules")
            if not isinstance(modules, list):
                continue
            if proc is None:
                proc = processes[pid] = Process(pid)
            proc.before.extend(m for m in modules if isinstance(m, str))
            proc.last = line.key
    return processes


def _ms(us: int) -> str:
    return "%.3f ms" % (us / 1000.0)


def text_tree(proc: Process) -> str:
    roots = proc.roots()
    total = sum(r.duration_us for r in roots)
    out = [
        "imports of pid %d: %d module%s in %s; %d imported before init(), without times"
        % (proc.pid, len(proc.nodes), "" if len(proc.nodes) == 1 else "s", _ms(total), len(proc.before)),
        "%12s  %12s  module" % ("cumulative", "self"),
    ]

    def walk(node: Node, depth: int) -> None:
        out.append("%12s  %12s  %s%s" % (_ms(node.duration_us), _ms(node.self_us), "  " * depth, node.module))
        for child in node.children:
            walk(child, depth + 1)

    for root in roots:
        walk(root, 0)
    if proc.before:
        out.append("imported before init() (no times):")
        row = ""
        for name in proc.before:
            if row and len(row) + len(name) + 2 > 100:
                out.append("  " + row + ",")
                row = ""
            row = name if not row else row + ", " + name
        out.append("  " + row)
    return "\n".join(out) + "\n"


# The chart's geometry, in pixels.
WIDTH = 1200.0
MARGIN = 10.0
ROW = 20.0
HEAD = 44.0
CHAR = 7.3  # the advance of one character of the 12 px monospace label


class Box(NamedTuple):
    node: Node
    x: float
    y: float
    width: float
    depth: int


def layout(roots: List[Node]) -> List[Box]:
    """Each module's box: width in proportion to its cumulative time, its
    children side by side below it, slowest leftmost."""
    total = sum(r.duration_us for r in roots)
    scale = (WIDTH - 2 * MARGIN) / total if total > 0 else 0.0
    boxes: List[Box] = []

    def place(nodes: List[Node], x: float, room: float, depth: int) -> None:
        widths = [n.duration_us * scale for n in nodes]
        used = sum(widths)
        if used > room > 0:  # rounding of whole microseconds: never wider than the parent
            widths = [w * room / used for w in widths]
        for node, w in zip(nodes, widths):
            boxes.append(Box(node, x, HEAD + depth * ROW, w, depth))
            place(node.children, x, w, depth + 1)
            x += w

    place(roots, MARGIN, WIDTH - 2 * MARGIN, 0)
    return boxes


def _colour(node: Node) -> str:
    # One hue per top-level package, the same in every drawing.
    hue = zlib.crc32(node.module.split(".")[0].encode("utf-8")) % 360
    return "hsl(%d,65%%,72%%)" % hue


def _label(name: str, width: float) -> str:
    room = int((width - 6) / CHAR)
    if room < 3:
        return ""
    return name if len(name) <= room else name[: room - 1] + "\u2026"


def svg(proc: Process) -> str:
    roots = proc.roots()
    boxes = layout(roots)
    total = sum(r.duration_us for r in roots)
    depth = max((b.depth for b in boxes), default=-1) + 1
    before_y = HEAD + depth * ROW + ROW / 2
    height = before_y + (ROW + MARGIN if proc.before else 0)
    out = [
        '<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d"'
        ' font-family="monospace" font-size="12">' % (WIDTH, height, WIDTH, height),
        "<style>g.module:hover rect{stroke:#000;stroke-width:1}</style>",
        '<rect class="background" x="0" y="0" width="%d" height="%d" fill="#fbfbf8"/>' % (WIDTH, height),
        '<text x="%g" y="20" font-size="14">%s</text>'
        % (
            MARGIN,
            escape(
                "imports of pid %d: %d modules in %s (width by time; hover for details)"
                % (proc.pid, len(proc.nodes), _ms(total))
            ),
        ),
    ]
    for b in boxes:
        n = b.node
        tip = "%s\n%s cumulative, %s self" % (n.module, _ms(n.duration_us), _ms(n.self_us))
        if n.parent is not None:
            tip += "\nimported by %s" % n.parent
        if n.file is not None:
            tip += "\n%s" % n.file
        out.append(
            '<g class="module"><title>%s</title>'
            '<rect x="%.3f" y="%.1f" width="%.3f" height="%.1f" fill="%s" stroke="#fff" stroke-width="0.5"/>'
            % (escape(tip), b.x, b.y, b.width, ROW - 1, _colour(n))
        )
        label = _label(n.module, b.width)
        if label:
            out.append('<text x="%.3f" y="%.1f">%s</text>' % (b.x + 3, b.y + 14, escape(label)))
        out.append("</g>")
    if proc.before:
        names = ", ".join(proc.before)
        out.append(
            '<g class="before-init"><title>%s</title>'
            '<rect x="%g" y="%.1f" width="%g" height="%.1f" fill="#ddd"/>'
            '<text x="%g" y="%.1f">%s</text></g>'
            % (
                escape("imported before init(), without times:\n" + names),
                MARGIN,
                before_y,
                WIDTH - 2 * MARGIN,
                ROW - 1,
                MARGIN + 3,
                before_y + 14,
                escape(
                    _label(
                        "%d modules imported before init() (no times): %s" % (len(proc.before), names),
                        WIDTH - 2 * MARGIN,
                    )
                ),
            )
        )
    out.append("</svg>")
    return "\n".join(out) + "\n"


def pick(processes: Dict[int, Process], pid: Optional[int]) -> Tuple[Optional[Process], str]:
    """The process asked for, else the one whose imports were recorded last."""
    if pid is not None:
        proc = processes.get(pid)
        return proc, "" if proc else "no import events of pid %d" % pid
    if not processes:
        return None, "no import events"
    return max(processes.values(), key=lambda p: p.last), ""


def main(directory: str, pid: Optional[int], svg_file: Optional[str]) -> int:
    processes = collect(directory)
    proc, why = pick(processes, pid)
    if proc is None:
        print("%s in %s" % (why, directory), file=sys.stderr)
        return 1
    others = sorted(p for p in processes if p != proc.pid)
    sys.stdout.write(text_tree(proc))
    if others:
        sys.stdout.write("other processes with imports (--pid): %s\n" % ", ".join(map(str, others)))
    if svg_file is not None:
        try:
            with open(svg_file, "w", encoding="utf-8") as f:
                f.write(svg(proc))
        except OSError as e:
            print("cannot write %s: %s" % (svg_file, e.strerror or e), file=sys.stderr)
            return 1
        print("wrote %s" % svg_file)
    return 0
