"""Reading a manifest and looking one reader up: manifest text in, record or exact message out."""

import pytest

from corvane_config import ReaderConfig, read_corvane_readers_config

from manifests import FIELDS, OPTIONAL_FIELDS
from manifests import SERIALIZATION as SER

NO_CORVANE = SER + "No corvane key found in manifest"
MORE_THAN_ONE = SER + "deserializing from YAML containing more than one document is not supported"

HEAD = "corvane:\n  server_config:\n  readers_config:\n"
REQUIRED = {"model_name": "m", "device": "cuda", "consumer_group": "g"}
VALID_READER = "{model_name: m, device: cuda, consumer_group: g}"


def reader(*lines):
    """A manifest whose only reader r1 starts with `lines` (the first on line 5),
    followed by whichever required fields the lines do not give."""
    given = {line.split(":")[0] for line in lines}
    rest = [f"{name}: {value}" for name, value in REQUIRED.items() if name not in given]
    return HEAD + "    r1:\n" + "".join(f"      {line}\n" for line in (*lines, *rest))


def at_line5(field, core):
    """The message for a failure in the value of `field` given first in `reader()`."""
    return f"{SER}corvane.readers_config.r1.{field}: {core} at line 5 column {9 + len(field)}"


def server(*lines):
    """A manifest whose server section holds `lines` (the first on line 3) and one valid reader."""
    body = "".join(f"    {line}\n" for line in lines)
    return f"corvane:\n  server_config:\n{body}  readers_config:\n    r1: {VALID_READER}\n"


def at_line3(key, core):
    return f"{SER}corvane.server_config.{key}: {core} at line 3 column {7 + len(key)}"


def fields_of(record):
    return {name: getattr(record, name) for name in FIELDS}


@pytest.fixture
def read(manifest):
    def read(text, reader_id="r1", name="manifest.yaml"):
        return read_corvane_readers_config(manifest(text, name), reader_id)

    return read


@pytest.fixture
def error(manifest):
    """The exact text of the Exception raised for the manifest text."""

    def error(text, reader_id="r1", name="manifest.yaml"):
        path = manifest(text, name)
        with pytest.raises(Exception) as caught:
            read_corvane_readers_config(path, reader_id)
        assert type(caught.value) is Exception
        assert caught.value.args == (str(caught.value),)
        return str(caught.value)

    return error


# --- records ---------------------------------------------------------------


def test_every_field_is_read(read):
    record = read("""\
        corvane:
          server_config:
            port: 3000
            enable_metrics: true
          readers_config:
            r1:
              model_name: my-model
              device: cuda
              consumer_group: primary
              redis_host: redis.internal
              internal_gateway_ip: 10.0.0.7
              access_token: 'secret: yes'
              log_level: debug
              backend: vllm
              cuda_visible_devices: 0,1
              max_batch_size: 64
              batch_duration_millis: 250
              tensor_parallel: 2
              quant_type: awq
              max_sequence_length: 8192
              nvlink_unavailable: 1
              disable_static: 0
              disable_cuda_graph: 1
              cuda_graph_cache_capacity: 16
              disable_paged_attention: 0
              page_cache_size: 4GiB
        """)
    assert fields_of(record) == {
        "model_name": "my-model", "device": "cuda", "consumer_group": "primary",
        "redis_host": "redis.internal", "internal_gateway_ip": "10.0.0.7",
        "access_token": "secret: yes", "log_level": "debug", "backend": "vllm",
        "cuda_visible_devices": "0,1", "max_batch_size": 64, "batch_duration_millis": 250,
        "tensor_parallel": 2, "quant_type": "awq", "max_sequence_length": 8192,
        "nvlink_unavailable": 1, "disable_static": 0, "disable_cuda_graph": 1,
        "cuda_graph_cache_capacity": 16, "disable_paged_attention": 0,
        "page_cache_size": "4GiB",
    }


def test_required_fields_alone_leave_every_optional_unset(read):
    record = read(reader())
    assert (record.model_name, record.device, record.consumer_group) == ("m", "cuda", "g")
    assert {name: getattr(record, name) for name in OPTIONAL_FIELDS} == dict.fromkeys(OPTIONAL_FIELDS)


READERS_R1_R2 = """\
    corvane:
      server_config:
      readers_config:
        r1: {model_name: one, device: cpu, consumer_group: a, tensor_parallel: 1}
        r2: {model_name: two, device: cuda, consumer_group: b, redis_host: h}
    """


def test_lookup_returns_the_requested_reader(read):
    r2 = read(READERS_R1_R2, "r2")
    assert (r2.model_name, r2.device, r2.consumer_group, r2.redis_host, r2.tensor_parallel) == (
        "two", "cuda", "b", "h", None)
    r1 = read(READERS_R1_R2, "r1")
    assert (r1.model_name, r1.redis_host, r1.tensor_parallel) == ("one", None, 1)


@pytest.mark.parametrize("reader_id", ["R2", "r", "r2 ", "", "corvane"])
def test_unknown_reader_id(error, reader_id):
    # The text names manifest.yaml whatever the file is called.
    assert error(READERS_R1_R2, reader_id, name="deploy.yml") == (
        f"Invalid Value: No reader with id {reader_id} found in manifest.yaml")


@pytest.mark.parametrize("readers", ["", " {}"], ids=["nothing", "empty-flow"])
def test_empty_readers_map_has_no_reader(error, readers):
    text = f"corvane:\n  server_config:\n  readers_config:{readers}\n"
    assert error(text) == "Invalid Value: No reader with id r1 found in manifest.yaml"


@pytest.mark.parametrize(
    "key, reader_id",
    [("1", "1"), ("true", "true"), ("~", "~"), ("'r 1'", "r 1"), ("''", ""), ('"caf\\u00e9"', "café")],
)
def test_reader_id_is_the_key_text(read, key, reader_id):
    assert read(HEAD + f"    {key}: {VALID_READER}\n", reader_id).model_name == "m"


def test_values_of_other_readers_do_not_leak_into_the_requested_one(read):
    text = HEAD + (
        "    r0: {model_name: zero, device: cpu, consumer_group: z, redis_host: h, tensor_parallel: 3,"
        " max_batch_size: 9, page_cache_size: p}\n"
        f"    r1: {VALID_READER}\n"
        "    r2: {model_name: two, device: cpu, consumer_group: t, quant_type: q, disable_static: 1}\n"
    )
    record = read(text)
    assert fields_of(record) == {**dict.fromkeys(FIELDS), **REQUIRED}


