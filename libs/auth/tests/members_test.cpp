// The whole-table reads of the account service (the member list, the
// accounts of a list of ids, a member's sessions with their devices, the
// holders of a permission) answer exactly what the per-account look-ups
// answer, on a current file and on one written before the indexes; the
// indexes serve them; and a write made while the member list is held in the
// middle of its read goes through.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "auth/db.hpp"
#include "auth/permission.hpp"
#include "auth/service.hpp"
#include "common/read_hook.hpp"
#include "helpers.hpp"
#include "migrate/migrate.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using auth::Account;
using auth::Member;
using auth_test::column_of;
using auth_test::exec;
using auth_test::text_of;
using Ids = std::vector<std::string>;

// Times that sort differently as text than as instants, ties broken by id,
// texts that are no time; several roles, none, roles that are gone, a role
// below the Member role. The service seeds the built-in roles.
constexpr const char* kSeed =
    "INSERT INTO accounts(id,username,password_hash,created_at,disabled) VALUES"
    "('usr_e','eve','h','2024-01-01T00:00:05Z',0),"
    "('usr_d','dan','h','2024-01-01T00:00:05.1Z',0),"
    "('usr_c','cat','h','2024-01-01T00:00:05.12Z',1),"
    "('usr_b','bob','h','2024-01-01T00:00:05.1Z',0),"
    "('usr_a','ann','h','2023-12-31T23:59:59.9999999Z',0),"
    "('usr_z','zed','h','',0),"
    "('usr_y','yan','h','not a time',1);"
    "INSERT INTO roles(id,name,color,position,protected,permissions) VALUES"
    "('role_a','A','',50,0,'[]'),('role_b','B','',50,0,'[\"manageVoice\"]'),"
    "('role_c','C','',10,0,'[\"manageOperations\"]'),('role_neg','N','',-5,0,'[\"manageVoice\"]'),"
    "('role_x','X','',70,0,'[\"manageOperations\"]');"
    "INSERT INTO member_roles(account_id,role_id) VALUES"
    "('usr_a','role_member'),('usr_a','role_c'),('usr_a','role_b'),('usr_a','role_owner'),('usr_a','role_a'),"
    "('usr_c','role_gone'),('usr_c','role_x'),"
    "('usr_d','role_gone'),('usr_d','role_member'),"
    "('usr_e','role_neg'),('usr_e','role_member'),"
    "('usr_z','role_b'),('usr_y','role_member'),"
    "('usr_nobody','role_owner');"
    // A role deleted under its members' feet.
    "DELETE FROM roles WHERE id='role_x';"
    "INSERT INTO devices(id,account_id,name,platform,trusted,created_at) VALUES"
    "('dev_1','usr_a','laptop','linux',1,'2024-01-01T00:00:00Z'),"
    "('dev_2','usr_a','phone','android',0,'2024-01-01T00:00:00Z'),"
    "('dev_3','usr_b','tablet','ios',0,'2024-01-01T00:00:00Z');"
    "INSERT INTO sessions(token,id,account_id,device_id,expires_ms,created_at,last_seen_ms,remembered) VALUES"
    "('t1','ses_1','usr_a','dev_1',9000000000000,'2024-01-02T00:00:00.5Z',7,1),"
    "('t2','ses_2','usr_a','dev_2',9000000000000,'2024-01-02T00:00:00Z',0,0),"
    "('t3','ses_3','usr_a','dev_1',9000000000000,'',0,0),"
    "('t0','ses_0','usr_a','dev_gone',9000000000000,'2024-01-02T00:00:00.5Z',0,0),"
    "('t4','ses_4','usr_a','dev_1',1,'2024-01-02T00:00:01Z',0,0),"
    "('t5','ses_5','usr_b','dev_3',9000000000000,'2024-01-01T00:00:00Z',0,0);";

// ---- The answers as the per-account look-ups give them ----

