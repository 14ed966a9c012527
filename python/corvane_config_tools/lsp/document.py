"""The text as the language server sees it: positions in LSP's units, and
the structure of the text from the core's reading of it (keys, values,
aliases), with what the keys mean."""

from __future__ import annotations

import bisect
import functools
import itertools
import re
from collections.abc import Sequence
from dataclasses import dataclass, field

from lsprotocol import types as lsp
from pygls.workspace.position_codec import PositionCodec

from .. import _tools
from .. import check

SOURCE = "corvane-config"
MANIFEST_KEY = _tools.manifest_key
SECTION_FIELDS = {row["name"]: row for row in _tools.section_fields}
SERVER_FIELDS = {row["name"]: row for row in _tools.server_fields}
READER_FIELDS = {row["name"]: row for row in _tools.reader_fields}
SERVER_KEY, READERS_KEY = tuple(SECTION_FIELDS)

# The values a field takes where the set is closed: validation's devices, a
# boolean's, a switch's (the field rows say which integers are switches).
DEVICES = tuple(_tools.devices)
BOOLEANS = ("true", "false")

def _is_switch(row: dict) -> bool:
    return bool(row.get("switch"))


def closed_values(place: str, row: dict) -> tuple[str, ...]:
    """The values a field takes, where there are few: the devices, a
    boolean's, a switch's; () for an open set."""
    if place == "reader" and row["name"] == "device":
        return DEVICES
    if row["kind"] == "boolean":
        return BOOLEANS
    if _is_switch(row):
        return ("0", "1")
    return ()


# ---- text positions --------------------------------------------------------

# The line breaks of LSP positions (YAML's, which the check's and the
# parser's lines count, are the check API's). pygls's document splits its
# lines as str.splitlines does, at more characters than these (a form feed,
# NEL, U+2028), so the server keeps its own index of LSP's lines and takes
# only the counting of code units from pygls's codec.
_LSP_BREAK = re.compile("\r\n|\r|\n")
# What else str.splitlines splits at.
_OTHER_BREAKS = re.compile("[\x0b\x0c\x1c-\x1e\x85\u2028\u2029]")


def _units(text: str, encoding: str) -> int:
    """The length of `text` in the code units of the position encoding."""
    return _codec(encoding).client_num_units(text)


@functools.lru_cache(maxsize=4)
def _codec(encoding: str) -> PositionCodec:
    return PositionCodec(encoding)


class TextIndex:
    """Offsets (code points into the text) to LSP positions and back, and
    the check's 1-based lines and columns to offsets."""

    def __init__(self, text: str, encoding: str = lsp.PositionEncodingKind.Utf16):
        self.text = text
        self.encoding = encoding
        self._lsp: list[int] | None = None
        self._yaml_starts: list[int] | None = None
        # The parser counts no column for a byte-order mark.
        self.bom = 1 if text.startswith("\ufeff") else 0

    @property
    def _lsp_starts(self) -> list[int]:
        """The offset where each line starts (made when first asked for: a
        clean manifest's diagnostics need none)."""
        if self._lsp is None:
            if _OTHER_BREAKS.search(self.text) is None:
                # Then str.splitlines splits where LSP does, and faster.
                self._lsp = [0, *itertools.accumulate(map(len, self.text.splitlines(keepends=True)))]
                if len(self._lsp) > 1 and not self.text.endswith(("\n", "\r")):
                    self._lsp.pop()
            else:
                self._lsp = [0, *(m.end() for m in _LSP_BREAK.finditer(self.text))]
        return self._lsp

    def position(self, offset: int) -> lsp.Position:
        offset = max(0, min(offset, len(self.text)))
        line = bisect.bisect_right(self._lsp_starts, offset) - 1
        start = self._lsp_starts[line]
        return lsp.Position(line, _units(self.text[start:offset], self.encoding))

    def range(self, start: int, end: int) -> lsp.Range:
        return lsp.Range(self.position(start), self.position(end))

    def offset(self, position: lsp.Position) -> int:
        if position.line >= len(self._lsp_starts):
            return len(self.text)
        start = self._lsp_starts[position.line]
        end = self._lsp_starts[position.line + 1] if position.line + 1 < len(self._lsp_starts) else len(self.text)
        line = _LSP_BREAK.sub("", self.text[start:end])
        if self.encoding == lsp.PositionEncodingKind.Utf32:
            return start + min(position.character, len(line))
        counted = 0
        for index, char in enumerate(line):
            if counted >= position.character:
                return start + index
            counted += _units(char, self.encoding)
        return start + len(line)

    def from_check(self, line: int | None, column: int | None) -> int:
        """The offset of a finding's 1-based line and column (code points)."""
        if line is None:
            return 0
        if self._yaml_starts is None:
            self._yaml_starts = check.yaml_line_starts(self.text)
        if line > len(self._yaml_starts):
            return len(self.text)
        start = self._yaml_starts[line - 1] + (self.bom if line == 1 else 0)
        return min(start + (column or 1) - 1, len(self.text))

    def line_text(self, line: int) -> str:
        start = self._lsp_starts[line]
        end = self._lsp_starts[line + 1] if line + 1 < len(self._lsp_starts) else len(self.text)
        return _LSP_BREAK.sub("", self.text[start:end])

    def line_start(self, line: int) -> int:
        return self._lsp_starts[min(line, len(self._lsp_starts) - 1)]

    @property
    def line_count(self) -> int:
        return len(self._lsp_starts)


# ---- the structure of the text ---------------------------------------------


