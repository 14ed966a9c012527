"""The ways `corvane-config check` prints its findings, one function per
format, each as its consumer reads it: compilers' and ruff's text forms,
JSON and JSON lines, GitHub's and Azure Pipelines' workflow commands,
GitLab's code quality report, JUnit XML, reviewdog's rdjson and SARIF."""

from __future__ import annotations

import json
import os
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import TextIO

from . import _tools
from .check import Finding, yaml_lines
from .rules import RULES
from .wording import plural

TOOL = "corvane-config"


@dataclass
class Report:
    """What a format may show beside the findings."""

    files: int = 0  # the files checked
    fixed: int | None = None  # the fixes made, with --fix
    quiet: bool = False  # no summary line
    colour: bool = False
    # File name -> its lines as the positions count them (None: unreadable),
    # filled as files are read again for their source lines.
    sources: dict[str, list[str] | None] = field(default_factory=dict)

    def lines_of(self, name: str) -> list[str] | None:
        if name not in self.sources:
            try:
                with open(name, encoding="utf-8") as stream:
                    self.sources[name] = yaml_lines(stream.read())
            except (OSError, UnicodeDecodeError):
                self.sources[name] = None
        return self.sources[name]

    def source_line(self, f: Finding) -> str | None:
        lines = None if f.line is None else self.lines_of(f.file)
        return None if lines is None or f.line is None or f.line > len(lines) else lines[f.line - 1]

    def style(self, text: str, codes: str) -> str:
        return f"\033[{codes}m{text}\033[0m" if self.colour else text


def _summary(findings: Sequence[Finding], report: Report, out: TextIO) -> None:
    if report.quiet:
        return
    errors = sum(f.severity == "error" for f in findings)
    line = f"{plural(errors, 'error')}, {plural(len(findings) - errors, 'warning')}; {plural(report.files, 'file')} checked"
    if report.fixed is not None:
        line += f"; {plural(report.fixed, 'fix', 'fixes')} made"
    print(line, file=out)


def _where(f: Finding) -> str:
    return f"{f.file}:" if f.line is None else f"{f.file}:{f.line}:{f.column}:"


_SEVERITY_COLOURS = {"error": "1;31", "warning": "1;35"}


def text(findings: Sequence[Finding], report: Report, out: TextIO) -> None:
    """As compilers print: the finding, its source line and carets under the
    key or value, then one summary line."""
    style = report.style
    for f in findings:
        print(f"{style(_where(f), '1')} {style(f.severity + ':', _SEVERITY_COLOURS[f.severity])} "
              f"{style(f.message, '1')} [{f.code}]", file=out)
        source = report.source_line(f)
        if source is None or f.column is None:
            continue
        # Tabs stay tabs, so that the carets line up under them.
        pad = "".join("\t" if ch == "\t" else " " for ch in source[: f.column - 1])
        width = f.end_column - f.column if f.end_line == f.line and f.end_column is not None else 1
        print(source, file=out)
        print(pad + style("^" * max(1, min(width, len(source) - f.column + 1)), "1;32"), file=out)
    _summary(findings, report, out)


def concise(findings: Sequence[Finding], report: Report, out: TextIO) -> None:
    """One line a finding, as ruff's concise format: FILE:LINE:COLUMN: CODE MESSAGE."""
    for f in findings:
        print(f"{_where(f)} {f.code} {f.message}", file=out)
    _summary(findings, report, out)


def grouped(findings: Sequence[Finding], report: Report, out: TextIO) -> None:
    """The findings under the name of their file, as ruff's grouped format."""
    by_file: dict[str, list[Finding]] = {}
    for f in findings:
        by_file.setdefault(f.file, []).append(f)
    for name, group in by_file.items():
        print(f"{name}:", file=out)
        for f in group:
            where = "" if f.line is None else f"{f.line}:{f.column} "
            print(f"  {where}{f.code} {f.message}", file=out)
        print(file=out)
    _summary(findings, report, out)


def pylint(findings: Sequence[Finding], report: Report, out: TextIO) -> None:
    """As pylint's parseable format: FILE:LINE: [CODE(name), ] MESSAGE."""
    for f in findings:
        print(f"{f.file}:{f.line or 1}: [{f.code}({f.rule.name}), ] {f.message}", file=out)


def as_json(f: Finding) -> dict:
    return {"code": f.code, "severity": f.severity, "file": f.file, "line": f.line, "column": f.column,
            "end_line": f.end_line, "end_column": f.end_column, "reader": f.reader,
            "field_path": list(f.field_path), "message": f.message, "library_text": f.library_text,
            "suggestion": f.suggestion}


