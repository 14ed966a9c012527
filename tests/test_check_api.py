"""The check's Python API (corvane_config_tools): every problem of a manifest
in one run, each a finding with its code, severity and position, as a
controller, a test or an editor gets it."""

import dataclasses
import os
from pathlib import Path

import pytest

import corvane_config
import corvane_config_tools as check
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


# What a section's missing field says beyond the library's text, for a block
# of anchors at the top level.
TOP_LEVEL_NOTE = (" (every top-level key is read as a section like `corvane`: move shared anchors under a key that a "
                  "reader uses, or into the reader that uses them)")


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
        # The wrong indent ends the reader's mapping before the parser stops:
        # a lookup raises its first missing field, so the check reports them.
        readers("    r:\n      model_name: m\n     device: cpu\n"),
        [(16, 5, 16, 6, "CV102", "corvane.readers_config.r: missing field `device`"),
         (16, 5, 16, 6, "CV102", "corvane.readers_config.r: missing field `consumer_group`"),
         (18, 6, 18, 6, "CV001",
          "did not find expected key at line 18 column 6, while parsing a block mapping at line 16 column 5")],
        id="bad-indent-ends-the-mapping-before-the-syntax-error",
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
                                 (1, 1, 1, 6, "CV102", "other: missing field `server_config`" + TOP_LEVEL_NOTE),
                                 (1, 1, 1, 6, "CV102", "other: missing field `readers_config`" + TOP_LEVEL_NOTE)],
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


@pytest.mark.parametrize("selector, codes", [
    ("CV1", {"CV101", "CV102", "CV103"}),
    ("CV30", {"CV301", "CV302", "CV303", "CV304", "CV305", "CV306"}),
    ("CV2", {"CV201", "CV202", "CV203"}),
    ("CV", set(check.RULES)),
    ("ALL", set(check.RULES)),
    ("unknown-key", {"CV202"}),
])
def test_a_selector_names_a_code_a_name_the_first_characters_of_codes_or_all(selector, codes):
    assert check.Settings.of(select=[selector]).select == codes
    assert check.Settings.of(severity={selector: "error"}).severity == dict.fromkeys(codes, "error")


def test_a_suppression_comment_silences_its_codes_on_its_line_only():
    text = readers(GOOD_READER + "      notes: x  # corvane: ignore[CV202]\n      team: y\n"
                   "      tensor_paralel: 2  # corvane: ignore[unknown-key]\n      colour: z  # corvane: ignore[CV2]\n"
                   "      size: 1  # corvane: ignore[nothing]\n")
    assert [(f.line, f.code) for f in check.check_text(text)] == [(21, "CV202"), (22, "CV201"), (24, "CV202")]


