#pragma once
// Maps of text to text as wire fields (a JSON object whose members are all
// strings), and the JSON form of the shared translatable label: {"key",
// "args"}, "args" such a map that may be left out (no arguments).

#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "common/label.hpp"
#include "wire/schema.hpp"

namespace wire {

namespace detail {
extern const CodecOps text_map_codec;
}  // namespace detail

template <>
struct CodecFor<std::map<std::string, std::string>> {
  static constexpr const detail::CodecOps* ops = &detail::text_map_codec;
};

}  // namespace wire

template <>
struct wire::Schema<common::TrelmLabel> {
  using R = common::TrelmLabel;
  static constexpr std::string_view name = "TrelmLabel";
  // "args" may be left out: a label without arguments.
  static constexpr auto fields = std::tuple{wire::field("key", &R::key),
                                            wire::field("args", &R::args, wire::defaulted)};
};

template <>
struct wire::Schema<common::TrelmSource> {
  using R = common::TrelmSource;
  static constexpr std::string_view name = "TrelmSource";
  static constexpr auto fields = std::tuple{wire::field("domain", &R::domain), wire::field("at", &R::at),
                                            wire::field("seq", &R::seq, wire::defaulted),
                                            wire::field("state", &R::state)};
};
