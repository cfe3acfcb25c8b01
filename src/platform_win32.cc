// The platform layer on Windows. Paths are UTF-8 outside and reach the wide
// API in the "\\?\" form, so that no length limit applies to them.
#include <stdlib.h>
#include <string.h>
#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>

#include <atomic>
#include <vector>

#include "platform.h"
#include "reasons.h"
#include "win32_logic.h"
// The test build, whose file calls can be made to fail.
#ifdef INIREFRESH_FAULT_SEAM
#include "win32_seam.h"
#else
#define SEAM_FILE(path)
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
  if (message.empty()) message = unknown_system_error(error);
  return message;
}

std::string last_error_message() { return system_message(GetLastError()); }

// Lack of a resource that other work of the run may hold too.
bool is_shortage(DWORD error) {
  return error == ERROR_TOO_MANY_OPEN_FILES || error == ERROR_DISK_FULL ||
         error == ERROR_HANDLE_DISK_FULL || error == ERROR_NOT_ENOUGH_MEMORY ||
         error == ERROR_OUTOFMEMORY;
}

// The status of a listing that failed with `error`.
list_status listing_failed(DWORD error) {
  return is_shortage(error) ? LIST_SHORT : LIST_FAILED;
}

file_kind kind_of_file(DWORD type) {
  if (type == FILE_TYPE_PIPE) return KIND_FIFO;
  if (type == FILE_TYPE_CHAR) return KIND_DEVICE;
  return KIND_OTHER;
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

// Antivirus, the search indexer, an editor or a game hold a file for a
// moment, and so make a step fail with one of these errors. Such a step is
// tried again after pauses that grow to about 1.3 s in all, as git for
// Windows does for rename and unlink.
bool is_passing_error(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
         error == ERROR_LOCK_VIOLATION;
}

// Another program holds the file, with sharing that excludes ours, or a
// lock on it: these alone are waited out when it is read.
bool is_held(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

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
bool mark_for_deletion(HANDLE file, bool remove) {
  FILE_DISPOSITION_INFO info;
  info.DeleteFile = remove ? TRUE : FALSE;
  return SetFileInformationByHandle(file, FileDispositionInfo, &info,
                                    sizeof info) != 0;
}

// An open handle, closed when the guard goes (not copied).
struct handle_guard {
  HANDLE handle = INVALID_HANDLE_VALUE;
  ~handle_guard() { close(); }
  void close() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
  }
};

uint64_t join(DWORD high, DWORD low) {
  return (static_cast<uint64_t>(high) << 32) | low;
}

// Which file an open handle is: the 64-bit volume serial and 128-bit file id
// where the file system gives them (ReFS needs all 128 bits), else the older
// 32-bit serial and 64-bit index; all zero when neither answers. With its
// size and time of last writing; `*info` gets the rest of what it was told.
file_id id_of(HANDLE file, BY_HANDLE_FILE_INFORMATION* info = nullptr) {
  file_id id = UNKNOWN_ID;
  BY_HANDLE_FILE_INFORMATION own;
  if (!info) info = &own;
  memset(info, 0, sizeof *info);
  if (GetFileInformationByHandle(file, info))
    id = {info->dwVolumeSerialNumber,
          {join(info->nFileIndexHigh, info->nFileIndexLow), 0},
          join(info->nFileSizeHigh, info->nFileSizeLow),
          join(info->ftLastWriteTime.dwHighDateTime,
               info->ftLastWriteTime.dwLowDateTime)};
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

// Whether the file now at a name is the one that was read, unwritten since.
// Where the system gives no ids, its size and time of last writing tell.
std::string read_only_reason(const std::string& target) {
  return failure_reason(CANNOT_OPEN_FOR_WRITING,
                        system_message(ERROR_ACCESS_DENIED), target);
}

// Checks that the name `target` still leads to the file that was read,
// unchanged and not made read-only: "" if so, else the reason; its
// attributes now go to `*attributes` where they could be read. A link at the
// name is not followed, so that it never passes for the file that it leads to.
std::string check_still_read_file(const std::string& target,
                                  const file_id& read_id, DWORD* attributes) {
  handle_guard file;
  file.handle =
      open_existing(target, FILE_READ_ATTRIBUTES,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
  if (file.handle == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
      return changed_meanwhile(target);
    return failure_reason(CANNOT_READ_INFO, system_message(error), target);
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!still_as_read(id_of(file.handle, &info), read_id))
    return changed_meanwhile(target);
  *attributes = info.dwFileAttributes;
  // Made read-only by another program since it was opened for writing.
  if (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY)
    return read_only_reason(target);
  return "";
}

const DWORD KEPT_ATTRIBUTES = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                              FILE_ATTRIBUTE_ARCHIVE |
                              FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// The file that was read, open for writing, with what a rewrite keeps of it.
struct old_file {
  handle_guard file;
  BY_HANDLE_FILE_INFORMATION info;
};

// What became of a rewrite whose step failed with `error`.
rewrite_status failed_for(DWORD error) {
  return is_shortage(error) ? REWRITE_SHORT : REWRITE_FAILED;
}

// Opens the file at `target` for writing, with what a rewrite keeps of it: a
// read-only file fails, whatever the system would allow, and so does one
// that is not a regular file. A program that holds the file is waited out a
// moment. REWRITE_DONE when it is open.
// `attributes` are the file's as already asked (INVALID_FILE_ATTRIBUTES:
// not yet).
rewrite_status open_read_file_for_writing(const std::string& target,
                                          DWORD attributes, old_file* old,
                                          std::string* reason) {
  std::wstring name = api_path(target);
  if (attributes == INVALID_FILE_ATTRIBUTES)
    attributes = GetFileAttributesW(name.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_READONLY)) {
    *reason = read_only_reason(target);
    return REWRITE_FAILED;
  }
  bool opened = with_retries([&] {
    old->file.handle =
        CreateFileW(name.c_str(), GENERIC_WRITE | READ_CONTROL, SHARE_ALL,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    return old->file.handle != INVALID_HANDLE_VALUE;
  });
  if (!opened) {
    DWORD error = GetLastError();
    *reason =
        failure_reason(CANNOT_OPEN_FOR_WRITING, system_message(error), target);
    return failed_for(error);
  }
  // Whether it is still the file read is checked where it is written: in
  // place, or before the rename (asking for the id costs a trip through the
  // file system and its filters).
  // Without its number of names, a rename could split a hard-linked file.
  DWORD type = GetFileType(old->file.handle);
  reason->clear();
  if (!GetFileInformationByHandle(old->file.handle, &old->info))
    *reason = failure_reason(CANNOT_READ_INFO, last_error_message(), target);
  else if (type != FILE_TYPE_DISK)
    *reason = not_regular_reason(kind_of_file(type), target);
  else if (old->info.dwFileAttributes & FILE_ATTRIBUTE_READONLY)
    *reason = read_only_reason(target);
  return reason->empty() ? REWRITE_DONE : REWRITE_FAILED;
}

// Keeps a copy of the original bytes beside `target`, never over an earlier
// one; returns its path, or "" when none could be made whole.
std::string save_copy(const std::string& target, const char* data,
                      size_t size) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string saved = saved_original_path(target, attempt);
    handle_guard copy;
    copy.handle =
        CreateFileW(api_path(saved).c_str(), GENERIC_WRITE | DELETE, 0, nullptr,
                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (copy.handle == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_EXISTS) continue;
      return "";
    }
    bool kept =
        write_all(copy.handle, data, size) && FlushFileBuffers(copy.handle);
    // An incomplete copy goes; a flushed one is whole, whatever closing says.
    if (!kept) mark_for_deletion(copy.handle, true);
    return kept ? saved : "";
  }
  return "";
}

// Writes over the file itself, open in `old`, if it is still the file that
// was read, unchanged; puts the original bytes back if that fails, and keeps
// them beside the file if even that fails.
rewrite_status write_in_place(old_file* old, const std::string& target,
                              const file_id& read_id, const std::string& bytes,
                              const char* original, size_t original_size,
                              std::string* reason) {
  // The handle that writes shares reading only: no other program can write
  // under it (a writer's open is refused until it is closed), so what is
  // checked here still holds when the write ends. The handle opened first
  // shares everything, and would refuse it.
  old->file.close();
  std::wstring name = api_path(target);
  bool opened = with_retries([&] {
    old->file.handle = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
    return old->file.handle != INVALID_HANDLE_VALUE;
  });
  if (!opened) {
    DWORD error = GetLastError();
    *reason =
        failure_reason(CANNOT_OPEN_FOR_WRITING, system_message(error), target);
    return failed_for(error);
  }
  HANDLE file = old->file.handle;
  if (!still_as_read(id_of(file), read_id)) {
    *reason = changed_meanwhile(target);
    return REWRITE_FAILED;
  }
  // The new bytes on the disk: what closing says changes nothing. A program
  // that sharing does not bind (a Linux one under Wine) may still have
  // written meanwhile: the file is then not said to be updated.
  if (write_whole(file, bytes.data(), bytes.size())) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info) ||
        join(info.nFileSizeHigh, info.nFileSizeLow) == bytes.size())
      return REWRITE_DONE;
    *reason = changed_while_written(target);
    return REWRITE_FAILED;
  }
  // The old bytes go back first: making the message can fail for memory.
  DWORD error = GetLastError();
  bool restored = write_whole(file, original, original_size);
  old->file.close();
  *reason = failure_reason(WRITE_FAILED, system_message(error), target);
  if (restored) return REWRITE_FAILED;
  *reason = restore_failed_reason(*reason,
                                  save_copy(target, original, original_size));
  return REWRITE_FAILED;
}

