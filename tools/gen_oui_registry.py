#!/usr/bin/env python3
"""Generate the OUI registry resource that tallowd embeds for manufacturer lookups.

Input: the IEEE MA-L registry in CSV form as Debian's ieee-data package ships it
(/usr/share/ieee-data/oui.csv; columns Registry, Assignment, Organization Name,
Organization Address). The file has CRLF line ends, quoted fields holding commas and
line breaks, names with surrounding white space and non-ASCII characters, and a few
assignments listed more than once, so it is read with the csv module, never split by hand.

Output: one JSON object (UTF-8, one member per line so that refreshes diff well) mapping
the OUI as six upper-case hexadecimal digits to the organisation name cut before its first
comma ("HUAWEI TECHNOLOGIES CO.,LTD" becomes "HUAWEI TECHNOLOGIES CO."). Everything else
of the name is kept as the registry has it: surrounding spaces, tabs, non-ASCII characters.
Members follow the registry's own order (the first listing of each OUI).

Duplicates: when the registry lists an OUI more than once, the entry whose cut name is the
smallest in Unicode code-point order wins (080030 -> "CERN"). The rule depends only on the
set of names, not on the order of the rows, so a re-ordered publication gives the same
resource.

Rows of another registry than MA-L and rows with an empty cut name are skipped; a malformed
assignment is an error, so a changed input format cannot produce a silently wrong resource.

Usage: tools/gen_oui_registry.py [--input oui.csv] [--output src/oui/oui_registry.json]
"""

import argparse
import csv
import json
import os
import re
import sys

DEFAULT_INPUT = "/usr/share/ieee-data/oui.csv"
DEFAULT_OUTPUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "oui", "oui_registry.json")
EXPECTED_HEADER = ["Registry", "Assignment", "Organization Name", "Organization Address"]
ASSIGNMENT = re.compile(r"[0-9A-Fa-f]{6}")


def read_registry(path):
    """Return ({oui: name}, [oui in first-listed order], stats)."""
    names = {}
    order = []
    stats = {"rows": 0, "skipped_registry": 0, "skipped_empty": 0, "duplicates": 0}
    # newline="" hands line breaks inside quoted fields to the csv module untouched.
    with open(path, newline="", encoding="utf-8") as f:
        reader = csv.reader(f)
        header = next(reader, None)
        if header is None or [h.strip() for h in header[:4]] != EXPECTED_HEADER:
            raise ValueError(f"{path}: unexpected header {header!r}")
        for row in reader:
            if not row:
                continue
            stats["rows"] += 1
            if len(row) < 3:
                raise ValueError(f"{path}:{reader.line_num}: too few fields: {row!r}")
            registry, assignment, org = row[0].strip(), row[1].strip(), row[2]
            if registry != "MA-L":
                stats["skipped_registry"] += 1
                continue
            if not ASSIGNMENT.fullmatch(assignment):
                raise ValueError(f"{path}:{reader.line_num}: malformed assignment {assignment!r}")
            oui = assignment.upper()
            name = org.split(",", 1)[0]
            if name.strip() == "":
                stats["skipped_empty"] += 1
                continue
            if oui in names:
                stats["duplicates"] += 1
                if name < names[oui]:
                    names[oui] = name
            else:
                names[oui] = name
                order.append(oui)
    return names, order, stats


def render(names, order):
    lines = [json.dumps(oui) + ":" + json.dumps(names[oui], ensure_ascii=False) for oui in order]
    return "{\n" + ",\n".join(lines) + "\n}\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--input", default=DEFAULT_INPUT)
    ap.add_argument("--output", default=DEFAULT_OUTPUT)
    args = ap.parse_args()

    names, order, stats = read_registry(args.input)
    data = render(names, order).encode("utf-8")
    tmp = args.output + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, args.output)
    print(
        f"{os.path.normpath(args.output)}: {len(order)} assignments, {len(data)} bytes "
        f"({stats['rows']} rows, {stats['duplicates']} duplicate rows resolved, "
        f"{stats['skipped_registry']} other-registry rows and {stats['skipped_empty']} empty names skipped)",
        file=sys.stderr,
    )


if __name__ == "__main__":
    main()
