// The test helpers that the Windows build's unit tests use, on the Windows
// API. Scratch folders lie in the user's temporary folder; paths are UTF-8
// with backslashes, as the program's own, and may be longer than MAX_PATH.
#include <windows.h>

#include <algorithm>
#include <stdexcept>

#include "test_util.h"
#include "win32_logic.h"

namespace {

// Copies unit by unit: wchar_t is 16 bits on Windows, so surrogate pairs pass unchanged.
std::wstring wide(const std::string& text) {
  std::u16string u = utf8_to_utf16(text);
  return std::wstring(u.begin(), u.end());
}

std::wstring api_path(const std::string& path) {
  return wide(long_path_form(path));
}

std::string narrow(const std::wstring& text) {
  return utf16_to_utf8(std::u16string(text.begin(), text.end()));
}

// Works depth first, as only an empty folder can be removed. Failures are not reported: what
// cannot be deleted stays, and so do the folders above it.
void remove_wide_tree(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  // A missing path ends here; this value has every bit set and would otherwise pass for a
  // read-only link to a folder.
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  // A read-only file or folder cannot be removed.
  if (attributes & FILE_ATTRIBUTE_READONLY)
    SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    DeleteFileW(path.c_str());
    return;
  }
  // A link to a folder goes, not what it leads to.
  if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        std::wstring name = data.cFileName;
        if (name != L"." && name != L"..")
          remove_wide_tree(path + L"\\" + name);
      } while (FindNextFileW(find, &data));
      // An open search handle would keep the folder from being removed below.
      FindClose(find);
    }
  }
  RemoveDirectoryW(path.c_str());
}

}  // namespace

std::string make_temp_folder() {
  wchar_t temp[MAX_PATH + 1];
  DWORD size = GetTempPathW(MAX_PATH + 1, temp);
  // On success the size leaves out the final null; a larger one is the room needed, with the
  // buffer not filled.
  if (size == 0 || size > MAX_PATH)
    throw std::runtime_error("no temporary folder");
  std::string base = narrow(std::wstring(temp, size));
  if (base.back() != '\\') base += '\\';
  // Process id and counter keep names apart between processes and calls: process 4120 makes
  // "inirefresh-test-4120-0", then "-1". The counter has no lock, so calls must not overlap.
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string path = base + "inirefresh-test-" +
                       std::to_string(GetCurrentProcessId()) + "-" +
                       std::to_string(counter++);
    if (CreateDirectoryW(wide(path).c_str(), nullptr)) return path;
    // Only a taken name is worth another try with the next number.
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  throw std::runtime_error("cannot make a temporary folder");
}

void remove_tree(const std::string& path) { remove_wide_tree(api_path(path)); }

void write_bytes(const std::string& path, const std::string& bytes) {
  HANDLE file = CreateFileW(api_path(path).c_str(), GENERIC_WRITE, 0, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    throw std::runtime_error("cannot create " + path);
  size_t done = 0;
  while (done < bytes.size()) {
    // WriteFile takes a 32-bit count, so 2.5 GiB goes as 1, 1 and 0.5 GiB.
    DWORD chunk =
        static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1 << 30));
    DWORD written;
    if (!WriteFile(file, bytes.data() + done, chunk, &written, nullptr) ||
        written == 0)
      break;
    done += written;
  }
  CloseHandle(file);
  // Thrown only after the handle is closed, so it does not leak; the partial file stays.
  if (done != bytes.size()) throw std::runtime_error("cannot write " + path);
}

std::string read_bytes(const std::string& path) {
  HANDLE file =
      CreateFileW(api_path(path).c_str(), GENERIC_READ,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  // Stands for any failure to open, not just a missing file.
  if (file == INVALID_HANDLE_VALUE) return "<missing>";
  std::string bytes;
  char buffer[65536];
  DWORD n;
  // A successful read of 0 bytes is the end of the file; a failed read also stops here, returning
  // the bytes so far.
  while (ReadFile(file, buffer, sizeof buffer, &n, nullptr) && n > 0)
    bytes.append(buffer, n);
  CloseHandle(file);
  return bytes;
}
