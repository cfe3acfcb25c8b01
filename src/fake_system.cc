// The file system in memory of the unit tests: the functions of platform.h,
// over a map of paths, and the steps of a rewrite (rewrite_primitives.h)
// under the real sequence of replace_file.cc (fake_system.h).
#include "fake_system.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "output.h"
#include "reasons.h"
#include "rewrite_primitives.h"

const char PATH_SEPARATOR = '/';
const char* const LINE_SEPARATOR = "\n";
const char* const OUTPUT_LINE_BREAK = "\n";

namespace {

struct node {
  bool folder;
  std::string bytes;
  uint64_t number;     // the file's id
  uint64_t changed;    // its time of last change
  std::string target;  // an alias: the folder it leads to
  bool link;
  unsigned mode = 0644;  // no write bit: read-only
  unsigned owner = FAKE_USER;
  unsigned links = 1;         // its names
  int held = 0;               // tries that another program's hold refuses
  bool no_new_files = false;  // a folder where no file may be made
};

struct hook {
  std::string call, path;
  std::function<void()> action;
  int fail;       // -1: runs the action instead
  int skip;       // such calls to let pass first
  uint64_t byte;  // a positional read of this byte, or NO_BYTE: any call
};
const uint64_t NO_BYTE = UINT64_MAX;

// An open file: it stays the file opened, wherever its name goes.
struct handle {
  std::string name;  // as opened
  uint64_t number;
  uint64_t offset;
  bool orphaned;  // its last name went: `orphan` holds it
  node orphan;
};

std::mutex mutex;
std::condition_variable changed;  // a call began, or a file was released
std::map<std::string, node> nodes;
std::map<intptr_t, handle> handles;
intptr_t next_handle = 3;
uint64_t next_number = 1;
uint64_t clock_ticks = 1;
size_t read_most = 0;
bool ids_on_open = true, ids_known = true;
size_t at_once = 16;
size_t readers = 4;
int ahead_takes_us = 0;  // how long each read and listing ahead takes
// The files whose rewrite runs and those read ahead, by number, and the
// times that one of them was both.
std::vector<uint64_t> rewriting, reading_ahead;
int reads_during_rewrites = 0;
std::vector<hook> hooks;
std::vector<std::string> held;
std::vector<std::string> calls;
std::map<std::string, int> begun;
std::map<std::string, size_t> most_read_at;  // by path
std::string output;
std::atomic<int> stop{0};
fake_system_kind rewrite_kind = FAKE_POSIX;
unsigned temporaries = 0;  // new files made, for their names

std::string parent_of(const std::string& path) {
  return path.substr(0, path.rfind('/'));
}

// The path with every alias on the way followed. Called with the lock held.
std::string resolve(const std::string& path) {
  std::string done;
  size_t from = 0;
  while (from < path.size()) {
    size_t to = path.find('/', from + 1);
    if (to == std::string::npos) to = path.size();
    done += path.substr(from, to - from);
    auto n = nodes.find(done);
    if (n != nodes.end() && !n->second.target.empty()) done = n->second.target;
    from = to;
  }
  return done;
}

file_id id_of(const node& n) {
  if (!ids_known) return UNKNOWN_ID;
  return {1, {n.number, 0}, n.bytes.size(), n.changed};
}

bool is_hard_alias(const node& n) {
  return !n.folder && !n.target.empty() && !n.link;
}

// The file that an open handle reads. Called with the lock held.
node& file_of(handle& h) {
  if (!h.orphaned)
    for (auto& n : nodes)
      if (!n.second.folder && n.second.target.empty() &&
          n.second.number == h.number)
        return n.second;
  return h.orphan;
}

// The name `path` goes (it is removed, or another file takes it): open
// handles keep its file; a file with another name (a hard alias) moves to
// that name; an alias gives its file back a name. Called with the lock held.
void forget(const std::string& path) {
  auto at = nodes.find(path);
  if (at == nodes.end()) return;
  node gone = at->second;
  nodes.erase(at);
  if (is_hard_alias(gone)) {
    auto target = nodes.find(gone.target);
    if (target != nodes.end() && target->second.links > 1)
      --target->second.links;
    return;
  }
  if (gone.folder || !gone.target.empty()) return;
  std::string heir;
  for (auto& n : nodes)
    if (is_hard_alias(n.second) && n.second.target == path) {
      if (heir.empty()) {
        heir = n.first;
        n.second = gone;
        --n.second.links;
      } else {
        n.second.target = heir;
      }
    }
  if (!heir.empty()) return;
  for (auto& h : handles)
    if (!h.second.orphaned && h.second.number == gone.number) {
      h.second.orphaned = true;
      h.second.orphan = gone;
    }
}
// Runs the hooks of a call; returns the failure to give, or -1.
// A positional read tells the bytes that it asks for, `from` and `size`: a
// hook that names a byte (fake_at_byte) takes the first read of that byte.
int enter(const std::string& call, const std::string& path, uint64_t from = 0,
          size_t size = 0) {
  std::function<void()> action;
  int fail = -1;
  {
    std::unique_lock<std::mutex> lock(mutex);
    calls.push_back(call + " " + path);
    ++begun[call + " " + path];
    if (call == "read_at")
      most_read_at[path] = std::max(most_read_at[path], size);
    changed.notify_all();
    auto taken = hooks.end();
    for (auto h = hooks.begin(); h != hooks.end(); ++h) {
      if (h->call != call || h->path != path) continue;
      if (h->byte != NO_BYTE && (h->byte < from || h->byte - from >= size))
        continue;
      if (h->skip > 0)
        --h->skip;
      else if (taken == hooks.end())
        taken = h;
    }
    if (taken != hooks.end()) {
      action = taken->action;
      fail = taken->fail;
      hooks.erase(taken);
    }
    if (call == "rewrite")
      changed.wait(lock, [&path] {
        return std::find(held.begin(), held.end(), path) == held.end();
      });
  }
  if (action) action();
  return fail;
}

}  // namespace

