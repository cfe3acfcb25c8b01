#!/usr/bin/env bash
# Checks that the tests notice faults. Copies the tree to a scratch folder,
# makes one small fault at a time in the program's code (or in a copy of its
# rule table, which a test holds against it), builds there and
# runs the tests that can notice it, and prints a table of the faults that
# some test noticed (killed) and those that none did (survived). A fault of
# the Linux program is built with the release preset and meets the fast suite
# (not the heavy cases, not the sanitized build); one of the Windows program
# is built with the windows-release preset and its failure seam, and meets
# the tests under Wine. Only the builds and the tests that the chosen faults
# need are made and run.
#   scripts/mutate.sh [NAME...]   only the faults with these names
#   scripts/mutate.sh --check     only tells whether each fault can be made
# Fails when a fault survives, or when one can no longer be made because the
# code it changes has changed (then update its line below). Takes a while:
# run it by hand after changing the tests or the code that they cover; it is
# not part of scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

# One fault a line: name, file, and a Perl substitution that makes the fault
# (applied to the whole file at once), separated by " | ". First those of
# the Linux program, then (WINDOWS_FAULTS) those of the Windows program.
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
utf8-surrogates       | src/utf8.cc    | s/hi = 0x9F;  \/\/ no surrogates/hi = 0xBF;/
utf8-overlong-3-byte  | src/utf8.cc    | s/need = 2, lo = 0xA0;/need = 2, lo = 0x80;/
utf8-above-10ffff     | src/utf8.cc    | s/need = 3, hi = 0x8F;/need = 3, hi = 0xBF;/
utf8-avx2-above-10ffff| src/utf8.cc    | s/(TWO_CONTS \| SURROGATE) \| TOO_LARGE,/$1,/g
utf8-lead-c0-c1       | src/utf8.cc    | s/c >= 0xC2 && c <= 0xDF/c >= 0xC0 \&\& c <= 0xDF/
utf8-fast-path-ed     | src/utf8.cc    | s/c <= 0xEF && c != 0xED && i \+ 2/c <= 0xEF \&\& i + 2/
utf8-cut-at-end       | src/utf8.cc    | s/\(stopped == UTF8_CUT && final\)/(false)/
utf8-offset-in-piece  | src/file_update.cc | s/utf8_failure_reason\(offset - pending \+ bad,/utf8_failure_reason(offset + bad,/
utf8-no-second-check  | src/file_update.cc | s/if \(!check_utf8\(raw\.data\(\)/if (false \&\& !check_utf8(raw.data()/
crlf-read-as-two      | src/line_breaks.cc | s/if \(p < end && \*p == .\\n.\) \+\+p;//
lf-written-as-is      | src/line_breaks.cc | s/if \(strcmp\(separator, "\\n"\) == 0\) return text;/return text;/
carry-one-short       | src/file_update.cc | s/CARRY_SIZE = IDENTIFIER_LENGTH - 1;/CARRY_SIZE = IDENTIFIER_LENGTH - 2;/
short-read-is-end     | src/file_update.cc | s/\(got < PIECE_SIZE && offset \+ got >= opened\.size\)/(got < PIECE_SIZE)/
program-folder-drive-root| src/walk.cc | s/\(base\.size\(\) == 2 && base\[1\] == .:.\)/(base.size() != 2 \&\& base[1] == \x27:\x27)/
name-without-dot      | src/walk.cc    | s/n >= 4 && name\[n - 4\] == .\.. &&/n >= 4 \&\&/
name-case-sensitive   | src/walk.cc    | s/\(name\[n - 3\] \| 0x20\) == (.)i./name[n - 3] == $1i$1/
walk-recursive        | src/walk.cc    | RECURSIVE_WALK
walk-follows-links    | src/walk.cc    | s/if \(e->is_folder && !e->is_symlink\)/if (e->is_folder)/
walk-no-ancestor-check| src/walk.cc    | s/if \(seen\) continue;//
walk-type-unknown     | src/platform_posix.cc | s/if \(mode == 0\) \{/if (false) {/
walk-link-type-of-link| src/platform_posix.cc | s/fstatat\(fd, name, &ts, 0\)/fstatat(fd, name, \&ts, AT_SYMLINK_NOFOLLOW)/
own-path-asked-forever| src/platform_posix.cc | s/    if \(n < 0\) return "";\n//
utf16-pair-last-low-surrogate| src/win32_logic.cc | s/text\[i \+ 1\] <= 0xDFFF\)/text[i + 1] < 0xDFFF)/
sigpipe-not-ignored   | src/platform_posix.cc | s/signal\(SIGPIPE, SIG_IGN\);//
output-last-batch-lost| src/output.cc  | s/(if \(writer\.joinable\(\)\) writer\.join\(\);)\n  write_pending\(\);/$1/
output-no-blank-line  | src/main.cc    | s/print_line\(""\);\n//
output-no-batch-time  | src/output.cc  | s/wake_up\.wait_for\(lock, BATCH_TIME, (\[\] \{ return ending; \})\);/wake_up.wait(lock, $1);/
posix-temp-not-flushed| src/posix_rewrite.cc | s/fsync\(fresh->file\.fd\) == 0 && //
posix-always-in-place | src/posix_rewrite.cc | s/return target\.st\.st_nlink > 1;/return target.st.st_nlink > 0;/
posix-close-fails-write| src/posix_rewrite.cc | s/(rewrite_status written_in_place\(target_file\* file, size_t, )const std::string&,\n\s*std::string\*\) \{\n(.*?)  close\(file->fd\.release\(\)\);\n  return REWRITE_DONE;/${1}const std::string\& target, std::string* reason) {\n$2  if (close(file->fd.release()) == 0) return REWRITE_DONE;\n  *reason = failure_reason(WRITE_FAILED, system_message(errno), target);\n  return REWRITE_FAILED;/s
posix-streams-left-closed| src/platform_posix.cc | s/for \(int fd = 0; fd <= 2; \+\+fd\)/for (int fd = 0; fd < 0; ++fd)/
posix-no-check-at-rename| src/posix_rewrite.cc | s/if \(!same_as_read\(now, read_id\) \|\| !same_access/if (false || !same_access/
posix-no-restore      | src/replace_file.cc | s/bool restored = write_whole\(file, original, original_size\);/bool restored = true;/
posix-restore-cut     | src/replace_file.cc | s/bool restored = write_whole\(file, original, original_size\);/bool restored = write_whole(file, original, bytes.size() < original_size ? bytes.size() : original_size);/
posix-change-seconds-only| src/posix_util.cc | s/ \+\n\s*static_cast<uint64_t>\(changed\.tv_nsec\)//
posix-access-unchecked-at-rename| src/posix_rewrite.cc | s/ \|\| !same_access\(now, target\.st\)//
posix-in-place-unchecked| src/posix_rewrite.cc | s/if \(fstat\(target->fd\.fd, &target->st\) != 0 \|\|\n\s*!same_as_read\(target->st, read_id\)\) \{/if (fstat(target->fd.fd, \&target->st) != 0) {/
posix-temp-reused     | src/posix_rewrite.cc | s/O_CREAT \| O_EXCL \| O_CLOEXEC \| O_NOCTTY, 0600/O_CREAT | O_CLOEXEC | O_NOCTTY, 0600/
posix-group-not-copied| src/posix_rewrite.cc | s/ts\.st_uid != st\.st_uid \|\| ts\.st_gid != st\.st_gid/ts.st_uid != st.st_uid \&\& ts.st_gid != st.st_gid/
posix-temp-left       | src/posix_rewrite.cc | s/unlinkat\(fresh->dir\.fd, fresh->name\.c_str\(\), 0\) == 0 \|\|/true ||/
posix-temp-path-misnamed| src/posix_rewrite.cc | s/target_path\.substr\(0, cut \+ 1\);/target_path.substr(0, cut + 0);/
posix-temp-failure-in-place| src/posix_rewrite.cc | s/error == EPERM \|\| error == EROFS\)/error == EPERM || error != EROFS)/
posix-copy-beside-earlier-lost| src/posix_rewrite.cc | s/if \(copy < 0\) return errno == EEXIST \?/if (copy < 0) return errno != EEXIST ?/
posix-output-short-write-repeated| src/posix_util.cc | s/(ssize_t n = write\(fd, data, size\);\n.*?)    data \+= n;\n/$1/s
posix-mode-not-copied | src/posix_rewrite.cc | s/ \|\|\n\s*fchmod\(fresh->file\.fd, st\.st_mode & 07777\) != 0\)/)/
posix-owner-not-copied| src/posix_rewrite.cc | s/\(\(ts\.st_uid != st\.st_uid \|\| ts\.st_gid != st\.st_gid\) &&\n\s*fchown\(fresh->file\.fd, st\.st_uid, st\.st_gid\) != 0\) \|\|/false ||/
inflight-same-file-read| src/in_flight.cc | s/bool read_again\(const file_id& opened\) \{/bool read_again(const file_id\& opened) {\n  if (is_known(opened)) return false;/
inflight-marked-after-open| src/in_flight.cc | s/    begin_reading\(\);\n(    open_status status = open_for_reading\(path, opened, reason\);\n)/$1    begin_reading();\n/
inflight-ended-unchecked| src/in_flight.cc | s/return ended_lost \|\| any_file\(ended, opened\) \|\| any_file\(in_flight, opened\);/return any_file(in_flight, opened);/
inflight-lines-unordered| src/report.cc | s/if \(waiting\.empty\(\)\) \{\n    print_line\(line\);/if (true) {\n    print_line(line);/
inflight-no-stop-check| src/scheduler.cc | s/  bool stopped = stop_status\(\) != 0;\n  if \(stopped\) any_stopped = true;\n  \+\+next_to_begin;/  bool stopped = false;\n  ++next_to_begin;/
inflight-bytes-unbounded| src/in_flight.cc | s/MAX_IN_FLIGHT_BYTES = 64u << 20;/MAX_IN_FLIGHT_BYTES = 64ull << 30;/
inflight-one-worker   | src/scheduler.cc | s/MAX_WORKERS = 16;/MAX_WORKERS = 1;/
queue-one-worker-only | src/scheduler.cc | s/if \(idle >= queue\.size\(\) \|\| workers\.size\(\) == worker_count\)/if (!workers.empty() || workers.size() == worker_count)/
lease-not-taken       | src/posix_rewrite.cc | s/lease_fd\.fd >= 0       \? lease\(lease_fd\.fd\)/lease_fd.fd >= 0 ? LEASE_NONE/
lease-not-taken-in-place| src/posix_rewrite.cc | s/if \(lease\(target->fd\.fd\) == LEASE_HELD\)/if (false)/
lease-break-not-seen  | src/posix_rewrite.cc | s/if \(leased_now == LEASE_TAKEN && lease_broken\(lease_fd\.fd\)\)/if (false)/
sigio-not-ignored     | src/platform_posix.cc | s/  signal\(SIGIO, SIG_IGN\);\n//
open-short-taken-for-missing| src/platform_posix.cc | s/if \(gone\) return OPEN_MISSING;/if (!told) return OPEN_MISSING;/
open-denied-taken-for-missing| src/platform_posix.cc | s/bool gone =\n\s*!told && \(errno == ENOENT \|\| errno == ENOTDIR \|\| errno == ELOOP\);/bool gone = !told;/
special-file-opened   | src/walk.cc    | s/    if \(kind != KIND_REGULAR\) \{/    if (false) {/
grown-file-read-on    | src/file_update.cc | s/if \(opened\.size < UINT64_MAX && offset \+ got > opened\.size\)/if (false)/
grown-file-read-whole | src/file_update.cc | s/if \(size == most\) \{/if (false) {/
inflight-no-final-wait| src/main.cc    | s/  if \(finish_rewrites\(\)\) cut_short = true;\n//
inflight-folder-listed-meanwhile| src/in_flight.cc | s/  wait_for_rewrites_anywhere\(\);\n//
inflight-folder-reached-twice| src/in_flight.cc | s/if \(listed != LIST_OK \|\| !list_again\(\*id\)\) break;/if (listed != LIST_OK || !false) break;/
inflight-stop-line-lost| src/main.cc   | s/if \(finish_rewrites\(\)\) cut_short = true;/finish_rewrites();/
inflight-begun-out-of-turn| src/scheduler.cc | s/return number == next_to_begin &&/return true \&\&/
sched-queued-job-not-woken| src/scheduler.cc | s/    if \(worker_for_next_job\(\)\) \{\n      wake_next\(\);/    if (worker_for_next_job()) {\n      (void)0;/
sched-next-job-not-woken| src/scheduler.cc | s/  \+\+running;\n  wake_next\(\);/  ++running;/
shortage-no-fd-limit  | src/scheduler.cc | s/worker_count = rewrites_at_once\(MAX_WORKERS\);/worker_count = MAX_WORKERS;/
shortage-listing-not-retried| src/in_flight.cc | s/if \(make_room\(\)\) continue;/make_room();/
shortage-open-not-retried| src/in_flight.cc | s/if \(waited\) return status;/if (waited || status == OPEN_SHORT) return status;/
shortage-rewrite-not-retried| src/scheduler.cc | s/if \(!short_of \|\| !others \|\| again\) \{/if (true) {/
shortage-retry-alongside| src/scheduler.cc | s/running < rewrites_allowed\(\) &&\n         retrying == 0;/running < rewrites_allowed();/
shortage-not-noted-posix| src/posix_util.cc | s/(bool short_of_resource\(system_error error\) \{\n\s*)return is_shortage\(static_cast<int>\(error\)\);/${1}return false;/
shortage-write-not-noted| src/replace_file.cc | s/return failed\((WRITE_FAILED, [^;]*)\);/return (failed($1), REWRITE_FAILED);/s
shortage-new-file-not-noted| src/replace_file.cc | s/return failed\((failure\.what, [^;]*)\);/return (failed($1), REWRITE_FAILED);/s
rewrite-rename-shortage-not-noted| src/replace_file.cc | s/status =\n\s*failed\((held_by_another\(refused\)[^;]*)\);/status = (failed($1), REWRITE_FAILED);/s
rewrite-size-after-ignored| src/replace_file.cc | s/return written_in_place\(file, bytes\.size\(\), target, reason\);/return (written_in_place(file, bytes.size(), target, reason), REWRITE_DONE);/
rewrite-copy-gives-up-on-earlier| src/replace_file.cc | s/    if \(copy == COPY_NAME_TAKEN\) continue;\n//
rewrite-restored-told-lost| src/replace_file.cc | s/  if \(restored\) return REWRITE_FAILED;\n//
stop-not-seen-waiting | src/in_flight.h | s/    if \(stop_status\(\) != 0\) return false;\n//
stop-not-seen-reading | src/file_update.cc | s/    if \(stop_status\(\) != 0\) \{\n      \*reason = STOPPED;\n      return false;\n    \}\n//
shortage-quota-not-shortage| src/posix_util.cc | s/error == EDQUOT \|\| //
shortage-ended-rewrite-ignored| src/in_flight.cc | s/bool any = ended_lost \|\| !ended\.empty\(\) \|\| !in_flight\.empty\(\);\n  if \(any\) run_fewer\(\);/bool any = !in_flight.empty();\n  if (any) run_fewer();/
stop-line-out-of-turn | src/scheduler.cc | s/      lock\.unlock\(\);\n      print_file_line\(failure_line\(job\.path, STOPPED\)\);/      print_line(failure_line(job.path, STOPPED));/
walk-subfolders-reversed| src/walk.cc | s/entries\.rbegin\(\); e != entries\.rend\(\)/entries.begin(); e != entries.end()/
inflight-two-names-not-asked| src/in_flight.cc | s/if \(links != 1 \|\| where\.listing == 0\) return true;/if (where.listing == 0) return true;/
inflight-id-not-asked-in-flight| src/in_flight.cc | s/if \(in_flight\.empty\(\) && ended\.empty\(\)\) return false;/if (ended.empty()) return false;/
inflight-read-during-rewrite| src/in_flight.cc | s/return ended_lost \|\| any_file\(ended, opened\) \|\| any_file\(in_flight, opened\);/return ended_lost || any_file(ended, opened);/
readahead-during-rewrite| src/in_flight.cc | s/    if \(may_be_of\(f, folder, hash\)\) return false;/    if (may_be_of(f, folder, hash) \&\& off_record != 0) return false;/
readahead-names-not-asked| src/in_flight.cc | s/return f\.where\.listing == 0 \|\| !f\.one_name \|\|/return f.where.listing == 0 ||/
readahead-follows-links | src/read_ahead.cc | s/if \(!e\.is_symlink && e\.kind == KIND_REGULAR\)/if (e.kind == KIND_REGULAR)/
readahead-rewrite-not-held| src/in_flight.cc | s/    if \(may_be_of\(f, r\.folder, r\.name\)\) return true;/    if (may_be_of(f, r.folder, r.name) \&\& off_record == 12345) return true;/
readahead-bytes-miscounted| src/read_ahead.cc | s/      if \(r\.entry == file\.entry\) \{/      if (r.entry != file.entry) {/
readahead-no-entry-window| src/read_ahead.cc | s/  if \(!files\.empty\(\) && files\.front\(\)\.entry <= at \+ MAX_AHEAD &&/  if (!files.empty() \&\&/
readahead-no-reader-joins| src/read_ahead.cc | s/    if \(from_disk && idle == 0\) add_reader\(\);\n/    (void)0;\n/
readahead-reader-at-each-step| src/read_ahead.cc | s/    if \(from_disk && idle == 0\) add_reader\(\);/    add_reader();/
readahead-disk-steps-thought-cached| src/read_ahead.cc | s/cached_steps = from_disk \? 0 : cached_steps \+ 1;/cached_steps = cached_steps + 1;/
readahead-cached-work-uncounted| src/read_ahead.cc | s/cached_steps >= STOP_AFTER_CACHED_STEPS \|\|\n\s*cached_us >= STOP_AFTER_CACHED_US\)/cached_steps >= STOP_AFTER_CACHED_STEPS)/
readahead-usage-never-told | src/platform_posix.cc | s/if \(getrusage\(RUSAGE_THREAD, &usage\) == 0\)/if (getrusage(RUSAGE_THREAD, \&usage) != 0)/
readahead-all-readers-at-once| src/read_ahead.cc | s/  add_reader\(\);\n\}/  for (size_t i = 0; i < readers_allowed; ++i) add_reader();\n}/
readahead-one-reader-too-many| src/read_ahead.cc | s/readers\.size\(\) >= readers_allowed\) return;/readers.size() > readers_allowed) return;/
readahead-never-goes-on | src/read_ahead.cc | s/    return wanted_again;\n/    return false;\n/
readahead-goes-on-late  | src/read_ahead.cc | s/slow_entries >= GO_ON_AFTER_SLOW_ENTRIES/slow_entries > GO_ON_AFTER_SLOW_ENTRIES/
readahead-not-woken-again| src/read_ahead.cc | s/  wanted_again = false;\n  asleep = false;\n/  wanted_again = false;\n/
readahead-goes-on-after-stop| src/read_ahead.cc | s/while \(!ending && stop_status\(\) == 0\)/while (!ending)/
inflight-link-rewrite-not-waited| src/in_flight.cc | s/if \(!is_known\(f\.where\.folder\)\) return true;/if (false) return true;/
walk-link-found-in-its-folder| src/walk.cc | s/entry\.is_symlink \? FOUND_ANYWHERE : here/here/
inflight-unknown-id-is-none| src/file_identity.h | s/return !is_known\(a\) \|\| !is_known\(b\) \|\| same_file\(a, b\);/return same_file(a, b);/
inflight-ended-not-kept| src/in_flight.cc | s/    ended\.push_back\(\{file, where\}\);/    (void)0;/
rewrite-failure-retried| src/scheduler.cc | s/\*short_of = status == REWRITE_SHORT;/*short_of = status != REWRITE_DONE;/
stop-undone-file-unreported| src/walk.cc | s/print_file_line\(outcome\.line, outcome\.undone\);/print_file_line(outcome.line);/
stop-reading-unreported| src/file_update.cc | s/      if \(reason == STOPPED\) return left_undone\(file_path\);\n//
stop-waiting-for-room-unreported| src/file_update.cc | s/(: UINT64_MAX\)\)\n    return )left_undone\(file_path\);/$1with_line(failure_line(file_path, STOPPED));/
memory-short-not-retried| src/file_update.cc | s/if \(!make_room\(\)\) throw;/if (make_room()) throw;/
id-not-asked-on-first-use| src/platform.h | s/if \(!id_known\) told_id\(identify_file\(handle, folder\)\);//
guard-descriptor-kept | src/posix_util.h | s/    if \(fd >= 0\) close\(fd\);\n//
stop-in-pieces-ignored| src/file_update.cc | s/    if \(stop_status\(\) != 0\) return left_undone\(file_path\);\n    pending = /    pending = /
grown-file-cut        | src/file_update.cc | s/if \(size == raw->size\(\)\) raw->resize\(raw->size\(\) \* 2\);/if (size == raw->size()) break;/
name-middle-letter    | src/walk.cc    | s/\(name\[n - 2\] \| 0x20\) == .n. && //
device-not-told       | src/posix_util.cc | s/  if \(S_ISCHR\(mode\) \|\| S_ISBLK\(mode\)\) return KIND_DEVICE;\n//
exe-path-cut-at-256   | src/platform_posix.cc | s/path\.resize\(path\.size\(\) \* 2\);/break;/
eintr-read-fails      | src/platform_posix.cc | s/if \(errno != EINTR\) break;/break;/
eintr-write-fails     | src/posix_util.cc | s/(pwrite\(fd, data, size, offset\);\n    if \(n < 0\) \{\n)      if \(errno == EINTR\) continue;\n/$1/
eintr-output-lost     | src/posix_util.cc | s/(= write\(fd, data, size\);\n    if \(n < 0\) \{\n)      if \(errno == EINTR\) continue;\n/$1/
ranges-not-used       | src/file_update.cc | s/range_count\(opened\.size\) > 1;/range_count(opened.size) > 1024;/
ranges-context-short  | src/range_check.cc | s/const size_t CONTEXT = IDENTIFIER_LENGTH - 1;/const size_t CONTEXT = IDENTIFIER_LENGTH - 2;/
ranges-cut-character-lost| src/range_check.cc | s/return length > back \? back : 0;/return 0;/
ranges-fault-offset   | src/range_check.cc | s/utf8_failure_reason\(offset - pending \+ bad,/utf8_failure_reason(offset + bad,/
ranges-highest-decides| src/range_check.cc | s/for \(range_job& job : jobs\) \{\n    if \(job\.result == RANGE_DONE\)/for (range_job\& job : std::vector<range_job>(jobs.rbegin(), jobs.rend())) {\n    if (job.result == RANGE_DONE)/
ranges-growth-unseen  | src/range_check.cc | s/range_start\(size, k \+ 1\) : size \+ 1;/range_start(size, k + 1) : size;/
ranges-stop-unseen    | src/range_check.cc | s/    if \(stop_status\(\) != 0\) return RANGE_STOPPED;\n//
ranges-read-failure-ignored| src/range_check.cc | s/(part, want, offset, &got, &job->reason\)\)\n\s*)return failed\(job, job->reason\);/${1}return RANGE_DONE;/
ranges-parts-of-a-mib | src/range_check.h | s/RANGE_PART_SIZE = 256 << 10;/RANGE_PART_SIZE = 1 << 20;/
search-pair-second-half| src/rules.cc  | s/second_low\[second & 15\]/second_low[second >> 4]/
search-pair-last-byte | src/rules.cc   | s/\*done = i == 0 \? 0 : i - 1;/*done = i;/
search-pair-mark-offset| src/rules.cc  | s/__builtin_ctzll\(marks\)\) - 1;/__builtin_ctzll(marks));/
write-of-nothing-eio  | src/posix_util.cc | s/errno = ENOSPC;/errno = EIO;/
copy-not-flushed      | src/posix_rewrite.cc | s/bool kept = write_all_at\(copy, data, size, 0\) && fsync\(copy\) == 0;/bool kept = write_all_at(copy, data, size, 0);/
copy-close-unchecked  | src/posix_rewrite.cc | s/if \(close\(copy\) != 0\) kept = false;/close(copy);/
copy-open-failure-kept| src/posix_rewrite.cc | s/COPY_NAME_TAKEN : COPY_FAILED;/COPY_NAME_TAKEN : COPY_KEPT;/
rules-copy-in-readme  | README.md      | s/(\| `c46a7a73` +\| `)a44e80eb/${1}a44e80ec/
rules-copy-in-guide   | packaging/使用说明.txt | s/c46a7a73 → a44e80eb/c46a7a73 → a44e80ec/
'
WINDOWS_FAULTS='
win-pause-into-output | src/win32_console.cc | s/  if \(output_is_console\) \{\n    _wsystem\(L"pause"\);/  if (true) {\n    _wsystem(L"pause");/
win-relative-path-kept| src/platform_win32.cc | s/return is_absolute_path\(path\) \? path : "";/return path;/; s/if \(!is_absolute_path\(path\)\)\n/if (false)\n/
win-temp-left         | src/replace_file.cc | s/if \(!fresh->discard\(\)\)\n\s*\*reason \+= /if (false) *reason += /
win-temp-not-marked   | src/win32_replace.cc | s/FILE_ATTRIBUTE_NORMAL \| FILE_FLAG_DELETE_ON_CLOSE,/FILE_ATTRIBUTE_NORMAL,/; s/bool marked =\n\s*SEAM_AS\("mark-temporary", mark_for_deletion\(temp->file\.handle, true\)\);/bool marked = true;/
win-temp-marked-late  | src/win32_replace.cc | s/FILE_ATTRIBUTE_NORMAL \| FILE_FLAG_DELETE_ON_CLOSE,/FILE_ATTRIBUTE_NORMAL,/
win-closed-output-written| src/win32_console.cc | s/if \(output_handle != INVALID_HANDLE_VALUE && output_handle != nullptr &&\n(\s*)\(GetFileType\)/if (output_handle == INVALID_HANDLE_VALUE \&\& output_handle != nullptr \&\&\n$1(GetFileType)/
win-close-no-wait     | src/win32_console.cc | s/ *if \(run_ended_event\) WaitForSingleObject\(run_ended_event, 4500\);\n//
win-no-retries        | src/win32_util.h | s/if \(!on_any_error && !is_passing_error\(GetLastError\(\)\)\) return false;/return false;/
win-last-try-dropped  | src/win32_util.h | s/    Sleep\(pause\);\n  \}\n  return step\(\);/    Sleep(pause);\n  }\n  return false;/
win-no-check-at-rename| src/win32_replace.cc | s/if \(!problem->empty\(\)\) \{\n(\s*)SetLastError/if (false) {\n$1SetLastError/
win-check-only-once   | src/win32_replace.cc | s/    \*problem = check_still_read_file\(target_path, read_id, &now\);/    if (error == ERROR_SUCCESS) *problem = check_still_read_file(target_path, read_id, \&now);/
win-held-written-in-place| src/replace_file.cc | s/if \(made == NEW_MADE\)\n\s*return (put_replacement\([^;]*\));/if (made == NEW_MADE \&\& $1 == REWRITE_DONE) return REWRITE_DONE;\n    if (made == NEW_MADE) made = NEW_NOT_ALLOWED;/s
win-read-only-written | src/win32_rewrite.cc | s/else if \(old->facts\.attributes & FILE_ATTRIBUTE_READONLY\)/else if (false)/
win-no-check-before-write| src/win32_rewrite.cc | s/if \(!still_as_read\(id_near\(target->file\.handle, read_id\), read_id\)\) \{/if (false \&\& !still_as_read(id_near(target->file.handle, read_id), read_id)) {/
win-temp-shortage-not-noted| src/replace_file.cc | s/return failed\((failure\.what, [^;]*)\);/return (failed($1), REWRITE_FAILED);/s
win-write-shortage-not-noted| src/replace_file.cc | s/return failed\((WRITE_FAILED, [^;]*)\);/return (failed($1), REWRITE_FAILED);/s
win-links-unknown-renamed| src/win32_rewrite.cc | s/(facts_of\(old->file\.handle, &old->facts\)\)\)\n\s*)\*reason = [^;]*;/$1memset(\&old->facts, 0, sizeof old->facts);/
win-zero-index-known  | src/file_identity.h | s/return id\.file\[0\] != 0 \|\| id\.file\[1\] != 0;/return id.volume != 0 || id.file[0] != 0 || id.file[1] != 0;/
output-write-per-line | src/output.cc  | s/if \(direct\) write_pending\(\);/write_pending();/
win-size-unknown-read-empty| src/file_update.cc | s/expected < \(SIZE_MAX >> 1\)/true/
win-offset-read-end-fails| src/platform_win32.cc | s/  if \(GetLastError\(\) == ERROR_HANDLE_EOF\) \{\n    \*got = 0;\n    return true;\n  \}\n//
win-in-place-shares-writing| src/win32_rewrite.cc | s/GENERIC_WRITE, FILE_SHARE_READ,/GENERIC_WRITE, SHARE_ALL,/
win-in-place-unchecked-after| src/win32_rewrite.cc | s/static_cast<uint64_t>\(info\.EndOfFile\.QuadPart\) == size\)/true)/
win-read-only-at-rename-missed| src/win32_rewrite.cc | s/if \(facts\.attributes & FILE_ATTRIBUTE_READONLY\)\n(\s*)return read_only_reason/if (false)\n$1return read_only_reason/
win-attributes-not-carried| src/win32_replace.cc | s/bool same_looks = \(now & KEPT_ATTRIBUTES\) == \(given & KEPT_ATTRIBUTES\);/bool same_looks = true;/
win-denied-rename-blamed-on-holder| src/win32_replace.cc | s/if \(now & FILE_ATTRIBUTE_READONLY\) \*problem = read_only_reason\(target_path\);//
win-mode-widened-under-wine| src/win32_replace.cc | s/if \(under_wine\(\)\) \{/if (under_wine() \&\& false) {/
win-read-not-waited-out| src/platform_win32.cc | s/return handle != INVALID_HANDLE_VALUE \|\| !is_held\(error\);/return true;/
win-denied-read-waited-out| src/platform_win32.cc | s/return handle != INVALID_HANDLE_VALUE \|\| !is_held\(error\);/return handle != INVALID_HANDLE_VALUE \&\& !is_held(error);/
win-link-to-folder-taken-for-file| src/platform_win32.cc | s/entry\.is_folder = leads_to_folder\(prefix \+ entry\.name\);/entry.is_folder = entry.is_folder \&\& leads_to_folder(prefix + entry.name);/
win-held-read-not-named| src/platform_win32.cc | s/is_held\(error\) \? CANNOT_OPEN_HELD\s*: CANNOT_OPEN/CANNOT_OPEN/
win-unopenable-name-missing| src/platform_win32.cc | s/if \(error == ERROR_FILE_NOT_FOUND \|\| error == ERROR_PATH_NOT_FOUND\)\n      return OPEN_MISSING;\n(    DWORD attributes = SEAM_AS\("attributes-of-unopened",\n\s*GetFileAttributesW\(api_path\(path\)\.c_str\(\)\)\);)/$1\n    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||\n        (attributes == INVALID_FILE_ATTRIBUTES \&\& !is_shortage(error)))\n      return OPEN_MISSING;/
win-unknown-id-size-only| src/file_identity.h | s/return now\.size == read\.size && now\.changed == read\.changed;/return now.size == read.size;/
win-known-id-no-time  | src/file_identity.h | s/if \(is_known\(read\)\) return unchanged_since\(now, read\);/if (is_known(read))\n    return same_file(now, read) \&\& now.size == read.size;/
win-read-before-id-kept| src/file_update.cc | s/const bool id_before_reading = opened\.has_id\(\);/const bool id_before_reading = true;/
win-temp-unmarked-between-tries| src/win32_replace.cc | s/    error = GetLastError\(\);\n    SEAM_AS\("mark-temporary-again", mark_for_deletion\(file, true\)\);\n/    error = GetLastError();\n/
win-read-only-waited-out| src/win32_rewrite.cc | s/if \(attributes != INVALID_FILE_ATTRIBUTES &&\n\s*\(attributes & FILE_ATTRIBUTE_READONLY\)\) \{/if (false) {/
win-posix-rename-only-87| src/win32_replace.cc | s/if \(error != ERROR_INVALID_PARAMETER && error != ERROR_NOT_SUPPORTED &&\n\s*error != ERROR_INVALID_FUNCTION\)/if (error != ERROR_INVALID_PARAMETER)/
win-disk-full-not-shortage| src/win32_util.cc | s/ \|\| error == ERROR_DISK_FULL \|\|/ ||/
win-handle-disk-full-not-shortage| src/win32_util.cc | s/error == ERROR_HANDLE_DISK_FULL \|\| //
win-no-memory-not-shortage| src/win32_util.cc | s/error == ERROR_HANDLE_DISK_FULL \|\| error == ERROR_NOT_ENOUGH_MEMORY \|\|\n(\s*)error == ERROR_OUTOFMEMORY;/error == ERROR_HANDLE_DISK_FULL || (error == ERROR_NOT_ENOUGH_MEMORY \&\&\n$1error == ERROR_OUTOFMEMORY);/
win-in-place-not-cut-nor-flushed| src/win32_util.cc | s/return seek_to\(file, 0\) && write_all\(file, data, size\) &&\n(\s*)SetEndOfFile\(file\) && FlushFileBuffers\(file\);/return (seek_to(file, 0) \&\& write_all(file, data, size)) ||\n$1(SetEndOfFile(file) \&\& FlushFileBuffers(file));/
win-no-memory-is-missing| src/platform_win32.cc | s/if \(error == ERROR_FILE_NOT_FOUND \|\| error == ERROR_PATH_NOT_FOUND\)\n      return OPEN_MISSING;/if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||\n        error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_OUTOFMEMORY)\n      return OPEN_MISSING;/
win-hidden-not-kept   | src/win32_rewrite.h | s/KEPT_ATTRIBUTES = FILE_ATTRIBUTE_HIDDEN \| /KEPT_ATTRIBUTES = /
win-attributes-not-kept| src/win32_replace.cc | s/basic\.FileAttributes = old\.facts\.attributes & KEPT_ATTRIBUTES;/basic.FileAttributes = old.facts.attributes \& FILE_ATTRIBUTE_ARCHIVE;/
win-wide-listing-only-87| src/platform_win32.cc | s/bool refused = error == ERROR_INVALID_PARAMETER \|\|\n\s*error == ERROR_NOT_SUPPORTED \|\|\n\s*error == ERROR_INVALID_FUNCTION;/bool refused = error == ERROR_INVALID_PARAMETER;/
win-second-ctrl-c-kept| src/win32_console.cc | s/if \(before != -1 && \(event == CTRL_C_EVENT \|\| event == CTRL_BREAK_EVENT\)\)/if (before != -1 \&\& event == CTRL_BREAK_EVENT)/
win-index-refused-no-fallback| src/win32_util.cc | s/id\.file\[0\] = told \? index : asked\.file\[0\];/id.file[0] = index;/
win-volume-asked-for-every-file| src/win32_util.cc | s/if \(told && is_known\(beside\)\)/if (false)/
win-link-file-takes-folder-volume| src/win32_util.cc | s/if \(told && is_known\(beside\)\)/if (told)/
win-index-not-told    | src/win32_util.cc | s/id\.file\[0\] = index;/id.file[0] = 1;/
win-size-not-told     | src/win32_util.cc | s/  facts->size = static_cast<uint64_t>\(standard\.EndOfFile\.QuadPart\);\n//
win-index-zero-taken  | src/win32_util.cc | s/const bool told = index != 0 && index != ~0ull;/const bool told = index != ~0ull;/
'

# The walk made recursive: a frame of the call stack for every level.
recursive_walk() {
  perl -0pi -e '
    s{(bool walk\(const std::string& base_dir,)}{void walk_below(const std::string& path, std::vector<file_id>* ancestors,
          unsigned long long* found, unsigned long long* processed) {
  file_id id = UNKNOWN_ID;
  std::vector<folder_entry> entries;
  if (list_folder(path, has_ini_ending, &id, &entries) != LIST_OK) return;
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
      walk_below(join_path(path, e.name), ancestors, found, processed);
  ancestors->pop_back();
}

$1}s;
    s{  std::vector<walk_folder> stack = .*?\n  end_read_ahead\(\);\n}{  std::vector<file_id> ancestors;
  bool cut_short = false;
  walk_below(base_dir, &ancestors, found_files, processed_count);
}s;
  ' "$1"
}

check_only=false
if [ "${1:-}" = --check ]; then
  check_only=true
  shift
fi

# The chosen faults, each as "system|name|file|change".
faults=()
need_linux=false
need_windows=false
for system in linux windows; do
  list=$FAULTS
  [ $system = linux ] || list=$WINDOWS_FAULTS
  while IFS='|' read -r name file change; do
    name=$(echo "$name" | xargs)
    file=$(echo "$file" | xargs)
    change=$(echo "$change" | sed 's/^ *//; s/ *$//')
    [ -n "$name" ] || continue
    if [ $# -gt 0 ] && ! printf '%s\n' "$@" | grep -qx -- "$name"; then continue; fi
    faults+=("$system|$name|$file|$change")
    if [ $system = linux ]; then need_linux=true; else need_windows=true; fi
  done <<<"$list"
done
for name in "$@"; do
  # grep reads all (no -q): stopping early would fail the pipeline.
  printf '%s\n' "${faults[@]}" | cut -d'|' -f2 | grep -x -- "$name" >/dev/null ||
    { echo "mutate.sh: no fault named $name" >&2; exit 2; }
done

scratch=$(mktemp -d /tmp/inirefresh-mutate-XXXXXX)
# The Wine tests' prefix, named as CMake names it for this build folder.
wine_folder=/tmp/inirefresh-wine-$(printf %s "$scratch/build/release" |
  md5sum | cut -c1-12)
cleanup() {
  if [ -d "$wine_folder" ]; then
    "$scratch/scripts/wine.sh" stop "$wine_folder" >/dev/null 2>&1 || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
echo "== Copying the tree to $scratch"
git ls-files -z | xargs -0 cp --parents -t "$scratch"
# Wine runs as the user nobody when we are root: it starts the antivirus
# stand-in from the build folder.
chmod 755 "$scratch"
cd "$scratch"

build_linux() { nice cmake --build --preset release >build.log 2>&1; }
build_windows() {
  nice cmake --build --preset windows-release >build-windows.log 2>&1
}

# The tests of each system, in passes: the fast ones first, the slowest
# last. The Linux program meets the fast suite, stopping at the first
# failure; the Windows program the tests under Wine (which the Linux test
# program runs).
SLOW='Faults.KilledAtManyMoments:Faults.TreeChangesDuringRun:Faults.FolderMovedDuringRewrite:Faults.FileGrowingWhileRead'
LINUX_PASSES=("-Wine.*:WineFaults.*:WindowsRelease.*:SyscallFaults.*:$SLOW"
  "SyscallFaults.*" "$SLOW")
EACH_CALL=WineFaults.EachCallFailingAtEachOccurrence
WINE_SLOW="Wine.WindowsUnitTestsPass:Wine.ConsoleShowsChineseWhateverTheCodePage:$EACH_CALL:WineFaults.AntivirusHoldingEveryNewFile"
WINDOWS_PASSES=("Wine.*:WineFaults.*-$WINE_SLOW" "$EACH_CALL"
  "$WINE_SLOW-$EACH_CALL")
# Runs the passes of a system; prints the failed test.
run_suite() {
  local system=$1 log=$2 filter passes
  if [ "$system" = linux ]; then
    passes=("${LINUX_PASSES[@]}")
  else
    passes=("${WINDOWS_PASSES[@]}")
  fi
  # The unit tests against the file system in memory first: they take
  # milliseconds.
  if [ "$system" = linux ] &&
    ! timeout 300 nice build/release/inirefresh_unit_tests --gtest_fail_fast \
      --gtest_brief=1 >>"$log" 2>&1; then
    grep -m1 -o '^\[  FAILED  \] [A-Za-z0-9_.]*' "$log" |
      sed 's/^\[  FAILED  \] //' || echo "(a crash or a time-out)"
    return 1
  fi
  for filter in "${passes[@]}"; do
    if ! timeout 1200 nice build/release/inirefresh_tests --gtest_fail_fast \
        --gtest_brief=1 --gtest_filter="$filter" >>"$log" 2>&1; then
      grep -m1 -o '^\[  FAILED  \] [A-Za-z0-9_.]*' "$log" |
        sed 's/^\[  FAILED  \] //' || echo "(a crash or a time-out)"
      return 1
    fi
  done
}

if ! $check_only; then
  echo "== Building the copy and running the suite as it is"
  # The Linux test program runs the tests of both systems.
  nice cmake --preset release -DINIREFRESH_TESTS=ON >/dev/null
  build_linux || { tail -n 30 build.log; exit 1; }
  if $need_windows; then
    nice cmake --preset windows-release -DINIREFRESH_FAULT_SEAM=ON -DINIREFRESH_TESTS=ON >/dev/null
    build_windows || { tail -n 30 build-windows.log; exit 1; }
    scripts/wine.sh start "$wine_folder" build/windows-release/inirefresh.exe
  fi
  for system in linux windows; do
    if [ $system = linux ] && ! $need_linux; then continue; fi
    if [ $system = windows ] && ! $need_windows; then continue; fi
    if ! failed=$(run_suite $system baseline-$system.log); then
      tail -n 40 baseline-$system.log
      echo "FAILED: the suite fails on the code without faults ($failed)"
      exit 1
    fi
    # A skipped Wine test would let every Windows fault survive.
    if [ $system = windows ] &&
      grep -q '^\[  SKIPPED \] [0-9]' baseline-$system.log; then
      grep -A1 ': Skipped$' baseline-$system.log
      echo "FAILED: tests under Wine were skipped"
      exit 1
    fi
  done
fi

table=()
survived=0
for fault in "${faults[@]}"; do
  IFS='|' read -r system name file change <<<"$fault"
  # The Wine tests run from the Linux test program, which must be as it is:
  # an earlier fault may have left it to be built again.
  if [ $system = windows ] && ! $check_only && ! build_linux; then
    tail -n 30 build.log
    exit 1
  fi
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
  elif ! build_$system; then
    result="NOT MADE (does not build)"
    survived=$((survived + 1))
  elif failed=$(run_suite $system "fault-$name.log"); then
    result="SURVIVED"
    survived=$((survived + 1))
  else
    result="killed by $failed"
  fi
  printf '%-26s %-8s %s\n' "$name" "$system" "$result"
  table+=("$(printf '| %s | %s | %s |' "$name" "$system" "$result")")
  mv "$file.orig" "$file"
  touch "$file"  # newer than the faulty build, so that it is built again
done

echo
echo "| fault | system | result |"
echo "|---|---|---|"
printf '%s\n' "${table[@]}"
echo
if $check_only; then
  echo "${#table[@]} faults, $survived of them not made"
else
  echo "${#table[@]} faults, $((${#table[@]} - survived)) killed, $survived survived or not made"
fi
[ "$survived" -eq 0 ]
