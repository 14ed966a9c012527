"""Lookups and updates where other threads and processes do what they like:
fork, change directory, update the same manifest back to back, send signals,
and end the interpreter while a call is under way.

Each case runs in a child process with a timeout, so that a regression fails
instead of hanging the suite.
"""

import json
import os
import subprocess
import sys

import pytest

from children import UNDER_ASAN, give_to_child, in_child
from manifests import SERVER_CONFIG
from corvane_config import ReaderConfig, read_corvane_readers_config

SERVER = "corvane:\n" + SERVER_CONFIG + "  readers_config:\n"

# These cases time processes against one another; under AddressSanitizer
# every call is many times slower, and the memory checks add nothing to them
# (the ThreadSanitizer run of the hardening checks runs them all).
timed_against_each_other = pytest.mark.skipif(UNDER_ASAN, reason="timing between processes, too slow under ASan")


def many_readers(prefix, count):
    return SERVER + "".join(
        f"    {prefix}{n}:\n      model_name: {prefix}-model-{n}\n      device: cuda\n      consumer_group: g\n"
        for n in range(count)
    )


def run_python(script, *args, timeout=120):
    """Runs `script` in a new interpreter; its standard output, parsed as JSON."""
    done = subprocess.run(
        [sys.executable, "-W", "ignore::DeprecationWarning", "-c", script, *map(str, args)],
        capture_output=True, text=True, timeout=timeout,
    )
    assert (done.returncode, done.stderr) == (0, "")
    return json.loads(done.stdout)


# --- A forked child never keeps the lock ---------------------------------------

# An update waits for the lock, held through another descriptor, while the
# main thread forks a child that lives on; then the lock is let go and the
# update completes. The file the update locked (still reachable through
# `probe`, opened before) must then be free: a child sharing the update's
# descriptor would hold its lock until it exits.
FORK_DURING_UPDATE = """
import fcntl, json, os, sys, threading, time
from corvane_config import ReaderConfig

path = sys.argv[1]
probe = os.open(path, os.O_RDONLY)
held = os.open(path, os.O_RDONLY)
fcntl.flock(held, fcntl.LOCK_EX)
update = threading.Thread(
    target=lambda: ReaderConfig(model_name="m", device="cpu").add_to_manifest_yaml(path, "new"))
update.start()
time.sleep(0.3)  # the update is waiting for the lock now
ready_read, ready_write = os.pipe()
child = os.fork()
if child == 0:
    # The fork handlers have run once fork() returns here.
    os.write(ready_write, b"x")
    time.sleep(30)
    os._exit(0)
# A child not yet scheduled would still hold its copies: wait until it runs.
os.read(ready_read, 1)
fcntl.flock(held, fcntl.LOCK_UN)  # for the child too, which shares `held`
update.join()
try:
    fcntl.flock(probe, fcntl.LOCK_EX | fcntl.LOCK_NB)
    outcome = "free"
except BlockingIOError:
    outcome = "held by the child"
os.kill(child, 9)
os.waitpid(child, 0)
print(json.dumps(outcome))
"""


def test_a_child_forked_during_an_update_does_not_keep_its_lock(tmp_path):
    path = tmp_path / "manifest.yaml"
    path.write_text(many_readers("r", 3))
    assert run_python(FORK_DURING_UPDATE, path) == "free"
    assert read_corvane_readers_config(str(path), "new").model_name == "m"


# A signal handler that runs while an update waits for the lock forks, and
# the child opens a directory and a manifest in it before it returns into the
# update: the descriptors the child reuses are those of the lock, which a
# child closes at once. The child's update must end there, not go on with
# the reused numbers and write into the other directory's manifest.
FORK_IN_A_HANDLER = """
import fcntl, json, os, signal, sys, threading
from corvane_config import ReaderConfig

path, other_dir = sys.argv[1], sys.argv[2]
other = os.path.join(other_dir, os.path.basename(path))
before = open(other).read()
held = os.open(path, os.O_RDONLY)
fcntl.flock(held, fcntl.LOCK_EX)
is_child = False

def handler(signum, frame):
    global is_child
    if os.fork() == 0:
        is_child = True
        os.open(other_dir, os.O_RDONLY | os.O_DIRECTORY)
        os.open(other, os.O_RDONLY)
    else:
        threading.Timer(0.3, fcntl.flock, (held, fcntl.LOCK_UN)).start()

signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 0.2)
try:
    ReaderConfig(model_name="m", device="cpu").add_to_manifest_yaml(path, "new")
    raised = None
except Exception as error:
    raised = str(error)
if is_child:
    with open(os.path.join(other_dir, "child.json"), "w") as out:
        json.dump({"raised": raised, "other unchanged": open(other).read() == before}, out)
    os._exit(0)
os.wait()
print(json.dumps({"raised": raised, "child": json.load(open(os.path.join(other_dir, "child.json")))}))
"""


