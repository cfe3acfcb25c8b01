#!/usr/bin/env bash
# Builds the tool and shows it at work on a copy of examples/mods.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh build
cmake --preset release >/dev/null
cmake --build --preset release

scratch=$(mktemp -d)
cp -r examples/mods "$scratch/mods"
cp build/release/inirefresh "$scratch/mods/"
echo
echo "== Running $scratch/mods/inirefresh (from another folder, with arguments it ignores)"
(cd / && "$scratch/mods/inirefresh" --any-argument)
echo
echo "== What changed (diff of the sample folder before and after)"
diff -r examples/mods "$scratch/mods" -x inirefresh || true
echo
echo "== Running it again: nothing is left to change"
"$scratch/mods/inirefresh"
rm -rf "$scratch"
