// The durable-write cost alone: for each path listed in LIST (one a line),
// reads the file and writes the same bytes back the way a safe rewrite does:
// a new file beside it, fsync, rename over the old one. The files end as they
// were, so the same tree serves every run.
//
//   durable LIST     prints the number of files rewritten
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool rewrite(const std::string& path, std::string* bytes) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bytes->clear();
  char piece[1 << 16];
  ssize_t n;
  while ((n = read(fd, piece, sizeof piece)) > 0) bytes->append(piece, n);
  close(fd);
  std::string temp = path.substr(0, path.rfind('/') + 1) + ".durable.tmp";
  fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write_all(fd, bytes->data(), bytes->size()) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  ok = ok && rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) unlink(temp.c_str());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: durable LIST\n");
    return 2;
  }
  std::ifstream list(argv[1]);
  std::string path, bytes;
  unsigned long long done = 0, failed = 0;
  while (std::getline(list, path))
    if (!path.empty()) (rewrite(path, &bytes) ? done : failed) += 1;
  printf("%llu files rewritten, %llu failed\n", done, failed);
  return failed == 0 ? 0 : 1;
}
