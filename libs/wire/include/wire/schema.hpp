#pragma once
// Wire records as declarations. A record is a plain struct plus a
// specialisation of wire::Schema holding its name and a constexpr field table;
// an enumeration has a name table; a "type"-tagged change record is a
// std::variant of records with a tag table. The generic drivers (compiled once,
// in the wire library) read and write every one of them from those tables:
//
//   struct Cursor { std::string stream; std::uint64_t seq = 0; };
//   template <> struct wire::Schema<Cursor> {
//     static constexpr std::string_view name = "Cursor";
//     static constexpr auto fields = std::tuple{
//         wire::field("stream", &Cursor::stream),
//         wire::field("seq", &Cursor::seq)};
//   };
//
// Three reading paths share the tables:
//   read_value<T>(json&&)            a parsed value (members in byte order)
//   read_buffered<T>(ordered_json&&) a buffered value (text order, repeats kept)
//   read_text<T>(text)               straight from JSON text, with positions
//   read_object_text<R>(text)        the same, a record in its object form alone
// and two writers: write_text (declared order) and write_value (a sorted value),
// with write_value_text for the text of the latter without the value.
//
// This header needs only <nlohmann/json_fwd.hpp>; including it costs little.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "wire/error.hpp"
#include "wire/text_reader.hpp"

namespace wire {

// Specialised once per record, enumeration and tagged variant.
//  record:      name, fields (a std::tuple of wire::field), optional `strict`
//               (true: an unknown key fails the read)
//  enumeration: name, names (std::array of texts; the enumerator with value i
//               is names[i])
//  variant:     name, tags (one per alternative, in order), optional tag_key
//               (default "type"), optional `unplaced_payload` (true: from
//               text, a failure of the payload read after the tag carries no
//               position); every alternative is a record
template <class T>
struct Schema;

// A field that tells "not given" from "given as null" from a value.
template <class T>
struct Patch {
  enum class State : std::uint8_t { absent, null, value };
  State state = State::absent;
  T value{};

