// What the test shims that are loaded into the program share.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

// Makes the file named by SHIM_MARK, once: the test then knows that the
// shim changed something.
inline void mark() {
  static bool marked = false;
  const char* path = getenv("SHIM_MARK");
  if (marked || !path) return;
  marked = true;
  close(open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
}

// The function that the shim stands in front of.
template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace
