// A new file put in the place of the old one on Windows: written beside it
// with its looks, checked to still replace the file read, renamed over it.
#include <string.h>

#include <atomic>
#include <vector>

#include "win32_rewrite.h"

namespace {

// Our temporary file beside the target, open with no sharing: nobody else
// can open it, and it never ends in ".ini". Until it has the target's name
// it is marked for deletion, so that it goes with its handle however the
// program ends; the guard takes it away on every path that does not give it
// that name.
struct replacement_file {
  handle_guard file;
  std::string path;
  bool committed = false;  // given the target's name
  ~replacement_file() {
    if (!committed) discard();
  }
  // True when nothing is left at its name.
  bool discard() {
    if (file.handle == INVALID_HANDLE_VALUE) return true;
    bool gone =
        SEAM_AS("mark-for-removal", mark_for_deletion(file.handle, true));
    file.close();
    if (gone) return true;
    std::wstring name = api_path(path);
    return with_retries(
        [&] {
          return SEAM_AS("remove-temporary", DeleteFileW(name.c_str())) ||
                 GetLastError() == ERROR_FILE_NOT_FOUND;
        },
        true);
  }
};

enum temp_result { TEMP_OK, TEMP_FAILED, TEMP_SHORT, TEMP_NOT_ALLOWED };

// Creates the temporary file beside `target`. TEMP_NOT_ALLOWED when the
// folder lets no new file be made there.
temp_result create_temp(const std::string& target, replacement_file* temp,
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
      temp->file.handle = SEAM_AS(
          "create-temporary",
          CreateFileW(name.c_str(), GENERIC_WRITE | DELETE | WRITE_DAC, 0,
                      nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
      error = GetLastError();
      // Refused for access, another name is tried rather than this one.
      return temp->file.handle != INVALID_HANDLE_VALUE ||
             error == ERROR_ACCESS_DENIED;
    });
    if (error == ERROR_ACCESS_DENIED) ++denied;
    // Without the mark, the guard removes the file by its name.
    if (temp->file.handle != INVALID_HANDLE_VALUE) {
      bool marked =
          SEAM_AS("mark-temporary", mark_for_deletion(temp->file.handle, true));
      if (marked) return TEMP_OK;
      error = GetLastError();
      break;
    }
  }
  if (temp->file.handle == INVALID_HANDLE_VALUE &&
      (error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT))
    return TEMP_NOT_ALLOWED;
  *reason = failure_reason(CANNOT_CREATE_TEMPORARY, system_message(error),
                           temp->path);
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

}  // namespace

put_result put_in_place(old_file* old, const std::string& target,
                        const file_id& read_id, const std::string& bytes,
                        std::string* reason) {
  replacement_file temp;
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
  if (!looks ||
      !SEAM_AS("write-temporary",
               write_all(file, bytes.data(), bytes.size())) ||
      !SEAM_AS("flush-temporary", FlushFileBuffers(file))) {
    DWORD error = GetLastError();
    *reason = failure_reason(looks ? WRITE_FAILED : CANNOT_SET_LOOKS,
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
    bool ready = SEAM_AS("unmark-temporary", mark_for_deletion(file, false)) &&
                 (same_looks || give_attributes(file, now));
    if (ready && !same_looks) given = now;
    if (ready && rename_over(file, target)) return true;
    error = GetLastError();
    SEAM_AS("mark-temporary-again", mark_for_deletion(file, true));
    SetLastError(error);
    return false;
  });
  if (renamed) {
    temp.committed = true;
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
    *reason = failure_reason(
        is_passing_error(error) ? CANNOT_REPLACE_HELD : CANNOT_REPLACE,
        system_message(error), target);
  if (!temp.discard()) *reason += temporary_left(temp.path);
  return short_of ? PUT_SHORT : PUT_FAILED;
}
