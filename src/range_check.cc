#include "range_check.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "reasons.h"
#include "rules.h"
#include "utf8.h"

namespace {

// Four threads read a file from memory about as fast as its reading costs
// the system (the copy out of the page cache is the larger part of it).
const size_t MOST_RANGES = 4;
const uint64_t RANGE_LEAST = 4 << 20;
// A look at the stop and at the other ranges comes between two parts.
const size_t PART_SIZE = RANGE_PART_SIZE;
// The bytes before a range that are read with it: an old value that the
// boundary cuts begins in them, and so does a character (at most 3 bytes).
const size_t CONTEXT = IDENTIFIER_LENGTH - 1;
// Room for them in front of the part, which keeps the part aligned.
const size_t ROOM = 64;
static_assert(MOST_RANGES * (ROOM + PART_SIZE) == RANGES_BUFFER_SIZE,
              "a part and its room for each range in the buffer lent");

enum range_end {
  RANGE_DONE,       // read to its end, short of the file's: clean
  RANGE_FILE_END,   // the file ends in it (the last, or one that shrank)
  RANGE_FAILED,     // `reason`
  RANGE_OLD_VALUE,  // holds one
  RANGE_STOPPED,
  RANGE_ENDED,  // what another range found decides the file
  RANGE_NO_MEMORY,
};

struct range_job {
  file_ref file;
  const std::string* path;
  uint64_t size;        // of the file, when it was opened
  uint64_t begin, end;  // the last range's end is a byte past the size
  size_t k;
  char* buffer;                  // its part and room in the lent buffer
  std::atomic<bool>* old_value;  // found by some range
  std::atomic<size_t>* lowest;   // the lowest range that decides the file
  range_end result = RANGE_DONE;
  std::string reason;
};

// The lowest range that found what decides the file (a fault, a failure,
// its end) ends the ranges above it, which could only find what comes
// after.
void decides(range_job* job) {
  size_t now = job->lowest->load();
  while (job->k < now && !job->lowest->compare_exchange_weak(now, job->k)) {
  }
}

range_end failed(range_job* job, std::string reason) {
  job->reason = std::move(reason);
  decides(job);
  return RANGE_FAILED;
}

// How many of the bytes before `at` are the start of a character that `at`
// cuts: the last lead byte among the three before it, if its character
// reaches past `at`. A fault there, if any, is then found by the check of
// the range that begins at `at`, which checks them, or before them by the
// range below.
size_t cut_before(const char* at) {
  for (size_t back = 1; back <= 3; ++back) {
    unsigned char c = static_cast<unsigned char>(at[-static_cast<int>(back)]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte
    // The lead bytes of well-formed characters (any other byte is a fault,
    // which the range below finds, or a character of one byte).
    size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 1;
    return length > back ? back : 0;
  }
  return 0;
}

// Checks one range, as one pass does: the UTF-8 of the characters that begin
// in it (one that its end cuts is left to the range above), the old values
// that end in it. The last range reads a byte past the size the file had
// when it was opened, to see that it grew.
range_end check_range(range_job* job) {
  const std::string& path = *job->path;
  char* const part = job->buffer + ROOM;
  size_t carry = 0;    // bytes kept in front of this part
  size_t pending = 0;  // of them, a character that a boundary cut short
  uint64_t offset = job->begin;  // the file offset of part[0]
  if (job->begin != 0) {
    for (size_t have = 0; have < CONTEXT;) {
      size_t got;
      if (!read_file_at(job->file, path, part - CONTEXT + have, CONTEXT - have,
                        job->begin - CONTEXT + have, &got, &job->reason))
        return failed(job, job->reason);
      if (got == 0) {  // the file ends before the range
        decides(job);
        return RANGE_FILE_END;
      }
      have += got;
    }
    carry = CONTEXT;
    pending = cut_before(part);
  }
  for (;;) {
    if (job->old_value->load() || job->lowest->load() < job->k)
      return RANGE_ENDED;
    if (stop_status() != 0) return RANGE_STOPPED;
    size_t want =
        static_cast<size_t>(std::min<uint64_t>(PART_SIZE, job->end - offset));
    size_t got;
    if (!read_file_at(job->file, path, part, want, offset, &got, &job->reason))
      return failed(job, job->reason);
    if (offset + got > job->size) return failed(job, changed_meanwhile(path));
    // The file's end: nothing more, or (the last range) a short read that
    // reaches the size it had; a short read before that is not its end.
    bool at_end = got == 0 || (got < want && offset + got == job->size);
    const char* from = part - pending;
    size_t checked, bad;
    if (!check_utf8(from, pending + got, at_end, &checked, &bad))
      return failed(job,
                    utf8_failure_reason(offset - pending + bad,
                                        static_cast<unsigned char>(from[bad])));
    if (contains_old_value(part - carry, carry + got)) {
      job->old_value->store(true);
      return RANGE_OLD_VALUE;
    }
    if (at_end) {
      decides(job);
      return RANGE_FILE_END;
    }
    if (offset + got == job->end) return RANGE_DONE;
    pending = pending + got - checked;
    size_t keep = std::min(CONTEXT, carry + got);
    memmove(part - keep, part + got - keep, keep);
    carry = keep;
    offset += got;
  }
}

void run_range(range_job* job) {
  try {
    job->result = check_range(job);
  } catch (const std::bad_alloc&) {  // a reason could not be made
    job->result = RANGE_NO_MEMORY;
    job->lowest->store(0);
  }
}

}  // namespace

size_t range_count(uint64_t size) {
  if (size <= RANGES_FROM) return 1;
  return static_cast<size_t>(
      std::min<uint64_t>(MOST_RANGES, size / RANGE_LEAST));
}

uint64_t range_start(uint64_t size, size_t k) {
  // On a boundary of parts, so that every part is read from one of pages.
  return size / range_count(size) * k / PART_SIZE * PART_SIZE;
}

check_result check_in_ranges(file_ref file, const std::string& path,
                             uint64_t size, char* buffer, std::string* reason) {
  const size_t count = range_count(size);
  std::atomic<bool> old_value{false};
  std::atomic<size_t> lowest{count};
  std::vector<range_job> jobs(count);
  for (size_t k = 0; k < count; ++k) {
    range_job& job = jobs[k];
    job.file = file;
    job.path = &path;
    job.size = size;
    job.begin = range_start(size, k);
    // The last range reads a byte past the size the file had when it was
    // opened, to see that it grew.
    job.end = k + 1 < count ? range_start(size, k + 1) : size + 1;
    job.k = k;
    job.buffer = buffer + k * (ROOM + PART_SIZE);
    job.old_value = &old_value;
    job.lowest = &lowest;
  }
  // Ranges 1 and up on threads of their own; any that none could be started
  // for (no thread left to the process) is checked on this thread after
  // range 0, in turn, as one pass would.
  std::vector<std::thread> threads;
  threads.reserve(count);
  size_t threaded = 1;
  for (; threaded < count; ++threaded) {
    try {
      range_job* job = &jobs[threaded];
      threads.emplace_back([job] {
        keep_stops_off_this_thread();
        run_range(job);
      });
    } catch (const std::system_error&) {
      break;
    }
  }
  run_range(&jobs[0]);
  for (size_t k = threaded; k < count; ++k) run_range(&jobs[k]);
  for (std::thread& t : threads) t.join();

  for (const range_job& job : jobs)
    if (job.result == RANGE_NO_MEMORY) throw std::bad_alloc();
  // The lowest range that ended otherwise than read to its end decides, as
  // the first that one pass would meet; an old value anywhere ended them.
  for (range_job& job : jobs) {
    if (job.result == RANGE_DONE) continue;
    if (job.result == RANGE_FILE_END) return CHECK_CLEAN;
    if (job.result == RANGE_STOPPED) return CHECK_STOPPED;
    if (job.result == RANGE_FAILED) {
      *reason = std::move(job.reason);
      return CHECK_FAILED;
    }
    return CHECK_OLD_VALUE;  // found here, or by another range, which ended it
  }
  return CHECK_CLEAN;
}
