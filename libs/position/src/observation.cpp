/*
 * Checks position observations and reads the two text formats they depend on. validate runs
 * parse_frame_id and then the remaining fields in a fixed order, and reports the name of the first
 * that fails. parse_rfc3339_ms is a separate step that validate does not call, so a valid
 * observation may still carry a time that cannot be read. The functions share no state beyond the
 * constant tables and limits.
 */
#include "position/observation.hpp"

#include <array>
#include <cmath>

#include "common/time.hpp"
#include "position/records.hpp"

namespace position {

namespace {

constexpr std::array<std::string_view, 3> kFrameKinds{"space", "planetary", "local"};
constexpr std::array<std::string_view, 4> kSources{"simulated", "adapter", "manual", "replay"};
constexpr std::size_t kMaxFrameName = 96;
constexpr std::size_t kMaxAdapterId = 64;
constexpr std::size_t kMaxObservedAt = 40;
constexpr double kMaxCoordinate = 1e13;

bool frame_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The unsigned decimal of text[at, at + n); none unless every byte is a digit.
std::optional<unsigned> digits(std::string_view text, std::size_t at, std::size_t n) {
  // The range is not checked here, so callers must make sure that at + n lies within text.
  unsigned v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (!is_digit(text[i])) return std::nullopt;
    v = v * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return v;
}

bool coordinate_ok(double v) { return std::isfinite(v) && std::fabs(v) <= kMaxCoordinate; }

}  // namespace

// The returned view points into kFrameKinds rather than the argument, so it stays valid after
// frame_id is gone.
std::optional<std::string_view> parse_frame_id(std::string_view frame_id) {
  // The split is at the first colon: "local:x:y" leaves the name "x:y", which then fails because a
  // colon is not a name byte.
  const auto colon = frame_id.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view kind = frame_id.substr(0, colon);
  const std::string_view name = frame_id.substr(colon + 1);
  std::optional<std::string_view> found;
  for (std::string_view k : kFrameKinds)
    if (kind == k) found = k;
  if (!found || name.empty() || name.size() > kMaxFrameName) return std::nullopt;
  for (char c : name)
    if (!frame_name_byte(c)) return std::nullopt;
  return found;
}

std::optional<std::uint64_t> parse_rfc3339_ms(std::string_view text) {
  // Twenty bytes is the shortest form, 19 for date and time plus "Z". The fixed indexes below rely
  // on this check.
  if (text.size() < 20) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' ||
      text[16] != ':')
    return std::nullopt;
  const auto year = digits(text, 0, 4);
  const auto month = digits(text, 5, 2);
  const auto day = digits(text, 8, 2);
  const auto hour = digits(text, 11, 2);
  const auto minute = digits(text, 14, 2);
  const auto second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60)
    return std::nullopt;

  std::size_t at = 19;
  std::int64_t millis = 0;
  // A fraction of ".5" gives 500, ".05" gives 50 and ".123456" gives 123.
  if (text[at] == '.') {
    ++at;
    const std::size_t start = at;
    while (at < text.size() && is_digit(text[at])) ++at;
    if (at == start) return std::nullopt;
    // Padded right to three digits and cut to them.
    for (std::size_t i = 0; i < 3; ++i)
      millis = millis * 10 + (start + i < at ? text[start + i] - '0' : 0);
  }

  std::int64_t offset_secs = 0;
  if (at >= text.size()) return std::nullopt;
  const char zone = text[at];
  if (zone == 'Z' || zone == 'z') {
    if (at + 1 != text.size()) return std::nullopt;
  } else if (zone == '+' || zone == '-') {
    // A numeric offset takes exactly six bytes, as in "+02:00", so trailing text is refused here
    // too.
    if (text.size() != at + 6 || text[at + 3] != ':') return std::nullopt;
    const auto oh = digits(text, at + 1, 2);
    const auto om = digits(text, at + 4, 2);
    if (!oh || !om) return std::nullopt;
    offset_secs = (static_cast<std::int64_t>(*oh) * 60 + *om) * 60;
    if (zone == '-') offset_secs = -offset_secs;
  } else {
    return std::nullopt;
  }

  // The offset is subtracted to reach UTC: 14:00:00 at +02:00 becomes 12:00:00.
  const std::int64_t secs = common::days_from_civil(*year, *month, *day) * 86'400 +
                            static_cast<std::int64_t>(*hour) * 3600 + static_cast<std::int64_t>(*minute) * 60 +
                            *second - offset_secs;
  // This has to come before the unsigned cast, which would turn a negative time into a huge one.
  if (secs < 0) return std::nullopt;
  return static_cast<std::uint64_t>(secs) * 1000 + static_cast<std::uint64_t>(millis);
}

std::optional<std::string_view> PositionObservation::validate() const {
  if (!parse_frame_id(frame_id)) return "frameId";
  // NaN fails every ordered comparison, so the finite test is needed beside the range tests here
  // and below.
  if (!coordinate_ok(x) || !coordinate_ok(y) || !coordinate_ok(z)) return "coordinates";
  if (units != "m") return "units";
  if (heading_deg && (!std::isfinite(*heading_deg) || *heading_deg < 0.0 || *heading_deg >= 360.0))
    return "headingDeg";
  // -0.0 < 0.0 is false, so negative zero passes.
  if (accuracy_m && (!std::isfinite(*accuracy_m) || *accuracy_m < 0.0)) return "accuracyM";
  if (!std::isfinite(confidence) || confidence < 0.0 || confidence > 1.0) return "confidence";
  bool known_source = false;
  for (std::string_view s : kSources) known_source = known_source || source == s;
  if (!known_source) return "source";
  if (adapter_id.empty() || adapter_id.size() > kMaxAdapterId) return "adapterId";
  // Just the length is checked; PositionStore::report parses the text later and has its own
  // rejection for it.
  if (observed_at.empty() || observed_at.size() > kMaxObservedAt) return "observedAt";
  return std::nullopt;
}

}  // namespace position
