// Rewrites in flight. Flushing a new file to the disk takes milliseconds
// (far more with an antivirus or a hard disk), so the walk hands each
// rewrite to a few worker threads and goes on reading the next files. What
// a user sees stays as in a run of one file at a time: every file's line is
// printed in the order of the files, and only once the file is in place;
// no file is read while a rewrite of it is still in flight.
#pragma once

#include <cstdint>
#include <string>

#include "platform.h"

// Where the walk found a file: the folder whose entry a rewrite of it
// replaces, and the number of that folder's listing in the run (from 1).
// Both zero when that is not known, as for a file reached through a
// symbolic link (it may lie in any folder).
struct found_in {
  file_id folder;
  uint64_t listing;
};
// Not known: the file may lie in any folder.
const found_in FOUND_ANYWHERE = {UNKNOWN_ID, 0};

struct rewrite_job {
  std::string path;
  file_id read_id;
  found_in where;
  std::string bytes;     // the new content
  std::string original;  // the bytes as they were read
};

// Prints the line of a file that needs no rewrite, after the lines of the
// files before it. `undone`: the run is to stop and left the file as it is
// (finish_rewrites then tells so).
void print_file_line(const std::string& line, bool undone = false);

// Waits while the rewrites in flight and `bytes` more would pass their
// limit, before a file is read whole: a large file is then held once. False
// when the run is to stop meanwhile: the file is left as it is.
bool wait_for_room(uint64_t bytes);

// Writes the job's new content in place of the file, on a worker thread
// (on this one when no thread can be started), and prints its line in turn.
// Waits first while too many rewrites, or too many of their bytes, are in
// flight; a stop that comes meanwhile leaves the file as it is, with its
// line.
void start_rewrite(rewrite_job job);

// Around opening a file to read it: begin_reading before, read_again after,
// with the file that was opened. read_again is true when a rewrite of that
// file is in flight, or one ended meanwhile: the bytes at the path may be
// others by now. The file is then closed, wait_for_rewrite_of called, and
// the file opened again. A file whose id is unknown counts as every file.
// may_be_rewritten tells, before the id of a file just opened is asked for,
// whether a rewrite in flight or ended since begin_reading can be of it: a
// file found where `where` says with `links` names (0: not known). Two
// names of one listing are two files, unless a file has several names: the
// id is asked only where that does not tell.
void begin_reading();
bool may_be_rewritten(const found_in& where, uint64_t links);
bool read_again(const file_id& opened);
void wait_for_rewrite_of(const file_id& opened);

// Around listing a folder: a folder listed while a new file is moved into
// it may be listed with names missing or twice, on some file systems. Before
// the listing, wait_for_rewrites_anywhere waits for the rewrites whose
// folder is not known (a link's target may lie in any folder); then
// begin_reading. After it, list_again tells whether a rewrite into the
// folder listed was in flight meanwhile (only a folder reached twice, as
// through a bind mount, can be one): the listing is then made again after
// wait_for_rewrites_in.
void wait_for_rewrites_anywhere();
bool list_again(const file_id& folder);
void wait_for_rewrites_in(const file_id& folder);

// After an open that failed: waits for every rewrite in flight, which may
// hold the file (Windows shares a file being written with nobody); true when
// there was one since begin_reading, and opening again may succeed.
bool wait_for_rewrites();

// After a failure for lack of a resource (see note_shortage): waits for
// every rewrite in flight, which may have held it, and lets fewer run at
// once from then on. True when there was one since begin_reading: trying
// once more may succeed; a failure that remains is the file's or the
// folder's own.
bool make_room();

// Waits until every rewrite is done and every line printed, and ends the
// worker threads. True when some file was left undone because the run was
// to stop: a rewrite, or a file printed as undone.
bool finish_rewrites();
