"""The check of corvane manifests, for Python code: every problem of a
manifest as a frozen `Finding` with its stable code, severity and position.

    from corvane_config_tools import check_file, load_settings

    for finding in check_file("deploy/prod.yaml", load_settings("deploy/prod.yaml")):
        print(finding.line, finding.code, finding.message)

The decoding and validation rules are the module's own: the core reports each
problem it finds (a wrong value, a missing or duplicate field, a syntax error,
a key no record knows, a reader that fails validation) at the key or value it
is about, and this layer gives each one its code and severity.

Positions are 1-based lines and columns counted in characters (code points),
as the module's error texts count them; `end_column` is the column just after
the last character of the key or value. A position is None where there is
none (a file that cannot be read).
"""

from __future__ import annotations

import bisect
import os
import re
from collections.abc import Callable, Iterable, Mapping
from dataclasses import dataclass
from typing import Any

from . import _tools
from .rules import KIND_CODES, KNOWN_KEYS, MANIFEST_KEY, RULE_CODES, RULES, Rule, Severity, close_match
from .settings import Settings, SettingsError, code_of, load_settings

# The name standard input goes by.
STDIN_NAME = "<stdin>"


@dataclass(frozen=True, slots=True)
class Finding:
    """One problem of a manifest, where it stands."""

    file: str
    line: int | None
    column: int | None
    end_line: int | None
    end_column: int | None
    severity: Severity
    code: str
    message: str
    # The reader the finding is about, if it is about one.
    reader: str | None = None
    # The keys from the top of the document to what the finding is about,
    # e.g. ("corvane", "readers_config", "chat", "device"); empty for a
    # finding about the whole file.
    field_path: tuple[str, ...] = ()
    # The module's own error text where it raises one for this problem (a
    # decoding error as a lookup or update raises it, a reader's validation
    # error); None otherwise.
    library_text: str | None = None
    # A misspelled key's field (CV201): what the key should be renamed to.
    suggestion: str | None = None

    @property
    def rule(self) -> Rule:
        return RULES[self.code]


# A suppression in a comment: `# corvane: ignore[CV202]` (codes or names)
# for the finding's line, `# corvane: ignore-file` (with `[CODES]`, those)
# for the whole file. Group 1 is "-file" for the second, group 2 the codes.
_SUPPRESSION = re.compile(r"#[^\r\n\x85\u2028\u2029]*?\bcorvane:\s*ignore(-file)?(?:\[([^\]\r\n]*)\])?")


def yaml_line_starts(text: str) -> list[int]:
    """Where each line of `text` starts (code points; the first line's start
    is before a byte-order mark), split at YAML's line breaks as the
    findings' lines count them."""
    return _tools.line_starts(text)


def yaml_lines(text: str) -> list[str]:
    """The lines of `text` as the findings' lines and columns count them,
    without their line breaks, with no column for a byte-order mark."""
    starts = _tools.line_starts(text)
    lines = [text[start:end] for start, end in zip(starts, [*starts[1:], len(text)])]
    lines = [line[:-2] if line.endswith("\r\n") else line[:-1] for line in lines[:-1]] + lines[-1:]
    lines[0] = lines[0].removeprefix("\ufeff")
    return lines


def _silenced_codes(name: str) -> frozenset[str]:
    # A comment naming no code silences nothing, rather than failing the run.
    try:
        return code_of(name)
    except SettingsError:
        return frozenset()


# Line 0 of the suppressions holds those of the whole file.
_WHOLE_FILE = 0


def _suppressed_lines(text: str) -> dict[int, frozenset[str]]:
    """The codes silenced on each line that has a suppression comment, and
    under line 0 those silenced in the whole file."""
    silenced: dict[int, frozenset[str]] = {}
    starts: list[int] | None = None
    for match in _SUPPRESSION.finditer(text):
        whole_file, listed = match.groups()
        codes = frozenset(code for name in (listed or "").split(",") if name.strip()
                          for code in _silenced_codes(name.strip()))
        if whole_file:
            codes = frozenset(RULES) if listed is None else codes
            silenced[_WHOLE_FILE] = silenced.get(_WHOLE_FILE, frozenset()) | codes
        elif listed is not None:
            if starts is None:
                starts = _tools.line_starts(text)
            silenced[bisect.bisect_right(starts, match.start())] = codes
    return silenced


