#!/usr/bin/env python3
"""Reads header blocks (status line, header lines, empty line) from the
file named on the command line, one after another, and prints what Python's
own parser makes of each: one "name<TAB>value" line per field in order,
then a line "--" after each block. The response parser's tests compare
their reading of the same blocks with it."""
import http.client
import io
import sys

data = open(sys.argv[1], "rb").read()
stream = io.BytesIO(data)
while True:
    status = stream.readline()
    if not status:
        break
    message = http.client.parse_headers(stream)
    for name, value in message.items():
        print("%s\t%s" % (name, value))
    print("--")
