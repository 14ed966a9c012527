"""The module as Python sees it: names, the lookup function's binding, the two classes."""

import gc
import importlib
import inspect
import pathlib
import sys
import textwrap
import weakref

import pytest

import corvane_config
from corvane_config import AppConfig, ReaderConfig, read_corvane_readers_config

from manifests import FIELDS, SWITCHES

FULL_READER = """\
    corvane:
      server_config:
      readers_config:
        full:
          model_name: my-model
          device: cuda
          consumer_group: primary
          redis_host: redis.internal
          internal_gateway_ip: 10.0.0.7
          access_token: ''
          log_level: info
          backend: vllm
          cuda_visible_devices: 0,1
          max_batch_size: 18446744073709551615
          batch_duration_millis: 9223372036854775808
          tensor_parallel: 4294967295
          quant_type: awq
          max_sequence_length: 2147483648
          nvlink_unavailable: 1
          disable_static: 1
          disable_cuda_graph: 0
          cuda_graph_cache_capacity: 2147483647
          disable_paged_attention: 1
          page_cache_size: 4GiB
        bare: {model_name: '', device: cpu, consumer_group: g}
    """

FULL_VALUES = {
    "model_name": "my-model", "device": "cuda", "consumer_group": "primary",
    "redis_host": "redis.internal", "internal_gateway_ip": "10.0.0.7", "access_token": "",
    "log_level": "info", "backend": "vllm", "cuda_visible_devices": "0,1",
    "max_batch_size": 18446744073709551615, "batch_duration_millis": 9223372036854775808,
    "tensor_parallel": 4294967295, "quant_type": "awq", "max_sequence_length": 2147483648,
    "nvlink_unavailable": 1, "disable_static": 1, "disable_cuda_graph": 0,
    "cuda_graph_cache_capacity": 2147483647, "disable_paged_attention": 1,
    "page_cache_size": "4GiB",
}


@pytest.fixture
def full_manifest(manifest):
    return manifest(FULL_READER)


@pytest.fixture
def full(full_manifest):
    return read_corvane_readers_config(full_manifest, "full")


@pytest.fixture
def bare(full_manifest):
    return read_corvane_readers_config(full_manifest, "bare")


# --- the module ------------------------------------------------------------


def test_import_again_gives_the_same_module():
    first = sys.modules.pop("corvane_config")
    try:
        again = importlib.import_module("corvane_config")
    finally:
        sys.modules["corvane_config"] = first
    assert again is first
    assert again.__all__ == ["ReaderConfig", "AppConfig", "read_corvane_readers_config"]
    import corvane_config as third

    assert third is first


def test_module_names():
    assert corvane_config.__all__ == ["ReaderConfig", "AppConfig", "read_corvane_readers_config"]
    assert corvane_config.__doc__ == ""
    assert corvane_config.__name__ == "corvane_config"
    assert {name for name in vars(corvane_config) if not name.startswith("_")} == set(corvane_config.__all__)
    namespace = {}
    exec("from corvane_config import *", namespace)
    assert {name for name in namespace if name != "__builtins__"} == set(corvane_config.__all__)


def test_lookup_function_description():
    function = read_corvane_readers_config
    assert str(inspect.signature(function)) == "(path='str', reader_id='str')"
    assert [p.kind for p in inspect.signature(function).parameters.values()] == [
        inspect.Parameter.POSITIONAL_OR_KEYWORD] * 2
    assert function.__text_signature__ == '(path="str", reader_id="str")'
    assert function.__doc__ == (
        "Read the reader config for reader_id: reader_id from the manifest yaml file.\n"
        "If no such reader is found, return an error to be raised in python")
    assert function.__name__ == function.__qualname__ == "read_corvane_readers_config"
    assert function.__module__ == "corvane_config"
    assert function.__self__ is corvane_config
    assert type(function) is type(len)


# --- binding the lookup's arguments ----------------------------------------

STR_MANIFEST = """\
    corvane:
      server_config:
      readers_config:
        str: {model_name: default-id, device: cpu, consumer_group: g}
        r1: {model_name: one, device: cpu, consumer_group: g}
    """


