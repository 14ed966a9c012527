"""ReaderConfig.add_to_manifest_yaml(): the update of the readers map and the rewrite of the file."""

import itertools
import json
import os
import pathlib
import random
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time

import pytest

from conftest import (
    CHILD_UID, FIELDS, SERVER_CONFIG, TEXT_FIELDS, U64_FIELDS, give_to_child, in_child, reader_yaml, yaml_quote,
)
from corvane_config import ReaderConfig, read_corvane_readers_config

SERVER = "corvane:\n" + SERVER_CONFIG + "  readers_config:\n"

EMPTY = SERVER.replace("  readers_config:\n", "  readers_config: {}\n")

THREE_READERS = SERVER + """\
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

SERIALIZATION = "Error Error Serializing/Deserializing:: "
NOT_FOUND = "File Not Found on path: "


def written_reader(reader_id, **scalars):
    """One reader as the writer lays it out: all twenty fields, unset ones as null."""
    lines = [f"    {reader_id}:\n"]
    for name in FIELDS:
        lines.append(f"      {name}: {scalars.get(name, 'null')}\n")
    return "".join(lines)


def attributes(reader):
    return {name: getattr(reader, name) for name in FIELDS}


def reader_ids(text):
    """The reader ids in the order they were written (plain ids only)."""
    return re.findall(r"^    ([^ ].*):$", text.split("  readers_config:\n", 1)[1], re.MULTILINE)


def snapshot(path):
    """What must stay as it was after a failed update: the bytes and the directory's entries."""
    directory = os.path.dirname(path) or "."
    with open(path, "rb") as file:
        return file.read(), sorted(os.listdir(directory))


def add_error(reader, *args, **kwargs):
    with pytest.raises(Exception) as info:
        reader.add_to_manifest_yaml(*args, **kwargs)
    assert type(info.value) is Exception
    return str(info.value)


@pytest.fixture
def reader():
    return ReaderConfig(model_name="m", device="cpu")


# --- Arguments ---------------------------------------------------------------


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda r, p: r.add_to_manifest_yaml(p, "x", "y"),
            "ReaderConfig.add_to_manifest_yaml() takes 2 positional arguments but 3 were given",
        ),
        (
            lambda r, p: r.add_to_manifest_yaml(p, "x", "y", path=p),
            "ReaderConfig.add_to_manifest_yaml() takes 2 positional arguments but 3 were given",
        ),
        (
            lambda r, p: r.add_to_manifest_yaml(),
            "ReaderConfig.add_to_manifest_yaml() missing 2 required positional arguments: 'path' and 'reader_id'",
        ),
        (
            lambda r, p: r.add_to_manifest_yaml(p),
            "ReaderConfig.add_to_manifest_yaml() missing 1 required positional argument: 'reader_id'",
        ),
        (
            lambda r, p: r.add_to_manifest_yaml(reader_id="x"),
            "ReaderConfig.add_to_manifest_yaml() missing 1 required positional argument: 'path'",
        ),
        (
            lambda r, p: r.add_to_manifest_yaml(p, path=p),
            "ReaderConfig.add_to_manifest_yaml() got multiple values for argument 'path'",
        ),
        (
            lambda r, p: r.add_to_manifest_yaml(p, "x", reader_id="y"),
            "ReaderConfig.add_to_manifest_yaml() got multiple values for argument 'reader_id'",
        ),
        (
            lambda r, p: r.add_to_manifest_yaml(p, "x", readerid="y"),
            "ReaderConfig.add_to_manifest_yaml() got an unexpected keyword argument 'readerid'",
        ),
        (
            lambda r, p: r.add_to_manifest_yaml(p, "x", **{"\udc80": 1}),
            "ReaderConfig.add_to_manifest_yaml() got an unexpected keyword argument '\udc80'",
        ),
        (
            # An unknown keyword is reported before the missing arguments.
            lambda r, p: r.add_to_manifest_yaml(Path=p),
            "ReaderConfig.add_to_manifest_yaml() got an unexpected keyword argument 'Path'",
        ),
        (
            lambda r, p: r.add_to_manifest_yaml(1, "x"),
            "argument 'path': 'int' object cannot be converted to 'str'",
        ),
        (
            lambda r, p: r.add_to_manifest_yaml(pathlib.Path(p), "x"),
            "argument 'path': 'PosixPath' object cannot be converted to 'str'",
        ),
        (
            lambda r, p: r.add_to_manifest_yaml(p.encode(), "x"),
            "argument 'path': 'bytes' object cannot be converted to 'str'",
        ),
        (
            lambda r, p: r.add_to_manifest_yaml(p, None),
            "argument 'reader_id': 'NoneType' object cannot be converted to 'str'",
        ),
        (
            lambda r, p: r.add_to_manifest_yaml(reader_id=7, path=None),
            "argument 'path': 'NoneType' object cannot be converted to 'str'",
        ),
    ],
)
def test_argument_errors_leave_the_file_alone(manifest, reader, call, message):
    path = manifest(THREE_READERS)
    before = snapshot(path)
    with pytest.raises(TypeError) as info:
        call(reader, path)
    assert type(info.value) is TypeError
    assert str(info.value) == message
    assert snapshot(path) == before


