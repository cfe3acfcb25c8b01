// The platform layer on Windows. Paths are UTF-8 outside and reach the wide
// API in the "\\?\" form, so that no length limit applies to them.
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include <atomic>
#include <mutex>

#include "platform.h"
#include "win32_logic.h"
// The test build, whose file calls can be made to fail.
#ifdef INIREFRESH_FAULT_SEAM
#include "win32_seam.h"
#endif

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

// Lack of a resource that other work of the run may hold too (see
// note_shortage).
bool is_shortage(DWORD error) {
  return error == ERROR_TOO_MANY_OPEN_FILES || error == ERROR_DISK_FULL ||
         error == ERROR_HANDLE_DISK_FULL || error == ERROR_NOT_ENOUGH_MEMORY ||
         error == ERROR_OUTOFMEMORY;
}

// The status of a listing that failed with `error`.
list_status listing_failed(DWORD error) {
  return is_shortage(error) ? LIST_SHORT : LIST_FAILED;
}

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

// Antivirus and the search indexer open a new file for a moment, and so
// make a step on our own temporary and backup files, or the replace, fail
// with one of these errors. Such a step is tried again after pauses that
// grow to about 1.3 s in all, as git for Windows does for rename and unlink.
bool is_passing_error(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
         error == ERROR_LOCK_VIOLATION;
}

template <typename Step>
bool with_retries(Step step, bool on_any_error = false) {
  static const DWORD PAUSES[] = {1, 10, 20, 40, 80, 160, 320, 640};
  for (DWORD pause : PAUSES) {
    if (step()) return true;
    if (!on_any_error && !is_passing_error(GetLastError())) return false;
    Sleep(pause);
  }
  return step();
}

// Removes one of our own files by its name. Whatever the error, it is tried
// again: nothing of ours may be left.
bool remove_ours(const std::string& path) {
  std::wstring name = api_path(path);
  return with_retries(
      [&] {
        return DeleteFileW(name.c_str()) ||
               GetLastError() == ERROR_FILE_NOT_FOUND;
      },
      true);
}

// A file marked so goes away when its last handle is closed, however the
// program ends; the mark can be taken back before that.
bool mark_for_deletion(HANDLE file, bool remove) {
  FILE_DISPOSITION_INFO info;
  info.DeleteFile = remove ? TRUE : FALSE;
  return SetFileInformationByHandle(file, FileDispositionInfo, &info,
                                    sizeof info) != 0;
}

