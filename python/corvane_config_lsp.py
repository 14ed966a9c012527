"""corvane-config lsp: a language server for corvane manifests, on standard
input and output.

It gives an editor the check's own findings as you type (from the unsaved
text, with the settings of the nearest pyproject.toml and the inline
suppressions), hover on a key (its meaning, type, range, whether it is
required and the rules it takes part in), completion of keys and of closed
values, quick fixes for misspelled, unknown and missing keys, the outline of
the server section and the readers, and go to definition from an alias to
its anchor.

The findings and their positions come from the check (corvane_config_check).
The structure of the text (which key the cursor is on, the readers, the
anchors) comes from PyYAML's parser events, which stop at a syntax error and
so still give the structure before it while the text is half written.
"""

from __future__ import annotations

import asyncio
import bisect
import itertools
import logging
import os
import re
from collections.abc import Sequence
from dataclasses import dataclass, field
from importlib import metadata

try:
    from lsprotocol import types as lsp
    from pygls import uris
    from pygls.lsp.server import LanguageServer
except ImportError as error:  # the optional dependencies of the lsp extra
    raise ImportError(
        f"`corvane-config lsp` needs {error.name or 'pygls'}, which is not installed: "
        "pip install 'corvane-config[lsp]'",
        name=error.name,
    ) from error

import _corvane_config_tools as _tools
import corvane_config_check as check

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

_log = logging.getLogger(__name__)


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
# parser's lines count, are the check API's).
_LSP_BREAK = re.compile("\r\n|\r|\n")
# What else str.splitlines splits at.
_OTHER_BREAKS = re.compile("[\x0b\x0c\x1c-\x1e\x85\u2028\u2029]")


def _units(text: str, encoding: str) -> int:
    """The length of `text` in the code units of the position encoding."""
    if encoding == lsp.PositionEncodingKind.Utf32:
        return len(text)
    if encoding == lsp.PositionEncodingKind.Utf8:
        return len(text.encode("utf-8", "surrogatepass"))
    return len(text.encode("utf-16-le", "surrogatepass")) // 2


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
            self._yaml_starts = check._yaml_line_starts(self.text)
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


# ---- what each field means ---------------------------------------------------


def _rules_of(name: str) -> list[check.Rule]:
    """The rules about the field, as the table of codes names them."""
    return [rule for rule in check.RULES.values() if name in rule.fields]


def type_text(place: str, row: dict) -> str:
    if row["kind"] == "integer":
        values = closed_values(place, row)
        if values:
            return f"integer ({row['type']}), {' or '.join(values)}"
        return f"integer ({row['type']}), 0 to {row['maximum']}"
    if row["kind"] == "boolean":
        return "boolean (true or false)"
    values = closed_values(place, row)
    if values:
        return f"text: {', '.join(values)}"
    return "text"


def hover_text(path: Sequence[str]) -> str | None:
    """The hover of the key with this path, in Markdown."""
    if len(path) == 1:
        if path[0] != MANIFEST_KEY:
            return f"**{path[0]}**: a section like `{MANIFEST_KEY}`, not the one that is used.\n\n" \
                   f"{_tools.section_description}"
        return f"**{MANIFEST_KEY}**: the manifest's section.\n\n{_tools.section_description}"
    if len(path) == 3 and path[1] == READERS_KEY:
        return f"**{path[2]}**: a reader id.\n\n{SECTION_FIELDS[READERS_KEY]['description']}"
    found = field_of(path)
    if found is None:
        return None
    place, row = found
    lines = [f"**{row['name']}**", "", row["description"], ""]
    if place == "section":
        lines.append("Required." if row.get("required") else "Optional.")
        return "\n".join(lines)
    lines.append(f"Type: {type_text(place, row)}.")
    if place == "reader":
        lines.append("")
        lines.append("Required." if row["required"] else "Optional.")
    else:
        lines.append("")
        lines.append("Optional for a lookup, required for an update.")
    rules = _rules_of(row["name"])
    if rules:
        lines += ["", "Rules:"]
        lines += [f"- `{rule.code}` {rule.name}: {rule.summary}" for rule in rules]
    return "\n".join(lines)


