"""Reference counts and memory stay flat over many thousands of calls.

Each entry point, on its passing and its failing paths, runs a warm-up round
and then a measured round. Across the measured round:
  - the reference count of every object handed to the call is unchanged;
  - the memory Python allocates (tracemalloc) does not grow;
  - the bytes in use in the C heap (glibc's mallinfo2) do not grow: records,
    texts and libyaml's buffers live there;
  - the process's resident size does not grow.
"""

import ctypes
import ctypes.util
import gc
import os
import pathlib
import shutil
import sys
import tracemalloc

import pytest
from manifests import SERVER_CONFIG

from corvane_config_tools import _tools as tools
from corvane_config import ReaderConfig, read_corvane_readers_config

# Under AddressSanitizer the C heap is the sanitizer's (it keeps freed memory
# in quarantine), and every call is much slower: leaks there are its own
# leak checker's to find, so only the reference counts and tracemalloc are
# checked, over fewer calls.
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")
SCALE = 10 if SANITIZED else 1

# Growth allowed over the measured round. A leak of one small object or one
# short text per call, over thousands of calls, is well above each.
TRACED_SLACK = 64 << 10
HEAP_SLACK = 256 << 10
RSS_SLACK = 2 << 20

MANIFEST = "corvane:\n" + SERVER_CONFIG + """\
  readers_config:
    reader1:
      model_name: my-model
      device: cuda
      consumer_group: primary
      log_level: INFO
      cuda_visible_devices: 0,1
      max_batch_size: 8
      tensor_parallel: 2
      page_cache_size: '4096'
    embedder: {model_name: small-embedder, device: cpu, consumer_group: embeddings, max_sequence_length: 512}
"""


class _Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]


_libc = ctypes.CDLL(ctypes.util.find_library("c"))
_mallinfo2 = getattr(_libc, "mallinfo2", None)
if _mallinfo2 is not None:
    _mallinfo2.restype = _Mallinfo2


def heap_in_use():
    """Bytes handed out by malloc and not yet freed (small chunks and mmapped ones)."""
    info = _mallinfo2()
    return info.uordblks + info.hblkhd


def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.fixture
def files(tmp_path):
    good = tmp_path / "manifest.yaml"
    good.write_text(MANIFEST)
    broken = tmp_path / "broken.yaml"
    broken.write_text(MANIFEST.replace("port: 3000", "port: [3000"))
    return {"good": str(good), "broken": str(broken), "missing": str(tmp_path / "missing.yaml"),
            "scratch": str(tmp_path / "scratch.yaml")}


def expect_error(kind, text_start):
    def check(call):
        try:
            call()
        except kind as error:
            assert str(error).startswith(text_start)
        else:
            raise AssertionError("no error")
    return check


def fresh(text):
    """A new str object: literals are interned and immortal, so their counts never move."""
    return "".join(list(text))


READER = dict(model_name=fresh("model-x"), device=fresh("cuda"), consumer_group=fresh("group-a"),
              log_level=fresh("INFO"), cuda_visible_devices=fresh("0,1"), max_batch_size=int("1" * 15),
              tensor_parallel=2, max_sequence_length=int("4096"))
BAD_READER = dict(READER, tensor_parallel=3)


