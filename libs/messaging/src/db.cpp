// messaging.db: the migration list, the opener with its one-time import of the
// older file store, and the writers of whole rows.

#include <sqlite3.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "common/fs.hpp"
#include "common/sqlite_row.hpp"
#include "internal.hpp"
#include "wire/schema.hpp"

namespace messaging {

namespace {

using namespace detail;
using StepResult = std::expected<void, sql::Error>;

constexpr char kBaseline[] =
    "CREATE TABLE IF NOT EXISTS channels(\n"
    "  id TEXT PRIMARY KEY, workspace_id TEXT NOT NULL, name TEXT NOT NULL, created_at TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS messages(\n"
    "  id TEXT PRIMARY KEY, channel_id TEXT NOT NULL, author_id TEXT NOT NULL,\n"
    "  body TEXT NOT NULL, sent_at TEXT NOT NULL, edited_at TEXT);\n"
    "CREATE INDEX IF NOT EXISTS idx_messages_channel ON messages(channel_id, sent_at, id);\n"
    "CREATE TABLE IF NOT EXISTS reactions(\n"
    "  message_id TEXT NOT NULL, emoji TEXT NOT NULL, user_ids TEXT NOT NULL,\n"
    "  PRIMARY KEY(message_id, emoji));\n"
    "CREATE TABLE IF NOT EXISTS attachments(\n"
    "  id TEXT PRIMARY KEY, message_id TEXT NOT NULL, name TEXT NOT NULL,\n"
    "  mime TEXT NOT NULL, size INTEGER NOT NULL, path TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS reads(channel_id TEXT PRIMARY KEY, last_read_at TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);\n";

constexpr char kMessageFts[] =
    "CREATE VIRTUAL TABLE IF NOT EXISTS messages_fts              USING fts5(body, content='messages', "
    "content_rowid='rowid');\n"
    "         INSERT INTO messages_fts(rowid, body) SELECT rowid, body FROM messages;\n"
    "         CREATE TRIGGER IF NOT EXISTS messages_ai AFTER INSERT ON messages BEGIN\n"
    "           INSERT INTO messages_fts(rowid, body) VALUES (new.rowid, new.body);\n"
    "         END;\n"
    "         CREATE TRIGGER IF NOT EXISTS messages_ad AFTER DELETE ON messages BEGIN\n"
    "           INSERT INTO messages_fts(messages_fts, rowid, body) VALUES ('delete', old.rowid, old.body);\n"
    "         END;\n"
    "         CREATE TRIGGER IF NOT EXISTS messages_au AFTER UPDATE ON messages BEGIN\n"
    "           INSERT INTO messages_fts(messages_fts, rowid, body) VALUES ('delete', old.rowid, old.body);\n"
    "           INSERT INTO messages_fts(rowid, body) VALUES (new.rowid, new.body);\n"
    "         END;";

constexpr char kMessageReply[] = "ALTER TABLE messages ADD COLUMN reply_to_id TEXT;";

constexpr char kChannelsModel[] =
    "ALTER TABLE channels ADD COLUMN category_id TEXT;\n"
    "         ALTER TABLE channels ADD COLUMN position INTEGER NOT NULL DEFAULT 0;\n"
    "         ALTER TABLE channels ADD COLUMN kind TEXT NOT NULL DEFAULT 'text';\n"
    "         ALTER TABLE channels ADD COLUMN topic TEXT NOT NULL DEFAULT '';\n"
    "         CREATE TABLE IF NOT EXISTS categories(\n"
    "           id TEXT PRIMARY KEY, name TEXT NOT NULL, position INTEGER NOT NULL DEFAULT 0);";

// Every post clears and rewrites its message's attachments, and every read
// of a message fetches them: without the index each scanned the whole table.
constexpr char kAttachmentsByMessage[] =
    "CREATE INDEX IF NOT EXISTS idx_attachments_message ON attachments(message_id);";

// A deleted channel's row goes at once and its id waits here until its
// messages, reactions and attachment rows are gone, removed in bounded steps
// that other writes pass between. Readers take messages from the view, which
// leaves those of a channel still waiting out.
constexpr char kChannelPurges[] =
    "CREATE TABLE IF NOT EXISTS channel_purges(channel_id TEXT PRIMARY KEY);\n"
    "         CREATE VIEW IF NOT EXISTS live_messages AS SELECT * FROM messages\n"
    "           WHERE channel_id NOT IN (SELECT channel_id FROM channel_purges);";

// A queued channel's full-text rows go first, oldest message first, so that
// a search of its words is soon as cheap as if they had never been written;
// its messages follow. The queue entry keeps how far the first pass got: a
// message at or before (unindexed_sent_at, unindexed_id), or any once
// `unindexed` is set, has no index row, and the triggers neither remove nor
// add one for it (removing a row that is not there would corrupt the index).
#define QV_INDEXED(row)                                                                                  \
  "NOT EXISTS(SELECT 1 FROM channel_purges p WHERE p.channel_id=" row ".channel_id AND (p.unindexed OR " \
  "(" row ".sent_at, " row ".id) <= (p.unindexed_sent_at, p.unindexed_id)))"
constexpr char kPurgeUnindexed[] =
    "ALTER TABLE channel_purges ADD COLUMN unindexed_sent_at TEXT NOT NULL DEFAULT '';\n"
    "ALTER TABLE channel_purges ADD COLUMN unindexed_id TEXT NOT NULL DEFAULT '';\n"
    "ALTER TABLE channel_purges ADD COLUMN unindexed INTEGER NOT NULL DEFAULT 0;\n"
    "DROP TRIGGER IF EXISTS messages_ai;\n"
    "DROP TRIGGER IF EXISTS messages_ad;\n"
    "DROP TRIGGER IF EXISTS messages_au;\n"
    "CREATE TRIGGER messages_ai AFTER INSERT ON messages BEGIN\n"
    "  INSERT INTO messages_fts(rowid, body) SELECT new.rowid, new.body WHERE " QV_INDEXED("new") ";\n"
    "END;\n"
    "CREATE TRIGGER messages_ad AFTER DELETE ON messages BEGIN\n"
    "  INSERT INTO messages_fts(messages_fts, rowid, body) SELECT 'delete', old.rowid, old.body\n"
    "    WHERE " QV_INDEXED("old") ";\n"
    "END;\n"
    "CREATE TRIGGER messages_au AFTER UPDATE ON messages BEGIN\n"
    "  INSERT INTO messages_fts(messages_fts, rowid, body) SELECT 'delete', old.rowid, old.body\n"
    "    WHERE " QV_INDEXED("old") ";\n"
    "  INSERT INTO messages_fts(rowid, body) SELECT new.rowid, new.body WHERE " QV_INDEXED("new") ";\n"
    "END;";
#undef QV_INDEXED

// Pages, the newest message, the unread count and the oldest-first listings
// and searches walk these in their order instead of sorting the channel (or
// the store): the key is the very expression the reads order by.
StepResult message_time_order(sql::Connection& db) {
  const std::string key = sql::time_order("sent_at");
  return db.exec("CREATE INDEX IF NOT EXISTS idx_messages_channel_time ON messages(channel_id, " + key +
                 ", sent_at, id);\nCREATE INDEX IF NOT EXISTS idx_messages_time ON messages(" + key + ", sent_at, id);");
}

// Messages per channel and day (of the time key, 100-ns ticks from 1970;
// every earlier key, texts that are no time included, on day -1), kept by
// the triggers: an unread count adds up the days after the marker's and
// counts only within the marker's own day. A queued channel's rows went with
// its deletion, so its removal changes nothing here.
std::string day_of(std::string_view row) {
  const std::string key = sql::time_order(std::string(row) + ".sent_at");
  return "(CASE WHEN " + key + " >= 0 THEN " + key + " / " + std::to_string(ticks_per_day) + " ELSE -1 END)";
}

std::string not_queued(std::string_view row) {
  return "NOT EXISTS(SELECT 1 FROM channel_purges p WHERE p.channel_id = " + std::string(row) + ".channel_id)";
}

// The counts of every message of a channel not queued for removal.
std::string count_rows() {
  return "INSERT INTO message_days(channel_id, day, n) SELECT m.channel_id, " + day_of("m") +
         ", COUNT(*) FROM messages m WHERE m.channel_id NOT IN (SELECT channel_id FROM channel_purges) "
         "GROUP BY 1, 2;\n";
}

std::string uncount_old() {
  return "UPDATE message_days SET n = n - 1 WHERE channel_id = old.channel_id AND day = " + day_of("old") + " AND " +
         not_queued("old") + ";\n";
}

StepResult message_days(sql::Connection& db) {
  const std::string count_new = "INSERT INTO message_days(channel_id, day, n) VALUES(new.channel_id, " +
                                day_of("new") + ", 1) ON CONFLICT(channel_id, day) DO UPDATE SET n = n + 1;\n";
  return db.exec(
      "CREATE TABLE IF NOT EXISTS message_days(channel_id TEXT NOT NULL, day INTEGER NOT NULL, n INTEGER NOT NULL,\n"
      "  PRIMARY KEY(channel_id, day)) WITHOUT ROWID;\n" + count_rows() +
      "CREATE TRIGGER message_days_ai AFTER INSERT ON messages BEGIN\n" + count_new + "END;\n"
      "CREATE TRIGGER message_days_ad AFTER DELETE ON messages BEGIN\n" + uncount_old() + "END;\n"
      "CREATE TRIGGER message_days_au AFTER UPDATE OF channel_id, sent_at ON messages BEGIN\n" + uncount_old() +
      count_new + "END;");
}

// A message written into a channel queued for removal (an import of its
// messages without the channel's row) is not counted either: the removal
// that takes it counts nothing off, and the channel may come back later. The
// counts a file took in that way are made again from its rows.
StepResult message_days_live(sql::Connection& db) {
  const std::string count_new = "INSERT INTO message_days(channel_id, day, n) SELECT new.channel_id, " +
                                day_of("new") + ", 1 WHERE " + not_queued("new") +
                                " ON CONFLICT(channel_id, day) DO UPDATE SET n = n + 1;\n";
  return db.exec("DROP TRIGGER message_days_ai;\nDROP TRIGGER message_days_au;\nDELETE FROM message_days;\n" +
                 count_rows() + "CREATE TRIGGER message_days_ai AFTER INSERT ON messages BEGIN\n" + count_new +
                 "END;\nCREATE TRIGGER message_days_au AFTER UPDATE OF channel_id, sent_at ON messages BEGIN\n" +
                 uncount_old() + count_new + "END;");
}

StepResult baseline(sql::Connection& db) { return db.exec(kBaseline); }
StepResult message_fts(sql::Connection& db) { return db.exec(kMessageFts); }
StepResult message_reply(sql::Connection& db) { return db.exec(kMessageReply); }
StepResult channels_model(sql::Connection& db) { return db.exec(kChannelsModel); }
StepResult attachments_by_message(sql::Connection& db) { return db.exec(kAttachmentsByMessage); }
StepResult channel_purges(sql::Connection& db) { return db.exec(kChannelPurges); }
StepResult purge_unindexed(sql::Connection& db) { return db.exec(kPurgeUnindexed); }

constexpr std::array<migrate::Migration, 10> kMigrations{{
    {1, "baseline", &baseline},
    {2, "message_fts", &message_fts},
    {3, "message_reply", &message_reply},
    {4, "channels_model", &channels_model},
    {5, "attachments_by_message", &attachments_by_message},
    {6, "channel_purges", &channel_purges},
    {7, "purge_unindexed", &purge_unindexed},
    {8, "message_time_order", &message_time_order},
    {9, "message_days", &message_days},
    {10, "message_days_live", &message_days_live},
}};

std::expected<bool, sql::Error> import_done(sql::Connection& db) {
  auto st = db.prepare("SELECT value FROM meta WHERE key='json_import_done'");
  if (!st) return std::unexpected(st.error());
  auto step = st->step();
  if (!step) return std::unexpected(step.error());
  return *step == sql::Step::row;
}

// Each of the older store's files is read whole; one that is missing or does
// not read as its list is left out. One far bigger than any such list is not
// read, and nothing is imported: left out, its rows would be lost for good.
constexpr common::SizeBound kLegacyFileBound{.bytes = 1ull << 30, .what = "a list of the older chat store"};

template <class T, class Read>
std::expected<std::vector<T>, sql::Error> legacy_file(const fs::path& path, Read read) {
  auto text = common::read_plain_file(path, kLegacyFileBound);
  if (!text && text.error().code == EFBIG) return std::unexpected(sql::Error{sql::rc::error, text.error().message});
  if (!text) return std::vector<T>{};
  auto list = read(*text);
  if (!list) return std::vector<T>{};
  return std::move(*list);
}

// Runs once per database: the flag is checked again under the write lock, so
// two first opens never import twice, and a failure leaves nothing half done.
std::expected<void, sql::Error> legacy_import(sql::Connection& db, const fs::path& dir) {
  auto tx = sql::Transaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  auto done = import_done(db);
  if (!done) return std::unexpected(done.error());
  if (*done) return {};

  auto channels = legacy_file<ChannelInfo>(dir / "channels.json", read_channel_list_text);
  if (!channels) return std::unexpected(channels.error());
  auto messages = legacy_file<MessageInfo>(dir / "messages.json", read_message_list_text);
  if (!messages) return std::unexpected(messages.error());
  auto reads = legacy_file<ChannelRead>(dir / "reads.json", read_channel_read_list_text);
  if (!reads) return std::unexpected(reads.error());
  for (auto& c : *channels) {
    c.normalize_times();
    if (auto r = upsert_channel(db, c); !r) return r;
  }
  for (auto& m : *messages) {
    m.normalize_times();
    // A path outside the attachments folder never enters the store: deleting
    // the message would later remove whatever file it names.
    std::erase_if(m.attachments, [](const Attachment& a) { return !is_attachment_path(a.path); });
    if (auto r = upsert_message(db, m); !r) return r;
  }
  for (auto& r : *reads) {
    r.normalize_times();
    if (auto w = upsert_read(db, r); !w) return w;
  }
  if (auto r = db.exec("INSERT INTO meta(key,value) VALUES('json_import_done','1') "
                       "ON CONFLICT(key) DO UPDATE SET value=excluded.value");
      !r)
    return r;
  return tx->commit();
}

}  // namespace

namespace detail {

ChannelInfo channel_from_row(const sql::Statement& st) {
  return ChannelInfo{st.column_text(0),     st.column_text(1),  st.column_text(2),
                     st.column_text(3),     st.column_opt_text(4), st.column_int64(5),
                     st.column_text(6),     st.column_text(7)};
}

std::expected<void, sql::Error> upsert_channel(sql::Connection& db, const ChannelInfo& c) {
  auto st = db.prepare(
      "INSERT INTO channels(id,workspace_id,name,created_at,category_id,position,kind,topic) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7,?8) ON CONFLICT(id) DO UPDATE SET workspace_id=excluded.workspace_id,"
      "name=excluded.name,created_at=excluded.created_at,category_id=excluded.category_id,"
      "position=excluded.position,kind=excluded.kind,topic=excluded.topic");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all(c.id, c.workspaceId, c.name, c.createdAt, c.categoryId, c.position, c.kind, c.topic);
      !b)
    return b;
  if (auto r = st->run(); !r) return r;
  // A channel written again while its removal is queued (an import of an
  // export taken before its deletion) comes back with what the writer
  // brings, never with what the deletion removed: the rest of its rows go
  // first, in this transaction, with the queue entry last (the triggers
  // read it to know which index rows are still there).
  auto queued = has_row(db, "SELECT 1 FROM channel_purges WHERE channel_id=?1", c.id);
  if (!queued) return std::unexpected(queued.error());
  if (!*queued) return {};
  for (const char* text : {"DELETE FROM message_days WHERE channel_id=?1",
                           "DELETE FROM reactions WHERE message_id IN (SELECT id FROM messages WHERE channel_id=?1)",
                           "DELETE FROM attachments WHERE message_id IN (SELECT id FROM messages WHERE channel_id=?1)",
                           "DELETE FROM messages WHERE channel_id=?1", "DELETE FROM channel_purges WHERE channel_id=?1"}) {
    auto gone = sql::bound_statement(db, text, {c.id});
    if (!gone) return std::unexpected(gone.error());
    if (auto r = gone->run(); !r) return r;
  }
  return {};
}

std::expected<void, sql::Error> upsert_read(sql::Connection& db, const ChannelRead& r) {
  auto st = db.prepare(
      "INSERT INTO reads(channel_id,last_read_at) VALUES(?1,?2) "
      "ON CONFLICT(channel_id) DO UPDATE SET last_read_at=excluded.last_read_at");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all(r.channelId, r.lastReadAt); !b) return b;
  return st->run();
}

