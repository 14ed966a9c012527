"""The public edit API (corvane_config_tools.edit): the engine of `set`,
`add` and `remove`, for Python code, with what each edit did."""

import re
import shutil
from pathlib import Path

import pytest
from manifests import READERS_HEAD

from corvane_config_tools import edit

ROOT = Path(__file__).parent.parent
TEXT = READERS_HEAD + "    chat:  # the chat model\n      model_name: m\n      device: cuda\n      consumer_group: g\n"


@pytest.fixture
def path(tmp_path):
    path = tmp_path / "m.yaml"
    path.write_text(TEXT, encoding="utf-8")
    return str(path)


def test_the_documented_example_runs_as_written(tmp_path, monkeypatch):
    page = (ROOT / "docs" / "python.md").read_text(encoding="utf-8")
    section = page[page.index("## Editing from Python"):]
    code = re.search(r"```python\n(.*?)```", section, re.DOTALL).group(1)
    shutil.copytree(ROOT / "examples", tmp_path / "examples")
    monkeypatch.chdir(tmp_path)
    exec(compile(code, "docs/python.md", "exec"), {})
    assert edit.reader_ids("examples/manifest.yaml") == ["reader1", "embedder", "gateway", "chat"]
    text = (tmp_path / "examples" / "manifest.yaml").read_text(encoding="utf-8")
    assert "log_level: DEBUG" in text and "tensor_parallel" not in text


@pytest.mark.parametrize("call, after", [
    (lambda p: edit.set_fields(p, "chat", {"log_level": "DEBUG", "max_batch_size": 8}),
     TEXT + "      log_level: DEBUG\n      max_batch_size: 8\n"),
    (lambda p: edit.set_fields(p, "chat", {"max_batch_size": "0x10"}), TEXT + "      max_batch_size: 0x10\n"),
    (lambda p: edit.add_reader(p, "embed", {"model_name": "e", "device": "cpu", "consumer_group": "g"}),
     TEXT + "    embed:\n      model_name: e\n      device: cpu\n      consumer_group: g\n"),
    (lambda p: edit.remove_reader(p, "chat"), READERS_HEAD),
])
def test_an_edit_changes_the_lines_it_must_and_says_what_it_did(path, call, after):
    result = call(path)
    assert (result.path, result.before, result.after, result.changed, result.written, result.dropped) == (
        path, TEXT, after, True, True, ())
    assert Path(path).read_text(encoding="utf-8") == after
    assert edit.reader_ids(path) == (["chat"] if "chat" in after else []) + (["embed"] if "embed:" in after else [])


def test_an_edit_that_writes_nothing(path):
    result = edit.set_fields(path, "chat", {"device": "cpu"}, write=False)
    assert (result.changed, result.written) == (True, False)
    assert result.after == TEXT.replace("device: cuda", "device: cpu")
    assert Path(path).read_text(encoding="utf-8") == TEXT
    same = edit.set_fields(path, "chat", {"device": "cuda"})
    assert (same.changed, same.written) == (False, False)


# A refusal by validation says it as validate() raises it.
VALIDATION = ('Validation Errors: [ValidationError { field: Field("tensor_parallel"), error_type: '
              'Invalid("tensor_parallel is not supported on cpu") }]')


@pytest.mark.parametrize("call, reason, rules", [
    (lambda p: edit.remove_reader(p, "nope"), "no reader with this id", ()),
    (lambda p: edit.add_reader(p, "chat", {"model_name": "m", "device": "cpu", "consumer_group": "g"}),
     "the manifest has a reader with this id; set changes it", ()),
    (lambda p: edit.set_fields(p, "chat", {"device": "cpu", "tensor_parallel": 2}), VALIDATION,
     (edit.RuleBroken("CV302", "tensor_parallel", "tensor_parallel is not supported on cpu"),)),
])
def test_a_refused_edit_raises_with_its_reason(path, call, reason, rules):
    with pytest.raises(edit.EditRefused) as refused:
        call(path)
    assert (refused.value.reason, refused.value.rules) == (reason, rules)
    assert Path(path).read_text(encoding="utf-8") == TEXT


def test_an_edit_that_cannot_be_made_in_place_raises_and_a_rewrite_makes_it(tmp_path):
    path = tmp_path / "m.yaml"
    text = READERS_HEAD + "    chat: &c {model_name: m, device: cuda, consumer_group: g, colour: red}\n    copy: *c\n"
    path.write_text(text, encoding="utf-8")
    with pytest.raises(edit.EditBlocked) as blocked:
        edit.set_fields(str(path), "copy", {"log_level": "DEBUG"})
    assert (blocked.value.reason, blocked.value.line) == ("the reader is an alias of the one at line 16", 17)
    result = edit.set_fields(str(path), "copy", {"log_level": "DEBUG"}, rewrite=True)
    assert result.written and "log_level: DEBUG" in result.after and "colour" not in result.after
    assert result.dropped == (edit.DroppedKey("reader", "chat", "colour", 16, 63),)


@pytest.mark.parametrize("changes, error", [
    ({"colour": "red"}, (ValueError, "unknown field 'colour'")),
    ({"max_batch_size": True}, (TypeError, "max_batch_size: expected str, int or None, not bool")),
    ({"max_batch_size": "eight"}, (ValueError, None)),
])
def test_a_value_the_field_cannot_take_raises(path, changes, error):
    kind, message = error
    with pytest.raises(kind) as raised:
        edit.set_fields(path, "chat", changes)
    if message is not None:
        assert str(raised.value) == message
    assert Path(path).read_text(encoding="utf-8") == TEXT
