"""The corvane-config command-line tool, driven as a subprocess on real files."""

import json
import os
import re
import subprocess
import sys
import textwrap
from importlib import metadata
from pathlib import Path

import jsonschema
import pytest
import yaml
from manifests import FIELDS, OPTIONAL_FIELDS, SERIALIZATION, SERVER_CONFIG, TEXT_FIELDS, U32_FIELDS, U64_FIELDS

import corvane_config

SERVER = "corvane:\n" + SERVER_CONFIG

# Readers in an order that is not sorted; all of them valid.
CLEAN = SERVER + """\
  readers_config:
    zeta:
      model_name: my-model
      device: cuda
      consumer_group: primary
      log_level: ""
      cuda_visible_devices: "0,1"
      max_batch_size: 18446744073709551615
      tensor_parallel: 2
      page_cache_size: "4096"
    alpha:
      model_name: small
      device: cpu
      consumer_group: embeddings
    Beta:
      model_name: hosted
      device: api
      consumer_group: primary
"""

SET_USAGE = (
    "usage: corvane-config set [-h] [--replace] [--rewrite] [--dry-run]\n"
    "                          [--no-validate]\n"
    "                          MANIFEST READER_ID key=value [key=value ...]\n"
)

SCRIPT = Path(sys.executable).parent / "corvane-config"


def cli(*args, cwd=None, input=None, env=None):
    """Runs the installed corvane-config script."""
    return subprocess.run([str(SCRIPT), *args], capture_output=True, text=True, cwd=cwd, input=input, env=env)


def expect(result, status, stdout="", stderr=""):
    assert (result.returncode, result.stdout, result.stderr) == (status, stdout, stderr)


def check_json(*args, **kwargs):
    """Runs `check --format json` and gives its exit status and problems."""
    result = cli("check", "--format", "json", *args, **kwargs)
    assert result.stderr == ""
    return result.returncode, json.loads(result.stdout)


def problem(file, line, column, severity, message, reader=None):
    return {"file": file, "line": line, "column": column, "severity": severity, "message": message,
            "reader": reader}


SERVER_LINES = SERVER.count("\n")


def validation(*findings):
    """A refusal by validation: one line per rule broken, at its field."""
    return [f"  {field}: {message} [{code}]" for field, message, code in findings]


def refused(path, reader_id, message):
    """What set, add and remove print for a refused reader."""
    if isinstance(message, list):
        return "\n".join([f"corvane-config: {path}: reader '{reader_id}' would fail validation:", *message,
                          "  (--no-validate writes it all the same)"]) + "\n"
    return f"corvane-config: {path}: reader '{reader_id}': {message}\n"


DEVICE_RULE = "device must be either 'cpu' or 'cuda' for local models, or 'api' for api-based models"

# ---- list -------------------------------------------------------------------


@pytest.mark.parametrize(
    "readers, ids",
    [
        (CLEAN[len(SERVER):], "Beta\nalpha\nzeta\n"),
        ("  readers_config: {}\n", ""),
        # A repeated id is one reader: the later one.
        ("  readers_config:\n    b: {model_name: m, device: cuda, consumer_group: g}\n"
         "    a: {model_name: m, device: cuda, consumer_group: g}\n"
         "    b: {model_name: n, device: cpu, consumer_group: g}\n", "a\nb\n"),
    ],
    ids=["sorted", "none", "repeated-id"],
)
def test_list_prints_sorted_ids(manifest, readers, ids):
    expect(cli("list", manifest(SERVER + readers)), 0, stdout=ids)


# ---- get --------------------------------------------------------------------


def test_get_shows_set_fields_in_manifest_order(manifest):
    expect(
        cli("get", manifest(CLEAN), "zeta"),
        0,
        stdout='model_name: my-model\ndevice: cuda\nconsumer_group: primary\nlog_level: ""\n'
        "cuda_visible_devices: 0,1\nmax_batch_size: 18446744073709551615\ntensor_parallel: 2\n"
        "page_cache_size: 4096\n",
    )


def test_get_json_keeps_types_and_the_device_list(manifest):
    result = cli("get", manifest(CLEAN), "zeta", "--json")
    assert (result.returncode, result.stderr) == (0, "")
    fields = json.loads(result.stdout)
    assert fields == {
        "model_name": "my-model",
        "device": "cuda",
        "consumer_group": "primary",
        "log_level": "",
        "cuda_visible_devices": "0,1",
        "max_batch_size": 18446744073709551615,
        "tensor_parallel": 2,
        "page_cache_size": "4096",
    }
    assert list(fields)[:3] == ["model_name", "device", "consumer_group"]


