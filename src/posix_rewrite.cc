// The rewrite's own steps on POSIX systems: a new file beside the old one,
// moved over it, or the old one written in place (replace_file.cc).
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>

#include <atomic>
#include <memory>

#include "posix_util.h"
#include "rewrite_primitives.h"

struct in_place_file {
  int fd;
  mode_t mode;  // the file's, which a copy of its bytes takes
};

system_error last_error() { return static_cast<system_error>(errno); }

std::string error_message(system_error error) {
  return system_message(static_cast<int>(error));
}

bool write_whole(in_place_file* file, const char* data, size_t size) {
  return write_all_at(file->fd, data, size, 0) &&
         ftruncate(file->fd, static_cast<off_t>(size)) == 0 &&
         fsync(file->fd) == 0;
}

rewrite_status written_in_place(in_place_file* file, size_t, const std::string&,
                                std::string*) {
  // The new bytes are on the disk: what close says changes nothing.
  close(file->fd);
  return REWRITE_DONE;
}

void close_in_place(in_place_file* file) { close(file->fd); }

copy_status write_copy(const in_place_file& file, const std::string& saved,
                       const char* data, size_t size) {
  int copy =
      open(saved.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
           file.mode & 0666);
  if (copy < 0) return errno == EEXIST ? COPY_NAME_TAKEN : COPY_FAILED;
  bool kept = write_all_at(copy, data, size, 0) && fsync(copy) == 0;
  if (close(copy) != 0) kept = false;
  if (!kept) unlink(saved.c_str());  // an incomplete copy
  return kept ? COPY_KEPT : COPY_FAILED;
}

namespace {

bool same_as_read(const struct stat& st, const file_id& read_id) {
  return unchanged_since(id_from(st), read_id);
}

// Creates a new, empty file in the open folder `dir`; its name, set in
// `*temp_name`, never ends in ".ini".
int create_temporary(int dir, std::string* temp_name) {
  static std::atomic<unsigned> counter(0);
  static const std::string pid = std::to_string(getpid());
  for (int attempt = 0; attempt < 100; ++attempt) {
    *temp_name =
        ".inirefresh-" + pid + "-" + std::to_string(counter++) + ".tmp";
    int fd = openat(dir, temp_name->c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// The new file in the open folder `dir`, open as `file` until it is
// written; removed when the guard goes unless it was committed (given the
// old file's name).
struct replacement_file {
  int dir;
  std::string name;
  fd_guard file = {-1};
  bool created = false, committed = false;
  ~replacement_file() {
    if (created && !committed) unlinkat(dir, name.c_str(), 0);
  }
};

// Either what became of the rewrite, or WRITE_IN_PLACE.
const int WRITE_IN_PLACE = -1;

// Writes `bytes` to a new file in the open folder `dir` and moves it over the
// file `name` there, whose status is `st`, if that is still the file that was
// read. Everything is done relative to the open folder, so that a folder
// moved meanwhile keeps no temporary file.
int replace_by_temporary(int dir, const std::string& folder,
                         const std::string& name, const struct stat& st,
                         const file_id& read_id, const std::string& bytes,
                         std::string* reason) {
  replacement_file temp = {dir, ""};
  temp.file.fd = create_temporary(dir, &temp.name);
  const std::string& temp_name = temp.name;
  if (temp.file.fd < 0) {
    int error = errno;
    if (error == EACCES || error == EPERM || error == EROFS)
      return WRITE_IN_PLACE;
    return failed(reason, CANNOT_CREATE_TEMPORARY, error, folder + temp_name);
  }
  temp.created = true;
  // The new file takes the old one's owner and permissions; where it cannot
  // take the owner, the file is written in place, which keeps it.
  struct stat ts;
  if (fstat(temp.file.fd, &ts) != 0 ||
      ((ts.st_uid != st.st_uid || ts.st_gid != st.st_gid) &&
       fchown(temp.file.fd, st.st_uid, st.st_gid) != 0) ||
      fchmod(temp.file.fd, st.st_mode & 07777) != 0)
    return WRITE_IN_PLACE;
  if (!write_all_at(temp.file.fd, bytes.data(), bytes.size(), 0) ||
      fsync(temp.file.fd) != 0 || close(temp.file.release()) != 0) {
    int error = errno;
    return failed(reason, WRITE_FAILED, error, folder + temp_name);
  }
  struct stat now;
  if (fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
    int error = errno;
    return failed(reason, CANNOT_READ_INFO, error, folder + name);
  }
  if (!same_as_read(now, read_id)) {
    *reason = changed_meanwhile(folder + name);
    return REWRITE_FAILED;
  }
  if (renameat(dir, temp_name.c_str(), dir, name.c_str()) != 0) {
    int error = errno;
    return failed(reason, CANNOT_REPLACE, error, folder + name);
  }
  temp.committed = true;
  return REWRITE_DONE;
}

}  // namespace

rewrite_status rewrite_file(const std::string& path, const file_id& read_id,
                            const std::string& bytes, const char* original,
                            size_t original_size, std::string* reason) {
  // The file that the path leads to, links followed: the new content is
  // written beside it, so that a symbolic link stays a link to it.
  struct free_memory {
    void operator()(char* p) const { free(p); }
  };
  std::unique_ptr<char, free_memory> real(realpath(path.c_str(), nullptr));
  if (!real) return failed(reason, CANNOT_FIND_TARGET, errno, path);
  std::string target = real.get();
  real.reset();

  // Opening for writing, without truncating, is what tells a read-only file;
  // a rename alone would replace it all the same.
  fd_guard fd = {
      open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  if (fd.fd < 0) return failed(reason, CANNOT_OPEN_FOR_WRITING, errno, target);
  struct stat st;
  if (fstat(fd.fd, &st) != 0)
    return failed(reason, CANNOT_READ_INFO, errno, target);
  if (!S_ISREG(st.st_mode) || !same_as_read(st, read_id)) {
    *reason = S_ISREG(st.st_mode)
                  ? changed_meanwhile(target)
                  : not_regular_reason(kind_of_file(st.st_mode), target);
    return REWRITE_FAILED;
  }
  // A rename would split a file with several hard links.
  if (st.st_nlink > 1) {
    in_place_file file = {fd.release(), st.st_mode};
    return write_in_place(&file, target, bytes, original, original_size,
                          reason);
  }
  close(fd.release());

  // Opened only to work in: no read permission is needed (O_PATH on Linux,
  // O_SEARCH on macOS and FreeBSD).
#if defined(O_PATH)
  const int folder_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#elif defined(O_SEARCH)
  const int folder_flags = O_SEARCH | O_DIRECTORY | O_CLOEXEC;
#else
  const int folder_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
  size_t cut = target.rfind('/');
  std::string folder = target.substr(0, cut + 1);
  std::string name = target.substr(cut + 1);
  int result;
  {
    fd_guard dir = {open(folder.c_str(), folder_flags)};
    if (dir.fd < 0) return failed(reason, CANNOT_OPEN_FOLDER, errno, folder);
    result =
        replace_by_temporary(dir.fd, folder, name, st, read_id, bytes, reason);
  }
  if (result != WRITE_IN_PLACE) return static_cast<rewrite_status>(result);
  fd.fd = open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd.fd < 0) return failed(reason, CANNOT_OPEN_FOR_WRITING, errno, target);
  if (fstat(fd.fd, &st) != 0 || !same_as_read(st, read_id)) {
    *reason = changed_meanwhile(target);
    return REWRITE_FAILED;
  }
  in_place_file file = {fd.release(), st.st_mode};
  return write_in_place(&file, target, bytes, original, original_size, reason);
}