@pytest.mark.parametrize(
    "other, message",
    [
        ("{device: cuda, consumer_group: g}", "r9: missing field `model_name` at line 5 column 9"),
        ("{model_name: m, device: cuda, consumer_group: g, redis_host: ~, redis_host: x}",
         "r9: duplicate field `redis_host` at line 5 column 9"),
        ("", "r9: missing field `model_name` at line 5 column 8"),
        ("{model_name: m, device: cuda, consumer_group: g, tensor_parallel: -1}",
         "r9.tensor_parallel: invalid type: integer `-1`, expected u32 at line 5 column 75"),
    ],
    ids=["missing", "duplicate", "empty", "bad-value"],
)
def test_every_reader_must_decode_not_only_the_requested_one(error, other, message):
    # A complete reader first, so that a record reused between readers would hide the fault.
    text = HEAD + (
        "    r0: {model_name: zero, device: cpu, consumer_group: z, redis_host: h}\n"
        f"    r9: {other}\n"
        f"    r1: {VALID_READER}\n"
    )
    assert error(text) == f"{SER}corvane.readers_config.{message}"


# --- null test, texts ------------------------------------------------------


@pytest.mark.parametrize(
    "line, attribute, value",
    [
        # optional fields: the null words leave them unset
        ("redis_host:", "redis_host", None),
        ("redis_host: ~", "redis_host", None),
        ("redis_host: null", "redis_host", None),
        ("redis_host: Null", "redis_host", None),
        ("redis_host: NULL", "redis_host", None),
        ("redis_host: !!null ~", "redis_host", None),
        ("redis_host: !!null NULL", "redis_host", None),
        ("tensor_parallel: ~", "tensor_parallel", None),
        ("max_batch_size:", "max_batch_size", None),
        ("page_cache_size: null", "page_cache_size", None),
        # ... and everything else is a value
        ("redis_host: nULL", "redis_host", "nULL"),
        ("redis_host: 'null'", "redis_host", "null"),
        ('redis_host: "~"', "redis_host", "~"),
        ("redis_host: ''", "redis_host", ""),
        ("redis_host: !!str ~", "redis_host", "~"),
        ("redis_host: !!null ''", "redis_host", ""),
        # required fields take no null test
        ("model_name: null", "model_name", "null"),
        ("model_name: ~", "model_name", "~"),
        ("model_name:", "model_name", ""),
    ],
)
def test_null_test(read, line, attribute, value):
    assert getattr(read(reader(line)), attribute) == value


@pytest.mark.parametrize(
    "line, attribute, value",
    [
        ("model_name: 42", "model_name", "42"),
        ("device: true", "device", "true"),
        ("consumer_group: 2.50", "consumer_group", "2.50"),
        ("page_cache_size: 10", "page_cache_size", "10"),
        ("access_token: 007", "access_token", "007"),
        ("log_level: 0x10", "log_level", "0x10"),
        ("backend: '  padded '", "backend", "  padded "),
        ("quant_type: 'it''s'", "quant_type", "it's"),
        ('quant_type: "caf\\u00e9\\t\\"q\\""', "quant_type", 'café\t"q"'),
        ("internal_gateway_ip: |\n        a\n        b", "internal_gateway_ip", "a\nb\n"),
        ("cuda_visible_devices: >-\n        0,\n        1", "cuda_visible_devices", "0, 1"),
        ("model_name: Ünïcødé ✓", "model_name", "Ünïcødé ✓"),
    ],
)
def test_any_scalar_gives_its_text(read, line, attribute, value):
    assert getattr(read(reader(line)), attribute) == value


@pytest.mark.parametrize(
    "field, value, core",
    [
        ("model_name", "[a]", "invalid type: sequence, expected a string"),
        ("device", "{a: b}", "invalid type: map, expected a string"),
        ("redis_host", "[]", "invalid type: sequence, expected a string"),
        ("page_cache_size", "{}", "invalid type: map, expected a string"),
        ("redis_host", "!!null x", 'invalid value: string "x", expected null'),
        ("redis_host", "!!null", 'invalid value: string "", expected null'),
        ("access_token", "!!null nil", 'invalid value: string "nil", expected null'),
    ],
)
def test_text_field_rejects(error, field, value, core):
    assert error(reader(f"{field}: {value}")) == at_line5(field, core)


# --- unsigned integers -----------------------------------------------------


@pytest.mark.parametrize(
    "line, attribute, value",
    [
        ("tensor_parallel: 0", "tensor_parallel", 0),
        ("tensor_parallel: +8", "tensor_parallel", 8),
        ("tensor_parallel: 0x10", "tensor_parallel", 16),
        ("tensor_parallel: +0x10", "tensor_parallel", 16),
        ("cuda_graph_cache_capacity: 0x1F", "cuda_graph_cache_capacity", 31),
        ("cuda_graph_cache_capacity: 0xaBc", "cuda_graph_cache_capacity", 2748),
        ("max_sequence_length: 0o17", "max_sequence_length", 15),
        ("disable_static: 0b101", "disable_static", 5),
        ("tensor_parallel: 4294967295", "tensor_parallel", 4294967295),
        ("max_sequence_length: 0xFFFFFFFF", "max_sequence_length", 4294967295),
        ("max_batch_size: 4294967296", "max_batch_size", 4294967296),
        ("max_batch_size: 18446744073709551615", "max_batch_size", 18446744073709551615),
        ("batch_duration_millis: +18446744073709551615", "batch_duration_millis", 18446744073709551615),
        ("batch_duration_millis: 0xFFFFFFFFFFFFFFFF", "batch_duration_millis", 18446744073709551615),
        # a plain scalar whatever its tag, and a literal block only when tagged !!int
        ("tensor_parallel: !!str 7", "tensor_parallel", 7),
        ("tensor_parallel: !!int |-\n        5", "tensor_parallel", 5),
    ],
)
def test_unsigned_integer_accepted(read, line, attribute, value):
    got = getattr(read(reader(line)), attribute)
    assert got == value and type(got) is int


