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

Result<std::string> export_workspace(const fs::path& store_path) {
  auto db = open(store_path);
  if (!db) return std::unexpected(db.error());
  // One read transaction: the three sections show the same moment.
  auto tx = sql::Transaction::begin(*db, sql::Transaction::Mode::deferred);
  if (!tx) return std::unexpected(storage(tx.error()));
  auto channels = all_channels(*db);
  if (!channels) return std::unexpected(storage(channels.error()));
  common::read_hook("export");
  auto messages = list_all_messages(*db);
  if (!messages) return std::unexpected(storage(messages.error()));
  auto reads = all_reads(*db);
  if (!reads) return std::unexpected(storage(reads.error()));
  tx->rollback();

  nlohmann::json doc = nlohmann::json::object();
  doc["channels"] = wire::write_value(*channels);
  doc["messages"] = wire::write_value(*messages);
  doc["reads"] = wire::write_value(*reads);
  doc["version"] = 1;
  return wire::to_pretty_text(doc);
}

Result<void> export_workspace_to_file(const fs::path& store_path, const fs::path& target) {
  auto text = export_workspace(store_path);
  if (!text) return std::unexpected(text.error());
  if (auto w = common::write_atomic(target, *text); !w) return std::unexpected(storage(w.error()));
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
