// What the two halves of the Windows rewrite's steps share: win32_rewrite.cc
// opens the file read and writes it in place; win32_replace.cc makes a new
// file and puts it in its place.
#pragma once

#include <string>

#include "win32_util.h"

// What a new file takes of the old one's attributes.
const DWORD KEPT_ATTRIBUTES = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                              FILE_ATTRIBUTE_ARCHIVE |
                              FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// The file that was read, open for writing, with what a rewrite keeps of it.
struct target_file {
  handle_guard file;
  file_facts facts;
};

// Our temporary file beside the target, open sharing only its deletion:
// nobody else can open it to read or write, and it never ends in ".ini".
// From its creation until it has the target's name it is marked for
// deletion, so that it goes with its handle however the program ends.
struct replacement_file {
  handle_guard file;
  std::string path;
};

// The reason given for a file that is read-only.
std::string read_only_reason(const std::string& target);

// Checks that the name `target` still leads to the file that was read,
// unchanged and not made read-only: "" if so, else the reason; its
// attributes now go to `*attributes` where they could be read. A link at the
// name is not followed, so that it never passes for the file that it leads to.
std::string check_still_read_file(const std::string& target,
                                  const file_id& read_id, DWORD* attributes);