@pytest.mark.parametrize("which", ["path", "reader_id"])
def test_argument_without_utf8_form_raises_the_interpreters_encoding_error(manifest, reader, which):
    path = manifest(THREE_READERS)
    before = snapshot(path)
    arguments = {"path": path, "reader_id": "x", which: "bad\udc80"}
    with pytest.raises(UnicodeEncodeError):
        reader.add_to_manifest_yaml(**arguments)
    assert snapshot(path) == before


def test_arguments_by_keyword_in_any_order_and_as_str_subclasses(manifest, reader):
    class Text(str):
        pass

    path = manifest(EMPTY)
    assert reader.add_to_manifest_yaml(reader_id="a", path=path) is None
    assert reader.add_to_manifest_yaml(Text(path), Text("b")) is None
    assert read_corvane_readers_config(path, "a").model_name == "m"
    assert read_corvane_readers_config(path, "b").model_name == "m"


# --- What is written ---------------------------------------------------------


def test_whole_text_of_a_one_reader_manifest(manifest, load_reader):
    path = manifest(
        """\
        # deployment of the example models
        corvane:
          server_config:   # settings of the server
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
          readers_config: {}
        """
    )
    source = load_reader(
        model_name="my-model", device="cuda", consumer_group="primary", log_level="INFO",
        cuda_visible_devices="0,1", max_batch_size=8, tensor_parallel=2, page_cache_size="4096",
    )
    assert source.add_to_manifest_yaml(path, "reader1") is None
    assert pathlib.Path(path).read_bytes().decode("utf-8") == textwrap.dedent(
        """\
        corvane:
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
          readers_config:
            reader1:
              model_name: my-model
              device: cuda
              consumer_group: primary
              redis_host: null
              internal_gateway_ip: null
              access_token: null
              log_level: INFO
              backend: null
              cuda_visible_devices: 0,1
              max_batch_size: 8
              batch_duration_millis: null
              tensor_parallel: 2
              quant_type: null
              max_sequence_length: null
              nvlink_unavailable: null
              disable_static: null
              disable_cuda_graph: null
              cuda_graph_cache_capacity: null
              disable_paged_attention: null
              page_cache_size: '4096'
        """
    )


def test_rewrite_normalises_everything_the_records_hold_and_drops_the_rest(manifest):
    staging = SERVER.replace("corvane:", "staging:").replace("readers_config:", "readers_config: {}")
    path = manifest(
        "# a comment that the rewrite drops\n"
        + staging
        + textwrap.dedent(
            """\
            corvane:
              readers_config:
                zeta: &base
                  device: true
                  model_name: 123
                  consumer_group: ''
                  tensor_parallel: 0x10
                  redis_host: ~
                  log_level: "null"
                  cuda_visible_devices: 0,1
                  max_batch_size: +18446744073709551615
                  nvlink_unavailable: 0o1
                  page_cache_size: 4096
                  unknown_key: {a: [1, 2]}
                alpha: *base
              server_config:
                allow_remote_images: TRUE
                internal_port: 0x1F90
                echo: True
                port: 3000
                enable_metrics: false
                heartbeat_check_interval: 18446744073709551615
                management_port: +3001
                vertex_port: 3002
                openai_port: 3003
                snowflake_port: 3004
                repository_path: null
                body_size_limit_bytes: 0b1000
                log_format: {a: [1, 2]}
              unknown_section_key: [1, 2]
            """
        )
    )
    ReaderConfig(model_name="m", device="cpu").add_to_manifest_yaml(path, "new")
    existing = dict(
        model_name="'123'", device="'true'", consumer_group="''", log_level="'null'",
        cuda_visible_devices="0,1", max_batch_size="18446744073709551615", tensor_parallel="16",
        nvlink_unavailable="1", page_cache_size="'4096'",
    )
    assert pathlib.Path(path).read_text(encoding="utf-8") == (
        textwrap.dedent(
            """\
            corvane:
              server_config:
                echo: true
                port: 3000
                enable_metrics: false
                heartbeat_check_interval: 18446744073709551615
                management_port: 3001
                vertex_port: 3002
                openai_port: 3003
                snowflake_port: 3004
                internal_port: 8080
                repository_path: 'null'
                body_size_limit_bytes: 8
                allow_remote_images: true
              readers_config:
            """
        )
        + written_reader("zeta", **existing)
        + written_reader("alpha", **existing)
        + written_reader("new", model_name="m", device="cpu", consumer_group="''")
    )


