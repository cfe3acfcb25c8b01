// Which file or folder a path leads to, and the comparisons of two such ids:
// the only ones that the program makes.
#pragma once

#include <cstdint>

// Identifies a file or a folder on the machine: device and inode, or volume
// serial and 128-bit file id. All zero when the system could not tell.
struct file_id {
  uint64_t volume;
  uint64_t file[2];
  // Of a file that was read: its size and time of last change then, which
  // tell whether it was written meanwhile (an editor that saves in place
  // keeps the file's id). Not part of its identity.
  uint64_t size;
  uint64_t changed;
};

// What a path leads to: a regular file (or one whose kind a listing did
// not tell, so that opening it tells), or something that is never read nor
// written.
enum file_kind {
  KIND_REGULAR,
  KIND_FOLDER,
  KIND_FIFO,
  KIND_SOCKET,
  KIND_DEVICE,
  KIND_OTHER
};

// An id that tells no file: the system could not tell, or nobody asked.
const file_id UNKNOWN_ID = {0, {0, 0}, 0, 0};

// A file number of zero tells nothing, whatever the volume: some file
// systems give it for every file.
inline bool is_known(const file_id& id) {
  return id.file[0] != 0 || id.file[1] != 0;
}

// The same volume and file number, known or not: two records of the same
// id, as they were taken.
inline bool same_id(const file_id& a, const file_id& b) {
  return a.volume == b.volume && a.file[0] == b.file[0] &&
         a.file[1] == b.file[1];
}

// Surely the same file: an id that is all zero is unknown and never
// matches, so that a system without ids does not make two folders look the
// same.
inline bool same_file(const file_id& a, const file_id& b) {
  return is_known(a) && same_id(a, b);
}

// Perhaps the same file: an unknown id stands for any file.
inline bool may_be_same_file(const file_id& a, const file_id& b) {
  return !is_known(a) || !is_known(b) || same_file(a, b);
}

// The same file, and not written since `read` was taken.
inline bool unchanged_since(const file_id& now, const file_id& read) {
  return same_file(now, read) && now.size == read.size &&
         now.changed == read.changed;
}

// Whether the file now at a name is the one that was read, unwritten since.
// Where the system gave no id when it was read, its size and time of last
// writing tell.
inline bool still_as_read(const file_id& now, const file_id& read) {
  if (is_known(read)) return unchanged_since(now, read);
  return now.size == read.size && now.changed == read.changed;
}
