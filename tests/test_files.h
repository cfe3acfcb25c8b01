// What the tests know of the program's files and lines, shared by the Linux
// suites and the Windows build's unit tests: a tree of files with the bytes
// each holds before a run and after a rewrite, the program's ".ini" and
// temporary names, and its file lines taken apart.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

// The first rule's old value and its new one, for tests of one change.
const char OLD_VALUE[] = "9d7d1fea";
const char NEW_VALUE[] = "ac370983";

// A file of a tree: its path relative to the tree's top ("sub/a.ini"), its
// bytes before a run and after a run that rewrote it (the same bytes when no
// rule matches).
struct tree_file {
  std::string rel, old_bytes, new_bytes;
};
typedef std::vector<tree_file> file_tree;

// The files of a tree by their paths, for trees of many files.
typedef std::map<std::string, const tree_file*> tree_index;
tree_index index_of(const file_tree& tree);
// The file at `rel` in `tree`, or null.
const tree_file* find_in_tree(const file_tree& tree, const std::string& rel);

// The name ends in ".ini", in any letter case: a file that the program
// updates. The tests' own, named apart from the program's test.
bool is_ini_name(const char* name);
// The name is one of the program's temporary files, ".inirefresh-*.tmp".
bool is_temporary_name(const std::string& name);

// A file line of the program's output: its kind and the path it names, and
// the reason of a failure line ("处理失败 [path]: reason"). A failure line
// without "]: " names all that follows its "[".
struct file_line {
  enum kind_t { NONE, UPDATED, UNCHANGED, MISSING, FAILED };
  kind_t kind = NONE;  // NONE: not a file line
  std::string path, reason;
};
file_line parse_file_line(const std::string& line);

// The program's last line, after a run that found and handled `n` files.
std::string summary_line(size_t n);

// The lines of a text, without their LFs; a last line without one counts.
std::vector<std::string> split_lines(const std::string& text);
