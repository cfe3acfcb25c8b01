#include "rules.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>

#include "reference.h"

namespace {

struct rule_case {
  const char* text;
  const char* expected;
  bool modified;
};

const rule_case RULE_CASES[] = {
    {"", "", false},
    {"[Section]\nkey = 12345678\n", "[Section]\nkey = 12345678\n", false},
    // Every occurrence, adjacent ones included.
    {"9d7d1fea9d7d1fea = 9d7d1fea", "ac370983ac370983 = ac370983", true},
    // Case-sensitive.
    {"9D7D1FEA", "9D7D1FEA", false},
    {"9d7D1fea", "9d7D1fea", false},
    // Inside a longer word.
    {"x9d7d1feay", "xac370983y", true},
    // Left to right without overlap: the first full match wins.
    {"9d7d1fe9d7d1fea", "9d7d1feac370983", true},
    // Every pair of rules whose order changes a result (found by trying
    // both orders of each pair on all joins of values and their pieces).
    // A later rule matches what an earlier one's new value makes with its
    // neighbours ...
    {"705f9b9aa6833e5", "57c2dc56694d37c", true},  // 4, then 7
    {"aa6833e546a7a73", "6694d37a44e80eb", true},  // 4, then 8
    // ... but an earlier rule never sees what a later one made.
    {"746161f412c885f", "079cf26d12c885f", true},  // 5 after 3
    {"9d7d1fec46a7a73", "9d7d1fea44e80eb", true},  // 8 after 1
    {"c46a7a73b291719", "a44e80ebb291719", true},  // 8 after 2
    {"a44e80ebb291719", "a44e80ee9d9a8f1", true},
    // Where two old values overlap, the earlier rule takes the shared bytes.
    {"bb291719d7d1fea", "bb29171ac370983", true},  // 1 before 2
    {"9d7d1feaa6833e5", "ac370983a6833e5", true},  // 1 before 4
    {"d12c885f8502582", "86243a358502582", true},  // 3 before 9
    {"c46a7a738a6fd2", "c46a7a0f9c74fc", true},    // 6 before 8
    // A line break splits an old value.
    {"9d7d\n1fea 9d7d1fe\na", "9d7d\n1fea 9d7d1fe\na", false},
    // Every rule once.
    {"9d7d1fea bb291719 d12c885f aa6833e5 746161f4 738a6fd2 705f9b96 "
     "c46a7a73 f8502582",
     "ac370983 e9d9a8f1 86243a35 6694d37c 079cf26d 0f9c74fc 57c2dc56 "
     "a44e80eb e905a082",
     true},
    // New values are not old ones: the result is stable.
    {"ac370983 e9d9a8f1 86243a35 6694d37c 079cf26d 0f9c74fc 57c2dc56 "
     "a44e80eb e905a082",
     "ac370983 e9d9a8f1 86243a35 6694d37c 079cf26d 0f9c74fc 57c2dc56 "
     "a44e80eb e905a082",
     false},
};

TEST(ReplacementRules, ApplyInTableOrder) {
  for (const rule_case& c : RULE_CASES) {
    std::string text = c.text;
    EXPECT_EQ(apply_replacement_rules(&text), c.modified) << c.text;
    EXPECT_EQ(text, c.expected) << c.text;
    EXPECT_EQ(contains_old_value(c.text, strlen(c.text)), c.modified) << c.text;
    // The plain loop, which the generated tests trust, agrees.
    std::string reference = c.text;
    EXPECT_EQ(reference_rules(&reference), c.modified) << c.text;
    EXPECT_EQ(reference, c.expected) << c.text;
  }
}

TEST(ReplacementRules, TableIsWellFormed) {
  std::set<std::string> olds, news;
  for (const replacement_rule& r : REPLACEMENT_RULES) {
    for (const char* v : {r.old_str, r.new_str}) {
      ASSERT_EQ(strlen(v), IDENTIFIER_LENGTH);
      EXPECT_EQ(strspn(v, "0123456789abcdef"), IDENTIFIER_LENGTH) << v;
    }
    olds.insert(r.old_str);
    news.insert(r.new_str);
  }
  EXPECT_EQ(olds.size(), RULE_COUNT);
  EXPECT_EQ(news.size(), RULE_COUNT);
  for (const std::string& n : news) EXPECT_EQ(olds.count(n), 0u) << n;
}

// Texts made of pieces of old and new values, hex digits and line breaks:
// the rules and the search must agree with the plain loop over the README's
// table wherever a value stands. An old value without its first or last byte
// completes, beside a new value, another old value: chains of rules arise.
TEST(ReplacementRules, RulesAndSearchAgreeWithReferenceOnGeneratedTexts) {
  std::mt19937 rng(20261215);
  std::vector<std::string> pieces = {"\r\n", "\n", "\r", " ", "=",
                                     "x",    "0",  "f",  "a", "中"};
  for (const auto& r : REFERENCE_RULES) {
    pieces.emplace_back(r[0]);
    pieces.emplace_back(r[1]);
    pieces.emplace_back(r[0], 4);
    pieces.emplace_back(r[0] + 4, 4);
    pieces.emplace_back(r[0], 7);
    pieces.emplace_back(r[0] + 1, 7);
  }
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    size_t count = rng() % 12;
    for (size_t k = 0; k < count; ++k) text += pieces[rng() % pieces.size()];
    std::string expected = text, actual = text;
    bool expected_modified = reference_rules(&expected);
    ASSERT_EQ(apply_replacement_rules(&actual), expected_modified) << text;
    ASSERT_EQ(actual, expected) << text;
    ASSERT_EQ(contains_old_value(text.data(), text.size()), expected_modified)
        << text;
  }
}

