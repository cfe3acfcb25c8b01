#!/usr/bin/env bash
# Measures the Windows program under Wine against the Windows floor
# (bench/floor_win.cc: list every folder, read every ".ini" once, then
# "pause" as the tool does) on three workloads of bench/run.sh (1, 2 and 4),
# on a warm page cache, and prints a table of medians and ratios with the
# targets met or missed. The first run (workload 2) is also measured against
# the durable floor (floor_win.exe given the list of files with old
# identifiers: each of them also written to a new file, flushed and renamed
# over the old one), one rewrite at a time and, shown beside it, with 16
# rewrites in flight (--threads 16).
#
#   bench/run-windows.sh    BENCH_RUNS=5 BENCH_DIR=/tmp/inirefresh-bench-windows
#                           BENCH_WORKLOADS="1 2 4"
#
# What counts is the wall time of the whole "wine64 PROGRAM.exe" as
# scripts/wine.sh runs it (under timeout, setpriv and env), in a Wine
# prefix whose server stays up between runs (scripts/wine.sh start), with
# stdin at its end so that "pause" returns at once. The programs work on the
# folder that holds them, so each is copied into the tree's root; in
# workload 2 each program works on its own fresh copy of the tree. The trees
# are generated once into BENCH_DIR (about 330,000 files) and kept for later
# runs; as root they belong to the user nobody, who runs Wine. Needs python3
# and wine64. BENCH_WORKLOADS picks the workloads to measure (the table shows
# only those).
set -euo pipefail
cd "$(dirname "$0")/.."
command -v python3 >/dev/null || { echo "bench/run-windows.sh needs python3" >&2; exit 1; }
root=$PWD
work=$(realpath -m "${BENCH_DIR:-/tmp/inirefresh-bench-windows}")
runs=${BENCH_RUNS:-5}
selected=" ${BENCH_WORKLOADS:-1 2 4} "
for w in $selected; do
  case $w in
    1 | 2 | 4) ;;
    *) echo "bench/run-windows.sh: unknown workload '$w' in BENCH_WORKLOADS" >&2; exit 1 ;;
  esac
