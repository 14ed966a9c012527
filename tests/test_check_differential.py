"""The check against the library over generated manifests with problems: what
a lookup of each reader id, its validation and an update raise is the library
text of one of the check's findings; no finding is reported twice; and mending
one wrong value of a reader brings out no finding of that reader that the
check did not report already (but those about the mended field)."""

import os
import random
import shutil
from collections import Counter
from dataclasses import dataclass, field

import pytest
from manifests import SERVER_CONFIG

from corvane_config_tools import _tools as tools
import corvane_config
import corvane_config_tools as check

SEEDS = int(os.environ.get("CHECK_SEEDS", 300))

# Values that decode, and values that fail, by the field's type.
GOOD = {
    "model_name": ["m", "'chat-model'", '"x"', "42"],
    "device": ["cpu", "cuda", "api", "gpu", "''"],
    "consumer_group": ["g", "''", "primary"],
    "tensor_parallel": ["1", "2", "3", "0", "4", "~"],
    "cuda_visible_devices": ["'0,1'", "0", '"0, 1"', "''", "a,b"],
    "max_batch_size": ["8", "0x10", "~"],
    "disable_static": ["0", "1"],
    "log_level": ["INFO", "''"],
}
BAD = {
    "model_name": ["[m]", "{a: 1}"],
    "device": ["[cpu]", "{x: 1}"],
    "consumer_group": ["[g]"],
    "tensor_parallel": ["-2", "x", "4294967296", "true", "1.5"],
    "cuda_visible_devices": ["[0, 1]", "{a: b}"],
    "max_batch_size": ["-1", "'8'", "two", "010"],
    "disable_static": ["true", "yes"],
    "log_level": ["[INFO]"],
}
REQUIRED = ("model_name", "device", "consumer_group")
# The fields each rule reads; a finding of one of these codes may change when
# one of them is mended.
READS = {
    "CV301": {"device"}, "CV302": {"device", "tensor_parallel"},
    "CV303": {"tensor_parallel", "cuda_visible_devices"}, "CV304": {"tensor_parallel"},
    "CV305": {"cuda_visible_devices"}, "CV306": {"model_name"},
}
# What stops the parser after a reader, as the last lines of a file.
STOPS = ["    zz: *nope\n", "    zz: [\n", "    x: {a: *nope}\n", "   bad: 1\n", "    zz: {model_name: 'x\n",
         "      stray: *nope\n", "  - item\n"]
SERVER_LINES = SERVER_CONFIG.splitlines(keepends=True)


@dataclass
class Reader:
    id: str
    flow: bool
    entries: list  # (key, value text)
    bad: set = field(default_factory=set)  # the fields whose value fails

    def text(self, mended=None):
        entries = [(k, v) for k, v in self.entries if not (k == mended and v in BAD[k])]
        if mended is not None and mended in REQUIRED:
            # A required field mended gets a value that decodes.
            entries = [(k, v) if k != mended or v not in BAD[k] else (k, GOOD[k][0]) for k, v in self.entries]
        if self.flow:
            return f"    {self.id}: {{" + ", ".join(f"{k}: {v}" for k, v in entries) + "}\n"
        if not entries:
            return f"    {self.id}:\n"
        return f"    {self.id}:\n" + "".join(f"      {k}: {v}\n" for k, v in entries)


