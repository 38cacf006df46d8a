// Channels and categories.

#include <functional>
#include <mutex>
#include <stop_token>
#include <system_error>

#include "common/id.hpp"
#include "common/sqlite_row.hpp"
#include "common/text.hpp"
#include "internal.hpp"
#include "wire/writer.hpp"

namespace messaging {

namespace {

using namespace detail;

// Trimming comes before the cut, so leading spaces use up none of the limit. With n = 3, "  ab cd"
// trims to "ab cd" and is cut to "ab ", so the result can still end in a space.
std::string trimmed_cut(std::string_view s, std::size_t n) { return std::string(cut_chars(common::trim_ws(s), n)); }

// A missing row is a success holding nullopt, kept apart from an SQL error. It reads through the
// caller's connection, so update_channel sees its own uncommitted change.
std::expected<std::optional<ChannelInfo>, sql::Error> read_channel(sql::Connection& db, std::string_view id) {
  // channel_from_row reads columns by position, 0 to 7, so the order in channel_columns has to
  // match it.
  auto st = db.prepare(std::string(channel_columns) + " WHERE id=?1");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all(id); !b) return std::unexpected(b.error());
  auto step = st->step();
  if (!step) return std::unexpected(step.error());
  if (*step == sql::Step::done) return std::nullopt;
  return channel_from_row(*st);
}

// The answer holds only as long as the caller's transaction, so callers ask it after they have
// begun one.
std::expected<bool, sql::Error> category_exists(sql::Connection& db, std::string_view id) {
  return has_row(db, "SELECT 1 FROM categories WHERE id=?1", id);
}

// Runs a statement with the given parameters; the number of rows it changed.
template <class... Args>
std::expected<std::int64_t, sql::Error> change(sql::Connection& db, std::string_view text, const Args&... args) {
  auto st = db.prepare(text);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all(args...); !b) return std::unexpected(b.error());
  if (auto r = st->run(); !r) return std::unexpected(r.error());
  // SQLite counts the rows the statement itself touched, not those its triggers wrote, and a
  // matched row counts even when its values stay the same. update_channel and purge_step depend on
  // both.
  return db.changes();
}

Result<ChannelInfo> insert_channel(const fs::path& store_path, ChannelInfo record) {
  auto db = open(store_path);
  if (!db) return std::unexpected(db.error());
  // The category check and the insert share the write lock, so a category
  // deleted in between cannot leave the channel pointing at nothing.
  auto tx = sql::Transaction::begin(*db);
  if (!tx) return std::unexpected(storage(tx.error()));
  if (record.categoryId) {
    auto exists = category_exists(*db, *record.categoryId);
    if (!exists) return std::unexpected(storage(exists.error()));
    if (!*exists) return std::unexpected(invalid("channel: unknown category"));
  }
  // An id still queued in channel_purges also loses its old messages and its queue entry in this
  // call, so those deletes commit or fail together with the new row.
  if (auto r = upsert_channel(*db, record); !r) return std::unexpected(storage(r.error()));
  if (auto r = tx->commit(); !r) return std::unexpected(storage(r.error()));
  return record;
}

// Guards purge_hook, which set_purge_step_hook replaces while a purge may be running on another
// thread.
std::mutex purge_hook_mutex;
std::function<void(std::string_view)> purge_hook;

void after_purge_step(std::string_view channel_id) {
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard lock(purge_hook_mutex);
    // The hook is copied under the lock and called outside it, so a slow hook holds up nobody and
    // a hook may itself call set_purge_step_hook without deadlock. The copy also means that a hook
    // just replaced can still be running.
    hook = purge_hook;
  }
  // Calling an empty std::function throws, so having no hook set must be checked for.
  if (hook) hook(channel_id);
}

// How far the first pass of a removal got, as stored in channel_purges. The full-text triggers
// read the same columns, so the mark must match what the index really holds.
struct Queued {
  std::string sent_at, id;  // the last message whose index row is gone
  bool unindexed = false;   // every message's
};

// nullopt means the channel is not queued, which purge_step takes as nothing left to do.
std::expected<std::optional<Queued>, sql::Error> queue_entry(sql::Connection& db, std::string_view channel_id) {
  return sql::first_row<Queued>(
      db, "SELECT unindexed_sent_at, unindexed_id, unindexed FROM channel_purges WHERE channel_id=?1",
      {std::string(channel_id)}, [](const sql::Row& row) {
        return Queued{row.text("unindexed_sent_at"), row.text("unindexed_id"), row.flag("unindexed")};
      });
}

