#pragma once
// A label that clients translate: a dotted key and its named arguments.

#include <map>
#include <string>
#include <utility>

namespace common {

struct TrelmLabel {
  std::string key;                          // e.g. "catalog.warn.aliasBound"
  std::map<std::string, std::string> args;  // named arguments of the label text

  // A label with `key` and no arguments.
  static TrelmLabel make(std::string key) { return TrelmLabel{std::move(key), {}}; }

  friend bool operator==(const TrelmLabel&, const TrelmLabel&) = default;
};

}  // namespace common
