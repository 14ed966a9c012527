"""The in-place edits of set, add and remove: a differential test over
generated manifests, and the cases an edit must treat with care."""

import itertools
import random
import re
import subprocess
import sys
from collections import Counter

from corvane_config_tools import _tools as tools
import pytest
import yaml
from edit_corpus import generate, random_edit
from manifests import FIELDS, SERVER_CONFIG

import corvane_config


def lines_of(text):
    """The lines of `text`, each with its line break."""
    return re.findall(r"[^\n]*\n|[^\n]+$", text)


def without_positions(text):
    """`text` with its lines, columns and byte positions left out: an edit moves what follows it."""
    return None if text is None else re.sub(r"\b(line|column|position) \d+", r"\1 N", text)


def findings(text):
    """What the check finds, apart from where: the decoding failures (each with
    the text a lookup or an update raises), each reader's validation failures
    and empty model name, and the keys that decoding skips or does not merge."""
    errors, readers, keys = Counter(), {}, Counter()
    for finding in tools.check_findings(text):
        if finding["kind"] in ("validation", "empty_model_name"):
            readers.setdefault(finding["reader"], set()).add((finding["kind"], finding["text"]))
        elif finding["kind"] in ("unknown_key", "merge_key"):
            keys[(finding["kind"], finding["place"], finding["owner"], finding["key"])] += 1
        else:
            errors[(finding["kind"], without_positions(finding["message"]), without_positions(finding["text"]))] += 1
    return errors, readers, keys


def intended_records(manifest, kind, reader_id, values, replace):
    records = {reader.id: dict(reader.record) for reader in manifest.readers.values()}
    if kind == "remove":
        del records[reader_id]
        return records
    start = records.get(reader_id) if kind == "set" and not replace else None
    records[reader_id] = {**(start or {name: None for name in FIELDS}), **values}
    return records


def expected_block(manifest, kind, reader_id, values, replace):
    """Whether the edit must be refused as not possible in place."""
    reader = manifest.readers.get(reader_id)
    if kind == "remove":
        return reader.anchored_used or bool(reader.used_value_anchors)
    if kind == "add" or reader is None:
        return False
    meant = intended_records(manifest, kind, reader_id, values, replace)[reader_id]
    changed = [name for name in FIELDS if meant[name] != reader.record[name]]
    if not changed:
        return False
    if reader.kind in ("alias", "merge") or reader.anchored_used:
        return True
    if any(name in reader.used_value_anchors for name in changed):
        return True
    if reader.kind == "flow_multi":
        return any((meant[name] is None) == (name in reader.keys) for name in changed)
    return False


def edited_span(manifest, kind, reader_id):
    """The lines [first, last) the edit may change."""
    reader = manifest.readers.get(reader_id)
    if reader is not None and kind != "add":
        return reader.first, reader.last
    if manifest.readers_flow:
        any_reader = next(iter(manifest.readers.values()))
        return any_reader.first, any_reader.last
    return manifest.readers_end, manifest.readers_end


def read_back(path, reader_id):
    reader = corvane_config.read_corvane_readers_config(path, reader_id)
    return {name: getattr(reader, name) for name in FIELDS}


def test_differential_edits_of_generated_manifests(tmp_path):
    files = itertools.count()
    outcomes = Counter()
    for seed in range(int(__import__("os").environ.get("EDIT_SEEDS", 400))):
        manifest = generate(seed)
        path = tmp_path / f"m{next(files)}.yaml"
        path.write_bytes(manifest.text.encode("utf-8"))
        # The generator's own records are what a lookup reads.
        for reader in manifest.readers.values():
            assert read_back(str(path), reader.id) == reader.record, (seed, reader.id)
        before_findings = findings(manifest.text)
        rng = random.Random(seed)
        for _ in range(4):
            kind, reader_id, given, values, replace = random_edit(rng, manifest)
            case = (seed, kind, reader_id, given, replace)
            before, after, refusal, blocked, _ = tools.edit_manifest(str(path), reader_id, kind, given, replace=replace,
                                                                  validate=False, write=False)
            assert before == manifest.text
            assert refusal is None, case
            if blocked is not None:
                assert not blocked["unverified"], (case, blocked)
                assert expected_block(manifest, kind, reader_id, values, replace), (case, blocked)
                outcomes["blocked"] += 1
                continue
            assert not expected_block(manifest, kind, reader_id, values, replace), (case, after)
            outcomes[kind] += 1

            # Every byte outside the edited lines is as it was.
            lines = lines_of(before)
            first, last = edited_span(manifest, kind, reader_id)
            prefix, suffix = "".join(lines[:first]), "".join(lines[last:])
            assert after.startswith(prefix) and after.endswith(suffix), (case, after)
            assert len(prefix) + len(suffix) <= len(after), (case, after)

            # Every reader reads as meant.
            records = intended_records(manifest, kind, reader_id, values, replace)
            edited = tmp_path / f"m{next(files)}.yaml"
            edited.write_bytes(after.encode("utf-8"))
            for other_id, record in records.items():
                assert read_back(str(edited), other_id) == record, (case, other_id, after)
            if kind == "remove":
                with pytest.raises(Exception, match="No reader with id"):
                    read_back(str(edited), reader_id)

            # The check finds what it found before, but for the edited reader.
            errors, readers, keys = findings(after)
            assert errors == before_findings[0], case
            assert {k: v for k, v in readers.items() if k != reader_id} == {
                k: v for k, v in before_findings[1].items() if k != reader_id}
            if kind == "remove":
                keys = Counter({k: n for k, n in keys.items() if k[2] != reader_id})
                assert keys == Counter({k: n for k, n in before_findings[2].items() if k[2] != reader_id})
            else:
                assert keys == before_findings[2], case
    # Every kind of outcome happened.
    print(outcomes)
    assert set(outcomes) == {"set", "add", "remove", "blocked"}, outcomes


