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

// How many ranges a file of `size` bytes is checked in (1: in one pass), and
// where range `k` of them begins (range 0 at 0; each of the others on a MiB).
size_t range_count(uint64_t size);
uint64_t range_start(uint64_t size, size_t k);

// What the pass found. CHECK_FAILED: the file's first UTF-8 fault (the offset
// that one pass gives), a read that failed, or a file that grew past `size`,
// its size when it was opened; `*reason` tells it. CHECK_OLD_VALUE: some
// range holds one (and the others were ended): the whole file is to be read
// again. CHECK_STOPPED: the run is to stop. A file that ends before `size`
// ends there. Throws std::bad_alloc when no memory is left for the reading.
enum check_result { CHECK_CLEAN, CHECK_OLD_VALUE, CHECK_FAILED, CHECK_STOPPED };
check_result check_in_ranges(file_ref file, const std::string& path,
                             uint64_t size, std::string* reason);