@pytest.mark.parametrize("readers", ["  readers_config:\n", "  readers_config: {}\n"])
def test_empty_readers_map_becomes_a_block_mapping_with_the_new_reader(manifest, reader, readers):
    path = manifest(SERVER.replace("  readers_config:\n", readers))
    reader.add_to_manifest_yaml(path, "only")
    text = pathlib.Path(path).read_text(encoding="utf-8")
    assert text == SERVER + written_reader("only", model_name="m", device="cpu", consumer_group="''")


def test_replacing_keeps_the_readers_place_and_adding_appends(manifest, load_reader):
    path = manifest(THREE_READERS)
    before = {rid: attributes(read_corvane_readers_config(path, rid)) for rid in ("r1", "r2", "r3")}

    replacement = load_reader(model_name="second v2", device="cuda", tensor_parallel=4, disable_static=1)
    replacement.add_to_manifest_yaml(path, "r2")
    text = pathlib.Path(path).read_text(encoding="utf-8")
    assert reader_ids(text) == ["r1", "r2", "r3"]
    assert attributes(read_corvane_readers_config(path, "r2")) == attributes(replacement)
    for rid in ("r1", "r3"):
        assert attributes(read_corvane_readers_config(path, rid)) == before[rid]

    # Ids are compared exactly: R1 is a new reader, r1 stays.
    ReaderConfig(model_name="upper", device="cuda").add_to_manifest_yaml(path, "R1")
    ReaderConfig(model_name="fourth", device="cpu").add_to_manifest_yaml(path, "r4")
    text = pathlib.Path(path).read_text(encoding="utf-8")
    assert reader_ids(text) == ["r1", "r2", "r3", "R1", "r4"]
    assert attributes(read_corvane_readers_config(path, "r1")) == before["r1"]
    assert read_corvane_readers_config(path, "R1").model_name == "upper"
    assert read_corvane_readers_config(path, "r4").model_name == "fourth"


def test_reader_id_given_twice_in_the_file_is_written_once_with_the_later_record(manifest, reader):
    path = manifest(
        SERVER
        + "    r1:\n      model_name: earlier\n      device: cuda\n      consumer_group: g\n"
        + "    r2:\n      model_name: second\n      device: cuda\n      consumer_group: g\n"
        + "    r1:\n      model_name: later\n      device: cpu\n      consumer_group: g\n"
    )
    reader.add_to_manifest_yaml(path, "r3")
    assert sorted(reader_ids(pathlib.Path(path).read_text(encoding="utf-8"))) == ["r1", "r2", "r3"]
    assert read_corvane_readers_config(path, "r1").model_name == "later"


def test_same_update_twice_gives_the_same_text_and_the_record_is_unchanged(manifest, load_reader):
    path = manifest(THREE_READERS)
    source = load_reader(device="gpu", tensor_parallel=3, cuda_visible_devices="x", redis_host="")
    before = attributes(source)
    source.add_to_manifest_yaml(path, "r2")
    first = pathlib.Path(path).read_bytes()
    source.add_to_manifest_yaml(path, "r2")
    assert pathlib.Path(path).read_bytes() == first
    assert attributes(source) == before
    # A record that validate() refuses is written all the same.
    assert attributes(read_corvane_readers_config(path, "r2")) == before


