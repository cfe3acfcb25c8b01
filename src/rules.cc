#include "rules.h"

#include <cstdint>
#include <cstring>

const replacement_rule REPLACEMENT_RULES[RULE_COUNT] = {
    {"9d7d1fea", "ac370983"}, {"bb291719", "e9d9a8f1"},
    {"d12c885f", "86243a35"}, {"aa6833e5", "6694d37c"},
    {"746161f4", "079cf26d"}, {"738a6fd2", "0f9c74fc"},
    {"705f9b96", "57c2dc56"}, {"c46a7a73", "a44e80eb"},
    {"f8502582", "e905a082"},
};

bool apply_replacement_rules(std::string* content) {
  bool modified = false;
  for (const replacement_rule& rule : REPLACEMENT_RULES) {
    size_t pos = content->find(rule.old_str, 0, IDENTIFIER_LENGTH);
    while (pos != std::string::npos) {
      modified = true;
      // Both values have the same length, so the text is rewritten in place.
      content->replace(pos, IDENTIFIER_LENGTH, rule.new_str, IDENTIFIER_LENGTH);
      pos = content->find(rule.old_str, pos + IDENTIFIER_LENGTH,
                          IDENTIFIER_LENGTH);
    }
  }
  return modified;
}

namespace {

// Lowercase hexadecimal digits: the only bytes an old value is made of.
struct hex_table {
  bool is_hex[256];
  hex_table() : is_hex() {
    for (const char* c = "0123456789abcdef"; *c; ++c)
      is_hex[static_cast<unsigned char>(*c)] = true;
  }
};
const hex_table HEX;

inline bool is_hex(const char* p) {
  return HEX.is_hex[static_cast<unsigned char>(*p)];
}

inline uint64_t load8(const char* p) {
  uint64_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

struct old_value_words {
  uint64_t word[RULE_COUNT];
  old_value_words() : word() {
    for (size_t i = 0; i < RULE_COUNT; ++i)
      word[i] = load8(REPLACEMENT_RULES[i].old_str);
  }
};
const old_value_words OLD_VALUES;

inline bool is_old_value(const char* p) {
  uint64_t v = load8(p);
  for (uint64_t w : OLD_VALUES.word)
    if (v == w) return true;
  return false;
}

}  // namespace

bool contains_old_value(const char* bytes, size_t size) {
  // Every run of eight bytes covers exactly one position p with p % 8 == 7,
  // so probing those positions alone finds every candidate; most probes land
  // on a byte that is not a hex digit and cost one table look-up.
  const size_t n = IDENTIFIER_LENGTH;
  for (size_t p = n - 1; p < size; p += n) {
    if (!is_hex(bytes + p)) continue;
    size_t lo = p;
    while (lo > 0 && p - lo < n - 1 && is_hex(bytes + lo - 1)) --lo;
    size_t hi = p + 1;
    while (hi < size && hi - p < n && is_hex(bytes + hi)) ++hi;
    for (size_t start = lo; start + n <= hi; ++start)
      if (is_old_value(bytes + start)) return true;
  }
  return false;
}
