// Faults injected end to end: the built program runs on real folder trees
// while it is killed, while the tree changes under it, without permissions,
// on hostile names, on a full disk and on huge or growing files. Afterwards
// every file is compared with its old bytes and with the bytes the rules make
// of them: each must hold exactly one of the two.
//
// Each test prints a line "[  FAULTS  ] ..." with what it tried and found.
// The heaviest cases (a 2 GiB file, 100,000 entries) run when the environment
// variable INIREFRESH_HEAVY_TESTS is set, as scripts/test.sh does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <random>
#include <set>
#include <stdexcept>

#include "promises.h"
#include "reference.h"
#include "rules.h"
#include "test_util.h"

namespace {

// The file at `rel`: an INI text of at least `size` bytes with `eol` line
// breaks. With `rule`
// from 0 to 8 it holds that rule's old value near its start and near its end;
// rewritten, it has the new values and LF line breaks.
tree_file ini_file(const std::string& rel, size_t size, const std::string& eol,
                   int rule, bool bom = false) {
  tree_file f;
  f.rel = rel;
  auto line = [&](const std::string& old_line, const std::string& new_line) {
    f.old_bytes += old_line + eol;
    f.new_bytes += new_line + "\n";
  };
  if (bom) line("\xEF\xBB\xBF; 角色", "\xEF\xBB\xBF; 角色");
  line("[Model.Body.Material]", "[Model.Body.Material]");
  std::string old_value =
      rule < 0 ? "12345678" : REPLACEMENT_RULES[rule].old_str;
  std::string new_value =
      rule < 0 ? "12345678" : REPLACEMENT_RULES[rule].new_str;
  line("mesh = " + old_value, "mesh = " + new_value);
  while (f.old_bytes.size() < size)
    line("; 填充 filler line 0123 =", "; 填充 filler line 0123 =");
  line("id = " + old_value, "id = " + new_value);
  if (rule < 0) f.new_bytes = f.old_bytes;
  return f;
}

// What a look at a tree after a run found.
struct tally {
  size_t files = 0;      // files of the layout compared
  size_t rewritten = 0;  // of them, holding the new bytes (and not the old)
  size_t damaged = 0;    // lost, holding other bytes, or a stray ".ini" file
  size_t leftovers = 0;  // temporary files of the program
  std::string problems;
};

void look_at(const std::string& root, const std::string& rel,
             const tree_index& layout, std::set<std::string>* seen, tally* t,
             bool remove_leftovers) {
  std::string folder = rel.empty() ? root : root + "/" + rel;
  for (const std::string& name : names_in(folder)) {
    std::string r = rel.empty() ? name : rel + "/" + name;
    std::string path = root + "/" + r;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      look_at(root, r, layout, seen, t, remove_leftovers);
      continue;
    }
    auto f = layout.find(r);
    if (f != layout.end() && S_ISREG(st.st_mode)) {
      seen->insert(r);
      ++t->files;
      std::string bytes = read_bytes(path);
      if (bytes == f->second->new_bytes && bytes != f->second->old_bytes) {
        ++t->rewritten;
      } else if (bytes != f->second->old_bytes) {
        ++t->damaged;
        t->problems += "damaged: " + r + "\n";
      }
    } else if (is_temporary_name(name)) {
      ++t->leftovers;
      if (remove_leftovers) unlink(path.c_str());
    } else if (is_ini_name(name.c_str()) && S_ISREG(st.st_mode)) {
      ++t->damaged;
      t->problems += "stray: " + r + "\n";
    }
  }
}

tally check_tree(const std::string& root, const file_tree& layout,
                 bool remove_leftovers = true) {
  tally t;
  std::set<std::string> seen;
  look_at(root, "", index_of(layout), &seen, &t, remove_leftovers);
  for (const tree_file& f : layout) {
    if (seen.count(f.rel)) continue;
    ++t.damaged;
    t.problems += "lost: " + f.rel + "\n";
  }
  return t;
}

// Checks each file line of a run against the final state of its file: a
// file reported updated holds its new bytes, one that failed, was missing or
// had nothing to change holds its old bytes. Lines for files outside the
// layout are left to the caller. Returns how many lines were checked.
size_t expect_lines_match_files(const std::vector<std::string>& lines,
                                const std::string& mods,
                                const file_tree& layout) {
  size_t checked = 0;
  const tree_index files = index_of(layout);
  for (const std::string& line : lines) {
    file_line parsed = parse_file_line(line);
    if (parsed.kind == file_line::NONE) {
      ADD_FAILURE() << "not a file line: " << line;
      continue;
    }
    const std::string& path = parsed.path;
    auto f = path.compare(0, mods.size() + 1, mods + "/") == 0
                 ? files.find(path.substr(mods.size() + 1))
                 : files.end();
    if (f == files.end()) continue;
    ++checked;
    std::string bytes = read_bytes(path);
    if (parsed.kind == file_line::UPDATED) {
      EXPECT_NE(f->second->new_bytes, f->second->old_bytes) << line;
      EXPECT_SAME_BYTES(bytes, f->second->new_bytes) << line;
    } else if (bytes != "<missing>" || parsed.kind != file_line::MISSING) {
      EXPECT_SAME_BYTES(bytes, f->second->old_bytes) << line;
    }
  }
  return checked;
}

// A counter in memory shared with forked helpers, which count their changes
// in it: the test tells from it whether they changed anything while the
// program ran.
struct shared_counter {
  shared_counter() {
    const size_t size = sizeof(std::atomic<long>);
    const int flags = MAP_SHARED | MAP_ANONYMOUS;
    // An anonymous mapping takes no file: its descriptor is -1.
    // cppcheck-suppress invalidFunctionArg
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (memory == MAP_FAILED) throw std::runtime_error("mmap failed");
    value = new (memory) std::atomic<long>(0);
  }
  ~shared_counter() { munmap(value, sizeof *value); }
  shared_counter(const shared_counter&) = delete;
  shared_counter& operator=(const shared_counter&) = delete;
  long get() const { return value->load(); }
  void add() { value->fetch_add(1); }
  std::atomic<long>* value;
};

void report(const std::string& fault, size_t runs, size_t files, size_t damaged,
            const std::string& more = "") {
  std::printf(
      "[  FAULTS  ] %s: %zu runs or inputs, %zu files checked, %zu "
      "lost or damaged%s%s\n",
      fault.c_str(), runs, files, damaged, more.empty() ? "" : "; ",
      more.c_str());
  std::fflush(stdout);
}

// Once, on this build's own program: not again on another that the suite
// runs on.
bool heavy_tests() {
  const char* v = getenv("INIREFRESH_HEAVY_TESTS");
  const char* other = getenv("INIREFRESH_TEST_PROGRAM");
  return v && *v && std::string(v) != "0" && !(other && *other);
}

