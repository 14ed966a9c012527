"""The check's Python API (corvane_config_check): every problem of a manifest
in one run, each a finding with its code, severity and position, as a
controller, a test or an editor gets it."""

import dataclasses
import os
from pathlib import Path

import pytest

import corvane_config
import corvane_config_check as check
from manifests import READERS_HEAD, SERIALIZATION, SERVER_CONFIG

FUZZ_CORPUS = Path(__file__).parent.parent / "fuzz" / "corpus" / "decode"


def where(findings):
    """The findings as (line, column, end line, end column, code, message) rows."""
    return [(f.line, f.column, f.end_line, f.end_column, f.code, f.message) for f in findings]


def readers(body):
    return READERS_HEAD + body


GOOD_READER = """\
    chat:
      model_name: m
      device: cuda
      consumer_group: g
"""


def test_a_good_manifest_has_no_finding():
    assert check.check_text(readers(GOOD_READER)) == []


@pytest.mark.parametrize("body, expected", [
    pytest.param(
        """\
    chat:
      model_name: m
      device: cuda
      consumer_group: g
      tensor_paralell: 2
      cuda_visible_device: "0,1"
      max_batch_sze: 8
      notes: hello
""",
        [
            (20, 7, 20, 22, "CV201", "unknown key 'tensor_paralell' in reader 'chat': did you mean 'tensor_parallel'?"),
            (21, 7, 21, 26, "CV201",
             "unknown key 'cuda_visible_device' in reader 'chat': did you mean 'cuda_visible_devices'?"),
            (22, 7, 22, 20, "CV201", "unknown key 'max_batch_sze' in reader 'chat': did you mean 'max_batch_size'?"),
            (23, 7, 23, 12, "CV202", "unknown key 'notes' in reader 'chat'"),
        ],
        id="typos-are-errors-and-other-unknown-keys-warnings",
    ),
    pytest.param(
        """\
    chat:
      model_name: m
      device: cuda
      consumer_group: g
      max_batch_size: two
      tensor_parallel: -2
      disable_static: true
      cuda_visible_devices: [0, 1]
""",
        [
            (20, 23, 20, 26, "CV101",
             'corvane.readers_config.chat.max_batch_size: invalid type: string "two", expected u64'),
            (21, 24, 21, 26, "CV101",
             "corvane.readers_config.chat.tensor_parallel: invalid type: integer `-2`, expected u32"),
            (22, 23, 22, 27, "CV101",
             "corvane.readers_config.chat.disable_static: invalid type: boolean `true`, expected u32"),
            (23, 7, 23, 27, "CV101",
             "corvane.readers_config.chat.cuda_visible_devices: invalid type: sequence, expected a string"),
        ],
        id="every-wrong-value-at-its-value-or-at-the-key-of-a-sequence",
    ),
    pytest.param(
        """\
    chat:
      device: cuda
      device: cpu
    chat:
      model_name: m
""",
        [
            (16, 5, 16, 9, "CV102", "corvane.readers_config.chat: missing field `model_name`"),
            (16, 5, 16, 9, "CV102", "corvane.readers_config.chat: missing field `consumer_group`"),
            (18, 7, 18, 13, "CV103", "corvane.readers_config.chat: duplicate field `device`"),
            (19, 5, 19, 9, "CV103", "corvane.readers_config: duplicate key `chat`, which replaces the one on line 16"),
            (19, 5, 19, 9, "CV102", "corvane.readers_config.chat: missing field `device`"),
            (19, 5, 19, 9, "CV102", "corvane.readers_config.chat: missing field `consumer_group`"),
        ],
        id="duplicates-and-every-missing-field",
    ),
    pytest.param(
        """\
    chat:
      model_name: m
      device: gpu
      consumer_group: g
    cpu:
      model_name: m
      device: cpu
      consumer_group: g
      tensor_parallel: 3
      cuda_visible_devices: "0,x"
""",
        [
            (18, 15, 18, 18, "CV301",
             "device must be either 'cpu' or 'cuda' for local models, or 'api' for api-based models"),
            (24, 24, 24, 25, "CV302", "tensor_parallel is not supported on cpu"),
            (24, 24, 24, 25, "CV303", "If providing cuda_visible_devices, tensor_parallel cannot be larger than the "
                                      "number of devices provided"),
            (24, 24, 24, 25, "CV304", "tensor_parallel must be 1 or even, if specified."),
            (25, 29, 25, 34, "CV305", "cuda_visible_devices must be a comma separated string of integers like '0,1'"),
        ],
        id="validation-by-rule-at-the-field",
    ),
])
def test_every_problem_in_one_run_at_its_own_position(body, expected):
    assert where(check.check_text(readers(body))) == expected


