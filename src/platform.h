// The thin layer over the operating system. Everything that differs between
// Windows and POSIX systems lives behind these functions, so that the walk,
// the rules and the file update are written once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "file_identity.h"

// The separator of the platform's paths.
extern const char PATH_SEPARATOR;
// The path of `name` in `folder`, for the walk and the readers ahead of it
// alike.
inline std::string join_path(const std::string& folder,
                             const std::string& name) {
  if (!folder.empty() && folder.back() == PATH_SEPARATOR) return folder + name;
  return folder + PATH_SEPARATOR + name;
}
// Written in place of each LF of a rewritten file's text.
extern const char* const LINE_SEPARATOR;

// Full path of the running program's executable, in the platform's own form,
// as the system reports it for the running process; "" if it cannot tell.
std::string executable_path();

// A failure for lack of a resource that the rewrites in flight hold as well:
// descriptors or handles, disk space or quota, memory. While rewrites are in
// flight it is not the file's or the folder's own: the run waits for them to
// end and tries once more, with fewer at once from then on. The calls below
// tell it as a status of its own (LIST_SHORT, OPEN_SHORT, REWRITE_SHORT).

// How many rewrites may be in flight at once, at most `wanted`, so that
// each has the two descriptors that it needs and the walk has room too.
// Raises the process's own limit towards the hard one first, where there is
// one.
size_t rewrites_at_once(size_t wanted);

struct folder_entry {
  std::string name;
  bool is_folder;   // a folder, or a symbolic link that leads to one
  bool is_symlink;  // the entry itself is a symbolic link
  // A folder's id, where the listing tells it at no cost (all zero where
  // not: a link, a junction, or a system whose listing has no ids).
  file_id id;
  // What a file entry (or a link's target) is, as far as the listing or a
  // status of the link's target tells: a FIFO, a socket or a device is
  // turned away before anything opens it (an open alone can wake a FIFO's
  // writer, or a device).
  file_kind kind = KIND_REGULAR;
};

// Lists the entries of a folder (hidden ones included, "." and ".." never) in
// the system's listing order, and tells which folder it is: `*id` is, on the
// way in, the id that the listing of the folder's parent gave (all zero when
// there is none), and is asked for only when there is none. Every folder entry
// is kept; an entry that is not a folder is kept only when `wanted_file`
// accepts its name, so that a folder of many other files costs no memory and
// no further system calls. LIST_FAILED when the folder cannot be opened or
// the listing fails part way; LIST_SHORT when that was for lack of a resource
// (see above). It may throw std::bad_alloc, releasing what it held.
enum list_status { LIST_OK, LIST_FAILED, LIST_SHORT };
list_status list_folder(const std::string& path,
                        bool (*wanted_file)(const char* name), file_id* id,
                        std::vector<folder_entry>* entries);

// Reading ahead of the walk (read_ahead.cc), so that what it lists and
// reads next is in the system's cache when it comes there. Nothing read
// ahead is handed over: the walk lists and reads everything itself.
// How many threads may read ahead, at most `wanted`: each holds one
// descriptor or handle at a time; none where the walk and the rewrites
// could run short of them.
size_t readers_at_once(size_t wanted);
// Called first on a reader's thread: its work waits for the processor
// behind the walk's and the rewrites', which it is only there to speed.
void yield_to_the_walk();
// What the calling thread has taken so far: its reads from disks, in the
// system's units (blocks), and its processor time in microseconds; 0
// where the system does not tell. A reader's step that read nothing came
// from the cache.
struct thread_usage {
  uint64_t disk_reads, processor_us;
};
thread_usage usage_of_this_thread();
// Lists a folder as list_folder does; any thread may call it.
list_status list_ahead(const std::string& path,
                       bool (*wanted_file)(const char* name), file_id* id,
                       std::vector<folder_entry>* entries);
// Reads up to `most` bytes of the regular file at `path` into nothing, and
// closes it: opened to read only, never waiting (a FIFO's writer is never
// released; a file that another program holds is passed over), sharing
// everything, no link followed at the name. The bytes read.
uint64_t read_ahead(const std::string& path, uint64_t most);

// An open file; the value is the platform's descriptor or handle.
typedef intptr_t file_ref;

// OPEN_SHORT: failed for lack of a resource (see above); `*reason`
// tells it as for OPEN_FAILED.
enum open_status { OPEN_OK, OPEN_MISSING, OPEN_FAILED, OPEN_SHORT };

