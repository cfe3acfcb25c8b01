#!/usr/bin/env bash
# Builds the tool and shows it at work on a copy of examples/mods.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh build
cmake --preset release >/dev/null
cmake --build --preset release
# With the cross compiler installed (scripts/deps.sh windows), the Windows
# program too: build/windows-release/inirefresh.exe.
if command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
  cmake --preset windows-release >/dev/null
  cmake --build --preset windows-release
fi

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
