"""ReaderConfig.add_to_manifest_yaml(): the rewrite of the file on the file system: paths, links,
modes, other users, resource limits, the lock and updates that are killed."""

import json
import os
import pathlib
import random
import shutil
import subprocess
import sys
import tempfile
import time

import pytest

from children import CHILD_UID, give_to_child, in_child
from manifests import EMPTY, NOT_FOUND, READERS_HEAD, THREE_READERS, add_error, snapshot
from corvane_config import ReaderConfig, read_corvane_readers_config


# --- The file system ---------------------------------------------------------


@pytest.mark.parametrize("name", ["missing.yaml", "no/such/dir/manifest.yaml", "./missing.yaml"])
def test_missing_file_is_reported_with_the_path_as_given_and_not_created(tmp_path, monkeypatch, reader, name):
    monkeypatch.chdir(tmp_path)
    assert add_error(reader, name, "r") == NOT_FOUND + name
    assert os.listdir(tmp_path) == []


def test_unusable_paths(tmp_path, monkeypatch, reader):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "manifest.yaml").write_text(THREE_READERS)
    before = snapshot("manifest.yaml")
    assert add_error(reader, str(tmp_path), "r") == NOT_FOUND + str(tmp_path)
    assert add_error(reader, "", "r") == NOT_FOUND
    # The path is taken whole: a NUL does not cut it short to an existing file.
    assert add_error(reader, "manifest.yaml\x00.bak", "r") == NOT_FOUND + "manifest.yaml\x00.bak"
    assert snapshot("manifest.yaml") == before


def test_relative_path_in_the_working_directory(tmp_path, monkeypatch, reader):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "manifest.yaml").write_text(EMPTY)
    reader.add_to_manifest_yaml("manifest.yaml", "r")
    assert read_corvane_readers_config(str(tmp_path / "manifest.yaml"), "r").model_name == "m"
    assert os.listdir(tmp_path) == ["manifest.yaml"]


def test_symbolic_link_is_replaced_by_a_regular_file(tmp_path, reader):
    target = tmp_path / "target.yaml"
    target.write_text(THREE_READERS)
    link = tmp_path / "manifest.yaml"
    link.symlink_to("target.yaml")
    reader.add_to_manifest_yaml(str(link), "new")
    assert not link.is_symlink()
    assert link.is_file()
    assert read_corvane_readers_config(str(link), "new").model_name == "m"
    assert target.read_text() == THREE_READERS
    assert sorted(os.listdir(tmp_path)) == ["manifest.yaml", "target.yaml"]


def test_dangling_symbolic_link_is_not_found(tmp_path, reader):
    link = tmp_path / "manifest.yaml"
    link.symlink_to("nowhere.yaml")
    assert add_error(reader, str(link), "new") == NOT_FOUND + str(link)
    assert link.is_symlink()
    assert os.listdir(tmp_path) == ["manifest.yaml"]


def test_other_hard_link_keeps_the_old_text(tmp_path, reader):
    path = tmp_path / "manifest.yaml"
    path.write_text(THREE_READERS)
    other = tmp_path / "backup.yaml"
    os.link(path, other)
    reader.add_to_manifest_yaml(str(path), "new")
    assert other.read_text() == THREE_READERS
    assert read_corvane_readers_config(str(path), "new").model_name == "m"
    assert os.stat(path).st_ino != os.stat(other).st_ino


@pytest.mark.parametrize("old_mode", [0o600, 0o755])
@pytest.mark.parametrize("mask", [0o000, 0o022, 0o027, 0o077])
def test_new_file_mode_is_0666_under_the_umask(tmp_path, reader, old_mode, mask):
    path = tmp_path / "manifest.yaml"
    path.write_text(EMPTY)
    path.chmod(old_mode)
    previous = os.umask(mask)
    try:
        reader.add_to_manifest_yaml(str(path), "r")
    finally:
        os.umask(previous)
    assert os.stat(path).st_mode & 0o7777 == 0o666 & ~mask
    assert os.listdir(tmp_path) == ["manifest.yaml"]


# --- Failures that need another user or a resource limit ---------------------

def child_manifest(directory, text, mode):
    path = os.path.join(directory, "manifest.yaml")
    with open(path, "w", encoding="utf-8") as file:
        file.write(text)
    give_to_child(path)
    os.chmod(path, mode)
    return path


