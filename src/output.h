// Standard output, written in batches (output.cc), over what the system
// layer gives of it.
#pragma once

#include <string>

// Standard output (output.cc). Lines are gathered and written out in
// batches, at the latest 100 ms after they were printed, so that a run that
// is killed loses at most that much and a console gets one write per batch.
// Call init_output once, before the first line.
void init_output();
// Prints one message line (UTF-8) followed by the output's line break.
void print_line(const std::string& line);
// Writes out every line printed so far, now.
void flush_output();
// The same at the end of the run: no line may follow.
void finish_output();

// What output.cc needs of the platform: preparing standard output, its line
// break, and writing a batch of lines (UTF-8, each ended by that line break).
// A failed write has nowhere to be reported; the run goes on.
extern const char* const OUTPUT_LINE_BREAK;
void open_output();
void write_output(const std::string& text);
