"""The JSON Schema of `corvane-config schema` against the check: check-jsonschema
(as CI runs it) and `check --strict` give every manifest of one table the same
verdict, but for the cases docs/editors.md lists, where a YAML loader reads the
file otherwise than the module, or the rule is one no schema can say."""

import json
import subprocess
import sys
from pathlib import Path

import pytest
from manifests import READERS_HEAD

BIN = Path(sys.executable).parent


def reader(fields):
    return READERS_HEAD + "    r1:\n" + "".join(f"      {line}\n" for line in fields.splitlines())


BASE = "model_name: m\ndevice: cuda\nconsumer_group: g\n"

# id: (manifest text, whether the check passes it)
CASES = {
    "clean": (reader(BASE), True),
    "every-device-cpu": (reader(BASE.replace("cuda", "cpu")), True),
    "every-device-api": (reader(BASE.replace("cuda", "api") + "tensor_parallel: 2"), True),
    "device-unknown": (reader(BASE.replace("cuda", "gpu")), False),
    "device-case": (reader(BASE.replace("cuda", "CUDA")), False),
    "device-number": (reader(BASE.replace("cuda", "1")), False),
    "tensor-parallel-1": (reader(BASE + "tensor_parallel: 1"), True),
    "tensor-parallel-even": (reader(BASE + "tensor_parallel: 8\ncuda_visible_devices: 0,1,2,3,4,5,6,7"), True),
    "tensor-parallel-0": (reader(BASE + "tensor_parallel: 0"), False),
    "tensor-parallel-odd": (reader(BASE + "tensor_parallel: 3"), False),
    "tensor-parallel-on-cpu": (reader(BASE.replace("cuda", "cpu") + "tensor_parallel: 1"), False),
    "tensor-parallel-null-on-cpu": (reader(BASE.replace("cuda", "cpu") + "tensor_parallel: null"), True),
    "tensor-parallel-text": (reader(BASE + "tensor_parallel: two"), False),
    "tensor-parallel-too-large": (reader(BASE + "tensor_parallel: 4294967296"), False),
    "tensor-parallel-over-devices": (reader(BASE + "tensor_parallel: 4\ncuda_visible_devices: '0,1'"), False),
    "devices-list": (reader(BASE + "cuda_visible_devices: '0,1'"), True),
    "devices-plain": (reader(BASE + "cuda_visible_devices: 0,1"), True),
    "devices-number": (reader(BASE + "cuda_visible_devices: 3"), True),
    "devices-signs-and-zeros": (reader(BASE + "cuda_visible_devices: '+1,007'"), True),
    "devices-largest": (reader(BASE + "cuda_visible_devices: '4294967295'"), True),
    "devices-too-large": (reader(BASE + "cuda_visible_devices: '4294967296'"), False),
    "devices-blank": (reader(BASE + "cuda_visible_devices: '0, 1'"), False),
    "devices-empty-piece": (reader(BASE + "cuda_visible_devices: '0,,1'"), False),
    "devices-empty": (reader(BASE + "cuda_visible_devices: ''"), False),
    "devices-letters": (reader(BASE + "cuda_visible_devices: all"), False),
    "devices-unset": (reader(BASE + "cuda_visible_devices:"), True),
    "devices-float": (reader(BASE + "cuda_visible_devices: 1.5"), False),
    "batch-size-largest": (reader(BASE + "max_batch_size: 18446744073709551615"), True),
    "batch-size-too-large": (reader(BASE + "max_batch_size: 18446744073709551616"), False),
    "batch-size-negative": (reader(BASE + "max_batch_size: -1"), False),
    "batch-size-quoted": (reader(BASE + "max_batch_size: '8'"), False),
    "batch-size-boolean": (reader(BASE + "max_batch_size: true"), False),
    "batch-size-hex": (reader(BASE + "max_batch_size: 0x10"), True),
    "batch-size-leading-zero": (reader(BASE + "max_batch_size: 010"), False),
    "batch-size-float": (reader(BASE + "max_batch_size: 2.0"), False),
    "switch-boolean": (reader(BASE + "disable_static: true"), False),
    "model-name-number": (reader(BASE.replace("m\n", "42\n")), True),
    "model-name-list": (reader(BASE.replace("model_name: m", "model_name: [m]")), False),
    "model-name-empty": (reader(BASE.replace("model_name: m", 'model_name: ""')), False),  # a warning
    "model-name-nothing": (reader(BASE.replace("model_name: m", "model_name:")), False),
    "missing-model-name": (reader(BASE.replace("model_name: m\n", "")), False),
    "misspelled-key": (reader(BASE + "tensor_paralel: 2"), False),
    "unknown-key": (reader(BASE + "colour: red"), False),          # a warning: --strict fails it
    "duplicate-field": (reader(BASE + "device: cpu"), False),
    "merge-key": (READERS_HEAD + "    base: &gpu {model_name: m, device: cuda, consumer_group: g}\n"
                  "    r1:\n      <<: *gpu\n      model_name: n\n", False),
    "reader-null": (READERS_HEAD + "    r1:\n", False),
    "no-readers": (READERS_HEAD.replace("readers_config:\n", "readers_config:\n"), True),
    "port-too-large": (reader(BASE).replace("port: 3000", "port: 70000"), False),
    "port-quoted": (reader(BASE).replace("port: 3000", "port: '3000'"), False),
    "echo-yes": (reader(BASE).replace("echo: false", "echo: yes"), False),
    "echo-capital": (reader(BASE).replace("echo: false", "echo: False"), True),
    "server-setting-missing": (reader(BASE).replace("    port: 3000\n", ""), False),
    "server-setting-misspelled": (reader(BASE).replace("port: 3000", "prot: 3000"), False),
    "no-section": ("other: {}\n", False),
    "second-section": (reader(BASE) + "staging:\n  server_config: {}\n", False),
    "not-yaml": (reader(BASE) + "  readers_config: [\n", False),
}

