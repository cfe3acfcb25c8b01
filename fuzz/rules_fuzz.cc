// Fuzz target: the nine rules and the fast search for old values, against
// the plain sequential find/replace loop; the vector search against the
// scalar one.
#include <cstdint>
#include <string>

#include "reference.h"
#include "rules.h"

namespace {

// The vector search with each unit must answer as the scalar search.
void search_vector_as_scalar(const std::string& text) {
  bool expected = contains_old_value_scalar(text.data(), text.size());
  for (size_t width : {16, 32})
    fuzz_check(
        contains_old_value_vector(width, text.data(), text.size()) == expected,
        "the vector search disagrees with the scalar search");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  std::string expected(bytes, size), actual(bytes, size);
  bool expected_modified = reference_rules(&expected);
  fuzz_check(apply_replacement_rules(&actual) == expected_modified,
             "apply_replacement_rules disagrees on modified");
  fuzz_check(actual == expected, "apply_replacement_rules gives another text");

  // The search probes every eighth byte from the start: every start offset
  // meets a different alignment.
  for (size_t from = 0; from < 8 && from <= size; ++from) {
    std::string rest(bytes + from, size - from);
    bool rest_modified = reference_rules(&rest);
    fuzz_check(contains_old_value(bytes + from, size - from) == rest_modified,
               "contains_old_value disagrees with the rules");
  }

  // The vector search looks at chunks of 64 bytes: the bytes as they are,
  // behind hex digits or other text of a length that the first byte picks,
  // and repeated to a few chunks.
  std::string text(bytes, size);
  search_vector_as_scalar(text);
  if (size > 0) {
    std::string filler(data[0] % 128, data[0] & 1 ? 'a' : 'x');
    search_vector_as_scalar(filler + text);
    std::string repeated = text;
    while (repeated.size() < 300) repeated += text;
    search_vector_as_scalar(repeated);
  }
  return 0;
}
