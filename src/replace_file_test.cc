// The rewrite's sequence (replace_file.cc) over the steps of the file system
// in memory, as POSIX and as Windows take them: at each step, each thing
// that can happen to the file there, every row held to one oracle of what
// the README promises.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "fake_system.h"
#include "platform.h"
#include "reasons.h"

namespace {

const char* const FOLDER = "/r";
const char* const PATH = "/r/a.ini";
const std::string OLD = "id = 9d7d1fea\n";
const std::string NEW = "id = ac370983\n";
// Another program's content: of the old size, or of another.
const std::string THEIRS = "id = 11111111\n";
const std::string THEIRS_SHORTER = "id = 1\n";
const std::string EARLIER_COPY = "id = 0\n";
const unsigned MODE = 0640;

// What happens to the file at the start of a step.
enum interference {
  NOTHING,
  FAILS,           // the step fails
  FAILS_SHORT,     // for lack of a resource
  EDITED,          // another program writes it: the same size, a later time
  EDITED_SHORTER,  // another size, a later time
  EDITED_SAME_TIME,  // another size, the time kept
  REPLACED,        // another file renamed over it
  DELETED,
  MADE_READ_ONLY,
  HELD,  // another program holds it (held_by_another), for good
  STOP,  // the stop flag
  INTERFERENCES
};

const char* const INTERFERENCE_NAMES[INTERFERENCES] = {
    "nothing",         "fails",     "fails short",  "edited",
    "edited, shorter", "edited, same time", "replaced", "deleted",
    "made read-only",  "held",      "stop"};

// How the rewrite reaches the step.
enum road {
  NEW_FILE,      // a plain file: a new file renamed over it
  HARD_LINKED,   // two names: written in place
  NO_NEW_FILES,  // a folder where no file may be made: written in place
};

struct step_row {
  const char* name;
  const char* step;  // the call, as the fake names it
  int nth;           // which such call of the rewrite
  road how;
  int failed_writes;  // in place, the writes that fail on the way there
  bool rename_refused;  // on the way there
  bool earlier_copy;  // an earlier run's copy of the original is there
  // What becomes of the rewrite, for each interference in the order above:
  // D done, F failed, S short (failed, the file untouched, to be tried
  // again), C failed with the original bytes kept beside (the reason names
  // the copy).
  const char* posix;
  const char* windows;
};

//                                                    interference:
//                                                    nothing
//                                                    |fails
//                                                    ||fails short
//                                                    |||edited (3)
//                                                    ||||||replaced
//                                                    |||||||deleted
//                                                    ||||||||read-only
//                                                    |||||||||held
//                                                    ||||||||||stop
const step_row STEPS[] = {
    {"open for writing", "open_target", 1, NEW_FILE, 0, false, false,
     "DFSFFFFFFDD", "DFSFFFFFFFD"},
    {"new file made", "create_replacement", 1, NEW_FILE, 0, false, false,
     "DFSFFFFFFDD", "DFSFFFFFFFD"},
    // POSIX: a new file that cannot take the owner or mode means writing
    // in place; Windows: a new file without the old one's looks fails.
    {"its looks given", "looks", 1, NEW_FILE, 0, false, false,
     "DDDFFFFFFDD", "DFSFFFFFFFD"},
    {"written and flushed", "write_replacement", 1, NEW_FILE, 0, false,
     false, "DFSFFFFFFDD", "DFSFFFFFFFD"},
    {"checked and renamed", "rename_replacement", 1, NEW_FILE, 0, false,
     false, "DFSFFFFFFDD", "DFSFFFFFFFD"},
    {"discarded after a refused rename", "discard_replacement", 1, NEW_FILE,
     0, true, false, "FFFFFFFFFFF", "FFFFFFFFFFF"},
    // POSIX keeps the file opened and checked first; Windows opens it again
    // sharing reading only, and checks it then.
    {"two names: opened to write in place", "open_in_place", 1, HARD_LINKED,
     0, false, false, "DDDDDDDDDDD", "DFSFFFFFFFD"},
    // A change after the check is the other program's race: the new bytes
    // are written over it, or it over them.
    {"two names: written in place", "write_whole", 1, HARD_LINKED, 0, false,
     false, "DFFDDDDDDDD", "DFFDDDDDDDD"},
    // Windows looks at the size written: another size is told.
    {"two names: checked after", "written_in_place", 1, HARD_LINKED, 0,
     false, false, "DDDDDDDDDDD", "DDDDFFDDDDD"},
    {"two names: put back", "write_whole", 2, HARD_LINKED, 1, false, false,
     "FCCFFFFFFFF", "FCCFFFFFFFF"},
    {"two names: copy saved", "write_copy", 1, HARD_LINKED, 2, false, false,
     "CFFCCCCCCCC", "CFFCCCCCCCC"},
    // Never over an earlier copy: the second try takes another name.
    {"two names: copy saved beside an earlier one", "write_copy", 2,
     HARD_LINKED, 2, false, true, "CFFCCCCCCCC", "CFFCCCCCCCC"},
    {"no new file: opened to write in place", "open_in_place", 1,
     NO_NEW_FILES, 0, false, false, "DFSFFFFFFDD", "DFSFFFFFFFD"},
    {"no new file: written in place", "write_whole", 1, NO_NEW_FILES, 0,
     false, false, "DFFDDDDDDDD", "DFFDDDDDDDD"},
    {"no new file: checked after", "written_in_place", 1, NO_NEW_FILES, 0,
     false, false, "DDDDDDDDDDD", "DDDDFFDDDDD"},
};

// Another program's bytes after the interference, "" when it wrote none.
std::string theirs(interference what) {
  if (what == EDITED || what == REPLACED) return THEIRS;
  if (what == EDITED_SHORTER || what == EDITED_SAME_TIME)
    return THEIRS_SHORTER;
  return "";
}

bool changes_the_file(interference what) {
  return what == EDITED || what == EDITED_SHORTER ||
         what == EDITED_SAME_TIME || what == REPLACED || what == DELETED;
}

// Sets `what` at the start of the row's step, for a file of `links` names;
// `*at` becomes the place in the call log where it came.
void interfere(interference what, const step_row& row, unsigned links,
               size_t* at) {
  auto mark = [at] { *at = fake_calls().size(); };
  auto act = [&](const std::function<void()>& change) {
    fake_at(row.step, PATH, [mark, change] { mark(); change(); }, row.nth);
  };
  switch (what) {
    case NOTHING:
    case INTERFERENCES:
      break;
    case FAILS:
    case FAILS_SHORT:
      fake_fail(row.step, PATH, what == FAILS ? FAKE_EIO : FAKE_ENOSPC, mark,
                row.nth);
      break;
    case EDITED:
      act([] { fake_edit(PATH, THEIRS); });
      break;
    case EDITED_SHORTER:
      act([] { fake_edit(PATH, THEIRS_SHORTER); });
      break;
    case EDITED_SAME_TIME:
      act([] { fake_edit(PATH, THEIRS_SHORTER, true); });
      break;
    case REPLACED:
      act([] { fake_replace(PATH, THEIRS); });
      break;
    case DELETED:
      act([] { fake_remove(PATH); });
      break;
    case MADE_READ_ONLY:
      act([links] { fake_looks(PATH, MODE & ~0222u, FAKE_USER, links); });
      break;
    case HELD:
      act([] { fake_held_by_another(PATH, 1000); });
      break;
    case STOP:
      act([] { fake_stop(130); });
      break;
  }
}

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() &&
         text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Whether the reason says that even putting the old bytes back failed:
// the start that its texts with and without a copy share.
bool restore_failure_told(const std::string& reason) {
  const std::string none = restore_failed_reason("", "");
  const std::string some = restore_failed_reason("", "x");
  size_t shared = 0;
  while (shared < none.size() && none[shared] == some[shared]) ++shared;
  return reason.find(none.substr(0, shared)) != std::string::npos;
}

// What the README promises after a rewrite of PATH (OLD into NEW) that met
// `what`, which came at `at` in the call log; "" when every promise holds.
// `number` and `links` are the file's before the rewrite.
std::string broken_promise(interference what, size_t at, uint64_t number,
                           unsigned links, const std::vector<std::string>& before,
                           rewrite_status status, const std::string& reason) {
  const std::vector<std::string> calls = fake_calls();
  const std::string check = std::string("check ") + PATH;
  const std::string put = std::string("put ") + PATH;
  // The first write to the file itself, and the check that guards it.
  size_t first_put = calls.size(), guard = calls.size();
  for (size_t i = 0; i < calls.size() && first_put == calls.size(); ++i) {
    if (calls[i] == check) guard = i;
    if (calls[i] == put) first_put = i;
  }
  if (first_put == calls.size())
    for (size_t i = 0; i < calls.size(); ++i)
      if (calls[i] == check) guard = i;
  const bool written = first_put != calls.size();
  const bool checked = guard != calls.size();
  if (written && !checked) return "written with no check of the file read";
  const bool theirs_first =
      changes_the_file(what) && checked && at <= guard;  // the check saw it
  const bool theirs_later = changes_the_file(what) && !theirs_first;

  if (status != REWRITE_DONE && reason.empty()) return "a failure without a reason";
  const bool exists = fake_exists(PATH);
  if (what == DELETED && exists) return "a file deleted meanwhile is back";
  if (what != DELETED && !exists) return "the file is gone";
  const std::string bytes = exists ? fake_bytes(PATH) : "";
  const bool restore_failed = restore_failure_told(reason);
  if (exists && bytes != OLD && bytes != NEW &&
      !(changes_the_file(what) && bytes == theirs(what)) && !restore_failed)
    return "the file holds a mix: " + bytes;
  if (theirs_first) {
    if (status == REWRITE_DONE)
      return "done over another program's change that its check saw";
    if (exists && bytes != theirs(what))
      return "another program's change, made before the check, is lost";
  }
  if (status == REWRITE_DONE && exists && bytes != NEW && !theirs_later)
    return "done, but the file does not hold the new bytes";
  if (status == REWRITE_SHORT &&
      (written || (exists && bytes != OLD && bytes != theirs(what))))
    return "short of a resource after a byte of the file was written";

  // Nothing beside it but what the reason names.
  for (const std::string& name : fake_names(FOLDER)) {
    std::string path = std::string(FOLDER) + "/" + name;
    if (path == PATH) continue;
    if (std::find(before.begin(), before.end(), name) != before.end()) {
      if (fake_bytes(path) != EARLIER_COPY) return "an earlier copy overwritten";
      continue;
    }
    bool temporary = name.compare(0, 12, ".inirefresh-") == 0 &&
                     ends_with(name, ".tmp");
    if (temporary && reason.find(temporary_left(path)) == std::string::npos)
      return "a temporary file left unnamed: " + name;
    if (!temporary && reason.find(path) == std::string::npos)
      return "a copy left unnamed: " + name;
    if (!temporary && fake_bytes(path) != OLD)
      return "a copy without the old bytes: " + name;
    if ((fake_mode(path) & ~MODE) != 0) return "a wider copy: " + name;
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string copy = saved_original_path(PATH, attempt);
    if (ends_with(reason, restore_failed_reason("", copy)) &&
        (!fake_exists(copy) || fake_bytes(copy) != OLD))
      return "the copy that the reason names is not there: " + copy;
  }

  // Never wider access, never a split of two names.
  const bool their_file = what == REPLACED && bytes == THEIRS;
  if (exists && !their_file && (fake_mode(PATH) & ~MODE) != 0)
    return "wider access than the old file";
  if (exists && what == MADE_READ_ONLY && (fake_mode(PATH) & 0222) != 0)
    return "a file made read-only meanwhile is writable again";
  if (exists && links > 1 && what != REPLACED &&
      fake_id(PATH).file[0] != number)
    return "a file with two names was renamed over";
  return "";
}

char letter(rewrite_status status, const std::string& reason) {
  if (status == REWRITE_DONE) return 'D';
  if (status == REWRITE_SHORT) return 'S';
  return reason.find(saved_original_path(PATH, 0)) != std::string::npos ? 'C'
                                                                         : 'F';
}

TEST(RewriteSteps, EveryInterferenceAtEveryStep) {
  for (fake_system_kind kind : {FAKE_POSIX, FAKE_WINDOWS}) {
    for (const step_row& row : STEPS) {
      for (int i = 0; i < INTERFERENCES; ++i) {
        const interference what = static_cast<interference>(i);
        SCOPED_TRACE(std::string(kind == FAKE_POSIX ? "POSIX" : "Windows") +
                     ", " + row.name + ": " + INTERFERENCE_NAMES[i]);
        fake_reset();
        fake_rewrite_as(kind);
        fake_folder(FOLDER);
        fake_file(PATH, OLD);
        const unsigned links = row.how == HARD_LINKED ? 2 : 1;
        fake_looks(PATH, MODE, FAKE_USER, links);
        if (row.how == NO_NEW_FILES) fake_no_new_files(FOLDER);
        if (row.earlier_copy)
          fake_file(saved_original_path(PATH, 0), EARLIER_COPY);
        const std::vector<std::string> before = fake_names(FOLDER);
        const file_id read_id = fake_id(PATH);
        for (int w = 0; w < row.failed_writes; ++w)
          fake_fail("write_whole", PATH, FAKE_EIO);
        if (row.rename_refused)
          fake_fail("rename_replacement", PATH, FAKE_EIO);
        size_t at = 0;
        interfere(what, row, links, &at);

        std::string reason;
        rewrite_status status =
            rewrite_file(PATH, read_id, NEW, OLD.data(), OLD.size(), &reason);
        EXPECT_GE(fake_count(row.step, PATH), row.nth)
            << "the step was not reached";
        EXPECT_EQ(broken_promise(what, at, read_id.file[0], links, before,
                                 status, reason),
                  "")
            << "status " << letter(status, reason) << ", reason " << reason;
        const char* expected = kind == FAKE_POSIX ? row.posix : row.windows;
        EXPECT_EQ(letter(status, reason), expected[i]) << reason;
      }
    }
  }
  fake_reset();
}

}  // namespace
