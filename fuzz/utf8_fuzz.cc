// Fuzz target: the UTF-8 check, whole and in pieces, and the line-break
// handling, against the plain references; the vector check against the
// scalar one.
#include <algorithm>
#include <cstdint>
#include <string>

#include "reference.h"
#include "line_breaks.h"
#include "utf8.h"

namespace {

// Checks the bytes in pieces of `piece` bytes the way the file update reads
// them: a character cut by a piece's end is checked with the next piece.
bool check_in_pieces(const std::string& bytes, size_t piece, size_t* bad) {
  size_t done = 0, end = 0;
  for (;;) {
    bool final = end == bytes.size();
    size_t next = final ? end : std::min(bytes.size(), end + piece);
    size_t checked = 0, at = 0;
    if (!check_utf8(bytes.data() + done, next - done, final, &checked, &at)) {
      *bad = done + at;
      return false;
    }
    if (final) return true;
    fuzz_check(checked <= next - done && next - done - checked < 4,
               "a cut character is longer than three bytes");
    done += checked;
    end = next;
  }
}

// The vector check with each unit, final or not, must give exactly what the
// scalar check gives: the result, the bytes checked, the faulty byte.
void check_vector_as_scalar(const std::string& bytes) {
  for (bool final : {true, false}) {
    size_t expected_checked = 0, expected_bad = 0;
    bool expected = check_utf8_scalar(bytes.data(), bytes.size(), final,
                                      &expected_checked, &expected_bad);
    for (size_t width : {16, 32}) {
      size_t checked = 0, bad = 0;
      bool ok = check_utf8_vector(width, bytes.data(), bytes.size(), final,
                                  &checked, &bad);
      fuzz_check(ok == expected,
                 "the vector check disagrees on well-formedness");
      fuzz_check(!ok || checked == expected_checked,
                 "the vector check counts other bytes checked");
      fuzz_check(ok || bad == expected_bad,
                 "the vector check names another byte");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);

  size_t expected_bad = 0;
  bool expected_ok = reference_utf8(bytes, &expected_bad);
  size_t checked = 0, bad = 0;
  bool ok = check_utf8(bytes.data(), bytes.size(), true, &checked, &bad);
  fuzz_check(ok == expected_ok, "check_utf8 disagrees on well-formedness");
  fuzz_check(ok ? checked == size : bad == expected_bad,
             "check_utf8 names another byte");

  // In pieces of every size from 1 to 8, and of a size that the bytes pick.
  size_t sizes[9] = {1, 2, 3, 4, 5, 6, 7, 8, size > 0 ? 1 + data[0] % 64u : 1};
  for (size_t piece : sizes) {
    bad = 0;
    ok = check_in_pieces(bytes, piece, &bad);
    fuzz_check(ok == expected_ok, "pieces disagree on well-formedness");
    fuzz_check(ok || bad == expected_bad, "pieces name another byte");
  }

  // The vector code starts after a few hundred bytes: the bytes as they are,
  // behind text of a length and a kind that the first byte picks (ASCII, or
  // Chinese), and repeated to a few spans.
  check_vector_as_scalar(bytes);
  if (size > 0) {
    std::string filler;
    const char* unit = data[0] & 1 ? "x" : "中";
    while (filler.size() < 256 + data[0]) filler += unit;
    check_vector_as_scalar(filler + bytes);
    std::string repeated = bytes;
    while (repeated.size() < 1200) repeated += bytes;
    check_vector_as_scalar(repeated);
  }

  std::string text = read_line_breaks(bytes.data(), bytes.size());
  fuzz_check(text == reference_read_line_breaks(bytes),
             "read_line_breaks differs");
  for (const char* separator : {"\n", "\r\n"})
    fuzz_check(write_line_breaks(bytes, separator) ==
                   reference_write_line_breaks(bytes, separator),
               "write_line_breaks differs");
  return 0;
}