def test_a_merge_key_is_an_error_naming_what_the_merge_would_have_given():
    text = "gpu: &gpu {device: cuda, consumer_group: g, model_name: base}\n" + readers("""\
    chat:
      <<: *gpu
      model_name: m
""").replace("corvane:\n", "corvane:\n", 1)
    findings = [f for f in check.check_text(text) if f.reader == "chat"]
    # No missing-field findings for device and consumer_group: the merge key's says it.
    assert where(findings) == [
        (18, 7, 18, 9, "CV203", "merge keys are not applied: reader 'chat' does not get device, consumer_group "
                                "from '<<'"),
    ]
    assert findings[0].field_path == ("corvane", "readers_config", "chat", "<<")


@pytest.mark.parametrize("text, expected", [
    pytest.param(
        readers("    r:\n      model_name: m\n     device: cpu\n"),
        [(18, 6, 18, 6, "CV001",
          "did not find expected key at line 18 column 6, while parsing a block mapping at line 16 column 5")],
        id="bad-indent-is-the-syntax-error-alone",
    ),
    pytest.param(
        readers("    r:\n      model_name: m\n      device: cuda\n      max_batch_size: x\n    s: {model_name: 'x\n"),
        [(16, 5, 16, 6, "CV102", "corvane.readers_config.r: missing field `consumer_group`"),
         (19, 23, 19, 24, "CV101", 'corvane.readers_config.r.max_batch_size: invalid type: string "x", expected u64'),
         (21, 1, 21, 1, "CV001",
          "found unexpected end of stream at line 21 column 1, while scanning a quoted scalar at line 20 column 21")],
        id="findings-before-the-syntax-error-stay",
    ),
    pytest.param("corvane:\n  readers_config: *nowhere\n",
                 [(2, 19, 2, 19, "CV001", "unknown anchor at line 2 column 19")], id="unknown-anchor"),
    pytest.param("other: {}\n", [(None, None, None, None, "CV002", "No corvane key found in manifest"),
                                 (1, 1, 1, 6, "CV102", "other: missing field `server_config`"),
                                 (1, 1, 1, 6, "CV102", "other: missing field `readers_config`")],
                 id="no-section"),
    pytest.param("- corvane\n", [(1, 1, 1, 1, "CV003", "invalid type: sequence, expected a map")],
                 id="not-a-mapping"),
    pytest.param(readers(GOOD_READER).replace("port: 3000", "port: !!null 3000"),
                 [(4, 11, 4, 11, "CV101", 'corvane.server_config.port: invalid value: string "3000", expected null')],
                 id="a-setting-the-lookup-refuses-though-the-update-takes-it"),
])
def test_syntax_and_document_errors(text, expected):
    assert where(check.check_text(text)) == expected


def test_positions_count_characters_after_a_byte_order_mark():
    findings = check.check_text("\ufeff" + readers(GOOD_READER.replace("device: cuda", "device: ä")))
    assert where(findings) == [(18, 15, 18, 16, "CV301", findings[0].message)]


def test_a_finding_is_a_frozen_dataclass_with_its_rule():
    finding = check.check_text(readers(GOOD_READER + "      tensor_paralel: 2\n"))[0]
    assert dataclasses.is_dataclass(finding)
    with pytest.raises(dataclasses.FrozenInstanceError):
        finding.line = 1
    assert (finding.file, finding.severity, finding.reader) == ("<stdin>", "error", "chat")
    assert (finding.rule.name, finding.suggestion) == ("misspelled-key", "tensor_parallel")
    assert check.check_text(readers(GOOD_READER), filename="deploy/x.yaml") == []


# ---- the library's own texts ------------------------------------------------


def update_error(path):
    """The text of what an update of the manifest at `path` raises, or None."""
    try:
        corvane_config.ReaderConfig(model_name="m", device="cpu", consumer_group="g").add_to_manifest_yaml(
            str(path), "probe")
    except Exception as error:  # the module's errors are plain Exceptions
        return str(error)
    return None


def corpus():
    if not FUZZ_CORPUS.is_dir():
        pytest.skip("the fuzz seed corpus is not here (the sdist leaves it out)")
    texts = [readers(GOOD_READER), "", "corvane: ~\n", "\ufeffcorvane:\n  readers_config: {}\n"]
    for path in sorted(FUZZ_CORPUS.iterdir()):
        try:
            texts.append(path.read_bytes().decode("utf-8"))
        except UnicodeDecodeError:
            continue
    return texts


def test_the_update_error_is_among_the_findings_and_a_clean_check_means_an_update_works(tmp_path):
    """Over the fuzz seed corpus: the error an update raises is the library text
    of one of the check's findings (decoding stops at the first problem, the check
    goes on), and a manifest the check passes (no error of decoding) updates."""
    decoding_codes = {"CV001", "CV003", "CV101", "CV102", "CV103"}
    compared = 0
    for number, text in enumerate(corpus()):
        if "\0" in text:
            continue
        path = tmp_path / f"{number}.yaml"
        path.write_text(text, encoding="utf-8", newline="")
        error = update_error(path)
        findings = check.check_text(text)
        codes = {f.code for f in findings}
        texts = {f.library_text for f in findings}
        if error is None:
            # Decoding takes the later of two readers or sections without a word.
            assert not (codes & decoding_codes) - {"CV103"}, (text, findings)
            continue
        if not error.startswith(SERIALIZATION):
            continue
        compared += 1
        # A field missing where a merge key would have given it, or in a mapping
        # that a syntax error ends, is said by that finding.
        assert error in texts or codes & {"CV203", "CV001"}, (text, error, findings)
    assert compared > 50