  static Patch absent() { return {}; }
  static Patch null() { return {State::null, T{}}; }
  static Patch of(T v) { return {State::value, std::move(v)}; }
  bool is_absent() const { return state == State::absent; }
  bool is_null() const { return state == State::null; }
  bool has_value() const { return state == State::value; }
  friend bool operator==(const Patch&, const Patch&) = default;
};

// --- presence ------------------------------------------------------------------
// What a field becomes when its key (object form) or its element (array form,
// a trailing run only) is not there:
//   required                 object: "missing field"; array: "invalid length"
//   optional                 none in both forms (member is std::optional)
//   optional_array_required  none in object form; "invalid length" in array form
//   patch                    absent in both forms (member is wire::Patch)
//   defaulted                the type's zero value in both forms
//   defaulted_to(v)          v in both forms
//   object_defaulted_to(v)   object: v; array: "invalid length" (a default
//                            that only the keyed form may leave out)
// JSON null is a value like any other: only optional and patch members (and
// nlohmann::json members) accept it.
struct Required {};
struct Optional {};
struct OptionalArrayRequired {};
struct PatchPresence {};
struct DefaultedZero {};
template <class V>
struct Defaulted {
  V value;
};

inline constexpr Required required{};
inline constexpr Optional optional{};
inline constexpr OptionalArrayRequired optional_array_required{};
inline constexpr PatchPresence patch{};
inline constexpr DefaultedZero defaulted{};
template <class V>
struct ObjectDefaulted {
  V value;
};
template <class V>
constexpr Defaulted<V> defaulted_to(V v) {
  return {v};
}
template <class V>
constexpr ObjectDefaulted<V> object_defaulted_to(V v) {
  return {v};
}

// --- field options -------------------------------------------------------------
// omit_absent: the writers leave the key out when the optional member is none
// (without it an absent optional is written as null; an absent patch is always
// left out).
struct OmitAbsent {};
inline constexpr OmitAbsent omit_absent{};
// as_usize: a std::uint64_t (or std::optional of one) named "usize" in messages.
struct AsUsize {};
inline constexpr AsUsize as_usize{};

template <class R, class T, class P, bool Omit, bool Usize>
struct Field {
  using record_type = R;
  using value_type = T;
  using presence_type = P;
  static constexpr bool omit = Omit;
  static constexpr bool usize = Usize;
  std::string_view key;
  T R::*member;
  P presence;
};

template <class R, class T, class P = Required, class... Opts>
constexpr auto field(std::string_view key, T R::*member, P presence = {}, Opts...) {
  static_assert((... && (std::is_same_v<Opts, OmitAbsent> || std::is_same_v<Opts, AsUsize>)),
                "field options are wire::omit_absent and wire::as_usize");
  return Field<R, T, P, (... || std::is_same_v<Opts, OmitAbsent>), (... || std::is_same_v<Opts, AsUsize>)>{
      key, member, presence};
}

// Options of the value paths.
struct ReadOptions {
  // Parsed path: describe a found null as "unit value" instead of "null" (the
  // chat records).
  bool null_as_unit_value = false;
  // Buffered path: an enumeration's unit must be null, as in a parsed value
  // (RPC params read from their text), where stored records also take an
  // empty map.
  bool null_unit_only = false;
};

// =============================================================================
// Machinery. Nothing below is meant to be named outside the wire library and
// its tests; the API functions at the end are the interface.
// =============================================================================
namespace detail {

struct ValueCtx {
  Error& error;
  bool unit_word = false;
  bool null_unit_only = false;
};

// One table of entry points per value type, shared by every field of that type.
struct CodecOps {
  bool (*read_value)(void* out, nlohmann::json& v, ValueCtx& cx);
  bool (*read_buffered)(void* out, nlohmann::ordered_json& v, ValueCtx& cx);
  bool (*read_text)(void* out, TextReader& r);
  void (*write_text)(const void* in, std::string& out);
  void (*write_value)(const void* in, nlohmann::json& out);
  bool (*absent)(const void* in) = nullptr;  // optional/patch: holds nothing
  bool patch = false;                        // absent is never written
  // The text of write_value's value, written straight (keys in byte order);
  // none: written through the value.
  void (*write_value_text)(const void* in, std::string& out) = nullptr;
};

struct FieldInfo {
  std::string_view key;
  const CodecOps* codec;
  void* (*access)(void* record);
  void (*set_default)(void* record);  // nullptr when the field is required
  bool object_default;                // an absent key takes the default
  bool array_default;                 // a missing trailing element takes it
  bool omit_absent;
};

inline constexpr std::size_t max_fields = 256;

struct RecordInfo {
  std::string_view name;
  const FieldInfo* fields;
  const std::string_view* keys;
  std::size_t count;
  bool strict;
  const std::uint16_t* by_key;  // field indices in ascending byte order of their keys
};

struct EnumInfo {
  std::string_view name;
  const std::string_view* names;
  std::size_t count;
  void (*store)(void* out, std::size_t index);
  std::size_t (*load)(const void* in);
};

struct ListOps {
  const CodecOps* element;
  void* (*emplace_back)(void* list);
  void (*reserve)(void* list, std::size_t n);
  std::size_t (*size)(const void* list);
  const void* (*at)(const void* list, std::size_t i);
};

struct VariantInfo {
  std::string_view name;
  std::string_view tag_key;
  const std::string_view* tags;
  std::size_t count;
  bool unplaced_payload;
  const RecordInfo* const* alternatives;
  void* (*emplace)(void* variant, std::size_t index);
  std::size_t (*index)(const void* variant);
  const void* (*get)(const void* variant);
};

// Implemented in the library.
extern const CodecOps string_codec, bool_codec, u8_codec, u16_codec, u32_codec, u64_codec, usize_codec, i32_codec,
    i64_codec, f64_codec, json_codec;

bool is_null(const nlohmann::json& v);
bool is_null(const nlohmann::ordered_json& v);
void set_null(nlohmann::json& v);
// Text: 1 when a null was taken, 0 when another value follows, -1 on failure.
int take_text_null(TextReader& r);

bool read_record_value(const RecordInfo& ri, void* out, nlohmann::json& v, ValueCtx& cx);
bool read_record_buffered(const RecordInfo& ri, void* out, nlohmann::ordered_json& v, ValueCtx& cx);
bool read_record_text(const RecordInfo& ri, void* out, TextReader& r);
// The object form alone: an array is a value of another type.
bool read_record_object_text(const RecordInfo& ri, void* out, TextReader& r);
void write_record_text(const RecordInfo& ri, const void* in, std::string& out);
void write_record_value(const RecordInfo& ri, const void* in, nlohmann::json& out);
void write_record_value_text(const RecordInfo& ri, const void* in, std::string& out);
// A member whose value text the caller writes where it stands.
struct HeldMember {
  std::string_view key;
  void (*write)(void* context, std::string& out);
  void* context;
};
void write_record_value_text_holding(const RecordInfo& ri, const void* in, std::string& out, const HeldMember& held);

bool read_list_value(const ListOps& lo, void* out, nlohmann::json& v, ValueCtx& cx);
bool read_list_buffered(const ListOps& lo, void* out, nlohmann::ordered_json& v, ValueCtx& cx);
bool read_list_text(const ListOps& lo, void* out, TextReader& r);
void write_list_text(const ListOps& lo, const void* in, std::string& out);
void write_list_value(const ListOps& lo, const void* in, nlohmann::json& out);
void write_list_value_text(const ListOps& lo, const void* in, std::string& out);

bool read_enum_value(const EnumInfo& ei, void* out, nlohmann::json& v, ValueCtx& cx);
bool read_enum_buffered(const EnumInfo& ei, void* out, nlohmann::ordered_json& v, ValueCtx& cx);
bool read_enum_text(const EnumInfo& ei, void* out, TextReader& r);
void write_enum_text(const EnumInfo& ei, const void* in, std::string& out);
void write_enum_value(const EnumInfo& ei, const void* in, nlohmann::json& out);

bool read_variant_value(const VariantInfo& vi, void* out, nlohmann::json& v, ValueCtx& cx);
bool read_variant_buffered(const VariantInfo& vi, void* out, nlohmann::ordered_json& v, ValueCtx& cx);
bool read_variant_text(const VariantInfo& vi, void* out, TextReader& r);
void write_variant_text(const VariantInfo& vi, const void* in, std::string& out);
void write_variant_value(const VariantInfo& vi, const void* in, nlohmann::json& out);
void write_variant_value_text(const VariantInfo& vi, const void* in, std::string& out);

// What write_value_text writes for a value of codec c, through a value where
// c writes no such text itself.
void write_as_value_text(const CodecOps& c, const void* in, std::string& out);

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;
template <class T>
inline constexpr bool is_object_defaulted = false;
template <class V>
inline constexpr bool is_object_defaulted<ObjectDefaulted<V>> = true;
template <class T>
inline constexpr bool is_patch = false;
template <class T>
inline constexpr bool is_patch<Patch<T>> = true;

template <class T>
concept record = requires { Schema<T>::fields; Schema<T>::name; };
template <class T>
concept enumeration = std::is_enum_v<T> && requires { Schema<T>::names; Schema<T>::name; };
template <class T>
concept tagged_variant = requires { Schema<T>::tags; Schema<T>::name; };

}  // namespace detail

// CodecFor<T>::ops: the entry points for values of type T. A type without a
// specialisation cannot be a field.
template <class T>
struct CodecFor;

template <> struct CodecFor<std::string> { static constexpr const detail::CodecOps* ops = &detail::string_codec; };
template <> struct CodecFor<bool> { static constexpr const detail::CodecOps* ops = &detail::bool_codec; };
template <> struct CodecFor<std::uint8_t> { static constexpr const detail::CodecOps* ops = &detail::u8_codec; };
template <> struct CodecFor<std::uint16_t> { static constexpr const detail::CodecOps* ops = &detail::u16_codec; };
template <> struct CodecFor<std::uint32_t> { static constexpr const detail::CodecOps* ops = &detail::u32_codec; };
template <> struct CodecFor<std::uint64_t> { static constexpr const detail::CodecOps* ops = &detail::u64_codec; };
template <> struct CodecFor<std::int32_t> { static constexpr const detail::CodecOps* ops = &detail::i32_codec; };
template <> struct CodecFor<std::int64_t> { static constexpr const detail::CodecOps* ops = &detail::i64_codec; };
template <> struct CodecFor<double> { static constexpr const detail::CodecOps* ops = &detail::f64_codec; };
template <> struct CodecFor<nlohmann::json> { static constexpr const detail::CodecOps* ops = &detail::json_codec; };

namespace detail {

template <class T, const CodecOps* E>
struct OptionalCodec {
  using O = std::optional<T>;
  static bool read_value(void* out, nlohmann::json& v, ValueCtx& cx) {
    auto& o = *static_cast<O*>(out);
    if (is_null(v)) {
      o.reset();
      return true;
    }
    return E->read_value(&o.emplace(), v, cx);
  }
  static bool read_buffered(void* out, nlohmann::ordered_json& v, ValueCtx& cx) {
    auto& o = *static_cast<O*>(out);
    if (is_null(v)) {
      o.reset();
      return true;
    }
    return E->read_buffered(&o.emplace(), v, cx);
  }
  static bool read_text(void* out, TextReader& r) {
    auto& o = *static_cast<O*>(out);
    const int k = take_text_null(r);
    if (k < 0) return false;
    if (k == 1) {
      o.reset();
      return true;
    }
    return E->read_text(&o.emplace(), r);
  }
  static void write_text(const void* in, std::string& out) {
    const auto& o = *static_cast<const O*>(in);
    if (o) {
      E->write_text(&*o, out);
    } else {
      out += "null";
    }
  }
  static void write_value(const void* in, nlohmann::json& out) {
    const auto& o = *static_cast<const O*>(in);
    if (o) {
      E->write_value(&*o, out);
    } else {
      set_null(out);
    }
  }
  static void write_value_text(const void* in, std::string& out) {
    const auto& o = *static_cast<const O*>(in);
    if (o) {
      write_as_value_text(*E, &*o, out);
    } else {
      out += "null";
    }
  }
  static bool absent(const void* in) { return !static_cast<const O*>(in)->has_value(); }
  static constexpr CodecOps table{&read_value, &read_buffered, &read_text,       &write_text,
                                  &write_value, &absent,       false,           &write_value_text};
};

template <class T, const CodecOps* E>
struct PatchCodec {
  using P = Patch<T>;
  template <class Json, class Read>
  static bool read(void* out, Json& v, ValueCtx& cx, Read read_inner) {
    auto& p = *static_cast<P*>(out);
    if (is_null(v)) {
      p.state = P::State::null;
      return true;
    }
    p.state = P::State::value;
    return read_inner(&p.value, v, cx);
  }
  static bool read_value(void* out, nlohmann::json& v, ValueCtx& cx) { return read(out, v, cx, E->read_value); }
  static bool read_buffered(void* out, nlohmann::ordered_json& v, ValueCtx& cx) {
    return read(out, v, cx, E->read_buffered);
  }
  static bool read_text(void* out, TextReader& r) {
    auto& p = *static_cast<P*>(out);
    const int k = take_text_null(r);
    if (k < 0) return false;
    if (k == 1) {
      p.state = P::State::null;
      return true;
    }
    p.state = P::State::value;
    return E->read_text(&p.value, r);
  }
  static void write_text(const void* in, std::string& out) {
    const auto& p = *static_cast<const P*>(in);
    if (p.has_value()) {
      E->write_text(&p.value, out);
    } else {
      out += "null";
    }
  }
  static void write_value(const void* in, nlohmann::json& out) {
    const auto& p = *static_cast<const P*>(in);
    if (p.has_value()) {
      E->write_value(&p.value, out);
    } else {
      set_null(out);
    }
  }
  static void write_value_text(const void* in, std::string& out) {
    const auto& p = *static_cast<const P*>(in);
    if (p.has_value()) {
      write_as_value_text(*E, &p.value, out);
    } else {
      out += "null";
    }
  }
  static bool absent(const void* in) { return static_cast<const P*>(in)->is_absent(); }
  static constexpr CodecOps table{&read_value, &read_buffered, &read_text,       &write_text,
                                  &write_value, &absent,       true,            &write_value_text};
};

template <class T>
struct ListCodec {
  static_assert(!std::is_same_v<T, bool>, "a list of bool is not supported");
  using L = std::vector<T>;
  static void* emplace_back(void* l) { return &static_cast<L*>(l)->emplace_back(); }
  static void reserve(void* l, std::size_t n) { static_cast<L*>(l)->reserve(n); }
  static std::size_t size(const void* l) { return static_cast<const L*>(l)->size(); }
  static const void* at(const void* l, std::size_t i) { return &(*static_cast<const L*>(l))[i]; }
  static constexpr ListOps list{CodecFor<T>::ops, &emplace_back, &reserve, &size, &at};

