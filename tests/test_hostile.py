"""Hostile manifests: each gives its exact error or its result, and never a crash.

Every file is read (or updated) in a child process under resource limits: a
bound on CPU time and on address space, and a wall-clock timeout. The bounds
are generous; they are there to catch runaway time or memory, not to measure.

    python tests/test_hostile.py      prints the CPU time and peak memory of each file
"""

import dataclasses
import hashlib
import json
import os
import random
import subprocess
import sys
import time
from pathlib import Path

import pytest
from children import outcome_in_child
from manifests import SERVER_CONFIG
from manifests import SERIALIZATION as SER


# Under AddressSanitizer the address space cannot be bounded (its shadow
# memory is reserved up front) and everything runs several times slower.
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")
SLOWDOWN = 10 if SANITIZED else 1

CPU_SECONDS = 10
ADDRESS_SPACE = 1 << 30
WALL_SECONDS = 60

SERVER = SERVER_CONFIG

READER = "{model_name: m, device: cpu, consumer_group: g}"
SMALL = {"model_name": "m", "device": "cpu", "consumer_group": "g"}


def section(body, server="  server_config:\n"):
    """A `corvane` section holding reader `r`, with `body` after its readers."""
    return f"corvane:\n{server}  readers_config:\n    r: {READER}\n{body}"


def laughs(indent):
    """Ten levels of ten aliases each: 10**10 scalars once expanded."""
    lines = ["a0: &a0 [x, x, x, x, x, x, x, x, x, x]"]
    lines += [f"a{i}: &a{i} [" + ", ".join([f"*a{i - 1}"] * 10) + "]" for i in range(1, 10)]
    return "".join(" " * indent + line + "\n" for line in lines)


def long_text(char, count):
    """How the child reports a text of `count` times `char`: its length and digest."""
    digest = hashlib.sha256()
    chunk = char.encode() * 1_000_000
    for done in range(0, count, 1_000_000):
        digest.update(chunk[: min(1_000_000, count - done)])
    return {"len": count, "sha256": digest.hexdigest()}


# ---- the files ---------------------------------------------------------------


def alias_bomb_in_field(path):
    path.write_text("corvane:\n  defs:\n" + laughs(4) + "  server_config:\n  readers_config:\n"
                    "    r: {model_name: *a9, device: cpu, consumer_group: g}\n")


def alias_bomb_under_unknown_keys(path):
    path.write_text("corvane:\n  defs:\n" + laughs(4) + "  server_config:\n  readers_config:\n"
                    "    r: {model_name: m, device: cpu, consumer_group: g, extra: *a9}\n  more: *a9\n")


def alias_bomb_of_sections(path):
    # 1,000 top-level sections alias one section whose 1,001 readers alias one reader.
    readers = "    r: &r " + READER + "\n" + "".join(f"    r{i}: *r\n" for i in range(1000))
    sections = "".join(f"s{i}: *sec\n" for i in range(1000))
    path.write_text("corvane: &sec\n  server_config:\n  readers_config:\n" + readers + sections)


def readers_aliasing_a_big_reader(count, server="  server_config:\n"):
    def make(path):
        body = "".join(f"    r{i}: *big\n" for i in range(count))
        big = "m" * 1_000_000
        path.write_text(f"corvane:\n  defs: &big {{model_name: {big}, device: cpu, consumer_group: g}}\n"
                        f"{server}  readers_config:\n{body}")
    return make


def deep_flow(opening, closing, depth=100_000):
    def make(path):
        path.write_text(section("  x: " + opening * depth + closing * depth + "\n"))
    return make


def big_scalar(path):
    with path.open("w") as f:
        f.write(f"corvane:\n{SERVER}  readers_config:\n    r:\n      model_name: ")
        f.writelines("m" * 1_000_000 for _ in range(50))
        f.write("\n      device: cpu\n      consumer_group: g\n")


