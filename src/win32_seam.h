// The failure seam of the Windows layer's test build (CMake option
// INIREFRESH_FAULT_SEAM, program inirefresh_seam.exe). platform_win32.cc
// includes it only there: each file call below then goes through the seam,
// which counts it and, when the environment asks, fails it at its k-th
// occurrence or does something else there (win32_seam.cc tells what).
// The release program never contains it.
#pragma once

#include <windows.h>

#include <string>

// Counts one call of `name`; true when this occurrence is to fail, with
// `*error` the error that it fails with.
bool seam_fails(const char* name, DWORD* error);

// The file that this thread's calls are made for, from here on: a plan
// with "@FILE" counts and fails only the calls made for a file whose path
// ends in FILE, so that one file's calls can be failed whole.
void seam_set_file(const std::string& path);
#define SEAM_FILE(path) seam_set_file(path)

// The purpose of the calls made within one expression of the layer (see
// SEAM_AS), or nullptr: a plan may name a call by it, so that "open-for-
// writing:1" stays the first open for writing however the calls before it
// change. Counted apart from the calls' names, and not written with them.
void seam_set_purpose(const char* purpose);
struct seam_purpose {
  explicit seam_purpose(const char* purpose) { seam_set_purpose(purpose); }
  ~seam_purpose() { seam_set_purpose(nullptr); }
  seam_purpose(const seam_purpose&) = delete;
  seam_purpose& operator=(const seam_purpose&) = delete;
  // Taken back as soon as the call has returned, so that the calls made
  // after it in the same expression do not take it.
  template <typename T>
  T pass(T value) const {
    seam_set_purpose(nullptr);
    return value;
  }
};
// Makes the call `...` (an expression that makes one call of the system)
// with the purpose `purpose`: set before its arguments are worked out, and
// taken back once it has returned.
#define SEAM_AS(purpose, ...) (seam_purpose(purpose).pass(__VA_ARGS__))

template <typename T>
struct seam_same {
  typedef T type;
};

// Calls `real`, or fails as asked with the value `failed`.
template <typename R, typename... P>
R seam_call(const char* name, R failed, R (*real)(P...),
            typename seam_same<P>::type... args) {
  DWORD error;
  if (seam_fails(name, &error)) {
    SetLastError(error);
    return failed;
  }
  return real(args...);
}

// These fail as Windows does: CloseHandle closes the handle all the same;
// WriteFile to standard output is never failed nor counted, as the output's
// loss is not the files'. The file information calls are counted by their
// class ("SetFileInformationByHandle.Rename", ...) and can answer ids of
// zero ("zero-id"), as some file systems do.
BOOL seam_CloseHandle(HANDLE handle);
BOOL seam_GetFileInformationByHandle(HANDLE file,
                                     LPBY_HANDLE_FILE_INFORMATION info);
BOOL seam_GetFileInformationByHandleEx(HANDLE file,
                                       FILE_INFO_BY_HANDLE_CLASS type,
                                       LPVOID info, DWORD size);
// NtQueryInformationFile, counted by its class
// ("NtQueryInformationFile.Internal"); an error given is answered as the
// status that the system turns into it.
LONG seam_NtQueryInformationFile(LONG(WINAPI* real)(HANDLE, void*, void*, ULONG,
                                                    int),
                                 HANDLE file, void* status, void* info,
                                 ULONG size, int type);
#define SEAM_NT_QUERY(query, ...) \
  seam_NtQueryInformationFile(query, __VA_ARGS__)
BOOL seam_SetFileInformationByHandle(HANDLE file,
                                     FILE_INFO_BY_HANDLE_CLASS type,
                                     LPVOID info, DWORD size);
BOOL seam_WriteFile(HANDLE file, LPCVOID data, DWORD size, LPDWORD written,
                    LPOVERLAPPED overlapped);
// Standard output as a handle closed before the start, when the test asks
// (INIREFRESH_SEAM_STALE_OUTPUT).
HANDLE seam_GetStdHandle(DWORD which);
// Records the handler, for the console events that the seam raises.
BOOL seam_SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);
// The test build never waits for a key: starting the command interpreter
// for "pause" would take most of the time of a run under Wine.
int seam_wsystem(const wchar_t* command);

// In the layer, each call goes through the seam (win32_seam.cc itself calls
// the system).
#ifndef INIREFRESH_SEAM_ITSELF
#define SEAM(name, failed, ...) seam_call(#name, failed, name, __VA_ARGS__)
#define GetSecurityInfo(...) \
  SEAM(GetSecurityInfo, static_cast<DWORD>(ERROR_ACCESS_DENIED), __VA_ARGS__)
#define SetSecurityInfo(...) \
  SEAM(SetSecurityInfo, static_cast<DWORD>(ERROR_ACCESS_DENIED), __VA_ARGS__)
#define SetKernelObjectSecurity(...) \
  SEAM(SetKernelObjectSecurity, FALSE, __VA_ARGS__)
#define CreateFileW(...) SEAM(CreateFileW, INVALID_HANDLE_VALUE, __VA_ARGS__)
#define ReadFile(...) SEAM(ReadFile, FALSE, __VA_ARGS__)
#define SetFilePointerEx(...) SEAM(SetFilePointerEx, FALSE, __VA_ARGS__)
#define SetEndOfFile(...) SEAM(SetEndOfFile, FALSE, __VA_ARGS__)
#define FlushFileBuffers(...) SEAM(FlushFileBuffers, FALSE, __VA_ARGS__)
#define GetFileInformationByHandleEx seam_GetFileInformationByHandleEx
#define GetFileInformationByHandle seam_GetFileInformationByHandle
#define SetFileInformationByHandle seam_SetFileInformationByHandle
#define GetFileType(...) \
  SEAM(GetFileType, static_cast<DWORD>(FILE_TYPE_UNKNOWN), __VA_ARGS__)
#define GetFileSizeEx(...) SEAM(GetFileSizeEx, FALSE, __VA_ARGS__)
#define GetFileAttributesW(...) \
  SEAM(GetFileAttributesW, INVALID_FILE_ATTRIBUTES, __VA_ARGS__)
#define GetFinalPathNameByHandleW(...) \
  SEAM(GetFinalPathNameByHandleW, static_cast<DWORD>(0), __VA_ARGS__)
#define FindFirstFileExW(...) \
  SEAM(FindFirstFileExW, INVALID_HANDLE_VALUE, __VA_ARGS__)
#define FindNextFileW(...) SEAM(FindNextFileW, FALSE, __VA_ARGS__)
#define DeleteFileW(...) SEAM(DeleteFileW, FALSE, __VA_ARGS__)
#define WriteConsoleW(...) SEAM(WriteConsoleW, FALSE, __VA_ARGS__)
#define CloseHandle seam_CloseHandle
#define WriteFile seam_WriteFile
#define GetStdHandle seam_GetStdHandle
#define SetConsoleCtrlHandler seam_SetConsoleCtrlHandler
#define _wsystem seam_wsystem
#endif
