// The platform layer on Windows. Paths are UTF-8 outside and reach the wide
// API in the "\\?\" form, so that no length limit applies to them.
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "platform.h"
#include "win32_logic.h"

const char PATH_SEPARATOR = '\\';
const char* const LINE_SEPARATOR = "\r\n";

namespace {

const DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The most that one ReadFile or WriteFile call is asked to move.
const size_t MAX_IO = 1 << 30;

std::wstring wide(const std::string& text) {
  std::u16string u = utf8_to_utf16(text);
  return std::wstring(u.begin(), u.end());
}

std::string narrow(const wchar_t* text, size_t size) {
  return utf16_to_utf8(std::u16string(text, text + size));
}

// The path as the wide API takes it.
std::wstring api_path(const std::string& path) {
  return wide(long_path_form(path));
}

// The system's own description of an error, in the system's language.
std::string system_message(DWORD error) {
  wchar_t* text = nullptr;
  DWORD size = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message;
  if (size > 0 && text) message = narrow(text, size);
  LocalFree(text);
  // One line: the text may hold line breaks and ends with one.
  for (char& c : message)
    if (c == '\r' || c == '\n') c = ' ';
  while (!message.empty() && message.back() == ' ') message.pop_back();
  if (message.empty()) message = "系统错误 " + std::to_string(error);
  return message;
}

std::string last_error_message() { return system_message(GetLastError()); }

const char* kind_of_file(DWORD type) {
  if (type == FILE_TYPE_PIPE) return "这是一个命名管道（FIFO）";
  if (type == FILE_TYPE_CHAR) return "这是一个设备";
  return "这是一个特殊文件";
}

std::string not_regular(const char* kind, const std::string& path) {
  return std::string("不是普通文件：") + kind + "（" + path + "）";
}

HANDLE open_existing(const std::string& path, DWORD access, DWORD flags) {
  return CreateFileW(api_path(path).c_str(), access, SHARE_ALL, nullptr,
                     OPEN_EXISTING, flags, nullptr);
}

bool write_all(HANDLE file, const char* data, size_t size) {
  while (size > 0) {
    DWORD written;
    DWORD chunk = static_cast<DWORD>(size < MAX_IO ? size : MAX_IO);
    if (!WriteFile(file, data, chunk, &written, nullptr) || written == 0)
      return false;
    data += written;
    size -= written;
  }
  return true;
}

bool seek_to(HANDLE file, uint64_t offset) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(offset);
  return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) != 0;
}

// The whole file becomes `data`.
bool write_whole(HANDLE file, const char* data, size_t size) {
  return seek_to(file, 0) && write_all(file, data, size) &&
         SetEndOfFile(file) && FlushFileBuffers(file);
}

// Writes over the file itself; puts the original bytes back if that fails.
bool write_in_place(const std::string& target, const std::string& bytes,
                    const char* original, size_t original_size,
                    std::string* reason) {
  HANDLE file = open_existing(target, GENERIC_WRITE, 0);
  if (file == INVALID_HANDLE_VALUE) {
    *reason =
        failure_reason("无法打开文件进行写入", last_error_message(), target);
    return false;
  }
  if (write_whole(file, bytes.data(), bytes.size())) {
    CloseHandle(file);
    return true;
  }
  *reason = failure_reason("写入文件失败", last_error_message(), target);
  write_whole(file, original, original_size);
  CloseHandle(file);
  return false;
}

// Creates a new, empty file beside `target`; its name never ends in ".ini".
HANDLE create_temporary(const std::string& target, std::string* temp_path) {
  static unsigned counter = 0;
  std::string folder = target.substr(0, target.rfind('\\') + 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    *temp_path = folder + ".inirefresh-" +
                 std::to_string(GetCurrentProcessId()) + "-" +
                 std::to_string(counter++) + ".tmp";
    HANDLE file =
        CreateFileW(api_path(*temp_path).c_str(), GENERIC_WRITE, 0, nullptr,
                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS)
      return file;
  }
  return INVALID_HANDLE_VALUE;
}

