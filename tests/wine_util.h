// What the tests of the Windows program under Wine share: the Wine prefix
// that CTest makes for them (scripts/wine.sh), and a fixture that copies the
// cross-built program into a fresh mods folder on the Wine drive Z:.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.h"

bool exists(const std::string& path);
// The path as a program under Wine sees it: on the drive Z:.
std::string windows_path(const std::string& unix_path);
// Quoted for the shell.
std::string quoted(const std::string& word);
// The words that run `args` under Wine, in the tests' prefix.
std::vector<std::string> wine_command(const std::vector<std::string>& args);
// What the command interpreter's "pause" prints under this Wine.
const std::string& pause_prompt();
// A printed text without the terminal's control sequences and CRs.
std::string plain_text(const std::string& terminal);
// The lines of an output whose lines each end in CR LF; false when some
// text is not so ended.
bool crlf_lines(const std::string& out, std::vector<std::string>* lines);

class Wine : public testing::Test, protected in_mods_folder {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The path as the program prints it.
  std::string win(const std::string& rel) {
    return windows_path(rel.empty() ? mods_ : path(rel));
  }
  std::vector<std::string> names(const std::string& rel) {
    return names_in(path(rel));
  }

  // Runs `args` under Wine from the folder above the mods folder, after
  // giving the tree to the user that Wine runs as.
  run_result wine(const std::vector<std::string>& args) {
    if (geteuid() == 0) run_program({"chown", "-R", "65534:65534", root_}, "/");
    run_result r = run_program(wine_command(args), root_);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return r;
  }
  run_result run() { return wine({win("inirefresh.exe"), "--help", "x.ini"}); }

  // Exactly: the search line, the file lines (in any order), an empty line,
  // the summary, each ended by CR LF, and the pause prompt last.
  void expect_output(const run_result& r, std::vector<std::string> file_lines,
                     const std::string& base = "");

  std::string root_;
};