# ---- completion ------------------------------------------------------------

_KEY_LINE = re.compile(r"""^(?P<indent> *)(?P<word>[^\s:#"'{}\[\],]*)$""")
_VALUE_LINE = re.compile(r"""^(?P<indent> *)(?P<key>[^\s:#"'{}\[\],]+)\s*:\s+(?P<word>[^\s#]*)$""")
_BLOCK_KEY = re.compile(r"""^(?P<indent> *)(?:(?P<q>["'])(?P<quoted>.*?)(?P=q)|(?P<plain>[^\s#"'][^:#]*?))\s*:(?:\s|$)""")


def _block_key(line: str) -> tuple[int, str] | None:
    match = _BLOCK_KEY.match(line)
    if not match:
        return None
    return len(match.group("indent")), match.group("quoted") if match.group("q") else match.group("plain")


def block_context(index: TextIndex, line: int, indent: int) -> tuple[tuple[str, ...], set[str]]:
    """For a key at `indent` on `line` of block-style YAML: the keys above it
    (its mapping's path) and the keys its mapping already has. Read from the
    lines and their indentation, so that it holds while the text does not
    parse."""
    path: list[str] = []
    want = indent
    first = 0
    for number in range(line - 1, -1, -1):
        text = index.line_text(number)
        stripped = text.lstrip(" ")
        if not stripped or stripped.startswith("#"):
            continue
        depth = len(text) - len(stripped)
        if depth < want:
            key = _block_key(text)
            if key is None:
                break
            if want == indent:
                first = number + 1
            path.insert(0, key[1])
            want = depth
            if depth == 0:
                break
    if indent == 0:
        first = 0
    siblings = set()
    for number in range(first, index.line_count):
        if number == line:
            continue
        text = index.line_text(number)
        stripped = text.lstrip(" ")
        if not stripped or stripped.startswith("#"):
            continue
        depth = len(text) - len(stripped)
        if depth < indent and number > line:
            break
        if depth == indent:
            key = _block_key(text)
            if key is not None:
                siblings.add(key[1])
    return tuple(path), siblings


def completions(index: TextIndex, position: lsp.Position) -> list[lsp.CompletionItem]:
    before = index.line_text(position.line)
    cursor = index.offset(position) - index.line_start(position.line)
    before = before[:cursor]
    value = _VALUE_LINE.match(before)
    if value:
        path, _ = block_context(index, position.line, len(value.group("indent")))
        found = field_of((*path, value.group("key")))
        if found is None:
            return []
        place, row = found
        start = index.line_start(position.line) + cursor - len(value.group("word"))
        edit_range = index.range(start, start + len(value.group("word")))
        return [
            lsp.CompletionItem(label=choice, kind=lsp.CompletionItemKind.Value, detail=type_text(place, row),
                               text_edit=lsp.TextEdit(edit_range, choice))
            for choice in closed_values(place, row)
        ]
    key = _KEY_LINE.match(before)
    if not key:
        return []
    indent = len(key.group("indent"))
    path, present = block_context(index, position.line, indent)
    if indent == 0:
        choices = {MANIFEST_KEY: {"name": MANIFEST_KEY, "description": _tools.section_description}}
        place = "top"
    else:
        choices = known_keys(path)
        if choices is None:
            return []
        place = {1: "section", 2: "server", 3: "reader"}[len(path)]
    start = index.line_start(position.line) + cursor - len(key.group("word"))
    edit_range = index.range(start, start + len(key.group("word")))
    items = []
    for order, (name, row) in enumerate(choices.items()):
        if name in present:
            continue
        if place in ("top", "section"):
            detail = "section"
            insert = f"{name}:\n" + " " * (indent + 2)
        else:
            detail = type_text(place, row) + (" (required)" if row.get("required") else "")
            insert = f"{name}: "
        items.append(lsp.CompletionItem(
            label=name,
            kind=lsp.CompletionItemKind.Field if place in ("server", "reader") else lsp.CompletionItemKind.Module,
            detail=detail,
            documentation=lsp.MarkupContent(lsp.MarkupKind.Markdown, row["description"]),
            sort_text=f"{order:03d}",
            text_edit=lsp.TextEdit(edit_range, insert),
        ))
    return items