def test_a_child_forked_by_a_handler_during_the_wait_ends_its_copy_of_the_update(tmp_path):
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    path = tmp_path / "a" / "manifest.yaml"
    path.write_text(many_readers("r", 3))
    (tmp_path / "b" / "manifest.yaml").write_text(many_readers("other", 3))
    assert run_python(FORK_IN_A_HANDLER, path, tmp_path / "b") == {
        "raised": None,
        "child": {"raised": "Error Writing to file: Interrupted system call (os error 4)", "other unchanged": True},
    }
    assert read_corvane_readers_config(str(path), "new").model_name == "m"


# --- A waiting update gets its turn ---------------------------------------------

UPDATE_LOOP = """
import sys
from corvane_config import ReaderConfig
path, ready = sys.argv[1], sys.argv[2]
reader = ReaderConfig(model_name="loop", device="cpu")
reader.add_to_manifest_yaml(path, "loop")
open(ready, "w").close()
while True:
    reader.add_to_manifest_yaml(path, "loop")
"""

TEN_UPDATES = """
import json, sys
from corvane_config import ReaderConfig
path = sys.argv[1]
outcomes = []
for i in range(10):
    try:
        ReaderConfig(model_name=f"waiter-{i}", device="cpu").add_to_manifest_yaml(path, f"waiter{i}")
        outcomes.append(None)
    except Exception as error:
        outcomes.append(str(error))
print(json.dumps(outcomes))
"""


@timed_against_each_other
@pytest.mark.parametrize("readers", [1_000, 3_000])
def test_an_update_is_not_starved_by_another_process_updating_in_a_loop(tmp_path, readers):
    path = tmp_path / "manifest.yaml"
    path.write_text(many_readers("r", readers))
    ready = tmp_path / "ready"
    loop = subprocess.Popen([sys.executable, "-c", UPDATE_LOOP, str(path), str(ready)])
    try:
        while not ready.exists():
            assert loop.poll() is None
        outcomes = run_python(TEN_UPDATES, path, timeout=300)
    finally:
        loop.kill()
        loop.wait()
    assert outcomes == [None] * 10
    assert [read_corvane_readers_config(str(path), f"waiter{i}").model_name for i in range(10)] == [
        f"waiter-{i}" for i in range(10)
    ]


# --- A path is resolved once per call ---------------------------------------------

# Updates of the relative path m.yaml while another thread keeps changing the
# working directory between a/ and b/. Each update lands wholly in one of them.
CHDIR_DURING_UPDATES = """
import json, os, sys, threading
from corvane_config import ReaderConfig

a, b = sys.argv[1], sys.argv[2]
os.chdir(a)
stop = threading.Event()

def wander():
    while not stop.is_set():
        os.chdir(b)
        os.chdir(a)

thread = threading.Thread(target=wander)
thread.start()
try:
    for i in range(20):
        ReaderConfig(model_name=f"new-{i}", device="cpu").add_to_manifest_yaml("m.yaml", f"new{i}")
finally:
    stop.set()
    thread.join()
print(json.dumps(None))
"""


@timed_against_each_other
def test_another_thread_changing_directory_never_sends_an_update_to_the_other_manifest(tmp_path):
    directories = {name: tmp_path / name for name in "ab"}
    for name, directory in directories.items():
        directory.mkdir()
        (directory / "m.yaml").write_text(many_readers(name, 1_000))
    run_python(CHDIR_DURING_UPDATES, directories["a"], directories["b"])
    added = 0
    for name, directory in directories.items():
        assert os.listdir(directory) == ["m.yaml"]
        path = str(directory / "m.yaml")
        assert read_corvane_readers_config(path, f"{name}999").model_name == f"{name}-model-999"
        other = "b" if name == "a" else "a"
        with pytest.raises(Exception, match="No reader with id"):
            read_corvane_readers_config(path, f"{other}0")
        for i in range(20):
            try:
                read_corvane_readers_config(path, f"new{i}")
                added += 1
            except Exception:  # noqa: BLE001 - this update went to the other directory
                pass
    assert added == 20


