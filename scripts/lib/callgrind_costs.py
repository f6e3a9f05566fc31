#!/usr/bin/env python3
"""Reads one callgrind output file and prints, for scripts/udp_load_count.sh:

  total=IR protection=IR
  then the TOP functions by self cost, one a line: IR  function  [object]

`protection` is the self cost of the packet protection libraries (GnuTLS and nettle), so
total - protection is what the server spends outside them.

  callgrind_costs.py FILE [TOP]
"""
import re
import sys
from collections import defaultdict

PROTECTION = re.compile(r"lib(gnutls|nettle|hogweed)[^/]*$")
NAMED = re.compile(r"^(ob|fl|fi|fe|fn|cob|cfi|cfl|cfn)=(?:\((\d+)\))?\s*(.*)$")


def short(name):
    """The function's name without its parameter list (the last balanced group of parentheses)."""
    end = name.rfind(")")
    if end < 0 or name.startswith("0x"):
        return name
    depth = 0
    for i in range(end, -1, -1):
        if name[i] == ")":
            depth += 1
        elif name[i] == "(":
            depth -= 1
            if depth == 0:
                return name[:i] + name[end + 1:]
    return name


def main():
    path = sys.argv[1]
    top = int(sys.argv[2]) if len(sys.argv) > 2 else 15
    names = defaultdict(dict)  # kind ("ob", "fn", ...) -> id -> name
    ob = fn = ""
    fn_ob = {}
    self_cost = defaultdict(int)
    skip_next = False
    total = None
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            m = NAMED.match(line)
            if m:
                kind, ident, name = m.groups()
                group = {"cob": "ob", "cfi": "fl", "cfl": "fl", "cfn": "fn", "fi": "fl", "fe": "fl"}.get(kind, kind)
                if ident is not None:
                    if name:
                        names[group][ident] = name
                    name = names[group].get(ident, name)
                if kind == "ob":
                    ob = name
                elif kind == "fn":
                    fn = name
                    fn_ob[fn] = ob
                continue
            if line.startswith("calls="):
                skip_next = True  # the next cost line is the call's inclusive cost
                continue
            if line.startswith(("summary:", "totals:")):
                total = int(line.split()[1])
                continue
            if line[0].isdigit() or line[0] in "+-*":
                parts = line.split()
                if skip_next:
                    skip_next = False
                    continue
                if len(parts) >= 2:
                    self_cost[fn] += int(parts[1])
    if total is None:
        total = sum(self_cost.values())
    protection = sum(c for f, c in self_cost.items() if PROTECTION.search(fn_ob.get(f, "")))
    print(f"total={total} protection={protection}")
    for f, c in sorted(self_cost.items(), key=lambda kv: -kv[1])[:top]:
        obj = fn_ob.get(f, "").rsplit("/", 1)[-1]
        print(f"{c:>12}  {short(f)}  [{obj}]")


if __name__ == "__main__":
    main()