def test_both_defaults_are_the_text_str(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(Exception) as caught:
        read_corvane_readers_config()
    assert type(caught.value) is Exception
    assert str(caught.value) == "File Not Found on path: str"

    (tmp_path / "str").write_text(textwrap.dedent(STR_MANIFEST), encoding="utf-8")
    assert read_corvane_readers_config().model_name == "default-id"
    assert read_corvane_readers_config(reader_id="r1").model_name == "one"


def test_default_reader_id(manifest):
    path = manifest(STR_MANIFEST)
    assert read_corvane_readers_config(path).model_name == "default-id"
    assert read_corvane_readers_config(path=path).model_name == "default-id"


@pytest.mark.parametrize(
    "call",
    [
        lambda f, p: f(p, "r1"),
        lambda f, p: f(p, reader_id="r1"),
        lambda f, p: f(path=p, reader_id="r1"),
        lambda f, p: f(reader_id="r1", path=p),
    ],
    ids=["positional", "mixed", "keywords", "keywords-reversed"],
)
def test_arguments_by_position_or_keyword(manifest, call):
    assert call(read_corvane_readers_config, manifest(STR_MANIFEST)).model_name == "one"


class Text(str):
    pass


def test_str_subclasses_are_accepted(manifest):
    path = manifest(STR_MANIFEST)
    assert read_corvane_readers_config(Text(path), Text("r1")).model_name == "one"


NAME = "read_corvane_readers_config()"


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        (("m.yaml", "r1", "x"), {}, f"{NAME} takes from 0 to 2 positional arguments but 3 were given"),
        (("m.yaml", "r1", "x", "y"), {}, f"{NAME} takes from 0 to 2 positional arguments but 4 were given"),
        (("m.yaml",), {"path": "n.yaml"}, f"{NAME} got multiple values for argument 'path'"),
        (("m.yaml", "r1"), {"reader_id": "r2"}, f"{NAME} got multiple values for argument 'reader_id'"),
        (("m.yaml",), {"path": 1, "foo": 1}, f"{NAME} got multiple values for argument 'path'"),
        ((), {"foo": 1}, f"{NAME} got an unexpected keyword argument 'foo'"),
        ((), {"Path": "m.yaml"}, f"{NAME} got an unexpected keyword argument 'Path'"),
        # a name without UTF-8 form is named as given, as the interpreter's own functions do
        (("m.yaml", "r1"), {"\udc80": 1}, f"{NAME} got an unexpected keyword argument '\udc80'"),
        ((), {"path": "m.yaml", "x\ud800y": 1}, f"{NAME} got an unexpected keyword argument 'x\ud800y'"),
        # arguments are placed before any is converted
        ((), {"path": 1, "foo": 1}, f"{NAME} got an unexpected keyword argument 'foo'"),
        ((1, 2, 3), {}, f"{NAME} takes from 0 to 2 positional arguments but 3 were given"),
        # conversion, path first
        ((pathlib.Path("m.yaml"), "r1"), {}, "argument 'path': 'PosixPath' object cannot be converted to 'str'"),
        ((None,), {}, "argument 'path': 'NoneType' object cannot be converted to 'str'"),
        ((), {"path": None}, "argument 'path': 'NoneType' object cannot be converted to 'str'"),
        ((b"m.yaml",), {}, "argument 'path': 'bytes' object cannot be converted to 'str'"),
        ((1, 2), {}, "argument 'path': 'int' object cannot be converted to 'str'"),
        (("missing.yaml", None), {}, "argument 'reader_id': 'NoneType' object cannot be converted to 'str'"),
        (("missing.yaml",), {"reader_id": 7}, "argument 'reader_id': 'int' object cannot be converted to 'str'"),
        (("missing.yaml",), {"reader_id": ["r1"]}, "argument 'reader_id': 'list' object cannot be converted to 'str'"),
    ],
)
def test_argument_errors(tmp_path, monkeypatch, args, kwargs, message):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError) as caught:
        read_corvane_readers_config(*args, **kwargs)
    assert type(caught.value) is TypeError
    assert str(caught.value) == message


@pytest.mark.parametrize("args", [("\ud800", "r1"), ("missing.yaml", "r\udc80")])
def test_text_without_utf8_raises_the_interpreter_encoding_error(tmp_path, monkeypatch, args):
    monkeypatch.chdir(tmp_path)
    bad = next(arg for arg in args if not arg.isascii())
    with pytest.raises(UnicodeEncodeError) as expected:
        bad.encode("utf-8")
    with pytest.raises(UnicodeEncodeError) as caught:
        read_corvane_readers_config(*args)
    assert str(caught.value) == str(expected.value)


@pytest.mark.parametrize(
    "text, reader_id, message",
    [
        ("{}\n", "r1", "Error Error Serializing/Deserializing:: No corvane key found in manifest"),
        (STR_MANIFEST, "nope", "Invalid Value: No reader with id nope found in manifest.yaml"),
    ],
)
def test_configuration_errors_raise_plain_exception(manifest, text, reader_id, message):
    path = manifest(text)
    try:
        read_corvane_readers_config(path, reader_id)
    except Exception as caught:  # noqa: BLE001 - the type itself is under test
        assert type(caught) is Exception
        assert caught.args == (message,)
    else:
        pytest.fail("no exception")


# --- the classes -----------------------------------------------------------