def operations(files):
    """id -> (calls per round, the call, the objects handed to it)."""
    path, reader_id, missing_id = files["good"], fresh("reader1"), fresh("nobody")
    reader = ReaderConfig(**READER)
    bad = ReaderConfig(**BAD_READER)
    not_text = int("9" * 30)
    # The check reads text; the texts are read here once, not in each call.
    good_text, broken_text = (fresh(pathlib.Path(files[name]).read_text(encoding="utf-8")) if files[name] else ""
                              for name in ("good", "broken"))
    values = tuple(READER.values())
    changes = {fresh("log_level"): fresh("DEBUG"), fresh("redis_host"): None, fresh("max_batch_size"): int("1" * 15)}
    bad_changes = {fresh("device"): fresh("tpu")}
    text_changes = {fresh("log_level"): fresh("DEBUG"), fresh("redis_host"): None, fresh("max_batch_size"): fresh("0x10")}
    fails = {
        "lookup-missing-id": expect_error(Exception, "Invalid Value: No reader with id nobody"),
        "lookup-broken": expect_error(Exception, "Error Error Serializing/Deserializing:: corvane.server_config.port"),
        "lookup-missing-file": expect_error(Exception, "File Not Found on path: "),
        "constructor-type-error": expect_error(TypeError, "'int' object cannot be converted to 'str'"),
        "validate-fails": expect_error(Exception, "Validation Errors: [ValidationError"),
        "update-missing-file": expect_error(Exception, "File Not Found on path: "),
    }
    return {
        "lookup": (20_000, lambda: read_corvane_readers_config(path, reader_id), (path, reader_id)),
        "lookup-missing-id": (20_000, lambda: fails["lookup-missing-id"](
            lambda: read_corvane_readers_config(path, missing_id)), (path, missing_id)),
        "lookup-broken": (20_000, lambda: fails["lookup-broken"](
            lambda: read_corvane_readers_config(files["broken"], reader_id)), (files["broken"], reader_id)),
        "lookup-missing-file": (20_000, lambda: fails["lookup-missing-file"](
            lambda: read_corvane_readers_config(files["missing"], reader_id)), (files["missing"],)),
        "constructor": (20_000, lambda: ReaderConfig(**READER), values),
        "constructor-type-error": (20_000, lambda: fails["constructor-type-error"](
            lambda: ReaderConfig(model_name=not_text)), (not_text,)),
        "validate": (20_000, reader.validate, (reader,)),
        "validate-fails": (20_000, lambda: fails["validate-fails"](bad.validate), (bad,)),
        "export": (20_000, reader.dict_without_optionals, (reader,)),
        "attributes": (20_000, lambda: [getattr(reader, name) for name in READER], (reader,)),
        "update": (3_000, lambda: reader.add_to_manifest_yaml(files["scratch"], reader_id),
                   (reader, files["scratch"], reader_id)),
        "update-missing-file": (20_000, lambda: fails["update-missing-file"](
            lambda: reader.add_to_manifest_yaml(files["missing"], reader_id)), (reader, files["missing"])),
        # The command-line tool's helpers.
        "check": (5_000, lambda: tools.check_findings(good_text), (good_text,)),
        "check-broken": (5_000, lambda: tools.check_findings(broken_text), (broken_text,)),
        "read-document": (5_000, lambda: tools.document_events(tools.read_document(good_text)[2]), (good_text,)),
        "read-document-broken": (5_000, lambda: tools.document_events(tools.read_document(broken_text)[2]),
                                 (broken_text,)),
        "edit": (3_000, lambda: tools.edit_reader(files["scratch"], reader_id, changes),
                 (files["scratch"], reader_id, changes, *changes.values())),
        "edit-dry-run": (5_000, lambda: tools.edit_reader(path, reader_id, changes, write=False),
                         (path, reader_id, changes)),
        "edit-refused": (5_000, lambda: tools.edit_reader(path, reader_id, bad_changes, write=False),
                         (path, reader_id, bad_changes)),
        "edit-in-place": (3_000, lambda: tools.edit_manifest(files["scratch"], reader_id, "set", text_changes),
                          (files["scratch"], reader_id, text_changes, *text_changes.values())),
        "edit-in-place-dry-run": (5_000, lambda: tools.edit_manifest(path, reader_id, "set", text_changes, write=False),
                                  (path, reader_id, text_changes)),
        "edit-in-place-refused": (5_000, lambda: tools.edit_manifest(path, missing_id, "remove", {}, write=False),
                                  (path, missing_id)),
    }


OPERATIONS = list(operations(dict.fromkeys(("good", "broken", "missing", "scratch"), "")))


def run(call, count):
    for _ in range(count):
        call()


@pytest.mark.parametrize("name", OPERATIONS)
def test_calls_leak_nothing(name, files):
    shutil.copy(files["good"], files["scratch"])
    count, call, handed = operations(files)[name]
    count //= SCALE
    run(call, count // 4)  # caches, free lists and the heap settle

    gc.collect()
    refcounts = [sys.getrefcount(obj) for obj in handed]
    heap, rss = (heap_in_use(), resident()) if not SANITIZED else (0, 0)
    tracemalloc.start()
    try:
        traced = tracemalloc.get_traced_memory()[0]
        run(call, count)
        gc.collect()
        traced_growth = tracemalloc.get_traced_memory()[0] - traced
    finally:
        tracemalloc.stop()

    assert [sys.getrefcount(obj) for obj in handed] == refcounts
    assert traced_growth < TRACED_SLACK, f"Python memory grew by {traced_growth} bytes over {count} calls"
    if not SANITIZED:
        # tracemalloc's own tables are freed by now.
        heap_growth, rss_growth = heap_in_use() - heap, resident() - rss
        assert heap_growth < HEAP_SLACK, f"the C heap grew by {heap_growth} bytes over {count} calls"
        assert rss_growth < RSS_SLACK, f"the resident size grew by {rss_growth} bytes over {count} calls"