@pytest.mark.parametrize(
    "field, value, core",
    [
        # width limits
        ("tensor_parallel", "4294967296", "invalid value: integer `4294967296`, expected u32"),
        ("disable_paged_attention", "18446744073709551615",
         "invalid value: integer `18446744073709551615`, expected u32"),
        ("max_sequence_length", "0x100000000", "invalid value: integer `4294967296`, expected u32"),
        ("max_batch_size", "18446744073709551616",
         "invalid type: integer `18446744073709551616` as u128, expected u64"),
        ("batch_duration_millis", "0x10000000000000000",
         "invalid type: integer `18446744073709551616` as u128, expected u64"),
        ("tensor_parallel", "18446744073709551616",
         "invalid type: integer `18446744073709551616` as u128, expected u32"),
        # signs
        ("tensor_parallel", "-1", "invalid type: integer `-1`, expected u32"),
        ("max_batch_size", "-1", "invalid type: integer `-1`, expected u64"),
        ("tensor_parallel", "-0x10", "invalid type: integer `-16`, expected u32"),
        ("tensor_parallel", "-0o17", "invalid type: integer `-15`, expected u32"),
        ("tensor_parallel", "-0b11", "invalid type: integer `-3`, expected u32"),
        ("tensor_parallel", "++5", 'invalid type: string "++5", expected u32'),
        ("tensor_parallel", "+-1", 'invalid type: string "+-1", expected u32'),
        ("tensor_parallel", "0x-1", 'invalid type: string "0x-1", expected u32'),
        ("tensor_parallel", "0x+1", 'invalid type: string "0x+1", expected u32'),
        # prefixes
        ("tensor_parallel", "0x", 'invalid type: string "0x", expected u32'),
        ("tensor_parallel", "0X10", 'invalid type: string "0X10", expected u32'),
        ("tensor_parallel", "0o8", 'invalid type: string "0o8", expected u32'),
        ("tensor_parallel", "0b2", 'invalid type: string "0b2", expected u32'),
        # leading zeros and other digit runs
        ("max_sequence_length", "007", 'invalid type: string "007", expected u32'),
        ("max_sequence_length", "00", 'invalid type: string "00", expected u32'),
        ("max_sequence_length", "+007", 'invalid type: string "+007", expected u32'),
        ("max_batch_size", "-007", 'invalid type: string "-007", expected u64'),
        ("max_batch_size", "1_000", 'invalid type: string "1_000", expected u64'),
        ("max_batch_size", "1 000", 'invalid type: string "1 000", expected u64'),
        ("max_batch_size", "12abc", 'invalid type: string "12abc", expected u64'),
        # quoted and block scalars are never numbers
        ("tensor_parallel", '"2"', 'invalid type: string "2", expected u32'),
        ("tensor_parallel", "''", 'invalid type: string "", expected u32'),
        ("tensor_parallel", "|-\n        5", 'invalid type: string "5", expected u32'),
        ("tensor_parallel", "|\n        5", 'invalid type: string "5\\n", expected u32'),
        ("tensor_parallel", ">-\n        5", 'invalid type: string "5", expected u32'),
        # the switches are numbers, not booleans
        ("disable_static", "true", "invalid type: boolean `true`, expected u32"),
        ("nvlink_unavailable", "False", "invalid type: boolean `false`, expected u32"),
    ],
)
def test_unsigned_integer_rejected(error, field, value, core):
    assert error(reader(f"{field}: {value}")) == at_line5(field, core)


@pytest.mark.parametrize(
    "value, found",
    [
        ("true", "boolean `true`"),
        ("True", "boolean `true`"),
        ("TRUE", "boolean `true`"),
        ("false", "boolean `false`"),
        ("FALSE", "boolean `false`"),
        ("-9223372036854775808", "integer `-9223372036854775808`"),
        ("-9223372036854775809", "integer `-9223372036854775809` as i128"),
        ("-170141183460469231731687303715884105728",
         "integer `-170141183460469231731687303715884105728` as i128"),
        ("340282366920938463463374607431768211455",
         "integer `340282366920938463463374607431768211455` as u128"),
        ("2.0", "floating point `2.0`"),
        ("-2.0", "floating point `-2.0`"),
        ("2.5", "floating point `2.5`"),
        ("1e3", "floating point `1000.0`"),
        ("3.", "floating point `3.0`"),
        (".5", "floating point `0.5`"),
        (".inf", "floating point `inf`"),
        ("-.INF", "floating point `-inf`"),
        (".NaN", "floating point `NaN`"),
        ("yes", 'string "yes"'),
        ("tRUE", 'string "tRUE"'),
        ("'true'", 'string "true"'),
        ("'it''s'", 'string "it\'s"'),
        ('"a\\tb\\"c\\\\"', 'string "a\\tb\\"c\\\\"'),
        ('"\\u00e9\\x01\\0\\r\\n\\x7f"', 'string "é\\u{1}\\0\\r\\n\\u{7f}"'),
        ("[1, 2]", "sequence"),
        ("{a: 1}", "map"),
    ],
)
def test_what_was_found(error, value, found):
    assert error(reader(f"tensor_parallel: {value}")) == at_line5(
        "tensor_parallel", f"invalid type: {found}, expected u32")


# --- the server section ----------------------------------------------------


@pytest.mark.parametrize(
    "lines",
    [
        ["port: 65535", "management_port: 0", "vertex_port: 0x1F90", "openai_port: +1"],
        ["port: ~", "echo: null", "enable_metrics:", "repository_path: NULL", "body_size_limit_bytes: ~"],
        ["echo: True", "enable_metrics: TRUE", "allow_remote_images: true"],
        ["echo: false", "enable_metrics: False", "allow_remote_images: FALSE"],
        ["echo: !!str true", "enable_metrics: !!bool |-\n      false"],
        ["heartbeat_check_interval: 4294967296", "body_size_limit_bytes: 18446744073709551615"],
        ["heartbeat_check_interval: 18446744073709551615", "body_size_limit_bytes: 0x10"],
        ["repository_path: 12", "repository_path_extra: 1"],
        ["repository_path: ''", "snowflake_port: 8080", "internal_port: 9090"],
        ["log_format: {a: [1, 2]}", "other: [x, {y: z}]"],
    ],
)
def test_server_settings_accepted(read, lines):
    assert read(server(*lines)).model_name == "m"


@pytest.mark.parametrize("server_config", ["", " {}", "\n    unknown: 1"], ids=["nothing", "empty", "unknown-only"])
def test_server_section_with_no_settings(read, server_config):
    text = f"corvane:\n  server_config:{server_config}\n  readers_config:\n    r1: {VALID_READER}\n"
    assert read(text).model_name == "m"


