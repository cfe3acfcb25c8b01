// The rewrite's steps on Windows that make a new file beside the old one,
// give it the old one's looks, and check and rename it over the old one,
// under the sequence that replace_file.cc writes once.
#include <string.h>

#include <atomic>
#include <vector>

#include "rewrite_primitives.h"
#include "win32_rewrite.h"

namespace {

// Creates the temporary file beside `target`. NEW_NOT_ALLOWED when the
// folder lets no new file be made there.
new_status create_temp(const std::string& target, replacement_file* temp,
                       step_failure* failure) {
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
    // Made to go when its handle is closed, so that the program's end at
    // any moment from here on takes it away; this first handle asks only to
    // delete it, and shares writing and deletion with the one opened next.
    handle_guard first;
    with_retries([&] {
      first.handle = SEAM_AS(
          "create-temporary",
          CreateFileW(name.c_str(), DELETE,
                      FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      CREATE_NEW,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE,
                      nullptr));
      error = GetLastError();
      // Refused for access, another name is tried rather than this one.
      return first.handle != INVALID_HANDLE_VALUE ||
             error == ERROR_ACCESS_DENIED;
    });
    if (error == ERROR_ACCESS_DENIED) ++denied;
    if (first.handle == INVALID_HANDLE_VALUE) continue;
    // The handle of the rewrite, whose deletion mark, unlike the first
    // one's, can be taken back for the rename. Access is asked for what the
    // rewrite does with it: write, give it the old file's attributes and
    // security, and rename it. Once it is marked, the first handle goes.
    temp->file.handle = SEAM_AS(
        "open-temporary",
        CreateFileW(name.c_str(), GENERIC_WRITE | DELETE | WRITE_DAC,
                    FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (temp->file.handle == INVALID_HANDLE_VALUE) {
      error = GetLastError();
      return not_made(CANNOT_CREATE_TEMPORARY, error, temp->path, failure);
    }
    // Without its own mark, the guard removes it by its name.
    bool marked =
        SEAM_AS("mark-temporary", mark_for_deletion(temp->file.handle, true));
    if (!marked) error = GetLastError();
    first.close();
    if (marked) return NEW_MADE;
    break;
  }
  if (temp->file.handle == INVALID_HANDLE_VALUE &&
      (error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT))
    return NEW_NOT_ALLOWED;
  return not_made(CANNOT_CREATE_TEMPORARY, error, temp->path, failure);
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
bool give_access(const target_file& old, HANDLE temp) {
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
bool give_looks(const target_file& old, HANDLE temp) {
  if (!give_access(old, temp)) return false;
  FILE_BASIC_INFO basic;
  memset(&basic, 0, sizeof basic);  // zero times stay as they are
  basic.CreationTime = old.facts.created;
  basic.FileAttributes = old.facts.attributes & KEPT_ATTRIBUTES;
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

new_status create_replacement(target_file* target,
                              const std::string& target_path,
                              replacement_file* fresh, step_failure* failure) {
  new_status created = create_temp(target_path, fresh, failure);
  if (created != NEW_MADE) return created;
  bool looks = give_looks(*target, fresh->file.handle);
  // The old file must not be open here: the plain replace would fail.
  target->file.close();
  if (looks) return NEW_MADE;
  return not_made(CANNOT_SET_LOOKS, GetLastError(), fresh->path, failure);
}

const std::string& replacement_path(const replacement_file& fresh) {
  return fresh.path;
}

bool write_replacement(replacement_file* fresh, const std::string& bytes) {
  HANDLE file = fresh->file.handle;
  return SEAM_AS("write-temporary",
                 write_all(file, bytes.data(), bytes.size())) &&
         SEAM_AS("flush-temporary", FlushFileBuffers(file));
}

rewrite_status rename_replacement(replacement_file* fresh,
                                  const target_file& target,
                                  const std::string& target_path,
                                  const file_id& read_id, system_error* refused,
                                  std::string* problem) {
  // Before each attempt the name must still lead to the file that was read;
  // the mark is taken back only for the attempt, so that the file goes
  // with its handle whenever the program ends between two.
  HANDLE file = fresh->file.handle;
  DWORD error = ERROR_SUCCESS;
  DWORD given = target.facts.attributes, now = given;
  bool renamed = with_retries([&] {
    *problem = check_still_read_file(target_path, read_id, &now);
    if (!problem->empty()) {
      SetLastError(ERROR_CANCELLED);  // not waited out
      return false;
    }
    // Attributes that another program changed meanwhile (hidden, system)
    // go to the new file as they are now.
    bool same_looks = (now & KEPT_ATTRIBUTES) == (given & KEPT_ATTRIBUTES);
    bool ready = SEAM_AS("unmark-temporary", mark_for_deletion(file, false)) &&
                 (same_looks || give_attributes(file, now));
    if (ready && !same_looks) given = now;
    if (ready && rename_over(file, target_path)) return true;
    error = GetLastError();
    SEAM_AS("mark-temporary-again", mark_for_deletion(file, true));
    SetLastError(error);
    return false;
  });
  if (renamed) return REWRITE_DONE;
  // Refused for access to the end: a file made read-only meanwhile is told
  // as such, not as one that another program holds.
  if (problem->empty() && error == ERROR_ACCESS_DENIED) {
    now = 0;
    check_still_read_file(target_path, read_id, &now);
    if (now & FILE_ATTRIBUTE_READONLY) *problem = read_only_reason(target_path);
  }
  *refused = error;
  return REWRITE_FAILED;
}

// The guard of replace_file.cc takes it away on every path that does not
// give it the target's name.
bool discard_replacement(replacement_file* fresh) {
  if (fresh->file.handle == INVALID_HANDLE_VALUE) return true;
  bool gone =
      SEAM_AS("mark-for-removal", mark_for_deletion(fresh->file.handle, true));
  fresh->file.close();
  if (gone) return true;
  std::wstring name = api_path(fresh->path);
  return with_retries(
      [&] {
        return SEAM_AS("remove-temporary", DeleteFileW(name.c_str())) ||
               GetLastError() == ERROR_FILE_NOT_FOUND;
      },
      true);
}
