#!/usr/bin/env python3
"""Merges gcovr's JSON reports of single objects into one (scripts/coverage.sh).

One source can be compiled into several objects: the program's and the unit
tests' copy of each portable unit, and a header's inline functions in every
object that includes it. gcov tells which branches are the compiler's
exception edges ("throw") only where their block ran: in a copy where it
did not, the same edge is shown as a branch like any other. gcovr's own
--exclude-throw-branches therefore leaves different branches in each copy,
and its merge adds them up by position. Here the copies' branches are added
up by position as gcov lists them all, an edge is a throw edge if any copy
says so, and those are then left out.

usage: coverage_merge.py OUTPUT INPUT...
"""
import json
import sys


def merge_line(copies):
    branches = [dict(b) for b in copies[0]["branches"]]
    for c in copies[1:]:
        if len(c["branches"]) != len(branches):
            continue  # not the same code: never seen, kept apart
        for b, other in zip(branches, c["branches"]):
            b["count"] += other["count"]
            b["throw"] = b["throw"] or other["throw"]
            b["fallthrough"] = b["fallthrough"] or other["fallthrough"]
    return {
        "line_number": copies[0]["line_number"],
        "count": sum(c["count"] for c in copies),
        "branches": [b for b in branches if not b["throw"]],
        "gcovr/excluded": any(c["gcovr/excluded"] for c in copies),
        "gcovr/noncode": all(c["gcovr/noncode"] for c in copies),
    }


def main():
    output, inputs = sys.argv[1], sys.argv[2:]
    version = None
    by_file = {}
    for path in inputs:
        with open(path) as f:
            report = json.load(f)
        version = report["gcovr/format_version"]
        for entry in report["files"]:
            by_file.setdefault(entry["file"], []).append(entry)
    files = []
    for name in sorted(by_file):
        lines, functions = {}, {}
        for entry in by_file[name]:
            for line in entry["lines"]:
                lines.setdefault(line["line_number"], []).append(line)
            for fn in entry["functions"]:
                key = (fn["name"], fn["lineno"])
                functions[key] = functions.get(key, 0) + fn["execution_count"]
        files.append({
            "file": name,
            "lines": [merge_line(lines[n]) for n in sorted(lines)],
            "functions": [{"name": k[0], "lineno": k[1], "execution_count": v}
                          for k, v in sorted(functions.items())],
        })
    with open(output, "w") as f:
        json.dump({"gcovr/format_version": version, "files": files}, f)


if __name__ == "__main__":
    main()
