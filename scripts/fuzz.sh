#!/usr/bin/env bash
# Runs each fuzz target for a bounded time: scripts/fuzz.sh [SECONDS [TARGET...]]
# (default 60 s each; targets: utf8 rules file_update). Fails on any finding;
# the input that shows it is kept in build/asan/fuzz-findings/. New inputs
# found along the way go to build/asan/fuzz-corpus/, the seeds in
# fuzz/corpus/ stay as they are. For a long run by hand, e.g.:
#   scripts/fuzz.sh 3600 file_update
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(utf8 rules file_update)

scripts/deps.sh test
cmake --preset asan >/dev/null
cmake --build --preset asan --target "${targets[@]/%/_fuzz}"

findings=build/asan/fuzz-findings
mkdir -p "$findings"
for t in "${targets[@]}"; do
  work=build/asan/fuzz-corpus/$t
  mkdir -p "$work"
  echo "== Fuzzing $t for $seconds s"
  # Only the closing statistics are shown; the whole log is kept.
  log=build/asan/fuzz-$t.log
  if ! build/asan/${t}_fuzz "$work" "fuzz/corpus/$t" -dict=fuzz/ini.dict \
      -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 \
      -artifact_prefix="$findings/$t-" -print_final_stats=1 >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "FAILED: fuzz target $t found a fault; see $findings/ and $log"
    exit 1
  fi
  grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$log" || true
  echo "cov/features: $(grep -E '^#[0-9]+.*(DONE|pulse|NEW|REDUCE)' "$log" | tail -n 1)"
done
