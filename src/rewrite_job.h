// What the file update hands over for a rewrite, and the scheduler writes:
// everything that writing the new content in place of the file needs.
#pragma once

#include <string>

#include "in_flight.h"

struct rewrite_job {
  std::string path;
  file_id read_id = UNKNOWN_ID;  // the file read, with its size and time then
  found_in where = FOUND_ANYWHERE;
  std::string bytes;     // the new content
  std::string original;  // the bytes as they were read
  uint64_t links = 0;    // the file's names when it was read (0: not told)
};
