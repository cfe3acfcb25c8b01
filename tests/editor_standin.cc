// A stand-in for another program that meddles with a file at a given
// moment, for the tests under Wine: an editor saving it in place, a tool
// setting its attributes, a scanner or a backup tool holding it.
//   editor_standin SIGNAL FILE save TEXT
//       opens FILE for writing with full sharing, as editors do, empties it
//       and writes TEXT; an open refused for sharing is tried again every
//       10 ms, for 30 s at most
//   editor_standin SIGNAL FILE attributes CHANGES
//       sets (+) or clears (-) the attributes read-only (r), hidden (h) and
//       system (s) of FILE, as in "+r+h"
//   editor_standin SIGNAL FILE hold MS
//       opens FILE for reading with no sharing and holds it MS ms
//   editor_standin - FILE show
//       prints the attributes of FILE, as "attributes r h s" (those set)
// Each waits until the file SIGNAL exists (the failure seam's "hand"
// creates it), makes its first try, creates SIGNAL.done whether that try
// worked or was refused, and prints what it did.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

bool exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void signal_done(const std::wstring& signal) {
  HANDLE file = CreateFileW((signal + L".done").c_str(), GENERIC_WRITE, 0,
                            nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
}

int save(const std::wstring& signal, const std::wstring& path,
         const std::wstring& text) {
  std::string bytes(text.begin(), text.end());
  unsigned long refused = 0;
  ULONGLONG until = GetTickCount64() + 30000;
  for (;;) {
    HANDLE file =
        CreateFileW(path.c_str(), GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      DWORD written = 0;
      bool saved =
          SetEndOfFile(file) &&
          WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()),
                    &written, nullptr) &&
          written == bytes.size();
      CloseHandle(file);
      if (refused == 0) signal_done(signal);
      if (!saved) {
        printf("save failed: %lu\n", GetLastError());
        return 1;
      }
      printf("saved after %lu refusals\n", refused);
      return 0;
    }
    DWORD error = GetLastError();
    if (refused == 0) signal_done(signal);
    if (error != ERROR_SHARING_VIOLATION || GetTickCount64() > until) {
      printf("open failed: %lu after %lu refusals\n", error, refused);
      return 1;
    }
    ++refused;
    Sleep(10);
  }
}

int set_attributes(const std::wstring& signal, const std::wstring& path,
                   const std::wstring& changes) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  bool set = true;
  for (wchar_t c : changes) {
    DWORD bit = c == L'r'   ? FILE_ATTRIBUTE_READONLY
                : c == L'h' ? FILE_ATTRIBUTE_HIDDEN
                : c == L's' ? FILE_ATTRIBUTE_SYSTEM
                            : 0;
    if (c == L'+' || c == L'-') set = c == L'+';
    attributes = set ? attributes | bit : attributes & ~bit;
  }
  attributes &= ~FILE_ATTRIBUTE_NORMAL;
  bool done =
      attributes != INVALID_FILE_ATTRIBUTES &&
      SetFileAttributesW(path.c_str(),
                         attributes ? attributes : FILE_ATTRIBUTE_NORMAL);
  DWORD error = GetLastError();
  signal_done(signal);
  if (!done) {
    printf("attributes not set: %lu\n", error);
    return 1;
  }
  printf("attributes set\n");
  return 0;
}

int hold(const std::wstring& signal, const std::wstring& path, DWORD ms) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  DWORD error = GetLastError();
  signal_done(signal);
  if (file == INVALID_HANDLE_VALUE) {
    printf("open failed: %lu\n", error);
    return 1;
  }
  Sleep(ms);
  CloseHandle(file);
  printf("held %lu ms\n", ms);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 4 || argc > 5) {
    fprintf(stderr,
            "usage: editor_standin SIGNAL FILE save TEXT | attributes "
            "CHANGES | hold MS | show\n");
    return 2;
  }
  std::wstring signal = argv[1], path = argv[2], action = argv[3];
  if (action == L"show") {
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      printf("no attributes: %lu\n", GetLastError());
      return 1;
    }
    printf("attributes%s%s%s\n",
           attributes & FILE_ATTRIBUTE_READONLY ? " r" : "",
           attributes & FILE_ATTRIBUTE_HIDDEN ? " h" : "",
           attributes & FILE_ATTRIBUTE_SYSTEM ? " s" : "");
    return 0;
  }
  if (argc != 5) return 2;
  ULONGLONG until = GetTickCount64() + 40000;
  while (!exists(signal)) {
    if (GetTickCount64() > until) {
      printf("no signal\n");
      return 1;
    }
    Sleep(1);
  }
  if (action == L"save") return save(signal, path, argv[4]);
  if (action == L"attributes") return set_attributes(signal, path, argv[4]);
  if (action == L"hold")
    return hold(signal, path, wcstoul(argv[4], nullptr, 10));
  return 2;
}
