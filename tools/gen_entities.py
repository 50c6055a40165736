#!/usr/bin/python3
"""Writes the expected entity table (code, name per line, lookup order) from
Python's html.entities, with the names our texts have always used where they
differ from the standard ones."""
import sys
from html.entities import codepoint2name

# Names that differ from the HTML 4 table on purpose (kept for old texts).
ODD_NAMES = {189: "fraq12", 190: "fraq34", 198: "Aelig", 732: "tidle"}

def name(code):
    return ODD_NAMES.get(code, codepoint2name[code])

rows = [(34, "quot"), (39, "apos"), (38, "amp"), (60, "lt"), (62, "gt")]
rows += [(c, name(c)) for c in range(160, 192)]
rows += [(215, name(215)), (247, name(247))]
rows += [(c, name(c)) for c in range(192, 256) if c not in (215, 247)]
math = [8704, 8706, 8707, 8709, 8711, 8712, 8713, 8715, 8719, 8721, 8722, 8727,
        8730, 8733, 8734, 8736, 8743, 8744, 8745, 8746, 8747, 8756, 8764, 8773,
        8776, 8800, 8801, 8804, 8805, 8834, 8835, 8836, 8838, 8839, 8853, 8855,
        8869, 8901]
rows += [(c, name(c)) for c in math]
rows += [(c, name(c)) for c in range(913, 938) if c != 930]
rows += [(c, name(c)) for c in range(945, 970)]
more = [977, 978, 982, 338, 339, 352, 353, 376, 402, 710, 732, 8194, 8195, 8201,
        8204, 8205, 8206, 8207, 8211, 8212, 8216, 8217, 8218, 8220, 8221, 8222,
        8224, 8225, 8226, 8230, 8240, 8242, 8243, 8249, 8250, 8254, 8364]
rows += [(c, name(c)) for c in more]
rows += [(153, "trade"), (8482, name(8482))]
arrows = [8592, 8593, 8594, 8595, 8596, 8629, 8968, 8969, 8970, 8971, 9674,
          9824, 9827, 9829, 9830]
rows += [(c, name(c)) for c in arrows]
for close in (">", "/>", " />"):
    for br in ("br", "BR", "Br", "bR"):
        rows.append((10, "<" + br + close))
rows.append((13, ""))
assert len(rows) == 255, len(rows)
out = open(sys.argv[1], "w") if len(sys.argv) > 1 else sys.stdout
for code, n in rows:
    out.write("%d %s\n" % (code, n))
