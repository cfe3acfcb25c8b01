// The part of a rewrite that is the same on every system: a file written in
// place is either whole with its new bytes, or has its old ones back, or its
// old ones are kept beside it and the reason says where.
#include "reasons.h"
#include "rewrite_primitives.h"

namespace {

// Keeps a copy of the original bytes beside `target`, never over an earlier
// one; returns its path, or "" when none could be made whole.
std::string save_copy(const in_place_file& file, const std::string& target,
                      const char* data, size_t size) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string saved = saved_original_path(target, attempt);
    copy_status copy = write_copy(file, saved, data, size);
    if (copy == COPY_NAME_TAKEN) continue;
    return copy == COPY_KEPT ? saved : "";
  }
  return "";
}

}  // namespace

rewrite_status write_in_place(in_place_file* file, const std::string& target,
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