// The path of the file that a link leads to, in the ordinary form.
bool final_path(const std::string& path, std::string* target,
                std::string* reason) {
  HANDLE file =
      open_existing(path, FILE_READ_ATTRIBUTES, FILE_FLAG_BACKUP_SEMANTICS);
  if (file != INVALID_HANDLE_VALUE) {
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
      DWORD size = GetFinalPathNameByHandleW(
          file, &name[0], static_cast<DWORD>(name.size()), VOLUME_NAME_DOS);
      if (size == 0) break;
      if (size < name.size()) {
        CloseHandle(file);
        *target = ordinary_path_form(narrow(name.data(), size));
        return true;
      }
      name.resize(size);
    }
  }
  *reason =
      failure_reason("无法找到链接指向的文件", last_error_message(), path);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  return false;
}

// Which file an open handle is: the 64-bit volume serial and 128-bit file id
// where the file system gives them (ReFS needs all 128 bits), else the older
// 32-bit serial and 64-bit index. All zero when neither answers.
file_id id_of(HANDLE file) {
  file_id id = {0, {0, 0}};
  FILE_ID_INFO info;
  if (GetFileInformationByHandleEx(file, FileIdInfo, &info, sizeof info)) {
    id.volume = info.VolumeSerialNumber;
    memcpy(id.file, info.FileId.Identifier, sizeof id.file);
    return id;
  }
  BY_HANDLE_FILE_INFORMATION old;
  if (GetFileInformationByHandle(file, &old)) {
    id.volume = old.dwVolumeSerialNumber;
    id.file[0] =
        (static_cast<uint64_t>(old.nFileIndexHigh) << 32) | old.nFileIndexLow;
  }
  return id;
}

// Follows a symbolic link to tell whether it leads to a folder.
bool leads_to_folder(const std::string& path) {
  HANDLE file =
      open_existing(path, FILE_READ_ATTRIBUTES, FILE_FLAG_BACKUP_SEMANTICS);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  bool folder = GetFileInformationByHandle(file, &info) &&
                (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  CloseHandle(file);
  return folder;
}

}  // namespace

std::string executable_path() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD size =
        GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
    if (size == 0) return "";
    // A path that fills the buffer may have been cut short.
    if (size < path.size())
      return ordinary_path_form(narrow(path.data(), size));
    if (path.size() >= (1 << 20)) return "";
    path.resize(path.size() * 2);
  }
}

bool list_folder(const std::string& path, bool (*wanted_file)(const char* name),
                 file_id* id, std::vector<folder_entry>* entries) {
  entries->clear();
  HANDLE folder =
      open_existing(path, FILE_READ_ATTRIBUTES, FILE_FLAG_BACKUP_SEMANTICS);
  if (folder == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  bool ok = GetFileInformationByHandle(folder, &info) &&
            (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  if (ok) *id = id_of(folder);
  CloseHandle(folder);
  if (!ok) return false;

  std::string prefix = path;
  if (prefix.empty() || prefix.back() != '\\') prefix += '\\';
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileExW(api_path(prefix + "*").c_str(),
                                 FindExInfoBasic, &data, FindExSearchNameMatch,
                                 nullptr, FIND_FIRST_EX_LARGE_FETCH);
  // Only a drive's root can be without any entry, even "." and "..".
  if (find == INVALID_HANDLE_VALUE)
    return GetLastError() == ERROR_FILE_NOT_FOUND;
  for (;;) {
    const wchar_t* name = data.cFileName;
    if (wcscmp(name, L".") != 0 && wcscmp(name, L"..") != 0) {
      folder_entry entry = {narrow(name, wcslen(name)), false, false};
      entry_kind kind = classify_entry(data.dwFileAttributes, data.dwReserved0);
      // Only the files with a wanted name are kept, and only their links
      // are followed: a link to a folder is passed over either way.
      if (kind == ENTRY_FOLDER || wanted_file(entry.name.c_str())) {
        entry.is_folder = kind == ENTRY_FOLDER;
        if (kind == ENTRY_SYMLINK) {
          entry.is_symlink = true;
          entry.is_folder = leads_to_folder(prefix + entry.name);
        }
        entries->push_back(std::move(entry));
      }
    }
    if (!FindNextFileW(find, &data)) {
      ok = GetLastError() == ERROR_NO_MORE_FILES;
      break;
    }
  }
  FindClose(find);
  return ok;
}

open_status open_for_reading(const std::string& path, file_ref* file,
                             uint64_t* size, file_id* id, std::string* reason) {
  HANDLE handle = open_existing(path, GENERIC_READ, FILE_FLAG_SEQUENTIAL_SCAN);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    DWORD attributes = GetFileAttributesW(api_path(path).c_str());
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
        attributes == INVALID_FILE_ATTRIBUTES)
      return OPEN_MISSING;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
      *reason = not_regular("这是一个文件夹", path);
    else
      *reason = failure_reason("无法打开文件", system_message(error), path);
    return OPEN_FAILED;
  }
  // A pipe or a device is turned away before anything is read from it.
  DWORD type = GetFileType(handle);
  if (type != FILE_TYPE_DISK) {
    *reason = not_regular(kind_of_file(type), path);
    CloseHandle(handle);
    return OPEN_FAILED;
  }
  // Unknown, the size only makes every read go on to the end of the file.
  LARGE_INTEGER file_size;
  *size = GetFileSizeEx(handle, &file_size)
              ? static_cast<uint64_t>(file_size.QuadPart)
              : UINT64_MAX;
  *id = id_of(handle);
  *file = reinterpret_cast<file_ref>(handle);
  return OPEN_OK;
}