  static bool read_value(void* out, nlohmann::json& v, ValueCtx& cx) { return read_list_value(list, out, v, cx); }
  static bool read_buffered(void* out, nlohmann::ordered_json& v, ValueCtx& cx) {
    return read_list_buffered(list, out, v, cx);
  }
  static bool read_text(void* out, TextReader& r) { return read_list_text(list, out, r); }
  static void write_text(const void* in, std::string& out) { write_list_text(list, in, out); }
  static void write_value(const void* in, nlohmann::json& out) { write_list_value(list, in, out); }
  static void write_value_text(const void* in, std::string& out) { write_list_value_text(list, in, out); }
  static constexpr CodecOps table{&read_value, &read_buffered, &read_text, &write_text,
                                  &write_value, nullptr,       false,      &write_value_text};
};

template <class T, bool Usize>
constexpr const CodecOps* field_codec() {
  if constexpr (!Usize) {
    return CodecFor<T>::ops;
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return &usize_codec;
  } else {
    static_assert(std::is_same_v<T, std::optional<std::uint64_t>>,
                  "wire::as_usize applies to std::uint64_t and std::optional<std::uint64_t>");
    return &OptionalCodec<std::uint64_t, &usize_codec>::table;
  }
}

template <class Tuple, std::size_t... I>
constexpr bool keys_unique(const Tuple& t, std::index_sequence<I...>) {
  const std::array<std::string_view, sizeof...(I)> keys{std::get<I>(t).key...};
  for (std::size_t i = 0; i < keys.size(); ++i)
    for (std::size_t j = i + 1; j < keys.size(); ++j)
      if (keys[i] == keys[j]) return false;
  return true;
}

template <class R>
using FieldTuple = std::remove_cvref_t<decltype(Schema<R>::fields)>;
template <class R>
inline constexpr std::size_t field_count = std::tuple_size_v<FieldTuple<R>>;

template <class R>
constexpr bool strict_record() {
  if constexpr (requires { Schema<R>::strict; }) {
    return Schema<R>::strict;
  } else {
    return false;
  }
}

template <class R, std::size_t I>
void* field_access(void* rec) {
  return &(static_cast<R*>(rec)->*(std::get<I>(Schema<R>::fields).member));
}

template <class R, std::size_t I>
void field_set_default(void* rec) {
  using T = typename std::tuple_element_t<I, FieldTuple<R>>::value_type;
  auto& m = static_cast<R*>(rec)->*(std::get<I>(Schema<R>::fields).member);
  if constexpr (requires { std::get<I>(Schema<R>::fields).presence.value; }) {
    m = T(std::get<I>(Schema<R>::fields).presence.value);
  } else {
    m = T{};
  }
}

template <class R, std::size_t I>
constexpr FieldInfo make_field() {
  using F = std::tuple_element_t<I, FieldTuple<R>>;
  using T = typename F::value_type;
  using P = typename F::presence_type;
  static_assert(std::is_same_v<typename F::record_type, R>, "a field of another record");
  constexpr bool opt_presence = std::is_same_v<P, Optional> || std::is_same_v<P, OptionalArrayRequired>;
  static_assert(!opt_presence || is_optional<T>, "wire::optional fields are std::optional members");
  static_assert(is_patch<T> == std::is_same_v<P, PatchPresence>, "wire::Patch members take wire::patch, and only they");
  static_assert(!F::omit || is_optional<T>, "wire::omit_absent applies to std::optional members");
  constexpr bool required = std::is_same_v<P, Required>;
  return FieldInfo{std::get<I>(Schema<R>::fields).key,
                   field_codec<T, F::usize>(),
                   &field_access<R, I>,
                   required ? nullptr : &field_set_default<R, I>,
                   !required,
                   !required && !std::is_same_v<P, OptionalArrayRequired> && !is_object_defaulted<P>,
                   F::omit};
}

template <class R, std::size_t... I>
constexpr std::array<FieldInfo, sizeof...(I)> make_fields(std::index_sequence<I...>) {
  return {make_field<R, I>()...};
}
template <class R, std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> make_keys(std::index_sequence<I...>) {
  return {std::get<I>(Schema<R>::fields).key...};
}

template <class R>
constexpr bool check_record() {
  static_assert(field_count<R> <= max_fields, "too many fields in one record");
  static_assert(keys_unique(Schema<R>::fields, std::make_index_sequence<field_count<R>>{}),
                "two fields of a record share one key");
  return true;
}

template <class R>
inline constexpr std::array<FieldInfo, field_count<R>> record_fields =
    make_fields<R>(std::make_index_sequence<field_count<R>>{});
template <class R>
inline constexpr std::array<std::string_view, field_count<R>> record_keys =
    make_keys<R>(std::make_index_sequence<field_count<R>>{});

template <class R>
constexpr std::array<std::uint16_t, field_count<R>> make_key_order() {
  std::array<std::uint16_t, field_count<R>> order{};
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint16_t>(i);
  // Insertion sort: constexpr, and records are small.
  for (std::size_t i = 1; i < order.size(); ++i)
    for (std::size_t j = i; j > 0 && record_keys<R>[order[j]] < record_keys<R>[order[j - 1]]; --j)
      std::swap(order[j], order[j - 1]);
  return order;
}
template <class R>
inline constexpr std::array<std::uint16_t, field_count<R>> record_key_order = make_key_order<R>();

template <class R>
struct RecordTable {
  static_assert(check_record<R>());
  static constexpr RecordInfo info{Schema<R>::name,    record_fields<R>.data(), record_keys<R>.data(),
                                   field_count<R>,     strict_record<R>(),      record_key_order<R>.data()};
};

template <class R>
struct RecordCodec {
  static bool read_value(void* out, nlohmann::json& v, ValueCtx& cx) {
    return read_record_value(RecordTable<R>::info, out, v, cx);
  }
  static bool read_buffered(void* out, nlohmann::ordered_json& v, ValueCtx& cx) {
    return read_record_buffered(RecordTable<R>::info, out, v, cx);
  }
  static bool read_text(void* out, TextReader& r) { return read_record_text(RecordTable<R>::info, out, r); }
  static void write_text(const void* in, std::string& out) { write_record_text(RecordTable<R>::info, in, out); }
  static void write_value(const void* in, nlohmann::json& out) { write_record_value(RecordTable<R>::info, in, out); }
  static void write_value_text(const void* in, std::string& out) {
    write_record_value_text(RecordTable<R>::info, in, out);
  }
  static constexpr CodecOps table{&read_value, &read_buffered, &read_text, &write_text,
                                  &write_value, nullptr,       false,      &write_value_text};
};

template <class E>
struct EnumCodec {
  static void store(void* out, std::size_t i) { *static_cast<E*>(out) = static_cast<E>(i); }
  static std::size_t load(const void* in) { return static_cast<std::size_t>(*static_cast<const E*>(in)); }
  static constexpr EnumInfo info{Schema<E>::name, Schema<E>::names.data(), Schema<E>::names.size(), &store, &load};

