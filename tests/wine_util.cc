/*
 * Builds the expected outcome of a run of the Windows program under Wine and compares the real one
 * with it. SetUp makes a fresh tree, and look_before computes from the files on disk what the run
 * should make of them. After the run, expect_output checks the printed lines and, through
 * wine_broken_promises, the tree itself. Files must therefore be in place before look_before, and
 * look_before must come before the run. The smaller helpers turn paths, commands and terminal text
 * into the forms that are compared.
 */
#include "wine_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "reference.h"

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Takes an absolute path: "/t/a.ini" becomes "Z:\t\a.ini". A relative one would give "Z:a.ini",
// which Windows resolves against the drive's current folder.
std::string windows_path(const std::string& unix_path) {
  std::string path = "Z:" + unix_path;
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

std::string quoted(const std::string& word) {
  std::string q = "'";
  // A single quote cannot be escaped inside single quotes, so the word is closed, an escaped quote
  // added and the word reopened: it's becomes 'it'\''s'.
  for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::vector<std::string> wine_command(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {INIREFRESH_WINE_SCRIPT, "run",
                                   INIREFRESH_WINE_FOLDER};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Asked once per test process and then kept. After three silent tries it stays empty, which
// wine_broken_promises reports as a failure.
const std::string& pause_prompt() {
  // Asked again if a start of the command interpreter printed nothing, as
  // one did once on a loaded machine.
  static const std::string prompt = [] {
    std::string out;
    for (int i = 0; i < 3 && out.empty(); ++i)
      out = run_program(wine_command({"cmd", "/c", "pause"}), "/").out;
    return out;
  }();
  return prompt;
}

std::string plain_text(const std::string& terminal) {
  std::string text;
  for (size_t i = 0; i < terminal.size(); ++i) {
    if (terminal[i] == '\x1b' && i + 1 < terminal.size() &&
        terminal[i + 1] == '[') {
      i += 2;
      // Stops on the sequence's final byte, which the outer loop's ++i then steps over: ESC [ 3 1
      // m A leaves "A". A sequence cut off by the end of the text is dropped.
      while (i < terminal.size() &&
             !(terminal[i] >= 0x40 && terminal[i] <= 0x7E))
        ++i;
    } else if (terminal[i] != '\r') {
      text += terminal[i];
    }
  }
  return text;
}

run_result as_printed(const run_result& terminal) {
  std::string text = plain_text(terminal.out);
  // The last search line counts, so an earlier showing of it on the terminal is left out.
  size_t from = text.rfind("搜索目录: ");
  size_t summary =
      text.find("搜索完成！", from == std::string::npos ? 0 : from);
  // Without a search line, or a summary ended by LF, the whole text is kept, so that a comparison
  // fails with everything in view.
  size_t end =
      summary == std::string::npos ? summary : text.find('\n', summary);
  run_result r = terminal;
  r.out = from == std::string::npos || end == std::string::npos
              ? text
              : text.substr(from, end + 1 - from);
  return r;
}

// Text after the last CR LF is not added to the lines: "a\r\nb" gives {"a"} and false. Empty
// output gives no lines and true.
bool crlf_lines(const std::string& out, std::vector<std::string>* lines) {
  lines->clear();
  size_t from = 0;
  for (size_t end; (end = out.find("\r\n", from)) != std::string::npos;
       from = end + 2)
    lines->push_back(out.substr(from, end - from));
  return from == out.size();
}

tree_file ini(const std::string& rel, const std::string& old_bytes) {
  std::string text = reference_read_line_breaks(old_bytes);
  size_t bad;
  // The rules run only on valid UTF-8. Where they change nothing, the old bytes are returned with
  // their own line breaks, not the text converted to CR LF.
  bool changes = reference_utf8(old_bytes, &bad) && reference_rules(&text);
  return {rel, old_bytes,
          changes ? reference_write_line_breaks(text, "\r\n") : old_bytes};
}

namespace {

// The regular files below `folder` (relative to `mods`, "" for it), by
// their (device, inode), each with its names; other entries with a ".ini"
// name go to `*other`. Links are not followed.
void files_below(
    const std::string& mods, const std::string& folder,
    std::map<std::pair<dev_t, ino_t>, std::vector<std::string>>* files,
    std::set<std::string>* other) {
  for (const std::string& name :
       names_in(folder.empty() ? mods : mods + "/" + folder)) {
    std::string rel = folder.empty() ? name : folder + "/" + name;
    struct stat st;
    // lstat, not stat: a link back to a parent folder would otherwise make the recursion endless.
    if (lstat((mods + "/" + rel).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      files_below(mods, rel, files, other);
    else if (S_ISREG(st.st_mode))
      (*files)[{st.st_dev, st.st_ino}].push_back(rel);
    else if (!S_ISLNK(st.st_mode) && is_ini_name(name.c_str()))
      other->insert(rel);
  }
}

}  // namespace

scene wine_scene(const std::string& root, const std::string& mods,
                 const std::string& shown) {
  scene s;
  s.root = root;
  s.mods = mods;
  s.shown = shown.empty() ? windows_path(mods) : shown;
  s.separator = '\\';
  s.narrowing_allowed = true;
  s.killed_status = 1;  // the seam's "end"
  s.system_removes_temporaries = true;
  s.may_change = {"counts.txt", "go",         "go.done", "held",
                  "stop",       "stop.ready", "now",     "started"};
  // Keyed by device and inode, so hard links of one file come together as one entry with several
  // names.
  std::map<std::pair<dev_t, ino_t>, std::vector<std::string>> files;
  files_below(mods, "", &files, &s.not_regular);
  for (auto& f : files) {
    std::vector<std::string>& names = f.second;
    // Sorted so that the name kept does not depend on the order of the walk.
    std::sort(names.begin(), names.end());
    // A file of several names is the tree's by one that is no ".ini",
    // where it has one; the lines give the others.
    auto kept = std::find_if(names.begin(), names.end(), [](const auto& n) {
      return !is_ini_name(n.substr(n.rfind('/') + 1).c_str());
    });
    if (kept == names.end()) kept = names.begin();
    bool ini_name = false;
    for (const std::string& n : names) {
      bool is_ini = is_ini_name(n.substr(n.rfind('/') + 1).c_str());
      ini_name = ini_name || is_ini;
      // For linked.ini and other-name.txt as one file, other-name.txt is kept and
      // names["linked.ini"] leads to it.
      if (n != *kept && is_ini) s.names[n] = *kept;
    }
    std::string bytes = read_bytes(mods + "/" + *kept);
    // One ".ini" name among the links is enough for the program to rewrite the file, even when the
    // name kept is another.
    s.files.push_back(ini_name ? ini(*kept, bytes)
                               : tree_file{*kept, bytes, bytes});
  }
  return s;
}

namespace {

// After a kill, waits for Wine's server to take away every temporary file
// that does not hold a file's new bytes whole (one caught in the instant
// of its rename stays), 30 s at most.
void wait_for_removals(const scene& s) {
  for (int i = 0; i < 3000; ++i) {
    bool waiting = false;
    std::vector<std::string> folders = {s.mods};
    // By index, since the folders found below are appended to the vector during the loop and may
    // move its elements.
    for (size_t f = 0; f < folders.size() && !waiting; ++f)
      for (const std::string& name : names_in(folders[f])) {
        std::string path = folders[f] + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
          folders.push_back(path);
        if (!is_temporary_name(name)) continue;
        std::string held = read_bytes(path);
        // A file that the program leaves unchanged has equal old and new bytes, so a temporary
        // file holding them is still waited for.
        waiting = held != GONE && std::none_of(s.files.begin(), s.files.end(),
                                               [&](const tree_file& t) {
                                                 return held == t.new_bytes &&
                                                        held != t.old_bytes;
                                               });
        if (waiting) break;
      }
    // When the time runs out nothing is reported here; the checks that follow judge what is left.
    if (!waiting) return;
    sleep_for(0.01);
  }
}

}  // namespace

std::string wine_broken_promises(const scene& s, const scene_state& before,
                                 const run_result& r, run_end end, bool paused,
                                 int stop_status, size_t* left) {
  std::string problems;
  if (paused) {
    const std::string& prompt = pause_prompt();
    // An empty prompt would be found in any output, so it counts as a problem by itself.
    if (prompt.empty() || r.out.find(prompt) != std::string::npos)
      problems += "the pause's prompt went into the output\n";
  }
  std::vector<std::string> lines;
  if (!crlf_lines(r.out, &lines)) problems += "a line not ended by CR LF\n";
  // Must precede broken_promises, or temporary files still being removed could be taken for ones
  // left behind.
  if (end == RUN_KILLED) wait_for_removals(s);
  return problems + broken_promises(s, before, r, end, stop_status, left);
}

void Wine::SetUp() {
  if (!exists(INIREFRESH_WINDOWS_EXE))
    GTEST_SKIP() << "no Windows program at " INIREFRESH_WINDOWS_EXE
                    " (build the windows-release preset)";
  if (!exists(INIREFRESH_WINE_FOLDER "/prefix"))
    GTEST_SKIP() << "no Wine prefix: wine64 is not installed, or the tests "
                    "were not started by ctest";
  // mkdtemp writes the unique name over the X's in place, so root_ then holds the real path.
  root_ = INIREFRESH_WINE_FOLDER "/t-XXXXXX";
  ASSERT_TRUE(mkdtemp(&root_[0]));
  mods_ = root_ + "/mods";
  mkdir(mods_.c_str(), 0755);
  run_program({"cp", INIREFRESH_WINDOWS_EXE, mods_ + "/inirefresh.exe"}, "/");
}

void Wine::TearDown() {
  // TearDown also runs after a skipped SetUp, where root_ is still empty and there is no tree to
  // remove.
  if (!root_.empty()) remove_tree(root_);
}

void Wine::look_before(const std::string& rel, const std::string& shown) {
  // Done before the scene is taken, so that the recorded state is the one the program meets.
  if (geteuid() == 0) run_program({"chown", "-R", "65534:65534", root_}, "/");
  scene_ = wine_scene(root_, rel.empty() ? mods_ : path(rel), shown);
  before_ = look_at_scene(scene_);
}

void Wine::expect_output(const run_result& r,
                         std::vector<std::string> file_lines,
                         const std::string& base) {
  // look_before fills scene_.mods; empty means that it was not called.
  ASSERT_FALSE(scene_.mods.empty()) << "no look at the scene before the run";
  EXPECT_EQ(wine_broken_promises(scene_, before_, r, RUN_WHOLE, true), "")
      << r.out;
  std::string out = r.out;
  std::vector<std::string> lines;
  EXPECT_TRUE(crlf_lines(out, &lines)) << "not ended by CR LF: " << out;
  // The search line, the empty line and the summary are the least there can be; fewer would put
  // the iterators below out of order.
  ASSERT_GE(lines.size(), 3u) << out;
  EXPECT_EQ(lines[0], "搜索目录: " + (base.empty() ? win("") : base));
  EXPECT_EQ(lines[lines.size() - 2], "");
  EXPECT_EQ(lines.back(), summary_line(file_lines.size()));
  // Of five lines, the second and third are file lines; of three, none.
  std::vector<std::string> printed(lines.begin() + 1, lines.end() - 2);
  std::sort(printed.begin(), printed.end());
  std::sort(file_lines.begin(), file_lines.end());
  EXPECT_EQ(printed, file_lines);
}