def million_readers(path):
    with path.open("w") as f:
        f.write("corvane:\n  server_config:\n  readers_config:\n")
        f.writelines(f"    r{i}: {{model_name: m{i}, device: cpu, consumer_group: g}}\n" for i in range(1_000_000))


def random_bytes(path):
    path.write_bytes(random.Random(5).randbytes(1_000_000))


def random_text(path):
    # Random bytes made valid UTF-8: what is left is random characters.
    path.write_text(random.Random(5).randbytes(1_000_000).decode("utf-8", "replace"))


def nul_bytes(path):
    path.write_bytes(b"\0" * 100_000)


def nul_in_value(path):
    path.write_bytes(section("").replace("model_name: m", "model_name: m\0").encode())


def invalid_utf8(path):
    path.write_bytes(section("").encode().replace(b"model_name: m", b"model_name: m\xc3\x28"))


def deep_indentation(path, levels=10_000):
    with path.open("w") as f:
        f.write(section("  x:\n"))
        f.writelines(" " * (i + 3) + f"k{i}:\n" for i in range(levels))
        f.write(" " * (levels + 3) + "leaf\n")


def repeated(line, count=100_000, before="corvane:\n  server_config:\n", after="  readers_config:\n"):
    def make(path):
        path.write_text(before + line * count + after)
    return make


def broken_second_document(server=""):
    def make(path):
        path.write_text(section("", server=server or "  server_config:\n") + "---\ncorvane: [unclosed\n")
    return make


# ---- the cases ---------------------------------------------------------------


@dataclasses.dataclass
class Case:
    id: str
    make: object
    expected: tuple  # ("result", summary) or ("Exception", text) or ("MemoryError", "")
    op: str = "lookup"  # or "update": add a reader "new", then look up `reader`
    reader: str = "r"
    marks: tuple = ()


# libyaml 0.2.5 looks at every open flow level for each token it scans, so
# deep flow nesting costs time quadratic in the depth: 100,000 levels take
# 37 s (sequences) and 75 s (mappings) of CPU. Under the sanitizer they would
# only burn the same time again.
QUADRATIC_IN_LIBYAML = (
    pytest.mark.xfail(strict=True, reason="deep flow nesting is quadratic in libyaml's scanner"),
    pytest.mark.skipif(SANITIZED, reason="known to exceed the bound"),
)

NEEDS_ADDRESS_SPACE_BOUND = (pytest.mark.skipif(SANITIZED, reason="needs a bound on the address space"),)

