// The rewrite, written once over the steps that each system takes its own
// way (rewrite_primitives.h): a new file beside the old one, written,
// flushed, checked to still replace the file read and renamed over it; or
// the old one written in place, its bytes put back if that fails, and kept
// beside it if even that fails.
#include "reasons.h"
#include "rewrite_primitives.h"

namespace {

// Sets the reason of a failure of the system; returns what became of the
// rewrite: a lack of a resource may pass.
rewrite_status failed(const char* what, system_error error,
                      const std::string& path, std::string* reason) {
  *reason = failure_reason(what, error_message(error), path);
  return short_of_resource(error) ? REWRITE_SHORT : REWRITE_FAILED;
}

// The new file: discarded when the guard goes, unless it was committed
// (given the target's name) or discarded already.
struct new_file_guard {
  replacement_file* file;
  bool done;
  ~new_file_guard() {
    if (!done) discard_replacement(file);
  }
  bool discard() {
    done = true;
    return discard_replacement(file);
  }
};

// Writes `bytes` to the new file made beside the target and renames it over
// the target, if the name still leads to the file that was read.
rewrite_status put_replacement(new_file_guard* fresh, const target_file& target,
                               const std::string& target_path,
                               const file_id& read_id, const std::string& bytes,
                               std::string* reason) {
  // Until the rename, the old file is untouched: a lack of a resource lets
  // the rewrite be tried again.
  if (!write_replacement(fresh->file, bytes))
    return failed(WRITE_FAILED, last_error(), replacement_path(*fresh->file),
                  reason);
  std::string problem;
  system_error refused = 0;
  rewrite_status status = rename_replacement(fresh->file, target, target_path,
                                             read_id, &refused, &problem);
  if (status == REWRITE_DONE) {
    fresh->done = true;
    return REWRITE_DONE;
  }
  if (problem.empty())
    status =
        failed(held_by_another(refused) ? CANNOT_REPLACE_HELD : CANNOT_REPLACE,
               refused, target_path, reason);
  else
    *reason = problem;
  if (!fresh->discard())
    *reason += temporary_left(replacement_path(*fresh->file));
  return status;
}

// Keeps a copy of the original bytes beside `target`, never over an earlier
// one; returns its path, or "" when none could be made whole.
std::string save_copy(const target_file& file, const std::string& target,
                      const char* data, size_t size) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string saved = saved_original_path(target, attempt);
    copy_status copy = write_copy(file, saved, data, size);
    if (copy == COPY_NAME_TAKEN) continue;
    return copy == COPY_KEPT ? saved : "";
  }
  return "";
}

// Writes `bytes` over the file itself; puts the original bytes back if that
// fails, and keeps them beside the file if even that fails.
rewrite_status write_in_place(target_file* file, const std::string& target,
                              const std::string& bytes, const char* original,
                              size_t original_size, std::string* reason) {
  if (write_whole(file, bytes.data(), bytes.size()))
    return written_in_place(file, bytes.size(), target, reason);
  // The old bytes go back first: making the message can fail for memory.
  system_error error = last_error();
  bool restored = write_whole(file, original, original_size);
  close_in_place(file);
  *reason = failure_reason(WRITE_FAILED, error_message(error), target);
  if (restored) return REWRITE_FAILED;
  *reason = restore_failed_reason(
      *reason, save_copy(*file, target, original, original_size));
  return REWRITE_FAILED;
}

}  // namespace

rewrite_status rewrite_with(target_file* target, replacement_file* fresh,
                            const std::string& path, const file_id& read_id,
                            const std::string& bytes, const char* original,
                            size_t original_size, std::string* reason) {
  std::string target_path;
  rewrite_status opened =
      open_target(path, read_id, target, &target_path, reason);
  if (opened != REWRITE_DONE) return opened;
  // A rename would split a file with several hard links.
  if (!several_names(*target)) {
    new_file_guard guard = {fresh, false};
    step_failure failure = {nullptr, 0, std::string()};
    new_status made = create_replacement(target, target_path, fresh, &failure);
    if (made == NEW_MADE)
      return put_replacement(&guard, *target, target_path, read_id, bytes,
                             reason);
    if (made == NEW_FAILED)
      return failed(failure.what, failure.error, failure.path, reason);
  }
  // Several names, or no new file allowed: the file itself is written.
  rewrite_status ready = open_in_place(target, target_path, read_id, reason);
  if (ready != REWRITE_DONE) return ready;
  return write_in_place(target, target_path, bytes, original, original_size,
                        reason);
}