def ignore_lines(text: str, findings: Iterable[Finding]) -> list[tuple[int, str, str]]:
    """The lines of `text` that silence the findings on them (those with a
    line): (line, its text, its new text), without their line breaks, where
    the line's suppression comment gets their codes, or a new one
    `# corvane: ignore[CODES]` ends the line."""
    wanted: dict[int, set[str]] = {}
    for f in findings:
        if f.line is not None:
            wanted.setdefault(f.line, set()).add(f.code)
    lines = yaml_lines(text)
    out = []
    for number in sorted(wanted):
        if number > len(lines):
            continue
        line = lines[number - 1]
        listed = next((m for m in _SUPPRESSION.finditer(line) if m.group(1) is None and m.group(2) is not None), None)
        codes = ",".join(sorted(wanted[number]))
        if listed is not None:
            end = listed.end(2)
            separator = ", " if listed.group(2).strip() else ""
            out.append((number, line, f"{line[:end]}{separator}{codes}{line[end:]}"))
        else:
            out.append((number, line, f"{line}  # corvane: ignore[{codes}]"))
    return out


def is_manifest_text(text: str) -> bool:
    """True when the text's document has a top-level `corvane` key (whatever
    else it holds or gets wrong)."""
    return bool(_tools.has_manifest_key(text))


# A raw finding of the core, as check_findings gives it.
_Raw = Mapping[str, Any]


def _where(raw: _Raw) -> str:
    place, owner = raw["place"], raw["owner"]
    if place == "reader":
        return f"reader {owner!r}"
    if place == "server":
        return f"{owner}.{KNOWN_KEYS['section'][0]}"
    return str(owner)


def _code_and_message(raw: _Raw) -> tuple[str, str, str | None]:
    """A raw finding's code, message, and suggestion of a field for a typo."""
    kind = raw["kind"]
    if kind == "unknown_key":
        match = close_match(raw["key"], KNOWN_KEYS[raw["place"]])
        if match is not None:
            return "CV201", f"unknown key {raw['key']!r} in {_where(raw)}: did you mean {match!r}?", match
        return "CV202", f"unknown key {raw['key']!r} in {_where(raw)}", None
    if kind == "merge_key":
        if raw["merged"]:
            return "CV203", (f"merge keys are not applied: {_where(raw)} does not get {', '.join(raw['merged'])} "
                             f"from {raw['key']!r}"), None
        return "CV203", f"merge keys are not applied: {raw['key']!r} in {_where(raw)} gives it nothing", None
    if kind == "validation":
        return RULE_CODES[raw["rule"]], raw["message"], None
    path = raw["path"]
    if kind == "missing_field" and len(path) == 2 and path[0] != MANIFEST_KEY and path[1] in KNOWN_KEYS["section"]:
        # A block of anchors kept at the top level (`x-defaults: &d`), as
        # compose files keep them, is a section like any other key there.
        return KIND_CODES[kind], (f"{raw['message']} (every top-level key is read as a section like "
                                   f"`{MANIFEST_KEY}`: move shared anchors under a key that a reader uses, or into "
                                   "the reader that uses them)"), None
    return KIND_CODES[kind], raw["message"], None


def findings_of(file: str, text: str, raw_findings: Iterable[_Raw], settings: Settings) -> list[Finding]:
    silenced = _suppressed_lines(text)
    findings = []
    for raw in raw_findings:
        code, message, suggestion = _code_and_message(raw)
        if not settings.reports(code) or code in silenced.get(raw["line"], ()) or code in silenced.get(_WHOLE_FILE, ()):
            continue
        findings.append(Finding(
            file=file,
            line=raw["line"],
            column=raw["column"],
            end_line=raw["end_line"],
            end_column=raw["end_column"],
            severity=settings.severity_of(code),
            code=code,
            message=message,
            reader=raw["reader"],
            field_path=tuple(raw["path"]),
            library_text=raw["text"],
            suggestion=suggestion,
        ))
    findings.sort(key=lambda f: (f.line or 0, f.column or 0))
    return findings


def fill_in_value(field: str, reader: str) -> str:
    """The text a fix writes for a missing required field of a reader (CV102),
    for a person to fill in: one that the edits and the check take. The
    empty text but for model_name, which the edits refuse empty (the reader's
    id, or "model" for the empty id), and the device, which validation
    refuses empty: cuda, which breaks no rule whatever else the reader sets
    (tensor_parallel is not for the cpu)."""
    if field == "model_name":
        return reader or "model"
    if field == "device":
        return "cuda"
    return ""


def check_text(text: str, filename: str = STDIN_NAME, settings: Settings | None = None) -> list[Finding]:
    """Every problem of the manifest text `text`, in the file's order, under
    `filename`."""
    return findings_of(filename, text, _tools.check_findings(text), settings or Settings())



def file_finding(file: str, code: str, message: str, settings: Settings | None = None) -> list[Finding]:
    """A finding about a whole file (it cannot be read, its name cannot be
    decoded, ...), if the settings report its code."""
    settings = settings or Settings()
    if not settings.reports(code):
        return []
    return [Finding(file, None, None, None, None, settings.severity_of(code), code, message)]