def test_get_unknown_reader(manifest):
    path = manifest(CLEAN)
    expect(cli("get", path, "alpah"), 1, stderr=f"corvane-config: {path}: no reader with id 'alpah' (did you mean "
                                                "'alpha'?)\n")
    expect(
        cli("get", path, "ALPHA"),
        1,
        # The file's own name, not the library's fixed one.
        stderr=f"corvane-config: {path}: no reader with id 'ALPHA'\n",
    )


# ---- errors common to every command -----------------------------------------


def _args(command, path):
    return {
        "check": ["check", path],
        "list": ["list", path],
        "get": ["get", path, "alpha"],
        "set": ["set", path, "alpha", "model_name=m", "device=cpu"],
        "add": ["add", path, "new", "model_name=m", "device=cpu", "consumer_group=g"],
        "remove": ["remove", path, "alpha"],
    }[command]


@pytest.mark.parametrize("command", ["list", "get", "set", "add", "remove"])
def test_unreadable_manifest_is_exit_2(tmp_path, command):
    # Relative paths stay relative in the message.
    expect(cli(*_args(command, "missing.yaml"), cwd=tmp_path), 2,
           stderr="corvane-config: File Not Found on path: missing.yaml\n")
    (tmp_path / "dir.yaml").mkdir()
    expect(cli(*_args(command, "dir.yaml"), cwd=tmp_path), 2,
           stderr="corvane-config: File Not Found on path: dir.yaml\n")
    assert not (tmp_path / "missing.yaml").exists()


@pytest.mark.parametrize("command", ["list", "get", "set", "add", "remove"])
def test_undecodable_manifest_is_exit_1(manifest, command):
    path = manifest("corvane:\n  server_config:\n    port: 70000\n")
    expect(
        cli(*_args(command, path)),
        1,
        stderr=f"corvane-config: {path}: Error Error Serializing/Deserializing:: corvane.server_config.port: "
        "invalid value: integer `70000`, expected u16 at line 3 column 11\n",
    )


@pytest.mark.parametrize("command", ["check", "list", "get", "set", "add", "remove"])
def test_help(command):
    result = cli(command, "--help")
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.startswith(f"usage: corvane-config {command} [-h]")
    assert "exit status:\n  0  success" in result.stdout


def test_usage_errors():
    result = cli()
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr.endswith("corvane-config: error: the following arguments are required: COMMAND\n")
    result = cli("get", "m.yaml")
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr.endswith(
        "corvane-config get: error: the following arguments are required: READER_ID\n")


def test_argument_without_utf8_form(tmp_path):
    # A file name that is not UTF-8 reaches the tool as a str with a surrogate.
    result = subprocess.run([sys.executable, "-m", "corvane_config_tools", "list", b"m\xff.yaml"],
                            capture_output=True, text=True, cwd=tmp_path)
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr.endswith("corvane-config: error: argument is not valid UTF-8: 'm\\udcff.yaml'\n")


# ---- set --------------------------------------------------------------------


def read(path, reader_id):
    reader = corvane_config.read_corvane_readers_config(path, reader_id)
    return {name: getattr(reader, name) for name in (
        "model_name", "device", "consumer_group", "log_level", "cuda_visible_devices",
        "max_batch_size", "tensor_parallel", "max_sequence_length", "redis_host",
    )}


def read_all(path, reader_id):
    reader = corvane_config.read_corvane_readers_config(path, reader_id)
    return {name: getattr(reader, name) for name in FIELDS}


