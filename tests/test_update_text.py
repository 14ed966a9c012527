"""ReaderConfig.add_to_manifest_yaml(): the update of the readers map and the text it writes."""

import itertools
import pathlib
import random
import re
import textwrap

import pytest

from manifests import (
    EMPTY, FIELDS, NOT_FOUND, READERS_HEAD, SERIALIZATION, TEXT_FIELDS, THREE_READERS, U64_FIELDS, add_error,
    reader_yaml, snapshot, yaml_quote,
)
from corvane_config import ReaderConfig, read_corvane_readers_config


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
    staging = READERS_HEAD.replace("corvane:", "staging:").replace("readers_config:", "readers_config: {}")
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
    path = manifest(READERS_HEAD.replace("  readers_config:\n", readers))
    reader.add_to_manifest_yaml(path, "only")
    text = pathlib.Path(path).read_text(encoding="utf-8")
    assert text == READERS_HEAD + written_reader("only", model_name="m", device="cpu", consumer_group="''")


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
        READERS_HEAD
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
    from corvane_config_tools import _tools

    alphabet = "ax \u2028\u2029\n\r\x85"
    texts = [
        "".join(chars)
        for length in range(1, 5)
        for chars in itertools.product(alphabet, repeat=length)
        if "\u2028" in chars or "\u2029" in chars
    ]
    ids = tmp_path / "ids.yaml"
    ids.write_text(READERS_HEAD + "".join(f"    {yaml_quote(text)}: {{model_name: m, device: cpu, consumer_group: g}}\n"
                                    for text in texts), encoding="utf-8")
    ReaderConfig(model_name="m", device="cpu").add_to_manifest_yaml(str(ids), "added")
    assert sorted(_tools.reader_ids(str(ids))) == sorted(texts + ["added"])

    values = tmp_path / "values.yaml"
    chunks = [texts[i:i + len(TEXT_FIELDS)] for i in range(0, len(texts), len(TEXT_FIELDS))]
    # (The first three text fields are the required ones.)
    values.write_text(READERS_HEAD + "".join(f"    v{n}:\n" + reader_yaml({**dict(zip(TEXT_FIELDS, "mdg")),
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
        READERS_HEAD + R1 + "      tensor_parallel: 4294967296\n",
        SERIALIZATION
        + "corvane.readers_config.r1.tensor_parallel: invalid value: integer `4294967296`, expected u32 at line 20 column 24",
        id="reader-value",
    ),
    pytest.param(
        READERS_HEAD + R1.replace("      device: cuda\n", ""),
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
