// Codecs of the plain value types: text, booleans, the integer kinds, floats,
// any JSON value and maps of text to text, on the three reading paths and the
// two writers.

#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "value_support.hpp"
#include "wire/label.hpp"
#include "wire/writer.hpp"

namespace wire::detail {

// Turns plain C++ values to and from JSON through tables of function pointers, one table for each
// kind of value. The functions take the field as an untyped pointer, so a table must be paired
// with a field of exactly the type it casts to. Readers start from a parsed value, a buffered
// value or the text reader, check the kind first, and report a mismatch as an error with a false
// return. Writers either append JSON text or fill a parsed value. Strings and nested values are
// moved out of the source while reading, so a source value can be read only once.
bool is_null(const nlohmann::json& v) { return v.is_null(); }
bool is_null(const nlohmann::ordered_json& v) { return v.is_null(); }
void set_null(nlohmann::json& v) { v = nullptr; }

// Returns 1 when a null was taken, 0 when something else follows, and -1 when a failure was
// recorded. On 0 only white space has been skipped, so the caller can still read the value from
// its first byte.
int take_text_null(TextReader& r) {
  const int c = r.peek();
  if (c < 0) {
    r.eof_value();
    return -1;
  }
  // No other JSON value starts with 'n', so from here on the text is either null or an error.
  if (c != 'n') return 0;
  r.bump();
  return r.parse_ident("ull") ? 1 : -1;
}

namespace {

using value_t = nlohmann::json::value_t;

// The end-of-text result -1 is no number start either. A leading '+' or '.' is refused here and so
// ends up as a wrong kind of value, not as a malformed number.
bool starts_number(int c) { return c == '-' || (c >= '0' && c <= '9'); }

// --- text ------------------------------------------------------------------

template <class Json>
bool string_from(void* out, Json& v, ValueCtx& cx) {
  // The check must come first, because get_ref throws on a value of another kind. The string is
  // then moved, which leaves the source value without its text.
  if (!v.is_string()) return type_error(cx, v, "a string");
  *static_cast<std::string*>(out) = std::move(v.template get_ref<std::string&>());
  return true;
}

bool string_text(void* out, TextReader& r) {
  const int c = r.peek();
  if (c < 0) return r.eof_value();
  if (c != '"') return r.invalid_type("a string");
  // parse_string expects the cursor just after the opening quote.
  r.bump();
  return r.parse_string(*static_cast<std::string*>(out));
}

void string_write_text(const void* in, std::string& out) { append_string(out, *static_cast<const std::string*>(in)); }
void string_write_value(const void* in, nlohmann::json& out) { out = *static_cast<const std::string*>(in); }

// --- booleans ----------------------------------------------------------------

template <class Json>
bool bool_from(void* out, Json& v, ValueCtx& cx) {
  if (!v.is_boolean()) return type_error(cx, v, "a boolean");
  *static_cast<bool*>(out) = v.template get<bool>();
  return true;
}

bool bool_text(void* out, TextReader& r) {
  const int c = r.peek();
  if (c < 0) return r.eof_value();
  if (c == 't' || c == 'f') {
    r.bump();
    // The first byte, kept in c, picks both the rest of the word and the result. The target is
    // written only once the whole word has matched, so "tru" leaves it untouched.
    if (!r.parse_ident(c == 't' ? "rue" : "alse")) return false;
    *static_cast<bool*>(out) = c == 't';
    return true;
  }
  return r.invalid_type("a boolean");
}

void bool_write_text(const void* in, std::string& out) { append_bool(out, *static_cast<const bool*>(in)); }
void bool_write_value(const void* in, nlohmann::json& out) { out = *static_cast<const bool*>(in); }

// --- integers ------------------------------------------------------------------
// Unsigned kinds take integers from 0 to their maximum; a negative or larger
// integer is an invalid value, a float or anything else an invalid type.

template <class U, std::uint64_t Max>
struct Unsigned {
  // The name of the kind as it appears in error messages, chosen at compile time from the maximum.
  static constexpr std::string_view word() {
    if constexpr (Max == 0xFF) return "u8";
    if constexpr (Max == 0xFFFF) return "u16";
    if constexpr (Max == 0xFFFFFFFF) return "u32";
    return "u64";
  }

