"""The check of corvane manifests, for Python code: every problem of a
manifest as a frozen `Finding` with its stable code, severity and position.

    from corvane_config_check import check_file, load_settings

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
import functools
import os
import re
from collections.abc import Callable, Iterable, Mapping
from dataclasses import dataclass, field, replace
from pathlib import Path
from typing import Any, Literal

import _corvane_config_tools as _tools

__all__ = [
    "Finding",
    "Rule",
    "RULES",
    "Settings",
    "Severity",
    "SettingsError",
    "check_file",
    "check_paths",
    "check_text",
    "fill_in_value",
    "ignore_lines",
    "is_manifest_text",
    "load_settings",
]

Severity = Literal["error", "warning"]

# The key of the section a manifest is read from.
MANIFEST_KEY: str = _tools.manifest_key
# The name standard input goes by.
STDIN_NAME = "<stdin>"


@dataclass(frozen=True, slots=True)
class Rule:
    """What one finding code means."""

    code: str
    name: str
    severity: Severity  # the default severity
    summary: str  # one line
    help: str  # what to do about it
    fields: tuple[str, ...] = ()  # the reader fields it is about, where it is about some
    # The fix a tool can offer: "rename-key", "remove-key", "add-missing-fields"; None where there is none.
    fix: str | None = None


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


# The codes, from the module's table of them.
RULES: Mapping[str, Rule] = {
    row["code"]: Rule(row["code"], row["name"], row["severity"], row["summary"], row["help"], row["fields"], row["fix"])
    for row in _tools.finding_codes
}

# The kinds of finding the core reports and the rules of validation, and
# their codes (an unknown key's code depends on whether it is a close match
# of a field).
_KIND_CODES = {row["kind"]: row["code"] for row in _tools.finding_codes if row["kind"]}
_RULE_CODES = {row["rule"]: row["code"] for row in _tools.finding_codes if row["rule"]}
_BY_NAME = {rule.name: code for code, rule in RULES.items()}


class SettingsError(ValueError):
    """A setting that names no code, or has the wrong form."""


@dataclass(frozen=True, slots=True)
class Settings:
    """Which findings are reported, and how severe they are.

    `select`: the codes reported (None: all); `ignore`: codes never reported;
    `severity`: a code's severity in place of its default; `strict`: every
    warning is an error. Codes may be given by name too ("unknown-key")."""

    select: frozenset[str] | None = None
    ignore: frozenset[str] = frozenset()
    severity: Mapping[str, Severity] = field(default_factory=dict)
    strict: bool = False

    @classmethod
    def of(cls, *, select: Iterable[str] | None = None, ignore: Iterable[str] = (),
           severity: Mapping[str, str] | None = None, strict: bool = False) -> Settings:
        """Settings from codes or names, checked: SettingsError names what is wrong."""
        severities: dict[str, Severity] = {}
        for name, level in (severity or {}).items():
            if level not in ("error", "warning"):
                raise SettingsError(f"severity of {name}: expected 'error' or 'warning', got {level!r}")
            severities.update(dict.fromkeys(_code(name), level))
        return cls(
            select=None if select is None else _codes(select),
            ignore=_codes(ignore),
            severity=severities,
            strict=bool(strict),
        )

    def merged(self, *, select: Iterable[str] | None = None, ignore: Iterable[str] = (),
               strict: bool = False) -> Settings:
        """These settings with those of a command line on top: its selection
        replaces theirs, its ignored codes add to theirs."""
        return replace(
            self,
            select=self.select if select is None else _codes(select),
            ignore=self.ignore | _codes(ignore),
            strict=self.strict or strict,
        )

    def severity_of(self, code: str) -> Severity:
        level = self.severity.get(code, RULES[code].severity)
        return "error" if self.strict else level

    def reports(self, code: str) -> bool:
        return code not in self.ignore and (self.select is None or code in self.select)


def _codes(names: Iterable[str]) -> frozenset[str]:
    if isinstance(names, str):
        raise SettingsError(f"expected a list of codes, not the text {names!r}")
    return frozenset(code for name in names for code in _code(name))


def _code(name: str) -> frozenset[str]:
    """The codes a selector names: a code, a code's name, the first
    characters of codes (`CV1` for CV101 to CV199, as ruff selects), or
    `ALL`."""
    if name in _BY_NAME:
        return frozenset((_BY_NAME[name],))
    codes = frozenset(RULES) if name == "ALL" else frozenset(code for code in RULES if code.startswith(name))
    if not codes or not name.startswith("CV") and name != "ALL":
        raise SettingsError(f"no finding code is named {name!r} (the codes: {', '.join(RULES)}; or the first "
                            "characters of codes, like CV1, or ALL)")
    return codes


# The settings files looked for in each directory, in this order: the tool's
# own (as ruff has ruff.toml beside pyproject.toml), then pyproject.toml's
# [tool.corvane-config] table.
SETTINGS_FILES = (".corvane-config.toml", "corvane-config.toml", "pyproject.toml")


@dataclass(frozen=True, slots=True)
class _SettingsSource:
    """A settings file as read: its settings, and its per-file ignores
    (globs relative to its directory, each with its codes)."""

    path: Path
    settings: Settings
    per_file: tuple[tuple[str, frozenset[str]], ...] = ()

    def for_file(self, file: str | os.PathLike[str] | None) -> Settings:
        if file is None or not self.per_file:
            return self.settings
        import fnmatch  # only where per-file ignores are set

        absolute = Path(file).absolute()
        try:
            relative = absolute.relative_to(self.path.parent).as_posix()
        except ValueError:
            relative = absolute.as_posix()
        codes = frozenset(code for pattern, ignored in self.per_file
                          if fnmatch.fnmatchcase(relative, pattern) or fnmatch.fnmatchcase(absolute.name, pattern)
                          for code in ignored)
        return replace(self.settings, ignore=self.settings.ignore | codes) if codes else self.settings


def _read_settings_file(path: Path) -> _SettingsSource | None:
    """The settings of one settings file; None where it has none (a
    pyproject.toml without the table) or cannot be opened."""
    unreadable = (FileNotFoundError, NotADirectoryError, PermissionError, IsADirectoryError)
    try:
        stream = path.open("rb")
    except unreadable:
        return None
    import tomllib  # only once a settings file is there: a quicker start without

    try:
        with stream:
            document = tomllib.load(stream)
    except unreadable:
        return None
    except tomllib.TOMLDecodeError as error:
        raise SettingsError(f"{path}: {error}") from None
    if path.name == "pyproject.toml":
        table, where = document.get("tool", {}).get("corvane-config"), f"{path}: [tool.corvane-config]"
        if table is None:
            return None
    else:
        table, where = document, str(path)
    try:
        settings, per_file = _settings_of(table)
    except SettingsError as error:
        raise SettingsError(f"{where}: {error}") from None
    return _SettingsSource(path.absolute(), settings, per_file)


def _nearest_settings(directory: Path) -> _SettingsSource | None:
    for here in (directory, *directory.parents):
        for name in SETTINGS_FILES:
            found = _read_settings_file(here / name)
            if found is not None:
                return found
    return None


def load_settings(start: str | os.PathLike[str], config: str | os.PathLike[str] | None = None) -> Settings:
    """The settings of the file or directory `start`: those of the nearest
    settings file, looking from it up to the root (in each directory
    `.corvane-config.toml`, `corvane-config.toml`, then the
    `[tool.corvane-config]` table of `pyproject.toml`), or those of `config`
    when given; default settings where there is none.

        select = ["CV1", "CV3"]        # codes, names, first characters of codes, ALL
        ignore = ["unknown-key"]
        strict = true                  # every warning an error
        severity = { CV202 = "error" }
        per-file-ignores = { "staging/*.yaml" = ["CV202"] }   # globs, from the settings file's directory

    SettingsError for a file or table of the wrong form or a code that does
    not exist (named with the file's path)."""
    here = Path(start).absolute()
    file = None if here.is_dir() else here
    if config is not None:
        source = _read_settings_file(Path(config))
        if source is None:
            raise SettingsError(f"{config}: no settings there (a pyproject.toml needs a [tool.corvane-config] table)")
    else:
        source = _nearest_settings(here if file is None else here.parent)
    return Settings() if source is None else source.for_file(file)


def _settings_of(table: object) -> tuple[Settings, tuple[tuple[str, frozenset[str]], ...]]:
    if not isinstance(table, dict):
        raise SettingsError("expected a table")
    unknown = set(table) - {"select", "ignore", "severity", "strict", "per-file-ignores"}
    if unknown:
        raise SettingsError(f"unknown setting {sorted(unknown)[0]!r} (the settings: select, ignore, severity, "
                            "strict, per-file-ignores)")

    def codes(key: str) -> list[str] | None:
        value = table.get(key)
        if value is None:
            return None
        if not isinstance(value, list) or not all(isinstance(item, str) for item in value):
            raise SettingsError(f"{key}: expected a list of codes")
        return value

    severity = table.get("severity", {})
    if not isinstance(severity, dict):
        raise SettingsError("severity: expected a table of code = \"error\" or \"warning\"")
    strict = table.get("strict", False)
    if not isinstance(strict, bool):
        raise SettingsError("strict: expected true or false")
    per_file = table.get("per-file-ignores", {})
    if not isinstance(per_file, dict) or not all(
            isinstance(listed, list) and all(isinstance(code, str) for code in listed) for listed in per_file.values()):
        raise SettingsError('per-file-ignores: expected a table of "glob" = [codes]')
    return (Settings.of(select=codes("select"), ignore=codes("ignore") or (), severity=severity, strict=strict),
            tuple((pattern, _codes(ignored)) for pattern, ignored in per_file.items()))


# A suppression in a comment: `# corvane: ignore[CV202]` (codes or names)
# for the finding's line, `# corvane: ignore-file` (with `[CODES]`, those)
# for the whole file. Group 1 is "-file" for the second, group 2 the codes.
_SUPPRESSION = re.compile(r"#[^\r\n\x85\u2028\u2029]*?\bcorvane:\s*ignore(-file)?(?:\[([^\]\r\n]*)\])?")


def _yaml_line_starts(text: str) -> list[int]:
    """Where each line of `text` starts (code points; the first line's start
    is before a byte-order mark), split at YAML's line breaks as the
    findings' lines count them."""
    return _tools.line_starts(text)


def _yaml_lines(text: str) -> list[str]:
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
        return _code(name)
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
    lines = _yaml_lines(text)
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


# The fields of each kind of mapping, for the suggestion of a misspelled key.
_KNOWN_KEYS = {
    "section": tuple(field["name"] for field in _tools.section_fields),
    "server": tuple(field["name"] for field in _tools.server_fields),
    "reader": tuple(field["name"] for field in _tools.reader_fields),
}


# A raw finding of the core, as check_findings gives it.
_Raw = Mapping[str, Any]


@functools.lru_cache(maxsize=1024)
def _close_match(word: str, names: tuple[str, ...]) -> str | None:
    """The one name closest to `word`, if one is close enough to be a typo of it."""
    import difflib  # only an unknown key needs it

    matches = difflib.get_close_matches(word, names, n=1)
    return matches[0] if matches else None


def _where(raw: _Raw) -> str:
    place, owner = raw["place"], raw["owner"]
    if place == "reader":
        return f"reader {owner!r}"
    if place == "server":
        return f"{owner}.{_KNOWN_KEYS['section'][0]}"
    return str(owner)


def _code_and_message(raw: _Raw) -> tuple[str, str, str | None]:
    """A raw finding's code, message, and suggestion of a field for a typo."""
    kind = raw["kind"]
    if kind == "unknown_key":
        match = _close_match(raw["key"], _KNOWN_KEYS[raw["place"]])
        if match is not None:
            return "CV201", f"unknown key {raw['key']!r} in {_where(raw)}: did you mean {match!r}?", match
        return "CV202", f"unknown key {raw['key']!r} in {_where(raw)}", None
    if kind == "merge_key":
        if raw["merged"]:
            return "CV203", (f"merge keys are not applied: {_where(raw)} does not get {', '.join(raw['merged'])} "
                             f"from {raw['key']!r}"), None
        return "CV203", f"merge keys are not applied: {raw['key']!r} in {_where(raw)} gives it nothing", None
    if kind == "validation":
        return _RULE_CODES[raw["rule"]], raw["message"], None
    path = raw["path"]
    if kind == "missing_field" and len(path) == 2 and path[0] != MANIFEST_KEY and path[1] in _KNOWN_KEYS["section"]:
        # A block of anchors kept at the top level (`x-defaults: &d`), as
        # compose files keep them, is a section like any other key there.
        return _KIND_CODES[kind], (f"{raw['message']} (every top-level key is read as a section like "
                                   f"`{MANIFEST_KEY}`: move shared anchors under a key that a reader uses, or into "
                                   "the reader that uses them)"), None
    return _KIND_CODES[kind], raw["message"], None


def _findings(file: str, text: str, raw_findings: Iterable[_Raw], settings: Settings) -> list[Finding]:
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
    return _findings(filename, text, _tools.check_findings(text), settings or Settings())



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
            findings.extend(_findings(name, text, raw, file_settings))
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
