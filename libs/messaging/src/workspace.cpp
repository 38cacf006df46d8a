// The workspace document: every channel, message and read marker of the store
// as one JSON text, and its import.

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/read_hook.hpp"
#include "internal.hpp"
#include "migrate/migrate.hpp"
#include "wire/parse.hpp"
#include "wire/writer.hpp"

namespace messaging {

namespace {

using namespace detail;

std::expected<std::vector<ChannelInfo>, sql::Error> all_channels(sql::Connection& db) {
  auto st = db.prepare(std::string(channel_columns) + std::string(channel_order));
  if (!st) return std::unexpected(st.error());
  std::vector<ChannelInfo> out;
  for (;;) {
    auto step = st->step();
    if (!step) return std::unexpected(step.error());
    if (*step == sql::Step::done) return out;
    out.push_back(channel_from_row(*st));
  }
}

std::expected<std::vector<ChannelRead>, sql::Error> all_reads(sql::Connection& db) {
  auto st = db.prepare("SELECT channel_id,last_read_at FROM reads ORDER BY rowid");
  if (!st) return std::unexpected(st.error());
  std::vector<ChannelRead> out;
  for (;;) {
    auto step = st->step();
    if (!step) return std::unexpected(step.error());
    if (*step == sql::Step::done) return out;
    out.push_back(ChannelRead{st->column_text(0), st->column_text(1)});
  }
}

// The array under `key` when the document is an object holding one; else null.
nlohmann::json* section(nlohmann::json& doc, const char* key) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_array()) return nullptr;
  return &*it;
}

}  // namespace

namespace {

// Rows of a batch of the export: enough to keep what it holds small, few
// enough statements of reactions and attachments per message.
constexpr std::size_t kExportBatch = 1000;
constexpr std::size_t kExportFlush = 1 << 20;

// The messages oldest first, each with its reactions and attachments, as the
// "messages" array of the document at depth 1, written a batch at a time.
std::expected<void, sql::Error> write_messages(sql::Connection& db, std::string& buffer,
                                               const std::function<bool()>& flush, bool& stopped) {
  auto st = db.prepare(std::string(message_columns) + oldest_first_order());
  if (!st) return std::unexpected(st.error());
  bool first = true;
  buffer += "[";
  for (bool done = false; !done;) {
    std::vector<MessageInfo> batch;
    while (batch.size() < kExportBatch) {
      auto step = st->step();
      if (!step) return std::unexpected(step.error());
      if (*step == sql::Step::done) {
        done = true;
        break;
      }
      batch.push_back(message_from_row(*st));
    }
    auto full = load_reactions_and_attachments(db, std::move(batch));
    if (!full) return std::unexpected(full.error());
    for (const MessageInfo& m : *full) {
      buffer += first ? "\n    " : ",\n    ";
      first = false;
      wire::append_pretty_value(buffer, wire::write_value(m), 2);
    }
    if (buffer.size() >= kExportFlush && !flush()) {
      stopped = true;
      return {};
    }
  }
  buffer += first ? "]" : "\n  ]";
  return {};
}

}  // namespace

