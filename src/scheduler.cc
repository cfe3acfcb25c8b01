// The scheduler of the rewrites: a few worker threads write, flush and put in
// place the new content of the files that the walk found changed, while it goes
// on. One lock, the record's in in_flight.cc, guards everything here; it is
// held only to hand work over, never during a file call.
//
// The jobs wait in one queue, in the order of the files, and any free worker
// takes the next: a slow or held file (a scanner, a slow share) holds up its
// own worker only, never a rewrite that another could run. Jobs begin in the
// order of the files, so that when the run is to stop, the files done are
// those before the ones left undone, as in a run of one file at a time.
//
// The rewrites hold descriptors, disk space and memory that a run of one
// file at a time would not. A rewrite that fails for lack of one of them
// while others ran is tried again once no other runs, and fewer run at once
// from then on: our own load is never a file's failure. Its line keeps its
// place meanwhile, and no later job begins before it is done.
#include "scheduler.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "in_flight.h"
#include "output.h"
#include "report.h"

namespace {

// Enough flushes at once to hide the latency of a disk or a scanner; few
// enough threads to stay small.
const size_t MAX_WORKERS = 16;
// Lines of later files held back behind a rewrite in flight.
const size_t MAX_WAITING_LINES = 4096;

struct queued_job {
  rewrite_job job;
  unsigned long long number;  // its place among the jobs, from 0
  line_slot* slot;            // its line's place
};

std::mutex& mutex = in_flight_lock();
std::condition_variable& progress = in_flight_progress();
// The idle workers wait on `turn` for the queue's first job: any one of
// them can take it, so one is woken.
std::condition_variable turn;
std::deque<queued_job> queue;  // handed over, not begun, in order
std::vector<std::thread> workers;
size_t idle = 0;                     // workers waiting for a job
unsigned long long jobs_handed = 0;  // the number of the next job
unsigned long long next_to_begin = 0;
// Workers that may be started for this run, fixed at its first rewrite; 0
// before the first rewrite.
size_t worker_count = 0;
size_t running = 0;   // jobs begun and not ended, retries waiting not
size_t retrying = 0;  // jobs to try again: no job begins until they are done
unsigned long long ended_count = 0;  // jobs ended so far
bool any_stopped = false;
bool ending = false;

// The job's line; `*short_of` is set when it failed for lack of a resource
// and left the file as it was, so that trying again may succeed.
std::string write_job(const rewrite_job& job, bool stopped, bool* short_of) {
  *short_of = false;
  try {
    try {
      if (stopped) return failure_line(job.path, STOPPED);
      std::string reason, updated;
      rewrite_status status;
      try {
        // Made first: once the file is written, its line cannot fail.
        updated = updated_line(job.path);
        status =
            rewrite_file(job.path, job.read_id, job.bytes, job.original.data(),
                         job.original.size(), &reason);
      } catch (const std::bad_alloc&) {
        *short_of = true;
        throw;
      }
      if (status == REWRITE_DONE) return updated;
      *short_of = status == REWRITE_SHORT;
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

// Whether the job whose turn it is may begin.
bool may_begin(unsigned long long number) {
  return number == next_to_begin && running < rewrites_allowed() &&
         retrying == 0;
}

// Wakes one idle worker when the queue's first job may begin. Called with
// the lock held where a job was queued or began: a worker that was not
// waiting looks before it waits, and one woken for a job that another took
// waits again, the taker waking the next.
void wake_next() {
  if (!queue.empty() && may_begin(queue.front().number)) turn.notify_one();
}

// Called with the lock held.
void job_done(const queued_job& q, std::string line) {
  fill_line(q.slot, std::move(line));
  rewrite_ended(q.job.read_id, q.job.where,
                q.job.bytes.size() + q.job.original.size());
  --running;
  ++ended_count;
  // The walk, waiting for a job of its own, is woken with `progress`; a
  // worker that ended a job looks for the next one itself before it waits.
  progress.notify_all();
}

// Begins job q, whose turn it is, and ends it. Called with the lock held. A
// job that begins once the run is to stop changes nothing; one that began
// before is tried again even if the stop comes meanwhile.
void run_job(std::unique_lock<std::mutex>* lock, const queued_job& q) {
  bool stopped = stop_status() != 0;
  if (stopped) any_stopped = true;
  ++next_to_begin;
  ++running;
  wake_next();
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

void work() {
  keep_stops_off_this_thread();
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    ++idle;
    turn.wait(lock, [] {
      return queue.empty() ? ending : may_begin(queue.front().number);
    });
    --idle;
    if (queue.empty()) return;
    queued_job q = std::move(queue.front());
    queue.pop_front();
    run_job(&lock, q);
  }
}

// One more worker when the jobs waiting outnumber the idle ones; false when
// there is none to take the job (not even one thread could be started).
bool worker_for_next_job() {
  if (idle >= queue.size() || workers.size() == worker_count)
    return !workers.empty();
  try {
    workers.reserve(worker_count);
    workers.emplace_back(work);
  } catch (...) {
    // Without another thread the rewrites go on in fewer, or in this one.
  }
  return !workers.empty();
}

}  // namespace

void print_file_line(const std::string& line, bool undone) {
  std::unique_lock<std::mutex> lock(mutex);
  if (undone) any_stopped = true;
  progress.wait(lock, [] { return lines_waiting() < MAX_WAITING_LINES; });
  print_in_turn(line);
}

void start_rewrite(rewrite_job job) {
  size_t size = job.bytes.size() + job.original.size();
  std::unique_lock<std::mutex> lock(mutex);
  if (worker_count == 0) {
    worker_count = rewrites_at_once(MAX_WORKERS);
    allow_rewrites(worker_count);
  }
  // One rewrite is always let through, however large. A stop that comes
  // meanwhile is its line, in turn. None is handed over while its file may
  // be being read ahead: that read ends within one call, which is waited
  // for alone.
  for (;;) {
    progress.wait(lock, [&job] {
      return !read_ahead_of(job.where, job.path, job.links);
    });
    if (!wait_unless_stopped(&lock, [size] {
          return room_for(size) &&
                 (none_in_flight() || lines_waiting() < MAX_WAITING_LINES);
        })) {
      any_stopped = true;
      lock.unlock();
      print_file_line(failure_line(job.path, STOPPED));
      return;
    }
    if (!read_ahead_of(job.where, job.path, job.links)) break;
  }
  line_slot* slot;
  try {
    reserve_flights();
    slot = hold_line();
  } catch (const std::bad_alloc&) {
    // No room to hand it over: written here once the others are done, so
    // that its line still comes in turn.
    rewrite_off_record(true);
    progress.wait(lock, [] { return none_in_flight() && none_read_ahead(); });
    bool stopped = stop_status() != 0;
    if (stopped) any_stopped = true;
    lock.unlock();
    bool short_of;  // with nothing else in flight, the file's own
    std::string line = write_job(job, stopped, &short_of);
    lock.lock();
    rewrite_off_record(false);
    try {
      if (!line.empty()) print_line(line);
    } catch (...) {
      // Out of memory for the line as well.
    }
    return;
  }
  queued_job q = {std::move(job), jobs_handed++, slot};
  rewrite_started(q.job.read_id, q.job.where, size, q.job.path, q.job.links);
  try {
    queue.push_back(std::move(q));
    if (worker_for_next_job()) {
      wake_next();
      return;
    }
    q = std::move(queue.back());
    queue.pop_back();
  } catch (const std::bad_alloc&) {
    // Written here instead.
  }
  // Its turn comes while a job runs (the one before it, one that holds the
  // last place, or a retry): that job's end tells it.
  progress.wait(lock, [&q] { return may_begin(q.number); });
  run_job(&lock, q);
}

bool finish_rewrites() {
  std::unique_lock<std::mutex> lock(mutex);
  progress.wait(lock, [] { return none_in_flight(); });
  ending = true;
  turn.notify_all();
  lock.unlock();
  for (std::thread& w : workers) w.join();
  lock.lock();
  workers.clear();
  worker_count = 0;
  allow_rewrites(0);
  ending = false;
  jobs_handed = 0;
  next_to_begin = 0;
  bool stopped = any_stopped;
  any_stopped = false;
  return stopped;
}