void fake_reset() {
  std::lock_guard<std::mutex> lock(mutex);
  nodes.clear();
  handles.clear();
  read_most = 0;
  ids_on_open = ids_known = true;
  at_once = 16;
  readers = 4;
  ahead_takes_us = 0;
  rewriting.clear();
  reading_ahead.clear();
  reads_during_rewrites = 0;
  hooks.clear();
  held.clear();
  calls.clear();
  begun.clear();
  most_read_at.clear();
  output.clear();
  stop = 0;
  rewrite_kind = FAKE_POSIX;
  temporaries = 0;
}

void fake_folder(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex);
  nodes[path] = {true, "", next_number++, clock_ticks++, "", false};
}

void fake_file(const std::string& path, const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mutex);
  forget(path);
  nodes[path] = {false, bytes, next_number++, clock_ticks++, "", false};
}

void fake_file_alias(const std::string& path, const std::string& target,
                     bool link) {
  std::lock_guard<std::mutex> lock(mutex);
  nodes[path] = {false, "", 0, 0, target, link};
  if (!link) ++nodes[target].links;
}

void fake_alias(const std::string& path, const std::string& target, bool link) {
  std::lock_guard<std::mutex> lock(mutex);
  nodes[path] = {true, "", 0, 0, target, link};
}

void fake_replace(const std::string& path, const std::string& bytes) {
  fake_file(path, bytes);
}

void fake_edit(const std::string& path, const std::string& bytes,
               bool keep_time) {
  std::lock_guard<std::mutex> lock(mutex);
  node& n = nodes[resolve(path)];
  n.bytes = bytes;
  if (!keep_time) n.changed = clock_ticks++;
}

void fake_remove(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex);
  auto at = nodes.find(path);
  if (at == nodes.end()) {
    forget(resolve(path));
    return;
  }
  if (at->second.folder && at->second.target.empty()) {
    std::string below = path + "/";
    for (auto n = nodes.begin(); n != nodes.end();)
      n = n->first.compare(0, below.size(), below) == 0 ? nodes.erase(n)
                                                        : std::next(n);
  }
  forget(path);
}

bool fake_exists(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex);
  return nodes.count(resolve(path)) != 0;
}

