#!/usr/bin/env bash
# Measures inirefresh against the floor (bench/floor.cc: list every folder,
# read every ".ini" once) on five workloads, on a warm page cache, and prints
# a table of medians and ratios with the targets met or missed. The first run
# (workload 2) is also measured against the same tool with free flushes and
# with 5 ms flushes (the shims bench/no_flush.c and bench/slow_flush.c), and
# against a plain sequential script (bench/plain.py). The cold-disk workload
# runs workload 1's tree with the page cache dropped before each run, against
# the sequential floor and the floor with 16 reads in flight (floor
# --threads 16), on all cores and on 2 (taskset -c 0,1); it needs root to
# drop the cache, and is said to be skipped otherwise.
#
#   bench/run.sh            BENCH_RUNS=11 BENCH_SCALE=10 BENCH_DIR=/tmp/inirefresh-bench
#                           BENCH_WORKLOADS="1 2 3 4 5 cold memory"
#
# The trees are generated once into BENCH_DIR (about 1.7 GB and 3 million
# files with BENCH_SCALE=10) and kept for later runs; delete the folder to
# free the space. BENCH_SCALE sets the size of the larger trees of the memory
# check (10 = ten times the workload's tree). BENCH_WORKLOADS picks the
# workloads to measure (the table shows only those); "memory" is the memory
# check, which also measures 1 and 4. Needs python3.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v python3 >/dev/null || { echo "bench/run.sh needs python3" >&2; exit 1; }
root=$PWD
work=${BENCH_DIR:-/tmp/inirefresh-bench}
runs=${BENCH_RUNS:-11}
scale=${BENCH_SCALE:-10}
copy_runs=$(( runs < 5 ? runs : 5 ))  # workload 2 copies its tree 4 times a run
memory_runs=3
selected=" ${BENCH_WORKLOADS:-1 2 3 4 5 cold memory} "
for w in $selected; do
  case $w in
    1 | 2 | 3 | 4 | 5 | cold | memory) ;;
    *) echo "bench/run.sh: unknown workload '$w' in BENCH_WORKLOADS" >&2; exit 1 ;;
  esac
done
[[ $selected == *" memory "* ]] && selected+="1 4 "
wanted() { [[ $selected == *" $1 "* ]]; }

# --- Build the tool (release) and the benchmark's own programs.
scripts/deps.sh build
cmake --preset release >/dev/null
nice cmake --build --preset release --target inirefresh >/dev/null
bin=$root/build/bench
mkdir -p "$bin"
nice cc -O2 -Wall -Wextra -o "$bin/measure" bench/measure.c
for p in floor durable; do
  nice c++ -O2 -std=c++17 -Wall -Wextra -Wpedantic -pthread -o "$bin/$p" "bench/$p.cc"
done
# The flush shims, loaded into the tool, which is linked dynamically for it.
for p in no_flush slow_flush; do
  nice cc -O2 -Wall -Wextra -shared -fPIC -o "$bin/$p.so" "bench/$p.c" -ldl
done
tool=$root/build/release/inirefresh

# --- Generate the trees that are missing (a stamp records how each was made).
mkdir -p "$work"
generate() {  # NAME ARGS...: gen_tree.py ARGS... into $work/NAME
  local name=$1
  shift
  local stamp
  stamp="$*|$(cksum <bench/gen_tree.py)"
  if [ "$(cat "$work/$name.stamp" 2>/dev/null)" != "$stamp" ]; then
    echo "generating $name ..."
    rm -rf "${work:?}/$name" "$work/$name.stamp"
    nice python3 bench/gen_tree.py "$@"
    echo "$stamp" >"$work/$name.stamp"
  fi
}
# Workload 2's tree is also the source of workload 1's and the cold disk's.
generate w2 collection "$work/w2" --hit-rate 0.1 --hits-list "$work/w2.hits"
! wanted 3 || generate w3 big "$work/w3" --size-mib 256 --text ascii
! wanted 5 || generate w5 big "$work/w5" --size-mib 256 --text chinese
! wanted 4 || generate w4 wide "$work/w4" --folders 20 --files 10000 --ini 100
if wanted memory; then
  generate w1x collection "$work/w1x" --mods $((3000 * scale)) --hit-rate 0
  generate w4x wide "$work/w4x" --folders 20 --files $((10000 * scale)) \
    --ini $((100 * scale))
