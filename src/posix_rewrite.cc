// The rewrite's own steps on POSIX systems, under the sequence that
// replace_file.cc writes once: system calls only.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <memory>

#include "posix_util.h"
#include "rewrite_primitives.h"

struct target_file {
  fd_guard fd = {-1};
  struct stat st;  // its owner and mode, which a new file or a copy takes
};

// Everything is done relative to the open folder, so that a folder moved
// meanwhile keeps no temporary file.
struct replacement_file {
  fd_guard dir = {-1};
  fd_guard file = {-1};
  std::string name, target_name;  // in the folder
  std::string path;               // folder and name, as the texts tell it
  bool created = false;
};

system_error last_error() { return static_cast<system_error>(errno); }

std::string error_message(system_error error) {
  return system_message(static_cast<int>(error));
}

// No sharing modes: only a lease refused tells that another program has the
// file open.
bool held_by_another(system_error error) { return error == EAGAIN; }

bool write_whole(target_file* file, const char* data, size_t size) {
  return write_all_at(file->fd.fd, data, size, 0) &&
         ftruncate(file->fd.fd, static_cast<off_t>(size)) == 0 &&
         fsync(file->fd.fd) == 0;
}

rewrite_status written_in_place(target_file* file, size_t, const std::string&,
                                std::string*) {
  // The new bytes are on the disk: what close says changes nothing.
  close(file->fd.release());
  return REWRITE_DONE;
}

void close_in_place(target_file* file) { close(file->fd.release()); }

