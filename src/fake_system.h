// A file system in memory behind the functions of platform.h
// (fake_system.cc), linked into the unit tests instead of the system layer:
// the walk, the file update, the record of rewrites in flight and the
// scheduler are tested against it in milliseconds. Paths are "/"-separated.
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
// The same file written in place: its id stays, its size and time change.
void fake_edit(const std::string& path, const std::string& bytes);
std::string fake_bytes(const std::string& path);
file_id fake_id(const std::string& path);

// Each read gives at most this many bytes (0: as many as asked).
void fake_short_reads(size_t most);
// Opening tells the file's id at once (as POSIX), or only when asked (as
// Windows); with `known` false the system tells no ids at all.
void fake_ids(bool on_open, bool known);
// What rewrites_at_once answers at most.
void fake_rewrites_at_once(size_t count);

// Calls are named "list", "open", "identify", "read", "rewrite". `action`
// runs once, at the start of the next such call on `path`, before it does
// anything.
void fake_at(const std::string& call, const std::string& path,
             std::function<void()> action);
// The next such call on `path` fails with `status` (an open_status,
// list_status or rewrite_status) and changes nothing; `action` runs first.
void fake_fail(const std::string& call, const std::string& path, int status,
               std::function<void()> action = nullptr);
// The rewrites of `path` wait until fake_release.
void fake_hold(const std::string& path);
void fake_release(const std::string& path);
// Waits until `count` calls `call` on `path` have begun.
void fake_wait_for(const std::string& call, const std::string& path,
                   int count);
// Every call so far, as "call path", in order.
std::vector<std::string> fake_calls();
int fake_count(const std::string& call, const std::string& path);

// What stop_status answers from now on.
void fake_stop(int status);
// The output written so far (flush_output writes the lines printed).
std::string fake_output();
