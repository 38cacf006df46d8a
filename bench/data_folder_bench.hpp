#pragma once
// Data folders that the backup and restore benchmarks make: real stores, and
// a chat store holding many messages.

#include <filesystem>
#include <fstream>
#include <string>

#include "admin/restore.hpp"
#include "common/sqlite.hpp"
#include "identity/server_key.hpp"
#include "migrate/migrate.hpp"

namespace bench_data {

// An empty store of the server's at `file`, named as one (its migrations run).
inline bool make_store(const std::filesystem::path& file) {
  const admin::StoreKind* kind = admin::store_kind_named(file.filename().string());
  if (kind == nullptr || !migrate::run(file, kind->migrations())) return false;
  std::filesystem::remove(file.string() + ".bak");
  return true;
}

// `messages` rows in a table beside the chat store's own, which a backup
// and a restore copy and check as they do the store's.
inline bool fill_chat(const std::filesystem::path& file, int messages) {
  auto db = common::sqlite::Connection::open(file);
  if (!db || !db->exec("CREATE TABLE bulk_messages(id TEXT PRIMARY KEY, body TEXT)")) return false;
  auto st = db->prepare(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
      "INSERT INTO bulk_messages(id, body) SELECT 'msg_' || i, 'hello the morning patrol, item ' || i || ' of the day' "
      "FROM n");
  return st && st->bind_all(messages) && db->exec("BEGIN") && st->run() && db->exec("COMMIT");
}

// A data folder as the server leaves it: every store it keeps, the chat
// store holding `messages`, its identity key and 30 voice rooms' small files.
inline bool make_data_folder(const std::filesystem::path& data, int messages) {
  std::filesystem::create_directories(data / "voice");
  for (const admin::StoreKind& kind : admin::store_kinds())
    if (!make_store(data / kind.name)) return false;
  if (!fill_chat(data / "messaging.db", messages)) return false;
  for (int i = 0; i < 30; ++i)
    if (!(std::ofstream(data / "voice" / ("room-" + std::to_string(i) + ".json")) << "{}")) return false;
  return static_cast<bool>(identity::ServerIdentityKey::load_or_create(data / "identity.key"));
}

}  // namespace bench_data
