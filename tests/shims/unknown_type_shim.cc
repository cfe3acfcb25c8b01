// Loaded into the program by a test: every folder listing reports the type of
// its entries as unknown, as some file systems do. Once it has changed a
// listing it makes the file named by SHIM_MARK, so that the test knows it
// took effect.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "shim_util.h"

extern "C" ssize_t getdents64(int fd, void* buffer, size_t size) {
  static auto real_getdents64 =
      real<ssize_t (*)(int, void*, size_t)>("getdents64");
  ssize_t n = real_getdents64(fd, buffer, size);
  for (ssize_t at = 0; at < n;) {
    auto* e =
        reinterpret_cast<struct dirent64*>(static_cast<char*>(buffer) + at);
    e->d_type = DT_UNKNOWN;
    at += e->d_reclen;
  }
  if (n > 0) mark();
  return n;
}

extern "C" struct dirent* readdir(DIR* dir) {
  static auto real_readdir = real<struct dirent* (*)(DIR*)>("readdir");
  struct dirent* e = real_readdir(dir);
  if (e) {
    e->d_type = DT_UNKNOWN;
    mark();
  }
  return e;
}

extern "C" struct dirent64* readdir64(DIR* dir) {
  static auto real_readdir64 = real<struct dirent64* (*)(DIR*)>("readdir64");
  struct dirent64* e = real_readdir64(dir);
  if (e) {
    e->d_type = DT_UNKNOWN;
    mark();
  }
  return e;
}
