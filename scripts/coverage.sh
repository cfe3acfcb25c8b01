#!/usr/bin/env bash
# Measures which lines and branches of the Linux program the tests reach:
# builds the `coverage` preset (the program with gcov's counters), runs the
# unit tests on the file system in memory and the Linux suites on it, and
# prints each file's share of the program's lines and branches, with the
# totals. `--check` also fails below the targets (docs/testing.md).
# The HTML report: build/coverage/coverage/index.html.
set -euo pipefail
cd "$(dirname "$0")/.."

check=false
case ${1:-} in
  --check) check=true ;;
  "") ;;
  *) echo "usage: scripts/coverage.sh [--check]" >&2; exit 2 ;;
esac

scripts/deps.sh test
build=build/coverage
cmake --preset coverage -DINIREFRESH_WERROR=ON -DINIREFRESH_TESTS=ON
nice -n 10 cmake --build --preset coverage
# Objects that the build no longer makes (a source moved to another target)
# go, with their notes, which would disagree with the new ones.
ninja -C "$build" -t cleandead >/dev/null

# The counts of this run only. Each counted process adds its counts to the
# .gcda files beside the objects (absolute paths, so the program copied
# into a scratch folder counts there too), under a lock, when it exits; a
# killed one adds nothing. Some tests run the program as nobody: the files
# are made beforehand, empty (gcov takes that as no counts yet) and
# writable by anyone, so that it need not create them in the build folder.
find "$build" -name '*.gcda' -delete
find "$build" -name '*.gcno' -print0 | while IFS= read -r -d '' notes; do
  if [ ! -e "${notes%.gcno}.o" ]; then
    rm -f "$notes"
    continue
  fi
  data=${notes%.gcno}.gcda
  : >"$data"
  chmod 666 "$data"
done
# The program once, on an empty folder, so that each of its count files is
# whole before any test kills a run while it writes them.
prime=$(mktemp -d)
cp "$build/inirefresh" "$prime/"
"$prime/inirefresh" >/dev/null
rm -rf "$prime"

status=0
ctest --preset coverage || status=$?

# The program's own sources: not the unit tests, the file system in memory
# that stands in for the system layer, nor the Windows layer, which this
# build does not compile. The branches that the compiler made for
# exceptions (gcov's "throw" edges) and those on lines without code are not
# the program's. Each object is read alone, and scripts/coverage_merge.py
# merges them and leaves the throw edges out: gcov tells one only where its
# block ran, which may be in one copy of a source and not in another.
report=$build/coverage
rm -rf "$report"
mkdir -p "$report/objects"
# gcovr runs gcov in the worktree, where two runs at once would share the
# .gcov files: one object after another.
n=0
find "$build" -name '*.gcda' | sort | while read -r data; do
  n=$((n + 1))
  mkdir "$report/objects/$n"
  ln -s "$PWD/$data" "$PWD/${data%.gcda}.gcno" "$report/objects/$n/"
  gcovr --root . --filter 'src/' --exclude '.*_test\.cc$' \
    --exclude 'src/win32_.*' \
    --exclude 'src/platform_win32.*' \
    --exclude-unreachable-branches \
    --json "$report/objects/$n.json" "$report/objects/$n"
done
python3 scripts/coverage_merge.py "$report/coverage.json" "$report"/objects/*.json
rm -rf "$report/objects"
gcovr --root . --add-tracefile "$report/coverage.json" \
  --json-summary "$report/summary.json" \
  --html-details "$report/index.html" --html-title "inirefresh coverage"
# The lines and the branches that no test reached, file by file.
gcovr --root . --add-tracefile "$report/coverage.json" --txt "$report/lines.txt"
gcovr --root . --add-tracefile "$report/coverage.json" --branches \
  --txt "$report/branches.txt"

# One table: each file's lines and branches, then the totals.
check_status=0
python3 - "$report/summary.json" "$check" <<'EOF' || check_status=$?
import json, sys
summary = json.load(open(sys.argv[1]))
check = sys.argv[2] == "true"
def share(covered, total):
    return 100.0 * covered / total if total else 100.0
print(f"{'file':<28}{'lines':>16}{'branches':>18}")
for f in sorted(summary["files"], key=lambda f: f["filename"]):
    print(f"{f['filename']:<28}"
          f"{f['line_covered']:>6}/{f['line_total']:<5}{share(f['line_covered'], f['line_total']):5.1f}%"
          f"{f['branch_covered']:>7}/{f['branch_total']:<5}{share(f['branch_covered'], f['branch_total']):5.1f}%")
lines = share(summary["line_covered"], summary["line_total"])
branches = share(summary["branch_covered"], summary["branch_total"])
print(f"{'total':<28}"
      f"{summary['line_covered']:>6}/{summary['line_total']:<5}{lines:5.1f}%"
      f"{summary['branch_covered']:>7}/{summary['branch_total']:<5}{branches:5.1f}%")
if not check:
    sys.exit(0)
# The targets: most of the program, and every branch of the rewrite's
# sequence and of its steps on POSIX.
short = []
if lines < 95.0:
    short.append(f"lines {lines:.1f}% < 95%")
if branches < 85.0:
    short.append(f"branches {branches:.1f}% < 85%")
for f in summary["files"]:
    if f["filename"] in ("src/replace_file.cc", "src/posix_rewrite.cc") and \
            f["branch_covered"] < f["branch_total"]:
        short.append(f"{f['filename']}: {f['branch_covered']} of "
                     f"{f['branch_total']} branches")
for s in short:
    print("below target:", s)
sys.exit(1 if short else 0)
EOF
echo "HTML report: $report/index.html (uncovered lines: $report/lines.txt," \
  "branches: $report/branches.txt)"
[ "$status" = 0 ] || { echo "FAILED: tests failed under coverage"; exit 1; }
exit $check_status
