// The platform layer on Linux and other POSIX systems (macOS, the BSDs).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#elif defined(__FreeBSD__) || defined(__DragonFly__) || defined(__NetBSD__)
#include <sys/sysctl.h>
#endif

#include "output.h"
#include "platform.h"
#include "posix_util.h"
#include "reasons.h"

// Linux lists a folder with getdents64; other systems, and the Linux
// program built with INIREFRESH_READDIR_LISTING (which keeps that path
// tested), with readdir.
#if defined(__linux__) && !defined(INIREFRESH_READDIR_LISTING)
#define LIST_WITH_GETDENTS64 1
#endif

const char PATH_SEPARATOR = '/';
const char* const LINE_SEPARATOR = "\n";

namespace {

// Adds a listed name of the open folder `fd` to `entries` if it is a folder
// or a wanted file. The listing tells an entry's type (`mode`, the type's
// bits; 0 where it tells none): stat is needed only for file systems (or
// systems) that do not report it, and for links with a wanted name (a link
// to a folder is passed over either way). A FIFO, a socket or a device, or
// a link to one, is told so (`kind`), and never opened.
void add_listed(int fd, const char* name, mode_t mode,
                bool (*wanted_file)(const char* name),
                std::vector<folder_entry>* entries) {
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return;
  if (mode == 0) {
    // Where it cannot be told, opening the file tells.
    struct stat ls;
    mode =
        fstatat(fd, name, &ls, AT_SYMLINK_NOFOLLOW) == 0 ? ls.st_mode : S_IFREG;
  }
  if (!S_ISDIR(mode) && !wanted_file(name)) return;
  folder_entry entry = {name, S_ISDIR(mode), false, UNKNOWN_ID};
  if (S_ISLNK(mode)) {
    entry.is_symlink = true;
    // What it leads to; a link that leads nowhere is told when opened.
    struct stat ts;
    bool leads = fstatat(fd, name, &ts, 0) == 0;
    entry.is_folder = leads && S_ISDIR(ts.st_mode);
    if (leads && !entry.is_folder) entry.kind = kind_of_file(ts.st_mode);
  } else if (!entry.is_folder) {
    entry.kind = kind_of_file(mode);
  }
  entries->push_back(std::move(entry));
}

#ifdef DT_UNKNOWN
// The type's bits of a listed entry; 0 where the listing does not tell.
mode_t listed_mode(unsigned char d_type) {
  return d_type == DT_UNKNOWN ? 0 : DTTOIF(d_type);
}
#endif

// Lists the open folder `fd`. False, errno telling why, when it fails.
bool list_open_folder(fd_guard* fd, bool (*wanted_file)(const char* name),
                      std::vector<folder_entry>* entries) {
#ifdef LIST_WITH_GETDENTS64
  // getdents64 rather than readdir: fdopendir would spend two more system
  // calls on every folder, which is a tenth of the cost of a walk.
  alignas(struct dirent64) static thread_local char buffer[64 * 1024];
  for (;;) {
    ssize_t size = getdents64(fd->fd, buffer, sizeof buffer);
    if (size <= 0) return size == 0;
    for (ssize_t at = 0; at < size;) {
      const struct dirent64* e =
          reinterpret_cast<const struct dirent64*>(buffer + at);
      at += e->d_reclen;
      add_listed(fd->fd, e->d_name, listed_mode(e->d_type), wanted_file,
                 entries);
    }
  }
#else
  struct dir_guard {
    DIR* dir;
    ~dir_guard() {
      if (dir) closedir(dir);
    }
  };
  dir_guard listing = {fdopendir(fd->fd)};
  if (!listing.dir) return false;
  fd->release();  // closed with the listing
  for (;;) {
    // Only errno tells the end of the listing from a failure.
    errno = 0;
    const struct dirent* e = readdir(listing.dir);
    if (!e) return errno == 0;
#ifdef DT_UNKNOWN
    mode_t type = listed_mode(e->d_type);
#else
    mode_t type = 0;  // no d_type on this system
#endif
    add_listed(dirfd(listing.dir), e->d_name, type, wanted_file, entries);
  }
#endif
}

}  // namespace

std::string executable_path() {
  std::string path;
#if defined(__linux__)
  path.resize(256);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", &path[0], path.size());
    if (n < 0) return "";
    if (static_cast<size_t>(n) < path.size()) {
      path.resize(static_cast<size_t>(n));
      break;
    }
    path.resize(path.size() * 2);
  }
#elif defined(__APPLE__)
  // The path that started the program, maybe through links or "..": made
  // the real one, as Linux reports it.
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string started(size + 1, '\0');
  if (_NSGetExecutablePath(&started[0], &size) != 0) return "";
  char* real = realpath(started.c_str(), nullptr);
  if (!real) return "";
  path = real;
  free(real);
