// The floor: the least any program can do to decide "no change" for a tree.
// Lists every folder once (the type from the listing; stat only for links and
// unknown types) and reads every ".ini" file once into one reused 1 MiB
// buffer. Nothing more: no check, no search, no output per file.
//
//   floor FOLDER     prints the number of ".ini" files and bytes read
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

char buffer[1 << 20];
unsigned long long ini_files = 0, bytes_read = 0;

bool has_ini_ending(const char* name) {
  size_t n = strlen(name);
  return n >= 4 && name[n - 4] == '.' && (name[n - 3] | 0x20) == 'i' &&
         (name[n - 2] | 0x20) == 'n' && (name[n - 1] | 0x20) == 'i';
}

void read_once(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) bytes_read += n;
  close(fd);
  ini_files += 1;
}

void walk(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  std::vector<std::string> subfolders;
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
      subfolders.push_back(path);
    else if (type != DT_LNK && has_ini_ending(name))
      read_once(path);
  }
  closedir(dir);
  for (const std::string& sub : subfolders) walk(sub);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: floor FOLDER\n");
    return 2;
  }
  walk(argv[1]);
  printf("%llu .ini files, %llu bytes\n", ini_files, bytes_read);
  return 0;
}
