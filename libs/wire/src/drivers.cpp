// The generic drivers: records (object and array form), lists, enumerations
// and "type"-tagged variants, on the three reading paths and the two writers.
//
// Path dialects:
//   parsed value   members in byte order; surplus array elements give
//                  "invalid length L, expected fewer elements in array"
//   buffered value members in text order, a repeated key fails; surplus gives
//                  "invalid length L, expected N elements in sequence"; an
//                  enumeration's unit may be null or an empty map
//   text           positions; a surplus element gives "trailing characters"

#include <array>
#include <cstdint>

#include "value_support.hpp"
#include "wire/writer.hpp"

namespace wire::detail {

namespace {

class Seen {
 public:
  bool test(std::size_t i) const { return (bits_[i / 64] >> (i % 64)) & 1u; }
  void set(std::size_t i) { bits_[i / 64] |= std::uint64_t{1} << (i % 64); }

 private:
  std::array<std::uint64_t, max_fields / 64> bits_{};
};

const FieldInfo* find_field(const RecordInfo& ri, std::string_view key, std::size_t& index) {
  for (std::size_t i = 0; i < ri.count; ++i) {
    const auto& k = ri.fields[i].key;
    if (k.size() == key.size() && k == key) {
      index = i;
      return &ri.fields[i];
    }
  }
  return nullptr;
}

template <class Json>
bool read_with(const CodecOps& c, void* p, Json& v, ValueCtx& cx) {
  if constexpr (std::is_same_v<Json, nlohmann::json>) {
    return c.read_value(p, v, cx);
  } else {
    return c.read_buffered(p, v, cx);
  }
}

constexpr bool buffered_path(const nlohmann::json*) { return false; }
constexpr bool buffered_path(const nlohmann::ordered_json*) { return true; }

// After the members: defaults for the absent, the first required one missing
// in declared order fails.
template <class Fail>
bool settle_fields(const RecordInfo& ri, void* rec, const Seen& seen, Fail fail_missing) {
  for (std::size_t i = 0; i < ri.count; ++i) {
    if (seen.test(i)) continue;
    const auto& f = ri.fields[i];
    if (!f.object_default) return fail_missing(f.key);
    f.set_default(rec);
  }
  return true;
}

// --- value paths ---------------------------------------------------------------

template <class Json>
bool read_members(const RecordInfo& ri, void* rec, Json& v, ValueCtx& cx, std::string_view skip_key = {}) {
  Seen seen;
  for (auto& kv : v.template get_ref<typename Json::object_t&>()) {
    const std::string_view key = kv.first;
    if (!skip_key.empty() && key == skip_key) continue;
    std::size_t i = 0;
    const FieldInfo* f = find_field(ri, key, i);
    if (!f) {
      if (ri.strict) return fail(cx, msg::unknown_field(key, {ri.keys, ri.count}));
      continue;
    }
    if (seen.test(i)) return fail(cx, msg::duplicate_field(f->key));
    seen.set(i);
    if (!read_with(*f->codec, f->access(rec), kv.second, cx)) return false;
  }
  return settle_fields(ri, rec, seen, [&](std::string_view key) { return fail(cx, msg::missing_field(key)); });
}

template <class Json>
bool read_elements(const RecordInfo& ri, void* rec, Json* elems, std::size_t len, ValueCtx& cx) {
  for (std::size_t i = 0; i < ri.count; ++i) {
    const auto& f = ri.fields[i];
    if (i < len) {
      if (!read_with(*f.codec, f.access(rec), elems[i], cx)) return false;
    } else if (f.array_default) {
      f.set_default(rec);
    } else {
      return fail(cx, msg::invalid_length(i, msg::struct_with(ri.name, ri.count)));
    }
  }
  if (len > ri.count) {
    const std::string expected =
        buffered_path(elems) ? msg::elements_in_sequence(ri.count) : std::string("fewer elements in array");
    return fail(cx, msg::invalid_length(len, expected));
  }
  return true;
}

template <class Json>
bool read_record(const RecordInfo& ri, void* rec, Json& v, ValueCtx& cx) {
  if (v.is_object()) return read_members(ri, rec, v, cx);
  if (v.is_array()) {
    auto& arr = v.template get_ref<typename Json::array_t&>();
    return read_elements(ri, rec, arr.data(), arr.size(), cx);
  }
  return type_error(cx, v, msg::struct_name(ri.name));
}

template <class Json>
bool read_list(const ListOps& lo, void* out, Json& v, ValueCtx& cx) {
  if (!v.is_array()) return type_error(cx, v, "a sequence");
  auto& arr = v.template get_ref<typename Json::array_t&>();
  lo.reserve(out, arr.size());
  for (auto& e : arr)
    if (!read_with(*lo.element, lo.emplace_back(out), e, cx)) return false;
  return true;
}

bool find_name(const std::string_view* names, std::size_t count, std::string_view name, std::size_t& index) {
  for (std::size_t i = 0; i < count; ++i) {
    if (names[i] == name) {
      index = i;
      return true;
    }
  }
  return false;
}

template <class Json>
bool read_enum(const EnumInfo& ei, void* out, Json& v, ValueCtx& cx) {
  std::string_view name;
  const Json* unit = nullptr;
  if (v.is_string()) {
    name = v.template get_ref<const std::string&>();
  } else if (v.is_object()) {
    const auto& obj = v.template get_ref<const typename Json::object_t&>();
    if (obj.size() != 1) return fail(cx, msg::invalid_value("map", "map with a single key"));
    name = obj.begin()->first;
    unit = &obj.begin()->second;
  } else {
    return type_error(cx, v, "string or map");
  }
  std::size_t index = 0;
  if (!find_name(ei.names, ei.count, name, index)) return fail(cx, msg::unknown_variant(name, {ei.names, ei.count}));
  if (unit && !unit->is_null()) {
    const bool empty_map = unit->is_object() && unit->empty();
    if (!(buffered_path(unit) && !cx.null_unit_only && empty_map)) return type_error(cx, *unit, "unit");
  }
  ei.store(out, index);
  return true;
}

template <class Json>
bool variant_tag(const VariantInfo& vi, const Json& tag, std::size_t& index, ValueCtx& cx) {
  if (!tag.is_string()) return type_error(cx, tag, "variant identifier");
  const auto& name = tag.template get_ref<const std::string&>();
  if (!find_name(vi.tags, vi.count, name, index)) return fail(cx, msg::unknown_variant(name, {vi.tags, vi.count}));
  return true;
}

template <class Json>
bool read_variant(const VariantInfo& vi, void* out, Json& v, ValueCtx& cx) {
  std::size_t index = 0;
  if (v.is_object()) {
    // The tag is judged where it stands among the members; a second tag fails.
    bool tagged = false;
    for (const auto& kv : v.template get_ref<const typename Json::object_t&>()) {
      if (kv.first != vi.tag_key) continue;
      if (tagged) return fail(cx, msg::duplicate_field(vi.tag_key));
      if (!variant_tag(vi, kv.second, index, cx)) return false;
      tagged = true;
    }
    if (!tagged) return fail(cx, msg::missing_field(vi.tag_key));
    return read_members(*vi.alternatives[index], vi.emplace(out, index), v, cx, vi.tag_key);
  }
  if (v.is_array()) {
    auto& arr = v.template get_ref<typename Json::array_t&>();
    if (arr.empty()) return fail(cx, msg::missing_field(vi.tag_key));
    if (!variant_tag(vi, arr[0], index, cx)) return false;
    return read_elements(*vi.alternatives[index], vi.emplace(out, index), arr.data() + 1, arr.size() - 1, cx);
  }
  return type_error(cx, v, msg::tagged_enum(vi.name));
}

// --- text path -----------------------------------------------------------------

bool read_members_text(const RecordInfo& ri, void* rec, TextReader& r) {
  Seen seen;
  bool first = true;
  for (;;) {
    r.push_unknown();
    const int k = r.next_key(first);
    if (k < 0) return false;
    if (k == 0) {
      r.pop_step();
      break;
    }
    r.bump();
    std::string_view key;
    if (!r.parse_string_view(key)) return false;
    r.set_key(key);
    std::size_t i = 0;
    const FieldInfo* f = find_field(ri, key, i);
    if (!f) {
      if (ri.strict) return r.data_unplaced(msg::unknown_field(key, {ri.keys, ri.count}));
      // Skipped values are not read and do not count against the nesting.
      if (!r.colon() || !r.skip_value()) return false;
      r.pop_step();
      continue;
    }
    if (seen.test(i)) {
      r.pop_step();
      return r.data_unplaced(msg::duplicate_field(f->key));
    }
    seen.set(i);
    if (!r.colon()) return false;
    if (!f->codec->read_text(f->access(rec), r)) return false;
    r.pop_step();
  }
  return settle_fields(ri, rec, seen, [&](std::string_view key) { return r.data_unplaced(msg::missing_field(key)); });
}

bool read_elements_text(const RecordInfo& ri, void* rec, TextReader& r) {
  bool first = true;
  bool ended = false;
  for (std::size_t i = 0; i < ri.count; ++i) {
    const auto& f = ri.fields[i];
    if (!ended) {
      const int k = r.next_element(first);
      if (k < 0) return false;
      ended = k == 0;
    }
    if (ended) {
      if (!f.array_default) return r.data_unplaced(msg::invalid_length(i, msg::struct_with(ri.name, ri.count)));
      f.set_default(rec);
      continue;
    }
    r.push_index(i);
    if (!f.codec->read_text(f.access(rec), r)) return false;
    r.pop_step();
  }
  return true;
}

// Reads a buffered body through a value-path reader and gives its error the
// text reader's position, or none when the variant says so.
template <class Read>
bool body_from_buffer(TextReader& r, bool placed, Read read) {
  Error err;
  ValueCtx cx{err};
  if (read(cx)) return true;
  r.data_unplaced(std::move(err.message));
  if (placed) {
    r.place();
  } else {
    r.keep_unplaced();
  }
  return false;
}

}  // namespace

// --- records ---------------------------------------------------------------------

bool read_record_value(const RecordInfo& ri, void* out, nlohmann::json& v, ValueCtx& cx) {
  return read_record(ri, out, v, cx);
}
bool read_record_buffered(const RecordInfo& ri, void* out, nlohmann::ordered_json& v, ValueCtx& cx) {
  return read_record(ri, out, v, cx);
}

bool read_record_text(const RecordInfo& ri, void* out, TextReader& r) {
  const int c = r.peek();
  if (c < 0) return r.eof_value();
  if (c == '{') {
    if (!r.enter()) return false;
    r.bump();
    if (!read_members_text(ri, out, r)) {
      r.settle_object();
      return false;
    }
    r.close_object();
    r.leave();
    return true;
  }
  if (c == '[') {
    if (!r.enter()) return false;
    r.bump();
    if (!read_elements_text(ri, out, r)) {
      r.settle_array();
      return false;
    }
    if (!r.end_record_array()) return false;
    r.leave();
    return true;
  }
  return r.invalid_type(msg::struct_name(ri.name));
}

bool read_record_object_text(const RecordInfo& ri, void* out, TextReader& r) {
  if (r.peek() == '[') return r.invalid_type(msg::struct_name(ri.name));
  return read_record_text(ri, out, r);
}

namespace {

template <class Emit>
void each_written_field(const RecordInfo& ri, const void* in, Emit emit) {
  for (std::size_t i = 0; i < ri.count; ++i) {
    const auto& f = ri.fields[i];
    const void* p = f.access(const_cast<void*>(in));
    if (f.codec->absent && (f.omit_absent || f.codec->patch) && f.codec->absent(p)) continue;
    emit(f, p);
  }
}

void write_members_text(const RecordInfo& ri, const void* in, std::string& out, bool first) {
  each_written_field(ri, in, [&](const FieldInfo& f, const void* p) {
    if (!first) out += ',';
    first = false;
    append_string(out, f.key);
    out += ':';
    f.codec->write_text(p, out);
  });
}

void write_members_value(const RecordInfo& ri, const void* in, nlohmann::json& out) {
  auto& obj = out.get_ref<nlohmann::json::object_t&>();
  each_written_field(ri, in, [&](const FieldInfo& f, const void* p) {
    f.codec->write_value(p, obj[std::string(f.key)]);
  });
}

// The members as write_members_value leaves them, written in byte order of
// their keys; `tag` (a variant's tag member, key and text) goes where its key
// sorts, unless a field of the same key takes its place as in the value.
void write_members_value_text(const RecordInfo& ri, const void* in, std::string& out,
                              const std::string_view* tag = nullptr, const HeldMember* held = nullptr) {
  bool first = true;
  const auto member = [&](std::string_view key) {
    if (!first) out += ',';
    first = false;
    append_string(out, key);
    out += ':';
  };
  bool tag_due = tag != nullptr;
  const auto put_tag = [&] {
    member(tag[0]);
    append_string(out, tag[1]);
    tag_due = false;
  };
  for (std::size_t k = 0; k < ri.count; ++k) {
    const auto& f = ri.fields[ri.by_key[k]];
    if (tag_due && tag[0] < f.key) put_tag();
    if (held && f.key == held->key) {
      member(f.key);
      held->write(held->context, out);
      continue;
    }
    const void* p = f.access(const_cast<void*>(in));
    if (f.codec->absent && (f.omit_absent || f.codec->patch) && f.codec->absent(p)) continue;
    if (tag_due && tag[0] == f.key) tag_due = false;
    member(f.key);
    write_as_value_text(*f.codec, p, out);
  }
  if (tag_due) put_tag();
}

}  // namespace

void write_record_text(const RecordInfo& ri, const void* in, std::string& out) {
  out += '{';
  write_members_text(ri, in, out, true);
  out += '}';
}

void write_record_value(const RecordInfo& ri, const void* in, nlohmann::json& out) {
  out = nlohmann::json::object();
  write_members_value(ri, in, out);
}

void write_record_value_text(const RecordInfo& ri, const void* in, std::string& out) {
  out += '{';
  write_members_value_text(ri, in, out);
  out += '}';
}

void write_record_value_text_holding(const RecordInfo& ri, const void* in, std::string& out, const HeldMember& held) {
  out += '{';
  write_members_value_text(ri, in, out, nullptr, &held);
  out += '}';
}

void write_as_value_text(const CodecOps& c, const void* in, std::string& out) {
  if (c.write_value_text) {
    c.write_value_text(in, out);
    return;
  }
  nlohmann::json v;
  c.write_value(in, v);
  append_value(out, v);
}

// --- lists -----------------------------------------------------------------------

bool read_list_value(const ListOps& lo, void* out, nlohmann::json& v, ValueCtx& cx) {
  return read_list(lo, out, v, cx);
}
bool read_list_buffered(const ListOps& lo, void* out, nlohmann::ordered_json& v, ValueCtx& cx) {
  return read_list(lo, out, v, cx);
}

bool read_list_text(const ListOps& lo, void* out, TextReader& r) {
  const int c = r.peek();
  if (c < 0) return r.eof_value();
  if (c != '[') return r.invalid_type("a sequence");
  if (!r.enter()) return false;
  r.bump();
  bool first = true;
  for (std::size_t i = 0;; ++i) {
    const int k = r.next_element(first);
    if (k < 0) return false;
    if (k == 0) break;
    r.push_index(i);
    if (!lo.element->read_text(lo.emplace_back(out), r)) {
      r.pop_step();
      r.settle_array();
      return false;
    }
    r.pop_step();
  }
  r.bump();
  r.leave();
  return true;
}

void write_list_text(const ListOps& lo, const void* in, std::string& out) {
  out += '[';
  const std::size_t n = lo.size(in);
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    lo.element->write_text(lo.at(in, i), out);
  }
  out += ']';
}

