"""The check's settings: which codes are reported and how severe they are,
from the arguments of a call or from the nearest settings file."""

from __future__ import annotations

import os
from collections.abc import Iterable, Mapping
from dataclasses import dataclass, field, replace
from pathlib import Path

from .rules import BY_NAME, RULES, Severity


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
            severities.update(dict.fromkeys(code_of(name), level))
        return cls(
            select=None if select is None else codes_of(select),
            ignore=codes_of(ignore),
            severity=severities,
            strict=bool(strict),
        )

    def merged(self, *, select: Iterable[str] | None = None, ignore: Iterable[str] = (),
               strict: bool = False) -> Settings:
        """These settings with those of a command line on top: its selection
        replaces theirs, its ignored codes add to theirs."""
        return replace(
            self,
            select=self.select if select is None else codes_of(select),
            ignore=self.ignore | codes_of(ignore),
            strict=self.strict or strict,
        )

    def severity_of(self, code: str) -> Severity:
        level = self.severity.get(code, RULES[code].severity)
        return "error" if self.strict else level

    def reports(self, code: str) -> bool:
        return code not in self.ignore and (self.select is None or code in self.select)


def codes_of(names: Iterable[str]) -> frozenset[str]:
    if isinstance(names, str):
        raise SettingsError(f"expected a list of codes, not the text {names!r}")
    return frozenset(code for name in names for code in code_of(name))


def code_of(name: str) -> frozenset[str]:
    """The codes a selector names: a code, a code's name, the first
    characters of codes (`CV1` for CV101 to CV199, as ruff selects), or
    `ALL`."""
    if name in BY_NAME:
        return frozenset((BY_NAME[name],))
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
class SettingsSource:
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


def read_settings_file(path: Path) -> SettingsSource | None:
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
        settings, per_file = settings_of(table)
    except SettingsError as error:
        raise SettingsError(f"{where}: {error}") from None
    return SettingsSource(path.absolute(), settings, per_file)


def nearest_settings(directory: Path) -> SettingsSource | None:
    for here in (directory, *directory.parents):
        for name in SETTINGS_FILES:
            found = read_settings_file(here / name)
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
        source = read_settings_file(Path(config))
        if source is None:
            raise SettingsError(f"{config}: no settings there (a pyproject.toml needs a [tool.corvane-config] table)")
    else:
        source = nearest_settings(here if file is None else here.parent)
    return Settings() if source is None else source.for_file(file)


def settings_of(table: object) -> tuple[Settings, tuple[tuple[str, frozenset[str]], ...]]:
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
            tuple((pattern, codes_of(ignored)) for pattern, ignored in per_file.items()))