namespace {

// Why the document stopped part way: its writer refused a part.
Error stopped_by_writer() {
  return Error{ErrorKind::storage, std::string(storage_error_text), "the export could not be written"};
}

// The document from one read transaction: the three sections show the same
// moment. It goes out in parts, the messages a batch at a time, so what it
// holds does not grow with the store.
Result<void> write_document(sql::Connection& db, const std::function<bool(std::string_view part)>& out) {
  auto tx = sql::Transaction::begin(db, sql::Transaction::Mode::deferred);
  if (!tx) return std::unexpected(storage(tx.error()));
  auto channels = all_channels(db);
  if (!channels) return std::unexpected(storage(channels.error()));
  common::read_hook("export");

  std::string buffer = "{\n  \"channels\": ";
  wire::append_pretty_value(buffer, wire::write_value(*channels), 1);
  buffer += ",\n  \"messages\": ";
  bool stopped = false;
  const auto flush = [&] {
    const bool ok = out(buffer);
    buffer.clear();
    return ok;
  };
  if (auto written = write_messages(db, buffer, flush, stopped); !written) return std::unexpected(storage(written.error()));
  if (stopped) return std::unexpected(stopped_by_writer());
  auto reads = all_reads(db);
  if (!reads) return std::unexpected(storage(reads.error()));
  tx->rollback();
  buffer += ",\n  \"reads\": ";
  wire::append_pretty_value(buffer, wire::write_value(*reads), 1);
  buffer += ",\n  \"version\": 1\n}";
  if (!flush()) return std::unexpected(stopped_by_writer());
  return {};
}

// Anything at the path, a link included.
bool present(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// Why the library could not read the store's file, or one beside it, at
// `path`, naming it and what is there (the library's own words name no
// file); nothing when it is a file, or a link to one, this process may read.
std::optional<std::string> unreadable(const fs::path& path) {
  if (auto odd = common::no_store_file(path)) return odd;
  // Not waiting: a named pipe put in its place meanwhile is no file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return common::shown(path) + ": " + std::strerror(errno);
  ::close(fd);
  return std::nullopt;
}

// Whether a write-ahead log is there with more than its header: a frame,
// committed or not. What is there but cannot be sized counts too.
bool log_holds_frames(const fs::path& log) {
  constexpr std::uintmax_t kLogHeader = 32;
  if (!present(log)) return false;
  std::error_code ec;
  const auto size = fs::file_size(log, ec);
  return ec || size > kLogHeader;
}

// Whether the file's header says it is in write-ahead mode.
bool write_ahead_header(const fs::path& path) {
  unsigned char header[20] = {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = ::pread(fd, header, sizeof header, 0);
  ::close(fd);
  return n == static_cast<ssize_t>(sizeof header) && std::memcmp(header, "SQLite format 3", 16) == 0 &&
         header[18] == 2 && header[19] == 2;
}

// What a write to the file, or another file put in its place, changes.
struct FileState {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  friend bool operator==(const FileState&, const FileState&) = default;
};

std::optional<FileState> file_state(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  return FileState{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

// The store's file as the library reads it, and its logs beside it.
struct StoreLogs {
  fs::path file;  // the store's place, or the file a link there names
  fs::path wal;
  fs::path shm;
  fs::path journal;
};

static_assert(common::store_log_suffixes[0] == "-wal" && common::store_log_suffixes[1] == "-shm" &&
              common::store_log_suffixes[2] == "-journal");

Result<StoreLogs> store_logs(const fs::path& store) {
  auto places = common::store_log_places(store);
  if (!places) return std::unexpected(storage(places.error()));
  // In the order of common::store_log_suffixes.
  std::string file = (*places)[0].string();
  file.resize(file.size() - common::store_log_suffixes[0].size());
  return StoreLogs{file, (*places)[0], (*places)[1], (*places)[2]};
}

// The file opened read-only so that nothing is made or written beside it.
// One read without its log (`unlocked` set to the file's state before) is
// to be found unchanged once read. The logs are where the library keeps
// them: beside the file a link in the store's place names.
Result<sql::Connection> open_as_found(const fs::path& file, const StoreLogs& logs, std::optional<FileState>& unlocked) {
  const auto opened = [](std::expected<sql::Connection, sql::Error> db) -> Result<sql::Connection> {
    if (!db) return std::unexpected(storage(db.error()));
    return std::move(*db);
  };
  // The library opens whatever is in a log's place, waiting on a named pipe
  // (even a write-ahead store's journal, to see whether it is hot), and no
  // log that is a link: each refused before anything is opened.
  if (auto odd = common::store_not_openable(file, "export again")) return std::unexpected(storage(*odd));
  if (log_holds_frames(logs.wal)) {
    if (auto problem = unreadable(logs.wal)) return std::unexpected(storage(*problem));
    if (!present(logs.shm))
      return std::unexpected(storage(common::shown(logs.wal) + " lies beside " + common::shown(logs.file) +
                                     " without its -shm, which reading the log would make; start the server on the "
                                     "folder once, then export again"));
    if (auto problem = unreadable(logs.shm)) return std::unexpected(storage(*problem));
    return opened(sql::open_read_only(file));
  }
  if (write_ahead_header(file)) {
    // Without a log that holds anything the file holds every commit, and a
    // writer changes it again only through a log: read without one (the
    // library would make it and its index, and it reads a log of a header
    // alone with no writer beside it as broken).
    unlocked = file_state(file);
    return opened(sql::open_unchanging(file));
  }
  // The older journal's locks keep a writer off.
  if (present(logs.journal))
    if (auto problem = unreadable(logs.journal)) return std::unexpected(storage(*problem));
  return opened(sql::open_read_only(file));
}

// The file's first read, where the library finds a journal that a writer
// left part way (it stopped during a write): only a writer may roll it back.
Result<void> first_read(sql::Connection& db, const StoreLogs& logs) {
  auto read = db.exec("SELECT 1 FROM sqlite_master LIMIT 1");
  if (read || read.error().extended_code != SQLITE_READONLY_ROLLBACK) return {};  // any other failure comes again
  return std::unexpected(storage(common::shown(logs.journal) + " holds a write to " + common::shown(logs.file) +
                                 " that was cut short (its writer stopped part way), which an export, reading only, "
                                 "does not roll back; start the server on the folder once to roll it back, then "
                                 "export again"));
}

}  // namespace

Result<void> write_workspace(const fs::path& store_path, const std::function<bool(std::string_view part)>& out) {
  auto db = open(store_path);
  if (!db) return std::unexpected(db.error());
  const sql::LongRead long_read(*db);
  return write_document(*db, out);
}

namespace {

Result<void> write_as_found(const fs::path& file, const std::function<bool(std::string_view part)>& out) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  // No chat yet (a file the first open has only just made holds nothing).
  if (!present(file) || (!ec && size == 0)) {
    auto db = open_in_memory(file.parent_path());
    if (!db) return std::unexpected(db.error());
    return write_document(*db, out);
  }
  if (auto problem = unreadable(file)) return std::unexpected(storage(*problem));
  auto logs = store_logs(file);
  if (!logs) return std::unexpected(logs.error());
  std::optional<FileState> unlocked;
  auto db = open_as_found(file, *logs, unlocked);
  if (!db) return std::unexpected(db.error());
  const std::string name = common::shown(file);
  if (auto read = first_read(*db, *logs); !read) return std::unexpected(read.error());
  // A record that cannot be read (a damaged page) is the library's failure, told as any other.
  auto differs = migrate::check_record(*db, migrations());
  if (!differs) return std::unexpected(storage(differs.error()));
  if (*differs) return std::unexpected(storage(name + " is no chat store (" + **differs + ")"));
  auto version = migrate::recorded_version(*db);
  if (!version) return std::unexpected(storage(version.error()));
  if (*version < migrations().size())
    return std::unexpected(storage(name + " needs migrating (its schema is at step " + std::to_string(*version) +
                                   " of " + std::to_string(migrations().size()) +
                                   "), which an export, reading only, does not do; start the server on the folder "
                                   "once to bring it up to date, then export again"));
  // The older store's files, which such a first open brings in next.
  auto first_opened = as_first_opened(*db, file.parent_path());
  if (!first_opened) return std::unexpected(first_opened.error());
  // Not at the long reads' gate: its reset of the log is a write.
  auto written = write_document(*first_opened ? **first_opened : *db, out);
  db->close();
  if (unlocked && file_state(file) != unlocked)
    return std::unexpected(storage(name + " was written while it was read, so the document could mix two states; "
                                          "export again"));
  return written;
}

}  // namespace

Result<void> write_workspace_read_only(const fs::path& store_path,
                                       const std::function<bool(std::string_view part)>& out) {
  const fs::path file = database_path(store_path);
  auto written = write_as_found(file, out);
  // The library's own words name no file (a damaged page is "database disk
  // image is malformed"): each failure names the store it is of.
  if (!written && written.error() != stopped_by_writer() && !written.error().detail.starts_with(common::shown(file)))
    written.error().detail = common::shown(file) + ": " + written.error().detail;
  return written;
}

Result<std::string> export_workspace(const fs::path& store_path) {
  std::string text;
  auto written = write_workspace(store_path, [&](std::string_view part) {
    text += part;
    return true;
  });
  if (!written) return std::unexpected(written.error());
  return text;
}

Result<void> export_workspace_to_file(const fs::path& store_path, const fs::path& target) {
  auto file = common::AtomicFile::create(target);
  if (!file) return std::unexpected(storage(file.error()));
  std::string write_error;
  auto written = write_workspace(store_path, [&](std::string_view part) {
    auto appended = file->append(part);
    if (!appended) write_error = appended.error();
    return appended.has_value();
  });
  if (!write_error.empty()) return std::unexpected(storage(write_error));
  if (!written) return std::unexpected(written.error());
  if (auto committed = file->commit(); !committed) return std::unexpected(storage(committed.error()));
  return {};
}

namespace {

// What a document this process cannot hold to import ends in, wherever the
// memory ran out: in the parse, or at the store.
Error out_of_memory() {
  return Error{ErrorKind::out_of_memory, "the document needs more memory than this process can be given to import it",
               {}};
}

// A write of the import that failed: the store's own out of memory (the
// library's "out of memory") is the import's, as the parse's is.
Error write_failed(const sql::Error& e) { return (e.code & 0xff) == sql::rc::nomem ? out_of_memory() : storage(e); }

Result<void> import_document(const fs::path& store_path, std::string_view text) {
  auto doc = wire::parse_json(text);
  if (!doc) return std::unexpected(invalid(doc.error().text()));
  // A document near the end of memory is freed without asking for more (its
  // destructor would), on every way out.
  struct Release {
    nlohmann::json& value;
    ~Release() { wire::release(value); }
  } release{*doc};
  auto db = open(store_path);
  if (!db) return std::unexpected(db.error());
  // All or nothing: a bad element later in the document leaves the store as it was.
  auto tx = sql::Transaction::begin(*db);
  if (!tx) return std::unexpected(write_failed(tx.error()));

  if (auto* list = section(*doc, "channels")) {
    for (auto& element : *list) {
      auto c = read_channel_info_value(std::move(element));
      if (!c) return std::unexpected(invalid(c.error().text()));
      c->normalize_times();
      if (auto r = upsert_channel(*db, *c); !r) return std::unexpected(write_failed(r.error()));
    }
  }
  common::read_hook("import");
  if (auto* list = section(*doc, "messages")) {
    for (auto& element : *list) {
      auto m = read_message_info_value(std::move(element));
      if (!m) return std::unexpected(invalid(m.error().text()));
      m->normalize_times();
      for (const auto& a : m->attachments) {
        if (auto problems = attachment_problems(a); !problems.empty())
          return std::unexpected(invalid("import rejected: unsafe attachment: " + join_problems(problems)));
      }
      if (auto r = upsert_message(*db, *m); !r) return std::unexpected(write_failed(r.error()));
    }
  }
  common::read_hook("import reads");
  if (auto* list = section(*doc, "reads")) {
    for (auto& element : *list) {
      auto r = read_channel_read_value(std::move(element));
      if (!r) return std::unexpected(invalid(r.error().text()));
      r->normalize_times();
      if (auto w = upsert_read(*db, *r); !w) return std::unexpected(write_failed(w.error()));
    }
  }
  common::read_hook("import commit");
  if (auto r = tx->commit(); !r) return std::unexpected(write_failed(r.error()));
  return {};
}

}  // namespace

Result<void> import_workspace(const fs::path& store_path, std::string_view text) {
  try {
    return import_document(store_path, text);
  } catch (const std::bad_alloc&) {
    // The transaction was rolled back on the way out.
    return std::unexpected(out_of_memory());
  }
}

}  // namespace messaging
