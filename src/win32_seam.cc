// The failure seam of the Windows layer's test build. These environment
// variables steer it:
//   INIREFRESH_SEAM=NAME[@FILE]:K:WHAT[:N][,...]  at the K-th call of NAME
//       ("*": of any call), counting only the calls made for a file whose
//       path ends in FILE when "@FILE" is given, WHAT happens: a number
//       makes that call and the N-1 calls of NAME after it (N is 1 unless
//       given) fail with that error; "zero-id" makes the file information
//       calls answer a file index or id of zero, "read-only" a file with
//       the read-only attribute, "symlinks" a listing whose every entry is
//       a symbolic link (a reparse point with the link's tag); "ctrl-c" raises
//       Ctrl+C there and "close" the closing of the console window, after
//       which, as Windows does, the process ends once the handler has returned;
//       "wait=MS" holds the call up that long, as a slow disk or a scanner
//       does, before what any other plan makes of it; "hand=NAME" hands the
//       moment over to another program, as "wait" does: it creates the file
//       NAME in the working folder and holds the call up until NAME.done is
//       there (30 s at most); and "end" ends the process there at once, as the
//       task manager does. A second "ctrl-c" ends the process
//       as Windows does when the handler turns the event down. "edit=TEXT"
//       writes TEXT over the start of the file that the call is made for,
//       as an editor saving it in place would (its size stays when TEXT is
//       not longer; its time of last writing changes), before the call.
//       A pause or an edit goes with any other fault of the same call.
//       "until-stop" holds the call until a stop has come (at most 30 s),
//       having made the file INIREFRESH_SEAM_HELD names, so that a test
//       can send a real Ctrl+C at that step. Several such faults go apart
//       by commas.
//   NAME may also be the purpose that the layer gives a call (SEAM_AS:
//       "open-for-reading", "open-for-writing", "info-for-writing",
//       "open-to-write-in-place", "open-to-check", "create-temporary",
//       "open-temporary", "create-copy",
//       "attributes-at-rewrite", "mark-temporary", "unmark-temporary",
//       "mark-for-removal", "id-with-volume", ...): then only the calls made for that purpose
//       count, whatever other calls come before them.
//   NtQueryInformationFile is counted by its class (".Internal", the file's
//       index), GetFileInformationByHandleEx by its class (".Id", ".Basic",
//       ".Standard", ".List"); "read-only" goes with ".Basic" and
//       GetFileInformationByHandle, "zero-id" with the classes of ids.
//   INIREFRESH_SEAM_COUNTS=PATH  at the end of the run, writes to PATH one
//       line "NAME COUNT" for each call made, "NAME@FILE COUNT" for those
//       made for each file (by the last part of its path), "PURPOSE@FILE
//       COUNT" for those made for a purpose, "* COUNT" for all of them,
//       "held-at-once COUNT": the most calls held up by "wait" at one time,
//       and "edited COUNT": the edits that "edit" could write.
//   INIREFRESH_SEAM_HELD=PATH  the file that "until-stop" makes.
//   INIREFRESH_SEAM_STARTED=PATH  made as the program starts, so that a
//       test tells a program that ran from one that Wine failed to start.
//   INIREFRESH_SEAM_STALE_OUTPUT=PATH  standard output is a handle closed
//       before the start, as a parent may pass; whatever is written to its
//       number goes to PATH, as it would to a file given that number.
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
  std::string file;         // the end of the file's path, or "" for any
  unsigned long seen = 0;   // the calls counted for it
  unsigned long at = 0;     // its occurrence that fails first; 0: none
  std::string what;         // an error number, "ctrl-c" or "close"
  unsigned long times = 1;  // how many occurrences fail
};

PHANDLER_ROUTINE console_handler = nullptr;
HANDLE stale_output = nullptr;  // the closed output's number, when asked
std::atomic<long> held_now(0), held_most(0), edits_made(0);

seam_plan parse_plan(const std::string& s) {
  seam_plan p;
  size_t a = s.find(':'), b = a == std::string::npos ? a : s.find(':', a + 1);
  if (b == std::string::npos) return p;
  size_t c = s.find(':', b + 1);
  p.name = s.substr(0, a);
  size_t at_sign = p.name.find('@');
  if (at_sign != std::string::npos) {
    p.file = p.name.substr(at_sign + 1);
    p.name.resize(at_sign);
  }
  p.at = strtoul(s.c_str() + a + 1, nullptr, 10);
  p.what = s.substr(b + 1, c == std::string::npos ? c : c - b - 1);
  if (c != std::string::npos) p.times = strtoul(s.c_str() + c + 1, nullptr, 10);
  return p;
}

