// Loaded into the program by a test: names each call of one file's rewrite
// by its purpose, and at a chosen one lets another program interfere, or
// stops or kills the program there. Settings, in the environment:
//   SHIM_FILE  the file whose rewrite is watched, as the rewrite opens it
//              (its real path: a link's target)
//   SHIM_LOG   each purpose met is added to this file, one a line
//              ("write-in-place", "write-in-place:2" for its second call)
//   SHIM_AT    the moment: a purpose as logged; just before that call, or
//              for "after-rename" just after the rename
//   SHIM_DO    what happens then: "hand" makes the file SHIM_HAND and waits
//              (10 s at most) for SHIM_HAND.done, which the test makes once
//              it has done its part as another program, or, while the
//              rewrite holds a lease on the file, until that lease is being
//              broken: the other program's open then waits in the kernel
//              until the rewrite gives the lease up; "stop" brings SIGINT,
//              as Ctrl+C does; "kill" brings SIGKILL
//   SHIM_FAIL  purposes, separated by commas, whose call fails with EIO
//              instead (as a failing disk), to reach the roads of failures
//   SHIM_MARK  made when the moment came
// The purposes, in the order of the rewrite's roads: open-for-writing,
// fstat-for-writing, close-for-writing, open-folder, create-temporary,
// fstat-temporary, fchown-temporary, fchmod-temporary, write-temporary,
// fsync-temporary, close-temporary, open-for-lease (the file opened in its
// folder only to take the lease), lease (fcntl F_SETLEASE F_WRLCK on it),
// check-at-rename, rename, after-rename, unlink-temporary, close-folder;
// open-in-place, lease-in-place (the lease on the descriptor written in
// place), fstat-in-place, write-in-place, truncate-in-place, fsync-in-place,
// close-in-place; open-copy, write-copy, fsync-copy, close-copy. A call
// made again (the lease given up to another program's open and taken
// anew) is logged with its number: "open-for-lease:2", "lease:2".
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <map>
#include <mutex>
#include <string>

#include "shim_util.h"