// Our temporary file beside the target, open with no sharing: nobody else
// can open it, and it never ends in ".ini". Until it has the target's name
// it is marked for deletion, so that it goes with its handle however the
// program ends; the guard takes it away on every path that does not give it
// that name.
struct temp_file {
  handle_guard file;
  std::string path;
  bool in_place = false;  // taken the target's name
  ~temp_file() {
    if (!in_place) discard();
  }
  // True when nothing is left at its name.
  bool discard() {
    if (file.handle == INVALID_HANDLE_VALUE) return true;
    bool gone = mark_for_deletion(file.handle, true);
    file.close();
    if (gone) return true;
    std::wstring name = api_path(path);
    return with_retries(
        [&] {
          return DeleteFileW(name.c_str()) ||
                 GetLastError() == ERROR_FILE_NOT_FOUND;
        },
        true);
  }
};

enum temp_result { TEMP_OK, TEMP_FAILED, TEMP_SHORT, TEMP_NOT_ALLOWED };

// Creates the temporary file beside `target`. TEMP_NOT_ALLOWED when the
// folder lets no new file be made there.
temp_result create_temp(const std::string& target, temp_file* temp,
                        std::string* reason) {
  static std::atomic<unsigned> counter(0);
  std::string folder = target.substr(0, target.rfind('\\') + 1);
  DWORD error = ERROR_FILE_EXISTS;
  // A name taken (by a file that an earlier run left) is never reused. A
  // name refused for access may be one that is still being deleted: only a
  // second fresh name refused tells a folder that allows no new file.
  int denied = 0;
  for (int attempt = 0;
       attempt < 100 && (error == ERROR_FILE_EXISTS ||
                         (error == ERROR_ACCESS_DENIED && denied < 2));
       ++attempt) {
    temp->path = folder + ".inirefresh-" +
                 std::to_string(GetCurrentProcessId()) + "-" +
                 std::to_string(counter++) + ".tmp";
    std::wstring name = api_path(temp->path);
    // Access is asked for what the rewrite does with it: write, give it the
    // old file's attributes and security, and rename it.
    with_retries([&] {
      temp->file.handle =
          CreateFileW(name.c_str(), GENERIC_WRITE | DELETE | WRITE_DAC, 0,
                      nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
      error = GetLastError();
      // Refused for access, another name is tried rather than this one.
      return temp->file.handle != INVALID_HANDLE_VALUE ||
             error == ERROR_ACCESS_DENIED;
    });
    if (error == ERROR_ACCESS_DENIED) ++denied;
    // Without the mark, the guard removes the file by its name.
    if (temp->file.handle != INVALID_HANDLE_VALUE) {
      if (mark_for_deletion(temp->file.handle, true)) return TEMP_OK;
      error = GetLastError();
      break;
    }
  }
  if (temp->file.handle == INVALID_HANDLE_VALUE &&
      (error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT))
    return TEMP_NOT_ALLOWED;
  *reason =
      failure_reason(CANNOT_CREATE_TEMPORARY, system_message(error), temp->path);
  return is_shortage(error) ? TEMP_SHORT : TEMP_FAILED;
}

// The old file's security descriptor, freed when the guard goes.
struct security_guard {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ~security_guard() { LocalFree(descriptor); }
};

// Gives the open file what a rewrite keeps of `attributes`.
bool give_attributes(HANDLE file, DWORD attributes) {
  FILE_BASIC_INFO basic;
  memset(&basic, 0, sizeof basic);  // zero times stay as they are
  basic.FileAttributes = attributes & KEPT_ATTRIBUTES;
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  return SetFileInformationByHandle(file, FileBasicInfo, &basic,
                                    sizeof basic) != 0;
}

// Wine makes a file's DACL from its Unix mode bits, and a DACL given to a
// file back into mode bits, with the group's bits those of the owner and
// the execute bits with reading: a copied DACL turns 600 into 770 or 775.
bool under_wine() {
  static const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"),
                                          "wine_get_version") != nullptr;
  return wine;
}

