#include "update.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "platform.h"
#include "rules.h"
#include "reference.h"
#include "test_util.h"

namespace {

struct utf8_case {
  std::string bytes;
  bool ok;
  size_t bad;  // first byte of the faulty character
};

const utf8_case UTF8_CASES[] = {
    {"", true, 0},
    {"plain ascii text, longer than eight bytes", true, 0},
    {"\xEF\xBB\xBF[节]", true, 0},                   // BOM and CJK
    {"\xF0\x9F\x98\x80", true, 0},                   // U+1F600
    {"\xF4\x8F\xBF\xBF", true, 0},                   // U+10FFFF
    {"\xED\x9F\xBF\xEE\x80\x80", true, 0},           // U+D7FF, U+E000
    {"\xF4\x90\x80\x80", false, 0},                  // above U+10FFFF
    {"ab\xF5\x80\x80\x80", false, 2},
    {"\xC0\x80", false, 0},                          // overlong NUL
    {"\xC1\xBF", false, 0},
    {"\xE0\x9F\xBF", false, 0},                      // overlong 3 bytes
    {"\xF0\x8F\xBF\xBF", false, 0},                  // overlong 4 bytes
    {"\xED\xA0\x80", false, 0},                      // surrogate U+D800
    {"0123456789abcdef\xED\xBF\xBF", false, 16},     // after the fast path
    {"ab\x80", false, 2},                            // stray continuation
    {"\xE4\xB8\xAD\xBF", false, 3},
    {"\xE4\x41\x42", false, 0},                      // cut short by ASCII
    {"abc\xE4\xB8", false, 3},                       // truncated at the end
    {std::string("\xFF\xFE=\0", 4), false, 0},         // UTF-16 BOM
    {"\xD6\xD0\xCE\xC4", false, 0},                  // GBK
};

TEST(Utf8, WellFormedMeansTheUnicodeDefinition) {
  for (const utf8_case& c : UTF8_CASES) {
    size_t checked = 99, bad = 99;
    bool ok = check_utf8(c.bytes.data(), c.bytes.size(), true, &checked, &bad);
    EXPECT_EQ(ok, c.ok) << testing::PrintToString(c.bytes);
    if (ok)
      EXPECT_EQ(checked, c.bytes.size());
    else
      EXPECT_EQ(bad, c.bad) << testing::PrintToString(c.bytes);
  }
}

TEST(Utf8, CharacterCutByPieceIsLeftForNextPiece) {
  size_t checked = 99, bad = 99;
  EXPECT_TRUE(check_utf8("ab\xF0\x9F\x98", 5, false, &checked, &bad));
  EXPECT_EQ(checked, 2u);
  // A bad byte before the cut is still reported.
  EXPECT_FALSE(check_utf8("\xE4\x41\xF0\x9F", 4, false, &checked, &bad));
  EXPECT_EQ(bad, 0u);
}

TEST(Utf8, ReasonNamesPositionAndByte) {
  EXPECT_EQ(utf8_failure_reason(16, 0xED),
            "不是有效的 UTF-8 文本（第 17 字节 0xED）");
}

TEST(LineBreaks, ReadAsLfWrittenAsSeparator) {
  const struct {
    const char* bytes;
    const char* text;
  } cases[] = {
      {"", ""},
      {"a\r\nb", "a\nb"},
      {"a\rb", "a\nb"},
      {"a\nb", "a\nb"},
      {"a\r\r\nb", "a\n\nb"},
      {"a\n\rb", "a\n\nb"},
      {"\r\n\r\r\n\n\r", "\n\n\n\n\n"},
      {"last\r\n", "last\n"},
      {"no break at end", "no break at end"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_line_breaks(c.bytes, strlen(c.bytes)), c.text) << c.bytes;
  EXPECT_EQ(write_line_breaks("a\n\nb\n", "\r\n"), "a\r\n\r\nb\r\n");
  EXPECT_EQ(write_line_breaks("a\n\nb", "\n"), "a\n\nb");
}

// What the update of the file at `path` prints. Standard output is opened
// again for each capture: the Windows layer takes the handle it writes to
// then. (Captured on Windows, CR LF reads back as LF.)
std::string printed_by_update(const std::string& path) {
  testing::internal::CaptureStdout();
  open_output();
  replace_in_file(path);
  flush_output();
  return testing::internal::GetCapturedStdout();
}

// The update checks large files in pieces of 1 MiB: a value or a character
// that a piece boundary splits must be found and checked all the same.
class PieceBoundary : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = make_temp_folder();
    path_ = folder_ + PATH_SEPARATOR + "big.ini";
  }
  void TearDown() override { remove_tree(folder_); }

  // The printed line up to its ": " (a Windows path holds a colon).
  std::string update(const std::string& bytes) {
    write_bytes(path_, bytes);
    std::string line = printed_by_update(path_);
    return line.substr(0, line.find(": "));
  }
  std::string result() { return read_bytes(path_); }

  std::string folder_, path_;
};

const size_t PIECE = 1 << 20;

TEST_F(PieceBoundary, OldValueAcrossBoundaryIsReplaced) {
  for (size_t split = 1; split < 8; ++split) {
    std::string head(PIECE - split, 'x');
    EXPECT_EQ(update(head + "9d7d1fea\r\n"), "已更新") << split;
    EXPECT_EQ(result(), head + "ac370983" + LINE_SEPARATOR) << split;
  }
}

