"""The scanner of common manifests and the direct writer against libyaml.

Each manifest below is looked up and updated in two fresh interpreters, one
with the fast paths switched off (_tools._set_fast_paths)
and one with them on: every reader found, every
error text, every byte written and every finding of the check (its end
positions included) must be the same. The texts sit inside the
scanner's subset, on its edges, and just outside it, where it must hand the
text to libyaml; the fuzz targets fuzz_scanner and fuzz_writer make the same
comparison event by event and byte by byte."""

import json
import subprocess
import sys

import pytest

from manifests import FIELDS, READERS_HEAD, THREE_READERS

CHILD = r"""
import dataclasses, json, os, shutil, sys
from corvane_config_tools import _tools
import corvane_config
import corvane_config_tools
from corvane_config import ReaderConfig

_tools._set_fast_paths(sys.argv[3] == "1")

FIELDS = json.loads(sys.argv[2])
work = sys.argv[1]
results = {}
for name in sorted(os.listdir(work)):
    if not name.endswith(".yaml"):
        continue
    path = os.path.join(work, name)
    found = {}
    for reader_id in ("r1", "r2", "r3", "a b", "true"):
        try:
            reader = corvane_config.read_corvane_readers_config(path, reader_id)
            found[reader_id] = {field: getattr(reader, field) for field in FIELDS}
        except Exception as error:
            found[reader_id] = type(error).__name__ + ": " + str(error)
    written = {}
    for reader_id, model in (("r1", "plain-model"), ("new one", "true"), ("", "it's 'quoted'"), ("x: y", "a\nb")):
        copy = path + ".copy"
        shutil.copyfile(path, copy)
        try:
            ReaderConfig(model_name=model, device="cpu").add_to_manifest_yaml(copy, reader_id)
            with open(copy, encoding="utf-8") as file:
                written[reader_id] = file.read()
        except Exception as error:
            written[reader_id] = type(error).__name__ + ": " + str(error)
    with open(path, encoding="utf-8", newline="") as file:
        checked = [list(dataclasses.astuple(f)) for f in corvane_config_tools.check_text(file.read())]
    results[name[:-len(".yaml")]] = {"found": found, "written": written, "checked": checked}
print(json.dumps(results, sort_keys=True))
"""

READER = "    r1:\n      model_name: m\n      device: cpu\n      consumer_group: g\n"

