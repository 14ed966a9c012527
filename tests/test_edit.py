"""The in-place edits of set, add and remove: a differential test over
generated manifests, and the cases an edit must treat with care."""

import itertools
import random
import re
from collections import Counter

import _corvane_config_tools as tools
import pytest
from edit_corpus import generate, random_edit
from manifests import FIELDS, SERVER_CONFIG

import corvane_config


def lines_of(text):
    """The lines of `text`, each with its line break."""
    return re.findall(r"[^\n]*\n|[^\n]+$", text)


def findings(text):
    report = tools.check_manifest_text(text)
    return (report["lookup_error"], report["update_error"], {r["id"]: r["validation"] for r in report["readers"]},
            Counter((u["place"], u["owner"], u["key"]) for u in report["unknown_keys"]))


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
            before, after, refusal, blocked = tools.edit_manifest(str(path), reader_id, kind, given, replace=replace,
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
            lookup_error, update_error, validations, unknown = findings(after)
            assert (lookup_error, update_error) == before_findings[:2]
            assert {k: v for k, v in validations.items() if k != reader_id} == {
                k: v for k, v in before_findings[2].items() if k != reader_id}
            if kind == "remove":
                unknown = Counter({k: n for k, n in unknown.items() if k[1] != reader_id})
                assert unknown == Counter({k: n for k, n in before_findings[3].items() if k[1] != reader_id})
            else:
                assert unknown == before_findings[3], case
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
        before, after, refusal, blocked = tools.edit_manifest(str(path), reader_id, kind, changes or {},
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
    ("bell\x07", '"bell\\x07"'),
    ("nel\x85", '"nel\\x85"'),
    ("ls\u2028", '"ls\\u2028"'),
    ("back\\slash\n", '"back\\\\slash\\n"'),
])
def test_a_text_is_written_to_read_back_as_itself(edit, value, written):
    assert edit(BLOCK, "chat", changes={"backend": value}) == BLOCK + f"      backend: {written}\n"
    # In a flow mapping the flow indicators are quoted too.
    flow = "  readers_config:\n    chat: {model_name: m, device: cpu, consumer_group: g}\n"
    in_flow = written if "," not in value or written.startswith(("'", '"')) else f"'{value}'"
    assert edit(flow, "chat", changes={"backend": value}) == (
        f"  readers_config:\n    chat: {{model_name: m, device: cpu, consumer_group: g, backend: {in_flow}}}\n")


@pytest.mark.parametrize("number", ["32", "0x20", "0o40", "0b100000", "+32"])
def test_a_number_is_written_as_given(edit, number):
    assert edit(BLOCK, "chat", changes={"max_batch_size": number}) == BLOCK + f"      max_batch_size: {number}\n"


# The edits of one value, key or reader, each with the lines it changes.
IN_PLACE = [
    pytest.param(
        "  readers_config:\n    chat:\n      model_name: m  # the model\n      device: cpu\n      consumer_group: g\n",
        "chat", "set", {"model_name": "n"},
        "  readers_config:\n    chat:\n      model_name: n  # the model\n      device: cpu\n      consumer_group: g\n",
        id="value-keeps-its-comment"),
    pytest.param(
        "  readers_config:\n    chat:\n      model_name: \"m\"\n      device: cpu\n      consumer_group: g\n",
        "chat", "set", {"model_name": "n", "device": "cuda"},
        "  readers_config:\n    chat:\n      model_name: n\n      device: cuda\n      consumer_group: g\n",
        id="values"),
    pytest.param(
        "  readers_config:\n    chat:\n      model_name: |\n        m\n\n      device: cpu\n      consumer_group: g\n",
        "chat", "set", {"model_name": "n"},
        "  readers_config:\n    chat:\n      model_name: n\n\n      device: cpu\n      consumer_group: g\n",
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
        "    b:\n      model_name: n\n      device: cpu\n      consumer_group: g\n",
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
        "    b:\n      model_name: n\n      device: cuda\n      consumer_group: g\n      page_cache_size: '4096'\n",
        id="add-block"),
    pytest.param(
        "  readers_config:\n    a: {model_name: m, device: cpu, consumer_group: g}\n  # end of readers\n",
        "true", "add", {"model_name": "n", "device": "cpu", "consumer_group": "g"},
        "  readers_config:\n    a: {model_name: m, device: cpu, consumer_group: g}\n"
        "    'true': {model_name: n, device: cpu, consumer_group: g}\n  # end of readers\n",
        id="add-flow-style"),
    pytest.param(
        "  readers_config: {}\n", "b", "add", {"model_name": "n", "device": "cpu", "consumer_group": "g"},
        "  readers_config: {b: {model_name: n, device: cpu, consumer_group: g}}\n", id="add-to-empty-flow"),
    pytest.param(
        "  readers_config:\n", "b", "add", {"model_name": "n", "device": "cpu", "consumer_group": "g"},
        "  readers_config:\n    b:\n      model_name: n\n      device: cpu\n      consumer_group: g\n",
        id="add-to-nothing"),
    pytest.param(
        "  readers_config:\n    a:\n      model_name: m\n      device: cpu\n      consumer_group: g\n",
        "fresh", "set", {"model_name": "n", "device": "cpu", "consumer_group": "g"},
        "  readers_config:\n    a:\n      model_name: m\n      device: cpu\n      consumer_group: g\n"
        "    fresh:\n      model_name: n\n      device: cpu\n      consumer_group: g\n",
        id="set-adds-a-missing-reader"),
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
