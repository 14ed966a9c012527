"""`corvane-config lsp` driven end to end by pytest-lsp's client, as an editor
drives it: the installed command, over standard input and output."""

import asyncio
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
import pytest_lsp
from lsprotocol import types as lsp
from children import UNDER_ASAN
from manifests import SERVER_CONFIG
from pytest_lsp import ClientServerConfig, LanguageClient, client_capabilities
from pytest_lsp.client import DEFAULT_CLIENT_FEATURES, register_lsp_features
from pytest_lsp.client import default_converter

from corvane_config_tools import check_text

pytestmark = [
    pytest.mark.asyncio(loop_scope="function"),
    # Each test starts a language server; under ASan a start costs some
    # fifteen seconds, and the check it runs is covered in process there.
    pytest.mark.skipif(UNDER_ASAN, reason="a server process per test, too slow under ASan"),
]

SCRIPT = Path(sys.executable).parent / "corvane-config"
# Every wait on the server ends; a failing server fails the test, never hangs it.
TIMEOUT = 30


def _client():
    client = LanguageClient(converter_factory=default_converter)
    client.published = []

    def published(client: LanguageClient, params: lsp.PublishDiagnosticsParams):
        client.diagnostics[params.uri] = params.diagnostics
        client.published.append(params)

    register_lsp_features(client, {**DEFAULT_CLIENT_FEATURES, lsp.TEXT_DOCUMENT_PUBLISH_DIAGNOSTICS: published})
    return client


@pytest_lsp.fixture(config=ClientServerConfig(server_command=[str(SCRIPT), "lsp"], client_factory=_client))
async def client(lsp_client: LanguageClient, tmp_path):
    await asyncio.wait_for(lsp_client.initialize_session(lsp.InitializeParams(
        capabilities=client_capabilities("visual-studio-code"),
        root_uri=tmp_path.as_uri(),
    )), TIMEOUT)
    yield
    await asyncio.wait_for(lsp_client.shutdown_session(), TIMEOUT)


MANIFEST = "corvane:\n" + SERVER_CONFIG + """\
  readers_config:
    reader1:
      model_name: my-model
      device: cuda
      consumer_group: primary
      tensor_paralel: 2
    embedder:
      model_name: small-embedder
      device: cpu
      consumer_group: embeddings
"""
# The line of `tensor_paralel` (0-based, as LSP counts).
TYPO_LINE = 19


class Document:
    """A document the client has open, with the text the editor holds."""

    def __init__(self, client, path, text):
        self.client, self.uri, self.text, self.version = client, path.as_uri(), text, 1
        client.text_document_did_open(lsp.DidOpenTextDocumentParams(lsp.TextDocumentItem(
            uri=self.uri, language_id="yaml", version=self.version, text=text)))

    def change(self, text):
        self.text = text
        self.version += 1
        self.client.text_document_did_change(lsp.DidChangeTextDocumentParams(
            lsp.VersionedTextDocumentIdentifier(uri=self.uri, version=self.version),
            [lsp.TextDocumentContentChangeWholeDocument(text)]))

    async def diagnostics(self):
        """The diagnostics published for the current version."""

        async def published():
            while True:
                for params in self.client.published:
                    if params.uri == self.uri and params.version == self.version:
                        return list(params.diagnostics)
                await asyncio.sleep(0.01)

        return await asyncio.wait_for(published(), TIMEOUT)

    def identifier(self):
        return lsp.TextDocumentIdentifier(self.uri)

    def at(self, line, word, after=0):
        """The position `after` characters into the first `word` on `line`."""
        return lsp.Position(line, self.text.splitlines()[line].index(word) + after)

    async def request(self, method, params):
        return await asyncio.wait_for(getattr(self.client, method)(params), TIMEOUT)


@pytest.fixture
def open_document(client, tmp_path):
    def open_(text, name="manifest.yaml"):
        return Document(client, tmp_path / name, text)

    return open_


def summary(diagnostics):
    return [(d.range.start.line, d.range.start.character, d.range.end.line, d.range.end.character,
             d.severity, d.code, d.source, d.message) for d in diagnostics]


def apply(text, edits):
    """The text with the edits made (positions of ASCII text: characters)."""
    lines = text.splitlines(keepends=True)

    def offset(position):
        return sum(len(line) for line in lines[:position.line]) + position.character

    for edit in sorted(edits, key=lambda e: (e.range.start.line, e.range.start.character), reverse=True):
        text = text[:offset(edit.range.start)] + edit.new_text + text[offset(edit.range.end):]
    return text


# ---- diagnostics ---------------------------------------------------------------


async def test_diagnostics_on_open_are_the_checks_findings(open_document):
    document = open_document(MANIFEST)
    assert summary(await document.diagnostics()) == [
        (TYPO_LINE, 6, TYPO_LINE, 20, lsp.DiagnosticSeverity.Error, "CV201", "corvane-config",
         "unknown key 'tensor_paralel' in reader 'reader1': did you mean 'tensor_parallel'?"),
    ]


async def test_a_change_that_fixes_a_finding_clears_it(open_document):
    document = open_document(MANIFEST)
    assert [d.code for d in await document.diagnostics()] == ["CV201"]
    document.change(MANIFEST.replace("tensor_paralel: 2", "tensor_parallel: 2\n      cuda_visible_devices: '0,1'"))
    assert await document.diagnostics() == []
    document.change(MANIFEST.replace("device: cpu", "device: gpu"))
    assert [(d.code, d.severity) for d in await document.diagnostics()] == [
        ("CV201", lsp.DiagnosticSeverity.Error), ("CV301", lsp.DiagnosticSeverity.Error)]


@pytest.mark.parametrize("text", [
    "name: not a manifest\nitems: [1, 2\n",
    "key: value\nnested:\n  tensor_paralel: 2\n",
    "",
])
async def test_a_yaml_file_that_is_no_manifest_gets_nothing(open_document, text):
    document = open_document(text, "other.yaml")
    assert await document.diagnostics() == []
    position = lsp.Position(0, 1)
    assert await document.request("text_document_hover_async", lsp.HoverParams(document.identifier(), position)) \
        is None
    assert await document.request("text_document_completion_async",
                                  lsp.CompletionParams(document.identifier(), position)) is None
    assert await document.request("text_document_document_symbol_async",
                                  lsp.DocumentSymbolParams(document.identifier())) is None


async def test_a_manifest_that_becomes_another_yaml_file_is_cleared(open_document):
    document = open_document(MANIFEST)
    assert await document.diagnostics() != []
    document.change(MANIFEST.replace("corvane:", "deployment:"))
    assert await document.diagnostics() == []


async def test_the_severities_and_codes_are_the_checks(open_document):
    text = MANIFEST.replace("tensor_paralel: 2", "colour: red") + "unrelated: 1\n"
    document = open_document(text)
    diagnostics = await document.diagnostics()
    findings = check_text(text, "manifest.yaml")
    assert [(d.code, d.message, d.severity, d.range.start.line + 1) for d in diagnostics] == [
        (f.code, f.message, lsp.DiagnosticSeverity.Error if f.severity == "error" else lsp.DiagnosticSeverity.Warning,
         f.line) for f in findings]
    assert {d.severity for d in diagnostics} == {lsp.DiagnosticSeverity.Error, lsp.DiagnosticSeverity.Warning}


# A finding about a value stands at the value.
@pytest.mark.parametrize("fields, code, line, start, end", [
    ("      device: gpu\n", "CV301", 18, 14, 17),
    ("      device: cuda\n      max_batch_size: many\n", "CV101", 19, 22, 26),
    ("      device: cuda\n      tensor_parallel: 3\n", "CV304", 19, 23, 24),
])
async def test_a_finding_about_a_value_is_ranged_at_the_value(open_document, fields, code, line, start, end):
    document = open_document("corvane:\n" + SERVER_CONFIG + "  readers_config:\n    r:\n      model_name: m\n"
                             "      consumer_group: g\n" + fields)
    assert [(d.code, d.range) for d in await document.diagnostics()] == [
        (code, lsp.Range(lsp.Position(line, start), lsp.Position(line, end)))]


# Characters outside the Basic Multilingual Plane take two UTF-16 code units;
# the check's columns count code points, and none for a byte-order mark.
FLOW_READER = "    r: {{{}device: cuda, consumer_group: g, colour: red}}\n"


@pytest.mark.parametrize("text, line, character", [
    ("corvane:\n" + SERVER_CONFIG + "  readers_config:\n" + FLOW_READER.format('model_name: "\U0001f600\u00e9", '),
     15, 60),
    ("corvane:\n" + SERVER_CONFIG + "  readers_config:\n" + FLOW_READER.format('model_name: "ab", '), 15, 59),
    ('\ufeffcorvane: {server_config: {}, readers_config: {r: {model_name: "\U0001f600", device: cpu, '
     "consumer_group: g, colour: red}}}\n", 0, 101),
])
async def test_ranges_count_utf16_code_units(open_document, text, line, character):
    document = open_document(text)
    (diagnostic,) = [d for d in await document.diagnostics() if d.code == "CV202"]
    assert (diagnostic.range.start, diagnostic.range.end) == (lsp.Position(line, character),
                                                              lsp.Position(line, character + len("colour")))


@pytest.mark.parametrize("separator", ["\u2028", "\u2029", "\x85"])
async def test_lines_are_lsps_whatever_else_breaks_a_line(open_document, separator):
    # LSP's lines end at CR and LF alone; str.splitlines (and so a document
    # whose lines it splits) ends them at these three too, and so does YAML.
    text = "corvane:\n" + SERVER_CONFIG + "  readers_config:\n" + FLOW_READER.format(f'model_name: "a{separator}b", ')
    document = open_document(text)
    (diagnostic,) = [d for d in await document.diagnostics() if d.code == "CV202"]
    assert diagnostic.range.start == lsp.Position(15, 60)


@pytest.mark.parametrize("pyproject, suppression, codes", [
    (None, "", ["CV202"]),
    ('[tool.corvane-config]\nignore = ["unknown-key"]\n', "", []),
    ('[tool.corvane-config]\nseverity = { CV202 = "error" }\n', "", ["CV202 error"]),
    (None, "  # corvane: ignore[CV202]", []),
    (None, "  # corvane: ignore[CV201]", ["CV202"]),
])
async def test_pyproject_settings_and_inline_suppressions(open_document, tmp_path, pyproject, suppression, codes):
    if pyproject is not None:
        (tmp_path / "pyproject.toml").write_text(pyproject)
    (tmp_path / "deploy").mkdir()
    document = open_document(MANIFEST.replace("tensor_paralel: 2", "colour: red" + suppression),
                             "deploy/manifest.yaml")
    expected = [code if " " in code else code + " warning" for code in codes]
    severities = {lsp.DiagnosticSeverity.Error: "error", lsp.DiagnosticSeverity.Warning: "warning"}
    assert [f"{d.code} {severities[d.severity]}" for d in await document.diagnostics()] == expected


async def test_typing_fast_coalesces_the_checks(open_document):
    # 1,000 readers: each check takes long enough for many changes to arrive
    # while it runs, and only the newest text is checked next.
    readers = "".join(f"    reader{i}:\n      model_name: m\n      device: cpu\n      consumer_group: g\n"
                      for i in range(1000))
    text = "corvane:\n" + SERVER_CONFIG + "  readers_config:\n" + readers
    document = open_document(text)
    await document.diagnostics()
    opened = len(document.client.published)
    changes = 60
    for number in range(changes):
        document.change(text + f"    typed:\n      model_name: m\n      device: cpu\n      consumer_group: g\n"
                               f"      tensor_paralel{number % 2}: 1\n")
    diagnostics = await document.diagnostics()
    assert [d.code for d in diagnostics] == ["CV201"]
    versions = [params.version for params in document.client.published[opened:]]
    assert versions == sorted(versions) and versions[-1] == document.version
    assert len(versions) < changes


# ---- hover -----------------------------------------------------------------------


