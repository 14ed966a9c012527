#!/usr/bin/env python3
"""Summarises a callgrind data file by function and by library.

    callgrind_top.py CALLGRIND_OUT [TOP]

Unlike callgrind_annotate, it adds up each function's cost over all the
source files its code came from (inlined headers included), so a function
shows once. It prints the functions with the highest own cost, the highest
inclusive cost among the module's and libyaml's functions, and the own cost
summed by library.
"""

from __future__ import annotations

import re
import signal
import sys
from collections import defaultdict

NAME = re.compile(r"^\((\d+)\)(?: (.*))?$")


def library(obj: str) -> str:
    base = obj.rsplit("/", 1)[-1]
    if base.startswith("libyaml"):
        return "libyaml"
    if base.startswith("libc.so") or base.startswith("libc-"):
        return "libc"
    if "corvane_config" in base:
        return "corvane_config"
    if base.startswith("libstdc++"):
        return "libstdc++"
    if "python" in base:
        return "python"
    return base or "?"


def parse(path: str):
    names: dict[str, dict[str, str]] = {"ob": {}, "fn": {}}
    own: dict[tuple[str, str], int] = defaultdict(int)
    calls_out: dict[tuple[str, str], int] = defaultdict(int)  # cost of calls to other functions
    ob = fn = cob = cfn = ""
    pending_call = False
    events_total = 0

    def resolve(kind: str, value: str) -> str:
        m = NAME.match(value)
        if not m:
            return value
        ident, name = m.groups()
        if name is not None:
            names[kind][ident] = name
            return name
        return names[kind].get(ident, f"({ident})")

    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            head = line[0]
            if head.isdigit() or head in "+-*":
                fields = line.split()
                cost = int(fields[1]) if len(fields) > 1 else 0
                if pending_call:
                    if (cob or ob, cfn) != (ob, fn):  # recursion adds nothing
                        calls_out[(ob, fn)] += cost
                    pending_call = False
                    cob = ""  # a call target's object holds for one call
                else:
                    own[(ob, fn)] += cost
                    events_total += cost
                continue
            key, _, value = line.partition("=")
            if key == "ob":
                ob = resolve("ob", value)
            elif key == "fn":
                fn = resolve("fn", value)
                cob = ""
            elif key == "cob":
                cob = resolve("ob", value)
            elif key == "cfn":
                cfn = resolve("fn", value)
            elif key == "calls":
                pending_call = True
    return own, calls_out, events_total


def short(name: str, width: int = 150) -> str:
    return name if len(name) <= width else name[: width - 3] + "..."


def main(argv: list[str]) -> int:
    if not argv:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # quietly stop when piped to head
    top = int(argv[1]) if len(argv) > 1 else 25
    own, calls_out, total = parse(argv[0])
    if total == 0:
        print("no cost collected", file=sys.stderr)
        return 1
    print(f"total: {total:,} instructions")
    print(f"\n== own cost (top {top})")
    for (ob, fn), cost in sorted(own.items(), key=lambda kv: -kv[1])[:top]:
        print(f"  {100 * cost / total:6.2f}%  {cost:>14,}  {short(fn)}  [{library(ob)}]")
    print(f"\n== inclusive cost of the module's and libyaml's functions (top {top})")
    inclusive = {k: own.get(k, 0) + calls_out.get(k, 0) for k in set(own) | set(calls_out)}
    chosen = [(k, v) for k, v in inclusive.items() if library(k[0]) in ("corvane_config", "libyaml")]
    for (ob, fn), cost in sorted(chosen, key=lambda kv: -kv[1])[:top]:
        print(f"  {100 * cost / total:6.2f}%  {cost:>14,}  {short(fn)}  [{library(ob)}]")
    print("\n== own cost by library")
    by_lib: dict[str, int] = defaultdict(int)
    for (ob, _), cost in own.items():
        by_lib[library(ob)] += cost
    for lib, cost in sorted(by_lib.items(), key=lambda kv: -kv[1]):
        print(f"  {100 * cost / total:6.2f}%  {lib}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
