// The whole run (the walk, the file update, the record of rewrites in flight
// and the scheduler) over a small tree of the file system in memory: at each
// call that a plain run makes by name and path, each thing that can happen
// there, every row held to one oracle of what the README promises. The same
// at each call of a reader ahead of the walk, whose calls are made the same
// way each time: one reader that never stops, and the walk held at its first
// listing until the reader is done.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "fake_system.h"
#include "output.h"
#include "platform.h"
#include "report.h"
#include "scheduler.h"
#include "walk.h"

namespace {

const char* const FOLDERS[] = {"/r", "/r/m", "/r/m/s", "/r/n"};

// A file of exactly one piece of the update's reading (1 MiB), without an
// old value: where a read that ends at the size it was opened with is not
// yet taken for its end.
const std::string BIG = [] {
  std::string bytes;
  while (bytes.size() < (1u << 20)) bytes += "; " + std::string(61, 'x') + "\n";
  return bytes;
}();
// What another program appends in `APPENDED`, and what the rules make of it.
const std::string APPEND = "more = 9d7d1fea\n";
const std::string APPEND_NEW = "more = ac370983\n";

// A name of the tree, in the order in which the walk finds them: a folder's
// files before its subfolders'. An alias is another name of a file named
// before or after it.
struct tree_name {
  const char* path;
  const char* old_bytes;  // nullptr: an alias
  const char* new_bytes;  // what the nine rules make of them
  const char* alias_of;
  bool link;  // the alias is a symbolic link
};

const tree_name NAMES[] = {
    // Two names of one file: written in place, found again through the
    // second name while its rewrite is in flight (held until then).
    {"/r/a.ini", "id = 9d7d1fea\n", "id = ac370983\n", nullptr, false},
    {"/r/b.ini", nullptr, nullptr, "/r/a.ini", false},
    {"/r/c.ini", "c = 1\n", "c = 1\n", nullptr, false},
    // A link to a file of a folder walked later: its rewrite is of a file
    // that may lie in any folder.
    {"/r/l.ini", nullptr, nullptr, "/r/m/x.ini", true},
    {"/r/m/x.ini", "[Model]\nid = 9d7d1fea\n", "[Model]\nid = ac370983\n",
     nullptr, false},
    {"/r/m/y.ini", "y = bb291719\r\n", "y = e9d9a8f1\n", nullptr, false},
    {"/r/m/s/z.ini", "z = 2\n", "z = 2\n", nullptr, false},
    {"/r/n/big.ini", BIG.c_str(), BIG.c_str(), nullptr, false},
    {"/r/n/v.ini", "v = 9d7d1feaf8502582\n", "v = ac370983e905a082\n", nullptr,
     false},
};
// Never found: not an ".ini".
const char* const OTHER = "/r/m/notes.txt";
// Rewrites held, so that each is surely in flight at a known call of a
// plain run: a.ini's while its second name is first opened (and, where ids
// come only when asked, its id asked for), y.ini's while the folders after
// it are listed and v.ini's rewrite begins. No other program changes a file
// while its rewrite runs unheld. The row's interference lets them all go,
// so that nothing waits for a held one.
const struct {
  const char* path;
  const char* call;  // the call that lets it go: as POSIX, as Windows
  const char* call_windows;
  const char* until;
} HOLDS[] = {
    {"/r/a.ini", "open", "identify", "/r/b.ini"},
    {"/r/m/y.ini", "rewrite", "rewrite", "/r/n/v.ini"},
};

void release_all() {
  for (const auto& h : HOLDS) fake_release(h.path);
}

bool has_old_value(const std::string& bytes) {
  for (const char* old : {"9d7d1fea", "bb291719", "f8502582"})
    if (bytes.find(old) != std::string::npos) return true;
  return false;
}

// The file that a name is a name of: its first name.
std::string file_of_name(const std::string& path) {
  for (const tree_name& n : NAMES)
    if (path == n.path && n.alias_of) return n.alias_of;
  return path;
}

bool under(const std::string& path, const std::string& folder) {
  return path.compare(0, folder.size() + 1, folder + "/") == 0;
}

// What happens at the start of a call.
enum interference {
  FAILS,        // the call fails
  FAILS_SHORT,  // for lack of a resource
  EDITED,       // another program writes the file: the same size
  EDITED_SIZE,  // another size
  APPENDED,     // a line with an old value added at its end
  REPLACED,     // another file takes the name
  REMOVED,      // the name goes (a folder with all below it)
  STOP,         // the stop
  SECOND_STOP,  // the stop, and again at the next call on its thread
  INTERFERENCES
};
const char* const INTERFERENCE_NAMES[INTERFERENCES] = {
    "fails",
    "fails short",
    "edited",
    "edited, another size",
    "appended with an old value",
    "replaced",
    "removed",
    "stop",
    "second stop"};

// The calls by name and path, and the status each fails with (-1: none).
struct call_kind {
  const char* call;
  int fails, fails_short;
  bool of_a_file;  // edited or replaced there: the file of the path
  // A reader's, ahead of the walk: made before the walk's first listing
  // (where the sweep of the readers holds the walk); it has no next call
  // after a stop, which ends it.
  bool ahead;
};
const call_kind CALLS[] = {
    {"list", LIST_FAILED, LIST_SHORT, false, false},
    {"open", OPEN_FAILED, OPEN_SHORT, true, false},
    {"identify", -1, -1, true, false},
    {"read", 0, -1, true, false},
    {"rewrite", REWRITE_FAILED, REWRITE_SHORT, true, false},
    {"list_ahead", LIST_FAILED, LIST_SHORT, false, true},
    // A read ahead fails only as a whole: it tells no status.
    {"read_ahead", 0, -1, true, true},
};

const call_kind* kind_of(const std::string& call) {
  for (const call_kind& k : CALLS)
    if (call == k.call) return &k;
  return nullptr;
}

bool applies(interference what, const call_kind& k) {
  if (what == FAILS) return k.fails >= 0;
  if (what == FAILS_SHORT) return k.fails_short >= 0;
  if (what == EDITED || what == EDITED_SIZE || what == APPENDED ||
      what == REPLACED)
    return k.of_a_file;
  if (what == SECOND_STOP) return !k.ahead;
  return true;
}

// One call of a run: its name, path, and which such call on that path.
typedef std::tuple<std::string, std::string, int> call_key;

// The walk's and the rewrites' calls of a log, or (`ahead`) the readers'.
std::vector<call_key> calls_by_name(const std::vector<std::string>& log,
                                    bool ahead) {
  std::vector<call_key> keys;
  std::map<std::string, int> seen;
  for (const std::string& entry : log) {
    std::string call = entry.substr(0, entry.find(' '));
    const call_kind* k = kind_of(call);
    if (k && k->ahead == ahead)
      keys.emplace_back(call, entry.substr(call.size() + 1), ++seen[entry]);
  }
  return keys;
}

// Where the nth `entry` is in the log; log.size() when it is not there.
size_t index_of(const std::vector<std::string>& log, const std::string& entry,
                int nth) {
  for (size_t i = 0; i < log.size(); ++i)
    if (log[i] == entry && --nth == 0) return i;
  return log.size();
}

int count_of(const std::vector<std::string>& log, const std::string& entry) {
  return static_cast<int>(std::count(log.begin(), log.end(), entry));
}

// The walk's last call for a file: its rewrite is handed over after it.
size_t last_walk_call(const std::vector<std::string>& log,
                      const std::string& path) {
  size_t last = 0;
  for (size_t i = 0; i < log.size(); ++i)
    for (const char* call : {"open ", "identify ", "read "})
      if (log[i] == call + path) last = i;
  return last;
}

// A rewrite of another file than `self` surely in flight at `at`: handed
// over before `handed` (the walk's call at `at`, or `self`'s handover), and
// ended after `at`.
bool rewrite_in_flight(const std::vector<std::string>& log, size_t at,
                       size_t handed, const std::string& self) {
  for (const tree_name& n : NAMES) {
    if (n.path == self) continue;
    std::string ended = std::string("rewritten ") + n.path;
    size_t end = log.size();
    for (size_t i = 0; i < log.size(); ++i)
      if (log[i] == ended) end = i;
    if (end != log.size() && end > at && last_walk_call(log, n.path) < handed)
      return true;
  }
  return false;
}

// The hooks of a row, gathered by call so that two on one call both run.
struct planned {
  int fail = -1;
  std::vector<std::function<void()>> actions;
};
typedef std::map<call_key, planned> plan;

struct run_out {
  std::string output;
  unsigned long long found = 0, processed = 0;
  bool whole = false, undone = false;
  std::vector<std::string> log;
  // What the run left: each name's bytes ("" when gone), each folder's names.
  std::map<std::string, std::string> left;
};

void lay_tree() {
  for (const char* folder : FOLDERS) fake_folder(folder);
  for (const tree_name& n : NAMES)
    if (!n.alias_of) fake_file(n.path, n.old_bytes);
  for (const tree_name& n : NAMES)
    if (n.alias_of) fake_file_alias(n.path, n.alias_of, n.link);
  fake_file(OTHER, "id = 9d7d1fea\n");
}

// Waits until `done`, at most 20 s (a reader that never made its call).
void wait_until(const std::atomic<bool>& done) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// The whole run over the tree, as `kind` takes its steps and tells ids. With
// `readers_first`, the readers' walk is made alone before the walk's own:
// one reader, whose steps take as long as a disk's, so that it never stops
// as on a warm cache, and the walk held at its first listing until the
// reader has begun `*readers_first`, its last call, and that call's hooks
// have run.
run_out run_tree(fake_system_kind kind, plan hooks,
                 const call_key* readers_first = nullptr) {
  fake_reset();
  fake_rewrite_as(kind);
  fake_ids(kind == FAKE_POSIX, true);
  lay_tree();
  if (readers_first) {
    fake_readers(1);
    fake_ahead_takes(100);
    static std::atomic<bool> reader_done;
    reader_done = false;
    hooks[*readers_first].actions.emplace_back([] { reader_done = true; });
    hooks[call_key("list", "/r", 1)].actions.emplace_back(
        [] { wait_until(reader_done); });
  }
  for (const auto& h : HOLDS) {
    fake_hold(h.path);
    std::string path = h.path;
    const char* call = kind == FAKE_POSIX ? h.call : h.call_windows;
    hooks[call_key(call, h.until, 1)].actions.emplace_back(
        [path] { fake_release(path); });
  }
  for (auto& h : hooks) {
    std::vector<std::function<void()>> actions = h.second.actions;
    auto all = [actions] {
      for (const auto& action : actions) action();
    };
    const std::string& call = std::get<0>(h.first);
    const std::string& path = std::get<1>(h.first);
    int nth = std::get<2>(h.first);
    if (h.second.fail >= 0)
      fake_fail(call, path, h.second.fail, all, nth);
    else
      fake_at(call, path, all, nth);
  }
  run_out out;
  out.whole = walk("/r", &out.found, &out.processed);
  release_all();  // were their calls never reached
  out.undone = finish_rewrites();
  flush_output();
  out.output = fake_output();
  out.log = fake_calls();
  for (const tree_name& n : NAMES)
    out.left[n.path] = fake_exists(n.path) ? fake_bytes(n.path) : "";
  for (const char* folder : FOLDERS)
    for (const std::string& name : fake_names(folder))
      out.left[folder] += name + "\n";
  return out;
}

// A file's line taken apart.
enum line_kind { UPDATED, UNCHANGED, MISSING, FAILED };
struct file_line {
  std::string path;
  line_kind kind;
  std::string reason;
  std::string text;
};

bool parse_lines(const std::string& output, std::vector<file_line>* lines) {
  size_t from = 0;
  while (from < output.size()) {
    size_t end = output.find('\n', from);
    if (end == std::string::npos) return false;
    std::string text = output.substr(from, end - from);
    from = end + 1;
    bool known = false;
    for (const tree_name& n : NAMES) {
      std::string failed = failure_line(n.path, "");
      file_line line = {n.path, UPDATED, "", text};
      if (text == updated_line(n.path))
        line.kind = UPDATED;
      else if (text == unchanged_line(n.path))
        line.kind = UNCHANGED;
      else if (text == missing_line(n.path))
        line.kind = MISSING;
      else if (text.compare(0, failed.size(), failed) == 0)
        line = {n.path, FAILED, text.substr(failed.size()), text};
      else
        continue;
      lines->push_back(line);
      known = true;
      break;
    }
    if (!known) return false;
  }
  return true;
}

// The tree as the oracle sees it: which file each name leads to, and the
// bytes of each file.
struct model {
  std::map<std::string, int> file;          // 0: not there
  std::map<std::string, std::string> link;  // a symbolic link's target
  std::map<int, std::string> bytes;
  std::map<int, std::string> rewritten;  // what its rewrite writes
  int files = 0;

