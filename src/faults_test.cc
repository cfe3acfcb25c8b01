// Faults injected end to end: the built program runs on real folder trees
// while it is killed, while the tree changes under it, without permissions,
// on hostile names, on a full disk and on huge or growing files. Afterwards
// every file is compared with its old bytes and with the bytes the rules make
// of them: each must hold exactly one of the two.
//
// Each test prints a line "[  FAULTS  ] ..." with what it tried and found.
// The heaviest cases (2 GiB files, 100,000 entries) run when the environment
// variable INIREFRESH_HEAVY_TESTS is set, as scripts/test.sh does.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "rules.h"
#include "test_util.h"

namespace {

// A file's bytes before the run, and after a run that rewrote it (the same
// bytes when no rule matches).
struct expected_file {
  std::string old_bytes, new_bytes;
};
// Files by their path relative to the mods folder.
typedef std::map<std::string, expected_file> tree_spec;

// An INI text of at least `size` bytes with `eol` line breaks. With `rule`
// from 0 to 8 it holds that rule's old value near its start and near its end;
// rewritten, it has the new values and LF line breaks.
expected_file ini_file(size_t size, const std::string& eol, int rule,
                       bool bom = false) {
  expected_file f;
  auto line = [&](const std::string& old_line, const std::string& new_line) {
    f.old_bytes += old_line + eol;
    f.new_bytes += new_line + "\n";
  };
  if (bom) line("\xEF\xBB\xBF; 角色", "\xEF\xBB\xBF; 角色");
  line("[TextureOverrideBody]", "[TextureOverrideBody]");
  std::string old_value = rule < 0 ? "12345678" : REPLACEMENT_RULES[rule].old_str;
  std::string new_value = rule < 0 ? "12345678" : REPLACEMENT_RULES[rule].new_str;
  line("hash = " + old_value, "hash = " + new_value);
  while (f.old_bytes.size() < size)
    line("; 填充 filler line 0123 =", "; 填充 filler line 0123 =");
  line("ib = " + old_value, "ib = " + new_value);
  if (rule < 0) f.new_bytes = f.old_bytes;
  return f;
}

bool has_ini_ending(const std::string& name) {
  size_t n = name.size();
  return n >= 4 && name[n - 4] == '.' && (name[n - 3] | 0x20) == 'i' &&
         (name[n - 2] | 0x20) == 'n' && (name[n - 1] | 0x20) == 'i';
}

bool is_temporary_name(const std::string& name) {
  return name.compare(0, 12, ".inirefresh-") == 0 && name.size() > 16 &&
         name.compare(name.size() - 4, 4, ".tmp") == 0;
}

// Creates the folders on the way to `rel` below `root`.
void make_parents(const std::string& root, const std::string& rel) {
  for (size_t slash = rel.find('/'); slash != std::string::npos;
       slash = rel.find('/', slash + 1))
    mkdir((root + "/" + rel.substr(0, slash)).c_str(), 0755);
}

void write_tree(const std::string& root, const tree_spec& spec) {
  for (const auto& f : spec) {
    make_parents(root, f.first);
    write_bytes(root + "/" + f.first, f.second.old_bytes);
  }
}

// Puts back the old bytes of every file that does not hold them.
void reset_tree(const std::string& root, const tree_spec& spec) {
  for (const auto& f : spec)
    if (read_bytes(root + "/" + f.first) != f.second.old_bytes)
      write_bytes(root + "/" + f.first, f.second.old_bytes);
}

// What a look at a tree after a run found.
struct tally {
  size_t files = 0;      // files of the spec compared
  size_t rewritten = 0;  // of them, holding the new bytes (and not the old)
  size_t damaged = 0;    // lost, holding other bytes, or a stray ".ini" file
  size_t leftovers = 0;  // temporary files of the program
  std::string problems;
};

void look_at(const std::string& root, const std::string& rel,
             const tree_spec& spec, std::set<std::string>* seen, tally* t,
             bool remove_leftovers) {
  std::string folder = rel.empty() ? root : root + "/" + rel;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  std::vector<std::string> names;
  while (struct dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  for (const std::string& name : names) {
    std::string r = rel.empty() ? name : rel + "/" + name;
    std::string path = root + "/" + r;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      look_at(root, r, spec, seen, t, remove_leftovers);
      continue;
    }
    auto f = spec.find(r);
    if (f != spec.end() && S_ISREG(st.st_mode)) {
      seen->insert(r);
      ++t->files;
      std::string bytes = read_bytes(path);
      if (bytes == f->second.new_bytes && bytes != f->second.old_bytes) {
        ++t->rewritten;
      } else if (bytes != f->second.old_bytes) {
        ++t->damaged;
        t->problems += "damaged: " + r + "\n";
      }
    } else if (is_temporary_name(name)) {
      ++t->leftovers;
      if (remove_leftovers) unlink(path.c_str());
    } else if (has_ini_ending(name) && S_ISREG(st.st_mode)) {
      ++t->damaged;
      t->problems += "stray: " + r + "\n";
    }
  }
}

tally check_tree(const std::string& root, const tree_spec& spec,
                 bool remove_leftovers = true) {
  tally t;
  std::set<std::string> seen;
  look_at(root, "", spec, &seen, &t, remove_leftovers);
  for (const auto& f : spec) {
    if (seen.count(f.first)) continue;
    ++t.damaged;
    t.problems += "lost: " + f.first + "\n";
  }
  return t;
}

void report(const std::string& fault, size_t runs, size_t files,
            size_t damaged, const std::string& more = "") {
  std::printf("[  FAULTS  ] %s: %zu runs or inputs, %zu files checked, %zu "
              "lost or damaged%s%s\n",
              fault.c_str(), runs, files, damaged, more.empty() ? "" : "; ",
              more.c_str());
  std::fflush(stdout);
}

[[maybe_unused]] bool heavy_tests() {
  const char* v = getenv("INIREFRESH_HEAVY_TESTS");
  return v && *v && std::string(v) != "0";
}

double seconds_since(const struct timespec& start) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - start.tv_sec) +
         static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

