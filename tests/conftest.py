import json
import os
import resource
import shutil
import tempfile
import textwrap

import pytest


@pytest.fixture
def manifest(tmp_path):
    """Writes manifest text (dedented) to a file and returns its path as a str."""

    def write(text, name="manifest.yaml"):
        path = tmp_path / name
        path.write_text(textwrap.dedent(text), encoding="utf-8")
        return str(path)

    return write


# A complete server section (every setting set, so the update form decodes it),
# indented to stand under `corvane:`.
SERVER_CONFIG = """\
  server_config:
    echo: false
    port: 3000
    enable_metrics: true
    heartbeat_check_interval: 5
    management_port: 3001
    vertex_port: 3002
    openai_port: 3003
    snowflake_port: 3004
    internal_port: 3005
    repository_path: /models
    body_size_limit_bytes: 2097152
    allow_remote_images: false
"""


# The twenty reader fields, in the order the writer emits them, with their
# types: the one list of them the tests share.
FIELD_TYPES = {
    "model_name": "text",
    "device": "text",
    "consumer_group": "text",
    "redis_host": "text",
    "internal_gateway_ip": "text",
    "access_token": "text",
    "log_level": "text",
    "backend": "text",
    "cuda_visible_devices": "text",
    "max_batch_size": "u64",
    "batch_duration_millis": "u64",
    "tensor_parallel": "u32",
    "quant_type": "text",
    "max_sequence_length": "u32",
    "nvlink_unavailable": "u32",
    "disable_static": "u32",
    "disable_cuda_graph": "u32",
    "cuda_graph_cache_capacity": "u32",
    "disable_paged_attention": "u32",
    "page_cache_size": "text",
}
FIELDS = tuple(FIELD_TYPES)
OPTIONAL_FIELDS = FIELDS[3:]
TEXT_FIELDS = tuple(name for name, kind in FIELD_TYPES.items() if kind == "text")
U64_FIELDS = tuple(name for name, kind in FIELD_TYPES.items() if kind == "u64")
U32_FIELDS = tuple(name for name, kind in FIELD_TYPES.items() if kind == "u32")
# The integer fields that hold a switch, 0 or 1, and are no booleans.
SWITCHES = ("nvlink_unavailable", "disable_static", "disable_cuda_graph", "disable_paged_attention")


def yaml_quote(text):
    """A YAML double-quoted scalar for any text, escaping everything that is not printable ASCII."""
    out = ['"']
    for ch in text:
        code = ord(ch)
        if ch in '\\"':
            out.append("\\" + ch)
        elif 0x20 <= code < 0x7F:
            out.append(ch)
        elif code <= 0xFF:
            out.append("\\x%02X" % code)
        elif code <= 0xFFFF:
            out.append("\\u%04X" % code)
        else:
            out.append("\\U%08X" % code)
    out.append('"')
    return "".join(out)


def reader_yaml(fields, indent):
    """The block mapping of one reader; texts double-quoted, ints plain, None as null."""
    lines = []
    for name, value in fields.items():
        if value is None:
            shown = "null"
        elif isinstance(value, str):
            shown = yaml_quote(value)
        else:
            shown = str(value)
        lines.append(" " * indent + f"{name}: {shown}\n")
    return "".join(lines)


@pytest.fixture
def load_reader(tmp_path):
    """Builds a ReaderConfig with any of the twenty fields set, by reading it from a manifest.

    The keyword constructor sets only eight fields and accepts only two devices,
    so records with other contents have to come from a manifest.
    """
    import corvane_config

    def load(**fields):
        fields.setdefault("model_name", "m")
        fields.setdefault("device", "cuda")
        fields.setdefault("consumer_group", "g")
        path = tmp_path / "source-manifest.yaml"
        path.write_text(
            "corvane:\n  server_config: {}\n  readers_config:\n    r:\n" + reader_yaml(fields, 6),
            encoding="utf-8",
        )
        return corvane_config.read_corvane_readers_config(str(path), "r")

    return load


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


@pytest.fixture
def user_dir():
    """A directory under /tmp that the child's user can reach, owned by that user."""
    path = tempfile.mkdtemp(prefix="corvane-test-", dir="/tmp")
    os.chmod(path, 0o755)
    give_to_child(path)
    yield path
    os.chmod(path, 0o755)
    shutil.rmtree(path)


def give_to_child(path):
    if CHILD_UID is not None:
        os.chown(path, CHILD_UID, CHILD_UID)
