// Helpers for the tests: scratch folders, file bytes, running a program.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

// A new, empty folder under the system's temporary folder.
std::string make_temp_folder();
// Removes a whole tree, however deep, whatever its permissions.
void remove_tree(const std::string& path);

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
#endif  // _WIN32

std::vector<std::string> split_lines(const std::string& text);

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
// The words that run a program as the unprivileged user nobody, so that
// permissions hold even when the tests run as root.
extern const std::vector<std::string> AS_NOBODY;

// A scratch folder `root_` holding the mods folder `mods_` with the built
// program `exe_` copied in; mounts that a test made are undone at its end.
class mods_folder_test : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string path(const std::string& rel) { return mods_ + "/" + rel; }
  void folder(const std::string& rel) {
    ASSERT_EQ(mkdir(path(rel).c_str(), 0755), 0) << rel;
  }
  void file(const std::string& rel, const std::string& bytes) {
    write_bytes(path(rel), bytes);
  }
  std::string bytes(const std::string& rel) { return read_bytes(path(rel)); }
  // Runs a mount command; false, with nothing to undo, when it fails.
  bool try_mount(const std::vector<std::string>& argv,
                 const std::string& target);
  // The file lines of an output, checked to sit between the search line and
  // the summary, whose two counts must equal their number.
  std::vector<std::string> file_lines(const std::string& out);

  std::string root_, mods_, exe_;
  std::vector<std::string> mounts_;
};
#endif  // _WIN32
