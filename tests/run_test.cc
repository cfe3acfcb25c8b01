// End to end: the built program, copied into a scratch mods folder and
// started from another working directory, on real files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "line_breaks.h"
#include "promises.h"
#include "test_util.h"

namespace {

class Run : public mods_folder_test {
 protected:
  // Runs the program with arguments, from the folder above the mods folder;
  // unprivileged: as nobody, so that permissions hold even for root.
  // Every run ends held against the promises (tests/promises.h).
  run_result run(bool unprivileged = false) {
    std::vector<std::string> argv = {exe_, "--help", "x.ini"};
    if (unprivileged && geteuid() == 0) {
      run_program({"chown", "-R", "65534:65534", root_}, "/");
      argv.insert(argv.begin(), AS_NOBODY.begin(), AS_NOBODY.end());
    }
    return run_checked(argv);
  }
  run_result run_checked(const std::vector<std::string>& argv) {
    watch_.look(root_, mods_);
    watch_.s.may_be_silent.insert(silent_.begin(), silent_.end());
    watch_.s.listings_may_fail = !silent_.empty();
    watch_.look_again();
    run_result r = run_program(argv, root_);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(watch_.broken(r), "") << r.out;
    return r;
  }

  promises_watch watch_;
  std::set<std::string> silent_;  // files in folders the run cannot list

  // The search line, the file lines in any order, an empty line and the
  // summary; returns the file lines in the order printed.
  std::vector<std::string> expect_output(const run_result& r,
                                         std::vector<std::string> expected) {
    std::vector<std::string> printed = file_lines(r.out);
    std::vector<std::string> sorted = printed;
    std::sort(sorted.begin(), sorted.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sorted, expected);
    return printed;
  }

