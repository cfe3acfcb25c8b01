// The first pass over a large file in ranges (range_check.cc): up to four
// threads, each reading its own range of the file with positional reads,
// check its UTF-8 and look for old values, and answer as one pass over the
// whole file would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform.h"

// A file of more than this many bytes is checked in ranges; a smaller one in
// one pass, on the walk's thread.
const uint64_t RANGES_FROM = 8 << 20;

// Each range is read in parts of this size, into memory that the caller
// lends: RANGES_BUFFER_SIZE bytes on a boundary of 64, a part for each of
// the four ranges with room in front of it for the bytes before it. The file
// update lends its piece buffer, so that a large file takes no memory of its
// own; the four parts are no larger than that piece (a MiB), and 256 MiB
// files were checked as fast as in parts of a MiB each.
const size_t RANGE_PART_SIZE = 256 << 10;
const size_t RANGES_BUFFER_SIZE = 4 * (64 + RANGE_PART_SIZE);

// How many ranges a file of `size` bytes is checked in (1: in one pass), and
// where range `k` of them begins (range 0 at 0; each of the others on a
// boundary of its parts).
size_t range_count(uint64_t size);
uint64_t range_start(uint64_t size, size_t k);

// What the pass found. CHECK_FAILED: the file's first UTF-8 fault (the offset
// that one pass gives), a read that failed, or a file that grew past `size`,
// its size when it was opened; `*reason` tells it. CHECK_OLD_VALUE: some
// range holds one (and the others were ended): the whole file is to be read
// again. CHECK_STOPPED: the run is to stop. A file that ends before `size`
// ends there. `buffer` holds RANGES_BUFFER_SIZE bytes. Throws
// std::bad_alloc when no memory is left for the reading.
enum check_result { CHECK_CLEAN, CHECK_OLD_VALUE, CHECK_FAILED, CHECK_STOPPED };
check_result check_in_ranges(file_ref file, const std::string& path,
                             uint64_t size, char* buffer, std::string* reason);
