// The record of the rewrites in flight and of those that ended meanwhile,
// and what reading and listing need of it (in_flight.cc): a file is read,
// and a folder listed, only once no rewrite of it is in flight, so that
// what a user sees stays as in a run of one file at a time. The walk and
// the file update call the first part; the scheduler keeps the record.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform.h"

// Where the walk found a file: the folder whose entry a rewrite of it
// replaces, and the number of that folder's listing in the run (from 1).
// Both zero when that is not known, as for a file reached through a
// symbolic link (it may lie in any folder).
struct found_in {
  file_id folder;
  uint64_t listing;
};
// Not known: the file may lie in any folder.
const found_in FOUND_ANYWHERE = {UNKNOWN_ID, 0};

// Opens the file at `path`, found where `where` says, for reading once no
// rewrite of it is in flight: a file that a rewrite in flight (or one that
// ended meanwhile) may have replaced is closed, waited for and opened
// again. An open that fails while rewrites are in flight (they may hold the
// file, or the descriptors or memory it lacked) is made once more after
// them. The file's id is asked for only where a rewrite may be of it.
open_status open_settled(const std::string& path, const found_in& where,
                         opened_file* file, std::string* reason);

// Lists a folder as list_folder does, once no rewrite into it is in flight:
// a folder listed while a new file is moved into it may be listed with
// names missing or twice, on some file systems. A listing that fails for
// lack of a resource while rewrites are in flight is made once more after
// them: a folder is dropped only for a failure of its own.
list_status list_settled(const std::string& path,
                         bool (*wanted_file)(const char* name), file_id* id,
                         std::vector<folder_entry>* entries);

// Waits while the rewrites in flight and `bytes` more would pass their
// limit, before a file is read whole: a large file is then held once. False
// when the run is to stop meanwhile: the file is left as it is.
bool wait_for_room(uint64_t bytes);

// After a failure for lack of a resource: waits for every rewrite in
// flight, which may have held it, and lets fewer run at once from then on.
// True when there was one since the last reading began: trying once more
// may succeed; a failure that remains is the file's or the folder's own.
bool make_room();

// For the scheduler, which keeps the record under the same lock. The lock
// is held only to hand work over, never during a file call.
std::mutex& in_flight_lock();
// Notified when a rewrite ends or a line goes out.
std::condition_variable& in_flight_progress();

// Called with the lock held. How many rewrites may run at once: set at the
// run's first rewrite, fewer after a failure for lack of a resource.
size_t rewrites_allowed();
void allow_rewrites(size_t count);
void run_fewer();
// Room for a rewrite of `bytes` more (old and new): one is always let in.
bool room_for(size_t bytes);
bool none_in_flight();
// Makes room in the record for the rewrites that may be in flight, so that
// ending one needs no memory. May throw std::bad_alloc.
void reserve_flights();
// `path`: the path by which it was found; `links`: the number of names
// that the file had when it was read (0: not told).
void rewrite_started(const file_id& file, const found_in& where, size_t bytes,
                     const std::string& path = "", uint64_t links = 0);
void rewrite_ended(const file_id& file, const found_in& where, size_t bytes);
// Called with the lock held: a file read ahead (read_ahead.cc) may be the
// file of the rewrite found where `where` says, by the path `path`, with
// `links` names. Its rewrite is handed over only once that read is done.
bool read_ahead_of(const found_in& where, const std::string& path,
                   uint64_t links);
// Another rewrite than those of the record (made on the walk's thread when
// no memory is left to record it) begins or ends: no file is read ahead
// meanwhile.
void rewrite_off_record(bool begins);
bool none_read_ahead();

// For the readers ahead of the walk (read_ahead.cc). A file named `name`
// in the folder `folder` (as its listing told them) is read ahead only
// while no rewrite in flight may be of it: true when it may be read, and
// then no rewrite of it is handed over until read_ahead_ended. Never
// waits.
bool may_read_ahead(const file_id& folder, const std::string& name);
void read_ahead_ended(const file_id& folder, const std::string& name);

// Waits until `done` or the run is to stop, which no one signals: it is
// looked at every 100 ms. True when `done`.
template <typename Done>
bool wait_unless_stopped(std::unique_lock<std::mutex>* lock, Done done) {
  while (!in_flight_progress().wait_for(*lock, std::chrono::milliseconds(100),
                                        done))
    if (stop_status() != 0) return false;
  return true;
}
