#!/usr/bin/env bash
# Checks that the tests notice faults. Copies the tree to a scratch folder,
# makes one small fault at a time in the program's code, builds the release
# preset there and runs the fast suite against it (not the heavy cases, not
# the sanitized build, not the Windows program), and prints a table of the
# faults that some test noticed (killed) and those that none did (survived).
#   scripts/mutate.sh [NAME...]   only the faults with these names
#   scripts/mutate.sh --check     only tells whether each fault can be made
# Fails when a fault survives, or when one can no longer be made because the
# code it changes has changed (then update its line below). Takes a while:
# run it by hand after changing the tests or the code that they cover; it is
# not part of scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

# One fault a line: name, file, and a Perl substitution that makes the fault
# (applied to the whole file at once), separated by " | ".
FAULTS='
rules-swap-3-5        | src/rules.cc   | s/(\{"d12c885f", "86243a35"\})(.*?)(\{"746161f4", "079cf26d"\})/$3$2$1/s
rules-swap-6-8        | src/rules.cc   | s/(\{"738a6fd2", "0f9c74fc"\})(.*?)(\{"c46a7a73", "a44e80eb"\})/$3$2$1/s
rules-swap-1-2        | src/rules.cc   | s/(\{"9d7d1fea", "ac370983"\})(.*?)(\{"bb291719", "e9d9a8f1"\})/$3$2$1/s
rules-swap-4-7        | src/rules.cc   | s/(\{"aa6833e5", "6694d37c"\})(.*?)(\{"705f9b96", "57c2dc56"\})/$3$2$1/s
rules-wrong-new-value | src/rules.cc   | s/"a44e80eb"/"a44e80ec"/
rules-wrong-old-value | src/rules.cc   | s/"f8502582"/"f8502583"/
search-probe-offset   | src/rules.cc   | s/for \(size_t j = 0; j < PROBE_STRIDE; \+\+j\)/for (size_t j = 1; j < PROBE_STRIDE; ++j)/
search-last-probe     | src/rules.cc   | s/for \(; q \+ PROBE_LENGTH <= size; q \+= step\)/for (; q + PROBE_LENGTH < size; q += step)/
search-window-start   | src/rules.cc   | s/start <= q && start \+ IDENTIFIER_LENGTH/start < q \&\& start + IDENTIFIER_LENGTH/
utf8-surrogates       | src/update.cc  | s/hi = 0x9F;  \/\/ no surrogates/hi = 0xBF;/
utf8-overlong-3-byte  | src/update.cc  | s/need = 2, lo = 0xA0;/need = 2, lo = 0x80;/
utf8-above-10ffff     | src/update.cc  | s/need = 3, hi = 0x8F;/need = 3, hi = 0xBF;/
utf8-lead-c0-c1       | src/update.cc  | s/c >= 0xC2 && c <= 0xDF/c >= 0xC0 \&\& c <= 0xDF/
utf8-fast-path-ed     | src/update.cc  | s/c <= 0xEF && c != 0xED && i \+ 2/c <= 0xEF \&\& i + 2/
utf8-cut-at-end       | src/update.cc  | s/\(stopped == UTF8_CUT && final\)/(false)/
utf8-offset-in-piece  | src/update.cc  | s/utf8_failure_reason\(offset - pending \+ bad,/utf8_failure_reason(offset + bad,/
utf8-no-second-check  | src/update.cc  | s/if \(!check_utf8\(raw\.data\(\)/if (false \&\& !check_utf8(raw.data()/
crlf-read-as-two      | src/update.cc  | s/if \(p < end && \*p == .\\n.\) \+\+p;//
lf-written-as-is      | src/update.cc  | s/if \(strcmp\(separator, "\\n"\) == 0\) return text;/return text;/
carry-one-short       | src/update.cc  | s/CARRY_SIZE = IDENTIFIER_LENGTH - 1;/CARRY_SIZE = IDENTIFIER_LENGTH - 2;/
short-read-is-end     | src/update.cc  | s/\(got < PIECE_SIZE && offset \+ got >= size_when_opened\)/(got < PIECE_SIZE)/
name-without-dot      | src/main.cc    | s/n >= 4 && name\[n - 4\] == .\.. &&/n >= 4 \&\&/
name-case-sensitive   | src/main.cc    | s/\(name\[n - 3\] \| 0x20\) == (.)i./name[n - 3] == $1i$1/
walk-recursive        | src/main.cc    | RECURSIVE_WALK
walk-follows-links    | src/main.cc    | s/if \(e->is_folder && !e->is_symlink\)/if (e->is_folder)/
walk-no-ancestor-check| src/main.cc    | s/if \(seen\) continue;//
walk-type-unknown     | src/platform_posix.cc | s/if \(type == LISTED_UNKNOWN\) \{/if (false) {/
walk-link-type-of-link| src/platform_posix.cc | s/fstatat\(fd, name, &ts, 0\)/fstatat(fd, name, \&ts, AT_SYMLINK_NOFOLLOW)/
sigpipe-not-ignored   | src/platform_posix.cc | s/signal\(SIGPIPE, SIG_IGN\);//
output-last-batch-lost| src/output.cc  | s/(if \(writer\.joinable\(\)\) writer\.join\(\);)\n  write_pending\(\);/$1/
output-no-blank-line  | src/main.cc    | s/print_line\(""\);\n//
'

# The walk made recursive: a frame of the call stack for every level.
recursive_walk() {
  perl -0pi -e '
    s{struct pending_folder \{.*?\};\n}{void walk(const std::string& path, std::vector<file_id>* ancestors,
          unsigned long long* found, unsigned long long* processed) {
  file_id id;
  std::vector<folder_entry> entries;
  if (!list_folder(path, has_ini_ending, &id, &entries)) return;
  for (const file_id& a : *ancestors)
    if (same_file(a, id)) return;
  ancestors->push_back(id);
  for (const folder_entry& entry : entries) {
    if (entry.is_folder) continue;
    *found += 1;
    replace_in_file(join_path(path, entry.name));
    *processed += 1;
  }
  for (const folder_entry& e : entries)
    if (e.is_folder && !e.is_symlink)
      walk(join_path(path, e.name), ancestors, found, processed);
  ancestors->pop_back();
}
}s;
    s{  std::vector<pending_folder> stack = .*?\n  \}\n}{  std::vector<file_id> ancestors;
  bool cut_short = false;
  walk(base_dir, &ancestors, &found_files, &processed_count);
}s;
  ' "$1"
}

scratch=$(mktemp -d /tmp/inirefresh-mutate-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
echo "== Copying the tree to $scratch"
git ls-files -z | xargs -0 cp --parents -t "$scratch"
cd "$scratch"

build() { nice cmake --build --preset release >build.log 2>&1; }
# The fast suite, stopping at the first failure, the slowest tests last;
# prints the failed test.
SLOW='Faults.KilledAtManyMoments:Faults.TreeChangesDuringRun:Faults.FolderMovedDuringRewrite:Faults.FileGrowingWhileRead'
run_suite() {
  local log=$1 filter
  for filter in "-Wine.*:WindowsRelease.*:$SLOW" "$SLOW"; do
    if ! timeout 1200 nice build/release/inirefresh_tests --gtest_fail_fast \
        --gtest_brief=1 --gtest_filter="$filter" >>"$log" 2>&1; then
      grep -m1 -o '^\[  FAILED  \] [A-Za-z0-9_.]*' "$log" |
        sed 's/^\[  FAILED  \] //' || echo "(a crash or a time-out)"
      return 1
    fi
  done
}

check_only=false
if [ "${1:-}" = --check ]; then
  check_only=true
  shift
fi

if ! $check_only; then
echo "== Building the copy and running the suite as it is"
nice cmake --preset release >/dev/null
build || { tail -n 30 build.log; exit 1; }
if ! failed=$(run_suite baseline.log); then
  tail -n 40 baseline.log
  echo "FAILED: the suite fails on the code without faults ($failed)"
  exit 1
fi
fi

table=()
survived=0
while IFS='|' read -r name file change; do
  name=$(echo "$name" | xargs)
  file=$(echo "$file" | xargs)
  change=$(echo "$change" | sed 's/^ *//; s/ *$//')
  [ -n "$name" ] || continue
  if [ $# -gt 0 ] && ! printf '%s\n' "$@" | grep -qx "$name"; then continue; fi
  cp "$file" "$file.orig"
  if [ "$change" = RECURSIVE_WALK ]; then
    recursive_walk "$file"
  else
    perl -0pi -e "$change" "$file"
  fi
  if cmp -s "$file" "$file.orig"; then
    result="NOT MADE (the code changed; update the fault)"
    survived=$((survived + 1))
  elif $check_only; then
    result="made: $(diff "$file.orig" "$file" | grep -c '^[<>]' || true) lines differ"
  elif ! build; then
    result="NOT MADE (does not build)"
    survived=$((survived + 1))
  elif failed=$(run_suite "fault-$name.log"); then
    result="SURVIVED"
    survived=$((survived + 1))
  else
    result="killed by $failed"
  fi
  printf '%-24s %s\n' "$name" "$result"
  table+=("$(printf '| %s | %s |' "$name" "$result")")
  mv "$file.orig" "$file"
  touch "$file"  # newer than the faulty build, so that it is built again
done <<<"$FAULTS"

echo
echo "| fault | result |"
echo "|---|---|"
printf '%s\n' "${table[@]}"
echo
if $check_only; then
  echo "${#table[@]} faults, $survived of them not made"
else
  echo "${#table[@]} faults, $((${#table[@]} - survived)) killed, $survived survived or not made"
fi
[ "$survived" -eq 0 ]