@pytest.mark.parametrize(
    "key, value, core",
    [
        ("port", "65536", "invalid value: integer `65536`, expected u16"),
        ("port", "-1", "invalid type: integer `-1`, expected u16"),
        ("port", '"8080"', 'invalid type: string "8080", expected u16'),
        ("port", "true", "invalid type: boolean `true`, expected u16"),
        ("port", "1.5", "invalid type: floating point `1.5`, expected u16"),
        ("port", "[1]", "invalid type: sequence, expected u16"),
        ("management_port", "70000", "invalid value: integer `70000`, expected u16"),
        ("vertex_port", "70000", "invalid value: integer `70000`, expected u16"),
        ("openai_port", "0x10000", "invalid value: integer `65536`, expected u16"),
        ("snowflake_port", "70000", "invalid value: integer `70000`, expected u16"),
        ("internal_port", "18446744073709551615", "invalid value: integer `18446744073709551615`, expected u16"),
        ("internal_port", "18446744073709551616",
         "invalid type: integer `18446744073709551616` as u128, expected u16"),
        ("echo", "yes", 'invalid type: string "yes", expected a boolean'),
        ("echo", "on", 'invalid type: string "on", expected a boolean'),
        ("echo", "1", "invalid type: integer `1`, expected a boolean"),
        ("echo", '"true"', 'invalid type: string "true", expected a boolean'),
        ("echo", "tRUE", 'invalid type: string "tRUE", expected a boolean'),
        ("echo", "[true]", "invalid type: sequence, expected a boolean"),
        ("echo", "{a: 1}", "invalid type: map, expected a boolean"),
        ("echo", "|-\n      true", 'invalid type: string "true", expected a boolean'),
        ("echo", "!!bool |\n      true", 'invalid type: string "true\\n", expected a boolean'),
        ("enable_metrics", "2", "invalid type: integer `2`, expected a boolean"),
        ("allow_remote_images", "no", 'invalid type: string "no", expected a boolean'),
        ("heartbeat_check_interval", "18446744073709551616",
         "invalid type: integer `18446744073709551616` as u128, expected u64"),
        ("heartbeat_check_interval", "x", 'invalid type: string "x", expected u64'),
        ("heartbeat_check_interval", "-1", "invalid type: integer `-1`, expected u64"),
        ("body_size_limit_bytes", "18446744073709551616",
         "invalid type: integer `18446744073709551616` as u128, expected usize"),
        ("body_size_limit_bytes", "10MB", 'invalid type: string "10MB", expected usize'),
        ("body_size_limit_bytes", "-5", "invalid type: integer `-5`, expected usize"),
        ("repository_path", "[a]", "invalid type: sequence, expected a string"),
        ("repository_path", "{a: 1}", "invalid type: map, expected a string"),
    ],
)
def test_server_setting_rejected(error, key, value, core):
    assert error(server(f"{key}: {value}")) == at_line3(key, core)


# --- shapes of the root, the section and the maps --------------------------


@pytest.mark.parametrize(
    "text, message",
    [
        ("hello\n", 'invalid type: string "hello", expected a map'),
        ("'x'\n", 'invalid type: string "x", expected a map'),
        ("''\n", 'invalid type: string "", expected a map'),
        ("~\n", "invalid type: unit value, expected a map"),
        ("null\n", "invalid type: unit value, expected a map"),
        ("5\n", "invalid type: integer `5`, expected a map"),
        ("- corvane\n", "invalid type: sequence, expected a map"),
        ("[a]: 1\n", "invalid type: sequence, expected a string"),
        ("{a: 1}: 1\n", "invalid type: map, expected a string"),
        # a position at line 1 column 1 gets no suffix, whatever comes after it
        ("[corvane,\n  x]\n", "invalid type: sequence, expected a map"),
    ],
)
def test_root_that_is_no_text_keyed_map(error, text, message):
    assert error(text) == SER + message


@pytest.mark.parametrize(
    "text, message",
    [
        ("corvane:\n", "corvane: missing field `server_config` at line 1 column 9"),
        ("corvane: {}\n", "corvane: missing field `server_config` at line 1 column 10"),
        ("corvane: ~\n", "corvane: invalid type: unit value, expected struct OptionManifestConfig at line 1 column 10"),
        ("corvane: ''\n", 'corvane: invalid type: string "", expected struct OptionManifestConfig at line 1 column 10'),
        ("corvane:\n  - 1\n", "corvane: invalid type: sequence, expected struct OptionManifestConfig at line 2 column 3"),
        ("corvane:\n  server_config: {}\n", "corvane: missing field `readers_config` at line 2 column 3"),
        ("corvane:\n  readers_config: {}\n", "corvane: missing field `server_config` at line 2 column 3"),
        ("corvane:\n  [a]: 1\n", "corvane: invalid type: sequence, expected field identifier at line 2 column 3"),
        ("corvane:\n  {a: 1}: 1\n", "corvane: invalid type: map, expected field identifier at line 2 column 3"),
        ("corvane:\n  server_config: ~\n  readers_config:\n",
         "corvane.server_config: invalid type: unit value, expected struct OptionAppConfig at line 2 column 18"),
        ("corvane:\n  server_config: 'x'\n  readers_config:\n",
         'corvane.server_config: invalid type: string "x", expected struct OptionAppConfig at line 2 column 18'),
        ("corvane:\n  server_config:\n    - 1\n  readers_config:\n",
         "corvane.server_config: invalid type: sequence, expected struct OptionAppConfig at line 3 column 5"),
        ("corvane:\n  server_config:\n    [a]: 1\n  readers_config:\n",
         "corvane.server_config: invalid type: sequence, expected field identifier at line 3 column 5"),
        ("corvane:\n  server_config:\n  readers_config: ~\n",
         "corvane.readers_config: invalid type: unit value, expected a map at line 3 column 19"),
        ("corvane:\n  server_config:\n  readers_config: ''\n",
         'corvane.readers_config: invalid type: string "", expected a map at line 3 column 19'),
        ("corvane:\n  server_config:\n  readers_config: [r1]\n",
         "corvane.readers_config: invalid type: sequence, expected a map at line 3 column 19"),
        ("corvane:\n  server_config:\n  readers_config:\n    [a]: 1\n",
         "corvane.readers_config: invalid type: sequence, expected a string at line 4 column 5"),
        ("corvane:\n  server_config:\n  readers_config:\n    {a: 1}: 1\n",
         "corvane.readers_config: invalid type: map, expected a string at line 4 column 5"),
    ],
)
def test_section_shapes(error, text, message):
    assert error(text) == SER + message


@pytest.mark.parametrize(
    "value, message",
    [
        ("", "missing field `model_name` at line 4 column 8"),
        (" {}", "missing field `model_name` at line 4 column 9"),
        (" null", "invalid type: unit value, expected struct ReaderConfig at line 4 column 9"),
        (" ~", "invalid type: unit value, expected struct ReaderConfig at line 4 column 9"),
        (" ''", 'invalid type: string "", expected struct ReaderConfig at line 4 column 9'),
        (" 5", "invalid type: integer `5`, expected struct ReaderConfig at line 4 column 9"),
        (" my-model", 'invalid type: string "my-model", expected struct ReaderConfig at line 4 column 9'),
        ("\n      - m", "invalid type: sequence, expected struct ReaderConfig at line 5 column 7"),
        ("\n      [a]: 1", "invalid type: sequence, expected field identifier at line 5 column 7"),
        ("\n      {a: 1}: 1", "invalid type: map, expected field identifier at line 5 column 7"),
    ],
)
def test_reader_node_shapes(error, value, message):
    assert error(HEAD + f"    r1:{value}\n") == f"{SER}corvane.readers_config.r1: {message}"


# --- missing fields, unknown keys, duplicates -------------------------------