# --- Signals end a wait for a FIFO -------------------------------------------------

# A manifest path that is a FIFO no one writes: the call waits for a writer,
# and a signal handler that raises ends it with its exception, as it ends
# Python's own open().
FIFO_NO_WRITER = """
import json, os, signal, sys
from corvane_config import ReaderConfig, read_corvane_readers_config

path, call = sys.argv[1], sys.argv[2]
os.mkfifo(path)

class Interrupted(Exception):
    pass

def handler(signum, frame):
    raise Interrupted("the handler ran")

signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 0.2)
try:
    if call == "lookup":
        read_corvane_readers_config(path, "r1")
    elif call == "reader-ids":
        from corvane_config_tools import _tools
        _tools.reader_ids(path)
    else:
        ReaderConfig(model_name="m", device="cpu").add_to_manifest_yaml(path, "r1")
    outcome = None
except BaseException as error:
    outcome = [type(error).__name__, str(error)]
print(json.dumps(outcome))
"""


# The reader ids are what the command line's list reads.
@pytest.mark.parametrize("call", ["lookup", "update", "reader-ids"])
def test_a_signal_handler_ends_a_wait_for_a_fifo_writer(tmp_path, call):
    outcome = run_python(FIFO_NO_WRITER, tmp_path / "manifest.fifo", call, timeout=60)
    assert outcome == ["Interrupted", "the handler ran"]


# --- Exit while daemon threads are inside a call ----------------------------------

# Daemon threads are inside calls, with the interpreter lock released, when
# the interpreter exits; taking it back then ends such a thread. The exit must
# be clean whatever they were doing.
EXIT_DURING_CALLS = """
import fcntl, os, sys, threading, time
from corvane_config import ReaderConfig, read_corvane_readers_config

path, doing = sys.argv[1], sys.argv[2]

def lookups():
    while True:
        read_corvane_readers_config(path, "r1")

def update():
    ReaderConfig(model_name="m", device="cpu").add_to_manifest_yaml(path, "new")

if doing == "waiting-for-the-lock":
    held = os.open(path, os.O_RDONLY)
    fcntl.flock(held, fcntl.LOCK_EX)
    threads = [threading.Thread(target=update, daemon=True)]
else:
    threads = [threading.Thread(target=lookups, daemon=True) for _ in range(4)]
for thread in threads:
    thread.start()
time.sleep(0.1)
# Objects the interpreter frees as it finalizes, so that the threads wake
# up meanwhile.
garbage = [[n] for n in range(2_000_000)]
print("null")
"""


@timed_against_each_other
@pytest.mark.parametrize("doing", ["waiting-for-the-lock", "looking-up"])
def test_the_interpreter_exits_cleanly_while_daemon_threads_are_in_calls(tmp_path, doing):
    path = tmp_path / "manifest.yaml"
    path.write_text(many_readers("r", 200))
    for _ in range(5 if doing == "looking-up" else 2):
        assert run_python(EXIT_DURING_CALLS, path, doing) is None


# --- A directory that may be searched but not read --------------------------------


def test_an_update_in_a_directory_that_cannot_be_listed(user_dir):
    # An unprivileged child: root may read any directory.
    directory = os.path.join(user_dir, "hidden")
    os.mkdir(directory)
    path = os.path.join(directory, "manifest.yaml")
    with open(path, "w") as file:
        file.write(many_readers("r", 3))
    give_to_child(directory)
    give_to_child(path)
    os.chmod(directory, 0o311)
    try:
        assert in_child(lambda: ReaderConfig(model_name="m", device="cpu").add_to_manifest_yaml(path, "new")) is None
    finally:
        os.chmod(directory, 0o755)
    assert read_corvane_readers_config(path, "new").model_name == "m"
    assert os.listdir(directory) == ["manifest.yaml"]
