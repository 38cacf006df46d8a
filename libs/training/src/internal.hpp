#pragma once
// What the training store's sources share: the error helpers, the strict
// reading of a row by column name, the lenient reading of stored lists, and
// one-statement writes.

#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/group_commit.hpp"
#include "common/sqlite.hpp"
#include "common/sqlite_row.hpp"
#include "training/store.hpp"

namespace training::detail {

namespace sql = common::sqlite;

inline TrainingError storage(sql::Error e) { return TrainingError::storage(std::move(e)); }

inline std::unexpected<TrainingError> fail(sql::Error e) {
  return std::unexpected(storage(std::move(e)));
}

// Runs a store operation; an exception (memory, a library) becomes a storage
// error instead of leaving the call.
template <class F>
auto guarded(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& e) {
    return std::unexpected(TrainingError::storage_text(e.what()));
  }
}

// The current row's columns looked up by their exact name; a missing column,
// or a value of another storage class, is an error naming it.
class NamedColumns {
 public:
  explicit NamedColumns(const sql::Statement& st);
  // With the names of the statement's columns read once for all its rows (a
  // listing of a million rows reads them once, not a million times).
  NamedColumns(const sql::Statement& st, const std::vector<std::string>& names);
  static std::vector<std::string> names_of(const sql::Statement& st);
  std::expected<std::string, sql::Error> text(std::string_view name) const;
  std::expected<std::int64_t, sql::Error> integer(std::string_view name) const;

 private:
  std::expected<int, sql::Error> index(std::string_view name) const;
  const sql::Statement& st_;
  std::vector<std::string> own_;
  const std::vector<std::string>* names_;
};

// Runs `body(db)` among the file's grouped writes: writes that meet share one
// immediate transaction, each in a savepoint of its own (an error takes back
// only its own part), and each is answered once that commit is on disk; a
// lost commit answers to_error(the library's error).
template <class Body, class ToError>
auto write_grouped(const TrainingStore& store, Body&& body, ToError&& to_error) {
  return sql::write_together(sql::file_writes(store.path()), std::forward<Body>(body), std::forward<ToError>(to_error));
}

template <class Body>
auto write_grouped(const TrainingStore& store, Body&& body) {
  return write_grouped(store, std::forward<Body>(body), [](const sql::Error& e) { return storage(e); });
}

// Reads text columns into members, in order; the first failure wins.
template <class R>
std::expected<void, sql::Error> read_texts(const NamedColumns& row, R& out,
                                           std::initializer_list<std::pair<std::string_view, std::string R::*>> columns) {
  for (const auto& [name, member] : columns) {
    auto v = row.text(name);
    if (!v) return std::unexpected(std::move(v.error()));
    out.*member = std::move(*v);
  }
  return {};
}

// A stored write counter; below 1 reads 0.
inline std::uint64_t revision_of(std::int64_t stored) {
  return stored < 1 ? 0 : static_cast<std::uint64_t>(stored);
}

// A stored JSON array of texts; anything that does not read whole is empty.
std::vector<std::string> read_id_list(std::string_view text);
std::string id_list_text(const std::vector<std::string>& ids);

// Runs one write statement and gives the rows it changed.
std::expected<std::int64_t, sql::Error> changed_rows(sql::Connection& db, std::string_view text,
                                                     const sql::Params& params);

// The first row through a reader that may fail; none without a row.
template <class R, class Reader>
std::expected<std::optional<R>, sql::Error> first_checked(sql::Connection& db, std::string_view text,
                                                          const sql::Params& params, Reader&& reader) {
  auto rows = sql::collect_checked_rows<R>(db, text, params, std::forward<Reader>(reader));
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::optional<R>{};
  return std::optional<R>(std::move(rows->front()));
}

// Row readers that fail as the database does.
std::expected<Track, sql::Error> track_from(const sql::Statement& st);
std::expected<SuccessionPlan, sql::Error> plan_from(const sql::Statement& st);
std::expected<Enrollment, sql::Error> enrollment_from(const sql::Statement& st);
std::expected<StepCompletion, sql::Error> completion_from(const sql::Statement& st);
std::expected<Enrollment, sql::Error> enrollment_of(const NamedColumns& row);
std::expected<StepCompletion, sql::Error> completion_of(const NamedColumns& row);

// The track with that id on the caller's connection (inside its transaction).
std::expected<std::optional<Track>, sql::Error> track_on(sql::Connection& db, std::string_view id);

inline std::int64_t as_int(std::uint64_t v) { return static_cast<std::int64_t>(v); }

}  // namespace training::detail
