#!/usr/bin/env python3
"""Times corvane_config against the libyaml floor and against PyYAML.

    python benchmarks/run.py [--sizes 10,1000,10000,100000] [--quick] [--json PATH]

(`make bench` sets up a virtual environment with the module and PyYAML and
runs this with the arguments in BENCH_ARGS.)

For each manifest size it measures, in this one process, interleaved round by
round, after a warm-up:

  lookup  read_corvane_readers_config(path, <last reader>) on a file the
          module has not kept decoded (it looks up nine copies in turn, one
          more than it keeps), against
          - the parse floor: libyaml parsing the same bytes, already in
            memory, into events that are dropped (floor_parse.c);
          - the same floor reading the file anew on each call, as the module
            does, and the file read alone;
          - PyYAML's C loader (yaml.load(text, Loader=yaml.CSafeLoader) then
            indexing), and its pure-Python loader where that is cheap enough.
          Then, on one unchanged file, the same lookup repeated (answered
          from the module's cache), against reading the file alone; and up to
          10,000 readers, one call per reader id on a file not kept, against
          PyYAML's C loader loading the file once and indexing every id.
  threads For 10,000 readers: two threads, each looking up files not kept
          of its own manifest, against one thread making both threads'
          calls; the throughput ratio on the wall clock.
  update  ReaderConfig.add_to_manifest_yaml(path, <last reader>) replacing
          the last reader by itself, on a copy of the manifest that is put
          back before every call (outside the timing), against
          - the parse-and-emit floor: libyaml parsing the same bytes and
            emitting every event again into memory (floor_emit.c);
          - parse the input, then emit the document the module writes (which
            holds every field of every reader, so it differs from the input);
          - the flush alone (write, fsync, rename, directory fsync).
          The module runs on tmpfs (/dev/shm), where fsync costs next to
          nothing, and on the disk, with the real flush; and on tmpfs after
          two lookups of the same content, whose records it takes.
  check   For 1,000 and 10,000 readers: the check API's check_file (every
          finding, each with its code and position) of the manifest with a
          problem or three in every tenth reader (a misspelled key, a key
          like no field, a device that does not exist), and of the clean
          manifest, against a lookup of the same file not kept.

Peak memory: each contender runs once in a fresh process; the figure is the
peak resident size during the call above the resident size just before it
(interpreter and modules loaded and warmed up), read from /proc/self/status
with the peak reset through /proc/self/clear_refs. For the module, also what
the process keeps once the call is over (its cache, and what the allocator
holds), after one lookup and after two (the second keeps every reader).

Every timing is the median (and minimum) of per-round samples; each sample is
a batch of calls long enough to be timed well, divided by its count. Each
sample is taken on two clocks: the thread's CPU time (user and system), which
leaves out the time this process waits while other processes have the CPU,
and the wall clock. On a shared machine the CPU time is far steadier, so the
ratios and goals are judged on it; the wall-clock figures are shown beside
them, and only the wall clock sees the wait for the disk in fsync. Ratios are
the median over rounds of the ratio of the two samples taken in the same
round; the ratio of the minima is given too.
"""

from __future__ import annotations

import argparse
import contextlib
import ctypes
import gc
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
OUT = HERE / "out"
BIN = OUT / "bin"

sys.path.insert(0, str(HERE))
import gen_manifest  # noqa: E402

DEFAULT_SIZES = [10, 1000, 10000, 100000]
GOAL_SIZES = (1000, 10000)
# The sizes at which every reader id is looked up, one call each.
ALL_IDS_SIZES = (10, 1000, 10000, 100000)


# ---- small helpers ---------------------------------------------------------


def fmt_time(seconds: float | None) -> str:
    if seconds is None:
        return "-"
    if seconds >= 1:
        return f"{seconds:.3g} s"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.3g} ms"
    return f"{seconds * 1e6:.3g} µs"


def fmt_bytes(count: float) -> str:
    if count >= 1 << 20:
        return f"{count / (1 << 20):.1f} MiB"
    if count >= 1 << 10:
        return f"{count / (1 << 10):.0f} KiB"
    return f"{count:.0f} B"


def fmt_ratio(value: float | None) -> str:
    return "-" if value is None else f"{value:.2f}"


def quantile(values: list[float], q: float) -> float:
    ordered = sorted(values)
    position = q * (len(ordered) - 1)
    low = int(position)
    high = min(low + 1, len(ordered) - 1)
    return ordered[low] + (ordered[high] - ordered[low]) * (position - low)


def fs_type(path: Path) -> str:
    """The file-system type of the mount that holds `path`."""
    best, kind = "", "?"
    target = str(path.resolve())
    with open("/proc/mounts", encoding="utf-8") as mounts:
        for line in mounts:
            fields = line.split()
            if len(fields) < 3:
                continue
            point = fields[1]
            inside = target == point or target.startswith(point.rstrip("/") + "/")
            if inside and len(point) > len(best):
                best, kind = point, fields[2]
    return kind


def loadavg() -> str:
    with open("/proc/loadavg", encoding="utf-8") as f:
        return " ".join(f.read().split()[:3])


def machine_info() -> dict:
    cpu = "?"
    with contextlib.suppress(OSError):
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    commit = "?"
    with contextlib.suppress(OSError, subprocess.CalledProcessError):
        commit = subprocess.run(
            ["git", "-C", str(HERE), "rev-parse", "--short", "HEAD"], capture_output=True, text=True, check=True
        ).stdout.strip()
        # The module is built from the work tree, which may hold more than the commit.
        changed = subprocess.run(
            ["git", "-C", str(HERE.parent), "status", "--porcelain", "--", "src", "CMakeLists.txt"],
            capture_output=True, text=True, check=True,
        ).stdout.strip()
        if changed:
            commit += " with uncommitted changes in src"
    return {
        "nproc": os.cpu_count(),
        "cpu": cpu,
        "kernel": platform.release(),
        "python": platform.python_version(),
        "commit": commit,
    }


# ---- the floor programs ----------------------------------------------------


def yaml_flags() -> list[str]:
    try:
        out = subprocess.run(
            ["pkg-config", "--cflags", "--libs", "yaml-0.1"], capture_output=True, text=True, check=True
        ).stdout
    except (OSError, subprocess.CalledProcessError):
        out = "-lyaml"
    return out.split()


def build_floors() -> dict[str, Path]:
    """Compiles the floor programs and their shared library when missing or
    older than their sources."""
    BIN.mkdir(parents=True, exist_ok=True)
    cc = os.environ.get("CC", "cc")
    common = [cc, "-O2", "-Wall", "-Wextra", "-I", str(HERE)]
    header = HERE / "floor_common.h"
    targets = {
        "floor_parse": ([HERE / "floor_parse.c"], []),
        "floor_emit": ([HERE / "floor_emit.c"], []),
        "libfloor.so": (
            [HERE / "floor_parse.c", HERE / "floor_emit.c"],
            ["-fPIC", "-shared", "-fvisibility=hidden", "-DFLOOR_LIBRARY"],
        ),
    }
    built = {}
    for name, (sources, extra) in targets.items():
        target = BIN / name
        newest = max(p.stat().st_mtime for p in [*sources, header])
        if not target.exists() or target.stat().st_mtime < newest:
            command = [*common, *extra, "-o", str(target), *map(str, sources), *yaml_flags()]
            subprocess.run(command, check=True)
        built[name] = target
    return built


