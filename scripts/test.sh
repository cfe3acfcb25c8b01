#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh test
# The Windows program, its release zip and its own unit tests first: the
# tests run them under Wine, with the test programs that the zip never holds
# (the program with its failure seam, and an antivirus stand-in).
cmake --preset windows-release -DINIREFRESH_WERROR=ON -DINIREFRESH_FAULT_SEAM=ON
cmake --build --preset windows-release --target package
cmake --preset release -DINIREFRESH_WERROR=ON
# The program, and the Linux release archive that the tests check.
cmake --build --preset release --target package
# The heavy fault cases (2 GiB files, 100,000 entries, 100 kills) run here.
INIREFRESH_HEAVY_TESTS=1 ctest --preset release

# The suite again, without the heavy cases, built to list folders with
# readdir as on macOS and the BSDs, so that this path is tested on Linux.
cmake --preset portable -DINIREFRESH_WERROR=ON
cmake --build --preset portable
ctest --preset portable

# The whole suite again, built with AddressSanitizer and UndefinedBehavior-
# Sanitizer (its end-to-end tests run the sanitized program), then the fuzz
# targets for a bounded time and the static analysis.
cmake --preset asan -DINIREFRESH_WERROR=ON
cmake --build --preset asan
ctest --preset asan
scripts/fuzz.sh 60
scripts/lint.sh
