#pragma once
// A member's share of the blocking pool. Work of signed-in members waits in
// one queue per member; the members with something waiting are served in
// turn, one job each, whenever a thread of the pool is free, so that one
// member's many connections cannot push another member's request behind
// theirs. Plain C++: the network layer hands the jobs to the pool.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace net {

class FairQueue {
 public:
  using Job = std::move_only_function<void()>;
  // Hands a job to the pool; called with no lock held.
  using Post = std::function<void(Job)>;

  // At most `slots` jobs are on the pool at once (its thread count: more
  // would wait in the pool's own queue, out of turn), and at most
  // `member_slots` of them one member's.
  FairQueue(std::size_t slots, std::size_t member_slots, Post post);
  FairQueue(const FairQueue&) = delete;
  FairQueue& operator=(const FairQueue&) = delete;

  // Queues `job` behind the member's earlier ones. The job must not throw.
  void submit(const std::string& member, Job job);

  // Jobs on the pool now, and jobs waiting for their turn.
  std::size_t running() const;
  std::size_t waiting() const;

 private:
  struct Member {
    std::deque<Job> jobs;
    std::size_t running = 0;
    bool in_turn = false;  // listed in turn_
  };

  // Takes the jobs that may start now, under the lock; the caller posts them.
  void take_startable(std::vector<Job>& out);
  void finished(const std::string& member);

  const std::size_t slots_;
  const std::size_t member_slots_;
  const Post post_;
  mutable std::mutex lock_;
  std::unordered_map<std::string, Member> members_;
  // Members with something waiting, in the order of their next turn.
  std::list<std::string> turn_;
  std::size_t running_ = 0;
  std::size_t waiting_ = 0;
};

// What one member has going at once: requests admitted (waiting in the fair
// queue or running) and bytes of replies not written yet. A request is
// admitted while the member has fewer than `max_requests` and no more reply
// bytes than `max_reply_bytes` waiting; otherwise it waits, in order, and the
// member's connections read nothing more meanwhile.
class MemberLoads {
 public:
  using Resume = std::move_only_function<void()>;

  MemberLoads(std::size_t max_requests, std::uint64_t max_reply_bytes)
      : max_requests_(std::max<std::size_t>(max_requests, 1)), max_reply_bytes_(max_reply_bytes) {}
  MemberLoads(const MemberLoads&) = delete;
  MemberLoads& operator=(const MemberLoads&) = delete;

  // Admits a request of `member` now (true) or keeps `resume` to be called
  // once it is admitted (false); `resume` is then called from whichever
  // thread made room, with no lock held.
  bool admit(const std::string& member, Resume& resume);
  // Admits it now if it may start at once; nothing is kept otherwise.
  bool try_admit(const std::string& member);
  // The admitted request is answered (its reply counted or dropped).
  void finished(const std::string& member);
  // Reply bytes waiting to be written, added when a reply is ready and taken
  // back once it was written or its write failed.
  void add_reply_bytes(const std::string& member, std::uint64_t bytes);
  void written(const std::string& member, std::uint64_t bytes);

  std::size_t admitted(const std::string& member) const;
  std::uint64_t reply_bytes(const std::string& member) const;

 private:
  struct Load {
    std::size_t admitted = 0;
    std::uint64_t reply_bytes = 0;
    std::deque<Resume> waiting;
  };
  bool has_room(const Load& l) const {
    return l.admitted < max_requests_ && l.reply_bytes <= max_reply_bytes_;
  }
  // Admits waiting requests while there is room, and forgets an idle member.
  void wake(const std::string& member, std::unique_lock<std::mutex>& held);

  const std::size_t max_requests_;
  const std::uint64_t max_reply_bytes_;
  mutable std::mutex lock_;
  std::unordered_map<std::string, Load> loads_;
};

}  // namespace net
