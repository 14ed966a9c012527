"""The server: the documents open, their analysis, and pygls's handlers."""

from __future__ import annotations

import asyncio
import logging
import os
from dataclasses import dataclass

from lsprotocol import types as lsp
from pygls import uris
from pygls.lsp.server import LanguageServer

from .. import _tools
from .. import check
from .actions import code_actions, diagnostic
from .document import MANIFEST_KEY, SOURCE, TextIndex, TreeNode, key_at_offset, parse_structure
from .features import completions, definition, document_symbols, hover_text

_log = logging.getLogger(__name__)

# ---- the server --------------------------------------------------------------


@dataclass(slots=True)
class Analysis:
    """What the server knows of one text of a document, from one reading of
    it by the core."""

    text: str
    index: TextIndex
    findings: list[check.Finding] | None = None
    _reading: tuple | None = None
    _root: TreeNode | None = None
    _parsed: bool = False

    def _read(self) -> tuple:
        """(manifest, the core's findings, its events), read when first asked for."""
        if self._reading is None:
            # Without the name anywhere, the reading can be spared.
            self._reading = _tools.read_document(self.text) if MANIFEST_KEY in self.text else (False, None, None)
        return self._reading

    @property
    def manifest(self) -> bool:
        return bool(self._read()[0])

    @property
    def raw_findings(self) -> list[dict]:
        return self._read()[1] or []

    @property
    def root(self) -> TreeNode | None:
        if not self._parsed:
            events = self._read()[2]
            self._root = parse_structure(self.index, _tools.document_events(events) if events is not None else None)
            self._parsed = True
        return self._root


def _settings_for(uri: str, server: CorvaneServer) -> check.Settings:
    path = uris.to_fs_path(uri) if uri.startswith("file:") else server.workspace.root_path
    if not path:
        return check.Settings()
    try:
        return check.load_settings(path)
    except check.SettingsError as error:
        message = str(error)
        if message not in server.settings_errors:
            server.settings_errors.add(message)
            server.window_show_message(lsp.ShowMessageParams(lsp.MessageType.Warning, f"{SOURCE}: {message}"))
        return check.Settings()


class CorvaneServer(LanguageServer):
    def __init__(self) -> None:
        # Whole texts: the server's lines are then the editor's, whatever
        # line breaks the text holds.
        super().__init__(SOURCE, _tools.version, text_document_sync_kind=lsp.TextDocumentSyncKind.Full)
        self.analyses: dict[str, Analysis] = {}
        self.settings_errors: set[str] = set()
        # The documents whose text changed since their last check, oldest
        # first; the worker checks the newest text of each, so that changes
        # made during a check cost one more check, not one each.
        self._dirty: dict[str, None] = {}
        self._wake: asyncio.Event | None = None
        self._worker: asyncio.Task | None = None

    def analysis(self, uri: str) -> Analysis | None:
        try:
            document = self.workspace.get_text_document(uri)
        except Exception:
            return None
        text = document.source
        known = self.analyses.get(uri)
        if known is not None and known.text == text:
            return known
        analysis = Analysis(text, TextIndex(text, self.workspace.position_encoding or "utf-16"))
        self.analyses[uri] = analysis
        return analysis

    def findings(self, uri: str, analysis: Analysis, settings: check.Settings | None = None) -> list[check.Finding]:
        """The findings of the analysis's text, checked now if they are not
        known yet; `settings` (those of the document's path by default) are
        looked up by the caller when it runs on another thread."""
        if analysis.findings is None:
            if not analysis.manifest:
                analysis.findings = []
            else:
                name = uris.to_fs_path(uri) if uri.startswith("file:") else uri
                analysis.findings = check.findings_of(name or uri, analysis.text, analysis.raw_findings,
                                                    settings or _settings_for(uri, self))
        return analysis.findings

    def changed(self, uri: str) -> None:
        self._dirty.pop(uri, None)
        self._dirty[uri] = None
        if self._worker is None:
            self._wake = asyncio.Event()
            self._worker = asyncio.get_running_loop().create_task(self._check_changed())
        self._wake.set()

    def closed(self, uri: str) -> None:
        self._dirty.pop(uri, None)
        self.analyses.pop(uri, None)
        self.text_document_publish_diagnostics(lsp.PublishDiagnosticsParams(uri, []))

    async def _check_changed(self) -> None:
        while True:
            await self._wake.wait()
            self._wake.clear()
            while self._dirty:
                uri = next(iter(self._dirty))
                del self._dirty[uri]
                try:
                    await self._publish(uri)
                except Exception:
                    _log.exception("checking %s", uri)

    async def _publish(self, uri: str) -> None:
        try:
            document = self.workspace.get_text_document(uri)
        except Exception:
            return
        version = document.version
        analysis = self.analysis(uri)
        if analysis is None:
            return
        if analysis.findings is None:
            # Off the event loop, which goes on reading changes meanwhile
            # (the core leaves the interpreter lock free while it parses).
            await asyncio.to_thread(self.findings, uri, analysis, _settings_for(uri, self))
        if uri in self._dirty or uri not in self.analyses:
            return  # a newer text waits; its findings follow
        diagnostics = [diagnostic(analysis.index, f) for f in analysis.findings]
        self.text_document_publish_diagnostics(lsp.PublishDiagnosticsParams(uri, diagnostics, version))


