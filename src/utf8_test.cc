#include "utf8.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

struct utf8_case {
  std::string bytes;
  bool ok;
  size_t bad;  // first byte of the faulty character
};

const utf8_case UTF8_CASES[] = {
    {"", true, 0},
    {"plain ascii text, longer than eight bytes", true, 0},
    {"\xEF\xBB\xBF[节]", true, 0},          // BOM and CJK
    {"\xF0\x9F\x98\x80", true, 0},          // U+1F600
    {"\xF4\x8F\xBF\xBF", true, 0},          // U+10FFFF
    {"\xED\x9F\xBF\xEE\x80\x80", true, 0},  // U+D7FF, U+E000
    {"\xF4\x90\x80\x80", false, 0},         // above U+10FFFF
    {"ab\xF5\x80\x80\x80", false, 2},
    {"\xC0\x80", false, 0},  // overlong NUL
    {"\xC1\xBF", false, 0},
    {"\xE0\x9F\xBF", false, 0},                   // overlong 3 bytes
    {"\xF0\x8F\xBF\xBF", false, 0},               // overlong 4 bytes
    {"\xED\xA0\x80", false, 0},                   // surrogate U+D800
    {"0123456789abcdef\xED\xBF\xBF", false, 16},  // after the fast path
    {"ab\x80", false, 2},                         // stray continuation
    {"\xE4\xB8\xAD\xBF", false, 3},
    {"\xE4\x41\x42", false, 0},                 // cut short by ASCII
    {"abc\xE4\xB8", false, 3},                  // truncated at the end
    {std::string("\xFF\xFE=\0", 4), false, 0},  // UTF-16 BOM
    {"\xD6\xD0\xCE\xC4", false, 0},             // GBK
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

// The continuation bytes that complete a character begun by `lead` and
// `second`, or none when they cannot, so that the pair holds the only fault.
std::string completion(unsigned char lead, unsigned char second) {
  size_t need = lead >= 0xC2 && lead <= 0xDF   ? 0
                : lead >= 0xE0 && lead <= 0xEF ? 1
                : lead >= 0xF0 && lead <= 0xF4 ? 2
                                               : 0;
  std::string continuations(need, '\x80');
  if (second >= 0x80 && second < 0xC0) return continuations;
  // A lead byte as second byte: the character it begins, completed.
  if (second >= 0xC2 && second <= 0xDF) return "\x80";
  if (second >= 0xE1 && second <= 0xEF && second != 0xED) return "\x80\x80";
  return "";
}

}  // namespace

// Every first byte followed by a byte of each kind that the vector code
// tells apart (both ends of each high half), at every lane of a block of 16
// and of 32 and across the end of a span, amid ASCII.
TEST(Utf8Vector, EveryPairAtEveryLaneAsScalar) {
  for (int lead = 0; lead < 256; ++lead) {
    for (int high = 0; high < 16; ++high) {
      for (int low : {0x0, 0xF}) {
        unsigned char second = static_cast<unsigned char>(high << 4 | low);
        std::string pair = {static_cast<char>(lead), static_cast<char>(second)};
        pair += completion(static_cast<unsigned char>(lead), second);
        // The vector code takes over after the first 259 bytes, in spans of
        // 256: 512 to 575 is every lane, and the edge of the span at 515.
        for (size_t at = 512; at < 576; ++at) {
          std::string bytes =
              std::string(at, 'x') + pair + std::string(300, 'y');
          ASSERT_TRUE(same_as_scalar_check(bytes))
              << testing::PrintToString(pair) << " at " << at;
        }
      }
    }
  }
}