std::vector<seam_plan>& plans() {
  static std::vector<seam_plan> parsed = [] {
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
    fprintf(out, "edited %ld\n", edits_made.load());
    fclose(out);
  }
};

call_counts counts;

// Made before main: the program has started.
struct start_mark {
  start_mark() {
    const char* path = getenv("INIREFRESH_SEAM_STARTED");
    FILE* mark = path ? fopen(path, "w") : nullptr;
    if (mark) fclose(mark);
  }
} started;
DWORD WINAPI close_window(LPVOID);
thread_local std::string current_file;
thread_local const char* current_purpose = nullptr;

// Writes `text` over the start of the file that this thread's calls are
// made for, as an editor saving it in place; its time of last writing is
// moved on if the clock's step hid the write.
void edit_current_file(const std::string& text) {
  int size =
      MultiByteToWideChar(CP_UTF8, 0, current_file.c_str(), -1, nullptr, 0);
  std::wstring name(size > 0 ? size : 1, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, current_file.c_str(), -1, &name[0], size);
  HANDLE file =
      ::CreateFileW(name.c_str(), GENERIC_WRITE | GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  FILETIME before, after;
  DWORD written;
  bool timed = ::GetFileTime(file, nullptr, nullptr, &before);
  if (::WriteFile(file, text.data(), static_cast<DWORD>(text.size()),
                  &written, nullptr) &&
      written == text.size())
    ++edits_made;
  ::FlushFileBuffers(file);
  if (timed && ::GetFileTime(file, nullptr, nullptr, &after) &&
      CompareFileTime(&before, &after) == 0) {
    ULARGE_INTEGER t;
    t.LowPart = after.dwLowDateTime;
    t.HighPart = after.dwHighDateTime;
    t.QuadPart += 10000000;  // a second on
    after.dwLowDateTime = t.LowPart;
    after.dwHighDateTime = t.HighPart;
    ::SetFileTime(file, nullptr, nullptr, &after);
  }
  ::CloseHandle(file);
}

bool ends_with(const std::string& s, const std::string& end) {
  return s.size() >= end.size() &&
         s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// What is to happen at this call of `name`: "" for nothing, else the WHAT
// of the plan; console events, pauses and ends are carried out here.
std::string seam_what(const char* name) {
  std::string what, hand, edit;
  DWORD wait = 0;
  {
    static std::mutex counting;
    std::lock_guard<std::mutex> lock(counting);
    ++counts.by_name[name];
    std::string file = current_file.substr(current_file.rfind('\\') + 1);
    if (!current_file.empty()) {
      ++counts.by_name[std::string(name) + "@" + file];
      if (current_purpose)
        ++counts.by_name[std::string(current_purpose) + "@" + file];
    }
    ++counts.all;
    for (seam_plan& p : plans()) {
      if (!p.file.empty() && !ends_with(current_file, p.file)) continue;
      if (p.name != "*" && p.name != name &&
          !(current_purpose && p.name == current_purpose))
        continue;
      unsigned long at = ++p.seen;
      if (at < p.at || at - p.at >= p.times) continue;
      // A pause or an edit goes with whatever else happens at that call.
      if (p.what.compare(0, 5, "wait=") == 0)
        wait = strtoul(p.what.c_str() + 5, nullptr, 10);
      else if (p.what.compare(0, 5, "hand=") == 0)
        hand = p.what.substr(5);
      else if (p.what.compare(0, 5, "edit=") == 0)
        edit = p.what.substr(5);
      else
        what = p.what;
    }
  }
  if (wait > 0) {
    long now = ++held_now, most = held_most.load();
    while (now > most && !held_most.compare_exchange_weak(most, now)) {
    }
    Sleep(wait);
    --held_now;
  }
  if (!hand.empty()) {
    std::wstring name(hand.begin(), hand.end());
    HANDLE signal = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr,
                                CREATE_ALWAYS, 0, nullptr);
    if (signal != INVALID_HANDLE_VALUE) ::CloseHandle(signal);
    std::wstring done = name + L".done";
    ULONGLONG until = GetTickCount64() + 30000;
    while (GetFileAttributesW(done.c_str()) == INVALID_FILE_ATTRIBUTES &&
           GetTickCount64() < until)
      Sleep(1);
  }
  if (!edit.empty()) edit_current_file(edit);
  if (what == "ctrl-c") {
    // Turned down (a second press): Windows' own handler ends the process.
    if (console_handler && !console_handler(CTRL_C_EVENT))
      TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    return "";
  }
  if (what == "until-stop") {
    const char* held = getenv("INIREFRESH_SEAM_HELD");
    FILE* mark = held ? fopen(held, "w") : nullptr;
    if (mark) fclose(mark);
    for (int i = 0; i < 30000 && stop_status() == 0; ++i) Sleep(1);
    return "";
  }
  if (what == "end") TerminateProcess(GetCurrentProcess(), 1);
  if (what == "close") {
    // Windows calls the handler on a thread of its own; the call goes on
    // once the handler has taken the event in.
    HANDLE thread = CreateThread(nullptr, 0, close_window, nullptr, 0, nullptr);
    if (thread) ::CloseHandle(thread);
    for (int i = 0; thread && i < 5000 && stop_status() == 0; ++i) Sleep(1);
    return "";
  }
  return what;
}

DWORD WINAPI close_window(LPVOID) {
  if (console_handler) console_handler(CTRL_CLOSE_EVENT);
  TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  return 0;
}

}  // namespace

