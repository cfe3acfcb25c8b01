// The record of rewrites in flight, filled by hand, against the file system
// in memory: when a file is opened again, a folder listed again, and when
// a reading waits.
#include "in_flight.h"

#include <gtest/gtest.h>

#include <functional>

#include "fake_system.h"

namespace {

// A rewrite that the scheduler would have started, and its end.
void start_flight(const file_id& file, const found_in& where, size_t bytes) {
  std::lock_guard<std::mutex> lock(in_flight_lock());
  reserve_flights();
  rewrite_started(file, where, bytes);
}

// Handed to the fake system too, to run at an open or a listing: the code under test must not hold
// this lock, which is not recursive, during a file call.
void end_flight(const file_id& file, const found_in& where, size_t bytes) {
  std::lock_guard<std::mutex> lock(in_flight_lock());
  rewrite_ended(file, where, bytes);
  in_flight_progress().notify_all();
}

const char* const A = "/r/a.ini";

// Which flight there is around opening a.ini, found in listing 1 of /r.
enum flight_of { NO_FLIGHT, OF_A, OF_B, OF_UNKNOWN };
// Whether the flight is over before open_settled is called, ends while the first open is under
// way, or ends together with that open's failure.
enum flight_end { ENDS_BEFORE, ENDS_DURING_OPEN, ENDS_AT_FAILED_OPEN };

TEST(InFlight, OpenedAgainOnlyWhenARewriteMayBeOfTheFile) {
  const struct {
    const char* name;
    flight_of of;
    flight_end end;
    bool ids_on_open;
    // The file is opened as found in listing 1. With 2 here the listings differ and only ids can
    // tell the files apart; with 1 the flight is of another entry of the same listing, and no id
    // is needed.
    uint64_t flight_listing;
    int opens, identifies;
    open_status failed_with;  // the first open's, OPEN_OK: none
    open_status status;
  } cases[] = {
      {"a rewrite of the file ended during the open", OF_A,
       ENDS_DURING_OPEN, true, 2, 2, 0, OPEN_OK, OPEN_OK},
      {"a rewrite of another file", OF_B, ENDS_DURING_OPEN, true, 2, 1, 0,
       OPEN_OK, OPEN_OK},
      {"a rewrite of a file whose id is unknown counts as every file",
       OF_UNKNOWN, ENDS_DURING_OPEN, true, 2, 2, 0, OPEN_OK, OPEN_OK},
      {"a rewrite that ended before the open", OF_A, ENDS_BEFORE, true, 2,
       1, 0, OPEN_OK, OPEN_OK},
      {"the id is asked for where the listing cannot tell", OF_A,
       ENDS_DURING_OPEN, false, 2, 2, 1, OPEN_OK, OPEN_OK},
      {"not where the rewrite is of the same listing's other name", OF_B,
       ENDS_DURING_OPEN, false, 1, 1, 0, OPEN_OK, OPEN_OK},
      {"an open short of a resource while a rewrite is in flight is made "
       "again after it",
       OF_B, ENDS_AT_FAILED_OPEN, true, 2, 2, 0, OPEN_SHORT, OPEN_OK},
      {"an open short of a resource with none in flight is the file's own",
       NO_FLIGHT, ENDS_BEFORE, true, 2, 1, 0, OPEN_SHORT, OPEN_SHORT},
      {"an open that failed while a rewrite was in flight is made again",
       OF_B, ENDS_AT_FAILED_OPEN, true, 2, 2, 0, OPEN_FAILED, OPEN_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_reset();
    fake_folder("/r");
    fake_file(A, "a\n");
    fake_file("/r/b.ini", "b\n");
    fake_ids(c.ids_on_open, true);
    // With no flight this id is not used; for OF_UNKNOWN it names no file, so the opening has to
    // assume that the flight may be of this one.
    file_id file = c.of == OF_A   ? fake_id(A)
                   : c.of == OF_B ? fake_id("/r/b.ini")
                                  : UNKNOWN_ID;
    found_in where = {fake_id("/r"), c.flight_listing};
    std::function<void()> end = [file, where] { end_flight(file, where, 4); };
    if (c.of != NO_FLIGHT) start_flight(file, where, 4);
    if (c.end == ENDS_BEFORE && c.of != NO_FLIGHT) end();
    // Without a flight there is none to end, so the callback is null and the shortage is the
    // result after one open. With OF_B the first open fails, the flight ends and the second open
    // succeeds: two opens, OPEN_OK.
    if (c.failed_with != OPEN_OK)
      fake_fail("open", A, c.failed_with,
                c.end == ENDS_AT_FAILED_OPEN ? end : nullptr);
    else if (c.end == ENDS_DURING_OPEN)
      fake_at("open", A, end);
    opened_file opened;
    std::string reason;
    EXPECT_EQ(open_settled(A, {fake_id("/r"), 1}, &opened, &reason),
              c.status);
    if (c.status == OPEN_OK) close_file(opened.handle);
    EXPECT_EQ(fake_count("open", A), c.opens);
    // One in the case of OF_A whose open tells no id: the first handle's id matches the flight's,
    // the file is opened again, and by then no flight is left to compare with.
    EXPECT_EQ(fake_count("identify", A), c.identifies);
  }
  fake_reset();
}

TEST(InFlight, FolderListedAgainAfterARewriteIntoIt) {
  const struct {
    const char* name;
    bool into_listed;  // the rewrite's folder is the one listed
    bool short_first;  // the first listing fails for lack of a resource
    int listings;
  } cases[] = {
      {"a rewrite into the folder ended during the listing", true, false, 2},
      {"a rewrite into another folder", false, false, 1},
      {"a listing short of a resource is made again after the rewrite",
       false, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_reset();
    fake_folder("/r");
    fake_folder("/r/a");
    fake_folder("/r/b");
    fake_file("/r/a/x.ini", "x\n");
    file_id folder = fake_id(c.into_listed ? "/r/a" : "/r/b");
    found_in where = {folder, 1};
    // The file in /r/a even where the flight's folder is /r/b: the folder in `where` decides
    // whether to list again, not the file.
    file_id file = fake_id("/r/a/x.ini");
    start_flight(file, where, 4);
    std::function<void()> end = [file, where] { end_flight(file, where, 4); };
    // Here the flight is into /r/b: a rewrite into another folder may hold the missing resource
    // just as well.
    if (c.short_first)
      fake_fail("list", "/r/a", LIST_SHORT, end);
    else
      fake_at("list", "/r/a", end);
    file_id id = UNKNOWN_ID;
    std::vector<folder_entry> entries;
    EXPECT_EQ(list_settled("/r/a", [](const char*) { return true; }, &id,
                           &entries),
              LIST_OK);
    EXPECT_EQ(fake_count("list", "/r/a"), c.listings);
    // One entry after two listings as well: the names of the first must not stay beside those of
    // the second. Fatal, since entries[0] is read next.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "x.ini");
  }
  fake_reset();
}

// A large file waits for room while rewrites hold their bytes; a stop ends
// the wait.
TEST(InFlight, RoomForALargeFile) {
  const struct {
    const char* name;
    size_t in_flight;
    bool stop;
    bool room;
  } cases[] = {
      {"room beside a small rewrite", 1000, false, true},
      {"no room beside 64 MiB, and a stop comes", (64u << 20) + 1, true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_reset();
    found_in where = {UNKNOWN_ID, 1};
    file_id file = {1, {99, 0}, 0, 0};
    start_flight(file, where, c.in_flight);
    // Set before the wait, since nothing else would end it: this thread ends the flight only
    // afterwards.
    if (c.stop) fake_stop(130);
    EXPECT_EQ(wait_for_room(1000), c.room);
    end_flight(file, where, c.in_flight);
  }
  fake_reset();
}

}  // namespace