// Which file an open file is, with its size and time of last change now.
// `folder`: the id of the folder whose listing named it (UNKNOWN_ID when
// not known, as for a file reached through a symbolic link). On Windows a
// file lies on that folder's volume, which is then not asked again.
file_id identify_file(file_ref file, const file_id& folder);

// What opening a file for reading tells of it.
struct opened_file {
  file_ref handle = 0;
  uint64_t size = 0;   // when it was opened; UINT64_MAX when it cannot be told
  uint64_t links = 0;  // its names; 0 when they cannot be told

  // Which file it is. POSIX tells that with the rest when the file is
  // opened; elsewhere asking costs another trip through the file system
  // (and the filters of antivirus on Windows), so it is asked the first
  // time it is needed, and never read unasked.
  // `folder` as for identify_file.
  const file_id& id(const file_id& folder) {
    if (!id_known) told_id(identify_file(handle, folder));
    return known_id;
  }
  // Told at the open, or asked since.
  bool has_id() const { return id_known; }
  // For open_for_reading, where the open tells it.
  void told_id(const file_id& id) {
    known_id = id;
    id_known = true;
  }

 private:
  file_id known_id = UNKNOWN_ID;
  bool id_known = false;
};

// Opens a file for reading, following symbolic links. OPEN_MISSING when
// nothing exists at the path (a dangling link, or a path whose status cannot
// be obtained). Something that is not a regular file (a folder, a FIFO, a
// socket, a device) is OPEN_FAILED, and is never read from.
open_status open_for_reading(const std::string& path, opened_file* file,
                             std::string* reason);

// Reads up to `size` bytes at the file's current position. `*got` is 0 at the
// end of the file. It may be less than `size` before the end (network and
// user-space file systems do that).
bool read_file(file_ref file, const std::string& path, char* buffer,
               size_t size, size_t* got, std::string* reason);

// Reads up to `size` bytes from `offset` on, leaving the file's current
// position to read_file (on Windows it may move it: rewind before read_file).
// Threads may read one file this way at once. `*got` is as for read_file.
bool read_file_at(file_ref file, const std::string& path, char* buffer,
                  size_t size, uint64_t offset, size_t* got,
                  std::string* reason);

// Moves back to the start of the file, to read it again from the beginning.
bool rewind_file(file_ref file, const std::string& path, std::string* reason);

void close_file(file_ref file);

// Replaces the whole content of the file at `path` by `bytes` so that, after
// any failure, the file holds either `original` (its bytes as they were read)
// or `bytes`, and no temporary file is left behind. `read_id` is the file that
// was read: if the path leads to another file by now, nothing is written. The
// new content is written beside the file and moved into its place in one atomic
// step; the file keeps its identity: a symbolic link stays a link to its
// updated target, and its permissions and owner stay. A file with several hard
// links, or one in a folder where no new file can be created, is written in
// place instead, and its original bytes are put back if that fails. A file that
// cannot be opened for writing (read-only) fails and stays as it is. Where
// putting the original bytes back fails too, the reason says where they were
// saved. REWRITE_SHORT: failed for lack of a resource and left the file as it
// was (no byte of it written): the rewrite may be tried again.
enum rewrite_status { REWRITE_DONE, REWRITE_FAILED, REWRITE_SHORT };
rewrite_status rewrite_file(const std::string& path, const file_id& read_id,
                            const std::string& bytes, const char* original,
                            size_t original_size, std::string* reason);

// Interruption: Ctrl+C, Ctrl+Break, closing the console window, log-off and
// shutdown on Windows, SIGINT, SIGTERM and SIGHUP elsewhere. watch_for_stop
// makes them ask the run to stop instead of ending the program at once;
// stop_status is 0 until one has come, then the exit status that the run ends
// with (130 for Ctrl+C and SIGINT, 128+N for signal N; on Windows 149 for
// Ctrl+Break, 129 for closing the window, 143 for log-off and shutdown, as
// for SIGBREAK, SIGHUP and SIGTERM). run_ended tells that the last line is
// out: on Windows, closing the window waits for it.
void watch_for_stop();
int stop_status();
void run_ended();
// Called first on each thread that the program starts: an interruption is
// answered on the main thread, and never cuts a worker's call short.
void keep_stops_off_this_thread();

// On Windows, runs "pause" through the command interpreter; nothing elsewhere.
void wait_for_key();