# Texts and how they must appear in the file, as a reader id and as a value.
QUOTED = [
    # Texts that would read back as something else are single-quoted.
    ("", "''"),
    ("1", "'1'"),
    ("true", "'true'"),
    ("True", "'True'"),
    ("FALSE", "'FALSE'"),
    ("null", "'null'"),
    ("Null", "'Null'"),
    ("~", "'~'"),
    ("007", "'007'"),
    ("-007", "'-007'"),
    ("00", "'00'"),
    ("-1", "'-1'"),
    ("+5", "'+5'"),
    ("1.5", "'1.5'"),
    (".5", "'.5'"),
    ("2.", "'2.'"),
    ("1e3", "'1e3'"),
    ("0x1F", "'0x1F'"),
    ("-0x1F", "'-0x1F'"),
    ("0o17", "'0o17'"),
    ("0b101", "'0b101'"),
    (".inf", "'.inf'"),
    ("-.Inf", "'-.Inf'"),
    (".NaN", "'.NaN'"),
    ("18446744073709551616", "'18446744073709551616'"),
    # Line breaks that are no line feed are left to libyaml: it double-quotes
    # CR and NEL, and single-quotes LS and PS, indenting what follows them.
    ("a\rb", '"a\\rb"'),
    ("a\x85b", '"a\\Nb"'),
    ("a\u2028b", "'a\u2028        b'"),
    ("a\u2029b", "'a\u2029        b'"),
    # 1e400 overflows: no float, so it is written as libyaml chooses, plain.
    ("1e400", "1e400"),
    ("-1e400", "-1e400"),
    # The rest is quoted only where YAML needs it.
    ("a\tb", '"a\\tb"'),
    ("a\x00b", '"a\\0b"'),
    (" lead", "' lead'"),
    ("trail ", "'trail '"),
    ("#x", "'#x'"),
    ("a #b", "'a #b'"),
    ("a: b", "'a: b'"),
    ("- x", "'- x'"),
    ("'q'", "'''q'''"),
    ("my-model", "my-model"),
    ("a:b", "a:b"),
    ("a#b", "a#b"),
    ("it's", "it's"),
    ("yes", "yes"),
    ("1_000", "1_000"),
    ("10.0.0.7", "10.0.0.7"),
    ("ü模型", "ü模型"),
]


@pytest.mark.parametrize("text, written", QUOTED, ids=[ascii(text) for text, _ in QUOTED])
def test_texts_are_written_so_that_they_read_back(manifest, text, written):
    path = manifest(EMPTY)
    ReaderConfig(model_name="m", device="cpu", consumer_group=text).add_to_manifest_yaml(path, text)
    content = pathlib.Path(path).read_bytes().decode("utf-8")
    if not any(brk in text for brk in "\r\x85\u2028\u2029"):
        # (libyaml writes a key holding a line break as a complex "? " key.)
        assert f"\n    {written}:\n      model_name: m\n" in content
    assert f"\n      consumer_group: {written}\n" in content
    assert read_corvane_readers_config(path, text).consumer_group == text


@pytest.mark.parametrize(
    "text, written",
    [
        ("a\nb", "|-\n        a\n        b"),
        ("a\nb\n", "|\n        a\n        b"),
        (
            "first line\n  indented: x\n# not a comment",
            "|-\n        first line\n          indented: x\n        # not a comment",
        ),
    ],
)
def test_texts_with_line_feeds_are_literal_blocks(manifest, text, written):
    path = manifest(EMPTY)
    record = ReaderConfig(model_name=text, device="cpu", log_level=text)
    record.add_to_manifest_yaml(path, "r")
    content = pathlib.Path(path).read_text(encoding="utf-8")
    assert f"\n      model_name: {written}\n      device: cpu\n" in content
    assert f"\n      log_level: {written}\n      backend: null\n" in content
    record.add_to_manifest_yaml(path, text)
    for reader_id in ("r", text):
        back = read_corvane_readers_config(path, reader_id)
        assert (back.model_name, back.log_level) == (text, text)


