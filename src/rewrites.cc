// Rewrites in flight: a few worker threads write, flush and put in place the
// new content of the files that the walk found changed, while it goes on.
// One lock guards everything here; it is held only to hand work over, never
// during a file call.
//
// Job n goes to worker n mod the number of workers, each worker taking its
// jobs in turn: which thread makes which system calls depends only on the
// tree, so that a test that fails the k-th call of each thread (strace
// counts calls that way) fails the same step of the same rewrite every time.
// Jobs begin in the order of the files, so that when the run is to stop, the
// files done are those before the ones left undone, as in a run of one file
// at a time.
//
// The rewrites hold descriptors, disk space and memory that a run of one
// file at a time would not. A rewrite that fails for lack of one of them
// while others ran is tried again once no other runs, and fewer run at once
// from then on: our own load is never a file's failure. Its line keeps its
// place meanwhile, and no later job begins before it is done.
#include "rewrites.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "update.h"

namespace {

// Enough flushes at once to hide the latency of a disk or a scanner; few
// enough threads and bytes to stay small.
const size_t MAX_WORKERS = 16;
const size_t MAX_IN_FLIGHT = 64;
const size_t MAX_IN_FLIGHT_BYTES = 64u << 20;
// Lines of later files held back behind a rewrite in flight.
const size_t MAX_WAITING_LINES = 4096;

struct line_slot {
  std::string text;  // "" when not even the line could be made
  bool ready;
};

struct queued_job {
  rewrite_job job;
  unsigned long long number;  // its place among the jobs, from 0
  line_slot* slot;            // deque elements stay where they are
};

struct worker {
  std::thread thread;
  std::deque<queued_job> queue;
};

// The file that a rewrite changes, and the folder whose entry it replaces.
struct flight {
  file_id file;
  found_in where;
};

std::mutex mutex;
std::condition_variable progress;  // a rewrite ended, or a line went out
std::condition_variable turn;      // a job began or ended, or the end
std::deque<line_slot> waiting;     // lines not printed yet, in file order
std::vector<std::unique_ptr<worker>> workers;
std::vector<flight> in_flight;  // the rewrites not ended yet
// The rewrites that ended since begin_reading; `ended_lost` when there were
// more than it could hold.
std::vector<flight> ended;
bool ended_lost = false;
size_t bytes_in_flight = 0;
unsigned long long jobs_handed = 0;  // the number of the next job
unsigned long long next_to_begin = 0;
// Workers started for this run, fixed at its first rewrite so that each job
// has the same worker every time; and how many jobs may run at once, fewer
// after a failure for lack of a resource. Both 0 before the first rewrite.
size_t worker_count = 0;
size_t running_limit = 0;
size_t running = 0;   // jobs begun and not ended, retries waiting not
size_t retrying = 0;  // jobs to try again: no job begins until they are done
unsigned long long ended_count = 0;  // jobs ended so far
bool any_stopped = false;
bool ending = false;

bool identical(const file_id& a, const file_id& b) {
  return a.volume == b.volume && a.file[0] == b.file[0] &&
         a.file[1] == b.file[1];
}

// An unknown id stands for any file.
bool may_be(const file_id& a, const file_id& b) {
  return !is_known(a) || !is_known(b) || same_file(a, b);
}

bool any_file(const std::vector<flight>& flights, const file_id& id) {
  for (const flight& f : flights)
    if (may_be(f.file, id)) return true;
  return false;
}

// Rewrites whose folder is not known were waited for before the listing.
bool any_folder(const std::vector<flight>& flights, const file_id& id) {
  for (const flight& f : flights)
    if (is_known(f.where.folder) && may_be(f.where.folder, id)) return true;
  return false;
}

bool any_unknown_folder(const std::vector<flight>& flights) {
  for (const flight& f : flights)
    if (!is_known(f.where.folder)) return true;
  return false;
}

// Prints the lines at the front that are ready. Called with the lock held,
// which keeps them in order.
void print_ready() {
  while (!waiting.empty() && waiting.front().ready) {
    try {
      if (!waiting.front().text.empty()) print_line(waiting.front().text);
    } catch (...) {
      // Out of memory for the line: it is lost, the order is not.
    }
    waiting.pop_front();
  }
}

// The job's line; `*short_of` is set when it failed for lack of a resource
// and left the file as it was, so that trying again may succeed.
std::string write_job(const rewrite_job& job, bool stopped, bool* short_of) {
  *short_of = false;
  try {
    try {
      if (stopped) return failure_line(job.path, STOPPED);
      std::string reason, updated;
      rewrite_status written;
      try {
        // Made first: once the file is written, its line cannot fail.
        updated = "已更新: " + job.path;
        written =
            rewrite_file(job.path, job.read_id, job.bytes, job.original.data(),
                         job.original.size(), &reason);
      } catch (const std::bad_alloc&) {
        *short_of = true;
        throw;
      }
      if (written == REWRITE_DONE) return updated;
      *short_of = written == REWRITE_SHORT;
      return failure_line(job.path, reason);
    } catch (const std::bad_alloc&) {
      return failure_line(job.path, OUT_OF_MEMORY);
    } catch (...) {
      return failure_line(job.path, INTERNAL_ERROR);
    }
  } catch (...) {
    return {};
  }
}

// Waits until `done` or the run is to stop, which no one signals: it is
// looked at every 100 ms. True when `done`.
template <typename Done>
bool wait_unless_stopped(std::unique_lock<std::mutex>* lock, Done done) {
  while (!progress.wait_for(*lock, std::chrono::milliseconds(100), done))
    if (stop_status() != 0) return false;
  return true;
}

// Fewer rewrites at once from now on, down to one. Called with the lock held.
void run_fewer() {
  if (running_limit > 1) running_limit /= 2;
}

// Called with the lock held.
void job_done(const queued_job& q, std::string line) {
  q.slot->text = std::move(line);
  q.slot->ready = true;
  for (auto f = in_flight.begin(); f != in_flight.end(); ++f)
    if (identical(f->file, q.job.read_id) &&
        identical(f->where.folder, q.job.where.folder)) {
      in_flight.erase(f);
      break;
    }
  // Never grown here (a worker has no way to answer a failed allocation).
  if (ended.size() < ended.capacity())
    ended.push_back({q.job.read_id, q.job.where});
  else
    ended_lost = true;
  bytes_in_flight -= q.job.bytes.size() + q.job.original.size();
  --running;
  ++ended_count;
  print_ready();
  progress.notify_all();
  turn.notify_all();
}

// Whether the job whose turn it is may begin.
bool may_begin(unsigned long long number) {
  return number == next_to_begin && running < running_limit && retrying == 0;
}

// Begins job q, whose turn it is, and ends it. Called with the lock held. A
// job that begins once the run is to stop changes nothing; one that began
// before is tried again even if the stop comes meanwhile.
void run_job(std::unique_lock<std::mutex>* lock, const queued_job& q) {
  bool stopped = stop_status() != 0;
  if (stopped) any_stopped = true;
  ++next_to_begin;
  ++running;
  turn.notify_all();
  for (bool again = false;; again = true) {
    bool others = running > 1;
    unsigned long long ended_before = ended_count;
    lock->unlock();
    bool short_of;
    std::string line = write_job(q.job, stopped, &short_of);
    lock->lock();
    others = others || running > 1 || ended_count != ended_before;
    if (!short_of || !others || again) {
      if (again) --retrying;
      job_done(q, std::move(line));
      return;
    }
    // The others may have held what it lacked: tried again alone.
    run_fewer();
    --running;
    ++retrying;
    progress.notify_all();
    progress.wait(*lock, [] { return running == 0; });
    ++running;
  }
}

void work(worker* w) {
  keep_stops_off_this_thread();
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    turn.wait(lock, [w] {
      return w->queue.empty() ? ending : may_begin(w->queue.front().number);
    });
    if (w->queue.empty()) return;
    queued_job q = std::move(w->queue.front());
    w->queue.pop_front();
    run_job(&lock, q);
  }
}

