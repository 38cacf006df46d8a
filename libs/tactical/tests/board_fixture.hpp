#pragma once
// A fresh tactical.db with one board owned by "alice", a second connection
// for direct reads and rows, and the creation of units and wings.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "support/temp_dir.hpp"
#include "tactical/operations.hpp"
#include "tactical/store.hpp"

namespace board_fixture {

inline constexpr std::string_view kNow = "2026-05-06T07:08:09Z";
inline constexpr std::string_view kLater = "2026-05-06T07:09:00Z";

struct BoardFixture : ::testing::Test {
  support::TempDir dir;
  std::shared_ptr<tactical::TacticalStore> store = tactical::TacticalStore::open(dir / "tactical.db").value();
  std::string board = tactical::create_board(*store, "B", "alice", kNow).value().id;
  tactical::sql::Connection db = tactical::sql::Connection::open(dir / "tactical.db").value();

  void exec(const std::string& text) {
    auto r = db.exec(text);
    ASSERT_TRUE(r.has_value()) << r.error().message << "\n" << text;
  }
  std::string unit(std::string_view callsign, double x = 1, double y = 2) {
    return std::get<tactical::op::UpsertUnit>(
               tactical::create_unit(*store, board, "alice", callsign, x, y, kNow).value()->op)
        .unit.id;
  }
  std::string wing(std::string_view name) {
    return std::get<tactical::op::UpsertWing>(
               tactical::create_wing(*store, board, "alice", name, "blue", kNow).value()->op)
        .wing.id;
  }
};

}  // namespace board_fixture
