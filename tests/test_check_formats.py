"""The output formats of `corvane-config check` beside text, JSON, GitHub and
SARIF: each as its consumer reads it, with the same findings as JSON's."""

import json
import os
import subprocess
import sys
import xml.etree.ElementTree as ElementTree
from pathlib import Path

import jsonschema
import pytest
from manifests import READERS_HEAD

SCRIPT = Path(sys.executable).parent / "corvane-config"

# A misspelled key with a character beyond ASCII before it, a wrong device,
# and a file that cannot be read.
TEXT = READERS_HEAD + "    r1: {model_name: é, device: gpu, consumer_group: g, colour: red}\n"
LINE = READERS_HEAD.count("\n") + 1


def check(*args, env=None, cwd):
    return subprocess.run([str(SCRIPT), "check", *args, "m.yaml", "missing.yaml"], capture_output=True, text=True,
                          cwd=cwd, env=env)


@pytest.fixture
def run(tmp_path):
    (tmp_path / "m.yaml").write_text(TEXT, encoding="utf-8")

    def run_format(name, env=None):
        result = check("--format", name, cwd=tmp_path, env=env)
        assert (result.returncode, result.stderr) == (1, ""), result.stderr
        return result.stdout

    return run_format


DEVICE = "device must be either 'cpu' or 'cuda' for local models, or 'api' for api-based models"
UNKNOWN = "unknown key 'colour' in reader 'r1'"
MISSING = "cannot read the file: No such file or directory"


@pytest.mark.parametrize("name, expected", [
    ("concise", f"m.yaml:{LINE}:33: CV301 {DEVICE}\nm.yaml:{LINE}:57: CV202 {UNKNOWN}\nmissing.yaml: CV401 {MISSING}\n"
                "2 errors, 1 warning; 2 files checked\n"),
    ("grouped", f"m.yaml:\n  {LINE}:33 CV301 {DEVICE}\n  {LINE}:57 CV202 {UNKNOWN}\n\nmissing.yaml:\n  CV401 {MISSING}\n\n"
                "2 errors, 1 warning; 2 files checked\n"),
    ("pylint", f"m.yaml:{LINE}: [CV301(device), ] {DEVICE}\nm.yaml:{LINE}: [CV202(unknown-key), ] {UNKNOWN}\n"
               f"missing.yaml:1: [CV401(unreadable-file), ] {MISSING}\n"),
    ("azure", f"##vso[task.logissue type=error;sourcepath=m.yaml;linenumber={LINE};columnnumber=33;code=CV301;]"
              f"{DEVICE}\n##vso[task.logissue type=warning;sourcepath=m.yaml;linenumber={LINE};columnnumber=57;"
              f"code=CV202;]{UNKNOWN}\n##vso[task.logissue type=error;sourcepath=missing.yaml;code=CV401;]{MISSING}\n"),
])
def test_the_line_formats(run, name, expected):
    assert run(name) == expected


def test_json_lines_are_the_json_findings_one_a_line(run):
    assert [json.loads(line) for line in run("json-lines").splitlines()] == json.loads(run("json"))


# What GitLab reads of a code quality report (its documented fields).
GITLAB_SCHEMA = {
    "type": "array",
    "items": {
        "type": "object",
        "required": ["description", "check_name", "fingerprint", "severity", "location"],
        "properties": {
            "description": {"type": "string"},
            "check_name": {"type": "string"},
            "fingerprint": {"type": "string", "minLength": 1},
            "severity": {"enum": ["info", "minor", "major", "critical", "blocker"]},
            "location": {
                "type": "object",
                "required": ["path", "lines"],
                "properties": {"path": {"type": "string"},
                               "lines": {"type": "object", "required": ["begin"],
                                         "properties": {"begin": {"type": "integer", "minimum": 1}}}},
            },
        },
    },
}