@pytest.mark.parametrize(
    "lines, missing",
    [
        (["consumer_group: g"], "model_name"),
        (["device: cuda", "consumer_group: g"], "model_name"),
        (["model_name: m", "consumer_group: g"], "device"),
        (["device: cuda", "model_name: m"], "consumer_group"),
        (["consumer_group: g", "model_name: m"], "device"),
        # keys are case-sensitive and have no aliases
        (["Model_Name: m", "device: cuda", "consumer_group: g"], "model_name"),
        (["model_name: m", "Device: cuda", "consumer_group: g"], "device"),
        (["model-name: m", "device: cuda", "consumer_group: g"], "model_name"),
    ],
)
def test_missing_required_field(error, lines, missing):
    text = HEAD + "    r1:\n" + "".join(f"      {line}\n" for line in lines)
    assert error(text) == f"{SER}corvane.readers_config.r1: missing field `{missing}` at line 5 column 7"


@pytest.mark.parametrize(
    "line",
    [
        "foo: 1",
        "foo: {a: [1, 2]}",
        "foo: [[], {}, [[x]], {a: {b: {c: ~}}}]",
        "foo: !!binary aGVsbG8=",
        "foo: &a [1, 2]",
        "1: x",
        "'': x",
        "~: x",
        "true: {}",
        "modelname: [oops]",
        "'model_name ': [not, the, field]",
        "foo: |\n        block\n        text",
    ],
)
def test_unknown_reader_key_is_skipped(read, line):
    record = read(reader(line))
    assert fields_of(record) == {**dict.fromkeys(FIELDS), **REQUIRED}


def test_merge_key_merges_nothing(error):
    text = HEAD + (
        "    r0: &base {model_name: m, device: cpu, consumer_group: g}\n"
        "    r1:\n"
        "      <<: *base\n"
        "      device: cuda\n"
    )
    assert error(text) == f"{SER}corvane.readers_config.r1: missing field `model_name` at line 6 column 7"


def test_unknown_keys_in_the_section_and_at_every_depth_are_skipped(read):
    text = (
        "corvane:\n"
        "  version: 3\n"
        "  extra: [1, {a: b}]\n"
        "  server_config:\n"
        "    future_setting: {nested: [1, 2, {deep: true}]}\n"
        "  readers_config:\n"
        "    r1:\n"
        "      model_name: m\n"
        "      device: cuda\n"
        "      consumer_group: g\n"
        "      junk: " + "[" * 10000 + "]" * 10000 + "\n"
        "      more_junk: " + "{a: " * 3000 + "1" + "}" * 3000 + "\n"
    )
    assert read(text).consumer_group == "g"


def test_deeply_nested_value_of_a_field_is_a_type_error(error):
    text = HEAD + "    r1:\n      model_name: " + "[" * 10000 + "]" * 10000 + "\n"
    assert error(text) == (
        SER + "corvane.readers_config.r1.model_name: invalid type: sequence, expected a string at line 5 column 19")


@pytest.mark.parametrize(
    "text, message",
    [
        (reader("device: cuda", "device: cuda"),
         "corvane.readers_config.r1: duplicate field `device` at line 5 column 7"),
        (reader("redis_host: ~", "redis_host: x"),
         "corvane.readers_config.r1: duplicate field `redis_host` at line 5 column 7"),
        (reader("tensor_parallel: 2", "model_name: m", "tensor_parallel: x"),
         "corvane.readers_config.r1: duplicate field `tensor_parallel` at line 5 column 7"),
        (HEAD + "    r1: {model_name: a, model_name: b, device: cuda, consumer_group: g}\n",
         "corvane.readers_config.r1: duplicate field `model_name` at line 4 column 9"),
        ("corvane:\n  server_config:\n    port: 1\n    port: 1\n  readers_config:\n",
         "corvane.server_config: duplicate field `port` at line 3 column 5"),
        ("corvane:\n  server_config:\n    echo: ~\n    echo: true\n  readers_config:\n",
         "corvane.server_config: duplicate field `echo` at line 3 column 5"),
        ("corvane:\n  server_config:\n  server_config:\n  readers_config:\n",
         "corvane: duplicate field `server_config` at line 2 column 3"),
        ("corvane:\n  server_config:\n  readers_config:\n  readers_config:\n",
         "corvane: duplicate field `readers_config` at line 2 column 3"),
    ],
)
def test_field_given_twice(error, text, message):
    assert error(text) == SER + message


def test_reader_id_given_twice_later_wins(read):
    text = HEAD + (
        "    r1: {model_name: old, device: cpu, consumer_group: g, redis_host: h, tensor_parallel: 2}\n"
        "    r1: {model_name: new, device: cuda, consumer_group: g}\n"
    )
    record = read(text)
    assert (record.model_name, record.device, record.redis_host, record.tensor_parallel) == (
        "new", "cuda", None, None)


@pytest.mark.parametrize(
    "first, second, message",
    [
        ("{model_name: m, device: cpu}", VALID_READER,
         "corvane.readers_config.r1: missing field `consumer_group` at line 4 column 9"),
        (VALID_READER, "{model_name: m, device: cpu}",
         "corvane.readers_config.r1: missing field `consumer_group` at line 5 column 9"),
    ],
)
def test_reader_id_given_twice_both_must_decode(error, first, second, message):
    assert error(HEAD + f"    r1: {first}\n    r1: {second}\n") == SER + message


def test_corvane_given_twice_later_wins(read):
    text = (
        "corvane:\n  server_config:\n  readers_config:\n    r1: {model_name: old, device: cpu, consumer_group: g}\n"
        f"corvane:\n  server_config:\n  readers_config:\n    r1: {VALID_READER}\n"
    )
    assert read(text).model_name == "m"


def test_corvane_given_twice_both_must_decode(error):
    text = (
        "corvane:\n  server_config: 5\n  readers_config:\n"
        f"corvane:\n  server_config:\n  readers_config:\n    r1: {VALID_READER}\n"
    )
    assert error(text) == (
        SER + "corvane.server_config: invalid type: integer `5`, expected struct OptionAppConfig at line 2 column 18")


@pytest.mark.parametrize(
    "other, message",
    [
        ("other: 5\n", "other: invalid type: integer `5`, expected struct OptionManifestConfig at line 5 column 8"),
        ("other:\n", "other: missing field `server_config` at line 5 column 7"),
        ("other:\n  server_config:\n    port: 70000\n  readers_config:\n",
         "other.server_config.port: invalid value: integer `70000`, expected u16 at line 7 column 11"),
        ("other:\n  server_config:\n  readers_config:\n    x: {device: cpu}\n",
         "other.readers_config.x: missing field `model_name` at line 8 column 8"),
    ],
)
def test_every_top_level_entry_is_a_manifest_section(error, other, message):
    assert error(HEAD + f"    r1: {VALID_READER}\n" + other) == SER + message


