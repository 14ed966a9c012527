"""What the server tells of the text: hover, completion, the outline and
go to definition."""

from __future__ import annotations

import re
from collections.abc import Sequence

from lsprotocol import types as lsp

from .. import _tools
from .. import check
from .document import (
    MANIFEST_KEY,
    READERS_KEY,
    SECTION_FIELDS,
    SERVER_KEY,
    TextIndex,
    TreeNode,
    closed_values,
    field_of,
    known_keys,
    node_at_offset,
)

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
