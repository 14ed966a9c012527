"""check --fix: the fixes of keys made in place by the core's edit engine
(misspelled keys renamed, duplicates and unknown keys taken out, merge keys
written out), each only where nothing but what it fixes changes."""

import json
import os
import random
import re
import subprocess
import sys
from pathlib import Path
from xml.etree import ElementTree

from corvane_config_tools import _tools as tools
import jsonschema
import pytest
from edit_corpus import generate
from manifests import SERVER_CONFIG
from test_check_cli import SARIF_SCHEMA
from test_check_formats import GITLAB_SCHEMA, RDJSON_SCHEMA

import corvane_config_tools as check

BIN = Path(sys.executable).parent
SERVER = "corvane:\n" + SERVER_CONFIG
READER = ("corvane", "readers_config", "chat")


def renamed(tmp_path, readers, renames, server=SERVER):
    path = tmp_path / "m.yaml"
    path.write_bytes((server + readers).encode("utf-8"))
    before, after, refused = tools.edit_keys(str(path), [("rename-key", *rename) for rename in renames], write=False)
    assert before == server + readers
    assert after.startswith(server)
    return after[len(server):], refused


@pytest.mark.parametrize("readers, renames, expected", [
    pytest.param(
        "  readers_config:\n    chat:\n      model_name: m  # the model\n      device: cuda\n      consumer_group: g\n"
        "      tensor_paralel: 2  # two\n",
        [(READER + ("tensor_paralel",), "tensor_parallel")],
        "  readers_config:\n    chat:\n      model_name: m  # the model\n      device: cuda\n      consumer_group: g\n"
        "      tensor_parallel: 2  # two\n",
        id="block"),
    pytest.param(
        "  readers_config:\n    chat: {model_name: m, device: cuda, consumer_group: g, \"max_batch_sze\": 8}\n",
        [(READER + ("max_batch_sze",), "max_batch_size")],
        "  readers_config:\n    chat: {model_name: m, device: cuda, consumer_group: g, max_batch_size: 8}\n",
        id="quoted-in-flow"),
    pytest.param(
        "  readers_config:\n    chat:\n      model_name: m\n      device: cuda\n      consumer_group: g\n"
        "      tensor_paralel: 2\n      max_batch_sze: 0x10\n",
        [(READER + ("tensor_paralel",), "tensor_parallel"), (READER + ("max_batch_sze",), "max_batch_size")],
        "  readers_config:\n    chat:\n      model_name: m\n      device: cuda\n      consumer_group: g\n"
        "      tensor_parallel: 2\n      max_batch_size: 0x10\n",
        id="two-at-once"),
])
def test_a_rename_changes_the_key_alone(tmp_path, readers, renames, expected):
    assert renamed(tmp_path, readers, renames) == (expected, [None] * len(renames))


BASE = "  readers_config:\n    chat:\n      model_name: m\n      device: cuda\n      consumer_group: g\n"


@pytest.mark.parametrize("readers, renames, refused", [
    (BASE + "      tensor_paralel: 2\n      tensor_parallel: 4\n", [(READER + ("tensor_paralel",), "tensor_parallel")],
     ["the mapping has a key tensor_parallel already"]),
    (BASE + "      tensor_paralel: 2\n      tensor_paralel: 2\n", [(READER + ("tensor_paralel",), "tensor_parallel")],
     ["the key tensor_paralel is written twice"]),
    (BASE + "      nothing: 1\n", [(READER + ("tensor_paralel",), "tensor_parallel")], ["no key tensor_paralel"]),
    (BASE + "      &k tensor_paralel: 2\n", [(READER + ("tensor_paralel",), "tensor_parallel")],
     ["the key has an anchor, a tag or an alias"]),
    ("  readers_config:\n    chat: &c\n      model_name: m\n      device: cuda\n      consumer_group: g\n"
     "      tensor_paralel: 2\n    copy: *c\n", [(READER + ("tensor_paralel",), "tensor_parallel")],
     ["an alias at line 21 reads this mapping too"]),
    # A value the field refuses would make the manifest fail to read: that
    # rename is left out, the other made.
    (BASE + "      tensor_paralel: two\n      max_batch_sze: 8\n",
     [(READER + ("tensor_paralel",), "tensor_parallel"), (READER + ("max_batch_sze",), "max_batch_size")],
     ["its value is not one the field takes", None]),
])
def test_a_rename_that_would_change_more_is_refused(tmp_path, readers, renames, refused):
    after, why = renamed(tmp_path, readers, renames)
    assert why == refused
    if all(reason is not None for reason in refused):
        assert after == readers
    else:
        assert "max_batch_size: 8" in after and "tensor_paralel: two" in after