bool seam_fails(const char* name, DWORD* error) {
  std::string what = seam_what(name);
  if (what.empty() || what == "zero-id" || what == "read-only" ||
      what == "symlinks")
    return false;
  *error = strtoul(what.c_str(), nullptr, 10);
  return true;
}

void seam_set_file(const std::string& path) { current_file = path; }

void seam_set_purpose(const char* purpose) { current_purpose = purpose; }

BOOL seam_CloseHandle(HANDLE handle) {
  DWORD error;
  bool fail = seam_fails("CloseHandle", &error);
  BOOL closed = ::CloseHandle(handle);
  if (!fail) return closed;
  SetLastError(error);
  return FALSE;
}

BOOL seam_GetFileInformationByHandle(HANDLE file,
                                     LPBY_HANDLE_FILE_INFORMATION info) {
  std::string what = seam_what("GetFileInformationByHandle");
  if (!what.empty() && what != "zero-id" && what != "read-only") {
    SetLastError(strtoul(what.c_str(), nullptr, 10));
    return FALSE;
  }
  if (!::GetFileInformationByHandle(file, info)) return FALSE;
  if (what == "zero-id") info->nFileIndexHigh = info->nFileIndexLow = 0;
  // A read-only file that the system lets be opened for writing all the
  // same (Wine as root, some shares).
  if (what == "read-only") info->dwFileAttributes |= FILE_ATTRIBUTE_READONLY;
  return TRUE;
}

