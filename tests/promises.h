// What a run must leave behind, as the README promises it, checked after
// every end-to-end and fault run of the Linux program and of the Windows
// program under Wine. Written once, so that no suite can forget a part:
//
// - every file of the tree holds its old bytes, its new bytes, or bytes that
//   another program put there; never a mix, never gone (unless that other
//   program removed it); an edit that another program saved is never lost;
//   only a file written in place whose undoing failed may be damaged, and
//   then its line says so and names the copy of its old bytes kept beside;
// - a file without an old identifier is never written: same file, same time
//   of last change;
// - links stay links, hard links stay one file, and no file, temporary file
//   or kept copy of an original gives anyone access the file did not give;
//   (a file whose line says that even undoing its write in place failed may
//   hold anything: the copy that the line names must hold its old bytes);
// - a mode that another program gave a file meanwhile is never undone, and
//   a rewrite never gives more access than the file gave;
// - nothing is left beside the files but a copy that its line names (and,
//   after a kill, the temporary files that the README allows);
// - the search line, exactly one true line per file in the order of the
//   walk (a folder's files before its subfolders', each subtree together),
//   the stop's line, the empty line, the summary and the exit status.
#pragma once

#include <sys/stat.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "test_util.h"

// Bytes "another program" may leave: the file removed; something that is
// not a regular file at its name (a FIFO), which is never opened, so that
// no look at the scene blocks.
extern const std::string GONE, NOT_A_FILE;
// The bytes at `path` as the promises see them: GONE, NOT_A_FILE or its
// bytes.
std::string bytes_at(const std::string& path);

struct scene {
  std::string root;      // the scratch folder: the mods folder and files beside
  std::string mods;      // the mods folder
  std::string shown;     // the mods folder as the lines name it ("": `mods`)
  char separator = '/';  // of the paths in the lines
  // Every file that a run may change, relative to `mods` ("../x.txt" for one
  // outside it, reached through a link); the program's own is not one.
  file_tree files;
  // Names that the lines may give, other than the tree's ".ini" files: a
  // symbolic link or a second hard link, with the tree file it leads to
  // ("" for a link that leads nowhere).
  std::map<std::string, std::string> names;
  // What another program may have put in a file meanwhile (GONE: removed);
  // with its bytes as rewritten, where the program may have read them.
  std::map<std::string, std::vector<std::string>> others;
  // Files whose edit came for certain: they must hold one of `others`.
  std::set<std::string> edited;
  // Names whose lines may be missing from a whole run (a folder that
  // cannot be listed) and entries that may come or go beside the files.
  std::set<std::string> may_be_silent, may_change;
  // A folder may fail to be listed (a fault injected): its files, and those
  // below it, then have no line, all of them.
  bool listings_may_fail = false;
  // Calls fail with errors injected: one may say "no such file" of a file
  // that is there, which the program then reports as missing.
  bool errors_injected = false;
  // Under Wine a rewritten file's mode may narrow (to 600), and its owner
  // become the runner; elsewhere both stay exactly.
  bool narrowing_allowed = false;
  // A mode that another program may have given a file meanwhile (chmod):
  // afterwards the file has its mode of before the run or this one, and
  // this one if it is `edited`: a rewrite must not undo that change.
  std::map<std::string, mode_t> other_modes;
  // Files of the tree, or `names`, whose name another program may have
  // taken meanwhile (its own file renamed over it, a FIFO, the name
  // removed): what is there then is that program's, with its own owner,
  // inode and number of names; only its bytes are held against `others`.
  std::set<std::string> names_taken;
  // Files that the program writes in place (several names, an owner it
  // cannot give, a folder closed to new files): a killed run may leave in
  // them their new bytes written over the start of their old ones (README:
  // a kill while a file is written in place can leave it damaged), and
  // beside them an unfinished copy of their old bytes (the start of them)
  // when the kill came while a failed write was being undone; the copy is
  // removed, as the temporary files are.
  std::set<std::string> in_place;
  // The exit status of a killed run, but for 0 (the kill came after the
  // end): -1 for a signal; under Wine what the program was ended with.
  int killed_status = -1;
  // A killed run's temporary files are taken away by the system but one
  // caught in the instant of its rename (Windows), which holds the new
  // bytes of a file of the tree, whole; elsewhere any may stay.
  bool system_removes_temporaries = false;
  // Entries that are not regular files (a FIFO): their line is a failure,
  // and nothing is read of them.
  std::set<std::string> not_regular;
};

// The files and folders of a scene before a run.
struct scene_state {
  struct entry {
    struct stat st;      // of the entry itself (links not followed)
    struct stat behind;  // of what it leads to
    bool leads = false;  // `behind` was read
    std::string link;    // a symbolic link's target
  };
  std::map<std::string, entry> entries;  // by path relative to `root`
};
scene_state look_at_scene(const scene& s);

enum run_end {
  RUN_WHOLE,        // to its end
  RUN_STOPPED,      // a stop came: its status is `stop_status`
  RUN_KILLED,       // ended at once: the last lines may be missing
  RUN_OUTPUT_LOST,  // its output failed: lines may be missing, status 0
};

// What the run broke of the promises, one per line; "" when it kept them
// all. `*left` counts the temporary files that a killed run left (they are
// removed, so that the scene can be used again).
std::string broken_promises(const scene& s, const scene_state& before,
                            const run_result& r, run_end end,
                            int stop_status = 0, size_t* left = nullptr);

// The scene of what the scratch folder `root` holds now, for a run of the
// program in its mods folder `mods`: every regular file and FIFO below
// `root` (the program's own executable `mods/inirefresh` aside) a file of
// the tree, with the new bytes that the reference rules make of it where an
// ".ini" name of the walk leads to it, its old ones elsewhere; symbolic
// links and second hard links in `mods` as `names` (second names that are
// not ".ini" names may be silent). A suite adds what it knows more.
scene scene_of_folder(const std::string& root, const std::string& mods);

// For a fixture: the scene looked at before a run, the promises after it.
struct promises_watch {
  scene s;
  scene_state before;
  // After the tree is laid: scene_of_folder, and its state.
  void look(const std::string& root, const std::string& mods) {
    s = scene_of_folder(root, mods);
    look_again();
  }
  // After the scene was changed by hand, before the run.
  void look_again() { before = look_at_scene(s); }
  std::string broken(const run_result& r, run_end end = RUN_WHOLE,
                     int stop_status = 0) const {
    return broken_promises(s, before, r, end, stop_status);
  }
};

// The file lines of an output, in order, as names relative to the mods
// folder (its path in the lines cut off, separators made '/'), with their
// kinds; lines that are not file lines are left out.
std::vector<std::pair<std::string, file_line>> named_lines(
    const scene& s, const std::string& out);