def test_a_fix_the_edit_cannot_make_leaves_the_others_to_be_made():
    text = (SERVER + "  readers_config:\n    chat: {model_name: m, device: cuda,\n      consumer_group: g, colour: red}\n"
            "    other:\n      model_name: m\n      device: cuda\n      consumer_group: g\n      tensor_paralel: 2\n")
    after, refused = tools.edit_keys_in_text(text, [
        ("remove-key", READER + ("colour",), None),
        ("rename-key", ("corvane", "readers_config", "other", "tensor_paralel"), "tensor_parallel")])
    assert refused == ["the mapping is a flow mapping written over several lines", None]
    assert after == text.replace("tensor_paralel", "tensor_parallel")


def removed(tmp_path, readers, removals, server=SERVER):
    path = tmp_path / "m.yaml"
    path.write_bytes((server + readers).encode("utf-8"))
    fixes = [("remove-duplicate" if duplicate else "remove-key", keys, None) for keys, duplicate in removals]
    before, after, refused = tools.edit_keys(str(path), fixes, write=False)
    assert before == server + readers
    return after[len(server):], refused


@pytest.mark.parametrize("readers, removals, expected, refused", [
    pytest.param(BASE + "      device: cuda  # again\n", [(READER + ("device",), True)], BASE, [None],
                 id="a-duplicate-that-agrees"),
    pytest.param("  readers_config:\n    chat: {model_name: m, device: cuda, device: cuda, consumer_group: g}\n",
                 [(READER + ("device",), True)],
                 "  readers_config:\n    chat: {model_name: m, device: cuda, consumer_group: g}\n", [None],
                 id="a-duplicate-in-flow"),
    pytest.param(BASE + "      device: cpu\n", [(READER + ("device",), True)], BASE + "      device: cpu\n",
                 ["the two values differ"], id="a-duplicate-that-differs"),
    pytest.param(BASE + "      colour: red  # the colour\n      notes:\n        - a\n", [(READER + ("colour",), False),
                 (READER + ("notes",), False)], BASE, [None, None], id="unknown-keys"),
    pytest.param(BASE + "      colour: &c red\n      team: *c\n", [(READER + ("colour",), False)],
                 BASE + "      colour: &c red\n      team: *c\n", ["the alias at line 21 uses an anchor of it"],
                 id="an-anchor-used-elsewhere"),
    pytest.param(BASE, [(READER + ("device",), True)], BASE, ["the key device is written once"], id="no-duplicate"),
])
def test_a_removal_takes_out_the_entry_alone(tmp_path, readers, removals, expected, refused):
    assert removed(tmp_path, readers, removals) == (expected, refused)


