// The folder walk (walk.cc).
#pragma once

#include <string>

// Walks `base_dir` and every folder below it, top-down, depth first, each
// folder's files before its subfolders, and updates every ".ini" file found:
// `*found_files` counts the files found, `*processed_count` those updated.
// False when the run was to stop before the end.
bool walk(const std::string& base_dir, unsigned long long* found_files,
          unsigned long long* processed_count);

std::string join_path(const std::string& folder, const std::string& name);

// The name's last four characters are ".ini", in any letter case.
bool has_ini_ending(const char* name);
