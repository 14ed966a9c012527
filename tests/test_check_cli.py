"""`corvane-config check`: its inputs, settings, output formats and exit
status, driven as a subprocess on real files. What the check finds in a
manifest is the check API's; here, the command line's layer over it."""

import json
import os
import re
import subprocess
import sys
from pathlib import Path

import jsonschema
import pytest
from manifests import READERS_HEAD

import corvane_config_tools as check_api

SCRIPT = Path(sys.executable).parent / "corvane-config"
ROOT = Path(__file__).parent.parent
SARIF_SCHEMA = json.loads((Path(__file__).parent / "data" / "sarif-schema-2.1.0.json").read_text(encoding="utf-8"))


CLEAN = READERS_HEAD + "    r1: {model_name: m, device: cuda, consumer_group: g}\n"
# One error (a reader that fails validation) and one warning (a key like no field).
WRONG_DEVICE = READERS_HEAD + "    r1: {model_name: m, device: gpu, consumer_group: g}\n"
UNKNOWN_KEY = READERS_HEAD + "    r1: {model_name: m, device: cuda, consumer_group: g, colour: red}\n"
READER_LINE = READERS_HEAD.count("\n") + 1


def cli(*args, cwd=None, input=None, env=None):
    """Runs the installed corvane-config script's check."""
    return subprocess.run([str(SCRIPT), "check", *args], capture_output=True, text=True, cwd=cwd, input=input,
                          env=env)


def findings_of(*args, **kwargs):
    """The exit status and the findings of `check --format json`."""
    result = cli("--format", "json", *args, **kwargs)
    assert result.stderr == ""
    return result.returncode, json.loads(result.stdout)


def codes_of(*args, **kwargs):
    status, findings = findings_of(*args, **kwargs)
    return status, [(f["file"], f["code"], f["severity"]) for f in findings]


def summary(errors, warnings, files):
    def plural(count, word):
        return f"{count} {word}{'' if count == 1 else 's'}"

    return f"{plural(errors, 'error')}, {plural(warnings, 'warning')}; {plural(files, 'file')} checked\n"


# ---- exit status and settings ----------------------------------------------


@pytest.mark.parametrize(
    "text, args, status",
    [
        (CLEAN, [], 0),
        (CLEAN, ["--strict"], 0),
        (UNKNOWN_KEY, [], 0),                                  # a warning alone passes
        (UNKNOWN_KEY, ["--strict"], 1),                        # ... unless strict
        (WRONG_DEVICE, [], 1),
        (WRONG_DEVICE, ["--ignore", "device"], 0),             # by name
        (WRONG_DEVICE, ["--ignore", "CV202,CV301"], 0),        # by codes
        (WRONG_DEVICE, ["--select", "CV202"], 0),
        (UNKNOWN_KEY, ["--strict", "--select", "CV301"], 0),
        (WRONG_DEVICE, ["--select", "CV3"], 1),                # the first characters of codes
        (WRONG_DEVICE, ["--select", "CV1,CV2"], 0),
        (CLEAN, ["--select", "CV999"], 2),                     # no such code
        (CLEAN, ["--ignore", "no-such-rule"], 2),
        (CLEAN, ["--format", "xml"], 2),
    ],
)
def test_exit_status(manifest, text, args, status):
    result = cli(*args, manifest(text))
    assert result.returncode == status
    if status == 2:
        assert result.stdout == "" and "corvane-config check: error: argument" in result.stderr


