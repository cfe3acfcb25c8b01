/*
 * Gives the tests scratch folders, file trees, child processes, timing and a fixture with its own
 * copy of the program. run_program is the base: it starts a command, collects both output streams
 * and returns them with the exit status, and remove_tree, SetUp and try_mount go through it. SetUp
 * must come before file_lines, which compares against the folder set there, and TearDown undoes
 * the mounts that try_mount recorded.
 */
#include "test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

std::string make_temp_folder() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") +
                        "/inirefresh-test-XXXXXX";
  if (!mkdtemp(&pattern[0])) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

void remove_tree(const std::string& path) {
  // chmod first: the tests leave folders without read or write permission.
  run_program({"chmod", "-R", "u+rwx", path}, "/");
  run_program({"rm", "-rf", path}, "/");
}

pid_t fork_helper() {
  pid_t parent = getpid();
  // A child's peak memory, as the system counts it, begins with all that
  // the test program holds when it forks: what earlier tests of the same
  // process freed is given back first.
  malloc_trim(0);
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before prctl took effect sends no signal, so the changed parent id is the
    // only sign of it.
    if (getppid() != parent) _exit(1);  // the test ended meanwhile
  }
  if (pid < 0) throw std::runtime_error("fork failed");
  return pid;
}

void child_guard::stop() {
  // kill with 0 or -1 would reach a whole set of processes, not one child; the reset to -1 below
  // makes a second stop do nothing.
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

int child_guard::wait() {
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  pid = -1;
  return status;
}

void write_bytes(const std::string& path, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  bool ok = write(fd, bytes.data(), bytes.size()) ==
            static_cast<ssize_t>(bytes.size());
  close(fd);
  if (!ok) throw std::runtime_error("cannot write " + path);
}

std::string read_bytes(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A marker instead of an exception tells a file that cannot be opened from an empty one, and
  // lets lay_tree compare without checking first.
  if (fd < 0) return "<missing>";
  std::string bytes;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) bytes.append(buf, n);
  close(fd);
  return bytes;
}

std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return names;
  while (const struct dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

void lay_tree(const std::string& root, const file_tree& tree) {
  for (const tree_file& f : tree) {
    std::string path = root + "/" + f.rel;
    if (read_bytes(path) == f.old_bytes) continue;
    // For "a/b/c.ini" this makes root/a, then root/a/b. mkdir fails without effect on a folder
    // already there, and root itself must exist.
    for (size_t slash = f.rel.find('/'); slash != std::string::npos;
         slash = f.rel.find('/', slash + 1))
      mkdir((root + "/" + f.rel.substr(0, slash)).c_str(), 0755);
    // Unlinking first makes a new file, so other hard links to the old one, or a symlink's target,
    // keep their bytes.
    unlink(path.c_str());
    write_bytes(path, f.old_bytes);
  }
}

namespace {

void drain(int fd, std::string* into) {
  char buf[65536];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n > 0) into->append(buf, n);
}

}  // namespace

run_result run_program(const std::vector<std::string>& argv,
                       const std::string& cwd, int timeout_seconds) {
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0)
    throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid == 0) {
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(err_pipe[0]);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  // The parent's write ends must go, or read would never report the end of the output, even after
  // the child exits.
  close(out_pipe[1]);
  close(err_pipe[1]);
  run_result result = {-1, "", ""};
  struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  time_t deadline = time(nullptr) + timeout_seconds;
  int open_pipes = 2;
  while (open_pipes > 0) {
    if (time(nullptr) > deadline) {
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, 1000) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      std::string* into = i == 0 ? &result.out : &result.err;
      size_t before = into->size();
      drain(fds[i].fd, into);
      // Nothing added means the end of the output or a read error. The fd becomes -1, which poll
      // skips, and the loop ends once both pipes are done.
      if (into->size() == before) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal, such as the SIGKILL at the deadline, keeps the -1.
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  return result;
}

const std::vector<std::string> AS_NOBODY = {
    "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};

std::string program_under_test() {
  const char* program = getenv("INIREFRESH_TEST_PROGRAM");
  return program && *program ? program : INIREFRESH_EXE;
}

bool lists_with_readdir() {
  const std::string program = program_under_test();
  const std::string name = "/inirefresh_readdir";
  // The slash in name demands the whole file name, and the size test keeps the subtraction from
  // wrapping.
  return program.size() >= name.size() &&
         program.compare(program.size() - name.size(), name.size(), name) == 0;
}

void mods_folder_test::SetUp() {
  root_ = scratch_.path;
  mods_ = root_ + "/mods";
  mkdir(mods_.c_str(), 0755);
  exe_ = mods_ + "/inirefresh";
  run_program({"cp", program_under_test(), exe_}, "/");
}

void mods_folder_test::TearDown() {
  // The last mount goes first, since it may lie inside an earlier one; MNT_DETACH works on a busy
  // one too.
  for (auto m = mounts_.rbegin(); m != mounts_.rend(); ++m)
    umount2(m->c_str(), MNT_DETACH);
  mounts_.clear();
}

bool mods_folder_test::try_mount(const std::vector<std::string>& argv,
                                 const std::string& target) {
  run_result r = run_program(argv, "/");
  if (r.exit_status != 0) return false;
  mounts_.push_back(target);
  return true;
}

std::vector<std::string> mods_folder_test::file_lines(const std::string& out) {
  std::vector<std::string> lines = split_lines(out);
  EXPECT_FALSE(out.empty() || out.back() != '\n') << out.substr(0, 2000);
  EXPECT_GE(lines.size(), 3u) << out.substr(0, 2000);
  // EXPECT checks don't stop the function, so this return guards the indexing below. Five lines,
  // for example, are the head, two file lines, an empty line and the summary for 2.
  if (lines.size() < 3) return {};
  EXPECT_EQ(lines[0], "搜索目录: " + mods_);
  EXPECT_EQ(lines[lines.size() - 2], "");
  EXPECT_EQ(lines.back(), summary_line(lines.size() - 3));
  return {lines.begin() + 1, lines.end() - 2};
}

void sleep_for(double seconds) {
  struct timespec t;
  t.tv_sec = static_cast<time_t>(seconds);
  t.tv_nsec =
      static_cast<long>((seconds - static_cast<double>(t.tv_sec)) * 1e9);
  // nanosleep writes the time left into t, so after a signal the loop waits only for the rest.
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

struct timespec now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

double seconds_since(const struct timespec& start) {
  struct timespec end = now();
  // The nanosecond part may be negative: from 1.9 s to 3.1 s gives 2 - 0.8 = 1.2.
  return static_cast<double>(end.tv_sec - start.tv_sec) +
         static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
}
