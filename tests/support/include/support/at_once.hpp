#pragma once
// Writers at once against one store, and what the store announced of them.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace support {

// Runs `writers` threads at once, each calling write(writer, i) `each` times.
template <class Write>
void write_at_once(int writers, int each, Write write) {
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < each; ++i) write(w, i);
    });
  for (auto& t : threads) t.join();
}

// The seqs a store's announcer was told, in the order it was told them, and
// whether two of its calls ever ran at once (a store tells one file's
// writes one after the other, from their commits). Each call works a while
// on the way in, as a fan-out to many connections does: calls made at once
// then overlap and overtake each other.
struct Announced {
  std::mutex mu;
  std::vector<std::uint64_t> seqs;
  std::size_t calls = 0;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<std::uint64_t> spent{0};  // keeps the work

  template <class Events, class SeqOf>
  void add(const Events& events, SeqOf seq_of) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    std::uint64_t work = 0;
    for (std::uint64_t i = 0; i < 100'000; ++i) work = work * 31 + i;
    spent += work;
    {
      std::lock_guard lock(mu);
      ++calls;
      for (const auto& e : events) seqs.push_back(seq_of(e));
    }
    inside.fetch_sub(1);
  }
};

// first, first + 1, …: `n` seqs with no gap.
inline std::vector<std::uint64_t> seqs_from(std::uint64_t first, std::size_t n) {
  std::vector<std::uint64_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = first + i;
  return out;
}

}  // namespace support
