// A stand-in for antivirus and the search indexer, for the tests under Wine:
// it opens every new file in a folder at once and holds it for a while, as
// they do.
//   antivirus_standin FOLDER HOLD_MS STOP_FILE [SHARE [existing]]
// SHARE is what it lets others do meanwhile: none, read (the default),
// read-delete or all. A file is new when its name is, or when another file
// has taken that name (a file moved over it); with "existing", the ".ini"
// files there at its start are held too, once, as when a scan is under way.
// It first writes STOP_FILE.ready, then watches FOLDER (not below it) until
// STOP_FILE exists, and prints how many files it held.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <map>
#include <string>
#include <vector>

namespace {

struct held_file {
  HANDLE handle;
  ULONGLONG since;
};

// The file index of the file at `path`, 0 when it cannot be told.
ULONGLONG index_of(const std::wstring& path) {
  HANDLE file =
      CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  BY_HANDLE_FILE_INFORMATION info;
  ULONGLONG index = 0;
  if (GetFileInformationByHandle(file, &info))
    index = (static_cast<ULONGLONG>(info.nFileIndexHigh) << 32) |
            info.nFileIndexLow;
  CloseHandle(file);
  return index;
}

bool is_ini(const std::wstring& name) {
  return name.size() >= 4 &&
         _wcsicmp(name.c_str() + name.size() - 4, L".ini") == 0;
}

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
  if (argc < 4 || argc > 6) {
    fprintf(stderr,
            "usage: antivirus_standin FOLDER HOLD_MS STOP_FILE [SHARE "
            "[existing]]\n");
    return 2;
  }
  std::wstring folder = argv[1], stop = argv[3];
  ULONGLONG hold = wcstoul(argv[2], nullptr, 10);
  std::wstring share_name = argc > 4 ? argv[4] : L"read";
  DWORD share = share_name == L"none" ? 0
                : share_name == L"read-delete"
                    ? FILE_SHARE_READ | FILE_SHARE_DELETE
                : share_name == L"all"
                    ? FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE
                    : FILE_SHARE_READ;
  bool existing = argc > 5 && wcscmp(argv[5], L"existing") == 0;
  // Each name seen, with the file index it had: 0 for one still to hold.
  std::map<std::wstring, ULONGLONG> seen;
  for (const std::wstring& name : names_in(folder))
    seen[name] = existing && is_ini(name) ? 0 : index_of(folder + L"\\" + name);

  std::vector<held_file> held;
  unsigned long count = 0, refused = 0;
  bool ready = false;
  while (!exists(stop)) {
    for (const std::wstring& name : names_in(folder)) {
      std::wstring path = folder + L"\\" + name;
      auto known = seen.find(name);
      ULONGLONG index = index_of(path);
      if (known != seen.end() && known->second != 0 &&
          (index == 0 || index == known->second))
        continue;
      HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, share, nullptr,
                                OPEN_EXISTING, 0, nullptr);
      if (file != INVALID_HANDLE_VALUE) {
        held.push_back({file, GetTickCount64()});
        seen[name] = index ? index : 1;
        ++count;
      } else if (GetLastError() == ERROR_SHARING_VIOLATION) {
        ++refused;  // its writer still has it: tried again next time
      } else {
        seen[name] = index ? index : 1;
      }
    }
    // Ready once the files there at the start are held.
    if (!ready) {
      HANDLE file = CreateFileW((stop + L".ready").c_str(), GENERIC_WRITE, 0,
                                nullptr, CREATE_ALWAYS, 0, nullptr);
      if (file == INVALID_HANDLE_VALUE) return 1;
      CloseHandle(file);
      ready = true;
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
