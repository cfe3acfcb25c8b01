// The nine identifier rules and the way they apply to a text.
#pragma once

#include <cstddef>
#include <string>

struct replacement_rule {
  const char* old_str;
  const char* new_str;
};

// Every identifier is exactly this many characters long.
const size_t IDENTIFIER_LENGTH = 8;
const size_t RULE_COUNT = 9;
extern const replacement_rule REPLACEMENT_RULES[RULE_COUNT];

// Applies the rules in table order, each to the text that the rules before it
// left, replacing every occurrence from left to right without overlap.
// Returns `modified`: true when some rule found its old value at its turn.
bool apply_replacement_rules(std::string* content);

// True when any of the nine old values occurs in the bytes. The rules change a
// text exactly when this is true: until the first rule whose old value occurs,
// no rule changes anything.
bool contains_old_value(const char* bytes, size_t size);

// The same search with vectors of at most `width` bytes: 16 (SSE2) or 32
// (AVX2). contains_old_value uses the widest that the processor has; where it
// lacks one, a narrower one is used, down to none.
bool contains_old_value_vector(size_t width, const char* bytes, size_t size);

// The same search with no vector code: the reference that the tests and fuzz
// targets hold the vector code against.
bool contains_old_value_scalar(const char* bytes, size_t size);