@pytest.mark.parametrize("reader_id", ["new", "alpha"], ids=["adds", "replaces"])
def test_set_writes_the_reader(manifest, reader_id):
    path = manifest(CLEAN)
    expect(cli("set", path, reader_id, "model_name=big", "device=cuda", "consumer_group=gpu",
               "log_level=DEBUG", "cuda_visible_devices=0,1,2,3", "max_batch_size=18446744073709551615",
               "tensor_parallel=4", "max_sequence_length=4294967295"), 0)
    assert read(path, reader_id) == {
        "model_name": "big", "device": "cuda", "consumer_group": "gpu", "log_level": "DEBUG",
        "cuda_visible_devices": "0,1,2,3", "max_batch_size": 18446744073709551615,
        "tensor_parallel": 4, "max_sequence_length": 4294967295, "redis_host": None,
    }
    # The other readers stay.
    ids = "Beta\nalpha\nnew\nzeta\n" if reader_id == "new" else "Beta\nalpha\nzeta\n"
    expect(cli("list", path), 0, stdout=ids)
    assert read(path, "zeta")["max_batch_size"] == 18446744073709551615


def test_set_empty_values(manifest):
    path = manifest(CLEAN)
    # An optional field is unset; a required one gets the empty text.
    expect(cli("set", path, "r", "model_name=m", "device=cuda", "log_level=", "consumer_group=",
               "cuda_visible_devices=", "tensor_parallel=", "max_batch_size=", "max_sequence_length="), 0)
    assert read(path, "r") == {
        "model_name": "m", "device": "cuda", "consumer_group": "", "log_level": None,
        "cuda_visible_devices": None, "max_batch_size": None, "tensor_parallel": None,
        "max_sequence_length": None, "redis_host": None,
    }


def test_set_value_may_hold_equals_signs(manifest):
    path = manifest(CLEAN)
    expect(cli("set", path, "r", "model_name=a=b", "device=cpu"), 0)
    assert read(path, "r")["model_name"] == "a=b"


@pytest.mark.parametrize(
    "reader_id, assignments, message",
    [
        ("alpha", ["model_name=m", "device=cuda", "tensor_parallel=3"],
         validation(("tensor_parallel", "tensor_parallel must be 1 or even, if specified.", "CV304"))),
        # The reader as it becomes is validated, not the changes alone: alpha runs on cpu.
        ("alpha", ["tensor_parallel=2"], validation(("tensor_parallel", "tensor_parallel is not supported on cpu",
                                                      "CV302"))),
        ("new", ["model_name=m"], validation(("device", DEVICE_RULE, "CV301"))),
        ("new", ["device=cuda"], "model_name cannot be empty"),
        ("alpha", ["model_name=", "device=cuda"], "model_name cannot be empty"),
        # --replace starts from an empty reader.
        ("alpha", ["--replace", "device=cuda"], "model_name cannot be empty"),
    ],
    ids=["validation", "validates-the-whole-reader", "new-without-device", "new-without-model",
         "empty-model", "replace-without-model"],
)
def test_set_refuses_a_bad_reader(manifest, reader_id, assignments, message):
    path = manifest(CLEAN)
    before = Path(path).read_bytes()
    expect(cli("set", path, reader_id, *assignments), 1, stderr=refused(path, reader_id, message))
    assert Path(path).read_bytes() == before


def test_set_changes_only_what_it_is_told(manifest):
    path = manifest(CLEAN)
    zeta = read_all(path, "zeta")
    expect(cli("set", path, "zeta", "log_level=DEBUG", "redis_host=cache:6379"), 0)
    assert read_all(path, "zeta") == {**zeta, "log_level": "DEBUG", "redis_host": "cache:6379"}
    # An api reader, which the keyword constructor cannot make, is edited as well.
    expect(cli("set", path, "Beta", "max_batch_size=4"), 0)
    assert read(path, "Beta")["device"] == "api"


def test_set_every_field_and_unset_each_optional_one(manifest):
    path = manifest(CLEAN)
    values = {name: f"text-{name}" for name in TEXT_FIELDS} | {name: 7 for name in U64_FIELDS + U32_FIELDS}
    values |= {"device": "cuda", "tensor_parallel": 2, "cuda_visible_devices": "0,1"}
    expect(cli("set", path, "every", *(f"{name}={value}" for name, value in values.items())), 0)
    assert read_all(path, "every") == values
    expect(cli("set", path, "every", *(f"{name}=" for name in OPTIONAL_FIELDS)), 0)
    assert read_all(path, "every") == {name: None if name in OPTIONAL_FIELDS else values[name] for name in FIELDS}


