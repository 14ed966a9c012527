"""Lookups answer from the file as it is at the call, though decoded manifests are kept between calls.

A kept manifest is trusted either after comparing the file's content with it,
or, once the file's last change is old enough, by the file's stamp (size,
times, inode). `settle` makes a file old enough, so that the stamp decides the
next lookup; each case runs both ways. Nothing here depends on how long a
call takes.
"""

import faulthandler
import functools
import mmap
import os
import random
import threading
import time

import pytest

from corvane_config_tools import _tools
import corvane_config
from manifests import FIELDS, SERVER_CONFIG

read = corvane_config.read_corvane_readers_config


def version(model, device="cpu", batch=8):
    """A manifest whose reader r1 carries `model`, `device` and `batch`; r2 is fixed."""
    return (
        "corvane:\n" + SERVER_CONFIG + "  readers_config:\n"
        f"    r1:\n      model_name: {model}\n      device: {device}\n      consumer_group: g\n"
        f"      max_batch_size: {batch}\n"
        "    r2:\n      model_name: fixed\n      device: cpu\n      consumer_group: g\n"
    )


V1 = version("model-aaaa")
V2 = version("model-bbbb")
assert len(V1) == len(V2)


def fields(record):
    return {name: getattr(record, name) for name in FIELDS}


def outcome(path, reader_id):
    """What a lookup gives: the reader's fields, or the exception's type and text.
    For no reader id, what the command line's list reads: every reader id."""
    try:
        if reader_id is None:
            return _tools.reader_ids(path)
        return fields(read(path, reader_id))
    except Exception as error:  # noqa: BLE001 - the text is what is compared
        return (type(error).__name__, str(error))


def settle(path):
    """Waits until the file's last change lies well before now, so that its stamp may vouch for its content."""
    while time.time_ns() - os.stat(path).st_ctime_ns < 300_000_000:
        time.sleep(0.05)


def write_in_place(path, text):
    """Overwrites the file's bytes without changing its inode, and puts its modification time back."""
    before = os.stat(path)
    with open(path, "r+b") as f:
        f.write(text.encode())
        f.truncate()
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))


def edit_in_place(directory, path, text):
    write_in_place(path, text)


def replace_by_rename(directory, path, text):
    new = os.path.join(directory, "new.yaml")
    with open(new, "w") as f:
        f.write(text)
    os.replace(new, path)


def remove_and_recreate(directory, path, text):
    # The new file may well get the inode the old one had.
    before = os.stat(path)
    os.remove(path)
    with open(path, "w") as f:
        f.write(text)
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))


def retarget_symlink(directory, path, text):
    other = os.path.join(directory, "other.yaml")
    with open(other, "w") as f:
        f.write(text)
    target = os.path.realpath(path)
    os.utime(other, ns=(os.stat(target).st_atime_ns, os.stat(target).st_mtime_ns))
    link = os.path.join(directory, "link.new")
    os.symlink(other, link)
    os.replace(link, path)


def edit_symlink_target(directory, path, text):
    write_in_place(os.path.realpath(path), text)


CHANGES = [edit_in_place, replace_by_rename, remove_and_recreate, retarget_symlink, edit_symlink_target]


@pytest.fixture
def at(tmp_path):
    """Writes `text` to a manifest, through a symbolic link when asked; returns its path."""

    def make(text, through_symlink=False):
        target = tmp_path / "manifest.yaml"
        target.write_text(text)
        if not through_symlink:
            return str(target)
        link = tmp_path / "link.yaml"
        link.symlink_to(target)
        return str(link)

    return make


@pytest.mark.parametrize("settled", [False, True], ids=["just-written", "settled"])
@pytest.mark.parametrize("change", CHANGES, ids=lambda change: change.__name__)
def test_a_changed_file_is_seen_at_once(at, tmp_path, change, settled):
    path = at(V1, through_symlink="symlink" in change.__name__)
    if settled:
        settle(os.path.realpath(path))
    # Twice, and another reader: the second lookup keeps every reader.
    for reader_id in ("r1", "r1", "r2", "r1"):
        read(path, reader_id)
    assert read(path, "r1").model_name == "model-aaaa"
    change(str(tmp_path), path, V2)
    assert read(path, "r1").model_name == "model-bbbb"
    assert read(path, "r2").model_name == "fixed"


