// Fuzz target: the nine rules and the fast search for old values, against
// the plain sequential find/replace loop.
#include <cstdint>
#include <string>

#include "reference.h"
#include "rules.h"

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
  return 0;
}
