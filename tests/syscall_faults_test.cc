// Every system call of a run made to fail, or to bring an interruption, at
// each of its occurrences in turn (strace's fault injection), over a small
// tree that takes every road of the update: matches, no match, a byte-order
// mark, CR LF, a file of several pieces, a symbolic link to a file, a file
// with two hard links and a file that is not UTF-8. After every run each
// file holds its old or its new bytes, links keep their kind, nothing new is
// left in any folder, and each printed line agrees with its file.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "promises.h"
#include "test_util.h"

namespace {

// strace, following every thread; the leak check of a sanitized program
// cannot work under it.
std::vector<std::string> strace(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"env", "ASAN_OPTIONS=detect_leaks=0",
                                   "strace", "-f", "-qq"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Several pieces of the update's reading (1 MiB), read in one pass on the
// walk's thread (below the size checked in ranges).
std::string big_text(const std::string& tail) {
  std::string text;
  while (text.size() < (3 << 20) + 100) text += "; 说明 note line\n";
  return text + tail;
}

const file_tree& tree_files() {
  static const file_tree files = {
      {"match.ini", "[Model]\nid = 9d7d1fea\n", "[Model]\nid = ac370983\n"},
      {"none.ini", "[Model]\nid = 12345678\n", "[Model]\nid = 12345678\n"},
      {"bom.ini", "\xEF\xBB\xBF[Model]\r\nid = bb291719\r\n",
       "\xEF\xBB\xBF[Model]\nid = e9d9a8f1\n"},
      {"sub/crlf.ini", "[Mesh]\r\nid = d12c885f\r\n",
       "[Mesh]\nid = 86243a35\n"},
      {"sub/big.ini", big_text("id = f8502582\n"), big_text("id = e905a082\n")},
      {"gbk.ini", "; \xD6\xD0\xCE\xC4\nid = 9d7d1fea\n",
       "; \xD6\xD0\xCE\xC4\nid = 9d7d1fea\n"},
      // Reached only through link.ini and hard.ini (their names do not end
      // in ".ini"): the link's target lies outside the mods folder.
      {"../outside.txt", "id = 746161f4\n", "id = 079cf26d\n"},
      {"hard-other.txt", "id = 738a6fd2\n", "id = 0f9c74fc\n"},
  };
  return files;
}

class SyscallFaults : public mods_folder_test {
 protected:
  void SetUp() override {
    mods_folder_test::SetUp();
    if (run_program({"strace", "-V"}, "/").exit_status != 0)
      GTEST_SKIP() << "strace is not installed";
    folder("sub");
#ifdef INIREFRESH_STATIC_EXE
    // Without a dynamic loader, whose calls share the main thread's counts:
    // the k-th call of a rewrite thread, for a small k, is then never a call
    // of the loader, which the program cannot answer.
    run_program({"cp", INIREFRESH_STATIC_EXE, exe_}, "/");
#endif
    reset();
    look_before();
  }

  void reset() {
    lay_tree(mods_, tree_files());
    unlink(path("link.ini").c_str());
    unlink(path("hard.ini").c_str());
    ASSERT_EQ(symlink("../outside.txt", path("link.ini").c_str()), 0);
    ASSERT_EQ(link(path("hard-other.txt").c_str(), path("hard.ini").c_str()),
              0);
    // Another owner, so that the new file must be given it.
    if (geteuid() == 0) {
      ASSERT_EQ(chown(path("match.ini").c_str(), 65534, 65534), 0);
    }
  }

  // The file-related calls of one plain run, after the program's own start
  // (the dynamic loader's calls before it cannot fail in a way that the
  // program could answer): each as (call, its occurrence number). strace
  // counts occurrences for each thread, so (call, k) is the k-th such call
  // of the walk and of each worker. Which rewrite a worker takes depends on
  // timing (any free worker takes the next): this sweep fails every k of
  // every call, each run held to the promises whatever step it cut; the
  // tests that must cut one step of one file name it by its file (strace
  // -P) or by its purpose (the interference shim). The output thread's
  // writes come in batches of no fixed size, and are left out. `walk_only`: the
  // main thread's calls alone.
  // `*inside`: the (call, k) that, whichever thread makes it first, come
  // while that thread's new file exists (after its creation, up to its
  // rename): a call that the walk never makes, whose k-th occurrence in
  // every thread lies there. Which thread comes first depends on timing;
  // these calls cut a rewrite whatever it is.
  std::vector<std::pair<std::string, int>> calls_of_a_run(
      bool walk_only = false,
      std::set<std::pair<std::string, int>>* inside = nullptr) {
    static const std::set<std::string> FILE_CALLS = {
        "openat", "read",     "pread64",  "pwrite64",   "write",      "fsync",
        "close",  "lseek",    "readlink", "getdents64", "newfstatat", "fchmod",
        "fchown", "renameat", "unlinkat", "ftruncate"};
    std::string log = root_ + "/strace.log";
    reset();
    run_result r = run_program(strace({"-o", log, exe_}), root_);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    std::vector<std::pair<std::string, int>> calls;
    std::map<std::string, std::map<std::string, int>> seen;  // thread, call
    std::set<std::pair<std::string, int>> taken;
    std::map<std::string, int> before_start;
    std::string main_thread;
    bool started = false;
    std::set<std::string> with_new_file;  // threads, now
    // (call, k): whether every thread's k-th such call came with its new
    // file there.
    std::map<std::pair<std::string, int>, bool> all_with_new_file;
    for (const std::string& line : split_lines(read_bytes(log))) {
      // A build that counts lines for coverage (scripts/coverage.sh) writes
      // its counts (.gcda files) as the program ends: not the program's.
      if (line.find(".gcda") != std::string::npos) break;
      size_t space = line.find(' ');
      std::string thread = line.substr(0, space);
      if (main_thread.empty()) main_thread = thread;
      size_t name_at = line.find_first_not_of(' ', space);
      size_t paren = line.find('(', name_at);
      if (name_at == std::string::npos || paren == std::string::npos ||
          line[name_at] == '<')
        continue;
      std::string name = line.substr(name_at, paren - name_at);
      int n = ++seen[thread][name];
      bool temporary = line.find("/.inirefresh-") != std::string::npos ||
                       line.find("\".inirefresh-") != std::string::npos;
      bool here = with_new_file.count(thread) > 0;
      auto k = all_with_new_file.emplace(std::make_pair(name, n), here);
      if (!here) k.first->second = false;
      if (temporary && name == "openat") with_new_file.insert(thread);
      if (temporary && (name == "renameat" || name == "unlinkat"))
        with_new_file.erase(thread);
      // The program's first own call catches SIGINT; the calls of the main
      // thread before it are the loader's (the sanitizer's, the C library's
      // start), and so is the k-th call of every thread for k up to theirs.
      if (name == "rt_sigaction" &&
          line.find("(SIGINT, {sa_handler=0x") != std::string::npos &&
          !started) {
        started = true;
        before_start = seen[main_thread];
      }
      if (!started || (thread != main_thread && (walk_only || name == "write")))
        continue;
      if (FILE_CALLS.count(name) && n > before_start[name] &&
          taken.insert({name, n}).second)
        calls.emplace_back(name, n);
    }
    unlink(log.c_str());
    if (inside) {
      inside->clear();
      for (const auto& c : calls)
        if (all_with_new_file[c] && seen[main_thread].count(c.first) == 0)
          inside->insert(c);
    }
    EXPECT_GT(calls.size(), 50u) << "strace saw too few calls";
    EXPECT_GE(seen.size(), 3u) << "no rewrite ran on a thread of its own";
    return calls;
  }

  run_result run_with(const std::string& call, const std::string& injection) {
    reset();
    return run_program(strace({"-o", "/dev/null", "-e", "trace=" + call, "-e",
                               "inject=" + call + ":" + injection, exe_}),
                       root_);
  }

  // What is wrong after a run, or "". `stop_status`: the status of a run
  // that an interruption stops. A killed run may leave temporary files (as
  // `*left`), and the lines of its last batch; so may a failed write of the
  // output.
  enum run_kind { WHOLE, OUTPUT_FAILS, KILLED };
  std::string check(const run_result& r, run_kind kind, int stop_status,
                    int* left = nullptr) {
    run_end end = kind == KILLED         ? RUN_KILLED
                  : kind == OUTPUT_FAILS ? RUN_OUTPUT_LOST
                  : stop_status != 0     ? RUN_STOPPED
                                         : RUN_WHOLE;
    size_t temporaries = 0;
    std::string broken =
        broken_promises(scene_, before_, r, end, stop_status, &temporaries);
    if (left) *left += static_cast<int>(temporaries);
    return broken;
  }

  // The tree as the promises see it: each file's old and new bytes, the
  // names that lead to them, what each was like before the run.
  void look_before() {
    scene_.root = root_;
    scene_.mods = mods_;
    scene_.files = tree_files();
    scene_.listings_may_fail = true;
    scene_.errors_injected = true;
    scene_.names = {{"link.ini", "../outside.txt"},
                    {"hard.ini", "hard-other.txt"}};
    before_ = look_at_scene(scene_);
  }

  scene scene_;
  scene_state before_;
};

// Taken in turn; opening and status calls answer some of them differently
// (a missing file, a folder where no new file can be made), so each of those
// gets the first four.
// The sanitized program is ten times slower to start: it takes every
// seventh call, which the plain build's suite covers all of. Its runtime
// makes calls of its own on the walk's thread when threads start, so that
// there the k-th call is no fixed moment: the sanitized build leaves the
// interruptions and kills at every call to the plain one.
const size_t STEP = ADDRESS_SANITIZER ? 7 : 1;

const char* const ERRORS[] = {"EIO",   "EACCES", "ENOENT",
                              "EPERM", "ENOSPC", "EXDEV"};

TEST_F(SyscallFaults, EveryCallFailingOnce) {
  // The plain run first: every file takes its road.
  reset();
  run_result plain = run_program({exe_}, root_);
  ASSERT_EQ(check(plain, WHOLE, 0), "");
  ASSERT_EQ(split_lines(plain.out).size(), 11u) << plain.out;

  std::vector<std::pair<std::string, int>> calls = calls_of_a_run();
  int failures = 0, runs = 0;
  for (size_t i = 0; i < calls.size() && failures < 5; i += STEP) {
    const std::string& call = calls[i].first;
    // The sanitizer's own start-up checks write to a pipe.
    if (ADDRESS_SANITIZER && call == "write") continue;
    int k = calls[i].second;
    bool every_error = call == "openat" || call == "newfstatat";
    for (size_t e = 0; e < 4; ++e) {
      const char* error = ERRORS[every_error ? e : (i % 6)];
      run_result r = run_with(
          call, "error=" + std::string(error) + ":when=" + std::to_string(k));
      ++runs;
      std::string problem = check(r, call == "write" ? OUTPUT_FAILS : WHOLE, 0);
      if (!problem.empty()) {
        ++failures;
        ADD_FAILURE() << call << " #" << k << " failing with " << error << ": "
                      << problem << "\n"
                      << r.out << r.err;
      }
      if (!every_error) break;
    }
  }
  printf(
      "[  FAULTS  ] %d runs, each failing the k-th of one call in every "
      "thread, of %zu\n",
      runs, calls.size());
}

TEST_F(SyscallFaults, InterruptedAtEveryCall) {
  // The signal comes to the thread making the call: only the walk's thread
  // answers one (the rewrite threads keep them off), and it comes once.
  std::vector<std::pair<std::string, int>> calls = calls_of_a_run(true);
  const struct {
    const char* name;
    int status;
  } SIGNALS[] = {{"SIGINT", 130}, {"SIGTERM", 143}, {"SIGHUP", 129}};
  int failures = 0, stopped_runs = 0;
  for (size_t i = 0; i < calls.size() && failures < 5; i += STEP) {
    const auto& sig = SIGNALS[i % 3];
    run_result r = run_with(calls[i].first,
                            std::string("signal=") + sig.name +
                                ":when=" + std::to_string(calls[i].second));
    std::string problem = check(r, WHOLE, sig.status);
    if (!problem.empty()) {
      ++failures;
      ADD_FAILURE() << sig.name << " at " << calls[i].first << " #"
                    << calls[i].second << ": " << problem << "\n"
                    << r.out << r.err;
    }
    if (r.exit_status == sig.status) ++stopped_runs;
  }
  // The signals came during the run, not only after it.
  EXPECT_GT(stopped_runs, static_cast<int>(calls.size() / STEP) / 2);
  printf("[  FAULTS  ] %zu interruptions, %d of them stopped the run\n",
         calls.size(), stopped_runs);
}

TEST_F(SyscallFaults, KilledAtEveryCallThatChangesAFile) {
  // A kill cannot be answered: the file in hand must still be whole, old or
  // new, and a kill inside a rewrite leaves at most its temporary file.
  static const std::set<std::string> CHANGING = {
      "openat", "pwrite64", "ftruncate", "fsync", "fchmod",
      "fchown", "renameat", "unlinkat",  "close"};
  int failures = 0, runs = 0, inside_rewrite = 0;
  std::set<std::pair<std::string, int>> inside;
  std::vector<std::pair<std::string, int>> calls =
      calls_of_a_run(false, &inside);
  for (size_t i = 0; i < calls.size() && failures < 5; i += STEP) {
    const auto& call = calls[i];
    if (!CHANGING.count(call.first)) continue;
    run_result r = run_with(
        call.first, "signal=SIGKILL:when=" + std::to_string(call.second));
    ++runs;
    int left = 0;
    // A kill at a call that this run did not reach (the walk's calls may
    // differ when it waits for a rewrite) leaves a whole run.
    std::string problem =
        r.exit_status == 0 ? check(r, WHOLE, 0) : check(r, KILLED, 0, &left);
    if (left > 0) ++inside_rewrite;
    // Which rewrite a worker makes depends on timing; only the calls that
    // a rewrite by a new file alone makes cut one for certain, when the
    // kill came at all.
    bool new_file_only = call.first == "fchmod" || call.first == "fchown" ||
                         call.first == "renameat";
    if (inside.count(call) && new_file_only && r.exit_status != 0) {
      EXPECT_GT(left, 0) << "the kill at " << call.first << " #" << call.second
                         << " left no new file";
    }
    if (!problem.empty()) {
      ++failures;
      ADD_FAILURE() << "killed at " << call.first << " #" << call.second << ": "
                    << problem << "\n"
                    << r.out << r.err;
    }
    run_program({"sh", "-c",
                 "rm -f .inirefresh-*.tmp mods/.inirefresh-*.tmp "
                 "mods/sub/.inirefresh-*.tmp"},
                root_);
  }
  // A rewrite was cut at the steps that only a rewrite by a new file makes,
  // whatever thread came first: its permissions, its rename, and as root
  // its owner. Other kills may cut one too, as the threads' timing falls.
  if (STEP == 1) {
    std::set<std::string> cut;
    for (const auto& c : inside) cut.insert(c.first);
    std::set<std::string> expected = {"fchmod", "renameat"};
    if (geteuid() == 0) expected.insert("fchown");
    for (const std::string& step : expected)
      EXPECT_TRUE(cut.count(step))
          << "no kill at " << step << " certain to cut a rewrite";
  }
  printf("[  FAULTS  ] %d kills, %d of them inside a rewrite\n", runs,
         inside_rewrite);
}

TEST_F(SyscallFaults, TemporaryFileIsFlushedBeforeItTakesTheName) {
  // Without the flush, a crash after the rename can leave an empty file.
  reset();
  std::string log = root_ + "/order.log";
  run_result r = run_program(
      strace({"-y", "-o", log, "-e", "trace=fsync,renameat,renameat2", exe_}),
      root_);
  ASSERT_EQ(r.exit_status, 0);
  std::set<std::string> flushed;
  int renames = 0;
  for (const std::string& line : split_lines(read_bytes(log))) {
    size_t temp = line.find(".inirefresh-");
    if (temp == std::string::npos) continue;
    std::string name = line.substr(temp, line.find(".tmp", temp) + 4 - temp);
    if (line.find("fsync(") != std::string::npos) flushed.insert(name);
    if (line.find("rename") != std::string::npos) {
      ++renames;
      EXPECT_TRUE(flushed.count(name)) << "renamed before its flush: " << line;
    }
  }
  EXPECT_EQ(renames, 5);  // match, bom, crlf, big, the link's target
}

}  // namespace

namespace {

class FaultedRun : public mods_folder_test {
 protected:
  void SetUp() override {
    mods_folder_test::SetUp();
    if (run_program({"strace", "-V"}, "/").exit_status != 0)
      GTEST_SKIP() << "strace is not installed";
  }
  // Runs the program under strace with the injections; the run must keep
  // the promises, as it ends (`end`, `stop_status`). `only`: the calls made
  // for that file alone are counted and injected (strace -P), so that a call
  // is named by its file and purpose, whichever thread makes it.
  run_result run(const std::vector<std::string>& injections,
                 run_end end = RUN_WHOLE, int stop_status = 0,
                 const std::string& only = "") {
    std::vector<std::string> argv = strace({"-o", "/dev/null"});
    if (!only.empty()) {
      argv.emplace_back("-P");
      argv.push_back(only);
    }
    for (const std::string& injection : injections) {
      argv.emplace_back("-e");
      argv.push_back("inject=" + injection);
    }
    argv.push_back(exe_);
    return run_checked(argv, end, stop_status);
  }
  // Runs `argv` from the scratch folder, holding the run against the
  // promises (tests/promises.h) over the tree as it was laid; `others_` and
  // `edited_`: what the test's own script does to the files meanwhile.
  run_result run_checked(const std::vector<std::string>& argv,
                         run_end end = RUN_WHOLE, int stop_status = 0) {
    watch_.look(root_, mods_);
    watch_.s.others = others_;
    watch_.s.edited = edited_;
    // The tests' own files beside the mods folder.
    for (const char* own : {"strace.log", "out", "status", "shim-report",
                            "shim-mark", "descriptors"})
      watch_.s.may_change.insert(own);
    watch_.look_again();
    run_result r = run_program(argv, root_);
    EXPECT_EQ(watch_.broken(r, end, stop_status), "") << r.out << r.err;
    return r;
  }
  // A script that runs the program as "$0".
  run_result run_script(const std::string& script, run_end end = RUN_WHOLE,
                        int stop_status = 0) {
    return run_checked({"sh", "-c", script, exe_}, end, stop_status);
  }