def generate(seed):
    rng = random.Random(seed)
    server = list(SERVER_LINES)
    shape = rng.random()
    if shape < 0.2:
        server = [line for line in server if rng.random() < 0.6 or line.startswith("  server_config")]
    elif shape < 0.3:
        server = ["  server_config:\n"]
    elif shape < 0.33:
        server = [rng.choice(["  server_config: ~\n", "  server_config: [1]\n", "  server_config: 5\n"])]
    elif shape < 0.4:
        server[1] = rng.choice(["    echo: yes\n", "    echo: !!null x\n"])
        server[2] = rng.choice(["    port: 70000\n", "    port: !!null 3000\n", "    port: ~\n"])
    readers = []
    for number in range(rng.randint(1, 5)):
        reader = Reader(f"r{number}", flow=rng.random() < 0.3, entries=[])
        if rng.random() < 0.1:
            readers.append(reader)  # nothing after the colon
            continue
        names = [name for name in GOOD if name in REQUIRED and rng.random() < 0.9 or rng.random() < 0.5]
        for name in names:
            if rng.random() < 0.25:
                reader.entries.append((name, rng.choice(BAD[name])))
                reader.bad.add(name)
            else:
                reader.entries.append((name, rng.choice(GOOD[name])))
        if rng.random() < 0.1:
            reader.entries.append(("colour", rng.choice(["blue", "*nope"])))
        if rng.random() < 0.05 and reader.entries:
            reader.entries.append(rng.choice(reader.entries))  # a field written twice
        rng.shuffle(reader.entries)
        readers.append(reader)
    stop = rng.choice(STOPS) if rng.random() < 0.4 else ""
    stop_after = rng.randrange(len(readers) + 1)
    return server, readers, stop, stop_after


def manifest_text(server, readers, stop, stop_after, mend=None):
    lines = ["corvane:\n", *server, "  readers_config:\n"]
    for position, reader in enumerate(readers):
        if position == stop_after:
            lines.append(stop)
        lines.append(reader.text(mend[1] if mend and mend[0] == reader.id else None))
    if stop_after == len(readers):
        lines.append(stop)
    return "".join(lines)


def raised_texts(directory, text, ids):
    """What the library raises for the text: a lookup of each reader id (or the
    validation of the reader it returns), and an update."""
    path = directory / "m.yaml"
    path.write_text(text, encoding="utf-8")
    texts = set()
    for reader_id in ids:
        try:
            reader = corvane_config.read_corvane_readers_config(str(path), reader_id)
        except Exception as error:  # the module's errors are plain Exceptions
            texts.add(str(error))
            continue
        try:
            reader.validate()
        except Exception as error:
            texts.add(str(error))
    updated = directory / "u.yaml"
    shutil.copyfile(path, updated)
    try:
        corvane_config.ReaderConfig(model_name="m", device="cpu", consumer_group="g").add_to_manifest_yaml(
            str(updated), "probe")
    except Exception as error:
        texts.add(str(error))
    return {text for text in texts if not text.startswith("Invalid Value: No reader with id")}


def of_reader(findings, reader_id):
    return Counter((f.code, f.message, f.field_path) for f in findings if f.reader == reader_id)


@pytest.fixture(params=["fast-paths", "libyaml"])
def fast_paths(request):
    before = tools._set_fast_paths(request.param == "fast-paths")
    yield
    tools._set_fast_paths(before)


def test_check_against_the_library_over_generated_manifests(tmp_path, fast_paths):
    compared = Counter()
    for seed in range(SEEDS):
        server, readers, stop, stop_after = generate(seed)
        text = manifest_text(server, readers, stop, stop_after)
        findings = check.check_text(text)
        case = (seed, text, findings)

        library_texts = {f.library_text for f in findings}
        for raised in raised_texts(tmp_path, text, [reader.id for reader in readers]):
            assert raised in library_texts, (raised, case)
            compared["raised"] += 1

        twice = [row for row, n in Counter((f.code, f.line, f.column, f.message) for f in findings).items() if n > 1]
        assert twice == [], case

        for reader in readers:
            before = of_reader(findings, reader.id)
            for name in sorted(reader.bad):
                mended = of_reader(check.check_text(manifest_text(server, readers, stop, stop_after,
                                                                  (reader.id, name))), reader.id)
                hidden = [row for row in mended - before
                          if row[2][3:4] != (name,) and name not in READS.get(row[0], ())]
                assert hidden == [], (name, reader.id, case)
                compared["mended"] += 1
    # The generator reaches what it is for.
    assert compared["raised"] > SEEDS and compared["mended"] > SEEDS // 2, compared
