#pragma once
// Looking at (or changing) a store's SQLite file behind the store's back,
// releasing threads together and gathering writes into one batch of a file's
// grouped writes, for the store tests of every library.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <future>
#include <functional>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/group_commit.hpp"
#include "common/sqlite.hpp"

namespace support {

inline common::sqlite::Connection open_db(const std::filesystem::path& path, int busy_ms = 3000) {
  auto db = common::sqlite::Connection::open(path, {.busy_timeout_ms = busy_ms});
  if (!db) throw std::runtime_error(db.error().message);
  return std::move(*db);
}

inline void exec(const std::filesystem::path& path, const std::string& text) {
  auto db = open_db(path);
  auto r = db.exec(text);
  ASSERT_TRUE(r) << r.error().message;
}

// Column 0 of every row as text ("NULL" for NULL).
inline std::vector<std::string> column(const std::filesystem::path& path, const std::string& text) {
  auto db = open_db(path);
  auto st = db.prepare(text);
  if (!st) throw std::runtime_error(st.error().message);
  std::vector<std::string> out;
  while (*st->step() == common::sqlite::Step::row) out.push_back(st->is_null(0) ? "NULL" : st->column_text(0));
  return out;
}

// Runs `count` calls of `body(i)` on threads released together.
inline void run_together(int count, const std::function<void(int)>& body) {
  std::latch start(count);
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      body(i);
    });
  for (auto& t : threads) t.join();
}

// Runs `count` writes of one file in one batch of its grouped writes, in
// index order: `hold_with(inside)` runs a write of the file whose body calls
// inside(), which returns once writes 0 .. count-1 (`write(i)`, each on a
// thread of its own, started once the one before is queued) all wait behind
// it, as `waiting()` counts them. False when they did not all queue (one
// ended first or 30 s went by); they are let go and joined either way.
inline bool burst_in_one_batch(int count, const std::function<void(const std::function<void()>&)>& hold_with,
                               const std::function<std::size_t()>& waiting, const std::function<void(int)>& write) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread holder([&] {
    hold_with([&] {
      entered.set_value();
      released.wait();
    });
  });
  entered.get_future().wait();
  std::atomic<int> finished{0};
  std::vector<std::thread> writers;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int i = 0; i < count; ++i) {
    writers.emplace_back([&, i] {
      write(i);
      ++finished;
    });
    while (waiting() < static_cast<std::size_t>(i) + 1 && finished == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
  }
  const bool queued = waiting() == static_cast<std::size_t>(count) && finished == 0;
  release.set_value();
  holder.join();
  for (auto& t : writers) t.join();
  return queued;
}

// The same for writes that share batches by `file` alone: the holding write
// is one of the file's own.
inline bool burst_in_one_batch(const std::filesystem::path& file, int count, const std::function<void(int)>& write) {
  namespace sql = common::sqlite;
  return burst_in_one_batch(
      count,
      [&](const std::function<void()>& inside) {
        auto held = sql::write_together(
            sql::file_writes(file),
            [&](sql::Connection&) -> std::expected<void, sql::Error> {
              inside();
              return {};
            },
            [](const sql::Error& e) { return e; });
        EXPECT_TRUE(held) << held.error().message;
      },
      [&] { return sql::grouped_waiting(file); }, write);
}

}  // namespace support
