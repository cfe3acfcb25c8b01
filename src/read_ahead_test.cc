// The readers ahead of the walk against the file system in memory: what
// another program does while a file or a folder is read ahead, a stop
// while reads are in flight, and a file with another name whose rewrite is
// in flight. Whatever they meet, the run prints and leaves what a run
// without them would.
#include "read_ahead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "fake_system.h"
#include "output.h"
#include "report.h"
#include "scheduler.h"
#include "walk.h"

namespace {

const char* const OLD = "id = 9d7d1fea\n";
const char* const NEW = "id = ac370983\n";

// In every test the readers' calls take 100 µs, as on a disk: readers
// whose steps all come at once stop after a few.
// Two folders after the top one's files, so that the walk lists /r/m only
// once the readers have met the row's call: /r/m's listing waits for it.
void lay_tree() {
  fake_folder("/r");
  fake_file("/r/a.ini", "a = 1\n");
  fake_folder("/r/m");
  fake_file("/r/m/b.ini", "b = 1\n");
  fake_file("/r/m/c.ini", OLD);
  fake_folder("/r/m/s");
  fake_file("/r/m/s/d.ini", OLD);
  fake_folder("/r/n");
  fake_file("/r/n/e.ini", "e = 1\n");
}

struct run_out {
  std::string output;
  bool whole;
  std::vector<std::string> names_m, names_s;
  std::string c_bytes;
};

// Waits until `done`, at most 20 s (a reader that never came).
void wait_until(const std::atomic<bool>& done) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(done) << "the readers never came";
}

run_out run_walk() {
  unsigned long long found = 0, processed = 0;
  run_out out;
  out.whole = walk("/r", &found, &processed);
  finish_rewrites();
  flush_output();
  out.output = fake_output();
  out.names_m = fake_names("/r/m");
  out.names_s = fake_names("/r/m/s");
  out.c_bytes = fake_exists("/r/m/c.ini") ? fake_bytes("/r/m/c.ini") : "";
  return out;
}

// The readers' calls `call` in the log, in order, by path.
std::vector<std::string> calls_of(const std::string& call) {
  std::vector<std::string> paths;
  for (const std::string& entry : fake_calls())
    if (entry.compare(0, call.size() + 1, call + " ") == 0)
      paths.push_back(entry.substr(call.size() + 1));
  return paths;
}

TEST(ReadAhead, ReadersGoAheadInTheWalksOrder) {
  // The walk held at its first listing: one reader lists every folder and
  // reads every regular ".ini" file ahead, in the walk's order (a folder's
  // files before its subfolders), no link and no other file, and does not
  // enter a folder that is its own ancestor.
  fake_reset();
  fake_readers(1);
  fake_ahead_takes(100);
  fake_folder("/r");
  fake_file("/r/a.ini", OLD);
  fake_file("/r/notes.txt", OLD);
  fake_folder("/r/m");
  fake_file("/r/m/x.ini", OLD);
  fake_file("/r/m/y.ini", "y = 1\n");
  fake_file_alias("/r/l.ini", "/r/m/x.ini", true);
  fake_folder("/r/m/s");
  fake_file("/r/m/s/z.ini", "z = 1\n");
  fake_folder("/r/n");
  fake_alias("/r/n/back", "/r", false);
  fake_file("/r/n/w.ini", "w = 1\n");
  static std::atomic<bool> last_read;
  last_read = false;
  fake_at("read_ahead", "/r/n/w.ini", [] { last_read = true; });
  fake_at("list", "/r", [] { wait_until(last_read); });
  run_walk();
  EXPECT_EQ(calls_of("read_ahead"),
            (std::vector<std::string>{"/r/a.ini", "/r/m/x.ini", "/r/m/y.ini",
                                      "/r/m/s/z.ini", "/r/n/w.ini"}));
  EXPECT_EQ(
      calls_of("list_ahead"),
      (std::vector<std::string>{"/r", "/r/m", "/r/m/s", "/r/n", "/r/n/back"}));
  fake_reset();
}

