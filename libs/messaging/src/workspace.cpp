// The workspace document: every channel, message and read marker of the store
// as one JSON text, and its import.

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/read_hook.hpp"
#include "internal.hpp"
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

Result<void> write_workspace(const fs::path& store_path, const std::function<bool(std::string_view part)>& out) {
  auto db = open(store_path);
  if (!db) return std::unexpected(db.error());
  // One read transaction: the three sections show the same moment. The
  // document goes out in parts, the messages a batch at a time, so what it
  // holds does not grow with the store.
  const sql::LongRead long_read(*db);
  auto tx = sql::Transaction::begin(*db, sql::Transaction::Mode::deferred);
  if (!tx) return std::unexpected(storage(tx.error()));
  auto channels = all_channels(*db);
  if (!channels) return std::unexpected(storage(channels.error()));
  common::read_hook("export");

  const Error stopped_by_writer{ErrorKind::storage, std::string(storage_error_text), "the export could not be written"};
  std::string buffer = "{\n  \"channels\": ";
  wire::append_pretty_value(buffer, wire::write_value(*channels), 1);
  buffer += ",\n  \"messages\": ";
  bool stopped = false;
  const auto flush = [&] {
    const bool ok = out(buffer);
    buffer.clear();
    return ok;
  };
  if (auto written = write_messages(*db, buffer, flush, stopped); !written) return std::unexpected(storage(written.error()));
  if (stopped) return std::unexpected(stopped_by_writer);
  auto reads = all_reads(*db);
  if (!reads) return std::unexpected(storage(reads.error()));
  tx->rollback();
  buffer += ",\n  \"reads\": ";
  wire::append_pretty_value(buffer, wire::write_value(*reads), 1);
  buffer += ",\n  \"version\": 1\n}";
  if (!flush()) return std::unexpected(stopped_by_writer);
  return {};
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

Result<void> import_workspace(const fs::path& store_path, std::string_view text) {
  auto doc = wire::parse_json(text);
  if (!doc) return std::unexpected(invalid(doc.error().text()));
  auto db = open(store_path);
  if (!db) return std::unexpected(db.error());
  // All or nothing: a bad element later in the document leaves the store as it was.
  auto tx = sql::Transaction::begin(*db);
  if (!tx) return std::unexpected(storage(tx.error()));

  if (auto* list = section(*doc, "channels")) {
    for (auto& element : *list) {
      auto c = read_channel_info_value(std::move(element));
      if (!c) return std::unexpected(invalid(c.error().text()));
      c->normalize_times();
      if (auto r = upsert_channel(*db, *c); !r) return std::unexpected(storage(r.error()));
    }
  }
  if (auto* list = section(*doc, "messages")) {
    for (auto& element : *list) {
      auto m = read_message_info_value(std::move(element));
      if (!m) return std::unexpected(invalid(m.error().text()));
      m->normalize_times();
      for (const auto& a : m->attachments) {
        if (auto problems = attachment_problems(a); !problems.empty())
          return std::unexpected(invalid("import rejected: unsafe attachment: " + join_problems(problems)));
      }
      if (auto r = upsert_message(*db, *m); !r) return std::unexpected(storage(r.error()));
    }
  }
  if (auto* list = section(*doc, "reads")) {
    for (auto& element : *list) {
      auto r = read_channel_read_value(std::move(element));
      if (!r) return std::unexpected(invalid(r.error().text()));
      r->normalize_times();
      if (auto w = upsert_read(*db, *r); !w) return std::unexpected(storage(w.error()));
    }
  }
  if (auto r = tx->commit(); !r) return std::unexpected(storage(r.error()));
  return {};
}

}  // namespace messaging
