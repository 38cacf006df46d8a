#pragma once
// Wakes of many sessions sent together (see WakeBatch).

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace net {

namespace asio = boost::asio;

using IoStrand = asio::strand<asio::io_context::executor_type>;

// The wakes of a fan-out, gathered while held wakes are handed over and sent
// when the hand-over ends: a few handlers on the network threads, each
// dispatching to its sessions' strands, where one post per recipient from the
// pool thread would each go through the scheduler's queue (and its lock, and
// a thread's wake-up). A strand that is free runs its wake at once, in place.
// Wakers that cannot join (no strand of their own) post as before.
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
  // Small enough that the network threads share a fan-out between them.
  static constexpr std::size_t kPerHandler = 64;

  void send() {
    for (std::size_t at = 0; at < entries_.size(); at += kPerHandler) {
      const auto end = std::min(entries_.size(), at + kPerHandler);
      std::vector<Entry> part(std::make_move_iterator(entries_.begin() + static_cast<std::ptrdiff_t>(at)),
                              std::make_move_iterator(entries_.begin() + static_cast<std::ptrdiff_t>(end)));
      auto io = part.front().strand.get_inner_executor();
      asio::post(io, [part = std::move(part)] {
        for (const auto& e : part) asio::dispatch(e.strand, [run = e.run, target = e.target] { run(target); });
      });
    }
  }

  std::vector<Entry> entries_;
  WakeBatch* outer_;
  static inline thread_local WakeBatch* current_ = nullptr;
};

}  // namespace net
