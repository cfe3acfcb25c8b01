// The Windows floor: the least any Windows program can do to decide "no
// change" for a tree, and end as the tool does. Lists every folder once (the
// type from the listing) and reads every ".ini" file once into one reused
// 1 MiB buffer, then runs "pause" as every Windows run of the tool does.
// Nothing more: no check, no search, no output per file.
//
// With a list of files (the first run's files with old identifiers), it is
// the durable floor: each listed file, once read, is also written whole to a
// new file beside it, flushed (FlushFileBuffers) and renamed over the old one
// (MoveFileExW, MOVEFILE_REPLACE_EXISTING): the least any safe rewrite must
// do. The bytes stay as they were. With --threads N the walk hands each
// rewrite to one of N threads, so that N flushes can be in flight.
//
//   floor_win.exe [--threads N] [LIST]
//       works on the folder that holds it, as the tool does; LIST (in that
//       folder) holds the paths to rewrite, one a line, relative to it, with
//       "/"; prints the number of ".ini" files, bytes read and files
//       rewritten
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

alignas(4096) char buffer[1 << 20];  // on a page boundary, as in bench/floor.cc
unsigned long long ini_files = 0, bytes_read = 0;
volatile LONG64 rewritten = 0;
std::set<std::wstring> to_rewrite;  // full paths, as the walk makes them

// The rewrites that the walk hands to the threads of --threads.
struct Rewrite {
  std::wstring path;
  std::string bytes;
};
SRWLOCK queue_lock = SRWLOCK_INIT;
CONDITION_VARIABLE queue_changed = CONDITION_VARIABLE_INIT;
std::vector<Rewrite> queue;
bool walk_done = false;
bool in_threads = false;

bool has_ini_ending(const wchar_t* name) {
  size_t n = wcslen(name);
  return n >= 4 && name[n - 4] == L'.' && (name[n - 3] | 0x20) == L'i' &&
         (name[n - 2] | 0x20) == L'n' && (name[n - 1] | 0x20) == L'i';
}

bool write_all(HANDLE file, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD n;
    DWORD part = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1 << 30));
    if (!WriteFile(file, bytes.data() + done, part, &n, nullptr) || n == 0) return false;
    done += n;
  }
  return true;
}

// A new file beside PATH with BYTES, flushed, then renamed over PATH.
bool rewrite(const std::wstring& path, const std::string& bytes) {
  std::wstring temp = path + L".floor-new";
  HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool ok = write_all(file, bytes) && FlushFileBuffers(file);
  ok = CloseHandle(file) && ok;
  ok = ok && MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
  if (!ok) DeleteFileW(temp.c_str());
  if (ok) InterlockedIncrement64(&rewritten);
  return ok;
}

DWORD WINAPI take_rewrites(void*) {
  AcquireSRWLockExclusive(&queue_lock);
  for (;;) {
    while (queue.empty() && !walk_done)
      SleepConditionVariableSRW(&queue_changed, &queue_lock, INFINITE, 0);
    if (queue.empty()) break;
    Rewrite job = std::move(queue.back());
    queue.pop_back();
    ReleaseSRWLockExclusive(&queue_lock);
    rewrite(job.path, job.bytes);
    AcquireSRWLockExclusive(&queue_lock);
  }
  ReleaseSRWLockExclusive(&queue_lock);
  return 0;
}

void read_once(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  bool keep = to_rewrite.count(path) != 0;
  std::string bytes;
  DWORD n;
  while (ReadFile(file, buffer, sizeof buffer, &n, nullptr) && n > 0) {
    bytes_read += n;
    if (keep) bytes.append(buffer, n);
  }
  CloseHandle(file);
  ini_files += 1;
  if (!keep) return;
  if (!in_threads) {
    rewrite(path, bytes);
    return;
  }
  AcquireSRWLockExclusive(&queue_lock);
  queue.push_back(Rewrite{path, std::move(bytes)});
  ReleaseSRWLockExclusive(&queue_lock);
  WakeConditionVariable(&queue_changed);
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

// Reads LIST (UTF-8 lines relative to ROOT, "/" between names) into
// to_rewrite.
bool read_list(const std::wstring& root, const std::wstring& list) {
  HANDLE file = CreateFileW((root + L'\\' + list).c_str(), GENERIC_READ,
                            FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  std::string text;
  DWORD n;
  while (ReadFile(file, buffer, sizeof buffer, &n, nullptr) && n > 0)
    text.append(buffer, n);
  CloseHandle(file);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    int size = static_cast<int>(line.size());
    int wide = MultiByteToWideChar(CP_UTF8, 0, line.data(), size, nullptr, 0);
    std::wstring relative(static_cast<size_t>(wide), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, line.data(), size, &relative[0], wide);
    for (wchar_t& c : relative)
      if (c == L'/') c = L'\\';
    to_rewrite.insert(root + L'\\' + relative);
  }
  return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring exe(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, &exe[0], static_cast<DWORD>(exe.size()));
  exe.resize(n);
  size_t slash = exe.find_last_of(L'\\');
  int threads = 0;
  if (argc >= 3 && wcscmp(argv[1], L"--threads") == 0) {
    threads = _wtoi(argv[2]);
    argc -= 2;
    argv += 2;
  }
  if (n == 0 || slash == std::wstring::npos || argc > 2 || threads < 0 ||
      threads > MAXIMUM_WAIT_OBJECTS) {
    fprintf(stderr, "usage: floor_win.exe [--threads N] [LIST]\n");
    return 2;
  }
  std::wstring root = exe.substr(0, slash);
  if (argc == 2 && !read_list(root, argv[1])) {
    fprintf(stderr, "floor_win: cannot read the list\n");
    return 2;
  }
  std::vector<HANDLE> pool;
  for (int i = 0; i < threads; i++) {
    HANDLE thread = CreateThread(nullptr, 0, take_rewrites, nullptr, 0, nullptr);
    if (thread) pool.push_back(thread);
  }
  in_threads = !pool.empty();
  walk(root);
  AcquireSRWLockExclusive(&queue_lock);
  walk_done = true;
  ReleaseSRWLockExclusive(&queue_lock);
  WakeAllConditionVariable(&queue_changed);
  if (!pool.empty())
    WaitForMultipleObjects(static_cast<DWORD>(pool.size()), pool.data(), TRUE, INFINITE);
  for (HANDLE thread : pool) CloseHandle(thread);
  printf("%llu .ini files, %llu bytes, %llu rewritten\n", ini_files, bytes_read,
         static_cast<unsigned long long>(rewritten));
  fflush(stdout);
  _wsystem(L"pause");
  return static_cast<size_t>(rewritten) == to_rewrite.size() ? 0 : 1;
}