@pytest.mark.parametrize("settled", [False, True], ids=["just-written", "settled"])
def test_a_removed_file_is_not_found(at, settled):
    path = at(V1)
    if settled:
        settle(path)
    read(path, "r1")
    read(path, "r1")
    os.remove(path)
    with pytest.raises(Exception) as caught:
        read(path, "r1")
    assert str(caught.value) == f"File Not Found on path: {path}"


def test_many_rewrites_within_one_clock_tick(at):
    # Same size, the modification time put back each time, back to back: the
    # change time may well stay the same between some of them.
    path = at(version("model-0000"))
    for step in range(1, 40):
        model = "model-%04d" % step
        write_in_place(path, version(model))
        assert read(path, "r1").model_name == model
        assert read(path, "r2").model_name == "fixed"


def test_a_relative_path_is_resolved_at_each_call(tmp_path, monkeypatch):
    for name, text in (("one", V1), ("two", V2)):
        (tmp_path / name).mkdir()
        (tmp_path / name / "manifest.yaml").write_text(text)
    for name, model in (("one", "model-aaaa"), ("two", "model-bbbb"), ("one", "model-aaaa")):
        monkeypatch.chdir(tmp_path / name)
        assert read("manifest.yaml", "r1").model_name == model
        assert read("manifest.yaml", "r1").model_name == model


def test_another_link_to_a_replaced_file_keeps_its_content(at, tmp_path):
    path = at(V1)
    other = str(tmp_path / "hard-link.yaml")
    os.link(path, other)
    settle(path)
    read(path, "r1")
    read(other, "r2")
    corvane_config.ReaderConfig(model_name="new", device="cpu").add_to_manifest_yaml(path, "r1")
    assert read(path, "r1").model_name == "new"
    assert read(other, "r1").model_name == "model-aaaa"


BROKEN = [
    (
        version("model-aaaa", batch="[1]"),
        "Error Error Serializing/Deserializing:: corvane.readers_config.r1.max_batch_size: "
        "invalid type: sequence, expected u64 at line 20 column 23",
    ),
    (
        V1[:-2] + '"g\n',
        "Error Error Serializing/Deserializing:: found unexpected end of stream at line 25 column 1, "
        "while scanning a quoted scalar at line 24 column 23",
    ),
    (V1.replace("corvane:", "Corvane:"), "Error Error Serializing/Deserializing:: No corvane key found in manifest"),
]


@pytest.mark.parametrize("settled", [False, True], ids=["just-written", "settled"])
@pytest.mark.parametrize("broken, message", BROKEN, ids=["decoding", "syntax", "no-corvane-key"])
def test_an_error_is_given_again_with_the_same_text_and_its_fix_is_seen(at, broken, message, settled):
    path = at(broken)
    if settled:
        settle(path)
    for reader_id in ("r1", "r1", "r2", "r1"):
        with pytest.raises(Exception) as caught:
            read(path, reader_id)
        assert type(caught.value) is Exception
        assert str(caught.value) == message
    write_in_place(path, V2)
    assert read(path, "r1").model_name == "model-bbbb"
    # And broken again.
    write_in_place(path, broken)
    with pytest.raises(Exception) as caught:
        read(path, "r1")
    assert str(caught.value) == message


def test_a_missing_reader_is_named_by_each_call(at):
    path = at(V1)
    settle(path)
    for reader_id in ("nope", "nope", "r1", "other", "nope"):
        if reader_id == "r1":
            read(path, reader_id)
            continue
        with pytest.raises(Exception) as caught:
            read(path, reader_id)
        assert str(caught.value) == f"Invalid Value: No reader with id {reader_id} found in manifest.yaml"


def test_a_file_that_is_not_utf8_until_fixed(at):
    path = at(V1)
    write_in_place(path, V1)
    with open(path, "r+b") as f:
        f.write(b"\xff")
    for _ in range(3):
        with pytest.raises(Exception) as caught:
            read(path, "r1")
        assert str(caught.value) == f"File Not Found on path: {path}"
    write_in_place(path, V2)
    assert read(path, "r1").model_name == "model-bbbb"


