"""The edits of a manifest, for Python code: one reader's fields changed, a
reader added or removed, in place, so that the rest of the file (comments,
order, quoting, anchors) stays byte for byte; and the reader ids of a
manifest. The same engine as `corvane-config set`, `add` and `remove`.

    from corvane_config_tools import edit

    result = edit.set_fields("deploy/prod.yaml", "chat", {"log_level": "DEBUG", "tensor_parallel": None})
    print(result.changed, result.after)

Each edit runs under the manifest's update lock, reads the file there, and
writes it by atomic replacement, and only after the new text has been read
back: every node but those the edit changes reads as before, and the reader
as meant. An edit that cannot be made that way raises `EditBlocked` (the
`rewrite=True` form writes the whole manifest from its records instead,
which drops comments and unknown keys); one that the manifest's rules refuse
raises `EditRefused`. Errors of the manifest itself (no file, a syntax
error) are the module's exceptions, with its texts.
"""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass
from typing import Literal

from . import _tools
from .rules import READER_FIELDS, RULE_CODES

__all__ = ["DroppedKey", "EditBlocked", "EditRefused", "EditResult", "RuleBroken", "add_reader", "reader_ids",
           "remove_reader", "set_fields"]

# A field's new value: a text, an integer, or None to unset an optional field.
Value = str | int | None


@dataclass(frozen=True, slots=True)
class DroppedKey:
    """An unknown key that a rewrite leaves out, where it stood."""

    place: str  # "reader", "server" or "section"
    owner: str  # the reader id, or the section
    key: str
    line: int
    column: int


@dataclass(frozen=True, slots=True)
class EditResult:
    """What an edit did: the manifest's text before and after it, and
    whether the file was written (not with write=False, nor where nothing
    changed)."""

    path: str
    before: str
    after: str
    written: bool
    # The unknown keys a rewrite dropped (rewrite=True only).
    dropped: tuple[DroppedKey, ...] = ()

    @property
    def changed(self) -> bool:
        return self.before != self.after


@dataclass(frozen=True, slots=True)
class RuleBroken:
    """A rule of validation that the edited reader would break."""

    code: str  # its finding code, e.g. "CV302"
    field: str
    message: str


class EditRefused(Exception):
    """The edit is refused: the reader id is absent (or, for add, present),
    the reader would be left with an empty model_name, or it would fail
    validation (`rules`)."""

    def __init__(self, reason: str, rules: tuple[RuleBroken, ...] = ()) -> None:
        super().__init__(reason)
        self.reason = reason
        self.rules = rules


class EditBlocked(Exception):
    """The edit cannot be made in place (an alias reads the reader, the
    reader has a merge key, ...): `line` is where the reason stands."""

    def __init__(self, reason: str, line: int) -> None:
        super().__init__(f"line {line}: {reason}")
        self.reason = reason
        self.line = line


def reader_ids(path: str) -> list[str]:
    """The reader ids of the manifest at `path`, in the order of the file, as
    a lookup reads the manifest."""
    return list(_tools.reader_ids(path))


def set_fields(path: str, reader_id: str, changes: Mapping[str, Value], *, replace: bool = False,
               validate: bool = True, write: bool = True, rewrite: bool = False) -> EditResult:
    """Changes the fields named in `changes` of the reader `reader_id` (None
    unsets an optional field), adding the reader where it is absent; with
    `replace`, the reader holds those fields alone."""
    return _edit(path, reader_id, "set", changes, replace=replace, validate=validate, write=write, rewrite=rewrite)


def add_reader(path: str, reader_id: str, fields: Mapping[str, Value], *, validate: bool = True, write: bool = True,
               rewrite: bool = False) -> EditResult:
    """Appends a new reader; refused where the manifest has the id already."""
    return _edit(path, reader_id, "add", fields, replace=False, validate=validate, write=write, rewrite=rewrite)


def remove_reader(path: str, reader_id: str, *, write: bool = True, rewrite: bool = False) -> EditResult:
    """Takes the reader out; refused where the manifest has no such id."""
    return _edit(path, reader_id, "remove", {}, replace=False, validate=False, write=write, rewrite=rewrite)


def _edit(path: str, reader_id: str, kind: Literal["set", "add", "remove"], changes: Mapping[str, Value], *,
          replace: bool, validate: bool, write: bool, rewrite: bool) -> EditResult:
    for key, value in changes.items():
        if key not in READER_FIELDS:
            raise ValueError(f"unknown field {key!r}")
        if isinstance(value, bool) or not isinstance(value, (str, int, type(None))):
            raise TypeError(f"{key}: expected str, int or None, not {type(value).__name__}")
    if rewrite:
        # The rewrite takes integers as numbers; the edit in place, in any form a manifest reads.
        numbers = {key: _number(key, value) for key, value in changes.items()}
        before, after, refusal, dropped, rules = _tools.edit_reader(
            path, reader_id, numbers, kind=kind, replace=replace, validate=validate, write=write)
        blocked = None
    else:
        texts = {key: None if value is None else str(value) for key, value in changes.items()}
        before, after, refusal, blocked, rules = _tools.edit_manifest(
            path, reader_id, kind, texts, replace=replace, validate=validate, write=write)
        dropped = ()
    if refusal is not None:
        raise EditRefused(refusal, tuple(RuleBroken(RULE_CODES[r["rule"]], r["field"], r["message"]) for r in rules))
    if blocked is not None:
        raise EditBlocked(blocked["reason"], blocked["line"])
    # The edit in place writes only a changed text; the rewrite writes what it renders.
    written = write and (rewrite or before != after)
    return EditResult(path, before, after, written, tuple(DroppedKey(**entry) for entry in dropped))


def _number(key: str, value: Value) -> Value:
    if isinstance(value, str) and READER_FIELDS[key]["kind"] == "integer":
        number = _tools.parse_number(value)
        if number is None:
            raise ValueError(f"{key} must be a whole number, got {value!r}")
        return int(number)
    return value
