#!/usr/bin/env bash
# Installs the Debian packages that building (deps.sh build), building the
# Windows program too (deps.sh windows) or testing both (deps.sh test) needs
# and that are missing. Needs root for apt-get.
set -euo pipefail

packages=(cmake ninja-build g++ make)
if [ "${1:-build}" = test ]; then
  packages+=(libgtest-dev util-linux strace)
  # What the tests reach of the program (scripts/coverage.sh).
  packages+=(gcovr)
  # The sanitized build, the fuzz targets and the static analysis.
  packages+=(clang libclang-rt-14-dev clang-tidy cppcheck)
fi
# The Windows program is cross-built, and tested under Wine.
case ${1:-build} in
  windows) packages+=(g++-mingw-w64-x86-64-posix) ;;
  # GoogleTest's sources, built with mingw-w64 for the Windows unit tests.
  test) packages+=(g++-mingw-w64-x86-64-posix wine64 googletest) ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq \
  --no-install-recommends "${missing[@]}" >/dev/null