copy_status write_copy(const target_file& file, const std::string& saved,
                       const char* data, size_t size) {
  int copy =
      open(saved.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
           file.st.st_mode & 0666);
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

// A mode or owner given meanwhile (chmod, chown) changes no time of last
// change: the new file, which took the old ones, would undo it.
bool same_access(const struct stat& now, const struct stat& was) {
  return (now.st_mode & 07777) == (was.st_mode & 07777) &&
         now.st_uid == was.st_uid && now.st_gid == was.st_gid;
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

// Another program that keeps the file open (a logger appending to it, a game
// that holds its settings) would go on writing into the old file once it is
// replaced, and lose all it writes, or mix its bytes with ours in a file
// written in place. A write lease is refused while any other process has the
// file open, and while it is held nobody else can open it, so that the check
// and the write or the rename see the same world; it goes with the
// descriptor. A refusal is waited out as long as Windows waits out a file
// held by another program (about 1.3 s). Returns EAGAIN when it is held
// still; 0 with the lease taken, or with none where none can be had (a file
// of another user, a file system without leases), which leaves the checks.
// The lease's pauses, which grow to about 1.3 s in all.
const long LEASE_PAUSES_MS[] = {1, 10, 20, 40, 80, 160, 320, 640};

void pause_ms(long ms) {
  struct timespec t = {0, ms * 1000000L};
  nanosleep(&t, nullptr);
}

enum lease_status { LEASE_TAKEN, LEASE_NONE, LEASE_HELD };

lease_status lease(int fd) {
#ifdef F_SETLEASE
  for (size_t i = 0;; ++i) {
    if (fcntl(fd, F_SETLEASE, F_WRLCK) == 0) return LEASE_TAKEN;
    if (errno != EAGAIN) return LEASE_NONE;
    if (i == sizeof LEASE_PAUSES_MS / sizeof LEASE_PAUSES_MS[0])
      return LEASE_HELD;
    pause_ms(LEASE_PAUSES_MS[i]);
  }
#else
  (void)fd;
  return LEASE_NONE;
#endif
}

// Another program began to open the leased file: it waits for the lease to
// go, and would then have the file that the rename replaces.
bool lease_broken(int fd) {
#ifdef F_GETLEASE
  return fcntl(fd, F_GETLEASE) != F_WRLCK;
#else
  (void)fd;
  return false;
#endif
}

}  // namespace

rewrite_status open_target(const std::string& path, const file_id& read_id,
                           target_file* target, std::string* target_path,
                           std::string* reason) {
  // The file that the path leads to, links followed: the new content is
  // written beside it, so that a symbolic link stays a link to it.
  struct free_memory {
    void operator()(char* p) const { free(p); }
  };
  std::unique_ptr<char, free_memory> real(realpath(path.c_str(), nullptr));
  if (!real) return failed(reason, CANNOT_FIND_TARGET, errno, path);
  *target_path = real.get();
  real.reset();
  const std::string& name = *target_path;

  // Opening for writing, without truncating, is what tells a read-only file;
  // a rename alone would replace it all the same.
  target->fd.fd =
      open(name.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (target->fd.fd < 0)
    return failed(reason, CANNOT_OPEN_FOR_WRITING, errno, name);
  struct stat& st = target->st;
  if (fstat(target->fd.fd, &st) != 0)
    return failed(reason, CANNOT_READ_INFO, errno, name);
  if (!S_ISREG(st.st_mode) || !same_as_read(st, read_id)) {
    *reason = S_ISREG(st.st_mode)
                  ? changed_meanwhile(name)
                  : not_regular_reason(kind_of_file(st.st_mode), name);
    return REWRITE_FAILED;
  }
  return REWRITE_DONE;
}

bool several_names(const target_file& target) { return target.st.st_nlink > 1; }

new_status create_replacement(target_file* target,
                              const std::string& target_path,
                              replacement_file* fresh, step_failure* failure) {
  // Two descriptors a rewrite (rewrites_at_once): the old file's goes
  // before the folder's comes.
  close(target->fd.release());

  // Opened only to work in: no read permission is needed (O_PATH on Linux,
  // O_SEARCH on macOS and FreeBSD).
#if defined(O_PATH)
  const int folder_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#elif defined(O_SEARCH)
  const int folder_flags = O_SEARCH | O_DIRECTORY | O_CLOEXEC;
#else
  const int folder_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
  size_t cut = target_path.rfind('/');
  std::string folder = target_path.substr(0, cut + 1);
  fresh->target_name = target_path.substr(cut + 1);
  fresh->dir.fd = open(folder.c_str(), folder_flags);
  if (fresh->dir.fd < 0)
    return not_made(CANNOT_OPEN_FOLDER, errno, folder, failure);
  fresh->file.fd = create_temporary(fresh->dir.fd, &fresh->name);
  int error = errno;
  // Marked before anything that can fail for memory, so that it goes.
  fresh->created = fresh->file.fd >= 0;
  fresh->path = folder + fresh->name;
  if (!fresh->created) {
    if (error == EACCES || error == EPERM || error == EROFS)
      return NEW_NOT_ALLOWED;
    return not_made(CANNOT_CREATE_TEMPORARY, error, fresh->path, failure);
  }
  // The new file takes the old one's owner and permissions; where it cannot
  // take the owner, the file is written in place, which keeps it.
  const struct stat& st = target->st;
  struct stat ts;
  if (fstat(fresh->file.fd, &ts) != 0 ||
      ((ts.st_uid != st.st_uid || ts.st_gid != st.st_gid) &&
       fchown(fresh->file.fd, st.st_uid, st.st_gid) != 0) ||
      fchmod(fresh->file.fd, st.st_mode & 07777) != 0)
    return NEW_NOT_ALLOWED;
  return NEW_MADE;
}

const std::string& replacement_path(const replacement_file& fresh) {
  return fresh.path;
}

bool write_replacement(replacement_file* fresh, const std::string& bytes) {
  return write_all_at(fresh->file.fd, bytes.data(), bytes.size(), 0) &&
         fsync(fresh->file.fd) == 0 && close(fresh->file.release()) == 0;
}

rewrite_status rename_replacement(replacement_file* fresh,
                                  const target_file& target,
                                  const std::string& target_path,
                                  const file_id& read_id, system_error* refused,
                                  std::string* problem) {
  const char* name = fresh->target_name.c_str();
  // An open that another program begins while the lease is held gets the
  // lease given up, so that it has the file first, and everything is looked
  // at again: its writes are then seen by the check.
  for (size_t attempt = 0;; ++attempt) {
    // Looked at first, so that nothing but the file read is opened for the
    // lease (an open alone would release a FIFO's writer put there).
    struct stat now, leased;
    if (fstatat(fresh->dir.fd, name, &now, AT_SYMLINK_NOFOLLOW) != 0)
      return failed(problem, CANNOT_READ_INFO, errno, target_path);
    if (!same_as_read(now, read_id)) {
      *problem = changed_meanwhile(target_path);
      return REWRITE_FAILED;
    }
    // Opened only to hold the lease, which it gives up when it goes; a file
    // that cannot be opened so is left to the checks.
    fd_guard lease_fd = {
        openat(fresh->dir.fd, name,
               O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW)};
    lease_status leased_now = lease_fd.fd >= 0       ? lease(lease_fd.fd)
                              : errno == EWOULDBLOCK ? LEASE_HELD  // another's
                                                     : LEASE_NONE;
    if (leased_now == LEASE_HELD) {
      *refused = EAGAIN;
      return REWRITE_FAILED;
    }
    // Looked at again once leased: the lease holds off only what comes
    // after it.
    if (fstatat(fresh->dir.fd, name, &now, AT_SYMLINK_NOFOLLOW) != 0)
      return failed(problem, CANNOT_READ_INFO, errno, target_path);
    // The new file has the access that the old one had when it was opened,
    // which must still hold (a file made read-only meanwhile is left as it
    // is). The lease must be on the file that the name leads to.
    if (!same_as_read(now, read_id) || !same_access(now, target.st) ||
        (leased_now == LEASE_TAKEN &&
         (fstat(lease_fd.fd, &leased) != 0 || leased.st_ino != now.st_ino ||
          leased.st_dev != now.st_dev))) {
      *problem = changed_meanwhile(target_path);
      return REWRITE_FAILED;
    }
    if (leased_now == LEASE_TAKEN && lease_broken(lease_fd.fd)) {
      if (attempt == sizeof LEASE_PAUSES_MS / sizeof LEASE_PAUSES_MS[0]) {
        *refused = EAGAIN;
        return REWRITE_FAILED;
      }
      close(lease_fd.release());
      pause_ms(LEASE_PAUSES_MS[attempt]);
      continue;
    }
    if (renameat(fresh->dir.fd, fresh->name.c_str(), fresh->dir.fd, name) !=
        0) {
      *refused = static_cast<system_error>(errno);
      return REWRITE_FAILED;
    }
    break;
  }
  return REWRITE_DONE;
}

// False when unlinkat leaves the temporary file: the reason names it.
bool discard_replacement(replacement_file* fresh) {
  bool gone = !fresh->created ||
              unlinkat(fresh->dir.fd, fresh->name.c_str(), 0) == 0 ||
              errno == ENOENT;
  fresh->created = false;
  if (fresh->file.fd >= 0) close(fresh->file.release());
  if (fresh->dir.fd >= 0) close(fresh->dir.release());
  return gone;
}

namespace {

// The file to be written in place, leased until it is closed: checked once
// more after the wait for the lease, which another program's write may end.
rewrite_status leased_in_place(target_file* target,
                               const std::string& target_path,
                               const file_id& read_id, std::string* reason) {
  if (lease(target->fd.fd) == LEASE_HELD) {
    *reason = failure_reason(CANNOT_REPLACE_HELD, system_message(EAGAIN),
                             target_path);
    return REWRITE_FAILED;
  }
  if (fstat(target->fd.fd, &target->st) != 0 ||
      !same_as_read(target->st, read_id)) {
    *reason = changed_meanwhile(target_path);
    return REWRITE_FAILED;
  }
  return REWRITE_DONE;
}

}  // namespace

rewrite_status open_in_place(target_file* target,
                             const std::string& target_path,
                             const file_id& read_id, std::string* reason) {
  // Still open where no new file was tried (several names).
  if (target->fd.fd < 0) {
    target->fd.fd =
        open(target_path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (target->fd.fd < 0)
      return failed(reason, CANNOT_OPEN_FOR_WRITING, errno, target_path);
  }
  return leased_in_place(target, target_path, read_id, reason);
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