void write_list_value_text(const ListOps& lo, const void* in, std::string& out) {
  out += '[';
  const std::size_t n = lo.size(in);
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    write_as_value_text(*lo.element, lo.at(in, i), out);
  }
  out += ']';
}

void write_list_value(const ListOps& lo, const void* in, nlohmann::json& out) {
  out = nlohmann::json::array();
  auto& arr = out.get_ref<nlohmann::json::array_t&>();
  const std::size_t n = lo.size(in);
  arr.resize(n);
  for (std::size_t i = 0; i < n; ++i) lo.element->write_value(lo.at(in, i), arr[i]);
}

// --- enumerations ------------------------------------------------------------------

bool read_enum_value(const EnumInfo& ei, void* out, nlohmann::json& v, ValueCtx& cx) {
  return read_enum(ei, out, v, cx);
}
bool read_enum_buffered(const EnumInfo& ei, void* out, nlohmann::ordered_json& v, ValueCtx& cx) {
  return read_enum(ei, out, v, cx);
}

// From text an enumeration is a string, or a one-member object whose value is
// null; every other shape is "expected value".
bool read_enum_text(const EnumInfo& ei, void* out, TextReader& r) {
  const auto name_of = [&](std::size_t& index) {
    std::string_view name;
    if (!r.parse_string_view(name)) return false;
    if (!find_name(ei.names, ei.count, name, index))
      return r.data_here(msg::unknown_variant(name, {ei.names, ei.count}));
    return true;
  };
  const int c = r.peek();
  if (c < 0) return r.eof_value();
  std::size_t index = 0;
  if (c == '"') {
    r.bump();
    if (!name_of(index)) return false;
  } else if (c == '{') {
    if (!r.enter()) return false;
    r.bump();
    const int k = r.peek();
    if (k < 0) return r.syntax_at_next("EOF while parsing an object");
    if (k == '}') return r.syntax_at_next("expected value");
    if (k != '"') return r.syntax_at_next("key must be a string");
    r.bump();
    if (!name_of(index) || !r.colon()) return false;
    const int u = r.peek();
    if (u < 0) return r.eof_value();
    if (u != 'n') return r.invalid_type("unit");
    r.bump();
    if (!r.parse_ident("ull")) return false;
    const int e = r.peek();
    if (e < 0) return r.syntax_here("EOF while parsing an object");
    if (e != '}') return r.syntax_here("expected value");
    r.bump();
    r.leave();
  } else {
    return r.syntax_at_next("expected value");
  }
  ei.store(out, index);
  return true;
}

