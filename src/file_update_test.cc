#include "line_breaks.h"
#include "walk.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "output.h"
#include "platform.h"
#include "reference.h"
#include "scheduler.h"
#include "test_util.h"
#include "utf8.h"

namespace {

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
