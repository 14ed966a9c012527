"""ReaderConfig.dict_without_optionals(): which fields come out, and as what."""

import pytest

from manifests import FIELDS, TEXT_FIELDS
from corvane_config import ReaderConfig

EVERY_FIELD = {
    "model_name": "my-model",
    "device": "api",
    "consumer_group": "primary",
    "redis_host": "redis://cache:6379",
    "internal_gateway_ip": "10.0.0.7",
    "access_token": "s3cr3t",
    "log_level": "INFO",
    "backend": "vllm",
    "cuda_visible_devices": "0,1",
    "max_batch_size": 18446744073709551615,
    "batch_duration_millis": 250,
    "tensor_parallel": 4294967295,
    "quant_type": "fp8",
    "max_sequence_length": 8192,
    "nvlink_unavailable": 1,
    "disable_static": 0,
    "disable_cuda_graph": 1,
    "cuda_graph_cache_capacity": 31,
    "disable_paged_attention": 1,
    "page_cache_size": "4096",
}


def assert_exact(exported, expected):
    """Equal dicts whose values also have exactly the expected types (an int is never a bool)."""
    assert exported == expected
    assert {key: type(value) for key, value in exported.items()} == {
        key: type(value) for key, value in expected.items()
    }


def test_constructed_without_keywords():
    assert_exact(ReaderConfig().dict_without_optionals(), {"model_name": "", "device": "", "consumer_group": ""})


def test_constructed_with_every_recognised_keyword():
    reader = ReaderConfig(
        model_name="m", device="cuda", consumer_group="g", log_level="", cuda_visible_devices="0,1",
        max_batch_size=True, tensor_parallel=0, max_sequence_length=4294967295,
    )
    assert_exact(
        reader.dict_without_optionals(),
        {
            "model_name": "m", "device": "cuda", "consumer_group": "g", "log_level": "",
            "max_batch_size": 1, "tensor_parallel": 0, "max_sequence_length": 4294967295,
        },
    )


def test_every_field_set_gives_nineteen_keys(load_reader):
    expected = {name: value for name, value in EVERY_FIELD.items() if name != "cuda_visible_devices"}
    assert_exact(load_reader(**EVERY_FIELD).dict_without_optionals(), expected)


def test_only_the_required_fields_set(load_reader):
    reader = load_reader(model_name="", device="gpu", consumer_group="")
    assert_exact(reader.dict_without_optionals(), {"model_name": "", "device": "gpu", "consumer_group": ""})


@pytest.mark.parametrize("devices", ["0,1", "", None])
def test_cuda_visible_devices_never_comes_out(load_reader, devices):
    reader = load_reader(cuda_visible_devices=devices, log_level="INFO")
    assert_exact(
        reader.dict_without_optionals(),
        {"model_name": "m", "device": "cuda", "consumer_group": "g", "log_level": "INFO"},
    )


@pytest.mark.parametrize("name", [name for name in TEXT_FIELDS if name != "cuda_visible_devices"])
@pytest.mark.parametrize("value", ["", "0", "a\x00b 模型 😀\n"])
def test_text_fields_keep_empty_and_odd_texts(load_reader, name, value):
    exported = load_reader(**{name: value}).dict_without_optionals()
    assert exported[name] == value
    assert type(exported[name]) is str


@pytest.mark.parametrize("name", [name for name in FIELDS if name not in TEXT_FIELDS])
@pytest.mark.parametrize("value", [0, 1, 4294967295])
def test_integer_fields_come_out_as_plain_ints(load_reader, name, value):
    exported = load_reader(**{name: value}).dict_without_optionals()
    assert_exact(exported, {"model_name": "m", "device": "cuda", "consumer_group": "g", name: value})


def test_unset_optionals_are_left_out(load_reader):
    reader = load_reader(
        **{name: None for name in FIELDS if name not in ("model_name", "device", "consumer_group")}
    )
    assert_exact(reader.dict_without_optionals(), {"model_name": "m", "device": "cuda", "consumer_group": "g"})


def test_a_new_dict_on_every_call_and_the_record_is_untouched(load_reader):
    reader = load_reader(**EVERY_FIELD)
    first = reader.dict_without_optionals()
    second = reader.dict_without_optionals()
    assert first is not second
    assert first == second

    first["model_name"] = "changed"
    first["tensor_parallel"] = 2
    del first["device"]
    first["extra"] = 1

    assert reader.dict_without_optionals() == second
    assert {name: getattr(reader, name) for name in FIELDS} == EVERY_FIELD


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda r: r.dict_without_optionals(1), "ReaderConfig.dict_without_optionals() takes no arguments (1 given)"),
        (
            lambda r: r.dict_without_optionals(all=True),
            "ReaderConfig.dict_without_optionals() takes no keyword arguments",
        ),
    ],
)
def test_dict_without_optionals_takes_no_arguments(call, message):
    with pytest.raises(TypeError) as info:
        call(ReaderConfig())
    assert str(info.value) == message
