#include "auth/db.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "auth/service.hpp"
#include "helpers.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using auth_test::column_of;
using auth_test::exec;
using auth_test::int_of;
using auth_test::text_of;

std::vector<std::string> columns(const fs::path& db, const std::string& table) {
  return column_of(db, "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid");
}

using Cols = std::vector<std::string>;

// An auth.db as the server wrote it before sessions were hardened: tokens in
// the clear, sessions with five columns.
constexpr const char* kVersion3 =
    "CREATE TABLE schema_migrations(version INTEGER PRIMARY KEY,name TEXT NOT NULL,"
    "applied_at TEXT NOT NULL DEFAULT (datetime('now')));"
    "INSERT INTO schema_migrations(version,name) VALUES(1,'baseline'),(2,'operator-surface'),(3,'server-roles');"
    "CREATE TABLE accounts(id TEXT PRIMARY KEY,username TEXT UNIQUE NOT NULL,password_hash TEXT NOT NULL,"
    "created_at TEXT NOT NULL,disabled INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE devices(id TEXT PRIMARY KEY,account_id TEXT NOT NULL,name TEXT NOT NULL,platform TEXT NOT NULL,"
    "trusted INTEGER NOT NULL,created_at TEXT NOT NULL);"
    "CREATE TABLE sessions(token TEXT PRIMARY KEY,id TEXT NOT NULL,account_id TEXT NOT NULL,device_id TEXT NOT NULL,"
    "expires_ms INTEGER NOT NULL);"
    "CREATE TABLE invites(code TEXT PRIMARY KEY,label TEXT NOT NULL DEFAULT '',created_at TEXT NOT NULL,"
    "expires_ms INTEGER,max_uses INTEGER,uses INTEGER NOT NULL DEFAULT 0,revoked INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE roles(id TEXT PRIMARY KEY,name TEXT NOT NULL,color TEXT NOT NULL DEFAULT '',"
    "position INTEGER NOT NULL DEFAULT 0,protected INTEGER NOT NULL DEFAULT 0,permissions TEXT NOT NULL DEFAULT '[]');"
    "CREATE TABLE member_roles(account_id TEXT NOT NULL,role_id TEXT NOT NULL,PRIMARY KEY(account_id,role_id));"
    "INSERT INTO accounts VALUES('usr_1','olga','$argon2id$x','2024-01-01T00:00:00Z',0);"
    "INSERT INTO devices VALUES('dev_1','usr_1','laptop','linux',1,'2024-01-01T00:00:00Z');";

const std::string kHexToken(64, 'a');