# ---- cases an edit must treat with care -----------------------------------

SERVER = "corvane:\n" + SERVER_CONFIG


@pytest.fixture
def edit(tmp_path):
    """Edits manifest text as the tool does, without writing: the new text,
    or ("refused", reason) or ("blocked", line, reason)."""

    def run(readers, reader_id, kind="set", changes=None, server=SERVER, **options):
        path = tmp_path / "manifest.yaml"
        path.write_bytes((server + readers).encode("utf-8"))
        before, after, refusal, blocked, _ = tools.edit_manifest(str(path), reader_id, kind, changes or {},
                                                              write=False, **options)
        assert before == server + readers
        if refusal is not None:
            return ("refused", refusal)
        if blocked is not None:
            assert not blocked["unverified"]
            return ("blocked", blocked["line"] - server.count("\n"), blocked["reason"])
        assert after.startswith(server)
        return after[len(server):]

    return run


BLOCK = """\
  readers_config:
    chat:
      model_name: m
      device: cpu
      consumer_group: g
"""


@pytest.mark.parametrize("value, written", [
    ("plain-text", "plain-text"),
    ("ünïcode", "ünïcode"),
    ("it's", "it's"),
    ("a b", "a b"),
    ("a,b", "a,b"),
    ("true", "'true'"),
    ("NULL", "'NULL'"),
    ("~", "'~'"),
    ("123", "'123'"),
    ("0x1F", "'0x1F'"),
    ("007", "'007'"),
    ("1e3", "'1e3'"),
    (".inf", "'.inf'"),
    ("", "''"),
    (" lead", "' lead'"),
    ("trail ", "'trail '"),
    ("a: b", "'a: b'"),
    ("a #b", "'a #b'"),
    ("#c", "'#c'"),
    ("- d", "'- d'"),
    ("*star", "'*star'"),
    ("end:", "'end:'"),
    ("say 'hi'", "say 'hi'"),
    ("'q'", "'''q'''"),
    ('"dq"', "'\"dq\"'"),
    ("line\nbreak", '"line\\nbreak"'),
    ("tab\there", '"tab\\there"'),
    ("bell\x07", '"bell\\a"'),
    ("nel\x85", '"nel\\N"'),
    ("ls\u2028", '"ls\\L"'),
    ("-dash", "-dash"),
    ("smile \U0001F600", '"smile \\U0001F600"'),
    ("back\\slash\n", '"back\\\\slash\\n"'),
])
def test_a_text_is_written_to_read_back_as_itself(edit, value, written):
    assert edit(BLOCK, "chat", changes={"backend": value}) == BLOCK + f"      backend: {written}\n"
    # In a flow mapping the flow indicators are quoted too.
    flow = "  readers_config:\n    chat: {model_name: m, device: cpu, consumer_group: g}\n"
    in_flow = written if "," not in value or written.startswith(("'", '"')) else f"'{value}'"
    assert edit(flow, "chat", changes={"backend": value}) == (
        f"  readers_config:\n    chat: {{model_name: m, device: cpu, consumer_group: g, backend: {in_flow}}}\n")


@pytest.mark.parametrize("value, written", [
    ("off", "'off'"), ("On", "'On'"), ("YES", "'YES'"), ("no", "'no'"), ("NO", "'NO'"), ("y", "'y'"), ("N", "'N'"),
    ("12:30", "'12:30'"), ("-1:20:30.5", "'-1:20:30.5'"), ("1_000", "'1_000'"), ("0x_1F", "'0x_1F'"),
    ("0b1_0", "'0b1_0'"), ("017", "'017'"), ("1.", "'1.'"), ("1.5e+3", "'1.5e+3'"), (".5", "'.5'"),
    ("-.inf", "'-.inf'"),
    # what YAML 1.1 reads as text stays plain
    ("offline", "offline"), ("yes-please", "yes-please"), ("12:60", "12:60"), ("1.2.3", "1.2.3"), ("1e3x", "1e3x"),
    ("INFO", "INFO"), ("None", "None"), (".", "."), ("-", "'-'"),
])
def test_a_text_other_yaml_readers_take_for_a_bool_null_or_number_is_quoted(edit, value, written):
    # PyYAML and yamllint read YAML 1.1, where `log_level: off` is false.
    assert edit(BLOCK, "chat", changes={"log_level": value}) == BLOCK + f"      log_level: {written}\n"


