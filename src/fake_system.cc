// The file system in memory of the unit tests: the functions of platform.h,
// over a map of paths (fake_system.h).
#include "fake_system.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "output.h"
#include "reasons.h"

const char PATH_SEPARATOR = '/';
const char* const LINE_SEPARATOR = "\n";
const char* const OUTPUT_LINE_BREAK = "\n";

namespace {

struct node {
  bool folder;
  std::string bytes;
  uint64_t number;   // the file's id
  uint64_t changed;  // its time of last change
  std::string target;  // an alias: the folder it leads to
  bool link;
};

struct hook {
  std::string call, path;
  std::function<void()> action;
  int fail;  // -1: runs the action instead
};

struct handle {
  std::string path;
  uint64_t offset;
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
std::vector<hook> hooks;
std::vector<std::string> held;
std::vector<std::string> calls;
std::map<std::string, int> begun;
std::string output;
std::atomic<int> stop{0};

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

// Runs the hooks of a call; returns the failure to give, or -1.
int enter(const std::string& call, const std::string& path) {
  std::function<void()> action;
  int fail = -1;
  {
    std::unique_lock<std::mutex> lock(mutex);
    calls.push_back(call + " " + path);
    ++begun[call + " " + path];
    changed.notify_all();
    for (auto h = hooks.begin(); h != hooks.end(); ++h)
      if (h->call == call && h->path == path) {
        action = h->action;
        fail = h->fail;
        hooks.erase(h);
        break;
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
  hooks.clear();
  held.clear();
  calls.clear();
  begun.clear();
  output.clear();
  stop = 0;
}

void fake_folder(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex);
  nodes[path] = {true, "", next_number++, clock_ticks++, "", false};
}

void fake_file(const std::string& path, const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mutex);
  nodes[path] = {false, bytes, next_number++, clock_ticks++, "", false};
}

void fake_alias(const std::string& path, const std::string& target,
                bool link) {
  std::lock_guard<std::mutex> lock(mutex);
  nodes[path] = {true, "", 0, 0, target, link};
}

void fake_replace(const std::string& path, const std::string& bytes) {
  fake_file(path, bytes);
}

void fake_edit(const std::string& path, const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mutex);
  node& n = nodes[resolve(path)];
  n.bytes = bytes;
  n.changed = clock_ticks++;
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
             std::function<void()> action) {
  std::lock_guard<std::mutex> lock(mutex);
  hooks.push_back({call, path, std::move(action), -1});
}

void fake_fail(const std::string& call, const std::string& path, int status,
               std::function<void()> action) {
  std::lock_guard<std::mutex> lock(mutex);
  hooks.push_back({call, path, std::move(action), status});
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

list_status list_folder(const std::string& path,
                        bool (*wanted_file)(const char* name), file_id* id,
                        std::vector<folder_entry>* entries) {
  int fail = enter("list", path);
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
  handles[h] = {real, 0};
  *file = opened_file();
  file->handle = h;
  file->size = n->second.bytes.size();
  file->links = 1;
  if (ids_on_open) file->told_id(id_of(n->second));
  return OPEN_OK;
}

file_id identify_file(file_ref file) {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(mutex);
    path = handles[file].path;
  }
  enter("identify", path);
  std::lock_guard<std::mutex> lock(mutex);
  return id_of(nodes[path]);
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
  const std::string& bytes = nodes[h.path].bytes;
  size_t n = h.offset < bytes.size() ? bytes.size() - h.offset : 0;
  n = std::min(n, size);
  if (read_most != 0) n = std::min(n, read_most);
  if (n != 0) bytes.copy(buffer, n, static_cast<size_t>(h.offset));
  h.offset += n;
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

rewrite_status rewrite_file(const std::string& path, const file_id& read_id,
                            const std::string& bytes, const char*, size_t,
                            std::string* reason) {
  int fail = enter("rewrite", path);
  if (fail >= 0) {
    *reason = "fake failure (" + path + ")";
    return static_cast<rewrite_status>(fail);
  }
  std::lock_guard<std::mutex> lock(mutex);
  std::string real = resolve(path);
  auto n = nodes.find(real);
  bool known = ids_known;
  if (n == nodes.end() ||
      (known && !unchanged_since(id_of(n->second), read_id))) {
    *reason = changed_meanwhile(path);
    return REWRITE_FAILED;
  }
  // A new file moved into the old one's place.
  n->second = {false, bytes, next_number++, clock_ticks++, "", false};
  return REWRITE_DONE;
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