fi
# Workload 1 is the second run: the collection after the tool's first run.
if [ ! -e "$work/w1.stamp" ] || [ "$work/w2.stamp" -nt "$work/w1.stamp" ]; then
  rm -rf "$work/w1"
  cp -a "$work/w2" "$work/w1"
  cp "$tool" "$work/w1/"
  "$work/w1/inirefresh" >/dev/null
  touch "$work/w1.stamp"
fi

# --- Measure. Each line of $results: workload program wall user sys rss_kib.
results=$work/results.txt
logs=$work/logs
: >"$results"
mkdir -p "$logs"
pin=()  # a command that runs the measured program on some cores only
measure() {  # WORKLOAD PROGRAM OUTPUT ARGS...
  local workload=$1 program=$2 output=$3
  shift 3
  echo "$workload $program $(nice "${pin[@]}" "$bin/measure" "$output" "$@")" \
    >>"$results"
}
# Checks a run's summary line against the floor's count of ".ini" files.
check_counts() {  # LOG FLOOR_LOG
  local found
  found=$(sed -n 's/^搜索完成！找到 \([0-9]*\) 个.*/\1/p' "$1")
  if [ "$found" != "$(cut -d' ' -f1 "$2")" ]; then
    echo "bench/run.sh: the tool found ${found:-?} files, the floor $(cat "$2")" >&2
    exit 1
  fi
}
# Floor and tool, interleaved, after one warm-up run of each.
pair() {  # WORKLOAD TREE RUNS
  local workload=$1 tree=$2 n=$3
  cp "$tool" "$tree/"
  "$bin/floor" "$tree" >"$logs/$workload.floor"
  "$tree/inirefresh" >"$logs/$workload.tool"
  check_counts "$logs/$workload.tool" "$logs/$workload.floor"
  for ((i = 0; i < n; i++)); do
    measure "$workload" floor /dev/null "$bin/floor" "$tree"
    measure "$workload" tool /dev/null "$tree/inirefresh"
  done
}

if wanted 1; then
  echo "workload 1: collection, unchanged"
  pair 1 "$work/w1" "$runs"
fi
if wanted 3; then
  echo "workload 3: one 256 MiB ASCII file"
  pair 3 "$work/w3" "$runs"
fi
if wanted 5; then
  echo "workload 5: one 256 MiB file with Chinese comments"
  pair 5 "$work/w5" "$runs"
fi
if wanted 4; then
  echo "workload 4: wide tree"
  pair 4 "$work/w4" "$runs"
fi
if wanted memory; then
  echo "memory at ${scale}x: workloads 1 and 4"
  pair 1x "$work/w1x" "$memory_runs"
  pair 4x "$work/w4x" "$memory_runs"
fi

