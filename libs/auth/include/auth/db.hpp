#pragma once
// auth.db: its schema, its migration list and its opener; and the hash that
// links a bearer token to its session row.

#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "auth/store.hpp"
#include "migrate/migrate.hpp"

namespace auth {

// The six CREATE TABLE IF NOT EXISTS statements of the current schema, run by
// the opener and at the start of every store connection.
extern const std::string_view kSchemaBatch;

// "baseline", "operator-surface", "server-roles", "session-hardening",
// "lookup-indexes".
std::span<const migrate::Migration> auth_migrations();

// Creates the parent folder, migrates the file, runs the schema batch once,
// puts the file in write-ahead mode and returns the store holding the path. Errors: Io for the folder, Sqlite for the
// open or the batch, and whatever the migration runner reports.
std::expected<std::shared_ptr<SqliteAuthStore>, migrate::MigrateError> open_auth_db(const std::filesystem::path& path);

// SHA-256 of the token's bytes as 64 lower-case hex digits. The only form in
// which a session token is ever stored or looked up. Empty only if the digest
// itself fails; callers treat that as a storage fault.
std::string hash_token(std::string_view token);

}  // namespace auth