// Gives the new file the access to the old one: its DACL, when it has
// rights of its own (not only those that its folder passes on). Under Wine,
// which cannot tell the group's bits, the new file gets a DACL that grants
// nothing (mode 000); the attributes given next make Wine give its owner
// reading and writing back: mode 600, never more than the old file's.
bool give_access(const old_file& old, HANDLE temp) {
  if (under_wine()) {
    ACL empty;
    SECURITY_DESCRIPTOR none;
    return InitializeAcl(&empty, sizeof empty, ACL_REVISION) &&
           InitializeSecurityDescriptor(&none, SECURITY_DESCRIPTOR_REVISION) &&
           SetSecurityDescriptorDacl(&none, TRUE, &empty, FALSE) &&
           SetKernelObjectSecurity(
               temp,
               DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
               &none);
  }
  security_guard security;
  PACL dacl = nullptr;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision;
  if (GetSecurityInfo(old.file.handle, SE_FILE_OBJECT,
                      DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                      nullptr, &security.descriptor) != ERROR_SUCCESS ||
      !dacl ||
      !GetSecurityDescriptorControl(security.descriptor, &control, &revision))
    return true;
  bool own = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; i < dacl->AceCount && !own; ++i) {
    ACE_HEADER* ace;
    own = GetAce(dacl, i, reinterpret_cast<void**>(&ace)) &&
          !(ace->AceFlags & INHERITED_ACE);
  }
  if (!own) return true;
  DWORD error = SetSecurityInfo(
      temp, SE_FILE_OBJECT,
      DACL_SECURITY_INFORMATION |
          (control & SE_DACL_PROTECTED ? PROTECTED_DACL_SECURITY_INFORMATION
                                       : UNPROTECTED_DACL_SECURITY_INFORMATION),
      nullptr, nullptr, dacl, nullptr);
  SetLastError(error);
  return error == ERROR_SUCCESS;
}