TEST_F(PieceBoundary, CharacterAcrossBoundaryIsChecked) {
  for (size_t split = 1; split < 4; ++split) {
    std::string bytes = std::string(PIECE - split, 'x') + "\xF0\x9F\x98\x80";
    EXPECT_EQ(update(bytes), "无更改") << split;
    EXPECT_EQ(result(), bytes);
    bytes[PIECE - split + 3] = 'x';  // truncate the character
    EXPECT_EQ(update(bytes), "处理失败 [" + path_ + "]") << split;
  }
}

TEST_F(PieceBoundary, MatchInLaterPieceRewritesWholeFile) {
  std::string head;
  while (head.size() < 3 * PIECE) head += "键=值\r\n";
  EXPECT_EQ(update(head + "f8502582"), "已更新");
  std::string expected;
  for (size_t i = 0; i < head.size() / 9; ++i)
    expected += std::string("键=值") + LINE_SEPARATOR;
  EXPECT_EQ(result(), expected + "e905a082");
}

TEST_F(PieceBoundary, BadByteInLaterPieceNamesItsOffset) {
  std::string bytes(2 * PIECE + 100, 'a');
  bytes[2 * PIECE + 5] = '\xC0';
  write_bytes(path_, bytes);
  EXPECT_EQ(printed_by_update(path_),
            "处理失败 [" + path_ + "]: " +
                utf8_failure_reason(2 * PIECE + 5, 0xC0) + "\n");
}

// What the update must print and leave in the file, worked out the plain
// way: the whole file decoded at once, its line breaks made LF, the
// sequential rules applied, LF written as the platform's separator.
std::string expected_update(const std::string& path, const std::string& bytes,
                            std::string* after) {
  *after = bytes;
  size_t bad;
  if (!reference_utf8(bytes, &bad))
    return "处理失败 [" + path + "]: " +
           reference_utf8_reason(bad, static_cast<unsigned char>(bytes[bad]));
  std::string text = reference_read_line_breaks(bytes);
  if (!reference_rules(&text)) return "无更改: " + path;
  *after = reference_write_line_breaks(text, LINE_SEPARATOR);
  return "已更新: " + path;
}

// Generated files, small ones and ones that end just past one or two piece
// boundaries, so that old values, chained rule cases, CR LF pairs and
// characters are split by a boundary: the update must give exactly what the
// plain rules give, line and bytes.
TEST_F(PieceBoundary, UpdateAgreesWithPlainRulesOnGeneratedFiles) {
  std::mt19937 rng(20261216);
  std::vector<std::string> pieces = {
      "\r\n", "\n", "\r", "\r", " = ", "x", "0", "f", "a", "中", "；",
      "\xEF\xBB\xBF", "aa6833e546a7a73", "c46a7a73b291719",
      // Rarely, bytes that are not UTF-8.
      "\x80", "\xE4\xB8", "\xC0\xAF", "\xED\xA0\x80", "\xF0\x9F\x98\x80"};
  for (const replacement_rule& r : REPLACEMENT_RULES) {
    for (const char* v : {r.old_str, r.new_str, r.old_str}) pieces.emplace_back(v);
    pieces.emplace_back(r.old_str, 3);
    pieces.emplace_back(r.old_str + 3, 5);
  }
  const size_t valid_pieces = pieces.size() - 5;
  std::vector<std::string> straddling = {"\r\n", "中", "\xF0\x9F\x98\x80",
                                         "aa6833e546a7a73", "c46a7a73b291719"};
  for (const replacement_rule& r : REPLACEMENT_RULES)
    straddling.emplace_back(r.old_str);
  std::string filler;
  while (filler.size() < 2 * PIECE) filler += "[Section]\r\nkey = value\r\n";

  std::string path = folder_ + PATH_SEPARATOR + "generated.ini";
  for (int i = 0; i < 500; ++i) {
    // Four of five small; the rest end a few bytes past a boundary.
    std::string bytes;
    size_t count = rng() % 12;
    if (i % 5 == 4) {
      // Every split of an old value, a chained case, a CR LF pair or a
      // character by the boundary comes up.
      size_t boundary = i % 25 == 24 ? 2 * PIECE : PIECE;
      bytes = filler.substr(0, boundary - (i / 5) % 16);
      bytes += straddling[rng() % straddling.size()];
      count = rng() % 4;
    }
    for (size_t k = 0; k < count; ++k) {
      bool any = rng() % 20 == 0;
      bytes += pieces[rng() % (any ? pieces.size() : valid_pieces)];
    }
    std::string expected_bytes;
    std::string expected = expected_update(path, bytes, &expected_bytes);

    write_bytes(path, bytes);
    std::string line = printed_by_update(path);
    std::string shown = testing::PrintToString(
        bytes.size() > 80 ? bytes.substr(bytes.size() - 80) : bytes);
    ASSERT_EQ(line, expected + "\n")
        << "file of " << bytes.size() << " bytes ending in " << shown;
    ASSERT_EQ(read_bytes(path), expected_bytes)
        << "file of " << bytes.size() << " bytes ending in " << shown;
  }
}

}  // namespace
