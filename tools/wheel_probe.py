"""Run in the environment of an installed wheel (tools/test-wheel.sh): fails
unless corvane_config comes from that environment and uses the libyaml inside
the wheel, and, where tools/without-libyaml.sh hid it (CORVANE_LIBYAML_HIDDEN=1),
unless the system libyaml really cannot be loaded."""

import ctypes
import os
import shutil
import sys
import sysconfig
import tempfile
from pathlib import Path

import corvane_config

site = Path(sysconfig.get_paths()["platlib"]).resolve()
module = Path(corvane_config.__file__).resolve()
if module.parent != site:
    sys.exit(f"corvane_config was imported from {module}, not from the installed wheel in {site}")

with open("/proc/self/maps", encoding="utf-8") as maps:
    yaml = sorted({line.split()[-1] for line in maps if "libyaml" in line})
if len(yaml) != 1 or Path(yaml[0]).parent != site / "corvane_config.libs":
    sys.exit(f"corvane_config uses {yaml}, not the libyaml of {site / 'corvane_config.libs'}")

hidden = os.environ.get("CORVANE_LIBYAML_HIDDEN") == "1"
if hidden:
    try:
        ctypes.CDLL("libyaml-0.so.2")
    except OSError:
        pass
    else:
        sys.exit("the system libyaml was to be hidden, yet it loads")

# An update and a lookup on a copy of the example manifest: libyaml's emitter
# and parser, through the wheel's copy.
example = Path(__file__).resolve().parent.parent / "examples" / "manifest.yaml"
with tempfile.TemporaryDirectory() as directory:
    path = os.path.join(directory, "manifest.yaml")
    shutil.copyfile(example, path)
    corvane_config.ReaderConfig(model_name="m", device="cuda", tensor_parallel=2).add_to_manifest_yaml(path, "new")
    reader = corvane_config.read_corvane_readers_config(path, "new")
    reader.validate()
    assert reader.dict_without_optionals() == {
        "model_name": "m", "device": "cuda", "consumer_group": "", "tensor_parallel": 2}
    assert corvane_config.read_corvane_readers_config(path, "reader1").model_name == "my-model"

print(f"corvane_config from {sys.prefix}: {module.relative_to(site)}"
      f" with {Path(yaml[0]).name}; system libyaml {'hidden' if hidden else 'visible'}")
