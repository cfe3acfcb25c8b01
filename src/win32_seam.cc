// The failure seam of the Windows layer's test build. Two environment
// variables steer it:
//   INIREFRESH_SEAM=NAME:K:WHAT[:N]  at the K-th call of NAME ("*": of any
//       call), WHAT happens: a number makes that call and the N-1 calls of
//       NAME after it (N is 1 unless given) fail with that error; "ctrl-c"
//       raises Ctrl+C there and "close" the closing of the console window,
//       after which, as Windows does, the process ends once the handler has
//       returned.
//   INIREFRESH_SEAM_COUNTS=PATH  at the end of the run, writes to PATH one
//       line "NAME COUNT" for each call made, and "* COUNT" for all of them.
// The program calls the layer from its main thread only (the output thread
// only writes to standard output, which the seam passes by), so the counts
// need no lock.
#define INIREFRESH_SEAM_ITSELF
#include "win32_seam.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>

namespace {

struct seam_plan {
  std::string name;            // the call, or "*"
  unsigned long at = 0;        // its occurrence that fails first; 0: none
  std::string what;            // an error number, "ctrl-c" or "close"
  unsigned long times = 1;     // how many occurrences fail
};

PHANDLER_ROUTINE console_handler = nullptr;

const seam_plan& plan() {
  static const seam_plan parsed = [] {
    seam_plan p;
    const char* text = getenv("INIREFRESH_SEAM");
    if (!text) return p;
    std::string s = text;
    size_t a = s.find(':'), b = a == std::string::npos ? a : s.find(':', a + 1);
    if (b == std::string::npos) return p;
    size_t c = s.find(':', b + 1);
    p.name = s.substr(0, a);
    p.at = strtoul(s.c_str() + a + 1, nullptr, 10);
    p.what = s.substr(b + 1, c == std::string::npos ? c : c - b - 1);
    if (c != std::string::npos) p.times = strtoul(s.c_str() + c + 1, nullptr, 10);
    return p;
  }();
  return parsed;
}

struct call_counts {
  std::map<std::string, unsigned long> by_name;
  unsigned long all = 0;
  ~call_counts() {
    const char* path = getenv("INIREFRESH_SEAM_COUNTS");
    FILE* out = path ? fopen(path, "w") : nullptr;
    if (!out) return;
    for (const auto& c : by_name) fprintf(out, "%s %lu\n", c.first.c_str(), c.second);
    fprintf(out, "* %lu\n", all);
    fclose(out);
  }
};

call_counts counts;

DWORD WINAPI close_window(LPVOID) {
  if (console_handler) console_handler(CTRL_CLOSE_EVENT);
  TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  return 0;
}

}  // namespace

bool seam_fails(const char* name, DWORD* error) {
  unsigned long k = ++counts.by_name[name];
  unsigned long all = ++counts.all;
  const seam_plan& p = plan();
  if (p.at == 0) return false;
  if (p.name == "*") {
    k = all;
  } else if (p.name != name) {
    return false;
  }
  if (k < p.at || k - p.at >= p.times) return false;
  if (p.what == "ctrl-c") {
    if (console_handler) console_handler(CTRL_C_EVENT);
    return false;
  }
  if (p.what == "close") {
    HANDLE thread = CreateThread(nullptr, 0, close_window, nullptr, 0, nullptr);
    if (thread) ::CloseHandle(thread);
    return false;
  }
  *error = strtoul(p.what.c_str(), nullptr, 10);
  return true;
}

BOOL seam_CloseHandle(HANDLE handle) {
  DWORD error;
  bool fail = seam_fails("CloseHandle", &error);
  BOOL closed = ::CloseHandle(handle);
  if (!fail) return closed;
  SetLastError(error);
  return FALSE;
}

BOOL seam_ReplaceFileW(LPCWSTR replaced, LPCWSTR replacement, LPCWSTR backup,
                       DWORD flags, LPVOID exclude, LPVOID reserved) {
  DWORD error;
  if (!seam_fails("ReplaceFileW", &error))
    return ::ReplaceFileW(replaced, replacement, backup, flags, exclude,
                          reserved);
  // With a backup name, each error but this one leaves both files at their
  // names; this one leaves the replaced file at the backup name.
  if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2 && backup)
    ::MoveFileExW(replaced, backup, MOVEFILE_REPLACE_EXISTING);
  SetLastError(error);
  return FALSE;
}

BOOL seam_WriteFile(HANDLE file, LPCVOID data, DWORD size, LPDWORD written,
                    LPOVERLAPPED overlapped) {
  DWORD error;
  if (file != GetStdHandle(STD_OUTPUT_HANDLE) &&
      seam_fails("WriteFile", &error)) {
    SetLastError(error);
    return FALSE;
  }
  return ::WriteFile(file, data, size, written, overlapped);
}

BOOL seam_SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
  if (add) console_handler = handler;
  return ::SetConsoleCtrlHandler(handler, add);
}