@pytest.mark.parametrize("line, word, expected", [
    (19, "tensor_paralel", None),
    (18, "consumer_group", "**consumer_group**\n\nThe consumer group the reader takes its requests in.\n\n"
                           "Type: text.\n\nRequired."),
    (17, "device", "**device**\n\nWhere the model runs: cpu or cuda for a local model, api for a model served "
                   "through an API.\n\nType: text: cpu, cuda, api.\n\nRequired.\n\nRules:\n"
                   "- `CV301` device: A reader's device is not cpu, cuda or api."),
    (3, "port", "**port**\n\nThe port of the serving API.\n\nType: integer (u16), 0 to 65535.\n\n"
                "Optional for a lookup, required for an update."),
    (2, "echo", "**echo**\n\nWhether the server echoes what it receives.\n\nType: boolean (true or false).\n\n"
                "Optional for a lookup, required for an update."),
    (14, "readers_config", "**readers_config**\n\nThe readers, by reader id.\n\nRequired."),
    (15, "reader1", "**reader1**: a reader id.\n\nThe readers, by reader id."),
])
async def test_hover_on_a_key(open_document, line, word, expected):
    document = open_document(MANIFEST)
    hover = await document.request("text_document_hover_async",
                                   lsp.HoverParams(document.identifier(), document.at(line, word, 2)))
    if expected is None:
        assert hover is None
        return
    assert hover.contents.value == expected
    assert hover.range == lsp.Range(document.at(line, word), document.at(line, word, len(word)))


async def test_hover_names_the_rules_a_field_takes_part_in(open_document):
    text = MANIFEST.replace("tensor_paralel: 2", "tensor_parallel: 2\n      cuda_visible_devices: '0,1'")
    document = open_document(text)
    hovers = {}
    for line, word in ((19, "tensor_parallel"), (20, "cuda_visible_devices"), (16, "model_name")):
        hover = await document.request("text_document_hover_async",
                                       lsp.HoverParams(document.identifier(), document.at(line, word, 1)))
        hovers[word] = [row.split("`")[1] for row in hover.contents.value.splitlines() if row.startswith("- `")]
    assert hovers == {"tensor_parallel": ["CV302", "CV303", "CV304"], "cuda_visible_devices": ["CV303", "CV305"],
                      "model_name": ["CV306"]}


async def test_hover_on_a_value_says_nothing(open_document):
    document = open_document(MANIFEST)
    assert await document.request("text_document_hover_async",
                                  lsp.HoverParams(document.identifier(), document.at(16, "my-model", 1))) is None


# ---- completion ---------------------------------------------------------------------

READER_FIELDS = ["model_name", "device", "consumer_group", "redis_host", "internal_gateway_ip", "access_token",
                 "log_level", "backend", "cuda_visible_devices", "max_batch_size", "batch_duration_millis",
                 "tensor_parallel", "quant_type", "max_sequence_length", "nvlink_unavailable", "disable_static",
                 "disable_cuda_graph", "cuda_graph_cache_capacity", "disable_paged_attention", "page_cache_size"]
SERVER_SETTINGS = ["echo", "port", "enable_metrics", "heartbeat_check_interval", "management_port", "vertex_port",
                   "openai_port", "snowflake_port", "internal_port", "repository_path", "body_size_limit_bytes",
                   "allow_remote_images"]


@pytest.mark.parametrize("text, typed, labels", [
    # A key of a reader: the fields it does not have yet, whatever is typed.
    (MANIFEST, "      tens", [f for f in READER_FIELDS if f not in ("model_name", "device", "consumer_group")]),
    (MANIFEST, "      ", [f for f in READER_FIELDS if f not in ("model_name", "device", "consumer_group")]),
    ("corvane:\n  server_config:\n    echo: true\n    port: 1\n", "    ", SERVER_SETTINGS[2:]),
    ("corvane:\n  server_config:\n    echo: true\n", "  ", ["readers_config"]),
    ("corvane:\n  readers_config:\n    r:\n      model_name: m\n", "  ", ["server_config"]),
    # Closed values.
    (MANIFEST, "      device: ", ["cpu", "cuda", "api"]),
    (MANIFEST, "      device: cu", ["cpu", "cuda", "api"]),
    (MANIFEST, "      disable_static: ", ["0", "1"]),
    (MANIFEST, "      max_batch_size: ", []),
    ("corvane:\n  server_config:\n    port: 1\n", "    echo: ", ["true", "false"]),
    # A reader id is the user's to choose.
    ("corvane:\n  readers_config:\n    r:\n      model_name: m\n", "    ", []),
])
async def test_completion(open_document, text, typed, labels):
    # The typed line goes after the text's last line, at the end of the file
    # or, for the manifest, at the end of reader1.
    if text is MANIFEST:
        lines = text.splitlines(keepends=True)
        text = "".join(lines[:TYPO_LINE + 1]) + typed + "\n" + "".join(lines[TYPO_LINE + 1:])
        line = TYPO_LINE + 1
    else:
        line = text.count("\n")
        text += typed
    document = open_document(text)
    result = await document.request("text_document_completion_async",
                                    lsp.CompletionParams(document.identifier(), lsp.Position(line, len(typed))))
    assert [item.label for item in result.items] == labels
    word = typed.rsplit(" ", 1)[-1]
    for item in result.items:
        assert item.text_edit.range == lsp.Range(lsp.Position(line, len(typed) - len(word)),
                                                 lsp.Position(line, len(typed)))


