#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

# Runs the tests of a preset. A skipped test is listed with its reason; in CI
# (CI=true) it fails the run unless tests-allowed-to-skip.txt names it.
run_tests() {
  local junit=$PWD/build/$1/tests.xml skipped unexplained
  ctest --preset "$1" --output-junit "$junit"
  # Each skipped test, and the reason that gtest printed after "Skipped".
  skipped=$(awk -F'"' '/<testcase name=/ { if (name) print name reason
      name = /status="notrun"/ ? $2 : ""; reason = "" }
    last ~ /: Skipped$/ { reason = ": " $0 } { last = $0 }
    END { if (name) print name reason }' "$junit")
  [ -n "$skipped" ] || return 0
  echo "Skipped in $1:"
  echo "$skipped" | sed 's/^/  /'
  unexplained=$(comm -23 <(cut -d: -f1 <<<"$skipped" | sort) \
    <(sed -e 's/#.*//' tests-allowed-to-skip.txt | awk 'NF { print $1 }' | sort))
  if [ -n "$unexplained" ] && [ "${CI:-}" = true ]; then
    echo "FAILED: skipped in CI, not named in tests-allowed-to-skip.txt:" $unexplained
    return 1
  fi
}

# Each step's time since the start, to see where the run's time goes.
start=$SECONDS
step() { echo "== [$((SECONDS - start)) s] $*"; }

step installing
scripts/deps.sh test
# The Windows program, its release zip and its own unit tests first: the
# tests run them under Wine, with the test programs that the zip never holds
# (the program with its failure seam, and an antivirus stand-in).
# Every build asks for its tests (INIREFRESH_TESTS=ON): without GoogleTest
# the configuration fails rather than leaving them out.
step building the Windows program
cmake --preset windows-release -DINIREFRESH_WERROR=ON -DINIREFRESH_FAULT_SEAM=ON \
  -DINIREFRESH_TESTS=ON
cmake --build --preset windows-release --target package
step building the Linux program
cmake --preset release -DINIREFRESH_WERROR=ON -DINIREFRESH_TESTS=ON
# The program, and the Linux release archive that the tests check.
cmake --build --preset release --target package
# The suite runs twice: on the release build, with the heavy fault cases (a
# 2 GiB file, 100,000 entries) and with its end-to-end suites again on the
# program that lists folders with readdir as on macOS and the BSDs, so that
# this path is tested on Linux; and on a build with AddressSanitizer and
# UndefinedBehaviorSanitizer (its end-to-end tests run the sanitized
# program). The release suite spends much of its time waiting (on Wine, on
# calls held up on purpose): the sanitized build is made meanwhile, at a
# lower priority.
mkdir -p build
# The static analysis (clang-tidy and cppcheck over the sanitized build's
# compile commands, there once it is configured) runs beside the suites,
# which wait a lot too.
cmake --preset asan -DINIREFRESH_WERROR=ON -DINIREFRESH_TESTS=ON >/dev/null
lint_log=$PWD/build/lint.log
nice -n 10 scripts/lint.sh >"$lint_log" 2>&1 &
lint=$!
builds_log=$PWD/build/other-builds.log
nice -n 10 cmake --build --preset asan >"$builds_log" 2>&1 &
builds=$!
trap 'kill $builds $lint 2>/dev/null || true' EXIT
step testing the release build, building the sanitized one
INIREFRESH_HEAVY_TESTS=1 run_tests release
step waiting for the sanitized build
if ! wait $builds; then
  tail -n 60 "$builds_log"
  echo "FAILED: the sanitized build"
  exit 1
fi
step testing the sanitized build, static analysis meanwhile
run_tests asan

# The fuzz targets, each on its corpus and for a short time.
step fuzzing
scripts/fuzz.sh 10
step waiting for the static analysis
lint_status=0
wait $lint || lint_status=$?
trap - EXIT
cat "$lint_log"
[ "$lint_status" = 0 ] || exit 1
step done
