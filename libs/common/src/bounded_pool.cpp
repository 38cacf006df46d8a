#include "common/bounded_pool.hpp"

#include <algorithm>
#include <utility>

namespace common {

BoundedPool::BoundedPool(unsigned threads, std::size_t queue_bound) : queue_bound_(queue_bound) {
  const unsigned n = std::max(1u, threads);
  workers_.reserve(n);
  for (unsigned i = 0; i < n; ++i) workers_.emplace_back([this] { work(); });
}

BoundedPool::~BoundedPool() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  wake_.notify_all();
  room_.notify_all();
  for (auto& w : workers_) w.join();
  // Destroyed here, outside the lock: a job's captures may do work of their own when they go.
  dropped.clear();
}

bool BoundedPool::try_post(Job job) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || unfinished_ >= workers_.size() + queue_bound_) return false;
    ++unfinished_;
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void BoundedPool::wait_for_room() {
  std::unique_lock lock(mu_);
  room_.wait(lock, [this] { return stopping_ || unfinished_ < workers_.size() + queue_bound_; });
}

void BoundedPool::work() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      job();
    } catch (...) {
      // The pool keeps its thread; reporting is the job's own business.
    }
    // Gone before its place is given back, so a full pool holds no finished job's captures.
    job = nullptr;
    {
      std::lock_guard lock(mu_);
      --unfinished_;
    }
    room_.notify_all();
  }
}

}  // namespace common
