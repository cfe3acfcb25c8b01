// Fuzz target: the UTF-8 check, whole and in pieces, and the line-break
// handling, against the plain references.
#include <algorithm>
#include <cstdint>
#include <string>

#include "reference.h"
#include "update.h"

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

  std::string text = read_line_breaks(bytes.data(), bytes.size());
  fuzz_check(text == reference_read_line_breaks(bytes),
             "read_line_breaks differs");
  for (const char* separator : {"\n", "\r\n"})
    fuzz_check(write_line_breaks(bytes, separator) ==
                   reference_write_line_breaks(bytes, separator),
               "write_line_breaks differs");
  return 0;
}
