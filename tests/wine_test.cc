// The Windows program: its build products, and end to end under Wine. The
// cross-built inirefresh.exe is copied into a folder tree on the Wine drive
// Z: and started from another working directory, as the user nobody when the
// tests run as root (scripts/wine.sh). CTest makes the Wine prefix before the
// Wine tests and removes it after them.
//
// Wine cannot make Windows symbolic links or junctions; the decision that
// passes over the one and enters the other is tested in win32_logic_test.cc.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "line_breaks.h"
#include "test_util.h"
#include "utf8.h"
#include "wine_util.h"

namespace {

TEST_F(Wine, RewriteGivesCrLfKeepsBomAndLeavesOtherFiles) {
  const struct {
    const char* name;
    std::string before, after;  // after: "" when the file stays as it was
  } cases[] = {
      {"lf.ini", "[a]\nk=9d7d1fea\n\n", "[a]\r\nk=ac370983\r\n\r\n"},
      {"cr.ini", "[a]\rk=9d7d1fea\r", "[a]\r\nk=ac370983\r\n"},
      {"mixed.ini", "a\r\nb\rc\n\r\nd9d7d1fea",
       "a\r\nb\r\nc\r\n\r\nd" + std::string(NEW_VALUE)},
      {"bom.INI", "\xEF\xBB\xBF[a]\nk=9d7d1fea\n",
       "\xEF\xBB\xBF[a]\r\nk=ac370983\r\n"},
      {"keep.ini", "[a]\nk=9D7D1FEA\rz\n", ""},
      {"empty.ini", "", ""},
  };
  std::vector<std::string> lines;
  for (const auto& c : cases) {
    file(c.name, c.before);
    lines.push_back((c.after.empty() ? "无更改: " : "已更新: ") + win(c.name));
  }
  file("readme.txt", OLD_VALUE);
  folder("sub");
  file("sub/deep.ini", OLD_VALUE);
  lines.push_back("已更新: " + win("sub/deep.ini"));
  struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  utimensat(AT_FDCWD, path("keep.ini").c_str(), old_times, 0);

  expect_output(run(), lines);
  for (const auto& c : cases)
    EXPECT_EQ(bytes(c.name), c.after.empty() ? c.before : c.after) << c.name;
  EXPECT_EQ(bytes("readme.txt"), OLD_VALUE);
  EXPECT_EQ(bytes("sub/deep.ini"), NEW_VALUE);
  struct stat st;
  stat(path("keep.ini").c_str(), &st);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  // No temporary file is left beside them.
  EXPECT_EQ(names(""),
            (std::vector<std::string>{"bom.INI", "cr.ini", "empty.ini",
                                      "inirefresh.exe", "keep.ini", "lf.ini",
                                      "mixed.ini", "readme.txt", "sub"}));
}

TEST_F(Wine, ConsoleShowsChineseWhateverTheCodePage) {
  folder("模组");
  file("模组/角色.ini", "k=1\n");
  if (geteuid() == 0) run_program({"chown", "-R", "65534:65534", root_}, "/");
  std::string expected = "搜索目录: " + win("") +
                         "\n无更改: " + win("模组/角色.ini") +
                         "\n\n搜索完成！找到 1 个INI文件，处理了 1 个文件\n";
  for (const char* code_page : {"437", "936"}) {
    look_before();
    // On a terminal, Wine gives the program a console; "x" is the key that
    // ends the pause.
    std::string command;
    for (const std::string& arg :
         wine_command({"cmd", "/c",
                       std::string("chcp ") + code_page + " >nul & " +
                           win("inirefresh.exe")}))
      command += quoted(arg) + " ";
    run_result r = run_program(
        {"sh", "-c", "printf x | script -qec \"$0\" /dev/null", command},
        root_);
    std::string text = plain_text(r.out);
    EXPECT_NE(text.find(expected), std::string::npos)
        << "code page " << code_page << ":\n"
        << text;
    EXPECT_EQ(broken_promises(scene_, before_, as_printed(r), RUN_WHOLE), "")
        << text;
  }
}

TEST_F(Wine, PauseShowsOnTheConsoleWhenTheOutputGoesToAFile) {
  // "inirefresh.exe > out.txt" in a console window: the lines go to the
  // file, the pause's prompt to the window, where the key is waited for.
  file("a.ini", OLD_VALUE);
  if (geteuid() == 0) run_program({"chown", "-R", "65534:65534", root_}, "/");
  look_before();
  scene_.may_change.insert("out.txt");
  before_ = look_at_scene(scene_);
  std::string command;
  for (const std::string& arg : wine_command(
           {"cmd", "/c",
            win("inirefresh.exe") + " > " + windows_path(root_ + "/out.txt")}))
    command += quoted(arg) + " ";
  run_result r = run_program(
      {"sh", "-c", "printf x | script -qec \"$0\" /dev/null", command}, root_);
  std::string saved = read_bytes(root_ + "/out.txt");
  EXPECT_EQ(saved,
            "搜索目录: " + win("") + "\r\n已更新: " + win("a.ini") +
                "\r\n\r\n搜索完成！找到 1 个INI文件，处理了 1 个文件\r\n");
  std::string prompt = pause_prompt();
  while (!prompt.empty() && (prompt.back() == ' ' || prompt.back() == '\n' ||
                             prompt.back() == '\r'))
    prompt.pop_back();
  EXPECT_NE(plain_text(r.out).find(prompt), std::string::npos)
      << "no prompt on the console: " << plain_text(r.out);
  run_result as_run = {0, saved, ""};
  EXPECT_EQ(broken_promises(scene_, before_, as_run, RUN_WHOLE), "");
}

TEST_F(Wine, ProgramStartedByAPathOfWinesOwnSearchesItsFolder) {
  // Wine reports a program started as \\?\unix\... by a path relative to
  // nothing: the folder searched is still the program's own, as the system
  // tells it, never the working directory (here the folder above it).
  file("a.ini", OLD_VALUE);
  write_bytes(root_ + "/beside.ini", OLD_VALUE);
  std::string unix_form = "\\\\?\\unix" + mods_;
  std::replace(unix_form.begin(), unix_form.end(), '/', '\\');
  look_before("", unix_form);
  run_result r = wine({unix_form + "\\inirefresh.exe"});
  EXPECT_EQ(wine_broken_promises(scene_, before_, r, RUN_WHOLE, true), "")
      << r.out;
  EXPECT_EQ(bytes("a.ini"), NEW_VALUE) << r.out;
  EXPECT_EQ(read_bytes(root_ + "/beside.ini"), OLD_VALUE);
}

TEST_F(Wine, LongPathsAndNonAsciiNames) {
  // The program itself lies deeper than 260 characters, in a folder with a
  // Chinese name, and the files deeper still.
  std::string base;
  for (int i = 0; i < 5; ++i) {
    base += std::string(48, static_cast<char>('a' + i)) + "/";
    folder(base);
  }
  base += "模组";
  folder(base);
  run_program({"cp", INIREFRESH_WINDOWS_EXE, path(base + "/inirefresh.exe")},
              "/");
  file(base + "/角色.ini", OLD_VALUE);
  folder(base + "/" + std::string(48, 'x'));
  file(base + "/" + std::string(48, 'x') + "/深.ini", OLD_VALUE);
  ASSERT_GT(win(base).size(), 260u);
  ASSERT_GT(win(base + "/" + std::string(48, 'x') + "/深.ini").size(), 300u);

  look_before(base);
  expect_output(
      wine({win(base + "/inirefresh.exe")}),
      {"已更新: " + win(base + "/角色.ini"),
       "已更新: " + win(base + "/" + std::string(48, 'x') + "/深.ini")},
      win(base));
  EXPECT_EQ(bytes(base + "/角色.ini"), NEW_VALUE);
  EXPECT_EQ(bytes(base + "/" + std::string(48, 'x') + "/深.ini"), NEW_VALUE);
}

TEST_F(Wine, LinkToAncestorFolderEndsTheWalk) {
  // Wine shows a Linux link to a folder as a folder reparse point that is not
  // a symbolic link, as Windows shows a junction: it is entered, and the
  // ancestor check stops the cycle.
  file("a.ini", OLD_VALUE);
  folder("sub");
  file("sub/b.ini", OLD_VALUE);
  ASSERT_EQ(symlink("..", path("sub/up").c_str()), 0);
  expect_output(run(),
                {"已更新: " + win("a.ini"), "已更新: " + win("sub/b.ini")});
  EXPECT_EQ(bytes("a.ini"), NEW_VALUE);
  EXPECT_EQ(bytes("sub/b.ini"), NEW_VALUE);
}

// Where a replace would split a hard link, or no new file can be made beside
// the file, it is written in place: the same file, nothing left beside it.
TEST_F(Wine, WrittenInPlaceWhereReplacingWouldNotDo) {
  file("linked.ini", std::string(OLD_VALUE) + "\n");
  run_result made = wine(
      {"cmd", "/c", "mklink", "/H", win("other-name.txt"), win("linked.ini")});
  struct stat st, other;
  ASSERT_EQ(stat(path("other-name.txt").c_str(), &other), 0) << made.out;
  folder("no-new-files");
  file("no-new-files/w.ini", std::string("a\n") + OLD_VALUE);
  struct stat before;
  stat(path("no-new-files/w.ini").c_str(), &before);

  // The folder is made read-only after the tree is given to Wine's user.
  look_before();
  chmod(path("no-new-files").c_str(), 0555);
  run_result r = run_program(wine_command({win("inirefresh.exe")}), root_);
  chmod(path("no-new-files").c_str(), 0755);
  expect_output(r, {"已更新: " + win("linked.ini"),
                    "已更新: " + win("no-new-files/w.ini")});
  stat(path("linked.ini").c_str(), &st);
  stat(path("other-name.txt").c_str(), &other);
  EXPECT_EQ(st.st_ino, other.st_ino);
  EXPECT_EQ(st.st_nlink, 2u);
  EXPECT_EQ(bytes("other-name.txt"), std::string(NEW_VALUE) + "\r\n");
  stat(path("no-new-files/w.ini").c_str(), &st);
  EXPECT_EQ(st.st_ino, before.st_ino);
  EXPECT_EQ(bytes("no-new-files/w.ini"), std::string("a\r\n") + NEW_VALUE);
  EXPECT_EQ(names("no-new-files"), std::vector<std::string>{"w.ini"});
}

TEST_F(Wine, FailuresLeaveFilesAsTheyWere) {
  // As an unprivileged user: Wine lets root write a read-only file.
  file("read-only.ini", OLD_VALUE);
  chmod(path("read-only.ini").c_str(), 0444);
  // Held open by another program: the command interpreter, for the
  // redirection of the program's (unused) standard error.
  file("held-open.ini", OLD_VALUE);
  const std::string gbk =
      std::string("; \xD6\xD0\xCE\xC4\nid=") + OLD_VALUE + "\n";
  file("gbk.ini", gbk);
  ASSERT_EQ(mkfifo(path("pipe.ini").c_str(), 0644), 0);
  file("fine.ini", OLD_VALUE);

  look_before();
  run_result r = wine(
      {"cmd", "/c", win("inirefresh.exe") + " 2>>" + win("held-open.ini")});
  EXPECT_EQ(wine_broken_promises(scene_, before_, r, RUN_WHOLE, true), "")
      << r.out;
  // The system's own text stands between the two parts of a failure line.
  std::vector<std::string> lines = split_lines(r.out);
  auto expect_failure = [&](const std::string& name, const std::string& what) {
    std::string head = "处理失败 [" + win(name) + "]: " + what + "：";
    std::string tail = "（" + win(name) + "）\r";
    bool found = false;
    for (const std::string& line : lines)
      found = found ||
              (line.size() > head.size() + tail.size() &&
               line.compare(0, head.size(), head) == 0 &&
               line.compare(line.size() - tail.size(), tail.size(), tail) == 0);
    EXPECT_TRUE(found) << head << "..." << tail << " in:\n" << r.out;
  };
  expect_failure("read-only.ini", "无法打开文件进行写入");
  expect_failure("held-open.ini", "无法打开文件进行写入");
  EXPECT_NE(r.out.find("处理失败 [" + win("gbk.ini") +
                       "]: 不是有效的 UTF-8 文本（第 3 字节 0xD6）\r\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("处理失败 [" + win("pipe.ini") +
                       "]: 不是普通文件：这是一个命名管道（FIFO）（" +
                       win("pipe.ini") + "）\r\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("已更新: " + win("fine.ini") + "\r\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("搜索完成！找到 5 个INI文件，处理了 5 个文件\r\n"),
            std::string::npos);
  EXPECT_EQ(bytes("read-only.ini"), OLD_VALUE);
  EXPECT_EQ(bytes("held-open.ini"), OLD_VALUE);
  EXPECT_EQ(bytes("gbk.ini"), gbk);
  EXPECT_EQ(bytes("fine.ini"), NEW_VALUE);
}

// Files of a few kilobytes of Chinese text, long enough for the vector check
// and search that the processor picks, and of 16 MiB, checked in ranges: the
// old value and the faulty byte deep inside are found as anywhere else.
TEST_F(Wine, LongChineseTextIsCheckedAndSearched) {
  const std::string unit = "; 中文注释，角色模组\r\nid = 12345678\r\n";
  std::string text;
  while (text.size() < 6000) text += unit;
  const size_t at = 90 * unit.size() + 2;
  file("plain.ini", text);
  file("old.ini", text + "id = " + OLD_VALUE + "\r\n" + text);
  file("bad.ini", text.substr(0, at) + "\xC0\xAF" + text.substr(at));
  // Files of more than 8 MiB are checked in four ranges, read at offsets:
  // one of exactly 16 MiB (its last range reads at its end), one with an
  // old value at its end, one with a fault in its last range.
  std::string large;
  while (large.size() + unit.size() < (16 << 20)) large += unit;
  large += std::string((16 << 20) - large.size() - 2, 'x') + "\r\n";
  const size_t far = (13 << 20) / unit.size() * unit.size() + 2;
  file("large.ini", large);
  file("large-old.ini", large + "id = " + OLD_VALUE + "\r\n");
  file("large-bad.ini", large.substr(0, far) + "\xC0\xAF" + large.substr(far));
  expect_output(
      run(),
      {"无更改: " + win("plain.ini"), "已更新: " + win("old.ini"),
       "处理失败 [" + win("bad.ini") + "]: 不是有效的 UTF-8 文本（第 " +
           std::to_string(at + 1) + " 字节 0xC0）",
       "无更改: " + win("large.ini"), "已更新: " + win("large-old.ini"),
       "处理失败 [" + win("large-bad.ini") + "]: 不是有效的 UTF-8 文本（第 " +
           std::to_string(far + 1) + " 字节 0xC0）"});
  EXPECT_EQ(bytes("plain.ini"), text);
  EXPECT_EQ(bytes("old.ini"), text + "id = " + NEW_VALUE + "\r\n" + text);
  EXPECT_TRUE(bytes("large.ini") == large);
  EXPECT_TRUE(bytes("large-old.ini") == large + "id = " + NEW_VALUE + "\r\n");
}

TEST_F(Wine, ExecutableAtTheRootOfADrive) {
  // The drive Y: is the mods folder.
  std::string drive = INIREFRESH_WINE_FOLDER "/prefix/dosdevices/y:";
  unlink(drive.c_str());
  ASSERT_EQ(symlink(mods_.c_str(), drive.c_str()), 0);
  file("a.ini", OLD_VALUE);
  folder("sub");
  file("sub/b.ini", OLD_VALUE);
  look_before("", "Y:\\");
  run_result r = wine({"Y:\\inirefresh.exe"});
  unlink(drive.c_str());
  expect_output(r, {"已更新: Y:\\a.ini", "已更新: Y:\\sub\\b.ini"}, "Y:\\");
  EXPECT_EQ(bytes("sub/b.ini"), NEW_VALUE);
}

// The Windows build's own unit tests (the rules, the file update, the
// Windows layer), run as the Windows code that they test.
TEST_F(Wine, WindowsUnitTestsPass) {
  if (!exists(INIREFRESH_WINDOWS_TESTS))
    GTEST_SKIP() << "no " INIREFRESH_WINDOWS_TESTS
                    " (build the windows-release preset with the package "
                    "googletest)";
  std::string tests = root_ + "/inirefresh_tests.exe";
  run_program({"cp", INIREFRESH_WINDOWS_TESTS, tests}, "/");
  if (geteuid() == 0) run_program({"chown", "-R", "65534:65534", root_}, "/");
  std::vector<std::string> argv = {"env", "WINE_TIMEOUT=600"};
  for (const std::string& arg : wine_command({windows_path(tests)}))
    argv.push_back(arg);
  run_result r = run_program(argv, root_, 660);
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\n[  PASSED  ] "), std::string::npos) << r.out;
}

// The release zip and the program in it, as the build leaves them.
class WindowsRelease : public testing::Test {
 protected:
  void SetUp() override {
    if (!exists(INIREFRESH_WINDOWS_EXE))
      GTEST_SKIP() << "no Windows program at " INIREFRESH_WINDOWS_EXE
                      " (build the windows-release preset)";
  }
};

TEST_F(WindowsRelease, ProgramNeedsOnlySystemDlls) {
  run_result r = run_program(
      {"x86_64-w64-mingw32-objdump", "-p", INIREFRESH_WINDOWS_EXE}, "/");
  if (r.exit_status != 0) GTEST_SKIP() << "no x86_64-w64-mingw32-objdump";
  std::vector<std::string> dlls;
  for (const std::string& line : split_lines(r.out)) {
    size_t at = line.find("DLL Name: ");
    if (at == std::string::npos) continue;
    std::string name = line.substr(at + 10);
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    dlls.push_back(name);
  }
  std::sort(dlls.begin(), dlls.end());
  // The file's security is asked of advapi32 when a rewrite keeps it.
  EXPECT_EQ(dlls, (std::vector<std::string>{"advapi32.dll", "kernel32.dll",
                                            "msvcrt.dll"}));
}

// The failure seam is in the test build alone.
TEST_F(WindowsRelease, ProgramHasNoFailureSeam) {
  const char* marker = "INIREFRESH_SEAM";
  EXPECT_EQ(read_bytes(INIREFRESH_WINDOWS_EXE).find(marker), std::string::npos);
  std::string exe = INIREFRESH_WINDOWS_EXE;
  std::string seam = exe.substr(0, exe.rfind('/')) + "/inirefresh_seam.exe";
  if (exists(seam)) {
    EXPECT_NE(read_bytes(seam).find(marker), std::string::npos);
  }
}

TEST_F(WindowsRelease, ProgramCarriesManifestAndVersion) {
  std::string exe = read_bytes(INIREFRESH_WINDOWS_EXE);
  for (const char* setting :
       {">UTF-8</activeCodePage>", ">true</longPathAware>"})
    EXPECT_NE(exe.find(setting), std::string::npos) << setting;
  // The description, in the version resource's UTF-16.
  std::u16string description = u"更新模组 INI 文件中的过时标识符";
  std::string utf16;
  for (char16_t c : description) {
    utf16 += static_cast<char>(c & 0xFF);
    utf16 += static_cast<char>(c >> 8);
  }
  EXPECT_NE(exe.find(utf16), std::string::npos);
  std::string version;
  for (char c : std::string(INIREFRESH_VERSION)) version += {c, '\0'};
  EXPECT_NE(exe.find(version), std::string::npos);
}

TEST_F(WindowsRelease, ZipHoldsProgramGuideAndLicence) {
  std::string exe = INIREFRESH_WINDOWS_EXE;
  std::string zip = exe.substr(0, exe.rfind('/')) + "/inirefresh-" +
                    INIREFRESH_VERSION + "-win64.zip";
  if (!exists(zip)) GTEST_SKIP() << "no " << zip << " (build target package)";
  temp_folder scratch;
  const std::string& folder = scratch.path;
  run_result r =
      run_program({INIREFRESH_CMAKE, "-E", "tar", "xf", zip}, folder);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(
      names_in(folder),
      (std::vector<std::string>{"LICENSE", "inirefresh.exe", "使用说明.txt"}));
  EXPECT_SAME_BYTES(read_bytes(folder + "/inirefresh.exe"), read_bytes(exe))
      << "the zip holds another build of the program";
  EXPECT_TRUE(read_bytes(folder + "/LICENSE") ==
              read_bytes(INIREFRESH_SOURCE_DIR "/LICENSE"));
  // The guide's name is marked as UTF-8 (flag bit 11 of its local header),
  // or Windows shows it garbled.
  std::string archive = read_bytes(zip);
  size_t name_at = archive.find("使用说明.txt");
  ASSERT_NE(name_at, std::string::npos);
  ASSERT_GE(name_at, 30u);
  EXPECT_EQ(archive.substr(name_at - 30, 4), "PK\x03\x04");
  EXPECT_TRUE(archive[name_at - 30 + 7] & 0x08);
  // For Notepad: UTF-8 with a byte-order mark, CR LF throughout.
  std::string guide = read_bytes(folder + "/使用说明.txt");
  EXPECT_EQ(guide.substr(0, 3), "\xEF\xBB\xBF");
  size_t checked, bad;
  EXPECT_TRUE(check_utf8(guide.data(), guide.size(), true, &checked, &bad));
  EXPECT_GT(std::count(guide.begin(), guide.end(), '\n'), 10);
  EXPECT_EQ(
      write_line_breaks(read_line_breaks(guide.data(), guide.size()), "\r\n"),
      guide);
}

}  // namespace
