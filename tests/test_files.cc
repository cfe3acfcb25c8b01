/*
 * Finds files in a test tree, recognises file names and takes the program's output apart. Output
 * text is meant to be cut by split_lines first, as parse_file_line looks at a single line.
 * index_of and find_in_tree hand out pointers into the caller's tree, so that tree must outlive
 * them and not be resized.
 */
#include "test_files.h"

#include <cstring>

tree_index index_of(const file_tree& tree) {
  tree_index index;
  // emplace keeps the first entry of a duplicate path, the same one that find_in_tree returns.
  for (const tree_file& f : tree) index.emplace(f.rel, &f);
  return index;
}

const tree_file* find_in_tree(const file_tree& tree, const std::string& rel) {
  for (const tree_file& f : tree)
    if (f.rel == rel) return &f;
  return nullptr;
}

bool is_ini_name(const char* name) {
  size_t n = strlen(name);
  return n >= 4 && name[n - 4] == '.' && (name[n - 3] | 0x20) == 'i' &&
         (name[n - 2] | 0x20) == 'n' && (name[n - 1] | 0x20) == 'i';
}

bool is_temporary_name(const std::string& name) {
  // Twelve characters of head and four of tail make 16, so at least one must stand between them:
  // ".inirefresh-.tmp" is refused.
  return name.compare(0, 12, ".inirefresh-") == 0 && name.size() > 16 &&
         name.compare(name.size() - 4, 4, ".tmp") == 0;
}

file_line parse_file_line(const std::string& line) {
  static const struct {
    const char* head;
    file_line::kind_t kind;
  } HEADS[] = {{"已更新: ", file_line::UPDATED},
               {"无更改: ", file_line::UNCHANGED},
               {"文件不存在: ", file_line::MISSING}};
  file_line parsed;
  for (const auto& h : HEADS) {
    if (line.compare(0, strlen(h.head), h.head) == 0) {
      parsed.kind = h.kind;
      parsed.path = line.substr(strlen(h.head));
      return parsed;
    }
  }
  const std::string failed = "处理失败 [";
  if (line.compare(0, failed.size(), failed) != 0) return parsed;
  // A line cut short (its write failed) names its path up to where it ends.
  parsed.kind = file_line::FAILED;
  size_t end = line.find("]: ", failed.size());
  // Without "]: " end is npos, and substr clamps the huge count to the rest of the line.
  parsed.path = line.substr(failed.size(), end - failed.size());
  if (end != std::string::npos) parsed.reason = line.substr(end + 3);
  return parsed;
}

std::string summary_line(size_t n) {
  std::string count = std::to_string(n);
  return "搜索完成！找到 " + count + " 个INI文件，处理了 " + count + " 个文件";
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t from = 0;
  for (size_t lf; (lf = text.find('\n', from)) != std::string::npos;
       from = lf + 1)
    lines.push_back(text.substr(from, lf - from));
  // "a\n\nb" gives "a", "" and "b", while "a\n" gives only "a".
  if (from < text.size()) lines.push_back(text.substr(from));
  return lines;
}