struct timespec now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

class Faults : public testing::Test {
 protected:
  void SetUp() override {
    root_ = make_temp_folder();
    mods_ = root_ + "/mods";
    mkdir(mods_.c_str(), 0755);
    exe_ = mods_ + "/inirefresh";
    run_program({"cp", INIREFRESH_EXE, exe_}, "/");
  }
  void TearDown() override {
    for (auto m = mounts_.rbegin(); m != mounts_.rend(); ++m)
      umount2(m->c_str(), MNT_DETACH);
    remove_tree(root_);
  }

  std::string path(const std::string& rel) { return mods_ + "/" + rel; }

  // Runs the program to its end; it must end normally and print nothing on
  // standard error. Returns the file lines.
  std::vector<std::string> run_to_end(run_result* result = nullptr,
                                      const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> argv = prefix;
    argv.push_back(exe_);
    run_result r = run_program(argv, root_, 600);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err.substr(0, 3000), "");
    if (result) *result = r;
    return file_lines(r.out);
  }

  // The file lines of an output, checked to sit between the search line and
  // the summary, whose two counts must equal their number.
  std::vector<std::string> file_lines(const std::string& out) {
    std::vector<std::string> lines = split_lines(out);
    EXPECT_GE(lines.size(), 3u) << out.substr(0, 2000);
    if (lines.size() < 3) return {};
    EXPECT_EQ(lines[0], "搜索目录: " + mods_);
    EXPECT_EQ(lines[lines.size() - 2], "");
    std::string n = std::to_string(lines.size() - 3);
    EXPECT_EQ(lines.back(),
              "搜索完成！找到 " + n + " 个INI文件，处理了 " + n + " 个文件");
    return std::vector<std::string>(lines.begin() + 1, lines.end() - 2);
  }

  bool try_mount(const std::vector<std::string>& argv,
                 const std::string& target) {
    run_result r = run_program(argv, "/");
    if (r.exit_status != 0) return false;
    mounts_.push_back(target);
    return true;
  }

  std::string root_, mods_, exe_;
  std::vector<std::string> mounts_;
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