std::vector<Member> members_one_by_one(auth::AuthService& service) {
  std::vector<Member> out;
  for (Account& account : service.list_accounts()) {
    Member m{account, {}};
    for (const auth::Role& role : service.roles_of_account(account.id)) m.role_ids.push_back(role.id);
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<Account> resolved_from_listing(auth::AuthService& service, const Ids& ids) {
  const auto accounts = service.list_accounts();
  std::unordered_map<std::string, Account> by_id;
  for (const Account& a : accounts) by_id.emplace(a.id, a);
  std::vector<Account> out;
  for (const std::string& id : ids)
    if (const auto it = by_id.find(id); it != by_id.end()) out.push_back(it->second);
  return out;
}

using LiveRow = std::tuple<std::string, std::string, std::string, std::string, std::string, std::int64_t, bool>;

std::vector<LiveRow> rows_of(const std::vector<auth::LiveSession>& live) {
  std::vector<LiveRow> out;
  for (const auto& s : live)
    out.emplace_back(s.session_id, s.device_id, s.device_name, s.device_platform, s.created_at, s.last_seen_ms,
                     s.remembered);
  return out;
}

std::vector<LiveRow> live_one_by_one(auth::SqliteAuthStore& store, const std::string& account, std::int64_t now_ms) {
  std::vector<LiveRow> out;
  for (const auth::Session& s : store.sessions_of_account(account)) {
    if (!(s.expires_ms > now_ms)) continue;
    std::string name, platform;
    if (auto d = store.device_by_id(s.device_id)) {
      name = d->name;
      platform = d->platform;
    }
    out.emplace_back(s.id, s.device_id, name, platform, s.created_at, s.last_seen_ms, s.remembered);
  }
  return out;
}

const std::vector<Ids> kResolveCases = {
    {},
    {"usr_a"},
    {"usr_nobody"},
    {"usr_e", "usr_nobody", "usr_a", "usr_e"},
    {"usr_y", "usr_c", "usr_b", "usr_a"},
    {"USR_A", "", "usr_a "},
};

const Ids kPermissionAsked = {"usr_a", "usr_b", "usr_c", "usr_e", "usr_z", "usr_nobody", "usr_a"};

// Everything the whole-table reads answer, for comparing two files or two ways.
struct Answers {
  std::vector<Member> members;
  std::vector<std::vector<Account>> resolved;
  std::map<std::string, std::vector<LiveRow>> live;
  std::vector<std::unordered_set<std::string>> holders;  // per permission
};

Answers answers_of(auth::AuthService& service) {
  Answers out;
  out.members = service.list_members();
  for (const Ids& ids : kResolveCases) out.resolved.push_back(service.accounts_by_ids(ids));
  for (const char* account : {"usr_a", "usr_b", "usr_c", "usr_nobody"}) {
    auto live = service.list_live_sessions(account);
    EXPECT_TRUE(live.has_value()) << account;
    if (live) out.live[account] = rows_of(*live);
  }
  for (const auth::Permission p : auth::Permission::all())
    out.holders.push_back(service.accounts_with_permission(kPermissionAsked, p));
  return out;
}

Answers answers_one_by_one(auth::AuthService& service, auth::SqliteAuthStore& store, std::int64_t now_ms) {
  Answers out;
  out.members = members_one_by_one(service);
  for (const Ids& ids : kResolveCases) out.resolved.push_back(resolved_from_listing(service, ids));
  for (const char* account : {"usr_a", "usr_b", "usr_c", "usr_nobody"})
    out.live[account] = live_one_by_one(store, account, now_ms);
  for (const auth::Permission p : auth::Permission::all()) {
    std::unordered_set<std::string> held;
    for (const std::string& id : kPermissionAsked)
      if (service.has_permission(id, p)) held.insert(id);
    out.holders.push_back(std::move(held));
  }
  return out;
}

void expect_same(const Answers& got, const Answers& want) {
  EXPECT_EQ(got.members, want.members);
  ASSERT_EQ(got.resolved.size(), want.resolved.size());
  for (std::size_t i = 0; i < want.resolved.size(); ++i) EXPECT_EQ(got.resolved[i], want.resolved[i]) << "case " << i;
  EXPECT_EQ(got.live, want.live);
  EXPECT_EQ(got.holders, want.holders);
}

class MembersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = auth::open_auth_db(path());
    ASSERT_TRUE(s.has_value()) << s.error().text();
    store_ = *s;
    service_ = std::make_unique<auth::AuthService>(store_, clock_.fn());
    exec(path(), kSeed);
  }
  fs::path path() const { return dir_ / "auth.db"; }

  support::TempDir dir_;
  auth_test::TestClock clock_;
  std::shared_ptr<auth::SqliteAuthStore> store_;
  std::unique_ptr<auth::AuthService> service_;
};

TEST_F(MembersTest, EveryReadAnswersWhatTheLookUpsOneByOneAnswer) {
  expect_same(answers_of(*service_), answers_one_by_one(*service_, *store_, clock_.ms()));
}

