#pragma once
// A readiness store on a real preflight.db in a temporary folder, and small
// SQL helpers that look at (or change) the file behind the store's back.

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
#include "preflight/store.hpp"
#include "support/sqlite_probe.hpp"
#include "support/temp_dir.hpp"

namespace preflight_test {

namespace sql = common::sqlite;

inline constexpr const char* kNow = "2026-03-01T10:00:00Z";
inline constexpr const char* kLater = "2026-03-01T11:30:00Z";

using support::open_db;
using support::exec;
using support::column;
using support::run_together;

struct StoreFixture : ::testing::Test {
  support::TempDir dir{"qv-preflight"};
  std::filesystem::path path = dir / "preflight.db";
  std::shared_ptr<preflight::PreflightStore> store = open_store();

  std::shared_ptr<preflight::PreflightStore> open_store() {
    auto s = preflight::PreflightStore::open(path);
    if (!s) throw std::runtime_error(s.error().text());
    return *s;
  }
};

}  // namespace preflight_test
