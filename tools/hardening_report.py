"""Reads what the sanitizers and valgrind wrote and fails on the module's own faults.

    python tools/hardening_report.py sanitizers LOG_DIR SRC_DIR
    python tools/hardening_report.py valgrind XML_FILE SRC_DIR

A memory error or undefined behaviour anywhere fails. A leak fails when its
allocation stack passes through the module (its sources under SRC_DIR or its
shared objects): leaks of the interpreter itself (it does not free everything
at exit) are left out, and so is what a module initialiser allocates, which
lives as long as the process by design (the class objects, the interned names
of __all__).
"""

import re
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

MODULE_OBJECTS = ("corvane_config.", "_tools.")


def is_module_frame(text, src):
    return src in text or "corvane::" in text or any(name in text for name in MODULE_OBJECTS)


# The modules' initialisers; the tool's module is made by corvane_config's
# library (corvane_config_tools_module), which its own PyInit calls last.
INITIALISERS = ("PyInit_corvane_config", "PyInit__tools", "corvane_config_tools_module")


def is_initialiser(text):
    return any(name in text for name in INITIALISERS)


def sanitizers(log_dir, src):
    faults = []
    leaks = ignored = 0
    for log in sorted(Path(log_dir).iterdir()):
        text = log.read_text(errors="replace")
        if log.name.startswith("ubsan") or "runtime error:" in text:
            faults.append(f"{log.name}: undefined behaviour\n{text[:4000]}")
            continue
        for match in re.finditer(r"ERROR: AddressSanitizer: .*", text):
            faults.append(f"{log.name}: {match.group(0)}\n{text[match.start():match.start() + 4000]}")
        for record in re.split(r"\n(?=(?:Direct|Indirect) leak of )", text):
            if not re.match(r"(?:Direct|Indirect) leak of ", record):
                continue
            stack = record.split("\n\n")[0]
            if any(is_module_frame(line, src) for line in stack.splitlines()[1:]) and not is_initialiser(stack):
                leaks += 1
                faults.append(f"{log.name}: a leak through the module\n{stack}")
            else:
                ignored += 1
    print(f"sanitizer logs: {len(list(Path(log_dir).iterdir()))} files, {leaks} leaks through the module, "
          f"{ignored} leak records of the interpreter left out")
    return faults


def valgrind(xml_file, src):
    faults = []
    kinds = {}
    for error in ET.parse(xml_file).getroot().iter("error"):
        kind = error.findtext("kind")
        frames = [" ".join(filter(None, (f.findtext("fn"), f.findtext("dir"), f.findtext("file"), f.findtext("obj"))))
                  for f in error.find("stack").iter("frame")]
        stack = "\n".join("    " + frame for frame in frames)
        what = error.findtext("what") or error.find("xwhat").findtext("text")
        if kind.startswith("Leak_"):
            if not any(is_module_frame(frame, src) for frame in frames) or is_initialiser(stack):
                kinds["interpreter leaks left out"] = kinds.get("interpreter leaks left out", 0) + 1
                continue
        kinds[kind] = kinds.get(kind, 0) + 1
        faults.append(f"{kind}: {what}\n{stack}")
    print("valgrind: " + (", ".join(f"{count} {kind}" for kind, count in sorted(kinds.items())) or "no errors"))
    return faults


def main():
    mode, source, src = sys.argv[1], sys.argv[2], str(Path(sys.argv[3]).resolve()) + "/"
    faults = sanitizers(source, src) if mode == "sanitizers" else valgrind(source, src)
    for fault in faults[:20]:
        print("\n" + fault)
    if faults:
        print(f"\n{len(faults)} fault(s) found")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
