#!/usr/bin/env bash
# Measures the Windows program under Wine against the Windows floor
# (bench/floor_win.cc: list every folder, read every ".ini" once, then
# "pause" as the tool does) on three workloads of bench/run.sh (1, 2 and 4),
# on a warm page cache, and prints a table of medians and ratios with the
# targets met or missed.
#
#   bench/run-windows.sh    BENCH_RUNS=5 BENCH_DIR=/tmp/inirefresh-bench-windows
#
# What counts is the wall time of the whole "wine64 PROGRAM.exe" as
# scripts/wine.sh runs it (under timeout, setpriv and env), in a Wine
# prefix whose server stays up between runs (scripts/wine.sh start), with
# stdin at its end so that "pause" returns at once. Both programs work on the
# folder that holds them, so each is copied into the tree's root. The trees
# are generated once into BENCH_DIR (about 330,000 files) and kept for later
# runs; as root they belong to the user nobody, who runs Wine. Needs python3
# and wine64.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v python3 >/dev/null || { echo "bench/run-windows.sh needs python3" >&2; exit 1; }
root=$PWD
work=$(realpath -m "${BENCH_DIR:-/tmp/inirefresh-bench-windows}")
runs=${BENCH_RUNS:-5}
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
generate w1 collection "$work/w1" --mods 3000 --hit-rate 0
generate w2 collection "$work/w2" --hit-rate 0.1 --hits-list "$work/w2.hits"
generate w4 wide "$work/w4" --folders 20 --files 10000 --ini 100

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
measure() {  # WORKLOAD PROGRAM TREE OUTPUT
  echo "$1 $2 $(nice "$bin/measure" "$4" "${in_wine[@]}" "$3/$2.exe" </dev/null)" \
    >>"$results"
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
    measure "$workload" floor_win "$tree" /dev/null
    measure "$workload" inirefresh "$tree" /dev/null
  done
}
echo "workload 1: collection, unchanged"
pair 1 "$work/w1"
echo "workload 4: wide tree"
pair 4 "$work/w4"

echo "workload 2: collection, first run (a fresh copy each run)"
hits=$(wc -l <"$work/w2.hits")
for ((i = 0; i < runs; i++)); do
  for p in floor tool; do
    rm -rf "${work:?}/w2.$p"
    nice cp -a "$work/w2" "$work/w2.$p"
    place "$work/w2.$p"
  done
  sync
  # Each run starts at the other program, and after a sync: neither pays for
  # the writes the one before left to the disk.
  for p in $( ((i % 2)) && echo tool floor || echo floor tool); do
    case $p in
      floor) measure 2 floor_win "$work/w2.floor" "$logs/2.floor" ;;
      tool) measure 2 inirefresh "$work/w2.tool" "$logs/2.tool" ;;
    esac
    sync
  done
  check_counts "$logs/2.tool" "$logs/2.floor"
  updated=$(grep -c '^已更新: ' "$logs/2.tool" || true)
  if [ "$updated" != "$hits" ]; then
    echo "bench/run-windows.sh: $updated files updated, $hits expected" >&2
    exit 1
  fi
done
rm -rf "${work:?}"/w2.{floor,tool}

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
for w, name, limit in (("1", "1 collection, unchanged", 1.3),
                       ("2", "2 collection, first run", 2.5),
                       ("4", "4 wide tree", 1.3)):
    floor = statistics.median(walls[(w, "floor_win")])
    tool = statistics.median(walls[(w, "inirefresh")])
    met = tool / floor <= limit
    met_all = met_all and met
    print("%-26s %4d  %9.3f %9.3f %5.2f×  ≤%.1f×  %s" % (
        name, len(walls[(w, "inirefresh")]), floor, tool, tool / floor, limit,
        "met" if met else "missed"))
print()
print("every target met" if met_all else "some targets missed")
EOF