std::vector<std::string> fake_names(const std::string& folder) {
  std::lock_guard<std::mutex> lock(mutex);
  std::vector<std::string> names;
  std::string real = resolve(folder);
  for (const auto& n : nodes)
    if (n.first.size() > real.size() && parent_of(n.first) == real)
      names.push_back(n.first.substr(real.size() + 1));
  return names;
}

void fake_looks(const std::string& path, unsigned mode, unsigned owner,
                unsigned links) {
  std::lock_guard<std::mutex> lock(mutex);
  node& n = nodes[resolve(path)];
  n.mode = mode;
  n.owner = owner;
  n.links = links;
}

unsigned fake_mode(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex);
  return nodes[resolve(path)].mode;
}

void fake_held_by_another(const std::string& path, int tries) {
  std::lock_guard<std::mutex> lock(mutex);
  nodes[resolve(path)].held = tries;
}

void fake_no_new_files(const std::string& folder) {
  std::lock_guard<std::mutex> lock(mutex);
  nodes[resolve(folder)].no_new_files = true;
}

void fake_rewrite_as(fake_system_kind kind) {
  std::lock_guard<std::mutex> lock(mutex);
  rewrite_kind = kind;
}

std::string fake_bytes(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex);
  return nodes[resolve(path)].bytes;
}

file_id fake_id(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex);
  return id_of(nodes[resolve(path)]);
}

void fake_short_reads(size_t most) {
  std::lock_guard<std::mutex> lock(mutex);
  read_most = most;
}

void fake_ids(bool on_open, bool known) {
  std::lock_guard<std::mutex> lock(mutex);
  ids_on_open = on_open;
  ids_known = known;
}

void fake_rewrites_at_once(size_t count) {
  std::lock_guard<std::mutex> lock(mutex);
  at_once = count;
}

void fake_at(const std::string& call, const std::string& path,
             std::function<void()> action, int nth) {
  std::lock_guard<std::mutex> lock(mutex);
  hooks.push_back({call, path, std::move(action), -1, nth - 1, NO_BYTE});
}

void fake_fail(const std::string& call, const std::string& path, int status,
               std::function<void()> action, int nth) {
  std::lock_guard<std::mutex> lock(mutex);
  hooks.push_back({call, path, std::move(action), status, nth - 1, NO_BYTE});
}

void fake_at_byte(const std::string& path, uint64_t byte,
                  std::function<void()> action, bool fail) {
  std::lock_guard<std::mutex> lock(mutex);
  hooks.push_back({"read_at", path, std::move(action), fail ? 0 : -1, 0, byte});
}

void fake_hold(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex);
  held.push_back(path);
}

void fake_release(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex);
  held.erase(std::remove(held.begin(), held.end(), path), held.end());
  changed.notify_all();
}

void fake_wait_for(const std::string& call, const std::string& path,
                   int count) {
  std::unique_lock<std::mutex> lock(mutex);
  std::string key = call + " " + path;
  changed.wait(lock, [&] { return begun[key] >= count; });
}

std::vector<std::string> fake_calls() {
  std::lock_guard<std::mutex> lock(mutex);
  return calls;
}

int fake_count(const std::string& call, const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex);
  return static_cast<int>(
      std::count(calls.begin(), calls.end(), call + " " + path));
}

size_t fake_most_read_at(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex);
  return most_read_at[path];
}

void fake_stop(int status) { stop = status; }

std::string fake_output() {
  std::lock_guard<std::mutex> lock(mutex);
  return output;
}

// The functions of platform.h.

std::string executable_path() { return "/r/inirefresh"; }

size_t rewrites_at_once(size_t wanted) {
  std::lock_guard<std::mutex> lock(mutex);
  return std::min(wanted, at_once);
}

