// Messages with their reactions and attachment records: reading, paging,
// posting, editing and deleting.

#include <algorithm>
#include <limits>
#include <system_error>

#include "common/read_hook.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "internal.hpp"

namespace messaging {

namespace {

using namespace detail;


// Text that does not parse gives an empty list, so one bad row costs a reaction its user ids and
// not the whole read.
std::vector<std::string> read_user_ids(const std::string& text) {
  auto ids = wire::read_text<std::vector<std::string>>(text);
  return ids ? std::move(*ids) : std::vector<std::string>{};
}

// `text` must select the seven message columns in order, since collect_message_rows reads them by
// position. The rows are gathered in full first, then the reactions and attachments are filled in
// by separate lookups. A `param`, when given, becomes ?1.
std::expected<std::vector<MessageInfo>, sql::Error> query_messages(sql::Connection& db, const std::string& text,
                                                                   std::optional<std::string_view> param) {
  auto st = db.prepare(text);
  if (!st) return std::unexpected(st.error());
  if (param) {
    if (auto b = st->bind_all(*param); !b) return std::unexpected(b.error());
  }
  auto rows = collect_message_rows(*st);
  if (!rows) return std::unexpected(rows.error());
  return load_reactions_and_attachments(db, std::move(*rows));
}

// Removes an attachment file only when it is a regular file (not a link, not
// a folder) directly inside the data folder's "attachments" folder.
void remove_attachment_file(const fs::path& data_dir, std::string_view path) {
  // The check comes first because the substr below assumes the "attachments/" prefix:
  // "attachments/a.png" leaves "a.png".
  if (!is_attachment_path(path)) return;
  const auto file = path.substr(std::string_view("attachments/").size());
  // "." would name the attachments folder itself.
  if (file == ".") return;
  const auto folder = data_dir / "attachments";
  std::error_code ec;
  // symlink_status does not follow links, so an "attachments" folder that is itself a link is
  // refused, as is a missing one.
  if (!fs::is_directory(fs::symlink_status(folder, ec)) || ec) return;
  const auto target = folder / std::string(file);
  if (!fs::is_regular_file(fs::symlink_status(target, ec)) || ec) return;
  fs::remove(target, ec);  // a file that cannot go stays; the message is gone
}

}  // namespace

// Takes the rows by value and hands them back filled. Both statements are prepared once and run
// again for each message; rowid order keeps the lists in a stable order. An error on one message
// fails the whole call, so callers get no half-filled list.
std::expected<std::vector<MessageInfo>, sql::Error> load_reactions_and_attachments(sql::Connection& db,
                                                                                  std::vector<MessageInfo> rows) {
  if (rows.empty()) return rows;
  auto reactions = db.prepare("SELECT emoji, user_ids FROM reactions WHERE message_id=?1 ORDER BY rowid");
  if (!reactions) return std::unexpected(reactions.error());
  auto attachments =
      db.prepare("SELECT id,name,mime,size,path FROM attachments WHERE message_id=?1 ORDER BY rowid");
  if (!attachments) return std::unexpected(attachments.error());
  for (auto& m : rows) {
    // Clearing first makes a second pass over the same rows replace the lists instead of doubling
    // them.
    m.reactions.clear();
    m.attachments.clear();
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
    // has to precede the bind.
    reactions->reset();
    if (auto b = reactions->bind_all(m.id); !b) return std::unexpected(b.error());
    for (;;) {
      auto step = reactions->step();
      if (!step) return std::unexpected(step.error());
      if (*step == sql::Step::done) break;
      m.reactions.push_back(Reaction{reactions->column_text(0), read_user_ids(reactions->column_text(1))});
    }
    attachments->reset();
    if (auto b = attachments->bind_all(m.id); !b) return std::unexpected(b.error());
    for (;;) {
      auto step = attachments->step();
      if (!step) return std::unexpected(step.error());
      if (*step == sql::Step::done) break;
      m.attachments.push_back(Attachment{attachments->column_text(0), attachments->column_text(1),
                                         attachments->column_text(2),
                                         static_cast<std::uint64_t>(attachments->column_int64(3)),
                                         attachments->column_text(4)});
    }
  }
  return rows;
}

// Keeps three outcomes apart: an error, no such message, and the message. It reads through
// live_messages, so a message of a deleted channel counts as absent even while its row still
// exists.
std::expected<std::optional<MessageInfo>, sql::Error> get_message(sql::Connection& db, std::string_view message_id) {
  auto list = query_messages(db, std::string(message_columns) + " WHERE id=?1", message_id);
  if (!list) return std::unexpected(list.error());
  if (list->empty()) return std::nullopt;
  return std::move(list->front());
}

std::expected<std::vector<MessageInfo>, sql::Error> list_channel_messages(sql::Connection& db,
                                                                         std::string_view channel_id) {
  return query_messages(db, std::string(message_columns) + " WHERE channel_id=?1" + oldest_first_order(), channel_id);
}

// Without a channel filter the text has no parameter, hence the nullopt that skips binding.
std::expected<std::vector<MessageInfo>, sql::Error> list_all_messages(sql::Connection& db) {
  return query_messages(db, std::string(message_columns) + oldest_first_order(), std::nullopt);
}

// Folds a failed open or query into "no message"; a caller that must tell the two apart needs
// get_message.
std::optional<MessageInfo> find_message(const fs::path& store_path, std::string_view message_id) {
  auto db = open(store_path);
  if (!db) return std::nullopt;
  auto m = get_message(*db, message_id);
  return m ? std::move(*m) : std::nullopt;
}

std::vector<MessageInfo> list_channel_messages_or_empty(const fs::path& store_path, std::string_view channel_id) {
  auto db = open(store_path);
  if (!db) return {};
  auto list = list_channel_messages(*db, channel_id);
  return list ? std::move(*list) : std::vector<MessageInfo>{};
}

std::vector<MessageInfo> list_all_messages_or_empty(const fs::path& store_path) {
  auto db = open(store_path);
  if (!db) return {};
  auto list = list_all_messages(*db);
  return list ? std::move(*list) : std::vector<MessageInfo>{};
}

// Returns up to `limit` messages older than `before`, oldest first. A failure at any step gives a
// default-made page and no error.
MessagePage message_page(const fs::path& store_path, std::string_view channel_id, std::size_t limit,
                         const std::optional<std::string>& before) {
  auto db = open(store_path);
  if (!db) return {};
  // The same key expression serves the cursor lookup, the filter and the sort. SQLite uses an
  // index on an expression only where the query repeats that expression, so the texts must stay
  // alike.
  const std::string key = sql::time_order("sent_at");
  // A page is a short read, bounded by its limit: it waits at no gate.
  // One snapshot for the cursor, the page and its reactions and attachments.
  auto tx = sql::Transaction::begin(*db, sql::Transaction::Mode::deferred);
  if (!tx) return {};

  // The cursor counts only when it names a message of this channel; otherwise
  // the page ends at the newest message.
  struct Cursor {
    // The three values in sort order: the key decides, then the text, then the id, so two messages
    // of the same instant still have a definite order.
    std::int64_t key;
    std::string sent_at, id;
  };
  std::optional<Cursor> cursor;
  if (before) {
    auto st = db->prepare("SELECT " + key + ", sent_at, id FROM messages WHERE id=?1 AND channel_id=?2");
    // A failed lookup ends the call, while a lookup that finds no row merely leaves the cursor
    // empty.
    if (!st || !st->bind_all(*before, channel_id)) return {};
    auto step = st->step();
    if (!step) return {};
    if (*step == sql::Step::row) cursor = Cursor{st->column_int64(0), st->column_text(1), st->column_text(2)};
  }

  // One row more than the page tells whether older messages remain. The page
  // is read newest first down the channel's time index from the cursor: the
  // bound on the key alone lets the index seek there, the full comparison
  // settles the messages of the cursor's own instant.
  const std::size_t cap = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max() - 1);
  // Capping before adding one keeps the sum within int64: a limit of 50 fetches 51, and the
  // largest size_t fetches the int64 maximum. A limit of 0 still fetches one row, so hasMore stays
  // right with an empty page.
  const auto fetch = static_cast<std::int64_t>(std::min(limit, cap) + 1);
  std::string text = std::string(message_columns) + " WHERE channel_id=?1";
  // The row comparison goes left to right. With a cursor of key 100 and id "m5", a row with key
  // 100, the same text and id "m4" passes, "m5" itself does not, and key 101 fails the first
  // bound.
  if (cursor) text += " AND " + key + " <= ?3 AND (" + key + ", sent_at, id) < (?3, ?4, ?5)";
  // The exact reverse of oldest_first_order, on the same three columns as the cursor comparison; a
  // difference between them would make pages skip or repeat messages.
  text += " ORDER BY " + key + " DESC, sent_at DESC, id DESC LIMIT ?2";
  auto st = db->prepare(text);
  if (!st) return {};
  if (!st->bind_all(channel_id, fetch)) return {};
  // ?3 to ?5 exist in the text only when there is a cursor, and binding a parameter the statement
  // lacks is an error.
  if (cursor && !(st->bind(3, cursor->key) && st->bind(4, cursor->sent_at) && st->bind(5, cursor->id))) return {};
  auto rows = collect_message_rows(*st);
  if (!rows) return {};
  common::read_hook("message.list");
  MessagePage page;
  page.hasMore = rows->size() > limit;
  // Rows are still newest first here, so the last one is the oldest and is the surplus row.
  // Dropping it after the reverse would lose the newest message instead.
  if (page.hasMore) rows->pop_back();
  std::reverse(rows->begin(), rows->end());
  // Runs after the trim, so nothing is looked up for the surplus row, and inside the transaction,
  // so it sees the same state as the page.
  auto full = load_reactions_and_attachments(*db, std::move(*rows));
  if (!full) return {};
  page.messages = std::move(*full);
  return page;
}