# ---- diagnostics and code actions ------------------------------------------

# A key or value written at a position, for a finding that gives no end: a
# quoted scalar, or a plain one up to a blank, a comment or flow punctuation.
_TOKEN = re.compile(r""""(?:[^"\\\n]|\\.)*"|'(?:[^'\n]|'')*'|[^\s:,\[\]{}#]+(?::[^\s,\[\]{}#]+)*""")


def finding_span(index: TextIndex, finding: check.Finding) -> tuple[int, int]:
    start = index.from_check(finding.line, finding.column)
    end = index.from_check(finding.end_line, finding.end_column) if finding.end_line is not None else start
    if end <= start:
        match = _TOKEN.match(index.text, start)
        end = match.end() if match else start
    return start, end


def diagnostic(index: TextIndex, finding: check.Finding) -> lsp.Diagnostic:
    start, end = finding_span(index, finding)
    return lsp.Diagnostic(
        range=index.range(start, end),
        message=finding.message,
        severity=lsp.DiagnosticSeverity.Error if finding.severity == "error" else lsp.DiagnosticSeverity.Warning,
        code=finding.code,
        source=SOURCE,
    )


def _line_of(index: TextIndex, offset: int) -> int:
    return index.position(offset).line


def _changed_range(index: TextIndex, after: str) -> lsp.TextEdit:
    """The one edit that turns the index's text into `after`: the range
    between their common start and common end."""
    before = index.text
    limit = min(len(before), len(after))

    def common(same) -> int:
        # The longest run for which `same(n)` holds, by halving (each test
        # compares slices at C speed).
        low, high = 0, limit
        while low < high:
            middle = (low + high + 1) // 2
            low, high = (middle, high) if same(middle) else (low, middle - 1)
        return low

    start = common(lambda n: before[:n] == after[:n])
    end = common(lambda n: n <= limit - start and before[len(before) - n:] == after[len(after) - n:])
    return lsp.TextEdit(index.range(start, len(before) - end), after[start:len(after) - end])


def code_actions(uri: str, index: TextIndex, root: TreeNode | None, findings: Sequence[check.Finding],
                 wanted: lsp.Range) -> list[lsp.CodeAction]:
    # The findings on the lines asked about: editors ask for the cursor's
    # position or line, or for a selection.
    first, last = wanted.start.line, wanted.end.line
    actions = []
    readers_fixed: set[str] = set()
    for finding in findings:
        start, end = finding_span(index, finding)
        if index.position(end).line < first or index.position(start).line > last:
            continue
        fix = None
        about = [finding]
        # What the fix is comes from the finding's row of the codes.
        kind = finding.rule.fix
        if kind in ("rename-key", "remove-key"):
            at = key_at_offset(root, start)
            if at is None or at.key.start != start:
                continue
            if kind == "rename-key":
                name = finding.suggestion
                if name not in (known_keys(at.path[:-1]) or {}):
                    continue
                # The fix check --fix makes, where the core makes it.
                after, [refused] = _tools.edit_keys_in_text(index.text, [(kind, finding.field_path, name)])
                if refused is not None:
                    continue
                fix = (f"Rename '{at.key.value}' to '{name}'", [_changed_range(index, after)])
            else:
                after, [refused] = _tools.edit_keys_in_text(index.text, [(kind, finding.field_path, None)])
                if refused is not None:
                    continue
                fix = (f"Remove the unknown key '{at.key.value}'", [_changed_range(index, after)])
        elif kind == "expand-merge-key" and finding.field_path:
            after, [refused] = _tools.edit_keys_in_text(index.text, [(kind, finding.field_path, None)])
            if refused is not None:
                continue
            fix = ("Write out the entries that '<<' merges", [_changed_range(index, after)])
        elif kind == "remove-duplicate" and finding.field_path:
            after, [refused] = _tools.edit_keys_in_text(index.text, [(kind, finding.field_path, None)])
            if refused is not None:
                continue
            fix = (f"Remove the second '{finding.field_path[-1]}'", [_changed_range(index, after)])
        elif kind == "add-missing-fields" and finding.reader is not None and finding.field_path[:2] == (
                MANIFEST_KEY, READERS_KEY) and len(finding.field_path) == 4:
            # One fix for all the missing fields of a reader, each of which
            # is a finding of its own.
            if finding.reader in readers_fixed:
                continue
            readers_fixed.add(finding.reader)
            group = [f for f in findings if f.code == finding.code and f.field_path[:3] == finding.field_path[:3]
                     and len(f.field_path) == 4]
            named = {f.field_path[3]: f for f in group}
            missing = [name for name in READER_FIELDS if name in named]
            after, refused = _tools.edit_keys_in_text(index.text, [
                (kind, named[name].field_path, check.fill_in_value(name, finding.reader)) for name in missing])
            if any(why is not None for why in refused):
                continue
            fix = (f"Add the missing fields of reader '{finding.reader}': {', '.join(missing)}",
                   [_changed_range(index, after)])
            about = group
        if fix is None:
            continue
        title, edits = fix
        actions.append(lsp.CodeAction(
            title=title,
            kind=lsp.CodeActionKind.QuickFix,
            diagnostics=[diagnostic(index, f) for f in about],
            edit=lsp.WorkspaceEdit(changes={uri: edits}),
            is_preferred=kind == "rename-key",
        ))
    return actions


