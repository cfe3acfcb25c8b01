// What the tests of the Windows program under Wine share: the Wine prefix
// that CTest makes for them (scripts/wine.sh), and a fixture that copies the
// cross-built program into a fresh mods folder on the Wine drive Z:.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "promises.h"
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
// The program's lines as a terminal showed them (plain_text): from its
// search line to its summary, each ended by LF.
run_result as_printed(const run_result& terminal);
// The lines of an output whose lines each end in CR LF; false when some
// text is not so ended.
bool crlf_lines(const std::string& out, std::vector<std::string>* lines);

// A file of a tree with the bytes that the Windows program makes of it.
tree_file ini(const std::string& rel, const std::string& old_bytes);

// A run of the Windows program over the files in `mods` below `root`, as the
// promises see it (promises.h): every file there now with what the program
// makes of it, a second hard link of a file by the name that a line gives,
// a FIFO as what is not a regular file; the paths as the program prints
// them (`shown`, "" for the mods folder on the drive Z:), a rewritten
// file's access narrowed as Wine does, a killed run's temporary files taken
// away but in the instant of their rename; the files that the tests and
// the stand-ins make beside the mods folder may come.
scene wine_scene(const std::string& root, const std::string& mods,
                 const std::string& shown = "");

// What a run under Wine broke of the promises, "" when it kept them: every
// line of its output ended by CR LF; where it `paused` (the release program,
// which waits for a key), the pause's prompt not among them, since it goes
// to the console when the output goes to a file or a pipe. After a kill, the
// temporary files that Wine's server removes once it sees the process gone are
// waited for first.
std::string wine_broken_promises(const scene& s, const scene_state& before,
                                 const run_result& r, run_end end, bool paused,
                                 int stop_status = 0, size_t* left = nullptr);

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
  run_result run() {
    look_before();
    return wine({win("inirefresh.exe"), "--help", "x.ini"});
  }

  // Takes the scene of the next run of the program in the folder `rel`
  // (the mods folder unless given), as it prints it (`shown`).
  void look_before(const std::string& rel = "", const std::string& shown = "");

  // Exactly: the search line, the file lines (in any order), an empty line,
  // the summary, each ended by CR LF (the pause's prompt goes to the
  // console, not into the output); and every promise kept, against the scene
  // taken before the run.
  void expect_output(const run_result& r, std::vector<std::string> file_lines,
                     const std::string& base = "");

  std::string root_;
  scene scene_;
  scene_state before_;
};