  int at(const std::string& name) const {
    auto l = link.find(name);
    if (l != link.end()) return at(l->second);
    auto f = file.find(name);
    return f == file.end() ? 0 : f->second;
  }
  void made(const std::string& name, const std::string& content,
            const std::string& after_rewrite) {
    file[name] = ++files;
    bytes[files] = content;
    rewritten[files] = after_rewrite;
  }
};

model tree_model() {
  model m;
  for (const tree_name& n : NAMES)
    if (!n.alias_of) m.made(n.path, n.old_bytes, n.new_bytes);
  for (const tree_name& n : NAMES)
    if (n.alias_of && n.link)
      m.link[n.path] = n.alias_of;
    else if (n.alias_of)
      m.file[n.path] = m.file[n.alias_of];
  m.made(OTHER, "id = 9d7d1fea\n", "");
  return m;
}

struct row {
  fake_system_kind kind;
  call_key at;
  interference what;
};

// What another program writes at the row's call, "" when it writes nothing,
// and where in the log the row's hook ran (a held rewrite's runs after its
// entry, once let go).
std::string theirs_written;
size_t hook_ran = 0;

std::function<void()> change(interference what, const std::string& path) {
  switch (what) {
    case EDITED:
      return [path] {
        std::string bytes(fake_bytes(path).size() - 1, 'e');
        theirs_written = bytes + "\n";
        fake_edit(path, theirs_written);
      };
    case EDITED_SIZE:
      return [path] {
        theirs_written = "edited = 1\n";
        if (fake_bytes(path).size() == theirs_written.size())
          theirs_written = "edited = 12\n";
        fake_edit(path, theirs_written);
      };
    case APPENDED:
      return [path] {
        theirs_written = fake_bytes(path) + APPEND;
        fake_edit(path, theirs_written);
      };
    case REPLACED:
      return [path] {
        theirs_written = "replaced = 1\n";
        fake_replace(path, theirs_written);
      };
    case REMOVED:
      return [path] { fake_remove(path); };
    case STOP:
    case SECOND_STOP:
      return [] { fake_stop(130); };
    default:
      return [] {};
  }
}

void apply(model* m, const row& r, const std::string& theirs) {
  const std::string& path = std::get<1>(r.at);
  if (r.what == EDITED || r.what == EDITED_SIZE) {
    if (int f = m->at(path)) m->bytes[f] = theirs;
  } else if (r.what == APPENDED) {
    if (int f = m->at(path)) {
      const std::string& before = m->bytes[f];
      m->rewritten[f] =
          (has_old_value(before) ? m->rewritten[f] : before) + APPEND_NEW;
      m->bytes[f] = theirs;
    }
  } else if (r.what == REPLACED) {
    m->link.erase(path);
    m->made(path, theirs, theirs);
  } else if (r.what == REMOVED) {
    for (auto& f : m->file)
      if (f.first == path || under(f.first, path)) f.second = 0;
    m->link.erase(path);
  }
}

std::string line_of(const std::vector<file_line>& lines,
                    const std::string& path) {
  for (const file_line& l : lines)
    if (l.path == path) return l.text;
  return "";
}

// What the README promises of the run `got` that met the row's
// interference, against the `plain` run of the same tree; "" when every
// promise holds.
std::string broken_promise(const row& r, const run_out& plain,
                           const run_out& got, const std::string& theirs,
                           size_t ran) {
  const std::vector<std::string>& log = got.log;
  const std::string& call = std::get<0>(r.at);
  const std::string& path = std::get<1>(r.at);
  const int nth = std::get<2>(r.at);
  const size_t at = index_of(log, call + " " + path, nth);
  if (at == log.size()) return "the call was not reached";
  const bool stop = r.what == STOP || r.what == SECOND_STOP;
  const size_t stopped_at = stop ? ran : log.size();
  // A reader's call comes before the walk's first listing: what another
  // program changes there, it changed before the walk began; and a reader's
  // failure changes nothing, the readers being only a warmer of the cache.
  const bool ahead = kind_of(call)->ahead;
  const bool failed_call = r.what == FAILS || r.what == FAILS_SHORT;
  const bool fails = failed_call && !ahead;
  const bool changes = r.what == EDITED || r.what == EDITED_SIZE ||
                       r.what == APPENDED || r.what == REPLACED ||
                       r.what == REMOVED;
  const bool retried = count_of(log, call + " " + path) > nth;
  const std::string fake_reason = "fake failure (" + path + ")";

  std::vector<file_line> lines, plain_lines;
  if (!parse_lines(got.output, &lines)) return "a line of no file";
  if (!parse_lines(plain.output, &plain_lines)) return "a plain run's line";

  // A folder that cannot be listed is passed over, with all below it.
  std::string dropped;
  if (call == "list") {
    if (r.what == FAILS || r.what == REMOVED) {
      if (retried) return "a listing that failed was made again";
      dropped = path;
    }
    if (r.what == FAILS_SHORT && !retried) {
      if (rewrite_in_flight(log, at, at, ""))
        return "a listing short of a resource while a rewrite was in flight "
               "was not made again";
      dropped = path;
    }
  }
  // A name gone before the walk began is never found.
  if (ahead && r.what == REMOVED) dropped = path;
  std::vector<std::string> order;
  for (const tree_name& n : NAMES)
    if (dropped.empty() || (n.path != dropped && !under(n.path, dropped)))
      order.emplace_back(n.path);

  // One line per file found, in the order of the files.
  if (lines.size() > order.size()) return "more lines than files";
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].path != order[i])
      return "a line out of the order of the files: " + lines[i].text;
  if (got.found != lines.size() || got.processed != lines.size())
    return "files found or processed miscounted";
  bool any_stopped = false;
  for (const file_line& l : lines)
    if (l.kind == FAILED && l.reason == STOPPED) any_stopped = true;
  if (got.undone != any_stopped)
    return "finish_rewrites() does not tell the files left undone";
  if (!stop) {
    if (any_stopped) return "a file left undone with no stop";
    if (lines.size() != order.size()) return "a file found has no line";
    if (!got.whole) return "the walk ended early with no stop";
  } else {
    // The walk stops between two files: after a stop on its own thread, no
    // file is begun; after one on a worker's, at most the one in hand.
    int late = 0;
    for (const file_line& l : lines) {
      if (index_of(log, "open " + l.path, 1) < stopped_at) continue;
      ++late;
      if (count_of(log, "rewrite " + l.path) != 0)
        return "a rewrite begun after the stop: " + l.path;
    }
    if (late > (call == "rewrite" ? 1 : 0)) return "files begun after the stop";
    if (lines.size() < order.size() && got.whole)
      return "the walk did not tell that it stopped";
    for (const file_line& l : lines) {
      bool undone = l.kind == FAILED && l.reason == STOPPED;
      if (undone && count_of(log, "rewrite " + l.path) != 0)
        return "a file written and told as left undone: " + l.path;
      if (!undone && l.text != line_of(plain_lines, l.path))
        return "a stop changed another line: " + l.text;
    }
  }

  // The files' bytes, through the log: what each read saw, each write (a
  // rewrite's only) and the other program's change, in their order.
  model m = tree_model();
  std::map<std::string, int> opened;
  std::map<std::string, std::string> seen;
  std::map<std::string, size_t> last_open;
  int writes = 0;
  for (size_t i = 0; i < log.size(); ++i) {
    if (i == at && changes) apply(&m, r, theirs);
    std::string what = log[i].substr(0, log[i].find(' '));
    std::string name = log[i].substr(what.size() + 1);
    if (what == "open") {
      opened[name] = m.at(name);
      last_open[name] = i;
    } else if (what == "read") {
      seen[name] = m.bytes[opened[name]];
    } else if (what == "put") {
      ++writes;
      int f = m.at(name);
      if (f == 0) return "a write to a file not there: " + name;
      if (!has_old_value(m.bytes[f]))
        return "a rewrite over bytes without an old value (another "
               "program's edit lost, or a file written twice): " +
               name;
      m.bytes[f] = m.rewritten[f];
    }
  }
  std::vector<std::string> all = {OTHER};
  for (const tree_name& n : NAMES) all.emplace_back(n.path);
  for (const std::string& name : all) {
    int f = m.at(name);
    if (fake_exists(name) != (f != 0))
      return f ? "a file gone that nobody removed: " + name
               : "a file removed meanwhile is back: " + name;
    if (f && fake_bytes(name) != m.bytes[f])
      return "a file holds bytes that neither it, its rewrite nor another "
             "program had: " +
             name + ": " + fake_bytes(name);
  }
  for (const char* folder : FOLDERS)
    for (const std::string& name : fake_names(folder)) {
      std::string child = std::string(folder) + "/" + name;
      bool known = false;
      for (const std::string& a : all) known = known || a == child;
      for (const char* f : FOLDERS) known = known || child == f;
      if (!known) return "something left beside the files: " + child;
    }

  // Each line true to its file.
  int updated = 0;
  for (const file_line& l : lines) {
    const std::string& n = l.path;
    const std::string file = file_of_name(n);
    bool touched = stop || (call != "list" && !(ahead && failed_call) &&
                            (file == file_of_name(path) || under(file, path)));
    if (!touched && l.text != line_of(plain_lines, n))
      return "a line of a file that nothing touched changed: " + l.text;
    bool read_old = seen.count(n) && has_old_value(seen[n]);
    switch (l.kind) {
      case MISSING:
        if (opened[n] != 0) return "missing, but it was there: " + n;
        break;
      case UNCHANGED:
        if (!seen.count(n) || read_old)
          return "unchanged, but it was read with an old value: " + n;
        break;
      case UPDATED:
        ++updated;
        if (!read_old) return "updated, but read without an old value: " + n;
        if (count_of(log, "rewrite " + n) == 0)
          return "updated with no rewrite: " + n;
        break;
      case FAILED:
        if (l.reason == STOPPED) break;  // held to the stop above
        // Its own call failed, or another program changed it after it was
        // opened: its rewrite found it changed, or gone.
        if (!(n == path && fails && l.reason == fake_reason) &&
            !(changes && file_of_name(n) == file_of_name(path) &&
              at > last_open[n]))
          return "a failure with no cause: " + l.text;
        break;
    }
  }
  if (updated != writes) return "a write to a file whose line does not say so";
  if (ahead && failed_call) {
    if (got.output != plain.output)
      return "a reader's failure changed what the run printed";
    if (got.left != plain.left)
      return "a reader's failure changed what the run left";
  }

  // A failed call: tried again where the rewrites in flight may have held
  // what it lacked, and then the file's line is a plain run's.
  if (fails && call != "list") {
    const std::string mine = line_of(lines, path);
    const std::string failed = failure_line(path, fake_reason);
    bool may_retry =
        call == "open" || (call == "rewrite" && r.what == FAILS_SHORT);
    if (!may_retry && retried) return "a failure of its own tried again";
    if (may_retry && !retried &&
        rewrite_in_flight(
            log, at, call == "rewrite" ? last_walk_call(log, path) : at, path))
      return "not tried again after the rewrites in flight";
    if (retried && mine != line_of(plain_lines, path))
      return "tried again, but not the line of a plain run: " + mine;
    if (!retried && mine != failed) return "a failed call's line: " + mine;
  }
  return "";
}

