"""The process has one schema core: the command-line tool's module is made by
corvane_config's own library, so both share one lookup cache, one lock policy
and one internal-fault class."""

import shutil
import subprocess

import pytest

from corvane_config_tools import _tools
import corvane_config


def elf(option, path):
    if shutil.which("readelf") is None:
        pytest.skip("readelf (binutils) is not installed")
    return subprocess.run(["readelf", "--wide", option, path], capture_output=True, text=True, check=True).stdout


def test_the_tools_module_file_carries_no_copy_of_the_core():
    tools = _tools.__file__
    assert "libyaml" not in elf("--dynamic", tools)
    defined = [line.split()[-1] for line in elf("--dyn-syms", tools).splitlines()
               if " UND " not in line and "FUNC" in line]
    assert defined == ["PyInit__tools"]
    # The module's functions live in corvane_config's library.
    assert "corvane_config_tools_module" in elf("--dyn-syms", corvane_config.__file__)
