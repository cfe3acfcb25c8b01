// Loaded into the program by a test: the SHIM_FAIL_AT-th allocation of
// memory (operator new) on a thread other than the main one, where the
// rewrites run, fails, once. SHIM_MARK is made when it did. At exit, the
// number of open descriptors is written to the file SHIM_DESCRIPTORS.
#include <dirent.h>
#include <stdio.h>
#include <sys/syscall.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "shim_util.h"

namespace {

std::atomic<long> counted(0);

bool fails_now() {
  static const long at = getenv("SHIM_FAIL_AT") ? atol(getenv("SHIM_FAIL_AT"))
                                                : 0;
  if (at <= 0 || syscall(SYS_gettid) == getpid()) return false;
  if (++counted != at) return false;
  mark();
  return true;
}

void* allocate(size_t size) {
  if (fails_now()) throw std::bad_alloc();
  void* p = malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

__attribute__((destructor)) void report() {
  const char* path = getenv("SHIM_DESCRIPTORS");
  if (!path) return;
  int open_now = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir)) ++open_now;
    closedir(dir);
  }
  if (FILE* f = fopen(path, "w")) {
    fprintf(f, "%d\n", open_now);
    fclose(f);
  }
}

}  // namespace

void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
