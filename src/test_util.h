// Helpers for the tests: scratch folders, file bytes, running a program.
#pragma once

#include <string>
#include <vector>

// A new, empty folder under the system's temporary folder.
std::string make_temp_folder();
// Removes a whole tree, however deep, whatever its permissions.
void remove_tree(const std::string& path);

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
