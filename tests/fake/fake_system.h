// A file system in memory behind the functions of platform.h
// (fake_system.cc), linked into the unit tests instead of the system layer:
// the walk, the file update, the record of rewrites in flight and the
// scheduler are tested against it in milliseconds. Its rewrite_file is the
// real sequence of replace_file.cc over steps of rewrite_primitives.h made
// here, as POSIX or as Windows takes them. Paths are "/"-separated.
// Everything here may be called from any thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform.h"

// Empties the file system, the call log, the hooks and the output; no stop.
void fake_reset();

void fake_folder(const std::string& path);
void fake_file(const std::string& path, const std::string& bytes);
// A folder entry that leads to the folder `target`: a symbolic link, or
// (`link` false) a second way into the same folder, as a bind mount.
void fake_alias(const std::string& path, const std::string& target, bool link);
// Another file takes the path's place, as an editor that saves by renaming.
void fake_replace(const std::string& path, const std::string& bytes);
// The same file written in place: its id stays, its size and time change
// (the time stays with `keep_time`, as on a coarse clock).
void fake_edit(const std::string& path, const std::string& bytes,
               bool keep_time = false);
// A folder entry that leads to the file `target`: a symbolic link, or
// (`link` false) a second name of the same file, a hard link (the file then
// has one name more).
void fake_file_alias(const std::string& path, const std::string& target,
                     bool link);
// Another program deletes the name (a folder with all below it): a file
// with another name keeps it, and an open file stays readable.
void fake_remove(const std::string& path);
std::string fake_bytes(const std::string& path);
file_id fake_id(const std::string& path);
bool fake_exists(const std::string& path);
// The names in a folder, sorted.
std::vector<std::string> fake_names(const std::string& folder);

// A file's permission bits (no write bit: read-only, on Windows its
// attribute), its owner (the tests run as FAKE_USER, who cannot give a file
// to another) and its number of names (hard links). A new file is 0644,
// FAKE_USER's, with one name.
const unsigned FAKE_USER = 1000;
void fake_looks(const std::string& path, unsigned mode, unsigned owner,
                unsigned links);
unsigned fake_mode(const std::string& path);
// Another program holds the file (Windows sharing): its opens for writing
// and the renames over it are refused for the next `tries` tries.
void fake_held_by_another(const std::string& path, int tries);
// No new file may be made in the folder.
void fake_no_new_files(const std::string& folder);

// Whose steps the rewrite takes where the systems differ: POSIX (a new file
// that cannot take the owner means writing in place; no sharing), or
// Windows (a holder waited out, checked again before each try of the
// rename; a new file that cannot take the looks is a failure).
enum fake_system_kind { FAKE_POSIX, FAKE_WINDOWS };
void fake_rewrite_as(fake_system_kind kind);
// The errors that a step of the rewrite can be failed with (fake_fail).
const int FAKE_EIO = 5, FAKE_ENOSPC = 28;

// Each read gives at most this many bytes (0: as many as asked).
void fake_short_reads(size_t most);
// Opening tells the file's id at once (as POSIX), or only when asked (as
// Windows); with `known` false the system tells no ids at all.
void fake_ids(bool on_open, bool known);
// What rewrites_at_once answers at most.
void fake_rewrites_at_once(size_t count);
// What readers_at_once answers at most (4 after fake_reset).
void fake_readers(size_t count);
// Each read and listing ahead begun from now takes this long (0 after
// fake_reset), as on a disk, and reads from it (disk_reads_of_this_thread):
// readers whose steps read nothing stop after a few dozen, and one that
// read brings another.
void fake_ahead_takes(int microseconds);
// Each read and listing ahead begun from now counts this much of its
// thread's processor time (usage_of_this_thread; 0 after fake_reset), as a
// listing of a large folder in the cache does.
void fake_ahead_costs(int microseconds);
// How many times a file was read ahead ("read_ahead", its hooks included)
// while a rewrite of it ran ("rewrite" and its steps), however it was
// named, one way or the other.
int fake_reads_ahead_during_rewrites();

// Calls are named "list", "open", "identify", "read", "read_at", "rewrite",
// those of the readers ahead of the walk "list_ahead" and "read_ahead", and
// the steps of a rewrite by their functions in rewrite_primitives.h
// ("open_target", "create_replacement", "looks" (the part of creating that
// gives the new file the old one's owner, mode or attributes),
// "write_replacement", "rename_replacement", "discard_replacement",
// "open_in_place", "write_whole", "written_in_place", "write_copy"), on the
// path of the file rewritten. The log also tells each comparison of the
// file with the one read ("check"), each write to the file itself ("put",
// on the path it resolves to) and the end of each "rewrite"
// ("rewritten"). "identify" goes by the name that the file was opened by.
// `action` runs once, at the start of the `nth` such call on `path` from
// now, before it does anything.
void fake_at(const std::string& call, const std::string& path,
             std::function<void()> action, int nth = 1);
// That call fails with `status` (an open_status, list_status or
// rewrite_status; for a step, the system error, FAKE_EIO or FAKE_ENOSPC)
// and changes nothing, but a write that fails has written half; `action`
// runs first.
void fake_fail(const std::string& call, const std::string& path, int status,
               std::function<void()> action = nullptr, int nth = 1);
// A positional read ("read_at", made by the threads that check a large file
// in ranges, in any order) is hooked by the byte it reaches: `action` runs
// at the start of the first read_at of `path` whose bytes include `byte`;
// with `fail` that read then fails and reads nothing.
void fake_at_byte(const std::string& path, uint64_t byte,
                  std::function<void()> action, bool fail = false);
// The rewrites of `path` wait until fake_release.
void fake_hold(const std::string& path);
void fake_release(const std::string& path);
// Waits until `count` calls `call` on `path` have begun.
void fake_wait_for(const std::string& call, const std::string& path, int count);
// Every call so far, as "call path", in order.
std::vector<std::string> fake_calls();
int fake_count(const std::string& call, const std::string& path);
// The most bytes that one positional read of `path` asked for.
size_t fake_most_read_at(const std::string& path);

// What stop_status answers from now on.
void fake_stop(int status);
// The output written so far (flush_output writes the lines printed).
std::string fake_output();
