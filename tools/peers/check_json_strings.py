#!/usr/bin/python3
"""Checks the formatter's "%js" output with Python's own JSON reader.

Each input line is "<hex of the source bytes>\t<the %js text>". The text,
put in quotes, must parse with json.loads and give the source bytes decoded
as UTF-8 with each ill-formed part replaced by U+FFFD (Python's "replace"
handler follows the same Unicode practice as the formatter).
Prints the number of lines checked; exits 1 on the first mismatch.
"""
import json
import sys


def main(path):
    checked = 0
    with open(path, "r", encoding="ascii", newline="\n") as lines:
        for number, line in enumerate(lines, 1):
            line = line.rstrip("\n")
            hex_text, _, escaped = line.partition("\t")
            expected = bytes.fromhex(hex_text).decode("utf-8", "replace")
            try:
                got = json.loads('"' + escaped + '"')
            except ValueError as error:
                print(f"line {number}: json.loads failed: {error}: {escaped!r}")
                return 1
            if got != expected:
                print(f"line {number}: {hex_text}: got {got!r}, expected {expected!r}")
                return 1
            checked += 1
    print(f"checked {checked}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