// The next messages' index rows, in the channel index's order after the
// queue entry's mark, which moves past them; the mark is set once none are left.
std::expected<void, sql::Error> unindex_step(sql::Connection& db, std::string_view channel_id, const Queued& at,
                                             std::int64_t limit) {
  // The full-text table keeps no text of its own, so taking an entry out needs both the rowid and
  // the body that was indexed.
  struct Row {
    std::int64_t rowid;
    std::string body, sent_at, id;
  };
  // The pair comparison lets id decide between equal times: after the mark (t1, b), the message
  // (t1, c) is still taken and (t1, a) is not. Comparing sent_at alone would skip or repeat
  // messages sent at the same moment. The rows are collected first, so the select is finished
  // before the index is written.
  auto rows = sql::collect_rows<Row>(
      db,
      "SELECT rowid, body, sent_at, id FROM messages WHERE channel_id=?1 AND (sent_at, id) > (?2, ?3) "
      "ORDER BY channel_id, sent_at, id LIMIT ?4",
      {std::string(channel_id), at.sent_at, at.id, limit}, [](const sql::Row& row) {
        return Row{row.integer("rowid"), row.text("body"), row.text("sent_at"), row.text("id")};
      });
  if (!rows) return std::unexpected(rows.error());
  auto gone = db.prepare("INSERT INTO messages_fts(messages_fts, rowid, body) VALUES('delete', ?1, ?2)");
  if (!gone) return std::unexpected(gone.error());
  for (const auto& r : *rows) {
    // SQLite refuses new bindings on a statement that has run and has not been reset.
    gone->reset();
    if (auto b = gone->bind_all(r.rowid, r.body); !b) return std::unexpected(b.error());
    if (auto run = gone->run(); !run) return std::unexpected(run.error());
  }
  // A full batch may have more behind it; a short one is the last. With a limit of 100, 200
  // messages take batches of 100, 100 and 0, and the third sets the flag. The limit must be above
  // zero, or an empty batch would count as full and the loop in purge_channel would not end.
  const bool more = static_cast<std::int64_t>(rows->size()) == limit;
  // An empty batch has no last row to take a mark from, so the old mark stays.
  const Queued mark = rows->empty() ? at : Queued{rows->back().sent_at, rows->back().id};
  // The mark has to move in the same write as the index deletions. If it lagged behind, the delete
  // trigger would later try to remove index rows that are already gone.
  if (auto r = change(db,
                      "UPDATE channel_purges SET unindexed_sent_at=?2, unindexed_id=?3, unindexed=?4 "
                      "WHERE channel_id=?1",
                      channel_id, mark.sent_at, mark.id, std::int64_t{!more});
      !r)
    return std::unexpected(r.error());
  return {};
}

// One step of a queued channel's removal, a grouped write of its own: first
// the index rows of its messages, then its oldest messages with their
// reactions and attachment rows, and the queue entry with the last of them.
// Whether rows are left.
Result<bool> purge_step(const fs::path& store_path, std::string_view channel_id, const PurgeSteps& steps) {
  // The queue entry is read afresh inside each write, because other writers can get in between two
  // steps.
  return write_grouped(store_path, 0, [&](sql::Connection& db) -> Result<bool> {
    // Gone from the queue: another removal finished it, or the channel was written again.
    auto queued = queue_entry(db, channel_id);
    if (!queued) return std::unexpected(storage(queued.error()));
    if (!*queued) return false;
    if (!(*queued)->unindexed) {
      // The messages themselves are left, for the next steps.
      if (auto r = unindex_step(db, channel_id, **queued, steps.index_rows); !r)
        return std::unexpected(storage(r.error()));
      return true;
    }
    // The three statements pick the same messages: the index's order, and
    // nothing changes the messages before the last.
    constexpr std::string_view pick =
        "(SELECT id FROM messages WHERE channel_id=?1 ORDER BY channel_id, sent_at, id LIMIT ?2)";
    // Reactions and attachments go first because they are found through the messages. Once those
    // were deleted, the same pick would return the next batch and these rows would be left without
    // a message.
    for (std::string_view text :
         {"DELETE FROM reactions WHERE message_id IN ", "DELETE FROM attachments WHERE message_id IN "}) {
      if (auto r = change(db, std::string(text) + std::string(pick), channel_id, steps.messages); !r)
        return std::unexpected(storage(r.error()));
    }
    // The triggers on messages do nothing for these rows: the index rows are already gone, as
    // `unindexed` says, and day counts are not kept for a queued channel.
    auto removed = change(db, "DELETE FROM messages WHERE id IN " + std::string(pick), channel_id, steps.messages);
    if (!removed) return std::unexpected(storage(removed.error()));
    // As with the index rows, a full batch means another step: with a limit of 100, 250 messages
    // go as 100, 100 and 50, and the entry is dropped in the third step.
    if (*removed == steps.messages) return true;
    // The entry goes last, since live_messages hides the channel's remaining messages only while
    // it exists.
    if (auto r = change(db, "DELETE FROM channel_purges WHERE channel_id=?1", channel_id); !r)
      return std::unexpected(storage(r.error()));
    return false;
  });
}