class Floor:
    """The floor library, called through ctypes."""

    def __init__(self, path: Path):
        lib = ctypes.CDLL(str(path))
        d, sz, p, lng = ctypes.c_double, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_long
        psz = ctypes.POINTER(ctypes.c_size_t)
        lib.floor_parse.argtypes, lib.floor_parse.restype = [p, sz], lng
        lib.floor_parse_reps.argtypes, lib.floor_parse_reps.restype = [p, sz, lng], d
        lib.floor_read_parse_reps.argtypes, lib.floor_read_parse_reps.restype = [p, lng], d
        lib.floor_read_reps.argtypes, lib.floor_read_reps.restype = [p, lng], d
        lib.floor_parse_emit_reps.argtypes, lib.floor_parse_emit_reps.restype = [p, sz, lng, psz], d
        lib.floor_events_load.argtypes, lib.floor_events_load.restype = [p, sz], ctypes.c_void_p
        lib.floor_events_free.argtypes, lib.floor_events_free.restype = [ctypes.c_void_p], None
        lib.floor_emit_events_reps.argtypes = [ctypes.c_void_p, lng, psz]
        lib.floor_emit_events_reps.restype = d
        lib.floor_parse_then_emit_reps.argtypes = [p, sz, ctypes.c_void_p, lng, psz]
        lib.floor_parse_then_emit_reps.restype = d
        lib.floor_libyaml_version.argtypes, lib.floor_libyaml_version.restype = [], p
        self.lib = lib


# ---- contenders and the interleaved measurement ----------------------------


CLOCKS = ("cpu", "wall")


class Contender:
    """Something timed: `run(n)` performs n calls and returns the seconds they
    took on both clocks, as (wall, cpu), setup excluded."""

    def __init__(self, key: str, label: str, run, *, base: str | None = None, slow_ok: bool = False,
                 size: int | None = None):
        self.key = key
        self.size = size  # bytes it reads, when not the manifest's size
        self.label = label
        self.run = run
        self.base = base  # the key of the floor it is compared with
        self.slow_ok = slow_ok  # may take part in fewer rounds when slow
        self.estimate = 0.0
        self.batch = 1
        self.samples: dict[str, dict[int, float]] = {clock: {} for clock in CLOCKS}
        self.rounds: set[int] = set()

    def warm_up(self, seconds: float, sample_time: float) -> None:
        times = []
        start = time.perf_counter()
        while True:
            times.append(self.run(1)[0])
            elapsed = time.perf_counter() - start
            if elapsed >= seconds and len(times) >= 2:
                break
            if times[0] >= seconds:  # one call is warm-up enough
                break
        self.estimate = min(times[1:] or times)
        self.batch = max(1, round(sample_time / max(self.estimate, 1e-9)))

    def stats(self) -> dict:
        out: dict = {"rounds": len(self.samples["wall"]), "batch": self.batch}
        for clock in CLOCKS:
            samples = self.samples[clock]
            values = [samples[r] for r in sorted(samples)]
            if not values:
                continue
            median = statistics.median(values)
            out[clock] = {
                "median_s": median,
                "min_s": min(values),
                "q1_s": quantile(values, 0.25),
                "q3_s": quantile(values, 0.75),
                "iqr_pct": 100 * (quantile(values, 0.75) - quantile(values, 0.25)) / median if median else 0.0,
                "samples_s": values,
            }
        return out


def paired_ratio(a: Contender, b: Contender, clock: str) -> tuple[float | None, float | None]:
    """Median over rounds of a/b from samples taken in the same round, and the
    ratio of the minima."""
    sa, sb = a.samples[clock], b.samples[clock]
    common = [r for r in sorted(set(sa) & set(sb)) if sb[r] > 0]
    if not common:
        return None, None
    paired = statistics.median(sa[r] / sb[r] for r in common)
    low = min(sb.values())
    return paired, (min(sa.values()) / low if low > 0 else None)


def progress(text: str) -> None:
    """A passing note on a terminal; nothing when stderr is a file."""
    if sys.stderr.isatty():
        print(f"\r{text:78}", end="\r", file=sys.stderr, flush=True)


def measure(contenders: list[Contender], opts, title: str) -> int:
    """Warms every contender up, then takes rounds of one sample each, the
    order rotating from round to round. Returns the number of rounds."""
    for c in contenders:
        progress(f"  warming up: {c.label}")
        gc.collect()
        c.warm_up(opts.warmup, opts.sample_time)
    regular = [c for c in contenders if not c.slow_ok]
    slow = [c for c in contenders if c.slow_ok]
    round_cost = sum(c.batch * c.estimate for c in regular) or 1e-3
    rounds = int(max(opts.min_rounds, min(opts.max_rounds, opts.budget / round_cost)))
    for c in regular:
        c.rounds = set(range(rounds))
    for c in slow:
        # Spread its samples evenly over the rounds, within its own budget.
        take = int(max(opts.min_slow_rounds, min(rounds, opts.slow_budget / (c.batch * c.estimate))))
        take = min(take, rounds)
        c.rounds = {round(i * (rounds - 1) / max(take - 1, 1)) for i in range(take)} if take > 1 else {0}
    for r in range(rounds):
        progress(f"  {title}: round {r + 1}/{rounds}")
        order = contenders[r % len(contenders) :] + contenders[: r % len(contenders)]
        for c in order:
            if r in c.rounds:
                gc.collect()
                wall, cpu = c.run(c.batch)
                c.samples["wall"][r] = wall / c.batch
                c.samples["cpu"][r] = cpu / c.batch
    progress("")
    return rounds


# ---- peak memory, measured in a fresh process ------------------------------


def read_status() -> dict[str, int]:
    values = {}
    with open("/proc/self/status", encoding="utf-8") as f:
        for line in f:
            if line.startswith(("VmRSS:", "VmHWM:")):
                values[line[:5]] = int(line.split()[1])
    return values


def reset_peak() -> bool:
    try:
        with open("/proc/self/clear_refs", "w", encoding="utf-8") as f:
            f.write("5")
        return True
    except OSError:
        return False