MessageInfo message_from_row(const sql::Statement& st) {
  MessageInfo m;
  m.id = st.column_text(0);
  m.channelId = st.column_text(1);
  m.authorId = st.column_text(2);
  m.body = st.column_text(3);
  m.sentAt = st.column_text(4);
  m.editedAt = st.column_opt_text(5);
  m.replyToId = st.column_opt_text(6);
  return m;
}

std::expected<std::vector<MessageInfo>, sql::Error> collect_message_rows(sql::Statement& st) {
  std::vector<MessageInfo> rows;
  for (;;) {
    auto step = st.step();
    if (!step) return std::unexpected(step.error());
    if (*step == sql::Step::done) return rows;
    rows.push_back(message_from_row(st));
  }
}

std::expected<bool, sql::Error> has_row(sql::Connection& db, const char* query, std::string_view id) {
  auto st = db.prepare(query);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all(id); !b) return std::unexpected(b.error());
  auto step = st->step();
  if (!step) return std::unexpected(step.error());
  return *step == sql::Step::row;
}

Result<Db> open_in_memory(const fs::path& dir) {
  auto db = sql::Connection::open(":memory:", {.flags = sql::open_flags::readwrite | sql::open_flags::create |
                                                        sql::open_flags::nomutex});
  if (!db) return std::unexpected(storage(db.error()));
  for (const migrate::Migration& m : kMigrations)
    if (auto r = m.up(*db); !r) return std::unexpected(storage(r.error()));
  if (auto r = legacy_import(*db, dir); !r) return std::unexpected(storage(r.error()));
  return std::move(*db);
}

