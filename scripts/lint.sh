#!/usr/bin/env bash
# Static analysis of every source file that the Linux build compiles (the
# program, the tests and the fuzz targets): clang-tidy with the checked-in
# .clang-tidy, and cppcheck. Fails on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh test
# The sanitized build's compile commands are clang's, with the fuzz targets.
[ -f build/asan/compile_commands.json ] || cmake --preset asan >/dev/null
mapfile -t sources < <(sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' \
  build/asan/compile_commands.json | sort -u)
echo "== clang-tidy on ${#sources[@]} files"
# The findings come on standard output. Standard error holds only counts of
# warnings, which two clang-tidy processes at a time write interleaved.
findings=$(printf '%s\n' "${sources[@]}" |
  xargs -P 2 -n 4 clang-tidy -p build/asan --quiet 2>/dev/null || true)
if [ -n "$findings" ]; then
  echo "$findings"
  echo "FAILED: clang-tidy findings above"
  exit 1
fi

# readdirCalled: readdir_r, which cppcheck asks for, is deprecated by glibc;
#   readdir is safe on a stream that one thread owns.
echo "== cppcheck"
cppcheck --project=build/asan/compile_commands.json --library=googletest \
  --library=posix --enable=warning,performance,portability --std=c++17 \
  --inline-suppr --suppress=missingIncludeSystem --suppress=readdirCalled \
  --error-exitcode=1 --quiet -j 2
echo "lint: clean"