  bool can_run_unprivileged() {
    return geteuid() != 0 || access("/usr/bin/setpriv", X_OK) == 0;
  }
};

TEST_F(Run, NoIniFile) {
  file("readme.txt", OLD_VALUE);
  run_result r = run();
  EXPECT_EQ(r.out, "搜索目录: " + mods_ +
                       "\n\n搜索完成！找到 0 个INI文件，处理了 0 个文件\n");
  EXPECT_EQ(bytes("readme.txt"), OLD_VALUE);
}

TEST_F(Run, NameFilterAndWalk) {
  const char* const others[] = {"c.ini.bak", "d.inix", "e.in",
                                "xini",      "a_ini",  "B-INI",
                                "ini",       "c.ini ", "d.in i"};
  for (const char* name : {"A.INI", "b.Ini", ".ini"})
    file(name, std::string("id=") + OLD_VALUE + "\n");
  for (const char* name : others)
    file(name, std::string("id=") + OLD_VALUE + "\n");
  folder("f.ini");
  file("f.ini/g.ini", OLD_VALUE);
  folder("sub");
  folder("sub/deeper");
  file("sub/deeper/h.ini", "nothing old\n");
  file("sub/i.ini", "");

  std::vector<std::string> printed = expect_output(
      run(),
      {"已更新: " + path("A.INI"), "已更新: " + path("b.Ini"),
       "已更新: " + path(".ini"), "已更新: " + path("f.ini/g.ini"),
       "无更改: " + path("sub/deeper/h.ini"), "无更改: " + path("sub/i.ini")});
  for (const char* name : {"A.INI", "b.Ini", ".ini"})
    EXPECT_EQ(bytes(name), std::string("id=") + NEW_VALUE + "\n");
  for (const char* name : others)
    EXPECT_EQ(bytes(name), std::string("id=") + OLD_VALUE + "\n") << name;
  EXPECT_EQ(bytes("f.ini/g.ini"), NEW_VALUE);
  // The base folder's files come first; a folder's files before its
  // subfolders'.
  auto at = [&](const std::string& line) {
    return std::find(printed.begin(), printed.end(), line) - printed.begin();
  };
  EXPECT_LT(at("已更新: " + path(".ini")),
            at("已更新: " + path("f.ini/g.ini")));
  EXPECT_LT(at("已更新: " + path("A.INI")), at("无更改: " + path("sub/i.ini")));
  EXPECT_LT(at("无更改: " + path("sub/i.ini")),
            at("无更改: " + path("sub/deeper/h.ini")));
}

TEST_F(Run, LineBreaksAndByteOrderMark) {
  const struct {
    const char* name;
    std::string before, after;
  } cases[] = {
      {"bom.ini", "\xEF\xBB\xBF[a]\r\nk=9d7d1fea\r\n",
       "\xEF\xBB\xBF[a]\nk=ac370983\n"},
      {"cr.ini", "[a]\rk=9d7d1fea\r", "[a]\nk=ac370983\n"},
      {"mixed.ini", "a\r\nb\rc\n\r\nd9d7d1fea",
       "a\nb\nc\n\nd" + std::string(NEW_VALUE)},
      {"lf.ini", "a\n9d7d1fea\n\n", "a\nac370983\n\n"},
      // No match: the bytes stay, line breaks included.
      {"keep.ini", "\xEF\xBB\xBF[a]\r\nk=9D7D1FEA\rz\n", ""},
      {"empty.ini", "", ""},
  };
  std::vector<std::string> lines;
  for (const auto& c : cases) {
    file(c.name, c.before);
    lines.push_back((c.after.empty() ? "无更改: " : "已更新: ") + path(c.name));
  }
  expect_output(run(), lines);
  for (const auto& c : cases)
    EXPECT_EQ(bytes(c.name), c.after.empty() ? c.before : c.after) << c.name;
}

// A second run finds nothing left to change, in the sample folder and in a
// text where each rule matched; the one exception is a text in which a value
// that the run wrote, with the characters just before or after it, spells an
// old value of its own rule or of one before it in the table: the next run
// changes that again.
TEST_F(Run, SecondRunChangesNothingButValuesJoinedIntoOldOnes) {
  run_program({"cp", "-R", INIREFRESH_SOURCE_DIR "/examples/mods/.", mods_},
              "/");
  file("every-rule.ini",
       "9d7d1fea bb291719 d12c885f aa6833e5 746161f4 738a6fd2 705f9b96 "
       "c46a7a73 f8502582\r\n");
  // Each text, after the first, second and third run.
  const struct {
    const char* name;
    const char* before;
    const char* first;
    const char* second;
  } joined[] = {
      {"8-then-2.ini", "c46a7a73b291719", "a44e80ebb291719", "a44e80ee9d9a8f1"},
      {"1-then-8.ini", "9d7d1fec46a7a73", "9d7d1fea44e80eb", "ac37098344e80eb"},
      {"5-then-3.ini", "746161f412c885f", "079cf26d12c885f", "079cf2686243a35"},
      {"4-then-7.ini", "aa6833e705f9b96", "aa6833e57c2dc56", "6694d37c7c2dc56"},
      {"1-then-1.ini", "9d7d1fe9d7d1fea", "9d7d1feac370983", "ac370983c370983"},
  };
  for (const auto& j : joined) file(j.name, j.before);
  const std::vector<std::string> names = {
      "CharacterA/CharacterA.ini", "WeaponB/WeaponB.INI",
      "WeaponB/textures/notes.ini", "Legacy/saved-as-gbk.ini",
      "every-rule.ini"};
  const std::string gbk_line = "处理失败 [" + path("Legacy/saved-as-gbk.ini") +
                               "]: 不是有效的 UTF-8 文本（第 3 字节 0xBE）";

  run_result first = run();
  std::vector<std::string> lines = {
      "已更新: " + path("CharacterA/CharacterA.ini"),
      "已更新: " + path("WeaponB/WeaponB.INI"),
      "无更改: " + path("WeaponB/textures/notes.ini"), gbk_line,
      "已更新: " + path("every-rule.ini")};
  for (const auto& j : joined) lines.push_back("已更新: " + path(j.name));
  expect_output(first, lines);
  for (const auto& j : joined) EXPECT_EQ(bytes(j.name), j.first) << j.name;
  std::vector<std::string> after_first(names.size());
  for (size_t i = 0; i < names.size(); ++i) after_first[i] = bytes(names[i]);

  // Nothing else changes again; the joined values do.
  lines = {gbk_line};
  for (const std::string& name : names)
    if (name != "Legacy/saved-as-gbk.ini")
      lines.push_back("无更改: " + path(name));
  std::vector<std::string> unchanged = lines;
  for (const auto& j : joined) lines.push_back("已更新: " + path(j.name));
  expect_output(run(), lines);
  for (size_t i = 0; i < names.size(); ++i)
    EXPECT_SAME_BYTES(bytes(names[i]), after_first[i]) << names[i];
  for (const auto& j : joined) EXPECT_EQ(bytes(j.name), j.second) << j.name;

  for (const auto& j : joined) unchanged.push_back("无更改: " + path(j.name));
  expect_output(run(), unchanged);
  for (const auto& j : joined) EXPECT_EQ(bytes(j.name), j.second) << j.name;
}

TEST_F(Run, FileWithoutMatchIsNeverWritten) {
  file("keep.ini", "k=12345678\r\n");
  struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  utimensat(AT_FDCWD, path("keep.ini").c_str(), old_times, 0);
  struct stat before, after;
  stat(path("keep.ini").c_str(), &before);
  sleep(1);  // a write would move the change time on
  expect_output(run(), {"无更改: " + path("keep.ini")});
  stat(path("keep.ini").c_str(), &after);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
}

TEST_F(Run, RewriteKeepsPermissionsOwnerAndHardLinks) {
  // Owner and group each differ from the program's, alone or both.
  const struct {
    const char* name;
    uid_t uid;
    gid_t gid;
  } OWNED[] = {{"perm.ini", 1234, 2345},
               {"user.ini", 1234, getegid()},
               {"group.ini", geteuid(), 2345}};
  bool root = geteuid() == 0;
  for (const auto& f : OWNED) {
    file(f.name, OLD_VALUE);
    if (root) {
      ASSERT_EQ(chown(path(f.name).c_str(), f.uid, f.gid), 0);
    }
  }
  chmod(path("perm.ini").c_str(), 0640);
  file("linked.ini", OLD_VALUE);
  ASSERT_EQ(link(path("linked.ini").c_str(), path("other-name.txt").c_str()),
            0);

  expect_output(
      run(), {"已更新: " + path("perm.ini"), "已更新: " + path("user.ini"),
              "已更新: " + path("group.ini"), "已更新: " + path("linked.ini")});
  struct stat st, other;
  stat(path("perm.ini").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  for (const auto& f : OWNED) {
    stat(path(f.name).c_str(), &st);
    if (root) {
      EXPECT_EQ(st.st_uid, f.uid) << f.name;
      EXPECT_EQ(st.st_gid, f.gid) << f.name;
    }
    EXPECT_EQ(bytes(f.name), NEW_VALUE);
  }
  stat(path("linked.ini").c_str(), &st);
  stat(path("other-name.txt").c_str(), &other);
  EXPECT_EQ(st.st_ino, other.st_ino);
  EXPECT_EQ(st.st_nlink, 2u);
  EXPECT_EQ(bytes("other-name.txt"), NEW_VALUE);
  // Nothing is left beside them.
  EXPECT_EQ(names_in(mods_), (std::vector<std::string>{
                                 "group.ini", "inirefresh", "linked.ini",
                                 "other-name.txt", "perm.ini", "user.ini"}));
}

TEST_F(Run, SymbolicLinks) {
  std::string outside = root_ + "/outside";
  mkdir(outside.c_str(), 0755);
  mkdir((outside + "/folder").c_str(), 0755);
  write_bytes(outside + "/target.txt", OLD_VALUE);
  write_bytes(outside + "/folder/x.ini", OLD_VALUE);
  ASSERT_EQ(symlink("../outside/target.txt", path("link.ini").c_str()), 0);
  ASSERT_EQ(symlink("../outside/folder", path("folder-link").c_str()), 0);
  ASSERT_EQ(symlink("../outside/folder", path("folder-link.ini").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", path("dangling.ini").c_str()), 0);
  // A loop of links leads to no file either.
  ASSERT_EQ(symlink("loop.ini", path("loop.ini").c_str()), 0);

  expect_output(run(), {"已更新: " + path("link.ini"),
                        "文件不存在: " + path("dangling.ini"),
                        "文件不存在: " + path("loop.ini")});
  struct stat st;
  ASSERT_EQ(lstat(path("link.ini").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(read_bytes(outside + "/target.txt"), NEW_VALUE);
  EXPECT_EQ(read_bytes(outside + "/folder/x.ini"), OLD_VALUE);
  EXPECT_EQ(names_in(outside),
            (std::vector<std::string>{"folder", "target.txt"}));
}

TEST_F(Run, PermissionsAsUnprivilegedUser) {
  if (!can_run_unprivileged())
    GTEST_SKIP() << "running as root without setpriv: cannot drop privileges";
  file("read-only.ini", OLD_VALUE);
  chmod(path("read-only.ini").c_str(), 0444);
  file("unreadable.ini", OLD_VALUE);
  chmod(path("unreadable.ini").c_str(), 0);
  folder("locked");
  file("locked/x.ini", OLD_VALUE);
  chmod(path("locked").c_str(), 0);
  folder("no-new-files");
  file("no-new-files/w.ini", std::string("a\r\n") + OLD_VALUE);
  struct stat before;
  stat(path("no-new-files/w.ini").c_str(), &before);
  chmod(path("no-new-files").c_str(), 0555);
  silent_ = {"locked/x.ini"};

  std::string denied = "Permission denied";
  expect_output(
      run(true),
      {"处理失败 [" + path("read-only.ini") + "]: 无法打开文件进行写入：" +
           denied + "（" + path("read-only.ini") + "）",
       "处理失败 [" + path("unreadable.ini") + "]: 无法打开文件：" + denied +
           "（" + path("unreadable.ini") + "）",
       "已更新: " + path("no-new-files/w.ini")});
  EXPECT_EQ(bytes("read-only.ini"), OLD_VALUE);
  chmod(path("unreadable.ini").c_str(), 0644);
  EXPECT_EQ(bytes("unreadable.ini"), OLD_VALUE);
  chmod(path("locked").c_str(), 0755);
  EXPECT_EQ(bytes("locked/x.ini"), OLD_VALUE);
  // Written in place: the same file, nothing left beside it.
  struct stat after;
  stat(path("no-new-files/w.ini").c_str(), &after);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(bytes("no-new-files/w.ini"), std::string("a\n") + NEW_VALUE);
  EXPECT_EQ(names_in(path("no-new-files")), std::vector<std::string>{"w.ini"});
}

TEST_F(Run, TextThatIsNotUtf8StaysUnchanged) {
  const std::string gbk =
      std::string("; \xD6\xD0\xCE\xC4\nid=") + OLD_VALUE + "\n";
  const std::string utf16 = std::string("\xFF\xFEi\0d\0", 6);
  file("gbk.ini", gbk);
  file("utf16.ini", utf16);
  expect_output(run(), {"处理失败 [" + path("gbk.ini") +
                            "]: 不是有效的 UTF-8 文本（第 3 字节 0xD6）",
                        "处理失败 [" + path("utf16.ini") +
                            "]: 不是有效的 UTF-8 文本（第 1 字节 0xFF）"});
  EXPECT_EQ(bytes("gbk.ini"), gbk);
  EXPECT_EQ(bytes("utf16.ini"), utf16);
}

TEST_F(Run, SpecialFilesAreTurnedAwayUnopened) {
  // A FIFO whose writer waits for a reader, a listening socket and a device
  // behind a link, each named "*.ini": never opened, since an open alone
  // would release the writer (then killed by SIGPIPE when closed) or reach
  // the device; each gets a line that says what it is.
  ASSERT_EQ(mkfifo(path("pipe.ini").c_str(), 0644), 0);
  ASSERT_EQ(symlink("pipe.ini", path("pipe-link.ini").c_str()), 0);
  ASSERT_EQ(symlink("/dev/null", path("device.ini").c_str()), 0);
  // Listening until the test ends.
  struct socket_guard {
    int fd;
    ~socket_guard() {
      if (fd >= 0) close(fd);
    }
  } sock = {socket(AF_UNIX, SOCK_STREAM, 0)};
  ASSERT_GE(sock.fd, 0);
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::string socket_path = path("socket.ini");
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(bind(sock.fd, reinterpret_cast<struct sockaddr*>(&address),
                 sizeof address),
            0);
  ASSERT_EQ(listen(sock.fd, 1), 0);
  file("after.ini", OLD_VALUE);
  std::string released = root_ + "/released";
  child_guard writer(fork_helper());
  if (writer.pid == 0) {
    int fd = open(path("pipe.ini").c_str(), O_WRONLY);  // waits for a reader
    write_bytes(released, "");
    _exit(fd < 0 ? 1 : 0);
  }
  auto not_regular = [&](const std::string& rel, const std::string& what) {
    return "处理失败 [" + path(rel) + "]: 不是普通文件：" + what + "（" +
           path(rel) + "）";
  };
  expect_output(run(),
                {not_regular("pipe.ini", "这是一个命名管道（FIFO）"),
                 not_regular("pipe-link.ini", "这是一个命名管道（FIFO）"),
                 not_regular("device.ini", "这是一个设备"),
                 not_regular("socket.ini", "这是一个套接字"),
                 "已更新: " + path("after.ini")});
  EXPECT_NE(access(released.c_str(), F_OK), 0)
      << "the FIFO's writer was released";
}

TEST_F(Run, ProgramInAFolderWithALongPath) {
  // The program's own path, longer than the 256 bytes first asked for: its
  // folder, whole, is the one searched.
  std::string rel = "far";
  while (path(rel).size() < 700) rel += "/" + std::string(50, 'd');
  run_program({"mkdir", "-p", path(rel)}, "/");
  run_program({"mv", exe_, path(rel + "/inirefresh")}, "/");
  file(rel + "/a.ini", OLD_VALUE);
  file("outside.ini", OLD_VALUE);
  run_result r = run_program({path(rel + "/inirefresh")}, root_);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "搜索目录: " + path(rel) +
                       "\n已更新: " + path(rel + "/a.ini") +
                       "\n\n搜索完成！找到 1 个INI文件，处理了 1 个文件\n");
  EXPECT_EQ(bytes("outside.ini"), OLD_VALUE);
}

TEST_F(Run, FullDiskLeavesFileAsItWas) {
  folder("full");
  if (!try_mount(
          {"mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", path("full")},
          path("full")))
    GTEST_SKIP() << "cannot mount a small tmpfs here";
  // The rewrite needs room for a second copy, which the disk lacks.
  std::string big(160 * 1024, 'k');
  big += OLD_VALUE;
  file("full/big.ini", big);
  run_result r = run();
  std::vector<std::string> lines = split_lines(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  std::string expected = "处理失败 [" + path("full/big.ini") +
                         "]: 写入文件失败：No space left on device（";
  EXPECT_EQ(lines[1].substr(0, expected.size()), expected);
  EXPECT_SAME_BYTES(bytes("full/big.ini"), big);
  EXPECT_EQ(names_in(path("full")), std::vector<std::string>{"big.ini"});
}

TEST_F(Run, OutOfMemoryEndsInFailureLine) {
  if (ADDRESS_SANITIZER)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the "
                    "limit this test sets";
  // 48 MiB with a match at the end: holding it to rewrite needs more memory
  // than the limit leaves.
  std::string big(48 << 20, 'k');
  big += OLD_VALUE;
  file("huge.ini", big);
  file("small.ini", OLD_VALUE);
  run_result r =
      run_checked({"prlimit", "--as=104857600", "--", path("inirefresh")});
  expect_output(
      r, {"处理失败 [" + path("huge.ini") + "]: 内存不足，无法处理这个文件",
          "已更新: " + path("small.ini")});
  EXPECT_SAME_BYTES(bytes("huge.ini"), big);
}

TEST_F(Run, ShortReadsAreNotTakenForTheEnd) {
  // Reads that return a few bytes at a time, as on some network file
  // systems: the whole file is still checked and rewritten whole. The
  // output, taken a few bytes a write, comes whole and once.
  std::string text = "; 中文注释\r\n";
  for (int i = 0; i < 50; ++i) text += "key = value\r\n";
  file("late.ini", text + OLD_VALUE + "\r\n");
  file("split.ini", std::string("abc") + OLD_VALUE + "\n; 中");
  std::string expected = read_line_breaks(text.data(), text.size());
  run_result r =
      run_checked({"env", std::string("LD_PRELOAD=") + SHORT_READS_SHIM,
                   path("inirefresh")});
  expect_output(
      r, {"已更新: " + path("late.ini"), "已更新: " + path("split.ini")});
  EXPECT_EQ(bytes("late.ini"), expected + NEW_VALUE + "\n");
  EXPECT_EQ(bytes("split.ini"), std::string("abc") + NEW_VALUE + "\n; 中");
}

TEST_F(Run, DeepTreeIsWalkedInSmallStack) {
  // 2,100 levels, deeper than the system's path limit lets the walk go
  // (about 2,040 here): built step by step, with a file at level 50 and one
  // at the deepest level whose path the system still takes. The program gets
  // a stack of 256 KiB, which a walk that recursed for every level would
  // overflow.
  const size_t levels = 2100;
  const size_t deepest = (4095 - mods_.size() - strlen("/x.ini")) / 2;
  ASSERT_LT(deepest, levels);
  int fd = open(mods_.c_str(), O_RDONLY | O_DIRECTORY);
  std::string rel;
  for (size_t depth = 1; depth <= levels; ++depth) {
    ASSERT_EQ(mkdirat(fd, "d", 0755), 0) << depth;
    int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
    if (depth <= deepest) rel += "d/";
    if (depth == 50 || depth == deepest) {
      int file_fd = openat(fd, "x.ini", O_WRONLY | O_CREAT, 0644);
      ASSERT_EQ(write(file_fd, OLD_VALUE, 8), 8);
      close(file_fd);
    }
  }
  close(fd);
  std::string level_50 = rel.substr(0, 100) + "x.ini";
  ASSERT_GE(path(rel + "x.ini").size(), 4094u);  // as long as a path can be
  run_result r = run_checked({"prlimit", "--stack=262144", "--", exe_});
  expect_output(
      r, {"已更新: " + path(level_50), "已更新: " + path(rel + "x.ini")});
  EXPECT_EQ(bytes(level_50), NEW_VALUE);
  EXPECT_EQ(bytes(rel + "x.ini"), NEW_VALUE);
}

TEST_F(Run, FolderThatIsItsOwnAncestorIsEnteredOnce) {
  folder("sub");
  folder("sub/loop");
  file("a.ini", OLD_VALUE);
  file("sub/b.ini", OLD_VALUE);
  if (!try_mount({"mount", "--bind", mods_, path("sub/loop")},
                 path("sub/loop")))
    GTEST_SKIP() << "cannot bind-mount here";
  expect_output(run(),
                {"已更新: " + path("a.ini"), "已更新: " + path("sub/b.ini")});
}

}  // namespace