  template <class Json>
  static bool from(void* out, Json& v, ValueCtx& cx, std::string_view w) {
    // The library keeps non-negative parsed integers as unsigned and negative ones as signed, so
    // both kinds need a branch. A number stored as a float matches neither, so 1.0 is an invalid
    // type even though it is whole.
    if (v.type() == value_t::number_unsigned) {
      const auto n = v.template get<std::uint64_t>();
      // For u8, 255 passes and 256 is an invalid value. For u64 the test can never be true.
      if (n > Max) return fail(cx, msg::invalid_value(msg::found_integer(n), w));
      *static_cast<U*>(out) = static_cast<U>(n);
      return true;
    }
    if (v.type() == value_t::number_integer) {
      // A value built in memory may hold a non-negative signed integer.
      const auto n = v.template get<std::int64_t>();
      // The sign is tested before the cast: -1 cast to 64 unsigned bits is 18446744073709551615,
      // which would pass as a u64.
      if (n < 0 || static_cast<std::uint64_t>(n) > Max) return fail(cx, msg::invalid_value(msg::found_integer(n), w));
      *static_cast<U*>(out) = static_cast<U>(n);
      return true;
    }
    return type_error(cx, v, w);
  }
  // The word is a parameter so that usize can share this code and differ only in its messages.
  // Reading a u8, 300 and -5 are invalid values while 2.5 is an invalid type. An integer too large
  // for 64 bits arrives as a double and is therefore also an invalid type.
  static bool text(void* out, TextReader& r, std::string_view w) {
    const int c = r.peek();
    if (c < 0) return r.eof_value();
    if (!starts_number(c)) return r.invalid_type(w);
    Number n;
    if (!r.parse_number(n)) return false;
    switch (n.kind) {
      case Number::Kind::u64:
        // The number has already been taken, so the error is positioned just after its last digit.
        if (n.u > Max) return r.data_here(msg::invalid_value(msg::found_integer(n.u), w));
        *static_cast<U*>(out) = static_cast<U>(n.u);
        return true;
      // This kind holds only negative integers, as -0 is read as a double, so it is refused
      // without a range check.
      case Number::Kind::i64: return r.data_here(msg::invalid_value(msg::found_integer(n.i), w));
      case Number::Kind::f64: break;
    }
    return r.data_here(msg::invalid_type(msg::found_float(n.f), w));
  }
  // These wrappers fix the word and the JSON type, giving plain functions whose addresses fit the
  // codec tables.
  static bool value(void* out, nlohmann::json& v, ValueCtx& cx) { return from(out, v, cx, word()); }
  static bool buffered(void* out, nlohmann::ordered_json& v, ValueCtx& cx) { return from(out, v, cx, word()); }
  static bool read_text(void* out, TextReader& r) { return text(out, r, word()); }
  static void write_text(const void* in, std::string& out) { append_u64(out, *static_cast<const U*>(in)); }
  static void write_value(const void* in, nlohmann::json& out) {
    // Widening first makes every unsigned kind land in the value as the same 64-bit unsigned
    // number.
    out = static_cast<std::uint64_t>(*static_cast<const U*>(in));
  }
};

using U8 = Unsigned<std::uint8_t, 0xFF>;
using U16 = Unsigned<std::uint16_t, 0xFFFF>;
using U32 = Unsigned<std::uint32_t, 0xFFFFFFFF>;
using U64 = Unsigned<std::uint64_t, std::numeric_limits<std::uint64_t>::max()>;

// usize is stored and checked as a 64-bit unsigned integer; only the name in its errors differs
// from u64.
bool usize_value(void* out, nlohmann::json& v, ValueCtx& cx) { return U64::from(out, v, cx, "usize"); }
bool usize_buffered(void* out, nlohmann::ordered_json& v, ValueCtx& cx) { return U64::from(out, v, cx, "usize"); }
bool usize_text(void* out, TextReader& r) { return U64::text(out, r, "usize"); }

// Signed kinds take every integer of their range; a larger or smaller integer
// is an invalid value.
template <class S>
struct Signed {
  static constexpr std::string_view word() { return sizeof(S) == 8 ? "i64" : "i32"; }
  static constexpr auto lo = std::numeric_limits<S>::min();
  static constexpr auto hi = std::numeric_limits<S>::max();

