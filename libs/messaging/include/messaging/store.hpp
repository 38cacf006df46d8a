#pragma once
// The chat store: free functions over a store path. The database is
// "messaging.db" in the store path's parent folder; every operation opens,
// migrates and closes its own connection, so nothing is held between calls.
// Callers check rights before they call; the store decides nothing about who
// may do what.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/sqlite.hpp"
#include "messaging/records.hpp"
#include "migrate/migrate.hpp"

namespace messaging {

namespace fs = std::filesystem;

// The one text a storage failure shows to anyone outside the server.
inline constexpr std::string_view storage_error_text = "chat store unavailable";

enum class ErrorKind {
  invalid,    // a validation text ("name: required", "channel: unknown category", ...)
  not_found,  // "channel: not found", "message not found: <id>"
  storage,    // the database could not be opened, migrated, read or written
  over_budget,  // a search whose work ran past its budget
  out_of_memory,  // the work needed more memory than this process could be given
};

struct Error {
  ErrorKind kind = ErrorKind::storage;
  // What a client or operator may see: the validation text, or
  // storage_error_text for a storage failure.
  std::string message;
  // For the server's own log only: the migration runner's or the database's
  // text behind a storage failure; empty otherwise.
  std::string detail;

  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

// Distinct types so a member id and an emoji cannot be swapped at a call.
struct MemberId {
  explicit MemberId(std::string v) : value(std::move(v)) {}
  std::string value;
};
struct Emoji {
  explicit Emoji(std::string v) : value(std::move(v)) {}
  std::string value;
};

inline constexpr std::size_t max_reactions_per_message = 32;
inline constexpr std::size_t max_emoji_bytes = 64;
inline constexpr std::size_t preview_chars = 60;

// --- database ----------------------------------------------------------------------

// "messaging.db" beside the store path (in "." when it has no parent).
fs::path database_path(const fs::path& store_path);

// The steps "baseline", "message_fts", "message_reply", "channels_model",
// "attachments_by_message", "channel_purges".
std::span<const migrate::Migration> migrations();

// An open chat database connection.
using Db = common::sqlite::Connection;

// Creates the folder, migrates the file (once per process per path, and again
// whenever the file turns out to be missing or behind the list), opens a
// connection (3 s busy time-out) and, the first time ever, imports the older
// store's "channels.json", "messages.json" and "reads.json" in one transaction.
Result<Db> open(const fs::path& store_path);

// Writes the record as the complete state of the message: the row (an upsert
// that keeps the full-text index in step), then its reactions and attachment
// rows replaced by the record's. No transaction of its own.
std::expected<void, common::sqlite::Error> upsert_message(common::sqlite::Connection& db, const MessageInfo& message);

// --- channels and categories --------------------------------------------------------
// Channels are listed by position, creation time (chronologically), then id;
// categories by position, then id.

Result<std::optional<ChannelInfo>> get_channel(const fs::path& store_path, std::string_view channel_id);
Result<std::vector<ChannelInfo>> list_channels(const fs::path& store_path);
std::vector<ChannelInfo> list_channels_or_empty(const fs::path& store_path);
// The name is checked and trimmed, the kind normalised, the topic trimmed and
// cut to 300 characters; a given category must exist ("channel: unknown category").
Result<ChannelInfo> create_channel(const fs::path& store_path, std::string_view workspace_id, std::string_view name,
                                   std::string_view kind, const std::optional<std::string>& category_id,
                                   std::string_view topic, std::int64_t position);
Result<ChannelInfo> create_default_channel(const fs::path& store_path, std::string_view workspace_id,
                                           std::string_view name);
// The channel as stored afterwards. Errors: "channel: nothing to update", name
// problems, "channel: unknown kind \"…\" (one of text, voice, tactical)",
// "channel: unknown category", "channel: not found".
Result<ChannelInfo> update_channel(const fs::path& store_path, std::string_view channel_id,
                                   const ChannelPatchFields& patch);
// Deletes the channel with its read marker and queues its messages,
// reactions and attachment rows (attachment files stay) for removal. True
// when a channel row went. The channel row and the read marker go in one
// short write, and with them the channel's messages are gone for every
// reader; the rows themselves are left to purge_deleted_channels
// (messaging::ChannelPurger in a running server). `on_committed`, when given,
// runs once the channel row's removal is on disk (not when there was none),
// from that commit's step as for post_channel_message: a frame of a message
// committed before it never follows it.
Result<bool> delete_channel(const fs::path& store_path, std::string_view channel_id,
                            const std::function<void()>& on_committed = {});
// Rows a removal step takes. A step holds the write lock for some
// milliseconds, far below the busy time-out that other writes wait at most;
// an index row costs less to take out than a message with its reactions and
// attachment rows. Every step also waits for the reads under way to end
// before it commits, so fewer steps shorten the removal beside searches.
struct PurgeSteps {
  std::int64_t index_rows = 10'000;
  std::int64_t messages = 500;
};
// Removes, in bounded steps that other writes pass between, the rows of every
// queued channel: first their full-text index rows, so that a search of
// their words is soon cheap, then the messages with their reactions and
// attachment rows. The number of channels finished. A failed step (the file
// busy past its time-out) ends the call with its error and leaves the rest
// hidden and queued for the next call; a stop asked for ends it between
// steps. Safe beside other writes and deletions.
Result<std::size_t> purge_deleted_channels(const fs::path& store_path, std::stop_token stop = {},
                                           PurgeSteps steps = {});
// Test seam: called after each step of a channel's removal that left rows,
// outside any transaction, with the channel id. Empty: none.
void set_purge_step_hook(std::function<void(std::string_view channel_id)> hook);

Result<CategoryInfo> create_category(const fs::path& store_path, std::string_view name, std::int64_t position);
Result<bool> update_category(const fs::path& store_path, std::string_view category_id, std::string_view name,
                             std::int64_t position);
// Its channels stay, without a category. True when a category row went.
Result<bool> delete_category(const fs::path& store_path, std::string_view category_id);
Result<std::vector<CategoryInfo>> list_categories(const fs::path& store_path);
std::vector<CategoryInfo> list_categories_or_empty(const fs::path& store_path);

// --- messages ------------------------------------------------------------------------
// Messages are ordered chronologically by sentAt (then its text, then id).

// On a connection the caller holds; the database error as it is.
std::expected<std::optional<MessageInfo>, common::sqlite::Error> get_message(common::sqlite::Connection& db,
                                                                             std::string_view message_id);
std::expected<std::vector<MessageInfo>, common::sqlite::Error> list_channel_messages(common::sqlite::Connection& db,
                                                                                    std::string_view channel_id);
std::expected<std::vector<MessageInfo>, common::sqlite::Error> list_all_messages(common::sqlite::Connection& db);
// Fills reactions and attachments of message rows (other fields as given).
std::expected<std::vector<MessageInfo>, common::sqlite::Error> load_reactions_and_attachments(
    common::sqlite::Connection& db, std::vector<MessageInfo> rows);

std::optional<MessageInfo> find_message(const fs::path& store_path, std::string_view message_id);
std::vector<MessageInfo> list_channel_messages_or_empty(const fs::path& store_path, std::string_view channel_id);
std::vector<MessageInfo> list_all_messages_or_empty(const fs::path& store_path);

// The at most `limit` messages just older than `before` (or the newest when
// before is absent or names no message of the channel), oldest first; hasMore
// when still older ones exist. Never fails (a failure gives an empty page).
MessagePage message_page(const fs::path& store_path, std::string_view channel_id, std::size_t limit,
                         const std::optional<std::string>& before);

// Errors: "message: body or attachment required", body problems,
// "attachment rejected: …". The message, its attachment rows are written in
// one transaction. Channel existence and the reply target are the caller's.
Result<MessageInfo> post_message(const fs::path& store_path, std::string_view channel_id, std::string_view author_id,
                                 std::string_view body, std::vector<Attachment> attachments,
                                 std::optional<std::string> reply_to_id);
// As post_message, with the channel looked up in the write's own transaction:
// a channel that is not there answers not_found "channel: not found" and
// nothing is written. (A separate read of a file that is being written waits
// for the commit in flight.) `on_committed`, when given, runs once the message
// is on disk, before the answer: with the other messages that shared its
// commit, in commit order, on the thread that ran that commit.
Result<MessageInfo> post_channel_message(const fs::path& store_path, std::string_view channel_id,
                                         std::string_view author_id, std::string_view body,
                                         std::vector<Attachment> attachments,
                                         std::optional<std::string> reply_to_id,
                                         const std::function<void(const MessageInfo&)>& on_committed = {});
// Errors: body problems, "message not found: <id>". Sets editedAt every time.
// `on_committed` as for post_channel_message.
Result<MessageInfo> edit_message(const fs::path& store_path, std::string_view message_id, std::string_view body,
                                 const std::function<void(const MessageInfo&)>& on_committed = {});
// Deletes the message with its reactions and attachment rows in one
// transaction; afterwards removes each attachment file no other row names,
// only when it is a regular file directly inside <data_dir>/attachments.
// `on_committed` as for post_channel_message.
Result<void> delete_message(const fs::path& store_path, const fs::path& data_dir, std::string_view message_id,
                            const std::function<void()>& on_committed = {});

// --- search --------------------------------------------------------------------------

// What one search took, for a diagnostic that asks for it.
struct SearchCost {
  std::chrono::nanoseconds cpu{};  // this thread's processor time, counted as the budget counts it
  std::int64_t pages_read = 0;     // pages the connection had to read from the file or its log
  std::int64_t steps = 0;          // steps of its statements' programs, by the thousand (with a budget only)
  bool reused = false;             // on a connection an earlier call left idle
};

// What a member's search may show and how much work it may do.
struct SearchBounds {
  // Whether the member may read a channel; asked once per channel within a
  // search, for the channels of the rows it meets. Empty: every channel.
  std::function<bool(std::string_view channel_id)> readable;
  std::size_t limit = 0;  // at most this many hits; 0: no limit
  // The search's work ends once it has taken this much processor time
  // (checked every thousand steps of its statement); none: no bound.
  std::optional<std::chrono::milliseconds> budget;
  SearchCost* cost = nullptr;  // filled in when the search ends, when given
};
// The text of a search that ran past its budget.
inline constexpr std::string_view search_over_budget_text =
    "search stopped: the query matches too much to finish in time; narrow it";

// The trimmed query runs as a full-text query (best rank first, the older
// row first on a tie); when the index refuses it, a case-insensitive
// (Unicode lower case) substring search over the bodies runs instead (oldest
// first). An empty query with an attachment filter lists the filtered
// messages; without a filter it gives nothing. Only messages of readable
// channels count toward the limit. Fails only past its budget
// (over_budget); any other failure gives what the fallback or an empty list
// gives.
Result<std::vector<MessageInfo>> search_messages(const fs::path& store_path, std::string_view query,
                                                 const std::optional<std::string>& channel_id,
                                                 std::optional<bool> has_attachment, const SearchBounds& bounds);
// Every hit, with no limit, budget or access rule. Never fails.
std::vector<MessageInfo> search_messages(const fs::path& store_path, std::string_view query,
                                         const std::optional<std::string>& channel_id,
                                         std::optional<bool> has_attachment);

// --- reactions and read markers ----------------------------------------------------

// Adds the member to the emoji's reaction, or removes them when already there;
// returns the message afterwards. Errors: "emoji: required", "emoji: at most 64
// bytes", "emoji: must not contain whitespace or control characters",
// "reactions: a message holds at most 32 distinct reactions", "message not
// found: <id>". A member may always withdraw a reaction they hold.
// `on_committed` as for post_channel_message.
Result<MessageInfo> toggle_reaction(const fs::path& store_path, std::string_view message_id, const MemberId& member,
                                    const Emoji& emoji,
                                    const std::function<void(const MessageInfo&)>& on_committed = {});
std::expected<std::int64_t, common::sqlite::Error> count_reactions(common::sqlite::Connection& db,
                                                                   std::string_view message_id);

// Sets the channel's read marker in this store to now.
Result<ChannelRead> mark_read(const fs::path& store_path, std::string_view channel_id);
// Every failure gives an empty list.
std::vector<ChannelRead> list_reads(const fs::path& store_path);
// One entry per channel of store_path, in channel order, counted against the
// markers of read_store_path (a member's own store). Never fails.
std::vector<ChannelSummary> channel_summaries(const fs::path& store_path, const fs::path& read_store_path);

// --- workspace document ----------------------------------------------------------

// The pretty JSON document {"channels","messages","reads","version":1}. Fails
// (storage) when the store cannot be opened or read, never yielding an empty
// document in place of one it could not read.
Result<std::string> export_workspace(const fs::path& store_path);
// export_workspace written to `target` through "<target>.tmp" and a rename.
Result<void> export_workspace_to_file(const fs::path& store_path, const fs::path& target);
// The same document handed to `out` in parts, in order, from one read of
// the store; what it holds at once does not grow with the store. `out`
// answers false to stop it (the call then fails with storage).
Result<void> write_workspace(const fs::path& store_path, const std::function<bool(std::string_view part)>& out);
// The same document read by a process that is not the store's writer (the
// command line's export, beside a running server or of a stopped one's
// folder): the file is opened read-only and nothing is made or written in its
// folder, the log's files included. A folder without the file gives what the
// first open would make of it (the empty document, or the older store's
// files), and so does a file whose first open was cut short before it
// brought those files in. Fails (storage, the detail naming the file, what
// is there and what to do) on a file, log or journal that is no file or
// cannot be read, on a file that is no chat store or that the first open
// would have to migrate, on a log that lies there without its index, on a
// journal that a writer left part way, and on a file in write-ahead mode that
// was written while it was read without its log; `out` may have had parts by
// then.
Result<void> write_workspace_read_only(const fs::path& store_path,
                                       const std::function<bool(std::string_view part)>& out);
// Merges the document's channels, messages and read markers into the store in
// one transaction: all of it or nothing. Errors: the parser's or a record
// reader's message, "import rejected: unsafe attachment: …", storage, or
// out_of_memory for a document this process cannot hold parsed, or whose
// writes the store has no memory left for (nothing imported).
Result<void> import_workspace(const fs::path& store_path, std::string_view text);

}  // namespace messaging