# Words and numbers in YAML 1.1's forms, and texts beside them.
YAML11_PIECES = ["y", "Y", "n", "yes", "Yes", "YES", "yEs", "no", "NO", "on", "ON", "oN", "off", "Off", "true",
                 "null", "~", "0", "1", "7", "8", "9", "12", "_", ":", "::", ".", "e", "E", "+", "-", "x", "0x", "0b",
                 "0o", "a", "f", "inf", ".inf", ".nan", "5_0", "60", "59", " "]


def test_every_text_the_edit_writes_reads_back_as_that_text_to_pyyaml(edit):
    # A differential against a YAML 1.1 reader: whatever the edit leaves
    # plain, PyYAML's resolver must read as the same text.
    rng = random.Random(20270101)
    values = {"".join(rng.choice(YAML11_PIECES) for _ in range(rng.randint(1, 4))).strip() for _ in range(1500)}
    flow = "  readers_config:\n    chat: {model_name: m, device: cpu, consumer_group: g}\n"
    for value in sorted(v for v in values if v):
        for readers in (BLOCK, flow):
            text = edit(readers, "chat", changes={"log_level": value})
            assert isinstance(text, str), (value, text)
            assert yaml.safe_load(SERVER + text)["corvane"]["readers_config"]["chat"]["log_level"] == value, (value, text)


# Characters around the edges of the writer's choice of style.
STYLE_PIECES = ["a", "Z", "0", "7", " ", "-", "?", ":", ",", "#", "'", '"', "[", "}", "&", "!", "|", ">", "%", "@",
                "`", ".", "\\", "\t", "\x7f", "\x00", "\x1b", "é", "\u00a0", "\u0085", "\u2028", "\ufeff",
                "\U0001F600", "\r", "true", "off", "y", "0x1", "~"]


def test_an_edit_writes_a_text_as_the_writer_does(edit, tmp_path):
    # The in-place edit and the whole-file rewrite share one rule: a value
    # set in place reads as the rewrite writes it, but for the words YAML
    # 1.1 reads otherwise (quoted in place) and texts with line breaks (on
    # one line in place).
    rng = random.Random(20270104)
    values = {"".join(rng.choice(STYLE_PIECES) for _ in range(rng.randint(1, 4))) for _ in range(600)}
    path = tmp_path / "written.yaml"

    def yaml11_reads_otherwise(plain):
        try:
            return yaml.safe_load(f"v: {plain}") != {"v": plain} or plain in ("y", "Y", "n", "N")
        except yaml.YAMLError:
            return False

    for value in sorted(v for v in values if not re.search("[\r\n\u0085\u2028\u2029]", v)):
        path.write_text(SERVER + "  readers_config:\n", encoding="utf-8")
        corvane_config.ReaderConfig(model_name="m", device="cpu", consumer_group="g", log_level=value
                                    ).add_to_manifest_yaml(str(path), "chat")
        written = re.search("^      log_level: (.*)$", path.read_text(encoding="utf-8"), re.M).group(1)
        if written == value and yaml11_reads_otherwise(value):
            written = f"'{value}'"
        assert edit(BLOCK, "chat", changes={"log_level": value}) == BLOCK + f"      log_level: {written}\n", value


@pytest.mark.parametrize("number", ["32", "0x20", "0o40", "0b100000", "+32"])
def test_a_number_is_written_as_given(edit, number):
    assert edit(BLOCK, "chat", changes={"max_batch_size": number}) == BLOCK + f"      max_batch_size: {number}\n"