Result<std::optional<Db>> as_first_opened(sql::Connection& found, const fs::path& dir) {
  auto done = import_done(found);
  if (!done) return std::unexpected(storage(done.error()));
  std::error_code ec;
  const bool older = fs::exists(dir / "channels.json", ec) || fs::exists(dir / "messages.json", ec) ||
                     fs::exists(dir / "reads.json", ec);
  if (*done || !older) return std::nullopt;
  auto copy = sql::Connection::open(":memory:", {.flags = sql::open_flags::readwrite | sql::open_flags::create |
                                                          sql::open_flags::nomutex});
  if (!copy) return std::unexpected(storage(copy.error()));
  // One step copies every page under one read of `found`: a single moment.
  sqlite3_backup* pages = sqlite3_backup_init(copy->handle(), "main", found.handle(), "main");
  if (pages == nullptr) return std::unexpected(storage(sqlite3_errmsg(copy->handle())));
  const int stepped = sqlite3_backup_step(pages, -1);
  sqlite3_backup_finish(pages);
  if (stepped != SQLITE_DONE)
    return std::unexpected(storage(sql::Error{stepped & 0xff, sqlite3_errstr(stepped), stepped}));
  // The import looks at the copy's flag again: a first open that finished
  // meanwhile left it set, and nothing is brought in twice.
  if (auto r = legacy_import(*copy, dir); !r) return std::unexpected(storage(r.error()));
  return std::optional<Db>(std::move(*copy));
}

}  // namespace detail

