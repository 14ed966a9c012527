"""What make wheel writes to dist/ (CORVANE_DIST, if set), and the build's own
errors. The wheels themselves are built from the sdist in pip's isolated build
environment, which proves the sdist complete; tools/test-wheel.sh then runs
the test suite against them."""

import email.parser
import io
import os
import re
import shutil
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
DIST = Path(os.environ.get("CORVANE_DIST") or ROOT / "dist")


def found(pattern):
    paths = sorted(DIST.glob(pattern))
    if not paths:
        pytest.skip(f"no {pattern} in {DIST}: run make wheel first")
    return paths


def test_the_sdist_carries_sources_stub_and_licences_but_no_fuzz_corpus():
    (sdist,) = found("*.tar.gz")
    with tarfile.open(sdist) as archive:
        names = {name.split("/", 1)[1] for name in archive.getnames() if "/" in name}
    for needed in ("pyproject.toml", "CMakeLists.txt", "LICENSE", "LICENSES/libyaml.txt", "README.md",
                   "src/python/module.cpp", "python/corvane_config_tools/cli/__init__.py",
                   "python/corvane_config_tools/lsp/server.py", "python/corvane_config-stubs/__init__.pyi",
                   "python/corvane_config_tools/py.typed",
                   "tests/conftest.py", "PKG-INFO"):
        assert needed in names
    assert not [name for name in names if name.startswith(("fuzz/corpus", ".ci/"))]


# The machines that the wheels are for, and the loader of each.
LOADERS = {"x86_64": "ld-linux-x86-64.so.2", "aarch64": "ld-linux-aarch64.so.1"}


def wheel_tags(wheel):
    """A wheel's CPython tag, the glibc 2.N its manylinux tag asks for (N), and its machine."""
    python_tag, abi_tag, platform_tag = wheel.stem.split("-")[2:]
    assert python_tag == abi_tag and python_tag.startswith("cp3")
    tag = re.fullmatch(r"manylinux_2_(\d+)_(x86_64|aarch64)", platform_tag)
    assert tag and int(tag[1]) <= 28, platform_tag
    return python_tag, int(tag[1]), tag[2]


def test_there_is_a_wheel_of_glibc_2_28_or_older_for_each_python_and_machine():
    tags = [wheel_tags(wheel) for wheel in found("*.whl")]
    pythons = {python_tag for python_tag, _, _ in tags}
    assert sorted((python_tag, machine) for python_tag, _, machine in tags) == sorted(
        (python_tag, machine) for python_tag in pythons for machine in LOADERS)


def test_each_wheel_is_manylinux_and_carries_libyaml_the_stub_and_the_licences():
    for wheel in found("*.whl"):
        python_tag, _, machine = wheel_tags(wheel)
        with zipfile.ZipFile(wheel) as archive:
            names = {name for name in archive.namelist() if not name.endswith("/")}
        libs = [name for name in names if name.startswith("corvane_config.libs/")]
        assert len(libs) == 1 and libs[0].split("/")[1].startswith("libyaml-0-")
        info = "corvane_config-0.1.0.dist-info/"
        for needed in (f"corvane_config.cpython-{python_tag[2:]}-{machine}-linux-gnu.so",
                       f"corvane_config_tools/_tools.cpython-{python_tag[2:]}-{machine}-linux-gnu.so",
                       "corvane_config_tools/cli/__init__.py", "corvane_config_tools/lsp/server.py",
                       "corvane_config-stubs/__init__.pyi", "corvane_config_tools/__init__.py",
                       "corvane_config_tools/py.typed",
                       info + "licenses/LICENSE", info + "licenses/LICENSES/libyaml.txt"):
            assert needed in names
        assert not [name for name in names if name.endswith("corvane_config.pyi")]


def test_metadata():
    wheel = found("*.whl")[0]
    with zipfile.ZipFile(wheel) as archive:
        text = archive.read("corvane_config-0.1.0.dist-info/METADATA").decode()
    metadata = email.parser.Parser().parsestr(text)
    assert metadata["License-Expression"] == "LicenseRef-Proprietary AND MIT"
    assert metadata.get_all("License-File") == ["LICENSE", "LICENSES/libyaml.txt"]
    assert metadata["Requires-Python"] == ">=3.12"
    classifiers = set(metadata.get_all("Classifier"))
    assert {"Programming Language :: C++", "Operating System :: POSIX :: Linux", "Typing :: Typed"} <= classifiers
    versions = sorted(c.rsplit(" ", 1)[1] for c in classifiers if re.fullmatch(r"Programming Language :: Python :: 3\.\d+", c))
    assert versions == ["3.12", "3.13", "3.14", "3.15"]
    # Each wheel is of a CPython that the classifiers name.
    assert {f"3.{wheel_tags(whl)[0][3:]}" for whl in found("*.whl")} <= set(versions)
    # The test tools are a dependency group of the repository, not an extra;
    # the extras are the language server's and check --watch's.
    assert metadata.get_all("Provides-Extra") == ["lsp", "watch"]
    # The server reads YAML with the module itself: pygls alone.
    assert metadata.get_all("Requires-Dist") == ['pygls==3.0.0; extra == "lsp"', 'watchfiles==1.3.0; extra == "watch"']


def tool(name, group):
    """A command of a dependency group: beside this Python, or on PATH."""
    beside = Path(sys.executable).parent / name
    path = str(beside) if beside.exists() else shutil.which(name)
    if path is None:
        pytest.skip(f"no {name} (pip install --group {group})")
    return path


