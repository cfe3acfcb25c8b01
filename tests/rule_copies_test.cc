// The copies of the rule table that the project keeps outside the program
// (the user guides, the test oracle, the benchmark's scripts, the fuzz
// dictionary and seeds), each held against the program's own table.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "reference.h"
#include "rules.h"
#include "test_util.h"

namespace {

// What a copy holds, in order.
enum copy_holds {
  PAIRS,           // old, new, old, new, ...
  OLDS,            // the old values
  NEWS,            // the new values
  OLDS_THEN_NEWS,  // the old values, then the new ones
  CUT_OLDS,        // each old value without its first byte, then its last
};

struct rule_copy {
  const char* file;  // in the source tree
  // Lines from the one that holds `from` to the one that holds `to`; the
  // whole file when empty.
  const char* from;
  const char* to;
  // Matched in each line of that part, as often as it occurs; every group
  // of every match is a value, in order.
  const char* pattern;
  copy_holds holds;
};

const rule_copy COPIES[] = {
    {"README.md", "", "", R"re(^\| `([0-9a-f]{8})` +\| `([0-9a-f]{8})` +\|$)re",
     PAIRS},
    {"packaging/使用说明.txt", "", "",
     R"re(^ +([0-9a-f]{8}) → ([0-9a-f]{8})$)re", PAIRS},
    {"bench/plain.py", "RULES = [", "]",
     R"re(\("([0-9a-f]{8})", "([0-9a-f]{8})"\))re", PAIRS},
    {"bench/gen_tree.py", "OLD_VALUES = [", "]", R"re("([0-9a-f]{8})")re",
     OLDS},
    {"fuzz/ini.dict", "", "", R"re(^"([0-9a-f]{8})"$)re", OLDS_THEN_NEWS},
    {"fuzz/ini.dict", "", "", R"re(^"([0-9a-f]{7})"$)re", CUT_OLDS},
    {"fuzz/corpus/rules/all-old", "", "", R"re([0-9a-f]{8})re", OLDS},
    {"fuzz/corpus/rules/all-new", "", "", R"re([0-9a-f]{8})re", NEWS},
};

std::vector<std::string> expected_values(copy_holds holds) {
  std::vector<std::string> values;
  for (const replacement_rule& r : REPLACEMENT_RULES) {
    if (holds == PAIRS || holds == OLDS || holds == OLDS_THEN_NEWS)
      values.emplace_back(r.old_str);
    if (holds == PAIRS || holds == NEWS) values.emplace_back(r.new_str);
    if (holds == CUT_OLDS) {
      values.emplace_back(r.old_str + 1);
      values.emplace_back(r.old_str, IDENTIFIER_LENGTH - 1);
    }
  }
  if (holds == OLDS_THEN_NEWS)
    for (const replacement_rule& r : REPLACEMENT_RULES)
      values.emplace_back(r.new_str);
  return values;
}

std::vector<std::string> values_in(const rule_copy& copy,
                                   const std::string& text) {
  const std::regex pattern(copy.pattern);
  std::vector<std::string> values;
  bool inside = *copy.from == '\0';
  for (std::string line : split_lines(text)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!inside && line.find(copy.from) != std::string::npos) inside = true;
    if (!inside) continue;
    for (std::sregex_iterator m(line.begin(), line.end(), pattern), end;
         m != end; ++m) {
      if (m->size() == 1) values.push_back(m->str(0));
      for (size_t g = 1; g < m->size(); ++g) values.push_back(m->str(g));
    }
    if (*copy.to != '\0' && line.find(copy.to) != std::string::npos) break;
  }
  return values;
}

std::string joined(const std::vector<std::string>& values) {
  std::string text;
  for (const std::string& v : values) text += (text.empty() ? "" : " ") + v;
  return text;
}

TEST(RuleCopies, EachCopyOfTheTableIsTheProgramsTable) {
  for (const rule_copy& copy : COPIES) {
    std::string text =
        read_bytes(std::string(INIREFRESH_SOURCE_DIR "/") + copy.file);
    EXPECT_EQ(joined(values_in(copy, text)),
              joined(expected_values(copy.holds)))
        << copy.file << " (" << copy.pattern << ")";
  }
}

// The oracle keeps its copy apart from the program's on purpose: it is held
// against it, never made from it.
TEST(RuleCopies, OracleHoldsTheProgramsTable) {
  for (size_t i = 0; i < RULE_COUNT; ++i) {
    EXPECT_STREQ(REFERENCE_RULES[i][0], REPLACEMENT_RULES[i].old_str) << i;
    EXPECT_STREQ(REFERENCE_RULES[i][1], REPLACEMENT_RULES[i].new_str) << i;
  }
}

}  // namespace
