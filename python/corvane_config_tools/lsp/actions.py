"""The diagnostics of the check's findings, and the quick fixes they carry:
the core's edits, as check --fix makes them."""

from __future__ import annotations

import re
from collections.abc import Sequence

from lsprotocol import types as lsp

from .. import _tools
from .. import check
from .document import MANIFEST_KEY, READERS_KEY, READER_FIELDS, SOURCE, TextIndex, TreeNode, key_at_offset, known_keys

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