def test_a_duplicate_written_again_and_fixed_gives_back_the_manifest_as_written(tmp_path):
    # A differential over generated manifests: a field's line written twice,
    # checked and fixed, is the text as it was, byte for byte.
    rng = random.Random(20270105)
    made = 0
    for seed in range(300):
        manifest = generate(seed)
        readers = [r for r in manifest.readers.values() if r.kind == "block" and r.keys and not r.anchored_used]
        if not readers:
            continue
        reader = rng.choice(readers)
        lines = manifest.text.splitlines(keepends=True)
        candidates = [i for i in range(reader.first, reader.last)
                      if re.match(r"^\s+([a-z_]+): [^|>&*!\s][^#]*$", lines[i].rstrip("\r\n"))
                      and re.match(r"^\s+([a-z_]+):", lines[i]).group(1) in reader.keys]
        if not candidates:
            continue
        at = rng.choice(candidates)
        text = "".join(lines[:at + 1] + [lines[at]] + lines[at + 1:])
        duplicates = [f for f in check.check_text(text) if f.code == "CV103"]
        if len(duplicates) != 1:
            continue
        path = tmp_path / f"m{seed}.yaml"
        path.write_bytes(text.encode("utf-8"))
        _, after, why = tools.edit_keys(str(path), [("remove-duplicate", duplicates[0].field_path, None)], write=True)
        assert why == [None], (seed, why)
        assert after == manifest.text and path.read_bytes() == manifest.text.encode("utf-8"), seed
        made += 1
    print(made)
    assert made > 100, made


def misspelled(rng, name):
    at = rng.randrange(len(name))
    return rng.choice([name[:at] + name[at + 1:], name[:at] + name[at] + name[at:]])


def test_a_misspelled_key_fixed_gives_back_the_manifest_as_written(tmp_path):
    # A differential over generated manifests: a field's key misspelled,
    # checked and fixed, is the text as it was, byte for byte; or the fix is
    # refused where an alias reads the reader too.
    rng = random.Random(20270104)
    made = refused = 0
    for seed in range(300):
        manifest = generate(seed)
        readers = [r for r in manifest.readers.values() if r.kind in ("block", "flow") and r.keys]
        if not readers:
            continue
        reader = rng.choice(readers)
        name = rng.choice(sorted(reader.keys))
        lines = manifest.text.splitlines(keepends=True)
        span = "".join(lines[reader.first:reader.last])
        key = re.compile(rf"(?<![\w\-]){re.escape(name)}(?=\s*:)")
        if len(key.findall(span)) != 1:
            continue
        typo = misspelled(rng, name)
        text = "".join(lines[:reader.first]) + key.sub(typo, span) + "".join(lines[reader.last:])
        fixes = [f for f in check.check_text(text) if f.code == "CV201" and f.reader == reader.id]
        if [f.suggestion for f in fixes] != [name]:
            continue  # the typo is closer to another field, or a word of its own
        path = tmp_path / f"m{seed}.yaml"
        path.write_bytes(text.encode("utf-8"))
        _, after, why = tools.edit_keys(str(path), [("rename-key", fixes[0].field_path, name)], write=True)
        if why == [None]:
            assert after == manifest.text, seed
            assert path.read_bytes() == manifest.text.encode("utf-8"), seed
            made += 1
        else:
            assert reader.anchored_used, (seed, why)
            assert path.read_bytes() == text.encode("utf-8")
            refused += 1
    print(made, refused)
    assert made > 100, (made, refused)


# A mapping of shared fields, and the reader text after it.
SHARED = "x-shared:\n  gpu: &gpu\n    device: cuda  # the default\n    consumer_group: g\n  slow: &slow {log_level: info, device: cpu}\n"
MERGE = READER + ("<<",)


def expanded(text, fixes):
    return tools.edit_keys_in_text(SHARED + text, fixes)