# ---- symbols and definitions -------------------------------------------------


def document_symbols(index: TextIndex, root: TreeNode | None) -> list[lsp.DocumentSymbol]:
    symbols = []
    if root is None or root.kind != "map":
        return symbols

    def symbol(name, detail, kind, key, value, children=None):
        whole = index.range(key.start, max(value.content_end, key.end))
        return lsp.DocumentSymbol(name=name or " ", detail=detail, kind=kind, range=whole,
                                  selection_range=index.range(key.start, key.end), children=children)

    for key, section in root.entries:
        if key.kind != "scalar" or key.value != MANIFEST_KEY:
            continue
        children = []
        if section.kind == "map":
            for part_key, part in section.entries:
                if part_key.kind != "scalar":
                    continue
                if part_key.value == SERVER_KEY:
                    children.append(symbol(SERVER_KEY, "server section", lsp.SymbolKind.Object, part_key, part))
                elif part_key.value == READERS_KEY:
                    readers = []
                    for reader_key, reader in part.entries if part.kind == "map" else ():
                        if reader_key.kind != "scalar":
                            continue
                        detail = []
                        if reader.kind == "map":
                            for name in ("model_name", "device"):
                                value = reader.get(name)
                                if value is not None and value.kind == "scalar" and value.value:
                                    detail.append(value.value)
                        readers.append(symbol(reader_key.value, " · ".join(detail) or "reader",
                                              lsp.SymbolKind.Class, reader_key, reader))
                    children.append(symbol(READERS_KEY, "readers", lsp.SymbolKind.Namespace, part_key, part,
                                           readers))
        symbols.append(symbol(MANIFEST_KEY, "manifest section", lsp.SymbolKind.Module, key, section, children))
    return symbols


def definition(uri: str, index: TextIndex, root: TreeNode | None, offset: int) -> lsp.Location | None:
    node = node_at_offset(root, offset)
    if node is None or node.kind != "alias" or node.target is None:
        return None
    anchor = index.text.find("&" + (node.value or ""), node.target.start)
    if anchor < 0:
        return lsp.Location(uri, index.range(node.target.start, node.target.start))
    return lsp.Location(uri, index.range(anchor, anchor + 1 + len(node.value or "")))


# ---- the server --------------------------------------------------------------


