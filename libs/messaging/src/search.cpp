// Message search: the full-text index first, a Unicode-aware substring match
// when the index refuses the query. Filters, ranking and order run in SQL.

#include <sqlite3.h>

#include "common/text.hpp"
#include "internal.hpp"

namespace messaging {

namespace {

using namespace detail;

// chat_lower(text): the Unicode lower-case form; SQLite's own lower() maps ASCII only.
void chat_lower(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  if (!p) {
    sqlite3_result_null(ctx);
    return;
  }
  const auto lowered = unicode_lower(std::string_view(p, static_cast<std::size_t>(sqlite3_value_bytes(argv[0]))));
  sqlite3_result_text(ctx, lowered.data(), static_cast<int>(lowered.size()), SQLITE_TRANSIENT);
}

constexpr std::string_view kColumns =
    "SELECT m.id,m.channel_id,m.author_id,m.body,m.sent_at,m.edited_at,m.reply_to_id ";
// ?2 the channel (NULL: every channel), ?3 the attachment filter (NULL: none).
// A deleted channel's messages never show, while their rows are still being removed.
constexpr std::string_view kFilters =
    " AND m.channel_id NOT IN (SELECT channel_id FROM channel_purges)"
    " AND (?2 IS NULL OR m.channel_id=?2)"
    " AND (?3 IS NULL OR EXISTS(SELECT 1 FROM attachments a WHERE a.message_id=m.id) = ?3)";

std::string oldest_first() {
  return " ORDER BY COALESCE(time_key(m.sent_at), -9223372036854775807-1) ASC, m.sent_at ASC, m.id ASC";
}

std::expected<std::vector<MessageInfo>, sql::Error> run(sql::Connection& db, const std::string& text,
                                                        std::optional<std::string_view> query,
                                                        const std::optional<std::string>& channel_id,
                                                        std::optional<bool> has_attachment) {
  auto st = db.prepare(text);
  if (!st) return std::unexpected(st.error());
  std::optional<std::int64_t> filter;
  if (has_attachment) filter = *has_attachment ? 1 : 0;
  if (query) {
    if (auto b = st->bind(1, *query); !b) return std::unexpected(b.error());
  }
  if (auto b = st->bind(2, channel_id); !b) return std::unexpected(b.error());
  if (auto b = st->bind(3, filter); !b) return std::unexpected(b.error());
  auto rows = collect_message_rows(*st);
  if (!rows) return std::unexpected(rows.error());
  return load_reactions_and_attachments(db, std::move(*rows));
}

}  // namespace

std::vector<MessageInfo> search_messages(const fs::path& store_path, std::string_view query,
                                         const std::optional<std::string>& channel_id,
                                         std::optional<bool> has_attachment) {
  const auto q = common::trim_ws(query);
  if (q.empty() && !has_attachment) return {};
  auto db = open(store_path);
  if (!db) return {};

  if (q.empty()) {
    auto all = run(*db, std::string(kColumns) + "FROM messages m WHERE 1" + std::string(kFilters) + oldest_first(),
                   std::nullopt, channel_id, has_attachment);
    return all ? std::move(*all) : std::vector<MessageInfo>{};
  }

  // The trimmed query is the index's own query expression; best rank first.
  // Ordered here, not by the index (which takes a lone "ORDER BY rank" on
  // itself and ranks every hit before the filters): only the messages
  // shown are ranked, so hits of other channels or of a deleted channel
  // whose index rows are still there cost little.
  auto hits = run(*db,
                  std::string(kColumns) +
                      "FROM messages_fts f JOIN messages m ON m.rowid = f.rowid WHERE messages_fts MATCH ?1" +
                      std::string(kFilters) + " ORDER BY rank, m.rowid",
                  q, channel_id, has_attachment);
  if (hits) return std::move(*hits);

  if (sqlite3_create_function_v2(db->handle(), "chat_lower", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                 &chat_lower, nullptr, nullptr, nullptr) != SQLITE_OK)
    return {};
  const auto needle = unicode_lower(q);
  auto found = run(*db,
                   std::string(kColumns) + "FROM messages m WHERE instr(chat_lower(m.body), ?1) > 0" +
                       std::string(kFilters) + oldest_first(),
                   needle, channel_id, has_attachment);
  return found ? std::move(*found) : std::vector<MessageInfo>{};
}

}  // namespace messaging
