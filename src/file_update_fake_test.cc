// The update of one file against the file system in memory: what it reads,
// what it writes and the line it prints, as the file changes around it.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <new>
#include <thread>
#include <vector>

#include "fake_system.h"
#include "file_update.h"
#include "output.h"
#include "range_check.h"
#include "reasons.h"
#include "report.h"
#include "rules.h"
#include "scheduler.h"
#include "utf8.h"
#include "walk.h"

namespace {

const char* const OLD = "id = 9d7d1fea\n";
const char* const NEW = "id = ac370983\n";
const char* const PATH = "/r/a.ini";

TEST(FileUpdate, LineAndBytesAsTheFileChanges) {
  const std::string big(5000, 'x');
  // More than the piece that the update checks at a time, no old value.
  const std::string piece_and_more((1 << 20) + 100, 'x');
  const std::string grown = OLD + big;
  const struct {
    const char* name;
    std::string bytes;
    std::function<void()> around;  // hooks, set before the update
    std::string line;
    std::string after;  // the file's bytes after it
    bool undone;
  } cases[] = {
      {"no old value: left as it is", "a = 1\n", [] {}, unchanged_line(PATH),
       "a = 1\n", false},
      {"an old value: rewritten", OLD, [] {}, updated_line(PATH), NEW, false},
      {"CR LF read as one line break", "id = 9d7d1fea\r\nb\r\n", [] {},
       updated_line(PATH), "id = ac370983\nb\n", false},
      {"bad UTF-8: left as it is", std::string("\xff") + OLD, [] {},
       failure_line(PATH, utf8_failure_reason(0, 0xff)),
       std::string("\xff") + OLD, false},
      {"short reads are not taken for the end", big + OLD,
       [] { fake_short_reads(1000); }, updated_line(PATH), big + NEW, false},
      {"short reads split the old value", "ab" + std::string(OLD),
       [] { fake_short_reads(7); }, updated_line(PATH), "ab" + std::string(NEW),
       false},
      {"an open that fails is the file's line", OLD,
       [] { fake_fail("open", PATH, OPEN_FAILED); },
       failure_line(PATH, "fake failure (/r/a.ini)"), OLD, false},
      {"a read that fails is the file's line", OLD,
       [] { fake_fail("read", PATH, 0); },
       failure_line(PATH, "fake failure (/r/a.ini)"), OLD, false},
      {"edited before its id was asked: read again after it", OLD,
       [] {
         fake_ids(false, true);
         fake_at("identify", PATH, [] { fake_edit(PATH, "a = 2\n"); });
       },
       unchanged_line(PATH), "a = 2\n", false},
      {"edited after it was read: not written", OLD,
       [] { fake_at("rewrite", PATH, [] { fake_edit(PATH, "mine\n"); }); },
       failure_line(PATH, changed_meanwhile(PATH)), "mine\n", false},
      {"replaced by another file after it was read: not written", OLD,
       [] { fake_at("rewrite", PATH, [] { fake_replace(PATH, "theirs\n"); }); },
       failure_line(PATH, changed_meanwhile(PATH)), "theirs\n", false},
      {"a stop while it is read: left as it is", OLD,
       [] { fake_at("read", PATH, [] { fake_stop(130); }); },
       failure_line(PATH, STOPPED), OLD, true},
      {"a stop while a large file is read in pieces: not read to its end",
       piece_and_more, [] { fake_at("read", PATH, [] { fake_stop(130); }); },
       failure_line(PATH, STOPPED), piece_and_more, true},
      {"a stop at the end of its second read: left as it is", OLD,
       [] {
         // Its id asked once an old value is found: read again, whole; the
         // stop comes with the read that finds the end.
         fake_ids(false, true);
         fake_at("read", PATH, [] {
           fake_at("read", PATH,
                   [] { fake_at("read", PATH, [] { fake_stop(130); }); });
         });
       },
       failure_line(PATH, STOPPED), OLD, true},
      {"grown after it was opened: read no further, left to its writer", OLD,
       [&grown] {
         fake_ids(false, true);
         fake_at("identify", PATH, [&grown] { fake_edit(PATH, grown); });
       },
       failure_line(PATH, changed_meanwhile(PATH)), grown, false},
      {"an open short of a resource, with no rewrite to wait for: the "
       "file's line",
       OLD, [] { fake_fail("open", PATH, OPEN_SHORT); },
       failure_line(PATH, "fake failure (/r/a.ini)"), OLD, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_reset();
    fake_folder("/r");
    fake_file(PATH, c.bytes);
    c.around();
    replace_in_file(PATH);
    EXPECT_EQ(finish_rewrites(), c.undone);
    flush_output();
    EXPECT_EQ(fake_output(), c.line + "\n");
    EXPECT_EQ(fake_bytes(PATH), c.after);
  }
  fake_reset();
}

// The update hands its rewrite back unwritten, with the id of the file as it
// was read, whether the system tells ids when a file is opened or only when
// asked (once, when the file is found to need a rewrite).
TEST(FileUpdate, HandsItsRewriteBackUnwritten) {
  const struct {
    const char* name;
    bool ids_on_open;
  } cases[] = {
      {"ids told at the open", true},
      {"ids asked on first use", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_reset();
    fake_folder("/r");
    fake_file(PATH, OLD);
    fake_ids(c.ids_on_open, true);
    file_outcome outcome = update_file(PATH, FOUND_ANYWHERE);
    ASSERT_TRUE(outcome.rewrite);
    EXPECT_FALSE(outcome.undone);
    EXPECT_EQ(outcome.job.path, PATH);
    EXPECT_EQ(outcome.job.bytes, NEW);
    EXPECT_EQ(outcome.job.original, OLD);
    EXPECT_TRUE(unchanged_since(outcome.job.read_id, fake_id(PATH)));
    EXPECT_EQ(fake_count("identify", PATH), c.ids_on_open ? 0 : 1);
    // Nothing written, nothing printed.
    EXPECT_EQ(fake_count("rewrite", PATH), 0);
    EXPECT_EQ(fake_bytes(PATH), OLD);
    EXPECT_FALSE(finish_rewrites());
    flush_output();
    EXPECT_EQ(fake_output(), "");
  }
  fake_reset();
}

// A file that another program keeps growing is read no further than the
// size it had when it was opened, and a byte more: what its writer adds is
// never held, and the file is left to it as changed.
TEST(FileUpdate, FileGrownAfterItWasOpenedIsReadNoFurther) {
  const std::string added(8 << 20, 'k');
  const std::string big = std::string(OLD) + std::string(1100 << 10, 'x');
  const struct {
    const char* name;
    std::string bytes;
    int reads_before;  // reads of the file before it grows
    int reads;         // at most, in all
  } cases[] = {
      {"no old value, grown before its first read", "a = 1\n", 0, 1},
      // Read again in two parts: the second reaches the byte past its size.
      {"an old value, grown before it is read again whole", big, 1, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_reset();
    fake_folder("/r");
    fake_file(PATH, c.bytes);
    std::string grown = c.bytes + added;
    std::function<void()> grow = [&grown] { fake_edit(PATH, grown); };
    if (c.reads_before == 0)
      fake_at("read", PATH, grow);
    else
      fake_at("read", PATH, [&grow] { fake_at("read", PATH, grow); });
    replace_in_file(PATH);
    finish_rewrites();
    flush_output();
    EXPECT_EQ(fake_output(),
              failure_line(PATH, changed_meanwhile(PATH)) + "\n");
    EXPECT_EQ(fake_bytes(PATH), grown);
    EXPECT_LE(fake_count("read", PATH), c.reads);
  }
  fake_reset();
}

// A file of more than 8 MiB is checked in ranges, each on a thread of its
// own with the bytes before it as context: its line is the one that one pass
// over the file gives, whatever range holds what and whichever thread comes
// first. Four ranges here, of 4 MiB each, read in parts of 256 KiB.
TEST(FileUpdate, LargeFileInRangesAsInOnePass) {
  const size_t size = (16 << 20) + 100, part = 256 << 10;
  ASSERT_EQ(range_count(size), 4u);
  const size_t r1 = static_cast<size_t>(range_start(size, 1)),
               r2 = static_cast<size_t>(range_start(size, 2)),
               r3 = static_cast<size_t>(range_start(size, 3));
  ASSERT_TRUE(r1 == 4 << 20 && r2 == 8 << 20 && r3 == 12 << 20);
  std::string plain;
  while (plain.size() < size) plain += "; " + std::string(60, 'x') + "\n";
  plain.resize(size);
  const std::string grown = plain + "more = 1\n",
                    shrunk = plain.substr(0, r2 + 10);
  std::atomic<bool> failed_above{false};
  auto bad_at = [](size_t at, unsigned char byte) {
    return failure_line(PATH, utf8_failure_reason(at, byte));
  };
  struct change {
    size_t at;
    std::string bytes;
  };
  const struct {
    const char* name;
    std::vector<change> changes;
    std::function<void()> around;
    std::string line;
    std::vector<change> rewritten;  // what the rules changed
    const std::string* after;       // the file as another program left it
  } cases[] = {
      {"no old value: left as it is",
       {},
       [] {},
       unchanged_line(PATH),
       {},
       nullptr},
      {"a fault in the first range",
       {{1000, "\xff"}},
       [] {},
       bad_at(1000, 0xff),
       {},
       nullptr},
      {"a fault in the second range",
       {{r1 + 5, "\xff"}},
       [] {},
       bad_at(r1 + 5, 0xff),
       {},
       nullptr},
      {"a fault in the third range",
       {{r2 + 70, "\xc0"}},
       [] {},
       bad_at(r2 + 70, 0xc0),
       {},
       nullptr},
      {"a fault in the last range",
       {{size - 1, "\xe4"}},
       [] {},
       bad_at(size - 1, 0xe4),
       {},
       nullptr},
      {"faults in two ranges: the lower one's",
       {{r1 + 9, "\xfe"}, {r3 + 1, "\xff"}},
       [] {},
       bad_at(r1 + 9, 0xfe),
       {},
       nullptr},
      {"a character cut by a boundary, whole",
       {{r2 - 1, "中"}},
       [] {},
       unchanged_line(PATH),
       {},
       nullptr},
      {"a four-byte character cut by a boundary, whole",
       {{r3 - 3, "😀"}},
       [] {},
       unchanged_line(PATH),
       {},
       nullptr},
      {"characters of two and three bytes cut by boundaries, whole",
       {{r1 - 1, "\xc2\xa2"}, {r2 - 2, "\xe0\xa0\x80"}},
       [] {},
       unchanged_line(PATH),
       {},
       nullptr},
      {"a character cut by a part of a range, whole",
       {{r1 + part - 1, "中"}, {2 * part - 2, "😀"}},
       [] {},
       unchanged_line(PATH),
       {},
       nullptr},
      {"a character cut by a boundary, its end missing",
       {{r2 - 2, "\xe4\xb8="}},
       [] {},
       bad_at(r2 - 2, 0xe4),
       {},
       nullptr},
      {"a character cut by a boundary, only its lead",
       {{r1 - 1, "\xe4="}},
       [] {},
       bad_at(r1 - 1, 0xe4),
       {},
       nullptr},
      {"a stray continuation byte at a boundary",
       {{r2, "\x80"}},
       [] {},
       bad_at(r2, 0x80),
       {},
       nullptr},
      {"an old value cut by a boundary, one byte above it",
       {{r1 - 7, "9d7d1fea"}},
       [] {},
       updated_line(PATH),
       {{r1 - 7, "ac370983"}},
       nullptr},
      {"an old value cut by a boundary, one byte below it",
       {{r3 - 1, "c46a7a73"}},
       [] {},
       updated_line(PATH),
       {{r3 - 1, "a44e80eb"}},
       nullptr},
      {"an old value in the last range",
       {{size - 8, "f8502582"}},
       [] {},
       updated_line(PATH),
       {{size - 8, "e905a082"}},
       nullptr},
      {"an old value above a fault: the fault",
       {{r1 + 1, "\xff"}, {r3 - 4, "9d7d1fea"}},
       [] {},
       bad_at(r1 + 1, 0xff),
       {},
       nullptr},
      {"old values cut by parts of the first range and of the third",
       {{part - 3, "d12c885f"}, {r2 + 3 * part - 5, "746161f4"}},
       [] {},
       updated_line(PATH),
       {{part - 3, "86243a35"}, {r2 + 3 * part - 5, "079cf26d"}},
       nullptr},
      {"short reads",
       {{r2 - 5, "bb291719"}},
       [] { fake_short_reads(99999); },
       updated_line(PATH),
       {{r2 - 5, "e9d9a8f1"}},
       nullptr},
      {"a read that fails in a later range",
       {},
       [r3] {
         fake_at_byte(
             PATH, r3 + 100, [] {}, true);
       },
       failure_line(PATH, "fake failure (/r/a.ini)"),
       {},
       nullptr},
      // The fault is met after the failure: range 1 reads the part that
      // holds it only once the last range's read has failed.
      {"a read that fails above a fault, first: the fault",
       {{r2 - 10, "\xff"}},
       [r2, r3, &failed_above] {
         fake_at_byte(
             PATH, r3 + 100, [&failed_above] { failed_above = true; }, true);
         fake_at_byte(PATH, r2 - 10, [&failed_above] {
           while (!failed_above) std::this_thread::yield();
         });
       },
       bad_at(r2 - 10, 0xff),
       {},
       nullptr},
      // Grown as the last range begins: it reads past the old size later.
      {"grown while read: left to its writer",
       {},
       [r3, &grown] {
         fake_at_byte(PATH, r3 + 10, [&grown] { fake_edit(PATH, grown); });
       },
       failure_line(PATH, changed_meanwhile(PATH)),
       {},
       &grown},
      {"shrunk while read: ends there",
       {},
       [r3, &shrunk] {
         fake_at_byte(PATH, r3 + 10, [&shrunk] { fake_edit(PATH, shrunk); });
       },
       unchanged_line(PATH),
       {},
       &shrunk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = plain;
    for (const change& ch : c.changes)
      bytes.replace(ch.at, ch.bytes.size(), ch.bytes);
    ASSERT_EQ(bytes.size(), size);
    fake_reset();
    fake_folder("/r");
    fake_file(PATH, bytes);
    failed_above = false;
    c.around();
    replace_in_file(PATH);
    EXPECT_FALSE(finish_rewrites());
    flush_output();
    EXPECT_EQ(fake_output(), c.line + "\n");
    std::string after = c.after ? *c.after : bytes;
    for (const change& ch : c.rewritten)
      after.replace(ch.at, ch.bytes.size(), ch.bytes);
    EXPECT_TRUE(fake_bytes(PATH) == after);
    // The ranges are read by positional reads, in parts of at most 256 KiB:
    // the four at once hold no more than the piece of a file read in one
    // pass. A file without an old value is read once, never whole.
    EXPECT_GE(fake_count("read_at", PATH), 4);
    EXPECT_LE(fake_most_read_at(PATH), part);
    bool old_value = false;
    for (const change& ch : c.changes)
      for (const replacement_rule& r : REPLACEMENT_RULES)
        old_value = old_value || ch.bytes == r.old_str;
    if (!old_value) {
      EXPECT_EQ(fake_count("read", PATH), 0);
    }
  }
  fake_reset();
}

// A stop while the ranges of a large file are read: every range looks at it
// between two parts, and the file is left as it is, with its line.
// A file of whole MiB: its last range's last part ends at the size it had,
// and one byte more is read, to see that it grew.
TEST(FileUpdate, LargeFileOfWholeMiBGrownIsLeftToItsWriter) {
  const size_t size = 16 << 20;
  const std::string bytes(size, 'x'), grown = bytes + "more = 1\n";
  fake_reset();
  fake_folder("/r");
  fake_file(PATH, bytes);
  // As the last range begins: it reads its last part after.
  fake_at_byte(PATH, range_start(size, range_count(size) - 1) + 10,
               [&grown] { fake_edit(PATH, grown); });
  replace_in_file(PATH);
  EXPECT_FALSE(finish_rewrites());
  flush_output();
  EXPECT_EQ(fake_output(), failure_line(PATH, changed_meanwhile(PATH)) + "\n");
  EXPECT_TRUE(fake_bytes(PATH) == grown);
  fake_reset();
}

TEST(FileUpdate, StopWhileRangesAreRead) {
  const size_t size = (16 << 20) + 100, part = 256 << 10;
  const int parts = (4 << 20) / part;  // of each range
  const std::string bytes(size, 'x');
  for (size_t k = 0; k < range_count(size); ++k) {
    SCOPED_TRACE(k);
    fake_reset();
    fake_folder("/r");
    fake_file(PATH, bytes);
    fake_at_byte(PATH, range_start(size, k) + part + 1,
                 [] { fake_stop(130); });
    replace_in_file(PATH);
    EXPECT_TRUE(finish_rewrites());
    flush_output();
    EXPECT_EQ(fake_output(), failure_line(PATH, STOPPED) + "\n");
    EXPECT_TRUE(fake_bytes(PATH) == bytes);
    // Read whole, the ranges take the bytes before ranges 1 to 3, their
    // parts and the last range's end. The range whose read met the stop in
    // its second part read no further: its other parts were not read.
    EXPECT_LE(fake_count("read_at", PATH), 3 + 4 * parts + 1 - (parts - 2));
  }
  fake_reset();
}

// Memory that runs out while a file is read may be held by the rewrites in
// flight: the file is read again once they are done. With none in flight
// nothing would free it, and the file fails with its line.
TEST(FileUpdate, MemoryShortWhileReadTriedAgainAfterTheRewrites) {
  const char* const OTHER = "/r/b.ini";
  for (bool in_flight : {false, true}) {
    SCOPED_TRACE(in_flight ? "a rewrite in flight" : "no rewrite in flight");
    fake_reset();
    fake_folder("/r");
    fake_file(OTHER, OLD);
    fake_file(PATH, OLD);
    if (in_flight) {
      fake_hold(OTHER);
      replace_in_file(OTHER);
    }
    fake_at("read", PATH, [in_flight, OTHER] {
      if (in_flight) fake_release(OTHER);
      throw std::bad_alloc();
    });
    replace_in_file(PATH);
    EXPECT_FALSE(finish_rewrites());
    flush_output();
    if (in_flight) {
      EXPECT_EQ(fake_output(),
                updated_line(OTHER) + "\n" + updated_line(PATH) + "\n");
      EXPECT_EQ(fake_bytes(PATH), NEW);
    } else {
      EXPECT_EQ(fake_output(), failure_line(PATH, OUT_OF_MEMORY) + "\n");
      EXPECT_EQ(fake_bytes(PATH), OLD);
    }
  }
  fake_reset();
}

TEST(FileUpdate, MissingFile) {
  fake_reset();
  fake_folder("/r");
  replace_in_file("/r/gone.ini");
  finish_rewrites();
  flush_output();
  EXPECT_EQ(fake_output(), missing_line("/r/gone.ini") + "\n");
}

}  // namespace