CASES = [
    Case("alias-bomb-in-a-reader-field", alias_bomb_in_field,
         ("Exception", SER + "corvane.readers_config.r.model_name: invalid type: sequence, expected a string"
                             " at line 12 column 9")),
    Case("alias-bomb-under-unknown-keys", alias_bomb_under_unknown_keys, ("result", SMALL)),
    Case("alias-bomb-of-sections", alias_bomb_of_sections, ("Exception", SER + "repetition limit exceeded")),
    Case("readers-aliasing-one-reader", readers_aliasing_a_big_reader(10_000),
         ("result", {"model_name": long_text("m", 1_000_000), "device": "cpu", "consumer_group": "g"}), reader="r9999"),
    # The update form keeps every reader: 3,000 copies of a 1 MB text do not
    # fit the bound. The update fails cleanly and the file stays as it was.
    Case("readers-aliasing-one-reader-update", readers_aliasing_a_big_reader(3_000, SERVER),
         ("MemoryError", ""), op="update", marks=NEEDS_ADDRESS_SPACE_BOUND),
    Case("flow-sequences-100000-deep", deep_flow("[", "]"), ("result", SMALL),
         marks=QUADRATIC_IN_LIBYAML),
    Case("flow-mappings-100000-deep", deep_flow("{a: ", "}"), ("result", SMALL),
         marks=QUADRATIC_IN_LIBYAML),
    Case("scalar-of-50-MB", big_scalar,
         ("result", {"model_name": long_text("m", 50_000_000), "device": "cpu", "consumer_group": "g"})),
    Case("scalar-of-50-MB-update", big_scalar,
         ("result", {"model_name": long_text("m", 50_000_000), "device": "cpu", "consumer_group": "g"}), op="update"),
    Case("a-million-readers", million_readers,
         ("result", {"model_name": "m999999", "device": "cpu", "consumer_group": "g"}), reader="r999999"),
    Case("random-bytes", random_bytes, ("Exception", "File Not Found on path: {path}")),
    Case("random-characters", random_text, ("Exception", SER + "control characters are not allowed at position 37")),
    Case("nul-bytes", nul_bytes, ("Exception", SER + "control characters are not allowed")),
    Case("nul-in-a-value", nul_in_value, ("Exception", SER + "control characters are not allowed at position 65")),
    Case("invalid-utf8", invalid_utf8, ("Exception", "File Not Found on path: {path}")),
    # A file that never ends is read up to the largest manifest (4 GiB),
    # which is past the bound here.
    Case("endless-file", lambda path: path.symlink_to("/dev/zero"), ("MemoryError", ""),
         marks=NEEDS_ADDRESS_SPACE_BOUND),
    Case("10000-indentation-levels", deep_indentation, ("result", SMALL)),
    Case("server-key-100000-times", repeated("    port: 1\n"),
         ("Exception", SER + "corvane.server_config: duplicate field `port` at line 3 column 5")),
    Case("unknown-key-100000-times", repeated("    other: 1\n", after=f"  readers_config:\n    r: {READER}\n"),
         ("result", SMALL)),
    Case("reader-id-100000-times",
         lambda path: path.write_text("corvane:\n  server_config:\n  readers_config:\n" + "".join(
             f"    r: {{model_name: m{i}, device: cpu, consumer_group: g}}\n" for i in range(100_000))),
         ("result", {"model_name": "m99999", "device": "cpu", "consumer_group": "g"})),
    Case("top-level-key-100000-times",
         repeated("corvane: {server_config: , readers_config: {r: " + READER + "}}\n", before="", after=""),
         ("result", SMALL)),
    Case("broken-second-document", broken_second_document(),
         ("Exception", SER + "deserializing from YAML containing more than one document is not supported")),
    Case("broken-second-document-update", broken_second_document(SERVER),
         ("Exception", SER + "deserializing from YAML containing more than one document is not supported"),
         op="update"),
]


# ---- the child ---------------------------------------------------------------


# Runs one operation under the limits and prints its outcome as JSON. It
# imports nothing but the module and the standard library, so that the peak
# memory it reports is the file's.
CHILD = """
import hashlib, json, resource, sys, time
from pathlib import Path

path, op, reader, cpu_seconds, address_space = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
resource.setrlimit(resource.RLIMIT_CPU, (cpu_seconds, cpu_seconds))
if address_space:
    resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
import corvane_config

def summary(export):
    return {key: {"len": len(v), "sha256": hashlib.sha256(v.encode()).hexdigest()}
                 if isinstance(v, str) and len(v) > 64 else v
            for key, v in export.items()}

before = Path(path).read_bytes() if op == "update" else None
start = time.process_time()
unchanged = None
try:
    if op == "update":
        try:
            corvane_config.ReaderConfig(model_name="n", device="cpu").add_to_manifest_yaml(path, "new")
        finally:
            unchanged = Path(path).read_bytes() == before
            del before
    outcome = ["result", summary(corvane_config.read_corvane_readers_config(path, reader).dict_without_optionals())]
except Exception as error:
    outcome = [type(error).__name__, str(error)]
cpu = time.process_time() - start
# The peak resident size of this program (ru_maxrss would count the parent's
# from before the exec).
peak = next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmHWM:"))
print(json.dumps({"outcome": outcome, "unchanged": unchanged, "cpu": cpu, "peak_mb": peak / 1024}))
"""


