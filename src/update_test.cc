#include "update.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "platform.h"
#include "reference.h"
#include "rewrites.h"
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

// The vector check with each unit, and check_utf8 itself, must give exactly
// what the scalar check gives: the result, the bytes checked and the faulty
// byte, with the end of the bytes final or not.
testing::AssertionResult same_as_scalar_check(const std::string& bytes) {
  for (bool final : {true, false}) {
    size_t expected_checked = 0, expected_bad = 0;
    bool expected = check_utf8_scalar(bytes.data(), bytes.size(), final,
                                      &expected_checked, &expected_bad);
    for (size_t width : {0, 16, 32}) {
      size_t checked = 0, bad = 0;
      bool ok =
          width == 0
              ? check_utf8(bytes.data(), bytes.size(), final, &checked, &bad)
              : check_utf8_vector(width, bytes.data(), bytes.size(), final,
                                  &checked, &bad);
      if (ok != expected || (ok && checked != expected_checked) ||
          (!ok && bad != expected_bad))
        return testing::AssertionFailure()
               << "width " << width << (final ? ", final" : ", not final")
               << ": " << ok << " checked " << checked << " bad " << bad
               << ", the scalar check: " << expected << " checked "
               << expected_checked << " bad " << expected_bad;
    }
  }
  return testing::AssertionSuccess();
}

// Well-formed text of `size` bytes or a few more, made of `unit` repeated.
std::string filler(const std::string& unit, size_t size) {
  std::string text;
  while (text.size() < size) text += unit;
  return text;
}

const char* const FILLER_UNITS[] = {"x", "中", "ab中é"};

// Every kind of fault and the well-formed sequences at the edges of the
// ranges, at every offset from the start of the bytes to past where the
// vector code takes over (after the first 256 bytes or so), so that each
// meets every place in a block of 16 or 32 bytes and in a span of 256, after
// ASCII and after other text.
TEST(Utf8Vector, SequenceAtEveryOffsetAsScalar) {
  const char* const sequences[] = {
      "\x80", "\xBF", "\xC0\x80", "\xC1\xBF", "\xE0\x80\x80", "\xE0\x9F\xBF",
      "\xED\xA0\x80", "\xED\xBF\xBF", "\xF0\x80\x80\x80", "\xF0\x8F\xBF\xBF",
      "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xFF", "\xFE", "\xC3",
      "\xE4\xB8", "\xF0\x9F\x98", "\xC3\xC3\xA9", "\xE4\x80\xE4",
      "\xE4\xB8\xAD\x80", "\xF0\x9F\x98\x80\x80",
      // Well-formed.
      "\xC2\x80", "\xDF\xBF", "\xE0\xA0\x80", "\xED\x9F\xBF", "\xEE\x80\x80",
      "\xEF\xBF\xBF", "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF",
      "\xF0\x9F\x98\x80"};
  for (const char* unit : FILLER_UNITS) {
    for (const char* sequence : sequences) {
      for (size_t at = 0; at < 640; ++at) {
        std::string head = filler(unit, at);
        if (head.size() != at) continue;  // not at a character's start
        std::string bytes = head + sequence + filler(unit, 300);
        ASSERT_TRUE(same_as_scalar_check(bytes))
            << testing::PrintToString(sequence) << " at " << at << " after "
            << unit;
      }
    }
  }
}

// Text cut at every length, so that the end splits characters of every
// length at every place in a block and a span.
TEST(Utf8Vector, CutAtEveryLengthAsScalar) {
  std::string text;
  while (text.size() < 1200)
    text += "key = 中文\xC3\xA9\xF0\x9F\x98\x80; 注释\r\n\xEF\xBB\xBF[x]";
  for (size_t size = 0; size <= text.size(); ++size)
    ASSERT_TRUE(same_as_scalar_check(text.substr(0, size))) << size;
}