def test_results_are_new_objects_that_share_nothing(at):
    path = at(V1)
    first = read(path, "r1")
    second = read(path, "r1")
    assert first is not second
    assert fields(first) == fields(second)


# Readers of versions that differ in every field the check looks at, of
# different sizes, so a mix of two versions cannot pass for either.
WHOLE_VERSIONS = [version("alpha", "cpu", 1), version("bravo-" + "b" * 40, "cuda", 22222)]
WHOLE_ANSWERS = [("alpha", "cpu", 1), ("bravo-" + "b" * 40, "cuda", 22222)]


def test_threads_reading_while_another_replaces_the_file(tmp_path):
    path = str(tmp_path / "manifest.yaml")
    with open(path, "w") as f:
        f.write(WHOLE_VERSIONS[0])
    done = threading.Event()
    seen = []
    failures = []

    def replace_repeatedly():
        try:
            for step in range(400):
                replace_by_rename(str(tmp_path), path, WHOLE_VERSIONS[step % 2])
                if step % 50 == 0:
                    settle(path)
        finally:
            done.set()

    def look_up():
        try:
            while not done.is_set():
                for reader_id in ("r1", "r2"):
                    record = read(path, reader_id)
                    if reader_id == "r1":
                        seen.append((record.model_name, record.device, record.max_batch_size))
                    elif record.model_name != "fixed":
                        failures.append(fields(record))
        except BaseException as error:  # noqa: BLE001 - reported below
            failures.append(error)

    threads = [threading.Thread(target=look_up) for _ in range(3)]
    threads.append(threading.Thread(target=replace_repeatedly))
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
    assert set(seen) <= set(WHOLE_ANSWERS)