# The edits of one value, key or reader, each with the lines it changes.
IN_PLACE = [
    pytest.param(
        "  readers_config:\n    chat:\n      model_name: m  # the model\n      device: cpu\n      consumer_group: g\n",
        "chat", "set", {"model_name": "n"},
        "  readers_config:\n    chat:\n      model_name: 'n'  # the model\n      device: cpu\n      consumer_group: g\n",
        id="value-keeps-its-comment"),
    pytest.param(
        "  readers_config:\n    chat:\n      model_name: \"m\"\n      device: cpu\n      consumer_group: g\n",
        "chat", "set", {"model_name": "n", "device": "cuda"},
        "  readers_config:\n    chat:\n      model_name: \"n\"\n      device: cuda\n      consumer_group: g\n",
        id="values"),
    pytest.param(
        "  readers_config:\n    chat:\n      model_name: |\n        m\n\n      device: cpu\n      consumer_group: g\n",
        "chat", "set", {"model_name": "n"},
        "  readers_config:\n    chat:\n      model_name: 'n'\n\n      device: cpu\n      consumer_group: g\n",
        id="block-scalar-value"),
    pytest.param(
        "  readers_config:\n    chat:\n      model_name: m\n      device: cpu\n      consumer_group: g\n      redis_host:\n",
        "chat", "set", {"redis_host": "h"},
        "  readers_config:\n    chat:\n      model_name: m\n      device: cpu\n      consumer_group: g\n      redis_host: h\n",
        id="empty-value"),
    pytest.param(
        "  readers_config:\n    chat:\n      model_name: m\n      device: cpu\n      consumer_group: g\n"
        "      log_level: INFO  # chatty\n      backend: b\n",
        "chat", "set", {"log_level": None},
        "  readers_config:\n    chat:\n      model_name: m\n      device: cpu\n      consumer_group: g\n      backend: b\n",
        id="unset-removes-the-line"),
    pytest.param(
        "  readers_config:\n    chat:\n        model_name: m\n        device: cpu\n        consumer_group: g\n"
        "        extra: {a: 1}\n    # after chat\n",
        "chat", "set", {"max_sequence_length": "1"},
        "  readers_config:\n    chat:\n        model_name: m\n        device: cpu\n        consumer_group: g\n"
        "        extra: {a: 1}\n        max_sequence_length: 1\n    # after chat\n",
        id="new-key-in-the-reader-indentation"),
    pytest.param(
        "  readers_config:\n    a: {model_name: m, device: cpu, consumer_group: g, log_level: x}\n",
        "a", "set", {"log_level": None, "backend": "b"},
        "  readers_config:\n    a: {model_name: m, device: cpu, consumer_group: g, backend: b}\n",
        id="flow-reader"),
    pytest.param(
        "  readers_config:\n    a: {model_name: m,\n      device: cpu, consumer_group: g}\n",
        "a", "set", {"device": "cuda"},
        "  readers_config:\n    a: {model_name: m,\n      device: cuda, consumer_group: g}\n",
        id="value-in-a-multi-line-flow-reader"),
    pytest.param(
        "  readers_config:\n    chat:\n      model_name: \"m\"\n      device: cpu\n      consumer_group: g\n",
        "chat", "set", {"page_cache_size": "4096", "model_name": "it's"},
        "  readers_config:\n    chat:\n      model_name: it's\n      device: cpu\n      consumer_group: g\n"
        "      page_cache_size: \"4096\"\n",
        id="quoted-as-the-manifest-quotes"),
    pytest.param(
        "  readers_config:\n    a:\n      model_name: &m m\n      device: cpu\n      consumer_group: g\n"
        "    b:\n      model_name: *m\n      device: cpu\n      consumer_group: g\n",
        "b", "set", {"model_name": "n"},
        "  readers_config:\n    a:\n      model_name: &m m\n      device: cpu\n      consumer_group: g\n"
        "    b:\n      model_name: 'n'\n      device: cpu\n      consumer_group: g\n",
        id="alias-value-replaced"),
    pytest.param(
        "  readers_config:\n    a:\n      model_name: m\n      device: cpu\n      consumer_group: g\n\n"
        "    # the chat reader\n    # (two lines)\n    chat:\n      model_name: m\n      device: cpu\n"
        "      consumer_group: g\n    # after chat\n    b: {model_name: m, device: cpu, consumer_group: g}\n",
        "chat", "remove", None,
        "  readers_config:\n    a:\n      model_name: m\n      device: cpu\n      consumer_group: g\n\n"
        "    # after chat\n    b: {model_name: m, device: cpu, consumer_group: g}\n",
        id="remove-with-its-comments"),
    pytest.param(
        "  readers_config:\n    a:\n      model_name: m\n      device: cpu\n      consumer_group: g\n"
        "    # a comment of a, not above chat\n\n    chat:\n      model_name: m\n      device: cpu\n"
        "      consumer_group: g\n",
        "chat", "remove", None,
        "  readers_config:\n    a:\n      model_name: m\n      device: cpu\n      consumer_group: g\n"
        "    # a comment of a, not above chat\n\n",
        id="remove-leaves-a-comment-after-a-blank-line"),
    pytest.param(
        "  readers_config: {a: {model_name: m, device: cpu, consumer_group: g}, b: {model_name: n, device: cpu, "
        "consumer_group: g}}\n",
        "a", "remove", None,
        "  readers_config: {b: {model_name: n, device: cpu, consumer_group: g}}\n",
        id="remove-from-a-flow-map"),
    pytest.param(
        "  readers_config:\n    a:\n      model_name: m\n      device: cpu\n      consumer_group: g\n",
        "b", "add", {"model_name": "n", "device": "cuda", "consumer_group": "g", "page_cache_size": "4096"},
        "  readers_config:\n    a:\n      model_name: m\n      device: cpu\n      consumer_group: g\n"
        "    b:\n      model_name: 'n'\n      device: cuda\n      consumer_group: g\n      page_cache_size: '4096'\n",
        id="add-block"),
    pytest.param(
        "  readers_config:\n    a: {model_name: m, device: cpu, consumer_group: g}\n  # end of readers\n",
        "true", "add", {"model_name": "n", "device": "cpu", "consumer_group": "g"},
        "  readers_config:\n    a: {model_name: m, device: cpu, consumer_group: g}\n"
        "    'true': {model_name: 'n', device: cpu, consumer_group: g}\n  # end of readers\n",
        id="add-flow-style"),
    pytest.param(
        "  readers_config: {}\n", "b", "add", {"model_name": "n", "device": "cpu", "consumer_group": "g"},
        "  readers_config: {b: {model_name: 'n', device: cpu, consumer_group: g}}\n", id="add-to-empty-flow"),
    pytest.param(
        "  readers_config:\n", "b", "add", {"model_name": "n", "device": "cpu", "consumer_group": "g"},
        "  readers_config:\n    b:\n      model_name: 'n'\n      device: cpu\n      consumer_group: g\n",
        id="add-to-nothing"),
    pytest.param(
        "  readers_config:\n    a:\n      model_name: m\n      device: cpu\n      consumer_group: g\n"
        "# the end\n", "a", "remove", None, "  readers_config:\n# the end\n", id="remove-the-only-reader"),
    pytest.param(
        "  readers_config:\n    a:\n      model_name: &m m\n      device: cpu\n      consumer_group: g\n"
        "    b:\n      model_name: *m\n      device: cpu\n      consumer_group: g\n",
        "a", "set", {"device": "cuda"},
        "  readers_config:\n    a:\n      model_name: &m m\n      device: cuda\n      consumer_group: g\n"
        "    b:\n      model_name: *m\n      device: cpu\n      consumer_group: g\n",
        id="set-beside-an-anchor-named-later"),
    pytest.param(
        "  readers_config:\n    a:\n      model_name: m\n      device: cpu\n      consumer_group: g\n",
        "fresh", "set", {"model_name": "n", "device": "cpu", "consumer_group": "g"},
        "  readers_config:\n    a:\n      model_name: m\n      device: cpu\n      consumer_group: g\n"
        "    fresh:\n      model_name: 'n'\n      device: cpu\n      consumer_group: g\n",
        id="set-adds-a-missing-reader"),
    # A line of blanks with a tab reads only as the end of the plain scalar
    # above it: it stays below that scalar, or goes with it.
    pytest.param(
        "  readers_config:\n    a:\n      model_name: m\n      device: cpu\n      consumer_group: g\n"
        "      notes: some\n        text\n          \t\n    b: {model_name: m, device: cpu, consumer_group: g}\n",
        "a", "set", {"log_level": "a: b"},
        "  readers_config:\n    a:\n      model_name: m\n      device: cpu\n      consumer_group: g\n"
        "      notes: some\n        text\n          \t\n      log_level: 'a: b'\n    b: {model_name: m, device: cpu, consumer_group: g}\n",
        id="key-added-after-a-tabbed-blank-line"),
    pytest.param(
        "  readers_config:\n    a:\n      model_name: m\n      device: cpu\n      consumer_group: 'g'\n"
        "      log_level: some\n        text\n\n          \t\n    b: {model_name: m, device: cpu, consumer_group: g}\n",
        "a", "set", {"log_level": None},
        "  readers_config:\n    a:\n      model_name: m\n      device: cpu\n      consumer_group: 'g'\n"
        "    b: {model_name: m, device: cpu, consumer_group: g}\n",
        id="unset-with-its-tabbed-blank-lines"),
    pytest.param(
        "  readers_config:\n    a:\n      model_name: m\n      device: cpu\n      consumer_group: 'g'\n"
        "    b:\n      model_name: m\n      device: cpu\n      consumer_group: some\n        text\n          \t\n"
        "    c: {model_name: m, device: cpu, consumer_group: g}\n",
        "b", "remove", None,
        "  readers_config:\n    a:\n      model_name: m\n      device: cpu\n      consumer_group: 'g'\n"
        "    c: {model_name: m, device: cpu, consumer_group: g}\n",
        id="remove-with-its-tabbed-blank-lines"),
    pytest.param(
        "  readers_config:\n    a:\n      model_name: m\n      device: cpu\n      consumer_group: some\n"
        "        text\n          \t\n",
        "b", "add", {"model_name": "n", "device": "cpu", "consumer_group": "a: b"},
        "  readers_config:\n    a:\n      model_name: m\n      device: cpu\n      consumer_group: some\n"
        "        text\n          \t\n    b:\n      model_name: 'n'\n      device: cpu\n      consumer_group: 'a: b'\n",
        id="add-after-a-tabbed-blank-line"),
    pytest.param(
        "  readers_config:\n    a:\n      model_name: m\n      device: cpu\n      consumer_group: g\n"
        "      log_level: \"x\"# right after the quote\n",
        "a", "set", {"log_level": "y"},
        "  readers_config:\n    a:\n      model_name: m\n      device: cpu\n      consumer_group: g\n"
        "      log_level: \"y\" # right after the quote\n",
        id="comment-right-after-a-replaced-value"),
    pytest.param(
        "  readers_config:\n    a:\n      model_name: m\n      device: cpu\n      consumer_group:\n      >-\n"
        "        g\n      log_level: x\n",
        "a", "set", {"consumer_group": "h"},
        "  readers_config:\n    a:\n      model_name: m\n      device: cpu\n      consumer_group: h\n"
        "      log_level: x\n",
        id="block-scalar-below-its-key-replaced"),
]