namespace {

// A listing, by the walk ("list") or ahead of it ("list_ahead").
list_status list_as(const char* call, const std::string& path,
                    bool (*wanted_file)(const char* name), file_id* id,
                    std::vector<folder_entry>* entries) {
  int fail = enter(call, path);
  entries->clear();
  if (fail >= 0) return static_cast<list_status>(fail);
  std::lock_guard<std::mutex> lock(mutex);
  std::string real = resolve(path);
  auto folder = nodes.find(real);
  if (folder == nodes.end() || !folder->second.folder) return LIST_FAILED;
  if (!is_known(*id)) *id = id_of(folder->second);
  for (const auto& n : nodes) {
    if (n.first.size() <= real.size() + 1 || parent_of(n.first) != real)
      continue;
    std::string name = n.first.substr(real.size() + 1);
    bool is_folder = n.second.folder;
    if (!is_folder && !wanted_file(name.c_str())) continue;
    file_id entry_id = UNKNOWN_ID;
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

thread_local uint64_t disk_reads = 0;

// As a disk takes its time, and is counted as read.
void take_time_ahead() {
  int us;
  {
    std::lock_guard<std::mutex> lock(mutex);
    us = ahead_takes_us;
  }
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

uint64_t disk_reads_of_this_thread() { return disk_reads; }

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
    reading_ahead.push_back(number);
  }
  int fail = enter("read_ahead", path);
  std::lock_guard<std::mutex> lock(mutex);
  reading_ahead.erase(
      std::find(reading_ahead.begin(), reading_ahead.end(), number));
  auto n = nodes.find(resolve(path));
  if (fail >= 0 || n == nodes.end() || n->second.folder) return 0;
  return std::min<uint64_t>(most, n->second.bytes.size());
}

int fake_reads_ahead_during_rewrites() {
  std::lock_guard<std::mutex> lock(mutex);
  return reads_during_rewrites;
}

void fake_readers(size_t count) {
  std::lock_guard<std::mutex> lock(mutex);
  readers = count;
}

void fake_ahead_takes(int microseconds) {
  std::lock_guard<std::mutex> lock(mutex);
  ahead_takes_us = microseconds;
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
  if (ids_on_open) file->told_id(id_of(n->second));
  return OPEN_OK;
}

file_id identify_file(file_ref file, const file_id&) {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(mutex);
    path = handles[file].name;
  }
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
  size_t n = h.offset < bytes.size() ? bytes.size() - h.offset : 0;
  n = std::min(n, size);
  if (read_most != 0) n = std::min(n, read_most);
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
  const std::string& bytes = file_of(handles[file]).bytes;
  size_t n = offset < bytes.size() ? bytes.size() - offset : 0;
  n = std::min(n, size);
  if (read_most != 0) n = std::min(n, read_most);
  if (n != 0) bytes.copy(buffer, n, static_cast<size_t>(offset));
  *got = n;
  return true;
}

bool rewind_file(file_ref file, const std::string&, std::string*) {
  std::lock_guard<std::mutex> lock(mutex);
  handles[file].offset = 0;
  return true;
}

void close_file(file_ref file) {
  std::lock_guard<std::mutex> lock(mutex);
  handles.erase(file);
}

// The steps of the rewrite, as each system takes them where they differ
// (posix_rewrite.cc; win32_rewrite.cc and win32_replace.cc), over the nodes.

struct target_file {
  std::string path;     // resolved
  uint64_t number = 0;  // the file opened
  bool open = false;
  unsigned mode = 0, owner = 0, links = 0;  // as it was opened
};

struct replacement_file {
  std::string path, target;
  uint64_t number = 0;
  bool created = false;  // POSIX: a name to remove
  bool open = false;     // Windows: its handle, marked for deletion
};

namespace {

const system_error NO_SUCH_FILE = 2, BAD_DESCRIPTOR = 9, ACCESS_DENIED = 13,
                   SHARING_VIOLATION = 32;
// Windows waits out a holder this many tries (with_retries).
const int TRIES = 8;

thread_local system_error step_error = 0;

bool as_windows() { return rewrite_kind == FAKE_WINDOWS; }

// A line of the call log that is no call. Called with the lock held.
void note(const std::string& what, const std::string& path) {
  calls.push_back(what + " " + path);
  ++begun[what + " " + path];
}

node* file_at(const std::string& path) {
  auto n = nodes.find(path);
  return n == nodes.end() || n->second.folder ? nullptr : &n->second;
}

// The file that an open target is, wherever its name went; nullptr when it
// has no name left.
node* opened(const target_file& target) {
  for (auto& n : nodes)
    if (!n.second.folder && n.second.number == target.number) return &n.second;
  return nullptr;
}

// Why the file cannot be opened for writing; 0 when it can. Windows waits
// out another program's hold a few tries.
system_error open_error(node* n) {
  if (!n) return NO_SUCH_FILE;
  if (!(n->mode & 0200)) return ACCESS_DENIED;
  for (int i = 0; as_windows() && n->held > 0; ++i, --n->held)
    if (i == TRIES) return SHARING_VIOLATION;
  return 0;
}

rewrite_status step_failed(const char* what, system_error error,
                           const std::string& path, std::string* reason) {
  *reason = failure_reason(what, error_message(error), path);
  return short_of_resource(error) ? REWRITE_SHORT : REWRITE_FAILED;
}

std::string read_only_reason(const std::string& path) {
  return failure_reason(CANNOT_OPEN_FOR_WRITING, error_message(ACCESS_DENIED),
                        path);
}

// Whether the file at the name is still the one read: logged as a check.
bool still_the_file_read(const node& n, const file_id& read_id,
                         const std::string& path) {
  note("check", path);
  return still_as_read(id_of(n), read_id);
}

}  // namespace

system_error last_error() { return step_error; }

std::string error_message(system_error error) {
  return "fake error " + std::to_string(error);
}

bool short_of_resource(system_error error) { return error == FAKE_ENOSPC; }

bool held_by_another(system_error error) {
  return as_windows() && error == SHARING_VIOLATION;
}

rewrite_status open_target(const std::string& path, const file_id& read_id,
                           target_file* target, std::string* target_path,
                           std::string* reason) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    *target_path = target->path = resolve(path);
  }
  const std::string& real = *target_path;
  int fail = enter("open_target", real);
  std::lock_guard<std::mutex> lock(mutex);
  node* n = file_at(real);
  if (fail >= 0)
    return step_failed(CANNOT_OPEN_FOR_WRITING, fail, real, reason);
  if (!n)
    return step_failed(as_windows() ? CANNOT_READ_INFO : CANNOT_FIND_TARGET,
                       NO_SUCH_FILE, real, reason);
  // Windows turns a read-only file away whatever the system would allow.
  if (as_windows() && !(n->mode & 0200)) {
    *reason = read_only_reason(real);
    return REWRITE_FAILED;
  }
  if (system_error error = open_error(n))
    return step_failed(CANNOT_OPEN_FOR_WRITING, error, real, reason);
  target->number = n->number;
  target->open = true;
  target->mode = n->mode;
  target->owner = n->owner;
  target->links = n->links;
  // Windows checks where it writes (before the rename, or in place).
  if (!as_windows() && !still_the_file_read(*n, read_id, real)) {
    *reason = changed_meanwhile(real);
    return REWRITE_FAILED;
  }
  return REWRITE_DONE;
}