def test_set_rewrite_warns_of_the_unknown_keys_it_drops(manifest):
    path = manifest(SERVER + "  readers_config:\n    r1: {model_name: m, device: cuda, consumer_group: g, "
                 "tensor_paralel: 2}\n")
    warning = (f"{path}:{SERVER_LINES + 2}:58: warning: unknown key 'tensor_paralel' in reader 'r1' "
               "(did you mean 'tensor_parallel'?); ")
    result = cli("set", path, "r1", "--rewrite", "--dry-run", "log_level=INFO")
    assert (result.returncode, result.stderr) == (0, warning + "the rewrite would drop it\n")
    assert "-    r1: {model_name: m, device: cuda, consumer_group: g, tensor_paralel: 2}\n" in result.stdout
    expect(cli("set", path, "r1", "--rewrite", "log_level=INFO"), 0, stderr=warning + "dropped by the rewrite\n")
    expect(cli("check", "--format", "json", path), 0, stdout="[]\n")


def test_set_replace_keeps_only_the_given_fields(manifest):
    path = manifest(CLEAN)
    expect(cli("set", path, "zeta", "--replace", "model_name=m", "device=cpu"), 0)
    assert read_all(path, "zeta") == {name: None for name in FIELDS} | {
        "model_name": "m", "device": "cpu", "consumer_group": ""}


def test_set_dry_run_prints_a_diff_and_writes_nothing(manifest):
    path = manifest(SERVER + "  readers_config:\n    r1:\n      model_name: m\n      device: cuda\n"
                    "      consumer_group: g\n      max_batch_size: 8  # per GPU\n")
    written = Path(path).read_text(encoding="utf-8")
    expect(cli("set", path, "r1", "--dry-run", "max_batch_size=16", "log_level=INFO"), 0, stdout=(
        f"--- {path}\n+++ {path}\n"
        f"@@ -{SERVER_LINES + 3},4 +{SERVER_LINES + 3},5 @@\n"
        "       model_name: m\n"
        "       device: cuda\n"
        "       consumer_group: g\n"
        "-      max_batch_size: 8  # per GPU\n"
        "+      max_batch_size: 16  # per GPU\n"
        "+      log_level: INFO\n"
    ))
    assert Path(path).read_text(encoding="utf-8") == written
    # The rewrite's diff, of the whole reader.
    result = cli("set", path, "r1", "--rewrite", "--dry-run", "max_batch_size=16")
    assert (result.returncode, result.stderr) == (0, "")
    assert "-      max_batch_size: 8  # per GPU\n" in result.stdout
    assert "+      max_batch_size: 16\n" in result.stdout
    assert "+      redis_host: null\n" in result.stdout
    assert Path(path).read_text(encoding="utf-8") == written
    # A refused reader: no diff.
    expect(cli("set", path, "r1", "--dry-run", "device=gpu"), 1,
           stderr=refused(path, "r1", validation(("device", DEVICE_RULE, "CV301"))))
    assert Path(path).read_text(encoding="utf-8") == written


def test_set_no_validate_writes_an_invalid_reader(manifest):
    path = manifest(CLEAN)
    expect(cli("set", path, "odd", "model_name=m", "device=cpu", "tensor_parallel=3", "--no-validate"), 0)
    assert read(path, "odd")["tensor_parallel"] == 3
    assert cli("check", path).returncode == 1


def test_set_on_a_manifest_that_cannot_be_updated(manifest):
    path = manifest(CLEAN.replace("    port: 3000\n", ""))
    before = Path(path).read_bytes()
    expect(
        cli("set", path, "r", "model_name=m", "device=cpu"),
        1,
        stderr=f"corvane-config: {path}: Error Error Serializing/Deserializing:: corvane.server_config: "
        "missing field `port` at line 3 column 5\n",
    )
    assert Path(path).read_bytes() == before