@pytest.mark.parametrize(
    "table, args, expected",
    [
        ('ignore = ["unknown-key"]', [], []),
        ('ignore = ["unknown-key"]', ["--select", "CV202"], []),      # the command line adds to ignore
        ('select = ["CV301"]', ["--select", "CV202"], [("CV202", "warning")]),  # and replaces select
        ('severity = { CV202 = "error" }', [], [("CV202", "error")]),
        ('select = ["CV1", "CV2"]', [], [("CV202", "warning")]),
        ('ignore = ["CV2"]', [], []),
        ("strict = true", [], [("CV202", "error")]),
        ("", [], [("CV202", "warning")]),
    ],
)
def test_settings_from_the_nearest_pyproject(tmp_path, table, args, expected):
    (tmp_path / "pyproject.toml").write_text(f"[tool.corvane-config]\n{table}\n", encoding="utf-8")
    # A pyproject.toml without the table is passed by.
    (tmp_path / "deploy").mkdir()
    (tmp_path / "deploy" / "pyproject.toml").write_text("[tool.other]\nx = 1\n", encoding="utf-8")
    path = tmp_path / "deploy" / "m.yaml"
    path.write_text(UNKNOWN_KEY, encoding="utf-8")
    status, findings = codes_of(*args, "deploy/m.yaml", cwd=tmp_path)
    assert [(code, severity) for _, code, severity in findings] == expected
    assert status == (1 if ("CV202", "error") in expected else 0)


def test_settings_from_config_and_per_file_ignores(tmp_path):
    (tmp_path / "corvane-config.toml").write_text('per-file-ignores = { "staging/*" = ["unknown-key"] }\n',
                                                  encoding="utf-8")
    (tmp_path / "team.toml").write_text("strict = true\n", encoding="utf-8")
    for name in ("staging", "prod"):
        (tmp_path / name).mkdir()
        (tmp_path / name / "m.yaml").write_text(UNKNOWN_KEY, encoding="utf-8")
    assert codes_of("staging", "prod", cwd=tmp_path) == (0, [("prod/m.yaml", "CV202", "warning")])
    assert codes_of("--config", "team.toml", "staging", "prod", cwd=tmp_path) == (
        1, [("staging/m.yaml", "CV202", "error"), ("prod/m.yaml", "CV202", "error")])
    result = cli("--config", "missing.toml", "prod", cwd=tmp_path)
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr == ("corvane-config: missing.toml: no settings there (a pyproject.toml needs a "
                             "[tool.corvane-config] table)\n")


def test_each_file_has_its_own_settings(tmp_path):
    for name, table in (("strict", "strict = true"), ("lenient", 'ignore = ["CV202"]'), ("plain", None)):
        (tmp_path / name).mkdir()
        if table:
            (tmp_path / name / "pyproject.toml").write_text(f"[tool.corvane-config]\n{table}\n", encoding="utf-8")
        (tmp_path / name / "m.yaml").write_text(UNKNOWN_KEY, encoding="utf-8")
    assert codes_of("strict", "lenient/m.yaml", "plain", cwd=tmp_path) == (
        1, [("strict/m.yaml", "CV202", "error"), ("plain/m.yaml", "CV202", "warning")])


@pytest.mark.parametrize(
    "table, message",
    [
        ('select = ["CV999"]', "no finding code is named 'CV999'"),
        ("strict = 1", "strict: expected true or false"),
        ("[tool.corvane-config", "Expected ']'"),
    ],
)
def test_bad_settings_are_a_usage_error(tmp_path, table, message):
    header = "" if table.startswith("[") else "[tool.corvane-config]\n"
    (tmp_path / "pyproject.toml").write_text(header + table + "\n", encoding="utf-8")
    (tmp_path / "m.yaml").write_text(CLEAN, encoding="utf-8")
    result = cli("m.yaml", cwd=tmp_path)
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr.startswith(f"corvane-config: {tmp_path / 'pyproject.toml'}: ")
    assert message in result.stderr


def test_suppression_comment_silences_one_code_on_its_line(manifest):
    path = manifest(READERS_HEAD + "    r1: {model_name: m, device: gpu, consumer_group: g, x: 1}"
                    "  # corvane: ignore[unknown-key]\n"
                    "    r2: {model_name: m, device: cuda, consumer_group: g, y: 1}\n")
    assert codes_of(path) == (1, [(path, "CV301", "error"), (path, "CV202", "warning")])


# ---- inputs -----------------------------------------------------------------