def run_case(case, tmp_path):
    path = tmp_path / "manifest.yaml"
    case.make(path)
    size = path.stat().st_size
    command = [sys.executable, "-c", CHILD, str(path), case.op, case.reader,
               str(CPU_SECONDS * SLOWDOWN), str(0 if SANITIZED else ADDRESS_SPACE)]
    env = dict(os.environ)
    if SANITIZED:
        # The files are here for crashes and memory errors; the leak checks
        # are elsewhere. Stacks taken from frame pointers keep a million
        # allocations affordable.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":fast_unwind_on_malloc=1"
    started = time.monotonic()
    done = subprocess.run(command, capture_output=True, text=True, timeout=WALL_SECONDS * SLOWDOWN, env=env)
    wall = time.monotonic() - started
    return path, size, wall, done


@pytest.mark.parametrize("case", [pytest.param(c, id=c.id, marks=c.marks) for c in CASES])
def test_hostile_file(case, tmp_path):
    path, _, _, done = run_case(case, tmp_path)
    assert done.returncode == 0, f"child ended with {done.returncode}: {done.stderr[-2000:]}"
    report = json.loads(done.stdout)
    kind, value = case.expected
    if isinstance(value, str):
        value = value.format(path=path)
    assert report["outcome"] == [kind, value]
    if case.op == "update" and kind != "result":
        assert report["unchanged"] is True


# ---- running out of memory inside libyaml -----------------------------------


def outcome_under_address_space(action, headroom):
    """outcome_in_child(action) with room for `headroom` more bytes of address space."""

    def setup():
        import resource

        size = next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (size * 1024 + headroom, resource.RLIM_INFINITY))

    return outcome_in_child(action, setup)


@pytest.mark.skipif(SANITIZED, reason="needs a bound on the address space")
@pytest.mark.parametrize("op", ["lookup", "update"])
def test_out_of_memory_inside_libyaml_is_memory_error(tmp_path, op):
    # A valid manifest with one long scalar: with more and more room, the call
    # runs out of memory first in the module's own buffers, then inside
    # libyaml's scanner, then succeeds. Every failure on the way is MemoryError.
    import corvane_config

    path = tmp_path / "manifest.yaml"
    scalar_mb = 24
    path.write_text(
        "corvane:\n" + SERVER + "  readers_config:\n    r:\n      model_name: m\n      device: cpu\n"
        "      consumer_group: g\n      access_token: " + "x" * (scalar_mb << 20) + "\n"
    )

    def action():
        if op == "lookup":
            corvane_config.read_corvane_readers_config(str(path), "r")
        else:
            corvane_config.ReaderConfig(model_name="n", device="cpu").add_to_manifest_yaml(str(path), "new")

    outcomes = []
    for headroom_mb in range(0, 40 * scalar_mb, scalar_mb // 6):
        outcome = outcome_under_address_space(action, headroom_mb << 20)
        outcomes.append((headroom_mb, outcome))
        if outcome is None:
            break
    assert outcomes[-1][1] is None, outcomes
    assert [o for _, o in outcomes[:-1] if o != ["MemoryError", ""]] == [], outcomes


def figures():
    """Prints the time and memory of each file, from its child's report."""
    import tempfile

    print(f"{'file':38} {'size MB':>8} {'CPU s':>7} {'wall s':>7} {'peak RSS MB':>12}  outcome")
    for case in CASES:
        with tempfile.TemporaryDirectory() as tmp:
            path, size, wall, done = run_case(case, Path(tmp))
            if done.returncode != 0:
                print(f"{case.id:38} {size / 1e6:8.1f} {'':>7} {wall:7.2f} {'':>12}  child ended with "
                      f"{done.returncode}")
                continue
            report = json.loads(done.stdout)
            kind, value = report["outcome"]
            shown = kind if kind != "Exception" else value.replace(str(path), "{path}")[:70]
            print(f"{case.id:38} {size / 1e6:8.1f} {report['cpu']:7.2f} {wall:7.2f} "
                  f"{report['peak_mb']:12.0f}  {shown}")


if __name__ == "__main__":
    figures()
