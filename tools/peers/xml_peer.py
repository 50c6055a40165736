#!/usr/bin/env python3
"""Prints an XML file's structure as ElementTree reads it, one element a line:
depth, tag, sorted attributes, text and tail with blanks trimmed. Tests
compare this reading of an original and of a file the host saved."""
import sys
import xml.etree.ElementTree as ET


def walk(element, depth, out):
    attributes = " ".join("%s=%r" % item for item in sorted(element.attrib.items()))
    text = (element.text or "").strip()
    tail = (element.tail or "").strip() if depth > 0 else ""
    out.append("%d %s [%s] %r %r" % (depth, element.tag, attributes, text, tail))
    for child in element:
        walk(child, depth + 1, out)


def main():
    out = []
    walk(ET.parse(sys.argv[1]).getroot(), 0, out)
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