# The cold disk: workload 1's tree, nothing of it in the page cache. Each
# line of $work/cold.skipped says why the workload was not measured.
drop_cache() { sync && echo 3 >/proc/sys/vm/drop_caches; }
rm -f "$work/cold.skipped"
if wanted cold; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "not root: cannot drop the page cache" >"$work/cold.skipped"
  elif ! drop_cache 2>/dev/null; then
    echo "writing /proc/sys/vm/drop_caches failed" >"$work/cold.skipped"
  fi
  if [ -e "$work/cold.skipped" ]; then
    echo "cold disk: SKIPPED, $(cat "$work/cold.skipped")"
  else
    echo "cold disk: collection, unchanged, page cache dropped before each run"
    cp "$tool" "$work/w1/"
    "$bin/floor" "$work/w1" >"$logs/cold.floor"
    "$bin/floor" --threads 16 "$work/w1" >"$logs/cold.in_flight"
    "$work/w1/inirefresh" >"$logs/cold.tool"
    check_counts "$logs/cold.tool" "$logs/cold.floor"
    check_counts "$logs/cold.tool" "$logs/cold.in_flight"
    # One cold run: workload "cold" on all cores, "cold2" on cores 0 and 1.
    cold_run() {  # PROGRAM
      drop_cache || { echo "bench/run.sh: dropping the page cache failed" >&2; exit 1; }
      case $1 in
        floor) pin=(); measure cold floor /dev/null "$bin/floor" "$work/w1" ;;
        in_flight) pin=(); measure cold in_flight /dev/null \
          "$bin/floor" --threads 16 "$work/w1" ;;
        tool) pin=(); measure cold tool /dev/null "$work/w1/inirefresh" ;;
        in_flight2) pin=(taskset -c "0,1"); measure cold2 in_flight /dev/null \
          "$bin/floor" --threads 16 "$work/w1" ;;
        tool2) pin=(taskset -c "0,1"); measure cold2 tool /dev/null "$work/w1/inirefresh" ;;
      esac
      pin=()
    }
    # Each run starts at a different program: none is always first after
    # another's writes or always last.
    cold_programs=(floor in_flight tool in_flight2 tool2)
    for ((i = 0; i < runs; i++)); do
      for ((k = 0; k < ${#cold_programs[@]}; k++)); do
        cold_run "${cold_programs[(i + k) % ${#cold_programs[@]}]}"
      done
    done
  fi
fi

if ! wanted 2; then
  python3 bench/report.py "$results" "$scale" 0 "$work/cold.skipped"
  exit 0
fi
echo "workload 2: collection, first run (a fresh copy each run)"
hits=$(wc -l <"$work/w2.hits")
python=$(command -v python3)
"$bin/floor" "$work/w2" >"$logs/2.floor"
# Checks a first run's output: every ".ini" found, the files with old
# identifiers updated.
check_updated() {  # LOG UPDATED_LINE_START
  local updated
  updated=$(grep -c "^$2" "$1" || true)
  if [ "$updated" != "$hits" ]; then
    echo "bench/run.sh: $1: $updated files updated, $hits expected" >&2
    exit 1
  fi
}
# Checks that a flush shim took effect: at least one flush per rewritten file
# went through it (a statically linked tool would bypass it).
check_flushes() {  # COUNT_FILE
  local flushes
  flushes=$(awk '{ n += $1 } END { print n + 0 }' "$1")
  if [ "$flushes" -lt "$hits" ]; then
    echo "bench/run.sh: $1: the shim saw $flushes flushes for $hits files" \
      "rewritten; is the tool linked statically?" >&2
    exit 1
  fi
}
# One program of workload 2, measured and its output checked. The programs
# that write work on their own fresh copy of the tree.
first_run() {  # PROGRAM
  local copy=$work/w2.$1 count=$logs/2.$1.flushes
  case $1 in
    tool)
      measure 2 tool "$logs/2.tool" "$copy/inirefresh"
      check_counts "$logs/2.tool" "$logs/2.floor"
      check_updated "$logs/2.tool" '已更新: ' ;;
    no_flush | slow_flush)
      : >"$count"
      LD_PRELOAD=$bin/$1.so FLUSH_COUNT=$count \
        measure 2 "$1" "$logs/2.$1" "$copy/inirefresh"
      check_counts "$logs/2.$1" "$logs/2.floor"
      check_updated "$logs/2.$1" '已更新: '
      check_flushes "$count" ;;
    plain)
      measure 2 plain "$logs/2.plain" "$python" "$copy/plain.py"
      check_updated "$logs/2.plain" 'updated: '
      if [ "$(wc -l <"$logs/2.plain")" != "$(cut -d' ' -f1 "$logs/2.floor")" ]; then
        echo "bench/run.sh: bench/plain.py did not find every file" >&2
        exit 1
      fi ;;
    floor) measure 2 floor /dev/null "$bin/floor" "$work/w2" ;;
    durable) measure 2 durable /dev/null "$bin/durable" "$work/w2.hits" ;;
  esac
}
writers=(tool no_flush slow_flush plain)
programs=("${writers[@]}" floor durable)
for ((i = 0; i < copy_runs; i++)); do
  for p in "${writers[@]}"; do
    rm -rf "${work:?}/w2.$p"
    nice cp -a "$work/w2" "$work/w2.$p"
  done
  cp "$tool" "$work/w2.tool/"
  cp "$tool" "$work/w2.no_flush/"
  cp "$tool" "$work/w2.slow_flush/"
  cp bench/plain.py "$work/w2.plain/"
  sync
  # Each run starts at a different program, and after a sync: none pays for
  # the writes the one before left to the disk.
  for ((k = 0; k < ${#programs[@]}; k++)); do
    first_run "${programs[(i + k) % ${#programs[@]}]}"
    sync
  done
  # The script is a fair yardstick only if it makes the same files.
  if [ "$i" = 0 ] && ! diff -r -q -x inirefresh -x plain.py \
    "$work/w2.tool" "$work/w2.plain" >"$logs/2.diff"; then
    echo "bench/run.sh: the tool and bench/plain.py made different files:" >&2
    head "$logs/2.diff" >&2
    exit 1
  fi
done
rm -rf "${work:?}"/w2.{tool,no_flush,slow_flush,plain}

python3 bench/report.py "$results" "$scale" "$hits" "$work/cold.skipped"