def test_texts_with_line_and_paragraph_separators_read_back(tmp_path):
    # Every text of one to four characters over a, x, blank and the line
    # breaks that holds LS or PS, as a reader id and as a value.
    import _corvane_config_tools

    alphabet = "ax \u2028\u2029\n\r\x85"
    texts = [
        "".join(chars)
        for length in range(1, 5)
        for chars in itertools.product(alphabet, repeat=length)
        if "\u2028" in chars or "\u2029" in chars
    ]
    ids = tmp_path / "ids.yaml"
    ids.write_text(SERVER + "".join(f"    {yaml_quote(text)}: {{model_name: m, device: cpu, consumer_group: g}}\n"
                                    for text in texts), encoding="utf-8")
    ReaderConfig(model_name="m", device="cpu").add_to_manifest_yaml(str(ids), "added")
    assert sorted(_corvane_config_tools.reader_ids(str(ids))) == sorted(texts + ["added"])

    values = tmp_path / "values.yaml"
    chunks = [texts[i:i + len(TEXT_FIELDS)] for i in range(0, len(texts), len(TEXT_FIELDS))]
    # (The first three text fields are the required ones.)
    values.write_text(SERVER + "".join(f"    v{n}:\n" + reader_yaml({**dict(zip(TEXT_FIELDS, "mdg")),
                                                                      **dict(zip(TEXT_FIELDS, chunk))}, 6)
                                       for n, chunk in enumerate(chunks)), encoding="utf-8")
    ReaderConfig(model_name="m", device="cpu").add_to_manifest_yaml(str(values), "added")
    for n, chunk in enumerate(chunks):
        back = read_corvane_readers_config(str(values), f"v{n}")
        assert [getattr(back, name) for name in TEXT_FIELDS[:len(chunk)]] == chunk


# --- Manifests that cannot be updated ----------------------------------------


def drop_line(text, line):
    return text.replace(line + "\n", "", 1)


R1 = "    r1:\n      model_name: m\n      device: cuda\n      consumer_group: g\n"

REFUSED = [
    pytest.param(
        drop_line(THREE_READERS, "    port: 3000"),
        SERIALIZATION + "corvane.server_config: missing field `port` at line 3 column 5",
        id="server-without-port",
    ),
    pytest.param(
        drop_line(drop_line(THREE_READERS, "    openai_port: 3003"), "    port: 3000"),
        SERIALIZATION + "corvane.server_config: missing field `port` at line 3 column 5",
        id="server-without-port-and-openai_port",
    ),
    pytest.param(
        drop_line(EMPTY, "    allow_remote_images: false"),
        SERIALIZATION + "corvane.server_config: missing field `allow_remote_images` at line 3 column 5",
        id="server-without-last-key",
    ),
    pytest.param(
        EMPTY.replace("echo: false", "echo: null"),
        SERIALIZATION + "corvane.server_config.echo: invalid type: unit value, expected a boolean at line 3 column 11",
        id="null-echo",
    ),
    pytest.param(
        EMPTY.replace("port: 3000", "port: ~"),
        SERIALIZATION + "corvane.server_config.port: invalid type: unit value, expected u16 at line 4 column 11",
        id="null-port",
    ),
    pytest.param(
        EMPTY.replace("port: 3000", "port: 70000"),
        SERIALIZATION + "corvane.server_config.port: invalid value: integer `70000`, expected u16 at line 4 column 11",
        id="port-too-large",
    ),
    pytest.param(
        EMPTY.replace("body_size_limit_bytes: 2097152", "body_size_limit_bytes: -1"),
        SERIALIZATION
        + "corvane.server_config.body_size_limit_bytes: invalid type: integer `-1`, expected usize at line 13 column 28",
        id="negative-size",
    ),
    pytest.param(
        SERVER + R1 + "      tensor_parallel: 4294967296\n",
        SERIALIZATION
        + "corvane.readers_config.r1.tensor_parallel: invalid value: integer `4294967296`, expected u32 at line 20 column 24",
        id="reader-value",
    ),
    pytest.param(
        SERVER + R1.replace("      device: cuda\n", ""),
        SERIALIZATION + "corvane.readers_config.r1: missing field `device` at line 17 column 7",
        id="reader-without-device",
    ),
    pytest.param(
        "other: 5\n" + THREE_READERS,
        SERIALIZATION + "other: invalid type: integer `5`, expected struct ManifestConfig at line 1 column 8",
        id="other-section-not-a-section",
    ),
    pytest.param(
        "other:\n  server_config: {}\n  readers_config: {}\n" + THREE_READERS,
        SERIALIZATION + "other.server_config: missing field `echo` at line 2 column 18",
        id="other-section-only-in-lookup-form",
    ),
    pytest.param(
        THREE_READERS.replace("corvane:", "Corvane:"),
        SERIALIZATION + "No corvane key found in manifest",
        id="no-corvane-key",
    ),
    pytest.param("", SERIALIZATION + "No corvane key found in manifest", id="empty-file"),
    pytest.param(
        "# nothing but a comment\n", SERIALIZATION + "No corvane key found in manifest", id="only-a-comment"
    ),
    pytest.param(
        THREE_READERS + "---\n",
        SERIALIZATION + "deserializing from YAML containing more than one document is not supported",
        id="second-document",
    ),
]


