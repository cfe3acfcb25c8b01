#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh test
cmake --preset release -DINIREFRESH_WERROR=ON
cmake --build --preset release
ctest --preset release