def child_memory(kind: str, path: str, reader_id: str, warm_path: str, warm_id: str) -> None:
    """Runs in a fresh process: one call of `kind` on `path`, and prints the
    peak resident size above the baseline as JSON."""
    if kind.startswith("pyyaml"):
        import yaml

        loader = yaml.CSafeLoader if kind == "pyyaml-c" else yaml.SafeLoader

        def call(p, rid):
            with open(p, encoding="utf-8") as f:
                return yaml.load(f.read(), Loader=loader)["corvane"]["readers_config"][rid]

    else:
        import corvane_config

        if kind == "corvane-lookup":

            def call(p, rid):
                return corvane_config.read_corvane_readers_config(p, rid)

        elif kind == "corvane-lookup-twice":
            # The second lookup of an unchanged file keeps every reader.

            def call(p, rid):
                first = corvane_config.read_corvane_readers_config(p, rid)
                with contextlib.suppress(Exception):
                    corvane_config.read_corvane_readers_config(p, rid + " (absent)")
                return first

        else:
            reader = corvane_config.read_corvane_readers_config(warm_path, warm_id)

            def call(p, rid):
                return reader.add_to_manifest_yaml(p, rid)

    # Warm up on the small manifest (a copy, for the update), so that what is
    # set up once per process is part of the baseline.
    with tempfile.TemporaryDirectory(dir=os.path.dirname(path)) as scratch:
        warm_copy = os.path.join(scratch, "warm.yaml")
        shutil.copyfile(warm_path, warm_copy)
        call(warm_copy, warm_id)
    gc.collect()
    before = read_status()
    was_reset = reset_peak()
    result = call(path, reader_id)
    after = read_status()
    del result
    gc.collect()
    # What stays once the call is over: the module's cache, and memory the
    # allocator keeps.
    retained = read_status()["VmRSS"] - before["VmRSS"]
    baseline = before["VmRSS"] if was_reset else before["VmHWM"]
    print(json.dumps({"baseline_kib": before["VmRSS"], "peak_kib": after["VmHWM"],
                      "extra_kib": after["VmHWM"] - baseline, "retained_kib": retained, "peak_reset": was_reset}))


def memory_of(command: list[str], env: dict) -> dict:
    done = subprocess.run(command, capture_output=True, text=True, env=env)
    if done.returncode != 0:
        return {"error": done.stderr.strip().splitlines()[-1] if done.stderr.strip() else "failed"}
    return json.loads(done.stdout.strip().splitlines()[-1])


# ---- one manifest size -----------------------------------------------------


def manifest(n: int) -> tuple[Path, str]:
    """The manifest with n readers and its last reader's id, made when missing
    or older than the generator."""
    OUT.mkdir(parents=True, exist_ok=True)
    path = OUT / f"manifest-{n}.yaml"
    id_path = OUT / f"manifest-{n}.last-id"
    generator = Path(gen_manifest.__file__).stat().st_mtime
    if not path.exists() or not id_path.exists() or path.stat().st_mtime < generator:
        text, last_id = gen_manifest.generate(n)
        path.write_text(text, encoding="utf-8")
        id_path.write_text(last_id + "\n", encoding="utf-8")
    return path, id_path.read_text(encoding="utf-8").strip()


# More copies of a manifest than the module keeps decoded: looking them up in
# turn, each lookup finds its file not cached.
COLD_COPIES = 9
THREAD_SIZES = (10000,)


def cold_copies(name: str, data: bytes) -> list[str]:
    """COLD_COPIES files holding `data`, in benchmarks/out/NAME/."""
    directory = OUT / name
    directory.mkdir(parents=True, exist_ok=True)
    copies = []
    for index in range(COLD_COPIES):
        copy = directory / f"{index}.yaml"
        if not copy.exists() or copy.read_bytes() != data:
            copy.write_bytes(data)
        copies.append(str(copy))
    return copies


def reader_ids(path: Path) -> list[str]:
    from corvane_config_tools import _tools

    return _tools.reader_ids(str(path))


def cold_lookups(corvane_config, copies: list[str], reader_id: str):
    """Looks the reader up in the next copy each time."""
    turn = [0]
    read = corvane_config.read_corvane_readers_config

    def run(n: int) -> tuple[float, float]:
        wall, cpu = time.perf_counter(), time.thread_time()
        for _ in range(n):
            read(copies[turn[0] % len(copies)], reader_id)
            turn[0] += 1
        return time.perf_counter() - wall, time.thread_time() - cpu

    return run


def all_ids_lookups(corvane_config, copies: list[str], ids: list[str]):
    """One call per reader id, on the next copy each time: the first calls
    find the file not cached."""
    turn = [0]
    read = corvane_config.read_corvane_readers_config

    def run(n: int) -> tuple[float, float]:
        wall, cpu = time.perf_counter(), time.thread_time()
        for _ in range(n):
            copy = copies[turn[0] % len(copies)]
            turn[0] += 1
            for reader_id in ids:
                read(copy, reader_id)
        return time.perf_counter() - wall, time.thread_time() - cpu

    return run


def pyyaml_all_ids(loader):
    import yaml

    def call(path: str, ids: list[str]):
        with open(path, encoding="utf-8") as f:
            readers = yaml.load(f.read(), Loader=loader)["corvane"]["readers_config"]
        return [readers[reader_id] for reader_id in ids]

    return call


def bench_threads(n: int, corvane_config, opts) -> dict:
    """Lookups of files not cached, on two manifests of n readers: two threads,
    each on its own manifest, against one thread doing both threads' calls.
    Judged on the wall clock, the only one that sees threads run at once."""
    import threading

    progress(f"  {n:,} readers: two threads")
    manifests = []
    for seed in (1, 2):
        text, last_id = gen_manifest.generate(n, seed=seed)
        data = text.encode("utf-8")
        manifests.append((cold_copies(f"threads-{n}-{seed}", data), last_id))
    calls = max(2, round(opts.thread_time / 0.06 / max(n / 10000, 0.01)))

    turns = [0, 0]  # each manifest's copies are taken in turn, never the one just used

    def work(index: int, count: int) -> None:
        copies, last_id = manifests[index]
        for _ in range(count):
            corvane_config.read_corvane_readers_config(copies[turns[index] % len(copies)], last_id)
            turns[index] += 1

    def one_thread() -> float:
        start = time.perf_counter()
        work(0, calls)
        work(1, calls)
        return time.perf_counter() - start

    def two_threads() -> float:
        threads = [threading.Thread(target=work, args=(index, calls)) for index in (0, 1)]
        start = time.perf_counter()
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        return time.perf_counter() - start

    def spinning_share() -> float:
        """While one thread looks up, a second spins in Python, needing the
        interpreter lock all the time: the share of the lookup thread's CPU
        time it gets. Near 1 when the lookups hold the lock only to bind their
        arguments and build the result, near 0 when they hold it throughout.
        The machine's load hardly moves it: both threads wait alike."""
        stop = threading.Event()
        spun = []

        def spin() -> None:
            start = time.thread_time()
            while not stop.is_set():
                pass
            spun.append(time.thread_time() - start)

        spinner = threading.Thread(target=spin)
        spinner.start()
        start = time.thread_time()
        work(0, calls)
        looked = time.thread_time() - start
        stop.set()
        spinner.join()
        return spun[0] / looked

    one_thread()
    two_threads()
    ratios, ones, twos = [], [], []
    for _ in range(opts.thread_rounds):
        one, two = one_thread(), two_threads()
        ones.append(one)
        twos.append(two)
        ratios.append(one / two)
    shares = [spinning_share() for _ in range(3)]
    result = {"calls_per_thread": calls, "one_thread_s": ones, "two_threads_s": twos,
              "speedup_median": statistics.median(ratios), "speedup_max": max(ratios),
              "spinning_share": statistics.median(shares), "load": loadavg()}
    progress("")
    return result


