// Another program at every step of a rewrite, on the real system: a shim
// (tests/shims/interfere_shim.cc) names each call of one file's rewrite by
// its purpose, and at the chosen one hands over to the test, which acts as
// another program on that file (edits it, renames another file over it,
// removes it, changes its mode, holds it open to append, puts a FIFO
// there), or stops or kills the program there. Every row is run and held
// against the promises (tests/promises.h), with what the other program did
// in the scene: an edit that came before the rewrite's last check, or after
// its last write, must win; one in between (README: the instant between the
// last check and the rename, or the write in place on Linux) may be lost,
// unless it opens the file while the rewrite holds its lease: that open
// waits until the lease is given up, and then comes after the write in
// place, or is seen by the check before the rename (the rewrite gives the
// lease up and looks again); only one begun in the rename itself gets the
// replaced file. A logger that holds the file before the lease keeps it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include "promises.h"
#include "test_util.h"

namespace {

// What the other program does at the moment.
enum interference {
  EDIT_SAME_SIZE,   // saves over it in place, keeping its size
  EDIT_OTHER_SIZE,  // saves over it, longer
  RENAMED_OVER,     // moves a file of its own over it
  REMOVED,          // deletes it
  MADE_READ_ONLY,   // chmod 0444
  MODE_CHANGED,     // chmod 0600
  HELD_APPENDING,   // opens it to append, as a logger does, and appends later
  REPLACED_BY_FIFO, // a FIFO at its name
  STOPPED,          // Ctrl+C comes (the shim raises SIGINT)
  KILLED,           // the program is killed (SIGKILL)
};
const char* const INTERFERENCE_NAMES[] = {
    "edit, same size", "edit, other size", "another file renamed over it",
    "removed",         "made read-only",   "mode changed",
    "held and appended to", "replaced by a FIFO", "Ctrl+C", "kill"};
const int INTERFERENCES = 10;

const std::string THEIRS = "[Model]\nid = 0badc0de\n";  // a file of its own
const std::string LOGGED = "; logged by another program\n";

std::string edited_same_size(std::string bytes) {
  if (!bytes.empty()) bytes[0] = bytes[0] == '#' ? ';' : '#';
  return bytes;
}
std::string edited_other_size(const std::string& bytes) {
  return bytes + "; edited\n";
}

// The two trees: the files a run as the test's user rewrites by a new file
// (plain, through a link, another owner's as root) or in place (two hard
// links); and a folder where the program may not make a new file, with a
// file of another user's that the program may write but not own (written in
// place), for a run as nobody (as the user itself when not root).
struct road_file {
  const char* rel;     // relative to the mods folder
  const char* old_bytes;
  const char* new_bytes;
};
const road_file PLAIN = {"plain.ini", "[Model]\nid = 9d7d1fea\n",
                         "[Model]\nid = ac370983\n"};
const road_file HARD = {"hard.ini", "[Model]\r\nid = bb291719\r\n",
                        "[Model]\nid = e9d9a8f1\n"};
const road_file OUTSIDE = {"../outside.txt", "id = 746161f4\n",
                           "id = 079cf26d\n"};
const road_file OWNED = {"owned.ini", "[Model]\nid = d12c885f\n",
                         "[Model]\nid = 86243a35\n"};
const road_file LOCKED = {"locked/w.ini", "[Model]\r\nid = aa6833e5\r\n",
                          "[Model]\nid = 6694d37c\n"};
const road_file THEIRS_FILE = {"open/theirs.ini", "[Model]\nid = 705f9b96\n",
                               "[Model]\nid = 57c2dc56\n"};

bool root() { return geteuid() == 0; }
bool is(const road_file& f, const road_file& which) {
  return std::string(f.rel) == which.rel;
}

// A scratch folder with a mods folder and the program in it, for one run at
// a time; the shim's files (the hand-over, its log) in a folder apart, open
// to the user that runs the program.
struct workplace {
  temp_folder scratch, shim;
  std::string root = scratch.path, mods = root + "/mods",
              exe = mods + "/inirefresh", hand = shim.path + "/moment";
  workplace() {
    chmod(root.c_str(), 0755);  // for a run as nobody
    chmod(shim.path.c_str(), 01777);
    mkdir(mods.c_str(), 0755);
    run_program({"cp", program_under_test(), exe}, "/");
  }
};

// One of the trees, laid anew in a workplace before each run.
struct tree_kind {
  bool as_other_user;  // the no-new-file tree
  std::vector<road_file> files;
};

tree_kind runner_tree() {
  tree_kind t = {false, {PLAIN, HARD, OUTSIDE}};
  if (root()) t.files.push_back(OWNED);
  return t;
}
tree_kind locked_tree() {
  tree_kind t = {true, {LOCKED}};
  if (root()) t.files.push_back(THEIRS_FILE);
  return t;
}

// A time long past, so that any edit made during the run changes the time
// of last change, however coarse the file system's clock.
const struct timespec LONG_AGO[2] = {{1600000000, 0}, {1600000000, 0}};

void lay(const workplace& w, const tree_kind& t) {
  run_program({"sh", "-c",
               "chmod -R u+w mods; cd mods && "
               "find . -mindepth 1 -maxdepth 1 ! -name inirefresh "
               "-exec rm -rf {} +; rm -f ../outside.txt \"$0\"/*",
               w.shim.path},
              w.root);
  uid_t nobody = 65534;
  for (const road_file& f : t.files) {
    std::string path = w.mods + "/" + f.rel;
    if (is(f, LOCKED)) mkdir((w.mods + "/locked").c_str(), 0755);
    if (is(f, THEIRS_FILE)) {
      // A folder of nobody's: the new file can be made, not given the owner.
      std::string open_folder = w.mods + "/open";
      mkdir(open_folder.c_str(), 0755);
      if (root() && chown(open_folder.c_str(), nobody, nobody) != 0)
        ADD_FAILURE() << "cannot give the folder open to nobody";
    }
    write_bytes(path, f.old_bytes);
    utimensat(AT_FDCWD, path.c_str(), LONG_AGO, 0);
    if (is(f, HARD) &&
        link(path.c_str(), (w.mods + "/hard-other.txt").c_str()) != 0)
      ADD_FAILURE() << "cannot link " << f.rel;
    if (is(f, OUTSIDE) &&
        symlink("../outside.txt", (w.mods + "/link.ini").c_str()) != 0)
      ADD_FAILURE() << "cannot link to " << f.rel;
    if (is(f, OWNED) && chown(path.c_str(), nobody, nobody) != 0)
      ADD_FAILURE() << "cannot give " << f.rel << " to nobody";
    if (is(f, THEIRS_FILE)) chmod(path.c_str(), 0666);
    if (is(f, LOCKED) && root() &&
        chown(path.c_str(), nobody, nobody) != 0)
      ADD_FAILURE() << "cannot give " << f.rel << " to nobody";
  }
  if (t.as_other_user) {
    std::string locked = w.mods + "/locked";
    if (root() && chown(locked.c_str(), nobody, nobody) != 0)
      ADD_FAILURE() << "cannot give the locked folder to nobody";
    chmod(locked.c_str(), 0555);
  }
}

// The scene of a tree in a workplace, with nothing done by another program.
scene scene_of(const workplace& w, const tree_kind& t) {
  scene s;
  s.root = w.root;
  s.mods = w.mods;
  for (const road_file& f : t.files) {
    s.files.push_back({f.rel, f.old_bytes, f.new_bytes});
    if (is(f, HARD)) {
      // Its second name has no line: not a ".ini" name.
      s.files.push_back({"hard-other.txt", f.old_bytes, f.new_bytes});
      s.names["hard-other.txt"] = HARD.rel;
      s.may_be_silent.insert("hard-other.txt");
    }
    if (is(f, OUTSIDE)) s.names["link.ini"] = OUTSIDE.rel;
    if (is(f, HARD) || is(f, LOCKED) || is(f, THEIRS_FILE))
      s.in_place.insert(f.rel);
    if (is(f, HARD)) s.in_place.insert("hard-other.txt");
  }
  return s;
}

// The words that run the program of a workplace with the shim.
std::vector<std::string> command(const workplace& w, const tree_kind& t,
                                 const std::vector<std::string>& settings) {
  std::vector<std::string> argv;
  if (t.as_other_user && root())
    argv.insert(argv.end(), AS_NOBODY.begin(), AS_NOBODY.end());
  argv.emplace_back("env");
  argv.push_back(std::string("LD_PRELOAD=") + INTERFERE_SHIM);
  argv.insert(argv.end(), settings.begin(), settings.end());
  argv.push_back(w.exe);
  return argv;
}

// The file whose rewrite is watched, as the rewrite opens it.
std::string real_path(const std::string& path) {
  char* r = realpath(path.c_str(), nullptr);
  std::string p = r ? r : path;
  free(r);
  return p;
}

// Whether the program can lease the file that a road rewrites, laid in a
// workplace: Linux gives a write lease on a local file system to the file's
// owner, or to root (CAP_LEASE). A file of the test's own tells whether this
// file system gives any (fs.leases-enable, a network file system).
bool leasable(const workplace& w, const tree_kind& t, const road_file& f) {
  std::string probe = w.shim.path + "/lease-probe";
  write_bytes(probe, "");
  int fd = open(probe.c_str(), O_RDONLY | O_CLOEXEC);
  bool leases = fd >= 0 && fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
  if (fd >= 0) close(fd);
  unlink(probe.c_str());
  struct stat st;
  if (!leases || stat((w.mods + "/" + f.rel).c_str(), &st) != 0) return false;
  uid_t runner = t.as_other_user && root() ? 65534 : geteuid();
  return runner == 0 || st.st_uid == runner;
}

// The moments of one file's rewrite, as the shim names them, in order;
// `failing`: purposes made to fail, to reach another road.
std::vector<std::string> moments_of(const workplace& w, const tree_kind& t,
                                    const std::string& rel,
                                    const std::string& failing) {
  lay(w, t);
  std::string log = w.shim.path + "/log";
  unlink(log.c_str());
  run_result r = run_program(
      command(w, t,
              {"SHIM_FILE=" + real_path(w.mods + "/" + rel), "SHIM_LOG=" + log,
               "SHIM_FAIL=" + failing}),
      w.root);
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  return split_lines(read_bytes(log));
}

// One row of the table: a file's road, a moment of it, an interference.
struct row {
  const tree_kind* tree;
  const road_file* file;
  std::string failing;  // purposes made to fail, for the road of the copy
  std::string moment;
  interference what;
  // Where the moment lies: before the last check of the file (the other's
  // change must win), between it and the last write (it may be lost), or
  // after that (it is simply the other program's).
  enum { BEFORE_CHECK, UNGUARDED, AFTER_WRITE } when;
  // And against the lease: none on this road (a file of another user's),
  // before it is taken (a holder then keeps the file), while it is held
  // (another program's open waits for it to go), or once it is given up.
  enum { NO_LEASE, BEFORE_LEASE, IN_LEASE, AFTER_LEASE } lease;
  bool in_place;  // the road writes the file itself
};

// Where each moment of a road lies; `leased`: the road's file can be leased.
void place_moments(const std::vector<std::string>& moments, bool leased,
                   bool* in_place, std::vector<int>* when,
                   std::vector<int>* lease) {
  *in_place = std::find(moments.begin(), moments.end(), "rename") ==
              moments.end();
  // The last check: before the rename, or the status of the file opened to
  // be written in place (once its lease is taken; on its second open, or on
  // its first if it is kept).
  // The lease: from the call that takes it until its descriptor goes,
  // after the rename or once the file written in place is closed.
  size_t last_check = 0, last_write = 0;
  size_t taken = moments.size(), given_up = moments.size();
  for (size_t i = 0; i < moments.size(); ++i) {
    const std::string& m = moments[i];
    std::string purpose = m.substr(0, m.find(':'));
    if (purpose == "check-at-rename" || purpose == "fstat-for-writing" ||
        purpose == "fstat-in-place")
      last_check = i;
    if (m == "rename" || m.compare(0, 14, "write-in-place") == 0 ||
        m.compare(0, 17, "truncate-in-place") == 0)
      last_write = i;
    if (m == "lease" || m == "lease-in-place") taken = i;
    if (m == "after-rename" || m == "close-in-place") given_up = i;
  }
  // A file that can be leased and shows no lease: a holder must keep it
  // all the same, at least until the last check.
  if (leased && taken == moments.size()) taken = last_check;
  for (size_t i = 0; i < moments.size(); ++i) {
    when->push_back(i <= last_check  ? row::BEFORE_CHECK
                    : i <= last_write ? row::UNGUARDED
                                      : row::AFTER_WRITE);
    lease->push_back(!leased          ? row::NO_LEASE
                     : i <= taken     ? row::BEFORE_LEASE
                     : i <= given_up  ? row::IN_LEASE
                                      : row::AFTER_LEASE);
  }
}

// The other program opens the file (its editor, its logger).
bool opens_file(interference what) {
  return what == EDIT_SAME_SIZE || what == EDIT_OTHER_SIZE ||
         what == HELD_APPENDING;
}

// Whether the other program's change must be found whole after the run.
bool must_win(const row& rw, bool restore_failed) {
  // The line says that the file may be damaged.
  if (restore_failed) return false;
  // README: without a lease, a program that keeps the file open may lose
  // what it writes while the file is replaced.
  if (rw.what == HELD_APPENDING && rw.lease == row::NO_LEASE &&
      !rw.in_place && rw.when != row::AFTER_WRITE)
    return false;
  if (rw.when != row::UNGUARDED) return true;
  // Its open, begun while the file written in place is leased, waits until
  // the lease goes: after the write. (In the rename, it gets the replaced
  // file: README's unguarded instant.)
  return rw.lease == row::IN_LEASE && rw.in_place && opens_file(rw.what);
}

// The scene of a row: what the other program may have left, and what must
// be so.
void expect_of(const row& rw, bool restore_failed, scene* s) {
  std::string rel = rw.file->rel;
  std::string o = rw.file->old_bytes, n = rw.file->new_bytes;
  // The same file by its other name.
  std::vector<std::string> same = {rel};
  if (is(*rw.file, HARD)) same.emplace_back("hard-other.txt");
  bool win = must_win(rw, restore_failed);
  auto others = [&](const std::vector<std::string>& bytes, bool name_taken) {
    for (const std::string& f : name_taken ? std::vector<std::string>{rel}
                                           : same) {
      s->others[f] = bytes;
      if (win) s->edited.insert(f);
    }
    if (name_taken)
      for (const std::string& f : same) s->names_taken.insert(f);
  };
  switch (rw.what) {
    case EDIT_SAME_SIZE:
      others({edited_same_size(o), edited_same_size(n)}, false);
      break;
    case EDIT_OTHER_SIZE:
      others({edited_other_size(o), edited_other_size(n)}, false);
      break;
    case RENAMED_OVER:
      others({THEIRS}, true);
      break;
    case REMOVED:
      others({GONE}, true);
      break;
    case REPLACED_BY_FIFO:
      others({NOT_A_FILE}, true);
      break;
    case MADE_READ_ONLY:
    case MODE_CHANGED:
      // Its bytes are the file's own; its mode is the other program's.
      others({o, n}, false);
      for (const std::string& f : same)
        s->other_modes[f] = rw.what == MADE_READ_ONLY ? 0444 : 0600;
      break;
    case HELD_APPENDING:
      others({o + LOGGED, n + LOGGED}, false);
      break;
    case KILLED:  // a file written in place may be cut (scene::in_place)
    case STOPPED:
      break;
  }
}

// What the other program does when the shim hands over.
struct other_program {
  interference what;
  std::string path;  // the file, by its real path
  int held = -1;     // the logger's descriptor

