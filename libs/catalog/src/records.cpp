/*
 * Turns catalogue records into JSON and back, mostly by handing typed records to the wire
 * library's codecs. Field maps get a codec table of their own: its three readers accept nothing
 * but an object, while its text writer goes through append_canonical_json so that floating-point
 * numbers have one fixed layout. The import report is the exception, built key by key as a JSON
 * value. No state is kept between calls, and the parsing functions return a wire error to the
 * caller.
 */
#include "catalog/records.hpp"

#include "catalog/sync.hpp"

#include "wire/parse.hpp"
#include "wire/writer.hpp"

namespace catalog {

namespace {

// The default stands for the three numeric types. An object would land there too, so the caller
// has to rule it out first, as fields_value does.
const char* type_word(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "boolean";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "sequence";
    default: return "number";
  }
}

// Returns false in every case so that a reader can fail in one statement. For the value 5 the
// message is "invalid type: number, expected a map".
bool not_a_map(wire::detail::ValueCtx& cx, const nlohmann::json& v) {
  cx.error.kind = wire::ErrorKind::data;
  cx.error.message = std::string("invalid type: ") + type_word(v) + ", expected a map";
  return false;
}

// The target is written only after the type check, so a rejected value leaves it unchanged. An
// accepted value is moved from.
bool fields_value(void* out, nlohmann::json& v, wire::detail::ValueCtx& cx) {
  if (!v.is_object()) return not_a_map(cx, v);
  static_cast<FieldMap*>(out)->value = std::move(v);
  return true;
}

// The buffered input is ordered_json while the field map holds plain json, so once the value is
// known to be an object the plain JSON codec does the conversion.
bool fields_buffered(void* out, nlohmann::ordered_json& v, wire::detail::ValueCtx& cx) {
  if (!v.is_object()) return not_a_map(cx, nlohmann::json(nullptr));
  return wire::CodecFor<nlohmann::json>::ops->read_buffered(&static_cast<FieldMap*>(out)->value, v, cx);
}

// Decides on the next character before parsing anything: a negative peek is the end of the input,
// and anything but an opening brace is a type error.
bool fields_text(void* out, wire::TextReader& r) {
  const int next = r.peek();
  if (next < 0) return r.eof_value();
  if (next != '{') return r.invalid_type("a map");
  return r.parse_value(static_cast<FieldMap*>(out)->value);
}

void fields_write_text(const void* in, std::string& out) {
  append_canonical_json(out, static_cast<const FieldMap*>(in)->value);
}

void fields_write_value(const void* in, nlohmann::json& out) { out = static_cast<const FieldMap*>(in)->value; }

}  // namespace

namespace detail {
// The table is filled by position: three readers, for values, buffered values and text, then the
// text writer and the value writer.
const wire::detail::CodecOps field_map_codec{&fields_value, &fields_buffered, &fields_text, &fields_write_text,
                                              &fields_write_value};
}

// Appends to out without clearing it and calls itself for nested arrays and objects. A plain
// nlohmann::json object iterates its keys in sorted order, so two objects with equal content give
// the same text however they were filled.
void append_canonical_json(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::number_float: {
      // The project writer's layout, with the exponent written without "+".
      const auto start = out.size();
      wire::append_f64(out, v.get<double>());
      // The search begins where this number was appended; from the start of out it could hit an
      // "e+" inside an earlier string. A number laid out as 1e+30 becomes 1e30, while 1e-7 is left
      // alone.
      const auto e = out.find("e+", start);
      if (e != std::string::npos) out.erase(e + 1, 1);
      return;
    }
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : v) {
        if (!first) out.push_back(',');
        first = false;
        append_canonical_json(out, element);
      }
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        wire::append_string(out, it.key());
        out.push_back(':');
        append_canonical_json(out, it.value());
      }
      out.push_back('}');
      return;
    }
    default: wire::append_value(out, v);
  }
}

std::expected<CatalogBundle, wire::Error> parse_bundle_json(std::string_view text) {
  return wire::read_text<CatalogBundle>(text);
}

std::string write_bundle_entity_json(const CatalogBundleEntity& e) { return wire::write_text(e); }

std::string write_bundle_entities_json(const std::vector<CatalogBundleEntity>& list) {
  std::string out;
  // 256 bytes per entity is only an estimate, with two more for the brackets: ten entities reserve
  // 2562 bytes. Longer output still fits, at the cost of a reallocation.
  out.reserve(list.size() * 256 + 2);
  wire::write_text(out, list);
  return out;
}

std::string write_catalog_alias_json(const CatalogAlias& a) { return wire::write_text(a); }

std::string write_conflict_values_json(const std::vector<ConflictValue>& values) { return wire::write_text(values); }

std::expected<std::vector<ConflictValue>, wire::Error> read_conflict_values_json(std::string_view text) {
  return wire::read_text<std::vector<ConflictValue>>(text);
}

nlohmann::json write_provider_permission_value(const ProviderPermission& p) { return wire::write_value(p); }

std::expected<ProviderPermission, wire::Error> read_provider_permission_value(nlohmann::ordered_json&& v) {
  return wire::read_buffered<ProviderPermission>(std::move(v));
}

nlohmann::json write_import_report_value(const ImportReport& report) {
  // Objects and arrays are created explicitly here and below, because a default JSON value is
  // null: an import without kinds or warnings then writes {} and [].
  nlohmann::json out = nlohmann::json::object();
  out["snapshot"] = wire::write_value(report.snapshot);
  out["created"] = report.created;
  out["updated"] = report.updated;
  out["unchanged"] = report.unchanged;
  out["rejected"] = report.rejected;
  out["conflictsOpened"] = report.conflictsOpened;
  nlohmann::json per_kind = nlohmann::json::object();
  for (const auto& [kind, count] : report.perKind) per_kind[kind] = count;
  out["perKind"] = std::move(per_kind);
  nlohmann::json warnings = nlohmann::json::array();
  for (const auto& w : report.warnings) warnings.push_back(write_label_value(w));
  out["warnings"] = std::move(warnings);
  out["integrity"] = report.integrity;
  return out;
}

}  // namespace catalog
