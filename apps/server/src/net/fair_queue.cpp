/*
 * Shares pool slots among members and bounds what each has open. In FairQueue, submit and finished
 * change the counts under the lock, let take_startable pick jobs and post them after unlocking; a
 * posted job ends by calling finished, which starts the next ones. MemberLoads counts requests and
 * unwritten reply bytes, and whatever lowers a count goes through wake to resume waiting requests.
 */
#include "net/fair_queue.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace net {

// A limit of zero would let nothing start, so both are at least 1, and a member never gets more
// than all slots: (4, 9) becomes 4 and 4.
FairQueue::FairQueue(std::size_t slots, std::size_t member_slots, Post post)
    : slots_(std::max<std::size_t>(slots, 1)),
      member_slots_(std::clamp<std::size_t>(member_slots, 1, std::max<std::size_t>(slots, 1))),
      post_(std::move(post)) {}

void FairQueue::submit(const std::string& member, Job job) {
  std::vector<Job> start;
  {
    std::lock_guard guard(lock_);
    auto& m = members_[member];
    m.jobs.push_back(std::move(job));
    ++waiting_;
    if (!m.in_turn) {
      m.in_turn = true;
      turn_.push_back(member);
    }
    take_startable(start);
  }
  for (auto& j : start) post_(std::move(j));
}

void FairQueue::take_startable(std::vector<Job>& out) {
  // Each free slot goes to the first member in turn below its own limit,
  // which then moves to the back; one at its limit keeps its place.
  while (running_ < slots_) {
    // With three slots free, a limit of 2 and nothing running, A's three jobs queued ahead of B's
    // one start as A, B, A; A's third waits.
    const auto it = std::find_if(turn_.begin(), turn_.end(),
                                 [&](const std::string& name) { return members_.at(name).running < member_slots_; });
    if (it == turn_.end()) return;
    // Copied, because erasing the list node below destroys the string it points to.
    const std::string name = *it;
    auto& m = members_.at(name);
    Job job = std::move(m.jobs.front());
    m.jobs.pop_front();
    --waiting_;
    ++m.running;
    ++running_;
    turn_.erase(it);
    if (m.jobs.empty())
      m.in_turn = false;
    else
      turn_.push_back(name);
    // The slot is given back only after job returns, so a job that threw would keep it taken. The
    // queue must outlive its posted jobs.
    out.push_back([this, name, job = std::move(job)]() mutable {
      job();
      finished(name);
    });
  }
}

void FairQueue::finished(const std::string& member) {
  std::vector<Job> start;
  {
    std::lock_guard guard(lock_);
    --running_;
    auto it = members_.find(member);
    if (it != members_.end()) {
      --it->second.running;
      // A member with queued jobs stays, so each name in turn_ can be found in members_.
      if (it->second.running == 0 && it->second.jobs.empty()) members_.erase(it);
    }
    take_startable(start);
  }
  for (auto& j : start) post_(std::move(j));
}

std::size_t FairQueue::running() const {
  std::lock_guard guard(lock_);
  return running_;
}

std::size_t FairQueue::waiting() const {
  std::lock_guard guard(lock_);
  return waiting_;
}

bool MemberLoads::admit(const std::string& member, Resume& resume) {
  std::lock_guard guard(lock_);
  auto& l = loads_[member];
  // Nobody overtakes a request already waiting.
  if (l.waiting.empty() && has_room(l)) {
    ++l.admitted;
    return true;
  }
  l.waiting.push_back(std::move(resume));
  return false;
}

bool MemberLoads::try_admit(const std::string& member) {
  std::lock_guard guard(lock_);
  auto& l = loads_[member];
  if (!l.waiting.empty() || !has_room(l)) return false;
  ++l.admitted;
  return true;
}

void MemberLoads::wake(const std::string& member, std::unique_lock<std::mutex>& held) {
  std::vector<Resume> go;
  auto it = loads_.find(member);
  if (it == loads_.end()) return;
  auto& l = it->second;
  while (!l.waiting.empty() && has_room(l)) {
    ++l.admitted;
    go.push_back(std::move(l.waiting.front()));
    l.waiting.pop_front();
  }
  if (l.admitted == 0 && l.reply_bytes == 0 && l.waiting.empty()) loads_.erase(it);
  // Resumed requests may call back into this object, and the mutex is not recursive.
  held.unlock();
  for (auto& r : go) r();
}

void MemberLoads::finished(const std::string& member) {
  std::unique_lock held(lock_);
  auto it = loads_.find(member);
  if (it == loads_.end() || it->second.admitted == 0) return;
  --it->second.admitted;
  wake(member, held);
}

void MemberLoads::add_reply_bytes(const std::string& member, std::uint64_t bytes) {
  std::lock_guard guard(lock_);
  loads_[member].reply_bytes += bytes;
}

void MemberLoads::written(const std::string& member, std::uint64_t bytes) {
  std::unique_lock held(lock_);
  auto it = loads_.find(member);
  if (it == loads_.end()) return;
  // Capped because the count is unsigned: 150 written against 100 counted leaves 0 instead of
  // wrapping.
  it->second.reply_bytes -= std::min(bytes, it->second.reply_bytes);
  wake(member, held);
}

std::size_t MemberLoads::admitted(const std::string& member) const {
  std::lock_guard guard(lock_);
  const auto it = loads_.find(member);
  return it == loads_.end() ? 0 : it->second.admitted;
}

std::uint64_t MemberLoads::reply_bytes(const std::string& member) const {
  std::lock_guard guard(lock_);
  const auto it = loads_.find(member);
  return it == loads_.end() ? 0 : it->second.reply_bytes;
}

}  // namespace net