# Where check-jsonschema's verdict differs from the check's, and why; the
# docs/editors.md lists these.
DIFFERENT = {
    # A rule between two values: no more tensor_parallel than devices listed.
    "tensor-parallel-over-devices",
    # YAML 1.2 loaders read 010 as the integer 10 and 2.0 as a number a schema
    # takes for an integer; the module takes neither as an integer.
    "batch-size-leading-zero",
    "batch-size-float",
    # YAML loaders apply the merge; the module does not.
    "merge-key",
    # YAML loaders read an empty plain scalar as null; the module, as the
    # empty text.
    "model-name-nothing",
}


@pytest.fixture(scope="module")
def verdicts(tmp_path_factory):
    """Each case's verdict from the check and from check-jsonschema, each run once over the whole table."""
    directory = tmp_path_factory.mktemp("verdicts")
    schema = directory / "schema.json"
    schema.write_text(subprocess.run([str(BIN / "corvane-config"), "schema"], capture_output=True, text=True,
                                     check=True).stdout, encoding="utf-8")
    paths = {}
    for name, (text, _) in CASES.items():
        paths[name] = directory / f"{name}.yaml"
        paths[name].write_text(text, encoding="utf-8")
    check = subprocess.run([str(BIN / "corvane-config"), "check", "--strict", "--format", "json",
                            *map(str, paths.values())], capture_output=True, text=True)
    failed_check = {finding["file"] for finding in json.loads(check.stdout) if finding["severity"] == "error"}
    schema_run = subprocess.run([str(BIN / "check-jsonschema"), "--output-format", "json", "--schemafile",
                                 str(schema), *map(str, paths.values())], capture_output=True, text=True)
    report = json.loads(schema_run.stdout)
    failed_schema = {error["filename"] for error in report["errors"]}
    failed_schema |= {error["filename"] for error in report.get("parse_errors", [])}
    return {name: (str(path) not in failed_check, str(path) not in failed_schema) for name, path in paths.items()}


@pytest.mark.parametrize("name", CASES)
def test_schema_and_check_agree(verdicts, name):
    check_passes, schema_passes = verdicts[name]
    assert check_passes == CASES[name][1]
    if name in DIFFERENT:
        assert schema_passes != check_passes
    else:
        assert schema_passes == check_passes