def test_a_directory_is_searched_for_manifests(tmp_path):
    tree = {
        "a.yaml": CLEAN,
        "b.yml": WRONG_DEVICE,
        "notes.yaml": "title: not a manifest\n",      # skipped: no corvane key
        "readme.txt": WRONG_DEVICE,                     # not YAML
        ".hidden/c.yaml": WRONG_DEVICE,                 # hidden directories are left out
        "sub/z.yaml": UNKNOWN_KEY,
        "sub/a.yaml": "corvane: [\n",                   # a manifest that is not even YAML
    }
    for name, text in tree.items():
        (tmp_path / name).parent.mkdir(exist_ok=True)
        (tmp_path / name).write_text(text, encoding="utf-8")
    (tmp_path / "dangling.yaml").symlink_to("nowhere")
    status, findings = findings_of(".", cwd=tmp_path)
    assert status == 1
    assert [(f["file"], f["code"]) for f in findings if f["code"] in ("CV401", "CV301", "CV202")] == [
        ("./b.yml", "CV301"), ("./dangling.yaml", "CV401"), ("./sub/z.yaml", "CV202")]
    assert {f["file"] for f in findings} == {"./b.yml", "./dangling.yaml", "./sub/a.yaml", "./sub/z.yaml"}
    result = cli(".", cwd=tmp_path)
    # a.yaml, b.yml, dangling.yaml, sub/a.yaml, sub/z.yaml
    assert result.stdout.endswith(summary(3, 1, 5)[-len("5 files checked\n"):])


def test_a_directory_without_manifests_is_a_finding(tmp_path):
    (tmp_path / "empty").mkdir()
    (tmp_path / "other").mkdir()
    (tmp_path / "other" / "ci.yml").write_text("jobs: {}\n", encoding="utf-8")
    result = cli("empty", "other", cwd=tmp_path)
    assert (result.returncode, result.stdout) == (0, (
        "empty: warning: no manifest here: it holds no YAML file [CV403]\n"
        "other: warning: no manifest here: none of its 1 YAML files has a top-level `corvane` key [CV403]\n"
        + summary(0, 2, 0)))
    assert cli("--strict", "empty", cwd=tmp_path).returncode == 1


def test_a_file_named_is_always_checked_unless_manifests_only(manifest):
    other = manifest("jobs: {}\n", "ci.yml")
    wrong = manifest(WRONG_DEVICE)
    # Named, it is checked: it has no corvane section.
    status, findings = codes_of(other, wrong)
    assert status == 1
    assert (other, "CV002", "error") in findings and findings[-1] == (wrong, "CV301", "error")
    assert codes_of("--manifests-only", other, wrong) == (1, [(wrong, "CV301", "error")])
    result = cli("--manifests-only", other)
    assert (result.returncode, result.stdout) == (0, summary(0, 0, 0))


def test_unreadable_files_are_findings_and_the_run_goes_on(tmp_path):
    (tmp_path / "dir.yaml").mkdir()
    (tmp_path / "latin1.yaml").write_bytes(b"corvane: {} # \xe9\n")
    (tmp_path / "good.yaml").write_text(CLEAN, encoding="utf-8")
    result = cli("missing.yaml", "latin1.yaml", "good.yaml", cwd=tmp_path)
    assert (result.returncode, result.stderr, result.stdout) == (1, "", (
        "missing.yaml: error: cannot read the file: No such file or directory [CV401]\n"
        "latin1.yaml: error: the file is not UTF-8 text (byte 15 is not UTF-8) [CV401]\n"
        + summary(2, 0, 3)))
    # An empty directory named dir.yaml is a directory.
    assert codes_of("dir.yaml", cwd=tmp_path) == (0, [("dir.yaml", "CV403", "warning")])


def test_a_name_that_is_not_utf8_is_a_finding(tmp_path):
    (tmp_path / os.fsdecode(b"m\xff.yaml")).write_text(WRONG_DEVICE, encoding="utf-8")
    (tmp_path / "deploy").mkdir()
    (tmp_path / "deploy" / os.fsdecode(b"\xe9t\xe9.yaml")).write_text(CLEAN, encoding="utf-8")
    result = subprocess.run([str(SCRIPT), "check", "--format", "json", b"m\xff.yaml", "deploy"],
                            capture_output=True, cwd=tmp_path)
    assert (result.returncode, result.stderr) == (1, b"")
    findings = json.loads(result.stdout)
    assert [(f["file"], f["code"]) for f in findings] == [
        ("m\\xff.yaml", "CV402"), ("m\\xff.yaml", "CV301"), ("deploy/\\xe9t\\xe9.yaml", "CV402")]
    assert findings[0]["message"] == "the file name is not UTF-8; it is shown with \\x escapes"