def test_read_only_directory_rewrites_a_writable_manifest_in_place(user_dir, reader):
    path = child_manifest(user_dir, THREE_READERS, 0o640)
    inode = os.stat(path).st_ino
    os.chmod(user_dir, 0o555)
    assert in_child(lambda: reader.add_to_manifest_yaml(path, "new")) is None
    assert read_corvane_readers_config(path, "new").model_name == "m"
    assert read_corvane_readers_config(path, "r3").model_name == "third"
    assert os.stat(path).st_ino == inode
    assert os.stat(path).st_mode & 0o7777 == 0o640
    assert os.listdir(user_dir) == ["manifest.yaml"]


def test_read_only_manifest_in_read_only_directory(user_dir, reader):
    path = child_manifest(user_dir, THREE_READERS, 0o444)
    os.chmod(user_dir, 0o555)
    before = snapshot(path)
    assert in_child(lambda: reader.add_to_manifest_yaml(path, "new")) == ["Exception", NOT_FOUND + path]
    assert snapshot(path) == before


def test_read_only_manifest_in_writable_directory_is_replaced(user_dir, reader):
    path = child_manifest(user_dir, THREE_READERS, 0o444)
    assert in_child(lambda: reader.add_to_manifest_yaml(path, "new")) is None
    assert read_corvane_readers_config(path, "new").model_name == "m"
    assert os.listdir(user_dir) == ["manifest.yaml"]


def test_unreadable_manifest(user_dir, reader):
    path = child_manifest(user_dir, THREE_READERS, 0o200)
    before = snapshot(path)
    assert in_child(lambda: reader.add_to_manifest_yaml(path, "new")) == ["Exception", NOT_FOUND + path]
    assert snapshot(path) == before


@pytest.fixture
def sticky_dir():
    """A world-writable directory with the sticky bit, like /tmp, owned by root."""
    if CHILD_UID is None:
        pytest.skip("needs root, to let another user update root's manifest")
    path = tempfile.mkdtemp(prefix="corvane-test-", dir="/tmp")
    os.chmod(path, 0o1777)
    yield path
    shutil.rmtree(path)


@pytest.mark.parametrize("mode", [0o666, 0o644], ids=["writable", "read-only"])
def test_sticky_directory_and_a_manifest_of_another_owner(sticky_dir, reader, mode):
    # The new file can be created but not renamed over another user's file:
    # the manifest is rewritten in place when it is writable.
    path = os.path.join(sticky_dir, "manifest.yaml")
    pathlib.Path(path).write_text(THREE_READERS)
    os.chmod(path, mode)
    inode = os.stat(path).st_ino
    before = snapshot(path)
    outcome = in_child(lambda: reader.add_to_manifest_yaml(path, "new"))
    if mode & 0o002:
        assert outcome is None
        assert read_corvane_readers_config(path, "new").model_name == "m"
        assert read_corvane_readers_config(path, "r3").model_name == "third"
        assert os.stat(path).st_ino == inode
    else:
        assert outcome == ["Exception", NOT_FOUND + path]
        assert snapshot(path) == before
    assert os.listdir(sticky_dir) == ["manifest.yaml"]


@pytest.mark.parametrize("length", [237, 238, 255])
def test_long_file_names(tmp_path, reader, length):
    # The new file's name stays within the 255-byte limit whatever the manifest's name.
    name = "m" * (length - len(".yaml")) + ".yaml"
    path = tmp_path / name
    path.write_text(THREE_READERS)
    inode = os.stat(path).st_ino
    reader.add_to_manifest_yaml(str(path), "new")
    assert read_corvane_readers_config(str(path), "new").model_name == "m"
    assert os.stat(path).st_ino != inode  # replaced, not rewritten in place
    assert os.listdir(tmp_path) == [name]