  template <class Json>
  static bool from(void* out, Json& v, ValueCtx& cx) {
    if (v.type() == value_t::number_unsigned) {
      const auto n = v.template get<std::uint64_t>();
      // The maximum is not negative, so casting it is exact and the comparison stays unsigned. For
      // i32, 2147483647 passes and 2147483648 does not.
      if (n > static_cast<std::uint64_t>(hi)) return fail(cx, msg::invalid_value(msg::found_integer(n), word()));
      *static_cast<S*>(out) = static_cast<S>(n);
      return true;
    }
    if (v.type() == value_t::number_integer) {
      const auto n = v.template get<std::int64_t>();
      // Both bounds matter here, since a value built in memory may hold a positive number as
      // signed. For i64 neither test can be true.
      if (n < lo || n > hi) return fail(cx, msg::invalid_value(msg::found_integer(n), word()));
      *static_cast<S*>(out) = static_cast<S>(n);
      return true;
    }
    return type_error(cx, v, word());
  }
  static bool value(void* out, nlohmann::json& v, ValueCtx& cx) { return from(out, v, cx); }
  static bool buffered(void* out, nlohmann::ordered_json& v, ValueCtx& cx) { return from(out, v, cx); }
  static bool read_text(void* out, TextReader& r) {
    const int c = r.peek();
    if (c < 0) return r.eof_value();
    if (!starts_number(c)) return r.invalid_type(word());
    Number n;
    if (!r.parse_number(n)) return false;
    switch (n.kind) {
      case Number::Kind::u64:
        if (n.u > static_cast<std::uint64_t>(hi)) return r.data_here(msg::invalid_value(msg::found_integer(n.u), word()));
        *static_cast<S*>(out) = static_cast<S>(n.u);
        return true;
      case Number::Kind::i64:
        // Only the lower bound is tested because this kind is always negative. For i32,
        // -2147483648 passes and -2147483649 is an invalid value.
        if (n.i < lo) return r.data_here(msg::invalid_value(msg::found_integer(n.i), word()));
        *static_cast<S*>(out) = static_cast<S>(n.i);
        return true;
      case Number::Kind::f64: break;
    }
    return r.data_here(msg::invalid_type(msg::found_float(n.f), word()));
  }
  static void write_text(const void* in, std::string& out) { append_i64(out, *static_cast<const S*>(in)); }
  static void write_value(const void* in, nlohmann::json& out) {
    out = static_cast<std::int64_t>(*static_cast<const S*>(in));
  }
};

using I32 = Signed<std::int32_t>;
using I64 = Signed<std::int64_t>;

// --- floats ------------------------------------------------------------------

template <class Json>
bool f64_from(void* out, Json& v, ValueCtx& cx) {
  // Integers are accepted as well as floats. Beyond 2^53 the conversion may round:
  // 9007199254740993 becomes 9007199254740992.
  if (!v.is_number()) return type_error(cx, v, "f64");
  *static_cast<double*>(out) = v.template get<double>();
  return true;
}

bool f64_text(void* out, TextReader& r) {
  const int c = r.peek();
  if (c < 0) return r.eof_value();
  if (!starts_number(c)) return r.invalid_type("f64");
  Number n;
  if (!r.parse_number(n)) return false;
  auto& d = *static_cast<double*>(out);
  // All three kinds are accepted, so 5 reads as 5.0, and an integer too large for 64 bits already
  // comes as a double.
  switch (n.kind) {
    case Number::Kind::u64: d = static_cast<double>(n.u); break;
    case Number::Kind::i64: d = static_cast<double>(n.i); break;
    case Number::Kind::f64: d = n.f; break;
  }
  return true;
}

void f64_write_text(const void* in, std::string& out) { append_f64(out, *static_cast<const double*>(in)); }
void f64_write_value(const void* in, nlohmann::json& out) {
  const double d = *static_cast<const double*>(in);
  // JSON has no infinity or NaN, so these become null, the same as in the text writer.
  if (std::isfinite(d)) {
    out = d;
  } else {
    out = nullptr;
  }
}

// --- any JSON value ----------------------------------------------------------

nlohmann::json to_parsed(nlohmann::ordered_json&& v) {
  using T = nlohmann::json::value_t;
  // Rebuilds a buffered value as a parsed one, calling itself for each member and element. Strings
  // are moved, so the source is used up.
  switch (v.type()) {
    case T::object: {
      nlohmann::json out = nlohmann::json::object();
      // Working on the underlying map allows overwriting: {"a":1,"b":2,"a":3} gives a = 3 and b =
      // 2.
      auto& obj = out.get_ref<nlohmann::json::object_t&>();
      // In text order, so a repeated key keeps its last value.
      for (auto& kv : v.get_ref<nlohmann::ordered_json::object_t&>())
        obj.insert_or_assign(kv.first, to_parsed(std::move(kv.second)));
      return out;
    }
    case T::array: {
      nlohmann::json out = nlohmann::json::array();
      auto& arr = out.get_ref<nlohmann::json::array_t&>();
      auto& src = v.get_ref<nlohmann::ordered_json::array_t&>();
      arr.reserve(src.size());
      for (auto& e : src) arr.push_back(to_parsed(std::move(e)));
      return out;
    }
    case T::string: return std::move(v.get_ref<std::string&>());
    case T::boolean: return v.get<bool>();
    case T::number_unsigned: return v.get<std::uint64_t>();
    case T::number_integer: return v.get<std::int64_t>();
    case T::number_float: return v.get<double>();
    // Null comes here, as does any kind that JSON text cannot express.
    default: return nullptr;
  }
}

// Any kind of value is accepted, so this cannot report an error and has no use for the context.
bool json_value(void* out, nlohmann::json& v, ValueCtx&) {
  *static_cast<nlohmann::json*>(out) = std::move(v);
  return true;
}
bool json_buffered(void* out, nlohmann::ordered_json& v, ValueCtx&) {
  *static_cast<nlohmann::json*>(out) = to_parsed(std::move(v));
  return true;
}
bool json_text(void* out, TextReader& r) { return r.parse_value(*static_cast<nlohmann::json*>(out)); }
void json_write_text(const void* in, std::string& out) { append_value(out, *static_cast<const nlohmann::json*>(in)); }
void json_write_value(const void* in, nlohmann::json& out) { out = *static_cast<const nlohmann::json*>(in); }

// --- a map of text to text --------------------------------------------------
// An object whose members are all strings; the value writer keeps byte order,
// the text writer the map's own (also byte) order.

using TextMap = std::map<std::string, std::string>;

template <class Json>
bool text_map_from(void* out, Json& v, ValueCtx& cx) {
  if (!v.is_object()) return type_error(cx, v, "a map");
  auto& m = *static_cast<TextMap*>(out);
  // Old entries are dropped before the members are checked. If a later member is not a string, the
  // map keeps the members stored before it, so its content counts only when the result is true.
  m.clear();
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!it->is_string()) return type_error(cx, *it, "a string");
    // A repeated key (buffered path) keeps its last value, like the parsed path.
    m.insert_or_assign(it.key(), std::move(it->template get_ref<std::string&>()));
  }
  return true;
}

