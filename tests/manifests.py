"""Manifest texts, field lists and error texts that the tests share, and the
helpers that build manifests; the fixtures are in conftest.py."""

import os

import pytest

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



# The prefixes of the module's error texts that the tests match.
SERIALIZATION = "Error Error Serializing/Deserializing:: "
NOT_FOUND = "File Not Found on path: "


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


# ---- updates ------------------------------------------------------------------

# The head of a manifest that an update decodes, up to its readers map.
READERS_HEAD = "corvane:\n" + SERVER_CONFIG + "  readers_config:\n"

EMPTY = READERS_HEAD.replace("  readers_config:\n", "  readers_config: {}\n")

THREE_READERS = READERS_HEAD + """\
    r1:
      model_name: first
      device: cuda
      consumer_group: primary
      tensor_parallel: 2
    r2:
      model_name: second
      device: cpu
      consumer_group: primary
      log_level: INFO
    r3:
      model_name: third
      device: api
      consumer_group: hosted
      internal_gateway_ip: 10.0.0.7
"""


def snapshot(path):
    """What must stay as it was after a failed update: the bytes and the directory's entries."""
    directory = os.path.dirname(path) or "."
    with open(path, "rb") as file:
        return file.read(), sorted(os.listdir(directory))


def add_error(reader, *args, **kwargs):
    """The text of the plain Exception that an update raises."""
    with pytest.raises(Exception) as info:
        reader.add_to_manifest_yaml(*args, **kwargs)
    assert type(info.value) is Exception
    return str(info.value)
