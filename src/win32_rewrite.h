// What the two halves of the Windows rewrite share: win32_rewrite.cc opens
// the file read and writes it in place; win32_replace.cc puts a new file in
// its place.
#pragma once

#include <string>

#include "win32_util.h"

// What a new file takes of the old one's attributes.
const DWORD KEPT_ATTRIBUTES = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                              FILE_ATTRIBUTE_ARCHIVE |
                              FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// The file that was read, open for writing, with what a rewrite keeps of it.
struct old_file {
  handle_guard file;
  BY_HANDLE_FILE_INFORMATION info;
};

// The reason given for a file that is read-only.
std::string read_only_reason(const std::string& target);

// Checks that the name `target` still leads to the file that was read,
// unchanged and not made read-only: "" if so, else the reason; its
// attributes now go to `*attributes` where they could be read. A link at the
// name is not followed, so that it never passes for the file that it leads to.
std::string check_still_read_file(const std::string& target,
                                  const file_id& read_id, DWORD* attributes);

enum put_result { PUT_DONE, PUT_FAILED, PUT_SHORT, PUT_NOT_ALLOWED };

// Writes `bytes` to a new file beside `target` and, in one atomic step,
// gives it the name of the file there, if that is still the file that was
// read: the name always leads to the old file or the new one. The old file,
// open in `old`, is closed once it is no longer needed (not for
// PUT_NOT_ALLOWED).
put_result put_in_place(old_file* old, const std::string& target,
                        const file_id& read_id, const std::string& bytes,
                        std::string* reason);