std::string key_text(const call_key& k) {
  return std::get<0>(k) + " " + std::get<1>(k) + " #" +
         std::to_string(std::get<2>(k));
}

// The call that surely comes after the k-th on its thread, if any: the
// walk's next call, or the first step of a rewrite.
call_key next_on_its_thread(const std::vector<call_key>& keys, size_t k) {
  const std::string& call = std::get<0>(keys[k]);
  if (call == "rewrite")
    return {"open_target", file_of_name(std::get<1>(keys[k])),
            std::get<2>(keys[k])};
  for (size_t next = k + 1; next < keys.size(); ++next)
    if (std::get<0>(keys[next]) != "rewrite") return keys[next];
  return {"none", "", 1};
}

// The hooks of the row at the k-th call: the interference, with all held
// rewrites let go.
plan row_plan(const std::vector<call_key>& keys, size_t k, interference what) {
  const call_kind& ck = *kind_of(std::get<0>(keys[k]));
  plan hooks;
  planned& here = hooks[keys[k]];
  here.actions.emplace_back([] { hook_ran = fake_calls().size(); });
  if (what == FAILS) here.fail = ck.fails;
  if (what == FAILS_SHORT) here.fail = ck.fails_short;
  here.actions.emplace_back(change(what, std::get<1>(keys[k])));
  here.actions.emplace_back(release_all);
  if (what == SECOND_STOP)
    hooks[next_on_its_thread(keys, k)].actions.emplace_back(
        [] { fake_stop(130); });
  return hooks;
}