// The worker for job n; nullptr when not even one thread can be started.
worker* worker_for(unsigned long long n) {
  size_t i = static_cast<size_t>(n % worker_count);
  if (i == workers.size()) {
    try {
      std::unique_ptr<worker> fresh(new worker);
      workers.reserve(worker_count);
      fresh->thread = std::thread(work, fresh.get());
      workers.push_back(std::move(fresh));
    } catch (...) {
      // Without another thread the rewrites go on in fewer, or in this one.
    }
  }
  if (workers.empty()) return nullptr;
  return workers[i % workers.size()].get();
}

}  // namespace

void print_file_line(const std::string& line, bool undone) {
  std::unique_lock<std::mutex> lock(mutex);
  if (undone) any_stopped = true;
  progress.wait(lock, [] { return waiting.size() < MAX_WAITING_LINES; });
  if (waiting.empty()) {
    print_line(line);
    return;
  }
  waiting.push_back({line, true});
}

bool wait_for_room(uint64_t bytes) {
  std::unique_lock<std::mutex> lock(mutex);
  return wait_unless_stopped(&lock, [bytes] {
    return in_flight.empty() ||
           (bytes_in_flight <= MAX_IN_FLIGHT_BYTES &&
            bytes <= MAX_IN_FLIGHT_BYTES - bytes_in_flight);
  });
}

