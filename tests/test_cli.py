"""The corvane-config command-line tool, driven as a subprocess on real files."""

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from conftest import SERVER_CONFIG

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
    "usage: corvane-config set [-h] [--no-validate]\n"
    "                          MANIFEST READER_ID key=value [key=value ...]\n"
)


def cli(*args, cwd=None):
    """Runs the tool as `python -m corvane_config_cli ARGS`."""
    return subprocess.run(
        [sys.executable, "-m", "corvane_config_cli", *args], capture_output=True, text=True, cwd=cwd
    )


@pytest.fixture
def write(tmp_path):
    """Writes a manifest (dedented) and returns its path as a str."""

    def write(text, name="manifest.yaml"):
        path = tmp_path / name
        path.write_text(textwrap.dedent(text), encoding="utf-8")
        return str(path)

    return write


def expect(result, status, stdout="", stderr=""):
    assert (result.returncode, result.stdout, result.stderr) == (status, stdout, stderr)


# ---- check ------------------------------------------------------------------


def test_check_is_silent_on_a_clean_manifest(write):
    expect(cli("check", write(CLEAN)), 0)


@pytest.mark.parametrize(
    "text, problems",
    [
        pytest.param(
            "corvane:\n  server_config:\n    port: 70000\n",
            # The update form fails with the same text: reported once.
            ["manifest: Error Error Serializing/Deserializing:: corvane.server_config.port: invalid value: "
             "integer `70000`, expected u16 at line 3 column 11"],
            id="decoding-error",
        ),
        pytest.param(
            "corvane:\n  server_config: {}\n",
            ["manifest: Error Error Serializing/Deserializing:: corvane: missing field `readers_config` "
             "at line 2 column 3",
             "manifest, for an update: Error Error Serializing/Deserializing:: corvane.server_config: "
             "missing field `echo` at line 2 column 18"],
            id="both-forms-fail-differently",
        ),
        pytest.param(
            "hello\n",
            ["manifest: Error Error Serializing/Deserializing:: invalid type: string \"hello\", expected a map"],
            id="not-a-map",
        ),
        pytest.param(
            SERVER.replace("    port: 3000\n", "") + "  readers_config:\n"
            "    r1: {model_name: m, device: cuda, consumer_group: g}\n",
            ["manifest, for an update: Error Error Serializing/Deserializing:: corvane.server_config: "
             "missing field `port` at line 3 column 5"],
            id="readable-but-not-updatable",
        ),
        pytest.param(
            SERVER + "  readers_config:\n"
            "    bad-cpu: {model_name: m, device: cpu, consumer_group: g, tensor_parallel: 3}\n"
            "    good: {model_name: m, device: cuda, consumer_group: g}\n"
            "    bad-device: {model_name: m, device: gpu, consumer_group: g}\n",
            ["reader 'bad-cpu': Validation Errors: [ValidationError { field: Field(\"tensor_parallel\"), "
             "error_type: Invalid(\"tensor_parallel is not supported on cpu\") }, ValidationError { field: "
             "Field(\"tensor_parallel\"), error_type: Invalid(\"tensor_parallel must be 1 or even, if "
             "specified.\") }]",
             "reader 'bad-device': Validation Errors: [ValidationError { field: Field(\"device\"), error_type: "
             "Invalid(\"device must be either 'cpu' or 'cuda' for local models, or 'api' for api-based "
             "models\") }]"],
            id="invalid-readers-in-file-order",
        ),
        pytest.param(
            SERVER.replace("    port: 3000\n", "") + "  readers_config:\n"
            "    r1: {model_name: m, device: cuda, consumer_group: g, cuda_visible_devices: 'a'}\n",
            ["manifest, for an update: Error Error Serializing/Deserializing:: corvane.server_config: "
             "missing field `port` at line 3 column 5",
             "reader 'r1': Validation Errors: [ValidationError { field: Field(\"cuda_visible_devices\"), "
             "error_type: Invalid(\"cuda_visible_devices must be a comma separated string of integers "
             "like '0,1'\") }]"],
            id="update-form-and-reader",
        ),
    ],
)
def test_check_reports_every_problem(write, text, problems):
    path = write(text)
    expect(cli("check", path), 1, stdout="".join(f"{path}: {p}\n" for p in problems))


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
def test_list_prints_sorted_ids(write, readers, ids):
    expect(cli("list", write(SERVER + readers)), 0, stdout=ids)


# ---- get --------------------------------------------------------------------


def test_get_shows_set_fields_in_manifest_order(write):
    expect(
        cli("get", write(CLEAN), "zeta"),
        0,
        stdout='model_name: my-model\ndevice: cuda\nconsumer_group: primary\nlog_level: ""\n'
        "cuda_visible_devices: 0,1\nmax_batch_size: 18446744073709551615\ntensor_parallel: 2\n"
        "page_cache_size: 4096\n",
    )


def test_get_json_keeps_types_and_the_device_list(write):
    result = cli("get", write(CLEAN), "zeta", "--json")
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


def test_get_unknown_reader(write):
    path = write(CLEAN)
    expect(
        cli("get", path, "ALPHA"),
        1,
        stderr=f"corvane-config: {path}: Invalid Value: No reader with id ALPHA found in manifest.yaml\n",
    )


# ---- errors common to every command -----------------------------------------


def _args(command, path):
    return {
        "check": ["check", path],
        "list": ["list", path],
        "get": ["get", path, "alpha"],
        "set": ["set", path, "alpha", "model_name=m", "device=cpu"],
    }[command]