// Gives the new file what a user would notice of the old one: its access,
// then its attributes and its creation time.
bool give_looks(const old_file& old, HANDLE temp) {
  if (!give_access(old, temp)) return false;
  FILE_BASIC_INFO basic;
  memset(&basic, 0, sizeof basic);  // zero times stay as they are
  basic.CreationTime.LowPart = old.info.ftCreationTime.dwLowDateTime;
  basic.CreationTime.HighPart =
      static_cast<LONG>(old.info.ftCreationTime.dwHighDateTime);
  basic.FileAttributes = old.info.dwFileAttributes & KEPT_ATTRIBUTES;
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  return SetFileInformationByHandle(temp, FileBasicInfo, &basic,
                                    sizeof basic) != 0;
}

// The class of FILE_RENAME_INFO with flags (Windows 10 1607 and later),
// which the headers name only for programs that need that version.
const FILE_INFO_BY_HANDLE_CLASS RENAME_INFO_WITH_FLAGS =
    static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// Gives the open file `temp` the name `target`, in place of the file there.
// POSIX semantics let it replace a file that a scanner holds with delete
// sharing; where the system or the file system lacks them (FAT, Windows
// before 10 1607, Wine), the plain replace does the same otherwise.
bool rename_over(HANDLE temp, const std::string& target) {
  std::wstring name = api_path(target);
  size_t name_bytes = name.size() * sizeof(wchar_t);
  // The name follows the structure, ended by a zero.
  std::vector<char> buffer(sizeof(FILE_RENAME_INFO) + name_bytes);
  FILE_RENAME_INFO* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name_bytes);
  memcpy(info->FileName, name.c_str(), name_bytes + sizeof(wchar_t));
  DWORD flags =
      FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  memcpy(buffer.data(), &flags, sizeof flags);
  DWORD size = static_cast<DWORD>(buffer.size());
  if (SetFileInformationByHandle(temp, RENAME_INFO_WITH_FLAGS, info, size))
    return true;
  DWORD error = GetLastError();
  if (error != ERROR_INVALID_PARAMETER && error != ERROR_NOT_SUPPORTED &&
      error != ERROR_INVALID_FUNCTION)
    return false;
  memset(buffer.data(), 0, sizeof flags);
  info->ReplaceIfExists = TRUE;
  return SetFileInformationByHandle(temp, FileRenameInfo, info, size) != 0;
}