namespace {

// The shared path of both posting functions. Checks that need no database come first, so a
// rejected message never joins a grouped write; the record is complete before the write begins.
Result<MessageInfo> post(const fs::path& store_path, std::string_view channel_id, std::string_view author_id,
                         std::string_view body, std::vector<Attachment> attachments,
                         std::optional<std::string> reply_to_id, bool in_existing_channel,
                         const std::function<void(const MessageInfo&)>& on_committed = {}) {
  const bool blank = common::trim_ws(body).empty();
  // A blank body is fine when there is an attachment. Trimming is for this test alone; the body is
  // stored as given.
  if (blank && attachments.empty()) return std::unexpected(invalid("message: body or attachment required"));
  if (!blank) {
    if (auto problems = message_body_problems(body); !problems.empty())
      return std::unexpected(invalid(join_problems(problems)));
  }
  for (const auto& a : attachments) {
    if (auto problems = attachment_problems(a); !problems.empty())
      return std::unexpected(invalid("attachment rejected: " + join_problems(problems)));
  }
  auto record = MessageInfo::create(std::string(channel_id), std::string(author_id), std::string(body));
  record.attachments = std::move(attachments);
  record.replyToId = std::move(reply_to_id);
  // Counts the text the rows carry, not the attached files' own sizes: a 100-byte body and one
  // attachment with id 36, name 9, mime 9 and path 48 give 202.
  std::size_t bytes = record.body.size();
  for (const auto& a : record.attachments) bytes += a.id.size() + a.name.size() + a.mime.size() + a.path.size();
  return write_grouped(store_path, bytes, [&](sql::Connection& db) -> Result<MessageInfo> {
    if (in_existing_channel) {
      // Asked inside the write, so the channel check and the insert belong to the same unit of
      // work.
      auto exists = has_row(db, "SELECT 1 FROM channels WHERE id=?1", channel_id);
      if (!exists) return std::unexpected(storage(exists.error()));
      if (!*exists) return std::unexpected(not_found("channel: not found"));
    }
    if (auto r = upsert_message(db, record); !r) return std::unexpected(storage(r.error()));
    return record;
  }, [&](const Result<MessageInfo>& kept) {
    // post_message leaves the callback empty, and calling an empty std::function throws.
    if (on_committed) on_committed(*kept);
  });
}

}  // namespace

