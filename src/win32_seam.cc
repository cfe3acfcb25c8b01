// The failure seam of the Windows layer's test build. Two environment
// variables steer it:
//   INIREFRESH_SEAM=NAME:K:WHAT[:N][,...]  at the K-th call of NAME ("*": of
//       any call), WHAT happens: a number makes that call and the N-1 calls
//       of NAME after it (N is 1 unless given) fail with that error;
//       "ctrl-c" raises Ctrl+C there and "close" the closing of the console
//       window, after which, as Windows does, the process ends once the
//       handler has returned; "wait=MS" holds the call up that long, as a
//       slow disk or a scanner does, and "end" ends the process there at
//       once, as the task manager does. Several such faults go apart by
//       commas.
//   INIREFRESH_SEAM_COUNTS=PATH  at the end of the run, writes to PATH one
//       line "NAME COUNT" for each call made, "* COUNT" for all of them, and
//       "held-at-once COUNT": the most calls held up by "wait" at one time.
// The test build does not wait for a key at the end.
// The output thread calls the layer too (WriteConsoleW): the counts are
// kept under a lock.
#define INIREFRESH_SEAM_ITSELF
#include "win32_seam.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform.h"

namespace {

struct seam_plan {
  std::string name;         // the call, or "*"
  unsigned long at = 0;     // its occurrence that fails first; 0: none
  std::string what;         // an error number, "ctrl-c" or "close"
  unsigned long times = 1;  // how many occurrences fail
};

PHANDLER_ROUTINE console_handler = nullptr;
std::atomic<long> held_now(0), held_most(0);

seam_plan parse_plan(const std::string& s) {
  seam_plan p;
  size_t a = s.find(':'), b = a == std::string::npos ? a : s.find(':', a + 1);
  if (b == std::string::npos) return p;
  size_t c = s.find(':', b + 1);
  p.name = s.substr(0, a);
  p.at = strtoul(s.c_str() + a + 1, nullptr, 10);
  p.what = s.substr(b + 1, c == std::string::npos ? c : c - b - 1);
  if (c != std::string::npos) p.times = strtoul(s.c_str() + c + 1, nullptr, 10);
  return p;
}

const std::vector<seam_plan>& plans() {
  static const std::vector<seam_plan> parsed = [] {
    std::vector<seam_plan> all;
    const char* text = getenv("INIREFRESH_SEAM");
    std::string s = text ? text : "";
    for (size_t from = 0; from < s.size();) {
      size_t comma = s.find(',', from);
      if (comma == std::string::npos) comma = s.size();
      seam_plan p = parse_plan(s.substr(from, comma - from));
      if (p.at != 0) all.push_back(p);
      from = comma + 1;
    }
    return all;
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
    for (const auto& c : by_name)
      fprintf(out, "%s %lu\n", c.first.c_str(), c.second);
    fprintf(out, "* %lu\n", all);
    fprintf(out, "held-at-once %ld\n", held_most.load());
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
  std::string what;
  {
    static std::mutex counting;
    std::lock_guard<std::mutex> lock(counting);
    unsigned long k = ++counts.by_name[name];
    unsigned long all = ++counts.all;
    for (const seam_plan& p : plans()) {
      unsigned long at = p.name == "*" ? all : k;
      if ((p.name == "*" || p.name == name) && at >= p.at &&
          at - p.at < p.times)
        what = p.what;
    }
  }
  if (what.empty()) return false;
  if (what == "ctrl-c") {
    if (console_handler) console_handler(CTRL_C_EVENT);
    return false;
  }
  if (what == "end") TerminateProcess(GetCurrentProcess(), 1);
  if (what == "close") {
    // Windows calls the handler on a thread of its own; the call goes on
    // once the handler has taken the event in.
    HANDLE thread = CreateThread(nullptr, 0, close_window, nullptr, 0, nullptr);
    if (thread) ::CloseHandle(thread);
    for (int i = 0; thread && i < 5000 && stop_status() == 0; ++i) Sleep(1);
    return false;
  }
  if (what.compare(0, 5, "wait=") == 0) {
    long now = ++held_now, most = held_most.load();
    while (now > most && !held_most.compare_exchange_weak(most, now)) {
    }
    Sleep(strtoul(what.c_str() + 5, nullptr, 10));
    --held_now;
    return false;
  }
  *error = strtoul(what.c_str(), nullptr, 10);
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
  // The files are left as the documentation of each error says. With a
  // backup name, only the last one moves anything: the replaced file is at
  // the backup name then. Without one, the replaced file is gone after the
  // first, and under another name after the last.
  if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT && !backup)
    ::DeleteFileW(replaced);
  if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2)
    ::MoveFileExW(replaced,
                  backup ? backup : (std::wstring(replaced) + L"~").c_str(),
                  MOVEFILE_REPLACE_EXISTING);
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

int seam_wsystem(const wchar_t*) { return 0; }
