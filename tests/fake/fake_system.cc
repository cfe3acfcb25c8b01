// The file system in memory of the unit tests: the tree, its open files and
// the tests' controls (fake_system.h); its calls are in fake_platform.cc
// and fake_rewrite.cc.
#include "fake_system.h"

#include <algorithm>

#include "fake_state.h"

namespace fake {

// Their meanings are in fake_state.h.
std::mutex mutex;
std::condition_variable changed;
std::map<std::string, node> nodes;
std::map<intptr_t, handle> handles;
intptr_t next_handle = 3;
// This counter, `next_handle` and `clock_ticks` are not restarted by fake_reset, so a file made
// after a reset never gets the number or time of an earlier one. Starting at 1 keeps 0 free for
// aliases, which have no number of their own.
uint64_t next_number = 1;
uint64_t clock_ticks = 1;
size_t read_most = 0;
bool ids_on_open = true, ids_known = true;
size_t at_once = 16;
size_t readers = 4;
int ahead_takes_us = 0;
int ahead_costs_us = 0;
std::vector<uint64_t> rewriting, reading_ahead;
int reads_during_rewrites = 0;
std::vector<hook> hooks;
std::vector<std::string> held;
std::vector<std::string> calls;
std::map<std::string, int> begun;
std::map<std::string, size_t> most_read_at;
std::string output;
std::atomic<int> stop{0};
fake_system_kind rewrite_kind = FAKE_POSIX;
unsigned temporaries = 0;

namespace {

// A hard alias holds no bytes, number or mode: those stay in the node that `target` names, the one
// place where the file is kept.
bool is_hard_alias(const node& n) {
  return !n.folder && !n.target.empty() && !n.link;
}

}  // namespace

// "/d/a.ini" gives "/d" and "/d" gives "". A path with no slash is returned whole, as its own
// parent.
std::string parent_of(const std::string& path) {
  return path.substr(0, path.rfind('/'));
}

// The path with every alias on the way followed. Called with the lock held.
std::string resolve(const std::string& path) {
  std::string done;
  size_t from = 0;
  // Each piece keeps its leading slash, since `from` stops on it. With "/l" an alias of "/d",
  // "/l/a" goes "/l", "/d", "/d/a". An alias's target is taken as it stands and not followed
  // further, so a target must itself be a resolved path, and a circle of aliases cannot loop here.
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

// The size comes from the bytes themselves, so an edit that keeps the time still shows when the
// length differs; one of equal length with the time kept gives the same id.
file_id id_of(const node& n) {
  if (!ids_known) return UNKNOWN_ID;
  return {1, {n.number, 0}, n.bytes.size(), n.changed};
}

// The file that an open handle reads. Called with the lock held.
node& file_of(handle& h) {
  // The search goes by number, not by `name`, so a handle follows its file through renames.
  // Aliases are passed over because they hold no bytes.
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
  // A copy, because the erase below destroys the node and its contents are still to be given to an
  // heir or to the open handles.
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
  // The first hard alias in path order becomes the file, number included, so open handles still
  // find it; the others are pointed at it. With "/a" also named "/b" and "/c", forgetting "/a"
  // leaves the file at "/b" with 2 links and "/c" leading to "/b".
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
  // No name is left, so each handle open on the file gets its own copy of the node to read from.
  for (auto& h : handles)
    if (!h.second.orphaned && h.second.number == gone.number) {
      h.second.orphaned = true;
      h.second.orphan = gone;
    }
}
// Runs the hooks of a call; returns the failure to give, or -1.
// A positional read tells the bytes that it asks for, `from` and `size`: a
// hook that names a byte (fake_at_byte) takes the first read of that byte.
int enter(const std::string& call, const std::string& path, uint64_t from,
          size_t size) {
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
      // Subtracting, rather than adding `from` and `size`, cannot overflow. A read of 50 bytes
      // from 100 reaches byte 149 but not 150, and a read of size 0 reaches none.
      if (h->byte != NO_BYTE && (h->byte < from || h->byte - from >= size))
        continue;
      // Every matching hook counts this call, even after one was taken. Hooks for the first and
      // second call, set together, thus fire on the first and second: the first call also lowers
      // the other's skip from 1 to 0.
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
    // The wait gives up the mutex, so fake_release can get in. The hook was chosen before it, but
    // its action runs only once the path is released.
    if (call == "rewrite")
      changed.wait(lock, [&path] {
        return std::find(held.begin(), held.end(), path) == held.end();
      });
  }
  // The lock is gone by now: an action may call the fake_ functions, which take the same
  // non-recursive mutex.
  if (action) action();
  return fail;
}

}  // namespace fake

