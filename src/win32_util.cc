/*
 * Wraps the Windows calls for opening, writing, identifying and deleting files, and turns system
 * error codes into text and yes-or-no classes. Paths come in as UTF-8 and are converted just
 * before the call. Failures are mostly reported as false or an unknown id with the reason left in
 * GetLastError, so a caller has to read that before making another system call. Ids are built in
 * layers: id_near tries the cheap queries first and falls back on id_of.
 */
#include "win32_util.h"

#include <string.h>

#include "win32_logic.h"

std::wstring wide(const std::string& text) {
  std::u16string u = utf8_to_utf16(text);
  // wchar_t and char16_t are distinct types though both are 16 bits wide here, so the units are
  // copied across one by one.
  return std::wstring(u.begin(), u.end());
}

std::string narrow(const wchar_t* text, size_t size) {
  return utf16_to_utf8(std::u16string(text, text + size));
}

// The path as the wide API takes it.
std::wstring api_path(const std::string& path) {
  return wide(long_path_form(path));
}

std::string system_message(DWORD error) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in `text`, hence the
  // cast of a pointer to a pointer. IGNORE_INSERTS leaves placeholders such as %1 as they are,
  // since no arguments are passed for them.
  DWORD size = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message;
  // Copied before the system's buffer is freed below; when the lookup failed, size is 0 and the
  // message stays empty.
  if (size > 0 && text) message = narrow(text, size);
  LocalFree(text);
  // One line: the text may hold line breaks and ends with one.
  for (char& c : message)
    if (c == '\r' || c == '\n') c = ' ';
  while (!message.empty() && message.back() == ' ') message.pop_back();
  // Reached for a code the system has no text for, and for a text that was nothing but blanks.
  if (message.empty()) message = unknown_system_error(error);
  return message;
}

std::string last_error_message() { return system_message(GetLastError()); }

bool is_shortage(DWORD error) {
  return error == ERROR_TOO_MANY_OPEN_FILES || error == ERROR_DISK_FULL ||
         error == ERROR_HANDLE_DISK_FULL || error == ERROR_NOT_ENOUGH_MEMORY ||
         error == ERROR_OUTOFMEMORY;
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
    // A write that succeeds but moves nothing counts as failure, or the loop would never end. A
    // short write is fine: the next turn goes on from where it stopped.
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

bool write_whole(HANDLE file, const char* data, size_t size) {
  // The order matters: SetEndOfFile cuts at the file pointer, which write_all leaves just after
  // the data. Writing 4 bytes over a file of 10 leaves the pointer at 4, and the old last 6 go. A
  // failed step skips the rest, so the old tail is still there after a failed write.
  return seek_to(file, 0) && write_all(file, data, size) &&
         SetEndOfFile(file) && FlushFileBuffers(file);
}

bool is_passing_error(DWORD error) {
  // Wider than is_held by access denied, so with_retries also spends its pauses, 1271 ms in sum,
  // on a lasting denial of permission.
  return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
         error == ERROR_LOCK_VIOLATION;
}

bool is_held(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

bool mark_for_deletion(HANDLE file, bool remove) {
  FILE_DISPOSITION_INFO info;
  info.DeleteFile = remove ? TRUE : FALSE;
  return SetFileInformationByHandle(file, FileDispositionInfo, &info,
                                    sizeof info) != 0;
}

uint64_t join(DWORD high, DWORD low) {
  // Widened before the shift, as shifting a 32-bit value by 32 is undefined. High 1 and low 5 give
  // 4294967301.
  return (static_cast<uint64_t>(high) << 32) | low;
}

file_id id_of(HANDLE file, BY_HANDLE_FILE_INFORMATION* info) {
  file_id id = UNKNOWN_ID;
  BY_HANDLE_FILE_INFORMATION own;
  if (!info) info = &own;
  // Zeroed first, so a caller's `info` holds zeros rather than leftovers when the query is
  // refused.
  memset(info, 0, sizeof *info);
  if (GetFileInformationByHandle(file, info))
    id = {info->dwVolumeSerialNumber,
          {join(info->nFileIndexHigh, info->nFileIndexLow), 0},
          join(info->nFileSizeHigh, info->nFileSizeLow),
          join(info->ftLastWriteTime.dwHighDateTime,
               info->ftLastWriteTime.dwLowDateTime)};
  FILE_ID_INFO ex;
  // Overlays volume and file number only; size and time stay as the first query told them. An
  // all-zero 128-bit id counts as no answer and keeps the older pair.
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

bool facts_of(HANDLE file, file_facts* facts) {
  memset(facts, 0, sizeof *facts);
  FILE_BASIC_INFO basic;
  FILE_STANDARD_INFO standard;
  if (!GetFileInformationByHandleEx(file, FileBasicInfo, &basic,
                                    sizeof basic) ||
      !GetFileInformationByHandleEx(file, FileStandardInfo, &standard,
                                    sizeof standard))
    return false;
  facts->attributes = basic.FileAttributes;
  facts->created = basic.CreationTime;
  facts->size = static_cast<uint64_t>(standard.EndOfFile.QuadPart);
  facts->written = static_cast<uint64_t>(basic.LastWriteTime.QuadPart);
  facts->links = standard.NumberOfLinks;
  return true;
}

namespace {

const int FILE_INTERNAL_INFORMATION = 6;

// The file's index as the internal class tells it, one trip through the
// file system; 0 when the class is refused, as where it tells none.
uint64_t index_of(HANDLE file) {
  // Looked up once, at the first call, and kept for the life of the process.
  static const query_information query = reinterpret_cast<query_information>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"),
                                             "NtQueryInformationFile")));
  uint64_t index = 0;
  ULONG_PTR status_block[2];
  if (!query || SEAM_NT_QUERY(query, file, status_block, &index, sizeof index,
                              FILE_INTERNAL_INFORMATION) < 0)
    return 0;
  return index;
}

}  // namespace

file_id id_near(HANDLE file, const file_id& beside, file_facts* facts) {
  file_facts own;
  if (!facts) facts = &own;
  file_id id = UNKNOWN_ID;
  if (!facts_of(file, facts)) return id;
  id.size = facts->size;
  id.changed = facts->written;
  // All ones: ReFS's answer for an id that does not fit in 64 bits. The
  // same class tells the index whatever tells the volume, so that a file
  // reached through a link and through its folder has one id.
  const uint64_t index = index_of(file);
  const bool told = index != 0 && index != ~0ull;
  // The cheap way out: the volume is copied from `beside`, and id_of is not called.
  if (told && is_known(beside)) {
    id.volume = beside.volume;
    id.file[0] = index;
    return id;
  }
  file_id asked = SEAM_AS("id-with-volume", id_of(file));
  id.volume = asked.volume;
  // A usable index wins even when id_of gave a wider id, with the upper half zeroed to match the
  // ids made above.
  id.file[0] = told ? index : asked.file[0];
  id.file[1] = told ? 0 : asked.file[1];
  return id;
}
