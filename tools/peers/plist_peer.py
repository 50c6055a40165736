#!/usr/bin/env python3
"""Loads two property lists with plistlib and exits 0 when they hold the same
values of the same types (True is not 1 here), else prints both and exits 1."""
import plistlib
import sys


def typed(value):
    if isinstance(value, dict):
        return ("dict", [(k, typed(v)) for k, v in value.items()])
    if isinstance(value, list):
        return ("array", [typed(v) for v in value])
    if isinstance(value, float):
        # by text, so that NaN equals NaN
        return ("float", repr(value))
    return (type(value).__name__, value)


def main():
    with open(sys.argv[1], "rb") as a, open(sys.argv[2], "rb") as b:
        left, right = typed(plistlib.load(a)), typed(plistlib.load(b))
    if left != right:
        print(left)
        print(right)
        sys.exit(1)


if __name__ == "__main__":
    main()