// Which file an open handle is: the 64-bit volume serial and 128-bit file id
// where the file system gives them (ReFS needs all 128 bits), else the older
// 32-bit serial and 64-bit index; all zero when neither answers. With its
// size and time of last writing.
file_id id_of(HANDLE file) {
  file_id id = {0, {0, 0}, 0, 0};
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(file, &info)) {
    id.volume = info.dwVolumeSerialNumber;
    id.file[0] =
        (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    id.size =
        (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    id.changed =
        (static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
        info.ftLastWriteTime.dwLowDateTime;
  }
  FILE_ID_INFO ex;
  if (GetFileInformationByHandleEx(file, FileIdInfo, &ex, sizeof ex)) {
    uint64_t wide_id[2];
    memcpy(wide_id, ex.FileId.Identifier, sizeof wide_id);
    if (wide_id[0] != 0 || wide_id[1] != 0) {
      id.volume = ex.VolumeSerialNumber;
      id.file[0] = wide_id[0];
      id.file[1] = wide_id[1];
    }
  }
  return id;
}

// What is at the name `path` now: a link there is not followed, so that a
// link never passes for the file that it leads to. False when it cannot be
// told, with `*missing` set when nothing is there.
bool id_at(const std::string& path, file_id* id, bool* missing) {
  HANDLE file =
      open_existing(path, FILE_READ_ATTRIBUTES,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
  DWORD error = GetLastError();
  *missing = file == INVALID_HANDLE_VALUE &&
             (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND);
  if (file == INVALID_HANDLE_VALUE) return false;
  *id = id_of(file);
  CloseHandle(file);
  return true;
}

// Checks that the handle opened at `target` is the regular file that was
// read; "" if so, else the reason. `*links` counts its names.
std::string check_is_read_file(HANDLE file, const std::string& target,
                               const file_id& read_id, DWORD* links) {
  DWORD type = GetFileType(file);
  if (type != FILE_TYPE_DISK) return not_regular(kind_of_file(type), target);
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info))
    return failure_reason("无法读取文件信息", last_error_message(), target);
  // Where the system gives no ids, the file cannot be told from another.
  if (is_known(read_id) && !unchanged_since(id_of(file), read_id))
    return changed_meanwhile(target);
  *links = info.nNumberOfLinks;
  return "";
}

// Opens the file at `target` for writing, as the file that was read.
HANDLE open_read_file_for_writing(const std::string& target,
                                  const file_id& read_id, DWORD* links,
                                  std::string* reason) {
  HANDLE file = open_existing(target, GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0);
  if (file == INVALID_HANDLE_VALUE) {
    *reason =
        failure_reason("无法打开文件进行写入", last_error_message(), target);
    return INVALID_HANDLE_VALUE;
  }
  std::string problem = check_is_read_file(file, target, read_id, links);
  if (problem.empty()) return file;
  *reason = problem;
  CloseHandle(file);
  return INVALID_HANDLE_VALUE;
}

// Keeps a copy of the original bytes beside `target`, never over an earlier
// one; returns its path, or "" when none could be made whole.
std::string save_copy(const std::string& target, const char* data,
                      size_t size) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string saved = saved_original_path(target, attempt);
    HANDLE file =
        CreateFileW(api_path(saved).c_str(), GENERIC_WRITE | DELETE, 0, nullptr,
                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_EXISTS) continue;
      return "";
    }
    bool kept = write_all(file, data, size) && FlushFileBuffers(file);
    // An incomplete copy goes; a flushed one is whole, whatever closing says.
    if (!kept) mark_for_deletion(file, true);
    CloseHandle(file);
    return kept ? saved : "";
  }
  return "";
}

// Writes over the file itself, open as `file`; puts the original bytes back
// if that fails, and keeps them beside the file if even that fails.
bool write_in_place(HANDLE file, const std::string& target,
                    const std::string& bytes, const char* original,
                    size_t original_size, std::string* reason) {
  if (write_whole(file, bytes.data(), bytes.size())) {
    // The new bytes are on the disk: what closing says changes nothing.
    CloseHandle(file);
    return true;
  }
  // The old bytes go back first: making the message can fail for memory.
  DWORD error = GetLastError();
  bool restored = write_whole(file, original, original_size);
  CloseHandle(file);
  *reason = failure_reason("写入文件失败", system_message(error), target);
  if (restored) return false;
  *reason = restore_failed_reason(*reason,
                                  save_copy(target, original, original_size));
  return false;
}

// A name beside `target` for a file of ours, free at the moment; it never
// ends in ".ini".
std::string name_beside(const std::string& target, const char* ending) {
  static std::atomic<unsigned> counter(0);
  std::string folder = target.substr(0, target.rfind('\\') + 1);
  std::string name;
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = folder + ".inirefresh-" + std::to_string(GetCurrentProcessId()) +
           "-" + std::to_string(counter++) + ending;
    if (GetFileAttributesW(api_path(name).c_str()) == INVALID_FILE_ATTRIBUTES &&
        GetLastError() == ERROR_FILE_NOT_FOUND)
      break;
  }
  return name;
}

enum replace_result { REPLACED, REPLACE_FAILED, WRITE_IN_PLACE };

