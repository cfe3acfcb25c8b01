// The scheduler against the file system in memory: the order of the lines,
// the retries after a shortage, a stop while jobs wait their turn, the one
// worker woken for each job that may begin.
#include "scheduler.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "fake_system.h"
#include "in_flight.h"
#include "output.h"
#include "report.h"
#include "walk.h"

namespace {

const char* const OLD = "id = 9d7d1fea\n";
const char* const NEW = "id = ac370983\n";
const char* const A = "/r/a.ini";
const char* const B = "/r/b.ini";

std::string lines(std::initializer_list<std::string> each) {
  std::string all;
  for (const std::string& line : each) all += line + "\n";
  return all;
}

// a.ini is updated first, then b.ini; `between` runs after both are handed
// over, before a.ini's rewrite, held until then, goes on.
struct schedule_case {
  const char* name;
  std::string b_bytes;
  size_t at_once;
  std::function<void()> before;   // before the updates
  std::function<void()> between;  // a.ini's rewrite still held
  std::string printed;
  std::string b_after;
  int b_rewrites;
  bool undone;
};

TEST(Scheduler, LinesInOrderRetriesAndStops) {
  const schedule_case cases[] = {
      {"a later file's line waits behind a slow rewrite", "b = 1\n", 16,
       [] {},
       [] {
         flush_output();
         EXPECT_EQ(fake_output(), "");
       },
       lines({updated_line(A), unchanged_line(B)}), "b = 1\n", 0, false},
      {"a shortage while another rewrite is in flight is tried again after "
       "it",
       OLD, 16, [] { fake_fail("rewrite", B, REWRITE_SHORT); },
       [] { fake_wait_for("rewrite", B, 1); },
       lines({updated_line(A), updated_line(B)}), NEW, 2, false},
      {"a failure that is no shortage is not tried again", OLD, 16,
       [] { fake_fail("rewrite", B, REWRITE_FAILED); },
       [] { fake_wait_for("rewrite", B, 1); },
       lines({updated_line(A),
              failure_line(B, "fake failure (/r/b.ini)")}),
       OLD, 1, false},
      {"a job whose turn comes after a stop leaves its file", OLD, 1, [] {},
       [] { fake_stop(130); },
       lines({updated_line(A), failure_line(B, STOPPED)}), OLD, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_reset();
    fake_folder("/r");
    fake_file(A, OLD);
    fake_file(B, c.b_bytes);
    fake_rewrites_at_once(c.at_once);
    c.before();
    fake_hold(A);
    replace_in_file(A);
    fake_wait_for("rewrite", A, 1);
    replace_in_file(B);
    c.between();
    fake_release(A);
    EXPECT_EQ(finish_rewrites(), c.undone);
    flush_output();
    EXPECT_EQ(fake_output(), c.printed);
    EXPECT_EQ(fake_bytes(A), NEW);
    EXPECT_EQ(fake_bytes(B), c.b_after);
    EXPECT_EQ(fake_count("rewrite", B), c.b_rewrites);
  }
  fake_reset();
}

// A rewrite to be tried again goes before every later job: c.ini's job,
// whose worker is a.ini's, does not begin when that worker comes free while
// b.ini's retry waits for a.ini's end.
TEST(Scheduler, RetryGoesBeforeLaterJobs) {
  const char* const C = "/r/c.ini";
  fake_reset();
  fake_folder("/r");
  for (const char* path : {A, B, C}) fake_file(path, OLD);
  fake_rewrites_at_once(2);  // jobs 0 and 2 on one worker
  fake_fail("rewrite", B, REWRITE_SHORT);
  fake_hold(A);
  replace_in_file(A);
  fake_wait_for("rewrite", A, 1);
  replace_in_file(B);
  // b.ini fell short while a.ini's rewrite ran: it waits to be tried again,
  // and fewer run at once from then on.
  for (;;) {
    std::lock_guard<std::mutex> lock(in_flight_lock());
    if (rewrites_allowed() == 1) break;
    std::this_thread::yield();
  }
  replace_in_file(C);
  fake_release(A);
  EXPECT_FALSE(finish_rewrites());
  flush_output();
  EXPECT_EQ(fake_output(),
            lines({updated_line(A), updated_line(B), updated_line(C)}));
  std::vector<std::string> rewrites;
  for (const std::string& call : fake_calls())
    if (call.compare(0, 8, "rewrite ") == 0) rewrites.push_back(call);
  EXPECT_EQ(rewrites,
            (std::vector<std::string>{"rewrite /r/a.ini", "rewrite /r/b.ini",
                                      "rewrite /r/b.ini", "rewrite /r/c.ini"}));
  for (const char* path : {A, B, C}) EXPECT_EQ(fake_bytes(path), NEW) << path;
  fake_reset();
}

// Each job that may begin wakes one idle worker, and the worker that begins
// it wakes the next: a job handed over while a worker waits idle (z.ini's
// worker, done), and two held jobs that must run at once once a retry
// (b.ini's, short while a.ini's ran) lets them begin: d.ini begins while
// c.ini is held. A lost wake-up leaves a job unbegun, and the run never
// ends. Fewer run at once from the retry on: e.ini begins only once c.ini
// or d.ini has ended. With a stop that comes while the workers wait, the
// jobs after the retry begin in turn and leave their files.
TEST(Scheduler, EachJobWokenInItsTurn) {
  const char* const C = "/r/c.ini";
  const char* const D = "/r/d.ini";
  const char* const E = "/r/e.ini";
  const char* const Z = "/r/z.ini";
  // Of c.ini and d.ini, those whose rewrite has begun and not ended.
  auto running = [C, D] {
    int n = 0;
    for (const char* path : {C, D}) {
      int begun = 0, ended = 0;
      for (const std::string& call : fake_calls()) {
        begun += call == std::string("rewrite ") + path;
        ended += call == std::string("rewritten ") + path;
      }
      n += begun > ended;
    }
    return n;
  };
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "a stop while the workers wait" : "no stop");
    fake_reset();
    fake_folder("/r");
    for (const char* path : {A, B, C, D, E, Z}) fake_file(path, OLD);
    fake_rewrites_at_once(4);
    replace_in_file(Z);
    for (;;) {  // z.ini's line is out: its worker waits idle
      flush_output();
      if (fake_output() == lines({updated_line(Z)})) break;
      std::this_thread::yield();
    }
    fake_fail("rewrite", B, REWRITE_SHORT);
    for (const char* path : {A, C, D}) fake_hold(path);
    replace_in_file(A);
    fake_wait_for("rewrite", A, 1);
    replace_in_file(B);
    fake_wait_for("rewrite", B, 1);
    for (;;) {  // b.ini waits to be tried again alone
      std::lock_guard<std::mutex> lock(in_flight_lock());
      if (rewrites_allowed() == 2) break;
      std::this_thread::yield();
    }
    int running_at_e = -1;
    fake_at("rewrite", E, [&] { running_at_e = running(); });
    replace_in_file(C);
    replace_in_file(D);
    replace_in_file(E);
    if (stop) fake_stop(130);
    fake_release(A);
    if (!stop) {
      fake_wait_for("rewrite", C, 1);
      fake_wait_for("rewrite", D, 1);
      // Time for e.ini to begin beside them, were the limit not kept: it
      // changes nothing when it is.
      for (int i = 0; i < 10000; ++i) std::this_thread::yield();
    }
    fake_release(C);
    fake_release(D);
    EXPECT_EQ(finish_rewrites(), stop);
    if (stop)
      EXPECT_EQ(running_at_e, -1);  // begun after the stop: nothing written
    else
      EXPECT_TRUE(running_at_e == 0 || running_at_e == 1) << running_at_e;
    flush_output();
    const std::string later =
        stop ? lines({failure_line(C, STOPPED), failure_line(D, STOPPED),
                      failure_line(E, STOPPED)})
             : lines({updated_line(C), updated_line(D), updated_line(E)});
    EXPECT_EQ(
        fake_output(),
        lines({updated_line(Z), updated_line(A), updated_line(B)}) + later);
    for (const char* path : {A, B, Z}) EXPECT_EQ(fake_bytes(path), NEW) << path;
    for (const char* path : {C, D, E})
      EXPECT_EQ(fake_bytes(path), stop ? OLD : NEW) << path;
  }
  fake_reset();
}

// The only rewrite in flight lacks a resource: the lack is the file's own.
TEST(Scheduler, ShortageOfTheOnlyRewriteIsItsOwn) {
  fake_reset();
  fake_folder("/r");
  fake_file(A, OLD);
  fake_fail("rewrite", A, REWRITE_SHORT);
  replace_in_file(A);
  EXPECT_FALSE(finish_rewrites());
  flush_output();
  EXPECT_EQ(fake_output(), lines({failure_line(A, "fake failure (/r/a.ini)")}));
  EXPECT_EQ(fake_bytes(A), OLD);
  EXPECT_EQ(fake_count("rewrite", A), 1);
  fake_reset();
}

}  // namespace
