// Loaded into the program by a test: every read returns at most a few bytes,
// as reads on some network and user-space file systems do.
#include <dlfcn.h>
#include <unistd.h>

extern "C" ssize_t read(int fd, void* buffer, size_t size) {
  using read_function = ssize_t (*)(int, void*, size_t);
  static read_function real_read =
      reinterpret_cast<read_function>(dlsym(RTLD_NEXT, "read"));
  return real_read(fd, buffer, size < 5 ? size : 5);
}
