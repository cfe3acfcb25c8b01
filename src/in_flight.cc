// The record of the rewrites in flight. A reading (opening a file, listing
// a folder) begins by forgetting the rewrites that ended before it; after
// it, the rewrites in flight and those that ended meanwhile tell whether
// what was read may be the old file or a folder half replaced: it is then
// read again once they are done. A file whose id is unknown counts as
// every file.
#include "in_flight.h"

#include <new>

namespace {

// Enough flushes at once to hide the latency of a disk or a scanner; few
// enough bytes to stay small.
const size_t MAX_IN_FLIGHT = 64;
const size_t MAX_IN_FLIGHT_BYTES = 64u << 20;

// The file that a rewrite changes, and the folder whose entry it replaces;
// the hash of the name it was found by (no allocation under the lock), and
// whether the file had only that name.
struct flight {
  file_id file;
  found_in where;
  size_t name = 0;
  bool one_name = false;
};

// A file being read ahead: its folder as listed, and its name's hash.
struct ahead_read {
  file_id folder;
  size_t name;
};

std::mutex mutex;
std::condition_variable progress;  // a rewrite ended, or a line went out
std::vector<flight> in_flight;     // the rewrites not ended yet
// The rewrites that ended since begin_reading; `ended_lost` when there were
// more than it could hold.
std::vector<flight> ended;
bool ended_lost = false;
size_t bytes_in_flight = 0;
std::vector<ahead_read> reads_ahead;  // files being read ahead now
size_t off_record = 0;                // rewrites not in the record

// A hash of the last part of a path (a name alone is its own last part),
// made without allocating: it is made under the lock.
size_t name_hash(const std::string& path) {
  size_t cut = path.rfind(PATH_SEPARATOR);
  size_t hash = 14695981039346656037u;
  for (size_t i = cut == std::string::npos ? 0 : cut + 1; i < path.size(); ++i)
    hash = (hash ^ static_cast<unsigned char>(path[i])) * 1099511628211u;
  return hash;
}

// Whether the rewrite `f` may be of the file named `name` in `folder`,
// which the listing told to be no link: a file found through a link may
// be any, one of several names may have another name there, and a file of
// one name has only that one (a hash that matches by chance only makes a
// read ahead wait).
bool may_be_of(const flight& f, const file_id& folder, size_t name) {
  return f.where.listing == 0 || !f.one_name ||
         (may_be_same_file(f.where.folder, folder) && f.name == name);
}
// How many rewrites may run at once; 0 before the first rewrite.
size_t running_limit = 0;

bool any_file(const std::vector<flight>& flights, const file_id& id) {
  for (const flight& f : flights)
    if (may_be_same_file(f.file, id)) return true;
  return false;
}

// Rewrites whose folder is not known were waited for before the listing.
bool any_folder(const std::vector<flight>& flights, const file_id& id) {
  for (const flight& f : flights)
    if (is_known(f.where.folder) && may_be_same_file(f.where.folder, id))
      return true;
  return false;
}

bool any_unknown_folder(const std::vector<flight>& flights) {
  for (const flight& f : flights)
    if (!is_known(f.where.folder)) return true;
  return false;
}

// Before a reading: the rewrites that ended before it are of no concern.
void begin_reading() {
  std::lock_guard<std::mutex> lock(mutex);
  ended.clear();
  ended_lost = false;
}

// Whether a rewrite in flight or ended since begin_reading can be of a file
// just opened, found where `where` says with `links` names (0: not known),
// before its id is asked for. Two names of one listing are two files,
// unless a file has several names: the id is asked only where that does
// not tell.
bool may_be_rewritten(const found_in& where, uint64_t links) {
  std::lock_guard<std::mutex> lock(mutex);
  if (ended_lost) return true;
  if (in_flight.empty() && ended.empty()) return false;
  if (links != 1 || where.listing == 0) return true;
  for (const std::vector<flight>* flights : {&in_flight, &ended})
    for (const flight& f : *flights)
      if (f.where.listing == 0 ||
          (f.where.listing != where.listing &&
           may_be_same_file(f.where.folder, where.folder)))
        return true;
  return false;
}

// A rewrite of the file opened is in flight, or one ended meanwhile: the
// bytes at the path may be others by now.
bool read_again(const file_id& opened) {
  std::lock_guard<std::mutex> lock(mutex);
  return ended_lost || any_file(ended, opened) || any_file(in_flight, opened);
}

void wait_for_rewrite_of(const file_id& opened) {
  std::unique_lock<std::mutex> lock(mutex);
  progress.wait(lock, [&opened] { return !any_file(in_flight, opened); });
}

// A link's target may lie in any folder.
void wait_for_rewrites_anywhere() {
  std::unique_lock<std::mutex> lock(mutex);
  progress.wait(lock, [] { return !any_unknown_folder(in_flight); });
}

// A rewrite into the folder listed was in flight meanwhile (only a folder
// reached twice, as through a bind mount, can be one).
bool list_again(const file_id& folder) {
  std::lock_guard<std::mutex> lock(mutex);
  return ended_lost || any_folder(ended, folder) ||
         any_folder(in_flight, folder);
}

void wait_for_rewrites_in(const file_id& folder) {
  std::unique_lock<std::mutex> lock(mutex);
  progress.wait(lock, [&folder] { return !any_folder(in_flight, folder); });
}

// After an open that failed: waits for every rewrite in flight, which may
// hold the file (Windows shares a file being written with nobody); true when
// there was one since begin_reading, and opening again may succeed.
bool wait_for_rewrites() {
  std::unique_lock<std::mutex> lock(mutex);
  bool any = ended_lost || !ended.empty() || !in_flight.empty();
  progress.wait(lock, [] { return in_flight.empty(); });
  return any;
}

}  // namespace

