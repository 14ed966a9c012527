"""ReaderConfig(**kwargs): defaults, conversions, ignored keywords and the two checks."""

import ctypes
import operator
import pathlib

import pytest

from manifests import FIELDS
from corvane_config import ReaderConfig

MODEL_NAME_EMPTY = "model_name cannot be empty"
BAD_DEVICE = "device must be either 'cpu' or 'cuda'"
OUT_OF_RANGE = "out of range integral type conversion attempted"


class Index:
    """An object that is not an int but converts to one through __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Outer:
    class Inner:
        pass


_as_u64 = ctypes.PYFUNCTYPE(ctypes.c_ulonglong, ctypes.py_object)(
    ("PyLong_AsUnsignedLongLong", ctypes.pythonapi)
)


def interpreter_u64_error(value):
    """The exception the interpreter itself raises when value is turned into an unsigned 64-bit int."""
    try:
        _as_u64(operator.index(value))
    except Exception as error:
        return error
    raise AssertionError(f"{value!r} converts without error")


def not_str(type_name):
    return f"'{type_name}' object cannot be converted to 'str'"


def attributes(reader):
    return {name: getattr(reader, name) for name in FIELDS}


@pytest.mark.parametrize("call", [lambda: ReaderConfig(), lambda: ReaderConfig(**{})], ids=["no-args", "empty-kwargs"])
def test_without_keywords_texts_are_empty_and_the_rest_unset(call):
    reader = call()
    expected = dict.fromkeys(FIELDS)
    expected.update(model_name="", device="", consumer_group="")
    assert attributes(reader) == expected
    assert type(reader.model_name) is str


@pytest.mark.parametrize(
    "args, message",
    [
        ((1,), "ReaderConfig.__new__() takes 0 positional arguments but 1 was given"),
        ((None,), "ReaderConfig.__new__() takes 0 positional arguments but 1 was given"),
        ((1, 2), "ReaderConfig.__new__() takes 0 positional arguments but 2 were given"),
        (("a", "b", "c"), "ReaderConfig.__new__() takes 0 positional arguments but 3 were given"),
    ],
)
def test_positional_arguments_are_refused(args, message):
    with pytest.raises(TypeError) as info:
        ReaderConfig(*args)
    assert str(info.value) == message
    # Positional arguments are refused before any keyword is looked at.
    with pytest.raises(TypeError) as info:
        ReaderConfig(*args, model_name=5, max_batch_size=-1)
    assert str(info.value) == message


def test_all_recognised_keywords_are_stored_and_the_rest_stay_unset():
    reader = ReaderConfig(
        model_name="my-model", device="cuda", consumer_group="primary", log_level="INFO",
        cuda_visible_devices="0,1", max_batch_size=8, tensor_parallel=2, max_sequence_length=4096,
    )
    expected = dict.fromkeys(FIELDS)
    expected.update(
        model_name="my-model", device="cuda", consumer_group="primary", log_level="INFO",
        cuda_visible_devices="0,1", max_batch_size=8, tensor_parallel=2, max_sequence_length=4096,
    )
    assert attributes(reader) == expected


def test_minimal_call_leaves_consumer_group_empty_and_log_level_unset():
    reader = ReaderConfig(model_name="m", device="cpu")
    assert reader.consumer_group == ""
    assert reader.log_level is None
    assert reader.cuda_visible_devices is None


@pytest.mark.parametrize(
    "name, value",
    [
        ("model_name", " "),
        ("model_name", "模型-ü"),
        ("model_name", "a\x00b"),
        ("model_name", "line\nbreak"),
        ("consumer_group", ""),
        ("consumer_group", "😀 group"),
        ("log_level", ""),
        ("log_level", "DEBUG"),
        ("cuda_visible_devices", ""),
        ("cuda_visible_devices", "not,numbers"),
    ],
)
def test_text_values_are_stored_exactly(name, value):
    kwargs = {"model_name": "m", "device": "cuda", name: value}
    assert getattr(ReaderConfig(**kwargs), name) == value


def test_str_subclass_values_are_accepted_as_their_text():
    class Text(str):
        pass

    reader = ReaderConfig(model_name=Text("m"), device=Text("cuda"), log_level=Text("INFO"))
    assert (reader.model_name, reader.device, reader.log_level) == ("m", "cuda", "INFO")
    assert type(reader.model_name) is str


@pytest.mark.parametrize(
    "name, value, type_name",
    [
        ("model_name", None, "NoneType"),
        ("device", None, "NoneType"),
        ("consumer_group", None, "NoneType"),
        ("log_level", None, "NoneType"),
        ("model_name", 5, "int"),
        ("device", b"cpu", "bytes"),
        ("consumer_group", 1.5, "float"),
        ("log_level", ["INFO"], "list"),
        ("cuda_visible_devices", 0, "int"),
        ("model_name", pathlib.PurePosixPath("m"), "PurePosixPath"),
        ("device", Outer.Inner(), "Outer.Inner"),
    ],
)
def test_text_keyword_with_a_non_str_value(name, value, type_name):
    kwargs = {"model_name": "m", "device": "cuda", name: value}
    with pytest.raises(TypeError) as info:
        ReaderConfig(**kwargs)
    assert type(info.value) is TypeError
    assert str(info.value) == not_str(type_name)


@pytest.mark.parametrize("name", ["model_name", "device", "log_level", "cuda_visible_devices"])
def test_text_without_utf8_form_raises_the_interpreters_encoding_error(name):
    with pytest.raises(UnicodeEncodeError) as info:
        ReaderConfig(**{"model_name": "m", "device": "cuda", name: "a\ud800"})
    with pytest.raises(UnicodeEncodeError) as expected:
        "a\ud800".encode("utf-8")
    assert str(info.value) == str(expected.value)


@pytest.mark.parametrize(
    "name, value, expected",
    [
        ("cuda_visible_devices", None, None),
        ("max_batch_size", None, None),
        ("tensor_parallel", None, None),
        ("max_sequence_length", None, None),
        ("max_batch_size", True, 1),
        ("max_batch_size", False, 0),
        ("max_batch_size", 0, 0),
        ("max_batch_size", 2**32, 2**32),
        ("max_batch_size", 2**64 - 1, 2**64 - 1),
        ("max_batch_size", Index(7), 7),
        ("tensor_parallel", 0, 0),
        ("tensor_parallel", True, 1),
        ("tensor_parallel", Index(2), 2),
        ("tensor_parallel", 2**32 - 1, 2**32 - 1),
        ("max_sequence_length", 2**32 - 1, 2**32 - 1),
    ],
)
def test_optional_values(name, value, expected):
    reader = ReaderConfig(**{"model_name": "m", "device": "cuda", name: value})
    stored = getattr(reader, name)
    assert stored == expected
    assert type(stored) is type(expected)


@pytest.mark.parametrize(
    "name, value",
    [
        ("max_batch_size", -1),
        ("max_batch_size", 2**64),
        ("max_batch_size", 1.5),
        ("max_batch_size", "3"),
        ("max_batch_size", b"3"),
        ("max_batch_size", [1]),
        ("max_batch_size", Index(-1)),
        ("max_batch_size", Index("3")),
        ("tensor_parallel", -1),
        ("tensor_parallel", 2**64),
        ("tensor_parallel", 2.0),
        ("tensor_parallel", "2"),
        ("max_sequence_length", -(2**70)),
        ("max_sequence_length", "512"),
    ],
)
def test_integer_conversion_errors_are_the_interpreters(name, value):
    expected = interpreter_u64_error(value)
    with pytest.raises(Exception) as info:
        ReaderConfig(**{"model_name": "m", "device": "cuda", name: value})
    assert type(info.value) is type(expected)
    assert str(info.value) == str(expected)


def test_error_raised_by_index_passes_through_unchanged():
    class Broken:
        def __index__(self):
            raise ValueError("no number here")

    with pytest.raises(ValueError, match="^no number here$"):
        ReaderConfig(model_name="m", device="cuda", max_batch_size=Broken())


@pytest.mark.parametrize(
    "name, value",
    [
        ("tensor_parallel", 2**32),
        ("tensor_parallel", 2**64 - 1),
        ("tensor_parallel", Index(2**32)),
        ("max_sequence_length", 2**32),
    ],
)
def test_u32_keyword_above_32_bits(name, value):
    with pytest.raises(OverflowError) as info:
        ReaderConfig(**{"model_name": "m", "device": "cuda", name: value})
    assert str(info.value) == OUT_OF_RANGE


@pytest.mark.parametrize(
    "extra",
    [
        {"redis_host": "localhost"},
        {"redis_host": object()},
        {"quant_type": 5},
        {"batch_duration_millis": "soon"},
        {"disable_static": -1},
        {"page_cache_size": None},
        {"internal_gateway_ip": 1.5},
        {"no_such_field": [1, 2]},
        {"Model_Name": 5},
        {"DEVICE": None},
        {"log_level ": None},
        {"\ud800": None},
    ],
    ids=lambda extra: ascii(next(iter(extra))),
)
def test_unrecognised_keywords_are_ignored_whatever_their_value(extra):
    reader = ReaderConfig(model_name="m", device="cuda", **extra)
    expected = dict.fromkeys(FIELDS)
    expected.update(model_name="m", device="cuda", consumer_group="")
    assert attributes(reader) == expected
    assert vars(reader) == {}


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"device": "cpu"}, MODEL_NAME_EMPTY),
        ({"consumer_group": "g"}, MODEL_NAME_EMPTY),
        ({"cuda_visible_devices": None}, MODEL_NAME_EMPTY),
        ({"no_such_field": 1}, MODEL_NAME_EMPTY),
        ({"Model_Name": "m", "device": "cuda"}, MODEL_NAME_EMPTY),
        ({"model_name": "", "device": "gpu"}, MODEL_NAME_EMPTY),
        ({"device": "gpu", "model_name": ""}, MODEL_NAME_EMPTY),
        ({"model_name": "m"}, BAD_DEVICE),
        ({"model_name": "m", "Device": "cuda"}, BAD_DEVICE),
        ({"model_name": "m", "device": "api"}, BAD_DEVICE),
        ({"model_name": "m", "device": "CPU"}, BAD_DEVICE),
        ({"model_name": "m", "device": "Cuda"}, BAD_DEVICE),
        ({"model_name": "m", "device": "cuda "}, BAD_DEVICE),
        ({"model_name": "m", "device": " cpu"}, BAD_DEVICE),
        ({"model_name": "m", "device": "cpu\x00"}, BAD_DEVICE),
        ({"model_name": "m", "device": ""}, BAD_DEVICE),
        ({"model_name": "m", "device": "gpu"}, BAD_DEVICE),
    ],
)
def test_model_name_and_device_checks(kwargs, message):
    with pytest.raises(TypeError) as info:
        ReaderConfig(**kwargs)
    assert type(info.value) is TypeError
    assert str(info.value) == message


@pytest.mark.parametrize("device", ["cpu", "cuda"])
@pytest.mark.parametrize("model_name", ["m", " ", "\t"])
def test_accepted_model_name_and_device(model_name, device):
    reader = ReaderConfig(model_name=model_name, device=device)
    assert (reader.model_name, reader.device) == (model_name, device)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        # Conversion errors come before the checks, whatever the keyword order.
        ({"model_name": 5, "device": "bad"}, TypeError, not_str("int")),
        ({"device": "bad", "model_name": 5}, TypeError, not_str("int")),
        ({"model_name": "", "tensor_parallel": 2**32}, OverflowError, OUT_OF_RANGE),
        ({"device": "api", "log_level": None}, TypeError, not_str("NoneType")),
        # Among wrong keywords the first one in call order decides.
        ({"log_level": None, "model_name": 5}, TypeError, not_str("NoneType")),
        ({"model_name": 5, "log_level": None}, TypeError, not_str("int")),
        ({"tensor_parallel": 2**32, "device": b"cpu"}, OverflowError, OUT_OF_RANGE),
        ({"device": b"cpu", "tensor_parallel": 2**32}, TypeError, not_str("bytes")),
        ({"max_sequence_length": 2**32, "max_batch_size": "3"}, OverflowError, OUT_OF_RANGE),
    ],
)
def test_which_error_wins(kwargs, error, message):
    with pytest.raises(error) as info:
        ReaderConfig(**kwargs)
    assert type(info.value) is error
    assert str(info.value) == message


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({"max_batch_size": "3", "log_level": None}, "max_batch_size"),
        ({"log_level": None, "max_batch_size": "3"}, "log_level"),
        ({"model_name": "\ud800", "device": 5}, "model_name"),
        ({"device": 5, "model_name": "\ud800"}, "device"),
        ({"max_batch_size": -1, "tensor_parallel": 2**32}, "max_batch_size"),
    ],
)
def test_first_wrong_keyword_decides_against_interpreter_errors(kwargs, expected):
    errors = {}
    for name, value in kwargs.items():
        with pytest.raises(Exception) as info:
            ReaderConfig(**{name: value})
        errors[name] = info.value
    with pytest.raises(Exception) as info:
        ReaderConfig(**kwargs)
    assert type(info.value) is type(errors[expected])
    assert str(info.value) == str(errors[expected])


def test_construction_gives_independent_objects():
    first = ReaderConfig(model_name="a", device="cpu")
    second = ReaderConfig(model_name="b", device="cuda", tensor_parallel=2)
    assert (first.model_name, first.device, first.tensor_parallel) == ("a", "cpu", None)
    assert (second.model_name, second.device, second.tensor_parallel) == ("b", "cuda", 2)
