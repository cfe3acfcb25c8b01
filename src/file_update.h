// Updating one INI file: read it, check it, apply the rules (file_update.cc).
// What to write is handed back, not written: the walk gives it to the
// scheduler.
#pragma once

#include <string>

#include "in_flight.h"
#include "rewrite_job.h"

// What became of one file.
struct file_outcome {
  // The file is to be rewritten with `job`; its line comes when that is
  // done. Otherwise `line` is its line, already final.
  bool rewrite = false;
  rewrite_job job;
  std::string line;
  // The run is to stop and left the file as it is, with that line.
  bool undone = false;
};

// Reads the file at `file_path`, found where `where` says, once no rewrite
// of it is in flight; checks that it is UTF-8 and applies the rules. Every
// failure ends in the file's line; a lack of memory is tried once more
// after the rewrites in flight, which may have held it. Throws only when
// not even that line can be made.
file_outcome update_file(const std::string& file_path, const found_in& where);
