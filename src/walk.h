// The folder walk (walk.cc).
#pragma once

#include <string>

#include "in_flight.h"

// Walks `base_dir` and every folder below it, top-down, depth first, each
// folder's files before its subfolders, and updates every ".ini" file found:
// `*found_files` counts the files found, `*processed_count` those updated.
// False when the run was to stop before the end.
bool walk(const std::string& base_dir, unsigned long long* found_files,
          unsigned long long* processed_count);

// Updates the file at `file_path` and prints exactly one line about it: the
// file update's rewrite goes to the scheduler, which prints its line once
// the file is in place, after the lines of the files before it. Never fails
// towards its caller. `where`: where the walk found it (a file reached any
// other way may lie in any folder).
// `kind`: what the listing told of it; a FIFO, a socket or a device gets its
// line without being opened.
void replace_in_file(const std::string& file_path,
                     const found_in& where = FOUND_ANYWHERE,
                     file_kind kind = KIND_REGULAR);

// The folder that holds the program at `program` (its path separator is
// `separator`); where the system tells no path, none. A root keeps its
// separator: "/", "C:\", "\\server\share\".
std::string folder_of_program(const std::string& program, char separator);

// The name's last four characters are ".ini", in any letter case.
bool has_ini_ending(const char* name);
