// Readers ahead of the walk. They keep a walk of their own, in the walk's
// order: a stack of folders (the next on top), the next few of which they
// list at once, and the files of the folders listed, in order, which they
// read at once. One of them at a time takes the next listed folder from
// the stack, numbering its entries as the walk does (each folder taken and
// each file of a listing counts one), so that the window is counted in the
// walk's own numbers: nothing is listed or read more than MAX_AHEAD entries
// past the walk's entry, or past MAX_BYTES_AHEAD of bytes read ahead of it.
// A file is read ahead only while no rewrite in flight may be of it, and no
// rewrite of it is handed over meanwhile (in_flight.cc).
//
// On a warm cache reading ahead is only a cost: one reader begins, and
// another joins at each step that read from a disk; once their last steps
// all came from the cache, the readers stop, until an entry keeps the walk
// waiting; they then go on from where the walk is.
#include "read_ahead.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "in_flight.h"
#include "platform.h"

namespace {

// Enough reads at once to keep a disk busy; the threads wait on the disk,
// not the processor, so that two cores do as well as many.
const size_t MAX_READERS = 16;
// Entries (folders and files) listed or read past the walk's, at most.
const uint64_t MAX_AHEAD = 512;
const uint64_t MAX_BYTES_AHEAD = 32u << 20;
// Of a large file, its start: the walk reads the rest in a row, which the
// system reads ahead itself.
const uint64_t MOST_OF_A_FILE = 1u << 20;
// Folders of the stack's top listed before the walk of the readers takes
// them: enough that the readers seldom wait for the top one's listing.
const size_t MAX_LISTINGS_AHEAD = 64;
// A reader's step that read nothing from a disk came from the cache; after
// this many in a row, or once such steps in a row have taken this much of
// the processor (a warm listing of a large folder takes milliseconds),
// they stop. (A step's time would not tell: a warm listing of a large
// folder takes longer than a cold read of a small file, and a busy
// processor delays both.) A step that read from a disk brings another
// reader.
const int STOP_AFTER_CACHED_STEPS = 32;
const uint64_t STOP_AFTER_CACHED_US = 1000;
// An entry that keeps the walk this long was waited for; so many in a row
// are a disk's, not a busy processor's.
const std::chrono::microseconds SLOW_ENTRY(250);
const int GO_ON_AFTER_SLOW_ENTRIES = 3;

enum folder_state { TO_LIST, LISTING, LISTED, UNLISTED };

struct ahead_folder {
  std::string path;
  size_t depth;
  file_id id;  // as its parent's listing told it, then as its own
  folder_state state;
  std::vector<folder_entry> entries;
};

struct ahead_file {
  std::string path, name;
  file_id folder;
  uint64_t entry;  // its number in the walk's order
};

// The bytes read ahead of a file, by its number.
struct bytes_read {
  uint64_t entry, bytes;
};

std::mutex mutex;
std::condition_variable wake;  // a listing done, room made, or the end
std::vector<std::thread> readers;
size_t readers_allowed = 0;  // readers_at_once's answer
bool (*wanted)(const char* name) = nullptr;
std::deque<ahead_folder> folders;  // the readers' stack; back() is next
std::vector<file_id> ancestors;    // the loop guard, as the walk's
std::deque<ahead_file> files;      // to read, in the walk's order
std::deque<bytes_read> read_log;   // read (or being read), in that order
uint64_t bytes_ahead = 0;          // of read_log
uint64_t numbered = 0;             // the entries numbered so far
bool ending = false;
// A new start (read_ahead_from): a step begun before it changes nothing.
uint64_t generation = 0;
int idle = 0;            // readers waiting for something to do
int cached_steps = 0;    // in a row
uint64_t cached_us = 0;  // their processor time
std::atomic<bool> asleep(false);
// The walk's own: when it reached its last entry, and whether the readers
// are to go on.
std::chrono::steady_clock::time_point last_reached;
int slow_entries = 0;  // in a row
bool wanted_again = false;
// The walk's entry, and the entry at which it wakes the waiting readers.
std::atomic<uint64_t> walk_entry(0);
std::atomic<uint64_t> wake_at(UINT64_MAX);

void read_ahead_loop();

// One more reader, while there may be more. Called with the lock held.
void add_reader() {
  if (ending || readers.size() >= readers_allowed) return;
  try {
    readers.emplace_back(read_ahead_loop);
  } catch (...) {
    // No thread to be had now: the readers there are go on.
  }
}

// A reader that takes something to do wakes one that waits, which finds
// the next thing or waits again: one wake-up at a time, not one for each
// reader at each listing. Called with the lock held.
void hand_on_the_rest() {
  if (idle > 0) wake.notify_one();
}

// Takes the listed folders from the top of the stack, as the walk does,
// while the window has room: their files to read, their subfolders to
// list. Called with the lock held. May throw std::bad_alloc.
void take_listed() {
  while (!folders.empty() && numbered < walk_entry + MAX_AHEAD) {
    ahead_folder& top = folders.back();
    if (top.state == TO_LIST || top.state == LISTING) return;
    ahead_folder folder = std::move(top);
    folders.pop_back();
    ++numbered;
    if (folder.state == UNLISTED) continue;
    ancestors.resize(folder.depth);
    bool seen = false;
    for (const file_id& a : ancestors) seen = seen || same_file(a, folder.id);
    if (seen) continue;
    ancestors.push_back(folder.id);
    for (const folder_entry& e : folder.entries) {
      if (e.is_folder) continue;
      ++numbered;
      // Only a regular file, as the listing tells it; a link's target may
      // be a file whose rewrite is in flight anywhere.
      if (!e.is_symlink && e.kind == KIND_REGULAR)
        files.push_back(
            {join_path(folder.path, e.name), e.name, folder.id, numbered});
    }
    for (auto e = folder.entries.rbegin(); e != folder.entries.rend(); ++e)
      if (e->is_folder && !e->is_symlink)
        folders.push_back({join_path(folder.path, e->name),
                           folder.depth + 1,
                           e->id,
                           TO_LIST,
                           {}});
  }
}

// Reads or lists the next thing ahead, if there is one in the window.
// `last` is what the thread had taken at the end of its step before (what
// it takes between two steps is next to nothing). Called with the lock
// held, which it gives up for the call. May throw std::bad_alloc, with the
// lock held.
bool one_step(std::unique_lock<std::mutex>* lock, thread_usage* last) {
  take_listed();
  const uint64_t at = walk_entry;
  const uint64_t started_in = generation;
  // Counts a step done; false when a new start came meanwhile.
  auto step_done = [lock, started_in, last] {
    const thread_usage before = *last;
    const thread_usage after = usage_of_this_thread();
    *last = after;
    const bool from_disk = after.disk_reads != before.disk_reads;
    lock->lock();
    // Another reader only while none is waiting for something to do.
    if (from_disk && idle == 0) add_reader();
    if (generation != started_in) return false;
    cached_steps = from_disk ? 0 : cached_steps + 1;
    cached_us =
        from_disk ? 0 : cached_us + after.processor_us - before.processor_us;
    if (cached_steps >= STOP_AFTER_CACHED_STEPS ||
        cached_us >= STOP_AFTER_CACHED_US)
      asleep = true;
    return true;
  };
  // What the walk has reached is no longer ahead of it.
  while (!files.empty() && files.front().entry <= at) files.pop_front();
  while (!read_log.empty() && read_log.front().entry <= at) {
    bytes_ahead -= read_log.front().bytes;
    read_log.pop_front();
  }
  if (!files.empty() && files.front().entry <= at + MAX_AHEAD &&
      (bytes_ahead < MAX_BYTES_AHEAD || read_log.empty())) {
    ahead_file file = std::move(files.front());
    files.pop_front();
    read_log.push_back({file.entry, 0});
    hand_on_the_rest();
    lock->unlock();
    uint64_t got = 0;
    if (may_read_ahead(file.folder, file.name)) {
      got = read_ahead(file.path, MOST_OF_A_FILE);
      read_ahead_ended(file.folder, file.name);
    }
    if (!step_done()) return true;
    for (bytes_read& r : read_log)
      if (r.entry == file.entry) {
        r.bytes = got;
        bytes_ahead += got;
      }
    return true;
  }
  // The nearest of the next folders that nobody lists yet.
  const size_t top = folders.size();
  for (size_t k = top; k > 0 && top - k < MAX_LISTINGS_AHEAD; --k) {
    ahead_folder& next = folders[k - 1];
    if (next.state != TO_LIST) continue;
    std::string path = next.path;
    file_id id = next.id;
    std::vector<folder_entry> entries;
    // Nobody takes it from the stack while it is listed.
    next.state = LISTING;
    hand_on_the_rest();
    lock->unlock();
    list_status listed;
    try {
      listed = list_ahead(path, wanted, &id, &entries);
    } catch (const std::bad_alloc&) {
      listed = LIST_FAILED;
    }
    if (!step_done()) return true;
    next.entries = std::move(entries);
    next.id = id;
    next.state = listed == LIST_OK ? LISTED : UNLISTED;
    wake.notify_one();
    return true;
  }
  return false;
}

void read_ahead_loop() {
  keep_stops_off_this_thread();
  yield_to_the_walk();
  thread_usage last = usage_of_this_thread();
  std::unique_lock<std::mutex> lock(mutex);
  try {
    while (!ending && stop_status() == 0) {
      if (asleep) {
        wake.wait_for(lock, std::chrono::milliseconds(100));
        continue;
      }
      if (one_step(&lock, &last)) continue;
      if (folders.empty() && files.empty()) return;  // nothing left ahead
      // The window is full, or the next folder is being listed: woken
      // once the walk has taken a part of what is ahead, or by a listing.
      const uint64_t at = walk_entry;
      wake_at = at + 1 + (numbered > at ? (numbered - at) / 4 : 0);
      if (walk_entry >= wake_at) continue;
      ++idle;
      wake.wait_for(lock, std::chrono::milliseconds(100));
      --idle;
    }
  } catch (const std::bad_alloc&) {
    // No memory to go ahead: the walk goes on alone.
    ending = true;
    wake.notify_all();
  }
}

}  // namespace

