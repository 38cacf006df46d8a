#pragma once
// The bodies of the operations/json.hpp templates, instantiated for each
// record type in one of the json_*.cpp files (split so they compile side by
// side).

#include <nlohmann/json.hpp>
#include <wire/schema.hpp>

#include "operations/json.hpp"
#include "operations/schemas.hpp"

namespace operations {

template <json_record R>
void write_json(const R& record, std::string& out) {
  wire::write_text(out, record);
}

template <json_record R>
nlohmann::json write_value(const R& record) {
  return wire::write_value(record);
}

template <json_record R>
void write_value_text(const R& record, std::string& out) {
  wire::write_value_text(out, record);
}

template <json_record R>
std::expected<R, wire::Error> read_json(std::string_view text) {
  return wire::read_text<R>(text);
}

template <json_record R>
std::expected<R, wire::Error> read_content(nlohmann::ordered_json&& value) {
  return wire::read_buffered<R>(std::move(value));
}

}  // namespace operations

#define QV_OPS_INSTANTIATE(R)                                                        \
  template void operations::write_json<R>(const R&, std::string&);                  \
  template nlohmann::json operations::write_value<R>(const R&);                     \
  template void operations::write_value_text<R>(const R&, std::string&);            \
  template std::expected<R, wire::Error> operations::read_json<R>(std::string_view); \
  template std::expected<R, wire::Error> operations::read_content<R>(nlohmann::ordered_json&&);

// The named entry points of the records.
#define QV_OPS_NAMED(snake, R)                                                                       \
  void operations::write_##snake##_json(const R& record, std::string& out) { write_json(record, out); } \
  std::expected<R, wire::Error> operations::read_##snake##_content(nlohmann::ordered_json&& value) {      \
    return read_content<R>(std::move(value));                                                          \
  }
#define QV_OPS_NAMED_VALUE(snake, R) \
  nlohmann::json operations::write_##snake##_value(const R& record) { return write_value(record); }