// An old value at every offset of a buffer, so that each probe alignment of
// the search is met.
TEST(ReplacementRules, SearchFindsValueAtEveryOffset) {
  for (const auto& r : REFERENCE_RULES) {
    for (size_t at = 0; at < 24; ++at) {
      for (const char* fill : {"g", "a"}) {
        std::string text(at, *fill);
        text += r[0];
        text += std::string(at % 5, *fill);
        EXPECT_TRUE(contains_old_value(text.data(), text.size()))
            << r[0] << " at " << at << " in " << text;
        text[at + 3] = 'X';
        EXPECT_FALSE(contains_old_value(text.data(), text.size())) << text;
      }
    }
  }
}

// The vector search with each unit, and contains_old_value itself, must
// answer exactly as the scalar search.
testing::AssertionResult same_as_scalar_search(const std::string& text) {
  bool expected = contains_old_value_scalar(text.data(), text.size());
  for (size_t width : {0, 16, 32}) {
    bool found =
        width == 0 ? contains_old_value(text.data(), text.size())
                   : contains_old_value_vector(width, text.data(), text.size());
    if (found != expected)
      return testing::AssertionFailure() << "width " << width << ": " << found
                                         << ", the scalar search: " << expected;
  }
  return testing::AssertionSuccess();
}

// Each old value and each run of seven of its bytes at every offset, behind
// and before text that is hex digits or not, so that each starts and ends at
// every place in a chunk of 64 bytes and across the edge of the next one.
TEST(SearchVector, ValueAndPiecesAtEveryOffsetAsScalar) {
  for (const replacement_rule& r : REPLACEMENT_RULES) {
    const std::string value = r.old_str;
    for (const std::string& part :
         {value, value.substr(0, 7), value.substr(1)}) {
      for (const char* fill : {"g", "a", "0", "中", "= 1\n"}) {
        for (size_t at = 0; at < 200; ++at) {
          std::string text;
          while (text.size() < at) text += fill;
          text.resize(at);
          text += part;
          for (size_t k = 0; k < at % 70; ++k) text += fill[k % strlen(fill)];
          ASSERT_TRUE(same_as_scalar_search(text))
              << part << " at " << at << " in " << text;
        }
      }
    }
  }
}

// Whether one of the nine old values occurs, found the plain way.
bool plain_search(const std::string& text) {
  for (const auto& r : REFERENCE_RULES)
    if (text.find(r[0]) != std::string::npos) return true;
  return false;
}

// Near misses of the filters: each old value with one byte changed to one
// that shares a half (nibble) with it, or with its high bit set; the first
// two bytes of each value before the end of another; a value cut by the end
// of the bytes. Each at the edges of chunks of 64 bytes and at the end of the
// bytes, behind text that is hex digits or not: the search at every width
// answers as the plain search.
TEST(SearchVector, NearMissesAsPlainSearch) {
  std::vector<std::string> parts;
  for (const auto& r : REFERENCE_RULES) {
    const std::string value = r[0];
    parts.push_back(value);
    parts.push_back(value.substr(0, 7));
    parts.push_back(value.substr(0, 1));
    parts.push_back(value.substr(0, 2));
    for (size_t k = 0; k < value.size(); ++k) {
      for (int flip : {0x01, 0x08, 0x10, 0x40, 0x80}) {
        std::string near = value;
        near[k] = static_cast<char>(near[k] ^ flip);
        parts.push_back(near);
      }
    }
    for (const auto& other : REFERENCE_RULES)
      parts.push_back(value.substr(0, 2) + std::string(other[0]).substr(2));
  }
  for (const std::string& part : parts) {
    for (const char* fill : {"x", "7", "中"}) {
      for (size_t at : {0, 1, 55, 56, 57, 62, 63, 64, 65, 120, 127, 128}) {
        for (size_t after : {0, 1, 7, 40}) {
          std::string text;
          while (text.size() < at) text += fill;
          text.resize(at);
          text += part + std::string(after, 'y');
          ASSERT_TRUE(same_as_scalar_search(text)) << text;
          ASSERT_EQ(contains_old_value_scalar(text.data(), text.size()),
                    plain_search(text))
              << text;
        }
      }
    }
  }
}

// Long generated texts: runs of hex digits of every length, old values in
// them and split, ordinary text between.
TEST(SearchVector, GeneratedTextsAsScalar) {
  std::mt19937 rng(20261218);
  std::vector<std::string> pieces = {
      "\r\n",   " = ",           "x", "0", "f", "a", "中", "0123456789abcdef",
      "ABCDEF", "[Model]\nid = "};
  for (const replacement_rule& r : REPLACEMENT_RULES) {
    pieces.emplace_back(r.new_str);
    pieces.emplace_back(r.old_str, 4);
    pieces.emplace_back(r.old_str + 4, 4);
  }
  for (int i = 0; i < 5000; ++i) {
    std::string text;
    size_t count = rng() % 150;
    for (size_t k = 0; k < count; ++k) text += pieces[rng() % pieces.size()];
    if (i % 4 == 0 && !text.empty())
      text.insert(rng() % text.size(),
                  REPLACEMENT_RULES[rng() % RULE_COUNT].old_str);
    ASSERT_TRUE(same_as_scalar_search(text)) << text;
    std::string expected = text;
    ASSERT_EQ(contains_old_value(text.data(), text.size()),
              reference_rules(&expected))
        << text;
  }
}

}  // namespace