# ---- settings -----------------------------------------------------------------

TYPO_AND_UNKNOWN = readers(GOOD_READER + "      tensor_paralel: 2\n      notes: x\n")


@pytest.mark.parametrize("settings, expected", [
    (check.Settings(), [("CV201", "error"), ("CV202", "warning")]),
    (check.Settings.of(strict=True), [("CV201", "error"), ("CV202", "error")]),
    (check.Settings.of(ignore=["unknown-key"]), [("CV201", "error")]),
    (check.Settings.of(select=["CV202"]), [("CV202", "warning")]),
    (check.Settings.of(severity={"misspelled-key": "warning", "CV202": "error"}),
     [("CV201", "warning"), ("CV202", "error")]),
    (check.Settings.of(ignore=["CV202"]).merged(select=["CV201", "CV202"]), [("CV201", "error")]),
])
def test_settings_select_ignore_and_set_severities(settings, expected):
    findings = check.check_text(TYPO_AND_UNKNOWN, settings=settings)
    assert [(f.code, f.severity) for f in findings] == expected


def test_a_suppression_comment_silences_its_codes_on_its_line_only():
    text = readers(GOOD_READER + "      notes: x  # corvane: ignore[CV202]\n      team: y\n"
                   "      tensor_paralel: 2  # corvane: ignore[unknown-key]\n")
    assert [(f.line, f.code) for f in check.check_text(text)] == [(21, "CV202"), (22, "CV201")]


@pytest.mark.parametrize("kwargs, message", [
    ({"select": ["CV999"]}, "no finding code is named 'CV999' (the codes: "),
    ({"severity": {"CV202": "fatal"}}, "severity of CV202: expected 'error' or 'warning', got 'fatal'"),
])
def test_settings_that_name_no_code_are_refused(kwargs, message):
    with pytest.raises(check.SettingsError) as raised:
        check.Settings.of(**kwargs)
    assert str(raised.value).startswith(message)


def test_the_nearest_pyproject_with_a_table_gives_the_settings(tmp_path):
    (tmp_path / "pyproject.toml").write_text('[tool.corvane-config]\nignore = ["CV202"]\nstrict = true\n')
    nested = tmp_path / "deploy" / "prod"
    nested.mkdir(parents=True)
    (tmp_path / "deploy" / "pyproject.toml").write_text("[tool.other]\nx = 1\n")  # no table: looked past
    manifest = nested / "m.yaml"
    manifest.write_text(TYPO_AND_UNKNOWN)
    settings = check.load_settings(manifest)
    assert settings == check.Settings(ignore=frozenset({"CV202"}), strict=True)
    assert [(f.code, f.severity) for f in check.check_file(manifest, settings)] == [("CV201", "error")]


@pytest.mark.parametrize("table, message", [
    ('select = "CV201"', "select: expected a list of codes"),
    ('colour = true', "unknown setting 'colour' (the settings: select, ignore, severity, strict)"),
    ('ignore = ["nope"]', "no finding code is named 'nope'"),
])
def test_a_wrong_settings_table_names_its_file(tmp_path, table, message):
    (tmp_path / "pyproject.toml").write_text(f"[tool.corvane-config]\n{table}\n")
    with pytest.raises(check.SettingsError) as raised:
        check.load_settings(tmp_path)
    assert str(raised.value).startswith(f"{tmp_path / 'pyproject.toml'}: [tool.corvane-config]: {message}")


# ---- files ------------------------------------------------------------------


def test_a_file_that_cannot_be_read_is_a_finding(tmp_path):
    binary = tmp_path / "latin1.yaml"
    binary.write_bytes(b"corvane: \xe9\n")
    assert where(check.check_file(binary)) == [(None, None, None, None, "CV401", "the file is not UTF-8 text")]
    missing = tmp_path / "missing.yaml"
    assert where(check.check_file(missing)) == [
        (None, None, None, None, "CV401", "cannot read the file: No such file or directory")]


@pytest.mark.parametrize("text, expected", [
    ("corvane: ~\n", True),
    ("# a comment\nother: 1\ncorvane:\n  readers_config: [\n", True),
    ("other: {corvane: 1}\n", False),
    ("- corvane\n", False),
    ("", False),
])
def test_is_manifest_text(text, expected):
    assert check.is_manifest_text(text) is expected