def test_standard_input(tmp_path):
    (tmp_path / "deploy").mkdir()
    (tmp_path / "deploy" / "pyproject.toml").write_text('[tool.corvane-config]\nstrict = true\n', encoding="utf-8")
    # The name is the one findings carry, and finds the settings.
    assert codes_of("--stdin-filename", "deploy/prod.yaml", "-", input=UNKNOWN_KEY, cwd=tmp_path) == (
        1, [("deploy/prod.yaml", "CV202", "error")])
    assert codes_of("-", input=UNKNOWN_KEY, cwd=tmp_path) == (0, [("<stdin>", "CV202", "warning")])
    result = cli("--stdin-filename", "deploy/prod.yaml", "-", input=WRONG_DEVICE, cwd=tmp_path)
    assert result.stdout.startswith(f"deploy/prod.yaml:{READER_LINE}:")
    assert result.stdout.splitlines()[1] == WRONG_DEVICE.splitlines()[-1]
    result = subprocess.run([str(SCRIPT), "check", "-"], input=b"corvane: \xff\n", capture_output=True)
    assert (result.returncode, result.stdout.decode()) == (
        1, "<stdin>: error: standard input is not UTF-8 text [CV401]\n" + summary(1, 0, 1))


# ---- formats ----------------------------------------------------------------

# A manifest with a finding on every kind of line: a misspelled key, a wrong
# value, a reader that fails validation, a key like no field.
PROBLEMS = READERS_HEAD + """\
    r1:
      model_name: m
      device: gpu
      consumer_group: g
      max_bach_size: 8
    r2: {model_name: m, device: cpu, consumer_group: g, colour: red}
"""


def test_formats_carry_the_same_findings(manifest):
    path = manifest(PROBLEMS)
    status, findings = findings_of(path)
    assert status == 1 and {f["code"] for f in findings} >= {"CV201", "CV202"}
    api = check_api.check_file(path, check_api.load_settings(path))
    assert findings == [{
        "code": f.code, "severity": f.severity, "file": f.file, "line": f.line, "column": f.column,
        "end_line": f.end_line, "end_column": f.end_column, "reader": f.reader, "field_path": list(f.field_path),
        "message": f.message, "library_text": f.library_text, "suggestion": f.suggestion,
    } for f in api]

    text = cli(path).stdout.splitlines()
    heads = [line for line in text if line.startswith(path)]
    assert heads == [f"{path}:{f['line']}:{f['column']}: {f['severity']}: {f['message']} [{f['code']}]"
                     for f in findings]
    lines = PROBLEMS.splitlines()
    for f in findings:
        at = text.index(f"{path}:{f['line']}:{f['column']}: {f['severity']}: {f['message']} [{f['code']}]")
        width = f["end_column"] - f["column"] if f["end_line"] == f["line"] else 1
        assert text[at + 1: at + 3] == [lines[f["line"] - 1], " " * (f["column"] - 1) + "^" * max(width, 1)]
    assert text[-1] == summary(sum(f["severity"] == "error" for f in findings),
                               sum(f["severity"] == "warning" for f in findings), 1).rstrip("\n")

    github = cli("--format", "github", path).stdout.splitlines()
    assert github == [
        f"::{f['severity']} file={path},line={f['line']},col={f['column']},endLine={f['end_line']},"
        f"endColumn={f['end_column']},title={f['code']} {check_api.RULES[f['code']].name}::{f['message']}"
        for f in findings]

    sarif = json.loads(cli("--format", "sarif", path).stdout)
    run = sarif["runs"][0]
    assert [(r["ruleId"], r["level"], r["message"]["text"], r["locations"][0]["physicalLocation"]) for r in
            run["results"]] == [
        (f["code"], f["severity"], f["message"], {
            "artifactLocation": {"uri": "file://" + path},
            "region": {"startLine": f["line"], "startColumn": f["column"], "endLine": f["end_line"],
                       "endColumn": f["end_column"]}})
        for f in findings]


