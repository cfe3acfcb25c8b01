#include "wine_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string windows_path(const std::string& unix_path) {
  std::string path = "Z:" + unix_path;
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

std::string quoted(const std::string& word) {
  std::string q = "'";
  for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::vector<std::string> wine_command(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {INIREFRESH_WINE_SCRIPT, "run",
                                   INIREFRESH_WINE_FOLDER};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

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
      while (i < terminal.size() &&
             !(terminal[i] >= 0x40 && terminal[i] <= 0x7E))
        ++i;
    } else if (terminal[i] != '\r') {
      text += terminal[i];
    }
  }
  return text;
}

bool crlf_lines(const std::string& out, std::vector<std::string>* lines) {
  lines->clear();
  size_t from = 0;
  for (size_t end; (end = out.find("\r\n", from)) != std::string::npos;
       from = end + 2)
    lines->push_back(out.substr(from, end - from));
  return from == out.size();
}

void Wine::SetUp() {
  if (!exists(INIREFRESH_WINDOWS_EXE))
    GTEST_SKIP() << "no Windows program at " INIREFRESH_WINDOWS_EXE
                    " (build the windows-release preset)";
  if (!exists(INIREFRESH_WINE_FOLDER "/prefix"))
    GTEST_SKIP() << "no Wine prefix: wine64 is not installed, or the tests "
                    "were not started by ctest";
  root_ = INIREFRESH_WINE_FOLDER "/t-XXXXXX";
  ASSERT_TRUE(mkdtemp(&root_[0]));
  mods_ = root_ + "/mods";
  mkdir(mods_.c_str(), 0755);
  run_program({"cp", INIREFRESH_WINDOWS_EXE, mods_ + "/inirefresh.exe"}, "/");
}

void Wine::TearDown() {
  if (!root_.empty()) remove_tree(root_);
}

void Wine::expect_output(const run_result& r,
                         std::vector<std::string> file_lines,
                         const std::string& base) {
  std::string out = r.out;
  const std::string& prompt = pause_prompt();
  ASSERT_FALSE(prompt.empty());
  ASSERT_GE(out.size(), prompt.size()) << out;
  EXPECT_EQ(out.substr(out.size() - prompt.size()), prompt) << out;
  out.resize(out.size() - prompt.size());
  std::vector<std::string> lines;
  EXPECT_TRUE(crlf_lines(out, &lines)) << "not ended by CR LF: " << out;
  ASSERT_GE(lines.size(), 3u) << out;
  EXPECT_EQ(lines[0], "搜索目录: " + (base.empty() ? win("") : base));
  EXPECT_EQ(lines[lines.size() - 2], "");
  EXPECT_EQ(lines.back(), summary_line(file_lines.size()));
  std::vector<std::string> printed(lines.begin() + 1, lines.end() - 2);
  std::sort(printed.begin(), printed.end());
  std::sort(file_lines.begin(), file_lines.end());
  EXPECT_EQ(printed, file_lines);
}