TEST(ReadAhead, ReadersStayWithinTheirWindow) {
  // The walk held at its first listing: one reader reads ahead the files
  // of 512 entries past the walk's (the folder is its first), or of 32 MiB
  // (the start of 1 MiB of each), and no more: the next file's read would
  // begin within moments.
  const struct {
    const char* name;
    int files;
    size_t size;
    int within;
  } cases[] = {{"entries", 600, 10, 512}, {"bytes", 40, 1u << 20, 32}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_reset();
    fake_readers(1);
    fake_ahead_takes(100);
    fake_folder("/r");
    auto name = [](int i) {
      std::string n = std::to_string(i);
      return "/r/f" + std::string(4 - n.size(), '0') + n + ".ini";
    };
    for (int i = 0; i < c.files; ++i)
      fake_file(name(i), std::string(c.size, 'x'));
    static std::atomic<bool> last_in;
    last_in = false;
    fake_at("read_ahead", name(c.within - 1), [] { last_in = true; });
    const std::string next = name(c.within);
    fake_at("list", "/r", [next] {
      wait_until(last_in);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_EQ(fake_count("read_ahead", next), 0);
    });
    run_walk();
  }
  fake_reset();
}

TEST(ReadAhead, MoreReadersOnlyOnceAStepReadTheDisk) {
  // Four readers may run. One goes ahead alone while its steps come from
  // the cache, however long they take (the read of /r/a.ini, held 20 ms,
  // as a warm listing of a large folder takes long): no other read ahead
  // begins while it is held, nor while the next one, of /r/b.ini, is. That one
  // reads from the disk: another reader joins after it, and the reads of
  // /r/c.ini and /r/d.ini then run at once. The walk is held at its first
  // listing meanwhile.
  fake_reset();
  fake_readers(4);
  fake_folder("/r");
  for (const char* name : {"/r/a.ini", "/r/b.ini", "/r/c.ini", "/r/d.ini"})
    fake_file(name, "a = 1\n");
  static std::atomic<bool> d_begun;
  d_begun = false;
  fake_at("read_ahead", "/r/a.ini", [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(fake_count("read_ahead", "/r/b.ini"), 0)
        << "a second reader while no step had read from the disk";
    fake_ahead_takes(300);  // the next read ahead, /r/b.ini's
  });
  fake_at("read_ahead", "/r/b.ini", [] {
    fake_ahead_takes(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(fake_count("read_ahead", "/r/c.ini"), 0)
        << "a second reader before a step read from the disk";
  });
  fake_at("read_ahead", "/r/c.ini", [] {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!d_begun && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(d_begun) << "no second reader after a step that read";
  });
  fake_at("read_ahead", "/r/d.ini", [] { d_begun = true; });
  fake_at("list", "/r", [] { fake_wait_for("read_ahead", "/r/d.ini", 1); });
  run_walk();
  fake_reset();
}

TEST(ReadAhead, ReadersStopOnceCachedStepsTookAMillisecondOfProcessor) {
  // Steps from the cache that each take 1 ms of the processor, as warm
  // listings of large folders do: the reader stops after its first, the
  // listing of /r, and reads nothing ahead, though the walk is held at
  // its first listing for 50 ms after it.
  fake_reset();
  fake_readers(1);
  fake_ahead_costs(1000);
  fake_folder("/r");
  for (const char* name : {"/r/a.ini", "/r/b.ini", "/r/c.ini", "/r/d.ini"})
    fake_file(name, "a = 1\n");
  fake_at("list", "/r", [] {
    fake_wait_for("list_ahead", "/r", 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  run_walk();
  EXPECT_EQ(calls_of("read_ahead").size(), 0u);
  fake_reset();
}

TEST(ReadAhead, NoMoreReadersThanAllowed) {
  // Each step reads from the disk, so that each would bring another reader:
  // where readers_at_once allows none, nothing is read ahead; where it
  // allows one, no other read ahead begins while /r/b.ini's is held.
  for (size_t allowed : {0, 1}) {
    SCOPED_TRACE(std::to_string(allowed) + " allowed");
    fake_reset();
    fake_readers(allowed);
    fake_ahead_takes(300);
    fake_folder("/r");
    for (const char* name : {"/r/a.ini", "/r/b.ini", "/r/c.ini", "/r/d.ini"})
      fake_file(name, "a = 1\n");
    if (allowed == 1) {
      fake_at("read_ahead", "/r/b.ini", [] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(fake_count("read_ahead", "/r/c.ini") +
                      fake_count("read_ahead", "/r/d.ini"),
                  0)
            << "a second reader";
      });
      fake_at("list", "/r", [] { fake_wait_for("read_ahead", "/r/d.ini", 1); });
    } else {
      fake_at("list", "/r", [] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      });
    }
    run_walk();
    if (allowed == 0) {
      EXPECT_EQ(calls_of("list_ahead").size(), 0u);
    }
  }
  fake_reset();
}

TEST(ReadAhead, ReadersThatStoppedGoOnOnceTheWalkWaits) {
  // The reader's steps come from the cache: it stops after 32 of them (the
  // listing of /r and the reads of f000-f030), the walk held at its first
  // listing until then. Three of the walk's entries in a row then keep it
  // 1 ms each (the opens of f090-f092): when it next takes a folder, /r/m,
  // the reader goes on from there and reads /r/m's file ahead; the walk
  // lists /r/m only once it has. A machine so busy that the reader's steps
  // were not all quick leaves it going (it reads f031): that try proves
  // nothing, and another is made.
  auto name = [](int i) {
    std::string n = std::to_string(i);
    return "/r/f" + std::string(3 - n.size(), '0') + n + ".ini";
  };
  bool stopped = false;
  for (int attempt = 0; attempt < 10 && !stopped; ++attempt) {
    fake_reset();
    fake_readers(1);
    fake_folder("/r");
    for (int i = 0; i < 100; ++i) fake_file(name(i), "a = 1\n");
    fake_folder("/r/m");
    fake_file("/r/m/b.ini", "b = 1\n");
    static std::atomic<bool> last_quick, read_again;
    last_quick = read_again = false;
    fake_at("read_ahead", name(30), [] { last_quick = true; });
    fake_at("list", "/r", [] { wait_until(last_quick); });
    for (int i = 90; i < 93; ++i)
      fake_at("open", name(i), [] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      });
    fake_at("read_ahead", "/r/m/b.ini", [] { read_again = true; });
    fake_at("list", "/r/m", [name] {
      if (fake_count("read_ahead", name(31)) == 0) wait_until(read_again);
    });
    run_walk();
    stopped = fake_count("read_ahead", name(31)) == 0;
  }
  if (!stopped) GTEST_SKIP() << "the reader never stopped: a busy machine";
  fake_reset();
}

TEST(ReadAhead, WhatTheReadersMeetChangesNothingOfTheRun) {
  // At the readers' call (`call`, `path`), another program changes the
  // tree (or the stop comes) once the walk has reached /r/m, and before it
  // lists it: the run must print and leave what a run without readers
  // prints and leaves when that happens as it lists /r/m.
  const struct {
    const char* name;
    const char* call;
    const char* path;
    std::function<void()> change;
  } cases[] = {
      {"a file edited while it is read ahead", "read_ahead", "/r/m/b.ini",
       [] { fake_edit("/r/m/b.ini", OLD); }},
      {"a file replaced while it is read ahead", "read_ahead", "/r/m/c.ini",
       [] { fake_replace("/r/m/c.ini", "c = 2\n"); }},
      {"a file removed while it is read ahead", "read_ahead", "/r/m/c.ini",
       [] { fake_remove("/r/m/c.ini"); }},
      {"a file renamed while it is read ahead", "read_ahead", "/r/m/c.ini",
       [] {
         fake_file("/r/m/z.ini", fake_bytes("/r/m/c.ini"));
         fake_remove("/r/m/c.ini");
       }},
      {"a folder removed while it is listed ahead", "list_ahead", "/r/m/s",
       [] { fake_remove("/r/m/s"); }},
      {"a folder renamed while it is listed ahead", "list_ahead", "/r/m/s",
       [] {
         fake_folder("/r/m/t");
         fake_file("/r/m/t/d.ini", OLD);
         fake_remove("/r/m/s");
       }},
      {"a stop while reads are in flight", "read_ahead", "/r/m/b.ini",
       [] { fake_stop(130); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without readers, the change made as the walk lists /r/m.
    fake_reset();
    fake_readers(0);
    lay_tree();
    fake_at("list", "/r/m", c.change);
    const run_out plain = run_walk();

    fake_reset();
    fake_ahead_takes(100);
    lay_tree();
    static std::atomic<bool> changed;
    changed = false;
    auto change = c.change;
    // Once the walk has reached /r/m, so that what it did before is a
    // plain run's.
    fake_at(c.call, c.path, [change] {
      fake_wait_for("list", "/r/m", 1);
      change();
      changed = true;
    });
    // The walk lists /r/m once the readers' call has met the change.
    fake_at("list", "/r/m", [] { wait_until(changed); });
    const run_out got = run_walk();

    EXPECT_EQ(got.output, plain.output);
    EXPECT_EQ(got.whole, plain.whole);
    EXPECT_EQ(got.names_m, plain.names_m);
    EXPECT_EQ(got.names_s, plain.names_s);
    EXPECT_EQ(got.c_bytes, plain.c_bytes);
  }
  fake_reset();
}

TEST(ReadAhead, NoFileIsReadAheadWhileItsRewriteIsInFlight) {
  // A file found first by one name, its rewrite held, and read ahead by
  // another further on: a second name (a hard link, the file written in
  // place) or a symbolic link. The readers list the folder of the other
  // name only once the rewrite has begun: they must pass the name over,
  // and the run is as without them.
  for (bool link : {false, true}) {
    SCOPED_TRACE(link ? "a symbolic link" : "a second name");
    fake_reset();
    // One reader, which takes the files of a listing before the next
    // folder: once it lists /r/m/s, it has passed /r/m's files.
    fake_readers(1);
    fake_ahead_takes(100);
    fake_folder("/r");
    fake_file("/r/a.ini", OLD);
    fake_folder("/r/m");
    fake_file("/r/m/b.ini", "b = 1\n");
    fake_file_alias("/r/m/l.ini", "/r/a.ini", link);
    fake_folder("/r/m/s");
    fake_hold("/r/a.ini");
    fake_at("list_ahead", "/r/m",
            [] { fake_wait_for("rewrite", "/r/a.ini", 1); });
    // Let go once the walk opens the other name, which waits for it.
    fake_at("open", "/r/m/l.ini", [] { fake_release("/r/a.ini"); });
    fake_at("list", "/r/m", [] { fake_wait_for("list_ahead", "/r/m/s", 1); });
    const run_out got = run_walk();
    EXPECT_EQ(fake_reads_ahead_during_rewrites(), 0);
    EXPECT_EQ(fake_bytes("/r/a.ini"), NEW);
    EXPECT_EQ(got.output, updated_line("/r/a.ini") + "\n" +
                              unchanged_line("/r/m/b.ini") + "\n" +
                              unchanged_line("/r/m/l.ini") + "\n");
  }
  fake_reset();
}

TEST(ReadAhead, ARewriteWaitsForTheReadAheadOfItsFile) {
  // A reader still in its read of /r/m/c.ini when the walk has read it and
  // would hand its rewrite over: the rewrite begins only once that read is
  // done. The read is held until the rewrite begins or half a second has
  // passed (a rewrite that did not wait begins within moments).
  fake_reset();
  fake_ahead_takes(100);
  lay_tree();
  static std::atomic<bool> reading;
  reading = false;
  fake_at("read_ahead", "/r/m/c.ini", [] {
    reading = true;
    fake_wait_for("read", "/r/m/c.ini", 1);
    auto limit =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (fake_count("rewrite", "/r/m/c.ini") == 0 &&
           std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  // The walk reads c.ini once the reader is in its read.
  fake_at("list", "/r/m", [] { wait_until(reading); });
  const run_out got = run_walk();
  EXPECT_EQ(fake_count("read_ahead", "/r/m/c.ini"), 1);
  EXPECT_EQ(fake_reads_ahead_during_rewrites(), 0);
  EXPECT_EQ(got.c_bytes, NEW);
  fake_reset();
}

}  // namespace
