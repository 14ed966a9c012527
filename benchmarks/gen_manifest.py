#!/usr/bin/env python3
"""Writes a realistic deployment manifest with N readers, for the benchmarks.

    gen_manifest.py N OUT [--seed S]

The output is deterministic for a given N and seed. It looks like a manifest
that people maintain by hand: a comment header, a server section with all
twelve settings (so the update form decodes), and readers of mixed kinds
(cuda, cpu and hosted api models) with a varying set of optional fields, a few
explicit nulls, quoted texts (page_cache_size: "4096", cuda_visible_devices)
and the odd comment. The id of the last reader is printed on stdout: the
lookups in run.py ask for it.
"""

from __future__ import annotations

import argparse
import random
import sys

FAMILIES = [
    # (name stem, sizes, kind)
    ("llama-3.1", ["8b-instruct", "70b-instruct", "405b-instruct-fp8"], "cuda"),
    ("mistral", ["7b-instruct-v0.3", "nemo-12b", "large-2407"], "cuda"),
    ("mixtral", ["8x7b-instruct", "8x22b-instruct"], "cuda"),
    ("qwen2.5", ["0.5b", "7b-instruct", "14b-instruct", "32b-coder", "72b-instruct-awq"], "cuda"),
    ("gemma-2", ["2b-it", "9b-it", "27b-it"], "cuda"),
    ("phi-3.5", ["mini-instruct", "moe-instruct"], "cuda"),
    ("deepseek", ["coder-v2-lite", "v2.5", "r1-distill-qwen-14b"], "cuda"),
    ("bge", ["small-en-v1.5", "base-en-v1.5", "large-en-v1.5", "m3"], "cpu"),
    ("e5", ["small-v2", "base-v2", "large-v2"], "cpu"),
    ("minilm", ["l6-v2", "l12-v2"], "cpu"),
    ("whisper", ["tiny", "base", "small"], "cpu"),
    ("gpt-4o", ["", "mini"], "api"),
    ("claude", ["haiku", "sonnet"], "api"),
    ("command-r", ["", "plus"], "api"),
    ("text-embedding-3", ["small", "large"], "api"),
]

GROUPS = ["primary", "secondary", "batch", "embeddings", "realtime", "eval", "canary", "shadow"]
LOG_LEVELS = ["INFO", "DEBUG", "WARN", "ERROR", "TRACE"]
BACKENDS = ["vllm", "tgi", "trt-llm", "llama.cpp", "onnx"]
QUANTS = ["awq", "gptq", "fp8", "int8", "bnb-4bit"]


def server_section() -> list[str]:
    return [
        "  server_config:",
        "    echo: false",
        "    port: 3000",
        "    enable_metrics: true",
        "    heartbeat_check_interval: 5",
        "    management_port: 3001",
        "    vertex_port: 3002",
        "    openai_port: 3003",
        "    snowflake_port: 3004",
        "    internal_port: 3005",
        "    repository_path: /srv/models/repository",
        "    body_size_limit_bytes: 2097152",
        "    allow_remote_images: false",
    ]