// Does not look for a channel row, so the message is stored even when `channel_id` has none;
// post_channel_message answers not found in that case.
Result<MessageInfo> post_message(const fs::path& store_path, std::string_view channel_id, std::string_view author_id,
                                 std::string_view body, std::vector<Attachment> attachments,
                                 std::optional<std::string> reply_to_id) {
  return post(store_path, channel_id, author_id, body, std::move(attachments), std::move(reply_to_id), false);
}

Result<MessageInfo> post_channel_message(const fs::path& store_path, std::string_view channel_id,
                                         std::string_view author_id, std::string_view body,
                                         std::vector<Attachment> attachments,
                                         std::optional<std::string> reply_to_id,
                                         const std::function<void(const MessageInfo&)>& on_committed) {
  return post(store_path, channel_id, author_id, body, std::move(attachments), std::move(reply_to_id), true,
              on_committed);
}

Result<MessageInfo> edit_message(const fs::path& store_path, std::string_view message_id, std::string_view body,
                                 const std::function<void(const MessageInfo&)>& on_committed) {
  // The body check has no exception for messages with attachments, unlike in post.
  if (auto problems = message_body_problems(body); !problems.empty())
    return std::unexpected(invalid(join_problems(problems)));
  return write_grouped(store_path, body.size(), [&](sql::Connection& db) -> Result<MessageInfo> {
    auto st = db.prepare("UPDATE messages SET body=?1, edited_at=?2 WHERE id=?3");
    if (!st) return std::unexpected(storage(st.error()));
    if (auto b = st->bind_all(body, common::now_rfc3339(), message_id); !b) return std::unexpected(storage(b.error()));
    if (auto r = st->run(); !r) return std::unexpected(storage(r.error()));
    const std::string missing = "message not found: " + std::string(message_id);
    // SQLite counts matched rows even when the new values equal the old, so zero means that no row
    // has this id.
    if (db.changes() == 0) return std::unexpected(not_found(missing));
    auto m = get_message(db, message_id);
    if (!m) return std::unexpected(storage(m.error()));
    // The update works on the table but the read goes through live_messages. A message of a
    // deleted channel is therefore updated, then not found here, and the returned error takes the
    // update back.
    if (!*m) return std::unexpected(not_found(missing));
    return std::move(**m);
  }, [&](const Result<MessageInfo>& kept) {
    if (on_committed) on_committed(*kept);
  });
}

