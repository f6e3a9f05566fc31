#!/usr/bin/env python3
"""Independent check of TOML test fixtures with Python's tomllib.

usage: toml_check.py FILE... [--invalid FILE...]
Files before --invalid must parse; files after it must be refused. Exit status 1 and one
line per disagreeing file otherwise; 3 when this Python has no tomllib.
"""
import sys

try:
    import tomllib
except ImportError:  # Python before 3.11: nothing to check with
    sys.exit(3)


def parses(path):
    try:
        with open(path, "rb") as f:
            tomllib.load(f)
        return True
    except (tomllib.TOMLDecodeError, UnicodeDecodeError):
        return False


def main(argv):
    expect_valid = True
    disagree = []
    for arg in argv[1:]:
        if arg == "--invalid":
            expect_valid = False
            continue
        if parses(arg) != expect_valid:
            disagree.append(arg)
    for path in disagree:
        print(f"tomllib disagrees ({'refused' if parses(path) is False else 'accepted'}): {path}")
    return 1 if disagree else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