# The context of the cursor is the core's reading of the text with the line
# being typed left empty: keys below the cursor count, a key's value or a
# flow mapping is no place for a key.
@pytest.mark.parametrize("text, line, character, labels", [
    ("corvane:\n  readers_config:\n    r:\n      model_name: m\n      \n      device: cpu\n"
     "      consumer_group: g\n", 4, 6, READER_FIELDS[3:]),
    ("corvane:\n  readers_config:\n    r:\n      model_name: m\n      dev\n      device: cpu\n", 4, 9,
     [f for f in READER_FIELDS if f not in ("model_name", "device")]),
    ("corvane:\n  readers_config:\n    r: {model_name: m}\n      \n", 3, 6, []),
    # Broken below the cursor: what the parser read before the break holds.
    ("corvane:\n  server_config:\n    echo: true\n    \n    port: 'open\n", 3, 4, SERVER_SETTINGS[1:]),
])
async def test_completion_reads_the_context_with_the_core(open_document, text, line, character, labels):
    document = open_document(text)
    result = await document.request("text_document_completion_async",
                                    lsp.CompletionParams(document.identifier(), lsp.Position(line, character)))
    assert [item.label for item in result.items] == labels


async def test_completing_a_key_writes_the_key_and_its_colon(open_document):
    document = open_document("corvane:\n  server_config:\n    po")
    result = await document.request("text_document_completion_async",
                                    lsp.CompletionParams(document.identifier(), lsp.Position(2, 6)))
    port = next(item for item in result.items if item.label == "port")
    assert (port.text_edit.new_text, port.detail, port.documentation.value) == (
        "port: ", "integer (u16), 0 to 65535", "The port of the serving API.")


# ---- code actions -------------------------------------------------------------------


async def quick_fixes(document, line):
    diagnostics = await document.diagnostics()
    actions = await document.request("text_document_code_action_async", lsp.CodeActionParams(
        document.identifier(), lsp.Range(lsp.Position(line, 0), lsp.Position(line, 0)),
        lsp.CodeActionContext([d for d in diagnostics if d.range.start.line == line])))
    return list(actions)


BLOCK_READER = "corvane:\n  readers_config:\n    r:\n      model_name: m\n      device: cpu\n"


