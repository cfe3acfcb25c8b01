// The steps of a rewrite that each system takes its own way, under the
// sequence that replace_file.cc writes once for all of them. Defined in
// posix_rewrite.cc and win32_rewrite.cc.
#pragma once

#include <cstddef>
#include <string>

#include "platform.h"

// The file read, open for writing in place: its descriptor or handle, with
// what a copy of its bytes takes of it.
struct in_place_file;

// An error of the system, as the system numbers it.
typedef unsigned long system_error;

// The error of the step that failed last on this thread.
system_error last_error();
// Its text, as the system tells it.
std::string error_message(system_error error);

// The whole file becomes `data`, on the disk.
bool write_whole(in_place_file* file, const char* data, size_t size);

// After `size` new bytes were written in place: REWRITE_DONE, unless the file
// is not what was written (then `*reason` tells why).
rewrite_status written_in_place(in_place_file* file, size_t size,
                                const std::string& target, std::string* reason);

// Closes the file written in place; what closing says changes nothing.
void close_in_place(in_place_file* file);

enum copy_status { COPY_KEPT, COPY_NAME_TAKEN, COPY_FAILED };
// Writes `data` to a new file at `saved`, beside the file written in place,
// flushed; a copy that could not be made whole is removed. COPY_NAME_TAKEN
// when something is there already: it is never overwritten.
copy_status write_copy(const in_place_file& file, const std::string& saved,
                       const char* data, size_t size);

// Writes `bytes` over the file itself, open as `file`; puts the original
// bytes back if that fails, and keeps them beside the file if even that
// fails (replace_file.cc).
rewrite_status write_in_place(in_place_file* file, const std::string& target,
                              const std::string& bytes, const char* original,
                              size_t original_size, std::string* reason);