@dataclass(slots=True)
class Analysis:
    """What the server knows of one text of a document, from one reading of
    it by the core."""

    text: str
    index: TextIndex
    findings: list[check.Finding] | None = None
    _reading: tuple | None = None
    _root: TreeNode | None = None
    _parsed: bool = False

    def _read(self) -> tuple:
        """(manifest, the core's findings, its events), read when first asked for."""
        if self._reading is None:
            # Without the name anywhere, the reading can be spared.
            self._reading = _tools.read_document(self.text) if MANIFEST_KEY in self.text else (False, None, None)
        return self._reading

    @property
    def manifest(self) -> bool:
        return bool(self._read()[0])

    @property
    def raw_findings(self) -> list[dict]:
        return self._read()[1] or []

    @property
    def root(self) -> TreeNode | None:
        if not self._parsed:
            events = self._read()[2]
            self._root = parse_structure(self.index, _tools.document_events(events) if events is not None else None)
            self._parsed = True
        return self._root


def _settings_for(uri: str, server: CorvaneServer) -> check.Settings:
    path = uris.to_fs_path(uri) if uri.startswith("file:") else server.workspace.root_path
    if not path:
        return check.Settings()
    try:
        return check.load_settings(path)
    except check.SettingsError as error:
        message = str(error)
        if message not in server.settings_errors:
            server.settings_errors.add(message)
            server.window_show_message(lsp.ShowMessageParams(lsp.MessageType.Warning, f"{SOURCE}: {message}"))
        return check.Settings()


class CorvaneServer(LanguageServer):
    def __init__(self) -> None:
        try:
            version = metadata.version("corvane-config")
        except metadata.PackageNotFoundError:
            version = "unknown"
        # Whole texts: the server's lines are then the editor's, whatever
        # line breaks the text holds.
        super().__init__(SOURCE, version, text_document_sync_kind=lsp.TextDocumentSyncKind.Full)
        self.analyses: dict[str, Analysis] = {}
        self.settings_errors: set[str] = set()
        # The documents whose text changed since their last check, oldest
        # first; the worker checks the newest text of each, so that changes
        # made during a check cost one more check, not one each.
        self._dirty: dict[str, None] = {}
        self._wake: asyncio.Event | None = None
        self._worker: asyncio.Task | None = None

    def analysis(self, uri: str) -> Analysis | None:
        try:
            document = self.workspace.get_text_document(uri)
        except Exception:
            return None
        text = document.source
        known = self.analyses.get(uri)
        if known is not None and known.text == text:
            return known
        analysis = Analysis(text, TextIndex(text, self.workspace.position_encoding or "utf-16"))
        self.analyses[uri] = analysis
        return analysis

    def findings(self, uri: str, analysis: Analysis, settings: check.Settings | None = None) -> list[check.Finding]:
        """The findings of the analysis's text, checked now if they are not
        known yet; `settings` (those of the document's path by default) are
        looked up by the caller when it runs on another thread."""
        if analysis.findings is None:
            if not analysis.manifest:
                analysis.findings = []
            else:
                name = uris.to_fs_path(uri) if uri.startswith("file:") else uri
                analysis.findings = check._findings(name or uri, analysis.text, analysis.raw_findings,
                                                    settings or _settings_for(uri, self))
        return analysis.findings

    def changed(self, uri: str) -> None:
        self._dirty.pop(uri, None)
        self._dirty[uri] = None
        if self._worker is None:
            self._wake = asyncio.Event()
            self._worker = asyncio.get_running_loop().create_task(self._check_changed())
        self._wake.set()

    def closed(self, uri: str) -> None:
        self._dirty.pop(uri, None)
        self.analyses.pop(uri, None)
        self.text_document_publish_diagnostics(lsp.PublishDiagnosticsParams(uri, []))

    async def _check_changed(self) -> None:
        while True:
            await self._wake.wait()
            self._wake.clear()
            while self._dirty:
                uri = next(iter(self._dirty))
                del self._dirty[uri]
                try:
                    await self._publish(uri)
                except Exception:
                    _log.exception("checking %s", uri)

    async def _publish(self, uri: str) -> None:
        try:
            document = self.workspace.get_text_document(uri)
        except Exception:
            return
        version = document.version
        analysis = self.analysis(uri)
        if analysis is None:
            return
        if analysis.findings is None:
            # Off the event loop, which goes on reading changes meanwhile
            # (the core leaves the interpreter lock free while it parses).
            await asyncio.to_thread(self.findings, uri, analysis, _settings_for(uri, self))
        if uri in self._dirty or uri not in self.analyses:
            return  # a newer text waits; its findings follow
        diagnostics = [diagnostic(analysis.index, f) for f in analysis.findings]
        self.text_document_publish_diagnostics(lsp.PublishDiagnosticsParams(uri, diagnostics, version))


