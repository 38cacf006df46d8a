/*
 * Reads typed values from a statement's current row, by column name through Row or by position
 * through text_at and integer_at, and prepares statements with their parameters bound. The by-name
 * readers resolve their column through Row::index and answer a missing column or unexpected type
 * with an empty or zero value, while the positional readers return an Error. Row keeps the column
 * names and earlier lookups, so reading row after row through one Row stays cheap.
 */
#include "common/sqlite_row.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace common::sqlite {

namespace {

// Folds only ASCII A-Z: "ID" matches "id", while other letters must match byte for byte.
bool column_name_equal(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// The library's code for a parameter or column number out of range.
constexpr int kRangeCode = 25;

Error column_out_of_range(int column) {
  return Error{kRangeCode, "Invalid column index: " + std::to_string(column), kRangeCode};
}

// Types outside 1 to 5 read as "Null", which keeps the array index in bounds. Callers check the
// column range first.
Error wrong_column_type(const Statement& st, int i) {
  static constexpr const char* names[] = {"Null", "Integer", "Real", "Text", "Blob", "Null"};
  const int t = st.column_type(i);
  return Error{rc::error,
               std::string("Invalid column type ") + (t >= 1 && t <= 5 ? names[t] : "Null") + " at index: " +
                   std::to_string(i) + ", name: " + st.column_name(i),
               rc::error};
}

}  // namespace

Row::Row(const Statement& st) : st_(st) {
  const int n = st.column_count();
  names_.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) names_.push_back(st.column_name(i));
}

// Returns -1 for an unknown name. asked_ holds requests in the order first made, and next_ guesses
// that they repeat in that order: a loop asking "id" then "name" fills two entries on its first
// row, then wraps to 0 and hits at the first comparison each time.
int Row::index(std::string_view column) const {
  if (next_ >= asked_.size()) next_ = 0;
  if (next_ < asked_.size() && asked_[next_].column == column) return asked_[next_++].index;
  for (std::size_t k = 0; k < asked_.size(); ++k)
    if (asked_[k].column == column) {
      next_ = k + 1;
      return asked_[k].index;
    }
  int found = -1;
  for (std::size_t i = 0; i < names_.size(); ++i)
    if (column_name_equal(names_[i], column)) {
      found = static_cast<int>(i);
      break;
    }
  // Bounded, for a caller that makes up names as it goes.
  constexpr std::size_t kMaxAsked = 128;
  // Misses are stored too, as -1, so an absent column costs the scan of names_ once.
  if (asked_.size() < kMaxAsked) {
    asked_.push_back(Asked{std::string(column), found});
    next_ = asked_.size();
  }
  return found;
}

std::string Row::text(std::string_view column) const {
  const int i = index(column);
  if (i < 0 || st_.column_type(i) != column_type::text) return {};
  std::string v = st_.column_text(i);
  if (!is_valid_utf8(v)) return {};
  return v;
}

std::int64_t Row::integer(std::string_view column) const {
  const int i = index(column);
  if (i < 0 || st_.column_type(i) != column_type::integer) return 0;
  return st_.column_int64(i);
}

double Row::real(std::string_view column) const {
  const int i = index(column);
  if (i < 0) return 0.0;
  const int t = st_.column_type(i);
  if (t == column_type::real) return st_.column_double(i);
  if (t == column_type::integer) return static_cast<double>(st_.column_int64(i));
  return 0.0;
}

bool Row::flag(std::string_view column) const { return integer(column) != 0; }

// Zero and negative values become 0, so the cast cannot wrap -1 into a huge number.
std::uint64_t Row::revision(std::string_view column) const {
  const std::int64_t v = integer(column);
  return v < 1 ? 0 : static_cast<std::uint64_t>(v);
}

std::expected<std::string, Error> text_at(const Statement& st, int column) {
  if (column < 0 || column >= st.column_count()) return std::unexpected(column_out_of_range(column));
  if (st.column_type(column) != column_type::text) return std::unexpected(wrong_column_type(st, column));
  std::string v = st.column_text(column);
  // Malformed UTF-8 gets the wrong-type error even though the column is text.
  if (!is_valid_utf8(v)) return std::unexpected(wrong_column_type(st, column));
  return v;
}

std::expected<std::int64_t, Error> integer_at(const Statement& st, int column) {
  if (column < 0 || column >= st.column_count()) return std::unexpected(column_out_of_range(column));
  if (st.column_type(column) != column_type::integer) return std::unexpected(wrong_column_type(st, column));
  return st.column_int64(column);
}

std::expected<Statement, Error> bound_statement(Connection& db, std::string_view text, const Params& params) {
  auto st = db.prepare(text);
  if (!st) return std::unexpected(std::move(st.error()));
  const int needed = st->parameter_count();
  // Checked before binding because SQLite reads an unbound parameter as NULL instead of failing.
  if (needed != static_cast<int>(params.size()))
    return std::unexpected(Error{25,
                                 "Wrong number of parameters passed to query. Got " + std::to_string(params.size()) +
                                     ", needed " + std::to_string(needed),
                                 25});
  // SQLite numbers parameters from 1, so the index is raised before each bind.
  int index = 0;
  for (const auto& p : params) {
    ++index;
    auto bound = std::visit([&](const auto& v) { return st->bind(index, v); }, p);
    if (!bound) return std::unexpected(std::move(bound.error()));
  }
  return std::move(*st);
}

}  // namespace common::sqlite
