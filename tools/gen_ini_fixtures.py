#!/usr/bin/env python3
"""Writes INI files of the subset that python3's configparser and the host
read alike (no root keys, no escapes, no blanks around '=', no repeated key
within a section), and configparser's reading of each as
"section<TAB>key<TAB>value" lines:
  python3 tools/gen_ini_fixtures.py tests/docs/data/ini"""
import configparser
import os
import random
import sys

KEYCHARS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-"
VALUECHARS = KEYCHARS + " :/,;#!'\"()=<>"


def word(rng, chars, low, high):
    return "".join(rng.choice(chars) for _ in range(rng.randint(low, high)))


def document(rng):
    lines = []
    sections = [word(rng, KEYCHARS, 1, 8) for _ in range(rng.randint(1, 4))]
    used = {}
    for _ in range(rng.randint(1, 6)):
        section = rng.choice(sections)
        lines.append("[%s]" % section)
        keys = used.setdefault(section, set())
        for _ in range(rng.randint(0, 6)):
            if rng.random() < 0.15:
                lines.append(";" + word(rng, VALUECHARS, 0, 20))
                continue
            key = word(rng, KEYCHARS, 1, 10)
            if key in keys:
                continue
            keys.add(key)
            value = word(rng, VALUECHARS, 0, 30).strip()
            if value.startswith(";"):
                value = "x" + value
            lines.append("%s=%s" % (key, value))
        if rng.random() < 0.5:
            lines.append("")
    ending = rng.choice(["\n", "\r\n"])
    return ending.join(lines) + ending


def reading(path):
    parser = configparser.RawConfigParser(delimiters=("=",), comment_prefixes=(";",),
                                          strict=False, interpolation=None)
    parser.optionxform = str
    parser.read(path, encoding="utf-8")
    out = []
    for section in parser.sections():
        for key, value in parser.items(section):
            out.append("%s\t%s\t%s" % (section, key, value))
    return "".join(line + "\n" for line in out)


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else "tests/docs/data/ini"
    os.makedirs(folder, exist_ok=True)
    rng = random.Random(20261216)
    for n in range(8):
        path = os.path.join(folder, "gen%02d.ini" % n)
        with open(path, "w", newline="") as out:
            out.write(document(rng))
        with open(path[:-4] + ".expected", "w", newline="") as out:
            out.write(reading(path))


if __name__ == "__main__":
    main()