enum put_result { PUT_DONE, PUT_FAILED, PUT_SHORT, PUT_NOT_ALLOWED };

// Writes `bytes` to a new file beside `target` and, in one atomic step,
// gives it the name of the file there, if that is still the file that was
// read: the name always leads to the old file or the new one. The old file,
// open in `old`, is closed once it is no longer needed (not for
// PUT_NOT_ALLOWED).
put_result put_in_place(old_file* old, const std::string& target,
                        const file_id& read_id, const std::string& bytes,
                        std::string* reason) {
  temp_file temp;
  temp_result created = create_temp(target, &temp, reason);
  if (created != TEMP_OK)
    return created == TEMP_NOT_ALLOWED ? PUT_NOT_ALLOWED
           : created == TEMP_SHORT     ? PUT_SHORT
                                       : PUT_FAILED;
  // Until the rename, the old file is untouched: a lack of handles, space
  // or memory lets the rewrite be tried again.
  HANDLE file = temp.file.handle;
  bool looks = give_looks(*old, file);
  // The old file must not be open here: the plain replace would fail.
  old->file.close();
  if (!looks || !write_all(file, bytes.data(), bytes.size()) ||
      !FlushFileBuffers(file)) {
    DWORD error = GetLastError();
    *reason =
        failure_reason(looks ? WRITE_FAILED : CANNOT_SET_LOOKS,
                       system_message(error), temp.path);
    return is_shortage(error) ? PUT_SHORT : PUT_FAILED;
  }
  // Before each attempt the name must still lead to the file that was read;
  // the mark is taken back only for the attempt, so that the file goes
  // with its handle whenever the program ends between two.
  std::string problem;
  DWORD error = ERROR_SUCCESS;
  DWORD given = old->info.dwFileAttributes, now = given;
  bool renamed = with_retries([&] {
    problem = check_still_read_file(target, read_id, &now);
    if (!problem.empty()) {
      SetLastError(ERROR_CANCELLED);  // not waited out
      return false;
    }
    // Attributes that another program changed meanwhile (hidden, system)
    // go to the new file as they are now.
    bool same_looks = (now & KEPT_ATTRIBUTES) == (given & KEPT_ATTRIBUTES);
    bool ready = mark_for_deletion(file, false) &&
                 (same_looks || give_attributes(file, now));
    if (ready && !same_looks) given = now;
    if (ready && rename_over(file, target)) return true;
    error = GetLastError();
    mark_for_deletion(file, true);
    SetLastError(error);
    return false;
  });
  if (renamed) {
    temp.in_place = true;
    return PUT_DONE;
  }
  // Refused for access to the end: a file made read-only meanwhile is told
  // as such, not as one that another program holds.
  if (problem.empty() && error == ERROR_ACCESS_DENIED) {
    now = 0;
    check_still_read_file(target, read_id, &now);
    if (now & FILE_ATTRIBUTE_READONLY) problem = read_only_reason(target);
  }
  bool short_of = problem.empty() && is_shortage(error);
  if (!problem.empty())
    *reason = problem;
  else
    *reason = failure_reason(is_passing_error(error)
                                 ? CANNOT_REPLACE_HELD
                                 : CANNOT_REPLACE,
                             system_message(error), target);
  if (!temp.discard()) *reason += temporary_left(temp.path);
  return short_of ? PUT_SHORT : PUT_FAILED;
}