def check_file(path: str | os.PathLike[str], settings: Settings | None = None) -> list[Finding]:
    """Every problem of the manifest at `path`; a file that cannot be read is
    one finding (CV401), never an exception."""
    name = os.fsdecode(path)
    try:
        with open(path, "rb") as stream:
            data = stream.read()
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        return file_finding(name, "CV401", "the file is not UTF-8 text", settings)
    except OSError as error:
        return file_finding(name, "CV401", f"cannot read the file: {error.strerror or error}", settings)
    return check_text(text, name, settings)


# The suffixes of the YAML files a directory is searched for.
_YAML_SUFFIXES = (".yaml", ".yml")


def _shown_name(path: str | os.PathLike[str]) -> str:
    """A path as findings name it: its bytes read as UTF-8, where a byte that
    is not UTF-8 is shown as `\\xNN`, so that every name can be printed."""
    return os.fsencode(path).decode("utf-8", "backslashreplace")


def _has_utf8_name(path: str | os.PathLike[str]) -> bool:
    try:
        os.fsencode(path).decode("utf-8")
    except UnicodeDecodeError:
        return False
    return True


def _read_text(path: str | os.PathLike[str]) -> tuple[str | None, str | None]:
    """The file's text, or None and why it cannot be read."""
    try:
        with open(path, "rb") as stream:
            data = stream.read()
    except OSError as error:
        return None, f"cannot read the file: {error.strerror or error}"
    try:
        return data.decode("utf-8"), None
    except UnicodeDecodeError as error:
        return None, f"the file is not UTF-8 text (byte {error.start + 1} is not UTF-8)"


def _yaml_files(directory: str) -> tuple[list[str], list[tuple[str, str]]]:
    """The YAML files under `directory`, in sorted order, hidden directories
    (.git, .venv, ...) left out; and the directories that cannot be read,
    with why."""
    files: list[str] = []
    unreadable: list[tuple[str, str]] = []

    def failed(error: OSError) -> None:
        unreadable.append((error.filename, f"cannot read the directory: {error.strerror or error}"))

    for top, directories, names in os.walk(directory, onerror=failed):
        directories[:] = sorted(name for name in directories if not name.startswith("."))
        files += [os.path.join(top, name) for name in sorted(names) if name.endswith(_YAML_SUFFIXES)]
    return files, unreadable


def check_paths(paths: Iterable[str | os.PathLike[str]],
                settings: Settings | Callable[[str], Settings] | None = None, *,
                manifests_only: bool = False,
                on_file: Callable[[str], object] | None = None) -> list[Finding]:
    """Every problem of the manifests at `paths`, path by path: a file named
    is always checked (with `manifests_only`, only when it is a manifest); a
    directory is searched for YAML files (`*.yaml`, `*.yml`; sorted, hidden
    directories left out), and those without a top-level `corvane` key are
    skipped.

    An unreadable file (CV401), a name that is not UTF-8 (CV402, beside the
    findings of the file's text) and a directory without manifests (CV403)
    are findings too, never exceptions. `settings`: the settings of every
    file; None for each file's own, those of its nearest pyproject.toml
    (`load_settings`; SettingsError where one is wrong); or a function from
    a file's path to its settings. `on_file` is called with the name of
    every file checked, as findings name it."""
    given = settings

    def settings_of(path: str) -> Settings:
        if given is None:
            return load_settings(path)
        return given if isinstance(given, Settings) else given(path)

    findings: list[Finding] = []

    def check_one(path: str, named: bool) -> bool:
        """Checks one file; False for a file found in a directory that is no
        manifest."""
        name = _shown_name(path)
        text, why = _read_text(path)
        raw = None
        if text is not None:
            # One reading tells whether it is a manifest and what is wrong with it.
            raw = _tools.check_findings(text, manifests_only or not named)
            if raw is None:
                return False
        file_settings = settings_of(path)
        if not _has_utf8_name(path):
            findings.extend(file_finding(name, "CV402", "the file name is not UTF-8; it is shown with \\x escapes",
                                         file_settings))
        if text is None:
            findings.extend(file_finding(name, "CV401", why or "", file_settings))
        else:
            findings.extend(findings_of(name, text, raw, file_settings))
        if on_file is not None:
            on_file(name)
        return True

    for entry in paths:
        path = os.fsdecode(entry)
        if os.path.isdir(path):
            files, unreadable = _yaml_files(path)
            for directory, why in unreadable:
                findings.extend(file_finding(_shown_name(directory), "CV401", why, settings_of(directory)))
            manifests = [file for file in files if check_one(file, named=False)]
            if not manifests and not unreadable:
                findings.extend(file_finding(
                    _shown_name(path), "CV403",
                    f"no manifest here: none of its {len(files)} YAML files has a top-level `{MANIFEST_KEY}` key"
                    if files else "no manifest here: it holds no YAML file", settings_of(path)))
        else:
            check_one(path, named=True)
    return findings
