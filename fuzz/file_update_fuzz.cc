// Fuzz target: the whole update of one file. The fuzzed bytes are written to
// a file, replace_in_file updates it, and its one line and the file's bytes
// afterwards must be what the plain references give.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "output.h"
#include "platform.h"
#include "reference.h"
#include "scheduler.h"
#include "walk.h"

namespace {

std::string folder;
std::string file_path;
int captured_output = -1;  // stands in for standard output

void remove_folder() {
  unlink(file_path.c_str());
  rmdir(folder.c_str());
}

bool write_file(const std::string& bytes) {
  int fd = open(file_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = write(fd, bytes.data(), bytes.size()) ==
            static_cast<ssize_t>(bytes.size());
  return close(fd) == 0 && ok;
}

std::string read_fd(int fd) {
  std::string bytes;
  char buffer[65536];
  ssize_t n;
  off_t at = 0;
  while ((n = pread(fd, buffer, sizeof buffer, at)) > 0) {
    bytes.append(buffer, n);
    at += n;
  }
  return bytes;
}

std::string read_file() {
  int fd = open(file_path.c_str(), O_RDONLY);
  if (fd < 0) return "<missing>";
  std::string bytes = read_fd(fd);
  close(fd);
  return bytes;
}

// The names in the folder other than the file itself.
int other_entries() {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return -1;
  int count = 0;
  while (struct dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != ".." && name != "t.ini") ++count;
  }
  closedir(dir);
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // In memory where possible: every run writes and renames a file.
  const char* tmp = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string pattern = std::string(tmp) + "/inirefresh-fuzz-XXXXXX";
  fuzz_check(mkdtemp(&pattern[0]) != nullptr, "cannot make a scratch folder");
  folder = pattern;
  file_path = folder + "/t.ini";
  atexit(remove_folder);
  // The update prints its line to standard output: catch it in a memory file.
  captured_output = memfd_create("stdout", 0);
  fuzz_check(captured_output >= 0 && dup2(captured_output, STDOUT_FILENO) >= 0,
             "cannot catch standard output");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  // A first byte of 0xC0 or more puts the rest just before a boundary where
  // the update reads a new piece (1 MiB, for a first byte of 0xF0 or more;
  // else 64 KiB, where reading a whole file grows its buffer), 0 to 7 bytes
  // before it, behind filler (slow under the sanitizers: kept rare). The filler
  // is one ASCII letter, so no character, line break or old value lies wholly
  // in it: the references run on its last 16 bytes and the rest, which keeps
  // them fast.
  std::string filler;
  if (size > 0 && data[0] >= 0xC0) {
    size_t boundary = data[0] >= 0xF0 ? 1 << 20 : 1 << 16;
    size_t before = data[0] & 7;
    filler.assign(boundary - before - 16, (data[0] & 8) ? 'a' : 'x');
    bytes = std::string(16, filler[0]) + bytes.substr(1);
  }
  fuzz_check(write_file(filler + bytes), "cannot write the file");

  size_t bad = 0;
  std::string expected_line, expected_bytes = filler + bytes;
  if (!reference_utf8(bytes, &bad)) {
    expected_line =
        "处理失败 [" + file_path + "]: " +
        reference_utf8_reason(filler.size() + bad,
                              static_cast<unsigned char>(bytes[bad]));
  } else {
    std::string text = reference_read_line_breaks(bytes);
    if (reference_rules(&text)) {
      expected_line = "已更新: " + file_path;
      expected_bytes =
          filler + reference_write_line_breaks(text, LINE_SEPARATOR);
    } else {
      expected_line = "无更改: " + file_path;
    }
  }

  fuzz_check(ftruncate(captured_output, 0) == 0 &&
                 lseek(captured_output, 0, SEEK_SET) == 0,
             "cannot reset the caught output");
  replace_in_file(file_path);
  finish_rewrites();
  flush_output();
  fuzz_check(read_fd(captured_output) == expected_line + "\n",
             "the update printed another line");
  fuzz_check(read_file() == expected_bytes, "the file holds other bytes");
  fuzz_check(other_entries() == 0, "a file was left beside the updated one");
  unlink(file_path.c_str());
  return 0;
}