fs::path database_path(const fs::path& store_path) {
  auto dir = store_path.parent_path();
  if (dir.empty()) dir = ".";
  return dir / "messaging.db";
}

std::span<const migrate::Migration> migrations() { return kMigrations; }

Result<Db> open(const fs::path& store_path) {
  const auto db_path = database_path(store_path);
  // A connection reused from an earlier open of this very file was brought up to date then.
  if (auto idle = sql::Connection::take_idle(db_path, {.reuse = true})) return std::move(*idle);
  const auto dir = db_path.parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);  // the runner reports a folder it cannot use

  if (auto m = migrate::run(db_path, kMigrations); !m) return std::unexpected(storage(m.error().text()));
  auto db = sql::Connection::open(db_path, {.reuse = true});
  if (!db) return std::unexpected(storage(db.error()));
  // Readers then never hold off a commit, however long they read (a big
  // page, a search, an export). A file that cannot switch now (another
  // process reading it in the older mode) still works, and the next open
  // tries again.
  (void)sql::use_write_ahead(*db);
  // The runner skips a path it has already migrated in this process; a file
  // removed or replaced since then is brought up to date here.
  // A connection that could not be brought up to date is not handed on.
  if (auto m = migrate::catch_up(db_path, *db, kMigrations); !m) {
    db->close();
    return std::unexpected(storage(m.error().text()));
  }
  if (auto r = db->exec(kBaseline); !r) return std::unexpected(storage(r.error()));
  auto done = import_done(*db);
  if (!done) return std::unexpected(storage(done.error()));
  if (!*done) {
    // Nor one whose import has still to be made.
    if (auto r = legacy_import(*db, dir); !r) {
      db->close();
      return std::unexpected(storage(r.error()));
    }
  }
  return std::move(*db);
}