def pyyaml_lookup(loader):
    import yaml

    def call(path: str, reader_id: str):
        with open(path, encoding="utf-8") as f:
            return yaml.load(f.read(), Loader=loader)["corvane"]["readers_config"][reader_id]

    return call


READER_FIELDS = (
    "model_name", "device", "consumer_group", "redis_host", "internal_gateway_ip", "access_token", "log_level",
    "backend", "cuda_visible_devices", "max_batch_size", "batch_duration_millis", "tensor_parallel", "quant_type",
    "max_sequence_length", "nvlink_unavailable", "disable_static", "disable_cuda_graph",
    "cuda_graph_cache_capacity", "disable_paged_attention", "page_cache_size",
)


def check_fields_equal(a, b) -> None:
    for name in READER_FIELDS:
        if getattr(a, name) != getattr(b, name):
            raise SystemExit(f"error: the rewritten manifest reads back {name} differently")


def check_same_reader(module_reader, plain: dict) -> None:
    """The module and PyYAML must have read the same reader."""
    for key, value in plain.items():
        mine = getattr(module_reader, key)
        if value is None or value == "":
            continue
        if str(mine) != str(value):
            raise SystemExit(f"error: the module and PyYAML disagree on {key}: {mine!r} != {value!r}")


def timed_calls(function, *args):
    def run(n: int) -> tuple[float, float]:
        wall, cpu = time.perf_counter(), time.thread_time()
        for _ in range(n):
            function(*args)
        return time.perf_counter() - wall, time.thread_time() - cpu

    return run


def timed_floor(call):
    """`call(n)` runs a floor function of the library n times and returns its
    own count of seconds, or -1 on failure."""

    def run(n: int) -> tuple[float, float]:
        wall, cpu = time.perf_counter(), time.thread_time()
        seconds = call(n)
        elapsed = time.perf_counter() - wall, time.thread_time() - cpu
        if seconds < 0:
            raise RuntimeError("a floor function failed (parse or emit error)")
        return elapsed

    return run


# Every tenth reader of the check's manifest gets these problems.
PROBLEM_EVERY = 10


def with_problems(text: str) -> tuple[str, int]:
    """The manifest text with a misspelled key, a key like no field and a
    device that does not exist in every tenth reader; and how many readers
    got them."""
    out = []
    readers = -1
    spoiled = 0
    in_readers = False
    for line in text.splitlines(keepends=True):
        if line == "  readers_config:\n":
            in_readers = True
        elif in_readers and line.startswith("    ") and line[4] not in " #":
            readers += 1
            if readers % PROBLEM_EVERY == 0:
                spoiled += 1
                out.append(line)
                out.append("      max_bach_size: 4\n      colour: red\n")
                continue
        elif in_readers and readers % PROBLEM_EVERY == 0 and line.startswith("      device: "):
            line = "      device: gpu\n"
        out.append(line)
    return "".join(out), spoiled


def bench_check(n: int, opts, corvane_config, path: Path, reader_id: str) -> tuple[list[Contender], dict]:
    """The check of a manifest with problems, and of the clean one, against a
    lookup of the file with problems not kept."""
    import corvane_config_tools

    text, spoiled = with_problems(path.read_text(encoding="utf-8"))
    problems = OUT / f"manifest-{n}-problems.yaml"
    if not problems.exists() or problems.read_text(encoding="utf-8") != text:
        problems.write_text(text, encoding="utf-8")
    findings = corvane_config_tools.check_file(str(problems))
    info = {"readers_with_problems": spoiled, "findings": len(findings),
            "codes": sorted({finding.code for finding in findings}),
            "bytes_with_problems": problems.stat().st_size}
    print(f"  check: {len(findings):,} findings in {spoiled:,} readers with problems "
          f"(codes {', '.join(info['codes'])})", flush=True)
    contenders = [
        Contender("lookup_problems", "corvane lookup of it, file not cached",
                  cold_lookups(corvane_config, cold_copies(f"cold-problems-{n}", text.encode()), reader_id)),
        Contender("check_problems", "check_file, every finding", timed_calls(corvane_config_tools.check_file,
                                                                             str(problems)),
                  base="lookup_problems"),
        Contender("check_clean", "check_file, clean manifest", timed_calls(corvane_config_tools.check_file,
                                                                           str(path)),
                  base="lookup_problems"),
    ]
    return contenders, info


