#!/usr/bin/env python3
"""Writes a C++ file that takes the address of every operation named in a
list (one name a line), less the names of a second list (operations not
built yet), so that a program linking it fails to link while one of them
is missing. Each name is found in the headers of host/ (declared as a
function); the file includes those headers and defines

    const LinkedOperation kLinkedOperations[];
    const int kLinkedOperationCount;

usage: gen_link_test.py HOSTDIR NAMES PENDING OUTPUT"""
import os
import re
import sys


def read_names(path):
    with open(path) as f:
        return [line.strip() for line in f if line.strip()]


def header_rank(path):
    # A module's own header before its OS contract or private header.
    name = os.path.basename(path)
    return (name.endswith(("-os.h", "-private.h")), path)


def find_declarations(host, names):
    wanted = set(names)
    found = {}
    headers = []
    for folder in sorted(os.listdir(host)):
        if folder == "linux" or not os.path.isdir(os.path.join(host, folder)):
            continue
        for name in sorted(os.listdir(os.path.join(host, folder))):
            if name.endswith(".h"):
                headers.append(folder + "/" + name)
    headers.sort(key=header_rank)
    word = re.compile(r"\b([A-Za-z][A-Za-z0-9]*_[A-Za-z0-9_]+)\s*\(")
    for header in headers:
        with open(os.path.join(host, header), errors="replace") as f:
            for line in f:
                code = line.split("//")[0]
                if code.lstrip().startswith("#"):
                    continue
                for match in word.finditer(code):
                    if match.group(1) in wanted and match.group(1) not in found:
                        found[match.group(1)] = header
    return found


def main(host, names_path, pending_path, output):
    names = read_names(names_path)
    pending = set(read_names(pending_path))
    linked = [n for n in names if n not in pending]
    found = find_declarations(host, linked)
    missing = [n for n in linked if n not in found]
    if missing:
        sys.exit("declared in no header of host/: " + " ".join(missing))
    lines = ["// Written by tools/gen_link_test.py; do not edit.",
             '#include "net/linkedoperations.h"']
    lines += ['#include "%s"' % h for h in sorted(set(found.values()))]
    lines.append("const LinkedOperation kLinkedOperations[] = {")
    lines += ['    {"%s", reinterpret_cast<LinkedFunction>(&%s)},' % (n, n) for n in linked]
    lines.append("};")
    lines.append("const int kLinkedOperationCount = %d;" % len(linked))
    text = "\n".join(lines) + "\n"
    if os.path.exists(output) and open(output).read() == text:
        return
    with open(output, "w") as f:
        f.write(text)


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    main(*sys.argv[1:])
