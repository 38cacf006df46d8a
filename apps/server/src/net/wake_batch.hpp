#pragma once
// Wakes of many sessions sent together (see WakeBatch).

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "platform/cpus.hpp"

namespace net {

namespace asio = boost::asio;

using IoStrand = asio::strand<asio::io_context::executor_type>;

// The wakes of a fan-out, gathered while held wakes are handed over and sent
// when the hand-over ends: a few handlers on the network threads, each
// dispatching to its sessions' strands, where one post per recipient from the
// pool thread would each go through the scheduler's queue (and its lock, and
// a thread's wake-up). A strand that is free runs its wake at once, in place.
// Wakers that cannot join (no strand of their own) post as before.
//
// One runner per network thread works through the batch a part at a time and
// posts itself again after each part. Posting every part at once would put
// the whole fan-out ahead of the socket events that come in meanwhile (the
// sender's next request among them); a runner that goes to the back of the
// queue lets them in after each part.
class WakeBatch {
 public:
  using Run = void (*)(void*);

  WakeBatch() : outer_(current_) { current_ = this; }
  ~WakeBatch() {
    current_ = outer_;
    send();
  }
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;

  // The batch gathering on this thread, or null.
  static WakeBatch* current() { return current_; }
  void add(const IoStrand& strand, Run run, void* target) { entries_.push_back(Entry{strand, run, target}); }

 private:
  struct Entry {
    IoStrand strand;
    Run run;
    void* target;
  };
  // Small enough that the network threads share a fan-out between them, and
  // that a socket event waits behind at most a part per thread.
  static constexpr std::size_t kPerHandler = 32;

  struct Work {
    explicit Work(std::vector<Entry> e) : entries(std::move(e)) {}
    const std::vector<Entry> entries;
    std::atomic<std::size_t> next{0};
  };

  struct Runner {
    std::shared_ptr<Work> work;
    void operator()() {
      const auto size = work->entries.size();
      const auto at = work->next.fetch_add(kPerHandler, std::memory_order_relaxed);
      if (at >= size) return;
      for (auto i = at, end = std::min(size, at + kPerHandler); i < end; ++i) {
        const auto& e = work->entries[i];
        asio::dispatch(e.strand, [run = e.run, target = e.target] { run(target); });
      }
      if (work->next.load(std::memory_order_relaxed) < size) {
        auto io = work->entries.front().strand.get_inner_executor();
        asio::post(io, std::move(*this));
      }
    }
  };

  // As many runners as the server has network threads (one per usable CPU).
  static std::size_t runners() {
    static const std::size_t n = platform::usable_cpus();
    return n;
  }

  void send() {
    if (entries_.empty()) return;
    const auto parts = (entries_.size() + kPerHandler - 1) / kPerHandler;
    auto work = std::make_shared<Work>(std::move(entries_));
    auto io = work->entries.front().strand.get_inner_executor();
    for (std::size_t i = 0, n = std::min(parts, runners()); i < n; ++i) asio::post(io, Runner{work});
  }

  std::vector<Entry> entries_;
  WakeBatch* outer_;
  static inline thread_local WakeBatch* current_ = nullptr;
};

}  // namespace net