open_status open_settled(const std::string& path, const found_in& where,
                         opened_file* opened, std::string* reason) {
  bool waited = false;
  for (;;) {
    begin_reading();
    open_status status = open_for_reading(path, opened, reason);
    if (status != OPEN_OK) {
      if (waited) return status;
      // A lack of descriptors or memory may be the rewrites' own.
      if (!(status == OPEN_SHORT ? make_room() : wait_for_rewrites()))
        return status;
      waited = true;
      continue;
    }
    // The id is asked for only where a rewrite may be of the file.
    bool asked = opened->has_id() || may_be_rewritten(where, opened->links);
    if (!asked || !read_again(opened->id(where.folder))) return OPEN_OK;
    close_file(opened->handle);
    wait_for_rewrite_of(opened->id(where.folder));
  }
}

list_status list_settled(const std::string& path,
                         bool (*wanted_file)(const char* name), file_id* id,
                         std::vector<folder_entry>* entries) {
  list_status listed;
  bool short_before = false;
  wait_for_rewrites_anywhere();
  for (;;) {
    begin_reading();
    try {
      listed = list_folder(path, wanted_file, id, entries);
    } catch (const std::bad_alloc&) {
      listed = LIST_SHORT;
    }
    if (listed == LIST_SHORT && !short_before) {
      short_before = true;
      if (make_room()) continue;
    }
    if (listed != LIST_OK || !list_again(*id)) break;
    wait_for_rewrites_in(*id);
  }
  return listed;
}

bool wait_for_room(uint64_t bytes) {
  std::unique_lock<std::mutex> lock(mutex);
  return wait_unless_stopped(&lock, [bytes] {
    return in_flight.empty() ||
           (bytes_in_flight <= MAX_IN_FLIGHT_BYTES &&
            bytes <= MAX_IN_FLIGHT_BYTES - bytes_in_flight);
  });
}

bool make_room() {
  std::unique_lock<std::mutex> lock(mutex);
  bool any = ended_lost || !ended.empty() || !in_flight.empty();
  if (any) run_fewer();
  progress.wait(lock, [] { return in_flight.empty(); });
  return any;
}

std::mutex& in_flight_lock() { return mutex; }
std::condition_variable& in_flight_progress() { return progress; }

size_t rewrites_allowed() { return running_limit; }
void allow_rewrites(size_t count) { running_limit = count; }

void run_fewer() {
  if (running_limit > 1) running_limit /= 2;
}

bool room_for(size_t bytes) {
  return in_flight.empty() || (in_flight.size() < MAX_IN_FLIGHT &&
                               bytes_in_flight + bytes <= MAX_IN_FLIGHT_BYTES);
}

bool none_in_flight() { return in_flight.empty(); }

void reserve_flights() {
  in_flight.reserve(MAX_IN_FLIGHT);
  ended.reserve(MAX_IN_FLIGHT);
}

void rewrite_started(const file_id& file, const found_in& where, size_t bytes,
                     const std::string& path, uint64_t links) {
  in_flight.push_back({file, where, name_hash(path), links == 1});
  bytes_in_flight += bytes;
}

bool read_ahead_of(const found_in& where, const std::string& path,
                   uint64_t links) {
  flight f = {UNKNOWN_ID, where, name_hash(path), links == 1};
  for (const ahead_read& r : reads_ahead)
    if (may_be_of(f, r.folder, r.name)) return true;
  return false;
}

void rewrite_off_record(bool begins) {
  if (begins)
    ++off_record;
  else
    --off_record;
}

bool none_read_ahead() { return reads_ahead.empty(); }

bool may_read_ahead(const file_id& folder, const std::string& name) {
  size_t hash = name_hash(name);
  std::lock_guard<std::mutex> lock(mutex);
  if (off_record != 0) return false;
  for (const flight& f : in_flight)
    if (may_be_of(f, folder, hash)) return false;
  try {
    reads_ahead.push_back({folder, hash});
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void read_ahead_ended(const file_id& folder, const std::string& name) {
  size_t hash = name_hash(name);
  std::lock_guard<std::mutex> lock(mutex);
  for (auto r = reads_ahead.begin(); r != reads_ahead.end(); ++r)
    if (r->name == hash && same_id(r->folder, folder)) {
      reads_ahead.erase(r);
      break;
    }
  progress.notify_all();
}

void rewrite_ended(const file_id& file, const found_in& where, size_t bytes) {
  for (auto f = in_flight.begin(); f != in_flight.end(); ++f)
    if (same_id(f->file, file) && same_id(f->where.folder, where.folder)) {
      in_flight.erase(f);
      break;
    }
  // Never grown here (a worker has no way to answer a failed allocation).
  if (ended.size() < ended.capacity())
    ended.push_back({file, where});
  else
    ended_lost = true;
  bytes_in_flight -= bytes;
}