bool read_file(file_ref file, const std::string& path, char* buffer,
               size_t size, size_t* got, std::string* reason) {
  DWORD n;
  DWORD chunk = static_cast<DWORD>(size < MAX_IO ? size : MAX_IO);
  if (ReadFile(reinterpret_cast<HANDLE>(file), buffer, chunk, &n, nullptr)) {
    *got = n;
    return true;
  }
  *reason = failure_reason("读取文件失败", last_error_message(), path);
  return false;
}

bool rewind_file(file_ref file, const std::string& path, std::string* reason) {
  if (seek_to(reinterpret_cast<HANDLE>(file), 0)) return true;
  *reason = failure_reason("读取文件失败", last_error_message(), path);
  return false;
}

void close_file(file_ref file) { CloseHandle(reinterpret_cast<HANDLE>(file)); }

bool rewrite_file(const std::string& path, const file_id& read_id,
                  const std::string& bytes, const char* original,
                  size_t original_size, std::string* reason) {
  // A symbolic link stays a link: the file it leads to is the one rewritten,
  // and the new content is written beside that file.
  std::string target = path;
  DWORD attributes = GetFileAttributesW(api_path(path).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
      !final_path(path, &target, reason))
    return false;

  // Opening for writing, without truncating, is what tells a read-only file
  // or one that another program holds; a replace alone could go through.
  HANDLE file = open_existing(target, GENERIC_WRITE, 0);
  if (file == INVALID_HANDLE_VALUE) {
    *reason =
        failure_reason("无法打开文件进行写入", last_error_message(), target);
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info;
  DWORD type = GetFileType(file);
  bool got_info = GetFileInformationByHandle(file, &info);
  DWORD info_error = GetLastError();
  bool same = same_file(id_of(file), read_id);
  CloseHandle(file);
  if (type != FILE_TYPE_DISK) {
    *reason = not_regular(kind_of_file(type), target);
    return false;
  }
  if (!got_info) {
    *reason =
        failure_reason("无法读取文件信息", system_message(info_error), target);
    return false;
  }
  if (!same) {
    *reason = "文件在读取之后被另一个文件取代，没有写入（" + target + "）";
    return false;
  }
  // A replace would split a file with several hard links.
  if (info.nNumberOfLinks > 1)
    return write_in_place(target, bytes, original, original_size, reason);

  std::string temp_path;
  HANDLE temp = create_temporary(target, &temp_path);
  if (temp == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT)
      return write_in_place(target, bytes, original, original_size, reason);
    *reason =
        failure_reason("无法创建临时文件", system_message(error), temp_path);
    return false;
  }
  std::wstring temp_name = api_path(temp_path);
  if (!write_all(temp, bytes.data(), bytes.size()) || !FlushFileBuffers(temp)) {
    *reason = failure_reason("写入文件失败", last_error_message(), temp_path);
    CloseHandle(temp);
    DeleteFileW(temp_name.c_str());
    return false;
  }
  if (!CloseHandle(temp)) {
    *reason = failure_reason("写入文件失败", last_error_message(), temp_path);
    DeleteFileW(temp_name.c_str());
    return false;
  }
  // The new file takes the old one's place, and with it its attributes,
  // security, creation time and alternate streams.
  std::wstring target_name = api_path(target);
  if (ReplaceFileW(target_name.c_str(), temp_name.c_str(), nullptr, 0, nullptr,
                   nullptr))
    return true;
  DWORD error = GetLastError();
  *reason = failure_reason("无法替换文件", system_message(error), target);
  // The old file can be gone already, with the new one still under its
  // temporary name: it is moved into place, or kept.
  if ((error == ERROR_UNABLE_TO_MOVE_REPLACEMENT ||
       error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) &&
      GetFileAttributesW(target_name.c_str()) == INVALID_FILE_ATTRIBUTES) {
    if (MoveFileExW(temp_name.c_str(), target_name.c_str(),
                    MOVEFILE_WRITE_THROUGH))
      return true;
    *reason = failure_reason("无法替换文件，新内容留在临时文件中",
                             last_error_message(), temp_path);
    return false;
  }
  DeleteFileW(temp_name.c_str());
  return false;
}