  static bool read_value(void* out, nlohmann::json& v, ValueCtx& cx) { return read_enum_value(info, out, v, cx); }
  static bool read_buffered(void* out, nlohmann::ordered_json& v, ValueCtx& cx) {
    return read_enum_buffered(info, out, v, cx);
  }
  static bool read_text(void* out, TextReader& r) { return read_enum_text(info, out, r); }
  static void write_text(const void* in, std::string& out) { write_enum_text(info, in, out); }
  static void write_value(const void* in, nlohmann::json& out) { write_enum_value(info, in, out); }
  // A name is written alike by both writers.
  static constexpr CodecOps table{&read_value, &read_buffered, &read_text, &write_text,
                                  &write_value, nullptr,       false,      &write_text};
};

template <class V>
struct VariantCodec;

template <class V>
constexpr std::string_view variant_tag_key() {
  if constexpr (requires { Schema<V>::tag_key; }) {
    return Schema<V>::tag_key;
  } else {
    return "type";
  }
}

template <class V>
constexpr bool variant_unplaced_payload() {
  if constexpr (requires { Schema<V>::unplaced_payload; }) {
    return Schema<V>::unplaced_payload;
  } else {
    return false;
  }
}

template <class V, std::size_t I>
void* variant_emplace_at(void* v) {
  return &static_cast<V*>(v)->template emplace<I>();
}

template <class V, std::size_t... I>
constexpr std::array<void* (*)(void*), sizeof...(I)> make_emplacers(std::index_sequence<I...>) {
  return {&variant_emplace_at<V, I>...};
}

template <class V>
inline constexpr auto variant_emplacers = make_emplacers<V>(std::make_index_sequence<std::variant_size_v<V>>{});

template <class... A>
struct VariantCodec<std::variant<A...>> {
  using V = std::variant<A...>;
  using S = Schema<V>;
  static_assert(S::tags.size() == sizeof...(A), "one tag per alternative");
  static_assert((... && record<A>), "every alternative of a tagged variant is a record");