def bench_size(n: int, opts, floor: Floor, bins: dict, corvane_config, yaml, scratch_tmpfs: Path,
               scratch_disk: Path, small: tuple[Path, str]) -> dict:
    path, reader_id = manifest(n)
    data = path.read_bytes()
    size = len(data)
    path_bytes = bytes(path)
    events = floor.lib.floor_parse(data, size)
    if events < 0:
        raise SystemExit(f"error: libyaml cannot parse {path}")
    reader = corvane_config.read_corvane_readers_config(str(path), reader_id)
    result: dict = {"readers": n, "file": str(path), "bytes": size, "events": events, "reader_id": reader_id}
    print(f"\n== {n:,} readers: {path.name}, {size:,} bytes, {events:,} events, reader {reader_id}", flush=True)

    # -- lookup
    lookup: list[Contender] = [
        Contender("floor_parse", "libyaml parse, in memory [floor]",
                  timed_floor(lambda k: floor.lib.floor_parse_reps(data, size, k))),
        Contender("floor_read_parse", "libyaml read file + parse",
                  timed_floor(lambda k: floor.lib.floor_read_parse_reps(path_bytes, k)), base="floor_parse"),
        Contender("read", "read file alone (C)",
                  timed_floor(lambda k: floor.lib.floor_read_reps(path_bytes, k)), base="floor_parse"),
        Contender("lookup", "corvane lookup, file not cached",
                  cold_lookups(corvane_config, cold_copies(f"cold-{n}", data), reader_id), base="floor_parse"),
        Contender("lookup_cached", "corvane lookup, unchanged file (cached)",
                  timed_calls(corvane_config.read_corvane_readers_config, str(path), reader_id), base="read"),
    ]
    if yaml is not None and not opts.no_pyyaml:
        c_lookup = pyyaml_lookup(yaml.CSafeLoader)
        check_same_reader(reader, c_lookup(str(path), reader_id))
        lookup.append(Contender("pyyaml_c", "PyYAML CSafeLoader + index",
                                timed_calls(c_lookup, str(path), reader_id), base="floor_parse", slow_ok=True))
        # The pure-Python loader is about 8 times slower than the C one.
        start = time.perf_counter()
        c_lookup(str(path), reader_id)
        guess = 8 * (time.perf_counter() - start)
        if guess <= opts.pure_limit:
            lookup.append(Contender("pyyaml_py", "PyYAML SafeLoader (pure Python) + index",
                                    timed_calls(pyyaml_lookup(yaml.SafeLoader), str(path), reader_id),
                                    base="floor_parse", slow_ok=True))
        else:
            result["pyyaml_py_skipped"] = f"estimated {fmt_time(guess)} a call, over --pure-limit"
    if n in ALL_IDS_SIZES:
        ids = reader_ids(path)
        lookup.append(Contender("all_ids", "corvane, every reader id, file not cached",
                                all_ids_lookups(corvane_config, cold_copies(f"all-ids-{n}", data), ids)))
        if yaml is not None and not opts.no_pyyaml:
            lookup.append(Contender("pyyaml_c_all", "PyYAML CSafeLoader once + every id",
                                    timed_calls(pyyaml_all_ids(yaml.CSafeLoader), str(path), ids), slow_ok=True))
    rounds = measure(lookup, opts, f"{n:,} lookup")
    result["lookup_rounds"] = rounds

    # -- check
    check: list[Contender] = []
    if n in GOAL_SIZES and not opts.no_check:
        check, result["check"] = bench_check(n, opts, corvane_config, path, reader_id)
        result["check_rounds"] = measure(check, opts, f"{n:,} check")
    if n in THREAD_SIZES and not opts.no_threads:
        result["threads"] = bench_threads(n, corvane_config, opts)

    # -- update
    update: list[Contender] = []
    if not opts.no_update:
        work_tmpfs = scratch_tmpfs / f"manifest-{n}.yaml"
        work_disk = scratch_disk / f"manifest-{n}.yaml"

        work_written = scratch_tmpfs / f"manifest-{n}-written.yaml"

        def restore(target: Path, text: bytes = data) -> None:
            with open(target, "wb") as f:
                f.write(text)

        # The text the module writes: every field of every reader, so larger
        # than a manifest that leaves optional fields out. It is the input of
        # the written-form update (a manifest kept by this module), and the
        # output of the second floor and of the flush.
        restore(work_tmpfs)
        reader.add_to_manifest_yaml(str(work_tmpfs), reader_id)
        written = work_tmpfs.read_bytes()
        check_fields_equal(reader, corvane_config.read_corvane_readers_config(str(work_tmpfs), reader_id))
        result["written_bytes"] = len(written)
        events_out = floor.lib.floor_events_load(written, len(written))
        if not events_out:
            raise SystemExit("error: libyaml cannot parse the manifest the module wrote")

        first_id = reader_ids(path)[0]

        def module_update(target: Path, text: bytes = data, after_lookups: bool = False):
            target_str = str(target)

            def run(k: int) -> tuple[float, float]:
                wall = cpu = 0.0
                for _ in range(k):
                    restore(target, text)
                    if after_lookups:
                        # Two lookups keep every reader, which the update can take.
                        corvane_config.read_corvane_readers_config(target_str, reader_id)
                        corvane_config.read_corvane_readers_config(target_str, first_id)
                    w, c = time.perf_counter(), time.thread_time()
                    reader.add_to_manifest_yaml(target_str, reader_id)
                    cpu += time.thread_time() - c
                    wall += time.perf_counter() - w
                return wall, cpu

            return run

        def flush(directory: Path):
            temp = str(directory / ".flush.tmp")
            final = str(directory / "flush-target.yaml")

            def once() -> None:
                fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o666)
                view = memoryview(written)
                while view:
                    view = view[os.write(fd, view):]
                os.fsync(fd)
                os.close(fd)
                os.rename(temp, final)
                dfd = os.open(str(directory), os.O_RDONLY | os.O_DIRECTORY)
                os.fsync(dfd)
                os.close(dfd)

            return timed_calls(once)

        out_length = ctypes.c_size_t(0)
        update = [
            Contender("floor_parse_emit", "libyaml parse + emit, in memory [floor]",
                      timed_floor(lambda k: floor.lib.floor_parse_emit_reps(data, size, k,
                                                                           ctypes.byref(out_length)))),
            Contender("floor_parse_then_emit", "libyaml parse input + emit written text",
                      timed_floor(lambda k: floor.lib.floor_parse_then_emit_reps(
                          data, size, events_out, k, ctypes.byref(out_length))), base="floor_parse_emit"),
            Contender("update_tmpfs", f"corvane add_to_manifest_yaml, {fs_type(scratch_tmpfs)}",
                      module_update(work_tmpfs), base="floor_parse_emit"),
            Contender("update_disk", f"corvane add_to_manifest_yaml, {fs_type(scratch_disk)}, fsync",
                      module_update(work_disk), base="floor_parse_emit"),
            Contender("update_after_lookups", f"update after two lookups, {fs_type(scratch_tmpfs)}",
                      module_update(scratch_tmpfs / f"manifest-{n}-looked-up.yaml", after_lookups=True),
                      base="floor_parse_emit"),
            Contender("flush_tmpfs", f"flush alone, {fs_type(scratch_tmpfs)}", flush(scratch_tmpfs),
                      size=len(written)),
            Contender("flush_disk", f"flush alone, {fs_type(scratch_disk)}", flush(scratch_disk), size=len(written)),
            Contender("floor_parse_emit_written", "written form: parse + emit [floor]",
                      timed_floor(lambda k: floor.lib.floor_parse_emit_reps(written, len(written), k,
                                                                           ctypes.byref(out_length))),
                      size=len(written)),
            Contender("update_written", f"written form: corvane update, {fs_type(scratch_tmpfs)}",
                      module_update(work_written, written), base="floor_parse_emit_written", size=len(written)),
        ]
        try:
            result["update_rounds"] = measure(update, opts, f"{n:,} update")
        finally:
            floor.lib.floor_events_free(events_out)

    # -- ratios
    by_key = {c.key: c for c in lookup + check + update}
    result["timings"] = {c.key: {"label": c.label, **c.stats()} for c in lookup + check + update}
    ratios = {}

    def ratio(name, a, b):
        if a in by_key and b in by_key:
            ratios[name] = {}
            for clock in CLOCKS:
                paired, of_minima = paired_ratio(by_key[a], by_key[b], clock)
                ratios[name][clock] = {"paired_median": paired, "of_minima": of_minima}

    for c in lookup + check + update:
        if c.base:
            ratio(f"{c.key}/{c.base}", c.key, c.base)
    ratio("lookup/floor_read_parse", "lookup", "floor_read_parse")
    ratio("pyyaml_c_all/all_ids", "pyyaml_c_all", "all_ids")
    ratio("pyyaml_c/lookup", "pyyaml_c", "lookup")
    ratio("pyyaml_py/lookup", "pyyaml_py", "lookup")
    ratio("update_tmpfs/floor_parse_then_emit", "update_tmpfs", "floor_parse_then_emit")
    result["ratios"] = ratios

    # -- peak memory
    if not opts.no_memory:
        result["memory"] = measure_memory(n, path, reader_id, opts, bins, scratch_tmpfs, small,
                                          include_pure="pyyaml_py" in by_key, yaml=yaml)
    print_size(result, by_key, ratios)
    return result


