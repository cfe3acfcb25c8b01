// The floor: the least any program can do to decide "no change" for a tree.
// Lists every folder once (the type from the listing; stat only for links and
// unknown types) and reads every ".ini" file once into a reused 1 MiB
// buffer. Nothing more: no check, no search, no output per file.
//
//   floor FOLDER              one walk, one read at a time (the sequential
//                             floor)
//   floor --threads N FOLDER  N threads share a stack of folders; each takes
//                             a folder, lists it and reads its ".ini" files,
//                             so that N reads are in flight (the floor on a
//                             cold disk, where each read waits on the device)
//
// Prints the number of ".ini" files and bytes read.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<unsigned long long> ini_files{0}, bytes_read{0};

bool has_ini_ending(const char* name) {
  size_t n = strlen(name);
  return n >= 4 && name[n - 4] == '.' && (name[n - 3] | 0x20) == 'i' &&
         (name[n - 2] | 0x20) == 'n' && (name[n - 1] | 0x20) == 'i';
}

// A read buffer on a page boundary: here the kernel's copy into a buffer
// 16 bytes off one (as malloc gives) took 6 times as long.
struct Buffer {
  static constexpr size_t size = 1 << 20;
  char* data = static_cast<char*>(aligned_alloc(4096, size));
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { free(data); }
};

void read_once(const std::string& path, Buffer* buffer) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t n;
  unsigned long long total = 0;
  while ((n = read(fd, buffer->data, Buffer::size)) > 0) total += n;
  close(fd);
  bytes_read += total;
  ini_files += 1;
}

// Lists FOLDER, reads its ".ini" files and adds its subfolders to SUBFOLDERS.
void list_and_read(const std::string& folder, std::vector<std::string>* subfolders,
                   Buffer* buffer) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  std::string path = folder + '/';
  size_t base = path.size();
  while (struct dirent* e = readdir(dir)) {
    const char* name = e->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    path.resize(base);
    path += name;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN || type == DT_LNK) {
      struct stat st;
      if (lstat(path.c_str(), &st) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    if (type == DT_DIR)
      subfolders->push_back(path);
    else if (type != DT_LNK && has_ini_ending(name))
      read_once(path, buffer);
  }
  closedir(dir);
}

void walk(const std::string& folder, Buffer* buffer) {
  std::vector<std::string> subfolders;
  list_and_read(folder, &subfolders, buffer);
  for (const std::string& sub : subfolders) walk(sub, buffer);
}

// The folders not yet taken, shared by the threads of --threads.
struct Stack {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> folders;
  int busy = 0;  // threads that hold a folder: they may still add some
};

void take_folders(Stack* stack) {
  Buffer buffer;
  std::vector<std::string> found;
  std::unique_lock<std::mutex> hold(stack->lock);
  for (;;) {
    stack->changed.wait(hold, [&] { return !stack->folders.empty() || stack->busy == 0; });
    if (stack->folders.empty()) return;  // nothing left, and no one can add more
    std::string folder = std::move(stack->folders.back());
    stack->folders.pop_back();
    stack->busy += 1;
    hold.unlock();
    found.clear();
    list_and_read(folder, &found, &buffer);
    hold.lock();
    stack->busy -= 1;
    for (std::string& sub : found) stack->folders.push_back(std::move(sub));
    stack->changed.notify_all();
  }
}

}  // namespace

int main(int argc, char** argv) {
  int threads = 0;
  if (argc == 4 && strcmp(argv[1], "--threads") == 0) threads = atoi(argv[2]);
  if (!(argc == 2 || (argc == 4 && threads > 0))) {
    fprintf(stderr, "usage: floor [--threads N] FOLDER\n");
    return 2;
  }
  const char* folder = argv[argc - 1];
  if (threads == 0) {
    Buffer buffer;
    walk(folder, &buffer);
  } else {
    Stack stack;
    stack.folders.push_back(folder);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; i++) pool.emplace_back(take_folders, &stack);
    for (std::thread& t : pool) t.join();
  }
  printf("%llu .ini files, %llu bytes\n", ini_files.load(), bytes_read.load());
  return 0;
}