@dataclass(eq=False, slots=True)
class TreeNode:
    """A node of the first document, as far as the parser got. Offsets are
    code points into the whole text; `end` is just after the node, and
    `content_end` just after its last scalar, alias or flow bracket (a block
    collection's `end` lies at the next token, past comments and blank
    lines)."""

    kind: str  # "map", "seq", "scalar", "alias"
    start: int
    end: int
    content_end: int
    value: str | None = None  # a scalar's value, an alias's anchor name
    anchor: str | None = None
    flow: bool = False
    plain: bool = False  # an unquoted scalar
    entries: list[tuple[TreeNode, TreeNode]] = field(default_factory=list)
    items: list[TreeNode] = field(default_factory=list)
    target: TreeNode | None = None  # an alias's anchored node

    def get(self, key: str) -> TreeNode | None:
        """The value of the last entry with this key (a later duplicate
        replaces an earlier one)."""
        for entry_key, value in reversed(self.entries):
            if entry_key.kind == "scalar" and entry_key.value == key:
                return value
        return None

    def keys(self) -> list[str]:
        return [key.value for key, _ in self.entries if key.kind == "scalar" and key.value is not None]


def parse_structure(index: TextIndex, events: Sequence[tuple] | None) -> TreeNode | None:
    """The first document's root node, built from the core's events
    (document_events) up to the end or to the first syntax error (open
    collections then end at the end of the text); None when there is no
    node."""
    end_of_text = len(index.text)
    root: TreeNode | None = None
    stack: list[tuple[TreeNode, list[TreeNode]]] = []  # a collection, and a map's key waiting for its value
    nodes: list[TreeNode | None] = [None] * len(events or ())  # by event, for the aliases

    def add(node: TreeNode) -> None:
        nonlocal root
        if not stack:
            root = node
            return
        parent, waiting = stack[-1]
        if parent.kind == "seq":
            parent.items.append(node)
        elif waiting:
            parent.entries.append((waiting.pop(), node))
        else:
            waiting.append(node)

    for number, (kind, line, column, end_line, end_column, value, anchor, flag, link) in enumerate(events or ()):
        start = index.from_check(line + 1, column + 1)
        end = index.from_check(end_line + 1, end_column + 1)
        if kind == "scalar":
            node = TreeNode("scalar", start, end, end, value, anchor, plain=flag)
        elif kind == "alias":
            target = nodes[link]
            node = TreeNode("alias", start, end, end, target.anchor if target is not None else None)
            node.target = target
        elif kind in ("map", "seq"):
            node = TreeNode(kind, start, end_of_text, end_of_text, anchor=anchor, flow=flag)
            add(node)
            nodes[number] = node
            stack.append((node, []))
            continue
        else:
            node, _ = stack.pop()
            node.end = end
            last = [value for _, value in node.entries] if node.kind == "map" else node.items
            node.content_end = end if node.flow else (last[-1].content_end if last else start)
            continue
        add(node)
        nodes[number] = node
    # Collections left open by a syntax error end where their content does.
    for node, _ in stack:
        last = [value for _, value in node.entries] if node.kind == "map" else node.items
        if last:
            node.content_end = max(value.content_end for value in last)
    return root


@dataclass(slots=True)
class KeyAt:
    """A mapping key, with the keys above it (path[-1] is the key itself)."""

    path: tuple[str, ...]
    key: TreeNode
    value: TreeNode
    mapping: TreeNode


def key_at_offset(root: TreeNode | None, offset: int) -> KeyAt | None:
    """The key whose text holds the offset (or ends at it)."""
    node, path = root, ()
    while node is not None and node.kind == "map":
        inner = None
        for key, value in node.entries:
            if key.kind == "scalar" and key.start <= offset <= key.end:
                return KeyAt((*path, key.value or ""), key, value, node)
            if value.start <= offset <= max(value.content_end, value.start):
                inner = (value, (*path, key.value or ""))
        if inner is None:
            return None
        node, path = inner
    return None


def node_at_offset(root: TreeNode | None, offset: int) -> TreeNode | None:
    """The innermost scalar or alias that holds the offset."""
    todo = [root] if root is not None else []
    while todo:
        node = todo.pop()
        if node.kind in ("scalar", "alias"):
            if node.start <= offset <= node.end:
                return node
            continue
        if node.start <= offset <= max(node.content_end, node.end if node.flow else node.content_end):
            todo.extend(node.items)
            for key, value in node.entries:
                todo.extend((key, value))
    return None


def field_of(path: Sequence[str]) -> tuple[str, dict] | None:
    """What a key with this path is: ("section", row), ("server", row) or
    ("reader", row) with its field-table row; None for any other key."""
    if len(path) == 2 and path[1] in SECTION_FIELDS:
        return "section", SECTION_FIELDS[path[1]]
    if len(path) == 3 and path[1] == SERVER_KEY and path[2] in SERVER_FIELDS:
        return "server", SERVER_FIELDS[path[2]]
    if len(path) == 4 and path[1] == READERS_KEY and path[3] in READER_FIELDS:
        return "reader", READER_FIELDS[path[3]]
    return None


def known_keys(path: Sequence[str]) -> dict[str, dict] | None:
    """The keys a mapping at this path takes, with their rows; None where
    the keys are free (top level, reader ids) or unknown."""
    if len(path) == 1:
        return SECTION_FIELDS
    if len(path) == 2 and path[1] == SERVER_KEY:
        return SERVER_FIELDS
    if len(path) == 3 and path[1] == READERS_KEY:
        return READER_FIELDS
    return None