@pytest.mark.parametrize("readers, reader_id, kind, changes, expected", IN_PLACE)
def test_edits_in_place(edit, readers, reader_id, kind, changes, expected):
    assert edit(readers, reader_id, kind, changes) == expected


@pytest.mark.parametrize("eol, bom, final", [("\r\n", "", True), ("\n", "\ufeff", True), ("\n", "", False),
                                             ("\r\n", "\ufeff", False)])
def test_line_ends_a_mark_and_the_last_line_stay(edit, eol, bom, final):
    readers = BLOCK.replace("\n", eol).removesuffix("" if final else eol)
    server = bom + SERVER.replace("\n", eol)
    end = eol if final else ""
    assert edit(readers, "chat", changes={"device": "cuda"}, server=server) == readers.replace("cpu", "cuda")
    assert edit(readers, "chat", changes={"log_level": "INFO"}, server=server) == (
        readers + ("" if final else eol) + "      log_level: INFO" + end)
    assert edit(readers, "new", "add", {"model_name": "m", "device": "cpu", "consumer_group": "g"}, server=server) == (
        readers + ("" if final else eol) + eol.join(["    new:", "      model_name: m", "      device: cpu",
                                           "      consumer_group: g"]) + end)


ANCHORED = ("  readers_config:\n    base: &base\n      model_name: m\n      device: cpu\n      consumer_group: g\n"
            "    copy: *base\n"
            "    merged:\n      <<: *base\n      model_name: n\n      device: cpu\n      consumer_group: g\n")