@pytest.mark.parametrize(
    "assignment, message",
    [
        ("model_name", "expected key=value, got 'model_name'"),
        ("tensor_paralel=2", "unknown key 'tensor_paralel' (did you mean 'tensor_parallel'?)"),
        ("Device=cpu", "unknown key 'Device' (did you mean 'device'?)"),
        ("colour=red", "unknown key 'colour'; the keys are: " + ", ".join(FIELDS)),
        ("device=cuda", "device given more than once"),
        ("tensor_parallel=two", "tensor_parallel must be a whole number (decimal, or 0x, 0o or 0b and digits), got 'two'"),
        ("tensor_parallel=-2", "tensor_parallel must be a whole number (decimal, or 0x, 0o or 0b and digits), got '-2'"),
        ("max_batch_size= 8", "max_batch_size must be a whole number (decimal, or 0x, 0o or 0b and digits), got ' 8'"),
        ("max_batch_size=٨", "max_batch_size must be a whole number (decimal, or 0x, 0o or 0b and digits), got '٨'"),
        ("max_batch_size=007", "max_batch_size must be a whole number (decimal, or 0x, 0o or 0b and digits), got '007'"),
        ("max_batch_size=0X10", "max_batch_size must be a whole number (decimal, or 0x, 0o or 0b and digits), got '0X10'"),
        ("max_batch_size=1_000", "max_batch_size must be a whole number (decimal, or 0x, 0o or 0b and digits), got '1_000'"),
        ("tensor_parallel=4294967296", "tensor_parallel must be at most 4294967295, got 4294967296"),
        ("max_batch_size=18446744073709551616",
         "max_batch_size must be at most 18446744073709551615, got 18446744073709551616"),
        ("disable_static=4294967296", "disable_static must be at most 4294967295, got 4294967296"),
        ("tensor_parallel=0x100000000", "tensor_parallel must be at most 4294967295, got 0x100000000"),
    ],
)
def test_set_usage_errors_leave_the_file_alone(manifest, assignment, message):
    path = manifest(CLEAN)
    before = Path(path).read_bytes()
    expect(cli("set", path, "alpha", "model_name=m", "device=cpu", assignment), 2,
           stderr=f"{SET_USAGE}corvane-config set: error: {message}\n")
    assert Path(path).read_bytes() == before


ALIASED = SERVER + """\
  readers_config:
    base: &base
      model_name: m
      device: cpu
      consumer_group: g
    copy: *base
"""


def test_add_and_remove_edit_in_place_and_replace_the_file(tmp_path):
    path = tmp_path / "manifest.yaml"
    path.write_text(CLEAN, encoding="utf-8")
    # The file is replaced as the update replaces it: a second link keeps the old text.
    os.link(path, tmp_path / "old.yaml")
    expect(cli("add", str(path), "new", "model_name=n", "device=cpu", "consumer_group=g", "max_batch_size=0x10"), 0)
    added = CLEAN + "    new:\n      model_name: \"n\"\n      device: cpu\n      consumer_group: g\n      max_batch_size: 0x10\n"
    assert path.read_text(encoding="utf-8") == added
    assert (tmp_path / "old.yaml").read_text(encoding="utf-8") == CLEAN
    assert read(str(path), "new")["max_batch_size"] == 16
    expect(cli("add", str(path), "new", "model_name=x", "device=cpu"), 1,
           stderr=f"corvane-config: {path}: reader 'new': the manifest has a reader with this id; set changes it\n")
    expect(cli("remove", str(path), "new"), 0)
    assert path.read_text(encoding="utf-8") == CLEAN
    expect(cli("remove", str(path), "new"), 1, stderr=f"corvane-config: {path}: reader 'new': no reader with this id\n")
    assert path.read_text(encoding="utf-8") == CLEAN


def test_an_edit_that_cannot_be_made_in_place_offers_the_rewrite(tmp_path):
    (tmp_path / "manifest.yaml").write_text(ALIASED, encoding="utf-8")
    message = ("corvane-config: manifest.yaml:20: reader 'copy': cannot set in place: the reader is an alias of the "
               "one at line 16; --rewrite rewrites the whole file instead\n")
    expect(cli("set", "manifest.yaml", "copy", "device=cuda", cwd=tmp_path), 1, stderr=message)
    assert (tmp_path / "manifest.yaml").read_text(encoding="utf-8") == ALIASED
    # docs/rewriting.md shows this message.
    readme = (Path(__file__).parent.parent / "docs" / "rewriting.md").read_text(encoding="utf-8")
    assert f"\n    {message}" in readme
    expect(cli("set", "manifest.yaml", "copy", "device=cuda", "--rewrite", cwd=tmp_path), 0)
    assert read(str(tmp_path / "manifest.yaml"), "copy")["device"] == "cuda"
    assert read(str(tmp_path / "manifest.yaml"), "base")["device"] == "cpu"