class Faults : public mods_folder_test {
 protected:
  // Runs the program to its end; it must end normally and print nothing on
  // standard error. Returns the file lines.
  std::vector<std::string> run_to_end(
      run_result* result = nullptr,
      const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> argv = prefix;
    argv.push_back(exe_);
    if (watched_) {
      watch_.look(root_, mods_);
      watch_.s.may_change.insert("shim-mark");
      watch_.look_again();
    }
    run_result r = run_program(argv, root_, 600);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err.substr(0, 3000), "");
    if (watched_) {
      EXPECT_EQ(watch_.broken(r).substr(0, 3000), "") << r.out.substr(0, 3000);
    }
    if (result) *result = r;
    return file_lines(r.out);
  }

  // Every run to its end is held against the promises (tests/promises.h),
  // but those of the tests whose other program changes the tree all along
  // (watched_ false), which hold their files against their own checks.
  bool watched_ = true;
  promises_watch watch_;
};

// Starts the program with its output thrown away.
pid_t start_program(const std::string& exe) {
  pid_t pid = fork();
  if (pid == 0) {
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// Runs a program to its end with its output in files, and watches its peak
// resident memory as the system counts it for the program's own image (the
// peak that wait4 reports would include the test's memory, which the forked
// child shares until it starts the program).
run_result run_measuring_memory(const std::string& exe, const std::string& cwd,
                                long* peak_kib) {
  std::string out = cwd + "/out.txt", err = cwd + "/err.txt";
  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string status_path = "/proc/" + std::to_string(pid) + "/status";
  int status = 0;
  *peak_kib = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    std::string s = read_bytes(status_path);
    size_t at = s.find("VmHWM:");
    // Only once the program runs: before, the child is a copy of the test.
    if (at != std::string::npos && s.find("Name:\tinirefresh\n") == 0)
      *peak_kib = std::max(*peak_kib, std::atol(s.c_str() + at + 6));
    sleep_for(0.01);
  }
  run_result r = {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_bytes(out),
                  read_bytes(err)};
  unlink(out.c_str());
  unlink(err.c_str());
  return r;
}

TEST_F(Faults, SanitizedBuildRunsItsOwnProgram) {
  // The end-to-end tests run the program of the same build: in the
  // sanitized build, a sanitized program.
  std::string program = read_bytes(program_under_test());
  EXPECT_EQ(program.find("__asan_init") != std::string::npos,
            ADDRESS_SANITIZER);
}

// SIGKILL at moments spread over a whole run on a tree where most files
// change, some of them large enough that the kill often lands inside their
// rewrite. Every file must hold its old or its new bytes; temporary files
// left by the killed run are counted.
TEST_F(Faults, KilledAtManyMoments) {
  file_tree layout;
  const char* eols[] = {"\r\n", "\n", "\r"};
  for (int folder = 0; folder < 6; ++folder) {
    for (int i = 0; i < 40; ++i) {
      int n = folder * 40 + i;
      size_t size = n % 10 == 0 ? 1 << 20 : n % 10 == 1 ? 128 << 10 : 1500;
      int rule = n % 5 == 4 ? -1 : n % 9;
      layout.push_back(ini_file(
          "folder" + std::to_string(folder) + "/m" + std::to_string(i) + ".ini",
          size, eols[n % 3], rule, n % 7 == 0));
    }
  }
  lay_tree(mods_, layout);

  // Whole runs tell how long a run takes; one every ten kills, since the
  // machine's load changes. Only the program is timed, as a killed run
  // is: the checks after a run take longer than the run itself, and kills
  // spread over both would mostly come after the end.
  // A few: SyscallFaults kills a run at every call that changes a file.
  const int kills = 10;
  size_t checked = 0, damaged = 0, leftovers = 0, whole_runs = 0;
  size_t ended_before_kill = 0, runs_with_leftover = 0;
  double whole = 0;
  std::mt19937 rng(5);
  for (int k = 0; k < kills; ++k) {
    lay_tree(mods_, layout);
    if (k % 10 == 0) {
      struct timespec start = now();
      int status = 0;
      waitpid(start_program(exe_), &status, 0);
      whole = seconds_since(start);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      lay_tree(mods_, layout);
      std::vector<std::string> lines = run_to_end();
      EXPECT_EQ(lines.size(), layout.size());
      tally t = check_tree(mods_, layout);
      EXPECT_EQ(t.damaged, 0u) << t.problems;
      EXPECT_EQ(t.rewritten, 192u);
      EXPECT_EQ(t.leftovers, 0u);
      checked += t.files;
      damaged += t.damaged;
      ++whole_runs;
      lay_tree(mods_, layout);
    }
    double at =
        whole * (k + std::uniform_real_distribution<>(0, 1)(rng)) / kills;
    pid_t pid = start_program(exe_);
    sleep_for(at);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0);
      ++ended_before_kill;
    } else {
      EXPECT_EQ(WTERMSIG(status), SIGKILL);
    }
    tally t = check_tree(mods_, layout);
    EXPECT_EQ(t.damaged, 0u) << "killed after " << at << " s\n" << t.problems;
    // One temporary file at most for each rewrite running: 16 at once.
    EXPECT_LE(t.leftovers, 16u) << "killed after " << at << " s";
    checked += t.files;
    damaged += t.damaged;
    leftovers += t.leftovers;
    runs_with_leftover += t.leftovers > 0;
  }
  // Not every run may end before its kill: the kills would test nothing.
  EXPECT_LT(ended_before_kill, static_cast<size_t>(kills));
  report("SIGKILL during a run (" + std::to_string(layout.size()) +
             " files, a whole run " + std::to_string(whole).substr(0, 5) +
             " s)",
         kills + whole_runs, checked, damaged,
         std::to_string(leftovers) + " temporary files left by " +
             std::to_string(runs_with_leftover) + " killed runs, " +
             std::to_string(ended_before_kill) + " runs ended before the kill");
}

// Removes whatever is at `path`: a file, a FIFO or a whole folder.
void remove_any(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    unlink(path.c_str());
    return;
  }
  for (const std::string& name : names_in(path)) remove_any(path + "/" + name);
  rmdir(path.c_str());
}

// A file with the given bytes appears at `path` in one step, whole.
void appear(const std::string& folder, const std::string& path,
            const std::string& bytes) {
  std::string temp = folder + "/.racer-temp";
  write_bytes(temp, bytes);
  if (rename(temp.c_str(), path.c_str()) != 0) unlink(temp.c_str());
}

// Races a run: over and over, one of the names in race/ vanishes, appears as
// a file, turns into a folder (with a file inside) or into a FIFO, or the
// folder race/sub moves away and back; each change is counted. Runs until
// killed.
[[noreturn]] void race(const std::string& folder,
                       const std::vector<std::string>& names,
                       const std::string& file_bytes, unsigned seed,
                       shared_counter* changes) {
  std::mt19937 rng(seed);
  for (;;) {
    changes->add();
    std::string target = folder + "/" + names[rng() % names.size()];
    switch (rng() % 6) {
      case 0:
        remove_any(target);
        break;
      case 1:
      case 2:
        remove_any(target);
        appear(folder, target, file_bytes);
        break;
      case 3:
        remove_any(target);
        mkdir(target.c_str(), 0755);
        appear(folder, target + "/inside.ini", file_bytes);
        break;
      case 4:
        remove_any(target);
        mkfifo(target.c_str(), 0644);
        break;
      case 5:
        rename((folder + "/sub").c_str(), (folder + "/sub-away").c_str());
        sleep_for(0.0002);
        rename((folder + "/sub-away").c_str(), (folder + "/sub").c_str());
        break;
    }
    sleep_for(0.00005 * static_cast<double>(rng() % 10));
  }
}