@pytest.mark.parametrize("text, line, title, fixed", [
    (MANIFEST, TYPO_LINE, "Rename 'tensor_paralel' to 'tensor_parallel'",
     MANIFEST.replace("tensor_paralel", "tensor_parallel")),
    (BLOCK_READER + "      colour: red  # a comment\n      consumer_group: g\n", 5, "Remove the unknown key 'colour'",
     BLOCK_READER + "      consumer_group: g\n"),
    (BLOCK_READER + "      extra:\n        a: 1\n        b: [1,\n          2]\n\n      consumer_group: g\n", 5,
     "Remove the unknown key 'extra'", BLOCK_READER + "\n      consumer_group: g\n"),
    ("corvane:\n  readers_config:\n    r: {model_name: m, colour: red, device: cpu, consumer_group: g}\n", 2,
     "Remove the unknown key 'colour'",
     "corvane:\n  readers_config:\n    r: {model_name: m, device: cpu, consumer_group: g}\n"),
    ("corvane:\n  readers_config:\n    r: {model_name: m, device: cpu, consumer_group: g, colour: red}\n", 2,
     "Remove the unknown key 'colour'",
     "corvane:\n  readers_config:\n    r: {model_name: m, device: cpu, consumer_group: g}\n"),
    ("corvane:\n  server_config:\n    echo: true\n    prot: 1\n", 3, "Rename 'prot' to 'port'",
     "corvane:\n  server_config:\n    echo: true\n    port: 1\n"),
])
async def test_quick_fix_makes_the_finding_go(open_document, text, line, title, fixed):
    document = open_document(text)
    actions = await quick_fixes(document, line)
    assert [action.title for action in actions] == [title]
    (action,) = actions
    assert action.kind == lsp.CodeActionKind.QuickFix
    (edits,) = action.edit.changes.values()
    new_text = apply(text, edits)
    assert new_text == fixed
    code = action.diagnostics[0].code
    document.change(new_text)
    assert code not in [d.code for d in await document.diagnostics()]


async def test_no_rename_is_offered_that_would_write_a_field_twice(open_document):
    # Renamed, `devce` would be a second `device`: a duplicate field, which
    # decoding refuses (CV103), in place of a misspelled key.
    text = "corvane:\n  readers_config:\n    r: {model_name: m, device: cpu, consumer_group: g, devce: cpu}\n"
    document = open_document(text)
    assert [action.title for action in await quick_fixes(document, 2)] == []
    renamed = text.replace("devce", "device")
    assert "CV103" in [f.code for f in check_text(renamed)]


MISSING = "corvane:\n  readers_config:\n    r:\n      device: cpu\n    s: {model_name: m}\n"


# The fix never writes a text the edits or the check refuse: model_name gets
# the reader's id (quoted where it must be), the device one that breaks no
# rule. Texts are quoted as the edits quote them: as the manifest mostly does
# (double quotes where a key has them), in single quotes where it has no quotes.
@pytest.mark.parametrize("text, line, title, fixed", [
    (MISSING, 2, "Add the missing fields of reader 'r': model_name, consumer_group",
     MISSING.replace("device: cpu\n", "device: cpu\n      model_name: r\n      consumer_group: ''\n")),
    (MISSING, 4, "Add the missing fields of reader 's': device, consumer_group",
     MISSING.replace("{model_name: m}", "{model_name: m, device: cuda, consumer_group: ''}")),
    (MISSING.replace("    r:", "    \"it's r\":"), 2, "Add the missing fields of reader 'it's r': model_name, "
     "consumer_group", MISSING.replace("    r:\n      device: cpu\n",
                                       "    \"it's r\":\n      device: cpu\n      model_name: it's r\n"
                                       '      consumer_group: ""\n')),
    (MISSING.replace("    r:", "    'true':"), 2, "Add the missing fields of reader 'true': model_name, consumer_group",
     MISSING.replace("    r:\n      device: cpu\n",
                     "    'true':\n      device: cpu\n      model_name: 'true'\n      consumer_group: ''\n")),
    (MISSING.replace("    r:", "    '42':"), 2, "Add the missing fields of reader '42': model_name, consumer_group",
     MISSING.replace("    r:\n      device: cpu\n",
                     "    '42':\n      device: cpu\n      model_name: '42'\n      consumer_group: ''\n")),
    (MISSING.replace("    r:", '    "a\\tb":'), 2, "Add the missing fields of reader 'a\tb': model_name, consumer_group",
     MISSING.replace("    r:\n      device: cpu\n",
                     '    "a\\tb":\n      device: cpu\n      model_name: "a\\tb"\n      consumer_group: ""\n')),
    (MISSING.replace("    r:", "    '':"), 2, "Add the missing fields of reader '': model_name, consumer_group",
     MISSING.replace("    r:\n      device: cpu\n",
                     "    '':\n      device: cpu\n      model_name: model\n      consumer_group: ''\n")),
])
async def test_quick_fix_adds_the_missing_fields_of_a_reader(open_document, text, line, title, fixed):
    document = open_document(text)
    actions = await quick_fixes(document, line)
    assert [action.title for action in actions] == [title]
    (action,) = actions
    reader = title.split("'")[1]
    assert {d.code for d in action.diagnostics} == {"CV102"}
    assert len(action.diagnostics) == 2
    (edits,) = action.edit.changes.values()
    assert apply(text, edits) == fixed
    document.change(fixed)
    assert [d.message for d in await document.diagnostics()
            if d.code == "CV102" and d.message.startswith(f"corvane.readers_config.{reader}:")] == []
    # Nothing the fix wrote is refused: no value of the wrong type, no empty
    # model_name, no broken rule.
    assert [d.code for d in await document.diagnostics() if d.code == "CV101" or d.code.startswith("CV3")] == []