  void act() {
    std::string folder = path.substr(0, path.rfind('/'));
    // Only the editor and the logger open the file (which waits while the
    // rewrite holds its lease).
    switch (what) {
      case EDIT_SAME_SIZE: {
        std::string e = edited_same_size(read_bytes(path));
        int fd = open(path.c_str(), O_WRONLY);
        if (fd >= 0) {
          if (pwrite(fd, e.data(), e.size(), 0) < 0) perror("edit");
          close(fd);
        }
        break;
      }
      case EDIT_OTHER_SIZE:
        write_bytes(path, edited_other_size(read_bytes(path)));
        break;
      case RENAMED_OVER: {
        // Its own save, beside the file; a folder closed to new files is
        // opened for it a moment (for root it never is closed).
        struct stat fs;
        stat(folder.c_str(), &fs);
        chmod(folder.c_str(), fs.st_mode | 0200);
        std::string mine = folder + "/.other-program-save";
        write_bytes(mine, THEIRS);
        if (rename(mine.c_str(), path.c_str()) != 0) perror("rename");
        chmod(folder.c_str(), fs.st_mode & 07777);
        break;
      }
      case REMOVED:
        unlink(path.c_str());
        break;
      case MADE_READ_ONLY:
        chmod(path.c_str(), 0444);
        break;
      case MODE_CHANGED:
        chmod(path.c_str(), 0600);
        break;
      case HELD_APPENDING:
        held = open(path.c_str(), O_WRONLY | O_APPEND);
        break;
      case REPLACED_BY_FIFO: {
        struct stat fs;
        stat(folder.c_str(), &fs);
        chmod(folder.c_str(), fs.st_mode | 0200);
        unlink(path.c_str());
        mkfifo(path.c_str(), 0644);
        chmod(folder.c_str(), fs.st_mode & 07777);
        break;
      }
      case STOPPED:
      case KILLED:
        break;
    }
  }
  // After the run: the logger writes its line.
  void finish() {
    if (held < 0) return;
    if (write(held, LOGGED.data(), LOGGED.size()) < 0) perror("append");
    close(held);
    held = -1;
  }
};

// Runs one row in a workplace; returns what went wrong, or "".
std::string run_row(const workplace& w, const row& rw, std::string* outcome) {
  lay(w, *rw.tree);
  scene s = scene_of(w, *rw.tree);
  scene_state before = look_at_scene(s);
  std::string target = real_path(w.mods + "/" + rw.file->rel);
  std::string mark = w.shim.path + "/mark";
  const char* todo = rw.what == STOPPED ? "stop"
                     : rw.what == KILLED ? "kill"
                                         : "hand";
  other_program other = {rw.what, target};
  std::atomic<bool> ended(false);
  std::thread helper([&] {
    while (!ended) {
      if (access(w.hand.c_str(), F_OK) == 0) {
        other.act();
        write_bytes(w.hand + ".done", "");
        return;
      }
      usleep(200);
    }
  });
  run_result r = run_program(
      command(w, *rw.tree,
              {"SHIM_FILE=" + target, "SHIM_AT=" + rw.moment,
               std::string("SHIM_DO=") + todo, "SHIM_HAND=" + w.hand,
               "SHIM_MARK=" + mark, "SHIM_FAIL=" + rw.failing}),
      w.root);
  ended = true;
  helper.join();
  other.finish();
  if (access(mark.c_str(), F_OK) != 0) return "the moment never came\n";
  // The file's line, for the figures.
  bool restore_failed = false, held = false;
  *outcome = "no line";
  for (const auto& named : named_lines(s, r.out)) {
    std::string rel = named.first;
    if (rel != rw.file->rel && !(rel == "link.ini" && is(*rw.file, OUTSIDE)))
      continue;
    const file_line& line = named.second;
    auto says = [&](const char* text) {
      return line.reason.find(text) != std::string::npos;
    };
    held = says("无法替换文件，另一个程序正在使用它");
    *outcome = line.kind == file_line::UPDATED     ? "updated"
               : line.kind == file_line::UNCHANGED ? "unchanged"
               : line.kind == file_line::MISSING   ? "missing"
               : held                              ? "held"
               : says("被改动或被另一个文件取代")  ? "changed"
                                                   : "failed";
    restore_failed = says("；恢复原内容也失败");
  }
  expect_of(rw, restore_failed, &s);
  run_end end = rw.what == STOPPED  ? RUN_STOPPED
                : rw.what == KILLED ? RUN_KILLED
                                    : RUN_WHOLE;
  std::string broken = broken_promises(s, before, r, end, 130);
  if (rw.what == HELD_APPENDING) {
    std::string now = bytes_at(target);
    // README: a file that another program keeps open is never replaced
    // under it; it is waited for, then left to it with the held line.
    if (rw.lease == row::BEFORE_LEASE &&
        (!held || now != rw.file->old_bytes + LOGGED))
      broken += "held by a logger before the lease, but not left to it "
                "with the held line: " + *outcome + "\n";
    if (now.find(LOGGED) == std::string::npos) *outcome += ", append lost";
  }
  if (!broken.empty()) broken += r.out + r.err;
  return broken;
}

TEST(Interference, AtEveryMomentOfARewrite) {
  if (root() && access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "running as root without setpriv: no run as another user";
  struct timespec start = now();
  // Four rows at a time: many of them wait (a lease refused for about
  // 1.3 s), and a waiting program takes no processor.
  workplace places[4];
  const tree_kind runner = runner_tree(), locked = locked_tree();
  // The roads: each file of each tree, and the file with two names whose
  // write in place fails and whose undoing fails too (its copy is kept).
  struct road {
    const tree_kind* tree;
    const road_file* file;
    std::string failing;
  };
  std::vector<road> roads;
  for (const road_file& f : runner.files) roads.push_back({&runner, &f, ""});
  for (const road_file& f : locked.files) roads.push_back({&locked, &f, ""});
  roads.push_back({&runner, &HARD, "truncate-in-place,write-in-place:2"});

  std::vector<row> rows;
  std::set<std::string> purposes;
  std::string table;
  for (const road& rd : roads) {
    std::vector<std::string> moments =
        moments_of(places[0], *rd.tree, rd.file->rel, rd.failing);
    ASSERT_FALSE(moments.empty()) << rd.file->rel << ": no moment seen";
    bool in_place;
    std::vector<int> when, lease;
    place_moments(moments, leasable(places[0], *rd.tree, *rd.file),
                  &in_place, &when, &lease);
    table += std::string("[  ROAD    ] ") + rd.file->rel +
             (rd.failing.empty() ? "" : " (failing " + rd.failing + ")") +
             (rd.tree->as_other_user ? ", as another user" : "") + ":";
    for (size_t i = 0; i < moments.size(); ++i) {
      purposes.insert(moments[i].substr(0, moments[i].find(':')));
      table += " " + moments[i] +
               (when[i] == row::UNGUARDED ? "(unguarded)" : "") +
               (lease[i] == row::IN_LEASE ? "(leased)" : "");
      for (int k = 0; k < INTERFERENCES; ++k)
        rows.push_back({rd.tree, rd.file, rd.failing, moments[i],
                        static_cast<interference>(k),
                        static_cast<decltype(row::when)>(when[i]),
                        static_cast<decltype(row::lease)>(lease[i]),
                        in_place});
    }
    table += "\n";
  }
  // Every purpose of the shim was met by some road.
  for (const char* p :
       {"open-for-writing", "fstat-for-writing", "close-for-writing",
        "open-folder", "create-temporary", "fstat-temporary",
        "fchmod-temporary", "write-temporary", "fsync-temporary",
        "close-temporary", "open-for-lease", "lease", "check-at-rename",
        "rename", "after-rename", "close-folder", "open-in-place",
        "lease-in-place", "fstat-in-place", "write-in-place",
        "truncate-in-place", "fsync-in-place", "close-in-place", "open-copy",
        "write-copy", "fsync-copy", "close-copy"})
    EXPECT_TRUE(purposes.count(p)) << "no road met " << p;
  if (root()) {
    EXPECT_TRUE(purposes.count("fchown-temporary"));
    EXPECT_TRUE(purposes.count("unlink-temporary"));
  }

  std::vector<std::string> problems(rows.size()), outcomes(rows.size());
  std::atomic<size_t> next(0);
  auto worker = [&](const workplace& w) {
    for (size_t i; (i = next++) < rows.size();)
      problems[i] = run_row(w, rows[i], &outcomes[i]);
  };
  std::vector<std::thread> others;
  for (size_t p = 1; p < sizeof places / sizeof places[0]; ++p)
    others.emplace_back(worker, std::cref(places[p]));
  worker(places[0]);
  for (std::thread& t : others) t.join();

  // The figures: for each interference, how the file's line fell.
  std::map<std::string, std::map<std::string, int>> figures;
  int failures = 0;
  std::string broken_rows, appends_lost;
  for (size_t i = 0; i < rows.size(); ++i) {
    const row& rw = rows[i];
    figures[INTERFERENCE_NAMES[rw.what]][outcomes[i]]++;
    if (outcomes[i].find("append lost") != std::string::npos)
      appends_lost += std::string(" ") + rw.file->rel + " at " + rw.moment;
    if (problems[i].empty()) continue;
    std::string name = std::string(rw.file->rel) +
                       (rw.failing.empty() ? "" : " (failing " + rw.failing + ")") +
                       ", " + INTERFERENCE_NAMES[rw.what] + " at " + rw.moment;
    if (++failures <= 10) {
      ADD_FAILURE() << name << ":\n" << problems[i];
    } else {
      broken_rows += "  " + name + ": " +
                     problems[i].substr(0, problems[i].find('\n')) + "\n";
    }
  }
  if (!broken_rows.empty()) ADD_FAILURE() << "and\n" << broken_rows;
  std::printf("%s", table.c_str());
  for (const auto& f : figures) {
    std::printf("[  MOMENTS ] %-28s", f.first.c_str());
    for (const auto& o : f.second) std::printf(" %s %d", o.first.c_str(), o.second);
    std::printf("\n");
  }
  std::printf("[  MOMENTS ] append lost:%s\n",
              appends_lost.empty() ? " nowhere" : appends_lost.c_str());
  std::printf("[  MOMENTS ] %zu rows, %d broke a promise, %.1f s\n",
              rows.size(), failures, seconds_since(start));
}

}  // namespace
