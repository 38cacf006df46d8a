// Message search: the full-text index first, a Unicode-aware substring match
// when the index refuses the query. Filters, readable channels, ranking,
// order and limit all run in SQL, so a search reads only what it answers and
// its memory does not grow with the store; its work is bounded by a budget.

#include <sqlite3.h>

#include <time.h>

#include <chrono>
#include <map>

#include "common/read_hook.hpp"
#include "common/text.hpp"
#include "internal.hpp"

namespace messaging {

namespace {

using namespace detail;
using Clock = std::chrono::steady_clock;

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

// The member's access, asked once per channel within one search.
struct Readable {
  const std::function<bool(std::string_view)>* ask;
  std::map<std::string, bool, std::less<>> known;
};

// chat_readable(channel_id): 1 when the member may read the channel.
void chat_readable(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto* readable = static_cast<Readable*>(sqlite3_user_data(ctx));
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const std::string_view id = p ? std::string_view(p, static_cast<std::size_t>(sqlite3_value_bytes(argv[0])))
                                : std::string_view{};
  auto it = readable->known.find(id);
  if (it == readable->known.end()) it = readable->known.emplace(std::string(id), (*readable->ask)(id)).first;
  sqlite3_result_int(ctx, it->second ? 1 : 0);
}

// The processor time this thread has used.
std::chrono::nanoseconds thread_cpu() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// A search's budget is the processor time it takes, not the time it waits
// for a processor: searches at once on a busy machine are not cut short for
// sharing it. No more time can have been used than has passed, so the cheap
// clock is read first and the thread's own only past that point.
struct Deadline {
  Clock::time_point wall;
  std::chrono::nanoseconds cpu;
  std::int64_t checks = 0;
};

int past_deadline(void* context) {
  auto& d = *static_cast<Deadline*>(context);
  ++d.checks;
  if (Clock::now() < d.wall) return 0;
  return thread_cpu() >= d.cpu ? 1 : 0;
}

constexpr int kStepsPerCheck = 1000;

// The search's functions and its deadline on a connection, taken off again
// when the search ends: the connection goes on to other calls.
class SearchSession {
 public:
  SearchSession(sql::Connection& db, const SearchBounds& bounds) : db_(db), cost_(bounds.cost) {
    if (cost_ != nullptr) {
      cost_->reused = db.reused();
      int high = 0;
      (void)sqlite3_db_status(db.handle(), SQLITE_DBSTATUS_CACHE_MISS, &misses_from_, &high, 0);
      cpu_from_ = thread_cpu();
    }
    if (bounds.readable) {
      readable_.ask = &bounds.readable;
      ok_ = sqlite3_create_function_v2(db.handle(), "chat_readable", 1, SQLITE_UTF8 | SQLITE_DIRECTONLY, &readable_,
                                       &chat_readable, nullptr, nullptr, nullptr) == SQLITE_OK;
      has_readable_ = ok_;
    }
    ok_ = ok_ && sqlite3_create_function_v2(db.handle(), "chat_lower", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                            &chat_lower, nullptr, nullptr, nullptr) == SQLITE_OK;
    if (bounds.budget) {
      deadline_ = Deadline{Clock::now() + *bounds.budget, thread_cpu() + *bounds.budget};
      // Checked every thousand steps of the statement's program.
      sqlite3_progress_handler(db.handle(), kStepsPerCheck, &past_deadline, &deadline_);
    }
  }
  ~SearchSession() {
    if (cost_ != nullptr) {
      cost_->cpu = thread_cpu() - cpu_from_;
      int misses = 0, high = 0;
      if (sqlite3_db_status(db_.handle(), SQLITE_DBSTATUS_CACHE_MISS, &misses, &high, 0) == SQLITE_OK)
        cost_->pages_read = misses - misses_from_;
      cost_->steps = deadline_.checks * kStepsPerCheck;
    }
    sqlite3_progress_handler(db_.handle(), 0, nullptr, nullptr);
    // A function left behind would point at this search's access: the
    // connection then goes, instead of waiting idle for another call.
    if (has_readable_ && sqlite3_create_function_v2(db_.handle(), "chat_readable", 1, SQLITE_UTF8, nullptr, nullptr,
                                                    nullptr, nullptr, nullptr) != SQLITE_OK)
      db_.close();
  }
  SearchSession(const SearchSession&) = delete;
  SearchSession& operator=(const SearchSession&) = delete;
  bool ok() const { return ok_; }
  bool filters_readable() const { return has_readable_; }