server = CorvaneServer()


@server.feature(lsp.TEXT_DOCUMENT_DID_OPEN)
def _did_open(ls: CorvaneServer, params: lsp.DidOpenTextDocumentParams) -> None:
    ls.changed(params.text_document.uri)


@server.feature(lsp.TEXT_DOCUMENT_DID_CHANGE)
def _did_change(ls: CorvaneServer, params: lsp.DidChangeTextDocumentParams) -> None:
    ls.changed(params.text_document.uri)


@server.feature(lsp.TEXT_DOCUMENT_DID_CLOSE)
def _did_close(ls: CorvaneServer, params: lsp.DidCloseTextDocumentParams) -> None:
    ls.closed(params.text_document.uri)


@server.feature(lsp.TEXT_DOCUMENT_HOVER)
def _hover(ls: CorvaneServer, params: lsp.HoverParams) -> lsp.Hover | None:
    analysis = ls.analysis(params.text_document.uri)
    if analysis is None or not analysis.manifest:
        return None
    at = key_at_offset(analysis.root, analysis.index.offset(params.position))
    if at is None:
        return None
    text = hover_text(at.path)
    if text is None:
        return None
    return lsp.Hover(lsp.MarkupContent(lsp.MarkupKind.Markdown, text),
                     analysis.index.range(at.key.start, at.key.end))


@server.feature(lsp.TEXT_DOCUMENT_COMPLETION, lsp.CompletionOptions(trigger_characters=[" "]))
def _completion(ls: CorvaneServer, params: lsp.CompletionParams) -> lsp.CompletionList | None:
    analysis = ls.analysis(params.text_document.uri)
    if analysis is None or not analysis.manifest:
        return None
    return lsp.CompletionList(is_incomplete=False, items=completions(analysis.index, params.position))


@server.feature(lsp.TEXT_DOCUMENT_CODE_ACTION,
                lsp.CodeActionOptions(code_action_kinds=[lsp.CodeActionKind.QuickFix]))
def _code_action(ls: CorvaneServer, params: lsp.CodeActionParams) -> list[lsp.CodeAction] | None:
    uri = params.text_document.uri
    analysis = ls.analysis(uri)
    if analysis is None or not analysis.manifest:
        return None
    if params.context.only and not any(kind.startswith(lsp.CodeActionKind.QuickFix)
                                       for kind in params.context.only):
        return None
    return code_actions(uri, analysis.index, analysis.root, ls.findings(uri, analysis), params.range)


@server.feature(lsp.TEXT_DOCUMENT_DOCUMENT_SYMBOL)
def _symbols(ls: CorvaneServer, params: lsp.DocumentSymbolParams) -> list[lsp.DocumentSymbol] | None:
    analysis = ls.analysis(params.text_document.uri)
    if analysis is None or not analysis.manifest:
        return None
    return document_symbols(analysis.index, analysis.root)


@server.feature(lsp.TEXT_DOCUMENT_DEFINITION)
def _definition(ls: CorvaneServer, params: lsp.DefinitionParams) -> lsp.Location | None:
    uri = params.text_document.uri
    analysis = ls.analysis(uri)
    if analysis is None or not analysis.manifest:
        return None
    return definition(uri, analysis.index, analysis.root, analysis.index.offset(params.position))


def serve() -> int:
    """Serves one editor on standard input and output until it says exit."""
    logging.basicConfig(level=os.environ.get("CORVANE_LSP_LOG", "WARNING").upper(),
                        format="%(name)s: %(levelname)s: %(message)s")
    server.start_io()
    return 0