void start_rewrite(rewrite_job job) {
  size_t size = job.bytes.size() + job.original.size();
  std::unique_lock<std::mutex> lock(mutex);
  if (worker_count == 0) {
    worker_count = rewrites_at_once(MAX_WORKERS);
    running_limit = worker_count;
  }
  // One rewrite is always let through, however large. A stop that comes
  // meanwhile is its line, in turn.
  if (!wait_unless_stopped(&lock, [size] {
        return in_flight.empty() ||
               (in_flight.size() < MAX_IN_FLIGHT &&
                bytes_in_flight + size <= MAX_IN_FLIGHT_BYTES &&
                waiting.size() < MAX_WAITING_LINES);
      })) {
    any_stopped = true;
    lock.unlock();
    print_file_line(failure_line(job.path, STOPPED));
    return;
  }
  try {
    in_flight.reserve(MAX_IN_FLIGHT);
    ended.reserve(MAX_IN_FLIGHT);
    waiting.push_back({std::string(), false});
  } catch (const std::bad_alloc&) {
    // No room to hand it over: written here once the others are done, so
    // that its line still comes in turn.
    progress.wait(lock, [] { return in_flight.empty(); });
    bool stopped = stop_status() != 0;
    if (stopped) any_stopped = true;
    lock.unlock();
    bool short_of;  // with nothing else in flight, the file's own
    std::string line = write_job(job, stopped, &short_of);
    lock.lock();
    try {
      if (!line.empty()) print_line(line);
    } catch (...) {
      // Out of memory for the line as well.
    }
    return;
  }
  queued_job q = {std::move(job), jobs_handed++, &waiting.back()};
  in_flight.push_back({q.job.read_id, q.job.where});
  bytes_in_flight += size;
  worker* w = worker_for(q.number);
  if (w) {
    try {
      w->queue.push_back(std::move(q));
      turn.notify_all();
      return;
    } catch (const std::bad_alloc&) {
      // Written here instead.
    }
  }
  turn.wait(lock, [&q] { return may_begin(q.number); });
  run_job(&lock, q);
}

void begin_reading() {
  std::lock_guard<std::mutex> lock(mutex);
  ended.clear();
  ended_lost = false;
}

bool may_be_rewritten(const found_in& where, uint64_t links) {
  std::lock_guard<std::mutex> lock(mutex);
  if (ended_lost) return true;
  if (in_flight.empty() && ended.empty()) return false;
  if (links != 1 || where.listing == 0) return true;
  for (const std::vector<flight>* flights : {&in_flight, &ended})
    for (const flight& f : *flights)
      if (f.where.listing == 0 || (f.where.listing != where.listing &&
                                   may_be(f.where.folder, where.folder)))
        return true;
  return false;
}

bool read_again(const file_id& opened) {
  std::lock_guard<std::mutex> lock(mutex);
  return ended_lost || any_file(ended, opened) || any_file(in_flight, opened);
}

void wait_for_rewrite_of(const file_id& opened) {
  std::unique_lock<std::mutex> lock(mutex);
  progress.wait(lock, [&opened] { return !any_file(in_flight, opened); });
}

void wait_for_rewrites_anywhere() {
  std::unique_lock<std::mutex> lock(mutex);
  progress.wait(lock, [] { return !any_unknown_folder(in_flight); });
}

bool list_again(const file_id& folder) {
  std::lock_guard<std::mutex> lock(mutex);
  return ended_lost || any_folder(ended, folder) ||
         any_folder(in_flight, folder);
}

void wait_for_rewrites_in(const file_id& folder) {
  std::unique_lock<std::mutex> lock(mutex);
  progress.wait(lock, [&folder] { return !any_folder(in_flight, folder); });
}

bool wait_for_rewrites() {
  std::unique_lock<std::mutex> lock(mutex);
  bool any = ended_lost || !ended.empty() || !in_flight.empty();
  progress.wait(lock, [] { return in_flight.empty(); });
  return any;
}

bool make_room() {
  std::unique_lock<std::mutex> lock(mutex);
  bool any = ended_lost || !ended.empty() || !in_flight.empty();
  if (any) run_fewer();
  progress.wait(lock, [] { return in_flight.empty(); });
  return any;
}

bool finish_rewrites() {
  std::unique_lock<std::mutex> lock(mutex);
  progress.wait(lock, [] { return in_flight.empty(); });
  ending = true;
  turn.notify_all();
  lock.unlock();
  for (auto& w : workers) w->thread.join();
  lock.lock();
  workers.clear();
  worker_count = 0;
  running_limit = 0;
  ending = false;
  jobs_handed = 0;
  next_to_begin = 0;
  bool stopped = any_stopped;
  any_stopped = false;
  return stopped;
}