// Steps until nothing of the queued channel is left, or a stop is asked for.
Result<void> purge_channel(const fs::path& store_path, std::string_view channel_id, const std::stop_token& stop,
                           const PurgeSteps& steps) {
  // A stop takes effect between steps. What has been committed stays, and the queue entry lets a
  // later call carry on from there.
  while (!stop.stop_requested()) {
    auto more = purge_step(store_path, channel_id, steps);
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    // Runs only after a step that leaves more to do, outside that step's write, and not after the
    // last one.
    after_purge_step(channel_id);
  }
  // A stop is reported as success too, so the caller has to look at the token to tell it from a
  // finished channel.
  return {};
}

}  // namespace

// An unknown id gives a success holding nullopt; an error means the store could not be read.
Result<std::optional<ChannelInfo>> get_channel(const fs::path& store_path, std::string_view channel_id) {
  auto db = open(store_path);
  if (!db) return std::unexpected(db.error());
  auto c = read_channel(*db, channel_id);
  if (!c) return std::unexpected(storage(c.error()));
  return std::move(*c);
}

Result<std::vector<ChannelInfo>> list_channels(const fs::path& store_path) {
  auto db = open(store_path);
  if (!db) return std::unexpected(db.error());
  auto st = db->prepare(std::string(channel_columns) + std::string(channel_order));
  if (!st) return std::unexpected(storage(st.error()));
  std::vector<ChannelInfo> out;
  for (;;) {
    auto step = st->step();
    // A failure partway drops the rows read so far, so a caller never gets a partial list.
    if (!step) return std::unexpected(storage(step.error()));
    if (*step == sql::Step::done) return out;
    out.push_back(channel_from_row(*st));
  }
}

// A failed read looks the same as a store with no channels; callers that need to tell them apart
// use list_channels.
std::vector<ChannelInfo> list_channels_or_empty(const fs::path& store_path) {
  auto r = list_channels(store_path);
  return r ? std::move(*r) : std::vector<ChannelInfo>{};
}

Result<ChannelInfo> create_channel(const fs::path& store_path, std::string_view workspace_id, std::string_view name,
                                   std::string_view kind, const std::optional<std::string>& category_id,
                                   std::string_view topic, std::int64_t position) {
  if (auto problems = channel_name_problems(name); !problems.empty())
    return std::unexpected(invalid(join_problems(problems)));
  auto record = ChannelInfo::create(std::string(workspace_id), std::string(common::trim_ws(name)));
  // The kind is normalized here and not refused, whereas update_channel rejects one that
  // is_channel_kind does not accept.
  record.kind = normalize_channel_kind(kind);
  record.categoryId = category_id;
  // A topic that is too long is shortened without an error.
  record.topic = trimmed_cut(topic, max_topic_chars);
  record.position = position;
  return insert_channel(store_path, std::move(record));
}

// Kind, category, topic and position stay as ChannelInfo::create sets them.
Result<ChannelInfo> create_default_channel(const fs::path& store_path, std::string_view workspace_id,
                                           std::string_view name) {
  if (auto problems = channel_name_problems(name); !problems.empty())
    return std::unexpected(invalid(join_problems(problems)));
  return insert_channel(store_path, ChannelInfo::create(std::string(workspace_id), std::string(common::trim_ws(name))));
}

