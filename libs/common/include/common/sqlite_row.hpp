#pragma once
// Reading result rows by column name, and the bound-statement helpers the
// stores share: values bound to ?1, ?2 … in order, every row of a statement
// collected through a row reader, or its first row only, and strict
// positional column reads.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/sqlite.hpp"

namespace common::sqlite {

// The current row of a statement, its columns looked up by name (the first
// result column of that name, ASCII letters without regard to case). Every
// accessor answers the field's empty value for a missing, NULL or
// wrongly-typed column, and text that is not valid UTF-8. A name is looked up
// once for the statement, not on every row: one reader per statement.
class Row {
 public:
  explicit Row(const Statement& st);

  std::string text(std::string_view column) const;
  std::int64_t integer(std::string_view column) const;
  double real(std::string_view column) const;  // REAL, or INTEGER converted
  bool flag(std::string_view column) const;    // any integer but 0
  std::uint64_t revision(std::string_view column) const;  // below 1 reads 0

 protected:
  int index(std::string_view column) const;
  const Statement& st_;
  std::vector<std::string> names_;

 private:
  // The names asked for, in the order first asked, with their columns. A
  // reader asks for the same names in the same order on every row, so the
  // entry after the last one found is nearly always the next one wanted.
  struct Asked {
    std::string column;
    int index;
  };
  mutable std::vector<Asked> asked_;
  mutable std::size_t next_ = 0;
};

using SqlValue = std::variant<std::string, std::int64_t, double>;
using Params = std::vector<SqlValue>;

// Prepares one statement and binds the values; a placeholder count other than
// the number of values fails before any row is read.
std::expected<Statement, Error> bound_statement(Connection& db, std::string_view text, const Params& params = {});

// Every row of the statement given to `visit` as it is stepped, in
// statement order; nothing is kept.
template <class Visit>
std::expected<void, Error> each_row(Connection& db, std::string_view text, const Params& params, Visit&& visit) {
  auto st = bound_statement(db, text, params);
  if (!st) return std::unexpected(std::move(st.error()));
  const Row row(*st);
  for (;;) {
    auto step = st->step();
    if (!step) return std::unexpected(std::move(step.error()));
    if (*step == Step::done) return {};
    visit(row);
  }
}

// Every row of the statement through the reader, in statement order; room
// for `expected` rows is made first (a hint: a long listing is then not moved
// each time its vector grows).
template <class R, class Reader>
std::expected<std::vector<R>, Error> collect_rows(Connection& db, std::string_view text, const Params& params,
                                                 Reader&& reader, std::size_t expected = 0) {
  std::vector<R> out;
  out.reserve(expected);
  auto read = each_row(db, text, params, [&](const Row& row) { out.push_back(reader(row)); });
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

// The first row through the reader; none when the statement yields no row.
template <class R, class Reader>
std::expected<std::optional<R>, Error> first_row(Connection& db, std::string_view text, const Params& params,
                                                 Reader&& reader) {
  auto st = bound_statement(db, text, params);
  if (!st) return std::unexpected(std::move(st.error()));
  auto step = st->step();
  if (!step) return std::unexpected(std::move(step.error()));
  if (*step == Step::done) return std::optional<R>{};
  return std::optional<R>(reader(Row(*st)));
}

// The count a `SELECT count(*) AS n …` statement gives, as room to make
// before a long listing; 0 when it fails (the listing reports its own error).
inline std::size_t count_hint(Connection& db, std::string_view text, const Params& params = {}) {
  auto n = first_row<std::int64_t>(db, text, params, [](const Row& row) { return row.integer("n"); });
  return n && *n && **n > 0 ? static_cast<std::size_t>(**n) : 0;
}

// Positional reads for rows that must read whole: a value of any other
// storage class (NULL included), or text that is not valid UTF-8, is an error
// naming the column.
std::expected<std::string, Error> text_at(const Statement& st, int column);
std::expected<std::int64_t, Error> integer_at(const Statement& st, int column);

// Every row of the statement through a visitor that may fail (it returns
// std::expected<void, Error>); the first failure ends the read.
template <class Visit>
std::expected<void, Error> for_each_checked_row(Connection& db, std::string_view text, const Params& params,
                                                Visit&& visit) {
  auto st = bound_statement(db, text, params);
  if (!st) return std::unexpected(std::move(st.error()));
  for (;;) {
    auto step = st->step();
    if (!step) return std::unexpected(std::move(step.error()));
    if (*step == Step::done) return {};
    std::expected<void, Error> visited = visit(std::as_const(*st));
    if (!visited) return std::unexpected(std::move(visited.error()));
  }
}

// Every row of the statement through a reader that may fail (it returns
// std::expected<R, Error>); the first failure ends the read and no partial
// list is returned. Room for `expected` rows is made first.
template <class R, class Reader>
std::expected<std::vector<R>, Error> collect_checked_rows(Connection& db, std::string_view text,
                                                          const Params& params, Reader&& reader,
                                                          std::size_t expected = 0) {
  std::vector<R> out;
  out.reserve(expected);
  auto read = for_each_checked_row(db, text, params, [&](const Statement& st) -> std::expected<void, Error> {
    std::expected<R, Error> item = reader(st);
    if (!item) return std::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

}  // namespace common::sqlite