namespace {
HANDLE output_handle = INVALID_HANDLE_VALUE;
bool output_is_console = false;

void write_console(const std::wstring& text) {
  size_t done = 0;
  while (done < text.size()) {
    DWORD written;
    DWORD chunk = static_cast<DWORD>(
        text.size() - done < MAX_IO ? text.size() - done : MAX_IO);
    if (!WriteConsoleW(output_handle, text.data() + done, chunk, &written,
                       nullptr) ||
        written == 0)
      return;
    done += written;
  }
}

volatile LONG stop_event = -1;  // the console event that asked to stop
HANDLE run_ended_event = nullptr;

BOOL WINAPI ask_to_stop(DWORD event) {
  InterlockedCompareExchange(&stop_event, static_cast<LONG>(event), -1);
  // Ctrl+C and Ctrl+Break let the program go on; closing the window, log-off
  // and shutdown end it when this returns, so it waits for the last line.
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  if (run_ended_event) WaitForSingleObject(run_ended_event, 4500);
  return TRUE;
}
}  // namespace

const char* const OUTPUT_LINE_BREAK = "\r\n";

void open_output() {
  output_handle = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode;
  // On a console, text goes as UTF-16 and shows right whatever the console's
  // code page; to a file or a pipe it goes as UTF-8 bytes.
  output_is_console = output_handle != INVALID_HANDLE_VALUE &&
                      output_handle != nullptr &&
                      GetConsoleMode(output_handle, &mode);
}

void write_output(const std::string& text) {
  if (output_is_console)
    write_console(wide(text));
  else if (output_handle != INVALID_HANDLE_VALUE && output_handle != nullptr)
    write_all(output_handle, text.data(), text.size());
}

void watch_for_stop() {
  run_ended_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(ask_to_stop, TRUE);
}

int stop_status() {
  LONG event = stop_event;
  if (event == -1) return 0;
  // As a POSIX shell reports the matching signals: SIGINT, SIGBREAK, SIGHUP.
  if (event == CTRL_C_EVENT) return 130;
  if (event == CTRL_BREAK_EVENT) return 128 + 21;
  return 128 + 1;
}

void run_ended() {
  if (run_ended_event) SetEvent(run_ended_event);
}

void wait_for_key() { _wsystem(L"pause"); }
