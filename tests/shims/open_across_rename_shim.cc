// Loaded into the program by a test: a file with two ".ini" names is opened
// through its second name just before its rewrite moves the new file in.
// From the second opening of a ".ini" path for reading on, the open returns
// only once the program has moved a new file into place (a rename) and
// printed that the file was updated (so that the rewrite is over); the first
// such rename waits for that opening. The file so opened is the one that the
// rename then replaces. Waits end after 5 s at most. Makes the file named by
// SHIM_MARK once an open was held across a rename.
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "shim_util.h"

namespace {

std::mutex lock;
std::condition_variable changed;
int ini_opens = 0;
int renames = 0;
bool updated_line_out = false;
const std::chrono::seconds LONGEST_WAIT(5);

bool is_ini_read(const char* path, int flags) {
  size_t n = strlen(path);
  return (flags & O_ACCMODE) == O_RDONLY && !(flags & O_DIRECTORY) && n > 4 &&
         strcmp(path + n - 4, ".ini") == 0;
}

// After a ".ini" path was opened for reading.
void after_ini_open() {
  std::unique_lock<std::mutex> hold(lock);
  int renames_before = renames;
  if (++ini_opens < 2) return;
  changed.notify_all();
  if (changed.wait_for(hold, LONGEST_WAIT,
                       [] { return renames > 0 && updated_line_out; }) &&
      renames_before == 0)
    mark();
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  static auto real_open = real<int (*)(const char*, int, ...)>("open");
  va_list args;
  va_start(args, flags);
  mode_t mode = (flags & O_CREAT) ? va_arg(args, mode_t) : 0;
  va_end(args);
  int fd = real_open(path, flags, mode);
  if (fd >= 0 && is_ini_read(path, flags)) after_ini_open();
  return fd;
}

extern "C" int open64(const char* path, int flags, ...) {
  static auto real_open64 = real<int (*)(const char*, int, ...)>("open64");
  va_list args;
  va_start(args, flags);
  mode_t mode = (flags & O_CREAT) ? va_arg(args, mode_t) : 0;
  va_end(args);
  int fd = real_open64(path, flags, mode);
  if (fd >= 0 && is_ini_read(path, flags)) after_ini_open();
  return fd;
}

extern "C" int renameat(int from_dir, const char* from, int to_dir,
                        const char* to) {
  static auto real_renameat =
      real<int (*)(int, const char*, int, const char*)>("renameat");
  {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait_for(hold, LONGEST_WAIT, [] { return ini_opens >= 2; });
  }
  int result = real_renameat(from_dir, from, to_dir, to);
  std::lock_guard<std::mutex> hold(lock);
  ++renames;
  changed.notify_all();
  return result;
}

extern "C" ssize_t write(int fd, const void* buffer, size_t size) {
  static auto real_write = real<ssize_t (*)(int, const void*, size_t)>("write");
  ssize_t n = real_write(fd, buffer, size);
  static const char UPDATED[] = "已更新";
  if (fd == 1 && n > 0 &&
      memmem(buffer, static_cast<size_t>(n), UPDATED, sizeof UPDATED - 1)) {
    std::lock_guard<std::mutex> hold(lock);
    updated_line_out = true;
    changed.notify_all();
  }
  return n;
}