// Files and folders vanish, appear and change type while the program lists
// and updates them. The files that nothing touches are all updated; every
// racing ".ini" file holds its old or new bytes; each run ends normally with
// one line for each file it counted.
TEST_F(Faults, TreeChangesDuringRun) {
  watched_ = false;  // another program changes the tree all along
  file_tree stable;
  for (int i = 0; i < 30; ++i)
    stable.push_back(ini_file("stable/s" + std::to_string(i) + ".ini",
                              200 + 500 * (i % 4), "\r\n", i % 9));
  tree_file racing = ini_file("", 3000, "\r\n", 2);
  std::vector<std::string> names;
  names.reserve(13);
  for (int i = 0; i < 12; ++i)
    names.push_back("r" + std::to_string(i) + ".ini");
  names.emplace_back("sub/deep.ini");
  mkdir(path("race").c_str(), 0755);
  mkdir(path("race/sub").c_str(), 0755);
  lay_tree(mods_, stable);

  shared_counter changes;
  child_guard racer(fork_helper());
  if (racer.pid == 0) race(path("race"), names, racing.old_bytes, 11, &changes);

  const int runs = 60;
  size_t checked = 0, damaged = 0, leftovers = 0, lines_seen = 0;
  int overlapped = 0;
  std::map<std::string, size_t> outcomes;
  for (int run = 0; run < runs; ++run) {
    lay_tree(mods_, stable);
    kill(racer.pid, SIGCONT);
    run_result r;
    long before = changes.get();
    std::vector<std::string> lines = run_to_end(&r);
    overlapped += changes.get() > before;
    kill(racer.pid, SIGSTOP);  // the tree holds still while it is checked
    waitpid(racer.pid, nullptr, WUNTRACED);
    lines_seen += lines.size();
    EXPECT_EQ(expect_lines_match_files(lines, mods_, stable), stable.size());
    for (const std::string& line : lines) {
      file_line parsed = parse_file_line(line);
      bool is_race = line.find(path("race/")) != std::string::npos;
      if (!is_race) {
        EXPECT_EQ(parsed.kind, file_line::UPDATED) << line;
        continue;
      }
      // The reason, without the system's message or the path; the kind of
      // a line without one.
      const std::string& reason = parsed.reason;
      size_t reason_end = std::min(reason.find("："), reason.find("（"));
      ++outcomes[parsed.kind == file_line::FAILED && !reason.empty()
                     ? reason.substr(0, reason_end)
                     : line.substr(0, line.find(' '))];
      EXPECT_NE(parsed.kind, file_line::NONE) << line;
    }
    // Every ".ini" file in race/, whatever it is now, is a racing file.
    file_tree now = stable;
    std::vector<std::string> pending = {"race"};
    while (!pending.empty()) {
      std::string rel = pending.back();
      pending.pop_back();
      for (const std::string& name : names_in(path(rel))) {
        std::string r = rel + "/" + name;
        struct stat st;
        if (lstat(path(r).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) pending.push_back(r);
        if (S_ISREG(st.st_mode) && is_ini_name(name.c_str()))
          now.push_back({r, racing.old_bytes, racing.new_bytes});
      }
    }
    tally t = check_tree(mods_, now);
    EXPECT_EQ(t.damaged, 0u) << t.problems;
    EXPECT_GE(t.rewritten, stable.size());
    EXPECT_EQ(t.leftovers, 0u);
    checked += t.files;
    damaged += t.damaged;
    leftovers += t.leftovers;
  }
  racer.stop();
  // The racer changed the tree while the program ran, in (nearly) every run.
  EXPECT_GE(overlapped, runs * 9 / 10);

  std::string seen;
  for (const auto& o : outcomes)
    seen +=
        (seen.empty() ? "" : ", ") + o.first + " ×" + std::to_string(o.second);
  report("tree changes during the run", runs, checked, damaged,
         std::to_string(lines_seen) + " lines; racing files: " + seen + "; " +
             std::to_string(leftovers) + " temporary files left; " +
             std::to_string(overlapped) + " runs raced");
}

// A folder moved away and back while a file in it is rewritten: the file
// holds its old or new bytes wherever the folder is, and no temporary file
// stays behind in it.
TEST_F(Faults, FolderMovedDuringRewrite) {
  watched_ = false;  // another program changes the tree all along
  file_tree layout = {ini_file("moving/big.ini", 4 << 20, "\r\n", 0)};
  lay_tree(mods_, layout);
  std::string here = path("moving"), away = path("moved");
  shared_counter moves;
  child_guard mover(fork_helper());
  if (mover.pid == 0) {
    for (;;) {
      rename(here.c_str(), away.c_str());
      sleep_for(0.0005);
      rename(away.c_str(), here.c_str());
      moves.add();
      sleep_for(0.0005);
    }
  }
  const int runs = 20;
  size_t checked = 0, damaged = 0, leftovers = 0, updated = 0;
  int overlapped = 0;
  for (int run = 0; run < runs; ++run) {
    kill(mover.pid, SIGCONT);
    long before = moves.get();
    std::vector<std::string> lines = run_to_end();
    overlapped += moves.get() > before;
    kill(mover.pid, SIGSTOP);
    waitpid(mover.pid, nullptr, WUNTRACED);
    rename(away.c_str(), here.c_str());
    for (const std::string& line : lines) updated += line.find("已更新") == 0;
    // Printed with the folder's path, where it is back now.
    expect_lines_match_files(lines, mods_, layout);
    tally t = check_tree(mods_, layout);
    EXPECT_EQ(t.damaged, 0u) << t.problems;
    EXPECT_EQ(t.leftovers, 0u);
    checked += t.files;
    damaged += t.damaged;
    leftovers += t.leftovers;
    lay_tree(mods_, layout);
  }
  mover.stop();
  // The folder moved while the program ran, in (nearly) every run.
  EXPECT_GE(overlapped, runs * 9 / 10);
  report("folder moved during a rewrite", runs, checked, damaged,
         std::to_string(updated) + " runs updated the file, " +
             std::to_string(leftovers) + " temporary files left, " +
             std::to_string(overlapped) + " runs raced");
}

// The words that run the program with a library preloaded; the library
// makes the file `mark` once it has changed what the program sees.
std::vector<std::string> with_shim(const char* shim, const std::string& mark) {
  return {"env", std::string("LD_PRELOAD=") + shim, "SHIM_MARK=" + mark};
}

// A file system that reports no entry types in its listings: the walk asks
// for each entry's type instead and finds files, folders, links and a FIFO
// as it would otherwise.
TEST_F(Faults, ListingWithoutEntryTypes) {
  file_tree layout = {
      ini_file("a.ini", 100, "\r\n", 0),
      ini_file("sub/b.INI", 100, "\n", 1),
      ini_file("sub/deeper/c.ini", 100, "\r", 2),
      ini_file("f.ini/g.ini", 100, "\n", 3),
      ini_file("sub/plain.ini", 100, "\n", -1),
      ini_file("other.txt", 100, "\n", 4),
  };
  file_tree outside = {
      ini_file("outside/target.txt", 100, "\n", 5),
      ini_file("outside/folder/x.ini", 100, "\n", 6),
  };
  lay_tree(mods_, layout);
  lay_tree(root_, outside);
  ASSERT_EQ(symlink("../outside/target.txt", path("link.ini").c_str()), 0);
  ASSERT_EQ(symlink("../outside/folder", path("folder-link.ini").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", path("dangling.ini").c_str()), 0);
  ASSERT_EQ(mkfifo(path("pipe.ini").c_str(), 0644), 0);

  std::string mark = root_ + "/shim-mark";
  std::vector<std::string> lines =
      run_to_end(nullptr, with_shim(UNKNOWN_TYPE_SHIM, mark));
  EXPECT_EQ(access(mark.c_str(), F_OK), 0) << "the shim changed no listing";
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> expected = {
      "已更新: " + path("a.ini"),
      "已更新: " + path("sub/b.INI"),
      "已更新: " + path("sub/deeper/c.ini"),
      "已更新: " + path("f.ini/g.ini"),
      "无更改: " + path("sub/plain.ini"),
      "已更新: " + path("link.ini"),
      "文件不存在: " + path("dangling.ini"),
      "处理失败 [" + path("pipe.ini") +
          "]: 不是普通文件：这是一个命名管道（FIFO）（" + path("pipe.ini") +
          "）",
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(expect_lines_match_files(lines, mods_, layout), 5u);
  EXPECT_EQ(bytes("other.txt"), find_in_tree(layout, "other.txt")->old_bytes);
  EXPECT_EQ(read_bytes(root_ + "/outside/target.txt"),
            find_in_tree(outside, "outside/target.txt")->new_bytes);
  EXPECT_EQ(read_bytes(root_ + "/outside/folder/x.ini"),
            find_in_tree(outside, "outside/folder/x.ini")->old_bytes);
}

// The reader of the program's output goes away before the run: every file
// is still handled, and the program ends normally instead of dying of
// SIGPIPE, whatever the test's own handling of that signal.
TEST_F(Faults, OutputClosedByReader) {
  file_tree layout;
  // Enough lines that the output is written out several times during the run.
  for (int i = 0; i < 1200; ++i)
    layout.push_back(ini_file("folder" + std::to_string(i % 4) + "/" +
                                  std::string(60, 'n') + std::to_string(i) +
                                  ".ini",
                              80, "\r\n", i % 9));
  lay_tree(mods_, layout);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  close(out[0]);
  child_guard program(fork_helper());
  if (program.pid == 0) {
    signal(SIGPIPE, SIG_DFL);
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(out[1], 1);
    dup2(null_fd, 2);
    execl(exe_.c_str(), exe_.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  int status = program.wait();
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  tally t = check_tree(mods_, layout);
  EXPECT_EQ(t.damaged, 0u) << t.problems.substr(0, 2000);
  EXPECT_EQ(t.rewritten, layout.size());
  EXPECT_EQ(t.leftovers, 0u);
  report("output closed by its reader", 1, t.files, t.damaged);
}

// A file larger than one piece is checked piece by piece, then read again
// whole before it is rewritten; here the second read finds a byte that is
// not UTF-8 (another program changed the file meanwhile). The file is left
// as it was, with a failure line that names that byte; a small file and one
// without an old value are handled as usual.
TEST_F(Faults, FileChangedBeforeSecondRead) {
  file_tree layout = {
      ini_file("big.ini", 3 << 19, "\r\n", 4),
      ini_file("big-plain.ini", 3 << 19, "\r\n", -1),
      ini_file("small.ini", 500, "\r\n", 5),
  };
  lay_tree(mods_, layout);
  std::string changed = find_in_tree(layout, "big.ini")->old_bytes;
  changed[1000] = '\xFF';
  size_t bad = 0;
  ASSERT_FALSE(reference_utf8(changed, &bad));

  std::string mark = root_ + "/shim-mark";
  std::vector<std::string> lines =
      run_to_end(nullptr, with_shim(CHANGED_REREAD_SHIM, mark));
  EXPECT_EQ(access(mark.c_str(), F_OK), 0) << "the shim changed no read";
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> expected = {
      "处理失败 [" + path("big.ini") + "]: " +
          reference_utf8_reason(bad, static_cast<unsigned char>(changed[bad])),
      "无更改: " + path("big-plain.ini"),
      "已更新: " + path("small.ini"),
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(expect_lines_match_files(lines, mods_, layout), 3u);
  tally t = check_tree(mods_, layout);
  EXPECT_EQ(t.damaged, 0u) << t.problems;
  EXPECT_EQ(t.leftovers, 0u);
}

// A file saved over, in place, as an editor does, while its rewrite is
// under way: the shim edits it when the rewrite makes its temporary file.
class EditedDuringRewrite : public mods_folder_test {
 protected:
  // Runs the program on a.ini (holding an old value), with the words
  // `settings` for the shim, which saves `edit` over it; the edit is kept.
  void expect_edit_kept(const std::string& edit,
                        const std::vector<std::string>& settings) {
    std::string mark = root_ + "/shim-mark";
    std::vector<std::string> argv = with_shim(EDIT_AT_TEMPORARY_SHIM, mark);
    argv.push_back("SHIM_EDIT=" + path("a.ini"));
    argv.push_back("SHIM_EDIT_BYTES=" + edit);
    argv.insert(argv.end(), settings.begin(), settings.end());
    argv.push_back(exe_);
    run_result r = run_program(argv, root_);
    EXPECT_EQ(access(mark.c_str(), F_OK), 0) << "the shim made no edit";
    EXPECT_EQ(file_lines(r.out),
              std::vector<std::string>{
                  "处理失败 [" + path("a.ini") +
                  "]: 文件在读取之后被改动或被另一个文件取代，没有写入（" +
                  path("a.ini") + "）"});
    EXPECT_EQ(bytes("a.ini"), edit);
  }
};

// Saved over between the read and the rename, with the same size and within
// the same second (the file system keeps nanoseconds): the rewrite must see
// the edit by the time of last change alone.
TEST_F(EditedDuringRewrite, SameSizeWithinTheSecond) {
  file("a.ini", "[Model]\nid = 9d7d1fea\n");
  struct timespec read_time[2] = {{1700000000, 100000000},
                                  {1700000000, 100000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, path("a.ini").c_str(), read_time, 0), 0);
  struct stat st;
  ASSERT_EQ(stat(path("a.ini").c_str(), &st), 0);
  if (st.st_mtim.tv_nsec != 100000000)
    GTEST_SKIP() << "the file system keeps no nanoseconds";
  expect_edit_kept("[Model]\nid = 12345678\n",
                   {"SHIM_EDIT_TIME=1700000000 200000000"});
}

// No temporary file can be made: the file is written in place. Saved over
// meanwhile (after its read, before it is opened to be written in place),
// it keeps the edit; a second run, without an edit, updates it in place.
TEST_F(EditedDuringRewrite, BeforeWriteInPlace) {
  file("a.ini", "[Model]\nid = 9d7d1fea\n");
  struct stat before, after;
  ASSERT_EQ(stat(path("a.ini").c_str(), &before), 0);
  expect_edit_kept("[Model]\nid = 9d7d1fea\nnote = my edit\n",
                   {"SHIM_REFUSE_TEMPORARY=1"});

  std::vector<std::string> argv =
      with_shim(EDIT_AT_TEMPORARY_SHIM, root_ + "/shim-mark");
  argv.emplace_back("SHIM_REFUSE_TEMPORARY=1");
  argv.push_back(exe_);
  run_result r = run_program(argv, root_);
  EXPECT_EQ(file_lines(r.out),
            std::vector<std::string>{"已更新: " + path("a.ini")});
  EXPECT_EQ(bytes("a.ini"), "[Model]\nid = ac370983\nnote = my edit\n");
  ASSERT_EQ(stat(path("a.ini").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "not written in place";
}

// A temporary file that fails to be made for another reason than the
// folder's permission (a disk error): the file is not written at all, in
// place or otherwise, and its line names the temporary file beside it.
TEST_F(Faults, TemporaryFileFailingLeavesTheFileAsItWas) {
  const std::string old_bytes = "[Model]\nid = 9d7d1fea\n";
  file("a.ini", old_bytes);
  std::vector<std::string> argv =
      with_shim(EDIT_AT_TEMPORARY_SHIM, root_ + "/shim-mark");
  argv.emplace_back("SHIM_REFUSE_TEMPORARY=EIO");
  argv.push_back(exe_);
  run_result r = run_program(argv, root_);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  std::vector<std::string> lines = file_lines(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  const std::string start = "处理失败 [" + path("a.ini") +
                            "]: 无法创建临时文件：Input/output error（" +
                            path(".inirefresh-");
  const std::string end = ".tmp）";
  EXPECT_EQ(lines[0].substr(0, start.size()), start) << lines[0];
  EXPECT_EQ(lines[0].substr(lines[0].size() - end.size()), end) << lines[0];
  EXPECT_EQ(bytes("a.ini"), old_bytes);
  EXPECT_EQ(names_in(mods_), (std::vector<std::string>{"a.ini", "inirefresh"}));
}

// A temporary file left by an earlier run that was killed, under the name
// that this run makes first (the same process id: in a container the
// program is often process 1): it is not taken, and stays as it was.
TEST_F(Faults, TemporaryFileOfAnEarlierRunIsNotTaken) {
  file("a.ini", "[Model]\nid = 9d7d1fea\n");
  const std::string junk = "left by a run that was killed, longer than a.ini\n";
  std::string out = root_ + "/out";
  child_guard program(fork_helper());
  if (program.pid == 0) {
    // The process id stays across exec: the helper is the program.
    std::string stale =
        mods_ + "/.inirefresh-" + std::to_string(getpid()) + "-0.tmp";
    int fd = open(stale.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0 || write(fd, junk.data(), junk.size()) !=
                      static_cast<ssize_t>(junk.size()))
      _exit(126);
    close(fd);
    int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out_fd, 1);
    execl(exe_.c_str(), exe_.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string stale =
      path(".inirefresh-" + std::to_string(program.pid) + "-0.tmp");
  int status = program.wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(file_lines(read_bytes(out)),
            std::vector<std::string>{"已更新: " + path("a.ini")});
  EXPECT_EQ(bytes("a.ini"), "[Model]\nid = ac370983\n");
  EXPECT_EQ(read_bytes(stale), junk);
}

// One file, two names: a symbolic link beside it. Through whichever name
// comes second, the file is opened just before the rewrite through the
// first moves the new file in (the shim holds that opening across it): the
// bytes opened are the old ones, and the file must be read again, as a run
// of one file at a time would read it: no change is needed.
TEST_F(Faults, FileOpenedAsItsRewriteEndsIsReadAgain) {
  file("target.ini", "[Model]\nid = 9d7d1fea\n");
  ASSERT_EQ(symlink("target.ini", path("link.ini").c_str()), 0);
  std::string mark = root_ + "/shim-mark";
  std::vector<std::string> argv = with_shim(OPEN_ACROSS_RENAME_SHIM, mark);
  argv.push_back(exe_);
  run_result r = run_program(argv, root_);
  EXPECT_EQ(access(mark.c_str(), F_OK), 0) << "no open was held";
  std::vector<std::string> lines = file_lines(r.out);
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> updated_first = {"无更改: " + path("target.ini"),
                                            "已更新: " + path("link.ini")};
  std::vector<std::string> target_first = {"无更改: " + path("link.ini"),
                                           "已更新: " + path("target.ini")};
  std::sort(updated_first.begin(), updated_first.end());
  std::sort(target_first.begin(), target_first.end());
  EXPECT_TRUE(lines == updated_first || lines == target_first) << r.out;
  EXPECT_EQ(bytes("target.ini"), "[Model]\nid = ac370983\n");
  struct stat st;
  EXPECT_EQ(lstat(path("link.ini").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

bool can_drop_privileges() {
  return geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0;
}

// As an unprivileged user: files of another owner that the user may write,
// in the user's folder and in a sticky folder; a folder that can be listed
// but not searched, one that can be searched but not listed; a file that can
// be written but not read. (Read-only and unreadable files and a folder
// without any access are tested with the run.)
TEST_F(Faults, PermissionDeniedAsUnprivilegedUser) {
  // Not held against the promises: the oracle looks as root, and would ask
  // for a line about the file of the folder that nobody may list.
  watched_ = false;
  if (!can_drop_privileges())
    GTEST_SKIP() << "needs root and setpriv to test as nobody";
  file_tree layout = {
      ini_file("theirs.ini", 3000, "\r\n", 1),
      ini_file("sticky/theirs.ini", 100, "\n", 2),
      ini_file("sticky/mine.ini", 100, "\r", 3),
      ini_file("no-search/x.ini", 100, "\n", 4),
      ini_file("no-list/x.ini", 100, "\n", 5),
      ini_file("write-only.ini", 100, "\n", 6),
  };
  lay_tree(mods_, layout);
  run_program({"chown", "-R", "65534:65534", root_}, "/");
  for (const char* rel : {"theirs.ini", "sticky", "sticky/theirs.ini"})
    ASSERT_EQ(chown(path(rel).c_str(), 0, 0), 0);
  chmod(path("theirs.ini").c_str(), 0666);
  chmod(path("sticky/theirs.ini").c_str(), 0666);
  chmod(path("sticky").c_str(), 01777);
  chmod(path("no-search").c_str(), 0644);
  chmod(path("no-list").c_str(), 0311);
  chmod(path("write-only.ini").c_str(), 0222);
  // A link to a file in that folder, as one to a folder of another user.
  ASSERT_EQ(symlink("no-search/x.ini", path("to-no-search.ini").c_str()), 0);
  struct stat theirs_before;
  stat(path("theirs.ini").c_str(), &theirs_before);

  std::vector<std::string> lines = run_to_end(nullptr, AS_NOBODY);
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> expected = {
      "已更新: " + path("theirs.ini"),
      "已更新: " + path("sticky/theirs.ini"),
      "已更新: " + path("sticky/mine.ini"),
      // It is there, only out of reach: denied, not missing.
      "处理失败 [" + path("no-search/x.ini") +
          "]: 无法打开文件：Permission denied（" + path("no-search/x.ini") +
          "）",
      "处理失败 [" + path("to-no-search.ini") +
          "]: 无法打开文件：Permission denied（" + path("to-no-search.ini") +
          "）",
      "处理失败 [" + path("write-only.ini") +
          "]: 无法打开文件：Permission denied（" + path("write-only.ini") +
          "）",
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);

  chmod(path("no-search").c_str(), 0755);
  chmod(path("no-list").c_str(), 0755);
  chmod(path("write-only.ini").c_str(), 0644);
  // Each line but the link's is of a file of the layout.
  EXPECT_EQ(expect_lines_match_files(lines, mods_, layout), lines.size() - 1);
  tally t = check_tree(mods_, layout);
  EXPECT_EQ(t.damaged, 0u) << t.problems;
  EXPECT_EQ(t.rewritten, 3u);
  EXPECT_EQ(t.leftovers, 0u);
  // Files of another owner are written in place: same file, same owner.
  struct stat st;
  stat(path("theirs.ini").c_str(), &st);
  EXPECT_EQ(st.st_ino, theirs_before.st_ino);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  stat(path("sticky/theirs.ini").c_str(), &st);
  EXPECT_EQ(st.st_uid, 0u);
  stat(path("sticky/mine.ini").c_str(), &st);
  EXPECT_EQ(st.st_uid, 65534u);
  report("permission denied as nobody", 1, t.files, t.damaged);
}

// Names with spaces, line breaks, shell and format characters, bytes that
// are not UTF-8, and names of 255 bytes, for files and for folders. Each
// file is updated and named in its line byte for byte.
TEST_F(Faults, HostileNames) {
  std::vector<std::string> names = {
      "with space.ini",
      " leading space.ini",
      "trailing space .ini",
      "new\nline.ini",
      "\n.ini",
      "carriage\rreturn.ini",
      "tab\there.ini",
      "\xFF\xFE not utf-8.ini",
      "\xC0\xAF overlong.ini",
      "cut \xE4\xB8.ini",
      "-dash.ini",
      "quotes \"' $HOME `x` ;|&.ini",
      "percent %s %n %%.ini",
      "back\\slash.ini",
      "glob *?[a].ini",
      "中文名字.ini",
      "emoji \xF0\x9F\x98\x80.ini",
      ".ini.ini",
      "UPPER.INI",
      "...ini",
      std::string(251, 'n') + ".ini",
      std::string(200, 'x') + "\xE4\xB8\xAD\xFF" + std::string(47, 'y') +
          ".ini",
  };
  std::vector<std::string> folders = {
      "folder with space",   "new\nline folder", "\xFF\xFE folder",
      std::string(255, 'f'), "glob *?[a]",       "-dash"};
  file_tree layout;
  int rule = 0;
  for (const std::string& name : names)
    layout.push_back(ini_file(name, 200, "\r\n", rule++ % 9));
  for (const std::string& folder : folders) {
    layout.push_back(ini_file(folder + "/a.ini", 200, "\n", rule++ % 9));
    layout.push_back(ini_file(folder + "/" + names[rule % names.size()], 200,
                              "\r", rule % 9));
    ++rule;
  }
  lay_tree(mods_, layout);

  // Line breaks in names split lines: the output is searched instead.
  run_result r = run_program({exe_}, root_);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  for (const auto& f : layout)
    EXPECT_NE(r.out.find("\n已更新: " + path(f.rel) + "\n"), std::string::npos)
        << testing::PrintToString(f.rel);
  std::string n = std::to_string(layout.size());
  EXPECT_NE(r.out.find("\n\n搜索完成！找到 " + n + " 个INI文件，处理了 " + n +
                       " 个文件\n"),
            std::string::npos);
  tally t = check_tree(mods_, layout);
  EXPECT_EQ(t.damaged, 0u) << t.problems;
  EXPECT_EQ(t.rewritten, layout.size());
  EXPECT_EQ(t.leftovers, 0u);
  report("hostile names", 1, t.files, t.damaged);
}

// Paths of more than 4,000 bytes: a file whose path is 4,095 bytes, the
// longest the system takes, and a short-named one in the same folder, whose
// temporary file's path would be too long, are updated. A file whose
// path is longer and a folder below are out of the system's reach by path:
// the file gets its one line and stays as it was; the folder is passed over.
TEST_F(Faults, PathsOverFourThousandBytes) {
  // Not held against the promises: the look at the scene goes by path,
  // which cannot reach the files beyond 4,095 bytes.
  watched_ = false;
  // Folders up to a path of 4,085 bytes: a name of 10 bytes is the longest
  // that a file in the last one can have.
  std::string rel;
  int level = 0;
  while (path(rel).size() + 121 <= 3960)
    rel += std::string(120, static_cast<char>('a' + level++)) + "/";
  rel += std::string(4084 - path(rel).size(), 'z') + "/";
  ASSERT_EQ(path(rel).size(), 4085u);
  size_t room = 4095 - path(rel).size();
  std::string longest = rel + std::string(room - 4, 'L') + ".ini";
  file_tree layout = {
      ini_file(longest, 100, "\r\n", 0),
      ini_file(rel + "a.ini", 100, "\r\n", 1),
  };
  lay_tree(mods_, layout);
  ASSERT_EQ(path(longest).size(), 4095u);

  // Made step by step, below a folder opened on the way.
  int folder = open(path(rel).c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(folder, 0);
  std::string too_long = std::string(room + 10 - 4, 'T') + ".ini";
  tree_file beyond = ini_file(too_long, 100, "\n", 2);
  int fd = openat(folder, too_long.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, beyond.old_bytes.data(), beyond.old_bytes.size()),
            static_cast<ssize_t>(beyond.old_bytes.size()));
  close(fd);
  std::string deep_name(250, 'z');
  ASSERT_EQ(mkdirat(folder, deep_name.c_str(), 0755), 0);
  fd = openat(folder, (deep_name + "/deep.ini").c_str(), O_WRONLY | O_CREAT,
              0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, beyond.old_bytes.data(), beyond.old_bytes.size()),
            static_cast<ssize_t>(beyond.old_bytes.size()));
  close(fd);

  std::vector<std::string> lines = run_to_end();
  std::set<std::string> printed(lines.begin(), lines.end());
  EXPECT_EQ(lines.size(), 3u);
  EXPECT_TRUE(printed.count("已更新: " + path(longest)));
  EXPECT_TRUE(printed.count("已更新: " + path(rel + "a.ini")));
  // There, but out of reach by path: it fails with the system's reason.
  std::string far = path(rel + too_long);
  EXPECT_TRUE(printed.count("处理失败 [" + far +
                            "]: 无法打开文件：File name too long（" + far +
                            "）"));
  EXPECT_EQ(expect_lines_match_files(lines, mods_, layout), 2u);
  tally t = check_tree(mods_, layout);
  EXPECT_EQ(t.damaged, 0u) << t.problems;
  EXPECT_EQ(t.rewritten, 2u);
  EXPECT_EQ(t.leftovers, 0u);
  for (const std::string& name : {too_long, deep_name + "/deep.ini"}) {
    fd = openat(folder, name.c_str(), O_RDONLY);
    char buffer[4096];
    ssize_t n = read(fd, buffer, sizeof buffer);
    close(fd);
    EXPECT_EQ(std::string(buffer, n > 0 ? n : 0), beyond.old_bytes) << name;
  }
  close(folder);
  report("paths of 4,095 bytes and longer", 1, t.files + 2, t.damaged);
}

// 100,000 entries in one folder (10,000 without INIREFRESH_HEAVY_TESTS),
// one in a hundred with an old value.
TEST_F(Faults, ManyEntriesInOneFolder) {
  const int count = heavy_tests() ? 100000 : 10000;
  mkdir(path("many").c_str(), 0755);
  const tree_file plain = ini_file("", 60, "\r\n", -1);
  const tree_file old = ini_file("", 60, "\r\n", 7);
  file_tree layout;
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "many/e%06d.ini", i);
    const tree_file& f = i % 100 == 0 ? old : plain;
    layout.push_back({name, f.old_bytes, f.new_bytes});
  }
  lay_tree(mods_, layout);
  std::vector<std::string> lines = run_to_end();
  ASSERT_EQ(lines.size(), static_cast<size_t>(count));
  size_t updated = 0;
  for (const std::string& line : lines) updated += line.find("已更新: ") == 0;
  EXPECT_EQ(updated, static_cast<size_t>(count / 100));
  EXPECT_EQ(expect_lines_match_files(lines, mods_, layout), lines.size());
  tally t = check_tree(mods_, layout);
  EXPECT_EQ(t.damaged, 0u) << t.problems.substr(0, 2000);
  EXPECT_EQ(t.rewritten, static_cast<size_t>(count / 100));
  EXPECT_EQ(t.leftovers, 0u);
  report(std::to_string(count) + " entries in one folder", 1, t.files,
         t.damaged);
}

// A small file system fills up part way through a run: at every level of
// free space from none to enough, each file is either rewritten or reported
// and left as it was, and no temporary file stays; then with no free inode.
TEST_F(Faults, DiskFillsDuringRun) {
  mkdir(path("disk").c_str(), 0755);
  if (!try_mount({"mount", "-t", "tmpfs", "-o", "size=2m,nr_inodes=64", "tmpfs",
                  path("disk")},
                 path("disk")))
    GTEST_SKIP() << "cannot mount a small tmpfs here";
  file_tree layout;
  for (int i = 0; i < 8; ++i)
    layout.push_back(ini_file("disk/f" + std::to_string(i) + ".ini",
                              (8 << 10) << (i % 5), i % 2 ? "\n" : "\r\n", i));
  lay_tree(mods_, layout);
  std::string ballast = path("disk/ballast");
  const int levels = 40;
  size_t checked = 0, damaged = 0, rewritten = 0, failed = 0;
  for (int level = 0; level <= levels + 1; ++level) {
    lay_tree(mods_, layout);
    int fd = open(ballast.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> empties;
    if (level <= levels) {
      // Leave `level` steps of 24 KiB free.
      struct statvfs vfs;
      statvfs(path("disk").c_str(), &vfs);
      long long room = static_cast<long long>(vfs.f_bavail * vfs.f_frsize) -
                       level * (24LL << 10);
      std::string chunk(4096, '\0');
      while (room > 0 && write(fd, chunk.data(), chunk.size()) > 0)
        room -= 4096;
    } else {
      // No inode left: not even an empty file can be made.
      for (int i = 0;; ++i) {
        std::string e = path("disk/empty" + std::to_string(i));
        int e_fd = open(e.c_str(), O_WRONLY | O_CREAT, 0644);
        if (e_fd < 0) break;
        close(e_fd);
        empties.push_back(e);
      }
    }
    close(fd);
    std::vector<std::string> lines = run_to_end();
    EXPECT_EQ(lines.size(), layout.size());
    for (const std::string& line : lines) {
      bool ok = line.find("已更新: ") == 0;
      failed += !ok;
      EXPECT_TRUE(ok || line.find("处理失败 [") == 0) << line;
    }
    unlink(ballast.c_str());
    for (const std::string& e : empties) unlink(e.c_str());
    EXPECT_EQ(expect_lines_match_files(lines, mods_, layout), lines.size());
    tally t = check_tree(mods_, layout);
    EXPECT_EQ(t.damaged, 0u) << t.problems;
    EXPECT_EQ(t.leftovers, 0u) << "level " << level;
    checked += t.files;
    damaged += t.damaged;
    rewritten += t.rewritten;
  }
  EXPECT_GT(rewritten, 0u);
  EXPECT_GT(failed, 0u);
  report("disk full part way through a run", levels + 2, checked, damaged,
         std::to_string(rewritten) + " rewritten, " + std::to_string(failed) +
             " reported as failed");
}

// Files that hold no old value: sparse, so they read as zeros, which are
// well-formed UTF-8. One of 64 MiB and 4 KiB, and one of exactly 64 MiB
// (whose last range is read to its very end, and once more), are left as
// they were; one of 2 GiB
// and 4 KiB (64 MiB and 4 KiB without INIREFRESH_HEAVY_TESTS) ends in a byte
// that is not UTF-8, and the failure names that very byte, past any 32-bit
// offset: the whole file was read. Memory stays small.
TEST_F(Faults, HugeFilesInBoundedMemory) {
  const long long size = (heavy_tests() ? 2048LL << 20 : 64LL << 20) + 4096;
  const long long plain_size = (64LL << 20) + 4096;
  const long long whole_size = 64LL << 20;
  for (const char* name : {"zeros.ini", "zeros-bad.ini", "zeros-whole.ini"}) {
    bool bad = std::string(name) == "zeros-bad.ini";
    long long n = bad                                ? size
                  : std::string(name) == "zeros.ini" ? plain_size
                                                     : whole_size;
    int fd = open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, n), 0);
    ASSERT_EQ(pwrite(fd, bad ? "\xFF" : "\n", 1, n - 1), 1);
    close(fd);
  }
  struct stat before;
  stat(path("zeros.ini").c_str(), &before);
  long peak_kib = 0;
  run_result r = run_measuring_memory(exe_, root_, &peak_kib);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  std::vector<std::string> lines = file_lines(r.out);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines,
            (std::vector<std::string>{"处理失败 [" + path("zeros-bad.ini") +
                                          "]: 不是有效的 UTF-8 文本（第 " +
                                          std::to_string(size) + " 字节 0xFF）",
                                      "无更改: " + path("zeros-whole.ini"),
                                      "无更改: " + path("zeros.ini")}));
  struct stat after;
  stat(path("zeros.ini").c_str(), &after);
  EXPECT_EQ(after.st_size, plain_size);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  // A piece of 1 MiB is held at a time; the sanitizers' own memory comes on
  // top in that build.
  EXPECT_GT(peak_kib, 0);
  EXPECT_LT(peak_kib, (ADDRESS_SANITIZER ? 256 : 32) << 10);
  report("huge files (" + std::to_string(size >> 20) + " MiB, no match)", 1, 3,
         0, "peak memory " + std::to_string(peak_kib >> 10) + " MiB");
}

// A file that another program appends to while the update reads it. Without
// an old value it is left to the other program; with one, the file ends as
// the rules make a state that it had: its start, as far as it was read,
// rewritten.
TEST_F(Faults, FileGrowingWhileRead) {
  watched_ = false;  // another program changes the tree all along
  const std::string head_old = "mesh = 9d7d1fea\n",
                    head_new = "mesh = ac370983\n";
  std::string filler;
  while (filler.size() < (4 << 20)) filler += "; 已有的行 0123\n";
  std::string chunk;
  while (chunk.size() < (64 << 10)) chunk += "k = appended line\n";
  const size_t chunks = 256;  // 16 MiB in all
  size_t checked = 0, damaged = 0, lost_total = 0;
  const int runs = 6;
  int overlapped = 0;  // runs during which the file grew
  for (int run = 0; run < runs; ++run) {
    bool with_old = run % 2 == 0;
    std::string start = (with_old ? head_old : "plain\n") + filler;
    write_bytes(path("grow.ini"), start);
    shared_counter written;
    child_guard writer(fork_helper());
    if (writer.pid == 0) {
      int fd = open(path("grow.ini").c_str(), O_WRONLY | O_APPEND);
      for (size_t i = 0; i < chunks; ++i) {
        if (write(fd, chunk.data(), chunk.size()) < 0) _exit(1);
        written.add();
        sleep_for(0.002);  // growing for about half a second
      }
      _exit(0);
    }
    sleep_for(0.01 + 0.04 * run);
    for (int wait = 0; wait < 500 && written.get() == 0; ++wait)
      sleep_for(0.01);
    long before = written.get();
    std::vector<std::string> lines = run_to_end();
    long after = written.get();
    // The file was growing when the program started.
    EXPECT_GT(before, 0) << "run " << run;
    EXPECT_LT(before, static_cast<long>(chunks)) << "run " << run;
    overlapped += after > before;
    EXPECT_EQ(writer.wait(), 0);
    ASSERT_EQ(lines.size(), 1u);
    std::string bytes = read_bytes(path("grow.ini"));
    std::string all = start;
    for (size_t i = 0; i < chunks; ++i) all += chunk;
    ++checked;
    bool ok;
    if (with_old && lines[0] == "已更新: " + path("grow.ini")) {
      // Read after the growth: the whole file rewritten. (What is appended
      // between the last check and the rename goes to the replaced file.)
      ok = bytes.size() >= start.size() && bytes.size() <= all.size() &&
           bytes.compare(0, head_new.size(), head_new) == 0 &&
           bytes.compare(head_new.size(), std::string::npos, all,
                         head_new.size(), bytes.size() - head_new.size()) == 0;
      lost_total += all.size() - bytes.size();
    } else {
      // Grown after it was opened: read no further than its size then and
      // left to the other program, whole (one without an old value may also
      // have been read whole between two appends).
      const std::string changed = "处理失败 [" + path("grow.ini") +
                                  "]: 文件在读取之后被改动或被另一个文件取代，"
                                  "没有写入（" +
                                  path("grow.ini") + "）";
      if (with_old || lines[0] != "无更改: " + path("grow.ini")) {
        EXPECT_EQ(lines[0], changed);
      }
      ok = bytes == all;
    }
    EXPECT_TRUE(ok) << "run " << run << ": " << bytes.size() << " bytes";
    damaged += !ok;
  }
  // A run without an old value is short: it may fall between two appends.
  EXPECT_GE(overlapped, runs / 2);
  report("file growing while read", runs, checked, damaged,
         std::to_string(lost_total >> 10) +
             " KiB appended after the rewrite went to the replaced file; " +
             std::to_string(overlapped) + " runs raced");
}

TEST_F(Faults, FileKeptOpenByAnotherProgramIsNotReplacedUnderIt) {
  // A logger that keeps appending to a file, or a program that holds it
  // open to read: a file replaced under it would take all it writes
  // afterwards with the old, unlinked file, and one written in place (it has
  // a second name) would mix its bytes with the new ones. The rewrite waits
  // for it a while (about 1.3 s), then leaves the file to it, with a line
  // that says so; a file that nobody holds is rewritten as ever. (The other
  // program writes all along: the test holds the bytes against what it
  // wrote.)
  watched_ = false;
  const std::string old_text = "[Model]\nid = 9d7d1fea\n";
  const std::string held_line =
      "处理失败 [" + path("held.ini") +
      "]: 无法替换文件，另一个程序正在使用它：Resource temporarily "
      "unavailable（" +
      path("held.ini") + "）";
  const struct {
    int flags;
    bool second_name;
  } cases[] = {{O_WRONLY | O_APPEND, false},
               {O_RDONLY, false},
               {O_WRONLY | O_APPEND, true}};
  for (const auto& c : cases) {
    const int flags = c.flags;
    SCOPED_TRACE(
        std::string(flags == O_RDONLY ? "held to read" : "appended to") +
        (c.second_name ? ", with a second name" : ""));
    unlink(path("held.txt").c_str());
    unlink(path("held.ini").c_str());
    file("held.ini", old_text);
    if (c.second_name) {
      ASSERT_EQ(link(path("held.ini").c_str(), path("held.txt").c_str()), 0);
    }
    file("free.ini", old_text);
    std::string stop = root_ + "/stop";
    unlink(stop.c_str());
    shared_counter written;
    child_guard holder(fork_helper());
    if (holder.pid == 0) {
      int fd = open(path("held.ini").c_str(), flags | O_CLOEXEC);
      if (fd < 0) _exit(1);
      written.add();  // open
      while (access(stop.c_str(), F_OK) != 0) {
        if (flags != O_RDONLY) {
          if (write(fd, "k = v\n", 6) != 6) _exit(1);
          written.add();
        }
        sleep_for(0.005);
      }
      if (flags != O_RDONLY && write(fd, "k = last\n", 9) != 9) _exit(1);
      _exit(close(fd) == 0 ? 0 : 1);
    }
    for (int wait = 0; wait < 1000 && written.get() == 0; ++wait)
      sleep_for(0.01);
    std::vector<std::string> lines = run_to_end();
    write_bytes(stop, "");
    EXPECT_EQ(holder.wait(), 0);
    std::sort(lines.begin(), lines.end());
    // A logger's line that came after the file was read is a change, told
    // as such before its hold is: the file is left to it either way.
    std::vector<std::string> changed = {held_line,
                                        "已更新: " + path("free.ini")};
    changed[0] = "处理失败 [" + path("held.ini") +
                 "]: " + "文件在读取之后被改动或被另一个文件取代，没有写入（" +
                 path("held.ini") + "）";
    std::sort(changed.begin(), changed.end());
    if (flags == O_RDONLY || lines != changed) {
      EXPECT_EQ(lines, std::vector<std::string>(
                           {held_line, "已更新: " + path("free.ini")}));
    }
    std::string expected = old_text;
    if (flags != O_RDONLY) {
      for (long i = 1; i < written.get(); ++i) expected += "k = v\n";
      expected += "k = last\n";
    }
    EXPECT_SAME_BYTES(bytes("held.ini"), expected);
  }
}

}  // namespace