bool several_names(const target_file& target) { return target.links > 1; }

new_status create_replacement(target_file* target,
                              const std::string& target_path,
                              replacement_file* fresh, step_failure* failure) {
  int fail = enter("create_replacement", target_path);
  {
    std::lock_guard<std::mutex> lock(mutex);
    // POSIX: the old file's descriptor goes before the folder's comes.
    if (!as_windows()) target->open = false;
    std::string folder = parent_of(target_path);
    fresh->target = target_path;
    fresh->path =
        folder + "/.inirefresh-1-" + std::to_string(temporaries++) + ".tmp";
    auto f = nodes.find(folder);
    system_error error = fail >= 0 ? fail
                         : f != nodes.end() && f->second.no_new_files
                             ? ACCESS_DENIED
                             : 0;
    if (error == ACCESS_DENIED) return NEW_NOT_ALLOWED;
    if (error)
      return not_made(CANNOT_CREATE_TEMPORARY, error, fresh->path, failure);
    node made = {false, "", next_number++, clock_ticks++, "", false};
    made.mode = 0600;
    nodes[fresh->path] = made;
    fresh->number = made.number;
    fresh->created = fresh->open = true;
  }
  int looks_fail = enter("looks", target_path);
  std::lock_guard<std::mutex> lock(mutex);
  // POSIX: owner and mode, which only the owner's own file can take here;
  // Windows: attributes and the DACL, the old file closed after.
  bool given = looks_fail < 0 && (as_windows() || target->owner == FAKE_USER);
  if (given) nodes[fresh->path].mode = target->mode;
  if (as_windows()) target->open = false;
  if (given) return NEW_MADE;
  if (!as_windows()) return NEW_NOT_ALLOWED;
  return not_made(CANNOT_SET_LOOKS, looks_fail, fresh->path, failure);
}

