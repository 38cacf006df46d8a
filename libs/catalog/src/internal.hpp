#pragma once
// Helpers shared by the catalogue's translation units.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "catalog/store.hpp"
#include "common/text.hpp"

namespace catalog::detail {

template <class T>
using Result = std::expected<T, CatalogError>;

inline CatalogError storage(sql::Error e) { return CatalogError::storage(std::move(e)); }

// Reads the columns of the current row under strict types: a text column
// must hold valid UTF-8 text, an integer column an integer; NULL is an error
// except where a reader asks for an optional value. The first violation is kept.
class Row {
 public:
  explicit Row(const sql::Statement& st) : st_(st) {}

  std::string text(int i) {
    if (!expect(i, sql::column_type::text)) return {};
    std::string v = st_.column_text(i);
    if (!common::is_valid_utf8(v)) fail(i, "Invalid UTF-8 text");
    return v;
  }
  std::int64_t integer(int i) { return expect(i, sql::column_type::integer) ? st_.column_int64(i) : 0; }
  double real(int i) {
    const int type = st_.column_type(i);
    if (type == sql::column_type::integer) return static_cast<double>(st_.column_int64(i));
    return expect(i, sql::column_type::real) ? st_.column_double(i) : 0.0;
  }
  std::optional<double> opt_real(int i) {
    if (st_.column_type(i) == sql::column_type::null) return std::nullopt;
    return real(i);
  }
  std::optional<std::int64_t> opt_integer(int i) {
    if (st_.column_type(i) == sql::column_type::null) return std::nullopt;
    return integer(i);
  }

  const std::optional<CatalogError>& error() const { return error_; }

 private:
  bool expect(int i, int type) {
    if (i >= st_.column_count()) return fail(i, "Invalid column index");
    const int found = st_.column_type(i);
    if (found == type) return true;
    static constexpr const char* names[] = {"", "Integer", "Real", "Text", "Blob", "Null"};
    return fail(i, std::string("Invalid column type ") + (found >= 1 && found <= 5 ? names[found] : "Null"));
  }
  bool fail(int i, std::string what) {
    if (!error_)
      error_ = CatalogError::storage(
          sql::Error{1, what + " at index: " + std::to_string(i) + ", name: " + st_.column_name(i), 1});
    return false;
  }

  const sql::Statement& st_;
  std::optional<CatalogError> error_;
};

// Prepared statements of one connection, prepared once and reset on reuse.
class Statements {
 public:
  explicit Statements(sql::Connection& db) : db_(db) {}
  sql::Connection& db() { return db_; }

  template <class... A>
  Result<sql::Statement*> bound(std::string_view text, const A&... args) {
    auto it = cache_.find(text);
    if (it == cache_.end()) {
      auto st = db_.prepare(text);
      if (!st) return std::unexpected(storage(std::move(st.error())));
      it = cache_.emplace(std::string(text), std::move(*st)).first;
    } else {
      it->second.reset();
      it->second.clear_bindings();
    }
    if (it->second.parameter_count() != static_cast<int>(sizeof...(A)))
      return std::unexpected(storage(sql::Error{25, "Wrong number of parameters passed to query. Got " +
                                                        std::to_string(sizeof...(A)) + ", needed " +
                                                        std::to_string(it->second.parameter_count()),
                                                25}));
    if (auto b = it->second.bind_all(args...); !b) return std::unexpected(storage(std::move(b.error())));
    return &it->second;
  }

  // Runs a statement that returns no rows.
  template <class... A>
  Result<void> run(std::string_view text, const A&... args) {
    auto st = bound(text, args...);
    if (!st) return std::unexpected(st.error());
    if (auto r = (*st)->run(); !r) return std::unexpected(storage(std::move(r.error())));
    return {};
  }

  // Column 0 of the first row as text, or none when there is no row.
  template <class... A>
  Result<std::optional<std::string>> text(std::string_view text, const A&... args) {
    auto st = bound(text, args...);
    if (!st) return std::unexpected(st.error());
    auto step = (*st)->step();
    if (!step) return std::unexpected(storage(std::move(step.error())));
    if (*step == sql::Step::done) return std::optional<std::string>{};
    Row row(**st);
    std::optional<std::string> out(row.text(0));
    (*st)->reset();
    if (row.error()) return std::unexpected(*row.error());
    return out;
  }

  // Column 0 of the first row as an integer (counts and COALESCE reads).
  template <class... A>
  Result<std::int64_t> count(std::string_view text, const A&... args) {
    auto st = bound(text, args...);
    if (!st) return std::unexpected(st.error());
    auto step = (*st)->step();
    if (!step) return std::unexpected(storage(std::move(step.error())));
    if (*step == sql::Step::done) return std::unexpected(no_rows());
    Row row(**st);
    const auto out = row.integer(0);
    (*st)->reset();
    if (row.error()) return std::unexpected(*row.error());
    return out;
  }

