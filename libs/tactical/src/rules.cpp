/*
 * Decides which kinds, statuses and shapes a board accepts, and computes where units are placed.
 * The checks compare text with fixed lists and geometry with size limits, and answer with a plain
 * bool. The layout functions turn a unit count or a set of links into coordinates, with
 * formation_points choosing among the helpers for each formation. All of it works on its arguments
 * alone, without a store or shared state, except fit_freeform_bounds, which changes the zone it is
 * called on.
 */
#include "tactical/rules.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <limits>
#include <numbers>
#include <unordered_map>

namespace tactical {

namespace {

// Exact comparison: a different case or a stray blank makes a name invalid.
template <std::size_t N>
bool one_of(std::string_view text, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), text) != names.end();
}

// Both limits are allowed. The finite test also catches a width that overflowed to infinity when
// it was computed.
bool in_size_range(double v) { return std::isfinite(v) && v >= kZoneMinSize && v <= kZoneMaxSize; }

}  // namespace

bool is_valid_ping_kind(std::string_view kind) {
  return one_of(kind, std::array<std::string_view, 4>{"look", "enemy", "pickup", ""});
}
bool parse_graphic_kind(std::string_view kind) {
  return one_of(kind, std::array<std::string_view, 2>{"marker", "boundary"});
}
bool is_valid_incident_kind(std::string_view kind) {
  return one_of(kind, std::array<std::string_view, 2>{"casualty", "resource"});
}
bool parse_incident_status(std::string_view status) {
  return one_of(status, std::array<std::string_view, 4>{"reported", "assigned", "in_progress", "resolved"});
}

bool is_valid_objective_status(std::string_view status) {
  return one_of(status, std::array<std::string_view, 5>{"pending", "active", "blocked", "complete", "failed"});
}
// The severity lists depend on the kind: "urgent" fits a casualty but not a resource, and "staged"
// the other way round. An unknown kind has no valid severity.
bool is_valid_incident_severity(std::string_view kind, std::string_view severity) {
  if (kind == "casualty")
    return one_of(severity, std::array<std::string_view, 5>{"minor", "urgent", "delayed", "deceased", "immediate"});
  if (kind == "resource") return one_of(severity, std::array<std::string_view, 3>{"needed", "staged", "critical"});
  return false;
}

// Works out the three stamps after a status change. The start time is carried along in every
// status, while completed and failed times survive only in their own status. Started at 10 and
// completed at 20, an objective keeps 20 if "complete" is set again, but going back to "active"
// drops it and keeps the start at 10.
ObjectiveStamps objective_lifecycle_stamps(std::string_view status, std::string_view started_at,
                                           std::string_view completed_at, std::string_view failed_at,
                                           std::string_view now) {
  const auto kept_or_now = [&](std::string_view kept) { return std::string(kept.empty() ? now : kept); };
  ObjectiveStamps out{std::string(started_at), "", ""};
  if (status == "active") {
    out.startedAt = kept_or_now(started_at);
  } else if (status == "complete") {
    out.completedAt = kept_or_now(completed_at);
  } else if (status == "failed") {
    out.failedAt = kept_or_now(failed_at);
  }
  return out;
}

// `n` counts single numbers, not points. A marker is one x, y pair; a boundary needs at least two
// pairs, so 4 and 6 pass while 5 does not.
bool graphic_geometry_valid(std::string_view kind, std::size_t n) {
  if (kind == "marker") return n == 2;
  if (kind == "boundary") return n >= 4 && n % 2 == 0;
  return false;
}

