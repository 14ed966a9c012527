"""A short run of every entry point, passing and failing, for valgrind's memcheck.

    PYTHONMALLOC=malloc valgrind --tool=memcheck python tools/valgrind_smoke.py

Every call reads, decodes, builds, exports or writes something, so that a bad
read or write or a lost block anywhere in the module shows up.
"""

import os
import sys
import tempfile

from corvane_config_tools import _tools as tools
from corvane_config import ReaderConfig, read_corvane_readers_config

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 50

SERVER = """\
corvane:
  server_config:
    echo: false
    port: 3000
    enable_metrics: true
    heartbeat_check_interval: 0x10
    management_port: 3001
    vertex_port: 3002
    openai_port: 3003
    snowflake_port: 3004
    internal_port: 3005
    repository_path: "/models \\u00e9"
    body_size_limit_bytes: 2097152
    allow_remote_images: false
  readers_config:
    reader1: &r
      model_name: my-model
      device: cuda
      consumer_group: primary
      log_level: INFO
      cuda_visible_devices: 0,1
      max_batch_size: 8
      tensor_parallel: 2
      page_cache_size: '4096'
      unknown: {a: [1, 2, {b: c}]}
    reader2: *r
    "1": {model_name: "two\\nlines", device: cpu, consumer_group: "", access_token: ~}
"""

BROKEN = [
    SERVER.replace("port: 3000", "port: 70000"),
    SERVER.replace("port: 3000", "port: [3000"),
    SERVER.replace("echo: false", "echo: yes"),
    SERVER + "---\nsecond: document\n",
    SERVER.replace("reader2: *r", "reader2: *nowhere"),
    "hello",
    "",
    "corvane: ~\n",
]


def expect_failure(call):
    try:
        call()
    except Exception as error:  # noqa: BLE001 - any failure is expected here
        return str(error)
    raise SystemExit(f"{call} did not fail")


def main():
    with tempfile.TemporaryDirectory() as tmp:
        good = os.path.join(tmp, "manifest.yaml")
        broken = [os.path.join(tmp, f"broken{i}.yaml") for i in range(len(BROKEN))]
        for path, text in zip(broken, BROKEN):
            with open(path, "w") as f:
                f.write(text)
        with open(good, "w") as f:
            f.write(SERVER)
        for _ in range(ROUNDS):
            for reader_id in ("reader1", "reader2", "1"):
                reader = read_corvane_readers_config(good, reader_id)
                reader.dict_without_optionals()
                try:
                    reader.validate()
                except Exception:  # noqa: BLE001 - reader "1" has findings
                    pass
            expect_failure(lambda: read_corvane_readers_config(good, "nobody"))
            for path in broken:
                expect_failure(lambda: read_corvane_readers_config(path, "reader1"))
                expect_failure(lambda: reader.add_to_manifest_yaml(path, "x"))
            expect_failure(lambda: read_corvane_readers_config(os.path.join(tmp, "missing"), "r"))
            new = ReaderConfig(model_name="m", device="cuda", consumer_group="g", tensor_parallel=2,
                               cuda_visible_devices="0,1", max_batch_size=2**64 - 1, log_level="true")
            new.validate()
            new.dict_without_optionals()
            new.add_to_manifest_yaml(good, "new")
            new.add_to_manifest_yaml(good, "")
            bad = ReaderConfig(model_name="m", device="cpu", tensor_parallel=3)
            expect_failure(bad.validate)
            expect_failure(lambda: ReaderConfig(model_name=5))
            expect_failure(lambda: ReaderConfig(model_name=""))
            expect_failure(lambda: ReaderConfig(max_batch_size=-1))
            expect_failure(lambda: read_corvane_readers_config(good, 5))
            # The command-line tool's helpers.
            for path in [good, *broken]:
                with open(path, encoding="utf-8") as f:
                    tools.check_findings(f.read())
            tools.check_findings(SERVER)
            for text in (SERVER, SERVER + "  readers_config: {a: &x [1, *x"):
                tools.document_events(tools.read_document(text)[2])
            tools.edit_reader(good, "reader1", {"log_level": "DEBUG", "tensor_parallel": None}, write=False)
            tools.edit_reader(good, "1", {"device": "gpu"})  # refused: fails validation
            tools.edit_reader(good, "edited", {"model_name": "m", "device": "cpu"}, replace=True)
            expect_failure(lambda: tools.edit_reader(good, "r", {"tensor_parallel": 2**32}))
            expect_failure(lambda: tools.edit_reader(broken[0], "r", {"model_name": "m"}))
            tools.edit_manifest(good, "reader1", "set", {"log_level": "DEBUG", "max_batch_size": "0x10"})
            tools.edit_manifest(good, "reader1", "set", {"log_level": None}, write=False)
            tools.edit_manifest(good, "added", "add", {"model_name": "m", "device": "cpu", "consumer_group": "g"})
            tools.edit_manifest(good, "added", "remove", {})
            tools.edit_manifest(good, "nobody", "remove", {})  # refused: no such reader
            expect_failure(lambda: tools.edit_manifest(good, "r", "set", {"tensor_parallel": "0x100000000"}))
            expect_failure(lambda: tools.edit_manifest(broken[0], "r", "set", {"model_name": "m"}))
            tools.parse_number("0o17")
            expect_failure(lambda: tools.parse_number("1" * 30))
    print("valgrind smoke run: done")


if __name__ == "__main__":
    main()