@pytest.mark.parametrize("readers, reader_id, kind, changes, expected", [
    (ANCHORED, "copy", "set", {"device": "cuda"}, (6, "the reader is an alias of the one at line {2}")),
    (ANCHORED, "base", "set", {"device": "cuda"}, (2, "the reader has the anchor &base, which the alias at line {6} "
                                                      "also uses")),
    (ANCHORED, "base", "remove", None, (2, "the reader holds the anchor &base, which the alias at line {6} uses")),
    (ANCHORED, "merged", "set", {"device": "cuda"}, (8, "the reader has a merge key (<<)")),
    ("  readers_config:\n    a: {model_name: m,\n      device: cpu, consumer_group: g}\n", "a", "set",
     {"backend": "b"}, (2, "the reader is a flow mapping written over several lines")),
    ("  readers_config:\n    a:\n      model_name: m\n      device: cpu\n      consumer_group: |\n        g", "a",
     "set", {"backend": "b"}, (5, "a block scalar ends the file without a line break")),
    # A `-` in the header's comment is no chomping indicator.
    ("  readers_config:\n    a:\n      model_name: m\n      device: cpu\n      consumer_group: >#-\n        g", "a",
     "set", {"backend": "b"}, (5, "a block scalar ends the file without a line break")),
    # Without its last line break a stripped block scalar reads the same.
    ("  readers_config:\n    a:\n      model_name: m\n      device: cpu\n      consumer_group: |-\n        g", "a",
     "set", {"backend": "b"}, None),
    ("  readers_config:\n    a: {model_name: m,\n      device: cpu, consumer_group: g}\n", "b", "add",
     {"model_name": "m", "device": "cpu", "consumer_group": "g"}, None),
    ("  readers_config:\n    a:\n      model_name: &n m\n      device: cpu\n      consumer_group: g\n"
     "    b: {model_name: *n, device: cpu, consumer_group: g}\n", "a", "set", {"model_name": "x"},
     (3, "the value of model_name has an anchor, which the alias at line {6} also uses")),
    ("  readers_config:\n    a: {model_name: m, device: cpu, consumer_group: g}\n"
     "    a: {model_name: n, device: cpu, consumer_group: g}\n", "a", "set", {"device": "cuda"},
     (3, "the reader id is written twice (lines {2} and {3})")),
    # A tag on the line below: readers_config holds an empty tagged text, which a reader would not replace.
    ("  readers_config:\n   ! # a tag\n", "b", "add", {"model_name": "m", "device": "cpu", "consumer_group": "g"},
     (2, "readers_config holds a value that is not a mapping")),
])
def test_edits_that_cannot_be_made_in_place(edit, readers, reader_id, kind, changes, expected):
    outcome = edit(readers, reader_id, kind, changes)
    if expected is None:
        assert isinstance(outcome, str)
    else:
        # The lines of the message count in the whole file.
        line, reason = expected
        offset = SERVER.count("\n")
        assert outcome == ("blocked", line, re.sub(r"\{(\d+)\}", lambda m: str(int(m.group(1)) + offset), reason))