TEST_F(MembersTest, MembersComeInTextOrderOfCreationThenIdWithRolesInRoleListOrder) {
  const auto members = service_->list_members();
  Ids order;
  for (const Member& m : members) order.push_back(m.account.id);
  // As text, ".12Z" sorts before ".1Z" and both before "Z": today's order, kept.
  EXPECT_EQ(order, (Ids{"usr_z", "usr_a", "usr_c", "usr_b", "usr_d", "usr_e", "usr_y"}));
  std::map<std::string, Ids> roles;
  for (const Member& m : members) roles[m.account.id] = m.role_ids;
  EXPECT_EQ(roles["usr_a"], (Ids{"role_owner", "role_a", "role_b", "role_c", "role_member"}));
  EXPECT_EQ(roles["usr_b"], Ids{});
  EXPECT_EQ(roles["usr_c"], Ids{}) << "roles that are gone count for nothing";
  EXPECT_EQ(roles["usr_d"], Ids{"role_member"});
  EXPECT_EQ(roles["usr_e"], (Ids{"role_member", "role_neg"}));
  EXPECT_EQ(members[2].account, (Account{"usr_c", "cat", "h", "2024-01-01T00:00:05.12Z", true}));
}

TEST_F(MembersTest, ResolvingKeepsTheAskedOrderAndRepeatsAndLeavesUnknownIdsOut) {
  Ids got;
  for (const Account& a : service_->accounts_by_ids(Ids{"usr_e", "usr_nobody", "usr_a", "usr_e", "USR_A"}))
    got.push_back(a.id + " " + a.username);
  EXPECT_EQ(got, (Ids{"usr_e eve", "usr_a ann", "usr_e eve"}));
  EXPECT_TRUE(service_->accounts_by_ids(Ids{}).empty());
}

TEST_F(MembersTest, LiveSessionsComeInTextOrderWithTheirDevices) {
  auto live = service_->list_live_sessions("usr_a");
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(rows_of(*live), (std::vector<LiveRow>{
                                {"ses_3", "dev_1", "laptop", "linux", "", 0, false},
                                {"ses_0", "dev_gone", "", "", "2024-01-02T00:00:00.5Z", 0, false},
                                {"ses_1", "dev_1", "laptop", "linux", "2024-01-02T00:00:00.5Z", 7, true},
                                {"ses_2", "dev_2", "phone", "android", "2024-01-02T00:00:00Z", 0, false},
                            }))
      << "the expired ses_4 is left out";
}

// A file written before the indexes existed: migrated, it answers what it answered before.
TEST(MembersMigration, AnOlderFileAnswersTheSameOnceIndexed) {
  support::TempDir dir;
  const fs::path path = dir / "auth.db";
  {
    const fs::path older = dir / "older.db";
    ASSERT_TRUE(migrate::run(older, auth::auth_migrations().first(4)).has_value());
    fs::copy_file(older, path);
  }
  exec(path, kSeed);
  auth_test::TestClock clock;
  auto before_store = std::make_shared<auth::SqliteAuthStore>(path);
  Answers before;
  {
    auth::AuthService service(before_store, clock.fn());
    before = answers_one_by_one(service, *before_store, clock.ms());
  }
  EXPECT_EQ(column_of(path, "SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%'"), Ids{});

  auto store = auth::open_auth_db(path);
  ASSERT_TRUE(store.has_value()) << store.error().text();
  EXPECT_EQ(column_of(path, "SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%' ORDER BY name"),
            (Ids{"idx_accounts_created", "idx_devices_account", "idx_member_roles_role", "idx_sessions_account",
                 "idx_sessions_id"}));
  EXPECT_EQ(text_of(path, "PRAGMA journal_mode"), "wal");
  auth::AuthService service(*store, clock.fn());
  expect_same(answers_of(service), before);
  // The per-account look-ups too still answer the same on the indexed file.
  expect_same(answers_one_by_one(service, **store, clock.ms()), before);
}

// The statements of the store, as it runs them: each is served by an index,
// none sorts its rows afterwards or scans a table that grows with the members.
struct PlanCase {
  const char* query;
  const char* uses;  // in the plan
};