  static void* emplace(void* v, std::size_t i) { return variant_emplacers<V>[i](v); }
  static std::size_t index(const void* v) { return static_cast<const V*>(v)->index(); }
  static const void* get(const void* v) {
    return std::visit([](const auto& alt) -> const void* { return &alt; }, *static_cast<const V*>(v));
  }
  static constexpr std::array<const RecordInfo*, sizeof...(A)> alternatives{&RecordTable<A>::info...};
  static constexpr VariantInfo info{S::name,
                                    variant_tag_key<V>(),
                                    S::tags.data(),
                                    sizeof...(A),
                                    variant_unplaced_payload<V>(),
                                    alternatives.data(),
                                    &emplace,
                                    &index,
                                    &get};

  static bool read_value(void* out, nlohmann::json& v, ValueCtx& cx) { return read_variant_value(info, out, v, cx); }
  static bool read_buffered(void* out, nlohmann::ordered_json& v, ValueCtx& cx) {
    return read_variant_buffered(info, out, v, cx);
  }
  static bool read_text(void* out, TextReader& r) { return read_variant_text(info, out, r); }
  static void write_text(const void* in, std::string& out) { write_variant_text(info, in, out); }
  static void write_value(const void* in, nlohmann::json& out) { write_variant_value(info, in, out); }
  static void write_value_text(const void* in, std::string& out) { write_variant_value_text(info, in, out); }
  static constexpr CodecOps table{&read_value, &read_buffered, &read_text, &write_text,
                                  &write_value, nullptr,       false,      &write_value_text};
};

}  // namespace detail

template <class T>
struct CodecFor<std::optional<T>> {
  static constexpr const detail::CodecOps* ops = &detail::OptionalCodec<T, CodecFor<T>::ops>::table;
};
template <class T>
struct CodecFor<Patch<T>> {
  static constexpr const detail::CodecOps* ops = &detail::PatchCodec<T, CodecFor<T>::ops>::table;
};
template <class T>
struct CodecFor<std::vector<T>> {
  static constexpr const detail::CodecOps* ops = &detail::ListCodec<T>::table;
};
template <detail::record R>
struct CodecFor<R> {
  static constexpr const detail::CodecOps* ops = &detail::RecordCodec<R>::table;
};
template <detail::enumeration E>
struct CodecFor<E> {
  static constexpr const detail::CodecOps* ops = &detail::EnumCodec<E>::table;
};
template <detail::tagged_variant V>
struct CodecFor<V> {
  static constexpr const detail::CodecOps* ops = &detail::VariantCodec<V>::table;
};

// =============================================================================
// The interface. T is any type with a codec: a record, an enumeration, a
// tagged variant, a list or optional of those, or a plain value type.
// =============================================================================

// A record's keys in declared order: position i of its array form is key i.
template <detail::record R>
constexpr std::span<const std::string_view> keys_of() {
  return detail::record_keys<R>;
}

// Reads T from a parsed value, which it consumes (texts and lists are moved).
template <class T>
std::expected<T, Error> read_value(nlohmann::json&& v, ReadOptions options = {}) {
  T out{};
  Error err;
  detail::ValueCtx cx{err, options.null_as_unit_value};
  if (!CodecFor<T>::ops->read_value(&out, v, cx)) return std::unexpected(std::move(err));
  return out;
}

// Reads T from a buffered value (members in text order, repeats kept), which
// it consumes.
template <class T>
std::expected<T, Error> read_buffered(nlohmann::ordered_json&& v, ReadOptions options = {}) {
  T out{};
  Error err;
  detail::ValueCtx cx{err, false, options.null_unit_only};
  if (!CodecFor<T>::ops->read_buffered(&out, v, cx)) return std::unexpected(std::move(err));
  return out;
}

// Reads one T from the reader's position; on failure the error is in r.
template <class T>
bool read_text(TextReader& r, T& out) {
  return CodecFor<T>::ops->read_text(&out, r);
}

// Reads a whole text holding one T; only white space may follow it.
template <class T>
std::expected<T, Error> read_text(std::string_view text) {
  TextReader r(text);
  T out{};
  if (!CodecFor<T>::ops->read_text(&out, r) || !r.finish()) return std::unexpected(r.take_error());
  return out;
}

// The same for a record that only ever stands in its object form (a file
// of its own, which nothing writes as an array): a whole text holding the
// record as an array is refused as a value of another type is. The
// record's fields are read as read_text reads them.
template <detail::record R>
std::expected<R, Error> read_object_text(std::string_view text) {
  TextReader r(text);
  R out{};
  if (!detail::read_record_object_text(detail::RecordTable<R>::info, &out, r) || !r.finish())
    return std::unexpected(r.take_error());
  return out;
}

// Text writer: compact JSON, record keys in declared order.
template <class T>
void write_text(std::string& out, const T& v) {
  CodecFor<T>::ops->write_text(&v, out);
}
template <class T>
std::string write_text(const T& v) {
  std::string out;
  out.reserve(128);
  CodecFor<T>::ops->write_text(&v, out);
  return out;
}

// Value writer: a nlohmann::json whose objects keep their keys in byte order.
template <class T, class Json = nlohmann::json>
Json write_value(const T& v) {
  Json out;
  CodecFor<T>::ops->write_value(&v, out);
  return out;
}

// The compact text of write_value(v), byte for byte, written straight from v
// without building the value: for large results, whose value would cost many
// times their text.
template <class T>
void write_value_text(std::string& out, const T& v) {
  detail::write_as_value_text(*CodecFor<T>::ops, &v, out);
}

// The same for a record, with the value of its member `key` written by
// `write(out)` in its place: a large member is written piece by piece, and
// `write` may take what `out` holds so far (and empty it) on the way.
template <class R, class Write>
void write_value_text_holding(std::string& out, const R& record, std::string_view key, Write&& write) {
  using W = std::remove_reference_t<Write>;
  const detail::HeldMember held{key, [](void* w, std::string& o) { (*static_cast<W*>(w))(o); },
                                const_cast<void*>(static_cast<const void*>(&write))};
  detail::write_record_value_text_holding(detail::RecordTable<R>::info, &record, out, held);
}

}  // namespace wire
