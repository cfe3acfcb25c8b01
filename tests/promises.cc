#include "promises.h"

#include "reference.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

const std::string GONE = "<missing>";  // what read_bytes gives for no file
const std::string NOT_A_FILE = "<not a regular file>";

std::string bytes_at(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return NOT_A_FILE;
  return read_bytes(path);
}

namespace {

void look_into(const std::string& root, const std::string& rel,
               scene_state* state,
               std::set<std::pair<dev_t, ino_t>> ancestors = {}) {
  std::string folder = rel.empty() ? root : root + "/" + rel;
  // A folder that is its own ancestor (a bind mount) is looked at once.
  struct stat fs;
  if (stat(folder.c_str(), &fs) != 0 ||
      !ancestors.insert({fs.st_dev, fs.st_ino}).second)
    return;
  for (const std::string& name : names_in(folder)) {
    std::string r = rel.empty() ? name : rel + "/" + name;
    std::string path = root + "/" + r;
    scene_state::entry e;
    if (lstat(path.c_str(), &e.st) != 0) continue;
    e.leads = stat(path.c_str(), &e.behind) == 0;
    if (S_ISLNK(e.st.st_mode)) {
      // On the heap: the walk down may be thousands of folders deep.
      std::string target(4096, '\0');
      ssize_t n = readlink(path.c_str(), &target[0], target.size());
      if (n > 0) e.link.assign(target, 0, static_cast<size_t>(n));
    }
    state->entries[r] = e;
    if (S_ISDIR(e.st.st_mode)) look_into(root, r, state, ancestors);
  }
}

bool same_time(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

std::string octal(mode_t mode) {
  char text[16];
  snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
  return text;
}

// Access bits that `now` gives and `before` did not.
mode_t widened(mode_t now, mode_t before) { return now & ~before & 07777; }

std::string folder_of(const std::string& rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string::npos ? "" : rel.substr(0, slash);
}

std::string name_of(const std::string& rel) {
  return rel.substr(rel.rfind('/') + 1);
}

// `now` is `new_bytes` written over the start of `old_bytes`, cut short
// anywhere, and not yet cut to size.
bool written_over(const std::string& now, const std::string& old_bytes,
                  const std::string& new_bytes) {
  size_t common = 0;  // with the new bytes, from the start
  while (common < now.size() && common < new_bytes.size() &&
         now[common] == new_bytes[common])
    ++common;
  if (now.size() > old_bytes.size()) return common == now.size();
  if (now.size() != old_bytes.size()) return false;
  size_t tail = 0;  // with the old bytes, from the end
  while (tail < now.size() &&
         now[now.size() - 1 - tail] == old_bytes[old_bytes.size() - 1 - tail])
    ++tail;
  return now.size() - tail <= common;
}

// `folder` is `inner` or holds it, however deep.
bool holds(const std::string& folder, const std::string& inner) {
  return folder.empty() || inner == folder ||
         inner.compare(0, folder.size() + 1, folder + "/") == 0;
}

// The mods folder as the lines name it, ended by a separator (a drive's
// root already is).
std::string shown_with_separator(const scene& s) {
  std::string shown = s.shown.empty() ? s.mods : s.shown;
  return shown.empty() || shown.back() != s.separator ? shown + s.separator
                                                      : shown;
}

struct checker {
  const scene& s;
  std::string problems;
  std::string mods_rel;  // the mods folder, relative to the root
  tree_index files;      // the scene's files by path: trees of many files

  void broke(const std::string& what) { problems += what + "\n"; }

  // A path relative to the mods folder, made relative to the root.
  std::string from_root(const std::string& rel) const {
    std::string base = mods_rel, r = rel;
    while (r.compare(0, 3, "../") == 0) {
      r = r.substr(3);
      base = folder_of(base);
    }
    return base.empty() ? r : base + "/" + r;
  }
  // A path as the lines name it, on the Linux side.
  std::string from_shown(const std::string& printed) const {
    std::string shown = shown_with_separator(s);
    if (printed.compare(0, shown.size(), shown) != 0) return printed;
    std::string rest = printed.substr(shown.size());
    std::replace(rest.begin(), rest.end(), s.separator, '/');
    return s.mods + "/" + rest;
  }
  const tree_file* file(const std::string& rel) const {
    auto f = files.find(rel);
    return f == files.end() ? nullptr : f->second;
  }
  // The tree file that a printed name leads to; "" for none.
  std::string behind(const std::string& name) const {
    auto n = s.names.find(name);
    return n == s.names.end() ? name : n->second;
  }
  bool by_another(const std::string& rel, const std::string& bytes) const {
    auto o = s.others.find(rel);
    return o != s.others.end() && std::find(o->second.begin(), o->second.end(),
                                            bytes) != o->second.end();
  }
};

}  // namespace

namespace {

// What the program makes of bytes that it rewrites: the reference rules over
// LF line breaks; the bytes themselves when nothing matches or they are not
// UTF-8.
std::string as_rewritten(const std::string& bytes) {
  size_t bad = 0;
  if (!reference_utf8(bytes, &bad)) return bytes;
  std::string text = reference_read_line_breaks(bytes);
  if (!reference_rules(&text)) return bytes;
  return reference_write_line_breaks(text, "\n");
}

// An entry of `mods` that the walk reaches: not below a link, never a
// folder link.
bool reached_name(const std::string& rel_to_mods) {
  return rel_to_mods.compare(0, 3, "../") != 0 &&
         is_ini_name(name_of(rel_to_mods).c_str());
}

}  // namespace

scene scene_of_folder(const std::string& root, const std::string& mods) {
  scene s;
  s.root = root;
  s.mods = mods;
  scene_state now;
  look_into(root, "", &now);
  std::string mods_rel = mods.substr(root.size() + 1);
  auto to_mods = [&](const std::string& key) {
    if (holds(mods_rel, key) && key != mods_rel)
      return key.substr(mods_rel.size() + 1);
    std::string up = "../", base = folder_of(mods_rel);
    while (!holds(base, key)) {
      up += "../";
      base = folder_of(base);
    }
    return up + (base.empty() ? key : key.substr(base.size() + 1));
  };
  // Each file by its inode, with its names; what links lead to.
  std::map<std::pair<dev_t, ino_t>, std::vector<std::string>> by_inode;
  std::set<std::pair<dev_t, ino_t>> reached;
  for (const auto& e : now.entries) {
    const std::string& key = e.first;
    const struct stat& st = e.second.st;
    if (key == mods_rel + "/inirefresh") continue;
    std::string rel = to_mods(key);
    if (S_ISREG(st.st_mode)) {
      by_inode[{st.st_dev, st.st_ino}].push_back(rel);
      if (reached_name(rel)) reached.insert({st.st_dev, st.st_ino});
    } else if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) ||
               S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
      s.files.push_back({rel, NOT_A_FILE, NOT_A_FILE});
    } else if (S_ISLNK(st.st_mode) && reached_name(rel)) {
      const struct stat& b = e.second.behind;
      if (e.second.leads && S_ISDIR(b.st_mode)) continue;  // passed over
      // A link to a FIFO, a socket or a device is not a file either.
      if (e.second.leads && !S_ISREG(b.st_mode)) {
        s.files.push_back({rel, NOT_A_FILE, NOT_A_FILE});
        continue;
      }
      std::string target;
      if (e.second.leads && S_ISREG(b.st_mode)) {
        for (const auto& other : now.entries)
          if (S_ISREG(other.second.st.st_mode) &&
              other.second.st.st_ino == b.st_ino &&
              other.second.st.st_dev == b.st_dev)
            target = to_mods(other.first);
        reached.insert({b.st_dev, b.st_ino});
      }
      s.names[rel] = target;
    }
  }
  for (const auto& inode : by_inode) {
    const std::vector<std::string>& names = inode.second;
    std::string old_bytes = read_bytes(mods + "/" + names[0]);
    std::string new_bytes =
        reached.count(inode.first) ? as_rewritten(old_bytes) : old_bytes;
    for (const std::string& rel : names) {
      s.files.push_back({rel, old_bytes, new_bytes});
      if (rel == names[0]) continue;
      // A second name: the same file.
      s.names[rel] = names[0];
      if (!reached_name(rel)) s.may_be_silent.insert(rel);
    }
  }
  // Links lead to the first name of their file.
  for (auto& n : s.names)
    for (const auto& inode : by_inode)
      if (std::find(inode.second.begin(), inode.second.end(), n.second) !=
          inode.second.end())
        n.second = inode.second[0];
  return s;
}

