#pragma once
// The error value of every catalogue operation.

#include <string>

#include "common/sqlite.hpp"

namespace catalog {

struct CatalogError {
  enum class Kind { NotFound, Invalid, Conflict, Sqlite };
  Kind kind = Kind::Sqlite;
  std::string message;          // Invalid and Conflict: the text shown to users
  common::sqlite::Error sqlite;  // Sqlite: the library's error, unchanged

  static CatalogError not_found() { return {Kind::NotFound, {}, {}}; }
  static CatalogError invalid(std::string m) { return {Kind::Invalid, std::move(m), {}}; }
  static CatalogError conflict(std::string m) { return {Kind::Conflict, std::move(m), {}}; }
  static CatalogError storage(common::sqlite::Error e) { return {Kind::Sqlite, {}, std::move(e)}; }

  // "not found", "invalid: …", "conflict: …", "sqlite: …".
  std::string text() const;
};

}  // namespace catalog