void sleep_for(double seconds) {
  struct timespec t;
  t.tv_sec = static_cast<time_t>(seconds);
  t.tv_nsec = static_cast<long>((seconds - static_cast<double>(t.tv_sec)) * 1e9);
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

TEST_F(Faults, SanitizedBuildRunsItsOwnProgram) {
  // The end-to-end tests run the program of the same build: in the
  // sanitized build, a sanitized program.
  std::string program = read_bytes(INIREFRESH_EXE);
  EXPECT_EQ(program.find("__asan_init") != std::string::npos,
            ADDRESS_SANITIZER);
}

// SIGKILL at moments spread over a whole run on a tree where most files
// change, some of them large enough that the kill often lands inside their
// rewrite. Every file must hold its old or its new bytes; temporary files
// left by the killed run are counted.
TEST_F(Faults, KilledAtManyMoments) {
  tree_spec spec;
  const char* eols[] = {"\r\n", "\n", "\r"};
  for (int folder = 0; folder < 6; ++folder) {
    for (int i = 0; i < 40; ++i) {
      int n = folder * 40 + i;
      size_t size = n % 10 == 0 ? 1 << 20 : n % 10 == 1 ? 128 << 10 : 1500;
      int rule = n % 5 == 4 ? -1 : n % 9;
      spec["folder" + std::to_string(folder) + "/m" + std::to_string(i) +
           ".ini"] = ini_file(size, eols[n % 3], rule, n % 7 == 0);
    }
  }
  write_tree(mods_, spec);

  // One whole run tells how long a run takes.
  struct timespec start = now();
  std::vector<std::string> lines = run_to_end();
  double whole = seconds_since(start);
  EXPECT_EQ(lines.size(), spec.size());
  tally first = check_tree(mods_, spec);
  EXPECT_EQ(first.damaged, 0u) << first.problems;
  EXPECT_EQ(first.rewritten, 192u);
  EXPECT_EQ(first.leftovers, 0u);

  const int kills = 100;
  size_t checked = first.files, damaged = first.damaged, leftovers = 0;
  size_t ended_before_kill = 0, runs_with_leftover = 0;
  std::mt19937 rng(5);
  for (int k = 0; k < kills; ++k) {
    reset_tree(mods_, spec);
    double at = whole * (k + std::uniform_real_distribution<>(0, 1)(rng)) /
                kills;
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
    tally t = check_tree(mods_, spec);
    EXPECT_EQ(t.damaged, 0u) << "killed after " << at << " s\n" << t.problems;
    checked += t.files;
    damaged += t.damaged;
    leftovers += t.leftovers;
    runs_with_leftover += t.leftovers > 0;
  }
  report("SIGKILL during a run (" + std::to_string(spec.size()) +
             " files, whole run " + std::to_string(whole).substr(0, 5) + " s)",
         kills + 1, checked, damaged,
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
  if (DIR* dir = opendir(path.c_str())) {
    std::vector<std::string> names;
    while (struct dirent* e = readdir(dir)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    for (const std::string& name : names) remove_any(path + "/" + name);
  }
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
// folder race/sub moves away and back. Runs until killed.
[[noreturn]] void race(const std::string& folder,
                       const std::vector<std::string>& names,
                       const std::string& file_bytes, unsigned seed) {
  std::mt19937 rng(seed);
  for (;;) {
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
    sleep_for(0.00005 * (rng() % 10));
  }
}

// Files and folders vanish, appear and change type while the program lists
// and updates them. The files that nothing touches are all updated; every
// racing ".ini" file holds its old or new bytes; each run ends normally with
// one line for each file it counted.
TEST_F(Faults, TreeChangesDuringRun) {
  tree_spec stable;
  for (int i = 0; i < 30; ++i)
    stable["stable/s" + std::to_string(i) + ".ini"] =
        ini_file(200 + 500 * (i % 4), "\r\n", i % 9);
  expected_file racing = ini_file(3000, "\r\n", 2);
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) names.push_back("r" + std::to_string(i) + ".ini");
  names.push_back("sub/deep.ini");
  mkdir(path("race").c_str(), 0755);
  mkdir(path("race/sub").c_str(), 0755);
  write_tree(mods_, stable);

  pid_t racer = fork();
  if (racer == 0) race(path("race"), names, racing.old_bytes, 11);

  const int runs = 60;
  size_t checked = 0, damaged = 0, leftovers = 0, lines_seen = 0;
  std::map<std::string, size_t> outcomes;
  for (int run = 0; run < runs; ++run) {
    reset_tree(mods_, stable);
    kill(racer, SIGCONT);
    run_result r;
    std::vector<std::string> lines = run_to_end(&r);
    kill(racer, SIGSTOP);  // the tree holds still while it is checked
    waitpid(racer, nullptr, WUNTRACED);
    lines_seen += lines.size();
    for (const std::string& line : lines) {
      std::string kind = line.substr(0, line.find(' '));
      bool is_race = line.find(path("race/")) != std::string::npos;
      if (!is_race) {
        EXPECT_EQ(kind, "已更新:") << line;
        continue;
      }
      size_t reason = line.find("]: ");
      ++outcomes[reason == std::string::npos
                     ? kind
                     : line.substr(reason + 3,
                                   line.find("：", reason) - reason - 3)];
      EXPECT_TRUE(kind == "已更新:" || kind == "无更改:" ||
                  kind == "文件不存在:" || kind == "处理失败")
          << line;
    }
    // Every ".ini" file in race/, whatever it is now, is a racing file.
    tree_spec now = stable;
    std::vector<std::string> pending = {"race"};
    while (!pending.empty()) {
      std::string rel = pending.back();
      pending.pop_back();
      DIR* dir = opendir(path(rel).c_str());
      while (struct dirent* e = dir ? readdir(dir) : nullptr) {
        std::string name = e->d_name, r = rel + "/" + name;
        struct stat st;
        if (name == "." || name == ".." || lstat(path(r).c_str(), &st) != 0)
          continue;
        if (S_ISDIR(st.st_mode)) pending.push_back(r);
        if (S_ISREG(st.st_mode) && has_ini_ending(name))
          now[r] = {racing.old_bytes, racing.new_bytes};
      }
      if (dir) closedir(dir);
    }
    tally t = check_tree(mods_, now);
    EXPECT_EQ(t.damaged, 0u) << t.problems;
    EXPECT_GE(t.rewritten, stable.size());
    EXPECT_EQ(t.leftovers, 0u);
    checked += t.files;
    damaged += t.damaged;
    leftovers += t.leftovers;
  }
  kill(racer, SIGKILL);
  waitpid(racer, nullptr, 0);

  std::string seen;
  for (const auto& o : outcomes)
    seen += (seen.empty() ? "" : ", ") + o.first + " ×" + std::to_string(o.second);
  report("tree changes during the run", runs, checked, damaged,
         std::to_string(lines_seen) + " lines; racing files: " + seen + "; " +
             std::to_string(leftovers) + " temporary files left");
}

// A folder moved away and back while a file in it is rewritten: the file
// holds its old or new bytes wherever the folder is, and no temporary file
// stays behind in it.
TEST_F(Faults, FolderMovedDuringRewrite) {
  tree_spec spec = {{"moving/big.ini", ini_file(4 << 20, "\r\n", 0)}};
  write_tree(mods_, spec);
  std::string here = path("moving"), away = path("moved");
  pid_t mover = fork();
  if (mover == 0) {
    for (;;) {
      rename(here.c_str(), away.c_str());
      sleep_for(0.0005);
      rename(away.c_str(), here.c_str());
      sleep_for(0.0005);
    }
  }
  const int runs = 20;
  size_t checked = 0, damaged = 0, leftovers = 0, updated = 0;
  for (int run = 0; run < runs; ++run) {
    kill(mover, SIGCONT);
    std::vector<std::string> lines = run_to_end();
    kill(mover, SIGSTOP);
    waitpid(mover, nullptr, WUNTRACED);
    rename(away.c_str(), here.c_str());
    for (const std::string& line : lines) updated += line.find("已更新") == 0;
    tally t = check_tree(mods_, spec);
    EXPECT_EQ(t.damaged, 0u) << t.problems;
    EXPECT_EQ(t.leftovers, 0u);
    checked += t.files;
    damaged += t.damaged;
    leftovers += t.leftovers;
    reset_tree(mods_, spec);
  }
  kill(mover, SIGKILL);
  waitpid(mover, nullptr, 0);
  report("folder moved during a rewrite", runs, checked, damaged,
         std::to_string(updated) + " runs updated the file, " +
             std::to_string(leftovers) + " temporary files left");
}

}  // namespace