scene_state look_at_scene(const scene& s) {
  scene_state state;
  look_into(s.root, "", &state);
  return state;
}

std::vector<std::pair<std::string, file_line>> named_lines(
    const scene& s, const std::string& out) {
  std::string shown = shown_with_separator(s);
  std::vector<std::pair<std::string, file_line>> named;
  for (std::string line : split_lines(out)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    file_line parsed = parse_file_line(line);
    if (parsed.kind == file_line::NONE) continue;
    std::string rel = parsed.path.compare(0, shown.size(), shown) == 0
                          ? parsed.path.substr(shown.size())
                          : "?" + parsed.path;
    std::replace(rel.begin(), rel.end(), s.separator, '/');
    named.emplace_back(rel, parsed);
  }
  return named;
}

std::string broken_promises(const scene& s, const scene_state& before,
                            const run_result& r, run_end end, int stop_status,
                            size_t* left) {
  checker c = {s, "", s.mods.substr(s.root.size() + 1), index_of(s.files)};
  const std::string stop_line = "运行被中断，其余文件没有处理";
  const std::string shown = s.shown.empty() ? s.mods : s.shown;

  // The run's own lines, then its status.
  std::vector<std::string> lines;
  for (std::string line : split_lines(r.out)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  bool complete = end == RUN_WHOLE || end == RUN_STOPPED;
  bool stopped = false, no_folder = false;
  size_t file_lines = 0;
  if (complete) {
    // Without its own path, the program has no folder to search.
    no_folder = lines.size() == 3 && lines[0] == "搜索目录: ";
    if (lines.size() < 3 || (lines[0] != "搜索目录: " + shown && !no_folder)) {
      c.broke("no search line: " + r.out.substr(0, 300) + r.err);
      return c.problems;
    }
    size_t last = lines.size() - 2;
    stopped = lines[last - 1] == stop_line;
    if (stopped) --last;
    if (stopped && end != RUN_STOPPED) c.broke("a stop line, but no stop");
    file_lines = last - 1;
    if (lines[lines.size() - 2] != "" ||
        lines.back() != summary_line(file_lines))
      c.broke("no summary of " + std::to_string(file_lines) + " files");
    int status = end == RUN_WHOLE ? 0 : stop_status;
    // A stop after the last file ends the run as usual, but for its
    // status; one that comes after the run's end changes nothing.
    bool late = end == RUN_STOPPED && !stopped && r.exit_status == 0;
    if (r.exit_status != status && !late)
      c.broke("exit status " + std::to_string(r.exit_status) + ", not " +
              std::to_string(status));
  } else {
    for (const std::string& line : lines)
      if (!line.empty() && line.compare(0, 6, "搜索") != 0 &&
          line != stop_line && parse_file_line(line).kind == file_line::NONE)
        c.broke("not a line of the program's: " + line);
    bool ok = end == RUN_KILLED
                  ? r.exit_status == s.killed_status || r.exit_status == 0
                  : r.exit_status == 0;
    if (!ok) c.broke("exit status " + std::to_string(r.exit_status));
  }

  // Each file line: one per name, true to its file, in the walk's order.
  std::set<std::string> allowed;  // beside the files, as a line names it
  std::set<std::string> printed, updated, closed;
  // Written in place, not undone, with their original kept beside them, or
  // their undoing failed: these may be damaged, as their lines say.
  std::set<std::string> damaged;
  std::map<std::string, size_t> line_count;
  std::string previous;  // the folder of the line before
  bool first = true;
  for (const auto& named : named_lines(s, r.out)) {
    const std::string& rel = named.first;
    const file_line& line = named.second;
    std::string text =
        line.path + (line.reason.empty() ? "" : ": " + line.reason);
    if (!printed.insert(rel).second) c.broke("two lines about " + rel);
    std::string folder = folder_of(rel);
    // A folder's files come before its subfolders', and a folder's whole
    // subtree together.
    if (!first && previous != folder) {
      if (holds(folder, previous) && folder != previous)
        c.broke("a file of " + folder + " after one of its subfolder: " + rel);
      for (std::string f = previous; !holds(f, folder); f = folder_of(f))
        closed.insert(f);
    }
    for (std::string f = folder;; f = folder_of(f)) {
      if (closed.count(f))
        c.broke("back in " + f + " after leaving it: " + rel);
      if (f.empty()) break;
    }
    previous = folder;
    first = false;

    if (s.not_regular.count(rel)) {
      if (line.kind != file_line::FAILED)
        c.broke("\"" + text + "\" about what is not a regular file");
      continue;
    }
    std::string target = c.behind(rel);
    const tree_file* f = target.empty() ? nullptr : c.file(target);
    if (!target.empty() && !f) {
      c.broke("a line about no file of the tree: " + text);
      continue;
    }
    std::string now = f ? bytes_at(s.mods + "/" + target) : GONE;
    bool other = f && c.by_another(target, now);
    bool ok = other;
    switch (line.kind) {
      case file_line::UPDATED:
        ok = ok || (f && now == f->new_bytes && f->new_bytes != f->old_bytes);
        updated.insert(target);
        break;
      case file_line::UNCHANGED:
        ok = ok || (f && now == f->old_bytes && f->old_bytes == f->new_bytes) ||
             (f && now == f->new_bytes && updated.count(target));
        break;
      case file_line::MISSING:
        ok = !f || now == GONE || c.by_another(target, GONE) ||
             (s.errors_injected && now == f->old_bytes);
        break;
      case file_line::FAILED: {
        ok = ok || (f && now == f->old_bytes);
        // Even undoing the write in place failed: the line says that the
        // file may be damaged.
        if (f && line.reason.find("；恢复原内容也失败，文件可能已损坏") !=
                     std::string::npos) {
          ok = true;
          damaged.insert(target);
        }
        const std::string saved_at = "原内容已另存为 ";
        size_t at = line.reason.find(saved_at);
        if (f && at != std::string::npos) {
          std::string copy =
              c.from_shown(line.reason.substr(at + saved_at.size()));
          std::string kept = bytes_at(copy);
          if (kept != f->old_bytes && !c.by_another(target, kept))
            c.broke("the copy that " + text + " names holds other bytes");
          struct stat cs;
          auto was = before.entries.find(c.from_root(target));
          if (stat(copy.c_str(), &cs) == 0 && was != before.entries.end() &&
              widened(cs.st_mode & 077, was->second.behind.st_mode & 077))
            c.broke("the copy " + copy +
                    " gives others access its file did not");
          allowed.insert(copy);
          damaged.insert(target);
          ok = true;
        }
        const std::string left_at = "临时文件未能删除：";
        at = line.reason.find(left_at);
        if (at != std::string::npos)
          allowed.insert(c.from_shown(line.reason.substr(at + left_at.size())));
        break;
      }
      case file_line::NONE:
        break;
    }
    if (!ok)
      c.broke("\"" + text + "\" but " + target + " holds " +
              (!f                    ? "nothing"
               : now == GONE         ? "nothing"
               : now == f->old_bytes ? "its old bytes"
               : now == f->new_bytes ? "its new bytes"
                                     : "other bytes"));
  }
  if (!no_folder && (end == RUN_WHOLE || (end == RUN_STOPPED && !stopped))) {
    std::vector<std::string> names;
    for (const tree_file& f : s.files)
      if (f.rel.compare(0, 3, "../") != 0 &&
          is_ini_name(name_of(f.rel).c_str()))
        names.push_back(f.rel);
    for (const auto& n : s.names) names.push_back(n.first);
    names.insert(names.end(), s.not_regular.begin(), s.not_regular.end());
    // A folder that cannot be listed is passed over without a word: then
    // none of its files has a line, nor any file below it.
    std::set<std::string> unlisted;
    for (const std::string& name : names)
      if (!printed.count(name) && !s.may_be_silent.count(name)) {
        if (!s.listings_may_fail) c.broke("no line about " + name);
        unlisted.insert(folder_of(name));
      }
    for (const std::string& name : printed)
      for (const std::string& folder : unlisted)
        if (holds(folder, folder_of(name)))
          c.broke("a line about " + name +
                  ", but none about the other "
                  "files of " +
                  (folder.empty() ? "the mods folder" : folder));
  }

  // A file whose undoing failed, by any of its names.
  for (const auto& n : s.names)
    if (damaged.count(n.second)) damaged.insert(n.first);

  // Every file: its old bytes, its new ones or another program's, with its
  // links and its access.
  scene_state after = look_at_scene(s);
  std::map<std::string, mode_t> folder_access;  // what its files give others
  for (const tree_file& f : s.files) {
    std::string key = c.from_root(f.rel);
    if (s.may_change.count(key)) continue;  // not the program's to keep
    std::string now = bytes_at(s.mods + "/" + f.rel);
    bool other = c.by_another(f.rel, now);
    bool cut = end == RUN_KILLED && s.in_place.count(f.rel) &&
               written_over(now, f.old_bytes, f.new_bytes);
    if (now != f.old_bytes && now != f.new_bytes && !other &&
        !damaged.count(f.rel) && !cut)
      c.broke(f.rel + (now == GONE
                           ? " is gone"
                           : " holds neither its old nor its new bytes"));
    if (s.edited.count(f.rel) && !other && !damaged.count(f.rel))
      c.broke(f.rel + ": another program's edit was lost");
    if (complete && now == f.new_bytes && now != f.old_bytes && !other) {
      bool told = updated.count(f.rel) > 0 || updated.count(c.behind(f.rel));
      if (!told && !s.may_be_silent.count(f.rel))
        c.broke(f.rel + " was rewritten without a line that says so");
    }
    auto was = before.entries.find(key);
    auto is = after.entries.find(key);
    if (was == before.entries.end() || is == after.entries.end()) continue;
    const scene_state::entry& b = was->second;
    const scene_state::entry& a = is->second;
    folder_access[folder_of(key)] |= b.behind.st_mode & 077;
    if (S_ISLNK(b.st.st_mode) && !s.narrowing_allowed &&
        (!S_ISLNK(a.st.st_mode) || a.link != b.link))
      c.broke(f.rel + " is no longer the symbolic link it was");
    if (!a.leads || !b.leads) continue;
    // What another program left at the name is its own.
    if (s.names_taken.count(f.rel)) continue;
    if (a.behind.st_nlink != b.behind.st_nlink)
      c.broke(f.rel + " had " + std::to_string(b.behind.st_nlink) +
              " names, now " + std::to_string(a.behind.st_nlink));
    mode_t mode = a.behind.st_mode & 07777, was_mode = b.behind.st_mode & 07777;
    auto other_mode = s.other_modes.find(f.rel);
    if (other_mode != s.other_modes.end()) {
      // Its own mode, or the other program's: that one if it must win.
      mode_t theirs = other_mode->second;
      if (mode != theirs && (mode != was_mode || s.edited.count(f.rel)))
        c.broke(f.rel + ": mode " + octal(mode) + ", not " + octal(theirs) +
                ", which another program gave it meanwhile" +
                (s.edited.count(f.rel) ? "" : ", nor its own"));
      was_mode = mode;  // held against the other's or its own above
    }
    if (s.narrowing_allowed) {
      if (widened(a.behind.st_mode, b.behind.st_mode))
        c.broke(f.rel + " gives access it did not give");
    } else if (mode != was_mode || a.behind.st_uid != b.behind.st_uid ||
               a.behind.st_gid != b.behind.st_gid) {
      c.broke(f.rel + ": its mode or owner changed");
    }
    bool untouched = f.old_bytes == f.new_bytes && now == f.old_bytes &&
                     s.others.count(f.rel) == 0;
    if (untouched &&
        (a.behind.st_ino != b.behind.st_ino || !same_time(a.behind, b.behind)))
      c.broke(f.rel + " has no old value, but was written");
  }
  // Hard links stay one file.
  for (const auto& n : s.names) {
    if (n.second.empty()) continue;
    auto a = after.entries.find(c.from_root(n.first));
    auto t = after.entries.find(c.from_root(n.second));
    auto b = before.entries.find(c.from_root(n.first));
    if (a == after.entries.end() || t == after.entries.end() ||
        b == before.entries.end() || s.names_taken.count(n.first) ||
        s.names_taken.count(n.second))
      continue;
    if (!S_ISLNK(b->second.st.st_mode) &&
        a->second.behind.st_ino != t->second.behind.st_ino)
      c.broke(n.first + " and " + n.second + " are no longer one file");
  }

  // Nothing beside the files.
  std::map<std::string, const tree_file*> in_place;  // by key
  for (const tree_file& f : s.files)
    if (s.in_place.count(f.rel)) in_place[c.from_root(f.rel)] = &f;
  const std::string copy_ending = ".inirefresh-original";
  for (const auto& e : after.entries) {
    const std::string& key = e.first;
    if (before.entries.count(key) || s.may_change.count(key)) continue;
    std::string path = s.root + "/" + key;
    if (allowed.count(path)) continue;
    // A kill while the copy of a file written in place was being made
    // leaves it unfinished: the start of its old bytes.
    auto copied = key.size() > copy_ending.size()
                      ? in_place.find(
                            key.substr(0, key.size() - copy_ending.size()))
                      : in_place.end();
    if (end == RUN_KILLED && copied != in_place.end() &&
        key.compare(key.size() - copy_ending.size(), std::string::npos,
                    copy_ending) == 0) {
      std::string kept = bytes_at(path);
      if (copied->second->old_bytes.compare(0, kept.size(), kept) != 0)
        c.broke("the copy " + key + " holds other bytes than the old ones");
      unlink(path.c_str());
      continue;
    }
    if (is_temporary_name(name_of(key)) && end == RUN_KILLED) {
      if (widened(e.second.st.st_mode & 077, folder_access[folder_of(key)]))
        c.broke("a temporary file gives others access: " + key);
      std::string held = read_bytes(path);
      if (s.system_removes_temporaries &&
          std::none_of(s.files.begin(), s.files.end(),
                       [&](const tree_file& f) {
                         return (held == f.new_bytes && held != f.old_bytes) ||
                                c.by_another(f.rel, held);
                       }) &&
          held != GONE)
        c.broke("a temporary file that the system should have removed: " +
                key + " (" + std::to_string(held.size()) + " bytes)");
      if (left) ++*left;
      unlink(path.c_str());
      continue;
    }
    c.broke("left beside the files: " + key);
  }
  // A file of the tree that is gone was told above.
  std::set<std::string> tree_keys;
  for (const tree_file& f : s.files) tree_keys.insert(c.from_root(f.rel));
  for (const auto& e : before.entries)
    if (!after.entries.count(e.first) && !s.may_change.count(e.first) &&
        !tree_keys.count(e.first))
      c.broke("gone: " + e.first);
  return c.problems;
}
