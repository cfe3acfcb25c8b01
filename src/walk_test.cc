// The walk against the file system in memory: which files it hands to the
// update, in which order, and which folders it enters.
#include "walk.h"

#include <gtest/gtest.h>

#include <functional>

#include "fake_system.h"
#include "in_flight.h"
#include "output.h"
#include "report.h"
#include "scheduler.h"

namespace {

// Content that the update rewrites, as the last case's updated_line shows. The other files hold
// "x\n", which is left unchanged, so that their lines tell only what the walk did.
const char* const OLD = "id = 9d7d1fea\n";

// Ends every line with "\n", the last one too, to match the flushed output byte for byte; an empty
// list would give "".
std::string lines(std::initializer_list<std::string> each) {
  std::string all;
  for (const std::string& line : each) all += line + "\n";
  return all;
}

// Each case builds a small tree below "/r", walks it and compares the whole output as one string,
// so that a file missed, handed over twice or out of order fails alike.
TEST(Walk, HandsEveryIniFileOverOnceInOrder) {
  const struct {
    const char* name;
    // Run by the loop after the reset and after "/r" is made, so a case adds only what lies below
    // it.
    std::function<void()> tree;
    std::string printed;
    // Expected of both counters, found and processed: in these cases no file found is left undone.
    unsigned long long found;
  } cases[] = {
      {"each folder's files before its subfolders, depth first",
       [] {
         fake_folder("/r/a");
         fake_folder("/r/a/d");
         // "/r/z.ini" sorts after the folder "/r/a" but must be printed before "/r/a/c.ini"; a
         // walk in plain name order would fail here.
         fake_file("/r/b.ini", "x\n");
         fake_file("/r/z.ini", "x\n");
         fake_file("/r/a/c.ini", "x\n");
         fake_file("/r/a/d/e.ini", "x\n");
         fake_folder("/r/f");
         fake_file("/r/f/g.ini", "x\n");
       },
       lines({unchanged_line("/r/b.ini"), unchanged_line("/r/z.ini"),
              unchanged_line("/r/a/c.ini"), unchanged_line("/r/a/d/e.ini"),
              unchanged_line("/r/f/g.ini")}),
       5},
      {"a name ending in .ini in any case, and no other",
       [] {
         // The near misses each break one part of the rule: "c.ini.bak" has the ending in the
         // middle, "dini" lacks the dot, and ".ixi" and ".inx" differ from it by one letter.
         fake_file("/r/A.INI", "x\n");
         fake_file("/r/b.txt", "x\n");
         fake_file("/r/c.ini.bak", "x\n");
         fake_file("/r/dini", "x\n");
         fake_file("/r/e.Ini", "x\n");
         fake_file("/r/f.ixi", "x\n");
         fake_file("/r/g.inx", "x\n");
       },
       lines({unchanged_line("/r/A.INI"), unchanged_line("/r/e.Ini")}), 2},
      {"a folder that is its own ancestor is not entered again",
       [] {
         fake_folder("/r/a");
         fake_file("/r/a/x.ini", "x\n");
         // The last argument tells a symbolic link (true) from another kind of alias (false).
         // False is needed here, as a symbolic link would be passed over before its ancestors
         // mattered.
         fake_alias("/r/a/mount", "/r", false);
         // Were it entered, the walk would go round: the run stops there.
         fake_at("list", "/r/a/mount/a", [] { fake_stop(130); });
       },
       lines({unchanged_line("/r/a/x.ini")}), 1},
      {"a folder reached twice, not an ancestor, is walked twice",
       [] {
         fake_folder("/r/a");
         fake_file("/r/a/x.ini", "x\n");
         // "/r/b" leads to "/r/a" but lies beside it, not below, so x.ini is counted under both
         // paths. A check against all folders seen so far, rather than the ancestors alone, would
         // give 1 instead of 2.
         fake_alias("/r/b", "/r/a", false);
       },
       lines({unchanged_line("/r/a/x.ini"), unchanged_line("/r/b/x.ini")}),
       2},
      {"a symbolic link to a folder is not entered",
       [] {
         fake_folder("/r/a");
         fake_file("/r/a/x.ini", "x\n");
         fake_alias("/r/link", "/r/a", true);
       },
       lines({unchanged_line("/r/a/x.ini")}), 1},
      {"a folder that cannot be listed is passed over",
       [] {
         fake_folder("/r/a");
         fake_file("/r/a/x.ini", "x\n");
         fake_file("/r/y.ini", "x\n");
         fake_fail("list", "/r/a", LIST_FAILED);
       },
       lines({unchanged_line("/r/y.ini")}), 1},
      {"a listing short of a resource with no rewrite in flight is its own",
       [] {
         fake_folder("/r/a");
         fake_file("/r/a/x.ini", "x\n");
         // With nothing in flight there is no rewrite whose end could free resources, so the
         // folder is passed over as for LIST_FAILED, and x.ini is not counted.
         fake_fail("list", "/r/a", LIST_SHORT);
       },
       "", 0},
      {"a listing short of a resource while a rewrite is in flight is made "
       "again after it",
       [] {
         // Must hold OLD: with "x\n" there would be no rewrite to hold, and this case would turn
         // into the one before.
         fake_file("/r/a.ini", OLD);
         fake_folder("/r/b");
         fake_file("/r/b/x.ini", "x\n");
         // Keeps the rewrite of a.ini unfinished while "/r/b" is listed; the failing listing
         // itself releases it, so the walk can wait for it and list again.
         fake_hold("/r/a.ini");
         fake_fail("list", "/r/b", LIST_SHORT,
                   [] { fake_release("/r/a.ini"); });
       },
       lines({updated_line("/r/a.ini"), unchanged_line("/r/b/x.ini")}), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_reset();
    fake_folder("/r");
    c.tree();
    unsigned long long found = 0, processed = 0;
    bool whole = walk("/r", &found, &processed);
    // Rewrites can outlast the walk, so they are finished before the output is flushed and
    // compared.
    EXPECT_FALSE(finish_rewrites());
    flush_output();
    // True even where a folder could not be listed: only the stop in the next test makes the walk
    // return false.
    EXPECT_TRUE(whole);
    EXPECT_EQ(fake_output(), c.printed);
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(processed, c.found);
  }
  fake_reset();
}

// A stop is looked at between two files: the file in hand is finished.
TEST(Walk, StopsBetweenTwoFiles) {
  fake_reset();
  fake_folder("/r");
  fake_file("/r/a.ini", "x\n");
  fake_file("/r/b.ini", "x\n");
  // Asks for the stop while a.ini is being opened, in the middle of a file. That file is still
  // printed and counted; b.ini does not even reach the found counter.
  fake_at("open", "/r/a.ini", [] { fake_stop(130); });
  unsigned long long found = 0, processed = 0;
  EXPECT_FALSE(walk("/r", &found, &processed));
  finish_rewrites();
  flush_output();
  EXPECT_EQ(fake_output(), lines({unchanged_line("/r/a.ini")}));
  EXPECT_EQ(found, 1u);
  EXPECT_EQ(processed, 1u);
  fake_reset();
}

// The folder searched is the one that holds the program, in each system's
// path forms; a root keeps its separator.
TEST(Walk, FolderOfTheProgram) {
  const struct {
    const char* program;
    // Passed in rather than taken from the platform, so both systems' path forms are tested
    // wherever the test is built.
    char separator;
    const char* folder;
  } cases[] = {
      {"/home/me/mods/inirefresh", '/', "/home/me/mods"},
      {"/inirefresh", '/', "/"},
      {"D:\\Mods\\inirefresh.exe", '\\', "D:\\Mods"},
      {"D:\\inirefresh.exe", '\\', "D:\\"},
      {"\\\\server\\share\\inirefresh.exe", '\\', "\\\\server\\share\\"},
      {"\\\\server\\share\\Mods\\inirefresh.exe", '\\',
       "\\\\server\\share\\Mods"},
      {"", '/', ""},  // the system told no path: nothing is searched
  };
  for (const auto& c : cases)
    EXPECT_EQ(folder_of_program(c.program, c.separator), c.folder) << c.program;
}

}  // namespace
