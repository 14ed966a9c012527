"""ReaderConfig.validate(): the device and tensor-parallel rules and the text of their findings."""

import pytest

from manifests import FIELDS
from corvane_config import ReaderConfig

TP_ON_CPU = ("tensor_parallel", "tensor_parallel is not supported on cpu")
DEVICE = ("device", "device must be either 'cpu' or 'cuda' for local models, or 'api' for api-based models")
TP_OVER_DEVICES = (
    "tensor_parallel",
    "If providing cuda_visible_devices, tensor_parallel cannot be larger than the number of devices provided",
)
TP_ODD = ("tensor_parallel", "tensor_parallel must be 1 or even, if specified.")
TP_ZERO = ("tensor_parallel", "tensor_parallel must be at least 1, if specified.")
DEVICE_LIST = ("cuda_visible_devices", "cuda_visible_devices must be a comma separated string of integers like '0,1'")


def message(*findings):
    rendered = ", ".join(
        f'ValidationError {{ field: Field("{field}"), error_type: Invalid("{text}") }}' for field, text in findings
    )
    return f"Validation Errors: [{rendered}]"


def findings_of(reader):
    """None when the reader passes, else the exception's text."""
    try:
        result = reader.validate()
    except Exception as error:
        assert type(error) is Exception
        assert error.args == (str(error),)
        return str(error)
    assert result is None
    return None


def test_texts_of_one_and_of_two_findings(load_reader):
    one = load_reader(device="cuda", tensor_parallel=0)
    assert findings_of(one) == (
        'Validation Errors: [ValidationError { field: Field("tensor_parallel"), '
        'error_type: Invalid("tensor_parallel must be at least 1, if specified.") }]'
    )
    two = ReaderConfig(model_name="m", device="cpu", tensor_parallel=3)
    assert findings_of(two) == (
        'Validation Errors: [ValidationError { field: Field("tensor_parallel"), '
        'error_type: Invalid("tensor_parallel is not supported on cpu") }, '
        'ValidationError { field: Field("tensor_parallel"), '
        'error_type: Invalid("tensor_parallel must be 1 or even, if specified.") }]'
    )


@pytest.mark.parametrize(
    "device, tensor_parallel, devices, expected",
    [
        ("cuda", None, None, []),
        ("cpu", None, None, []),
        ("api", None, None, []),
        # Only cpu refuses tensor_parallel outright, whatever its value.
        ("api", 2, None, []),
        ("cpu", 1, None, [TP_ON_CPU]),
        ("cpu", 2, None, [TP_ON_CPU]),
        ("cpu", 0, None, [TP_ON_CPU, TP_ZERO]),
        ("cpu", 3, None, [TP_ON_CPU, TP_ODD]),
        # Device names are compared exactly.
        ("CUDA", None, None, [DEVICE]),
        ("Cpu", None, None, [DEVICE]),
        ("gpu", None, None, [DEVICE]),
        ("", None, None, [DEVICE]),
        ("cuda ", None, None, [DEVICE]),
        (" api", None, None, [DEVICE]),
        ("cpu\x00", 2, None, [DEVICE]),
        # tensor_parallel must be 1 or even, and at least 1.
        ("cuda", 0, None, [TP_ZERO]),
        ("cuda", 1, None, []),
        ("cuda", 2, None, []),
        ("cuda", 4, None, []),
        ("cuda", 8, None, []),
        ("cuda", 3, None, [TP_ODD]),
        ("cuda", 5, None, [TP_ODD]),
        ("cuda", 7, None, [TP_ODD]),
        ("cuda", 4294967294, None, []),
        ("cuda", 4294967295, None, [TP_ODD]),
        # tensor_parallel against the number of pieces of the device list.
        ("cuda", 2, "0,1", []),
        ("cuda", 1, "0", []),
        ("cuda", 4, "0,1", [TP_OVER_DEVICES]),
        ("cuda", 3, "0,1", [TP_OVER_DEVICES, TP_ODD]),
        ("api", 4, "0,1", [TP_OVER_DEVICES]),
        ("cuda", 2, "a,b", [DEVICE_LIST]),
        ("cuda", 3, "0,1,", [TP_ODD, DEVICE_LIST]),
        ("cuda", 4, ",,,", [DEVICE_LIST]),
        ("cuda", 1, "", [DEVICE_LIST]),
        ("cuda", 2, "", [TP_OVER_DEVICES, DEVICE_LIST]),
        ("cuda", 0, "", [TP_ZERO, DEVICE_LIST]),
        # Several rules at once keep the rule order.
        ("gpu", 0, "a", [DEVICE, TP_ZERO, DEVICE_LIST]),
        ("cpu", 3, "0", [TP_ON_CPU, TP_OVER_DEVICES, TP_ODD]),
        ("gpu", 3, "x", [DEVICE, TP_OVER_DEVICES, TP_ODD, DEVICE_LIST]),
        ("cpu", 4, "0,x", [TP_ON_CPU, TP_OVER_DEVICES, DEVICE_LIST]),
    ],
)
def test_rules(load_reader, device, tensor_parallel, devices, expected):
    reader = load_reader(device=device, tensor_parallel=tensor_parallel, cuda_visible_devices=devices)
    assert findings_of(reader) == (message(*expected) if expected else None)


@pytest.mark.parametrize(
    "devices",
    ["0", "0,1", "+1", "007", "0,0,0", "4294967295", "00000000004294967295", "3,+2,1", "1,99"],
)
def test_device_lists_that_pass(load_reader, devices):
    assert findings_of(load_reader(cuda_visible_devices=devices)) is None


@pytest.mark.parametrize(
    "devices",
    [
        "", ",", "0,1,", ",0", "0,,1", "0, 1", " 1", "1 ", "-1", "-0", "+", "++1", "+-1",
        "4294967296", "99999999999999999999", "0x1", "1.0", "a", "x,y,z", "0,1,x,y", "\u0661", "1\x00",
    ],
)
def test_device_lists_that_fail_give_one_finding(load_reader, devices):
    assert findings_of(load_reader(cuda_visible_devices=devices)) == message(DEVICE_LIST)


def test_fields_that_are_not_looked_at(load_reader):
    reader = load_reader(
        model_name="", device="cuda", consumer_group="", redis_host="", log_level="nonsense",
        max_batch_size=0, max_sequence_length=0, disable_static=7, page_cache_size="-1",
    )
    assert findings_of(reader) is None


def test_constructed_without_keywords_fails_on_the_empty_device():
    assert findings_of(ReaderConfig()) == message(DEVICE)


def test_validate_twice_gives_the_same_result_and_leaves_the_record(load_reader):
    reader = load_reader(device="gpu", tensor_parallel=3, cuda_visible_devices="0")
    before = {name: getattr(reader, name) for name in FIELDS}
    first = findings_of(reader)
    assert first == message(DEVICE, TP_OVER_DEVICES, TP_ODD)
    assert findings_of(reader) == first
    assert {name: getattr(reader, name) for name in FIELDS} == before

    passing = ReaderConfig(model_name="m", device="cuda", tensor_parallel=2, cuda_visible_devices="0,1")
    assert findings_of(passing) is None
    assert findings_of(passing) is None


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda r: r.validate(1), "ReaderConfig.validate() takes no arguments (1 given)"),
        (lambda r: r.validate(strict=True), "ReaderConfig.validate() takes no keyword arguments"),
    ],
)
def test_validate_takes_no_arguments(call, message):
    with pytest.raises(TypeError) as info:
        call(ReaderConfig())
    assert str(info.value) == message