const PlanCase kPlans[] = {
    {"SELECT id,username,password_hash,created_at,disabled FROM accounts ORDER BY created_at, id",
     "SCAN accounts USING INDEX idx_accounts_created"},
    {"SELECT id,username,password_hash,created_at,disabled FROM accounts WHERE id=?1",
     "SEARCH accounts USING INDEX sqlite_autoindex_accounts_1 (id=?)"},
    {"SELECT s.token,s.id,s.account_id,s.device_id,s.expires_ms,s.created_at,s.last_seen_ms,s.remembered,"
     "d.name,d.platform FROM sessions s LEFT JOIN devices d ON d.id=s.device_id "
     "WHERE s.account_id=?1 ORDER BY s.created_at, s.id",
     "SEARCH s USING INDEX idx_sessions_account (account_id=?)"},
    {"SELECT token,id,account_id,device_id,expires_ms,created_at,last_seen_ms,remembered FROM sessions "
     "WHERE account_id=?1 ORDER BY created_at, id",
     "SEARCH sessions USING INDEX idx_sessions_account (account_id=?)"},
    {"UPDATE sessions SET last_seen_ms=?2 WHERE id=?1", "SEARCH sessions USING INDEX idx_sessions_id (id=?)"},
    {"DELETE FROM sessions WHERE account_id=?1 AND id=?2", "idx_sessions_account (account_id=?)"},
    {"DELETE FROM sessions WHERE account_id=?1 AND id<>?2", "idx_sessions_account (account_id=?)"},
    {"DELETE FROM sessions WHERE account_id=?1", "idx_sessions_account (account_id=?)"},
    {"SELECT id,account_id,name,platform,trusted,created_at FROM devices WHERE account_id=?1 AND name=?2 AND "
     "platform=?3",
     "SEARCH devices USING INDEX idx_devices_account (account_id=? AND name=? AND platform=?)"},
    {"SELECT role_id FROM member_roles WHERE account_id=?1",
     "SEARCH member_roles USING COVERING INDEX sqlite_autoindex_member_roles_1 (account_id=?)"},
    {"DELETE FROM member_roles WHERE role_id=?1", "idx_member_roles_role (role_id=?)"},
};

// The plan's lines (their detail column), one a line.
std::string plan_of(const fs::path& path, const std::string& query) {
  auto db = auth_test::open_raw(path);
  auto st = db.prepare("EXPLAIN QUERY PLAN " + query);
  EXPECT_TRUE(st.has_value()) << query;
  std::string text;
  while (st) {
    auto step = st->step();
    if (!step || *step == common::sqlite::Step::done) break;
    text += st->column_text(3) + "\n";
  }
  return text;
}

TEST_F(MembersTest, IndexesServeTheLookUpsAndTheOrders) {
  for (const PlanCase& c : kPlans) {
    const std::string text = plan_of(path(), c.query);
    EXPECT_NE(text.find(c.uses), std::string::npos) << c.query << "\n" << text;
    EXPECT_EQ(text.find("TEMP B-TREE"), std::string::npos) << c.query << "\n" << text;
    EXPECT_EQ(text.find("SCAN sessions"), std::string::npos) << c.query << "\n" << text;
    EXPECT_EQ(text.find("SCAN devices"), std::string::npos) << c.query << "\n" << text;
    EXPECT_EQ(text.find("SCAN member_roles"), std::string::npos) << c.query << "\n" << text;
  }
}

// Sign-ins and session changes go on while the member list is read: the
// writes made while it is held in the middle of its read succeed, and the
// list is the one of the moment it began.
TEST_F(MembersTest, AWriteWhileTheMemberListIsHeldInTheMiddleSucceeds) {
  bool held = false;
  std::expected<void, auth::StoreError> session_written = std::unexpected(auth::StoreError{"not tried"});
  std::expected<void, auth::AuthErrorCode> account_written = std::unexpected(auth::AuthErrorCode::internal);
  std::expected<bool, auth::StoreError> ended = std::unexpected(auth::StoreError{"not tried"});
  common::set_read_hook([&](std::string_view read) {
    if (read != "auth.members" || held) return;
    held = true;
    session_written = store_->try_insert_session(
        {"t9", "ses_9", "usr_b", "dev_3", 9'000'000'000'000, "2024-01-03T00:00:00Z", 0, false});
    account_written = store_->insert_account({"usr_0", "new", "h", "", false});
    ended = store_->try_delete_session("usr_a", "ses_2");
  });
  const auto members = service_->list_members();
  common::set_read_hook({});

  ASSERT_TRUE(held) << "the member list offers its read to the hook";
  EXPECT_TRUE(session_written.has_value()) << session_written.error().message;
  EXPECT_TRUE(account_written.has_value());
  ASSERT_TRUE(ended.has_value()) << ended.error().message;
  EXPECT_TRUE(*ended);
  EXPECT_EQ(members.size(), 7u) << "the list read began before the new account";
  EXPECT_EQ(service_->list_members().size(), 8u);
  EXPECT_EQ(text_of(path(), "SELECT account_id FROM sessions WHERE id='ses_9'"), "usr_b");
}

}  // namespace
