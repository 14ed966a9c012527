#!/usr/bin/env python3
"""Times `corvane-config lsp` as an editor sees it: from a change of the text
to the diagnostics of that change.

    python benchmarks/lsp.py [--sizes 1000,10000] [--rounds 40] [--json PATH]

(`make bench` runs it after run.py, in the same environment, with the lsp
extra installed.)

For each manifest size (from gen_manifest.py) it starts the installed
`corvane-config lsp` with pygls's client, opens the manifest, and then sends
changes of the whole text, one at a time, alternating between the manifest
as generated and the manifest with a misspelled key in its middle reader, so
that every change gives other diagnostics than the one before. A sample is
the wall-clock time from sending the change to receiving the
publishDiagnostics of its version, through the pipes, the server's event loop
and the check. Beside it: the check alone (check_text on the same text, in
this process), which is what the server cannot do without, and the rest:
the difference of the medians, the server's own work and the pipes.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

from lsprotocol import types as lsp
from pygls.lsp.client import LanguageClient

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import gen_manifest  # noqa: E402

# The goals: diagnostics within 50 ms of a change at 1,000 readers, within
# 250 ms at 10,000 (medians).
GOALS = {1000: 0.050, 10000: 0.250}


def server_command() -> list[str]:
    script = Path(sys.executable).parent / "corvane-config"
    if script.exists():
        return [str(script), "lsp"]
    found = shutil.which("corvane-config")
    if found is None:
        raise SystemExit("corvane-config is not installed beside this Python or on PATH")
    return [found, "lsp"]


def with_typo(text: str) -> str:
    """The text with the first `consumer_group` key after its middle misspelled."""
    at = text.index("consumer_group:", len(text) // 2)
    return text[:at] + "consumer_grup:" + text[at + len("consumer_group:"):]


async def measure(n: int, rounds: int, directory: Path) -> dict:
    text, _ = gen_manifest.generate(n)
    texts = (text, with_typo(text))
    path = directory / f"manifest-{n}.yaml"
    path.write_text(text, encoding="utf-8")
    uri = path.as_uri()

    client = LanguageClient("corvane-bench", "1")
    waiting: dict[int, asyncio.Future] = {}
    counts: dict[int, int] = {}

    @client.feature(lsp.TEXT_DOCUMENT_PUBLISH_DIAGNOSTICS)
    def published(params: lsp.PublishDiagnosticsParams) -> None:
        counts[params.version] = len(params.diagnostics)
        future = waiting.pop(params.version, None)
        if future is not None and not future.done():
            future.set_result(time.perf_counter())

    await client.start_io(*server_command())
    await asyncio.wait_for(client.initialize_async(lsp.InitializeParams(
        capabilities=lsp.ClientCapabilities(), root_uri=directory.as_uri())), 60)
    client.initialized(lsp.InitializedParams())

    loop = asyncio.get_running_loop()

    async def send(version: int, body: str, opening: bool = False) -> float:
        waiting[version] = loop.create_future()
        start = time.perf_counter()
        if opening:
            client.text_document_did_open(lsp.DidOpenTextDocumentParams(lsp.TextDocumentItem(
                uri=uri, language_id="yaml", version=version, text=body)))
        else:
            client.text_document_did_change(lsp.DidChangeTextDocumentParams(
                lsp.VersionedTextDocumentIdentifier(uri=uri, version=version),
                [lsp.TextDocumentContentChangeWholeDocument(body)]))
        received = await asyncio.wait_for(waiting[version], 60)
        return received - start

    opened = await send(1, texts[0], opening=True)
    samples = []
    version = 1
    # A few changes to warm up, then the rounds.
    for index in range(rounds + 4):
        version += 1
        elapsed = await send(version, texts[version % 2])
        if index >= 4:
            samples.append(elapsed)
    findings = {"as generated": counts[version - 1 if version % 2 else version],
                "with a typo": counts[version if version % 2 else version - 1]}

    await asyncio.wait_for(client.shutdown_async(None), 60)
    client.exit(None)
    await client.stop()

    from corvane_config_tools import check_text

    check_alone = []
    for index in range(rounds):
        start = time.perf_counter()
        check_text(texts[index % 2], str(path))
        check_alone.append(time.perf_counter() - start)

    samples.sort()
    return {
        "readers": n,
        "bytes": len(text.encode("utf-8")),
        "open_to_diagnostics": opened,
        "change_to_diagnostics": {
            "median": statistics.median(samples),
            "p90": samples[int(0.9 * (len(samples) - 1))],
            "min": samples[0],
            "max": samples[-1],
            "samples": samples,
        },
        "check_alone_median": statistics.median(check_alone),
        "diagnostics": findings,
    }


def ms(seconds: float) -> str:
    return f"{seconds * 1000:.1f} ms"


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="1000,10000", help="comma-separated reader counts")
    parser.add_argument("--rounds", type=int, default=40, help="changes timed per size")
    parser.add_argument("--json", metavar="PATH", help="also write every figure and sample as JSON")
    args = parser.parse_args(argv)
    sizes = [int(size) for size in args.sizes.split(",")]

    print(f"corvane-config lsp: from a change to its diagnostics (wall clock, {args.rounds} changes; "
          f"load average {' '.join(f'{x:.2f}' for x in os.getloadavg())})")
    print()
    print("| readers | file | open to diagnostics | change to diagnostics, median | p90 | min | max | check alone "
          "| the rest |")
    print("|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    results = []
    with tempfile.TemporaryDirectory(prefix="corvane-lsp-bench-") as directory:
        for n in sizes:
            result = asyncio.run(measure(n, args.rounds, Path(directory)))
            results.append(result)
            change = result["change_to_diagnostics"]
            print(f"| {n:,} | {result['bytes'] / 1024:.0f} KiB | {ms(result['open_to_diagnostics'])} | "
                  f"{ms(change['median'])} | {ms(change['p90'])} | {ms(change['min'])} | {ms(change['max'])} | "
                  f"{ms(result['check_alone_median'])} | {ms(change['median'] - result['check_alone_median'])} |",
                  flush=True)
    print()
    goals = [result for result in results if result["readers"] in GOALS]
    if goals:
        print("| goal | readers | measured | met |\n|---|---:|---:|---|")
    for result in goals:
        n, median = result["readers"], result["change_to_diagnostics"]["median"]
        met = "yes" if median < GOALS[n] else "**no**"
        print(f"| change to diagnostics < {GOALS[n] * 1000:.0f} ms (median) | {n:,} | {ms(median)} | {met} |")
    if args.json:
        Path(args.json).write_text(json.dumps(results, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