using namespace fake;

void fake_reset() {
  std::lock_guard<std::mutex> lock(mutex);
  nodes.clear();
  handles.clear();
  read_most = 0;
  ids_on_open = ids_known = true;
  at_once = 16;
  readers = 4;
  ahead_takes_us = 0;
  ahead_costs_us = 0;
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
  // The old file must be let go first, so that its open handles and other names keep it; the new
  // one then gets a fresh number.
  forget(path);
  nodes[path] = {false, bytes, next_number++, clock_ticks++, "", false};
}

void fake_file_alias(const std::string& path, const std::string& target,
                     bool link) {
  std::lock_guard<std::mutex> lock(mutex);
  nodes[path] = {false, "", 0, 0, target, link};
  // `target` must already exist under that very name: an unknown one would be created here as an
  // empty file.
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
  // No entry has this exact name, so the path may run through a folder alias. An alias named
  // directly is found above, and then it goes itself, not what it leads to.
  if (at == nodes.end()) {
    forget(resolve(path));
    return;
  }
  if (at->second.folder && at->second.target.empty()) {
    // The closing slash keeps siblings out: removing "/d" takes "/d/a" but leaves "/d2".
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
  // The map's order gives the sorting. The size test drops a name without a slash, which is its
  // own parent and would put the substr below past its end.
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
  // Opening and renaming draw on the same count, and only as Windows. An open outlasts 8 refusals,
  // a rename 7, as its eighth try must succeed. A hold set before the rewrite is spent by the open
  // first, so one meant for the rename has to be set from a hook on a later step.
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
  // Any status from 0 up counts as a failure, since enter returns -1 for none.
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
  // Removes every entry of the path, so one release undoes several holds.
  held.erase(std::remove(held.begin(), held.end(), path), held.end());
  // Rewrites on hold and fake_wait_for share this condition, so all are woken and each tests its
  // own case.
  changed.notify_all();
}

void fake_wait_for(const std::string& call, const std::string& path,
                   int count) {
  std::unique_lock<std::mutex> lock(mutex);
  std::string key = call + " " + path;
  // Counts from the last reset, not from this call: it returns at once if enough have begun, and
  // blocks for good if they never do.
  changed.wait(lock, [&] { return begun[key] >= count; });
}

std::vector<std::string> fake_calls() {
  std::lock_guard<std::mutex> lock(mutex);
  return calls;
}

// The path must be spelled as logged: "rewrite" has the one asked for, its steps the resolved one.
// With "/l" an alias of "/d", these are "rewrite /l/a" and "open_target /d/a".
int fake_count(const std::string& call, const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex);
  return static_cast<int>(
      std::count(calls.begin(), calls.end(), call + " " + path));
}

size_t fake_most_read_at(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex);
  return most_read_at[path];
}

// `stop` is atomic, so it needs no lock.
void fake_stop(int status) { stop = status; }

std::string fake_output() {
  std::lock_guard<std::mutex> lock(mutex);
  return output;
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

void fake_ahead_costs(int microseconds) {
  std::lock_guard<std::mutex> lock(mutex);
  ahead_costs_us = microseconds;
}