#elif defined(__FreeBSD__) || defined(__DragonFly__) || defined(__NetBSD__)
#if defined(__NetBSD__)
  int name[4] = {CTL_KERN, KERN_PROC_ARGS, -1, KERN_PROC_PATHNAME};
#else
  int name[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PATHNAME, -1};
#endif
  size_t size = 0;
  if (sysctl(name, 4, nullptr, &size, nullptr, 0) != 0 || size == 0) return "";
  path.resize(size);
  if (sysctl(name, 4, &path[0], &size, nullptr, 0) != 0) return "";
  path.resize(strnlen(path.c_str(), size));
#endif
  // Elsewhere, or when the system has no answer: nothing to search.
  if (path.empty() || path[0] != '/') return "";
  return path;
}

list_status list_folder(const std::string& path,
                        bool (*wanted_file)(const char* name), file_id* id,
                        std::vector<folder_entry>* entries) {
  entries->clear();
  fd_guard fd = {open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  struct stat st;
  if (fd.fd < 0 || fstat(fd.fd, &st) != 0)
    return is_shortage(errno) ? LIST_SHORT : LIST_FAILED;
  *id = {static_cast<uint64_t>(st.st_dev),
         {static_cast<uint64_t>(st.st_ino), 0},
         0,
         0};
  if (list_open_folder(&fd, wanted_file, entries)) return LIST_OK;
  return is_shortage(errno) ? LIST_SHORT : LIST_FAILED;
}

list_status list_ahead(const std::string& path,
                       bool (*wanted_file)(const char* name), file_id* id,
                       std::vector<folder_entry>* entries) {
  return list_folder(path, wanted_file, id, entries);
}

uint64_t read_ahead(const std::string& path, uint64_t most) {
  fd_guard fd = {open(
      path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW)};
  struct stat st;
  if (fd.fd < 0 || fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  static thread_local char buffer[64 * 1024];
  uint64_t done = 0;
  // Up to its size as told: no read to find its end.
  most = std::min(most, static_cast<uint64_t>(st.st_size));
  while (done < most) {
    ssize_t n = read(fd.fd, buffer, sizeof buffer);
    if (n <= 0) break;
    done += static_cast<uint64_t>(n);
  }
  return done;
}

void yield_to_the_walk() {
#if defined(__linux__)
  // The lowest priority, for this thread alone: on Linux a thread has its
  // own. A failure leaves it as it was.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19);
#endif
}

thread_usage usage_of_this_thread() {
  thread_usage used = {0, 0};
#if defined(__linux__)
  // Linux counts the blocks that a thread asked of a disk, cache misses
  // of folders included.
  struct rusage usage;
  if (getrusage(RUSAGE_THREAD, &usage) == 0) {
    used.disk_reads = static_cast<uint64_t>(usage.ru_inblock);
    for (const timeval& t : {usage.ru_utime, usage.ru_stime})
      used.processor_us += static_cast<uint64_t>(t.tv_sec) * 1000000 +
                           static_cast<uint64_t>(t.tv_usec);
  }
#endif
  return used;
}

size_t readers_at_once(size_t wanted) {
  // Room for the rewrites' descriptors (rewrites_at_once) and one for each
  // reader, or no reader.
  const rlim_t needed = 8 + 2 * 16 + static_cast<rlim_t>(wanted);
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed &&
      (limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= needed)) {
    struct rlimit raised = limit;
    raised.rlim_cur = needed;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed ? wanted
                                                                     : 0;
}

open_status open_for_reading(const std::string& path, opened_file* file,
                             std::string* reason) {
  // Non-blocking, so that a FIFO does not wait for a writer; it is turned
  // away below before anything is read from it.
  fd_guard fd = {
      open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  if (fd.fd < 0) {
    int error = errno;
    if (error == ENOENT) return OPEN_MISSING;
    struct stat st;
    bool told = !is_shortage(error) && stat(path.c_str(), &st) == 0;
    // Missing only when its status says so too: a file in a folder that may
    // not be searched is there, out of reach, and is told as denied.
    // (Short of a resource, errno is still the open's.)
    bool gone =
        !told && (errno == ENOENT || errno == ENOTDIR || errno == ELOOP);
    if (gone) return OPEN_MISSING;
    // A socket refuses to be opened: it is told for what it is.
    if (told && !S_ISREG(st.st_mode)) {
      *reason = not_regular_reason(kind_of_file(st.st_mode), path);
      return OPEN_FAILED;
    }
    failed(reason, CANNOT_OPEN, error, path);
    return is_shortage(error) ? OPEN_SHORT : OPEN_FAILED;
  }
  struct stat st;
  if (fstat(fd.fd, &st) != 0) {
    int error = errno;
    failed(reason, CANNOT_READ_INFO, error, path);
    return is_shortage(error) ? OPEN_SHORT : OPEN_FAILED;
  }
  if (!S_ISREG(st.st_mode)) {
    *reason = not_regular_reason(kind_of_file(st.st_mode), path);
    return OPEN_FAILED;
  }
  *file = opened_file();
  file->size = static_cast<uint64_t>(st.st_size);
  file->links = static_cast<uint64_t>(st.st_nlink);
  file->told_id(id_from(st));
  file->handle = fd.release();
  return OPEN_OK;
}

file_id identify_file(file_ref file, const file_id&) {
  struct stat st;
  if (fstat(static_cast<int>(file), &st) != 0) return UNKNOWN_ID;
  return id_from(st);
}

bool read_file(file_ref file, const std::string& path, char* buffer,
               size_t size, size_t* got, std::string* reason) {
  for (;;) {
    ssize_t n = read(static_cast<int>(file), buffer, size);
    if (n >= 0) {
      *got = static_cast<size_t>(n);
      return true;
    }
    if (errno != EINTR) break;
  }
  *reason = failure_reason(READ_FAILED, system_message(errno), path);
  return false;
}

bool read_file_at(file_ref file, const std::string& path, char* buffer,
                  size_t size, uint64_t offset, size_t* got,
                  std::string* reason) {
  for (;;) {
    ssize_t n =
        pread(static_cast<int>(file), buffer, size, static_cast<off_t>(offset));
    if (n >= 0) {
      *got = static_cast<size_t>(n);
      return true;
    }
    if (errno != EINTR) break;
  }
  *reason = failure_reason(READ_FAILED, system_message(errno), path);
  return false;
}

bool rewind_file(file_ref file, const std::string& path, std::string* reason) {
  if (lseek(static_cast<int>(file), 0, SEEK_SET) == 0) return true;
  *reason = failure_reason(READ_FAILED, system_message(errno), path);
  return false;
}

void close_file(file_ref file) { close(static_cast<int>(file)); }

const char* const OUTPUT_LINE_BREAK = "\n";

void open_output() {
  // A closed pipe must not end the run between two steps of a rewrite, nor
  // another program's open of a file that a rewrite holds a lease on (its
  // signal tells the lease's holder, who gives it up within moments anyway).
  signal(SIGPIPE, SIG_IGN);
#ifdef SIGIO
  signal(SIGIO, SIG_IGN);
#endif
  // Started with standard input, output or error closed, the program would
  // get their numbers for the files it opens, and write its lines into one:
  // they are taken by /dev/null first.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null_fd = open("/dev/null", O_RDWR | O_NOCTTY);
    if (null_fd > 2) close(null_fd);
  }
}

void write_output(const std::string& text) {
  write_all(STDOUT_FILENO, text.data(), text.size());
}

namespace {
// Set by whichever thread the signal comes to.
std::atomic<int> stop_signal(0);

void ask_to_stop(int signal_number) {
  int none = 0;
  if (stop_signal.compare_exchange_strong(none, signal_number)) return;
  // A second one ends the program at once, as it would have without us (a
  // run whose output is blocked could not end otherwise). A file in hand is
  // still whole: at worst its temporary file is left.
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}
}  // namespace

void watch_for_stop() {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = ask_to_stop;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP})
    sigaction(signal_number, &action, nullptr);
}

int stop_status() { return stop_signal == 0 ? 0 : 128 + stop_signal; }

void keep_stops_off_this_thread() {
  sigset_t stops;
  sigemptyset(&stops);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP})
    sigaddset(&stops, signal_number);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
}

void run_ended() {}

void wait_for_key() {}

size_t rewrites_at_once(size_t wanted) {
  // Standard input, output and error, the walk's folder and file, and a few
  // more for the libraries; two for each rewrite: its folder and its new file.
  const rlim_t others = 8;
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
  rlim_t needed = others + 2 * static_cast<rlim_t>(wanted);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
    struct rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY
                          ? needed
                          : std::min(needed, limit.rlim_max);
    if (raised.rlim_cur > limit.rlim_cur &&
        setrlimit(RLIMIT_NOFILE, &raised) == 0)
      limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed)
    return wanted;
  // One at least: it needs no more than a run of one file at a time.
  if (limit.rlim_cur < others + 4) return 1;
  return static_cast<size_t>((limit.rlim_cur - others) / 2);
}
