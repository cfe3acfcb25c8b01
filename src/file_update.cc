#include "file_update.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "in_flight.h"
#include "line_breaks.h"
#include "platform.h"
#include "range_check.h"
#include "reasons.h"
#include "report.h"
#include "rules.h"
#include "utf8.h"

namespace {

// Files are checked in pieces of this size, so that a file without an old
// value is never held whole. A piece of 1 MiB still stays in the processor's
// cache from the read through the check and the search, and takes a quarter
// of the system calls that 256 KiB took.
const size_t PIECE_SIZE = 1 << 20;
// An old value that a piece boundary splits has at most this many bytes in
// the earlier piece; they are carried over to the next one.
const size_t CARRY_SIZE = IDENTIFIER_LENGTH - 1;
// Room for them in front of the piece, which keeps the piece aligned.
const size_t CARRY_ROOM = 64;
// A file that is read whole is read in parts of this size: a few
// milliseconds each from a disk, between two looks at a stop.
const size_t READ_PART_SIZE = 1 << 20;

struct open_file {
  file_ref handle;
  bool is_open;
  ~open_file() {
    if (is_open) close_file(handle);
  }
  void close() {
    close_file(handle);
    is_open = false;
  }
};

// Reads the whole file into `*raw`: the size it had when opened
// (`expected`) and one byte more, to see that it grew. A file that grew
// meanwhile is not read further (what its writer adds is never held): it
// fails as changed, with `*reason` set. A size that the system could not
// tell is read to the end. It is read in parts small enough that a stop is
// looked at every so often: a large file is not read to its end once the
// run is to stop (closing a console window leaves the program only a few
// seconds); `*reason` is then STOPPED.
bool read_whole(const open_file& file, const std::string& file_path,
                uint64_t expected, std::string* raw, std::string* reason) {
  const bool known = expected < (SIZE_MAX >> 1);
  const size_t most = known ? static_cast<size_t>(expected) + 1 : SIZE_MAX;
  size_t size = 0;
  raw->resize(known ? most : 64 * 1024);
  for (;;) {
    if (size == most) {
      *reason = changed_meanwhile(file_path);
      return false;
    }
    if (size == raw->size()) raw->resize(raw->size() * 2);
    size_t got;
    if (!read_file(file.handle, file_path, &(*raw)[size],
                   std::min(raw->size() - size, READ_PART_SIZE), &got, reason))
      return false;
    if (got == 0) break;
    size += got;
    if (stop_status() != 0) {
      *reason = STOPPED;
      return false;
    }
  }
  raw->resize(size);
  return true;
}

// The line of a file left as it is because the run is to stop; `undone`
// tells so, once the line is made.
file_outcome left_undone(const std::string& file_path) {
  file_outcome left;
  left.line = failure_line(file_path, STOPPED);
  left.undone = true;
  return left;
}

file_outcome with_line(std::string line) {
  file_outcome outcome;
  outcome.line = std::move(line);
  return outcome;
}

// The update, which may throw std::bad_alloc.
file_outcome read_and_apply(const std::string& file_path,
                            const found_in& where) {
  std::string reason;
  opened_file opened;
  open_status status = open_settled(file_path, where, &opened, &reason);
  open_file file = {opened.handle, status == OPEN_OK};
  switch (status) {
    case OPEN_MISSING:
      return with_line(missing_line(file_path));
    case OPEN_FAILED:
    case OPEN_SHORT:
      return with_line(failure_line(file_path, reason));
    case OPEN_OK:
      break;
  }

  // Whether the file's id was known before its first byte was read.
  const bool id_before_reading = opened.has_id();

  // One pass over the pieces checks the UTF-8 and looks for old values. Most
  // files hold none and end here, read once and never held whole. Every
  // piece is read to the same, aligned place; the bytes carried over from the
  // piece before sit just in front of it. A large file is checked in ranges,
  // on threads of their own, with the same answer, in the same buffer.
  alignas(64) static char
      buffer[std::max(CARRY_ROOM + PIECE_SIZE, RANGES_BUFFER_SIZE)];
  char* const piece = buffer + CARRY_ROOM;
  size_t carry = 0;     // bytes of the last piece kept in front of this one
  size_t pending = 0;   // of them, a character that the boundary cut short
  uint64_t offset = 0;  // the file offset of piece[0]
  size_t got = 0;
  bool at_end = false;
  const bool in_ranges =
      opened.size < UINT64_MAX && range_count(opened.size) > 1;
  if (in_ranges) {
    switch (check_in_ranges(file.handle, file_path, opened.size, buffer,
                            &reason)) {
      case CHECK_CLEAN:
        return with_line(unchanged_line(file_path));
      case CHECK_FAILED:
        return with_line(failure_line(file_path, reason));
      case CHECK_STOPPED:
        return left_undone(file_path);
      case CHECK_OLD_VALUE:
        break;
    }
  }
  while (!in_ranges) {
    // No further than the size it had when opened, and a byte more to see
    // that it grew: what a writer adds meanwhile is not read.
    size_t want = PIECE_SIZE;
    if (opened.size < UINT64_MAX && opened.size + 1 - offset < want)
      want = static_cast<size_t>(opened.size + 1 - offset);
    if (!read_file(file.handle, file_path, piece, want, &got, &reason))
      return with_line(failure_line(file_path, reason));
    if (opened.size < UINT64_MAX && offset + got > opened.size)
      return with_line(failure_line(file_path, changed_meanwhile(file_path)));
    // A short read that reaches the size the file had when it was opened is
    // its end, so a small file takes a single read. A short read before that
    // (some network file systems give them) is not: taking it for the end
    // would cut the file short when it is rewritten.
    at_end = got == 0 || (got < PIECE_SIZE && offset + got >= opened.size);
    const char* from = piece - pending;
    size_t checked, bad;
    if (!check_utf8(from, pending + got, at_end, &checked, &bad))
      return with_line(failure_line(
          file_path,
          utf8_failure_reason(offset - pending + bad,
                              static_cast<unsigned char>(from[bad]))));
    if (contains_old_value(piece - carry, carry + got)) break;
    if (at_end) return with_line(unchanged_line(file_path));
    // A large file is not read to its end once the run is to stop: closing
    // a console window leaves the program only a few seconds.
    if (stop_status() != 0) return left_undone(file_path);
    pending = pending + got - checked;
    // A short piece can be shorter than the carry: keep what there is.
    size_t keep = std::min(CARRY_SIZE, carry + got);
    memmove(piece - keep, piece + got - keep, keep);
    carry = keep;
    offset += got;
  }

  // An old value occurs. A file that came whole in the first piece is used
  // as read, already checked; a larger one is read again, whole, as one
  // snapshot, and checked again. The rules apply to its text. Its bytes as
  // read, its text and its new bytes are held at once at the peak: three
  // times its size count towards the rewrites in flight.
  if (!wait_for_room(opened.size < (UINT64_MAX >> 2) ? 3 * opened.size
                                                     : UINT64_MAX))
    return left_undone(file_path);
  // The file's id, size and time are asked for now if not yet: the bytes
  // that are rewritten must be read after them, so that an edit saved in
  // between is seen before the rewrite puts its content in place.
  const file_id read_id = opened.id(where.folder);
  std::string raw;
  if (offset == 0 && at_end && id_before_reading) {
    raw.assign(piece, got);
  } else {
    if (!rewind_file(file.handle, file_path, &reason) ||
        !read_whole(file, file_path, opened.size, &raw, &reason)) {
      if (reason == STOPPED) return left_undone(file_path);
      return with_line(failure_line(file_path, reason));
    }
    size_t checked, bad;
    if (!check_utf8(raw.data(), raw.size(), true, &checked, &bad))
      return with_line(failure_line(
          file_path,
          utf8_failure_reason(bad, static_cast<unsigned char>(raw[bad]))));
  }
  file.close();
  // The rules take a while over a large file.
  if (stop_status() != 0) return left_undone(file_path);
  std::string content = read_line_breaks(raw.data(), raw.size());
  bool modified = apply_replacement_rules(&content);
  if (!modified)  // changed since the first read
    return with_line(unchanged_line(file_path));
  std::string bytes = write_line_breaks(content, LINE_SEPARATOR);
  content.clear();
  content.shrink_to_fit();
  if (stop_status() != 0) return left_undone(file_path);
  file_outcome outcome;
  outcome.rewrite = true;
  outcome.job = {file_path,        read_id,        where,
                 std::move(bytes), std::move(raw), opened.links};
  return outcome;
}

}  // namespace

file_outcome update_file(const std::string& file_path, const found_in& where) {
  try {
    try {
      return read_and_apply(file_path, where);
    } catch (const std::bad_alloc&) {
      // The memory may be the rewrites' in flight: once more without them.
      if (!make_room()) throw;
      return read_and_apply(file_path, where);
    }
  } catch (const std::bad_alloc&) {
    return with_line(failure_line(file_path, OUT_OF_MEMORY));
  } catch (...) {
    return with_line(failure_line(file_path, INTERNAL_ERROR));
  }
}
