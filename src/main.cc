// The run: finds the folder to search, walks it and prints the summary.
#include <string>

#include "output.h"
#include "platform.h"
#include "report.h"
#include "scheduler.h"
#include "walk.h"

int main() {
  // Before anything else, so that no interruption ends the run unanswered.
  watch_for_stop();
  init_output();
  std::string base_dir = folder_of_program(executable_path(), PATH_SEPARATOR);
  print_line(search_line(base_dir));

  unsigned long long processed_count = 0;
  unsigned long long found_files = 0;

  bool cut_short = !walk(base_dir, &found_files, &processed_count);

  // The last rewrites end, and their lines come, before the summary. A stop
  // that came during the last file, or after it was handed over, may leave
  // some undone.
  if (finish_rewrites()) cut_short = true;
  int status = stop_status();
  if (cut_short) print_line(RUN_CUT_SHORT);
  print_line("");
  print_line(summary_line(found_files, processed_count));
  finish_output();
  run_ended();
  // An interrupted run ends at once: nobody is waiting for a key.
  if (status != 0) return status;
  wait_for_key();
  return 0;
}