std::expected<void, sql::Error> upsert_message(sql::Connection& db, const MessageInfo& m) {
  // An upsert, never a delete-and-insert: REPLACE skips the delete trigger and
  // would leave the old body in the full-text index.
  auto row = db.prepare(
      "INSERT INTO messages(id,channel_id,author_id,body,sent_at,edited_at,reply_to_id) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7) ON CONFLICT(id) DO UPDATE SET channel_id=excluded.channel_id,"
      "author_id=excluded.author_id,body=excluded.body,sent_at=excluded.sent_at,edited_at=excluded.edited_at,"
      "reply_to_id=excluded.reply_to_id");
  if (!row) return std::unexpected(row.error());
  if (auto b = row->bind_all(m.id, m.channelId, m.authorId, m.body, m.sentAt, m.editedAt, m.replyToId); !b) return b;
  if (auto r = row->run(); !r) return r;

  auto clear_reactions = db.prepare("DELETE FROM reactions WHERE message_id=?1");
  if (!clear_reactions) return std::unexpected(clear_reactions.error());
  if (auto b = clear_reactions->bind_all(m.id); !b) return b;
  if (auto r = clear_reactions->run(); !r) return r;
  if (!m.reactions.empty()) {
    auto ins = db.prepare(
        "INSERT INTO reactions(message_id,emoji,user_ids) VALUES(?1,?2,?3) "
        "ON CONFLICT(message_id,emoji) DO UPDATE SET user_ids=excluded.user_ids");
    if (!ins) return std::unexpected(ins.error());
    for (const auto& reaction : m.reactions) {
      ins->reset();
      if (auto b = ins->bind_all(m.id, reaction.emoji, wire::write_text(reaction.userIds)); !b) return b;
      if (auto r = ins->run(); !r) return r;
    }
  }

  auto clear_attachments = db.prepare("DELETE FROM attachments WHERE message_id=?1");
  if (!clear_attachments) return std::unexpected(clear_attachments.error());
  if (auto b = clear_attachments->bind_all(m.id); !b) return b;
  if (auto r = clear_attachments->run(); !r) return r;
  if (!m.attachments.empty()) {
    auto ins = db.prepare(
        "INSERT INTO attachments(id,message_id,name,mime,size,path) VALUES(?1,?2,?3,?4,?5,?6) "
        "ON CONFLICT(id) DO UPDATE SET message_id=excluded.message_id,name=excluded.name,mime=excluded.mime,"
        "size=excluded.size,path=excluded.path");
    if (!ins) return std::unexpected(ins.error());
    for (const auto& a : m.attachments) {
      ins->reset();
      // Sizes beyond the signed range are stored as their two's complement and read back unchanged.
      if (auto b = ins->bind_all(a.id, m.id, a.name, a.mime, static_cast<std::int64_t>(a.size), a.path); !b) return b;
      if (auto r = ins->run(); !r) return r;
    }
  }
  return {};
}

}  // namespace messaging
