// The functions of platform.h over the file system in memory
// (fake_state.h): listings, opens and reads, the readers' calls, the output
// and the stop.
#include <algorithm>
#include <chrono>
#include <thread>

#include "fake_state.h"
#include "output.h"
#include "platform.h"

const char PATH_SEPARATOR = '/';
const char* const LINE_SEPARATOR = "\n";
const char* const OUTPUT_LINE_BREAK = "\n";

using namespace fake;

std::string executable_path() { return "/r/inirefresh"; }

size_t rewrites_at_once(size_t wanted) {
  // The limit is shared state of the fake, so it is read under the same mutex as the nodes and
  // handles.
  std::lock_guard<std::mutex> lock(mutex);
  return std::min(wanted, at_once);
}

namespace {

// A listing, by the walk ("list") or ahead of it ("list_ahead").
list_status list_as(const char* call, const std::string& path,
                    bool (*wanted_file)(const char* name), file_id* id,
                    std::vector<folder_entry>* entries) {
  // Called before the mutex is taken here, as in the other calls below. A result of 0 or more is
  // the status to fail with; a negative one lets the call go on.
  int fail = enter(call, path);
  entries->clear();
  if (fail >= 0) return static_cast<list_status>(fail);
  std::lock_guard<std::mutex> lock(mutex);
  std::string real = resolve(path);
  auto folder = nodes.find(real);
  if (folder == nodes.end() || !folder->second.folder) return LIST_FAILED;
  // Filled in only when the caller does not know the folder's id yet; a known one is left alone.
  if (!is_known(*id)) *id = id_of(folder->second);
  for (const auto& n : nodes) {
    // Keeps direct children only. For "/r", the path "/r" itself is too short, "/r/a" passes and
    // is named "a", and "/r/a/b" is dropped because its parent is "/r/a".
    if (n.first.size() <= real.size() + 1 || parent_of(n.first) != real)
      continue;
    std::string name = n.first.substr(real.size() + 1);
    bool is_folder = n.second.folder;
    // The filter is asked about files alone; folders are listed whatever their names.
    if (!is_folder && !wanted_file(name.c_str())) continue;
    file_id entry_id = UNKNOWN_ID;
    // Plain folders carry their id in the listing. Files and links to folders are listed with an
    // unknown one.
    if (is_folder && !n.second.link)
      entry_id = id_of(nodes[resolve(path + "/" + name)]);
    entries->push_back({name, is_folder, n.second.link, entry_id});
  }
  return LIST_OK;
}

}  // namespace

list_status list_folder(const std::string& path,
                        bool (*wanted_file)(const char* name), file_id* id,
                        std::vector<folder_entry>* entries) {
  return list_as("list", path, wanted_file, id, entries);
}

namespace {

// Kept per thread, so usage_of_this_thread tells what the calling thread itself has spent.
thread_local uint64_t disk_reads = 0, processor_us = 0;

// As a disk takes its time, and is counted as read; and as the processor
// is counted.
void take_time_ahead() {
  int us;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Copied out so that the sleep below happens without the mutex, leaving other threads free to
    // work meanwhile.
    us = ahead_takes_us;
    processor_us += static_cast<uint64_t>(ahead_costs_us);
  }
  // With no time set, no disk read is counted, but the processor cost above already has been: a
  // cost of 50 and a time of 0 add 50 to processor_us and nothing to disk_reads.
  if (us <= 0) return;
  std::this_thread::sleep_for(std::chrono::microseconds(us));
  ++disk_reads;
}

}  // namespace

list_status list_ahead(const std::string& path,
                       bool (*wanted_file)(const char* name), file_id* id,
                       std::vector<folder_entry>* entries) {
  take_time_ahead();
  return list_as("list_ahead", path, wanted_file, id, entries);
}

void yield_to_the_walk() {}

thread_usage usage_of_this_thread() { return {disk_reads, processor_us}; }

size_t readers_at_once(size_t wanted) {
  std::lock_guard<std::mutex> lock(mutex);
  return std::min(wanted, readers);
}

