#include "tactical/rules.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>

namespace tactical {

namespace {

template <std::size_t N>
bool one_of(std::string_view text, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), text) != names.end();
}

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

bool zone_geometry_valid(std::string_view shape, double width, double height, double radius, std::uint32_t sides,
                         const std::vector<double>& points) {
  if (shape == "rect") return in_size_range(width) && in_size_range(height);
  if (shape == "circle") return in_size_range(radius);
  if (shape == "polygon") return in_size_range(radius) && sides >= 3 && sides <= 12;
  if (shape != "freeform") return false;
  if (points.size() % 2 != 0 || points.size() < 6 || points.size() > 128) return false;
  if (!std::all_of(points.begin(), points.end(), [](double v) { return std::isfinite(v); })) return false;
  double min_x = points[0], max_x = points[0], min_y = points[1], max_y = points[1];
  for (std::size_t i = 0; i + 1 < points.size(); i += 2) {
    min_x = std::min(min_x, points[i]);
    max_x = std::max(max_x, points[i]);
    min_y = std::min(min_y, points[i + 1]);
    max_y = std::max(max_y, points[i + 1]);
  }
  return in_size_range(max_x - min_x) && in_size_range(max_y - min_y);
}

void TacticalZone::fit_freeform_bounds() {
  TacticalZone& zone = *this;
  if (zone.shape != "freeform") return;
  constexpr double inf = std::numeric_limits<double>::infinity();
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

}  // namespace tactical