def measure_memory(n, path, reader_id, opts, bins, scratch_tmpfs, small, include_pure, yaml) -> dict:
    progress(f"  peak memory of {n:,} readers")
    env = dict(os.environ)
    if opts.module_path:
        env["PYTHONPATH"] = os.pathsep.join([opts.module_path, env.get("PYTHONPATH", "")]).rstrip(os.pathsep)
    me = [sys.executable, str(Path(__file__).resolve())]
    small_path, small_id = str(small[0]), small[1]
    memory = {
        "floor_parse": memory_of([str(bins["floor_parse"]), str(path), "--mem"], env),
        "floor_parse_emit": memory_of([str(bins["floor_emit"]), str(path), "--mem"], env),
        "lookup": memory_of([*me, "--child-memory", "corvane-lookup", str(path), reader_id, small_path, small_id],
                            env),
        "lookup_twice": memory_of(
            [*me, "--child-memory", "corvane-lookup-twice", str(path), reader_id, small_path, small_id], env),
    }
    if not opts.no_update:
        copy = scratch_tmpfs / f"memory-{n}.yaml"
        shutil.copyfile(path, copy)
        memory["update_tmpfs"] = memory_of(
            [*me, "--child-memory", "corvane-update", str(copy), reader_id, small_path, small_id], env)
    if yaml is not None and not opts.no_pyyaml:
        memory["pyyaml_c"] = memory_of(
            [*me, "--child-memory", "pyyaml-c", str(path), reader_id, small_path, small_id], env)
        if include_pure:
            memory["pyyaml_py"] = memory_of(
                [*me, "--child-memory", "pyyaml-py", str(path), reader_id, small_path, small_id], env)
    progress("")
    return memory


# ---- reporting -------------------------------------------------------------


def print_size(result: dict, by_key: dict, ratios: dict) -> None:
    size = result["bytes"]
    print(f"  {'':42} {'cpu time':>9} {'IQR':>4} {'wall':>9} {'IQR':>4} {'wall min':>9} {'samples':>9} "
          f"{'MB/s':>6} {'x floor':>7} {'(wall)':>6}")
    bases = {c.base for c in by_key.values()}
    for group in ("lookup", "check", "update"):
        rows = [c for c in by_key.values() if c.key in _GROUPS[group]]
        if not rows:
            continue
        print(f"  {group}")
        for c in rows:
            s = c.stats()
            cpu, wall = s["cpu"], s["wall"]
            r = ratios.get(f"{c.key}/{c.base}", {})
            samples = f"{s['rounds']}x{s['batch']}"
            through = (c.size or size) / cpu["median_s"] / 1e6 if cpu["median_s"] > 0 else 0.0
            if c.key in bases:
                ratio_cpu, ratio_wall = "1.00", "1.00"
            else:
                ratio_cpu = fmt_ratio(r.get("cpu", {}).get("paired_median"))
                ratio_wall = fmt_ratio(r.get("wall", {}).get("paired_median"))
            print(f"    {c.label:40} {fmt_time(cpu['median_s']):>9} {cpu['iqr_pct']:3.0f}% "
                  f"{fmt_time(wall['median_s']):>9} {wall['iqr_pct']:3.0f}% {fmt_time(wall['min_s']):>9} "
                  f"{samples:>9} {through:6.1f} {ratio_cpu:>7} {ratio_wall:>6}")

    def both(name: str) -> str:
        x = ratios[name]
        return f"{fmt_ratio(x['cpu']['paired_median'])}x (wall {fmt_ratio(x['wall']['paired_median'])}x)"

    notes = []
    if "pyyaml_c/lookup" in ratios:
        notes.append(f"lookup is {both('pyyaml_c/lookup')} faster than PyYAML's C loader")
    if "pyyaml_py/lookup" in ratios:
        notes.append(f"lookup is {both('pyyaml_py/lookup')} faster than PyYAML's pure-Python loader")
    if "lookup/floor_read_parse" in ratios:
        notes.append(f"lookup against the read + parse floor: {both('lookup/floor_read_parse')}")
    if "update_tmpfs/floor_parse_then_emit" in ratios:
        notes.append(f"update against parse input + emit written text: {both('update_tmpfs/floor_parse_then_emit')}"
                     f"; the module writes {result['written_bytes']:,} bytes for {size:,} read")
    if "pyyaml_py_skipped" in result:
        notes.append(f"PyYAML's pure-Python loader skipped: {result['pyyaml_py_skipped']}")
    if "pyyaml_c_all/all_ids" in ratios:
        notes.append(f"every reader id, one call each: {both('pyyaml_c_all/all_ids')} faster than PyYAML's C "
                     "loader loading once and indexing every id")
    if "lookup_cached/read" in ratios:
        notes.append(f"repeated lookup of the unchanged file against reading its bytes: {both('lookup_cached/read')}")
    threads = result.get("threads")
    if threads:
        notes.append(f"two threads, each on its own manifest, lookups of files not cached: "
                     f"{threads['speedup_median']:.2f}x the throughput of one thread (wall clock; best "
                     f"{threads['speedup_max']:.2f}x; load average {threads['load']}); a thread spinning in "
                     f"Python beside one that looks up got {threads['spinning_share']:.2f} of its CPU time")
    for line in notes:
        print(f"  {line}")
    memory = result.get("memory")
    if memory:
        parts = []
        for key, m in memory.items():
            if "error" in m:
                parts.append(f"{key} failed: {m['error']}")
            else:
                parts.append(f"{key} {fmt_bytes(m['extra_kib'] * 1024)} ({m['extra_kib'] * 1024 / size:.1f}x)"
                             + (f", {fmt_bytes(m['retained_kib'] * 1024)} kept after" if "retained_kib" in m else ""))
        print("  peak memory above baseline (x file size): " + "; ".join(parts))
    sys.stdout.flush()


_GROUPS = {
    "lookup": ("floor_parse", "floor_read_parse", "read", "lookup", "lookup_cached", "pyyaml_c", "pyyaml_py",
               "all_ids", "pyyaml_c_all"),
    "check": ("lookup_problems", "check_problems", "check_clean"),
    "update": ("floor_parse_emit", "floor_parse_then_emit", "update_tmpfs", "update_disk", "update_after_lookups",
               "flush_tmpfs", "flush_disk", "floor_parse_emit_written", "update_written"),
}


