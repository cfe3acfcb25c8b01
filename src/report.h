// What the user reads: every line of the run that is not the system's own
// reason for a failure, written here once.
#pragma once

#include <string>

// The first line: the folder searched.
std::string search_line(const std::string& base_dir);

// The line of each file, by what became of it.
std::string updated_line(const std::string& file_path);
std::string unchanged_line(const std::string& file_path);
std::string missing_line(const std::string& file_path);
// The line of a file whose update failed.
std::string failure_line(const std::string& file_path,
                         const std::string& reason);

// Reasons of failures that are not the system's.
extern const char* const STOPPED;        // the run stopped first
extern const char* const OUT_OF_MEMORY;  // no memory for the file
extern const char* const INTERNAL_ERROR;

// After the last file's line: the run stopped before the end.
extern const char* const RUN_CUT_SHORT;
// The summary, after a blank line.
std::string summary_line(unsigned long long found_files,
                         unsigned long long processed_count);