@pytest.mark.parametrize("readers, expected", [
    pytest.param("    chat:\n      <<: *gpu  # shared\n      model_name: m\n",
                 "    chat:\n      device: cuda\n      consumer_group: g  # shared\n      model_name: m\n",
                 id="block"),
    # A key of the mapping wins over a merged one; of the mappings merged, the first.
    pytest.param("    chat: {model_name: m, <<: [*slow, *gpu], log_level: debug}\n",
                 "    chat: {model_name: m, device: cpu, consumer_group: g, log_level: debug}\n", id="flow-list"),
    pytest.param("    chat:\n      model_name: m\n      <<: *gpu\n      device: cpu\n      consumer_group: h\n",
                 "    chat:\n      model_name: m\n      device: cpu\n      consumer_group: h\n",
                 id="nothing-left-to-merge"),
])
def test_a_merge_key_is_written_out_as_the_entries_it_merges(readers, expected):
    text = SERVER + "  readers_config:\n" + readers
    after, refused = expanded(text, [("expand-merge-key", MERGE, None)])
    assert (after, refused) == (SHARED + SERVER + "  readers_config:\n" + expected, [None])
    assert [f.code for f in check.check_text(after) if f.reader == "chat"] == []


@pytest.mark.parametrize("readers, refused", [
    # An alias before its anchor: libyaml stops there.
    ("    chat:\n      <<: *name\n      model_name: &name m\n", "libyaml does not read the document whole"),
    ("    chat:\n      model_name: &name m\n      device: cuda\n      consumer_group: g\n      <<: *name\n",
     "the node at line 22 that it merges is not a mapping"),
    ("    chat:\n      '<<': *gpu\n      model_name: m\n", "the key is not a merge key"),
    ("    chat:\n      <<: {device: cuda}\n      model_name: m\n",
     "the merge key's value is not an alias, or a list of aliases"),
    ("    base: &base\n      model_name: m\n      device: cuda\n      consumer_group: g\n      backend: |\n"
     "        vllm\n    chat:\n      <<: *base\n", "the entry backend it merges is written over several lines"),
    ("    base: &base {model_name: &m m, device: cuda, consumer_group: g}\n    chat:\n      <<: *base\n",
     "the entry model_name it merges has an anchor"),
    ("    base: &base {<<: *gpu, model_name: m}\n    chat:\n      <<: *base\n",
     "the mapping at line 21 has a merge key of its own"),
])
def test_a_merge_that_would_not_read_the_same_is_refused(readers, refused):
    text = SERVER + "  readers_config:\n" + readers
    assert expanded(text, [("expand-merge-key", MERGE, None)]) == (SHARED + text, [refused])


def test_a_merge_whose_value_the_field_refuses_is_left_out():
    # The manifest decodes in update form, and would not with the merged value.
    text = (SERVER + "  x-odd: &odd {tensor_parallel: two}\n  readers_config:\n"
            "    chat: {model_name: m, device: cuda, consumer_group: g, <<: *odd}\n")
    assert tools.edit_keys_in_text(text, [("expand-merge-key", MERGE, None)]) == (
        text, ["a value it merges is not one the field takes"])


def test_a_fix_beside_a_merge_in_its_mapping_waits_for_the_next_round(tmp_path):
    text = SERVER + "  readers_config:\n    chat:\n      <<: *gpu\n      model_nme: m\n"
    after, refused = expanded(text, [("expand-merge-key", MERGE, None), ("rename-key", READER + ("model_nme",), "model_name")])
    assert refused == [None, "another fix changes the mapping of the merge key"]
    # check --fix makes it in its second round.
    (tmp_path / "m.yaml").write_text(SHARED + text, encoding="utf-8")
    result = cli("--fix", "--show-fixes", "--select", "CV2", "m.yaml", cwd=tmp_path)
    assert (result.returncode, result.stdout) == (0, "Fixed 2 errors:\n- m.yaml:22:7: << written out [CV203]\n"
                                                     "- m.yaml:24:7: model_nme -> model_name [CV201]\n"
                                                     "0 errors, 0 warnings; 1 file checked; 2 fixes made\n")
    assert (tmp_path / "m.yaml").read_text(encoding="utf-8") == SHARED + text.replace(
        "      <<: *gpu\n      model_nme", "      device: cuda\n      consumer_group: g\n      model_name")


READERS = ("corvane", "readers_config")