def test_carets_run_across_the_key_or_value(manifest):
    path = manifest(PROBLEMS)
    text = cli(path).stdout
    # The misspelled key, underlined whole.
    assert "      max_bach_size: 8\n      ^^^^^^^^^^^^^\n" in text


def test_sarif_is_valid_and_carries_the_rules(manifest, tmp_path):
    (tmp_path / "empty").mkdir()
    result = cli("--format", "sarif", manifest(PROBLEMS), manifest("corvane: [\n", "broken.yaml"), "missing.yaml",
                 str(tmp_path / "empty"), cwd=tmp_path)
    assert result.returncode == 1
    log = json.loads(result.stdout)
    jsonschema.Draft4Validator(SARIF_SCHEMA).validate(log)
    driver = log["runs"][0]["tool"]["driver"]
    assert (driver["name"], driver["version"]) == ("corvane-config", check_api_version())
    assert [(r["id"], r["name"], r["shortDescription"]["text"], r["help"]["text"],
             r["defaultConfiguration"]["level"]) for r in driver["rules"]] == [
        (rule.code, rule.name, rule.summary, rule.help, rule.severity) for rule in check_api.RULES.values()]
    results = log["runs"][0]["results"]
    assert all(driver["rules"][r["ruleIndex"]]["id"] == r["ruleId"] for r in results)
    # A file-level finding has a location without a region; relative paths stay relative.
    assert {"ruleId": "CV401", "ruleIndex": list(check_api.RULES).index("CV401"), "level": "error",
            "message": {"text": "cannot read the file: No such file or directory"},
            "locations": [{"physicalLocation": {"artifactLocation": {"uri": "missing.yaml"}}}]} in results
    # A clean run is a valid log without results.
    clean = json.loads(cli("--format", "sarif", manifest(CLEAN, "clean.yaml")).stdout)
    jsonschema.Draft4Validator(SARIF_SCHEMA).validate(clean)
    assert clean["runs"][0]["results"] == []


def check_api_version():
    from importlib import metadata

    return metadata.version("corvane-config")


def test_github_escapes_properties_and_messages(manifest):
    path = manifest(UNKNOWN_KEY, "a:b,c%.yaml")
    escaped = path.replace("%", "%25").replace(":", "%3A").replace(",", "%2C")
    result = cli("--format", "github", path, "missing.yaml")
    lines = result.stdout.splitlines()
    assert lines[0].startswith(f"::warning file={escaped},line={READER_LINE},")
    assert lines[-1] == ("::error file=missing.yaml,title=CV401 unreadable-file::"
                         "cannot read the file: No such file or directory")


def test_azure_escapes_properties(manifest):
    path = manifest(UNKNOWN_KEY, "a;b]c%.yaml")
    escaped = path.replace("%", "%AZP25").replace(";", "%AZP3B").replace("]", "%AZP5D")
    lines = cli("--format", "azure", path).stdout.splitlines()
    assert lines[0].startswith(f"##vso[task.logissue type=warning;sourcepath={escaped};linenumber={READER_LINE};")


def test_clean_output_of_every_format(manifest):
    path = manifest(CLEAN)
    assert cli(path).stdout == summary(0, 0, 1)
    assert cli("--format", "github", path).stdout == ""
    assert cli("--format", "json", path).stdout == "[]\n"


def run_on_terminal(args, env):
    """Runs the check with its standard output on a pseudo-terminal; gives its output."""
    import pty

    primary, secondary = pty.openpty()
    try:
        process = subprocess.Popen([str(SCRIPT), "check", *args], stdout=secondary, stderr=subprocess.PIPE,
                                   env=env)
        os.close(secondary)
        chunks = []
        while True:
            try:
                chunk = os.read(primary, 4096)
            except OSError:  # the terminal closes with the process
                break
            if not chunk:
                break
            chunks.append(chunk)
        process.wait()
    finally:
        os.close(primary)
    return b"".join(chunks).decode().replace("\r\n", "\n")