def test_removing_an_alias_reader_and_a_merging_one_is_exact(edit):
    assert edit(ANCHORED, "copy", "remove") == ANCHORED.replace("    copy: *base\n", "")
    assert edit(ANCHORED, "merged", "remove") == ANCHORED[:ANCHORED.index("    merged:")]


@pytest.mark.parametrize("reader_id, kind, changes, reason", [
    ("chat", "add", {"model_name": "m", "device": "cpu", "consumer_group": "g"},
     "the manifest has a reader with this id; set changes it"),
    ("nobody", "remove", None, "no reader with this id"),
    ("chat", "set", {"model_name": ""}, "model_name cannot be empty"),
])
def test_refusals(edit, reader_id, kind, changes, reason):
    assert edit(BLOCK, reader_id, kind, changes) == ("refused", reason)


# ---- edits beside block scalars, through the tool, fast paths on and off ---

# corvane-config with the fast paths on ("1") or off, the first argument.
TOOL_WITH_FAST_PATHS = """\
import sys
from corvane_config_tools import _tools
from corvane_config_tools.cli import main
_tools._set_fast_paths(sys.argv.pop(1) == "1")
sys.exit(main())
"""
# The server section with an anchor, which a second top-level section names.
ANCHORED_SERVER = SERVER.replace("  server_config:\n", "  server_config: &srv\n", 1)
STAGING = "staging:\n  server_config: *srv\n  readers_config: {}\n"
RC = "  readers_config:\n"


def reader(reader_id, *extra):
    """A reader in block style, with lines of its own after its fields."""
    return (f"    {reader_id}:\n      model_name: m\n      device: cpu\n      consumer_group: g\n"
            + "".join(f"      {line}\n" if line else "\n" for line in extra))


@pytest.fixture(params=["fast-paths", "libyaml"])
def tool(request, tmp_path):
    """Runs corvane-config on a manifest of the server section and `readers`,
    with the scanner of common manifests and the direct writer on or off:
    (exit status, stderr, the text after the server section in the file
    afterwards)."""
    fast = "1" if request.param == "fast-paths" else "0"

    def run(readers, command, *args, server=ANCHORED_SERVER):
        path = tmp_path / "manifest.yaml"
        path.write_bytes((server + readers).encode("utf-8"))
        done = subprocess.run([sys.executable, "-c", TOOL_WITH_FAST_PATHS, fast, command, str(path), *args],
                              capture_output=True, text=True)
        text = path.read_bytes().decode("utf-8")
        stderr = done.stderr.replace(str(path), "manifest.yaml")
        # A rewrite writes the whole file anew.
        return done.returncode, stderr, text.removeprefix(server)

    return run


def readers_read(readers, server=ANCHORED_SERVER):
    """The readers as YAML reads them, unknown keys included."""
    text = readers if readers.startswith("corvane:") else server + readers
    return yaml.load(text, Loader=getattr(yaml, "CSafeLoader", yaml.SafeLoader))["corvane"]["readers_config"]


# A block scalar that keeps its final line breaks (`|+`, `>+`) takes in every
# blank line that comes to follow it; each edit keeps its text as it was.
KEPT_BLOCK = [
    pytest.param(
        RC + reader("r1", "notes: |+", "  keep") + reader("r2") + "\n" + reader("r3"), ["remove", "r2"],
        RC + reader("r1", "notes: |+", "  keep") + reader("r3"), "keep\n", id="remove-the-next-reader"),
    pytest.param(
        RC + reader("r1", "notes: >+", "  keep", "log_level: x") + "\n" + reader("r2"), ["set", "r1", "log_level="],
        RC + reader("r1", "notes: >+", "  keep") + reader("r2"), "keep\n", id="unset-the-field-after-it"),
    pytest.param(
        RC + reader("r1", "notes: |+", "  keep") + reader("r2") + "\n" + STAGING, ["remove", "r2"],
        RC + reader("r1", "notes: |+", "  keep") + STAGING, "keep\n", id="remove-before-another-section"),
    pytest.param(
        RC + reader("r1", "notes: |+", "  keep", "log_level: x") + "\n" + reader("r2"),
        ["set", "r1", "log_level=", "max_batch_size=1"],
        RC + reader("r1", "notes: |+", "  keep", "max_batch_size: 1") + reader("r2"), "keep\n",
        id="unset-one-field-add-another"),
    pytest.param(
        RC + reader("r1", "notes: |+", "  keep", "") + "  extra: 1\n",
        ["add", "r2", "model_name=m", "device=cpu", "consumer_group=g"],
        RC + reader("r1", "notes: |+", "  keep", "") + reader("r2") + "  extra: 1\n", "keep\n\n",
        id="add-a-reader-after-it"),
]