// After a failed replace: the original must be at its name again, and
// nothing of ours beside it. With a backup name, ReplaceFileW leaves both
// files at their names, except for ERROR_UNABLE_TO_MOVE_REPLACEMENT_2, after
// which the original is at the backup name and the new content still at its
// temporary name: that move is finished, or the original moved back. What
// the names hold is checked by their ids, not taken on trust; only where the
// system gives no ids is the error taken at its word.
replace_result settle_failed_replace(DWORD error, const std::string& target,
                                     const std::string& temp_path,
                                     const std::string& backup_path,
                                     const file_id& read_id,
                                     const file_id& temp_id,
                                     std::string* reason) {
  *reason = failure_reason("无法替换文件", system_message(error), target);
  bool missing;
  file_id now = {0, {0, 0}, 0, 0};
  bool unknown = !id_at(target, &now, &missing) && !missing;
  if (same_file(now, temp_id)) {  // done after all
    remove_ours(backup_path);
    return REPLACED;
  }
  bool backup_missing;
  file_id kept = {0, {0, 0}, 0, 0};
  bool moved_aside =
      id_at(backup_path, &kept, &backup_missing) &&
      (same_file(kept, read_id) ||
       (!is_known(read_id) && error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2));
  if (moved_aside) {
    // The name is empty, and must not stay so while either file can go
    // there: a program that holds new files (antivirus) is waited out for up
    // to about 10 s here. Never over a file that another program put at the
    // name meanwhile.
    std::wstring target_name = api_path(target),
                 temp_name = api_path(temp_path),
                 backup_name = api_path(backup_path);
    for (DWORD pause = 1, waited = 0; missing && waited < 10000;
         waited += pause, pause = pause < 500 ? pause * 2 : 1000) {
      if (MoveFileExW(temp_name.c_str(), target_name.c_str(),
                      MOVEFILE_WRITE_THROUGH)) {
        remove_ours(backup_path);
        return REPLACED;
      }
      if (MoveFileExW(backup_name.c_str(), target_name.c_str(),
                      MOVEFILE_WRITE_THROUGH)) {
        remove_ours(temp_path);
        return REPLACE_FAILED;
      }
      Sleep(pause);
    }
    remove_ours(temp_path);
    *reason = restore_failed_reason(*reason, backup_path);
    return REPLACE_FAILED;
  }
  // Nothing was moved: the name holds the original, or what another program
  // put there.
  if (!remove_ours(temp_path)) *reason += "；临时文件未能删除：" + temp_path;
  // Refused for a right that writing in place does not need (a share
  // without WRITE_DAC, a program that holds the file without letting it be
  // renamed): the file itself is opened for writing, and checked, again.
  bool passing =
      error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
  return passing && (same_file(now, read_id) || unknown) ? WRITE_IN_PLACE
                                                         : REPLACE_FAILED;
}

