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
    parse_structure,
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

# The word being typed: what stands before the cursor since the last blank.
_WORD = re.compile(r"[^\s]*$")


def _column(text: str, offset: int) -> int:
    return offset - (text.rfind("\n", 0, offset) + 1)


def _mapping_at(root: TreeNode | None, text: str, at: int, indent: int) -> tuple[tuple[str, ...], set[str]] | None:
    """The block mapping that a key written at `indent` on the empty line at
    offset `at` would belong to: its path, and the keys it has; None where
    no block mapping takes a key there."""
    node, path = root, ()
    while node is not None and node.kind == "map" and not node.flow and node.entries:
        column = _column(text, node.entries[0][0].start)
        if indent == column:
            return path, {key.value for key, _ in node.entries if key.kind == "scalar" and key.value is not None}
        before = [(key, value) for key, value in node.entries if key.start < at]
        if indent < column or not before:
            return None
        key, value = before[-1]
        if key.kind != "scalar":
            return None
        path = (*path, key.value or "")
        if value.kind == "scalar" and value.plain and not value.value:
            # `key:` with nothing after it yet: the key goes in a new mapping.
            return path, set()
        node = value
    return None


def block_context(index: TextIndex, line: int, indent: int) -> tuple[tuple[str, ...], set[str]]:
    """For a key typed at `indent` on `line`: the keys above it (its
    mapping's path) and the keys its mapping already has, as the core reads
    the text with that line left empty, so that it holds while the line is
    half written."""
    start = index.line_start(line)
    text = index.text[:start] + index.text[start + len(index.line_text(line)):]
    root = _structure(text)
    if indent == 0:
        keys = {key.value for key, _ in root.entries if key.kind == "scalar"} if root and root.kind == "map" else set()
        return (), keys
    found = _mapping_at(root, text, start, indent)
    return found if found is not None else ((), set())


def _structure(text: str) -> TreeNode | None:
    events = _tools.read_document(text)[2]
    return parse_structure(TextIndex(text), _tools.document_events(events) if events is not None else None)


def _value_key(index: TextIndex, line: int, cursor: int, word: str) -> tuple[str, ...] | None:
    """The path of the key whose value is being typed on `line`, as the core
    reads the text without the word typed: None where the line holds no key
    with an empty value before the cursor."""
    start = index.line_start(line)
    typed = start + cursor - len(word)
    text = index.text[:typed] + index.text[start + len(index.line_text(line)):]
    node, path = _structure(text), ()
    while node is not None and node.kind == "map":
        before = [(key, value) for key, value in node.entries if key.start < typed]
        if not before or before[-1][0].kind != "scalar":
            return None
        key, value = before[-1]
        path = (*path, key.value or "")
        if key.start >= start:
            # The key on the line: its value is the one being typed.
            return path if value.kind == "scalar" and value.plain and not value.value else None
        node = value
    return None


def completions(index: TextIndex, position: lsp.Position) -> list[lsp.CompletionItem]:
    before = index.line_text(position.line)
    cursor = index.offset(position) - index.line_start(position.line)
    before = before[:cursor]
    word = _WORD.search(before).group()
    start = index.line_start(position.line) + cursor - len(word)
    edit_range = index.range(start, start + len(word))
    prefix = before[:len(before) - len(word)]
    if prefix.strip(" "):
        # After a key and its colon: the value's closed set, if it has one.
        if not prefix.rstrip().endswith(":"):
            return []
        path = _value_key(index, position.line, cursor, word)
        found = field_of(path) if path is not None else None
        if found is None:
            return []
        place, row = found
        return [
            lsp.CompletionItem(label=choice, kind=lsp.CompletionItemKind.Value, detail=type_text(place, row),
                               text_edit=lsp.TextEdit(edit_range, choice))
            for choice in closed_values(place, row)
        ]
    if any(char in word for char in ":#\"'{}[],"):
        return []
    indent = len(prefix)
    path, present = block_context(index, position.line, indent)
    if indent == 0:
        choices = {MANIFEST_KEY: {"name": MANIFEST_KEY, "description": _tools.section_description}}
        place = "top"
    else:
        choices = known_keys(path)
        if choices is None:
            return []
        place = {1: "section", 2: "server", 3: "reader"}[len(path)]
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