@pytest.mark.parametrize("readers, adds, expected, refused", [
    pytest.param("    r:\n      device: cpu  # local\n", [("r", "model_name", "r"), ("r", "consumer_group", "")],
                 "    r:\n      device: cpu  # local\n      model_name: r  # check\n      consumer_group: ''  # check\n",
                 [None, None], id="block"),
    # A flow mapping has the comment once, at its line's end, where that is free.
    pytest.param("    s: {model_name: m}\n    t: {model_name: 'true'}  # mine\n",
                 [("s", "device", "cuda"), ("t", "device", "yes")],
                 "    s: {model_name: m, device: cuda}  # check\n    t: {model_name: 'true', device: 'yes'}  # mine\n",
                 [None, None], id="flow"),
    pytest.param("    r: {model_name: m, device: cpu}\n", [("r", "device", "cuda")], None,
                 ["the mapping has a key device already"], id="there-already"),
    pytest.param("    r: &r {model_name: m}\n    s: *r\n", [("r", "device", "cuda")], None,
                 ["an alias at line 4 reads this mapping too"], id="shared"),
    pytest.param("    r: {model_name: m,\n      device: cpu}\n", [("r", "consumer_group", "g")], None,
                 ["the mapping is a flow mapping written over several lines"], id="flow-over-lines"),
    pytest.param("    r: nothing\n", [("r", "device", "cuda")], None, ["the value is not a mapping"], id="no-mapping"),
])
def test_a_key_is_added_at_the_end_of_its_mapping(readers, adds, expected, refused):
    text = "corvane:\n  readers_config:\n" + readers
    fixes = [("add-missing-fields", READERS + (reader, key), value, "check") for reader, key, value in adds]
    after, why = tools.edit_keys_in_text(text, fixes)
    assert (after, why) == ("corvane:\n  readers_config:\n" + (expected or readers), refused)


MISSING = (SERVER + "  readers_config:\n    r:\n      device: cpu\n    s: {model_name: m, consumer_group: g}\n"
           "    t: {model_name: m, device: cpu, consumer_group: g}\n")


@pytest.mark.parametrize("args, left, text", [
    (["--fix"], ["CV102", "CV102", "CV102"], MISSING),
    (["--fix", "--unsafe-fixes"], [], MISSING.replace(
        "      device: cpu\n", "      device: cpu\n"
        "      model_name: r  # review: written by corvane-config check --unsafe-fixes\n"
        "      consumer_group: ''  # review: written by corvane-config check --unsafe-fixes\n").replace(
        "consumer_group: g}\n    t", "consumer_group: g, device: cuda}  # review: written by corvane-config check "
        "--unsafe-fixes\n    t")),
])
def test_unsafe_fixes_add_the_missing_fields_of_a_reader_marked_for_review(tmp_path, args, left, text):
    (tmp_path / "m.yaml").write_text(MISSING, encoding="utf-8")
    result = cli(*args, "--format", "json", "m.yaml", cwd=tmp_path)
    assert [f["code"] for f in json.loads(result.stdout)] == left
    assert (tmp_path / "m.yaml").read_text(encoding="utf-8") == text


# ---- the command line ------------------------------------------------------------


def cli(*args, cwd):
    return subprocess.run([str(BIN / "corvane-config"), "check", *args], capture_output=True, text=True, cwd=cwd)


TYPOS = (SERVER + "  readers_config:\n    chat:\n      model_name: m\n      device: cuda\n      consumer_group: g\n"
         "      tensor_paralel: 2\n      colour: blue\n")
FIXED = TYPOS.replace("tensor_paralel", "tensor_parallel")


