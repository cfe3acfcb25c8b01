#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh test
# The Windows program and its release zip first: the tests run it under Wine.
cmake --preset windows-release -DINIREFRESH_WERROR=ON
cmake --build --preset windows-release --target package
cmake --preset release -DINIREFRESH_WERROR=ON
cmake --build --preset release
ctest --preset release