def test_other_complete_section_is_ignored(read):
    text = HEAD + f"    r1: {VALID_READER}\n" + (
        "other:\n  server_config:\n  readers_config:\n    r1: {model_name: not-this-one, device: cpu, consumer_group: g}\n")
    assert read(text).model_name == "m"


# --- paths and positions ---------------------------------------------------


@pytest.mark.parametrize(
    "text, message",
    [
        ("corvane:\n  server_config:\n    port: 70000\n",
         "corvane.server_config.port: invalid value: integer `70000`, expected u16 at line 3 column 11"),
        # flow reader: the mapping starts at its brace
        (HEAD + "    r1: {model_name: m}\n", "corvane.readers_config.r1: missing field `device` at line 4 column 9"),
        # block reader: the mapping starts at its first key
        (HEAD + "    r1:\n\n      # comment\n      model_name: m\n",
         "corvane.readers_config.r1: missing field `device` at line 7 column 7"),
        (HEAD + "    a.b: {model_name: m}\n", "corvane.readers_config.a.b: missing field `device` at line 4 column 10"),
        (HEAD + "    'r 1': {model_name: m}\n", "corvane.readers_config.r 1: missing field `device` at line 4 column 12"),
        # columns count characters, not bytes
        (HEAD + '    r1: {model_name: "éé", device: cuda, consumer_group: g, tensor_parallel: x}\n',
         'corvane.readers_config.r1.tensor_parallel: invalid type: string "x", expected u32 at line 4 column 78'),
        ("corvane:\r\n  server_config:\r\n\r\n    port: 70000\r\n",
         "corvane.server_config.port: invalid value: integer `70000`, expected u16 at line 4 column 11"),
        ("\n\n# leading comment\ncorvane: 1\n",
         "corvane: invalid type: integer `1`, expected struct OptionManifestConfig at line 4 column 10"),
        # only the root goes without a prefix: an empty key has the empty one
        ('"": 5\n', ": invalid type: integer `5`, expected struct OptionManifestConfig at line 1 column 5"),
        ("'':\n  server_config: 1\n",
         ".server_config: invalid type: integer `1`, expected struct OptionAppConfig at line 2 column 18"),
        (HEAD + "    '': {model_name: m}\n", "corvane.readers_config.: missing field `device` at line 4 column 9"),
    ],
)
def test_error_paths_and_positions(error, text, message):
    assert error(text) == SER + message


BOM = "\ufeff"


@pytest.mark.parametrize(
    "text",
    [
        HEAD.replace("  readers_config:\n", "  readers_config: {r1: %s}\nother: {}\n" % VALID_READER),
        HEAD + f"    r1: {VALID_READER}\nother:\n  server_config: {{}}\n  readers_config: {{}}\n",
        "corvane: ~\n",
        "corvane: {server_config: {port: 70000}}\n",
        "{corvane: [\n",
        "hello",
        "",
    ],
    ids=["two-top-level-keys", "complete-second-section", "null-section", "bad-port", "syntax-error", "root-text",
         "empty"],
)
def test_leading_byte_order_mark_is_no_content(manifest, text):
    # Editors on Windows save UTF-8 with a byte-order mark. The file reads
    # exactly as it would without it, positions on line 1 included.
    def outcome(content, name):
        try:
            return "result", fields_of(read_corvane_readers_config(manifest(content, name), "r1"))
        except Exception as caught:  # noqa: BLE001 - compared below
            return type(caught).__name__, str(caught).replace(name, "{name}")

    assert outcome(BOM + text, "bom.yaml") == outcome(text, "plain.yaml")


def test_byte_order_mark_positions_and_other_encodings(manifest, tmp_path):
    assert read_corvane_readers_config(manifest(BOM + HEAD + f"    r1: {VALID_READER}\n"), "r1").model_name == "m"
    with pytest.raises(Exception) as caught:
        read_corvane_readers_config(manifest(BOM + "corvane: ~"), "r1")
    assert str(caught.value) == SER + "corvane: invalid type: unit value, expected struct OptionManifestConfig at line 1 column 10"
    # A file that is not UTF-8 is still unreadable, with its mark or without.
    path = tmp_path / "utf16.yaml"
    path.write_bytes((BOM + HEAD + f"    r1: {VALID_READER}\n").encode("utf-16"))
    with pytest.raises(Exception) as caught:
        read_corvane_readers_config(str(path), "r1")
    assert str(caught.value) == "File Not Found on path: " + str(path)


@pytest.mark.parametrize("character", ["\x00", "\x01", "\x1f", "\x7f", "\x80"])
@pytest.mark.parametrize("mark, position", [("", " at position 14"), (BOM, " at position 17")])
@pytest.mark.parametrize("operation", ["lookup", "update"])
def test_reader_error_offsets_count_a_byte_order_mark(tmp_path, character, mark, position, operation):
    # libyaml's character reader reports a byte offset into the file, and it
    # counts the mark's three bytes (lines and columns leave them out).
    path = tmp_path / "manifest.yaml"
    path.write_bytes((mark + "corvane:\n  x: " + character + "\n").encode("utf-8"))
    with pytest.raises(Exception) as caught:
        if operation == "lookup":
            read_corvane_readers_config(str(path), "r1")
        else:
            ReaderConfig(model_name="m", device="cpu", consumer_group="g").add_to_manifest_yaml(str(path), "r1")
    assert str(caught.value) == SER + "control characters are not allowed" + position


@pytest.mark.parametrize("mark, message", [("", "control characters are not allowed"),
                                           (BOM, "control characters are not allowed at position 3")])
def test_reader_error_right_after_a_byte_order_mark(error, mark, message):
    assert error(mark + "\x01corvane:\n") == SER + message


def test_value_failure_comes_before_a_missing_section_key(error):
    # readers_config is missing too, but the bad port is met first
    assert error("""\
        corvane:
          server_config:
            port: 70000
        """) == (
        SER + "corvane.server_config.port: invalid value: integer `70000`, expected u16 at line 3 column 11")


def test_first_failure_in_document_order_wins(error):
    text = HEAD + (
        "    r1: {model_name: m, device: cuda, consumer_group: g, tensor_parallel: x, max_batch_size: y}\n"
        "    r2: {}\n"
    )
    assert error(text) == (
        SER + 'corvane.readers_config.r1.tensor_parallel: invalid type: string "x", expected u32 at line 4 column 75')


# --- aliases ---------------------------------------------------------------


TEMPLATE = "{model_name: m, device: cpu, consumer_group: g, tensor_parallel: 2, redis_host: h}"


