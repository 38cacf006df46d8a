#pragma once
// A fixed set of threads with a bounded queue, for slow work that must not
// pile up: a job that does not fit is refused at once instead of waiting, so
// whoever offered it can answer "busy" straight away. Jobs start in the order
// they were accepted.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace common {

class BoundedPool {
 public:
  using Job = std::move_only_function<void()>;

  // `threads` (at least 1) run jobs; up to `queue_bound` more wait for one.
  BoundedPool(unsigned threads, std::size_t queue_bound);
  // Running jobs finish; jobs that have not started are destroyed unrun.
  ~BoundedPool();

  BoundedPool(const BoundedPool&) = delete;
  BoundedPool& operator=(const BoundedPool&) = delete;

  // Accepts the job unless threads + queue_bound jobs are already accepted
  // and unfinished; a refused job is destroyed unrun. A job that throws is
  // finished all the same.
  bool try_post(Job job);
  // Returns once a job offered now would be accepted, or the pool is
  // stopping. A place comes back only after its job has finished, a moment
  // after whatever the job signalled; this is how to know it is back.
  void wait_for_room();

  unsigned threads() const { return static_cast<unsigned>(workers_.size()); }
  std::size_t queue_bound() const { return queue_bound_; }

 private:
  void work();

  const std::size_t queue_bound_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable room_;
  std::deque<Job> queue_;
  std::size_t unfinished_ = 0;  // accepted and not yet finished: queued and running
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace common
