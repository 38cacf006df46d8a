#pragma once
// Pure board rules shared by the readers, the dispatcher and the board
// operations: the closed vocabularies, the objective time stamps, the zone
// geometry check, the freeform bounding box and the formation generators.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tactical/records.hpp"

namespace tactical {

// Exact, case-sensitive matches.
bool is_valid_ping_kind(std::string_view kind);       // "look", "enemy", "pickup", ""
bool parse_graphic_kind(std::string_view kind);       // "marker", "boundary"
// A marker is one x, y pair; a boundary two or more; any other kind none.
bool graphic_geometry_valid(std::string_view kind, std::size_t point_count);
bool is_valid_incident_kind(std::string_view kind);   // "casualty", "resource"
bool parse_incident_status(std::string_view status);  // "reported", "assigned", "in_progress", "resolved"
bool is_valid_objective_status(std::string_view status);  // "pending", "active", "blocked", "complete", "failed"
// Casualties: "minor", "urgent", "delayed", "deceased", "immediate"; resources:
// "needed", "staged", "critical"; any other kind takes none.
bool is_valid_incident_severity(std::string_view kind, std::string_view severity);

struct ObjectiveStamps {
  std::string startedAt;
  std::string completedAt;
  std::string failedAt;
  friend bool operator==(const ObjectiveStamps&, const ObjectiveStamps&) = default;
};

// The stamps an objective keeps after moving to `status` at `now`: a stamp
// once set survives a repeated status, and leaving "complete" or "failed"
// clears that stamp.
ObjectiveStamps objective_lifecycle_stamps(std::string_view status, std::string_view started_at,
                                           std::string_view completed_at, std::string_view failed_at,
                                           std::string_view now);

inline constexpr double kZoneMinSize = 1.0;
inline constexpr double kZoneMaxSize = 100000.0;

// Whether the geometry fields that `shape` uses are in range (x and y are
// never looked at); false for any shape but "rect", "circle", "polygon" and
// "freeform".
bool zone_geometry_valid(std::string_view shape, double width, double height, double radius, std::uint32_t sides,
                         const std::vector<double>& points);

using Point = std::pair<double, double>;

// Unit i of n in each formation.
std::vector<Point> column_points(double anchor_x, double anchor_y, double center, double spacing, std::size_t n);
std::vector<Point> wedge_points(double anchor_x, double anchor_y, double spacing, std::size_t n);
std::vector<Point> circle_points(std::size_t n, double center_x, double center_y, double radius);
// `columns` must be at least 1.
std::vector<Point> grid_points(std::size_t columns, double anchor_x, double anchor_y, double spacing, std::size_t n);

// The formation about (300, 200), spacing 90, for n units in creation order;
// a name outside "column", "circle", "wedge" and "grid" is the line layout.
std::vector<Point> formation_points(std::string_view formation, std::size_t n);

// One unit of a tree layout: its index in the creation-ordered unit list and
// its place, in the order of writing (row by row, left to right).
struct TreePlace {
  std::size_t unit = 0;
  double x = 0.0;
  double y = 0.0;
};
// Rows by the shortest distance from a root along the links (from -> to);
// units no root reaches go in the last row. Each link is an id pair.
std::vector<TreePlace> tree_places(const std::vector<std::string>& unit_ids,
                                   const std::vector<std::pair<std::string, std::string>>& links);

}  // namespace tactical
