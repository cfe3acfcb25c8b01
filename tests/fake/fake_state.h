// The state of the file system in memory, shared by its parts: the tree,
// its open files and the tests' controls (fake_system.cc), the functions of
// platform.h over them (fake_platform.cc) and the steps of a rewrite
// (fake_rewrite.cc). The tests see only fake_system.h. Everything here is
// used with `mutex` held, unless said otherwise.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fake_system.h"
#include "platform.h"

namespace fake {

struct node {
  bool folder;
  std::string bytes;
  uint64_t number;     // the file's id
  uint64_t changed;    // its time of last change
  std::string target;  // an alias: the folder it leads to
  bool link;
  unsigned mode = 0644;  // no write bit: read-only
  unsigned owner = FAKE_USER;
  unsigned links = 1;         // its names
  int held = 0;               // tries that another program's hold refuses
  bool no_new_files = false;  // a folder where no file may be made
};

struct hook {
  std::string call, path;
  std::function<void()> action;
  int fail;       // -1: runs the action instead
  int skip;       // such calls to let pass first
  uint64_t byte;  // a positional read of this byte, or NO_BYTE: any call
};
const uint64_t NO_BYTE = UINT64_MAX;

// An open file: it stays the file opened, wherever its name goes.
struct handle {
  std::string name;  // as opened
  uint64_t number;
  uint64_t offset;
  bool orphaned;  // its last name went: `orphan` holds it
  node orphan;
};

extern std::mutex mutex;
extern std::condition_variable changed;  // a call began, or a file was released
extern std::map<std::string, node> nodes;
extern std::map<intptr_t, handle> handles;
extern intptr_t next_handle;
extern uint64_t next_number;
extern uint64_t clock_ticks;
extern size_t read_most;
extern bool ids_on_open, ids_known;
extern size_t at_once;
extern size_t readers;
extern int ahead_takes_us;
extern int ahead_costs_us;  // the processor time that each of them takes  //
                            // how long each read and listing ahead takes
// The files whose rewrite runs and those read ahead, by number, and the
// times that one of them was both.
extern std::vector<uint64_t> rewriting, reading_ahead;
extern int reads_during_rewrites;
extern std::vector<hook> hooks;
extern std::vector<std::string> held;
extern std::vector<std::string> calls;
extern std::map<std::string, int> begun;
extern std::map<std::string, size_t> most_read_at;  // by path
extern std::string output;
extern std::atomic<int> stop;
extern fake_system_kind rewrite_kind;
extern unsigned temporaries;  // new files made, for their names

std::string parent_of(const std::string& path);
// The path with every alias on the way followed.
std::string resolve(const std::string& path);
file_id id_of(const node& n);
// The file that an open handle reads.
node& file_of(handle& h);
// The name `path` goes (it is removed, or another file takes it).
void forget(const std::string& path);
// Runs the hooks of a call, without the lock; returns the failure to give,
// or -1. A positional read tells the bytes that it asks for, `from` and
// `size`: a hook that names a byte (fake_at_byte) takes the first read of
// that byte.
int enter(const std::string& call, const std::string& path, uint64_t from = 0,
          size_t size = 0);

}  // namespace fake
