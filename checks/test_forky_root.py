"""tools/forky-root.sh: what a command finds in the Debian forky root, and that
every mount the script made is gone however it ends (the command's own end or
failure, a signal to the whole process group as a terminal's Ctrl-C or
timeout send it, or to the script alone), also while it makes the root."""

import hashlib
import os
import signal
import subprocess
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
SCRIPT = ROOT / "tools" / "forky-root.sh"
WORK = ROOT / "build" / "forky"

pytestmark = [
    pytest.mark.skipif(os.geteuid() != 0, reason="tools/forky-root.sh mounts, and so runs as root"),
    pytest.mark.skipif(Path("/.corvane-packages").exists(), reason="already in the forky root"),
    pytest.mark.skipif(not (WORK / "root" / ".corvane-packages").exists(),
                       reason="no forky root made (tools/forky-root.sh; make test makes it)"),
]


def mounts_under(path):
    path = str(path)
    with open("/proc/self/mountinfo", encoding="utf-8") as mountinfo:
        points = [line.split()[4] for line in mountinfo]
    return [point for point in points if point == path or point.startswith(path + "/")]


def start(command, **env):
    """The script running COMMAND in a session of its own, once COMMAND has
    printed its pid; returns the process and that pid."""
    process = subprocess.Popen([str(SCRIPT), "sh", "-c", "echo $$; " + command], cwd=ROOT, text=True,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True,
                               env={**os.environ, **env})
    line = process.stdout.readline()
    assert line, process.stderr.read()
    return process, int(line)


def test_a_command_in_the_root():
    bundle = hashlib.sha256(Path("/etc/ssl/certs/ca-certificates.crt").read_bytes()).hexdigest()
    done = subprocess.run([str(SCRIPT), "sh", "-c", """
        pwd
        mountpoint /
        python3.14 -c 'import sys; print(sys.version_info[:2])'
        python3.15 -c 'import sys; print(sys.version_info[:2])'
        touch /etc/apt/apt.conf.d/probe 2>/dev/null || echo "apt configuration read-only"
        touch /etc/ssl/certs/probe 2>/dev/null || echo "certificates read-only"
        sha256sum /etc/ssl/certs/ca-certificates.crt | cut -d' ' -f1
        echo "CORVANE_IN_FORKY=$CORVANE_IN_FORKY"
    """], cwd=ROOT, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        str(ROOT), "/ is a mountpoint", "(3, 14)", "(3, 15)", "apt configuration read-only",
        "certificates read-only", bundle, "CORVANE_IN_FORKY=1"]
    assert mounts_under(WORK) == []


def test_the_commands_status_is_the_scripts():
    done = subprocess.run([str(SCRIPT), "sh", "-c", "exit 3"], cwd=ROOT, capture_output=True, timeout=120,
                          env={**os.environ, "CORVANE_FORKY_MOUNTS": "shared"})
    assert done.returncode == 3
    assert mounts_under(WORK) == []


@pytest.mark.parametrize("to_group", [True, False], ids=["process group", "script alone"])
@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP], ids=["INT", "TERM", "HUP"])
def test_a_signal_ends_the_command_and_undoes_every_mount(signum, to_group):
    # In the machine's mount namespace, where the mounts can be seen from here.
    process, pid = start("exec sleep 600", CORVANE_FORKY_MOUNTS="shared")
    try:
        during = mounts_under(WORK)
        assert str(WORK / "root") in during and str(WORK / "root" / "proc") in during
        if to_group:
            os.killpg(process.pid, signum)
        else:
            process.send_signal(signum)
        assert process.wait(timeout=60) == 128 + signum
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
    assert mounts_under(WORK) == []
    with pytest.raises(ProcessLookupError):
        os.kill(pid, 0)


def test_in_a_mount_namespace_of_its_own_no_mount_is_seen_outside():
    process, _ = start("grep -c ' /proc ' /proc/self/mountinfo; exec sleep 600")
    try:
        assert process.stdout.readline() == "1\n"  # inside: /proc is mounted
        assert mounts_under(WORK) == []
        os.killpg(process.pid, signal.SIGTERM)
        assert process.wait(timeout=60) == 128 + signal.SIGTERM
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()


def test_a_root_left_half_made_is_made_again(tmp_path):
    # Interrupted (as by Ctrl-C) first while debootstrap runs, then while
    # apt-get installs in the new root, the script leaves no mount and no
    # root; the next run makes it, and the one after reuses it.
    env = {**os.environ, "CORVANE_FORKY_DIR": str(tmp_path), "CORVANE_FORKY_MOUNTS": "shared"}

    def interrupted_when(ready):
        process = subprocess.Popen([str(SCRIPT)], cwd=ROOT, env=env, start_new_session=True,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        try:
            deadline = time.monotonic() + 300
            while not ready():
                assert process.poll() is None, process.stderr.read()
                assert time.monotonic() < deadline
                time.sleep(0.05)
            os.killpg(process.pid, signal.SIGINT)
            assert process.wait(timeout=60) == 128 + signal.SIGINT
        finally:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
        assert mounts_under(tmp_path) == []
        assert not (tmp_path / "root").exists()

    log = tmp_path / "debootstrap.log"
    interrupted_when(lambda: log.exists() and "I: Extracting" in log.read_text(errors="replace"))
    interrupted_when(lambda: (tmp_path / "apt-get.log").exists() and mounts_under(tmp_path / "root.new"))

    made = subprocess.run([str(SCRIPT), "python3.14", "-c", "print('made')"], cwd=ROOT, env=env,
                          capture_output=True, text=True, timeout=900)
    assert made.returncode == 0, made.stderr
    assert made.stdout == "made\n"
    assert "== making the forky root" in made.stderr
    again = subprocess.run([str(SCRIPT), "true"], cwd=ROOT, env=env, capture_output=True, text=True, timeout=120)
    assert (again.returncode, again.stderr) == (0, "")
    assert mounts_under(tmp_path) == []