TEST(HashToken, IsTheSha256HexOfTheText) {
  EXPECT_EQ(auth::hash_token("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(auth::hash_token(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(OpenAuthDb, CreatesTheFileAndAppliesEveryMigration) {
  support::TempDir dir;
  const fs::path path = dir / "data" / "nested" / "auth.db";
  auto store = auth::open_auth_db(path);
  ASSERT_TRUE(store.has_value()) << store.error().text();
  EXPECT_EQ((*store)->path(), path);

  EXPECT_EQ(column_of(path, "SELECT version || ' ' || name FROM schema_migrations ORDER BY version"),
            (Cols{"1 baseline", "2 operator-surface", "3 server-roles", "4 session-hardening", "5 lookup-indexes"}));
  EXPECT_EQ(column_of(path, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"),
            (Cols{"accounts", "devices", "invites", "member_roles", "roles", "schema_migrations", "sessions"}));
  EXPECT_EQ(columns(path, "accounts"), (Cols{"id", "username", "password_hash", "created_at", "disabled"}));
  EXPECT_EQ(columns(path, "devices"), (Cols{"id", "account_id", "name", "platform", "trusted", "created_at"}));
  EXPECT_EQ(columns(path, "sessions"), (Cols{"token", "id", "account_id", "device_id", "expires_ms", "created_at",
                                             "last_seen_ms", "remembered"}));
  EXPECT_EQ(columns(path, "invites"),
            (Cols{"code", "label", "created_at", "expires_ms", "max_uses", "uses", "revoked"}));
  EXPECT_EQ(columns(path, "roles"), (Cols{"id", "name", "color", "position", "protected", "permissions"}));
  EXPECT_EQ(columns(path, "member_roles"), (Cols{"account_id", "role_id"}));
}

TEST(OpenAuthDb, MigratedSchemaMatchesTheCurrentBatch) {
  // A migrated file and a file made by the batch alone must accept the same rows.
  support::TempDir dir;
  ASSERT_TRUE(auth::open_auth_db(dir / "auth.db").has_value());
  exec(dir / "fresh.db", auth::kSchemaBatch, /*create=*/true);
  for (const char* table : {"accounts", "devices", "sessions", "invites", "roles", "member_roles"}) {
    const std::string q = std::string("SELECT name||type||\"notnull\"||ifnull(dflt_value,'-')||pk FROM pragma_table_info('") +
                          table + "') ORDER BY cid";
    EXPECT_EQ(column_of(dir / "auth.db", q), column_of(dir / "fresh.db", q)) << table;
  }
}

TEST(OpenAuthDb, VersionThreeTokensAreReplacedByTheirHashes) {
  support::TempDir dir;
  const fs::path path = dir / "auth.db";
  exec(path, kVersion3, /*create=*/true);
  exec(path,
       "INSERT INTO sessions VALUES('plain-token-one','ses_1','usr_1','dev_1',9000000000000);"
       "INSERT INTO sessions VALUES('plain-token-two','ses_2','usr_1','dev_1',9000000000000);"
       "INSERT INTO sessions VALUES('" +
           kHexToken + "','ses_3','usr_1','dev_1',9000000000000);");

  auto store = auth::open_auth_db(path);
  ASSERT_TRUE(store.has_value()) << store.error().text();
  EXPECT_EQ(int_of(path, "SELECT MAX(version) FROM schema_migrations"), 5);
  EXPECT_EQ(text_of(path, "SELECT token FROM sessions WHERE id='ses_1'"), auth::hash_token("plain-token-one"));
  EXPECT_EQ(text_of(path, "SELECT token FROM sessions WHERE id='ses_2'"), auth::hash_token("plain-token-two"));
  // Keyed on the missing column, not on the token's look: already-hex tokens are hashed too.
  EXPECT_EQ(text_of(path, "SELECT token FROM sessions WHERE id='ses_3'"), auth::hash_token(kHexToken));
  EXPECT_EQ(int_of(path, "SELECT COUNT(*) FROM sessions WHERE created_at='' AND last_seen_ms=0 AND remembered=0"), 3);

  // A client still holding its old token is let in.
  auto clock = auth_test::TestClock{};
  auth::AuthService service(*store, clock.fn());
  auto ref = service.validate_session("plain-token-one");
  ASSERT_TRUE(ref.has_value()) << auth::code_text(ref.error());
  EXPECT_EQ(*ref, (auth::SessionRef{"ses_1", "usr_1", "dev_1"}));
  EXPECT_EQ(int_of(path, "SELECT last_seen_ms FROM sessions WHERE id='ses_1'"), clock.ms());
}

TEST(OpenAuthDb, SessionsThatAlreadyHaveRememberedKeepTheirTokens) {
  support::TempDir dir;
  const fs::path path = dir / "auth.db";
  exec(path, kVersion3, /*create=*/true);
  exec(path,
       "ALTER TABLE sessions ADD COLUMN remembered INTEGER NOT NULL DEFAULT 0;"
       "INSERT INTO sessions(token,id,account_id,device_id,expires_ms,remembered) "
       "VALUES('already-hashed','ses_1','usr_1','dev_1',1,1);");
  auto store = auth::open_auth_db(path);
  ASSERT_TRUE(store.has_value()) << store.error().text();
  EXPECT_EQ(text_of(path, "SELECT token FROM sessions"), "already-hashed");
  EXPECT_EQ(columns(path, "sessions"), (Cols{"token", "id", "account_id", "device_id", "expires_ms", "remembered",
                                             "created_at", "last_seen_ms"}));
}

TEST(OpenAuthDb, AccountsThatAlreadyHaveDisabledStillGetInvites) {
  support::TempDir dir;
  const fs::path path = dir / "auth.db";
  exec(path,
       "CREATE TABLE schema_migrations(version INTEGER PRIMARY KEY,name TEXT NOT NULL,"
       "applied_at TEXT NOT NULL DEFAULT (datetime('now')));"
       "INSERT INTO schema_migrations(version,name) VALUES(1,'baseline');"
       "CREATE TABLE accounts(id TEXT PRIMARY KEY,username TEXT UNIQUE NOT NULL,password_hash TEXT NOT NULL,"
       "created_at TEXT NOT NULL,disabled INTEGER NOT NULL DEFAULT 0);"
       "CREATE TABLE devices(id TEXT PRIMARY KEY,account_id TEXT NOT NULL,name TEXT NOT NULL,"
       "platform TEXT NOT NULL,trusted INTEGER NOT NULL,created_at TEXT NOT NULL);"
       "CREATE TABLE sessions(token TEXT PRIMARY KEY,id TEXT NOT NULL,account_id TEXT NOT NULL,"
       "device_id TEXT NOT NULL,expires_ms INTEGER NOT NULL);",
       /*create=*/true);
  auto store = auth::open_auth_db(path);
  ASSERT_TRUE(store.has_value()) << store.error().text();
  EXPECT_EQ(columns(path, "accounts"), (Cols{"id", "username", "password_hash", "created_at", "disabled"}));
  EXPECT_EQ(int_of(path, "SELECT COUNT(*) FROM sqlite_master WHERE name='invites'"), 1);
  EXPECT_EQ(int_of(path, "SELECT MAX(version) FROM schema_migrations"), 5);
}

TEST(OpenAuthDb, AFolderThatCannotBeMadeIsAnIoError) {
  support::TempDir dir;
  exec(dir / "occupied", "CREATE TABLE t(x)", /*create=*/true);  // a file where the folder should go
  auto store = auth::open_auth_db(dir / "occupied" / "auth.db");
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().kind, migrate::MigrateError::Kind::Io);
}

TEST(SqliteAuthStore, AMissingFileIsNeverCreatedAndEveryOperationFailsItsOwnWay) {
  support::TempDir dir;
  const fs::path path = dir / "auth.db";
  auth::SqliteAuthStore store(path);

  EXPECT_EQ(store.insert_account({"usr_1", "olga", "h", "t", false}), std::unexpected(auth::AuthErrorCode::internal));
  EXPECT_EQ(store.account_by_username("olga"), std::nullopt);
  EXPECT_FALSE(store.try_account_by_username("olga").has_value());
  EXPECT_FALSE(store.try_account_by_id("usr_1").has_value());
  EXPECT_FALSE(store.try_session_by_token("x").has_value());
  EXPECT_FALSE(store.try_insert_session({}).has_value());
  EXPECT_FALSE(store.try_sessions_of_account("usr_1").has_value());
  EXPECT_FALSE(store.change_password_hash("usr_1", "h", "ses_1").has_value());
  EXPECT_FALSE(store.set_account_disabled("usr_1", true).has_value());
  EXPECT_FALSE(store.try_list_roles().has_value());
  EXPECT_FALSE(store.set_account_roles("usr_1", std::vector<std::string>{"role_member"}).has_value());
  EXPECT_EQ(store.account_count(), 0);
  EXPECT_TRUE(store.list_accounts().empty());
  const auth::MemberListing listing = store.member_listing();
  EXPECT_TRUE(listing.accounts.empty() && listing.roles.empty() && listing.assignments.empty());
  EXPECT_FALSE(store.try_accounts_by_ids(std::vector<std::string>{"usr_1"}).has_value());
  EXPECT_FALSE(store.try_sessions_on_devices("usr_1").has_value());
  EXPECT_FALSE(store.try_role_ids_of_accounts(std::vector<std::string>{"usr_1"}).has_value());
  EXPECT_TRUE(store.list_invites().empty());
  EXPECT_FALSE(store.insert_invite({"abc", "", "t", {}, {}, 0, false}));
  EXPECT_FALSE(store.revoke_invite("abc"));
  EXPECT_EQ(store.redeem_invite("abc", 0), std::unexpected(auth::InviteRefusal::notFound));
  EXPECT_FALSE(store.delete_role("role_x"));
  store.seed_roles(auth::builtin_roles());
  store.upsert_device({"dev_1", "usr_1", "n", "p", false, "t"});
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