def test_threads_on_more_manifests_than_the_cache_keeps(tmp_path):
    # Twelve files, each looked up by three threads at once: entries are
    # replaced and evicted while other threads use them.
    paths = []
    for index in range(12):
        path = tmp_path / f"m{index}.yaml"
        path.write_text(version("model-%04d" % index))
        paths.append(str(path))
    failures = []

    def look_up(offset):
        try:
            for round_ in range(30):
                for index in range(len(paths)):
                    pick = (index + offset + round_) % len(paths)
                    if read(paths[pick], "r1").model_name != "model-%04d" % pick:
                        failures.append(pick)
                    read(paths[pick], "r2")
        except BaseException as error:  # noqa: BLE001 - reported below
            failures.append(error)

    threads = [threading.Thread(target=look_up, args=(offset,)) for offset in range(3)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []


# The differential check: random sequences of changes and lookups, each
# lookup compared with a fresh decoding of what the file holds at that moment.
PROPERTY_VERSIONS = [
    V1,
    V2,
    version("model-cccc", "cuda"),  # the same size too
    version("model-aaaa", batch="[1]"),
    V1[:-2] + '"g\n',
    version("m"),
    version("model-aaaa").replace("    r2:", "    r3:"),
    V1.replace("model_name: fixed", "model_name: [fixed]"),  # only r2 fails
    "",
]


def fresh_outcome(tmp_path, text, reader_id, counter=[0]):
    """A lookup in a file never seen before, so nothing kept can answer it."""
    counter[0] += 1
    path = tmp_path / f"fresh-{counter[0]}.yaml"
    path.write_text(text)
    return outcome(str(path), reader_id)


@pytest.mark.parametrize("seed", range(6))
def test_lookups_agree_with_a_fresh_decoding_through_random_changes(tmp_path, seed):
    rng = random.Random(seed)
    directory = tmp_path / "d"
    directory.mkdir()
    files = [str(directory / name) for name in ("a.yaml", "b.yaml", "c.yaml")]
    holds = {}  # file -> index of the version it holds
    for index, path in enumerate(files):
        with open(path, "w") as f:
            f.write(PROPERTY_VERSIONS[index])
        holds[path] = index
    link = str(directory / "link.yaml")
    os.symlink(files[0], link)
    expected = {}

    def expect(index, reader_id):
        key = (index, reader_id)
        if key not in expected:
            expected[key] = fresh_outcome(tmp_path, PROPERTY_VERSIONS[index], reader_id)
        return expected[key]

    for _ in range(150):
        action = rng.randrange(10)
        path = rng.choice(files)
        index = rng.randrange(len(PROPERTY_VERSIONS))
        if action == 0:
            if os.path.exists(path):
                write_in_place(path, PROPERTY_VERSIONS[index])
                holds[path] = index
        elif action == 1:
            replace_by_rename(str(directory), path, PROPERTY_VERSIONS[index])
            holds[path] = index
        elif action == 2 and rng.random() < 0.3:
            if os.path.exists(path):
                os.remove(path)
                holds.pop(path)
        elif action == 3:
            new = str(directory / "link.new")
            os.symlink(path, new)
            os.replace(new, link)
        elif action == 4 and rng.random() < 0.2:
            if os.path.exists(path):
                settle(path)
        else:
            target = link if rng.random() < 0.3 else path
            reader_id = rng.choice(["r1", "r1", "r2", "r3", "x", None])
            real = os.path.realpath(target)
            if real in holds:
                want = expect(holds[real], reader_id)
            else:
                want = ("Exception", f"File Not Found on path: {target}")
            assert outcome(target, reader_id) == want


# Both entry points let go of the interpreter lock while they wait on the file.
# A FIFO shows it without timing anything: opening one for reading waits until
# a writer comes, and the writer here is Python code on the main thread, which
# can only run while the call in the other thread does not hold the lock.


@pytest.fixture
def watchdog():
    """Ends the process with a traceback should the calls deadlock (a call that
    holds the lock while it waits would keep the writer from ever running)."""
    faulthandler.dump_traceback_later(300, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


def call_in_thread(call):
    outcome = {}

    def run():
        try:
            outcome["result"] = call()
        except BaseException as error:  # noqa: BLE001 - reported by the test
            outcome["error"] = error

    thread = threading.Thread(target=run)
    thread.start()
    return thread, outcome


def feed_fifo(path, text):
    with open(path, "w") as fifo:  # waits for the reader in the other thread
        fifo.write(text)


def test_a_lookup_lets_other_threads_run_while_it_waits_for_the_file(tmp_path, watchdog):
    path = str(tmp_path / "manifest.fifo")
    os.mkfifo(path)
    thread, outcome = call_in_thread(lambda: read(path, "r1"))
    feed_fifo(path, V1)
    thread.join(60)
    assert not thread.is_alive()
    assert "error" not in outcome, outcome
    assert outcome["result"].model_name == "model-aaaa"


def test_an_update_lets_other_threads_run_while_it_waits_for_the_file(tmp_path, watchdog):
    path = str(tmp_path / "manifest.fifo")
    os.mkfifo(path)
    reader = corvane_config.ReaderConfig(model_name="new", device="cpu")
    thread, outcome = call_in_thread(lambda: reader.add_to_manifest_yaml(path, "r3"))
    feed_fifo(path, V1)
    thread.join(60)
    assert not thread.is_alive()
    assert outcome == {"result": None}
    assert [read(path, reader_id).model_name for reader_id in ("r1", "r2", "r3")] == ["model-aaaa", "fixed", "new"]


# An update of a file that lookups have decoded must write, or fail with,
# exactly what an update of a file seen for the first time does.
OTHER_SECTION = "other:\n" + SERVER_CONFIG + "  readers_config: {}\n"
INCOMPLETE_SECTION = "  server_config:\n    echo: false\n  readers_config: {}\n"
UPDATE_CASES = {
    # A key written twice at the top: the later copy wins, but the update
    # form decodes both, and the first lacks settings.
    "corvane-twice-the-first-incomplete": "corvane:\n" + INCOMPLETE_SECTION + V1,
    "other-twice-the-first-incomplete": "other:\n" + INCOMPLETE_SECTION + V1 + OTHER_SECTION,
    "complete": V1,
    "port-missing": V1.replace("    port: 3000\n", ""),
    "port-null": V1.replace("    port: 3000\n", "    port: ~\n"),
    "other-section-complete": V1 + OTHER_SECTION,
    "other-section-missing-a-setting": V1 + OTHER_SECTION.replace("    echo: false\n", ""),
    "aliases-and-a-repeated-reader": V1.replace("    r1:\n", "    r1: &first\n")
    + "    r4: *first\n    r2:\n      model_name: later\n      device: cuda\n      consumer_group: h\n",
}


def update_outcome(path):
    try:
        corvane_config.ReaderConfig(model_name="new", device="cpu").add_to_manifest_yaml(path, "r3")
    except Exception as error:  # noqa: BLE001 - the text is what is compared
        return ("error", str(error))
    with open(path, "rb") as f:
        return ("written", f.read())


@pytest.mark.parametrize("settled", [False, True], ids=["just-written", "settled"])
@pytest.mark.parametrize("text", UPDATE_CASES.values(), ids=UPDATE_CASES.keys())
def test_an_update_after_lookups_does_what_an_update_of_a_new_file_does(tmp_path, text, settled):
    kept, fresh = str(tmp_path / "kept.yaml"), str(tmp_path / "fresh.yaml")
    for path in (kept, fresh):
        with open(path, "w") as f:
            f.write(text)
    if settled:
        settle(kept)
    for reader_id in ("r1", "r2", "r1"):
        read(kept, reader_id)
    assert update_outcome(kept) == update_outcome(fresh)


# Writes through a shared memory mapping change a file without moving its
# times once the page was written (the first write to it moves them). Lookups
# see such a change when the stamp's word is checked against the bytes again,
# within about a second; an update decides from the bytes at once.
@pytest.mark.parametrize("then", ["update", "lookup-a-second-later"])
def test_a_change_that_moves_no_file_time_is_seen(at, then):
    path = at(V1)
    with open(path, "r+b") as file, mmap.mmap(file.fileno(), 0) as mapping:
        mapping[:] = V1.encode()
        settle(path)
        for reader_id in ("r1", "r2", "r1", "r2"):
            read(path, reader_id)
        before = os.stat(path)
        mapping[:] = V2.encode()
        after = os.stat(path)
        if (before.st_mtime_ns, before.st_ctime_ns) != (after.st_mtime_ns, after.st_ctime_ns):
            pytest.skip("the page was written back meanwhile, and the write moved the file's times")
        if then == "update":
            corvane_config.ReaderConfig(model_name="new", device="cpu").add_to_manifest_yaml(path, "r3")
        else:
            time.sleep(1.2)
        assert read(path, "r1").model_name == "model-bbbb"


@functools.lru_cache(maxsize=2)
def large(model):
    """A manifest over the cache's budget for one file's records (16 MiB of
    text), whose reader r1 carries `model` and whose other readers are alike."""
    body = "".join(f"    x{i:06d}:\n      model_name: m{i}\n      device: cpu\n      consumer_group: g\n"
                   for i in range(260_000))
    return version(model) + body


@pytest.mark.parametrize("change", [edit_in_place, replace_by_rename], ids=lambda change: change.__name__)
def test_a_large_manifest_is_kept_and_its_changes_are_seen(at, tmp_path, change):
    # Past the budget, a second lookup keeps every reader (the file alone):
    # the lookups that follow answer from it, and any change is seen.
    path = at(large("model-aaaa"))
    assert os.path.getsize(path) > 16 << 20
    ids = ["r1", "x000000", "x130000", "x259999", "r2"]
    expected = {reader_id: outcome(path, reader_id) for reader_id in ids}
    assert expected["r1"]["model_name"] == "model-aaaa" and expected["x259999"]["model_name"] == "m259999"
    settle(path)
    for _ in range(2):
        assert {reader_id: outcome(path, reader_id) for reader_id in ids} == expected
    assert outcome(path, "nope") == ("Exception", "Invalid Value: No reader with id nope found in manifest.yaml")
    change(str(tmp_path), path, large("model-bbbb"))
    assert outcome(path, "r1")["model_name"] == "model-bbbb"
    assert outcome(path, "x130000") == expected["x130000"]
