// What the Windows layer's files share: handles, wide strings, the text of
// an error, retries, ids, whole writes. Includes the system's headers, and in
// the test build the failure seam, whose macros the calls then go through.
#pragma once

#include <windows.h>
// After windows.h, which it needs; before the seam, which wraps its calls.
#include <aclapi.h>

#include <cstdint>
#include <string>

#include "platform.h"
#include "reasons.h"

// NtQueryInformationFile of ntdll, which every Windows has; the headers
// declare it only in part.
typedef LONG(WINAPI* query_information)(HANDLE, void* status, void* info,
                                        ULONG size, int type);
// The test build, whose file calls can be made to fail.
#ifdef INIREFRESH_FAULT_SEAM
#include "win32_seam.h"
#else
#define SEAM_FILE(path)
// A call made for a purpose that the test build's plans can name it by.
#define SEAM_AS(purpose, ...) (__VA_ARGS__)
// A call of NtQueryInformationFile through the pointer `query`.
#define SEAM_NT_QUERY(query, ...) query(__VA_ARGS__)
#endif

const DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The most that one ReadFile or WriteFile call is asked to move.
const size_t MAX_IO = 1 << 30;

// UTF-8 to the wide API's UTF-16, and back.
std::wstring wide(const std::string& text);
std::string narrow(const wchar_t* text, size_t size);

// The path as the wide API takes it.
std::wstring api_path(const std::string& path);

// The system's own description of an error, in the system's language.
std::string system_message(DWORD error);
std::string last_error_message();

// Lack of a resource that other work of the run may hold too.
bool is_shortage(DWORD error);

// What something that is not a regular file is, from its file type.
file_kind kind_of_file(DWORD type);

HANDLE open_existing(const std::string& path, DWORD access, DWORD flags);

bool write_all(HANDLE file, const char* data, size_t size);
bool seek_to(HANDLE file, uint64_t offset);
// The whole file becomes `data`.
bool write_whole(HANDLE file, const char* data, size_t size);

// Antivirus, the search indexer, an editor or a game hold a file for a
// moment, and so make a step fail with one of these errors. Such a step is
// tried again after pauses that grow to about 1.3 s in all, as git for
// Windows does for rename and unlink.
bool is_passing_error(DWORD error);

// Another program holds the file, with sharing that excludes ours, or a
// lock on it: these alone are waited out when it is read.
bool is_held(DWORD error);

const DWORD PAUSES[] = {1, 10, 20, 40, 80, 160, 320, 640};

// Tries `step` until it works, or fails with an error that no pause helps
// (any error, with `on_any_error`), or the pauses are used up.
template <typename Step>
bool with_retries(Step step, bool on_any_error = false) {
  for (DWORD pause : PAUSES) {
    if (step()) return true;
    if (!on_any_error && !is_passing_error(GetLastError())) return false;
    Sleep(pause);
  }
  return step();
}

// A file marked so goes away when its last handle is closed, however the
// program ends; the mark can be taken back before that.
bool mark_for_deletion(HANDLE file, bool remove);

// An open handle, closed when the guard goes (not copied).
struct handle_guard {
  HANDLE handle = INVALID_HANDLE_VALUE;
  ~handle_guard() { close(); }
  void close() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
  }
};

uint64_t join(DWORD high, DWORD low);

// Which file or folder an open handle is: the 64-bit volume serial and
// 128-bit file id where the file system gives them (ReFS needs all 128
// bits), else the older 32-bit serial and 64-bit index; all zero when
// neither answers. With its size and time of last writing; `*info` gets the
// rest of what it was told. Asking for the volume costs a trip to the
// volume's driver (under Wine an open of its mount manager and a request
// there): for a file whose volume is known, id_near asks less.
file_id id_of(HANDLE file, BY_HANDLE_FILE_INFORMATION* info = nullptr);

// What a rewrite needs of an open file, from the basic and standard
// information classes: one trip each through the file system, none to its
// volume.
struct file_facts {
  DWORD attributes;
  LARGE_INTEGER created;  // its creation time
  uint64_t size;
  uint64_t written;  // its time of last writing
  DWORD links;       // its number of names
};
// False, with the facts all zero, when either class is refused.
bool facts_of(HANDLE file, file_facts* facts);

// Which file an open handle is, as id_of tells it, with `*facts` told too.
// `beside` is the id of something on the same volume (a file lies on the
// volume of the folder whose listing named it), whose volume it takes; only
// where `beside` is unknown is the volume asked. The file's number is its
// index from the internal class; where that class is refused (error 87 on
// some systems) or tells no index (ReFS, for an id that needs 128 bits), it
// comes with the volume from the id class, which id_of asks too.
file_id id_near(HANDLE file, const file_id& beside,
                file_facts* facts = nullptr);
