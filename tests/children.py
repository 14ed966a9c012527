"""Running an action in a forked child, by default as an unprivileged user,
and handing it what it must reach."""

import json
import os
import resource


def outcome_in_child(action, setup=None):
    """Runs setup() and then action() in a forked child; returns None when the
    action succeeded, otherwise [exception type name, message]."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read_end)
            if setup is not None:
                setup()
            try:
                action()
                outcome = None
            except BaseException as error:  # noqa: BLE001 - reported to the parent
                outcome = [type(error).__name__, str(error)]
            os.write(write_end, json.dumps(outcome).encode())
        finally:
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as pipe:
        data = pipe.read()
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    return json.loads(data)


CHILD_UID = 65534 if os.geteuid() == 0 else None  # CI runs as root; nobody then plays the user


def in_child(action, *, file_size_limit=None, unprivileged=True):
    """Runs action() in a forked child, by default as an unprivileged user, and returns its outcome.

    The outcome is None on success, otherwise [exception type name, message].
    """

    def setup():
        if file_size_limit is not None:
            resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, file_size_limit))
        if unprivileged and CHILD_UID is not None:
            os.setgroups([])
            os.setgid(CHILD_UID)
            os.setuid(CHILD_UID)

    return outcome_in_child(action, setup)



def give_to_child(path):
    if CHILD_UID is not None:
        os.chown(path, CHILD_UID, CHILD_UID)


# The hardening checks run the suite with AddressSanitizer's runtime preloaded
# (inherited by every child process), where each call is many times slower.
UNDER_ASAN = "asan" in os.environ.get("LD_PRELOAD", "")
