// The folder walk: every folder below the one searched, each listed once no
// rewrite into it is in flight, and every ".ini" file of it handed to the
// file update in the listing's order, and its rewrite to the scheduler.
#include "walk.h"

#include <cstring>
#include <vector>

#include "file_update.h"
#include "in_flight.h"
#include "platform.h"
#include "read_ahead.h"
#include "reasons.h"
#include "report.h"
#include "scheduler.h"

void replace_in_file(const std::string& file_path, const found_in& where,
                     file_kind kind) {
  try {
    if (kind != KIND_REGULAR) {
      print_file_line(
          failure_line(file_path, not_regular_reason(kind, file_path)));
      return;
    }
    file_outcome outcome = update_file(file_path, where);
    if (outcome.rewrite)
      start_rewrite(std::move(outcome.job));
    else
      print_file_line(outcome.line, outcome.undone);
  } catch (...) {
    // Not even the line could be made: nothing is left to report with.
  }
}

std::string folder_of_program(const std::string& program, char separator) {
  size_t cut = program.rfind(separator);
  if (cut == std::string::npos) return program;
  std::string base = program.substr(0, cut);
  bool is_root = base.empty() || (base.size() == 2 && base[1] == ':') ||
                 (base.size() > 2 && base[0] == '\\' && base[1] == '\\' &&
                  base.find('\\', 2) != std::string::npos &&
                  base.find('\\', base.find('\\', 2) + 1) == std::string::npos);
  if (is_root) base += separator;
  return base;
}

// The name's last four characters are ".ini", in any letter case.
bool has_ini_ending(const char* name) {
  size_t n = strlen(name);
  return n >= 4 && name[n - 4] == '.' && (name[n - 3] | 0x20) == 'i' &&
         (name[n - 2] | 0x20) == 'n' && (name[n - 1] | 0x20) == 'i';
}

bool walk(const std::string& base_dir, unsigned long long* found_files,
          unsigned long long* processed_count) {
  // Top-down, depth first, each folder's files before its subfolders. The
  // walk keeps its own stack, so no depth of folders can exhaust the call
  // stack; `ancestors` holds the folders on the way down to the current one,
  // so that a folder that is its own ancestor (a bind mount, a junction) is
  // not entered again.
  std::vector<walk_folder> stack = {{base_dir, 0, UNKNOWN_ID}};
  std::vector<file_id> ancestors;
  std::vector<folder_entry> entries;
  // An interruption is looked at between two files: the file in hand is
  // always finished, or its update undone, before the run stops.
  bool cut_short = false;
  // Each listing's number: names of one listing are distinct files.
  uint64_t listings = 0;
  // Readers go ahead, in this order: each folder taken and each file
  // found is an entry, counted as they count them.
  start_read_ahead(base_dir, has_ini_ending);
  uint64_t entries_reached = 0;
  while (!stack.empty() && !cut_short) {
    if (stop_status() != 0) {
      cut_short = true;
      break;
    }
    walk_folder folder = std::move(stack.back());
    stack.pop_back();
    if (walk_reached(++entries_reached))
      read_ahead_from(entries_reached, folder, stack, ancestors);
    ancestors.resize(folder.depth);
    // Listed once no rewrite into it is in flight.
    file_id id = folder.id;
    list_status listed =
        list_settled(folder.path, has_ini_ending, &id, &entries);
    if (listed != LIST_OK) continue;
    bool seen = false;
    for (const file_id& a : ancestors) seen = seen || same_file(a, id);
    if (seen) continue;
    ancestors.push_back(id);
    found_in here = {id, ++listings};

    // The listing kept only the files with a ".ini" name.
    for (const folder_entry& entry : entries) {
      if (entry.is_folder) continue;
      if (stop_status() != 0) {
        cut_short = true;
        break;
      }
      walk_reached(++entries_reached);
      std::string file_path = join_path(folder.path, entry.name);
      *found_files += 1;
      // A link's target may lie in any folder.
      replace_in_file(file_path, entry.is_symlink ? FOUND_ANYWHERE : here,
                      entry.kind);
      *processed_count += 1;
    }
    // A symbolic link to a folder is passed over: neither a file nor entered.
    for (auto e = entries.rbegin(); e != entries.rend(); ++e)
      if (e->is_folder && !e->is_symlink)
        stack.push_back(
            {join_path(folder.path, e->name), folder.depth + 1, e->id});
  }
  end_read_ahead();

  return !cut_short;
}
