#!/usr/bin/env python3
"""The plain sequential way of doing the tool's job, for the benchmark to
compare the tool against: one file after another, each rewrite flushed.

Walks the folder that holds this script top-down (the files of a folder in
listing order, then its subfolders); for each file whose name ends in ".ini"
(any case): reads it, decodes UTF-8 (passes over it if that fails), and if
an old identifier occurs, turns CR LF and CR into LF, applies the nine
identifier rules in order, writes the text to a new file beside it, flushes
that and renames it over the file. Prints one line per file.
"""

import os
import sys

RULES = [("9d7d1fea", "ac370983"), ("bb291719", "e9d9a8f1"),
         ("d12c885f", "86243a35"), ("aa6833e5", "6694d37c"),
         ("746161f4", "079cf26d"), ("738a6fd2", "0f9c74fc"),
         ("705f9b96", "57c2dc56"), ("c46a7a73", "a44e80eb"),
         ("f8502582", "e905a082")]


def update(path):
    with open(path, "rb") as f:
        data = f.read()
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        return "not UTF-8"
    if not any(old in text for old, _ in RULES):
        return "unchanged"
    text = text.replace("\r\n", "\n").replace("\r", "\n")
    for old, new in RULES:
        text = text.replace(old, new)
    temp = path + ".plain-tmp"
    with open(temp, "wb") as f:
        f.write(text.encode("utf-8"))
        f.flush()
        os.fsync(f.fileno())
    os.replace(temp, path)
    return "updated"


def walk(folder):
    entries = list(os.scandir(folder))
    for entry in entries:
        if entry.is_file() and entry.name.lower().endswith(".ini"):
            print("%s: %s" % (update(entry.path), entry.path))
    for entry in entries:
        if entry.is_dir(follow_symlinks=False):
            walk(entry.path)


walk(os.path.dirname(os.path.abspath(sys.argv[0])))