# What a module of the wheels may need of the system besides its loader:
# glibc's libraries and libgcc_s (the unwinder glibc itself uses), no
# libstdc++: the C++ runtime is linked in statically.
GLIBC_LIBRARIES = {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "libgcc_s.so.1"}


# What corvane_config's library exports for corvane_config_tools._tools.
TOOLS_MAKER = {"corvane_config": {"corvane_config_tools_module"}}


def newest_glibc(elf):
    """The newest GLIBC_2.N symbol version that an ELF file needs, as N."""
    versions = elf.get_section_by_name(".gnu.version_r")
    return max(int(aux.name.split(".")[1]) for _, auxes in versions.iter_versions()
               for aux in auxes if aux.name.startswith("GLIBC_2."))


def test_auditwheel_finds_each_wheel_within_its_tag_and_its_modules_need_glibc_alone():
    elffile = pytest.importorskip("elftools.elf.elffile", reason="pyelftools comes with auditwheel")
    for wheel in found("*.whl"):
        _, glibc, machine = wheel_tags(wheel)
        result = subprocess.run([tool("auditwheel", "build"), "show", str(wheel)],
                                capture_output=True, text=True, check=True, timeout=300)
        report = " ".join(result.stdout.split())
        # The oldest tag that the symbols allow, which the wheel's own tag must not precede.
        best = re.search(f'is consistent with the following platform tag: "manylinux_2_(\\d+)_{machine}"', report)
        assert best and int(best[1]) <= glibc, report
        assert "libstdc++" not in report and "GLIBCXX" not in report and "CXXABI" not in report, report

        with zipfile.ZipFile(wheel) as archive:
            elfs = {name: elffile.ELFFile(io.BytesIO(archive.read(name))) for name in archive.namelist()
                    if name.endswith("-linux-gnu.so") or name.startswith("corvane_config.libs/libyaml-0-")}
        (libyaml,) = [name.split("/")[1] for name in elfs if name.startswith("corvane_config.libs/")]
        # libyaml needs nothing newer than memcpy's GLIBC_2.14 on x86-64; on
        # aarch64 every symbol is of glibc 2.17, its first there.
        assert newest_glibc(elfs.pop("corvane_config.libs/" + libyaml)) <= {"x86_64": 14, "aarch64": 17}[machine]
        assert len(elfs) == 2
        for name, elf in elfs.items():
            needed = {tag.needed for tag in elf.get_section_by_name(".dynamic").iter_tags("DT_NEEDED")}
            assert needed <= GLIBC_LIBRARIES | {LOADERS[machine], libyaml}, (name, needed)
            assert newest_glibc(elf) <= glibc
            # C++ exceptions and glibc's thread exits unwind with one unwinder,
            # libgcc_s's, not one of the module's own.
            undefined = {symbol.name for symbol in elf.get_section_by_name(".dynsym").iter_symbols()
                         if symbol["st_shndx"] == "SHN_UNDEF"}
            assert name.startswith("corvane_config_tools/_tools.") or "_Unwind_RaiseException" in undefined, name
            # Nothing of the static C++ runtime is exported: the module's
            # PyInit_, and in corvane_config what corvane_config_tools._tools finds.
            module = name.rsplit("/", 1)[-1].split(".")[0]
            exported = {symbol.name for symbol in elf.get_section_by_name(".dynsym").iter_symbols()
                        if symbol["st_shndx"] != "SHN_UNDEF" and symbol.name}
            assert exported == {"PyInit_" + module} | TOOLS_MAKER.get(module, set()), (name, exported)


def cmake():
    return tool("cmake", "cmake")


def older_compiler(tmp_path):
    """A g++ that compiles C++20 whatever it is asked for."""
    if shutil.which("g++") is None:
        pytest.skip("no g++")
    wrapper = tmp_path / "g++-cxx20"
    wrapper.write_text('#!/bin/sh\nexec g++ "$@" -std=c++20\n')
    wrapper.chmod(0o755)
    return {"CXX": str(wrapper)}


def no_libyaml(tmp_path):
    """pkg-config looking only in an empty directory."""
    empty = tmp_path / "pkgconfig"
    empty.mkdir()
    return {"PKG_CONFIG_LIBDIR": str(empty), "PKG_CONFIG_PATH": ""}


@pytest.mark.parametrize(("setting", "message"), [
    (older_compiler,
     "corvane_config needs a C++23 compiler with <expected>: g++ 12 or later, or clang 16 or later "
     "(set CXX to choose one);"),
    (no_libyaml,
     "corvane_config needs libyaml (pkg-config yaml-0.1 finds none): install libyaml's headers: "
     "libyaml-dev on Debian and Ubuntu, libyaml-devel on Fedora and RHEL."),
], ids=["old compiler", "no libyaml"])
def test_a_build_that_cannot_succeed_says_what_to_install(setting, message, tmp_path):
    env = dict(os.environ, **setting(tmp_path))
    result = subprocess.run(
        [cmake(), "-S", str(ROOT), "-B", str(tmp_path / "build"), f"-DPython_EXECUTABLE={sys.executable}"],
        capture_output=True, text=True, env=env, check=False, timeout=300)
    assert result.returncode != 0
    # CMake wraps its messages; compare the words.
    assert " ".join(message.split()) in " ".join(result.stderr.split()), result.stderr
