// Loaded into the program by a test: a file with two ".ini" names is opened
// through its second name while its rewrite moves the new file in. The
// walk's second opening of a ".ini" path for reading (on its thread, the
// main one: the readers ahead of it open files too) is made once the first
// rename has begun, which waits for it and then a moment more, so that the
// open comes while the rewrite holds the file (its lease): the open, which
// does not block, is then refused (where the system has no leases it ends
// at once, with the file that the rename then replaces). Waits end after
// 5 s at most. Makes the file named by SHIM_MARK once an open was made
// across a rename.
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "shim_util.h"

namespace {

std::mutex lock;
std::condition_variable changed;
int ini_opens = 0;
bool rename_begun = false;
int renames = 0;
const std::chrono::seconds LONGEST_WAIT(5);

// An open of a ".ini" path for reading, by the walk.
bool is_ini_read(const char* path, int flags) {
  size_t n = strlen(path);
  return (flags & O_ACCMODE) == O_RDONLY && !(flags & O_DIRECTORY) && n > 4 &&
         strcmp(path + n - 4, ".ini") == 0 && syscall(SYS_gettid) == getpid();
}

// Before a ".ini" path is opened for reading: true for the open to be made
// across the rename, once the rename has begun and before it ended.
bool before_ini_open() {
  std::unique_lock<std::mutex> hold(lock);
  if (++ini_opens != 2) return false;
  changed.notify_all();
  return changed.wait_for(hold, LONGEST_WAIT, [] { return rename_begun; }) &&
         renames == 0;
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  static auto real_open = real<int (*)(const char*, int, ...)>("open");
  va_list args;
  va_start(args, flags);
  mode_t mode = (flags & O_CREAT) ? va_arg(args, mode_t) : 0;
  va_end(args);
  bool across = is_ini_read(path, flags) && before_ini_open();
  int fd = real_open(path, flags, mode);
  if (across) mark();
  return fd;
}

extern "C" int open64(const char* path, int flags, ...) {
  static auto real_open64 = real<int (*)(const char*, int, ...)>("open64");
  va_list args;
  va_start(args, flags);
  mode_t mode = (flags & O_CREAT) ? va_arg(args, mode_t) : 0;
  va_end(args);
  bool across = is_ini_read(path, flags) && before_ini_open();
  int fd = real_open64(path, flags, mode);
  if (across) mark();
  return fd;
}

extern "C" int renameat(int from_dir, const char* from, int to_dir,
                        const char* to) {
  static auto real_renameat =
      real<int (*)(int, const char*, int, const char*)>("renameat");
  {
    std::unique_lock<std::mutex> hold(lock);
    rename_begun = true;
    changed.notify_all();
    changed.wait_for(hold, LONGEST_WAIT, [] { return ini_opens >= 2; });
  }
  // A moment for the open to reach the system.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  int result = real_renameat(from_dir, from, to_dir, to);
  std::lock_guard<std::mutex> hold(lock);
  ++renames;
  changed.notify_all();
  return result;
}
