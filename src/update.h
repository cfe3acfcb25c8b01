// Updating one INI file: read, check, apply the rules, write back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform.h"
#include "rewrites.h"

// Updates the file at `file_path` and prints exactly one line about it. Never
// fails towards its caller: every failure ends in the failure line. A rewrite
// may still be in flight when it returns (see rewrites.h); the line follows
// the lines of the files before it, and finish_rewrites waits for them all.
void replace_in_file(const std::string& file_path);
// The same for a file that the walk found where `where` says.
void replace_in_file(const std::string& file_path, const found_in& where);

// The line of a file whose update failed.
std::string failure_line(const std::string& file_path,
                         const std::string& reason);

// Reasons of failures that are not the system's.
extern const char* const STOPPED;        // the run stopped first
extern const char* const OUT_OF_MEMORY;  // no memory for the file
extern const char* const INTERNAL_ERROR;

// Each CR LF pair and each lone CR becomes one LF.
std::string read_line_breaks(const char* bytes, size_t size);

// Each LF becomes `separator`.
std::string write_line_breaks(const std::string& text, const char* separator);
