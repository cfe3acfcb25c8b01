// Standard output, written in batches by a thread of its own: at most 100 ms
// after a line is printed it is out, whatever the run is doing meanwhile (a
// 2 GiB file, a slow disk), and a console gets one write per batch instead
// of one per line.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "output.h"
#include "platform.h"

namespace {

const auto BATCH_TIME = std::chrono::milliseconds(100);

std::mutex output_mutex;          // guards the three below
std::condition_variable wake_up;  // a first line, or the end
std::string pending;              // printed, not yet written
bool ending = false;
bool direct = false;     // no thread: each line at once
std::mutex write_mutex;  // one writer at a time, in order
std::thread writer;

void write_pending() {
  std::lock_guard<std::mutex> writing(write_mutex);
  std::string batch;
  {
    std::lock_guard<std::mutex> lock(output_mutex);
    batch.swap(pending);
  }
  if (!batch.empty()) write_output(batch);
}

void write_batches() {
  keep_stops_off_this_thread();
  std::unique_lock<std::mutex> lock(output_mutex);
  for (;;) {
    wake_up.wait(lock, [] { return ending || !pending.empty(); });
    if (ending) return;
    // The first line of a batch waits at most this long for the others.
    wake_up.wait_for(lock, BATCH_TIME, [] { return ending; });
    if (ending) return;
    lock.unlock();
    write_pending();
    lock.lock();
  }
}

}  // namespace

void init_output() {
  open_output();
  try {
    writer = std::thread(write_batches);
  } catch (const std::system_error&) {
    direct = true;
  }
}

void print_line(const std::string& line) {
  {
    std::lock_guard<std::mutex> lock(output_mutex);
    bool first = pending.empty();
    pending += line;
    pending += OUTPUT_LINE_BREAK;
    if (first) wake_up.notify_one();
  }
  if (direct) write_pending();
}

void flush_output() { write_pending(); }

void finish_output() {
  {
    std::lock_guard<std::mutex> lock(output_mutex);
    ending = true;
  }
  wake_up.notify_one();
  if (writer.joinable()) writer.join();
  write_pending();
}