def json_array(findings: Sequence[Finding], report: Report, out: TextIO) -> None:
    print(json.dumps([as_json(f) for f in findings], indent=2, ensure_ascii=False), file=out)


def json_lines(findings: Sequence[Finding], report: Report, out: TextIO) -> None:
    """One JSON object a line, as json's."""
    for f in findings:
        print(json.dumps(as_json(f), ensure_ascii=False), file=out)


# The workflow commands' escapes: of a message, and of a property's value.
_GITHUB_MESSAGE = str.maketrans({"%": "%25", "\r": "%0D", "\n": "%0A"})
_GITHUB_PROPERTY = str.maketrans({"%": "%25", "\r": "%0D", "\n": "%0A", ":": "%3A", ",": "%2C"})


def _github_escape(value: str, property_value: bool = False) -> str:
    return value.translate(_GITHUB_PROPERTY if property_value else _GITHUB_MESSAGE)


def github(findings: Sequence[Finding], report: Report, out: TextIO) -> None:
    """GitHub Actions' ::error and ::warning workflow commands."""
    for f in findings:
        properties = [f"file={_github_escape(f.file, True)}"]
        if f.line is not None:
            properties += [f"line={f.line}", f"col={f.column}", f"endLine={f.end_line}", f"endColumn={f.end_column}"]
        properties.append(f"title={_github_escape(f'{f.code} {f.rule.name}', True)}")
        print(f"::{f.severity} {','.join(properties)}::{_github_escape(f.message)}", file=out)


# Azure Pipelines' logging commands escape these; a property also ends at ';' and ']'.
_AZURE_MESSAGE = str.maketrans({"%": "%AZP25", "\r": "%AZP0D", "\n": "%AZP0A"})
_AZURE_PROPERTY = str.maketrans({"%": "%AZP25", "\r": "%AZP0D", "\n": "%AZP0A", ";": "%AZP3B", "]": "%AZP5D"})


def _azure_escape(value: str, property_value: bool = False) -> str:
    return value.translate(_AZURE_PROPERTY if property_value else _AZURE_MESSAGE)


def azure(findings: Sequence[Finding], report: Report, out: TextIO) -> None:
    """Azure Pipelines' ##vso[task.logissue] logging commands."""
    for f in findings:
        properties = [f"type={f.severity}", f"sourcepath={_azure_escape(f.file, True)}"]
        if f.line is not None:
            properties += [f"linenumber={f.line}", f"columnnumber={f.column}"]
        properties.append(f"code={f.code}")
        print(f"##vso[task.logissue {';'.join(properties)};]{_azure_escape(f.message)}", file=out)


def _fingerprints(findings: Sequence[Finding]) -> list[str]:
    """A stable fingerprint of each finding, for GitLab to tell one from
    another across runs: its code, file and message, and which of the same it is."""
    import hashlib

    seen: dict[tuple[str, str, str], int] = {}
    prints = []
    for f in findings:
        key = (f.code, f.file, f.message)
        seen[key] = seen.get(key, 0) + 1
        data = "\0".join((*key, str(seen[key]))).encode("utf-8", "surrogateescape")
        prints.append(hashlib.sha256(data).hexdigest())
    return prints


def gitlab(findings: Sequence[Finding], report: Report, out: TextIO) -> None:
    """GitLab's code quality report (the Code Climate issue subset GitLab reads)."""
    issues = []
    for f, fingerprint in zip(findings, _fingerprints(findings)):
        lines = {"begin": f.line or 1, "end": f.end_line or f.line or 1}
        issues.append({
            "type": "issue",
            "check_name": f.code,
            "description": f"{f.code} {f.message}",
            "categories": ["Bug Risk"],
            "severity": "major" if f.severity == "error" else "minor",
            "fingerprint": fingerprint,
            "location": {"path": f.file, "lines": lines},
        })
    print(json.dumps(issues, indent=2, ensure_ascii=False), file=out)


