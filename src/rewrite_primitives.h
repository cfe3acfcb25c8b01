// The steps of a rewrite that each system takes its own way, under the
// sequence that replace_file.cc writes once for all of them. Defined in
// posix_rewrite.cc and in win32_rewrite.cc with win32_replace.cc.
#pragma once

#include <cstddef>
#include <string>

#include "platform.h"

// The file read, open for writing: its descriptor or handle, with what a
// new file or a copy of its bytes takes of it.
struct target_file;
// The new file beside it: its descriptor or handle, its folder and name.
struct replacement_file;

// An error of the system, as the system numbers it.
typedef unsigned long system_error;

// The error of the step that failed last on this thread.
system_error last_error();
// Its text, as the system tells it.
std::string error_message(system_error error);
// Lack of a resource that other work of the run may hold too.
bool short_of_resource(system_error error);
// Another program holds the file (refusals that were waited out).
bool held_by_another(system_error error);

// The whole rewrite (replace_file.cc), over the system's own two objects,
// which rewrite_file makes where their types are whole.
rewrite_status rewrite_with(target_file* target, replacement_file* fresh,
                            const std::string& path, const file_id& read_id,
                            const std::string& bytes, const char* original,
                            size_t original_size, std::string* reason);

// Opens the file that `path` leads to, links followed, for writing without
// truncating (a read-only file fails), and checks that it is a regular
// file. `*target_path` is its path, for the steps and texts that follow.
rewrite_status open_target(const std::string& path, const file_id& read_id,
                           target_file* target, std::string* target_path,
                           std::string* reason);

// A rename would split a file with several hard links.
bool several_names(const target_file& target);

// A step that failed for an error of the system: what failed (reasons.h),
// the error, and the path that the reason names.
struct step_failure {
  const char* what;
  system_error error;
  std::string path;
};

enum new_status { NEW_MADE, NEW_NOT_ALLOWED, NEW_FAILED };
// Creates the new file beside the target, with what it keeps of the old
// one. NEW_NOT_ALLOWED when the file is to be written in place instead;
// NEW_FAILED as `*failure` tells.
new_status create_replacement(target_file* target,
                              const std::string& target_path,
                              replacement_file* fresh, step_failure* failure);

inline new_status not_made(const char* what, system_error error,
                           const std::string& path, step_failure* failure) {
  *failure = step_failure{what, error, path};
  return NEW_FAILED;
}

// Its path, as the texts name it.
const std::string& replacement_path(const replacement_file& fresh);

// Writes `bytes` to the new file and flushes them to the disk; false with
// the error of the step that failed.
bool write_replacement(replacement_file* fresh, const std::string& bytes);

// Gives the new file the target's name, if the name still leads to the file
// that was read: REWRITE_DONE. Otherwise `*problem` tells why the name
// fails the check, or it stays "" and the rename was refused with
// `*refused`.
rewrite_status rename_replacement(replacement_file* fresh,
                                  const target_file& target,
                                  const std::string& target_path,
                                  const file_id& read_id, system_error* refused,
                                  std::string* problem);

// Removes the new file and lets it go; false when something may be left at
// its name. Done once more, it does nothing.
bool discard_replacement(replacement_file* fresh);

// Makes the target ready to be written in place, if it is still the file
// that was read: opened again where it was closed.
rewrite_status open_in_place(target_file* target,
                             const std::string& target_path,
                             const file_id& read_id, std::string* reason);

// The whole file becomes `data`, on the disk.
bool write_whole(target_file* file, const char* data, size_t size);

// After `size` new bytes were written in place: REWRITE_DONE, unless the file
// is not what was written (then `*reason` tells why).
rewrite_status written_in_place(target_file* file, size_t size,
                                const std::string& target, std::string* reason);

// Closes the file written in place; what closing says changes nothing.
void close_in_place(target_file* file);

enum copy_status { COPY_KEPT, COPY_NAME_TAKEN, COPY_FAILED };
// Writes `data` to a new file at `saved`, beside the file written in place,
// flushed; a copy that could not be made whole is removed. COPY_NAME_TAKEN
// when something is there already: it is never overwritten.
copy_status write_copy(const target_file& file, const std::string& saved,
                       const char* data, size_t size);