@pytest.mark.parametrize("args, status, stdout, stderr, text", [
    (["--fix"], 0, "m.yaml:21:7: warning: unknown key 'colour' in reader 'chat' [CV202]\n      colour: blue\n"
     "      ^^^^^^\n0 errors, 1 warning; 1 file checked; 1 fix made\n", "", FIXED),
    (["--fix", "--exit-non-zero-on-fix", "-q", "--show-fixes"], 1,
     "Fixed 1 error:\n- m.yaml:20:7: tensor_paralel -> tensor_parallel [CV201]\n"
     "m.yaml:21:7: warning: unknown key 'colour' in reader 'chat' [CV202]\n      colour: blue\n      ^^^^^^\n", "",
     FIXED),
    (["--diff"], 1, "--- m.yaml\n+++ m.yaml\n@@ -17,5 +17,5 @@\n       model_name: m\n       device: cuda\n"
     "       consumer_group: g\n-      tensor_paralel: 2\n+      tensor_parallel: 2\n       colour: blue\n",
     "Would fix 1 error.\n", TYPOS),
    (["--statistics"], 1, "1\tCV201\t[*] misspelled-key\n1\tCV202\t    unknown-key\n", "", TYPOS),
    (["--silent"], 1, "", "", TYPOS),
    (["--exit-zero", "--silent"], 0, "", "", TYPOS),
])
def test_fix_diff_and_the_habits_of_ruff(tmp_path, args, status, stdout, stderr, text):
    (tmp_path / "m.yaml").write_text(TYPOS, encoding="utf-8")
    result = cli(*args, "m.yaml", cwd=tmp_path)
    assert (result.returncode, result.stdout, result.stderr) == (status, stdout, stderr)
    assert (tmp_path / "m.yaml").read_text(encoding="utf-8") == text


def test_fix_leaves_standard_input_alone(tmp_path):
    result = subprocess.run([str(BIN / "corvane-config"), "check", "--fix", "-q", "-"], input=TYPOS,
                            capture_output=True, text=True, cwd=tmp_path)
    assert result.returncode == 1
    assert "[CV201]" in result.stdout


DUPLICATE = (SERVER + "  readers_config:\n    chat:\n      model_name: m\n      device: cuda\n      device: cuda\n"
             "      consumer_group: g\n      tensor_paralel: 2\n      colour: blue\n")


@pytest.mark.parametrize("args, left, text", [
    (["--fix"], ["CV202"], DUPLICATE.replace("      device: cuda\n", "", 1).replace("paralel", "parallel")),
    (["--fix", "--unsafe-fixes"], [],
     DUPLICATE.replace("      device: cuda\n", "", 1).replace("paralel", "parallel").replace("      colour: blue\n", "")),
])
def test_fix_takes_out_a_duplicate_that_agrees_and_with_unsafe_fixes_unknown_keys(tmp_path, args, left, text):
    (tmp_path / "m.yaml").write_text(DUPLICATE, encoding="utf-8")
    result = cli(*args, "--format", "json", "m.yaml", cwd=tmp_path)
    assert [f["code"] for f in json.loads(result.stdout)] == left
    assert (tmp_path / "m.yaml").read_text(encoding="utf-8") == text


def test_diff_shows_every_fix_at_once_and_writes_nothing(tmp_path):
    (tmp_path / "m.yaml").write_text(DUPLICATE, encoding="utf-8")
    result = cli("--diff", "--unsafe-fixes", "m.yaml", cwd=tmp_path)
    assert result.returncode == 1
    changed = [line for line in result.stdout.splitlines() if line.startswith(("-", "+"))][2:]
    assert changed == ["-      device: cuda", "-      tensor_paralel: 2", "-      colour: blue", "+      tensor_parallel: 2"]
    assert result.stderr == "Would fix 3 errors.\n"
    assert (tmp_path / "m.yaml").read_text(encoding="utf-8") == DUPLICATE


