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

inline uint32_t load4(const char* p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

inline uint64_t load8(const char* p) {
  uint64_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

// The search probes four bytes at a time. Each probe is looked up in a table
// that marks the runs of four bytes found inside the old values (nine values,
// five offsets each); a run whose mark is clear lies inside no old value.
const size_t PROBE_LENGTH = 4;
const size_t PROBE_STRIDE = IDENTIFIER_LENGTH - PROBE_LENGTH + 1;
const unsigned FILTER_BITS = 12;

inline unsigned filter_slot(const char* p) {
  return (load4(p) * 0x9E3779B1u) >> (32 - FILTER_BITS);
}

struct old_value_filter {
  unsigned char marked[1 << FILTER_BITS];
  uint64_t word[RULE_COUNT];
  old_value_filter() : marked(), word() {
    for (size_t i = 0; i < RULE_COUNT; ++i) {
      const char* value = REPLACEMENT_RULES[i].old_str;
      word[i] = load8(value);
      for (size_t j = 0; j < PROBE_STRIDE; ++j)
        marked[filter_slot(value + j)] = 1;
    }
  }
};
const old_value_filter FILTER;

inline bool is_old_value(const char* p) {
  uint64_t v = load8(p);
  for (uint64_t w : FILTER.word)
    if (v == w) return true;
  return false;
}

// Whether an old value covers the four bytes probed at `q`.
bool old_value_around(const char* bytes, size_t size, size_t q) {
  if (!FILTER.marked[filter_slot(bytes + q)]) return false;
  size_t start = q < PROBE_STRIDE - 1 ? 0 : q - (PROBE_STRIDE - 1);
  for (; start <= q && start + IDENTIFIER_LENGTH <= size; ++start)
    if (is_old_value(bytes + start)) return true;
  return false;
}

}  // namespace

bool contains_old_value(const char* bytes, size_t size) {
  // Every run of eight bytes starts at most four bytes before a multiple of
  // five, and the four bytes from that multiple on lie inside the run. So
  // probing the four bytes at every multiple of five finds every old value;
  // a probe that the filter marks is compared with the values around it.
  const size_t step = PROBE_STRIDE;
  size_t q = 0;
  // Four probes are looked up together: nearly all of them are clear.
  for (; q + 3 * step + PROBE_LENGTH <= size; q += 4 * step) {
    if (!(FILTER.marked[filter_slot(bytes + q)] |
          FILTER.marked[filter_slot(bytes + q + step)] |
          FILTER.marked[filter_slot(bytes + q + 2 * step)] |
          FILTER.marked[filter_slot(bytes + q + 3 * step)]))
      continue;
    for (size_t k = q; k < q + 4 * step; k += step)
      if (old_value_around(bytes, size, k)) return true;
  }
  for (; q + PROBE_LENGTH <= size; q += step)
    if (old_value_around(bytes, size, q)) return true;
  return false;
}