// Each row of a sweep: every interference that applies at each call of
// `keys`, checked by `check(k, what)` with what another program wrote
// and the moment of the hook cleared.
template <typename check_row>
void for_each_row(const char* system, const std::vector<call_key>& keys,
                  check_row check) {
  for (size_t k = 0; k < keys.size(); ++k) {
    const call_kind& ck = *kind_of(std::get<0>(keys[k]));
    for (int i = 0; i < INTERFERENCES; ++i) {
      const interference what = static_cast<interference>(i);
      if (!applies(what, ck)) continue;
      SCOPED_TRACE(std::string(system) + ", " + key_text(keys[k]) + ": " +
                   INTERFERENCE_NAMES[i]);
      theirs_written.clear();
      hook_ran = 0;
      check(k, what);
    }
  }
}

TEST(RunSweep, EveryInterferenceAtEveryCall) {
  for (fake_system_kind kind : {FAKE_POSIX, FAKE_WINDOWS}) {
    const char* system = kind == FAKE_POSIX ? "POSIX" : "Windows";
    const run_out plain = run_tree(kind, plan());
    const std::vector<call_key> keys = calls_by_name(plain.log, false);
    {
      // The plain run finds every file in order, and makes the same calls
      // each time: every row's call is one that it makes.
      SCOPED_TRACE(std::string(system) + ", plain run");
      std::vector<file_line> lines;
      ASSERT_TRUE(parse_lines(plain.output, &lines)) << plain.output;
      ASSERT_EQ(lines.size(), sizeof NAMES / sizeof NAMES[0]);
      row none = {kind, keys.front(), INTERFERENCES};
      EXPECT_EQ(broken_promise(none, plain, plain, "", 0), "");
      std::vector<call_key> again =
          calls_by_name(run_tree(kind, plan()).log, false);
      std::sort(again.begin(), again.end());
      std::vector<call_key> sorted = keys;
      std::sort(sorted.begin(), sorted.end());
      ASSERT_EQ(again, sorted);
    }
    for_each_row(system, keys, [&](size_t k, interference what) {
      const row r = {kind, keys[k], what};
      const run_out got = run_tree(kind, row_plan(keys, k, what));
      EXPECT_EQ(broken_promise(r, plain, got, theirs_written, hook_ran), "")
          << got.output;
    });
  }
  fake_reset();
}

