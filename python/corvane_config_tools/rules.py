"""The finding codes as the core's table gives them, and what the tools
know of the manifest's keys: the fields of each kind of mapping."""

from __future__ import annotations

import functools
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Literal

from . import _tools

Severity = Literal["error", "warning"]

# The key of the section a manifest is read from.
MANIFEST_KEY: str = _tools.manifest_key
READERS_KEY = "readers_config"
# The fields of the records, as the core's tables give them (name, kind,
# required, ...), by name.
SECTION_FIELDS = {row["name"]: row for row in _tools.section_fields}
SERVER_FIELDS = {row["name"]: row for row in _tools.server_fields}
READER_FIELDS = {row["name"]: row for row in _tools.reader_fields}


@dataclass(frozen=True, slots=True)
class Rule:
    """What one finding code means."""

    code: str
    name: str
    severity: Severity  # the default severity
    summary: str  # one line
    help: str  # what to do about it
    fields: tuple[str, ...] = ()  # the reader fields it is about, where it is about some
    # The fix a tool can offer: "rename-key", "remove-duplicate", "remove-key",
    # "expand-merge-key", "add-missing-fields"; None where there is none.
    fix: str | None = None


# The codes, from the module's table of them.
RULES: Mapping[str, Rule] = {
    row["code"]: Rule(row["code"], row["name"], row["severity"], row["summary"], row["help"], row["fields"], row["fix"])
    for row in _tools.finding_codes
}

# The kinds of finding the core reports and the rules of validation, and
# their codes (an unknown key's code depends on whether it is a close match
# of a field).
KIND_CODES = {row["kind"]: row["code"] for row in _tools.finding_codes if row["kind"]}
RULE_CODES = {row["rule"]: row["code"] for row in _tools.finding_codes if row["rule"]}
BY_NAME = {rule.name: code for code, rule in RULES.items()}


# The fields of each kind of mapping, for the suggestion of a misspelled key.
KNOWN_KEYS = {
    "section": tuple(field["name"] for field in _tools.section_fields),
    "server": tuple(field["name"] for field in _tools.server_fields),
    "reader": tuple(field["name"] for field in _tools.reader_fields),
}


@functools.lru_cache(maxsize=1024)
def close_match(word: str, names: tuple[str, ...]) -> str | None:
    """The one name closest to `word`, if one is close enough to be a typo of it."""
    import difflib  # only an unknown key needs it

    matches = difflib.get_close_matches(word, names, n=1)
    return matches[0] if matches else None