// Writes `bytes` to a new file beside `target` and puts it in the place of
// the file there, if that is still the file that was read.
replace_result replace_by_temporary(const std::string& target,
                                    const file_id& read_id,
                                    const std::string& bytes,
                                    std::string* reason) {
  std::string temp_path = name_beside(target, ".tmp");
  HANDLE temp =
      CreateFileW(api_path(temp_path).c_str(), GENERIC_WRITE | DELETE, 0,
                  nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (temp == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT)
      return WRITE_IN_PLACE;
    *reason =
        failure_reason("无法创建临时文件", system_message(error), temp_path);
    return REPLACE_FAILED;
  }
  // Until it is complete, the temporary file goes with its handle, also when
  // the program is ended meanwhile. Nobody else can open it: no sharing.
  bool marked = mark_for_deletion(temp, true);
  file_id temp_id = id_of(temp);
  bool written = write_all(temp, bytes.data(), bytes.size()) &&
                 FlushFileBuffers(temp) &&
                 (!marked || mark_for_deletion(temp, false));
  DWORD error = GetLastError();
  if (!written) {
    *reason = failure_reason("写入文件失败", system_message(error), temp_path);
    bool gone = mark_for_deletion(temp, true);
    CloseHandle(temp);
    if (!gone) remove_ours(temp_path);
    return REPLACE_FAILED;
  }
  if (!CloseHandle(temp)) {
    *reason = failure_reason("写入文件失败", last_error_message(), temp_path);
    remove_ours(temp_path);
    return REPLACE_FAILED;
  }
  // The name must still lead to the file that was read.
  bool missing;
  file_id now = {0, {0, 0}, 0, 0};
  bool at_name = id_at(target, &now, &missing);
  DWORD id_error = GetLastError();
  if (!at_name || (is_known(read_id) && !unchanged_since(now, read_id))) {
    *reason = !at_name ? failure_reason("无法读取文件信息",
                                        system_message(id_error), target)
              : !is_known(now)
                  ? failure_reason("无法读取文件信息", "系统没有给出文件的标识",
                                   target)
                  : changed_meanwhile(target);
    remove_ours(temp_path);
    return REPLACE_FAILED;
  }
  // The new file takes the old one's place, and with it its attributes,
  // security, creation time and alternate streams; the old one is kept under
  // the backup name until the replace is known to be done.
  std::string backup_path = name_beside(target, ".bak");
  std::wstring target_name = api_path(target), temp_name = api_path(temp_path),
               backup_name = api_path(backup_path);
  auto replace = [&] {
    return ReplaceFileW(target_name.c_str(), temp_name.c_str(),
                        backup_name.c_str(), 0, nullptr, nullptr) != 0;
  };
  // A folder where replacing was refused for good (a share without the
  // right to change permissions) refuses every file: after the first, a
  // refusal there is not waited out, or each file would cost the pauses.
  // The rewrites run on several threads: it is kept under a lock.
  static std::string refusing_folder;
  static std::mutex refusing_lock;
  std::string folder = target.substr(0, target.rfind('\\') + 1);
  bool replaced = replace();
  DWORD replace_error = GetLastError();
  bool refusing;
  {
    std::lock_guard<std::mutex> hold(refusing_lock);
    refusing = folder == refusing_folder;
  }
  // A partial failure is never tried again: it has moved files already.
  // Nor is a refusal once the run is to stop: closing the window leaves only
  // a few seconds.
  if (!replaced && is_passing_error(replace_error) && stop_status() == 0 &&
      !(refusing && replace_error == ERROR_ACCESS_DENIED)) {
    replaced = with_retries(replace);
    replace_error = GetLastError();
  }
  {
    std::lock_guard<std::mutex> hold(refusing_lock);
    if (!replaced && replace_error == ERROR_ACCESS_DENIED)
      refusing_folder = folder;
    else if (replaced && folder == refusing_folder)
      refusing_folder.clear();
  }
  if (replaced) {
    remove_ours(backup_path);
    return REPLACED;
  }
  return settle_failed_replace(replace_error, target, temp_path, backup_path,
                               read_id, temp_id, reason);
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

list_status list_folder(const std::string& path,
                        bool (*wanted_file)(const char* name), file_id* id,
                        std::vector<folder_entry>* entries) {
  entries->clear();
  HANDLE folder =
      open_existing(path, FILE_READ_ATTRIBUTES, FILE_FLAG_BACKUP_SEMANTICS);
  if (folder == INVALID_HANDLE_VALUE) return listing_failed(GetLastError());
  BY_HANDLE_FILE_INFORMATION info;
  bool ok = GetFileInformationByHandle(folder, &info) &&
            (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  if (ok) *id = id_of(folder);
  DWORD error = GetLastError();
  CloseHandle(folder);
  if (!ok) return listing_failed(error);

  std::string prefix = path;
  if (prefix.empty() || prefix.back() != '\\') prefix += '\\';
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileExW(api_path(prefix + "*").c_str(),
                                 FindExInfoBasic, &data, FindExSearchNameMatch,
                                 nullptr, FIND_FIRST_EX_LARGE_FETCH);
  // Only a drive's root can be without any entry, even "." and "..".
  if (find == INVALID_HANDLE_VALUE) {
    error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND ? LIST_OK : listing_failed(error);
  }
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
      error = GetLastError();
      ok = error == ERROR_NO_MORE_FILES;
      break;
    }
  }
  FindClose(find);
  return ok ? LIST_OK : listing_failed(error);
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
    return is_shortage(error) ? OPEN_SHORT : OPEN_FAILED;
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
  // Without its attributes, a link could not be told from a file.
  std::string target = path;
  DWORD attributes = GetFileAttributesW(api_path(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    *reason = failure_reason("无法读取文件信息", last_error_message(), path);
    return false;
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
      !final_path(path, &target, reason))
    return false;

  // Opening for writing, without truncating, is what tells a read-only file
  // or one that another program holds; a replace alone could go through.
  DWORD links = 0;
  HANDLE file = open_read_file_for_writing(target, read_id, &links, reason);
  if (file == INVALID_HANDLE_VALUE) return false;
  // A replace would split a file with several hard links.
  if (links > 1)
    return write_in_place(file, target, bytes, original, original_size, reason);
  CloseHandle(file);

  replace_result result = replace_by_temporary(target, read_id, bytes, reason);
  if (result != WRITE_IN_PLACE) return result == REPLACED;
  file = open_read_file_for_writing(target, read_id, &links, reason);
  if (file == INVALID_HANDLE_VALUE) return false;
  return write_in_place(file, target, bytes, original, original_size, reason);
}

namespace {
HANDLE output_handle = INVALID_HANDLE_VALUE;
bool output_is_console = false;

// A batch goes to the console in one call; only a very long one is cut, at
// a character's end, as old consoles refuse a write of more than 64 KiB.
const size_t CONSOLE_CHUNK = 16 * 1024;

void write_console(const std::wstring& text) {
  size_t done = 0;
  while (done < text.size()) {
    size_t chunk = text.size() - done;
    if (chunk > CONSOLE_CHUNK) {
      chunk = CONSOLE_CHUNK;
      wchar_t last = text[done + chunk - 1];
      if (last >= 0xD800 && last <= 0xDBFF) --chunk;
    }
    DWORD written;
    if (!WriteConsoleW(output_handle, text.data() + done,
                       static_cast<DWORD>(chunk), &written, nullptr) ||
        written == 0)
      return;
    done += written;
  }
}

volatile LONG stop_event = -1;  // the console event that asked to stop
HANDLE run_ended_event = nullptr;

BOOL WINAPI ask_to_stop(DWORD event) {
  LONG before =
      InterlockedCompareExchange(&stop_event, static_cast<LONG>(event), -1);
  // A second Ctrl+C ends the program at once, as it would have without us
  // (a run whose output is blocked could not end otherwise); the temporary
  // file in hand goes with its handle.
  if (before != -1 && (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT))
    return FALSE;
  // Ctrl+C and Ctrl+Break let the program go on; closing the window, log-off
  // and shutdown end it when this returns, so it waits for the last line.
  // Windows allows about 5 s for that.
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  if (run_ended_event) WaitForSingleObject(run_ended_event, 4500);
  return TRUE;
}
}  // namespace

const char* const OUTPUT_LINE_BREAK = "\r\n";

void open_output() {
  output_handle = GetStdHandle(STD_OUTPUT_HANDLE);
  // A handle that was closed before the start may be given again to a file
  // that the program opens: the lines must never go there.
  // (Asked past the test build's seam: the output's loss is not the files'.)
  if (output_handle != INVALID_HANDLE_VALUE && output_handle != nullptr &&
      (GetFileType)(output_handle) == FILE_TYPE_UNKNOWN &&
      GetLastError() != NO_ERROR)
    output_handle = INVALID_HANDLE_VALUE;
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
  // As a POSIX shell reports the signals that mean the same: SIGINT for
  // Ctrl+C, SIGBREAK (21) for Ctrl+Break, SIGHUP for closing the window and
  // SIGTERM for log-off and shutdown.
  if (event == CTRL_C_EVENT) return 130;
  if (event == CTRL_BREAK_EVENT) return 128 + 21;
  if (event == CTRL_CLOSE_EVENT) return 128 + 1;
  return 128 + 15;
}

// The system answers console events on a thread of its own.
void keep_stops_off_this_thread() {}

void run_ended() {
  if (run_ended_event) SetEvent(run_ended_event);
}

void wait_for_key() { _wsystem(L"pause"); }

// Handles have no limit per process worth counting here.
size_t rewrites_at_once(size_t wanted) { return wanted; }