Result<ChannelInfo> update_channel(const fs::path& store_path, std::string_view channel_id,
                                   const ChannelPatchFields& patch) {
  if (patch.empty()) return std::unexpected(invalid("channel: nothing to update"));
  // Checks that need no database come first, so a bad patch fails before the write lock is taken.
  if (patch.name) {
    if (auto problems = channel_name_problems(*patch.name); !problems.empty())
      return std::unexpected(invalid(join_problems(problems)));
  }
  if (patch.kind && !is_channel_kind(*patch.kind)) {
    std::string text = "channel: unknown kind ";
    wire::append_string(text, *patch.kind);
    text += " (one of text, voice, tactical)";
    return std::unexpected(invalid(std::move(text)));
  }

  auto db = open(store_path);
  if (!db) return std::unexpected(db.error());
  // The category check, the update and the read back share one transaction, so the category cannot
  // be deleted between the check and the update.
  auto tx = sql::Transaction::begin(*db);
  if (!tx) return std::unexpected(storage(tx.error()));
  if (patch.categoryId.has_value()) {
    auto exists = category_exists(*db, patch.categoryId.value);
    if (!exists) return std::unexpected(storage(exists.error()));
    if (!*exists) return std::unexpected(invalid("channel: unknown category"));
  }
  // An empty optional is bound as NULL, which COALESCE reads as "keep the column".
  std::optional<std::string> name, topic, category;
  if (patch.name) name = std::string(common::trim_ws(*patch.name));
  if (patch.topic) topic = trimmed_cut(*patch.topic, max_topic_chars);
  if (patch.categoryId.has_value()) category = patch.categoryId.value;
  // The category needs a flag of its own, because NULL is a real value for it. Absent gives ?4 = 0
  // and keeps the column; present but null gives ?4 = 1 with ?5 NULL and clears it. A position of
  // 0 is not NULL, so it is written.
  auto changed = change(*db,
                        "UPDATE channels SET name=COALESCE(?2, name), kind=COALESCE(?3, kind),\n"
                        "                 category_id=CASE WHEN ?4 THEN ?5 ELSE category_id END,\n"
                        "                 topic=COALESCE(?6, topic), position=COALESCE(?7, position)\n"
                        "             WHERE id=?1",
                        channel_id, name, patch.kind, std::int64_t{!patch.categoryId.is_absent()}, category, topic,
                        patch.position);
  if (!changed) return std::unexpected(storage(changed.error()));
  // Matched rows count even when nothing differs, so zero can only mean that no channel has this
  // id.
  if (*changed == 0) return std::unexpected(not_found("channel: not found"));
  // Read back before the commit, so the result holds the patched and the kept columns exactly as
  // this update left them.
  auto row = read_channel(*db, channel_id);
  if (!row) return std::unexpected(storage(row.error()));
  if (!*row) return std::unexpected(not_found("channel: not found"));
  if (auto r = tx->commit(); !r) return std::unexpected(storage(r.error()));
  return std::move(**row);
}

Result<bool> delete_channel(const fs::path& store_path, std::string_view channel_id,
                            const std::function<void()>& on_committed) {
  // The channel, its read marker and its count of messages by day go in one
  // short grouped write, so the channel is gone at once for every reader and
  // writer. Its messages (also those of an id with no channel row) are
  // queued for removal in the same write, for purge_deleted_channels to
  // remove in bounded steps.
  auto gone = write_grouped(store_path, 0, [&](sql::Connection& db) -> Result<bool> {
    // The count is kept now, because the statements below overwrite the connection's change count.
    auto removed = change(db, "DELETE FROM channels WHERE id=?1", channel_id);
    if (!removed) return std::unexpected(storage(removed.error()));
    // The day counts must go here: once the channel is queued, the triggers no longer count its
    // deleted messages off.
    for (const char* text : {"DELETE FROM reads WHERE channel_id=?1", "DELETE FROM message_days WHERE channel_id=?1"})
      if (auto r = change(db, text, channel_id); !r) return std::unexpected(storage(r.error()));
    // OR IGNORE keeps an existing entry with its mark; starting that over would take index rows
    // out twice. If a channel is deleted again while its messages are still being removed, the
    // first call returns true, and the second changes nothing and returns false.
    if (auto r = change(db,
                        "INSERT OR IGNORE INTO channel_purges(channel_id) SELECT ?1 "
                        "WHERE ?2 OR EXISTS(SELECT 1 FROM messages WHERE channel_id=?1)",
                        channel_id, std::int64_t{*removed > 0});
        !r)
      return std::unexpected(storage(r.error()));
    return *removed > 0;
  }, [&](const Result<bool>& removed) {
    // Called only when a channel row was removed; leftover messages of an id without one are
    // queued with no callback.
    if (*removed && on_committed) on_committed();
  });
  return gone;
}

