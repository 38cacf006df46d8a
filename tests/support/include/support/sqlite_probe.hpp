#pragma once
// Looking at (or changing) a store's SQLite file behind the store's back, and
// releasing threads together, for the store tests of every library.

#include <filesystem>
#include <functional>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace support