 private:
  sql::Connection& db_;
  Readable readable_{};
  Deadline deadline_{};
  SearchCost* cost_;
  std::chrono::nanoseconds cpu_from_{};
  int misses_from_ = 0;
  bool ok_ = true;
  bool has_readable_ = false;
};

constexpr std::string_view kColumns =
    "SELECT m.id,m.channel_id,m.author_id,m.body,m.sent_at,m.edited_at,m.reply_to_id ";

// The filters as SQL text built from fixed pieces only: ?2 the channel, ?3
// the attachment filter. A deleted channel's messages never show, while
// their rows are still being removed. Each filter is written only when it
// applies, so the planner can take the channel's index.
std::string filters(const std::optional<std::string>& channel_id, std::optional<bool> has_attachment,
                    bool readable) {
  std::string text = " AND m.channel_id NOT IN (SELECT channel_id FROM channel_purges)";
  if (channel_id) text += " AND m.channel_id=?2";
  if (has_attachment) text += " AND EXISTS(SELECT 1 FROM attachments a WHERE a.message_id=m.id) = ?3";
  if (readable) text += " AND chat_readable(m.channel_id)";
  return text;
}

std::string oldest_first() {
  const std::string key = sql::time_order("m.sent_at");
  return " ORDER BY " + key + " ASC, m.sent_at ASC, m.id ASC";
}

std::string limited(std::size_t limit) {
  if (limit == 0) return {};
  return " LIMIT " + std::to_string(limit);
}

bool interrupted(const sql::Error& e) { return e.code == SQLITE_INTERRUPT; }

std::expected<std::vector<MessageInfo>, sql::Error> run(sql::Connection& db, const std::string& text,
                                                        std::optional<std::string_view> query,
                                                        const std::optional<std::string>& channel_id,
                                                        std::optional<bool> has_attachment) {
  auto st = db.prepare(text);
  if (!st) return std::unexpected(st.error());
  if (query) {
    if (auto b = st->bind(1, *query); !b) return std::unexpected(b.error());
  }
  if (channel_id) {
    if (auto b = st->bind(2, *channel_id); !b) return std::unexpected(b.error());
  }
  if (has_attachment) {
    if (auto b = st->bind(3, *has_attachment ? 1 : 0); !b) return std::unexpected(b.error());
  }
  auto rows = collect_message_rows(*st);
  if (!rows) return std::unexpected(rows.error());
  common::read_hook("message.search");
  return load_reactions_and_attachments(db, std::move(*rows));
}

Error over_budget() { return Error{ErrorKind::over_budget, std::string(search_over_budget_text), {}}; }

}  // namespace

Result<std::vector<MessageInfo>> search_messages(const fs::path& store_path, std::string_view query,
                                                 const std::optional<std::string>& channel_id,
                                                 std::optional<bool> has_attachment, const SearchBounds& bounds) {
  const auto q = common::trim_ws(query);
  if (q.empty() && !has_attachment) return std::vector<MessageInfo>{};
  auto db = open(store_path);
  if (!db) return std::vector<MessageInfo>{};
  // Entered before the budget starts: a wait at the gate is not the search's work.
  const sql::LongRead long_read(*db);
  SearchSession session(*db, bounds);
  if (!session.ok()) return std::vector<MessageInfo>{};
  // One snapshot for the rows and their reactions and attachments.
  auto tx = sql::Transaction::begin(*db, sql::Transaction::Mode::deferred);
  if (!tx) return std::vector<MessageInfo>{};
  const std::string where = filters(channel_id, has_attachment, session.filters_readable());
  const std::string limit = limited(bounds.limit);

  if (q.empty()) {
    auto all = run(*db, std::string(kColumns) + "FROM messages m WHERE 1" + where + oldest_first() + limit,
                   std::nullopt, channel_id, has_attachment);
    if (!all && interrupted(all.error())) return std::unexpected(over_budget());
    return all ? std::move(*all) : std::vector<MessageInfo>{};
  }

  // The trimmed query is the index's own query expression; best rank first,
  // the older row first on a tie. Ordered here, not by the index (which
  // takes a lone "ORDER BY rank" on itself and ranks every hit before the
  // filters): only the hits that pass are ranked, and with the limit only
  // the best of them are kept while the rest stream past.
  auto hits = run(*db,
                  std::string(kColumns) +
                      "FROM messages_fts f JOIN messages m ON m.rowid = f.rowid WHERE messages_fts MATCH ?1" + where +
                      " ORDER BY f.rank, m.rowid" + limit,
                  q, channel_id, has_attachment);
  if (hits) return std::move(*hits);
  if (interrupted(hits.error())) return std::unexpected(over_budget());

  const auto needle = unicode_lower(q);
  auto found = run(*db,
                   std::string(kColumns) + "FROM messages m WHERE instr(chat_lower(m.body), ?1) > 0" + where +
                       oldest_first() + limit,
                   needle, channel_id, has_attachment);
  if (!found && interrupted(found.error())) return std::unexpected(over_budget());
  return found ? std::move(*found) : std::vector<MessageInfo>{};
}

std::vector<MessageInfo> search_messages(const fs::path& store_path, std::string_view query,
                                         const std::optional<std::string>& channel_id,
                                         std::optional<bool> has_attachment) {
  auto found = search_messages(store_path, query, channel_id, has_attachment, SearchBounds{});
  return found ? std::move(*found) : std::vector<MessageInfo>{};
}

}  // namespace messaging