// Each shape is judged only by the values it uses, so a rect passes whatever its radius, sides or
// points hold.
bool zone_geometry_valid(std::string_view shape, double width, double height, double radius, std::uint32_t sides,
                         const std::vector<double>& points) {
  if (shape == "rect") return in_size_range(width) && in_size_range(height);
  if (shape == "circle") return in_size_range(radius);
  if (shape == "polygon") return in_size_range(radius) && sides >= 3 && sides <= 12;
  if (shape != "freeform") return false;
  // Three to 64 points, given as 6 to 128 numbers. This also guards the reads of points[0] and
  // points[1] below.
  if (points.size() % 2 != 0 || points.size() < 6 || points.size() > 128) return false;
  // NaN has to be ruled out first, as std::min and std::max could pass over it and hide it from
  // the size test.
  if (!std::all_of(points.begin(), points.end(), [](double v) { return std::isfinite(v); })) return false;
  double min_x = points[0], max_x = points[0], min_y = points[1], max_y = points[1];
  for (std::size_t i = 0; i + 1 < points.size(); i += 2) {
    min_x = std::min(min_x, points[i]);
    max_x = std::max(max_x, points[i]);
    min_y = std::min(min_y, points[i + 1]);
    max_y = std::max(max_y, points[i + 1]);
  }
  // The size limits apply to the box around the outline: points (0,0), (30,0), (0,40) are tested
  // as 30 by 40.
  return in_size_range(max_x - min_x) && in_size_range(max_y - min_y);
}

// Derives the box of a freeform zone from its points, so the two agree. Points (10,20), (50,20),
// (50,80) give x 10, y 20, width 40 and height 60. Other shapes are left as they are.
void TacticalZone::fit_freeform_bounds() {
  TacticalZone& zone = *this;
  if (zone.shape != "freeform") return;
  constexpr double inf = std::numeric_limits<double>::infinity();
  // Starting from inverted infinities lets the first number win each comparison; limits that are
  // still inverted after the loop mean that no usable value was seen.
  double min_x = inf, max_x = -inf, min_y = inf, max_y = -inf;
  // A last, unpaired value is ignored; NaN never wins a comparison.
  for (std::size_t i = 0; i + 1 < zone.points.size(); i += 2) {
    const double x = zone.points[i];
    const double y = zone.points[i + 1];
    if (!std::isnan(x)) {
      min_x = std::min(min_x, x);
      max_x = std::max(max_x, x);
    }
    if (!std::isnan(y)) {
      min_y = std::min(min_y, y);
      max_y = std::max(max_y, y);
    }
  }
  // Only zones that passed the geometry check come here, so a pair exists.
  if (min_x > max_x || min_y > max_y) return;
  zone.x = min_x;
  zone.y = min_y;
  zone.width = max_x - min_x;
  zone.height = max_y - min_y;
  zone.radius = 0.0;
  zone.sides = 0;
}

// `center` is the index that falls on the anchor and may be fractional. Three units with center 1,
// spacing 90 and anchor_y 200 stand at y 110, 200 and 290.
std::vector<Point> column_points(double anchor_x, double anchor_y, double center, double spacing, std::size_t n) {
  std::vector<Point> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    out.emplace_back(anchor_x, (static_cast<double>(i) - center) * spacing + anchor_y);
  return out;
}

std::vector<Point> wedge_points(double anchor_x, double anchor_y, double spacing, std::size_t n) {
  std::vector<Point> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (i == 0) {
      out.emplace_back(anchor_x, anchor_y);
      continue;
    }
    // Integer division pairs the units: i = 1 and 2 give rank 1, i = 3 and 4 give rank 2. Odd ones
    // go to the smaller x, so with anchor (300,200) and spacing 90 the first pair stands at
    // (210,290) and (390,290).
    const double k = static_cast<double>((i + 1) / 2);
    const double side = i % 2 == 1 ? -1.0 : 1.0;
    out.emplace_back(anchor_x + side * k * spacing, anchor_y + k * spacing);
  }
  return out;
}

std::vector<Point> circle_points(std::size_t n, double center_x, double center_y, double radius) {
  std::vector<Point> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double a = 2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n);
    out.emplace_back(center_x + radius * std::cos(a), center_y + radius * std::sin(a));
  }
  return out;
}

// `columns` must be at least 1 when n is not 0, as it divides the index. Rows fill from the first
// column and a short last row is not centered: the fourth of five units in three columns stands
// under the first.
std::vector<Point> grid_points(std::size_t columns, double anchor_x, double anchor_y, double spacing, std::size_t n) {
  std::vector<Point> out;
  out.reserve(n);
  const double mid = (static_cast<double>(columns) - 1.0) / 2.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double col = static_cast<double>(i % columns);
    const double row = static_cast<double>(i / columns);
    out.emplace_back((col - mid) * spacing + anchor_x, row * spacing + anchor_y);
  }
  return out;
}