def test_gitlab_code_quality(run):
    report = json.loads(run("gitlab"))
    jsonschema.Draft7Validator(GITLAB_SCHEMA).validate(report)
    assert [(i["check_name"], i["severity"], i["location"]["path"], i["location"]["lines"]["begin"])
            for i in report] == [("CV301", "major", "m.yaml", LINE), ("CV202", "minor", "m.yaml", LINE),
                                 ("CV401", "major", "missing.yaml", 1)]
    # Fingerprints tell the findings apart, and stay from run to run.
    assert len({i["fingerprint"] for i in report}) == 3
    assert [i["fingerprint"] for i in json.loads(run("gitlab"))] == [i["fingerprint"] for i in report]


def test_junit_xml(run, tmp_path):
    root = ElementTree.fromstring(run("junit"))
    assert (root.tag, root.get("tests"), root.get("failures")) == ("testsuites", "3", "3")
    suites = {suite.get("name"): suite for suite in root.iter("testsuite")}
    assert list(suites) == ["m.yaml", "missing.yaml"]
    cases = [(case.get("name"), case.get("line"), case.find("failure").get("message"))
             for case in suites["m.yaml"].iter("testcase")]
    assert cases == [("CV301 device", str(LINE), DEVICE), ("CV202 unknown-key", str(LINE), UNKNOWN)]
    # Nothing found is one passing case, as CI systems show a clean run.
    (tmp_path / "clean.yaml").write_text(READERS_HEAD + "    r1: {model_name: m, device: cpu, consumer_group: g}\n",
                                         encoding="utf-8")
    clean = subprocess.run([str(SCRIPT), "check", "--format", "junit", "clean.yaml"], capture_output=True, text=True,
                           cwd=tmp_path)
    root = ElementTree.fromstring(clean.stdout)
    assert [(case.get("name"), case.find("failure")) for case in root.iter("testcase")] == [("no problems found", None)]


# reviewdog's rdjson, as its DiagnosticResult documents it.
RDJSON_SCHEMA = {
    "type": "object",
    "required": ["diagnostics"],
    "properties": {
        "source": {"type": "object", "required": ["name"]},
        "diagnostics": {"type": "array", "items": {
            "type": "object",
            "required": ["message", "location"],
            "properties": {
                "severity": {"enum": ["UNKNOWN_SEVERITY", "ERROR", "WARNING", "INFO"]},
                "code": {"type": "object", "required": ["value"]},
                "location": {"type": "object", "required": ["path"], "properties": {"range": {
                    "type": "object", "required": ["start"],
                    "properties": {"start": {"$ref": "#/$defs/position"}, "end": {"$ref": "#/$defs/position"}}}}},
            },
        }},
    },
    "$defs": {"position": {"type": "object", "required": ["line"],
                           "properties": {"line": {"type": "integer", "minimum": 1},
                                          "column": {"type": "integer", "minimum": 1}}}},
}


def test_rdjson_counts_columns_in_utf8_bytes(run):
    result = json.loads(run("rdjson"))
    jsonschema.Draft202012Validator(RDJSON_SCHEMA).validate(result)
    device, colour, missing = result["diagnostics"]
    # `é` before them is two bytes of UTF-8: one column more than characters.
    assert device["location"]["range"]["start"] == {"line": LINE, "column": 34}
    assert (colour["severity"], colour["code"]) == ("WARNING", {"value": "CV202"})
    assert missing == {"message": MISSING, "location": {"path": "missing.yaml"}, "severity": "ERROR",
                       "code": {"value": "CV401"}}


def test_the_format_from_the_environment(run, tmp_path):
    env = {**os.environ, "CORVANE_CONFIG_OUTPUT_FORMAT": "concise"}
    assert run("concise") == check(cwd=tmp_path, env=env).stdout
    # The command line wins.
    assert json.loads(check("--output-format", "json", cwd=tmp_path, env=env).stdout)
    wrong = check(cwd=tmp_path, env={**os.environ, "CORVANE_CONFIG_OUTPUT_FORMAT": "xml"})
    assert (wrong.returncode, wrong.stdout) == (2, "")
    assert wrong.stderr.startswith("corvane-config: CORVANE_CONFIG_OUTPUT_FORMAT='xml' names no format (the formats: text,")