void start_read_ahead(const std::string& base_dir,
                      bool (*wanted_file)(const char* name)) {
  std::lock_guard<std::mutex> lock(mutex);
  wanted = wanted_file;
  try {
    folders.push_back({base_dir, 0, UNKNOWN_ID, TO_LIST, {}});
  } catch (const std::bad_alloc&) {
    return;  // the walk needs none
  }
  readers_allowed = readers_at_once(MAX_READERS);
  add_reader();
}

bool walk_reached(uint64_t entry) {
  const auto now = std::chrono::steady_clock::now();
  slow_entries = now - last_reached >= SLOW_ENTRY ? slow_entries + 1 : 0;
  last_reached = now;
  walk_entry = entry;
  if (asleep) {
    wanted_again = wanted_again || slow_entries >= GO_ON_AFTER_SLOW_ENTRIES;
    return wanted_again;
  }
  if (entry < wake_at) return false;
  std::lock_guard<std::mutex> lock(mutex);
  wake_at = UINT64_MAX;
  wake.notify_one();
  return false;
}

void read_ahead_from(uint64_t entry, const walk_folder& folder,
                     const std::vector<walk_folder>& stack,
                     const std::vector<file_id>& walk_ancestors) {
  std::lock_guard<std::mutex> lock(mutex);
  ++generation;
  folders.clear();
  files.clear();
  read_log.clear();
  bytes_ahead = 0;
  try {
    for (const walk_folder& f : stack)
      folders.push_back({f.path, f.depth, f.id, TO_LIST, {}});
    folders.push_back({folder.path, folder.depth, folder.id, TO_LIST, {}});
    ancestors = walk_ancestors;
  } catch (const std::bad_alloc&) {
    folders.clear();
    return;  // they stay stopped
  }
  numbered = entry - 1;  // the folder is numbered `entry` when taken
  cached_steps = 0;
  cached_us = 0;
  slow_entries = 0;
  wanted_again = false;
  asleep = false;
  wake_at = UINT64_MAX;
  wake.notify_all();
}

void end_read_ahead() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    ending = true;
    wake.notify_all();
  }
  for (std::thread& r : readers) r.join();
  std::lock_guard<std::mutex> lock(mutex);
  readers.clear();
  readers_allowed = 0;
  folders.clear();
  ancestors.clear();
  files.clear();
  read_log.clear();
  bytes_ahead = 0;
  numbered = 0;
  ending = false;
  generation = 0;
  cached_steps = 0;
  cached_us = 0;
  asleep = false;
  slow_entries = 0;
  wanted_again = false;
  walk_entry = 0;
  wake_at = UINT64_MAX;
}
