#pragma once
// An onboarding store on a real onboarding.db in a temporary folder, with
// small SQL helpers that look at (or change) the file behind its back.

#include <filesystem>
#include <functional>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/sqlite.hpp"
#include "common/sqlite_row.hpp"
#include "onboarding/store.hpp"
#include "support/temp_dir.hpp"

namespace onboarding_test {

namespace sql = common::sqlite;

inline constexpr const char* kNow = "2026-03-01T10:00:00Z";
inline constexpr const char* kLater = "2026-03-01T11:30:00Z";

inline sql::Connection open_db(const std::filesystem::path& path) {
  auto db = sql::Connection::open(path);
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
  while (*st->step() == sql::Step::row) out.push_back(st->is_null(0) ? "NULL" : st->column_text(0));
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

struct StoreFixture : ::testing::Test {
  support::TempDir dir{"qv-onboarding"};
  std::filesystem::path path = dir / "onboarding.db";
  std::shared_ptr<onboarding::OnboardingStore> store = open_store();

  std::shared_ptr<onboarding::OnboardingStore> open_store() {
    auto s = onboarding::OnboardingStore::open(path);
    if (!s) throw std::runtime_error(s.error().text());
    return *s;
  }

  onboarding::OrgRecord org() {
    auto db = onboarding::connect(*store);
    if (!db) throw std::runtime_error(db.error().text());
    auto row = onboarding::load_org(*db);
    if (!row) throw std::runtime_error(row.error().text());
    return std::move(*row);
  }

  onboarding::MemberRecord member(const std::string& account_id) {
    auto db = onboarding::connect(*store);
    if (!db) throw std::runtime_error(db.error().text());
    auto row = onboarding::load_member(*db, account_id);
    if (!row) throw std::runtime_error(row.error().text());
    return std::move(*row);
  }
};

}  // namespace onboarding_test
