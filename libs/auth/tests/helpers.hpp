#pragma once
// Small helpers shared by the auth tests: raw SQL on a test database, a clock
// the test moves, and a random source that fails on demand.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/service.hpp"
#include "common/sqlite.hpp"
#include "support/failing_random.hpp"

namespace auth_test {

namespace sql = common::sqlite;

inline sql::Connection open_raw(const std::filesystem::path& path, bool create = false) {
  int flags = sql::open_flags::readwrite | sql::open_flags::nomutex;
  if (create) flags |= sql::open_flags::create;
  auto db = sql::Connection::open(path, {.flags = flags});
  EXPECT_TRUE(db.has_value()) << path << ": " << (db ? "" : db.error().message);
  return std::move(*db);
}

inline void exec(const std::filesystem::path& path, std::string_view text, bool create = false) {
  auto db = open_raw(path, create);
  auto r = db.exec(text);
  ASSERT_TRUE(r.has_value()) << text << ": " << r.error().message;
}

// The first column of the first row; nullopt when there is no row or it is NULL.
inline std::optional<std::string> text_of(const std::filesystem::path& path, std::string_view query) {
  auto db = open_raw(path);
  auto st = db.prepare(query);
  EXPECT_TRUE(st.has_value()) << query;
  if (!st) return std::nullopt;
  auto step = st->step();
  if (!step || *step != sql::Step::row) return std::nullopt;
  return st->column_opt_text(0);
}

inline std::int64_t int_of(const std::filesystem::path& path, std::string_view query) {
  auto db = open_raw(path);
  auto st = db.prepare(query);
  EXPECT_TRUE(st.has_value()) << query;
  if (!st) return -1;
  auto step = st->step();
  EXPECT_TRUE(step && *step == sql::Step::row) << query;
  return st->column_int64(0);
}

inline std::vector<std::string> column_of(const std::filesystem::path& path, std::string_view query) {
  std::vector<std::string> out;
  auto db = open_raw(path);
  auto st = db.prepare(query);
  EXPECT_TRUE(st.has_value()) << query;
  if (!st) return out;
  for (;;) {
    auto step = st->step();
    if (!step || *step == sql::Step::done) return out;
    out.push_back(st->column_text(0));
  }
}

// A clock the test sets and moves; shared with the service through the lambda.
struct TestClock {
  std::shared_ptr<std::chrono::system_clock::time_point> at =
      std::make_shared<std::chrono::system_clock::time_point>(std::chrono::milliseconds(1'700'000'000'000));

  auth::AuthService::Clock fn() const {
    return [at = at] { return *at; };
  }
  std::int64_t ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(at->time_since_epoch()).count();
  }
  void advance_ms(std::int64_t ms) { *at += std::chrono::milliseconds(ms); }
};

using support::FailingRandom;

}  // namespace auth_test
