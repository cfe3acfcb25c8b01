// A stand-in for antivirus and the search indexer, for the tests under Wine:
// it opens every new file in a folder at once, with read sharing only, and
// holds it for a while, as they do.
//   antivirus_standin FOLDER HOLD_MS STOP_FILE
// It first writes STOP_FILE.ready, then watches FOLDER (not below it) until
// STOP_FILE exists, and prints how many files it held.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <set>
#include <string>
#include <vector>

namespace {

struct held_file {
  HANDLE handle;
  ULONGLONG since;
};

bool exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::vector<std::wstring> names_in(const std::wstring& folder) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
      names.push_back(data.cFileName);
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return names;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: antivirus_standin FOLDER HOLD_MS STOP_FILE\n");
    return 2;
  }
  std::wstring folder = argv[1], stop = argv[3];
  ULONGLONG hold = wcstoul(argv[2], nullptr, 10);
  std::vector<std::wstring> before = names_in(folder);
  std::set<std::wstring> seen(before.begin(), before.end());
  HANDLE ready = CreateFileW((stop + L".ready").c_str(), GENERIC_WRITE, 0,
                             nullptr, CREATE_ALWAYS, 0, nullptr);
  if (ready == INVALID_HANDLE_VALUE) return 1;
  CloseHandle(ready);

  std::vector<held_file> held;
  unsigned long count = 0, refused = 0;
  while (!exists(stop)) {
    for (const std::wstring& name : names_in(folder)) {
      if (seen.count(name)) continue;
      HANDLE file =
          CreateFileW((folder + L"\\" + name).c_str(), GENERIC_READ,
                      FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
      if (file != INVALID_HANDLE_VALUE) {
        held.push_back({file, GetTickCount64()});
        seen.insert(name);
        ++count;
      } else if (GetLastError() == ERROR_SHARING_VIOLATION) {
        ++refused;  // its writer still has it: tried again next time
      } else {
        seen.insert(name);
      }
    }
    ULONGLONG now = GetTickCount64();
    for (size_t i = 0; i < held.size();) {
      if (now - held[i].since >= hold) {
        CloseHandle(held[i].handle);
        held[i] = held.back();
        held.pop_back();
      } else {
        ++i;
      }
    }
    Sleep(1);
  }
  for (const held_file& h : held) CloseHandle(h.handle);
  printf("held %lu files (%lu opens refused)\n", count, refused);
  return 0;
}
