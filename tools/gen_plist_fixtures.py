#!/usr/bin/env python3
"""Writes the property-list fixtures with python3's plistlib (XML form):
  python3 tools/gen_plist_fixtures.py tests/docs/data"""
import os
import plistlib
import sys

SAMPLE = {
    "CFBundleVersion": "1.2",
    "Name": "Tom & Jerry <3",
    "Empty": "",
    "Count": 42,
    "Negative": -7,
    "Pi": 3.141592653589793,
    "Enabled": True,
    "Disabled": False,
    "Nested": {"Inner": {"Deep": "x"}, "List": ["a", 1, 2.5, True, {"k": "v"}, []]},
    "Items": ["one", "two"],
    "EmptyDict": {},
}


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else "tests/docs/data"
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "sample.plist"), "wb") as out:
        out.write(plistlib.dumps(SAMPLE, fmt=plistlib.FMT_XML, sort_keys=False))
    with open(os.path.join(folder, "date.plist"), "wb") as out:
        import datetime
        out.write(plistlib.dumps({"a": "b", "When": datetime.datetime(2020, 1, 2, 3, 4, 5)},
                                 fmt=plistlib.FMT_XML, sort_keys=False))


if __name__ == "__main__":
    main()