const std::string& replacement_path(const replacement_file& fresh) {
  return fresh.path;
}

bool write_replacement(replacement_file* fresh, const std::string& bytes) {
  int fail = enter("write_replacement", fresh->target);
  std::lock_guard<std::mutex> lock(mutex);
  node* n = file_at(fresh->path);
  step_error = fail >= 0 ? fail : n ? 0 : BAD_DESCRIPTOR;
  if (n) n->bytes = step_error ? bytes.substr(0, bytes.size() / 2) : bytes;
  return step_error == 0;
}

rewrite_status rename_replacement(replacement_file* fresh,
                                  const target_file& target,
                                  const std::string& target_path,
                                  const file_id& read_id, system_error* refused,
                                  std::string* problem) {
  int fail = enter("rename_replacement", target_path);
  std::lock_guard<std::mutex> lock(mutex);
  system_error error = 0;
  // Windows checks before each try, and tries again while the file is held.
  for (int attempt = 0; attempt < (as_windows() ? TRIES : 1); ++attempt) {
    note("check", target_path);
    node* now = file_at(target_path);
    if (!now && !as_windows()) {
      *problem = failure_reason(CANNOT_READ_INFO, error_message(NO_SUCH_FILE),
                                target_path);
      return REWRITE_FAILED;
    }
    // POSIX: a chmod or chown keeps the time, and is looked at too.
    if (!now || !still_as_read(id_of(*now), read_id) ||
        (!as_windows() &&
         (now->mode != target.mode || now->owner != target.owner))) {
      *problem = changed_meanwhile(target_path);
      return REWRITE_FAILED;
    }
    if (as_windows() && !(now->mode & 0200)) {
      *problem = read_only_reason(target_path);
      return REWRITE_FAILED;
    }
    error = fail >= 0                       ? fail
            : as_windows() && now->held > 0 ? SHARING_VIOLATION
                                            : 0;
    if (fail >= 0) fail = -1;
    if (error == SHARING_VIOLATION) --now->held;
    if (error == 0) {
      node made = nodes[fresh->path];
      forget(target_path);
      nodes[target_path] = made;
      nodes.erase(fresh->path);
      note("put", target_path);
      return REWRITE_DONE;
    }
    if (!held_by_another(error)) break;
  }
  *refused = error;
  return REWRITE_FAILED;
}

bool discard_replacement(replacement_file* fresh) {
  if (!(as_windows() ? fresh->open : fresh->created)) return true;
  int fail = enter("discard_replacement", fresh->target);
  std::lock_guard<std::mutex> lock(mutex);
  fresh->created = fresh->open = false;
  if (!as_windows()) {
    // Its name is removed (nothing there once renamed); unlinkat failing
    // leaves it.
    if (fail >= 0) return false;
    if (node* n = file_at(fresh->path))
      if (n->number == fresh->number) nodes.erase(fresh->path);
    return true;
  }
  // Marked for deletion since it was made, the file goes with its handle
  // wherever its name is now, even when its removal fails.
  for (auto n = nodes.begin(); n != nodes.end(); ++n)
    if (!n->second.folder && n->second.number == fresh->number) {
      nodes.erase(n);
      break;
    }
  return true;
}

