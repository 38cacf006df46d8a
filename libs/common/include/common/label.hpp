#pragma once
// A label that clients translate: a dotted key and its named arguments.

#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace common {

struct TrelmLabel {
  std::string key;                          // e.g. "catalog.warn.aliasBound"
  std::map<std::string, std::string> args;  // named arguments of the label text

  // A label with `key` and no arguments.
  static TrelmLabel make(std::string key) { return TrelmLabel{std::move(key), {}}; }

  // The label with argument `name` set to `value` (an earlier value replaced).
  TrelmLabel with_arg(std::string name, std::string value) const& {
    TrelmLabel copy = *this;
    copy.args.insert_or_assign(std::move(name), std::move(value));
    return copy;
  }
  TrelmLabel with_arg(std::string name, std::string value) && {
    args.insert_or_assign(std::move(name), std::move(value));
    return std::move(*this);
  }

  friend bool operator==(const TrelmLabel&, const TrelmLabel&) = default;
};

// One data domain a derived result was computed from: when it was read, its
// change sequence then (0 for a domain without one) and its state ("live",
// "derived" or "unavailable").
struct TrelmSource {
  std::string domain;
  std::string at;
  std::uint64_t seq = 0;
  std::string state;
  friend bool operator==(const TrelmSource&, const TrelmSource&) = default;
};

}  // namespace common