@pytest.mark.parametrize("command", ["check", "list", "get", "set"])
def test_unreadable_manifest_is_exit_2(tmp_path, command):
    # Relative paths stay relative in the message.
    expect(cli(*_args(command, "missing.yaml"), cwd=tmp_path), 2,
           stderr="corvane-config: File Not Found on path: missing.yaml\n")
    (tmp_path / "dir.yaml").mkdir()
    expect(cli(*_args(command, "dir.yaml"), cwd=tmp_path), 2,
           stderr="corvane-config: File Not Found on path: dir.yaml\n")
    assert not (tmp_path / "missing.yaml").exists()


@pytest.mark.parametrize("command", ["list", "get", "set"])
def test_undecodable_manifest_is_exit_1(write, command):
    path = write("corvane:\n  server_config:\n    port: 70000\n")
    expect(
        cli(*_args(command, path)),
        1,
        stderr=f"corvane-config: {path}: Error Error Serializing/Deserializing:: corvane.server_config.port: "
        "invalid value: integer `70000`, expected u16 at line 3 column 11\n",
    )


@pytest.mark.parametrize("command", ["check", "list", "get", "set"])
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
    result = subprocess.run([sys.executable, "-m", "corvane_config_cli", "list", b"m\xff.yaml"],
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


@pytest.mark.parametrize("reader_id", ["new", "alpha"], ids=["adds", "replaces"])
def test_set_writes_the_reader(write, reader_id):
    path = write(CLEAN)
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


def test_set_empty_values(write):
    path = write(CLEAN)
    expect(cli("set", path, "r", "model_name=m", "device=cuda", "log_level=", "consumer_group=",
               "cuda_visible_devices=", "tensor_parallel=", "max_batch_size=", "max_sequence_length="), 0)
    assert read(path, "r") == {
        "model_name": "m", "device": "cuda", "consumer_group": "", "log_level": "",
        "cuda_visible_devices": None, "max_batch_size": None, "tensor_parallel": None,
        "max_sequence_length": None, "redis_host": None,
    }


def test_set_value_may_hold_equals_signs(write):
    path = write(CLEAN)
    expect(cli("set", path, "r", "model_name=a=b", "device=cpu"), 0)
    assert read(path, "r")["model_name"] == "a=b"


@pytest.mark.parametrize(
    "assignments, message",
    [
        (["model_name=m", "device=cuda", "tensor_parallel=3"],
         "Validation Errors: [ValidationError { field: Field(\"tensor_parallel\"), error_type: "
         "Invalid(\"tensor_parallel must be 1 or even, if specified.\") }]"),
        (["model_name=m", "device=api"], "device must be either 'cpu' or 'cuda'"),
        (["device=cuda"], "model_name cannot be empty"),
        (["model_name=", "device=cuda"], "model_name cannot be empty"),
    ],
    ids=["validation", "constructor-device", "constructor-no-model", "constructor-empty-model"],
)
def test_set_refuses_a_bad_reader(write, assignments, message):
    path = write(CLEAN)
    before = Path(path).read_bytes()
    expect(cli("set", path, "alpha", *assignments), 1,
           stderr=f"corvane-config: {path}: reader 'alpha': {message}\n")
    assert Path(path).read_bytes() == before


def test_set_no_validate_writes_an_invalid_reader(write):
    path = write(CLEAN)
    expect(cli("set", path, "odd", "model_name=m", "device=cpu", "tensor_parallel=3", "--no-validate"), 0)
    assert read(path, "odd")["tensor_parallel"] == 3
    assert cli("check", path).returncode == 1


def test_set_on_a_manifest_that_cannot_be_updated(write):
    path = write(CLEAN.replace("    port: 3000\n", ""))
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
        ("redis_host=h", "unknown key 'redis_host'; the keys are: model_name, device, consumer_group, "
         "log_level, cuda_visible_devices, max_batch_size, tensor_parallel, max_sequence_length"),
        ("Device=cpu", "unknown key 'Device'; the keys are: model_name, device, consumer_group, "
         "log_level, cuda_visible_devices, max_batch_size, tensor_parallel, max_sequence_length"),
        ("device=cuda", "device given more than once"),
        ("tensor_parallel=two", "tensor_parallel must be a whole number written in digits, got 'two'"),
        ("tensor_parallel=-2", "tensor_parallel must be a whole number written in digits, got '-2'"),
        ("max_batch_size= 8", "max_batch_size must be a whole number written in digits, got ' 8'"),
        ("max_batch_size=٨", "max_batch_size must be a whole number written in digits, got '٨'"),
        ("tensor_parallel=4294967296", "tensor_parallel must be at most 4294967295, got 4294967296"),
        ("max_batch_size=18446744073709551616",
         "max_batch_size must be at most 18446744073709551615, got 18446744073709551616"),
    ],
)
def test_set_usage_errors_leave_the_file_alone(write, assignment, message):
    path = write(CLEAN)
    before = Path(path).read_bytes()
    expect(cli("set", path, "alpha", "model_name=m", "device=cpu", assignment), 2,
           stderr=f"{SET_USAGE}corvane-config set: error: {message}\n")
    assert Path(path).read_bytes() == before


# ---- the installed script ---------------------------------------------------


def test_installed_console_script(write):
    script = Path(sys.executable).parent / "corvane-config"
    if not os.access(script, os.X_OK):
        pytest.skip("the package is not installed in this environment")
    result = subprocess.run([str(script), "list", write(CLEAN)], capture_output=True, text=True)
    expect(result, 0, stdout="Beta\nalpha\nzeta\n")
