#pragma once
// Column classes, the row shapes of the tactical records and the single-row
// and list reads built on them.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tactical/row_mapping.hpp"
#include "tactical/store.hpp"

namespace tactical::detail {

// Reads the current row's columns by class; the first violation is kept and
// fails the row.
class Row {
 public:
  explicit Row(const sql::Statement& st) : st_(st) {}

  std::string text(int i);
  std::optional<std::string> opt_text(int i);
  std::int64_t integer(int i);
  double real(int i);
  // Any value that is not valid text reads as the empty text (zone points).
  std::string lenient_text(int i);

  const std::optional<sql::Error>& error() const { return error_; }

 private:
  bool expect(int i, int type);
  void fail(int i, std::string what);

  const sql::Statement& st_;
  std::optional<sql::Error> error_;
};

template <class R>
struct Shape;  // table, columns, map(Row&)

inline sql::Error mismatch(std::string message) { return sql::Error{20, std::move(message), 20}; }

// Unsigned numbers above the largest stored integer bind as that integer.
inline std::int64_t clamp_i64(std::uint64_t v) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(v, max));
}

// Runs one statement with its parameters; the number of rows it changed.
template <class... A>
ReadResult<std::int64_t> execute(sql::Connection& db, std::string_view text, const A&... args) {
  auto st = db.prepare(text);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all(args...); !b) return std::unexpected(b.error());
  if (auto r = st->run(); !r) return std::unexpected(r.error());
  return db.changes();
}

// The first column of a one-row query as an integer (COUNT(*)).
template <class... A>
ReadResult<std::int64_t> count_of(sql::Connection& db, std::string_view text, const A&... args) {
  auto st = db.prepare(text);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all(args...); !b) return std::unexpected(b.error());
  auto step = st->step();
  if (!step) return std::unexpected(step.error());
  return *step == sql::Step::row ? st->column_int64(0) : 0;
}

// Runs an UPDATE of one row and reads the record back; absent when no row
// changed or the re-read finds none.
template <class R, class Load, class... A>
ReadResult<std::optional<R>> update_and_reload(sql::Connection& db, Load load, std::string_view board_id,
                                               std::string_view id, std::string_view text, const A&... args) {
  auto changed = execute(db, text, args...);
  if (!changed) return std::unexpected(changed.error());
  if (*changed == 0) return std::optional<R>{};
  return load(db, board_id, id);
}

// Puts a record back with one above the larger of its own and the stored
// row's revision; `write` runs the table's insert-or-update.
template <class R, class Load, class Write>
ReadResult<R> write_back(sql::Connection& db, R record, std::string_view now, Load load, Write write) {
  auto stored = load(db, record.boardId, record.id);
  if (!stored) return std::unexpected(stored.error());
  record.revision = std::max(record.revision, *stored ? (*stored)->revision : 0) + 1;
  record.updatedAt = now;
  if (auto r = write(record); !r) return std::unexpected(r.error());
  return record;
}

template <class R, class... A>
ReadResult<std::optional<R>> read_one(sql::Connection& db, std::string_view text, const A&... args) {
  auto st = db.prepare(text);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all(args...); !b) return std::unexpected(b.error());
  auto step = st->step();
  if (!step) return std::unexpected(step.error());
  if (*step == sql::Step::done) return std::optional<R>{};
  auto mapped = map_row<R>(*st);
  if (!mapped) return std::unexpected(mapped.error());
  return std::optional<R>(std::move(*mapped));
}

template <class R, class... A>
ReadResult<std::vector<R>> read_all(sql::Connection& db, std::string_view text, const A&... args) {
  auto st = db.prepare(text);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all(args...); !b) return std::unexpected(b.error());
  std::vector<R> out;
  for (;;) {
    auto step = st->step();
    if (!step) return std::unexpected(step.error());
    if (*step == sql::Step::done) return out;
    auto mapped = map_row<R>(*st);
    if (!mapped) return std::unexpected(mapped.error());
    out.push_back(std::move(*mapped));
  }
}

// "SELECT <columns> FROM <table> WHERE id = ?1 AND board_id = ?2".
template <class R>
ReadResult<std::optional<R>> load_by_id(sql::Connection& db, std::string_view board_id, std::string_view id) {
  static const std::string text =
      std::string("SELECT ") + Shape<R>::columns + " FROM " + Shape<R>::table + " WHERE id = ?1 AND board_id = ?2";
  return read_one<R>(db, text, id, board_id);
}

// Every row of the board in the shape's order.
template <class R>
ReadResult<std::vector<R>> list_of_board(sql::Connection& db, std::string_view board_id) {
  static const std::string text = std::string("SELECT ") + Shape<R>::columns + " FROM " + Shape<R>::table +
                                  " WHERE board_id = ?1 ORDER BY " + Shape<R>::order;
  return read_all<R>(db, text, board_id);
}

// Plain inserts of whole records, every column from the record (snapshot
// restores and copies).
ReadResult<std::int64_t> insert_row(sql::Connection& db, const TacticalUnit& r);
ReadResult<std::int64_t> insert_row(sql::Connection& db, const TacticalObjective& r);
ReadResult<std::int64_t> insert_row(sql::Connection& db, const IncidentItem& r);
ReadResult<std::int64_t> insert_row(sql::Connection& db, const TacticalConnection& r);
ReadResult<std::int64_t> insert_row(sql::Connection& db, const TacticalWing& r);
ReadResult<std::int64_t> insert_row(sql::Connection& db, const TacticalZone& r);
ReadResult<std::int64_t> insert_row(sql::Connection& db, const TacticalOrder& r);
ReadResult<std::int64_t> insert_row(sql::Connection& db, const TacticalAlert& r);
ReadResult<std::int64_t> insert_row(sql::Connection& db, const TacticalStroke& r);
ReadResult<std::int64_t> insert_row(sql::Connection& db, const OperationRoute& r);
ReadResult<std::int64_t> insert_row(sql::Connection& db, const TacticalGraphic& r);

}  // namespace tactical::detail