namespace {

std::mutex lock;  // the log and the counts
std::map<std::string, int> met;

// The rewrite's thread, while it works on SHIM_FILE, and its descriptors.
thread_local bool mine = false;
thread_local int target_fd = -1, dir_fd = -1, temp_fd = -1, copy_fd = -1;
// The descriptor opened only to take the lease, and the one whose lease the
// rewrite holds (that one, or the file's own written in place).
thread_local int lease_fd = -1, leased_fd = -1;
thread_local int target_opens = 0;
thread_local bool target_written = false;

const char* setting(const char* name) {
  const char* v = getenv(name);
  return v && *v ? v : nullptr;
}

void pause_ms(int ms) {
  struct timespec t = {0, ms * 1000000L};
  nanosleep(&t, nullptr);
}

bool exists(const std::string& path) {
  struct stat st;
  static auto real_stat = real<int (*)(const char*, struct stat*)>("stat");
  return real_stat(path.c_str(), &st) == 0;
}

void make_file(const char* path) {
  static auto real_open = real<int (*)(const char*, int, ...)>("open");
  static auto real_close = real<int (*)(int)>("close");
  real_close(real_open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
}

// Another program's open waits for the lease that the watched rewrite holds:
// the kernel is breaking it, and the open ends only once it is given up.
bool lease_waited_for() {
  static auto real_fcntl = real<int (*)(int, int, ...)>("fcntl");
  return leased_fd >= 0 && real_fcntl(leased_fd, F_GETLEASE) != F_WRLCK;
}

// The moment has come: what SHIM_DO asks.
void interfere() {
  mark();
  const char* what = setting("SHIM_DO");
  if (!what) return;
  if (strcmp(what, "stop") == 0) kill(getpid(), SIGINT);
  if (strcmp(what, "kill") == 0) kill(getpid(), SIGKILL);
  const char* hand = setting("SHIM_HAND");
  if (strcmp(what, "hand") != 0 || !hand) return;
  make_file(hand);
  std::string done = std::string(hand) + ".done";
  for (int i = 0; i < 10000 && !exists(done) && !lease_waited_for(); ++i)
    pause_ms(1);
}

bool listed(const char* list, const std::string& purpose) {
  if (!list) return false;
  std::string all = std::string(",") + list + ",";
  return all.find("," + purpose + ",") != std::string::npos;
}

// A call of the watched rewrite, made next: logged, and the moment if it is
// the one. True, with errno set, when the call is to fail instead.
bool call(const char* purpose) {
  if (!mine) return false;
  std::string name = purpose;
  {
    std::lock_guard<std::mutex> hold(lock);
    int n = ++met[purpose];
    if (n > 1) name += ":" + std::to_string(n);
    if (const char* log = setting("SHIM_LOG")) {
      FILE* f = fopen(log, "ae");
      if (f) {
        fprintf(f, "%s\n", name.c_str());
        fclose(f);
      }
    }
  }
  const char* at = setting("SHIM_AT");
  if (at && name == at) interfere();
  if (listed(setting("SHIM_FAIL"), name)) {
    errno = EIO;
    return true;
  }
  return false;
}

bool is_watched(const char* path) {
  const char* file = setting("SHIM_FILE");
  return file && path && strcmp(path, file) == 0;
}

bool ends_with(const char* s, const char* tail) {
  size_t n = strlen(s), t = strlen(tail);
  return n >= t && strcmp(s + n - t, tail) == 0;
}

// Before an open of a path: its purpose, if the watched rewrite makes it.
bool before_open(const char* path, int flags) {
  if (mine && (flags & O_DIRECTORY)) return call("open-folder");
  if (mine && (flags & O_CREAT) && ends_with(path, ".inirefresh-original"))
    return call("open-copy");
  if (is_watched(path) && (flags & O_ACCMODE) == O_WRONLY &&
      !(flags & O_CREAT)) {
    mine = true;
    return call(target_opens == 0 ? "open-for-writing" : "open-in-place");
  }
  return false;
}

void after_open(const char* path, int flags, int fd) {
  if (!mine || fd < 0) return;
  if (flags & O_DIRECTORY) {
    dir_fd = fd;
  } else if (flags & O_CREAT) {
    if (ends_with(path, ".inirefresh-original")) copy_fd = fd;
  } else if (is_watched(path)) {
    target_fd = fd;
    ++target_opens;
  }
}

}  // namespace

// A new rewrite on this thread begins by resolving its path.
extern "C" char* realpath(const char* path, char* resolved) {
  static auto real_realpath =
      real<char* (*)(const char*, char*)>("realpath");
  char* r = real_realpath(path, resolved);
  mine = false;
  target_fd = dir_fd = temp_fd = copy_fd = lease_fd = leased_fd = -1;
  target_opens = 0;
  target_written = false;
  // The watched file is marked by its first open for writing.
  return r;
}

extern "C" int open(const char* path, int flags, ...) {
  static auto real_open = real<int (*)(const char*, int, ...)>("open");
  va_list args;
  va_start(args, flags);
  mode_t mode = (flags & O_CREAT) ? va_arg(args, mode_t) : 0;
  va_end(args);
  if (before_open(path, flags)) return -1;
  int fd = real_open(path, flags, mode);
  after_open(path, flags, fd);
  return fd;
}

extern "C" int open64(const char* path, int flags, ...) {
  static auto real_open64 = real<int (*)(const char*, int, ...)>("open64");
  va_list args;
  va_start(args, flags);
  mode_t mode = (flags & O_CREAT) ? va_arg(args, mode_t) : 0;
  va_end(args);
  if (before_open(path, flags)) return -1;
  int fd = real_open64(path, flags, mode);
  after_open(path, flags, fd);
  return fd;
}

extern "C" int openat(int dir, const char* path, int flags, ...) {
  static auto real_openat = real<int (*)(int, const char*, int, ...)>("openat");
  va_list args;
  va_start(args, flags);
  mode_t mode = (flags & O_CREAT) ? va_arg(args, mode_t) : 0;
  va_end(args);
  bool in_folder = mine && dir == dir_fd;
  bool temporary = in_folder && (flags & O_CREAT);
  bool for_lease = in_folder && !(flags & O_CREAT);
  if (temporary && call("create-temporary")) return -1;
  if (for_lease && call("open-for-lease")) return -1;
  int fd = real_openat(dir, path, flags, mode);
  if (temporary && fd >= 0) temp_fd = fd;
  if (for_lease && fd >= 0) lease_fd = fd;
  return fd;
}

namespace {

// fcntl and fcntl64: a write lease taken by the watched rewrite, on the
// descriptor opened for it or on the one written in place. The argument is
// passed on as glibc itself takes it, as a pointer.
template <typename F>
int fcntl_with(F real_fcntl, int fd, int cmd, void* arg) {
  bool take = mine && fd >= 0 && cmd == F_SETLEASE &&
              reinterpret_cast<long>(arg) == F_WRLCK &&
              (fd == lease_fd || fd == target_fd);
  if (take && call(fd == lease_fd ? "lease" : "lease-in-place")) return -1;
  int r = real_fcntl(fd, cmd, arg);
  if (take && r == 0) leased_fd = fd;
  return r;
}

}  // namespace

extern "C" int fcntl(int fd, int cmd, ...) {
  static auto real_fcntl = real<int (*)(int, int, ...)>("fcntl");
  va_list args;
  va_start(args, cmd);
  void* arg = va_arg(args, void*);
  va_end(args);
  return fcntl_with(real_fcntl, fd, cmd, arg);
}

extern "C" int fcntl64(int fd, int cmd, ...) {
  static auto real_fcntl64 = real<int (*)(int, int, ...)>("fcntl64");
  static auto real_fcntl = real<int (*)(int, int, ...)>("fcntl");
  va_list args;
  va_start(args, cmd);
  void* arg = va_arg(args, void*);
  va_end(args);
  return fcntl_with(real_fcntl64 ? real_fcntl64 : real_fcntl, fd, cmd, arg);
}

extern "C" int fstat(int fd, struct stat* st) {
  static auto real_fstat = real<int (*)(int, struct stat*)>("fstat");
  if (mine && fd == target_fd &&
      call(target_opens > 1 ? "fstat-in-place" : "fstat-for-writing"))
    return -1;
  if (mine && fd == temp_fd && call("fstat-temporary")) return -1;
  return real_fstat(fd, st);
}

extern "C" int fstatat(int dir, const char* path, struct stat* st, int flags) {
  static auto real_fstatat =
      real<int (*)(int, const char*, struct stat*, int)>("fstatat");
  if (mine && dir == dir_fd && call("check-at-rename")) return -1;
  return real_fstatat(dir, path, st, flags);
}

extern "C" int fchown(int fd, uid_t uid, gid_t gid) {
  static auto real_fchown = real<int (*)(int, uid_t, gid_t)>("fchown");
  if (mine && fd == temp_fd && call("fchown-temporary")) return -1;
  return real_fchown(fd, uid, gid);
}

extern "C" int fchmod(int fd, mode_t mode) {
  static auto real_fchmod = real<int (*)(int, mode_t)>("fchmod");
  if (mine && fd == temp_fd && call("fchmod-temporary")) return -1;
  return real_fchmod(fd, mode);
}

extern "C" ssize_t pwrite(int fd, const void* data, size_t size, off_t at) {
  static auto real_pwrite =
      real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  if (mine && fd == temp_fd && call("write-temporary")) return -1;
  if (mine && fd == copy_fd && call("write-copy")) return -1;
  if (mine && fd == target_fd) {
    target_written = true;
    if (call("write-in-place")) return -1;
  }
  return real_pwrite(fd, data, size, at);
}

extern "C" ssize_t pwrite64(int fd, const void* data, size_t size, off_t at) {
  return pwrite(fd, data, size, at);
}

extern "C" int ftruncate(int fd, off_t size) {
  static auto real_ftruncate = real<int (*)(int, off_t)>("ftruncate");
  if (mine && fd == target_fd && call("truncate-in-place")) return -1;
  return real_ftruncate(fd, size);
}

extern "C" int fsync(int fd) {
  static auto real_fsync = real<int (*)(int)>("fsync");
  if (mine && fd == temp_fd && call("fsync-temporary")) return -1;
  if (mine && fd == copy_fd && call("fsync-copy")) return -1;
  if (mine && fd == target_fd && call("fsync-in-place")) return -1;
  return real_fsync(fd);
}

extern "C" int close(int fd) {
  static auto real_close = real<int (*)(int)>("close");
  bool failed = false;
  if (mine && fd >= 0) {
    const char* purpose = fd == temp_fd    ? "close-temporary"
                          : fd == copy_fd  ? "close-copy"
                          : fd == dir_fd   ? "close-folder"
                          : fd == target_fd ? (target_written ? "close-in-place"
                                                              : "close-for-writing")
                                            : nullptr;
    if (purpose) {
      // The descriptor goes whatever the answer: its number may come again.
      if (fd == temp_fd) temp_fd = -1;
      if (fd == copy_fd) copy_fd = -1;
      if (fd == dir_fd) dir_fd = -1;
      if (fd == target_fd) target_fd = -1;
      failed = call(purpose);
    }
  }
  int r = real_close(fd), error = errno;
  // A lease goes with its descriptor: only now.
  if (mine && fd >= 0 && fd == leased_fd) leased_fd = -1;
  if (mine && fd >= 0 && fd == lease_fd) lease_fd = -1;
  if (failed) {
    errno = EIO;
    return -1;
  }
  errno = error;
  return r;
}

extern "C" int renameat(int from_dir, const char* from, int to_dir,
                        const char* to) {
  static auto real_renameat =
      real<int (*)(int, const char*, int, const char*)>("renameat");
  bool watched = mine && from_dir == dir_fd;
  if (watched && call("rename")) return -1;
  int r = real_renameat(from_dir, from, to_dir, to);
  if (watched && r == 0) {
    int error = errno;
    call("after-rename");
    errno = error;
  }
  return r;
}

extern "C" int unlinkat(int dir, const char* path, int flags) {
  static auto real_unlinkat =
      real<int (*)(int, const char*, int)>("unlinkat");
  if (mine && dir == dir_fd && call("unlink-temporary")) return -1;
  return real_unlinkat(dir, path, flags);
}