// The reader's calls in a row: a plain run's, but none below a folder that
// it could not list, and none after a stop, which ends it.
std::vector<call_key> reader_calls_in(const std::vector<call_key>& plain,
                                      const row& r) {
  const std::string& path = std::get<1>(r.at);
  const bool unlisted =
      std::get<0>(r.at) == "list_ahead" &&
      (r.what == FAILS || r.what == FAILS_SHORT || r.what == REMOVED);
  std::vector<call_key> calls;
  for (const call_key& k : plain) {
    if (unlisted && under(std::get<1>(k), path)) continue;
    calls.push_back(k);
    if ((r.what == STOP || r.what == SECOND_STOP) && k == r.at) break;
  }
  return calls;
}

TEST(RunSweep, EveryInterferenceAtEveryCallOfTheReaders) {
  // The tree's last name is a file of its own: the reader's last call is
  // its read ahead.
  const size_t last_name = sizeof NAMES / sizeof NAMES[0] - 1;
  ASSERT_EQ(NAMES[last_name].alias_of, nullptr);
  const call_key last_read("read_ahead", NAMES[last_name].path, 1);
  for (fake_system_kind kind : {FAKE_POSIX, FAKE_WINDOWS}) {
    const char* system = kind == FAKE_POSIX ? "POSIX" : "Windows";
    const run_out plain = run_tree(kind, plan(), &last_read);
    const std::vector<call_key> keys = calls_by_name(plain.log, true);
    {
      // The plain run keeps every promise and prints what a run whose
      // readers went as they would prints; it makes the same calls each
      // time, the reader's in the same order, ending with the one waited for.
      SCOPED_TRACE(std::string(system) + ", plain run");
      ASSERT_FALSE(keys.empty());
      EXPECT_EQ(keys.back(), last_read);
      row none = {kind, keys.front(), INTERFERENCES};
      EXPECT_EQ(broken_promise(none, plain, plain, "", 0), "");
      const run_out free = run_tree(kind, plan());
      EXPECT_EQ(free.output, plain.output);
      EXPECT_EQ(free.left, plain.left);
      const run_out again = run_tree(kind, plan(), &last_read);
      EXPECT_EQ(calls_by_name(again.log, true), keys);
      std::vector<call_key> walk_calls = calls_by_name(plain.log, false);
      std::vector<call_key> walk_again = calls_by_name(again.log, false);
      std::sort(walk_calls.begin(), walk_calls.end());
      std::sort(walk_again.begin(), walk_again.end());
      ASSERT_EQ(walk_again, walk_calls);
    }
    for_each_row(system, keys, [&](size_t k, interference what) {
      const row r = {kind, keys[k], what};
      const std::vector<call_key> readers = reader_calls_in(keys, r);
      const run_out got =
          run_tree(kind, row_plan(keys, k, what), &readers.back());
      EXPECT_EQ(calls_by_name(got.log, true), readers);
      EXPECT_EQ(broken_promise(r, plain, got, theirs_written, hook_ran), "")
          << got.output;
    });
  }
  fake_reset();
}

}  // namespace