Result<std::size_t> purge_deleted_channels(const fs::path& store_path, std::stop_token stop, PurgeSteps steps) {
  // A folder without the file has nothing to finish; the first write makes it.
  std::error_code ec;
  if (!fs::exists(database_path(store_path), ec)) return 0;
  // The ids are read up front and the connection is let go before the first step writes. A channel
  // queued after this is left for the next call.
  auto queued = [&]() -> Result<std::vector<std::string>> {
    auto db = open(store_path);
    if (!db) return std::unexpected(db.error());
    auto ids = sql::collect_rows<std::string>(*db, "SELECT channel_id FROM channel_purges ORDER BY rowid", {},
                                             [](const sql::Row& row) { return row.text("channel_id"); });
    if (!ids) return std::unexpected(storage(ids.error()));
    return std::move(*ids);
  }();
  if (!queued) return std::unexpected(queued.error());
  std::size_t finished = 0;
  for (const auto& id : *queued) {
    if (auto r = purge_channel(store_path, id, stop, steps); !r) return std::unexpected(r.error());
    // purge_channel returns success on a stop as well, so the token is checked before counting. A
    // stop that arrives during a channel's last step leaves that channel uncounted although it is
    // gone.
    if (stop.stop_requested()) break;
    ++finished;
  }
  return finished;
}

// An empty function turns the hook off.
void set_purge_step_hook(std::function<void(std::string_view channel_id)> hook) {
  std::lock_guard lock(purge_hook_mutex);
  purge_hook = std::move(hook);
}

Result<CategoryInfo> create_category(const fs::path& store_path, std::string_view name, std::int64_t position) {
  if (common::trim_ws(name).empty()) return std::unexpected(invalid("category: name required"));
  CategoryInfo c{common::new_id("cat"), trimmed_cut(name, max_category_name_chars), position};
  auto db = open(store_path);
  if (!db) return std::unexpected(db.error());
  // A plain insert, so an id that already exists fails on the primary key and overwrites nothing.
  if (auto r = change(*db, "INSERT INTO categories(id,name,position) VALUES(?1,?2,?3)", c.id, c.name, c.position); !r)
    return std::unexpected(storage(r.error()));
  return c;
}

// Name and position are both replaced, so a caller changing one must pass the current value of the
// other. An unknown id gives false, not the error update_channel returns.
Result<bool> update_category(const fs::path& store_path, std::string_view category_id, std::string_view name,
                             std::int64_t position) {
  if (common::trim_ws(name).empty()) return std::unexpected(invalid("category: name required"));
  auto db = open(store_path);
  if (!db) return std::unexpected(db.error());
  auto r = change(*db, "UPDATE categories SET name=?2, position=?3 WHERE id=?1", category_id,
                  trimmed_cut(name, max_category_name_chars), position);
  if (!r) return std::unexpected(storage(r.error()));
  return *r > 0;
}

Result<bool> delete_category(const fs::path& store_path, std::string_view category_id) {
  auto db = open(store_path);
  if (!db) return std::unexpected(db.error());
  auto tx = sql::Transaction::begin(*db);
  if (!tx) return std::unexpected(storage(tx.error()));
  // The channels are detached in the same transaction that deletes the category. Together with the
  // checks in insert_channel and update_channel, this keeps a channel from pointing at a category
  // that is gone.
  if (auto r = change(*db, "UPDATE channels SET category_id=NULL WHERE category_id=?1", category_id); !r)
    return std::unexpected(storage(r.error()));
  auto gone = change(*db, "DELETE FROM categories WHERE id=?1", category_id);
  if (!gone) return std::unexpected(storage(gone.error()));
  if (auto r = tx->commit(); !r) return std::unexpected(storage(r.error()));
  // Tells whether the category itself existed; detached channels are not counted.
  return *gone > 0;
}

Result<std::vector<CategoryInfo>> list_categories(const fs::path& store_path) {
  auto db = open(store_path);
  if (!db) return std::unexpected(db.error());
  // The id settles equal positions, so the order is the same on every read.
  auto st = db->prepare("SELECT id,name,position FROM categories ORDER BY position ASC, id ASC");
  if (!st) return std::unexpected(storage(st.error()));
  std::vector<CategoryInfo> out;
  for (;;) {
    auto step = st->step();
    if (!step) return std::unexpected(storage(step.error()));
    if (*step == sql::Step::done) return out;
    out.push_back(CategoryInfo{st->column_text(0), st->column_text(1), st->column_int64(2)});
  }
}

// As with channels, a failed read comes back as an empty list.
std::vector<CategoryInfo> list_categories_or_empty(const fs::path& store_path) {
  auto r = list_categories(store_path);
  return r ? std::move(*r) : std::vector<CategoryInfo>{};
}

}  // namespace messaging