rewrite_status open_in_place(target_file* target,
                             const std::string& target_path,
                             const file_id& read_id, std::string* reason) {
  int fail = enter("open_in_place", target_path);
  std::lock_guard<std::mutex> lock(mutex);
  // POSIX: still open, as checked where it was opened; no call to fail.
  if (!as_windows() && target->open) return REWRITE_DONE;
  target->open = false;
  node* n = file_at(target_path);
  system_error error = fail >= 0 ? fail : open_error(n);
  if (error)
    return step_failed(CANNOT_OPEN_FOR_WRITING, error, target_path, reason);
  target->number = n->number;
  target->open = true;
  if (!still_the_file_read(*n, read_id, target_path)) {
    *reason = changed_meanwhile(target_path);
    return REWRITE_FAILED;
  }
  return REWRITE_DONE;
}

bool write_whole(target_file* file, const char* data, size_t size) {
  int fail = enter("write_whole", file->path);
  std::lock_guard<std::mutex> lock(mutex);
  node* n = file->open ? opened(*file) : nullptr;
  step_error = !file->open ? BAD_DESCRIPTOR : fail >= 0 ? fail : 0;
  if (!file->open) return false;
  note("put", file->path);
  if (!n) return step_error == 0;  // a file with no name left
  // A write that fails has written its first half.
  if (step_error)
    n->bytes.replace(0, size / 2, data, size / 2);
  else
    n->bytes.assign(data, size);
  n->changed = clock_ticks++;
  return step_error == 0;
}

rewrite_status written_in_place(target_file* file, size_t size,
                                const std::string& target,
                                std::string* reason) {
  int fail = enter("written_in_place", file->path);
  std::lock_guard<std::mutex> lock(mutex);
  // POSIX closes it, whatever closing says; Windows looks at its size, and
  // takes a failure to for a file as written.
  if (!as_windows()) {
    file->open = false;
    return REWRITE_DONE;
  }
  node* n = opened(*file);
  if (fail >= 0 || !n || n->bytes.size() == size) return REWRITE_DONE;
  *reason = changed_while_written(target);
  return REWRITE_FAILED;
}

void close_in_place(target_file* file) {
  std::lock_guard<std::mutex> lock(mutex);
  file->open = false;
}

copy_status write_copy(const target_file& file, const std::string& saved,
                       const char* data, size_t size) {
  int fail = enter("write_copy", file.path);
  std::lock_guard<std::mutex> lock(mutex);
  if (nodes.count(saved)) return COPY_NAME_TAKEN;
  auto folder = nodes.find(parent_of(saved));
  if (fail >= 0 || (folder != nodes.end() && folder->second.no_new_files))
    return COPY_FAILED;
  node copy = {false, std::string(data, size), next_number++, clock_ticks++, "",
               false};
  copy.mode = file.mode & 0666;
  nodes[saved] = copy;
  return COPY_KEPT;
}

// The real sequence over the steps above.
rewrite_status rewrite_file(const std::string& path, const file_id& read_id,
                            const std::string& bytes, const char* original,
                            size_t original_size, std::string* reason) {
  // Held or not, its rewrite runs from here.
  uint64_t number = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto n = nodes.find(resolve(path));
    if (n != nodes.end()) number = n->second.number;
    if (std::count(reading_ahead.begin(), reading_ahead.end(), number))
      ++reads_during_rewrites;
    rewriting.push_back(number);
  }
  int fail = enter("rewrite", path);
  if (fail >= 0) {
    std::lock_guard<std::mutex> lock(mutex);
    rewriting.erase(std::find(rewriting.begin(), rewriting.end(), number));
    *reason = "fake failure (" + path + ")";
    return static_cast<rewrite_status>(fail);
  }
  target_file target;
  replacement_file fresh;
  rewrite_status status = rewrite_with(&target, &fresh, path, read_id, bytes,
                                       original, original_size, reason);
  std::lock_guard<std::mutex> lock(mutex);
  note("rewritten", path);
  rewriting.erase(std::find(rewriting.begin(), rewriting.end(), number));
  return status;
}

void open_output() {}

void write_output(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex);
  output += text;
}

void watch_for_stop() {}
int stop_status() { return stop; }
void run_ended() {}
void keep_stops_off_this_thread() {}
void wait_for_key() {}