def junit(findings: Sequence[Finding], report: Report, out: TextIO) -> None:
    """JUnit XML as CI systems read it: a test suite per file, a failing
    test case per finding; one passing case when nothing is found."""
    import xml.etree.ElementTree as ElementTree

    by_file: dict[str, list[Finding]] = {}
    for f in findings:
        by_file.setdefault(f.file, []).append(f)
    root = ElementTree.Element("testsuites", name=TOOL, tests=str(max(1, len(findings))),
                               failures=str(len(findings)), errors="0")
    if not findings:
        suite = ElementTree.SubElement(root, "testsuite", name=TOOL, tests="1", failures="0", errors="0")
        ElementTree.SubElement(suite, "testcase", name="no problems found", classname=TOOL)
    for name, group in by_file.items():
        suite = ElementTree.SubElement(root, "testsuite", name=name, tests=str(len(group)),
                                       failures=str(len(group)), errors="0")
        for f in group:
            case = ElementTree.SubElement(suite, "testcase", name=f"{f.code} {f.rule.name}", classname=name)
            if f.line is not None:
                case.set("line", str(f.line))
            failure = ElementTree.SubElement(case, "failure", message=f.message, type=f.severity)
            failure.text = f"{_where(f)} {f.message}"
    ElementTree.indent(root)
    out.write('<?xml version="1.0" encoding="UTF-8"?>\n')
    out.write(ElementTree.tostring(root, encoding="unicode"))
    out.write("\n")


def _utf8_column(line: str | None, column: int | None) -> int | None:
    # reviewdog counts columns in UTF-8 bytes; the findings count characters.
    if column is None or line is None:
        return column
    return len(line[: column - 1].encode("utf-8", "surrogateescape")) + 1


def rdjson(findings: Sequence[Finding], report: Report, out: TextIO) -> None:
    """reviewdog's rdjson (a DiagnosticResult)."""
    diagnostics = []
    for f in findings:
        location: dict = {"path": f.file}
        if f.line is not None:
            lines = report.lines_of(f.file) or []
            start_line = lines[f.line - 1] if f.line <= len(lines) else None
            end_line = lines[f.end_line - 1] if f.end_line is not None and f.end_line <= len(lines) else None
            location["range"] = {
                "start": {"line": f.line, "column": _utf8_column(start_line, f.column)},
                "end": {"line": f.end_line or f.line, "column": _utf8_column(end_line, f.end_column)},
            }
        diagnostic = {"message": f.message, "location": location, "severity": f.severity.upper(),
                      "code": {"value": f.code}}
        if f.suggestion is not None and f.line is not None and f.rule.fix == "rename-key":
            diagnostic["suggestions"] = [{"range": location["range"], "text": f.suggestion}]
        diagnostics.append(diagnostic)
    print(json.dumps({"source": {"name": TOOL}, "diagnostics": diagnostics}, indent=2, ensure_ascii=False), file=out)


def _artifact_uri(name: str) -> str:
    # A relative path stays relative (to the directory the check ran in, as
    # code scanning takes it); an absolute one is a file URI.
    import urllib.parse

    uri = urllib.parse.quote(name.replace(os.sep, "/"))
    return "file://" + uri if name.startswith("/") else uri


def sarif_log(findings: Sequence[Finding]) -> dict:
    """The findings as a SARIF 2.1.0 log: one run, the rules with their help."""
    codes = list(RULES)
    rules = [{
        "id": rule.code,
        "name": rule.name,
        "shortDescription": {"text": rule.summary},
        "help": {"text": rule.help},
        "defaultConfiguration": {"level": rule.severity},
    } for rule in RULES.values()]
    results = []
    for f in findings:
        location: dict = {"artifactLocation": {"uri": _artifact_uri(f.file)}}
        if f.line is not None:
            location["region"] = {"startLine": f.line, "startColumn": f.column,
                                  "endLine": f.end_line, "endColumn": f.end_column}
        results.append({"ruleId": f.code, "ruleIndex": codes.index(f.code), "level": f.severity,
                        "message": {"text": f.message}, "locations": [{"physicalLocation": location}]})
    return {
        "$schema": "https://json.schemastore.org/sarif-2.1.0.json",
        "version": "2.1.0",
        "runs": [{
            "tool": {"driver": {"name": TOOL, "version": _tools.version, "rules": rules}},
            # Columns count characters, as the findings do.
            "columnKind": "unicodeCodePoints",
            "results": results,
        }],
    }


def sarif(findings: Sequence[Finding], report: Report, out: TextIO) -> None:
    print(json.dumps(sarif_log(findings), indent=2, ensure_ascii=False), file=out)


# Each format by its name on the command line; "full" is ruff's name for the text one.
FORMATS: dict[str, Callable[[Sequence[Finding], Report, TextIO], None]] = {
    "text": text,
    "full": text,
    "concise": concise,
    "grouped": grouped,
    "json": json_array,
    "json-lines": json_lines,
    "github": github,
    "gitlab": gitlab,
    "azure": azure,
    "junit": junit,
    "pylint": pylint,
    "rdjson": rdjson,
    "sarif": sarif,
}
