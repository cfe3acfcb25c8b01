// The rewrite's steps on Windows that open the file read and write it in
// place, under the sequence that replace_file.cc writes once; the new file's
// are in win32_replace.cc.
#include "win32_rewrite.h"

#include "rewrite_primitives.h"
#include "win32_logic.h"

std::string read_only_reason(const std::string& target) {
  return failure_reason(CANNOT_OPEN_FOR_WRITING,
                        system_message(ERROR_ACCESS_DENIED), target);
}

std::string check_still_read_file(const std::string& target,
                                  const file_id& read_id, DWORD* attributes) {
  handle_guard file;
  file.handle = SEAM_AS(
      "open-to-check",
      open_existing(target, FILE_READ_ATTRIBUTES,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT));
  if (file.handle == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
      return changed_meanwhile(target);
    return failure_reason(CANNOT_READ_INFO, system_message(error), target);
  }
  // Index, size and time: the name is in the folder of the file read, on
  // its volume.
  file_facts facts;
  if (!still_as_read(id_near(file.handle, read_id, &facts), read_id))
    return changed_meanwhile(target);
  *attributes = facts.attributes;
  // Made read-only by another program since it was opened for writing.
  if (facts.attributes & FILE_ATTRIBUTE_READONLY)
    return read_only_reason(target);
  return "";
}

system_error last_error() { return GetLastError(); }

std::string error_message(system_error error) {
  return system_message(static_cast<DWORD>(error));
}

bool short_of_resource(system_error error) {
  return is_shortage(static_cast<DWORD>(error));
}

bool held_by_another(system_error error) {
  return is_passing_error(static_cast<DWORD>(error));
}

bool write_whole(target_file* file, const char* data, size_t size) {
  return write_whole(file->file.handle, data, size);
}

// The new bytes on the disk: what closing says changes nothing. A program
// that sharing does not bind (a Linux one under Wine) may still have
// written meanwhile: the file is then not said to be updated.
rewrite_status written_in_place(target_file* file, size_t size,
                                const std::string& target,
                                std::string* reason) {
  FILE_STANDARD_INFO info;
  if (!GetFileInformationByHandleEx(file->file.handle, FileStandardInfo, &info,
                                    sizeof info) ||
      static_cast<uint64_t>(info.EndOfFile.QuadPart) == size)
    return REWRITE_DONE;
  *reason = changed_while_written(target);
  return REWRITE_FAILED;
}

void close_in_place(target_file* file) { file->file.close(); }

copy_status write_copy(const target_file&, const std::string& saved,
                       const char* data, size_t size) {
  handle_guard copy;
  copy.handle =
      SEAM_AS("create-copy",
              CreateFileW(api_path(saved).c_str(), GENERIC_WRITE | DELETE, 0,
                          nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (copy.handle == INVALID_HANDLE_VALUE)
    return GetLastError() == ERROR_FILE_EXISTS ? COPY_NAME_TAKEN : COPY_FAILED;
  bool kept =
      write_all(copy.handle, data, size) && FlushFileBuffers(copy.handle);
  // An incomplete copy goes; a flushed one is whole, whatever closing says.
  if (!kept) mark_for_deletion(copy.handle, true);
  return kept ? COPY_KEPT : COPY_FAILED;
}

namespace {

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
                                          DWORD attributes, target_file* old,
                                          std::string* reason) {
  std::wstring name = api_path(target);
  if (attributes == INVALID_FILE_ATTRIBUTES)
    attributes =
        SEAM_AS("attributes-to-write", GetFileAttributesW(name.c_str()));
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_READONLY)) {
    *reason = read_only_reason(target);
    return REWRITE_FAILED;
  }
  bool opened = with_retries([&] {
    old->file.handle =
        SEAM_AS("open-for-writing",
                CreateFileW(name.c_str(), GENERIC_WRITE | READ_CONTROL,
                            SHARE_ALL, nullptr, OPEN_EXISTING, 0, nullptr));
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
  if (!SEAM_AS("info-for-writing", facts_of(old->file.handle, &old->facts)))
    *reason = failure_reason(CANNOT_READ_INFO, last_error_message(), target);
  else if (type != FILE_TYPE_DISK)
    *reason = not_regular_reason(kind_of_file(type), target);
  else if (old->facts.attributes & FILE_ATTRIBUTE_READONLY)
    *reason = read_only_reason(target);
  return reason->empty() ? REWRITE_DONE : REWRITE_FAILED;
}

// The path of the file that a link leads to, in the ordinary form.
bool final_path(const std::string& path, std::string* target,
                std::string* reason) {
  handle_guard file;
  file.handle = SEAM_AS(
      "open-link-target",
      open_existing(path, FILE_READ_ATTRIBUTES, FILE_FLAG_BACKUP_SEMANTICS));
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
  *reason = failure_reason(CANNOT_FIND_LINK_TARGET, last_error_message(), path);
  return false;
}

}  // namespace

rewrite_status open_target(const std::string& path, const file_id&,
                           target_file* target, std::string* target_path,
                           std::string* reason) {
  SEAM_FILE(path);
  // A symbolic link stays a link: the file it leads to is the one rewritten,
  // and the new content is written beside that file.
  // Without its attributes, a link could not be told from a file.
  *target_path = path;
  DWORD attributes = SEAM_AS("attributes-at-rewrite",
                             GetFileAttributesW(api_path(path).c_str()));
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    *reason = failure_reason(CANNOT_READ_INFO, last_error_message(), path);
    return REWRITE_FAILED;
  }
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    if (!final_path(path, target_path, reason)) return REWRITE_FAILED;
    attributes = INVALID_FILE_ATTRIBUTES;  // those of the link, not the file
  }
  // Opening for writing, without truncating, is what tells a file that
  // another program holds; a rename alone could go through.
  return open_read_file_for_writing(*target_path, attributes, target, reason);
}

bool several_names(const target_file& target) { return target.facts.links > 1; }

// Opens the file itself again, to be written over if it is still the file
// that was read, unchanged (replace_file.cc writes it).
rewrite_status open_in_place(target_file* target,
                             const std::string& target_path,
                             const file_id& read_id, std::string* reason) {
  // The handle that writes shares reading only: no other program can write
  // under it (a writer's open is refused until it is closed), so what is
  // checked here still holds when the write ends. The handle opened first
  // shares everything, and would refuse it.
  target->file.close();
  std::wstring name = api_path(target_path);
  bool opened = with_retries([&] {
    target->file.handle =
        SEAM_AS("open-to-write-in-place",
                CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                            nullptr, OPEN_EXISTING, 0, nullptr));
    return target->file.handle != INVALID_HANDLE_VALUE;
  });
  if (!opened) {
    DWORD error = GetLastError();
    *reason = failure_reason(CANNOT_OPEN_FOR_WRITING, system_message(error),
                             target_path);
    return failed_for(error);
  }
  if (!still_as_read(id_near(target->file.handle, read_id), read_id)) {
    *reason = changed_meanwhile(target_path);
    return REWRITE_FAILED;
  }
  return REWRITE_DONE;
}

// Its two objects live here, where their types are whole.
rewrite_status rewrite_file(const std::string& path, const file_id& read_id,
                            const std::string& bytes, const char* original,
                            size_t original_size, std::string* reason) {
  target_file target;
  replacement_file fresh;
  return rewrite_with(&target, &fresh, path, read_id, bytes, original,
                      original_size, reason);
}