@pytest.mark.parametrize(
    "text",
    [
        # a reader anchored under an unknown key of the section
        f"corvane:\n  templates:\n    t: &t {TEMPLATE}\n  server_config:\n  readers_config:\n    r1: *t\n",
        # a reader anchored as another reader
        f"corvane:\n  server_config:\n  readers_config:\n    r0: &t {TEMPLATE}\n    r1: *t\n",
        # the whole readers map
        f"corvane:\n  all: &all\n    r1: {TEMPLATE}\n  server_config:\n  readers_config: *all\n",
        # single values
        "corvane:\n  server_config:\n  readers_config:\n    r0: {model_name: &m m, device: &d cpu, consumer_group: &g g}\n"
        "    r1: {model_name: *m, device: *d, consumer_group: *g, tensor_parallel: &two 2, redis_host: &h h}\n",
        # the section itself, anchored under another top-level key
        f"other: &section\n  server_config:\n  readers_config:\n    r1: {TEMPLATE}\ncorvane: *section\n",
    ],
    ids=["reader-from-template", "reader-from-reader", "readers-map", "values", "section"],
)
def test_alias_stands_for_its_node(read, text):
    record = read(text)
    assert fields_of(record) == {
        **dict.fromkeys(FIELDS), "model_name": "m", "device": "cpu", "consumer_group": "g",
        "tensor_parallel": 2, "redis_host": "h"}


def test_server_section_given_as_alias(read, error):
    good = (
        "corvane:\n  defaults:\n    s: &s {port: 8080, echo: true}\n  server_config: *s\n"
        f"  readers_config:\n    r1: {VALID_READER}\n"
    )
    assert read(good).model_name == "m"
    bad = "corvane:\n  defaults:\n    s: &s {port: 8080, echo: maybe}\n  server_config: *s\n  readers_config:\n"
    # the path is that of the alias, the position that of the anchored node
    assert error(bad) == (
        SER + 'corvane.server_config.echo: invalid type: string "maybe", expected a boolean at line 3 column 30')


def test_failure_inside_an_aliased_reader(error):
    text = (
        "corvane:\n  templates:\n    t: &t {model_name: m, device: cpu, consumer_group: g, tensor_parallel: x}\n"
        "  server_config:\n  readers_config:\n    r1: *t\n"
    )
    assert error(text) == (
        SER + 'corvane.readers_config.r1.tensor_parallel: invalid type: string "x", expected u32 at line 3 column 76')


@pytest.mark.parametrize(
    "text, message",
    [
        # a field key
        ("corvane:\n  names:\n    - &k tensor_parallel\n  server_config:\n  readers_config:\n"
         "    r1: {model_name: m, device: cuda, consumer_group: g, *k : x}\n",
         'corvane.readers_config.r1.tensor_parallel: invalid type: string "x", expected u32 at line 6 column 63'),
        # a reader id
        ("corvane:\n  names:\n    - &k r1\n  server_config:\n  readers_config:\n    *k : {model_name: m}\n",
         "corvane.readers_config.r1: missing field `device` at line 6 column 10"),
    ],
    ids=["field-key", "reader-id"],
)
def test_key_given_as_alias_is_named_by_its_text(error, text, message):
    assert error(text) == SER + message


def test_field_key_given_as_alias_sets_the_field(read):
    text = (
        "corvane:\n  names:\n    - &k tensor_parallel\n  server_config:\n  readers_config:\n"
        "    r1: {model_name: m, device: cuda, consumer_group: g, *k : 4}\n"
    )
    assert read(text).tensor_parallel == 4


@pytest.mark.parametrize(
    "text, message",
    [
        (HEAD + "    r1: *nope\n", "unknown anchor at line 4 column 9"),
        # an anchor counts only after its definition
        (HEAD + "    r1: *later\n    r2: &later {model_name: m, device: cpu, consumer_group: g}\n",
         "unknown anchor at line 4 column 9"),
        (reader("redis_host: *nope"), "unknown anchor at line 5 column 19"),
        ("*nope\n", "unknown anchor"),
    ],
)
def test_unknown_anchor(error, text, message):
    assert error(text) == SER + message


def test_alias_bomb_hits_the_repetition_limit(error):
    # Each of the 100 top-level entries decodes the section again, whose 100 readers
    # each follow ten more aliases: far beyond 100 expansions per parse event.
    others = ", ".join(f"{name}: *v" for name in
                       ("device", "consumer_group", "redis_host", "internal_gateway_ip", "access_token",
                        "log_level", "backend", "cuda_visible_devices", "quant_type", "page_cache_size"))
    text = (
        "corvane: &c\n  server_config:\n  readers_config:\n"
        f"    r0: &r {{model_name: &v m, {others}}}\n"
        + "".join(f"    r{i}: *r\n" for i in range(1, 100))
        + "".join(f"copy{i}: *c\n" for i in range(100))
    )
    assert error(text) == SER + "repetition limit exceeded"


def test_aliases_under_an_unknown_key_are_not_expanded(read):
    # a billion laughs that no field asks for is skipped like any other unknown value
    levels = ["        lol0: &l0 [x, x, x, x, x, x, x, x, x, x]\n"] + [
        f"        lol{i}: &l{i} [{', '.join([f'*l{i - 1}'] * 10)}]\n" for i in range(1, 10)]
    text = reader() + "      junk:\n" + "".join(levels) + "      more_junk: *l9\n"
    assert read(text).model_name == "m"


# --- syntax errors ---------------------------------------------------------


@pytest.mark.parametrize(
    "text, message",
    [
        (HEAD + "    r1: {model_name: m, device: cuda, consumer_group: g\n",
         "did not find expected ',' or '}' at line 5 column 1, while parsing a flow mapping at line 4 column 9"),
        (reader() + "      extra: [1, 2\n",
         "did not find expected ',' or ']' at line 9 column 1, while parsing a flow sequence at line 8 column 14"),
        (reader() + "     bad: 1\n",
         "did not find expected key at line 8 column 6, while parsing a block mapping at line 4 column 5"),
        (reader() + "      redis_host: 'abc\n",
         "found unexpected end of stream at line 9 column 1, while scanning a quoted scalar at line 8 column 19"),
        (reader() + "      redis_host: a: b\n", "mapping values are not allowed in this context at line 8 column 20"),
        (reader() + "      foo: @x\n",
         "found character that cannot start any token at line 8 column 12, while scanning for the next token"),
        (reader() + "      foo\n", "could not find expected ':' at line 9 column 1, while scanning a simple key at line 8 column 7"),
        (reader() + '      foo: "\\q"\n',
         "found unknown escape character at line 8 column 13, while parsing a quoted scalar at line 8 column 12"),
        (reader() + "      foo: & x\n",
         "did not find expected alphabetic or numeric character at line 8 column 13, while scanning an anchor at line 8 column 12"),
        (reader() + "\tfoo: 1\n",
         "found a tab character that violates indentation at line 8 column 1, while scanning a plain scalar at line 7 column 23"),
        # a context at line 1 column 1 gets no position of its own
        (reader() + "]\n", "did not find expected key at line 8 column 1, while parsing a block mapping"),
        ("...\n", "did not find expected node content, while parsing a block node"),
        ("%YAML 1.1\n%YAML 1.1\n--- a\n", "found duplicate %YAML directive at line 2 column 1"),
        # errors of the character reader carry a byte offset instead of a line
        (reader() + "      foo: é\x01\n", "control characters are not allowed at position 128"),
        ("\x01corvane:\n", "control characters are not allowed"),
    ],
)
def test_syntax_error(error, text, message):
    assert error(text) == SER + message


