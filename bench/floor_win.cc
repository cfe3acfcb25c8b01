// The Windows floor: the least any Windows program can do to decide "no
// change" for a tree, and end as the tool does. Lists every folder once (the
// type from the listing) and reads every ".ini" file once into one reused
// 1 MiB buffer, then runs "pause" as every Windows run of the tool does.
// Nothing more: no check, no search, no output per file.
//
//   floor_win.exe    works on the folder that holds it, as the tool does;
//                    prints the number of ".ini" files and bytes read
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include <string>
#include <vector>

namespace {

char buffer[1 << 20];
unsigned long long ini_files = 0, bytes_read = 0;

bool has_ini_ending(const wchar_t* name) {
  size_t n = wcslen(name);
  return n >= 4 && name[n - 4] == L'.' && (name[n - 3] | 0x20) == L'i' &&
         (name[n - 2] | 0x20) == L'n' && (name[n - 1] | 0x20) == L'i';
}

void read_once(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD n;
  while (ReadFile(file, buffer, sizeof buffer, &n, nullptr) && n > 0)
    bytes_read += n;
  CloseHandle(file);
  ini_files += 1;
}

void walk(const std::wstring& folder) {
  std::wstring path = folder + L'\\';
  size_t base = path.size();
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileExW((path + L'*').c_str(), FindExInfoBasic, &data,
                                 FindExSearchNameMatch, nullptr,
                                 FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) return;
  std::vector<std::wstring> subfolders;
  do {
    const wchar_t* name = data.cFileName;
    if (wcscmp(name, L".") == 0 || wcscmp(name, L"..") == 0) continue;
    // Links and junctions are passed over.
    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
    path.resize(base);
    path += name;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
      subfolders.push_back(path);
    else if (has_ini_ending(name))
      read_once(path);
  } while (FindNextFileW(find, &data));
  FindClose(find);
  for (const std::wstring& sub : subfolders) walk(sub);
}

}  // namespace

int wmain() {
  std::wstring exe(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, &exe[0], static_cast<DWORD>(exe.size()));
  exe.resize(n);
  size_t slash = exe.find_last_of(L'\\');
  if (n == 0 || slash == std::wstring::npos) {
    fprintf(stderr, "floor_win: where is this program?\n");
    return 2;
  }
  walk(exe.substr(0, slash));
  printf("%llu .ini files, %llu bytes\n", ini_files, bytes_read);
  fflush(stdout);
  _wsystem(L"pause");
  return 0;
}