void write_enum_text(const EnumInfo& ei, const void* in, std::string& out) {
  append_string(out, ei.names[ei.load(in)]);
}
void write_enum_value(const EnumInfo& ei, const void* in, nlohmann::json& out) {
  out = std::string(ei.names[ei.load(in)]);
}

// --- tagged variants -------------------------------------------------------------

bool read_variant_value(const VariantInfo& vi, void* out, nlohmann::json& v, ValueCtx& cx) {
  return read_variant(vi, out, v, cx);
}
bool read_variant_buffered(const VariantInfo& vi, void* out, nlohmann::ordered_json& v, ValueCtx& cx) {
  return read_variant(vi, out, v, cx);
}

// From text the tag is judged as soon as it is read (so a bad tag is reported
// before anything after it); the other members are buffered in text order and
// the chosen alternative is read from them once the object is complete.
bool read_variant_text(const VariantInfo& vi, void* out, TextReader& r) {
  const auto tag_of = [&](std::size_t& index) {
    const int t = r.peek();
    if (t < 0) return r.eof_value();
    if (t != '"') return r.invalid_type("variant identifier");
    r.bump();
    std::string_view name;
    if (!r.parse_string_view(name)) return false;
    if (!find_name(vi.tags, vi.count, name, index)) return r.data_here(msg::unknown_variant(name, {vi.tags, vi.count}));
    return true;
  };
  const int c = r.peek();
  if (c < 0) return r.eof_value();
  std::size_t index = 0;
  if (c == '{') {
    if (!r.enter()) return false;
    r.bump();
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    using Entries = std::vector<std::pair<const std::string, nlohmann::ordered_json>>;
    auto& entries = static_cast<Entries&>(body.get_ref<nlohmann::ordered_json::object_t&>());
    bool tagged = false;
    bool first = true;
    for (;;) {
      r.push_unknown();
      const int k = r.next_key(first);
      if (k < 0) return false;
      if (k == 0) {
        r.pop_step();
        break;
      }
      r.bump();
      std::string key;
      if (!r.parse_string(key)) return false;
      r.set_key(key);
      if (key == vi.tag_key) {
        if (tagged) {
          r.pop_step();
          r.data_unplaced(msg::duplicate_field(vi.tag_key));
          r.settle_object();
          return false;
        }
        if (!r.colon() || !tag_of(index)) return false;
        tagged = true;
      } else {
        nlohmann::ordered_json value;
        if (!r.colon() || !r.parse_value(value)) return false;
        entries.emplace_back(std::move(key), std::move(value));
      }
      r.pop_step();
    }
    if (!tagged) {
      r.data_unplaced(msg::missing_field(vi.tag_key));
      r.settle_object();
      return false;
    }
    r.close_object();
    r.leave();
    return body_from_buffer(r, !vi.unplaced_payload, [&](ValueCtx& cx) {
      return read_members(*vi.alternatives[index], vi.emplace(out, index), body, cx);
    });
  }
  if (c == '[') {
    if (!r.enter()) return false;
    r.bump();
    bool first = true;
    int k = r.next_element(first);
    if (k < 0) return false;
    if (k == 0) {
      r.data_unplaced(msg::missing_field(vi.tag_key));
      r.settle_array();
      return false;
    }
    if (!tag_of(index)) return false;
    nlohmann::ordered_json body = nlohmann::ordered_json::array();
    auto& elems = body.get_ref<nlohmann::ordered_json::array_t&>();
    for (std::size_t i = 1;; ++i) {
      k = r.next_element(first);
      if (k < 0) return false;
      if (k == 0) break;
      r.push_index(i);
      if (!r.parse_value(elems.emplace_back())) return false;
      r.pop_step();
    }
    r.bump();
    r.leave();
    return body_from_buffer(r, !vi.unplaced_payload, [&](ValueCtx& cx) {
      return read_elements(*vi.alternatives[index], vi.emplace(out, index), elems.data(), elems.size(), cx);
    });
  }
  return r.invalid_type(msg::tagged_enum(vi.name));
}

void write_variant_text(const VariantInfo& vi, const void* in, std::string& out) {
  const std::size_t index = vi.index(in);
  out += '{';
  append_string(out, vi.tag_key);
  out += ':';
  append_string(out, vi.tags[index]);
  write_members_text(*vi.alternatives[index], vi.get(in), out, false);
  out += '}';
}

void write_variant_value(const VariantInfo& vi, const void* in, nlohmann::json& out) {
  const std::size_t index = vi.index(in);
  out = nlohmann::json::object();
  out[std::string(vi.tag_key)] = std::string(vi.tags[index]);
  write_members_value(*vi.alternatives[index], vi.get(in), out);
}

void write_variant_value_text(const VariantInfo& vi, const void* in, std::string& out) {
  const std::size_t index = vi.index(in);
  const std::string_view tag[] = {vi.tag_key, vi.tags[index]};
  out += '{';
  write_members_value_text(*vi.alternatives[index], vi.get(in), out, tag);
  out += '}';
}

}  // namespace wire::detail
