// The platform layer on Windows. Paths are UTF-8 outside and reach the wide
// API in the "\\?\" form, so that no length limit applies to them.
#include <string.h>

#include <vector>

#include "win32_logic.h"
#include "win32_util.h"

const char PATH_SEPARATOR = '\\';
const char* const LINE_SEPARATOR = "\r\n";

namespace {

// The status of a listing that failed with `error`.
list_status listing_failed(DWORD error) {
  return is_shortage(error) ? LIST_SHORT : LIST_FAILED;
}

// Follows a symbolic link to tell whether it leads to a folder.
bool leads_to_folder(const std::string& path) {
  HANDLE file = SEAM_AS(
      "open-link-to-follow",
      open_existing(path, FILE_READ_ATTRIBUTES, FILE_FLAG_BACKUP_SEMANTICS));
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  bool folder = GetFileInformationByHandle(file, &info) &&
                (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  CloseHandle(file);
  return folder;
}

}  // namespace

namespace {

// The path of the program's file, as the system has it for its module, or
// for its process: "" when it cannot tell.
template <typename Ask>
std::string asked_path(Ask ask) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD size = static_cast<DWORD>(path.size());
    if (!ask(&path[0], &size)) return "";
    // A path that fills the buffer may have been cut short.
    if (size < path.size())
      return ordinary_path_form(narrow(path.data(), size));
    if (path.size() >= (1 << 20)) return "";
    path.resize(path.size() * 2);
  }
}

}  // namespace

std::string executable_path() {
  std::string path = asked_path([](wchar_t* buffer, DWORD* size) {
    *size = GetModuleFileNameW(nullptr, buffer, *size);
    return *size != 0;
  });
  // Wine reports a program started by a path of its own ("\\?\unix\...")
  // as a relative path: the process's image is asked then, and a path that
  // still depends on the working directory is refused, so that it is never
  // the folder searched.
  if (!is_absolute_path(path))
    path = asked_path([](wchar_t* buffer, DWORD* size) {
      DWORD room = *size;
      if (QueryFullProcessImageNameW(GetCurrentProcess(), 0, buffer, &room)) {
        *size = room;
        return true;
      }
      // Too small a buffer: told as filled, so that a larger one is tried.
      return GetLastError() == ERROR_INSUFFICIENT_BUFFER;
    });
  return is_absolute_path(path) ? path : "";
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
      SEAM_AS("open-folder",
              open_existing(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                            FILE_FLAG_BACKUP_SEMANTICS));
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
    handle =
        SEAM_AS("open-for-reading",
                open_existing(path, GENERIC_READ, FILE_FLAG_SEQUENTIAL_SCAN));
    error = GetLastError();
    return handle != INVALID_HANDLE_VALUE || !is_held(error);
  });
  if (handle == INVALID_HANDLE_VALUE) {
    // Only these tell that nothing is there: a name that the system cannot
    // open (under Wine, one made elsewhere with "?" or "|") is a failure.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
      return OPEN_MISSING;
    DWORD attributes = SEAM_AS("attributes-of-unopened",
                               GetFileAttributesW(api_path(path).c_str()));
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY))
      *reason = not_regular_reason(KIND_FOLDER, path);
    else
      *reason = failure_reason(is_held(error) ? CANNOT_OPEN_HELD : CANNOT_OPEN,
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
  *file = opened_file();
  file->size =
      told ? static_cast<uint64_t>(info.EndOfFile.QuadPart) : UINT64_MAX;
  file->links = told ? info.NumberOfLinks : 0;
  file->handle = reinterpret_cast<file_ref>(handle);
  return OPEN_OK;
}

file_id identify_file(file_ref file, const file_id& folder) {
  return id_near(reinterpret_cast<HANDLE>(file), folder);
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

bool read_file_at(file_ref file, const std::string& path, char* buffer,
                  size_t size, uint64_t offset, size_t* got,
                  std::string* reason) {
  DWORD n;
  DWORD chunk = static_cast<DWORD>(size < MAX_IO ? size : MAX_IO);
  // On a handle opened for synchronous reading, the offset comes with the
  // call and the call returns once it is done; it moves the file's pointer.
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  if (ReadFile(reinterpret_cast<HANDLE>(file), buffer, chunk, &n, &at)) {
    *got = n;
    return true;
  }
  // Past the end, an offset read fails with this error where a plain read
  // gives nothing.
  if (GetLastError() == ERROR_HANDLE_EOF) {
    *got = 0;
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

// Handles have no limit per process worth counting here.
size_t rewrites_at_once(size_t wanted) { return wanted; }

void yield_to_the_walk() {
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST);
}

// Not asked: the Windows program starts no readers (readers_at_once).
thread_usage usage_of_this_thread() { return {0, 0}; }

size_t readers_at_once(size_t wanted) {
  // None for now. Under Wine each of the readers' opens costs as much as
  // the walk's own, and on a warm cache they took more than twice a run's
  // time (bench/run-windows.sh, the unchanged collection: 0.94x of the
  // floor without them, 2.50x with them), since their steps never look as
  // quick as the cache's. What they gain on a cold disk is for real
  // Windows to show. (The seam's counts of calls are also the walk's and
  // the rewrites' alone.)
  (void)wanted;
  return 0;
}

list_status list_ahead(const std::string& path,
                       bool (*wanted_file)(const char* name), file_id* id,
                       std::vector<folder_entry>* entries) {
  return list_folder(path, wanted_file, id, entries);
}

uint64_t read_ahead(const std::string& path, uint64_t most) {
  // Sharing everything, so that no other program is refused meanwhile; a
  // link is opened itself, not followed.
  handle_guard file;
  file.handle =
      open_existing(path, GENERIC_READ,
                    FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT);
  if (file.handle == INVALID_HANDLE_VALUE ||
      GetFileType(file.handle) != FILE_TYPE_DISK)
    return 0;
  static thread_local std::vector<char> buffer(64 * 1024);
  uint64_t done = 0;
  DWORD n;
  while (done < most &&
         ReadFile(file.handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                  &n, nullptr) &&
         n != 0)
    done += n;
  return done;
}