// Reads members up to the closing brace, which it leaves for the caller. The key "a" given twice
// ends with its second value.
bool text_map_members(TextMap& m, TextReader& r) {
  bool first = true;
  for (;;) {
    // The path step is pushed before the key is known, so an error in the key itself already has a
    // step. set_key then names it, and it is popped after the value or at the end of the object. A
    // failure returns with the step still in place.
    r.push_unknown();
    const int k = r.next_key(first);
    if (k < 0) return false;
    if (k == 0) {
      r.pop_step();
      return true;
    }
    // next_key stops at the opening quote, which has to be taken before parse_string.
    r.bump();
    std::string key;
    if (!r.parse_string(key)) return false;
    r.set_key(key);
    std::string value;
    // The colon is read first, and the value is attempted only if it was there. Using string_text
    // gives map values the same errors as any other string.
    if (!r.colon() || !string_text(&value, r)) return false;
    r.pop_step();
    m.insert_or_assign(std::move(key), std::move(value));
  }
}

bool text_map_text(void* out, TextReader& r) {
  const int c = r.peek();
  if (c < 0) return r.eof_value();
  if (c != '{') return r.invalid_type("a map");
  // enter needs the bracket still untaken, so it comes before bump. It fails when the nesting
  // budget is used up.
  if (!r.enter()) return false;
  r.bump();
  auto& m = *static_cast<TextMap*>(out);
  m.clear();
  // After a failed member, settle_object takes a closing brace if one is next and gives an
  // unplaced error its position. The nesting level is not handed back, as reading stops at the
  // first failure.
  if (!text_map_members(m, r)) {
    r.settle_object();
    return false;
  }
  // The closing brace is still untaken at this point. Taking it and then calling leave balances
  // the earlier enter, so sibling values get the full budget.
  r.close_object();
  r.leave();
  return true;
}

