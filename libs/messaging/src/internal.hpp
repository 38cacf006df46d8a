#pragma once
// Helpers shared by the chat store's translation units.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/group_commit.hpp"
#include "common/sqlite.hpp"
#include "messaging/store.hpp"

namespace messaging::detail {

namespace sql = common::sqlite;

// The first `n` characters of `s`.
std::string_view cut_chars(std::string_view s, std::size_t n);
// Unicode lower-case mapping (full, root locale).
std::string unicode_lower(std::string_view s);
// The code points of `s`; a malformed byte gives U+FFFD.
std::vector<char32_t> code_points(std::string_view s);
bool is_white_space(char32_t c);

// What the first open makes of a folder without the file, made in memory:
// the schema, with the older store's files in `dir` brought in. Nothing is
// written on disk.
Result<Db> open_in_memory(const fs::path& dir);
// What the first open makes of `found`, a file at the last migration whose
// first open was cut short before the older store's files in `dir` were
// brought in: a copy in memory with them brought in. Nothing when it has
// them, or there are none to bring; nothing is written on disk.
Result<std::optional<Db>> as_first_opened(sql::Connection& found, const fs::path& dir);

Error invalid(std::string message);
Error not_found(std::string message);
Error storage(std::string detail);
Error storage(const sql::Error& e);

// Reads a channel row of the eight columns in table order.
ChannelInfo channel_from_row(const sql::Statement& st);
// Whether `query` (one parameter, ?1 = id) gives a row.
std::expected<bool, sql::Error> has_row(sql::Connection& db, const char* query, std::string_view id);

// Statement texts shared between files.
inline constexpr std::string_view channel_columns =
    "SELECT id,workspace_id,name,created_at,category_id,position,kind,topic FROM channels";
// Chronological order: the parsed time key first, then the text and id so the
// order is total (texts that are no time come first).
inline constexpr std::string_view channel_order =
    " ORDER BY position ASC, COALESCE(time_key(created_at), -9223372036854775807-1) ASC, created_at ASC, id ASC";
// From the view: a deleted channel's messages are gone for every reader at
// once, while their rows are still being removed.
inline constexpr std::string_view message_columns =
    "SELECT id,channel_id,author_id,body,sent_at,edited_at,reply_to_id FROM live_messages";

// A day of the time key (100-ns ticks), by which messages are counted.
inline constexpr std::int64_t ticks_per_day = 864'000'000'000;

// Oldest first by instant, then text, then id: served by the time indexes.
inline std::string oldest_first_order() {
  return " ORDER BY " + sql::time_order("sent_at") + " ASC, sent_at ASC, id ASC";
}

std::expected<void, sql::Error> upsert_channel(sql::Connection& db, const ChannelInfo& c);
std::expected<void, sql::Error> upsert_read(sql::Connection& db, const ChannelRead& r);

// The current row of the seven message columns, reactions and attachments empty.
MessageInfo message_from_row(const sql::Statement& st);
// Rows of the seven message columns, reactions and attachments still empty.
std::expected<std::vector<MessageInfo>, sql::Error> collect_message_rows(sql::Statement& st);

// Runs body(db) -> Result<T> in the grouped writes of the store's file: a
// failure takes back only its own part, the answer comes once the commit is
// on disk. `bytes` is what the write carries, for the batch bound.
template <class Body, class Committed = sql::detail::NothingAfter>
auto write_grouped(const fs::path& store_path, std::size_t bytes, Body&& body, Committed&& committed = {}) {
  const sql::GroupOptions options{
      .file = database_path(store_path),
      .open = [&store_path]() -> std::expected<sql::Connection, sql::Error> {
        auto db = open(store_path);
        if (!db) return std::unexpected(sql::Error{sql::rc::error, db.error().detail, sql::rc::error});
        return std::move(*db);
      },
      .bytes = bytes};
  return sql::write_together(options, std::forward<Body>(body), [](const sql::Error& e) { return storage(e); },
                             std::forward<Committed>(committed));
}

}  // namespace messaging::detail