// Generated texts of up to a few kilobytes, mostly well-formed.
TEST(Utf8Vector, GeneratedTextsAsScalar) {
  std::mt19937 rng(20261217);
  const std::vector<std::string> pieces = {
      "a", " = ", "\r\n", "中", "；", "é", "\xF0\x9F\x98\x80", "\xEF\xBF\xBF",
      "\xED\x9F\xBF", "\xE0\xA0\x80", "\xF4\x8F\xBF\xBF", std::string(40, 'x'),
      filler("汉字", 60),
      // Rarely, bytes that are not UTF-8.
      "\x80", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE4\xB8"};
  const size_t valid_pieces = pieces.size() - 5;
  for (int i = 0; i < 3000; ++i) {
    std::string bytes;
    size_t count = rng() % 200;
    for (size_t k = 0; k < count; ++k)
      bytes += pieces[rng() % (rng() % 50 == 0 ? pieces.size() : valid_pieces)];
    ASSERT_TRUE(same_as_scalar_check(bytes)) << testing::PrintToString(bytes);
  }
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
  finish_rewrites();
  flush_output();
  return testing::internal::GetCapturedStdout();
}

// The update checks large files in pieces of 256 KiB: a value or a character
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

const size_t PIECE = 1 << 18;

TEST_F(PieceBoundary, OldValueAcrossBoundaryIsReplaced) {
  for (size_t split = 1; split < 8; ++split) {
    std::string head(PIECE - split, 'x');
    EXPECT_EQ(update(head + "9d7d1fea\r\n"), "已更新") << split;
    EXPECT_SAME_BYTES(result(), head + "ac370983" + LINE_SEPARATOR) << split;
  }
}

TEST_F(PieceBoundary, CharacterAcrossBoundaryIsChecked) {
  for (size_t split = 1; split < 4; ++split) {
    std::string bytes = std::string(PIECE - split, 'x') + "\xF0\x9F\x98\x80";
    EXPECT_EQ(update(bytes), "无更改") << split;
    EXPECT_SAME_BYTES(result(), bytes);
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
  EXPECT_SAME_BYTES(result(), expected + "e905a082");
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
// sequential rules applied, LF written as the platform's separator. The
// first `plain` bytes are ASCII lines without an old value, ending in LF: no
// character, line break or value reaches across their end, so the slow
// references run on the rest only and the plain lines only get LF breaks.
std::string expected_update(const std::string& path, const std::string& bytes,
                            std::string* after, size_t plain = 0) {
  *after = bytes;
  std::string rest = bytes.substr(plain);
  size_t bad;
  if (!reference_utf8(rest, &bad))
    return "处理失败 [" + path + "]: " +
           reference_utf8_reason(plain + bad,
                                 static_cast<unsigned char>(rest[bad]));
  std::string text = reference_read_line_breaks(rest);
  if (!reference_rules(&text)) return "无更改: " + path;
  *after = reference_write_line_breaks(
      reference_read_line_breaks(bytes.substr(0, plain)) + text,
      LINE_SEPARATOR);
  return "已更新: " + path;
}

// Generated files, small ones and ones that end just past one or two piece
// boundaries, so that old values, chained rule cases, CR LF pairs and
// characters are split by a boundary: the update must give exactly what the
// plain rules give, line and bytes.
TEST_F(PieceBoundary, UpdateAgreesWithPlainRulesOnGeneratedFiles) {
  std::mt19937 rng(20261216);
  std::vector<std::string> pieces = {"\r\n",
                                     "\n",
                                     "\r",
                                     "\r",
                                     " = ",
                                     "x",
                                     "0",
                                     "f",
                                     "a",
                                     "中",
                                     "；",
                                     "\xEF\xBB\xBF",
                                     "\xF0\x9F\x98\x80",
                                     "aa6833e546a7a73",
                                     "c46a7a73b291719",
                                     "705f9b9aa6833e5"};
  // Rarely, bytes that are not UTF-8.
  const std::vector<std::string> bad_pieces = {"\x80", "\xE4\xB8", "\xC0\xAF",
                                               "\xED\xA0\x80"};
  // An old value without its first or last byte completes, beside a new
  // value, another old value: chains of rules arise.
  for (const auto& r : REFERENCE_RULES) {
    for (const char* v : {r[0], r[1], r[0]}) pieces.emplace_back(v);
    pieces.emplace_back(r[0], 3);
    pieces.emplace_back(r[0] + 3, 5);
    pieces.emplace_back(r[0], 7);
    pieces.emplace_back(r[0] + 1, 7);
  }
  std::vector<std::string> straddling = {"\r\n",
                                         "中",
                                         "\xF0\x9F\x98\x80",
                                         "aa6833e546a7a73",
                                         "c46a7a73b291719",
                                         "705f9b9aa6833e5"};
  for (const auto& r : REFERENCE_RULES) straddling.emplace_back(r[0]);
  std::string filler;
  while (filler.size() < 2 * PIECE) filler += "[Section]\r\nkey = value\r\n";

  std::string path = folder_ + PATH_SEPARATOR + "generated.ini";
  for (int i = 0; i < 500; ++i) {
    // Four of five small; the rest end a few bytes past a boundary.
    std::string bytes;
    size_t count = rng() % 12, plain = 0;
    if (i % 5 == 4) {
      // Every split of an old value, a chained case, a CR LF pair or a
      // character by the boundary comes up.
      size_t boundary = i % 25 == 24 ? 2 * PIECE : PIECE;
      bytes = filler.substr(0, boundary - (i / 5) % 16);
      plain = bytes.rfind('\n', bytes.size() - 32) + 1;
      bytes += straddling[rng() % straddling.size()];
      count = rng() % 4;
    }
    for (size_t k = 0; k < count; ++k) {
      if (rng() % 20 == 0)
        bytes += bad_pieces[rng() % bad_pieces.size()];
      else
        bytes += pieces[rng() % pieces.size()];
    }
    std::string expected_bytes;
    std::string expected = expected_update(path, bytes, &expected_bytes, plain);

    write_bytes(path, bytes);
    std::string line = printed_by_update(path);
    std::string shown = testing::PrintToString(
        bytes.size() > 80 ? bytes.substr(bytes.size() - 80) : bytes);
    ASSERT_EQ(line, expected + "\n")
        << "file of " << bytes.size() << " bytes ending in " << shown;
    ASSERT_SAME_BYTES(read_bytes(path), expected_bytes)
        << "file of " << bytes.size() << " bytes ending in " << shown;
  }
}

}  // namespace