@pytest.mark.parametrize("args, gone", [
    (["add", "new", "model_name=n", "device=cpu", "consumer_group=g"], None),
    (["remove", "copy"], "copy"),
])
def test_add_and_remove_rewrite(manifest, args, gone):
    path = manifest(ALIASED)
    expect(cli(args[0], path, *args[1:], "--rewrite"), 0)
    text = Path(path).read_text(encoding="utf-8")
    assert "&base" not in text and "redis_host: null" in text
    ids = {"base", "copy"} - {gone} if gone else {"base", "copy", "new"}
    expect(cli("list", path), 0, stdout="".join(f"{i}\n" for i in sorted(ids)))
    expect(cli(args[0], path, *args[1:], "--rewrite"), 1, stderr=f"corvane-config: {path}: reader '{args[1]}': " + (
        "no reader with this id\n" if gone else "the manifest has a reader with this id; set changes it\n"))


def test_readme_shows_a_real_dry_run_diff():
    root = Path(__file__).parent.parent
    command = "corvane-config set examples/manifest.yaml reader1 max_batch_size=16 --dry-run"
    readme = (root / "README.md").read_text(encoding="utf-8")
    shown = re.search(rf"^    \$ {re.escape(command)}\n((?:    .*\n)+)", readme, re.MULTILINE).group(1)
    result = cli(*command.split()[1:], cwd=root)
    assert (result.returncode, result.stderr) == (0, "")
    assert textwrap.dedent(shown) == result.stdout
    # One line changed.
    assert [line for line in result.stdout.splitlines() if line.startswith(("-", "+"))][2:] == [
        "-      max_batch_size: 8", "+      max_batch_size: 16"]


# ---- the private module's own checks ---------------------------------------


# Changes the module refuses, and how.
REFUSED_CHANGES = [
    ({"tensor_parallel": 2**32}, ValueError, "tensor_parallel: invalid value: integer `4294967296`, expected u32"),
    ({"max_batch_size": 2**64}, OverflowError, None),
    ({"tensor_parallel": -1}, OverflowError, None),
    ({"tensor_parallel": True}, TypeError, "tensor_parallel must be an int, not bool"),
    ({"tensor_parallel": "2"}, TypeError, "tensor_parallel must be an int, not str"),
    ({"redis_host": 5}, TypeError, "'int' object cannot be converted to 'str'"),
    ({"model_name": None}, ValueError, "model_name: a required field cannot be unset"),
    ({"tensor_paralel": 2}, ValueError, "no reader field is named 'tensor_paralel'"),
]


@pytest.mark.parametrize("changes, error, message", REFUSED_CHANGES)
def test_edit_reader_checks_values_as_decoding_does(manifest, changes, error, message):
    # The tool checks its arguments first; the module refuses what decoding would.
    from corvane_config_tools import _tools as tools

    path = manifest(CLEAN)
    before = Path(path).read_bytes()
    with pytest.raises(error) as raised:
        tools.edit_reader(path, "alpha", changes)
    if message is not None:
        assert str(raised.value) == message
    assert Path(path).read_bytes() == before


@pytest.mark.parametrize("changes, error, message", REFUSED_CHANGES)
def test_check_change_refuses_as_edit_reader_does(changes, error, message):
    from corvane_config_tools import _tools as tools

    [(name, value)] = changes.items()
    with pytest.raises(error) as raised:
        tools.check_change(name, value)
    if message is not None:
        assert str(raised.value) == message


@pytest.mark.parametrize("name, value", [("tensor_parallel", 2**32 - 1), ("max_batch_size", 2**64 - 1),
                                         ("redis_host", None), ("model_name", "")])
def test_check_change_accepts_what_edit_reader_takes(name, value):
    from corvane_config_tools import _tools as tools

    assert tools.check_change(name, value) is None


def test_the_module_exports_the_tables_with_their_meaning():
    from corvane_config_tools import _tools as tools

    assert tools.manifest_key == "corvane"
    assert [field["name"] for field in tools.section_fields] == ["server_config", "readers_config"]
    assert [field["name"] for field in tools.reader_fields] == list(FIELDS)
    assert tools.reader_fields[0]["description"] == "The model the reader serves."
    assert tools.server_fields[1]["description"] == "The port of the serving API."
    assert tools.section_description == "The deployment: its server section and its readers."
    assert tools.error_prefixes["file_not_found"] == "File Not Found on path: "
    assert tools.error_prefixes["write_file"] == "Error Writing to file: "
    assert tools.error_prefixes["serialization"] == "Error Error Serializing/Deserializing:: "