std::vector<Point> formation_points(std::string_view formation, std::size_t n) {
  constexpr double ax = 300.0, ay = 200.0, spacing = 90.0;
  // The cast comes before the subtraction, so n = 0 gives -0.5 here instead of wrapping around as
  // an unsigned number.
  const double half = (static_cast<double>(n) - 1.0) * 0.5;
  if (n == 0) return {};
  if (formation == "column") return column_points(ax, ay, half, spacing, n);
  if (formation == "wedge") return wedge_points(ax, ay, spacing, n);
  // The circumference is made n spacings long, but the radius is at least one spacing. Six units
  // would need about 86 and get 90; seven get about 100.
  if (formation == "circle")
    return circle_points(n, ax, ay, std::max(static_cast<double>(n) * spacing / (2.0 * std::numbers::pi), spacing));
  if (formation == "grid")
    return grid_points(static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(n)))), ax, ay, spacing, n);
  // Any other formation name ends up here as a horizontal line centered on the anchor; three units
  // stand at x 210, 300 and 390.
  std::vector<Point> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.emplace_back(ax + (static_cast<double>(i) - half) * spacing, ay);
  return out;
}

// Places linked units in rows by their distance from a root, and all others in one extra row
// below. For units a, b, c, d with links a to b and a to c, a stands at (300,80), b at (225,200),
// c at (375,200) and d at (300,320).
std::vector<TreePlace> tree_places(const std::vector<std::string>& unit_ids,
                                   const std::vector<std::pair<std::string, std::string>>& links) {
  constexpr std::size_t none = static_cast<std::size_t>(-1);
  const std::size_t n = unit_ids.size();
  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(n);
  // The keys are views into unit_ids, which outlives the map. For a repeated id the first index
  // stays.
  for (std::size_t i = 0; i < n; ++i) index.emplace(unit_ids[i], i);
  const auto unit_of = [&](const std::string& id) {
    const auto it = index.find(id);
    return it == index.end() ? none : it->second;
  };
  // Child lists built once, each in link order.
  std::vector<std::vector<std::size_t>> children(n);
  std::vector<bool> linked(n, false), child(n, false);
  for (const auto& [from, to] : links) {
    const std::size_t f = unit_of(from), t = unit_of(to);
    // A link with one unknown end still marks the known unit as linked, so that unit can become a
    // root.
    if (f != none) linked[f] = true;
    if (t != none) linked[t] = true;
    if (f != none && t != none) {
      child[t] = true;
      children[f].push_back(t);
    }
  }
  std::vector<std::size_t> depth(n, none);
  std::deque<std::size_t> queue;
  for (std::size_t i = 0; i < n; ++i)
    if (linked[i] && !child[i]) {
      depth[i] = 0;
      queue.push_back(i);
    }
  std::size_t deepest = 0;
  while (!queue.empty()) {
    const std::size_t u = queue.front();
    queue.pop_front();
    for (const std::size_t c : children[u]) {
      // Skipping units that have a depth ends cycles and places a unit with several parents once,
      // at its shortest distance from a root.
      if (depth[c] != none) continue;
      depth[c] = depth[u] + 1;
      deepest = std::max(deepest, depth[c]);
      queue.push_back(c);
    }
  }
  // The extra row takes units without links and those no root leads to, such as two units linked
  // only to each other.
  std::vector<std::vector<std::size_t>> rows(deepest + 2);
  for (std::size_t i = 0; i < n; ++i) rows[depth[i] == none ? deepest + 1 : depth[i]].push_back(i);
  // Places come out row by row, not in input order, so each carries its index into unit_ids.
  std::vector<TreePlace> out;
  out.reserve(n);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const double mid = (static_cast<double>(rows[r].size()) - 1.0) / 2.0;
    for (std::size_t k = 0; k < rows[r].size(); ++k)
      out.push_back({rows[r][k], 300.0 + (static_cast<double>(k) - mid) * 150.0, 80.0 + static_cast<double>(r) * 120.0});
  }
  return out;
}

}  // namespace tactical
