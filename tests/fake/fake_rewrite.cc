// The steps of a rewrite (rewrite_primitives.h) over the file system in
// memory (fake_state.h), as each system takes them where they differ
// (posix_rewrite.cc; win32_rewrite.cc and win32_replace.cc), and the real
// sequence over them (replace_file.cc).
#include <algorithm>

#include "fake_state.h"
#include "reasons.h"
#include "rewrite_primitives.h"

using namespace fake;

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
