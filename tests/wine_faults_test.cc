// The Windows program's handling of failing calls, brief interference and
// interruption, under Wine. The test build inirefresh_seam.exe (CMake option
// INIREFRESH_FAULT_SEAM) can make each file call of the Windows layer fail at
// its k-th occurrence, raise a console event there, hold it a moment or end
// the process there (win32_seam.cc); an antivirus stand-in holds every new
// file a moment; a real Ctrl+C stops runs.
// After every run each file holds its old or its new bytes, as its line says,
// hard links stay links, and nothing of the program's is left beside them.
//
// Each test prints a line "[  WINE    ] ..." with what it ran and found.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include "reference.h"
#include "wine_util.h"

namespace {

std::string build_folder() {
  std::string exe = INIREFRESH_WINDOWS_EXE;
  return exe.substr(0, exe.rfind('/'));
}

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// A file of a tree: its bytes before a run and after a rewrite (the same
// when nothing in it changes).
struct tree_file {
  std::string rel, old_bytes, new_bytes;
};

tree_file ini(const std::string& rel, const std::string& old_bytes) {
  std::string text = reference_read_line_breaks(old_bytes);
  size_t bad;
  bool changes = reference_utf8(old_bytes, &bad) && reference_rules(&text);
  return {rel, old_bytes,
          changes ? reference_write_line_breaks(text, "\r\n") : old_bytes};
}

// The tree of the fault runs, in one folder, as each call there costs a run:
// no match, a byte-order mark with CR LF, a file of two pieces with LF, one
// with CRs and two hard links (the other name is "linked.txt"), and one that
// is not UTF-8.
std::vector<tree_file> small_tree() {
  std::string big = "[Model]\n";
  while (big.size() < (1 << 20) + 200000)
    big += "; filler of the large file, 0123456789 abcdef\n";
  big += "id = 746161f4\n";
  return {ini("same.ini", "[Model]\nid = 12345678\n"),
          ini("bom-crlf.ini", "\xEF\xBB\xBF; note\r\nid = bb291719\r\n"),
          ini("big.ini", big), ini("linked.ini", "[Model]\rid = d12c885f\r"),
          ini("gbk.ini", "; \xD6\xD0\xCE\xC4\nid = 9d7d1fea\n")};
}

std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return names;
  while (struct dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// One mods folder holding a copy of a program, in which trees are laid.
struct workplace {
  std::string root, mods, exe_name;

  std::string win(const std::string& rel) const {
    return windows_path(rel.empty() ? mods : mods + "/" + rel);
  }
  // Lays the tree afresh: every other entry but the program goes.
  void lay(const std::vector<tree_file>& tree, bool hard_link) const {
    std::set<std::string> keep = {exe_name};
    for (const tree_file& f : tree) keep.insert(f.rel);
    if (hard_link) keep.insert("linked.txt");
    for (const std::string& name : entries(mods))
      if (!keep.count(name)) remove_tree(mods + "/" + name);
    for (const tree_file& f : tree)
      if (read_bytes(mods + "/" + f.rel) != f.old_bytes) {
        unlink((mods + "/" + f.rel).c_str());
        write_bytes(mods + "/" + f.rel, f.old_bytes);
      }
    if (hard_link) {
      unlink((mods + "/linked.txt").c_str());
      link((mods + "/linked.ini").c_str(), (mods + "/linked.txt").c_str());
    }
    if (geteuid() == 0) run_program({"chown", "-R", "65534:65534", root}, "/");
  }
  // Runs the program under Wine with the seam's variables set.
  run_result run(const std::string& seam = "",
                 const std::string& counts = "") const {
    std::vector<std::string> argv = {"env", "INIREFRESH_SEAM=" + seam,
                                     "INIREFRESH_SEAM_COUNTS=" + counts};
    for (const std::string& word : wine_command({win(exe_name)}))
      argv.push_back(word);
    return run_program(argv, root);
  }
};

// How a run ended: to its end (the test build without waiting for a key,
// the release program waiting), or interrupted.
enum run_end { COMPLETE, PAUSED, INTERRUPTED };

// Checks a run over `tree` in `place`: its output, every file against its
// line (a file without a line is unchanged), the hard link, and that no
// entry was added but an original kept where its line says. Counts the
// files rewritten into `*rewritten`.
void check_run(const workplace& place, const std::vector<tree_file>& tree,
               const run_result& r, run_end end, bool hard_link,
               size_t* rewritten = nullptr) {
  std::string out = r.out;
  if (end == PAUSED) {
    const std::string& prompt = pause_prompt();
    bool paused =
        out.size() >= prompt.size() &&
        out.compare(out.size() - prompt.size(), prompt.size(), prompt) == 0;
    EXPECT_TRUE(paused) << out;
    if (paused) out.resize(out.size() - prompt.size());
  }
  std::vector<std::string> lines;
  EXPECT_TRUE(crlf_lines(out, &lines)) << "not ended by CR LF: " << out;
  ASSERT_GE(lines.size(), 3u) << out << r.err;
  EXPECT_EQ(lines[0], "搜索目录: " + place.win(""));
  size_t last = lines.size() - 2;  // after the file lines
  // A stop that comes after the last file leaves nothing undone to tell.
  if (end == INTERRUPTED && lines[last - 1] == "运行被中断，其余文件没有处理")
    --last;
  EXPECT_EQ(lines[lines.size() - 2], "");
  std::string n = std::to_string(last - 1);
  EXPECT_EQ(lines.back(),
            "搜索完成！找到 " + n + " 个INI文件，处理了 " + n + " 个文件");

  std::map<std::string, std::string> line_of;
  for (size_t i = 1; i < last; ++i) {
    const tree_file* named = nullptr;
    for (const tree_file& f : tree) {
      std::string w = place.win(f.rel);
      if (lines[i] == "已更新: " + w || lines[i] == "无更改: " + w ||
          starts_with(lines[i], "处理失败 [" + w + "]: "))
        named = &f;
    }
    if (!named) {
      ADD_FAILURE() << "a line about no file of the tree: " << lines[i];
      continue;
    }
    EXPECT_TRUE(line_of.emplace(named->rel, lines[i]).second)
        << "two lines about " << named->rel;
  }

  std::set<std::string> kept;  // originals kept beside their files
  size_t updated = 0;
  for (const tree_file& f : tree) {
    std::string now = read_bytes(place.mods + "/" + f.rel);
    std::string line = line_of.count(f.rel) ? line_of[f.rel] : "";
    const std::string saved_at = "原内容已另存为 Z:";
    size_t saved = line.find(saved_at);
    if (starts_with(line, "已更新: ")) {
      EXPECT_NE(f.new_bytes, f.old_bytes) << line;
      EXPECT_TRUE(now == f.new_bytes) << line;
      ++updated;
    } else if (starts_with(line, "无更改: ")) {
      // Each file has one ".ini" name in these trees.
      EXPECT_TRUE(f.new_bytes == f.old_bytes)
          << line << ": a file with an old value";
      EXPECT_TRUE(now == f.old_bytes) << line;
    } else if (starts_with(line, "处理失败") && saved != std::string::npos) {
      // Put back failed: the original is where the line says.
      std::string path = line.substr(saved + saved_at.size());
      std::replace(path.begin(), path.end(), '\\', '/');
      EXPECT_TRUE(read_bytes(path) == f.old_bytes) << line;
      kept.insert(path);
    } else {
      EXPECT_TRUE(now == f.old_bytes)
          << f.rel << " changed; its line: " << (line.empty() ? "none" : line);
    }
  }
  if (rewritten) *rewritten = updated;

  if (hard_link) {
    struct stat a, b;
    ASSERT_EQ(stat((place.mods + "/linked.ini").c_str(), &a), 0);
    ASSERT_EQ(stat((place.mods + "/linked.txt").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(a.st_nlink, 2u);
  }
  // Nothing new beside the files.
  std::set<std::string> expected = {place.mods + "/" + place.exe_name};
  for (const tree_file& f : tree) {
    expected.insert(place.mods + "/" + f.rel);
    size_t slash = f.rel.rfind('/');
    if (slash != std::string::npos)
      expected.insert(place.mods + "/" + f.rel.substr(0, slash));
  }
  if (hard_link) expected.insert(place.mods + "/linked.txt");
  std::vector<std::string> folders = {place.mods};
  for (size_t i = 0; i < folders.size(); ++i) {
    for (const std::string& name : entries(folders[i])) {
      std::string path = folders[i] + "/" + name;
      struct stat st;
      if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        folders.push_back(path);
      EXPECT_TRUE(expected.count(path) || kept.count(path))
          << "left beside the files: " << path;
    }
  }
}

// Runs `work` for each of `count` items on two workplaces at once (a Wine
// run mostly waits), each item on one of them.
template <typename Work>
void on_two_workplaces(const workplace places[2], size_t count, Work work) {
  std::atomic<size_t> next(0);
  auto worker = [&](const workplace& place) {
    for (size_t i; (i = next++) < count;) work(place, i);
  };
  std::thread other(worker, std::cref(places[1]));
  worker(places[0]);
  other.join();
}

class WineFaults : public Wine {
 protected:
  void SetUp() override {
    Wine::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!exists(seam_exe_))
      GTEST_SKIP() << "no " << seam_exe_
                   << " (configure the windows-release preset with "
                      "-DINIREFRESH_FAULT_SEAM=ON)";
  }

  // A workplace under the test's folder, with a copy of `program`.
  workplace place(const std::string& name, const std::string& program) {
    workplace p = {root_ + "/" + name, root_ + "/" + name + "/mods",
                   program.substr(program.rfind('/') + 1)};
    // The test's folder is made for root alone: Wine's user must pass it.
    chmod(root_.c_str(), 0755);
    mkdir(p.root.c_str(), 0755);
    mkdir(p.mods.c_str(), 0755);
    run_program({"cp", program, p.mods + "/"}, "/");
    return p;
  }

  const std::string seam_exe_ = build_folder() + "/inirefresh_seam.exe";
  const std::string standin_exe_ = build_folder() + "/antivirus_standin.exe";
};

// The seam's count of each call in a run over the tree.
std::map<std::string, unsigned long> count_calls(
    const workplace& place, const std::vector<tree_file>& tree) {
  place.lay(tree, true);
  std::string counts = place.root + "/counts.txt";
  remove(counts.c_str());
  run_result r = place.run("", windows_path(counts));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  std::map<std::string, unsigned long> calls;
  for (const std::string& line : split_lines(read_bytes(counts))) {
    size_t space = line.find(' ');
    if (space != std::string::npos)
      calls[line.substr(0, space)] = std::stoul(line.substr(space + 1));
  }
  return calls;
}

TEST_F(WineFaults, EachCallFailingAtEachOccurrence) {
  struct timespec start = now();
  std::vector<tree_file> tree = small_tree();
  workplace places[2] = {place("w0", seam_exe_), place("w1", seam_exe_)};
  std::map<std::string, unsigned long> calls = count_calls(places[0], tree);
  ASSERT_GT(calls["ReplaceFileW"], 0u) << "the seam counted no call";

  // Every occurrence of every call fails with an error that nothing waits
  // out; the replace also with each of its documented partial failures.
  // Truncating in place fails in the write and in the restore, which keeps
  // the original beside the file. Once: refusals of the replace (below), and
  // the moves that only a partial failure makes failing once and twice.
  std::vector<std::string> faults = {
      "ReplaceFileW:1:1177,MoveFileExW:1:1117",
      "ReplaceFileW:1:1177,MoveFileExW:1:1117:2"};
  // Refusals that every file outlives: those that pass within the retries
  // (up to the last of ten tries) leave it replaced, a new file at its name;
  // those that last leave it written in place, the same file.
  const std::map<std::string, bool> REFUSALS = {
      {"ReplaceFileW:1:32:3", true},
      {"ReplaceFileW:1:5:9", true},
      {"ReplaceFileW:1:32:9", true},
      {"ReplaceFileW:1:5:100", false},
      {"ReplaceFileW:1:32:100", false}};
  for (const auto& refusal : REFUSALS) faults.push_back(refusal.first);
  for (const auto& c : calls) {
    if (c.first == "*") continue;
    for (unsigned long k = 1; k <= c.second; ++k) {
      std::string at = c.first + ":" + std::to_string(k) + ":";
      faults.push_back(at + "1117");
      if (c.first == "ReplaceFileW")
        for (const char* what : {"1175", "1176", "1177"})
          faults.push_back(at + what);
      if (c.first == "SetEndOfFile") faults.push_back(at + "112:2");
    }
  }
  std::vector<size_t> rewritten(faults.size());
  on_two_workplaces(
      places, faults.size(), [&](const workplace& place, size_t i) {
        SCOPED_TRACE(faults[i]);
        place.lay(tree, true);
        // The files that a replace rewrites (the others have no match, are
        // not UTF-8, or have two names), with their inode numbers.
        std::map<std::string, ino_t> replaceable = {{"bom-crlf.ini", 0},
                                                    {"big.ini", 0}};
        struct stat st;
        for (auto& f : replaceable)
          if (stat((place.mods + "/" + f.first).c_str(), &st) == 0)
            f.second = st.st_ino;
        run_result r = place.run(faults[i]);
        EXPECT_EQ(r.exit_status, 0) << r.err;
        check_run(place, tree, r, COMPLETE, true, &rewritten[i]);
        auto refusal = REFUSALS.find(faults[i]);
        if (refusal == REFUSALS.end()) return;
        EXPECT_EQ(rewritten[i], 3u) << "a file was not updated";
        for (const auto& f : replaceable) {
          ASSERT_EQ(stat((place.mods + "/" + f.first).c_str(), &st), 0);
          EXPECT_EQ(st.st_ino != f.second, refusal->second)
              << f.first << (refusal->second ? " not replaced" : " replaced");
        }
      });
  size_t updated = 0;
  for (size_t n : rewritten) updated += n;
  std::printf(
      "[  WINE    ] %zu faulty runs (%lu calls in a run), %zu files "
      "rewritten, %.1f s\n",
      faults.size(), calls["*"], updated, seconds_since(start));
}

TEST_F(WineFaults, InterruptedAtEachStep) {
  struct timespec start = now();
  std::vector<tree_file> tree = small_tree();
  workplace places[2] = {place("w0", seam_exe_), place("w1", seam_exe_)};
  unsigned long all = count_calls(places[0], tree)["*"];
  ASSERT_GT(all, 0u) << "the seam counted no call";
  // Ctrl+C at every fifth call; the window closed at a few: then the process
  // ends once the handler returns, which it does when the last line is out.
  std::vector<std::string> stops;
  for (unsigned long k = 1; k <= all; k += 5)
    stops.push_back("*:" + std::to_string(k) + ":ctrl-c");
  for (unsigned long k : {all / 4, all / 2, all * 3 / 4})
    stops.push_back("*:" + std::to_string(k) + ":close");
  on_two_workplaces(
      places, stops.size(), [&](const workplace& place, size_t i) {
        SCOPED_TRACE(stops[i]);
        place.lay(tree, true);
        run_result r = place.run(stops[i]);
        if (stops[i].find("close") == std::string::npos) {
          EXPECT_EQ(r.exit_status, 130) << r.err;
        } else {
          // Either the program's own status or the one Windows ends it with,
          // STATUS_CONTROL_C_EXIT, whose low byte the exit status keeps.
          EXPECT_TRUE(r.exit_status == 129 || r.exit_status == 0x3A)
              << r.exit_status << r.err;
        }
        check_run(place, tree, r, INTERRUPTED, true);
      });
  std::printf(
      "[  WINE    ] %zu interrupted runs (%lu calls in a run), %.1f s\n",
      stops.size(), all, seconds_since(start));
}

// The process of the program running from `exe_path` (a Windows path), or 0.
pid_t find_process(const std::string& exe_path) {
  for (const std::string& name : entries("/proc")) {
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string comm = read_bytes("/proc/" + name + "/comm");
    std::string command = read_bytes("/proc/" + name + "/cmdline");
    std::string exe_name = exe_path.substr(exe_path.rfind('\\') + 1);
    if (comm.compare(0, exe_name.size(), exe_name) == 0 &&
        command.find(exe_path) != std::string::npos)
      return static_cast<pid_t>(std::stol(name));
  }
  return 0;
}

void sleep_for(double seconds) {
  struct timespec t;
  t.tv_sec = static_cast<time_t>(seconds);
  t.tv_nsec =
      static_cast<long>((seconds - static_cast<double>(t.tv_sec)) * 1e9);
  while (nanosleep(&t, &t) != 0) {
  }
}

TEST_F(WineFaults, CtrlCAtManyMoments) {
  struct timespec start = now();
  // Small files and large ones: a Ctrl+C comes while one is rewritten.
  std::vector<tree_file> tree;
  tree.reserve(34);
  std::string large = "[Model]\nid = 9d7d1fea\n";
  while (large.size() < (6 << 20))
    large += "; a line of a large file 0123456789\n";
  for (int i = 0; i < 4; ++i)
    tree.push_back(ini("large-" + std::to_string(i) + ".ini", large));
  for (int i = 0; i < 30; ++i)
    tree.push_back(
        ini("small-" + std::to_string(i) + ".ini",
            "[Model]\nid = aa6833e5\n; " + std::to_string(i) + "\n"));
  workplace place = this->place("c", INIREFRESH_WINDOWS_EXE);
  std::string out = place.root + "/out.txt";
  // A run to its end first tells how long the work takes after the first
  // line; the Ctrl+C then comes at fractions of that time.
  const double moments[] = {-1, 0, 0.1, 0.2, 0.35, 0.5, 0.65, 0.8};
  double work = 0;
  size_t interrupted = 0;
  for (double moment : moments) {
    SCOPED_TRACE(moment);
    place.lay(tree, false);
    unlink(out.c_str());
    // Once the first line is out, the program watches for Ctrl+C; Wine turns
    // SIGINT into Ctrl+C for a console program.
    struct timespec first_line = now();
    std::thread interrupt([&] {
      for (int i = 0;
           i < 3000 && read_bytes(out).find("\r\n") == std::string::npos; ++i)
        sleep_for(0.002);
      first_line = now();
      if (moment < 0) return;
      sleep_for(moment * work);
      pid_t pid = find_process(place.win(place.exe_name));
      if (pid > 0) kill(pid, SIGINT);
    });
    std::vector<std::string> argv = {"sh", "-c", "exec \"$@\" >\"$0\"", out};
    for (const std::string& word : wine_command({place.win(place.exe_name)}))
      argv.push_back(word);
    run_result r = run_program(argv, place.root);
    interrupt.join();
    if (moment < 0) work = seconds_since(first_line);
    r.out = read_bytes(out);
    if (r.exit_status == 130) {
      ++interrupted;
      check_run(place, tree, r, INTERRUPTED, false);
    } else {
      // The run was over before the Ctrl+C came.
      EXPECT_EQ(r.exit_status, 0) << r.err;
      check_run(place, tree, r, PAUSED, false);
    }
  }
  EXPECT_GE(interrupted, 4u);
  std::printf(
      "[  WINE    ] %zu runs (%.2f s of work in a whole one), %zu of them "
      "interrupted by Ctrl+C, %.1f s\n",
      sizeof moments / sizeof moments[0], work, interrupted,
      seconds_since(start));
}

TEST_F(WineFaults, ConsoleGetsOneWritePerBatch) {
  // Under a terminal, Wine gives the program a console.
  std::vector<tree_file> tree;
  tree.reserve(300);
  for (int i = 0; i < 300; ++i)
    tree.push_back(ini("n-" + std::to_string(i) + ".ini", "[Model]\n"));
  workplace place = this->place("console", seam_exe_);
  place.lay(tree, false);
  std::string counts = place.root + "/counts.txt";
  std::string command =
      "env INIREFRESH_SEAM_COUNTS=" + quoted(windows_path(counts)) + " ";
  for (const std::string& word : wine_command({place.win(place.exe_name)}))
    command += quoted(word) + " ";
  run_result r = run_program(
      {"sh", "-c", "script -qec \"$0\" /dev/null </dev/null", command},
      place.root);
  std::string text = plain_text(r.out);
  EXPECT_NE(text.find("无更改: " + place.win("n-299.ini") + "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\n\n搜索完成！找到 300 个INI文件，处理了 300 个文件\n"),
            std::string::npos)
      << text;
  unsigned long writes = 0;
  for (const std::string& line : split_lines(read_bytes(counts)))
    if (starts_with(line, "WriteConsoleW "))
      writes = std::stoul(line.substr(14));
  // 303 lines; one write each would be 303.
  EXPECT_GE(writes, 1u);
  EXPECT_LE(writes, 30u);
  std::printf("[  WINE    ] 303 lines in %lu console writes\n", writes);
}

TEST_F(WineFaults, AntivirusHoldingEveryNewFile) {
  struct timespec start = now();
  std::vector<tree_file> tree;
  tree.reserve(40);
  for (int i = 0; i < 40; ++i)
    tree.push_back(
        ini("mod-" + std::to_string(i) + ".ini",
            "[Model]\nid = " + std::string(i % 2 ? "9d7d1fea" : "f8502582") +
                "\n; " + std::to_string(i) + "\n"));
  const int holds[] = {20, 100, 300};
  std::vector<workplace> places;
  for (int hold : holds)
    places.push_back(
        place("av" + std::to_string(hold), INIREFRESH_WINDOWS_EXE));
  std::string report[3];
  auto one_hold = [&](size_t h) {
    const workplace& place = places[h];
    SCOPED_TRACE(holds[h]);
    place.lay(tree, false);
    std::string stop = place.root + "/stop";
    run_result standin;
    std::thread watcher([&] {
      standin = run_program(
          wine_command({windows_path(standin_exe_), place.win(""),
                        std::to_string(holds[h]), windows_path(stop)}),
          place.root);
    });
    for (int i = 0; i < 3000 && !exists(stop + ".ready"); ++i) sleep_for(0.01);
    run_result r =
        run_program(wine_command({place.win(place.exe_name)}), place.root);
    write_bytes(stop, "");
    watcher.join();
    EXPECT_EQ(standin.exit_status, 0) << standin.err;
    EXPECT_EQ(r.exit_status, 0) << r.err;
    size_t updated = 0;
    {
      SCOPED_TRACE("with the stand-in");
      check_run(place, tree, r, PAUSED, false, &updated);
    }
    // Once more without it: every file is updated.
    std::vector<tree_file> now_tree;
    for (const tree_file& f : tree) {
      bool done = read_bytes(place.mods + "/" + f.rel) == f.new_bytes;
      now_tree.push_back(
          {f.rel, done ? f.new_bytes : f.old_bytes, f.new_bytes});
    }
    run_result again =
        run_program(wine_command({place.win(place.exe_name)}), place.root);
    EXPECT_EQ(again.exit_status, 0) << again.err;
    check_run(place, now_tree, again, PAUSED, false);
    for (const tree_file& f : tree)
      EXPECT_TRUE(read_bytes(place.mods + "/" + f.rel) == f.new_bytes) << f.rel;
    std::string held = standin.out.substr(0, standin.out.find('\n'));
    report[h] = std::to_string(holds[h]) + " ms: " + held + ", " +
                std::to_string(updated) + " updated";
    EXPECT_TRUE(starts_with(held, "held ") && held != "held 0 files") << held;
  };
  std::thread first(one_hold, 0), second(one_hold, 1);
  one_hold(2);
  first.join();
  second.join();
  std::printf(
      "[  WINE    ] antivirus stand-in on 40 files: %s; %s; %s; %.1f s\n",
      report[0].c_str(), report[1].c_str(), report[2].c_str(),
      seconds_since(start));
}

TEST_F(WineFaults, RewritesInFlightKeepTheOrderOfTheFiles) {
  // Every flush held up 200 ms: many rewrites are in flight at once, yet
  // the lines come in the order of the listing, each once its file is in
  // place. a.ini and b.ini are one file: whichever comes first is updated,
  // and the other is read only after that (no change), as when one file is
  // done at a time.
  workplace place = this->place("inflight", seam_exe_);
  std::vector<tree_file> tree;
  tree.reserve(31);
  for (int i = 0; i < 30; ++i)
    tree.push_back(ini("n-" + std::to_string(i) + ".ini",
                       i % 3 ? "[Model]\r\nid = 9d7d1fea\r\n"
                             : "[Model]\r\nid = 12345678\r\n"));
  tree.push_back(ini("a.ini", "[Model]\nid = bb291719\n"));
  place.lay(tree, false);
  ASSERT_EQ(
      link((place.mods + "/a.ini").c_str(), (place.mods + "/b.ini").c_str()),
      0);
  std::string counts = place.root + "/counts.txt";
  run_result r =
      place.run("FlushFileBuffers:1:wait=200:1000", windows_path(counts));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  std::vector<std::string> lines;
  EXPECT_TRUE(crlf_lines(r.out, &lines)) << r.out;
  ASSERT_EQ(lines.size(), 32u + 3) << r.out;
  // The listing's order: as a second run, with nothing left to change and
  // so nothing in flight, meets the files.
  run_result again = place.run();
  std::vector<std::string> again_lines, names;
  EXPECT_TRUE(crlf_lines(again.out, &again_lines)) << again.out;
  const std::string unchanged = "无更改: " + place.win("");
  for (const std::string& line : again_lines)
    if (starts_with(line, unchanged))
      names.push_back(line.substr(unchanged.size() + 1));
  ASSERT_EQ(names.size(), 32u) << again.out;
  bool linked_seen = false;
  for (size_t i = 0; i < names.size(); ++i) {
    std::string bytes = read_bytes(place.mods + "/" + names[i]);
    bool linked = names[i] == "a.ini" || names[i] == "b.ini";
    bool updated =
        linked ? !linked_seen : bytes.find("12345678") == std::string::npos;
    if (linked) {
      EXPECT_EQ(bytes, "[Model]\r\nid = e9d9a8f1\r\n");
      linked_seen = true;
    }
    EXPECT_EQ(lines[i + 1],
              (updated ? "已更新: " : "无更改: ") + place.win(names[i]));
  }
  unsigned long held = 0;
  for (const std::string& line : split_lines(read_bytes(counts)))
    if (starts_with(line, "held-at-once ")) held = std::stoul(line.substr(13));
  EXPECT_GE(held, 4u) << "the flushes did not overlap";
  std::printf("[  WINE    ] 21 rewrites, flushes of 200 ms, %lu at once\n",
              held);
}

TEST_F(WineFaults, EndedWhileTheNewContentIsWritten) {
  // Ended at once (as by the task manager) while the new content goes into
  // its temporary file: the file keeps its old bytes, and the incomplete
  // temporary file goes with its handle.
  workplace place = this->place("end", seam_exe_);
  const std::vector<tree_file> tree = {
      ini("a.ini", "[Model]\nid = 9d7d1fea\n")};
  size_t left = 0;
  for (const char* at : {"WriteFile:1:end", "FlushFileBuffers:1:end"}) {
    SCOPED_TRACE(at);
    place.lay(tree, false);
    run_result r = place.run(at);
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_EQ(r.out.find("已更新"), std::string::npos) << r.out;
    EXPECT_EQ(read_bytes(place.mods + "/a.ini"), tree[0].old_bytes);
    std::vector<std::string> names = entries(place.mods);
    left += names.size() - 2;
    EXPECT_EQ(names, (std::vector<std::string>{"a.ini", place.exe_name}));
  }
  std::printf(
      "[  WINE    ] ended at the write and at the flush of a temporary file: "
      "%zu files left\n",
      left);
}

TEST_F(WineFaults, EditSavedDuringTheRewriteIsKept) {
  // An editor that saves in place keeps the file's id: the rewrite, which
  // read the file before, must not put its older content over the edit. The
  // flush of the temporary file is held a second; the edit comes as soon as
  // that file is there.
  workplace place = this->place("edit", seam_exe_);
  const std::vector<tree_file> tree = {
      ini("a.ini", "[Model]\nid = 9d7d1fea\n")};
  place.lay(tree, false);
  const std::string file = place.mods + "/a.ini";
  struct timespec start = now();
  double edited = 0;
  std::thread editor([&] {
    for (int i = 0; i < 5000; ++i) {
      std::vector<std::string> names = entries(place.mods);
      if (std::any_of(names.begin(), names.end(), [](const std::string& n) {
            return starts_with(n, ".inirefresh-");
          }))
        break;
      sleep_for(0.001);
    }
    FILE* f = std::fopen(file.c_str(), "ab");
    ASSERT_TRUE(f);
    std::fputs("note = my edit\n", f);
    std::fclose(f);
    edited = seconds_since(start);
  });
  run_result r = place.run("FlushFileBuffers:1:wait=1000");
  editor.join();
  EXPECT_EQ(r.exit_status, 0) << r.err;
  std::vector<std::string> lines;
  EXPECT_TRUE(crlf_lines(r.out, &lines)) << r.out;
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[1],
            "处理失败 [" + place.win("a.ini") +
                "]: 文件在读取之后被改动或被另一个文件取代，没有写入（" +
                place.win("a.ini") + "）");
  EXPECT_EQ(read_bytes(file), tree[0].old_bytes + "note = my edit\n");
  EXPECT_EQ(entries(place.mods),
            (std::vector<std::string>{"a.ini", place.exe_name}));
  std::printf("[  WINE    ] the edit came %.2f s into a run of %.2f s\n",
              edited, seconds_since(start));
}

}  // namespace
