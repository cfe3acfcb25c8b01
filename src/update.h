// Updating one INI file: read, check, apply the rules, write back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "in_flight.h"
#include "platform.h"

// Updates the file at `file_path` and prints exactly one line about it. Never
// fails towards its caller: every failure ends in the failure line. A rewrite
// may still be in flight when it returns (see scheduler.h); the line follows
// the lines of the files before it, and finish_rewrites waits for them all.
void replace_in_file(const std::string& file_path);
// The same for a file that the walk found where `where` says.
void replace_in_file(const std::string& file_path, const found_in& where);