  promises_watch watch_;
  std::map<std::string, std::vector<std::string>> others_;
  std::set<std::string> edited_;
};

TEST_F(FaultedRun, LinesAreOutBeforeTheRunEnds) {
  // The walk is held up in the listing of "sub" (the only thread that lists
  // folders): the line of a.ini must be out meanwhile, whatever the output
  // is, and a kill then loses nothing that was printed.
  file("a.ini", "id = 9d7d1fea\n");
  folder("sub");
  file("sub/b.ini", "id = 9d7d1fea\n");
  std::string script =
      "env ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o /dev/null "
      "-e inject=getdents64:delay_enter=2000000:when=3 \"$0\" >out & "
      "for i in $(seq 150); do grep -q a.ini out && break; sleep 0.01; done; "
      "pkill -KILL -P $!; wait $!; echo $? >status; cat out";
  run_result r = run_script(script, RUN_KILLED);
  EXPECT_EQ(read_bytes(root_ + "/status"), "137\n") << "not killed";
  EXPECT_EQ(r.out, "搜索目录: " + mods_ + "\n已更新: " + path("a.ini") + "\n");
  EXPECT_EQ(bytes("a.ini"), "id = ac370983\n");
  EXPECT_EQ(bytes("sub/b.ini"), "id = 9d7d1fea\n");
}

TEST_F(FaultedRun, WithoutItsOwnPathNothingIsSearched) {
  // The system tells the program no path of its own (as without /proc): it
  // searches nothing and ends as usual, rather than asking with ever larger
  // room (bounded here, should it).
  file("a.ini", "id = 9d7d1fea\n");
  std::vector<std::string> argv;
  if (!ADDRESS_SANITIZER)  // which bounds its allocations itself
    argv = {"prlimit", "--as=1073741824", "--"};
  for (const std::string& arg :
       strace({"-o", "/dev/null", "-e", "inject=readlink:error=ENOENT", exe_}))
    argv.push_back(arg);
  run_result r = run_program(argv, root_);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "搜索目录: \n\n" + summary_line(0) + "\n");
  EXPECT_EQ(bytes("a.ini"), "id = 9d7d1fea\n");
}

TEST_F(FaultedRun, OpenShortOfAResourceIsNotAMissingFile) {
  // No rewrite in flight to wait for: an open of a file that fails for lack
  // of descriptors or memory is the file's failure, with the system's
  // reason, never "not there".
  for (const char* error : {"EMFILE", "ENOMEM"}) {
    SCOPED_TRACE(error);
    file("a.ini", "id = 12345678\n");
    run_result r = run({std::string("openat:error=") + error + ":when=1"},
                       RUN_WHOLE, 0, path("a.ini"));
    std::vector<std::string> lines = file_lines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_EQ(lines[0].find("处理失败 [" + path("a.ini") + "]: 无法打开文件："),
              0u)
        << lines[0];
  }
}

TEST_F(FaultedRun, FailedRestoreSaysSoAndKeepsTheOriginal) {
  // Two names, one file: written in place. The write fails (its truncation),
  // and so does putting the old bytes back; they are kept beside the file.
  const std::string old_bytes = "; 说明\r\nid = 9d7d1fea\r\n";
  file("hard.ini", old_bytes);
  ASSERT_EQ(link(path("hard.ini").c_str(), path("other.txt").c_str()), 0);
  run_result r =
      run({"ftruncate:error=EIO:when=1", "pwrite64:error=EIO:when=2"});
  std::string saved = path("hard.ini.inirefresh-original");
  std::vector<std::string> lines = file_lines(r.out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "处理失败 [" + path("hard.ini") +
                "]: 写入文件失败：Input/output error（" + path("hard.ini") +
                "）；恢复原内容也失败，文件可能已损坏，原内容已另存为 " +
                saved);
  EXPECT_EQ(bytes("hard.ini.inirefresh-original"), old_bytes);
  const std::string new_head = "; 说明\nid = ac370983\n";
  EXPECT_EQ(bytes("other.txt").substr(0, new_head.size()), new_head);
  // When the copy fails too, the line says that nothing was kept; an earlier
  // copy is never overwritten.
  file("hard.ini", old_bytes);
  r = run({"ftruncate:error=EIO:when=1", "pwrite64:error=EIO:when=2+"});
  lines = file_lines(r.out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("；恢复原内容也失败，文件可能已损坏，原内容未能另存"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(bytes("hard.ini.inirefresh-original"), old_bytes);
  EXPECT_EQ(access((saved + "-2").c_str(), F_OK), -1);
  // Beside an earlier copy, the new one takes the next name.
  file("hard.ini", old_bytes);
  r = run({"ftruncate:error=EIO:when=1", "pwrite64:error=EIO:when=2"});
  lines = file_lines(r.out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(
      lines[0].find("；恢复原内容也失败，文件可能已损坏，原内容已另存为 " +
                    saved + "-2"),
      std::string::npos)
      << lines[0];
  EXPECT_EQ(read_bytes(saved + "-2"), old_bytes);
  EXPECT_EQ(bytes("hard.ini.inirefresh-original"), old_bytes);
}

TEST_F(FaultedRun, CopyThatCannotBeMadeWholeIsNotKept) {
  // Written in place (a second name), the write and putting the old bytes
  // back fail; then so does the copy of them: its flush, its close (NFS
  // tells write errors there), or its very name, which the file's long name
  // leaves too long. The line says that nothing was kept, and no part of a
  // copy is left.
  const std::string old_bytes = "[Model]\nid = 9d7d1fea\n";
  const std::string long_name = std::string(240, 'n') + ".ini";
  const std::vector<std::string> in_place_fails = {"ftruncate:error=EIO:when=1",
                                                   "pwrite64:error=EIO:when=2"};
  const struct {
    const char* name;
    std::string file;
    const char* copy_fails;  // the injection that fails the copy, if any
    bool these_files_only;   // the calls counted: those on the file and copy
  } cases[] = {
      {"its flush fails", "hard.ini", "fsync:error=EIO:when=1", false},
      // The rewrite thread's second close of the two: the file's own comes
      // first (the program's loader makes others).
      {"its close fails", "hard.ini", "close:error=EIO:when=2", true},
      {"its name is too long", long_name, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_program({"sh", "-c", "rm -f mods/*.ini* mods/other.txt"}, root_);
    file(c.file, old_bytes);
    ASSERT_EQ(link(path(c.file).c_str(), path("other.txt").c_str()), 0);
    std::vector<std::string> argv = strace({"-o", "/dev/null"});
    if (c.these_files_only)
      for (const std::string& name :
           {path(c.file), path(c.file + ".inirefresh-original")})
        argv.insert(argv.end(), {"-P", name});
    std::vector<std::string> injections = in_place_fails;
    if (c.copy_fails) injections.emplace_back(c.copy_fails);
    for (const std::string& injection : injections)
      argv.insert(argv.end(), {"-e", "inject=" + injection});
    argv.push_back(exe_);
    run_result r = run_program(argv, root_);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    std::vector<std::string> lines = file_lines(r.out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "处理失败 [" + path(c.file) +
                  "]: 写入文件失败：Input/output error（" + path(c.file) +
                  "）；恢复原内容也失败，文件可能已损坏，原内容未能另存");
    std::vector<std::string> left = {c.file, "inirefresh", "other.txt"};
    std::sort(left.begin(), left.end());
    EXPECT_EQ(names_in(mods_), left);
  }
}

TEST_F(FaultedRun, CallsCutShortAreMadeAgainOrFail) {
  // A read, a write of the new file or of the output that an interruption
  // cuts before it did anything (EINTR) is made again: the run is as a plain
  // one. A write that writes nothing and tells no error is the disk's lack
  // of room, never a loop: the file is left as it was, with its line. The
  // same for the reads at an offset of a file checked in ranges (9 MiB); one
  // that fails is the file's line.
  const std::string small_old = "[Model]\nid = 9d7d1fea\n";
  const std::string small_new = "[Model]\nid = ac370983\n";
  const std::string head(9 << 20, ';');
  const std::string no_room = "写入文件失败：No space left on device（" +
                              path(".inirefresh-"),
                    read_failed = "读取文件失败：Input/output error（" +
                                  path("a.ini") + "）";
  const struct {
    const char* name;
    std::vector<std::string> strace_args;
    bool updated;
    const std::string* failure;  // how its reason begins, when not updated
    bool large;
  } cases[] = {
      // Only the reads of the file, not the program's loader's.
      {"a read",
       {"-P", "a.ini", "-e", "inject=read:error=EINTR:when=1"},
       true,
       nullptr,
       false},
      {"a write of the new file",
       {"-e", "inject=pwrite64:error=EINTR:when=1"},
       true,
       nullptr,
       false},
      {"a write of the output",
       {"-e", "inject=write:error=EINTR:when=1"},
       true,
       nullptr,
       false},
      {"a write that writes nothing",
       {"-e", "inject=pwrite64:retval=0:when=1"},
       false,
       &no_room,
       false},
      {"a read at an offset",
       {"-P", "a.ini", "-e", "inject=pread64:error=EINTR:when=2"},
       true,
       nullptr,
       true},
      {"a read at an offset that fails",
       {"-P", "a.ini", "-e", "inject=pread64:error=EIO:when=2+"},
       false,
       &read_failed,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string old_bytes = c.large ? head + "\n" + small_old : small_old;
    const std::string new_bytes = c.large ? head + "\n" + small_new : small_new;
    file("a.ini", old_bytes);
    std::vector<std::string> argv = strace({"-o", "/dev/null"});
    for (const std::string& arg : c.strace_args)
      argv.push_back(arg == "a.ini" ? path(arg) : arg);
    argv.push_back(exe_);
    run_result r = run_program(argv, root_);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    std::vector<std::string> lines = file_lines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    if (c.updated) {
      EXPECT_EQ(lines[0], "已更新: " + path("a.ini"));
    } else {
      const std::string failed =
          "处理失败 [" + path("a.ini") + "]: " + *c.failure;
      EXPECT_EQ(lines[0].substr(0, failed.size()), failed) << lines[0];
    }
    EXPECT_TRUE(bytes("a.ini") == (c.updated ? new_bytes : old_bytes));
    EXPECT_EQ(names_in(mods_),
              (std::vector<std::string>{"a.ini", "inirefresh"}));
  }
}

TEST_F(FaultedRun, FailedWriteInPlacePutsBackEveryByte) {
  // Two files written in place (each has a second name): one that the
  // rewrite makes shorter (its only CR LF, at its end, becomes LF) and one
  // that keeps its size. The first write, the truncation or the flush of
  // one of them fails; after that, it holds exactly its old bytes, its line
  // says it was not written, the other is rewritten, and nothing is left
  // beside them.
  const std::map<std::string, std::string> old_bytes = {
      {"shorter.ini", "[Model]\nid = 9d7d1fea\r\n"},
      {"same.ini", "[Model]\nid = 9d7d1fea\n"}};
  for (const char* call : {"pwrite64", "ftruncate", "fsync"})
    for (const auto& failing : old_bytes) {
      SCOPED_TRACE(std::string(call) + " of " + failing.first);
      for (const auto& f : old_bytes) {
        file(f.first, f.second);
        std::string other = path(f.first + ".txt");
        unlink(other.c_str());
        ASSERT_EQ(link(path(f.first).c_str(), other.c_str()), 0);
      }
      run_result r = run({std::string(call) + ":error=EIO:when=1"}, RUN_WHOLE,
                         0, path(failing.first));
      EXPECT_EQ(r.exit_status, 0) << r.err;
      std::vector<std::string> lines = file_lines(r.out);
      EXPECT_EQ(lines.size(), 2u) << r.out;
      for (const auto& f : old_bytes) {
        bool fails = f.first == failing.first;
        std::string line = fails ? "处理失败 [" + path(f.first) +
                                       "]: 写入文件失败：Input/output error（" +
                                       path(f.first) + "）"
                                 : "已更新: " + path(f.first);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << r.out;
        if (fails) {
          EXPECT_SAME_BYTES(bytes(f.first), f.second);
        }
      }
      EXPECT_EQ(
          run_program({"sh", "-c", "ls -A mods | grep -c inirefresh-"}, root_)
              .out,
          "0\n");
    }
}

}  // namespace

namespace {

class ClosedStreams : public mods_folder_test {};

TEST_F(ClosedStreams, LinesNeverGoIntoAFile) {
  // Started with its standard streams closed, the program must not get
  // their numbers for the files it writes, or its lines would land in them.
  // Enough files that batches of lines go out while files are written.
  for (const char* closing : {">&-", "<&- >&- 2>&-"}) {
    SCOPED_TRACE(closing);
    for (int i = 0; i < 3000; ++i) {
      std::string name = "f" + std::to_string(i) + ".ini";
      file(name, "[Model]\nid = 9d7d1fea\n");
      // Every other file has a second name, and is written in place.
      unlink(path(name + ".txt").c_str());
      if (i % 2) link(path(name).c_str(), path(name + ".txt").c_str());
    }
    promises_watch watch;
    watch.look(root_, mods_);
    run_result r = run_program(
        {"sh", "-c", std::string("exec \"$0\" ") + closing, exe_}, root_);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(watch.broken(r, RUN_OUTPUT_LOST), "");
    for (int i = 0; i < 3000; ++i)
      EXPECT_EQ(bytes("f" + std::to_string(i) + ".ini"),
                "[Model]\nid = ac370983\n")
          << i;
  }
}

}  // namespace

namespace {

TEST_F(FaultedRun, EditSavedDuringTheRewriteIsKept) {
  // An editor that saves in place keeps the file's id: the rewrite, which
  // read the file before, must not put its older content over the edit.
  file("a.ini", "[Model]\nid = 9d7d1fea\n");
  std::string script =
      "env ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o /dev/null "
      "-e inject=fsync:delay_enter=1000000:when=1 \"$0\" & "
      "until ls mods/.inirefresh-*.tmp >/dev/null 2>&1; do sleep 0.01; done; "
      "printf 'note = my edit\\n' >>mods/a.ini; wait";
  others_["a.ini"] = {"[Model]\nid = 9d7d1fea\nnote = my edit\n"};
  edited_ = {"a.ini"};
  run_result r = run_script(script);
  std::vector<std::string> lines = file_lines(r.out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "处理失败 [" + path("a.ini") +
                "]: 文件在读取之后被改动或被另一个文件取代，没有写入（" +
                path("a.ini") + "）");
  EXPECT_EQ(bytes("a.ini"), "[Model]\nid = 9d7d1fea\nnote = my edit\n");
  EXPECT_EQ(access(path("a.ini").c_str(), F_OK), 0);
}

}  // namespace

namespace {

// Rewrites in flight: every flush (or write) is held up by strace, so that
// many rewrites are in flight while the walk goes on.
const char* const OLD_TEXT = "[Model]\nid = 9d7d1fea\n";
const char* const NEW_TEXT = "[Model]\nid = ac370983\n";
const char* const OTHER_TEXT = "[Model]\nid = 12345678\n";

class RewritesInFlight : public FaultedRun {
 protected:
  // The ".ini" names of a folder as it lists them now: the order of the
  // walk only until a rewrite moves a new file in (tmpfs then lists that
  // name first). After a run, read_order() tells the walk's order.
  std::vector<std::string> listed(const std::string& rel) {
    std::vector<std::string> names;
    DIR* dir = opendir(path(rel).c_str());
    while (const struct dirent* e = dir ? readdir(dir) : nullptr) {
      std::string name = e->d_name;
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".ini") == 0)
        names.push_back(rel.empty() ? name : rel + "/" + name);
    }
    if (dir) closedir(dir);
    return names;
  }

  // The strace log of run_logged, and of the scripts that log as it does.
  std::string log() const { return root_ + "/strace.log"; }

  // Runs the program with `injections`, logging its opens beside the calls
  // injected into (strace injects only into calls that it traces); the run
  // must keep the promises, as it ends.
  run_result run_logged(const std::vector<std::string>& injections,
                        run_end end = RUN_WHOLE, int stop_status = 0) {
    std::string calls = "openat";
    for (const std::string& injection : injections)
      calls += "," + injection.substr(0, injection.find(':'));
    std::vector<std::string> argv =
        strace({"-o", log(), "-s", "4096", "-e", "trace=" + calls});
    for (const std::string& injection : injections) {
      argv.emplace_back("-e");
      argv.push_back("inject=" + injection);
    }
    argv.push_back(exe_);
    return run_checked(argv, end, stop_status);
  }

  // The ".ini" files of the mods folder in the order in which the program
  // first opened them (to read them), from the log of its opens: the order
  // in which the walk met them, whatever a listing after the run says.
  std::vector<std::string> read_order() {
    std::vector<std::string> names;
    std::set<std::string> seen;
    const std::string opened = "openat(AT_FDCWD, \"" + mods_ + "/";
    // The walk's own opens: the readers ahead of it open files too.
    std::string walk_thread;
    for (const std::string& line : split_lines(read_bytes(log()))) {
      std::string thread = line.substr(0, line.find(' '));
      if (walk_thread.empty()) walk_thread = thread;
      size_t at = line.find(opened);
      if (at == std::string::npos || thread != walk_thread) continue;
      at += opened.size();
      std::string rel = line.substr(at, line.find('"', at) - at);
      if (rel.size() > 4 && rel.compare(rel.size() - 4, 4, ".ini") == 0 &&
          seen.insert(rel).second)
        names.push_back(rel);
    }
    return names;
  }

  // Checks a run of the 20 files `names` that SIGTERM stopped: the first
  // `done` updated, the others left unchanged and saying so, as a run of one
  // file at a time leaves the files after the stop; then the stop line.
  void expect_stopped_after(const run_result& r,
                            const std::vector<std::string>& names,
                            size_t done) {
    EXPECT_EQ(r.exit_status, 143) << r.err;
    std::vector<std::string> lines = split_lines(r.out);
    ASSERT_EQ(lines.size(), names.size() + 4) << r.out;
    for (size_t i = 0; i < names.size(); ++i) {
      bool updated = i < done;
      EXPECT_EQ(lines[i + 1], updated ? "已更新: " + path(names[i])
                                      : "处理失败 [" + path(names[i]) +
                                            "]: 运行被中断，这个文件没有改动");
      EXPECT_EQ(bytes(names[i]), updated ? NEW_TEXT : OLD_TEXT) << names[i];
    }
    EXPECT_EQ(lines[names.size() + 1], "运行被中断，其余文件没有处理");
    EXPECT_EQ(lines.back(), "搜索完成！找到 20 个INI文件，处理了 20 个文件");
  }

  // A new folder `rel` with a small tmpfs mounted on it; false without.
  bool tmpfs_at(const std::string& rel) {
    folder(rel);
    return try_mount(
        {"mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs", path(rel)},
        path(rel));
  }

  // The most flushes that were under way at once, from an strace log.
  static int most_at_once(const std::string& log) {
    int now = 0, most = 0;
    for (const std::string& line : split_lines(read_bytes(log))) {
      if (line.find("fsync(") != std::string::npos &&
          line.find("<unfinished ...>") != std::string::npos)
        most = std::max(most, ++now);
      if (line.find("<... fsync resumed>") != std::string::npos) --now;
    }
    return most;
  }
};

TEST_F(RewritesInFlight, LinesComeInTheOrderOfTheFiles) {
  // 40 files, two in three to rewrite, each flush taking 200 ms: printed in
  // the walk's order, each once its file is in place.
  folder("sub");
  for (int i = 0; i < 40; ++i) {
    std::string name = (i < 30 ? "" : "sub/") + std::to_string(i) + ".ini";
    file(name, i % 3 ? OLD_TEXT : OTHER_TEXT);
  }
  run_result r = run_logged({"fsync:delay_enter=200000:when=1+"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_GE(most_at_once(log()), 8) << "the flushes did not overlap";
  std::vector<std::string> walked = read_order();
  EXPECT_EQ(walked.size(), 40u);
  // The folder's files before its subfolder's.
  for (size_t i = 0; i < walked.size(); ++i)
    EXPECT_EQ(walked[i].compare(0, 4, "sub/") == 0, i >= 30) << walked[i];
  std::vector<std::string> expected;
  for (const std::string& rel : walked) {
    bool old = bytes(rel) == NEW_TEXT;
    EXPECT_TRUE(old || bytes(rel) == OTHER_TEXT) << rel;
    expected.push_back((old ? "已更新: " : "无更改: ") + path(rel));
  }
  EXPECT_EQ(file_lines(r.out), expected);
}

TEST_F(RewritesInFlight, FileIsNotReadWhileItsRewriteIsInFlight) {
  // Each file has two names: a symbolic link beside it (a new file takes its
  // place), and a second hard link (written in place). Whichever name comes
  // first is updated; through the other, the file is read only after that,
  // and needs no change: exactly as when one file is done at a time.
  file("target.ini", OLD_TEXT);
  ASSERT_EQ(symlink("target.ini", path("link.ini").c_str()), 0);
  file("a.ini", OLD_TEXT);
  ASSERT_EQ(link(path("a.ini").c_str(), path("b.ini").c_str()), 0);
  run_result r = run({"pwrite64:delay_enter=300000:when=1+",
                      "fsync:delay_enter=300000:when=1+"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  std::vector<std::string> lines = file_lines(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  for (const auto& pair : {std::make_pair("target.ini", "link.ini"),
                           std::make_pair("a.ini", "b.ini")}) {
    int updated = 0, unchanged = 0;
    for (const std::string& line : lines)
      for (const char* name : {pair.first, pair.second}) {
        updated += line == "已更新: " + path(name);
        unchanged += line == "无更改: " + path(name);
      }
    EXPECT_EQ(updated, 1) << pair.first << "\n" << r.out;
    EXPECT_EQ(unchanged, 1) << pair.first << "\n" << r.out;
    EXPECT_EQ(bytes(pair.first), NEW_TEXT);
  }
  struct stat st;
  EXPECT_EQ(lstat(path("link.ini").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(stat(path("b.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2u);
}

TEST_F(RewritesInFlight, InterruptionLeavesTheRewritesNotBegunUndone) {
  // 24 files to rewrite, each flush taking a second; Ctrl+C comes when the
  // walk lists "sub", after handing over all 24. The first 16 are being
  // written (one a thread) and finish; those queued behind them are left
  // unchanged and say so; sub/z.ini is never reached.
  for (int i = 0; i < 24; ++i) file(std::to_string(i) + ".ini", OLD_TEXT);
  folder("sub");
  file("sub/z.ini", OLD_TEXT);
  run_result r = run_logged(
      {"fsync:delay_enter=1000000:when=1+", "getdents64:signal=SIGINT:when=3"},
      RUN_STOPPED, 130);
  EXPECT_EQ(r.exit_status, 130) << r.err;
  std::vector<std::string> lines = split_lines(r.out);
  ASSERT_EQ(lines.size(), 24u + 4) << r.out;
  EXPECT_EQ(lines[0], "搜索目录: " + mods_);
  EXPECT_EQ(lines[25], "运行被中断，其余文件没有处理");
  EXPECT_EQ(lines[26], "");
  EXPECT_EQ(lines[27], "搜索完成！找到 24 个INI文件，处理了 24 个文件");
  std::vector<std::string> names = read_order();
  ASSERT_EQ(names.size(), 24u);
  int updated = 0, stopped = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& line = lines[i + 1];
    if (line == "已更新: " + path(names[i])) {
      ++updated;
      EXPECT_EQ(bytes(names[i]), NEW_TEXT) << line;
    } else {
      ++stopped;
      EXPECT_EQ(line, "处理失败 [" + path(names[i]) +
                          "]: 运行被中断，这个文件没有改动");
      EXPECT_EQ(bytes(names[i]), OLD_TEXT) << line;
    }
  }
  // A busy machine may be slower to begin any of the first 16 than the walk
  // is to reach "sub": how many were begun is not counted on, only that
  // each is done or left whole, and none after them begun.
  EXPECT_EQ(updated + stopped, 24);
  EXPECT_GE(stopped, 8);
  for (size_t i = 16; i < names.size(); ++i)
    EXPECT_EQ(bytes(names[i]), OLD_TEXT) << names[i] << " was begun";
  EXPECT_EQ(bytes("sub/z.ini"), OLD_TEXT);
  EXPECT_EQ(
      run_program({"sh", "-c", "ls -A mods | grep -c inirefresh-"}, root_).out,
      "0\n");
}

TEST_F(RewritesInFlight, TheirMemoryIsBounded) {
  // 32 files of 4 MiB to rewrite, with flushes of half a second: held all
  // at once, their old and new bytes would take 256 MiB.
  std::string text;
  while (text.size() < (4u << 20)) text += "; note line of the model\n";
  text += "id = 9d7d1fea\n";
  for (int i = 0; i < 32; ++i) file(std::to_string(i) + ".ini", text);
  // The helper starts the program once the test has looked at the tree:
  // forked before, so that it does not share the test's memory of it.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t pid = fork_helper();
  if (pid == 0) {
    close(go[1]);
    char c;
    if (read(go[0], &c, 1) != 1) _exit(126);
    int out =
        open((root_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    execlp("strace", "strace", "-f", "-qq", "-o", "/dev/null", "-e",
           "inject=fsync:delay_enter=500000:when=1+", exe_.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  child_guard guard(pid);
  close(go[0]);
  watch_.look(root_, mods_);
  watch_.s.may_change.insert("out");
  watch_.look_again();
  ASSERT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  int status = 0;
  struct rusage usage;
  ASSERT_EQ(wait4(pid, &status, 0, &usage), pid);
  guard.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  run_result r = {WEXITSTATUS(status), read_bytes(root_ + "/out"), ""};
  EXPECT_EQ(watch_.broken(r), "");
  std::vector<std::string> lines = file_lines(r.out);
  EXPECT_EQ(lines.size(), 32u);
  for (const std::string& line : lines)
    EXPECT_EQ(line.substr(0, line.find(' ') + 1), "已更新: ") << line;
  // At most 64 MiB of rewrites in flight, and the file in hand (read, its
  // text and its new bytes). The sanitizer keeps freed memory a while: its
  // build is not measured.
  long peak_mib = usage.ru_maxrss >> 10;
  if (!ADDRESS_SANITIZER) {
    EXPECT_LT(peak_mib, 128);
  }
  printf("[  MEMORY  ] peak %ld MiB\n", peak_mib);
}

TEST_F(RewritesInFlight, WithoutThreadsEachFileIsDoneInTurn) {
  // No thread can be started: not the rewrites' (from the second start
  // on), nor even the output's. The run is then the one of a file at a
  // time, with the same lines and bytes.
  for (const char* when : {"2+", "1+"}) {
    SCOPED_TRACE(when);
    for (int i = 0; i < 12; ++i)
      file(std::to_string(i) + ".ini", i % 4 ? OLD_TEXT : OTHER_TEXT);
    unlink(path("other.ini").c_str());
    ASSERT_EQ(link(path("1.ini").c_str(), path("other.ini").c_str()), 0);
    run_result r = run_logged({"clone3:error=EAGAIN:when=" + std::string(when),
                               "fsync:delay_enter=20000:when=1+"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    std::vector<std::string> expected;
    bool linked_seen = false;
    std::vector<std::string> walked = read_order();
    EXPECT_EQ(walked.size(), 13u);
    for (const std::string& rel : walked) {
      bool linked = rel == "1.ini" || rel == "other.ini";
      bool updated = linked ? !linked_seen : bytes(rel) != OTHER_TEXT;
      linked_seen = linked_seen || linked;
      EXPECT_TRUE(bytes(rel) ==
                  (rel[0] == 'o' || std::stoi(rel) % 4 ? NEW_TEXT : OTHER_TEXT))
          << rel;
      expected.push_back((updated ? "已更新: " : "无更改: ") + path(rel));
    }
    EXPECT_EQ(file_lines(r.out), expected);
  }
}

TEST_F(RewritesInFlight, FolderIsListedOnlyOnceItsRewritesAreDone) {
  // Links in a lead to 30 of the 3,000 files of b. Their rewrites move new
  // files into b while the walk lists it (its second listing call is held
  // up): tmpfs then leaves names out of the listing. b is listed again once
  // they are done, and every file has its line.
  if (!tmpfs_at("t")) GTEST_SKIP() << "cannot mount a tmpfs (needs root)";
  // tmpfs lists the newest entry first: a is walked before b.
  folder("t/b");
  folder("t/a");
  for (int i = 0; i < 3000; ++i)
    file("t/b/x" + std::to_string(i) + ".ini", i % 100 ? OTHER_TEXT : OLD_TEXT);
  for (int i = 0; i < 3000; i += 100) {
    std::string n = std::to_string(i);
    ASSERT_EQ(symlink(("../b/x" + n + ".ini").c_str(),
                      path("t/a/l" + n + ".ini").c_str()),
              0);
  }
  // Listing calls: the mods folder, t, t/a, then t/b from the 7th.
  run_result r = run({"fsync:delay_enter=100000:when=1+",
                      "getdents64:delay_enter=400000:when=8"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  std::vector<std::string> lines = file_lines(r.out);
  ASSERT_EQ(lines.size(), 3030u);
  std::set<std::string> seen(lines.begin(), lines.end());
  for (int i = 0; i < 3000; ++i) {
    std::string rel = "t/b/x" + std::to_string(i) + ".ini";
    EXPECT_TRUE(seen.count("无更改: " + path(rel))) << rel;
    if (i % 100 == 0) {
      EXPECT_EQ(bytes(rel), NEW_TEXT);
    }
  }
}

TEST_F(RewritesInFlight, FolderReachedTwiceIsListedOnceItsRewritesAreDone) {
  // t/a is t/b, mounted there again: the walk reaches the 3,000 files of b
  // first as a's. The rewrites of 30 of them move new files into b while
  // the walk lists it as b (its second listing call is held up): tmpfs then
  // leaves names out. b is listed again once they are done, and every file
  // has its line under both names.
  if (!tmpfs_at("t")) GTEST_SKIP() << "cannot mount a tmpfs (needs root)";
  folder("t/b");
  for (int i = 0; i < 3000; ++i)
    file("t/b/x" + std::to_string(i) + ".ini", i % 100 ? OTHER_TEXT : OLD_TEXT);
  // tmpfs lists the newest entry first: a is walked before b.
  folder("t/a");
  if (!try_mount({"mount", "--bind", path("t/b"), path("t/a")}, path("t/a")))
    GTEST_SKIP() << "cannot make a bind mount";
  // Listing calls: the mods folder, t, t/a (three), then t/b from the 8th.
  run_result r = run({"fsync:delay_enter=100000:when=1+",
                      "getdents64:delay_enter=400000:when=9"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  std::vector<std::string> lines = file_lines(r.out);
  ASSERT_EQ(lines.size(), 6000u);
  std::set<std::string> seen(lines.begin(), lines.end());
  for (int i = 0; i < 3000; ++i) {
    std::string name = "x" + std::to_string(i) + ".ini";
    EXPECT_TRUE(
        seen.count((i % 100 ? "无更改: " : "已更新: ") + path("t/a/" + name)))
        << name;
    EXPECT_TRUE(seen.count("无更改: " + path("t/b/" + name))) << name;
    EXPECT_EQ(bytes("t/b/" + name), i % 100 ? OTHER_TEXT : NEW_TEXT);
  }
}

TEST_F(RewritesInFlight, StopAfterTheLastFileWasHandedOver) {
  // 20 files, every flush taking a second: the walk has handed over all of
  // them when SIGTERM comes. The 16 begun finish; the 4 queued behind them
  // are left, and the run says that files were left undone.
  for (int i = 0; i < 20; ++i) file(std::to_string(i) + ".ini", OLD_TEXT);
  std::string script =
      "env ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o strace.log -s 4096 "
      "-e trace=openat,fsync -e inject=fsync:delay_enter=1000000:when=1+ "
      "\"$0\" & "
      "for i in $(seq 300); do "
      "[ $(ls -A mods | grep -c inirefresh-) -ge 16 ] && break; sleep 0.01; "
      "done; pkill -TERM -f \"^$0\"; wait $!";
  run_result r = run_script(script, RUN_STOPPED, 143);
  expect_stopped_after(r, read_order(), 16);
}

TEST_F(RewritesInFlight, SlowFileHoldsUpNoOtherRewrite) {
  // 40 files; the first is written in place (it has a second name), and
  // its write is held up 10 s, as a scanner or a slow share would hold it.
  // Every other file is rewritten meanwhile, by whichever worker is free
  // (more of them than there are workers): their lines wait behind the
  // first's, in the order of the files.
  for (int i = 0; i < 40; ++i) file(std::to_string(i) + ".ini", OLD_TEXT);
  std::vector<std::string> names = listed("");
  ASSERT_EQ(link(path(names[0]).c_str(), path("first.txt").c_str()), 0);
  std::atomic<bool> ended(false);
  run_result r;
  std::thread run([&] {
    r = run_checked(
        strace({"-o", "/dev/null", "-e",
                "inject=ftruncate:delay_enter=10000000:when=1", exe_}));
    ended = true;
  });
  size_t done = 0;
  for (int wait = 0; wait < 6000 && !ended; ++wait, sleep_for(0.01)) {
    done = 0;
    for (size_t i = 1; i < names.size(); ++i)
      done += bytes(names[i]) == NEW_TEXT;
    if (done == names.size() - 1) break;
  }
  bool others_done_first = !ended;
  run.join();
  EXPECT_TRUE(others_done_first)
      << done << " of the others done before the first was";
  std::vector<std::string> lines = split_lines(r.out);
  ASSERT_EQ(lines.size(), names.size() + 3) << r.out;
  for (size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(lines[i + 1], "已更新: " + path(names[i]));
}

// Our own load is never a file's failure: what the rewrites in flight hold
// (descriptors, disk space, memory) may run short, and every file is still
// done as in a run of one file at a time.
class Shortages : public RewritesInFlight {
 protected:
  // Three folders of 10 files each, 7 of them to rewrite, put (back) in
  // place; returns the lines that a run of one file at a time prints.
  // Every file changes with `all_changed`, so that a folder is listed while
  // the last rewrite of the one before it is in flight.
  std::vector<std::string> three_folders(bool all_changed = false) {
    std::vector<std::string> expected;
    std::vector<std::string> folders;
    for (const char* f : {"a", "b", "c"}) mkdir(path(f).c_str(), 0755);
    DIR* dir = opendir(mods_.c_str());
    while (const struct dirent* e = dir ? readdir(dir) : nullptr)
      if (strlen(e->d_name) == 1 && e->d_name[0] != '.')
        folders.emplace_back(e->d_name);
    if (dir) closedir(dir);
    for (const std::string& f : folders) {
      for (int i = 0; i < 10; ++i)
        file(f + "/" + std::to_string(i) + ".ini",
             i % 3 || all_changed ? OLD_TEXT : OTHER_TEXT);
      for (const std::string& rel : listed(f))
        expected.push_back((bytes(rel) == OLD_TEXT ? "已更新: " : "无更改: ") +
                           path(rel));
    }
    return expected;
  }

  // Checks that the files of three_folders hold their new bytes, and that
  // no temporary file is left anywhere.
  void expect_three_folders_done(bool all_changed = false) {
    for (const char* f : {"a", "b", "c"})
      for (int i = 0; i < 10; ++i) {
        std::string rel = std::string(f) + "/" + std::to_string(i) + ".ini";
        EXPECT_EQ(bytes(rel), i % 3 || all_changed ? NEW_TEXT : OTHER_TEXT)
            << rel;
      }
    EXPECT_EQ(
        run_program({"sh", "-c", "find mods | grep -c inirefresh-"}, root_).out,
        "0\n");
  }

  // Runs the program on the slow disk of the shim with `settings`; `limits`
  // come first (prlimit's words). `*most`, `*failed`, `*stopped_at`: the
  // shim's report.
  run_result run_on_slow_disk(const std::vector<std::string>& settings,
                              const std::vector<std::string>& limits, int* most,
                              long* failed, double* stopped_at = nullptr,
                              run_end end = RUN_WHOLE, int stop_status = 0) {
    std::string report = root_ + "/shim-report";
    unlink(report.c_str());
    std::vector<std::string> argv = limits;
    for (const char* word :
         {"env", "ASAN_OPTIONS=detect_leaks=0", "LD_PRELOAD=" SLOW_DISK_SHIM})
      argv.emplace_back(word);
    argv.push_back("SHIM_REPORT=" + report);
    argv.insert(argv.end(), settings.begin(), settings.end());
    argv.push_back(exe_);
    run_result r = run_checked(argv, end, stop_status);
    *most = -1;
    *failed = -1;
    double at = 0;
    sscanf(read_bytes(report).c_str(), "%d %ld %lf", most, failed, &at);
    if (stopped_at) *stopped_at = at;
    return r;
  }
};

TEST_F(Shortages, FewDescriptors) {
  // A limit of open files that leaves room for 1, 4 or 8 rewrites at once
  // (each needs two descriptors; the walk and the standard streams need some
  // too), soft and hard alike: never more are in flight, and every file is
  // done, every folder walked.
  for (int limit : {11, 16, 24}) {
    SCOPED_TRACE(limit);
    std::vector<std::string> expected = three_folders();
    int most;
    long failed;
    run_result r = run_on_slow_disk(
        {"SHIM_FLUSH_MS=50"},
        {"prlimit", "--nofile=" + std::to_string(limit), "--"}, &most, &failed);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(file_lines(r.out), expected);
    expect_three_folders_done();
    EXPECT_GE(most, 1);
    EXPECT_LE(most, std::max(1, (limit - 8) / 2));
  }
}

TEST_F(Shortages, WhatTheRewritesHoldRunsShort) {
  // While a flush is under way, every open of a file or folder fails: as if
  // the rewrites in flight held every descriptor, all the room on the disk,
  // or all of the user's disk quota. The walk's listings and reads, and the
  // rewrites themselves, are made again once the others are done: every file
  // has the line and the bytes of a run of one file at a time.
  for (const char* error : {"24", "28", "122"}) {  // EMFILE, ENOSPC, EDQUOT
    SCOPED_TRACE(error);
    std::vector<std::string> expected = three_folders(true);
    int most;
    long failed;
    run_result r =
        run_on_slow_disk({"SHIM_FLUSH_MS=50", "SHIM_FOLDER_OPEN_MS=30",
                          std::string("SHIM_BUSY_ERRNO=") + error},
                         {}, &most, &failed);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(file_lines(r.out), expected);
    expect_three_folders_done(true);
    EXPECT_GT(failed, 0) << "no open was made to fail";
  }
}

TEST_F(Shortages, WhatAnEndedRewriteHeldRunsShort) {
  // a.ini's rewrite is in flight when the walk begins to open sub/b.ini, or
  // to list sub; that open fails for lack of descriptors or memory, as the
  // rewrite ends meanwhile (its flush waits for the open, and the open fails
  // only once a.ini's line is out). With nothing in flight any more, the
  // rewrite that ended may still have held what the open lacked: it is made
  // once more, and every file is done.
  folder("sub");
  struct short_case {
    const char* name;  // of the file or folder whose open fails
    const char* error;
  };
  for (const short_case& c :
       {short_case{"b.ini", "24"}, short_case{"b.ini", "12"},  // EMFILE,
        short_case{"sub", "24"}, short_case{"sub", "12"}}) {   // ENOMEM
    SCOPED_TRACE(std::string(c.name) + " " + c.error);
    file("a.ini", OLD_TEXT);
    file("sub/b.ini", OLD_TEXT);
    int most;
    long failed;
    run_result r = run_on_slow_disk(
        {"SHIM_HOLD_FLUSHES=1", std::string("SHIM_SHORT_OPEN=") + c.name,
         std::string("SHIM_SHORT_ERRNO=") + c.error},
        {}, &most, &failed);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(failed, 1) << "the open was not made to fail";
    EXPECT_EQ(file_lines(r.out),
              (std::vector<std::string>{"已更新: " + path("a.ini"),
                                        "已更新: " + path("sub/b.ini")}));
    EXPECT_EQ(bytes("a.ini"), NEW_TEXT);
    EXPECT_EQ(bytes("sub/b.ini"), NEW_TEXT);
  }
}

TEST_F(Shortages, DiskWithRoomForOneRewriteAtATime) {
  // 24 files of 100 KiB to rewrite on a disk with room for two or three
  // new files at once, not sixteen: every file is updated.
  folder("disk");
  if (!try_mount(
          {"mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", path("disk")},
          path("disk")))
    GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
  std::string old_text, new_text;
  while (old_text.size() < (100 << 10)) {
    old_text += OLD_TEXT;
    new_text += NEW_TEXT;
  }
  for (int i = 0; i < 24; ++i)
    file("disk/" + std::to_string(i) + ".ini", old_text);
  // All but 300 KiB taken.
  struct statvfs vfs;
  ASSERT_EQ(statvfs(path("disk").c_str(), &vfs), 0);
  long long room = static_cast<long long>(vfs.f_bavail) *
                   static_cast<long long>(vfs.f_frsize);
  ASSERT_GT(room, 300 << 10);
  file("disk/ballast",
       std::string(static_cast<size_t>(room - (300 << 10)), 'b'));
  int most;
  long failed;
  run_result r = run_on_slow_disk({"SHIM_FLUSH_MS=50"}, {}, &most, &failed);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  std::vector<std::string> lines = file_lines(r.out);
  EXPECT_EQ(lines.size(), 24u);
  for (const std::string& line : lines)
    EXPECT_EQ(line.substr(0, line.find(' ') + 1), "已更新: ") << line;
  for (int i = 0; i < 24; ++i)
    EXPECT_SAME_BYTES(bytes("disk/" + std::to_string(i) + ".ini"), new_text)
        << i;
  EXPECT_EQ(
      run_program({"sh", "-c", "ls -A mods/disk | grep -c inirefresh-"}, root_)
          .out,
      "0\n");
}

TEST_F(Shortages, StopIsAnsweredWhileWaitingAndWhileReading) {
  // The shim brings Ctrl+C at a chosen moment of the walk: while it reads
  // sub/big.ini, the last file of the run (60 MiB with an old value, on a
  // disk that reads 10 MiB a second); while it waits for room to read that
  // file whole (a.ini's rewrite is in flight, its flush held until the stop
  // and a second more); and while it waits to hand the 65th of 66 rewrites
  // over (64 are in flight, their flushes held until the stop). Each time
  // the run ends soon: the rewrites begun are done; those not begun and the
  // file in hand are left as they were; each file reached has its line, in
  // the order of the files; then the line that files were left undone, and
  // the summary. The files after the one in hand are not reached.
  const std::string big = std::string(OLD_TEXT) + std::string(60 << 20, '\0');
  struct stop_case {
    const char* name;
    int small_files;  // at the top, before sub/big.ini if there is one
    bool with_big;
    std::vector<std::string> settings;
    size_t in_hand;  // the file whose update the stop cuts short
  };
  folder("sub");
  for (const stop_case& c :
       {stop_case{"reading the last file",
                  0,
                  true,
                  {"SHIM_READ_MS_PER_MIB=100", "SHIM_STOP_AT_READ=3"},
                  0},
        stop_case{"waiting for room to read the last file",
                  1,
                  true,
                  {"SHIM_READ_MS_PER_MIB=100", "SHIM_HOLD_FLUSHES=1",
                   "SHIM_FLUSH_MS=1000", "SHIM_STOP_WHEN_WAITING=1"},
                  1},
        stop_case{"waiting to hand a rewrite over",
                  66,
                  false,
                  {"SHIM_HOLD_FLUSHES=1", "SHIM_STOP_WHEN_WAITING=1"},
                  64}}) {
    SCOPED_TRACE(c.name);
    run_program({"sh", "-c", "rm -f mods/*.ini mods/sub/*.ini"}, root_);
    for (int i = 0; i < c.small_files; ++i)
      file(std::to_string(i) + ".ini", OLD_TEXT);
    std::vector<std::string> names = listed("");
    if (c.with_big) {
      file("sub/big.ini", big);
      names.emplace_back("sub/big.ini");
    }
    int most;
    long failed;
    double stopped_at = 0;
    run_result r = run_on_slow_disk(c.settings, {}, &most, &failed, &stopped_at,
                                    RUN_STOPPED, 130);
    struct timespec end = now();
    double after = static_cast<double>(end.tv_sec) +
                   static_cast<double>(end.tv_nsec) / 1e9 - stopped_at;
    ASSERT_GT(stopped_at, 0) << "the shim brought no stop\n" << r.out;
    EXPECT_LT(after, 3.0) << "seconds from the stop to the end";
    EXPECT_EQ(r.exit_status, 130) << r.err;
    std::vector<std::string> lines = split_lines(r.out);
    size_t reached = c.in_hand + 1;
    ASSERT_EQ(lines.size(), reached + 4) << r.out;
    EXPECT_EQ(lines[0], "搜索目录: " + mods_);
    size_t updated = 0;
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string& old_bytes =
          names[i] == "sub/big.ini" ? big : std::string(OLD_TEXT);
      if (i >= reached) {
        EXPECT_SAME_BYTES(bytes(names[i]), old_bytes) << names[i];
        continue;
      }
      // Those done come first: the jobs begin in the order of the files.
      if (lines[i + 1] == "已更新: " + path(names[i]) && i == updated &&
          i < c.in_hand) {
        ++updated;
        EXPECT_EQ(bytes(names[i]), NEW_TEXT) << names[i];
      } else {
        EXPECT_EQ(lines[i + 1], "处理失败 [" + path(names[i]) +
                                    "]: 运行被中断，这个文件没有改动");
        EXPECT_SAME_BYTES(bytes(names[i]), old_bytes) << names[i];
      }
    }
    EXPECT_EQ(lines[reached + 1], "运行被中断，其余文件没有处理");
    EXPECT_EQ(lines[reached + 2], "");
    EXPECT_EQ(lines[reached + 3], summary_line(reached));
    EXPECT_EQ(
        run_program({"sh", "-c", "find mods | grep -c inirefresh-"}, root_).out,
        "0\n");
  }
}

TEST_F(Shortages, AllocationFailingAtEachStepOfARewrite) {
  // The k-th allocation on the rewrite's thread fails, for k = 1, 2, ...
  // until none is left to fail: the file holds its old bytes (its failure
  // line says so) or its new ones, nothing is left beside it, and the run
  // ends with as many descriptors open as a run without a failure.
  std::string descriptors = root_ + "/descriptors";
  std::string mark = root_ + "/shim-mark";
  auto run_failing = [&](int k) {
    unlink(mark.c_str());
    watch_.look(root_, mods_);
    watch_.s.may_change = {"shim-mark", "descriptors"};
    watch_.look_again();
    run_result r =
        run_program({"env", std::string("LD_PRELOAD=") + FAILING_NEW_SHIM,
                     "SHIM_FAIL_AT=" + std::to_string(k), "SHIM_MARK=" + mark,
                     "SHIM_DESCRIPTORS=" + descriptors, exe_},
                    root_);
    // The line itself may be what found no memory: then it is lost, as an
    // output that failed loses it.
    bool line_lost = split_lines(r.out).size() == 3;
    EXPECT_EQ(watch_.broken(r, line_lost ? RUN_OUTPUT_LOST : RUN_WHOLE), "")
        << r.out;
    return r;
  };
  file("a.ini", OLD_TEXT);
  run_failing(0);
  std::string open_without_failure = read_bytes(descriptors);
  int k = 1;
  for (;; ++k) {
    SCOPED_TRACE(k);
    file("a.ini", OLD_TEXT);
    run_result r = run_failing(k);
    if (access(mark.c_str(), F_OK) != 0) break;
    EXPECT_EQ(r.exit_status, 0) << r.err;
    std::vector<std::string> lines = split_lines(r.out);
    // The line itself may be what found no memory.
    ASSERT_TRUE(lines.size() == 3 || lines.size() == 4) << r.out;
    if (lines.size() == 4 && lines[1] != "已更新: " + path("a.ini")) {
      EXPECT_EQ(lines[1],
                "处理失败 [" + path("a.ini") + "]: 内存不足，无法处理这个文件");
      EXPECT_EQ(bytes("a.ini"), OLD_TEXT);
    } else {
      EXPECT_TRUE(bytes("a.ini") == NEW_TEXT || lines.size() == 3);
    }
    EXPECT_EQ(run_program({"ls", "-A", "mods"}, root_).out,
              "a.ini\ninirefresh\n");
    EXPECT_EQ(read_bytes(descriptors), open_without_failure);
    ASSERT_LT(k, 500);
  }
  if (k == 1)
    GTEST_SKIP() << "the program's allocations cannot be made to fail here "
                    "(a sanitized build has its own)";
  printf("[  FAULTS  ] %d allocations of a rewrite failed in turn\n", k - 1);
}

}  // namespace
