/*
 * Gives a test its own temporary folder with a newly opened store in it, and reads records back
 * through a new connection on each call. What a check compares therefore comes from the file and
 * not from objects the test still holds. A failure to open or read throws, which ends the running
 * test with the error's text.
 */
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
#include "support/sqlite_probe.hpp"
#include "support/temp_dir.hpp"

namespace onboarding_test {

namespace sql = common::sqlite;

inline constexpr const char* kNow = "2026-03-01T10:00:00Z";
inline constexpr const char* kLater = "2026-03-01T11:30:00Z";

using support::open_db;
using support::exec;
using support::column;
using support::run_together;

struct StoreFixture : ::testing::Test {
  support::TempDir dir{"qv-onboarding"};
  std::filesystem::path path = dir / "onboarding.db";
  // Members are initialised in the order they are declared: the path needs the folder, and opening
  // needs the path. Destruction runs backwards, so this pointer is released before the folder
  // goes.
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