def evaluate_goals(results: dict[int, dict]) -> list[dict]:
    goals = []

    def add(name, n, cpu, wall, limit, kind, cpu_minima=None, floor=None):
        if cpu is None:
            return
        met = cpu <= limit if kind == "max" else cpu >= limit
        goals.append({"goal": name, "readers": n, "value": cpu, "wall": wall, "of_minima": cpu_minima,
                      "floor": floor, "limit": limit, "kind": kind, "met": met})

    def from_ratio(name, n, ratio, limit, kind):
        if ratio:
            add(name, n, ratio["cpu"]["paired_median"], ratio["wall"]["paired_median"], limit, kind,
                ratio["cpu"]["of_minima"])

    for n in ALL_IDS_SIZES:
        if n not in GOAL_SIZES and results.get(n):
            from_ratio("every id, one call each, faster than PyYAML C once", n,
                       results[n]["ratios"].get("pyyaml_c_all/all_ids"), 1, "min")
    for n in GOAL_SIZES:
        r = results.get(n)
        if not r:
            continue
        ratios = r["ratios"]
        from_ratio("lookup <= 1.2x libyaml parse floor", n, ratios.get("lookup/floor_parse"), 1.2, "max")
        from_ratio("lookup >= 5x faster than PyYAML C loader", n, ratios.get("pyyaml_c/lookup"), 5, "min")
        from_ratio("update (tmpfs) <= 2x parse+emit floor", n, ratios.get("update_tmpfs/floor_parse_emit"), 2,
                   "max")
        from_ratio("update (tmpfs), written-form manifest <= 2x floor", n,
                   ratios.get("update_written/floor_parse_emit_written"), 2, "max")
        from_ratio("every id, one call each, faster than PyYAML C once", n, ratios.get("pyyaml_c_all/all_ids"), 1,
                   "min")
        from_ratio("repeated lookup (cached) <= 1.5x reading the file", n, ratios.get("lookup_cached/read"), 1.5,
                   "max")
        from_ratio("check, every finding <= 2x lookup of the file", n,
                   ratios.get("check_problems/lookup_problems"), 2, "max")
        threads = r.get("threads")
        if threads:
            add("two threads >= 1.7x one thread's throughput (wall)", n, threads["speedup_median"], None, 1.7,
                "min")
    # The fast paths' goals, from the smallest manifest up to 10,000 readers.
    for n, r in sorted(results.items()):
        if n > 10000:
            continue
        ratios = r["ratios"]
        from_ratio("lookup <= 0.3x libyaml parse floor", n, ratios.get("lookup/floor_parse"), 0.3, "max")
        from_ratio("update (tmpfs) <= 0.5x parse+emit floor", n, ratios.get("update_tmpfs/floor_parse_emit"), 0.5,
                   "max")
    for n, r in sorted(results.items()):
        m = r.get("memory", {}).get("lookup")
        if m and "extra_kib" in m and n >= 1000:
            add("lookup peak extra memory <= 4x file size", n, m["extra_kib"] * 1024 / r["bytes"], None, 4, "max")
    sizes = sorted(results)
    for key, floor, name in (("lookup", "floor_parse", "lookup"),
                             ("update_tmpfs", "floor_parse_emit", "update (tmpfs)")):
        for small, large in zip(sizes, sizes[1:]):
            if large != 10 * small or small < 1000:
                continue
            a = results[small]["timings"].get(key)
            b = results[large]["timings"].get(key)
            fa = results[small]["timings"].get(floor)
            fb = results[large]["timings"].get(floor)
            if a and b:
                # The floor's own growth tells how much of it is the machine (caches).
                floor_growth = fb["cpu"]["median_s"] / fa["cpu"]["median_s"] if fa and fb else None
                add(f"{name}: 10x readers <= 11x time", large, b["cpu"]["median_s"] / a["cpu"]["median_s"],
                    b["wall"]["median_s"] / a["wall"]["median_s"], 11, "max",
                    b["cpu"]["min_s"] / a["cpu"]["min_s"], floor_growth)
    return goals


def print_goals(goals: list[dict]) -> None:
    if not goals:
        return
    print("\n== Goals, judged on CPU time: paired median ratio (ratio of the minima; wall-clock paired median)")
    for g in goals:
        sign = "<=" if g["kind"] == "max" else ">="
        extra = []
        if g["of_minima"] is not None:
            extra.append(f"min {g['of_minima']:.2f}")
        if g["wall"] is not None:
            extra.append(f"wall {g['wall']:.2f}")
        if g.get("floor") is not None:
            extra.append(f"floor {g['floor']:.2f}")
        detail = f" ({', '.join(extra)})" if extra else ""
        print(f"  {'met    ' if g['met'] else 'NOT MET'}  {g['goal']:50} {g['readers']:>7,} readers: "
              f"{g['value']:6.2f}{detail:38} goal {sign} {g['limit']}")