@pytest.mark.parametrize("cls, name", [(ReaderConfig, "ReaderConfig"), (AppConfig, "AppConfig")])
def test_class_identity(cls, name):
    assert getattr(corvane_config, name) is cls
    assert cls.__name__ == cls.__qualname__ == name
    assert cls.__module__ == "builtins"
    assert cls.__bases__ == (object,)
    assert type(cls) is type


@pytest.mark.parametrize("cls", [ReaderConfig, AppConfig])
def test_classes_cannot_be_subclassed(cls):
    with pytest.raises(TypeError, match="is not an acceptable base type"):
        type("Sub", (cls,), {})


def test_class_documentation():
    assert ReaderConfig.__doc__ == ""
    assert ReaderConfig.__text_signature__ == "(**kwargs)"
    assert AppConfig.__doc__ == "The app configuration"
    assert AppConfig.__text_signature__ is None


@pytest.mark.parametrize(
    "name, signature",
    [
        ("dict_without_optionals", "($self)"),
        ("validate", "($self)"),
        ("add_to_manifest_yaml", "($self, path, reader_id)"),
    ],
)
def test_method_documentation(name, signature):
    method = getattr(ReaderConfig, name)
    assert method.__text_signature__ == signature
    assert method.__doc__ is None  # nothing follows the signature
    with pytest.raises(TypeError):
        method(object())


@pytest.mark.parametrize("args, kwargs", [((), {}), ((1,), {"x": 2}), ((), {"echo": True})])
def test_app_config_has_no_constructor(args, kwargs):
    with pytest.raises(TypeError) as caught:
        AppConfig(*args, **kwargs)
    assert str(caught.value) == "No constructor defined"


def test_instances_take_no_weak_references_and_are_not_gc_tracked(full):
    with pytest.raises(TypeError):
        weakref.ref(full)
    assert not gc.is_tracked(full)


# --- attributes ------------------------------------------------------------


def test_attribute_values_and_types(full, bare):
    assert {name: getattr(full, name) for name in FIELDS} == FULL_VALUES
    for name in FIELDS:
        assert type(getattr(full, name)) is type(FULL_VALUES[name]), name
    assert bare.model_name == "" and type(bare.model_name) is str
    assert [name for name in FIELDS if getattr(bare, name) is None] == list(FIELDS[3:])


@pytest.mark.parametrize("name", SWITCHES)
def test_switches_read_as_int_not_bool(full, name):
    assert type(getattr(full, name)) is int


def test_attributes_are_data_descriptors_without_doc():
    for name in FIELDS:
        descriptor = vars(ReaderConfig)[name]
        assert inspect.isdatadescriptor(descriptor), name
        assert descriptor.__doc__ is None, name
    with pytest.raises(TypeError):
        vars(ReaderConfig)["model_name"].__get__(object())


@pytest.mark.parametrize("name", FIELDS)
def test_attributes_are_read_only(full, name):
    with pytest.raises(AttributeError):
        setattr(full, name, FULL_VALUES[name])
    with pytest.raises(AttributeError):
        delattr(full, name)
    assert getattr(full, name) == FULL_VALUES[name]
    assert name not in full.__dict__


def test_instance_dict_takes_other_attributes(full):
    assert full.__dict__ == {}
    full.extra = 1
    assert full.extra == 1
    assert full.__dict__ == {"extra": 1}
    del full.extra
    assert full.__dict__ == {}
    with pytest.raises(AttributeError):
        full.extra


def test_each_lookup_gives_an_independent_object(full_manifest):
    a = read_corvane_readers_config(full_manifest, "full")
    b = read_corvane_readers_config(full_manifest, "full")
    assert a is not b
    assert a != b  # identity comparison
    assert a == a
    a.note = "only a"
    assert not hasattr(b, "note")
    del a
    gc.collect()
    assert b.model_name == "my-model" and b.max_batch_size == 18446744073709551615


def test_every_lookup_reads_the_file_again(manifest):
    head = "corvane:\n  server_config:\n  readers_config:\n"
    path = manifest(head + "    r1: {model_name: before, device: cpu, consumer_group: g}\n")
    first = read_corvane_readers_config(path, "r1")
    manifest(head + "    r1: {model_name: after, device: cuda, consumer_group: g, tensor_parallel: 2}\n")
    second = read_corvane_readers_config(path, "r1")
    assert (first.model_name, first.device, first.tensor_parallel) == ("before", "cpu", None)
    assert (second.model_name, second.device, second.tensor_parallel) == ("after", "cuda", 2)
    manifest("corvane: 5\n")
    with pytest.raises(Exception, match="expected struct OptionManifestConfig"):
        read_corvane_readers_config(path, "r1")
    assert first.model_name == "before"