def test_watch_checks_again_when_a_manifest_changes(tmp_path):
    import signal

    (tmp_path / "m.yaml").write_text(TYPOS, encoding="utf-8")
    process = subprocess.Popen([str(BIN / "corvane-config"), "check", "--watch", "--format", "concise", "m.yaml"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=tmp_path)
    # A watch that misses the change must fail the test, not hang it.
    import threading

    watchdog = threading.Timer(60, process.kill)
    watchdog.start()
    try:
        def round_of_output():
            lines = []
            while not lines or "checked" not in lines[-1]:
                line = process.stdout.readline()
                assert line, process.stderr.read()
                lines.append(line)
            return lines

        first = round_of_output()
        assert [line.split(" ")[1] for line in first[:-1]] == ["CV201", "CV202"]
        # Replaced by a rename, as editors save and the edits write.
        (tmp_path / "new.yaml").write_text(FIXED.replace("      colour: blue\n", ""), encoding="utf-8")
        os.replace(tmp_path / "new.yaml", tmp_path / "m.yaml")
        assert round_of_output() == ["0 errors, 0 warnings; 1 file checked\n"]
        (tmp_path / "m.yaml").write_text(TYPOS, encoding="utf-8")
        assert [line.split(" ")[1] for line in round_of_output()[:-1]] == ["CV201", "CV202"]
    finally:
        process.send_signal(signal.SIGINT)
        status = process.wait(timeout=30)
        watchdog.cancel()
    # Interrupted, the watch ends as a finished run does.
    assert status == 0
    assert "changed; checking again" in process.stderr.read()


def test_without_watchfiles_watch_says_what_to_install(tmp_path):
    code = ("import sys; sys.modules['watchfiles'] = None; from corvane_config_tools import cli; "
            "sys.exit(cli.main(['check', '--watch', '.']))")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=tmp_path, timeout=60)
    assert (result.returncode, result.stdout, result.stderr) == (
        2, "", "corvane-config: `corvane-config check --watch` needs watchfiles, which is not installed: "
               "pip install 'corvane-config[watch]'\n")


# ---- a newcomer's first day ---------------------------------------------------------

FIRST_HEAD = SERVER + "  readers_config:\n"
FIRST_DAY = {
    "typo.yaml": FIRST_HEAD + "    chat:\n      model_name: m\n      device: cuda\n      consumer_group: g\n"
                           "      tensor_paralel: 2\n",
    "twice.yaml": FIRST_HEAD + "    chat:\n      model_name: m\n      device: cuda\n      consumer_group: g\n"
                            "      device: cuda\n",
    "merge.yaml": FIRST_HEAD + "    base: &base {model_name: m, device: cuda, consumer_group: g}\n"
                            "    chat:\n      <<: *base\n      model_name: n\n",
    "missing.yaml": FIRST_HEAD + "    chat: {model_name: m, device: cuda}\n",
    "suppressed.yaml": FIRST_HEAD + "    chat: {model_name: m, device: cuda, consumer_group: g, colour: red}"
                                 "  # corvane: ignore[CV202]\n",
    "ci.yml": "on: push\njobs: {}\n",  # not a manifest: skipped
}
FIRST_DAY_FIXED = {
    "typo.yaml": FIRST_DAY["typo.yaml"].replace("paralel", "parallel"),
    "twice.yaml": FIRST_DAY["twice.yaml"].replace("      consumer_group: g\n      device: cuda\n",
                                                  "      consumer_group: g\n"),
    "merge.yaml": FIRST_DAY["merge.yaml"].replace("      <<: *base\n", "      device: cuda\n      consumer_group: g\n"),
}