async def test_no_quick_fix_where_there_is_no_finding(open_document):
    document = open_document(MANIFEST)
    assert await quick_fixes(document, 16) == []


# ---- symbols and definitions ---------------------------------------------------------


def outline(symbols):
    return [(s.name, s.detail, s.kind, s.selection_range.start.line, outline(s.children or [])) for s in symbols]


async def test_document_symbols_are_the_server_section_and_the_readers(open_document):
    document = open_document(MANIFEST + "    hosted: {model_name: gpt, device: api, consumer_group: g}\n")
    symbols = await document.request("text_document_document_symbol_async",
                                     lsp.DocumentSymbolParams(document.identifier()))
    assert outline(symbols) == [
        ("corvane", "manifest section", lsp.SymbolKind.Module, 0, [
            ("server_config", "server section", lsp.SymbolKind.Object, 1, []),
            ("readers_config", "readers", lsp.SymbolKind.Namespace, 14, [
                ("reader1", "my-model · cuda", lsp.SymbolKind.Class, 15, []),
                ("embedder", "small-embedder · cpu", lsp.SymbolKind.Class, 20, []),
                ("hosted", "gpt · api", lsp.SymbolKind.Class, 24, []),
            ]),
        ]),
    ]
    reader1 = symbols[0].children[1].children[0]
    assert reader1.range == lsp.Range(lsp.Position(15, 4), lsp.Position(19, 23))


ANCHORED = """\
defaults:
  gpu: &gpu {device: cuda, tensor_parallel: 2}
  group: &group primary
corvane:
  readers_config:
    r:
      <<: *gpu
      model_name: m
      consumer_group: *group
"""


@pytest.mark.parametrize("line, word, target", [
    (6, "*gpu", lsp.Range(lsp.Position(1, 7), lsp.Position(1, 11))),
    (8, "*group", lsp.Range(lsp.Position(2, 9), lsp.Position(2, 15))),
    (7, "model_name", None),
])
async def test_go_to_definition_of_an_alias(open_document, line, word, target):
    document = open_document(ANCHORED)
    location = await document.request("text_document_definition_async", lsp.DefinitionParams(
        document.identifier(), document.at(line, word, 2)))
    if target is None:
        assert location is None
    else:
        assert (location.uri, location.range) == (document.uri, target)


# ---- the command ------------------------------------------------------------------------


@pytest.mark.parametrize("missing, needs", [
    (["pygls"], "pygls, which is not installed"),
    (["pygls", "lsprotocol"], "pygls and lsprotocol, which are not installed"),
])
async def test_without_pygls_the_command_says_what_to_install(missing, needs):
    # The packages as if they were not installed.
    code = (f"import sys; sys.modules.update(dict.fromkeys({missing!r})); from corvane_config_tools import cli; "
            "sys.exit(cli.main(['lsp']))")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=TIMEOUT)
    assert (result.returncode, result.stdout, result.stderr) == (
        2, "", f"corvane-config: `corvane-config lsp` needs {needs}: pip install 'corvane-config[lsp]'\n")


async def test_the_server_reads_the_text_with_the_module_alone():
    # No YAML library: PyYAML as if it were not installed.
    code = "import sys; sys.modules['yaml'] = None; import corvane_config_tools.lsp"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=TIMEOUT)
    assert (result.returncode, result.stderr) == (0, "")
