"""Correct uses of corvane_config: mypy --strict and pyright --strict find nothing."""

import corvane_config
from corvane_config import AppConfig, ReaderConfig, read_corvane_readers_config
from corvane_config_tools import RULES, Finding, Settings, check_file, check_text, load_settings


def lookup(path: str) -> tuple[str, int | None, str | None]:
    reader = read_corvane_readers_config(path, "reader1")
    same = corvane_config.read_corvane_readers_config(path=path, reader_id="reader1")
    assert same.device == reader.device
    return reader.model_name, reader.tensor_parallel, reader.redis_host


def build(path: str) -> dict[str, str | int]:
    new = ReaderConfig(model_name="m", device="cuda", tensor_parallel=2, cuda_visible_devices="0,1")
    ReaderConfig()
    ReaderConfig(
        model_name="m",
        device="cpu",
        consumer_group="g",
        log_level="info",
        cuda_visible_devices=None,
        max_batch_size=True,
        tensor_parallel=None,
        max_sequence_length=4096,
    )
    new.validate()
    new.add_to_manifest_yaml(path, "reader2")
    new.add_to_manifest_yaml(path=path, reader_id="reader3")
    switches: list[int | None] = [
        new.nvlink_unavailable, new.disable_static, new.disable_cuda_graph, new.disable_paged_attention,
    ]
    assert switches
    return new.dict_without_optionals()


def server_section(config: AppConfig) -> str:
    return config.__doc__ or ""


def report(path: str) -> list[str]:
    settings = load_settings(path).merged(ignore=["unknown-key"], strict=True)
    found: list[Finding] = check_file(path, settings)
    found += check_text("corvane: ~\n", "inline.yaml", Settings.of(select=["CV101"], severity={"CV101": "warning"}))
    return [f"{f.file}:{f.line or 0}:{f.column or 0}: {f.severity}: {f.message} [{f.code}] {RULES[f.code].help}"
            for f in found if f.end_line is None or f.end_line >= (f.line or 0)]
