"""The tools of corvane manifests, for Python code: the check, every problem
of a manifest as a frozen `Finding` with its stable code, severity and
position; and the edits of a manifest in place, which keep its comments and
layout. The command-line tool `corvane-config` and its language server are
built on the same calls.

    from corvane_config_tools import check_file, load_settings

    for finding in check_file("deploy/prod.yaml", load_settings("deploy/prod.yaml")):
        print(finding.line, finding.code, finding.message)

    from corvane_config_tools import edit

    edit.set_fields("deploy/prod.yaml", "chat", {"log_level": "DEBUG"})
"""

from __future__ import annotations

import importlib

# As typing.TYPE_CHECKING, without importing typing at the start of the tool.
TYPE_CHECKING = False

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
    "edit",
    "fill_in_value",
    "ignore_lines",
    "is_manifest_text",
    "load_settings",
]

if TYPE_CHECKING:
    from . import edit
    from .check import Finding, check_file, check_paths, check_text, fill_in_value, ignore_lines, is_manifest_text
    from .rules import RULES, Rule, Severity
    from .settings import Settings, SettingsError, load_settings

# Where each name lives: the package imports a module when one of its names
# is first asked for, so that a command that needs none of them (the
# tool's --version) starts without them.
_HOMES = {
    "Finding": "check", "check_file": "check", "check_paths": "check", "check_text": "check",
    "fill_in_value": "check", "ignore_lines": "check", "is_manifest_text": "check",
    "RULES": "rules", "Rule": "rules", "Severity": "rules",
    "Settings": "settings", "SettingsError": "settings", "load_settings": "settings",
}


def __getattr__(name: str) -> object:
    if name == "edit":
        return importlib.import_module(".edit", __name__)
    if name in _HOMES:
        value = getattr(importlib.import_module(f".{_HOMES[name]}", __name__), name)
        globals()[name] = value
        return value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted(__all__)
