#pragma once
// The error of every operations store call, the texts shown for it, and the
// three field checks every validator of the store is built from.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "common/sqlite.hpp"

namespace operations {

struct OpsError {
  enum class Kind { NotFound, Invalid, Stale, Lifecycle, Conflict, Storage };
  Kind kind = Kind::Storage;
  std::string message;            // Invalid, Lifecycle, Conflict
  std::uint64_t current = 0;      // Stale: the stored revision
  std::uint64_t expected = 0;     // Stale: the revision the caller had
  common::sqlite::Error sqlite;   // Storage: the library's error, unchanged

  static OpsError not_found() { return {Kind::NotFound, {}, 0, 0, {}}; }
  static OpsError invalid(std::string m) { return {Kind::Invalid, std::move(m), 0, 0, {}}; }
  static OpsError stale(std::uint64_t current, std::uint64_t expected) {
    return {Kind::Stale, {}, current, expected, {}};
  }
  static OpsError lifecycle(std::string m) { return {Kind::Lifecycle, std::move(m), 0, 0, {}}; }
  static OpsError conflict(std::string m) { return {Kind::Conflict, std::move(m), 0, 0, {}}; }
  static OpsError storage(common::sqlite::Error e) { return {Kind::Storage, {}, 0, 0, std::move(e)}; }
  // A storage failure that did not come from the library (a serialiser's message).
  static OpsError storage_text(std::string m) { return storage(common::sqlite::Error{1, std::move(m), 1}); }

  // "not found", "invalid: …", "stale: …", "lifecycle: …", "conflict: …", "storage: …".
  std::string text() const;
  // One line naming the variant and its fields: NotFound, Invalid("…"),
  // Stale { current: 7, expected: 6 }, Lifecycle("…"), Conflict("…"), Sqlite(…).
  std::string diagnostic() const;

  friend bool operator==(const OpsError& a, const OpsError& b) {
    return a.kind == b.kind && a.message == b.message && a.current == b.current && a.expected == b.expected &&
           a.sqlite.code == b.sqlite.code && a.sqlite.message == b.sqlite.message;
  }
};

// "changed by someone else (revision {current}, you have {expected}) — refresh and try again".
std::string stale_message(std::uint64_t current, std::uint64_t expected);

// A text between double quotes with quote, backslash, control and other
// non-printing characters escaped (the diagnostic form of a message).
std::string quoted_diagnostic(std::string_view text);

// Characters as Unicode scalar values (bytes of broken UTF-8 count one each).
std::size_t char_count(std::string_view text);

using CheckResult = std::expected<void, OpsError>;

// Not blank after trimming white space, at most 120 characters untrimmed.
CheckResult check_required_text(std::string_view value, std::string_view field);
// At most `limit` characters; empty always passes.
CheckResult check_max_chars(std::string_view value, std::size_t limit, std::string_view field);
// Byte-for-byte one of the words; the message lists them joined by "|".
CheckResult check_one_of(std::string_view value, std::initializer_list<std::string_view> allowed,
                         std::string_view field);
CheckResult check_one_of(std::string_view value, std::span<const std::string_view> allowed, std::string_view field);

// An Invalid error holding its own copy of the message.
inline OpsError invalid(std::string_view message) { return OpsError::invalid(std::string(message)); }

}  // namespace operations