@pytest.mark.parametrize("kwargs, message", [
    ({"select": ["CV999"]}, "no finding code is named 'CV999' (the codes: "),
    ({"select": ["C"]}, "no finding code is named 'C' (the codes: "),
    ({"ignore": ["cv1"]}, "no finding code is named 'cv1' (the codes: "),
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


@pytest.mark.parametrize("files, expected", [
    # In one directory the tool's own file comes before pyproject.toml's table.
    ({"corvane-config.toml": 'ignore = ["CV202"]', "pyproject.toml": '[tool.corvane-config]\nstrict = true'},
     [("CV201", "error")]),
    ({".corvane-config.toml": "strict = true", "corvane-config.toml": 'ignore = ["CV201"]'},
     [("CV201", "error"), ("CV202", "error")]),
    # The nearest directory's file wins, whatever its kind.
    ({"corvane-config.toml": 'ignore = ["CV202"]', "deploy/pyproject.toml": '[tool.corvane-config]\nstrict = true'},
     [("CV201", "error"), ("CV202", "error")]),
    ({"corvane-config.toml": 'ignore = ["CV202"]', "deploy/pyproject.toml": "[tool.other]\nx = 1"},
     [("CV201", "error")]),
    # Per-file ignores, by globs from the settings file's directory.
    ({"corvane-config.toml": 'per-file-ignores = { "deploy/*.yaml" = ["CV2"] }'}, []),
    ({"corvane-config.toml": 'per-file-ignores = { "m.yaml" = ["unknown-key"] }'}, [("CV201", "error")]),
    ({"corvane-config.toml": 'per-file-ignores = { "other/*.yaml" = ["CV2"] }'},
     [("CV201", "error"), ("CV202", "warning")]),
])
def test_the_nearest_settings_file_gives_the_settings(tmp_path, files, expected):
    for name, content in files.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(content + "\n", encoding="utf-8")
    manifest = tmp_path / "deploy" / "m.yaml"
    manifest.parent.mkdir(exist_ok=True)
    manifest.write_text(TYPO_AND_UNKNOWN, encoding="utf-8")
    assert [(f.code, f.severity) for f in check.check_file(manifest, check.load_settings(manifest))] == expected


def test_settings_from_a_file_named(tmp_path):
    (tmp_path / "pyproject.toml").write_text('[tool.corvane-config]\nstrict = true\n', encoding="utf-8")
    (tmp_path / "team.toml").write_text('ignore = ["CV202"]\n', encoding="utf-8")
    assert check.load_settings(tmp_path, config=tmp_path / "team.toml") == check.Settings(ignore=frozenset({"CV202"}))
    with pytest.raises(check.SettingsError, match="no settings there"):
        check.load_settings(tmp_path, config=tmp_path / "missing.toml")


@pytest.mark.parametrize("comment, expected", [
    ("# corvane: ignore-file", []),
    ("# corvane: ignore-file[CV202]", [(21, "CV201")]),
    ("# corvane: ignore-file[CV2]", []),
    ("# corvane: ignore-file[nothing-such]", [(21, "CV201"), (22, "CV202")]),
    # A line suppression on a line of its own silences that line alone.
    ("# corvane: ignore[CV201, CV202]", [(21, "CV201"), (22, "CV202")]),
])
def test_a_file_suppression_silences_its_codes_in_the_whole_file(comment, expected):
    text = comment + "\n" + TYPO_AND_UNKNOWN
    assert [(f.line, f.code) for f in check.check_text(text)] == expected


@pytest.mark.parametrize("table, message", [
    ('select = "CV201"', "select: expected a list of codes"),
    ('colour = true', "unknown setting 'colour' (the settings: select, ignore, severity, strict, per-file-ignores)"),
    ('per-file-ignores = ["CV202"]', 'per-file-ignores: expected a table of "glob" = [codes]'),
    ('per-file-ignores = { "*.yaml" = ["CV9"] }', "no finding code is named 'CV9'"),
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


# ---- what decoding meets is reported, once, and hides nothing --------------------


def library_errors(path):
    """The texts of what a lookup and an update of the manifest at `path` raise (None where one works)."""
    try:
        corvane_config.read_corvane_readers_config(str(path), "r0")
    except Exception as error:  # the module's errors are plain Exceptions
        lookup = str(error)
    else:
        lookup = None
    return lookup, update_error(path)


def missing(reader, line, *fields):
    return [(line, 5, line, 5 + len(reader), "CV102", f"corvane.readers_config.{reader}: missing field `{name}`")
            for name in fields]


@pytest.mark.parametrize("later, after", [
    ("    r1: *nope\n", [(17, 9, 17, 9, "CV001", "unknown anchor at line 17 column 9")]),
    ("    r1: [\n", [(17, 5, 17, 7, "CV101", "corvane.readers_config.r1: invalid type: sequence, expected struct "
                                         "ReaderConfig"),
                   (18, 1, 18, 1, "CV001", "did not find expected node content at line 18 column 1, while parsing "
                                           "a flow node")]),
    ("    x: {a: *nope}\n", [(17, 12, 17, 12, "CV001", "unknown anchor at line 17 column 12")]),
])
def test_an_empty_reader_before_a_later_error_is_reported_with_the_library_text(tmp_path, later, after):
    text = readers("    r0:\n" + later)
    path = tmp_path / "m.yaml"
    path.write_text(text)
    findings = check.check_text(text)
    assert where(findings) == missing("r0", 16, "model_name", "device", "consumer_group") + after
    raised = SERIALIZATION + "corvane.readers_config.r0: missing field `model_name` at line 16 column 8"
    assert library_errors(path) == (raised, raised)
    assert findings[0].library_text == raised


@pytest.mark.parametrize("text", [
    # An update-form server section that lacks settings, then a syntax error
    # on the line after it.
    pytest.param("corvane:\n  server_config:\n    echo: true\n  readers_config: *nope\n", id="server-then-anchor"),
    # A setting the lookup refuses, beside settings the update misses.
    pytest.param("corvane:\n  server_config:\n    port: !!null 3000\n  readers_config: {}\n",
                 id="lookup-and-update-differ"),
    # The same, before a syntax error in the server section.
    pytest.param("corvane:\n  server_config:\n    echo: !!null\n    port: [\n", id="lookup-differs-before-the-stop"),
    # A section or server section that is no mapping: the two forms name
    # their own records.
    pytest.param("corvane: ~\n", id="section-no-mapping"),
    pytest.param("corvane:\n  server_config: [1]\n  readers_config: {}\n", id="server-no-mapping"),
    # A merge key that would have given the missing fields: the merge key's
    # finding carries the text.
    pytest.param(readers("    base: &b {model_name: b, device: cuda, consumer_group: g}\n    r0:\n      <<: *b\n"
                         "      model_name: m\n"), id="merge-key"),
])
def test_what_a_lookup_or_an_update_raises_is_a_library_text_of_the_check(tmp_path, text):
    path = tmp_path / "m.yaml"
    path.write_text(text)
    texts = {f.library_text for f in check.check_text(text)}
    lookup, update = library_errors(path)
    assert lookup.startswith(SERIALIZATION) and update.startswith(SERIALIZATION)
    assert {lookup, update} <= texts


@pytest.mark.parametrize("body, line, column", [
    ("    r0: {model_name: m, device: cpu, consumer_group: g, colour: *nope}\n", 16, 65),
    ("    r0:\n      model_name: m\n      device: cpu\n      consumer_group: g\n      colour: *nope\n", 20, 15),
    ("    r0: {model_name: m, device: cpu, consumer_group: g}\n    r1: {model_name: m, colour: *nope}\n", 17, 33),
    ("    r0:\n      model_name: m\n      colour: *nope\n      device: cpu\n", 18, 15),
])
def test_an_unknown_anchor_in_a_reader_is_one_finding(body, line, column):
    assert where(check.check_text(readers(body))) == [
        (line, column, line, column, "CV001", f"unknown anchor at line {line} column {column}")]


DEVICE_RULE = "device must be either 'cpu' or 'cuda' for local models, or 'api' for api-based models"
OVER_DEVICES = "If providing cuda_visible_devices, tensor_parallel cannot be larger than the number of devices provided"
ODD = "tensor_parallel must be 1 or even, if specified."
DEVICE_LIST = "cuda_visible_devices must be a comma separated string of integers like '0,1'"


@pytest.mark.parametrize("body, expected", [
    pytest.param(
        "    r0:\n      model_name: m\n      device: gpu\n      consumer_group: g\n      tensor_parallel: 3\n"
        "      max_batch_size: -1\n      cuda_visible_devices: \"0, 1\"\n",
        [(18, 15, 18, 18, "CV301", DEVICE_RULE),
         (20, 24, 20, 25, "CV303", OVER_DEVICES),
         (20, 24, 20, 25, "CV304", ODD),
         (21, 23, 21, 25, "CV101", "corvane.readers_config.r0.max_batch_size: invalid type: integer `-1`, expected u64"),
         (22, 29, 22, 35, "CV305", DEVICE_LIST)],
        id="every-rule-beside-a-wrong-value"),
    pytest.param(
        "    r0:\n      model_name: m\n      device: [cpu]\n      consumer_group: g\n      tensor_parallel: 3\n",
        [(18, 7, 18, 13, "CV101", "corvane.readers_config.r0.device: invalid type: sequence, expected a string"),
         (20, 24, 20, 25, "CV304", ODD)],
        id="no-rule-that-reads-the-failed-device"),
    pytest.param(
        "    r0:\n      model_name: m\n      consumer_group: g\n      tensor_parallel: 3\n",
        missing("r0", 16, "device") + [(19, 24, 19, 25, "CV304", ODD)],
        id="no-rule-that-reads-the-missing-device"),
    pytest.param(
        "    r0:\n      model_name: m\n      device: gpu\n      consumer_group: g\n      tensor_parallel: x\n"
        "      cuda_visible_devices: ''\n",
        [(18, 15, 18, 18, "CV301", DEVICE_RULE),
         (20, 24, 20, 25, "CV101", 'corvane.readers_config.r0.tensor_parallel: invalid type: string "x", expected u32'),
         (21, 29, 21, 31, "CV305", DEVICE_LIST)],
        id="no-rule-that-reads-the-failed-tensor-parallel"),
    pytest.param(
        "    r0:\n      model_name: m\n      device: cpu\n      device: gpu\n      consumer_group: g\n"
        "      tensor_parallel: 0\n",
        [(19, 7, 19, 13, "CV103", "corvane.readers_config.r0: duplicate field `device`"),
         (21, 24, 21, 25, "CV304", "tensor_parallel must be at least 1, if specified.")],
        id="no-rule-that-reads-a-field-written-twice"),
])
def test_a_wrong_value_hides_no_other_finding_of_its_reader(body, expected):
    findings = check.check_text(readers(body))
    assert where(findings) == expected
    # No lookup returns such a reader, so validate() raises nothing to quote.
    assert [f.library_text for f in findings if f.code.startswith("CV3")] == [None] * sum(
        f.code.startswith("CV3") for f in findings)


def test_the_example_with_problems_shows_every_problem_of_a_reader_in_one_run():
    example = Path(__file__).parent.parent / "examples" / "manifest-with-problems.yaml"
    findings = [f for f in check.check_file(example) if f.reader == "embedder"]
    assert [(f.line, f.code, f.message) for f in findings] == [
        (32, "CV302", "tensor_parallel is not supported on cpu"),
        (33, "CV101", "corvane.readers_config.embedder.disable_static: invalid type: boolean `true`, expected u32"),
    ]


@pytest.mark.parametrize("body, expected", [
    pytest.param('    r0:\n      model_name: ""\n      device: cpu\n      consumer_group: g\n',
                 [(17, 19, 17, 21, "CV306", "warning")], id="quoted"),
    pytest.param("    r0:\n      model_name:\n      device: cpu\n      consumer_group: g\n",
                 [(17, 18, 17, 18, "CV306", "warning")], id="nothing-after-the-colon"),
    pytest.param("    r0: {model_name: '', device: gpu, consumer_group: g}\n",
                 [(16, 22, 16, 24, "CV306", "warning"), (16, 34, 16, 37, "CV301", "error")], id="beside-a-rule"),
    pytest.param("    r0: {model_name: [], device: cpu, consumer_group: g}\n",
                 [(16, 10, 16, 20, "CV101", "error")], id="a-failed-model-name-is-not-judged"),
])
def test_an_empty_model_name_is_a_warning_of_its_own(body, expected):
    findings = check.check_text(readers(body))
    assert [(f.line, f.column, f.end_line, f.end_column, f.code, f.severity) for f in findings] == expected
    for finding in findings:
        if finding.code == "CV306":
            assert (finding.message, finding.library_text, finding.rule.name) == (
                "model_name cannot be empty", "model_name cannot be empty", "empty-model-name")
            assert finding.field_path == ("corvane", "readers_config", "r0", "model_name")


@pytest.mark.parametrize("text, expected", [
    pytest.param("corvane:\n  server_config: &s {echo: yes}\n  readers_config: {}\n"
                 "corvane:\n  server_config: *s\n  readers_config: {}\n",
                 [(2, 28, "CV101", 'corvane.server_config.echo: invalid type: string "yes", expected a boolean'),
                  (4, 1, "CV103", "duplicate key `corvane`, which replaces the one on line 1")],
                 id="a-server-setting"),
    pytest.param("corvane:\n  server_config: {}\n  readers_config: &readers\n    r1: {model_name: m, device: cpu}\n"
                 "    r1: {model_name: m, device: cpu}\ncorvane:\n  server_config: {}\n  readers_config: *readers\n",
                 [(5, 5, "CV103", "corvane.readers_config: duplicate key `r1`, which replaces the one on line 4"),
                  (6, 1, "CV103", "duplicate key `corvane`, which replaces the one on line 1")],
                 id="a-reader-id-written-twice"),
])
def test_what_two_sections_share_through_an_alias_is_one_finding(text, expected):
    assert [(f.line, f.column, f.code, f.message) for f in check.check_text(text) if f.code != "CV102"] == expected


def test_every_finding_of_the_core_has_a_code_and_the_codes_say_what_the_tables_hold():
    from corvane_config_tools import _tools as tools

    rows = tools.finding_codes
    # An unknown key is CV201 or CV202 by its closeness to a field; a
    # validation finding takes its rule's code.
    assert {row["kind"] for row in rows if row["kind"]} == set(tools.finding_kinds) - {"unknown_key", "validation"}
    assert sorted(row["rule"] for row in rows if row["rule"]) == sorted(tools.validation_rules)
    assert [row["code"] for row in rows] == sorted(row["code"] for row in rows)
    fields = {field["name"] for field in tools.reader_fields}
    assert all(set(row["fields"]) <= fields for row in rows)
    required = ", ".join(field["name"] for field in tools.reader_fields if field["required"])
    assert check.RULES["CV102"].help.endswith(f"every reader needs {required}.")
    assert f"`{tools.manifest_key}`" in check.RULES["CV002"].summary
    assert f"`{tools.manifest_key}`" in check.RULES["CV403"].summary


@pytest.mark.parametrize("text, starts", [
    ("", [0]),
    ("a: 1", [0]),
    ("a\nb\n", [0, 2, 4]),
    ("a\r\nb\rc\x85d\u2028e\u2029f", [0, 3, 5, 7, 9, 11]),
    ("\ufeffé\nü", [0, 3]),
])
def test_lines_are_counted_as_yaml_counts_them(text, starts):
    # One index of lines, in the core, for the findings' lines, the edits'
    # bytes and the language server's offsets.
    from corvane_config_tools import _tools as tools

    assert tools.line_starts(text) == starts


def test_a_finding_after_unicode_line_breaks_is_on_the_parsers_line():
    text = "corvane:\x85  readers_config:\u2028    r: {model_name: m, device: gpu}\n"
    [finding] = [f for f in check.check_text(text) if f.code == "CV301"]
    assert (finding.line, finding.column) == (3, 32)