# ---- schema -----------------------------------------------------------------


@pytest.fixture(scope="module")
def manifest_schema():
    result = cli("schema")
    assert (result.returncode, result.stderr) == (0, "")
    schema = json.loads(result.stdout)
    jsonschema.Draft202012Validator.check_schema(schema)
    return schema


# Manifests as a YAML language server sees them (YAML read into JSON values).
EXAMPLE = {
    "corvane": {
        "server_config": {
            "echo": False, "port": 3000, "enable_metrics": True, "heartbeat_check_interval": 5,
            "management_port": 3001, "vertex_port": 3002, "openai_port": 3003, "snowflake_port": 3004,
            "internal_port": 3005, "repository_path": "/models", "body_size_limit_bytes": 2097152,
            "allow_remote_images": False,
        },
        "readers_config": {
            "r1": {"model_name": "m", "device": "cuda", "consumer_group": "g", "max_batch_size": 18446744073709551615,
                   "tensor_parallel": 2, "cuda_visible_devices": "0,1", "redis_host": None,
                   "page_cache_size": "4096"},
            # A text field takes any scalar: the module reads 42 as the text "42".
            "r2": {"model_name": 42, "device": "cpu", "consumer_group": None},
        },
    },
}


def changed(path, value):
    """EXAMPLE with the value at `path` (a tuple of keys) replaced, or removed for ...."""
    manifest = json.loads(json.dumps(EXAMPLE))
    *parents, last = path
    node = manifest
    for key in parents:
        node = node[key]
    if value is ...:
        del node[last]
    else:
        node[last] = value
    return manifest


@pytest.mark.parametrize("name", ["examples/manifest.yaml", "CLEAN", "EXAMPLE"])
def test_schema_accepts_the_example_manifests(manifest_schema, name):
    if name == "EXAMPLE":
        manifest = EXAMPLE
    else:
        text = CLEAN if name == "CLEAN" else (Path(__file__).parent.parent / name).read_text(encoding="utf-8")
        manifest = yaml.safe_load(text)  # as an editor's YAML language server reads it
    jsonschema.validate(manifest, manifest_schema)


R1 = ("corvane", "readers_config", "r1")
SERVER_PATH = ("corvane", "server_config")


@pytest.mark.parametrize(
    "path, value",
    [
        (R1 + ("tensor_paralel",), 2),                  # a misspelled key
        (SERVER_PATH + ("prot",), 3000),
        (("corvane", "reader_config"), {}),
        (R1 + ("max_batch_size",), "8"),                # a string where a number goes
        (R1 + ("tensor_parallel",), True),
        (R1 + ("tensor_parallel",), -1),
        (R1 + ("tensor_parallel",), 4294967296),        # out of range
        (R1 + ("max_batch_size",), 18446744073709551616),
        (SERVER_PATH + ("port",), 65536),
        (SERVER_PATH + ("echo",), "yes"),
        (SERVER_PATH + ("port",), None),                # an update needs every setting
        (R1 + ("model_name",), ...),                    # a missing required field
        (SERVER_PATH + ("port",), ...),
        (("corvane", "readers_config"), ...),
        (R1 + ("model_name",), ["m"]),                  # a text field takes scalars only
        (R1, None),
        (("corvane",), ...),
        (("other",), {"server_config": {}}),            # every top-level entry is a section
    ],
    ids=lambda v: ".".join(v) if isinstance(v, tuple) else None,
)
def test_schema_rejects_typical_mistakes(manifest_schema, path, value):
    with pytest.raises(jsonschema.ValidationError):
        jsonschema.validate(changed(path, value), manifest_schema)


def test_schema_describes_every_field_from_the_table(manifest_schema):
    reader = manifest_schema["$defs"]["reader"]
    assert list(reader["properties"]) == list(FIELDS)
    assert reader["required"] == ["model_name", "device", "consumer_group"]
    assert reader["properties"]["max_batch_size"]["maximum"] == 2**64 - 1
    assert reader["properties"]["disable_static"]["maximum"] == 2**32 - 1
    assert manifest_schema["$defs"]["server_config"]["properties"]["body_size_limit_bytes"]["maximum"] == 2**64 - 1
    assert all(field["description"] for field in reader["properties"].values())


