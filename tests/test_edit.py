"""The in-place edits of set, add and remove: a differential test over
generated manifests, and the cases an edit must treat with care."""

import itertools
import random
import re
from collections import Counter

import _corvane_config_tools as tools
import pytest
from edit_corpus import generate, random_edit
from manifests import FIELDS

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
