// Conditions against a trigger's facts, and the dry run of a definition.

#include <unicode/ucasemap.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include "automation/engine.hpp"
#include "common/text.hpp"
#include "common/time.hpp"

namespace automation {

namespace match_detail {

bool equals_ignoring_ascii_case(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != word[i]) return false;
  return true;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Digits with an optional point (at least one digit on either side), then an
// optional exponent with an optional sign.
bool decimal_syntax(std::string_view s) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - from;
  };
  std::size_t mantissa = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    return all_digits(s.substr(i));
  }
  return i == s.size();
}

// A fact or value as a number: an optional sign (a leading "+" too), then
// decimal digits with an optional point and exponent, or "inf", "infinity"
// or "nan" in any case. No white space anywhere.
std::optional<double> read_number(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  double v = 0;
  if (equals_ignoring_ascii_case(text, "inf") || equals_ignoring_ascii_case(text, "infinity")) {
    v = std::numeric_limits<double>::infinity();
  } else if (equals_ignoring_ascii_case(text, "nan")) {
    v = std::numeric_limits<double>::quiet_NaN();
  } else {
    if (!decimal_syntax(text)) return std::nullopt;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
    if (end != text.data() + text.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
      // Beyond the double range: the nearest value (infinity or zero), as
      // strtod gives it; the text was checked above, and the process keeps
      // the "C" locale.
      v = std::strtod(std::string(text).c_str(), nullptr);
    } else if (ec != std::errc{}) {
      return std::nullopt;
    }
  }
  return negative ? -v : v;
}

std::string lowered(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  UCaseMap* map = ucasemap_open("", U_FOLD_CASE_DEFAULT, &status);
  if (U_FAILURE(status)) return std::string(text);
  const auto length = static_cast<std::int32_t>(text.size());
  std::string out(text.size(), '\0');
  auto written =
      ucasemap_utf8ToLower(map, out.data(), static_cast<std::int32_t>(out.size()), text.data(), length, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    out.assign(static_cast<std::size_t>(written), '\0');
    written = ucasemap_utf8ToLower(map, out.data(), written, text.data(), length, &status);
  }
  ucasemap_close(map);
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<std::size_t>(written));
  return out;
}

bool in_list(std::string_view fact, std::string_view list) {
  for (;;) {
    const auto comma = list.find(',');
    if (common::trim_ws(list.substr(0, comma)) == fact) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace match_detail

bool condition_matches(const RuleCondition& condition, const Facts& facts) {
  using namespace match_detail;
  const auto found = facts.find(condition.field);
  const std::string_view fact = found == facts.end() ? std::string_view{} : std::string_view(found->second);
  const std::string_view value = condition.value;
  const std::string_view op = condition.op;
  if (op == "eq") return fact == value;
  if (op == "ne") return fact != value;
  if (op == "in") return in_list(fact, value);
  if (op == "contains") {
    const std::string v = lowered(value);
    return v.empty() || lowered(fact).find(v) != std::string::npos;
  }
  if (op == "gte" || op == "lte") {
    const auto f = read_number(fact);
    const auto v = read_number(value);
    if (!f || !v) return false;
    return op == "gte" ? *f >= *v : *f <= *v;
  }
  return false;
}

bool conditions_match(const RuleDefinition& definition, const Facts& facts) {
  for (const auto& c : definition.conditions)
    if (!condition_matches(c, facts)) return false;
  return true;
}

bool from_automation(const AutomationTrigger& trigger) {
  const auto source = trigger.facts.find("source");
  return source != trigger.facts.end() && source->second == "automation";
}

std::string due_time(std::string_view now, std::int64_t delay_minutes) {
  return common::ms_to_rfc3339(common::parse_time_ms(now) + static_cast<common::i128>(delay_minutes) * 60'000);
}

std::vector<RuleExecution> dry_run(const RuleDefinition& definition, const AutomationTrigger& trigger,
                                   std::string_view now) {
  std::vector<RuleExecution> out;
  if (from_automation(trigger) || definition.trigger != trigger.kind || !conditions_match(definition, trigger.facts))
    return out;
  for (std::size_t i = 0; i < definition.actions.size(); ++i) {
    const RuleAction& a = definition.actions[i];
    RuleExecution e;
    e.trigger_key = trigger.key;
    e.trigger = trigger.kind;
    e.operation_id = trigger.operation_id;
    e.at = std::string(now);
    e.action_index = static_cast<std::int64_t>(i);
    e.action_kind = a.kind;
    e.label = action_label(a, trigger);
    e.source = std::string(outcome::dry_run);
    const bool approval = a.kind == "requestApproval" || a.requires_approval;
    if (approval) {
      e.outcome = std::string(outcome::awaiting_approval);
    } else if (a.delay_minutes <= 0) {
      e.outcome = std::string(outcome::dry_run);
    } else {
      e.outcome = std::string(outcome::scheduled);
      e.due_at = due_time(now, a.delay_minutes);
    }
    out.push_back(std::move(e));
    if (approval) break;
  }
  return out;
}

}  // namespace automation
