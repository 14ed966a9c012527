"""The time `import corvane_config` takes in a fresh interpreter: loading the
extension module with what it links to (libyaml, and the C++ runtime where
that is a shared library) and running its initialiser.

    python benchmarks/import_time.py [--runs N] [PYTHON ...]

Each PYTHON (by default the one running this) imports the module in N fresh
processes, from / under -I so that only the installed module can be found,
with -X importtime; the figure is the module's own line of that report
(microseconds, of the wall clock). Prints the median and the minimum for each
PYTHON, and the libraries the module brings into the process.
"""

import argparse
import statistics
import subprocess
import sys

PROBE = """import corvane_config
with open("/proc/self/maps", encoding="utf-8") as maps:
    paths = {line.split()[-1] for line in maps if "/" in line}
print(" ".join(sorted(path.rsplit("/", 1)[1] for path in paths
                      if "yaml" in path or "c++" in path or "gcc_s" in path)))"""


def import_time(python):
    """One fresh import: the module's own microseconds, and the libraries."""
    result = subprocess.run([python, "-I", "-X", "importtime", "-c", PROBE], cwd="/",
                            capture_output=True, text=True, check=True)
    for line in result.stderr.splitlines():
        # "import time:   self [us] | cumulative | imported package"
        fields = [field.strip() for field in line.removeprefix("import time:").split("|")]
        if len(fields) == 3 and fields[2] == "corvane_config":
            return int(fields[0]), result.stdout.strip()
    raise RuntimeError(f"{python} printed no import time for corvane_config:\n{result.stderr}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("pythons", nargs="*", default=[sys.executable])
    args = parser.parse_args()
    samples = {python: [] for python in args.pythons}
    libraries = {}
    # Round by round, so that every Python sees the same load.
    for _ in range(args.runs):
        for python in args.pythons:
            micros, libraries[python] = import_time(python)
            samples[python].append(micros)
    for python, times in samples.items():
        print(f"{python}: median {statistics.median(times) / 1000:.2f} ms, "
              f"min {min(times) / 1000:.2f} ms over {len(times)} imports; "
              f"loads {libraries[python] or 'nothing else'}")


if __name__ == "__main__":
    main()