BOOL seam_GetFileInformationByHandleEx(HANDLE file,
                                       FILE_INFO_BY_HANDLE_CLASS type,
                                       LPVOID info, DWORD size) {
  // 20: FileIdExtdDirectoryInfo.
  const bool wide_list = type == static_cast<FILE_INFO_BY_HANDLE_CLASS>(20);
  const char* name = type == FileIdInfo ? "GetFileInformationByHandleEx.Id"
                     : type == FileStandardInfo
                         ? "GetFileInformationByHandleEx.Standard"
                     : type == FileBasicInfo
                         ? "GetFileInformationByHandleEx.Basic"
                     : wide_list || type == FileIdBothDirectoryInfo
                         ? "GetFileInformationByHandleEx.List"
                         : "GetFileInformationByHandleEx";
  std::string what = seam_what(name);
  const bool zero_id = what == "zero-id", links = what == "symlinks";
  const bool read_only = what == "read-only";
  if (!what.empty() && !zero_id && !links && !read_only) {
    SetLastError(strtoul(what.c_str(), nullptr, 10));
    return FALSE;
  }
  if (!::GetFileInformationByHandleEx(file, type, info, size)) return FALSE;
  if (type == FileBasicInfo && read_only)
    static_cast<FILE_BASIC_INFO*>(info)->FileAttributes |=
        FILE_ATTRIBUTE_READONLY;
  if (!zero_id && !links) return TRUE;
  if (type == FileIdInfo && zero_id) {
    FILE_ID_INFO* id = static_cast<FILE_ID_INFO*>(info);
    memset(&id->FileId, 0, sizeof id->FileId);
  }
  // Every entry of a listing without its id, or told as a symbolic link
  // (which Wine cannot make): its reparse tag, where the listing has it.
  const DWORD SYMLINK_TAG = 0xA000000C;  // IO_REPARSE_TAG_SYMLINK
  for (char* at = static_cast<char*>(info);
       wide_list || type == FileIdBothDirectoryInfo;) {
    DWORD next;
    if (wide_list) {
      auto e = reinterpret_cast<FILE_ID_EXTD_DIR_INFO*>(at);
      if (zero_id) memset(&e->FileId, 0, sizeof e->FileId);
      if (links) {
        e->FileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
        e->ReparsePointTag = SYMLINK_TAG;
      }
      next = e->NextEntryOffset;
    } else {
      auto e = reinterpret_cast<FILE_ID_BOTH_DIR_INFO*>(at);
      if (zero_id) e->FileId.QuadPart = 0;
      if (links) {
        e->FileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
        e->EaSize = SYMLINK_TAG;
      }
      next = e->NextEntryOffset;
    }
    if (next == 0) break;
    at += next;
  }
  return TRUE;
}

LONG seam_NtQueryInformationFile(LONG(WINAPI* real)(HANDLE, void*, void*,
                                                    ULONG, int),
                                 HANDLE file, void* status, void* info,
                                 ULONG size, int type) {
  std::string what = seam_what(type == 6 ? "NtQueryInformationFile.Internal"
                                         : "NtQueryInformationFile");
  if (!what.empty() && what != "zero-id" && what != "read-only") {
    // The statuses that the system turns into these errors.
    DWORD error = strtoul(what.c_str(), nullptr, 10);
    ULONG status = error == ERROR_INVALID_PARAMETER  ? 0xC0000003  // class
                   : error == ERROR_INVALID_FUNCTION ? 0xC0000002  // none
                   : error == ERROR_NOT_SUPPORTED    ? 0xC00000BB
                   : error == ERROR_ACCESS_DENIED    ? 0xC0000022
                   : error == ERROR_NOT_ENOUGH_MEMORY ? 0xC0000017
                                                      : 0xC0000001;
    return static_cast<LONG>(status);
  }
  LONG answer = real(file, status, info, size, type);
  if (answer >= 0 && type == 6 && what == "zero-id")
    memset(info, 0, size);
  return answer;
}

BOOL seam_SetFileInformationByHandle(HANDLE file,
                                     FILE_INFO_BY_HANDLE_CLASS type,
                                     LPVOID info, DWORD size) {
  // 22: FileRenameInfoEx, with flags.
  const char* name =
      type == FileRenameInfo ? "SetFileInformationByHandle.Rename"
      : type == static_cast<FILE_INFO_BY_HANDLE_CLASS>(22)
          ? "SetFileInformationByHandle.RenameEx"
      : type == FileDispositionInfo ? "SetFileInformationByHandle.Disposition"
      : type == FileBasicInfo       ? "SetFileInformationByHandle.Basic"
                                    : "SetFileInformationByHandle";
  DWORD error;
  if (seam_fails(name, &error)) {
    SetLastError(error);
    return FALSE;
  }
  return ::SetFileInformationByHandle(file, type, info, size);
}

HANDLE seam_GetStdHandle(DWORD which) {
  const char* landed = getenv("INIREFRESH_SEAM_STALE_OUTPUT");
  if (which != STD_OUTPUT_HANDLE || !landed || !*landed)
    return ::GetStdHandle(which);
  // A number that no open handle has until the program opens another.
  stale_output = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ::CloseHandle(stale_output);
  return stale_output;
}

BOOL seam_WriteFile(HANDLE file, LPCVOID data, DWORD size, LPDWORD written,
                    LPOVERLAPPED overlapped) {
  if (stale_output && file == stale_output) {
    FILE* landed = fopen(getenv("INIREFRESH_SEAM_STALE_OUTPUT"), "ab");
    if (landed) {
      fwrite(data, 1, size, landed);
      fclose(landed);
    }
    *written = size;
    return TRUE;
  }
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