@pytest.mark.parametrize(
    "terminal, no_color, force_color, coloured",
    [
        (True, None, None, True),
        (True, "1", None, False),
        (True, "", None, True),       # an empty NO_COLOR is no wish
        (False, None, None, False),
        (False, None, "1", True),
        (False, None, "", False),
        (False, "1", "1", False),     # NO_COLOR wins
        (True, "1", "1", False),
    ],
)
def test_colour(manifest, terminal, no_color, force_color, coloured):
    path = manifest(UNKNOWN_KEY)
    env = {k: v for k, v in os.environ.items() if k not in ("NO_COLOR", "FORCE_COLOR")}
    for name, value in (("NO_COLOR", no_color), ("FORCE_COLOR", force_color)):
        if value is not None:
            env[name] = value
    output = run_on_terminal([path], env) if terminal else cli(path, env=env).stdout
    finding = check_api.check_file(path)[0]
    where = f"{path}:{finding.line}:{finding.column}:"
    if coloured:
        assert output.startswith(
            f"\033[1m{where}\033[0m \033[1;35mwarning:\033[0m \033[1m{finding.message}\033[0m [CV202]\n")
        assert "\033[1;32m^" in output
    else:
        assert output.startswith(f"{where} warning: {finding.message} [CV202]\n")
        assert "\033" not in output
    # Only text is ever coloured.
    assert "\033" not in cli("--format", "json", path, env={**env, "FORCE_COLOR": "1"}).stdout


def test_help_says_what_check_does():
    result = subprocess.run([str(SCRIPT), "check", "--help"], capture_output=True, text=True)
    assert result.returncode == 0
    text = re.sub(r"\s+", " ", result.stdout)
    formats = "text, full, concise, grouped, json, json-lines, github, gitlab, azure, junit, pylint, rdjson, sarif"
    # (Python 3.12's argparse shows "--format FORMAT, --output-format FORMAT", 3.13's the metavar once.)
    for part in ("--output-format FORMAT", formats, "CORVANE_CONFIG_OUTPUT_FORMAT", "--stdin-filename NAME", "--manifests-only",
                 "[tool.corvane-config]", "# corvane: ignore[CODE]", "FORCE_COLOR", "NO_COLOR", "SARIF 2.1.0"):
        assert part in text


# ---- the documentation ---------------------------------------------------------


def test_the_codes_table_is_the_rules():
    readme = (ROOT / "docs" / "codes.md").read_text(encoding="utf-8")
    table = readme[readme.index("| Code | Name | Severity | Meaning | Example |"):].splitlines()[2:]
    rows = [[cell.strip() for cell in line.strip("|").split(" | ")] for line in table
            if line.startswith("| CV")]
    assert [row[:4] for row in rows] == [[rule.code, rule.name, rule.severity, rule.summary]
                                         for rule in check_api.RULES.values()]
    assert all(row[4] for row in rows)


def jq(value, path):
    """The part of `value` that a jq path of keys and indexes names."""
    for key, index in re.findall(r"\.(\w+)|\[(\d+)\]", path):
        value = value[key] if key else value[int(index)]
    return json.dumps(value, indent=2, ensure_ascii=False) + "\n"


@pytest.mark.parametrize("format", ["text", "github", "json", "sarif", "concise"])
def test_the_docs_show_the_real_output(format):
    # docs/cli.md shows each of these formats; tests/docs_examples.py --write writes them.
    readme = (ROOT / "docs" / "cli.md").read_text(encoding="utf-8")
    option = "" if format == "text" else f"--format {format} "
    shown = re.search(rf"^    \$ corvane-config check {option}examples/manifest-with-problems\.yaml"
                      rf"(?: \| jq '([^']*)')?\n((?:    .*\n)+)", readme, re.MULTILINE)
    env = {k: v for k, v in os.environ.items() if k not in ("FORCE_COLOR", "NO_COLOR")}
    result = cli(*option.split(), "examples/manifest-with-problems.yaml", cwd=ROOT, env=env)
    assert result.returncode == 1
    path, text = shown.groups()
    expected = jq(json.loads(result.stdout), path) if path else result.stdout
    assert "".join(line.removeprefix("    ") + "\n" for line in text.splitlines()) == expected