# name -> manifest text
MANIFESTS = {
    "three": THREE_READERS,
    "no_final_newline": THREE_READERS.rstrip("\n"),
    "trailing_spaces": THREE_READERS + "   ",
    "comments": "# head\n" + READERS_HEAD + "    # before\n" + READER + "      # inside\n# last",
    "comment_after_values": READERS_HEAD + "    r1:  # id\n      model_name: m # name\n"
    "      device: 'cpu'# touching\n      consumer_group: g\n",
    "quoted_keys_and_values": READERS_HEAD + "    'r1':\n      \"model_name\": 'it''s'\n"
    "      device: \"c\\x70u\"\n      consumer_group: \"tab\\there \\u00e9 \\U0001F600 \\\\ \\\" \\/\"\n",
    "bad_escape": READERS_HEAD + READER.replace("g\n", '"\\q"\n'),
    "unicode": READERS_HEAD + READER.replace("m\n", "modèle\n"),
    "anchors_and_aliases": READERS_HEAD + "    r1: &base\n      model_name: &name m\n      device: cpu\n"
    "      consumer_group: g\n    r2: *base\n    r3:\n      model_name: *name\n      device: cpu\n"
    "      consumer_group: g\n",
    "anchor_on_empty_value": READERS_HEAD + READER + "      access_token: &t\n      backend: *t\n",
    # Many anchors, some defined again: an alias names the latest of its name.
    "many_anchors": READERS_HEAD + "".join(f"    r{i}: &a{i % 280}\n      model_name: m{i}\n      device: cpu\n"
                                           "      consumer_group: g\n" for i in range(300))
    + "    s1: *a5\n    s2: *a279\n    s3: *a19\n",
    "unknown_alias": READERS_HEAD + READER + "      backend: *nowhere\n",
    "literal_blocks": READERS_HEAD + READER + "      access_token: |\n        line one\n\n"
    "          indented # not a comment\n\n\n      backend: |-\n        stripped\n      log_level: x\n",
    "literal_at_end": READERS_HEAD + READER + "      access_token: |\n        last",
    "literal_keep": READERS_HEAD + READER + "      access_token: |+\n        kept\n\n",
    "folded": READERS_HEAD + READER + "      access_token: >\n        folded\n        text\n",
    "multi_line_plain": READERS_HEAD + READER + "      access_token: one\n        two\n",
    "empty_values": READERS_HEAD + READER + "      access_token:\n      backend: ~\n",
    "flow": READERS_HEAD + "    r1: {model_name: m, device: cpu, consumer_group: g}\n",
    "flow_edges": READERS_HEAD + "    r1: &f {model_name : m x ,device: 'c''pu',  \"consumer_group\": \"g\\u00e9\"}  # one line\n"
    "    r2: *f\n    r3: {model_name: m, device: cpu, consumer_group: g, backend: [a, [b], {c: d}, {}]}\n",
    "flow_trailing_comma": READERS_HEAD + "    r1: {model_name: m, device: cpu, consumer_group: g,}\n",
    "flow_empty_value": READERS_HEAD + "    r1: {model_name: , device: cpu, consumer_group: g}\n",
    "flow_key_alone": READERS_HEAD + "    r1: {model_name: m, device: cpu, consumer_group: g, backend}\n",
    "flow_colon_inside": READERS_HEAD + "    r1: {model_name: a:b, device: cpu, consumer_group: g}\n",
    "flow_two_lines": READERS_HEAD + "    r1: {model_name: m,\n      device: cpu, consumer_group: g}\n",
    "flow_unclosed": READERS_HEAD + "    r1: {model_name: m, device: cpu, consumer_group: g\n",
    "flow_pair_in_sequence": READERS_HEAD + READER + "      backend: [a: b]\n",
    "block_sequence": READERS_HEAD + READER + "      access_token:\n      - a\n",
    "crlf": (READERS_HEAD + READER).replace("\n", "\r\n"),
    "crlf_literal_flow_comments": (READERS_HEAD + READER + "      access_token: |\n        one\n\n          two\n"
    "      backend: |-\n        x  # kept\n    r2: {model_name: m, device: cpu, consumer_group: g}  # c\n\n# end\n"
    ).replace("\n", "\r\n"),
    "lone_cr": READERS_HEAD + READER.replace("m\n", "m\r"),
    "cr_in_quotes": READERS_HEAD + READER.replace("m\n", '"m\r\n  x"\n'),
    "tabs": READERS_HEAD + READER + "      backend:\tvllm\n",
    "bad_indentation": READERS_HEAD + READER + "     backend: x\n",
    "deeper_after_value": READERS_HEAD + READER + "        backend: x\n",
    "second_document": READERS_HEAD + READER + "---\nother: 1\n",
    "document_end": READERS_HEAD + READER + "...\n",
    "duplicate_key": READERS_HEAD + READER + READER,
    "tagged": READERS_HEAD + READER + "      max_batch_size: !!int 8\n",
    "colon_in_value": READERS_HEAD + READER + "      backend: a: b\n",
    "mark_then_control_character": "\ufeffcorvane:\n  x: \x01\n",
    "empty": "",
    "only_comments": "# nothing\n\n  # here\n",
}


def outcomes(tmp_path, fast):
    work = tmp_path / ("fast" if fast else "libyaml")
    work.mkdir()
    for name, text in MANIFESTS.items():
        (work / (name + ".yaml")).write_bytes(text.encode("utf-8"))
    done = subprocess.run(
        [sys.executable, "-c", CHILD, str(work), json.dumps(FIELDS), "1" if fast else "0"],
        capture_output=True,
        text=True,
        check=True,
    )
    return json.loads(done.stdout)


@pytest.fixture(scope="module")
def both(tmp_path_factory):
    tmp_path = tmp_path_factory.mktemp("fast-paths")
    return outcomes(tmp_path, fast=False), outcomes(tmp_path, fast=True)


@pytest.mark.parametrize("name", sorted(MANIFESTS))
def test_fast_paths_agree_with_libyaml(both, name):
    slow, fast = both
    assert fast[name] == slow[name]


def test_the_comparison_sees_readers_and_writes(both):
    # The table is not all errors: the lookups find readers and the updates
    # write files, so the comparison above compares something.
    slow, _ = both
    assert isinstance(slow["three"]["found"]["r2"], dict)
    assert slow["anchors_and_aliases"]["found"]["r2"] == slow["anchors_and_aliases"]["found"]["r1"]
    assert slow["three"]["written"]["r1"].startswith("corvane:\n")
