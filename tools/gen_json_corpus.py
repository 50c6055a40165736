#!/usr/bin/env python3
"""Writes the JSON fixtures of the reader and writer tests.

Each file is a valid JSON document that stresses one thing the host's reader
must keep exactly: duplicate keys, every escape, text outside the BMP,
nesting up to 31 levels, keys up to 119 bytes, number texts as written.
Deterministic (fixed seed); files stay small so the tests can split each one
at every offset. Usage: gen_json_corpus.py [output folder]
"""
import json
import os
import random
import sys

OUT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(__file__), "..", "tests", "core", "data", "json")

rng = random.Random(20261216)


def obj(pairs):
    """An object text from (key, value text) pairs, duplicates kept."""
    return "{" + ",".join(json.dumps(k) + ":" + v for k, v in pairs) + "}"


def text(value, ascii_only):
    return json.dumps(value, ensure_ascii=ascii_only)


def random_string(length):
    pool = ("abc xyz\"\\/\b\f\n\r\t\x00\x01\x1f\x7f" "\u00e9\u20ac\u4e2d"
            "\U0001F600\U0001D11E\U0010FFFF")
    return "".join(rng.choice(pool) for _ in range(length))


def random_number():
    forms = ["0", "-0", "7", "-12", "1.50", "0.001", "1e5", "1E+3", "2.5e-3", "-9.75E-2",
             "123456789012345678", "-9223372036854775808", "1e05", "0.0", "3.141592653589793"]
    return rng.choice(forms)


def random_value(depth):
    kind = rng.randrange(8 if depth < 6 else 5)
    if kind == 0:
        return "null"
    if kind == 1:
        return rng.choice(["true", "false"])
    if kind == 2:
        return random_number()
    if kind in (3, 4):
        return text(random_string(rng.randrange(12)), rng.random() < 0.5)
    if kind in (5, 6):
        return "[" + ",".join(random_value(depth + 1) for _ in range(rng.randrange(4))) + "]"
    return obj([(random_string(rng.randrange(1, 6)), random_value(depth + 1))
                for _ in range(rng.randrange(4))])


def documents():
    yield "duplicates", obj([("a", "1"), ("a", "2"), ("b", "[1]"), ("a", '{"a":3,"a":4}')])
    yield "escapes_ascii", text(["\"\\/\b\f\n\r\t", "\x00\x01\x1f\x7f", "\u00e9\u20ac"], True)
    yield "escapes_raw", '["\\/", "\\u0041\\u00e9\\u20AC", "tab\\tend", "\\"quoted\\""]'
    yield "non_bmp_escaped", text({"emoji": "\U0001F600", "clef": "\U0001D11E",
                                   "last": "\U0010FFFF"}, True)
    yield "non_bmp_raw", text({"emoji": "\U0001F600", "han": "\u4e2d\u6587"}, False)
    yield "nesting_31_arrays", "[" * 31 + "1" + "]" * 31
    nested = "0"
    for level in range(31):
        nested = obj([("l%d" % level, nested)]) if level % 2 else "[" + nested + "]"
    yield "nesting_31_mixed", nested
    yield "keys_to_119", obj([("k" * n, str(n)) for n in (1, 30, 64, 118, 119)])
    yield "key_utf8_119", obj([("\u00e9" * 59 + "x", "true")])
    yield "numbers", "[" + ",".join(["0", "-0", "1.50", "1E+3", "1e05", "-2.5e-3", "0.0",
                                     "123456789012345678901234567890", "1e400", "-1e-400",
                                     "9007199254740993"]) + "]"
    yield "empty_containers", '{"o":{},"a":[],"n":[[],{}],"":""}'
    yield "whitespace", ' \t\r\n{ "a" : [ 1 , 2 ] ,\n\t"b" : null }\r\n'
    yield "scalar_string", '"top level text"'
    yield "scalar_number", "-1.25e+2"
    for n in range(8):
        yield "random_%d" % n, obj([(random_string(rng.randrange(1, 8)), random_value(1))
                                    for _ in range(rng.randrange(3, 8))])


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, document in documents():
        json.loads(document)  # every fixture is valid JSON
        with open(os.path.join(OUT, name + ".json"), "w", encoding="utf-8", newline="") as f:
            f.write(document)


if __name__ == "__main__":
    main()
