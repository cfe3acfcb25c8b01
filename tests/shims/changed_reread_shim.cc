// Loaded into the program by a test: when a part of a regular file is read a
// second time, its byte at offset 1000 comes back as 0xFF, as if another
// program had changed the file between the two reads. Once it has changed a
// read it makes the file named by SHIM_MARK, so that the test knows it took
// effect.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shim_util.h"

namespace {

const off_t CHANGED_OFFSET = 1000;
const int MAX_FD = 4096;
off_t read_up_to[MAX_FD];  // how far each open file has been read

// `n` bytes were read into `buffer` from offset `at` of `fd`.
void after_read(int fd, void* buffer, off_t at, ssize_t n) {
  struct stat st;
  if (n <= 0 || fd < 0 || fd >= MAX_FD || fstat(fd, &st) != 0 ||
      !S_ISREG(st.st_mode))
    return;
  if (at < read_up_to[fd] && at <= CHANGED_OFFSET && CHANGED_OFFSET < at + n) {
    static_cast<char*>(buffer)[CHANGED_OFFSET - at] = '\xFF';
    mark();
  }
  if (at + n > read_up_to[fd]) read_up_to[fd] = at + n;
}

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t size) {
  static auto real_read = real<ssize_t (*)(int, void*, size_t)>("read");
  off_t at = lseek(fd, 0, SEEK_CUR);
  ssize_t n = real_read(fd, buffer, size);
  if (at >= 0) after_read(fd, buffer, at, n);
  return n;
}

extern "C" ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
  static auto real_pread =
      real<ssize_t (*)(int, void*, size_t, off_t)>("pread");
  ssize_t n = real_pread(fd, buffer, size, offset);
  after_read(fd, buffer, offset, n);
  return n;
}

extern "C" ssize_t pread64(int fd, void* buffer, size_t size, off_t offset) {
  static auto real_pread64 =
      real<ssize_t (*)(int, void*, size_t, off_t)>("pread64");
  ssize_t n = real_pread64(fd, buffer, size, offset);
  after_read(fd, buffer, offset, n);
  return n;
}

extern "C" int close(int fd) {
  static auto real_close = real<int (*)(int)>("close");
  if (fd >= 0 && fd < MAX_FD) read_up_to[fd] = 0;
  return real_close(fd);
}