def test_decoding_failure_before_a_syntax_error_wins(error):
    assert error("""\
        corvane:
          server_config:
            port: "8080"
          readers_config:
            r1:
              model_name: m
              device: cuda
              consumer_group: g
              broken: [1, 2
        """) == SER + 'corvane.server_config.port: invalid type: string "8080", expected u16 at line 3 column 11'


@pytest.mark.parametrize(
    "text, message",
    [
        # the section lacks readers_config, which is noticed only at its end
        ("corvane:\n  server_config:\n    port: 8080\n    echo: @bad\n",
         "found character that cannot start any token at line 4 column 11, while scanning for the next token"),
        # the reader lacks model_name
        (HEAD + "    r1: {device: cuda, consumer_group: g\n",
         "did not find expected ',' or '}' at line 5 column 1, while parsing a flow mapping at line 4 column 9"),
    ],
)
def test_syntax_error_before_the_end_of_an_incomplete_mapping_wins(error, text, message):
    assert error(text) == SER + message


# --- documents -------------------------------------------------------------


COMPLETE = HEAD + f"    r1: {VALID_READER}\n"


@pytest.mark.parametrize(
    "text",
    [
        COMPLETE + "---\nfoo: 1\n",
        COMPLETE + "---\n",
        COMPLETE + "---\n[\n",
        COMPLETE + "...\n---\n" + COMPLETE,
        COMPLETE + "%YAML 1.2\n",
        "---\n" + COMPLETE + "--- hello\n",
    ],
    ids=["second", "trailing-marker", "broken-second", "ended-then-second", "directive", "explicit-start"],
)
def test_more_than_one_document(error, text):
    assert error(text) == MORE_THAN_ONE


def test_failure_in_the_first_document_comes_before_the_document_count(error):
    assert error("corvane: 5\n---\nx: 1\n") == (
        SER + "corvane: invalid type: integer `5`, expected struct OptionManifestConfig at line 1 column 10")


@pytest.mark.parametrize("text", ["---\n" + COMPLETE, COMPLETE + "...\n", "---\n" + COMPLETE + "...\n# done\n"])
def test_one_document_with_markers(read, text):
    assert read(text).model_name == "m"


# --- the corvane key -------------------------------------------------------


@pytest.mark.parametrize(
    "text",
    [
        "",
        "\n\n   \n",
        "# only a comment\n# and another\n",
        "---\n",
        "--- # nothing\n...\n",
        "{}\n",
        "Corvane:\n  server_config:\n  readers_config:\n",
        "CORVANE:\n  server_config:\n  readers_config:\n",
        "corvane_:\n  server_config:\n  readers_config:\n",
        "other:\n  server_config:\n  readers_config:\n    r1: {model_name: m, device: cpu, consumer_group: g}\n",
    ],
)
def test_no_corvane_key(error, text):
    assert error(text) == NO_CORVANE


@pytest.mark.parametrize("key", ['"corvane"', "'corvane'", '"\\x63orvane"'])
def test_quoted_corvane_key_counts_by_its_text(read, key):
    assert read(f"{key}:\n  server_config:\n  readers_config:\n    r1: {VALID_READER}\n").model_name == "m"


# --- files -----------------------------------------------------------------


def test_missing_file(tmp_path):
    path = str(tmp_path / "absent" / "manifest.yaml")
    with pytest.raises(Exception) as caught:
        read_corvane_readers_config(path, "r1")
    assert type(caught.value) is Exception
    assert str(caught.value) == "File Not Found on path: " + path


def test_directory(tmp_path):
    with pytest.raises(Exception, match=r"\AFile Not Found on path: ") as caught:
        read_corvane_readers_config(str(tmp_path), "r1")
    assert str(caught.value) == "File Not Found on path: " + str(tmp_path)


@pytest.mark.parametrize(
    "content",
    [
        b"corvane: caf\xe9\n",
        b"corvane:\n  x: \xc3",
        b"corvane:\n  x: \xc0\xaf\n",
        b"corvane:\n  x: \xed\xa0\x80\n",
        b"x: \xf4\x90\x80\x80\n",
        b"\xff\xfe" + "corvane:\n".encode("utf-16-le"),
    ],
    ids=["latin-1", "truncated", "overlong", "surrogate", "beyond-unicode", "utf-16"],
)
# The check reads long runs of ASCII many bytes at a time: the bad bytes also
# stand after such runs, at more than one alignment.
@pytest.mark.parametrize("ascii_before", [0, 45, 100])
def test_content_that_is_not_utf8(tmp_path, content, ascii_before):
    path = tmp_path / "manifest.yaml"
    path.write_bytes((b"#" * ascii_before + b"\n" if ascii_before else b"") + content)
    with pytest.raises(Exception) as caught:
        read_corvane_readers_config(str(path), "r1")
    assert str(caught.value) == "File Not Found on path: " + str(path)


def test_path_with_a_nul_character_is_not_cut_short(manifest):
    # the part before the NUL names a readable manifest, which must not be read
    path = manifest(COMPLETE) + "\0.bak"
    with pytest.raises(Exception) as caught:
        read_corvane_readers_config(path, "r1")
    assert str(caught.value) == "File Not Found on path: " + path


@pytest.mark.parametrize("path", ["missing.yaml", "./missing.yaml", "sub/../missing.yaml", ""])
def test_path_is_reported_as_given(tmp_path, monkeypatch, path):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "sub").mkdir()
    with pytest.raises(Exception) as caught:
        read_corvane_readers_config(path, "r1")
    assert str(caught.value) == "File Not Found on path: " + path


def test_relative_path_is_read_from_the_working_directory(tmp_path, monkeypatch):
    (tmp_path / "conf").mkdir()
    (tmp_path / "conf" / "m.yaml").write_text(COMPLETE, encoding="utf-8")
    monkeypatch.chdir(tmp_path / "conf")
    assert read_corvane_readers_config("m.yaml", "r1").model_name == "m"
    monkeypatch.chdir(tmp_path)
    assert read_corvane_readers_config("conf/m.yaml", "r1").model_name == "m"