def test_the_field_reference_is_the_schemas(manifest_schema):
    # The rows of the fields tables of docs/fields.md: | `name` | ... | meaning |
    readme = (Path(__file__).parent.parent / "docs" / "fields.md").read_text(encoding="utf-8")
    rows = re.findall(r"^\| `(\w+)` \|.* \| ([^|]+) \|$", readme, re.MULTILINE)
    described = {}
    for definition in manifest_schema["$defs"].values():
        described.update({name: field["description"] for name, field in definition.get("properties", {}).items()
                          if "description" in field})
    assert dict(rows) == {name: text for name, text in described.items() if name not in ("readers_config",)}


def readme_table(header):
    """The rows of the table of docs/fields.md whose header row starts with `header`,
    as dicts from column name to cell text, the first cell without its backquotes."""
    readme = (Path(__file__).parent.parent / "docs" / "fields.md").read_text(encoding="utf-8")
    lines = readme[readme.index(header):].splitlines()
    columns = [cell.strip() for cell in lines[0].strip("|").split("|")]
    rows = []
    for line in lines[2:]:
        if not line.startswith("|"):
            break
        cells = [cell.strip() for cell in line.strip("|").split("|")]
        rows.append(dict(zip(columns, [cells[0].strip("`"), *cells[1:]], strict=True)))
    return rows


def readme_type(field):
    """The start of a row's Type cell: str, bool, or int and the integer's name."""
    return {"text": "str", "boolean": "bool"}.get(field["kind"], f"int, {field['type']}")


# Each column of the reader table of docs/fields.md, and whether a cell agrees with the
# row of its field. Type and Constructor keyword cells may say more than the row.
READER_COLUMNS = {
    "Field": lambda cell, field: cell == field["name"],
    "Type": lambda cell, field: cell.startswith(readme_type(field)),
    "Manifest": lambda cell, field: cell == ("required" if field["required"] else "optional"),
    "Constructor keyword": lambda cell, field: (
        cell.startswith("yes") == field["keyword"] and ("(None leaves it unset)" in cell) == field["none_unsets"]
    ),
    "Exported": lambda cell, field: cell == (
        "never" if not field["exported"] else "always" if field["required"] else "when set"
    ),
    "Meaning": lambda cell, field: cell == field["description"],
}

# The same for the server table: a lookup needs no setting, an update every one.
SERVER_COLUMNS = {
    "Setting": READER_COLUMNS["Field"],
    "Type": READER_COLUMNS["Type"],
    "Lookup": lambda cell, field: cell == "optional",
    "Update": lambda cell, field: cell == "required",
    "Meaning": READER_COLUMNS["Meaning"],
}


@pytest.mark.parametrize(
    "header, rows, column",
    [("| Field |", "reader_fields", column) for column in READER_COLUMNS]
    + [("| Setting |", "server_fields", column) for column in SERVER_COLUMNS],
)
def test_the_field_tables_follow_the_rows(header, rows, column):
    from corvane_config_tools import _tools as tools

    agrees = (READER_COLUMNS if rows == "reader_fields" else SERVER_COLUMNS)[column]
    table = readme_table(header)
    fields = getattr(tools, rows)
    # The same fields in the same order, then the column agrees with every row.
    assert [row[header.strip("| ")] for row in table] == [field["name"] for field in fields]
    assert [field["name"] for row, field in zip(table, fields) if not agrees(row[column], field)] == []


# ---- version, help and the pre-commit hook ---------------------------------


def test_version():
    expect(cli("--version"), 0, stdout=f"corvane-config {metadata.version('corvane-config')}\n")


def test_set_help_follows_the_field_table():
    result = cli("set", "--help")
    assert result.returncode == 0
    assert f"  text:    {', '.join(TEXT_FIELDS)}\n" in result.stdout
    assert "tensor_parallel (0..4294967295)" in result.stdout
    assert "max_batch_size (0..18446744073709551615)" in result.stdout
    assert f"  {DEVICE_RULE}.\n" in result.stdout


def test_module_form_runs_the_same_tool(manifest):
    result = subprocess.run([sys.executable, "-m", "corvane_config_tools", "list", manifest(CLEAN)],
                            capture_output=True, text=True)
    expect(result, 0, stdout="Beta\nalpha\nzeta\n")
