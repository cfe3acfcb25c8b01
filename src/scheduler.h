// The scheduler of the rewrites (scheduler.cc). Flushing a new file to the
// disk takes milliseconds (far more with an antivirus or a hard disk), so
// the walk hands each rewrite to a few worker threads and goes on reading
// the next files. What a user sees stays as in a run of one file at a time:
// every file's line is printed in the order of the files, and only once the
// file is in place; no file is read while a rewrite of it is still in
// flight.
#pragma once

#include <string>

#include "rewrite_job.h"

// Prints the line of a file that needs no rewrite, after the lines of the
// files before it. `undone`: the run is to stop and left the file as it is
// (finish_rewrites then tells so).
void print_file_line(const std::string& line, bool undone = false);

// Writes the job's new content in place of the file, on a worker thread
// (on this one when no thread can be started), and prints its line in turn.
// Waits first while too many rewrites, or too many of their bytes, are in
// flight; a stop that comes meanwhile leaves the file as it is, with its
// line.
void start_rewrite(rewrite_job job);

// Waits until every rewrite is done and every line printed, and ends the
// worker threads. True when some file was left undone because the run was
// to stop: a rewrite, or a file printed as undone.
bool finish_rewrites();