def reader_lines(rng: random.Random, index: int) -> tuple[str, list[str]]:
    stem, sizes, kind = rng.choice(FAMILIES)
    size = rng.choice(sizes)
    model = f"{stem}-{size}" if size else stem
    if kind == "api" or rng.random() < 0.15:
        # Some families are sometimes served from an organisation's namespace.
        model = f"{rng.choice(['acme', 'corvane', 'research', 'prod'])}/{model}"
    reader_id = f"{stem.split('-')[0].split('.')[0]}-{index:06d}"
    device = kind
    if kind == "cuda" and rng.random() < 0.05:
        device = "cpu"  # a small model run on cpu for a canary
    group = rng.choice(GROUPS)

    fields: list[tuple[str, str]] = [
        ("model_name", model),
        ("device", device),
        ("consumer_group", group),
    ]
    r = rng.random
    if r() < 0.6:
        fields.append(("redis_host", rng.choice(["redis", "redis.internal", f"redis-{index % 7}.cache.svc"])))
    elif r() < 0.1:
        fields.append(("redis_host", rng.choice(["~", "null"])))
    if device == "api":
        fields.append(("internal_gateway_ip", f"10.{index % 250}.{(index // 250) % 250}.{1 + index % 200}"))
        if r() < 0.7:
            fields.append(("access_token", "tok_" + "".join(rng.choice("abcdef0123456789") for _ in range(24))))
    if r() < 0.5:
        fields.append(("log_level", rng.choice(LOG_LEVELS)))
    if device == "cuda":
        if r() < 0.6:
            fields.append(("backend", rng.choice(BACKENDS)))
        elif r() < 0.1:
            fields.append(("backend", "null"))
        tp = rng.choice([1, 1, 2, 2, 4, 8])
        devices = ",".join(str(d) for d in range(tp))
        fields.append(("cuda_visible_devices", f'"{devices}"' if tp == 1 or r() < 0.5 else devices))
        fields.append(("max_batch_size", str(rng.choice([8, 16, 32, 64, 128, 256]))))
        if r() < 0.5:
            fields.append(("batch_duration_millis", str(rng.choice([5, 10, 20, 50]))))
        fields.append(("tensor_parallel", str(tp)))
        if "awq" in model or r() < 0.2:
            fields.append(("quant_type", rng.choice(QUANTS)))
        fields.append(("max_sequence_length", str(rng.choice([2048, 4096, 8192, 32768, 131072]))))
        if tp > 1 and r() < 0.3:
            fields.append(("nvlink_unavailable", "1"))
        if r() < 0.2:
            fields.append(("disable_static", "0"))
        if r() < 0.3:
            fields.append(("disable_cuda_graph", str(rng.choice([0, 1]))))
        if r() < 0.3:
            fields.append(("cuda_graph_cache_capacity", str(rng.choice([16, 32, 64]))))
        if r() < 0.15:
            fields.append(("disable_paged_attention", "0"))
        if r() < 0.7:
            fields.append(("page_cache_size", f'"{rng.choice([1024, 2048, 4096, 8192])}"'))
    elif device == "cpu":
        if r() < 0.5:
            fields.append(("max_batch_size", str(rng.choice([1, 4, 8, 16]))))
        if r() < 0.6:
            fields.append(("max_sequence_length", str(rng.choice([256, 512, 1024]))))
        if r() < 0.1:
            fields.append(("quant_type", "int8"))
        elif r() < 0.1:
            fields.append(("quant_type", ""))  # an explicit empty value: unset
    else:
        if r() < 0.4:
            fields.append(("max_batch_size", str(rng.choice([1, 16, 64]))))
        if r() < 0.3:
            fields.append(("batch_duration_millis", str(rng.choice([100, 250]))))

    lines = [f"    {reader_id}:"]
    if r() < 0.02:
        lines.insert(0, f"    # {model} for {group}, added by the capacity plan")
    for key, value in fields:
        lines.append(f"      {key}: {value}" if value else f"      {key}:")
    return reader_id, lines


def generate(n: int, seed: int = 20240611) -> tuple[str, str]:
    """Returns the manifest text with `n` readers and the id of the last one."""
    if n < 1:
        raise ValueError("a manifest needs at least one reader")
    rng = random.Random(seed * 1_000_003 + n)
    out = [
        "# Deployment manifest: the server settings and one entry per reader.",
        f"# {n} readers.",
        "corvane:",
    ]
    out += server_section()
    out.append("  readers_config:")
    last_id = ""
    for index in range(n):
        last_id, lines = reader_lines(rng, index)
        out += lines
    return "\n".join(out) + "\n", last_id


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("n", type=int, help="number of readers")
    parser.add_argument("out", help="file to write")
    parser.add_argument("--seed", type=int, default=20240611)
    args = parser.parse_args(argv)
    text, last_id = generate(args.n, args.seed)
    with open(args.out, "w", encoding="utf-8") as f:
        f.write(text)
    print(last_id)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