uint64_t read_ahead(const std::string& path, uint64_t most) {
  take_time_ahead();
  // Read from here to the end, its hooks included.
  uint64_t number = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto n = nodes.find(resolve(path));
    if (n != nodes.end() && !n->second.folder) number = n->second.number;
    if (std::count(rewriting.begin(), rewriting.end(), number))
      ++reads_during_rewrites;
    // Pushed even when the number is 0, for a missing file or a folder, so that the erase below
    // finds an entry to remove.
    reading_ahead.push_back(number);
  }
  int fail = enter("read_ahead", path);
  std::lock_guard<std::mutex> lock(mutex);
  // Removes one entry, not every equal one: two threads reading the same file ahead each have
  // their own.
  reading_ahead.erase(
      std::find(reading_ahead.begin(), reading_ahead.end(), number));
  // Looked up afresh, since the mutex was free during enter and the file may have changed or gone.
  auto n = nodes.find(resolve(path));
  if (fail >= 0 || n == nodes.end() || n->second.folder) return 0;
  // Just a count; no bytes are handed over. A file of 40 bytes with `most` at 100 gives 40.
  return std::min<uint64_t>(most, n->second.bytes.size());
}

open_status open_for_reading(const std::string& path, opened_file* file,
                             std::string* reason) {
  int fail = enter("open", path);
  if (fail >= 0) {
    *reason = "fake failure (" + path + ")";
    return static_cast<open_status>(fail);
  }
  std::lock_guard<std::mutex> lock(mutex);
  std::string real = resolve(path);
  auto n = nodes.find(real);
  // A missing file has a status of its own and leaves `reason` untouched, unlike the failures
  // around it.
  if (n == nodes.end()) return OPEN_MISSING;
  if (n->second.folder) {
    *reason = "a folder (" + path + ")";
    return OPEN_FAILED;
  }
  intptr_t h = next_handle++;
  handles[h] = {path, n->second.number, 0, false, node()};
  *file = opened_file();
  file->handle = h;
  file->size = n->second.bytes.size();
  file->links = n->second.links;
  // Depending on this switch the id comes with the opening, or the caller has to get it from
  // identify_file.
  if (ids_on_open) file->told_id(id_of(n->second));
  return OPEN_OK;
}

file_id identify_file(file_ref file, const file_id&) {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(mutex);
    path = handles[file].name;
  }
  // The result is dropped, so a failure asked for here does not alter the id. The name was copied
  // out first because the mutex is not held during this call.
  enter("identify", path);
  std::lock_guard<std::mutex> lock(mutex);
  return id_of(file_of(handles[file]));
}

bool read_file(file_ref file, const std::string& path, char* buffer,
               size_t size, size_t* got, std::string* reason) {
  int fail = enter("read", path);
  if (fail >= 0) {
    *reason = "fake failure (" + path + ")";
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex);
  handle& h = handles[file];
  const std::string& bytes = file_of(h).bytes;
  // An offset at or past the end gives 0 instead of wrapping round. With 10 bytes, offset 8 and
  // size 4, n is 2, and a read_most of 1 cuts it to 1, which makes callers face short reads.
  size_t n = h.offset < bytes.size() ? bytes.size() - h.offset : 0;
  n = std::min(n, size);
  if (read_most != 0) n = std::min(n, read_most);
  // Skipped for an empty read, as copy throws when the offset lies beyond the end of the string.
  if (n != 0) bytes.copy(buffer, n, static_cast<size_t>(h.offset));
  h.offset += n;
  *got = n;
  return true;
}

bool read_file_at(file_ref file, const std::string& path, char* buffer,
                  size_t size, uint64_t offset, size_t* got,
                  std::string* reason) {
  int fail = enter("read_at", path, offset, size);
  if (fail >= 0) {
    *reason = "fake failure (" + path + ")";
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex);
  // Works from the given offset and leaves the handle's own alone, so it can be mixed with
  // read_file.
  const std::string& bytes = file_of(handles[file]).bytes;
  size_t n = offset < bytes.size() ? bytes.size() - offset : 0;
  n = std::min(n, size);
  if (read_most != 0) n = std::min(n, read_most);
  if (n != 0) bytes.copy(buffer, n, static_cast<size_t>(offset));
  *got = n;
  return true;
}

bool rewind_file(file_ref file, const std::string&, std::string*) {
  // Does not go through enter, so no failure can be asked for here.
  std::lock_guard<std::mutex> lock(mutex);
  handles[file].offset = 0;
  return true;
}

void close_file(file_ref file) {
  std::lock_guard<std::mutex> lock(mutex);
  handles.erase(file);
}

void open_output() {}

void write_output(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex);
  // Gathered in memory in the order of the calls, with nothing printed.
  output += text;
}

void watch_for_stop() {}
// Reports whatever value `stop` holds; the calls around it do nothing.
int stop_status() { return stop; }
void run_ended() {}
void keep_stops_off_this_thread() {}
void wait_for_key() {}