@pytest.mark.parametrize("text, message", REFUSED)
def test_refused_manifest_is_left_byte_identical(tmp_path, reader, text, message):
    path = tmp_path / "manifest.yaml"
    path.write_bytes(text.encode("utf-8"))
    before = snapshot(str(path))
    assert add_error(reader, str(path), "r2") == message
    assert snapshot(str(path)) == before


def test_manifest_with_a_byte_order_mark_is_updated_and_written_without_it(tmp_path, reader):
    path = tmp_path / "manifest.yaml"
    path.write_bytes(("\ufeff" + THREE_READERS).encode("utf-8"))
    reader.add_to_manifest_yaml(str(path), "new")
    assert path.read_bytes().startswith(b"corvane:\n")
    assert read_corvane_readers_config(str(path), "r3").model_name == "third"
    assert read_corvane_readers_config(str(path), "new").model_name == "m"


def test_manifest_that_is_not_utf8_counts_as_not_found(tmp_path, reader):
    path = tmp_path / "manifest.yaml"
    path.write_bytes(THREE_READERS.replace("second", "s\xe9cond").encode("latin-1"))
    before = snapshot(str(path))
    assert add_error(reader, str(path), "r2") == NOT_FOUND + str(path)
    assert snapshot(str(path)) == before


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
    path.write_text(SERVER + "".join(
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


# --- Round trip and concurrency ----------------------------------------------

PIECES = [
    "", " ", "  ", "\n", "\r", "\r\n", "\t", "#", " #", ": ", ":", "- ", "-", "? ", "'", '"', "\\",
    "null", "Null", "~", "true", "False", "yes", "0", "007", "-1", "+5", "1.5", "1e3", ".inf", ".NaN",
    "0x1F", "0o7", "0b1", "18446744073709551616", "{", "}", "[", "]", ",", "&a", "*a", "!tag", "!!str",
    "%", "@", "`", "|", ">", "---", "...", "<<", "a", "model", "ü", "模型", "😀", "\u2028", "\u2029",
    "\x85", "\x00", "\x1b", "\x7f", "\ufeff", "\u00a0",
]


def random_text(rng):
    if rng.random() < 0.1:
        # Any code points but surrogates, which no str passed to the module can hold.
        return "".join(
            chr(rng.choice([rng.randrange(1, 0xD800), rng.randrange(0xE000, 0x110000)]))
            for _ in range(rng.randint(1, 5))
        )
    return "".join(rng.choice(PIECES) for _ in range(rng.randint(0, 5)))


def random_record(rng):
    record = {}
    for name in FIELDS:
        if name in ("model_name", "device", "consumer_group"):
            record[name] = random_text(rng)
        elif rng.random() < 0.3:
            record[name] = None
        elif name in TEXT_FIELDS:
            record[name] = random_text(rng)
        else:
            top = 2**64 - 1 if name in U64_FIELDS else 2**32 - 1
            record[name] = rng.choice([0, 1, top, rng.randrange(top + 1)])
    return record


def test_random_records_read_back_unchanged(tmp_path):
    rng = random.Random(20240611)
    records = {}
    while len(records) < 80:
        records.setdefault(random_text(rng), random_record(rng))

    source = tmp_path / "source.yaml"
    source.write_text(
        "corvane:\n  server_config: {}\n  readers_config:\n"
        + "".join(f"    {yaml_quote(rid)}:\n" + reader_yaml(record, 6) for rid, record in records.items()),
        encoding="utf-8",
    )
    target = str(tmp_path / "manifest.yaml")
    pathlib.Path(target).write_text(EMPTY)
    for rid, record in records.items():
        reader = read_corvane_readers_config(str(source), rid)
        assert attributes(reader) == record
        reader.add_to_manifest_yaml(target, rid)

    for rid, record in records.items():
        assert attributes(read_corvane_readers_config(target, rid)) == record, rid

    # Read again in update form and rewritten: nothing changes.
    text = pathlib.Path(target).read_bytes()
    first_id = next(iter(records))
    read_corvane_readers_config(target, first_id).add_to_manifest_yaml(target, first_id)
    assert pathlib.Path(target).read_bytes() == text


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
        SERVER + "    base:\n      model_name: b\n      device: cpu\n      consumer_group: g\n"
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