Result<void> delete_message(const fs::path& store_path, const fs::path& data_dir, std::string_view message_id,
                            const std::function<void()>& on_committed) {
  // The attachment paths no other row names once the message is gone.
  auto unused = write_grouped(store_path, 0, [&](sql::Connection& db) -> Result<std::vector<std::string>> {
    // Read before the deletes, because the attachment paths are needed afterwards and their rows
    // will be gone.
    auto found = get_message(db, message_id);
    if (!found) return std::unexpected(storage(found.error()));
    if (!*found) return std::unexpected(not_found("message not found: " + std::string(message_id)));
    for (std::string_view text : {"DELETE FROM reactions WHERE message_id=?1",
                                  "DELETE FROM attachments WHERE message_id=?1", "DELETE FROM messages WHERE id=?1"}) {
      auto st = db.prepare(text);
      if (!st) return std::unexpected(storage(st.error()));
      if (auto b = st->bind_all(message_id); !b) return std::unexpected(storage(b.error()));
      if (auto r = st->run(); !r) return std::unexpected(storage(r.error()));
    }
    std::vector<std::string> paths;
    // Counted after the deletes, so this message's own rows no longer weigh in. If two messages
    // share a path, deleting the first counts 1 and keeps the file; deleting the second counts 0
    // and releases it.
    auto count = db.prepare("SELECT COUNT(*) FROM attachments WHERE path=?1");
    if (!count) return std::unexpected(storage(count.error()));
    for (const auto& a : (*found)->attachments) {
      count->reset();
      if (auto b = count->bind_all(a.path); !b) return std::unexpected(storage(b.error()));
      auto step = count->step();
      if (!step) return std::unexpected(storage(step.error()));
      // COUNT(*) yields one row even when nothing matches, so the step needs no test for done. A
      // path that this message held twice is listed twice; the second removal finds no file and
      // returns.
      if (count->column_int64(0) == 0) paths.push_back(a.path);
    }
    return paths;
  }, [&](const Result<std::vector<std::string>>&) {
    if (on_committed) on_committed();
  });
  if (!unused) return std::unexpected(unused.error());
  // Files go only once the rows are gone for good.
  for (const auto& path : *unused) remove_attachment_file(data_dir, path);
  // Success means the rows are gone. remove_attachment_file reports nothing, so a file left behind
  // does not turn the result into an error.
  return {};
}

}  // namespace messaging