def test_a_first_day_of_manifests_is_found_fixed_and_found_again(tmp_path):
    for name, text in FIRST_DAY.items():
        (tmp_path / name).write_text(text, encoding="utf-8")

    def found():
        result = cli("--format", "json", ".", cwd=tmp_path)
        return result.returncode, sorted((f["file"], f["code"]) for f in json.loads(result.stdout))

    before = [("merge.yaml", "CV203"), ("missing.yaml", "CV102"), ("twice.yaml", "CV103"), ("typo.yaml", "CV201")]
    assert found() == (1, [("./" + name, code) for name, code in before])
    # Each format is what its consumer reads.
    reports = {name: cli("--format", name, ".", cwd=tmp_path).stdout for name in ("gitlab", "rdjson", "sarif", "junit")}
    jsonschema.Draft7Validator(GITLAB_SCHEMA).validate(json.loads(reports["gitlab"]))
    jsonschema.Draft202012Validator(RDJSON_SCHEMA).validate(json.loads(reports["rdjson"]))
    jsonschema.Draft4Validator(SARIF_SCHEMA).validate(json.loads(reports["sarif"]))
    assert ElementTree.fromstring(reports["junit"]).get("failures") == "4"

    result = cli("--fix", ".", cwd=tmp_path)
    assert (result.returncode, result.stdout.splitlines()[-1]) == (1, "1 error, 0 warnings; 5 files checked; 3 fixes made")
    # What is left has no safe fix.
    assert found() == (1, [("./missing.yaml", "CV102")])
    for name, text in FIRST_DAY.items():
        assert (tmp_path / name).read_text(encoding="utf-8") == FIRST_DAY_FIXED.get(name, text), name


# ---- --add-ignore -------------------------------------------------------------------

COMMENTED = "\ufeffa: 1  # one\nb: 'two\n  lines'\nc: |\n  text\n"


@pytest.mark.parametrize("lines, after, refused", [
    pytest.param([(1, "a: 1  # one", "a: 1  # one  # more"), (4, "c: |", "c: |  # block")],
                 "\ufeffa: 1  # one  # more\nb: 'two\n  lines'\nc: |  # block\n  text\n", [None, None], id="made"),
    pytest.param([(2, "b: 'two", "b: 'two  # inside")], COMMENTED, ["the line would read otherwise"],
                 id="inside-a-scalar"),
    pytest.param([(5, "  text", "  text  # more")], COMMENTED, ["the line would read otherwise"], id="block-text"),
    pytest.param([(1, "a: 2", "a: 2  # x")], COMMENTED, ["line 1 has changed"], id="changed"),
    pytest.param([(9, "", "# x")], COMMENTED, ["the text has no line 9"], id="no-line"),
    pytest.param([(1, "a: 1  # one", "a: 1\n# x")], COMMENTED, ["the line's new text holds a line break"],
                 id="line-break"),
    pytest.param([(1, "a: 1  # one", "a: 1  # x"), (1, "a: 1  # one", "a: 1  # y")], "\ufeffa: 1  # x\n" + COMMENTED[13:],
                 [None, "another text is given for the line"], id="twice"),
])
def test_a_line_takes_a_comment_only_where_the_text_reads_the_same(lines, after, refused):
    assert tools.edit_comments_in_text(COMMENTED, lines) == (after, refused)


IGNORED = (SERVER + "  readers_config:\n    chat:\n      model_name: m\n      device: gpu   # corvane: ignore[CV202]\n"
           "      consumer_group: g\n      colour: blue\n      note: \"two\n        lines\"\n      tensor_paralel: 2  # two\n")


def test_add_ignore_silences_each_line_it_can(tmp_path):
    (tmp_path / "m.yaml").write_text(IGNORED, encoding="utf-8")
    result = cli("--add-ignore", "m.yaml", cwd=tmp_path)
    assert (result.returncode, result.stdout, result.stderr) == (
        1, "", "corvane-config: m.yaml:21: no ignore comment added: the line would read otherwise\n"
               "Added 3 ignore comments.\n")
    assert (tmp_path / "m.yaml").read_text(encoding="utf-8") == IGNORED.replace(
        "ignore[CV202]", "ignore[CV202, CV301]").replace("colour: blue", "colour: blue  # corvane: ignore[CV202]").replace(
        "2  # two", "2  # two  # corvane: ignore[CV201]")
    result = cli("--format", "concise", "m.yaml", cwd=tmp_path)
    assert (result.returncode, result.stdout) == (0, "m.yaml:21:7: CV202 unknown key 'note' in reader 'chat'\n"
                                                     "0 errors, 1 warning; 1 file checked\n")
    assert cli("--add-ignore", "--fix", "m.yaml", cwd=tmp_path).returncode == 2
