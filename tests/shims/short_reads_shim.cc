// Loaded into the program by a test: every read returns at most a few bytes,
// as reads on some network and user-space file systems do; and every write
// to standard output takes a few bytes at most, as a pipe's write does when
// the program is stopped and continued during it (Ctrl+Z, then fg).
#include <dlfcn.h>
#include <unistd.h>

extern "C" ssize_t read(int fd, void* buffer, size_t size) {
  using read_function = ssize_t (*)(int, void*, size_t);
  static read_function real_read =
      reinterpret_cast<read_function>(dlsym(RTLD_NEXT, "read"));
  return real_read(fd, buffer, size < 5 ? size : 5);
}

extern "C" ssize_t write(int fd, const void* data, size_t size) {
  using write_function = ssize_t (*)(int, const void*, size_t);
  static write_function real_write =
      reinterpret_cast<write_function>(dlsym(RTLD_NEXT, "write"));
  return real_write(fd, data, fd == STDOUT_FILENO && size > 5 ? 5 : size);
}