server = CorvaneServer()


@server.feature(lsp.TEXT_DOCUMENT_DID_OPEN)
def _did_open(ls: CorvaneServer, params: lsp.DidOpenTextDocumentParams) -> None:
    ls.changed(params.text_document.uri)


@server.feature(lsp.TEXT_DOCUMENT_DID_CHANGE)
def _did_change(ls: CorvaneServer, params: lsp.DidChangeTextDocumentParams) -> None:
    ls.changed(params.text_document.uri)


@server.feature(lsp.TEXT_DOCUMENT_DID_CLOSE)
def _did_close(ls: CorvaneServer, params: lsp.DidCloseTextDocumentParams) -> None:
    ls.closed(params.text_document.uri)


@server.feature(lsp.TEXT_DOCUMENT_HOVER)
def _hover(ls: CorvaneServer, params: lsp.HoverParams) -> lsp.Hover | None:
    analysis = ls.analysis(params.text_document.uri)
    if analysis is None or not analysis.manifest:
        return None
    at = key_at_offset(analysis.root, analysis.index.offset(params.position))
    if at is None:
        return None
    text = hover_text(at.path)
    if text is None:
        return None
    return lsp.Hover(lsp.MarkupContent(lsp.MarkupKind.Markdown, text),
                     analysis.index.range(at.key.start, at.key.end))


@server.feature(lsp.TEXT_DOCUMENT_COMPLETION, lsp.CompletionOptions(trigger_characters=[" "]))
def _completion(ls: CorvaneServer, params: lsp.CompletionParams) -> lsp.CompletionList | None:
    analysis = ls.analysis(params.text_document.uri)
    if analysis is None or not analysis.manifest:
        return None
    return lsp.CompletionList(is_incomplete=False, items=completions(analysis.index, params.position))


@server.feature(lsp.TEXT_DOCUMENT_CODE_ACTION,
                lsp.CodeActionOptions(code_action_kinds=[lsp.CodeActionKind.QuickFix]))
def _code_action(ls: CorvaneServer, params: lsp.CodeActionParams) -> list[lsp.CodeAction] | None:
    uri = params.text_document.uri
    analysis = ls.analysis(uri)
    if analysis is None or not analysis.manifest:
        return None
    if params.context.only and not any(kind.startswith(lsp.CodeActionKind.QuickFix)
                                       for kind in params.context.only):
        return None
    return code_actions(uri, analysis.index, analysis.root, ls.findings(uri, analysis), params.range)


@server.feature(lsp.TEXT_DOCUMENT_DOCUMENT_SYMBOL)
def _symbols(ls: CorvaneServer, params: lsp.DocumentSymbolParams) -> list[lsp.DocumentSymbol] | None:
    analysis = ls.analysis(params.text_document.uri)
    if analysis is None or not analysis.manifest:
        return None
    return document_symbols(analysis.index, analysis.root)


@server.feature(lsp.TEXT_DOCUMENT_DEFINITION)
def _definition(ls: CorvaneServer, params: lsp.DefinitionParams) -> lsp.Location | None:
    uri = params.text_document.uri
    analysis = ls.analysis(uri)
    if analysis is None or not analysis.manifest:
        return None
    return definition(uri, analysis.index, analysis.root, analysis.index.offset(params.position))


def serve() -> int:
    """Serves one editor on standard input and output until it says exit."""
    logging.basicConfig(level=os.environ.get("CORVANE_LSP_LOG", "WARNING").upper(),
                        format="%(name)s: %(levelname)s: %(message)s")
    server.start_io()
    return 0