  // Every row through `read` (called with a Row), in query order; the first
  // failing row ends the listing with its error.
  template <class T, class F, class... A>
  Result<std::vector<T>> collect(F read, std::string_view text, const A&... args) {
    auto st = bound(text, args...);
    if (!st) return std::unexpected(st.error());
    std::vector<T> out;
    for (;;) {
      auto step = (*st)->step();
      if (!step) return std::unexpected(storage(std::move(step.error())));
      if (*step == sql::Step::done) return out;
      Row row(**st);
      out.push_back(read(row));
      if (row.error()) {
        (*st)->reset();
        return std::unexpected(*row.error());
      }
    }
  }

  static CatalogError no_rows() { return storage(sql::Error{1, "Query returned no rows", 1}); }

 private:
  sql::Connection& db_;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, sql::Statement, Hash, std::equal_to<>> cache_;
};

// Begins a BEGIN IMMEDIATE transaction.
Result<void> begin(sql::Connection& db);
// Rolls back when the connection is still inside a transaction.
void abandon(sql::Connection& db);

// Runs `body` (called with a Statements) inside one write transaction on a
// fresh connection: committed when it succeeds, rolled back when it fails.
template <class T, class F>
Result<T> in_transaction(const CatalogStore& store, F body) {
  auto db = store.connect();
  if (!db) return std::unexpected(db.error());
  if (auto b = begin(*db); !b) return std::unexpected(b.error());
  Statements st(*db);
  auto result = body(st);
  if (result) {
    if (auto c = finish_transaction(*db); !c) return std::unexpected(c.error());
  } else {
    abandon(*db);
  }
  return result;
}

// A stored JSON object (fields_json): anything else reads as an empty object.
nlohmann::json read_fields_object(std::string_view text);
// A stored JSON value (value_json, meta_json): unreadable text is null.
nlohmann::json read_json_or_null(std::string_view text);

// The fields_json of the version that a snapshot holds for an entity.
inline constexpr std::string_view version_fields_sql =
    "SELECT v.fields_json FROM cat_snapshot_versions sv JOIN cat_entity_versions v ON v.id = sv.version_id "
    "WHERE sv.snapshot_id = ?1 AND sv.entity_id = ?2";

// Lays the patch's local overrides of one entity over its fields.
Result<void> lay_overrides(Statements& st, std::string_view entity_id, std::string_view patch,
                           nlohmann::json& fields);

// Open conflicts of an entity in a patch.
Result<std::int64_t> open_conflicts(Statements& st, std::string_view entity_id, std::string_view patch);

// Row readers (column order of the statements that use them).
inline constexpr std::string_view snapshot_columns =
    "SELECT id, patch, state, source, provider_id, base_snapshot_id, entity_count, changed_count, conflict_count, "
    "integrity, note, created_by, created_at, promoted_at, promoted_by FROM cat_snapshots";
CatalogSnapshot read_snapshot_row(Row& r);

inline constexpr std::string_view provider_columns =
    "SELECT p.id, p.label, p.state, p.kinds_json, p.attribution, p.terms_note, p.enabled_at, p.last_sync_at, "
    "p.last_error, p.precedence, (SELECT COUNT(*) FROM cat_provider_records r WHERE r.provider_id = p.id) AS "
    "record_count FROM cat_providers p";
CatalogProvider read_provider_row(Row& r);

// A stored JSON list of texts; unreadable text gives an empty list.
std::vector<std::string> read_text_list(std::string_view text);

// Steps of the import on a statement cache (the public statics wrap these).
Result<ProviderRecordRef> insert_provider_record(Statements& st, std::string_view provider_id, std::string_view kind,
                                                 std::string_view external_id, std::string_view patch,
                                                 std::string_view payload, std::string_view observed_at,
                                                 std::string_view sync_run_id);
Result<void> ensure_provider(Statements& st, std::string_view id, std::string_view label,
                             std::string_view attribution);
Result<std::int64_t> provider_precedence(Statements& st, std::string_view id);
Result<std::optional<std::string>> entity_by_external_id(Statements& st, std::string_view provider_id,
                                                         std::string_view key);
Result<void> rebuild_coverage(Statements& st, std::string_view snapshot_id);
Result<std::string> snapshot_integrity(Statements& st, std::string_view snapshot_id);
// Rewrites the search rows of every entity listed in temp.cat_touched.
Result<void> reindex_touched(Statements& st);

// The process-wide lock that queues the imports of one database file.
std::mutex& import_lock(const std::filesystem::path& path);

// The newest-first pages, one text per filter given (each walks the index of
// its order): raw provider records by provider and kind, conflicts by patch
// and state. Parameters: ?1 and ?2 the filters, ?3 the limit.
const std::string& provider_records_page_sql(bool by_provider, bool by_kind);
const std::string& conflicts_page_sql(bool by_patch, bool by_state);

}  // namespace catalog::detail