// The path of the file that a link leads to, in the ordinary form.
bool final_path(const std::string& path, std::string* target,
                std::string* reason) {
  handle_guard file;
  file.handle =
      open_existing(path, FILE_READ_ATTRIBUTES, FILE_FLAG_BACKUP_SEMANTICS);
  std::wstring name(MAX_PATH, L'\0');
  while (file.handle != INVALID_HANDLE_VALUE) {
    DWORD size = GetFinalPathNameByHandleW(file.handle, &name[0],
                                           static_cast<DWORD>(name.size()),
                                           VOLUME_NAME_DOS);
    if (size == 0) break;
    if (size < name.size()) {
      *target = ordinary_path_form(narrow(name.data(), size));
      return true;
    }
    name.resize(size);
  }
  *reason =
      failure_reason(CANNOT_FIND_LINK_TARGET, last_error_message(), path);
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

namespace {

// The listing classes of GetFileInformationByHandleEx that give each entry's
// id: 128 bits (Windows 8 and later), else 64 (older systems, Wine).
const FILE_INFO_BY_HANDLE_CLASS LIST_WITH_WIDE_IDS =
    static_cast<FILE_INFO_BY_HANDLE_CLASS>(20);  // FileIdExtdDirectoryInfo
const FILE_INFO_BY_HANDLE_CLASS LIST_WITH_IDS = FileIdBothDirectoryInfo;

// One entry of a listing, as either class gives it.
struct listed_entry {
  const wchar_t* name;
  size_t name_size;
  DWORD attributes, reparse_tag;
  uint64_t id[2];
};

// The entry at `at` of a buffer of the listing class `type`; the offset of
// the next one, 0 after the last.
DWORD read_entry(FILE_INFO_BY_HANDLE_CLASS type, const char* at,
                 listed_entry* entry) {
  if (type == LIST_WITH_WIDE_IDS) {
    auto e = reinterpret_cast<const FILE_ID_EXTD_DIR_INFO*>(at);
    *entry = {e->FileName,
              e->FileNameLength / sizeof(wchar_t),
              e->FileAttributes,
              e->ReparsePointTag,
              {0, 0}};
    memcpy(entry->id, &e->FileId, sizeof entry->id);
    return e->NextEntryOffset;
  }
  auto e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
  // The reparse tag stands where the extended attributes' size would.
  *entry = {e->FileName,
            e->FileNameLength / sizeof(wchar_t),
            e->FileAttributes,
            (e->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? e->EaSize : 0,
            {static_cast<uint64_t>(e->FileId.QuadPart), 0}};
  return e->NextEntryOffset;
}

}  // namespace

list_status list_folder(const std::string& path,
                        bool (*wanted_file)(const char* name), file_id* id,
                        std::vector<folder_entry>* entries) {
  SEAM_FILE(path);
  entries->clear();
  handle_guard folder;
  folder.handle =
      open_existing(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                    FILE_FLAG_BACKUP_SEMANTICS);
  if (folder.handle == INVALID_HANDLE_VALUE)
    return listing_failed(GetLastError());
  // Asked for only when the parent's listing did not tell it: asking costs
  // a trip through the file system and its filters.
  if (!is_known(*id)) {
    BY_HANDLE_FILE_INFORMATION info;
    *id = id_of(folder.handle, &info);
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return LIST_FAILED;
  }
  std::string prefix = path;
  if (prefix.empty() || prefix.back() != '\\') prefix += '\\';
  // Each entry's id comes with the listing: a subfolder's id is then known.
  static thread_local std::vector<char> buffer(64 * 1024);
  FILE_INFO_BY_HANDLE_CLASS type = LIST_WITH_WIDE_IDS;
  for (;;) {
    if (!GetFileInformationByHandleEx(folder.handle, type, buffer.data(),
                                      static_cast<DWORD>(buffer.size()))) {
      DWORD error = GetLastError();
      if (error == ERROR_NO_MORE_FILES) return LIST_OK;
      bool refused = error == ERROR_INVALID_PARAMETER ||
                     error == ERROR_NOT_SUPPORTED ||
                     error == ERROR_INVALID_FUNCTION;
      if (type == LIST_WITH_WIDE_IDS && refused && entries->empty()) {
        type = LIST_WITH_IDS;
        continue;
      }
      return listing_failed(error);
    }
    for (DWORD at = 0, next = 1; next != 0; at += next) {
      listed_entry e;
      next = read_entry(type, buffer.data() + at, &e);
      std::wstring wide_name(e.name, e.name_size);
      if (wide_name == L"." || wide_name == L"..") continue;
      folder_entry entry = {narrow(e.name, e.name_size), false, false,
                            UNKNOWN_ID};
      entry_kind kind = classify_entry(e.attributes, e.reparse_tag);
      // Only the files with a wanted name are kept, and only their links
      // are followed: a link to a folder is passed over either way.
      if (kind != ENTRY_FOLDER && !wanted_file(entry.name.c_str())) continue;
      entry.is_folder = kind == ENTRY_FOLDER;
      if (kind == ENTRY_SYMLINK) {
        entry.is_symlink = true;
        entry.is_folder = leads_to_folder(prefix + entry.name);
      }
      // A folder lies on its parent's volume, but for a junction or a mount
      // point, whose own id is not that of the folder it leads to.
      if (kind == ENTRY_FOLDER &&
          !(e.attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        entry.id = {id->volume, {e.id[0], e.id[1]}, 0, 0};
      entries->push_back(std::move(entry));
    }
  }
}

open_status open_for_reading(const std::string& path, opened_file* file,
                             std::string* reason) {
  SEAM_FILE(path);
  // A program that holds the file is waited out, as for writing.
  HANDLE handle = INVALID_HANDLE_VALUE;
  DWORD error = ERROR_SUCCESS;
  with_retries([&] {
    handle = open_existing(path, GENERIC_READ, FILE_FLAG_SEQUENTIAL_SCAN);
    error = GetLastError();
    return handle != INVALID_HANDLE_VALUE || !is_held(error);
  });
  if (handle == INVALID_HANDLE_VALUE) {
    // Only these tell that nothing is there: a name that the system cannot
    // open (under Wine, one made elsewhere with "?" or "|") is a failure.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
      return OPEN_MISSING;
    DWORD attributes = GetFileAttributesW(api_path(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY))
      *reason = not_regular_reason(KIND_FOLDER, path);
    else
      *reason =
          failure_reason(is_held(error) ? CANNOT_OPEN_HELD
                                        : CANNOT_OPEN,
                         system_message(error), path);
    return is_shortage(error) ? OPEN_SHORT : OPEN_FAILED;
  }
  // A pipe or a device is turned away before anything is read from it.
  DWORD type = GetFileType(handle);
  if (type != FILE_TYPE_DISK) {
    *reason = not_regular_reason(kind_of_file(type), path);
    CloseHandle(handle);
    return OPEN_FAILED;
  }
  // Its size and names in one query; the id is asked only where needed.
  // Unknown, the size only makes every read go on to the end of the file.
  FILE_STANDARD_INFO info;
  bool told = GetFileInformationByHandleEx(handle, FileStandardInfo, &info,
                                           sizeof info) != 0;
  file->size =
      told ? static_cast<uint64_t>(info.EndOfFile.QuadPart) : UINT64_MAX;
  file->links = told ? info.NumberOfLinks : 0;
  file->id = UNKNOWN_ID;
  file->identified = false;
  file->handle = reinterpret_cast<file_ref>(handle);
  return OPEN_OK;
}

file_id identify_file(file_ref file) {
  return id_of(reinterpret_cast<HANDLE>(file));
}

bool read_file(file_ref file, const std::string& path, char* buffer,
               size_t size, size_t* got, std::string* reason) {
  DWORD n;
  DWORD chunk = static_cast<DWORD>(size < MAX_IO ? size : MAX_IO);
  if (ReadFile(reinterpret_cast<HANDLE>(file), buffer, chunk, &n, nullptr)) {
    *got = n;
    return true;
  }
  *reason = failure_reason(READ_FAILED, last_error_message(), path);
  return false;
}

bool rewind_file(file_ref file, const std::string& path, std::string* reason) {
  if (seek_to(reinterpret_cast<HANDLE>(file), 0)) return true;
  *reason = failure_reason(READ_FAILED, last_error_message(), path);
  return false;
}

void close_file(file_ref file) { CloseHandle(reinterpret_cast<HANDLE>(file)); }

rewrite_status rewrite_file(const std::string& path, const file_id& read_id,
                            const std::string& bytes, const char* original,
                            size_t original_size, std::string* reason) {
  SEAM_FILE(path);
  // A symbolic link stays a link: the file it leads to is the one rewritten,
  // and the new content is written beside that file.
  // Without its attributes, a link could not be told from a file.
  std::string target = path;
  DWORD attributes = GetFileAttributesW(api_path(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    *reason = failure_reason(CANNOT_READ_INFO, last_error_message(), path);
    return REWRITE_FAILED;
  }
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    if (!final_path(path, &target, reason)) return REWRITE_FAILED;
    attributes = INVALID_FILE_ATTRIBUTES;  // those of the link, not the file
  }

  // Opening for writing, without truncating, is what tells a file that
  // another program holds; a rename alone could go through.
  old_file old;
  rewrite_status opened =
      open_read_file_for_writing(target, attributes, &old, reason);
  if (opened != REWRITE_DONE) return opened;
  // A rename would split a file with several hard links.
  if (old.info.nNumberOfLinks > 1)
    return write_in_place(&old, target, read_id, bytes, original, original_size,
                          reason);
  put_result put = put_in_place(&old, target, read_id, bytes, reason);
  if (put != PUT_NOT_ALLOWED)
    return put == PUT_DONE    ? REWRITE_DONE
           : put == PUT_SHORT ? REWRITE_SHORT
                              : REWRITE_FAILED;
  // No new file may be made in the folder: the file itself, still open, is
  // written.
  return write_in_place(&old, target, read_id, bytes, original, original_size,
                        reason);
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