def markdown(results: dict[int, dict], goals: list[dict], info: dict) -> str:
    """A summary for the README: CPU-time medians and paired ratios."""

    def t(r, key):
        x = r["timings"].get(key)
        return fmt_time(x["cpu"]["median_s"]) if x else "-"

    def wall(r, key):
        x = r["timings"].get(key)
        return fmt_time(x["wall"]["median_s"]) if x else "-"

    def q(r, name):
        x = r["ratios"].get(name)
        return fmt_ratio(x["cpu"]["paired_median"]) if x else "-"

    def mem(r):
        m = r.get("memory", {}).get("lookup")
        if not m or "extra_kib" not in m:
            return "-"
        return f"{fmt_bytes(m['extra_kib'] * 1024)} ({m['extra_kib'] * 1024 / r['bytes']:.1f}x)"

    lines = [
        f"Measured {time.strftime('%Y-%m-%d')} on {info['nproc']} x {info['cpu']} (Linux {info['kernel']}), "
        f"Python {info['python']}, libyaml {info['libyaml']}, PyYAML {info.get('pyyaml', '-')}, commit "
        f"{info['commit']}; load average {info['load_before']} at the start. "
        "Times are medians of CPU time; ratios are medians of ratios taken in the same round.",
        "",
        "| readers | file | parse floor | lookup, not cached | x floor | PyYAML C | x faster | parse+emit floor "
        "| update, tmpfs | x floor | x floor, written form | update, disk (wall) | lookup peak memory |",
        "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for n, r in sorted(results.items()):
        lines.append(
            f"| {n:,} | {fmt_bytes(r['bytes'])} | {t(r, 'floor_parse')} | {t(r, 'lookup')} "
            f"| {q(r, 'lookup/floor_parse')} | {t(r, 'pyyaml_c')} | {q(r, 'pyyaml_c/lookup')} "
            f"| {t(r, 'floor_parse_emit')} | {t(r, 'update_tmpfs')} | {q(r, 'update_tmpfs/floor_parse_emit')} "
            f"| {q(r, 'update_written/floor_parse_emit_written')} | {wall(r, 'update_disk')} | {mem(r)} |")

    def kept(r, key):
        m = r.get("memory", {}).get(key)
        if not m or "retained_kib" not in m:
            return "-"
        return f"{fmt_bytes(m['retained_kib'] * 1024)} ({m['retained_kib'] * 1024 / r['bytes']:.1f}x)"

    def peak(r, key):
        m = r.get("memory", {}).get(key)
        if not m or "extra_kib" not in m:
            return "-"
        return f"{fmt_bytes(m['extra_kib'] * 1024)} ({m['extra_kib'] * 1024 / r['bytes']:.1f}x)"

    lines += [
        "",
        "| readers | read file | repeated lookup | x read | every id, one call each | PyYAML C once + every id "
        "| x faster | update after two lookups, tmpfs | x floor | kept after one lookup | kept after two "
        "| peak of two |",
        "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for n, r in sorted(results.items()):
        lines.append(
            f"| {n:,} | {t(r, 'read')} | {t(r, 'lookup_cached')} | {q(r, 'lookup_cached/read')} "
            f"| {t(r, 'all_ids')} | {t(r, 'pyyaml_c_all')} | {q(r, 'pyyaml_c_all/all_ids')} "
            f"| {t(r, 'update_after_lookups')} | {q(r, 'update_after_lookups/floor_parse_emit')} "
            f"| {kept(r, 'lookup')} | {kept(r, 'lookup_twice')} | {peak(r, 'lookup_twice')} |")
    for n, r in sorted(results.items()):
        threads = r.get("threads")
        if threads:
            lines += ["", f"Two threads, each looking up files not cached of its own {n:,}-reader manifest: "
                          f"{threads['speedup_median']:.2f}x the throughput of one thread (wall clock, median of "
                          f"{len(threads['one_thread_s'])} rounds; best {threads['speedup_max']:.2f}x; load average "
                          f"{threads['load']}). A thread spinning in Python beside one that looks up got "
                          f"{threads['spinning_share']:.2f} of its CPU time (1 when the lookups leave the "
                          "interpreter lock free while they work)."]
    if goals:
        lines += ["", "| goal | readers | measured | met |", "|---|---:|---:|---|"]
        for g in goals:
            lines.append(f"| {g['goal']} | {g['readers']:,} | {g['value']:.2f} | {'yes' if g['met'] else '**no**'} |")
    return "\n".join(lines) + "\n"


# ---- main ------------------------------------------------------------------


def parse_args(argv: list[str]):
    p = argparse.ArgumentParser(description="Times corvane_config against the libyaml floor and PyYAML.")
    p.add_argument("--sizes", default=None, help="comma-separated reader counts (default 10,1000,10000,100000)")
    p.add_argument("--quick", action="store_true", help="a fast, rougher run (sizes 10,1000,10000 by default)")
    p.add_argument("--json", metavar="PATH", help="also write every figure and sample as JSON")
    p.add_argument("--markdown", metavar="PATH", help="also write a summary table in Markdown (for the README)")
    p.add_argument("--budget", type=float, default=None, help="seconds of measuring per size and group")
    p.add_argument("--min-rounds", type=int, default=None)
    p.add_argument("--sample-time", type=float, default=None, help="seconds of calls in one sample")
    p.add_argument("--pure-limit", type=float, default=None,
                   help="run PyYAML's pure-Python loader only when a call should take at most this long")
    p.add_argument("--no-pyyaml", action="store_true")
    p.add_argument("--no-update", action="store_true")
    p.add_argument("--no-check", action="store_true", help="leave out the check of manifests with problems")
    p.add_argument("--no-memory", action="store_true")
    p.add_argument("--module-path", help="directory to import corvane_config from (a development build)")
    p.add_argument("--tmpfs-dir", default="/dev/shm", help="tmpfs directory for the update without flush cost")
    p.add_argument("--no-threads", action="store_true", help="leave out the two-thread case")
    p.add_argument("--child-memory", nargs=5, help=argparse.SUPPRESS)
    opts = p.parse_args(argv)
    quick = opts.quick
    opts.sizes = [int(s.replace("_", "")) for s in opts.sizes.split(",")] if opts.sizes else (
        [10, 1000, 10000] if quick else DEFAULT_SIZES)
    opts.budget = opts.budget if opts.budget is not None else (3.0 if quick else 12.0)
    opts.min_rounds = opts.min_rounds if opts.min_rounds is not None else (5 if quick else 7)
    opts.max_rounds = 30 if quick else 80
    opts.min_slow_rounds = 3
    opts.slow_budget = 8.0 if quick else 40.0
    opts.sample_time = opts.sample_time if opts.sample_time is not None else (0.02 if quick else 0.05)
    opts.warmup = 0.1 if quick else 0.3
    opts.pure_limit = opts.pure_limit if opts.pure_limit is not None else (0.5 if quick else 2.5)
    opts.thread_time = 0.5 if quick else 1.5  # seconds of one thread's calls in one sample
    opts.thread_rounds = 5 if quick else 9
    return opts


def main(argv: list[str]) -> int:
    opts = parse_args(argv)
    if opts.child_memory:
        child_memory(*opts.child_memory)
        return 0
    if opts.module_path:
        sys.path.insert(0, opts.module_path)
    import corvane_config

    try:
        import yaml
    except ImportError:
        yaml = None
        print("note: PyYAML is not installed here; `make bench` sets up a venv with it. Going on without.",
              file=sys.stderr)
    if yaml is not None and not getattr(yaml, "__with_libyaml__", False):
        raise SystemExit("error: this PyYAML has no C loader (built without libyaml)")

    bins = build_floors()
    floor = Floor(bins["libfloor.so"])
    info = machine_info()
    info["libyaml"] = floor.lib.floor_libyaml_version().decode()
    if yaml is not None:
        import yaml._yaml

        info["pyyaml"] = f"{yaml.__version__} (libyaml {yaml._yaml.get_version_string()})"
    info["module"] = corvane_config.__file__
    info["load_before"] = loadavg()
    print(f"corvane_config benchmark: {info['nproc']} x {info['cpu']}, Linux {info['kernel']}, "
          f"Python {info['python']}, libyaml {info['libyaml']}, PyYAML {info.get('pyyaml', 'absent')}")
    print(f"module {info['module']} (commit {info['commit']}); load average {info['load_before']}")

    tmpfs = Path(opts.tmpfs_dir)
    if not tmpfs.is_dir():
        tmpfs = OUT
        print(f"note: {opts.tmpfs_dir} is missing; the 'tmpfs' update runs on {fs_type(OUT)} (flush included)")
    scratch_tmpfs = Path(tempfile.mkdtemp(prefix="corvane-bench-", dir=tmpfs))
    scratch_disk = Path(tempfile.mkdtemp(prefix="work-", dir=OUT))
    results: dict[int, dict] = {}
    started = time.time()
    try:
        small = manifest(3)  # warms the memory probes up
        for n in opts.sizes:
            results[n] = bench_size(n, opts, floor, bins, corvane_config, yaml, scratch_tmpfs, scratch_disk, small)
    finally:
        shutil.rmtree(scratch_tmpfs, ignore_errors=True)
        shutil.rmtree(scratch_disk, ignore_errors=True)
    goals = evaluate_goals(results)
    print_goals(goals)
    info["load_after"] = loadavg()
    info["seconds"] = round(time.time() - started, 1)
    print(f"\nload average before {info['load_before']}, after {info['load_after']}; "
          f"{info['seconds']:.0f} s in all. IQR: spread of the middle half of the samples, relative to the median.")
    if opts.json:
        settings = {k: getattr(opts, k) for k in ("sizes", "quick", "budget", "min_rounds", "max_rounds",
                                                   "sample_time", "warmup", "pure_limit")}
        with open(opts.json, "w", encoding="utf-8") as f:
            json.dump({"machine": info, "settings": settings, "results": results, "goals": goals}, f, indent=1)
        print(f"wrote {opts.json}")
    if opts.markdown:
        with open(opts.markdown, "w", encoding="utf-8") as f:
            f.write(markdown(results, goals, info))
        print(f"wrote {opts.markdown}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
