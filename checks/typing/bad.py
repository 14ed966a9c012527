"""Mistakes that every checker must report: one on each line marked "error"."""

from corvane_config import AppConfig, ReaderConfig, read_corvane_readers_config
from corvane_config_tools import check_text

reader = read_corvane_readers_config("manifest.yaml", "reader1")

ReaderConfig(model_name="m", device="cpu", tensor_paralel=2)  # error: misspelled keyword
ReaderConfig(model_name=5, device="cpu")  # error: an int for a text
ReaderConfig(model_name="m", device="cpu", tensor_parallel="2")  # error: a text for an integer
ReaderConfig(model_name="m", device="cpu", max_batch_size=1.5)  # error: a float for an integer
ReaderConfig(model_name="m", device="cpu", log_level=None)  # error: None raises at run time
ReaderConfig(model_name="m", device="cpu", redis_host="h")  # error: ignored at run time
ReaderConfig("m")  # error: positional
AppConfig()  # error: no constructor
read_corvane_readers_config(1, "reader1")  # error: an int for the path
read_corvane_readers_config("manifest.yaml", reader="reader1")  # error: misspelled keyword
reader.add_to_manifest_yaml("manifest.yaml")  # error: reader_id missing
reader.validate(True)  # error: no arguments
reader.model_name = "x"  # error: read-only
count: int = reader.tensor_parallel  # error: may be None
name: str = reader.dict_without_optionals()["model_name"]  # error: str or int
reader.max_batch_size.bit_length()  # error: may be None


class Derived(ReaderConfig):  # error: final
    pass


finding = check_text("corvane: ~\n")[0]
finding.line = 3  # error: frozen
first: int = check_text("corvane: ~\n")[0].end_line  # error: may be None
check_text("corvane: ~\n", settings={"strict": True})  # error: settings are a Settings