void text_map_write_text(const void* in, std::string& out) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : *static_cast<const TextMap*>(in)) {
    // The comma goes before each member but the first, so an empty map gives {}.
    if (!first) out += ',';
    first = false;
    append_string(out, key);
    out += ':';
    append_string(out, value);
  }
  out += '}';
}

void text_map_write_value(const void* in, nlohmann::json& out) {
  // Starting from an object makes an empty map come out as {} and not as null.
  out = nlohmann::json::object();
  for (const auto& [key, value] : *static_cast<const TextMap*>(in)) out[key] = value;
}

}  // namespace

// Every plain value is written alike by both writers: its text is its value's.
const CodecOps string_codec{&string_from<nlohmann::json>,
                            &string_from<nlohmann::ordered_json>,
                            &string_text,
                            &string_write_text,
                            &string_write_value,
                            nullptr,
                            false,
                            &string_write_text};
// The entries go by position: readers from a parsed value, a buffered value and text, then the
// text writer and the value writer. The last entry repeats the text writer.
const CodecOps bool_codec{&bool_from<nlohmann::json>, &bool_from<nlohmann::ordered_json>, &bool_text, &bool_write_text,
                          &bool_write_value, nullptr, false, &bool_write_text};
const CodecOps u8_codec{&U8::value, &U8::buffered, &U8::read_text, &U8::write_text, &U8::write_value, nullptr, false,
                        &U8::write_text};
const CodecOps u16_codec{&U16::value, &U16::buffered, &U16::read_text, &U16::write_text, &U16::write_value,
                         nullptr, false, &U16::write_text};
const CodecOps u32_codec{&U32::value, &U32::buffered, &U32::read_text, &U32::write_text, &U32::write_value,
                         nullptr, false, &U32::write_text};
const CodecOps u64_codec{&U64::value, &U64::buffered, &U64::read_text, &U64::write_text, &U64::write_value,
                         nullptr, false, &U64::write_text};
// Only the readers are its own, since the word usize appears in errors and never in output.
const CodecOps usize_codec{&usize_value, &usize_buffered, &usize_text, &U64::write_text, &U64::write_value,
                           nullptr, false, &U64::write_text};
const CodecOps i32_codec{&I32::value, &I32::buffered, &I32::read_text, &I32::write_text, &I32::write_value,
                         nullptr, false, &I32::write_text};
const CodecOps i64_codec{&I64::value, &I64::buffered, &I64::read_text, &I64::write_text, &I64::write_value,
                         nullptr, false, &I64::write_text};
const CodecOps f64_codec{&f64_from<nlohmann::json>, &f64_from<nlohmann::ordered_json>, &f64_text, &f64_write_text,
                         &f64_write_value, nullptr, false, &f64_write_text};
const CodecOps json_codec{&json_value, &json_buffered, &json_text, &json_write_text, &json_write_value,
                          nullptr, false, &json_write_text};
// A std::map: its keys come out in byte order either way.
const CodecOps text_map_codec{&text_map_from<nlohmann::json>,
                              &text_map_from<nlohmann::ordered_json>,
                              &text_map_text,
                              &text_map_write_text,
                              &text_map_write_value,
                              nullptr,
                              false,
                              &text_map_write_text};

}  // namespace wire::detail