done
wanted() { [[ $selected == *" $1 "* ]]; }
owner=()
[ "$(id -u)" -eq 0 ] && owner=(chown -R 65534:65534)
own() { [ ${#owner[@]} -eq 0 ] || "${owner[@]}" "$@"; }

# --- Build the Windows program, the floor and the timer.
scripts/deps.sh windows
cmake --preset windows-release >/dev/null
nice cmake --build --preset windows-release --target inirefresh >/dev/null
bin=$root/build/bench
mkdir -p "$bin"
nice cc -O2 -Wall -Wextra -o "$bin/measure" bench/measure.c
nice x86_64-w64-mingw32-g++-posix -O2 -std=c++17 -Wall -Wextra -Wpedantic \
  -municode -static -o "$bin/floor_win.exe" bench/floor_win.cc
tool=$root/build/windows-release/inirefresh.exe

# --- The Wine prefix, ended on the way out.
prefix=$work/inirefresh-wine-prefix
mkdir -p "$work"
scripts/wine.sh start "$prefix" >/dev/null
[ -d "$prefix/prefix" ] || { echo "bench/run-windows.sh needs wine64" >&2; exit 1; }
trap 'scripts/wine.sh stop "$prefix"' EXIT
# "wine64 PROGRAM" as scripts/wine.sh runs it, without the script around it.
wine=$(dpkg -L wine64 | grep '/wine64$' | head -n 1)
as_user=()
[ "$(id -u)" -eq 0 ] && as_user=("$(command -v setpriv)" --reuid=65534 \
  --regid=65534 --clear-groups --)
in_wine=("$(command -v timeout)" -k 5 600 "${as_user[@]}" "$(command -v env)"
  -u DISPLAY -u WAYLAND_DISPLAY WINEPREFIX="$prefix/prefix" WINEDEBUG=-all
  LANG=C.UTF-8 HOME="$prefix/home" "$wine")

# --- Generate the trees that are missing (a stamp records how each was made).
generate() {  # NAME ARGS...: gen_tree.py ARGS... into $work/NAME
  local name=$1
  shift
  local stamp
  stamp="$*|$(cksum <bench/gen_tree.py)"
  if [ "$(cat "$work/$name.stamp" 2>/dev/null)" != "$stamp" ]; then
    echo "generating $name ..."
    rm -rf "${work:?}/$name" "$work/$name.stamp"
    nice python3 bench/gen_tree.py "$@"
    own "$work/$name"
    echo "$stamp" >"$work/$name.stamp"
  fi
}
! wanted 1 || generate w1 collection "$work/w1" --mods 3000 --hit-rate 0
! wanted 2 || generate w2 collection "$work/w2" --hit-rate 0.1 --hits-list "$work/w2.hits"
! wanted 4 || generate w4 wide "$work/w4" --folders 20 --files 10000 --ini 100

# --- Measure. Each line of $results: workload program wall user sys rss_kib.
results=$work/results.txt
logs=$work/logs
: >"$results"
mkdir -p "$logs"
# Puts both programs into the root of TREE.
place() {  # TREE
  cp "$tool" "$bin/floor_win.exe" "$1/"
  own "$1/inirefresh.exe" "$1/floor_win.exe"
}
measure() {  # WORKLOAD NAME PROGRAM TREE OUTPUT ARGS...
  local workload=$1 name=$2 program=$3 tree=$4 output=$5
  shift 5
  echo "$workload $name $(nice "$bin/measure" "$output" "${in_wine[@]}" \
    "$tree/$program.exe" "$@" </dev/null)" >>"$results"
}
warm_up() {  # PROGRAM TREE OUTPUT
  "${in_wine[@]}" "$2/$1.exe" </dev/null >"$3"
}
# Checks a run's summary line against the floor's count of ".ini" files.
check_counts() {  # LOG FLOOR_LOG
  local found
  found=$(sed -n 's/^搜索完成！找到 \([0-9]*\) 个.*/\1/p' "$1")
  if [ "$found" != "$(head -n 1 "$2" | cut -d' ' -f1)" ]; then
    echo "bench/run-windows.sh: the tool found ${found:-?} files, the floor" \
      "$(head -n 1 "$2")" >&2
    exit 1
  fi
}
# Floor and tool, interleaved, after one warm-up run of each (the tool's
# leaves nothing to change).
pair() {  # WORKLOAD TREE
  local workload=$1 tree=$2
  place "$tree"
  warm_up floor_win "$tree" "$logs/$workload.floor"
  warm_up inirefresh "$tree" "$logs/$workload.tool"
  check_counts "$logs/$workload.tool" "$logs/$workload.floor"
  for ((i = 0; i < runs; i++)); do
    measure "$workload" floor_win floor_win "$tree" /dev/null
    measure "$workload" inirefresh inirefresh "$tree" /dev/null
  done
}
if wanted 1; then
  echo "workload 1: collection, unchanged"
  pair 1 "$work/w1"
fi
if wanted 4; then
  echo "workload 4: wide tree"
  pair 4 "$work/w4"
fi

wanted 2 && echo "workload 2: collection, first run (a fresh copy each run)"
programs=(floor durable durable16 tool)
wanted 2 && n2=$runs || n2=0
if wanted 2; then
  hits=$(wc -l <"$work/w2.hits")
  # The durable floor's list: the files with old identifiers, relative to the
  # tree's root.
  sed "s|^$work/w2/||" "$work/w2.hits" >"$work/w2.floor_win.hits"
fi
for ((i = 0; i < n2; i++)); do
  for p in "${programs[@]}"; do
    rm -rf "${work:?}/w2.$p"
    nice cp -a "$work/w2" "$work/w2.$p"
    place "$work/w2.$p"
  done
  for p in durable durable16; do
    cp "$work/w2.floor_win.hits" "$work/w2.$p/floor_win.hits"
    own "$work/w2.$p/floor_win.hits"
  done
  sync
  # Each run starts at a different program, and after a sync: none pays for
  # the writes the one before left to the disk.
  for ((k = 0; k < ${#programs[@]}; k++)); do
    case ${programs[(i + k) % ${#programs[@]}]} in
      floor) measure 2 floor_win floor_win "$work/w2.floor" "$logs/2.floor" ;;
      durable) measure 2 durable floor_win "$work/w2.durable" "$logs/2.durable" \
        floor_win.hits ;;
      durable16) measure 2 durable16 floor_win "$work/w2.durable16" \
        "$logs/2.durable16" --threads 16 floor_win.hits ;;
      tool) measure 2 inirefresh inirefresh "$work/w2.tool" "$logs/2.tool" ;;
    esac
    sync
  done
  check_counts "$logs/2.tool" "$logs/2.floor"
  check_counts "$logs/2.tool" "$logs/2.durable"
  check_counts "$logs/2.tool" "$logs/2.durable16"
  updated=$(grep -c '^已更新: ' "$logs/2.tool" || true)
  if [ "$updated" != "$hits" ]; then
    echo "bench/run-windows.sh: $updated files updated, $hits expected" >&2
    exit 1
  fi
  for p in durable durable16; do
    if ! head -n 1 "$logs/2.$p" | tr -d '\r' | grep -q ", $hits rewritten\$"; then
      echo "bench/run-windows.sh: the durable floor: $(head -n 1 "$logs/2.$p")," \
        "$hits files to rewrite" >&2
      exit 1
    fi
    # The durable floor writes the same bytes back: its copy ends as it began.
    if [ "$i" = 0 ] && ! diff -r -q -x '*.exe' -x floor_win.hits "$work/w2" \
      "$work/w2.$p" >"$logs/2.$p.diff"; then
      echo "bench/run-windows.sh: the durable floor changed the tree:" >&2
      head "$logs/2.$p.diff" >&2
      exit 1
    fi
  done
done
rm -rf "${work:?}"/w2.{floor,durable,durable16,tool}

python3 - "$results" <<'EOF'
import statistics
import sys

walls = {}
for line in open(sys.argv[1]):
    workload, program, wall = line.split()[:3]
    walls.setdefault((workload, program), []).append(float(wall))
print()
print("inirefresh.exe under Wine against the Windows floor "
      "(wall medians; ratios within the same run)")
print()
print("%-26s %4s  %9s %9s %6s  %6s  %s" % (
    "workload", "runs", "floor s", "tool s", "ratio", "target", "met"))
met_all = True
# The first run is measured against both floors: reading alone, and the
# durable floor, which also rewrites each file with old identifiers; the
# durable floor with 16 rewrites in flight is shown without a target.
for w, name, floor_name, limit in (
        ("1", "1 collection, unchanged", "floor_win", 1.3),
        ("2", "2 collection, first run", "floor_win", 1.5),
        ("2", "  against durable floor", "durable", 1.5),
        ("2", "  durable, 16 in flight", "durable16", None),
        ("4", "4 wide tree", "floor_win", 1.3)):
    if (w, "inirefresh") not in walls:
        continue
    floor = statistics.median(walls[(w, floor_name)])
    tool = statistics.median(walls[(w, "inirefresh")])
    if limit is None:
        print("%-26s %4d  %9.3f %9.3f %5.2f×" % (
            name, len(walls[(w, floor_name)]), floor, tool, tool / floor))
        continue
    met = tool / floor <= limit
    met_all = met_all and met
    print("%-26s %4d  %9.3f %9.3f %5.2f×  ≤%.1f×  %s" % (
        name, len(walls[(w, "inirefresh")]), floor, tool, tool / floor, limit,
        "met" if met else "missed"))
print()
print("every target met" if met_all else "some targets missed")
EOF