@pytest.mark.parametrize("readers, args, expected, notes", KEPT_BLOCK)
def test_an_edit_keeps_a_block_scalar_that_keeps_its_line_breaks(tool, readers, args, expected, notes):
    assert readers_read(readers)["r1"]["notes"] == notes
    assert tool(readers, *args) == (0, "", expected)
    assert readers_read(expected)["r1"]["notes"] == notes


def test_an_edit_that_would_change_a_block_scalar_is_refused(tool):
    # The comment line deep in r2 would become a line of r1's notes.
    readers = RC + reader("r1", "notes: |", "  keep") + reader("r2", "  # deep") + reader("r3")
    lines = (ANCHORED_SERVER + readers).splitlines()
    block, comment = lines.index("      notes: |") + 1, lines.index("        # deep") + 1
    assert tool(readers, "remove", "r2") == (
        1, f"corvane-config: manifest.yaml:{comment}: reader 'r2': cannot remove in place: the block scalar at line "
        f"{block} would take in the lines after it; --rewrite rewrites the whole file instead\n", readers)


# The lines of blanks deeper than a block scalar's text are its text, under
# any indicator: an edit after it or of it keeps them or takes them away.
DEEP_BLANKS = [
    pytest.param(RC + reader("r1", "backend: >-", "  0x1F", "         x", "     "), ["set", "r1", "log_level=x"],
                 RC + reader("r1", "backend: >-", "  0x1F", "         x", "     ", "log_level: x"),
                 id="after-a-known-field-at-the-end"),
    pytest.param(RC + reader("r1", "notes: |", "  text", "    ", "") + reader("r2"), ["set", "r1", "log_level=x"],
                 RC + reader("r1", "notes: |", "  text", "    ", "", "log_level: x") + reader("r2"),
                 id="after-an-unknown-key"),
    pytest.param(RC + reader("r1", "notes: |", "  text", "    \t") + reader("r2"), ["set", "r1", "log_level=x"],
                 RC + reader("r1", "notes: |", "  text", "    \t", "log_level: x") + reader("r2"),
                 id="after-a-tab"),
    pytest.param(RC + reader("r1", "notes: |", "  text", "    \t") + reader("r2"), ["remove", "r1"],
                 RC + reader("r2"), id="removed-with-it"),
    pytest.param(RC + reader("r1", "log_level: |", "  text", "    \t") + reader("r2"), ["set", "r1", "log_level=true"],
                 RC + reader("r1", "log_level: 'true'", "") + reader("r2"), id="replaced"),
]


@pytest.mark.parametrize("readers, args, expected", DEEP_BLANKS)
def test_an_edit_beside_a_block_scalar_with_deep_blank_lines(tool, readers, args, expected):
    assert tool(readers, *args) == (0, "", expected)
    before, after = readers_read(readers), readers_read(expected)
    for key in ("notes", "backend"):
        if key in before["r1"] and "r1" in after:
            assert after["r1"][key] == before["r1"][key]


@pytest.mark.parametrize("value", ["a:?", "null:?0x1F"])
def test_a_flow_mapping_quotes_a_colon_before_a_question_mark(tool, value):
    # libyaml reads `a:?` as a plain text in a block mapping, and refuses it in a flow one.
    flow = ("  readers_config: {r1: {model_name: m, device: cpu, consumer_group: g},\n"
            "    r2: {model_name: m, device: cpu, consumer_group: g}}\n")
    server = "\ufeff" + SERVER
    assert tool(flow, "set", "r1", f"access_token={value}", server=server) == (
        0, "", flow.replace("g},", f"g, access_token: '{value}'}},", 1))
    assert tool(RC + reader("r1"), "set", "r1", f"access_token={value}", server=server) == (
        0, "", RC + reader("r1", f"access_token: {value}"))


@pytest.mark.parametrize("rewrite", [[], ["--rewrite"]])
def test_an_edit_keeps_an_empty_model_name_it_does_not_set(tool, rewrite):
    readers = "  readers_config:\n    r:\n      model_name: ''\n      device: cpu\n      consumer_group: g\n"
    status, stderr, after = tool(readers, "set", *rewrite, "r", "max_batch_size=1", server=SERVER)
    assert (status, stderr) == (0, "")
    record = readers_read(after, SERVER)["r"]
    assert {key: value for key, value in record.items() if value is not None} == {
        "model_name": "", "device": "cpu", "consumer_group": "g", "max_batch_size": 1}
    # Setting it empty is refused, as for a new reader.
    assert tool(readers, "set", *rewrite, "r", "model_name=", server=SERVER) == (
        1, "corvane-config: manifest.yaml: reader 'r': model_name cannot be empty\n", readers)
