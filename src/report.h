// What the user reads: every line of the run that is not the system's own
// reason for a failure, written here once.
#pragma once

#include <cstddef>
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

// The lines of the files in the order of the files. A rewrite's line has its
// place from when the rewrite is handed over, and is printed once the lines
// before it are. Called with the scheduler's lock held, which keeps them in
// order.
struct line_slot;
// Prints `line` now, or after the places held before it.
void print_in_turn(const std::string& line);
// A place for a line to come. May throw std::bad_alloc.
line_slot* hold_line();
// The line of the place (none when `text` is ""), and every ready line at
// the front printed.
void fill_line(line_slot* slot, std::string text);
size_t lines_waiting();
