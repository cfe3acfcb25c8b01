// Readers ahead of the walk (read_ahead.cc). On a disk that nothing has read
// since the machine started, each folder and each file is a trip to the
// disk, and the walk makes them one at a time: a few threads go ahead of it
// in its own order (depth first, a folder's files before its subfolders),
// listing the next folders and reading the next ".ini" files within a window
// bounded in entries and bytes, so that the walk finds them in the system's
// cache. They hand nothing over: the walk's own listings and reads are the
// only truth, so that what it prints and writes is as without them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform.h"

// A folder that the walk is to take, as on its stack.
struct walk_folder {
  std::string path;
  size_t depth;
  file_id id;  // as its parent's listing told it; all zero when not told
};

// Starts the readers on the tree at `base_dir`, whose files are those that
// `wanted_file` accepts: one at first, more while their steps read from a
// disk (none where no thread can be started).
void start_read_ahead(const std::string& base_dir,
                      bool (*wanted_file)(const char* name));

// The walk begins its `entry`-th entry (from 1): each folder taken from its
// stack and each file of a listing counts one, as the readers count them.
// True when the readers, which stop while everything they read comes from
// the cache, are to go on again (the walk waited for its last entry): the
// walk then tells where it is, with read_ahead_from, when it next takes a
// folder.
bool walk_reached(uint64_t entry);

// The walk took `folder` as its entry `entry`, with `stack` left to take
// and `ancestors` the folders on its way down (of which `folder.depth`
// still are): the readers go on from there.
void read_ahead_from(uint64_t entry, const walk_folder& folder,
                     const std::vector<walk_folder>& stack,
                     const std::vector<file_id>& ancestors);

// Ends the readers and waits for them: each ends once its call in hand
// returns.
void end_read_ahead();