@pytest.mark.parametrize("attribute", ["i", "a"], ids=["immutable", "append-only"])
def test_file_that_cannot_be_rewritten_at_all_is_not_found(tmp_path, reader, attribute):
    path = tmp_path / "manifest.yaml"
    path.write_text(THREE_READERS)
    if shutil.which("chattr") is None:
        pytest.skip("chattr (e2fsprogs) is not installed")
    done = subprocess.run(["chattr", "+" + attribute, str(path)], capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip(f"chattr +{attribute} refused here: {done.stderr.strip()}")
    try:
        before = snapshot(str(path))
        assert add_error(reader, str(path), "new") == NOT_FOUND + str(path)
        assert snapshot(str(path)) == before
    finally:
        subprocess.run(["chattr", "-" + attribute, str(path)], check=True)


# Runs as root in a private mount namespace: mounts, updates, and reports.
IN_NAMESPACE = """
import json, os, subprocess, sys
from corvane_config import ReaderConfig, read_corvane_readers_config

case, directory, source = sys.argv[1], sys.argv[2], sys.argv[3]
path = os.path.join(directory, "manifest.yaml")
def mount(*args):
    subprocess.run(["mount", *args], check=True)

if case == "no-free-inode":
    mount("-t", "tmpfs", "-o", "size=4m,nr_inodes=2", "corvane-test", directory)
    with open(source, "rb") as file, open(path, "wb") as copy:
        copy.write(file.read())
    try:
        open(os.path.join(directory, "probe"), "w").close()
        sys.exit("a file could still be created")
    except OSError:
        pass
elif case == "full-disk":
    # The manifest's page, and not one page more.
    mount("-t", "tmpfs", "-o", "size=64k", "corvane-test", directory)
    with open(source, "rb") as file, open(path, "wb") as copy:
        copy.write(file.read())
    filler = os.open(os.path.join(directory, "filler"), os.O_WRONLY | os.O_CREAT)
    try:
        while True:
            os.write(filler, bytes(4096))
    except OSError:
        os.close(filler)
else:
    open(path, "w").close()
    mount("--bind", source, path)
    if case == "read-only-bind-mount":
        mount("-o", "remount,bind,ro", path)
try:
    ReaderConfig(model_name="m", device="cpu").add_to_manifest_yaml(path, "new")
    outcome = None
except BaseException as error:
    outcome = [type(error).__name__, str(error)]
if case == "full-disk":
    os.remove(os.path.join(directory, "filler"))
with open(path, "rb") as file:
    content = file.read().decode()
print(json.dumps({"outcome": outcome, "listing": sorted(os.listdir(directory)), "content": content}))
"""


def run_in_mount_namespace(*args):
    if os.geteuid() != 0:
        pytest.skip("mount namespaces need root")
    command = ["unshare", "--mount", "--propagation", "private"]
    probe = subprocess.run([*command, "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip(f"unshare --mount refused: {probe.stderr.strip()}")
    done = subprocess.run([*command, sys.executable, "-c", IN_NAMESPACE, *args],
                          capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stderr) == (0, "")
    return json.loads(done.stdout)


@pytest.mark.parametrize("case", ["bind-mount", "read-only-bind-mount", "no-free-inode", "full-disk"])
def test_mounts_where_no_new_file_can_replace_the_manifest(tmp_path, case):
    # A single file bind-mounted the way containers mount a configuration
    # file: renaming over a mount point fails, so it is rewritten in place
    # (or, read-only, it cannot be created: not found). A file system with no
    # free inode takes no new file, and a full one no second copy: rewritten
    # in place.
    directory = tmp_path / "config"
    directory.mkdir()
    source = tmp_path / "source.yaml"
    source.write_text(THREE_READERS)
    report = run_in_mount_namespace(case, str(directory), str(source))
    assert report["listing"] == ["manifest.yaml"]
    if case == "read-only-bind-mount":
        assert report["outcome"] == ["Exception", NOT_FOUND + str(directory / "manifest.yaml")]
        assert report["content"] == THREE_READERS
        assert source.read_text() == THREE_READERS
    else:
        assert report["outcome"] is None
        assert "\n    new:\n      model_name: m\n" in report["content"]
        assert "\n    r3:\n      model_name: third\n" in report["content"]
    if case == "bind-mount":
        assert source.read_text() == report["content"]


FILE_TOO_LARGE = "Error Writing to file: File too large (os error 27)"


def test_write_failure_leaves_the_old_file_and_no_temporary_file(tmp_path, reader):
    path = str(tmp_path / "manifest.yaml")
    pathlib.Path(path).write_text(THREE_READERS)
    before = snapshot(path)
    outcome = in_child(
        lambda: reader.add_to_manifest_yaml(path, "new"),
        file_size_limit=len(THREE_READERS) + 64,
        unprivileged=False,
    )
    assert outcome == ["Exception", FILE_TOO_LARGE]
    assert snapshot(path) == before


def test_write_failure_in_place_writes_the_old_text_back(user_dir, reader):
    # The limit lets the old text be written back but not the longer new one.
    path = child_manifest(user_dir, THREE_READERS, 0o644)
    os.chmod(user_dir, 0o555)
    before = snapshot(path)
    outcome = in_child(
        lambda: reader.add_to_manifest_yaml(path, "new"), file_size_limit=len(THREE_READERS) + 64
    )
    assert outcome == ["Exception", FILE_TOO_LARGE]
    assert snapshot(path) == before


# --- Waiting for the lock ----------------------------------------------------

# Holds the manifest's lock through a descriptor of its own, then updates it.
# The other thread waits for `go`; with a switch interval of a thousand
# seconds it gets the interpreter lock back only when the update lets go of
# it, so what it does happens while the update waits for the file lock.
# Each run is bounded by a timeout: an update that never lets go would hang.
HOLDS_THE_LOCK = """
import fcntl, json, os, signal, sys, threading
from corvane_config import ReaderConfig

path, meanwhile = sys.argv[1], sys.argv[2]

class Interrupted(Exception):
    pass

def handler(signum, frame):
    raise Interrupted("the handler ran")

signal.signal(signal.SIGUSR1, handler)
held = os.open(path, os.O_RDONLY)
fcntl.flock(held, fcntl.LOCK_EX)
go = threading.Event()

def other():
    go.wait()
    if meanwhile == "release":
        os.close(held)
    elif meanwhile == "signal":
        os.kill(os.getpid(), signal.SIGUSR1)

thread = threading.Thread(target=other)
thread.start()
sys.setswitchinterval(1000)
go.set()
try:
    ReaderConfig(model_name="m", device="cpu").add_to_manifest_yaml(path, "new")
    outcome = None
except BaseException as error:
    outcome = [type(error).__name__, str(error)]
sys.setswitchinterval(0.005)
thread.join()
print(json.dumps(outcome))
"""

LOCK_HELD = "Error Writing to file: Resource temporarily unavailable (os error 11)"


@pytest.mark.parametrize(
    "meanwhile, outcome",
    [
        # Another thread runs during the wait and lets the lock go: the update goes on.
        ("release", None),
        # A signal handler runs during the wait; its exception ends the update.
        ("signal", ["Interrupted", "the handler ran"]),
        # The caller itself holds the lock: after the bound (ten seconds), an error, not a hang.
        ("nothing", ["Exception", LOCK_HELD]),
    ],
)
def test_lock_wait_lets_other_threads_and_signal_handlers_run_and_is_bounded(tmp_path, meanwhile, outcome):
    path = str(tmp_path / "manifest.yaml")
    pathlib.Path(path).write_text(THREE_READERS)
    before = snapshot(path)
    done = subprocess.run(
        [sys.executable, "-c", HOLDS_THE_LOCK, path, meanwhile], capture_output=True, text=True, timeout=120
    )
    assert (done.returncode, done.stderr) == (0, "")
    assert json.loads(done.stdout) == outcome
    if outcome is None:
        assert read_corvane_readers_config(path, "new").model_name == "m"
        assert os.listdir(tmp_path) == ["manifest.yaml"]
    else:
        assert snapshot(path) == before


# --- Updates that are killed -------------------------------------------------

UPDATE_LOOP = """
import sys
from corvane_config import ReaderConfig
path = sys.argv[1]
reader = ReaderConfig(model_name="m", device="cpu")
i = 0
while True:
    reader.add_to_manifest_yaml(path, f"loop{i % 3}")
    i += 1
"""

# Names beside the manifest that no update of it may remove.
NEIGHBOURS = [
    ".other.yaml.abcdefghijkl.tmp",
    ".manifest.yaml.abcdefghijk.tmp",
    ".manifest.yaml.abcdefghij-l.tmp",
    ".manifest.yaml.abcdefghijkl.tmp.bak",
    "manifest.yaml.abcdefghijkl.tmp",
    "manifest.yaml~",
]


@pytest.mark.parametrize("moment", ["when-its-new-file-appears", "at-random-moments"])
def test_what_killed_updates_leave_is_removed_by_the_next(tmp_path, moment):
    directory = tmp_path / "manifests"
    directory.mkdir()
    path = directory / "manifest.yaml"
    readers = 10_000
    path.write_text(READERS_HEAD + "".join(
        f"    r{n}:\n      model_name: model-{n}\n      device: cuda\n      consumer_group: g\n"
        for n in range(readers)))
    for name in NEIGHBOURS:
        (directory / name).write_text("not litter")
    # A directory is never litter, whatever its name.
    (directory / ".manifest.yaml.abcdefghijkl.tmp").mkdir()
    kept = sorted(os.listdir(directory))

    rng = random.Random(20261216)
    litter = []
    for _ in range(4):
        loop = subprocess.Popen([sys.executable, "-c", UPDATE_LOOP, str(path)])
        try:
            if moment == "at-random-moments":
                time.sleep(rng.uniform(0.0, 1.5))
            else:
                while sorted(os.listdir(directory)) == kept:
                    assert loop.poll() is None
        finally:
            loop.kill()
            loop.wait()
        # The manifest itself is whole: the old text or the new.
        assert read_corvane_readers_config(str(path), f"r{readers - 1}").model_name == f"model-{readers - 1}"
        litter += sorted(set(os.listdir(directory)) - set(kept))
    if moment == "when-its-new-file-appears":
        assert litter

    ReaderConfig(model_name="m", device="cpu").add_to_manifest_yaml(str(path), "last")
    assert sorted(os.listdir(directory)) == kept
    assert all((directory / name).read_text() == "not litter" for name in NEIGHBOURS)


@pytest.mark.parametrize("planted", ["leftover-file", "symlink", "directory"])
def test_what_stands_at_the_new_files_name_is_removed_only_when_it_is_a_leftover(tmp_path, planted):
    # An update's new file has one name; an update killed before its rename
    # leaves a regular file there, which the next removes, with any leftovers
    # of the random pattern. A link or a directory at that name is never
    # followed or removed: the update takes a random name then.
    directory = tmp_path / "manifests"
    directory.mkdir()
    path = directory / "manifest.yaml"
    path.write_text(THREE_READERS)
    fixed = directory / ".manifest.yaml.corvane.tmp"
    random_leftover = directory / ".manifest.yaml.abcdefghijkl.tmp"
    random_leftover.write_text("killed")
    outside = tmp_path / "outside.yaml"
    outside.write_text("outside")
    if planted == "leftover-file":
        fixed.write_text("half a manifest")
    elif planted == "symlink":
        fixed.symlink_to(outside)
    else:
        fixed.mkdir()
    ReaderConfig(model_name="m", device="cpu").add_to_manifest_yaml(str(path), "new")
    assert read_corvane_readers_config(str(path), "new").model_name == "m"
    assert outside.read_text() == "outside"
    expected = ["manifest.yaml"] if planted == "leftover-file" else ["manifest.yaml", fixed.name]
    assert sorted(os.listdir(directory)) == sorted(expected)


# --- Concurrency -------------------------------------------------------------

WRITER = """
import os, sys, time
from corvane_config import ReaderConfig
path, worker, go = sys.argv[1], sys.argv[2], sys.argv[3]
while not os.path.exists(go):
    time.sleep(0.001)
for i in range(10):
    ReaderConfig(model_name=f"model-{worker}-{i}", device="cuda", consumer_group=worker, max_batch_size=i) \\
        .add_to_manifest_yaml(path, f"w{worker}-{i}")
"""


def test_concurrent_writers_lose_no_reader(tmp_path):
    directory = tmp_path / "manifests"
    directory.mkdir()
    path = str(directory / "manifest.yaml")
    pathlib.Path(path).write_text(
        READERS_HEAD + "    base:\n      model_name: b\n      device: cpu\n      consumer_group: g\n"
    )
    go = tmp_path / "go"
    writers = [
        subprocess.Popen(
            [sys.executable, "-c", WRITER, path, str(worker), str(go)],
            env=os.environ.copy(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        )
        for worker in range(4)
    ]
    go.touch()
    # Whatever moment a reader looks, the file is a whole manifest.
    while any(writer.poll() is None for writer in writers):
        assert read_corvane_readers_config(path, "base").model_name == "b"
    for writer in writers:
        out, err = writer.communicate()
        assert (writer.returncode, err) == (0, b"")

    for worker in range(4):
        for i in range(10):
            reader = read_corvane_readers_config(path, f"w{worker}-{i}")
            assert (reader.model_name, reader.consumer_group, reader.max_batch_size) == (
                f"model-{worker}-{i}", str(worker), i,
            )
    assert read_corvane_readers_config(path, "base").model_name == "b"
    assert os.listdir(directory) == ["manifest.yaml"]
