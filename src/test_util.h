// Helpers for the tests: scratch folders, file bytes, running a program.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

// A new, empty folder under the system's temporary folder.
std::string make_temp_folder();
// Removes a whole tree, however deep, whatever its permissions.
void remove_tree(const std::string& path);

// A folder from make_temp_folder that is removed, with all it holds, when the
// guard goes, however the test ends.
struct temp_folder {
  temp_folder();
  ~temp_folder();
  temp_folder(const temp_folder&) = delete;
  temp_folder& operator=(const temp_folder&) = delete;
  std::string path;
};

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

// Compares two byte strings, which may be large. When they differ, tells
// both sizes, the first differing offset and about 40 bytes around it in
// each, never a whole diff (gtest's diff of two large texts takes memory
// that grows with the product of their sizes). Use through the macros.
testing::AssertionResult same_bytes(const char* actual_expression,
                                    const char* expected_expression,
                                    const std::string& actual,
                                    const std::string& expected);
#define EXPECT_SAME_BYTES(actual, expected) \
  EXPECT_PRED_FORMAT2(same_bytes, actual, expected)
#define ASSERT_SAME_BYTES(actual, expected) \
  ASSERT_PRED_FORMAT2(same_bytes, actual, expected)

void write_bytes(const std::string& path, const std::string& bytes);
std::string read_bytes(const std::string& path);

struct run_result {
  int exit_status;  // -1 when the program did not end normally
  std::string out;
  std::string err;
};
// Runs `argv` in `cwd` with standard input from /dev/null; kills it after
// `timeout_seconds`.
run_result run_program(const std::vector<std::string>& argv,
                       const std::string& cwd, int timeout_seconds = 120);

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

// While it lives, the sanitized programs that a test starts run without
// their leak check, which cannot work in a program that strace traces (it
// needs ptrace itself). Nothing changes in a build without the sanitizers.
class without_leak_check {
 public:
  without_leak_check();
  ~without_leak_check();
  without_leak_check(const without_leak_check&) = delete;
  without_leak_check& operator=(const without_leak_check&) = delete;

 private:
  bool had_options_ = false;
  std::string options_;
};

// The words that run a program as the unprivileged user nobody, so that
// permissions hold even when the tests run as root.
extern const std::vector<std::string> AS_NOBODY;

// A scratch folder `root_` holding the mods folder `mods_` with the built
// program `exe_` copied in; mounts that a test made are undone at its end,
// and the folder is removed.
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

  temp_folder scratch_;
  std::string root_, mods_, exe_;
  std::vector<std::string> mounts_;
};
