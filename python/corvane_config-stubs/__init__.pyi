"""Typing of the corvane_config extension module.

Stricter than the module where that catches mistakes: the constructor accepts
and ignores any other keyword at run time, and takes None for log_level only to
raise; here both are errors.
"""

from typing import Never, SupportsIndex, final

__all__ = ["ReaderConfig", "AppConfig", "read_corvane_readers_config"]

@final
class ReaderConfig:
    """One reader's configuration: read-only; None marks an unset field."""

    def __new__(
        cls,
        *,
        model_name: str = ...,
        device: str = ...,
        consumer_group: str = ...,
        log_level: str = ...,
        cuda_visible_devices: str | None = ...,
        max_batch_size: SupportsIndex | None = ...,
        tensor_parallel: SupportsIndex | None = ...,
        max_sequence_length: SupportsIndex | None = ...,
    ) -> ReaderConfig: ...
    @property
    def model_name(self) -> str: ...
    @property
    def device(self) -> str: ...
    @property
    def consumer_group(self) -> str: ...
    @property
    def redis_host(self) -> str | None: ...
    @property
    def internal_gateway_ip(self) -> str | None: ...
    @property
    def access_token(self) -> str | None: ...
    @property
    def log_level(self) -> str | None: ...
    @property
    def backend(self) -> str | None: ...
    @property
    def cuda_visible_devices(self) -> str | None: ...
    @property
    def max_batch_size(self) -> int | None: ...
    @property
    def batch_duration_millis(self) -> int | None: ...
    @property
    def tensor_parallel(self) -> int | None: ...
    @property
    def quant_type(self) -> str | None: ...
    @property
    def max_sequence_length(self) -> int | None: ...
    @property
    def nvlink_unavailable(self) -> int | None: ...
    @property
    def disable_static(self) -> int | None: ...
    @property
    def disable_cuda_graph(self) -> int | None: ...
    @property
    def cuda_graph_cache_capacity(self) -> int | None: ...
    @property
    def disable_paged_attention(self) -> int | None: ...
    @property
    def page_cache_size(self) -> str | None: ...
    def dict_without_optionals(self) -> dict[str, str | int]:
        """The fields that are set, without cuda_visible_devices."""
    def validate(self) -> None:
        """Raises Exception("Validation Errors: [...]") with every finding."""
    def add_to_manifest_yaml(self, path: str, reader_id: str) -> None:
        """Adds this reader under reader_id (or replaces it) and rewrites the manifest."""

@final
class AppConfig:
    """The app configuration"""

    # Every call raises TypeError("No constructor defined"): a parameter that
    # no value can fill makes checkers report AppConfig() too.
    def __new__(cls, *, no_constructor: Never) -> AppConfig: ...

def read_corvane_readers_config(path: str = "str", reader_id: str = "str") -> ReaderConfig:
    """Read the reader config for reader_id from the manifest yaml file; raises Exception if absent."""
