// Helpers for the tests: scratch folders, file bytes, running a program.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "test_files.h"

// A new, empty folder under the system's temporary folder.
std::string make_temp_folder();
// Removes a whole tree, however deep, whatever its permissions.
void remove_tree(const std::string& path);

// A folder from make_temp_folder that is removed, with all it holds, when the
// guard goes, however the test ends.
struct temp_folder {
  temp_folder() : path(make_temp_folder()) {}
  ~temp_folder() {
    try {
      remove_tree(path);
    } catch (...) {
      // Nothing to remove it with: the folder is left behind.
    }
  }
  temp_folder(const temp_folder&) = delete;
  temp_folder& operator=(const temp_folder&) = delete;
  std::string path;
};

// Bytes as C-style escapes: printable ASCII as it is, the rest as \xNN.
inline std::string escaped_bytes(const std::string& bytes, size_t from,
                                 size_t to) {
  std::string out;
  for (size_t i = from; i < to && i < bytes.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    static const char HEX[] = "0123456789ABCDEF";
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

// Compares two byte strings, which may be large. When they differ, tells
// both sizes, the first differing offset and about 40 bytes around it in
// each, never a whole diff (gtest's diff of two large texts takes memory
// that grows with the product of their sizes). Use through the macros.
inline testing::AssertionResult same_bytes(const char* actual_expression,
                                           const char* expected_expression,
                                           const std::string& actual,
                                           const std::string& expected) {
  if (actual == expected) return testing::AssertionSuccess();
  size_t at = 0;
  while (at < actual.size() && at < expected.size() &&
         actual[at] == expected[at])
    ++at;
  size_t from = at < 20 ? 0 : at - 20;
  return testing::AssertionFailure()
         << actual_expression << " and " << expected_expression
         << " differ: " << actual.size() << " and " << expected.size()
         << " bytes, first at offset " << at << "; bytes " << from << " to "
         << at + 20 << ":\n  actual:   \""
         << escaped_bytes(actual, from, at + 20) << "\"\n  expected: \""
         << escaped_bytes(expected, from, at + 20) << "\"";
}
#define EXPECT_SAME_BYTES(actual, expected) \
  EXPECT_PRED_FORMAT2(same_bytes, actual, expected)
#define ASSERT_SAME_BYTES(actual, expected) \
  ASSERT_PRED_FORMAT2(same_bytes, actual, expected)

void write_bytes(const std::string& path, const std::string& bytes);
std::string read_bytes(const std::string& path);

// Running programs, and the fixture that does, only in the POSIX build: the
// Windows build's unit tests have the helpers above (test_util_win32.cc).
#ifndef _WIN32
struct run_result {
  int exit_status;  // -1 when the program did not end normally
  std::string out;
  std::string err;
};
// Runs `argv` in `cwd` with standard input from /dev/null; kills it after
// `timeout_seconds`.
run_result run_program(const std::vector<std::string>& argv,
                       const std::string& cwd, int timeout_seconds = 120);

// Forks a helper process of a test; returns 0 in the helper, which dies with
// the test's process. Hold the pid in a child_guard.
pid_t fork_helper();

// A forked helper that is killed and waited for when the guard goes, so that
// a test that fails early leaves no process behind.
struct child_guard {
  explicit child_guard(pid_t child) : pid(child) {}
  ~child_guard() { stop(); }
  child_guard(const child_guard&) = delete;
  child_guard& operator=(const child_guard&) = delete;
  // Kills the helper, if it still runs, and waits for it.
  void stop();
  // Waits for the helper to end by itself; returns its wait status.
  int wait();
  pid_t pid;
};

// The names in a folder, but "." and "..", sorted; none when it cannot be
// read.
std::vector<std::string> names_in(const std::string& folder);

// Gives every file of `tree` below `root` its old bytes, where it does not
// hold them: made anew (not written through a hard link), with the folders on
// the way.
void lay_tree(const std::string& root, const file_tree& tree);

// Sleeps that long, through interruptions.
void sleep_for(double seconds);

// The monotonic clock now, and the seconds since an earlier reading.
struct timespec now();
double seconds_since(const struct timespec& start);
#endif  // _WIN32

// True in the build with AddressSanitizer, whose shadow memory takes more
// address space than any limit that a test could set.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define INIREFRESH_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(INIREFRESH_ASAN)
const bool ADDRESS_SANITIZER = true;
#else
const bool ADDRESS_SANITIZER = false;
#endif

#ifndef _WIN32
// The program that the end-to-end tests run: this build's, or the one that
// INIREFRESH_TEST_PROGRAM names (the same code listing folders with
// readdir, inirefresh_readdir, for the suite run again on it).
std::string program_under_test();
// True when that program is the one listing folders with readdir.
bool lists_with_readdir();

// The words that run a program as the unprivileged user nobody, so that
// permissions hold even when the tests run as root.
extern const std::vector<std::string> AS_NOBODY;

// The paths, folders and files of a test below its mods folder `mods_`,
// named relative to it.
class in_mods_folder {
 protected:
  std::string path(const std::string& rel) { return mods_ + "/" + rel; }
  void folder(const std::string& rel) {
    ASSERT_EQ(mkdir(path(rel).c_str(), 0755), 0) << rel;
  }
  void file(const std::string& rel, const std::string& bytes) {
    write_bytes(path(rel), bytes);
  }
  std::string bytes(const std::string& rel) { return read_bytes(path(rel)); }

  std::string mods_;
};

// A scratch folder `root_` holding the mods folder `mods_` with the built
// program `exe_` copied in; mounts that a test made are undone at its end,
// and the folder is removed.
class mods_folder_test : public testing::Test, protected in_mods_folder {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Runs a mount command; false, with nothing to undo, when it fails.
  bool try_mount(const std::vector<std::string>& argv,
                 const std::string& target);
  // The file lines of an output, checked to sit between the search line and
  // the summary, whose two counts must equal their number.
  std::vector<std::string> file_lines(const std::string& out);

  temp_folder scratch_;
  std::string root_, exe_;
  std::vector<std::string> mounts_;
};
#endif  // _WIN32
