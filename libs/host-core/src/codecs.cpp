// The two value forms of the host configuration that the generic drivers do
// not have: an environment pair as a two-text array, and the media address as
// one of two exact texts.

#include <nlohmann/json.hpp>

#include "host_core/config.hpp"
#include "host_core/voice.hpp"
#include "wire/writer.hpp"

namespace wire::detail {

namespace {

// Names a JSON value for an error message. Booleans and strings show their content and other kinds
// only their kind, so 5 gives "number" and [1] gives "sequence". It is a template so that the
// sorted and the ordered JSON types share one wording.
template <class Json>
std::string describe(const Json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return v.template get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::string: return "string \"" + v.template get<std::string>() + "\"";
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "number";
  }
}

// Replaces the context's error and returns false, so that a reader can fail with a single return
// statement.
bool value_fail(ValueCtx& cx, std::string message) {
  cx.error = Error{ErrorKind::data, std::move(message), 0, 0, {}};
  return false;
}

constexpr std::string_view pair_expected = "a tuple of size 2";

// --- environment pair ---------------------------------------------------------

template <class Json>
bool pair_from(void* out, Json& v, ValueCtx& cx) {
  auto& p = *static_cast<host_core::EnvPair*>(out);
  if (!v.is_array()) return value_fail(cx, "invalid type: " + describe(v) + ", expected " + std::string(pair_expected));
  if (v.size() != 2)
    return value_fail(cx, "invalid length " + std::to_string(v.size()) + ", expected " + std::string(pair_expected));
  // Both elements are checked before either is assigned, so a failure leaves the pair as it was.
  // For example, ["A", 5] stops here with "invalid type: number, expected a string".
  for (std::size_t i = 0; i < 2; ++i) {
    if (!v[i].is_string()) return value_fail(cx, "invalid type: " + describe(v[i]) + ", expected a string");
  }
  p.name = v[0].template get<std::string>();
  p.value = v[1].template get<std::string>();
  return true;
}
bool pair_value(void* out, nlohmann::json& v, ValueCtx& cx) { return pair_from(out, v, cx); }
bool pair_buffered(void* out, nlohmann::ordered_json& v, ValueCtx& cx) { return pair_from(out, v, cx); }

// Reads the pair straight from text, without building a JSON tree. Each part is parsed directly
// into the pair, so a failure at the second element can leave the name already changed, unlike in
// pair_from.
bool pair_text(void* out, TextReader& r) {
  auto& p = *static_cast<host_core::EnvPair*>(out);
  const int c = r.peek();
  if (c < 0) return r.eof_value();
  if (c != '[') return r.invalid_type(pair_expected);
  if (!r.enter()) return false;
  r.bump();
  bool first = true;
  std::string* parts[2] = {&p.name, &p.value};
  for (std::size_t i = 0; i < 2; ++i) {
    const int k = r.next_element(first);
    if (k < 0) return false;
    if (k == 0) {
      // Here i equals the number of elements already read, so ["A"] reports "invalid length 1" and
      // [] reports 0.
      r.data_unplaced("invalid length " + std::to_string(i) + ", expected " + std::string(pair_expected));
      r.settle_array();
      return false;
    }
    const int s = r.peek();
    if (s < 0) return r.eof_value();
    if (s != '"') return r.invalid_type("a string");
    r.bump();
    if (!r.parse_string(*parts[i])) return false;
  }
  // A third request must find the end of the array. Reading stops at the first extra element, so
  // the reported length is 3 however many follow.
  const int k = r.next_element(first);
  if (k < 0) return false;
  if (k != 0) {
    r.data_unplaced("invalid length 3, expected " + std::string(pair_expected));
    r.settle_array();
    return false;
  }
  r.bump();
  r.leave();
  return true;
}

void pair_write_text(const void* in, std::string& out) {
  const auto& p = *static_cast<const host_core::EnvPair*>(in);
  out += '[';
  append_string(out, p.name);
  out += ',';
  append_string(out, p.value);
  out += ']';
}

void pair_write_value(const void* in, nlohmann::json& out) {
  const auto& p = *static_cast<const host_core::EnvPair*>(in);
  out = nlohmann::json::array({p.name, p.value});
}

// --- media address --------------------------------------------------------------

constexpr std::string_view media_names[] = {"local", "public"};

// The position in media_names is the enum's value, so "public" gives 1 and the table must keep the
// enum's order. The match is exact, so "Public" is refused, and out is written only on a match.
bool media_from_name(void* out, std::string_view name) {
  for (std::size_t i = 0; i < 2; ++i) {
    if (name == media_names[i]) {
      *static_cast<host_voice::MediaAddress*>(out) = static_cast<host_voice::MediaAddress>(i);
      return true;
    }
  }
  return false;
}

// Both names are spelled out again here, so this text has to change together with media_names.
std::string unknown_media(std::string_view name) {
  return "unknown variant `" + std::string(name) + "`, expected `local` or `public`";
}

template <class Json>
bool media_from(void* out, Json& v, ValueCtx& cx) {
  if (!v.is_string()) return value_fail(cx, "invalid type: " + describe(v) + ", expected a string");
  const auto& name = v.template get_ref<const std::string&>();
  if (!media_from_name(out, name)) return value_fail(cx, unknown_media(name));
  return true;
}
bool media_value(void* out, nlohmann::json& v, ValueCtx& cx) { return media_from(out, v, cx); }
bool media_buffered(void* out, nlohmann::ordered_json& v, ValueCtx& cx) { return media_from(out, v, cx); }

bool media_text(void* out, TextReader& r) {
  const int c = r.peek();
  if (c < 0) return r.eof_value();
  if (c != '"') return r.invalid_type("a string");
  r.bump();
  std::string name;
  if (!r.parse_string(name)) return false;
  if (!media_from_name(out, name)) return r.data_here(unknown_media(name));
  return true;
}

// The value indexes the table directly, so it has to be 0 or 1.
void media_write_text(const void* in, std::string& out) {
  append_string(out, media_names[static_cast<std::size_t>(*static_cast<const host_voice::MediaAddress*>(in))]);
}
void media_write_value(const void* in, nlohmann::json& out) {
  out = std::string(media_names[static_cast<std::size_t>(*static_cast<const host_voice::MediaAddress*>(in))]);
}

}  // namespace

// The entries are positional: read from a sorted tree, from an ordered tree and from text, then
// write to text and to a tree.
const CodecOps env_pair_codec{&pair_value, &pair_buffered, &pair_text, &pair_write_text, &pair_write_value};
const CodecOps media_address_codec{&media_value, &media_buffered, &media_text, &media_write_text, &media_write_value};

}  // namespace wire::detail
