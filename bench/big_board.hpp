/*
 * Fills a store with one board whose row counts come from a plain struct, so that any bench can
 * ask for the same contents at its own size. The board is created first through the store; then a
 * connection is opened, and every further row goes in through it inside one transaction. The
 * commit comes last, and each failed step returns an empty optional before reaching it.
 */
#pragma once
// A large tactical board written straight through the store library: units
// in a grid, rectangular zones, routes of 20 waypoints on the first units and
// strokes of 100 points, all in one transaction.

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tactical/operations.hpp"
#include "tactical/store.hpp"

namespace bench {

struct BigBoard {
  int units = 2000;
  int zones = 500;
  int routes = 200;
  int strokes = 1000;
};

// The new board's id; none when a write failed.
inline std::optional<std::string> seed_big_board(tactical::TacticalStore& store, const BigBoard& size) {
  constexpr std::string_view kAt = "2026-01-01T00:00:01Z";
  auto board = tactical::create_board(store, "big", "seed", "2026-01-01T00:00:00Z");
  auto db = store.open_connection();
  if (!board || !db) return std::nullopt;
  auto tx = tactical::sql::Transaction::begin(*db);
  if (!tx) return std::nullopt;
  const std::string& id = board->id;
  std::vector<std::string> units;
  for (int i = 0; i < size.units; ++i) {
    // Fifty units to a row, 10 apart. The integer division comes before the scaling: unit 123
    // lands at x 230, y 20.
    auto u = tactical::TacticalStore::insert_unit(*db, id, fmt::format("U{}", i), i % 50 * 10.0, i / 50 * 10.0, kAt);
    if (!u) return std::nullopt;
    units.push_back(u->id);
  }
  for (int i = 0; i < size.zones; ++i) {
    tactical::TacticalZone z;
    z.boardId = id;
    z.label = fmt::format("Z{}", i);
    z.shape = "rect";
    z.areaType = "patrol";
    z.x = i;
    z.y = -i;
    z.width = 40;
    z.height = 30;
    if (!tactical::TacticalStore::insert_zone(*db, std::move(z), kAt)) return std::nullopt;
  }
  // Without units the loop must not run, since the owner is picked modulo their number. With fewer
  // units than routes the owners repeat.
  for (int i = 0; i < size.routes && !units.empty(); ++i) {
    std::vector<tactical::Waypoint> wps(20);
    for (std::size_t w = 0; w < wps.size(); ++w) {
      wps[w].id = fmt::format("wp-{}-{}", i, w);
      wps[w].x = static_cast<double>(w) * 3.5;
      wps[w].y = i * 1.25;
      wps[w].label = fmt::format("P{}", w);
    }
    if (!tactical::TacticalStore::insert_route(*db, id, units[static_cast<std::size_t>(i) % units.size()],
                                               std::nullopt, "movement", wps, "red", "seed", kAt))
      return std::nullopt;
  }
  // A flat list of x, y pairs, 200 numbers for 100 points, shared by every stroke. Point 2 is 3.0,
  // 1.625.
  std::vector<double> points;
  for (int p = 0; p < 100; ++p) {
    points.push_back(p * 1.5);
    points.push_back(p * 0.75 + 0.125);
  }
  for (int i = 0; i < size.strokes; ++i)
    if (!tactical::TacticalStore::insert_stroke(*db, id, "#ff0000", points, kAt)) return std::nullopt;
  if (!tx->commit()) return std::nullopt;
  return id;
}

}  // namespace bench
