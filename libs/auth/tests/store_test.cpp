/*
 * Exercises SqliteAuthStore against a database file in a temporary directory, opened anew for each
 * test. Changes under test go through the store, while helpers that take the file path run plain
 * SQL beside it: they plant odd rows, add triggers that make a chosen write fail, and read tables
 * back. Checks can therefore compare what the store returns with what is stored, above all after a
 * refusal or a failed write. Time is passed in or written as fixed text, so no result hangs on the
 * clock.
 */
#include "auth/store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "auth/db.hpp"
#include "auth/permission.hpp"
#include "helpers.hpp"
#include "support/temp_dir.hpp"

namespace {

using auth::Account;
using auth::AuthErrorCode;
using auth::Invite;
using auth::InviteRefusal;
using auth::Role;
using auth::Session;
using auth_test::column_of;
using auth_test::exec;
using auth_test::int_of;
using Ids = std::vector<std::string>;

class StoreTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so store() is not reached while store_ is
  // still null.
  void SetUp() override {
    auto s = auth::open_auth_db(path());
    ASSERT_TRUE(s.has_value()) << s.error().text();
    store_ = *s;
    // Leaves role_owner and role_member in the database; the role tests below count on both being
    // there.
    store_->seed_roles(auth::builtin_roles());  // as the service does first
  }
  std::filesystem::path path() const { return dir_ / "auth.db"; }
  auth::SqliteAuthStore& store() { return *store_; }

  // The token is derived from the id ("ses_a" gives "hash-ses_a"), so different ids never clash on
  // the token. The id is used twice and must be copied, not moved.
  Session session(std::string id, std::string account, std::string created_at = "2024-01-01T00:00:00Z") {
    return Session{"hash-" + id, id, std::move(account), "dev_1", 5'000, std::move(created_at), 0, false};
  }
  // Sorted by id, so expected lists are written in id order whatever order the sessions were
  // inserted in.
  Ids session_ids(const std::string& account) {
    return column_of(path(), "SELECT id FROM sessions WHERE account_id='" + account + "' ORDER BY id");
  }

  // Members are destroyed in reverse order, so store_ drops its reference to the database before
  // the directory holding the file goes. Keep dir_ declared first.
  support::TempDir dir_;
  std::shared_ptr<auth::SqliteAuthStore> store_;
};

TEST_F(StoreTest, OnlyTheUsernamesUniquenessMeansTaken) {
  ASSERT_TRUE(store().insert_account({"usr_1", "olga", "h1", "2024-01-01T00:00:00Z", false}).has_value());

  EXPECT_EQ(store().insert_account({"usr_2", "olga", "h2", "2024-01-02T00:00:00Z", false}),
            std::unexpected(AuthErrorCode::usernameTaken));
  // An id clash is a storage fault, not a taken name.
  EXPECT_EQ(store().insert_account({"usr_1", "pavel", "h3", "2024-01-03T00:00:00Z", false}),
            std::unexpected(AuthErrorCode::internal));
  // SQLite reports RAISE(ABORT) as a constraint failure too, so a store that read every constraint
  // error as a taken name would fail on quinn.
  exec(path(), "CREATE TRIGGER refuse BEFORE INSERT ON accounts WHEN NEW.username='quinn' "
               "BEGIN SELECT RAISE(ABORT,'storage refused'); END;");
  EXPECT_EQ(store().insert_account({"usr_3", "quinn", "h4", "2024-01-04T00:00:00Z", false}),
            std::unexpected(AuthErrorCode::internal));

  // The hash is still h1 and there is one row, so none of the refused inserts replaced or added
  // anything.
  EXPECT_EQ(column_of(path(), "SELECT id||':'||username||':'||password_hash FROM accounts"), Ids{"usr_1:olga:h1"});
}

// An invite is valid through its expiry millisecond: 1,000,000 passes at now = 1,000,000, while
// 999,999 is refused. An empty limit means unlimited, but a limit of 0 means no use at all. The
// rows with two faults pin the order of the checks, since only the first fault is reported.
TEST_F(StoreTest, RedemptionChecksRevokedThenExpiredThenExhausted) {
  constexpr std::int64_t now = 1'000'000;
  struct Case {
    const char* what;
    Invite invite;
    std::expected<std::uint32_t, InviteRefusal> result;  // uses after a redemption
  } cases[] = {
      {"no limits", {"c01", "", "t", {}, {}, 7, false}, 8},
      {"expires this very millisecond", {"c02", "", "t", now, {}, 0, false}, 1},
      {"expired a millisecond ago", {"c03", "", "t", now - 1, {}, 0, false}, std::unexpected(InviteRefusal::expired)},
      {"one use left", {"c04", "", "t", {}, 2u, 1, false}, 2},
      {"used up", {"c05", "", "t", {}, 2u, 2, false}, std::unexpected(InviteRefusal::exhausted)},
      {"no uses at all", {"c06", "", "t", {}, 0u, 0, false}, std::unexpected(InviteRefusal::exhausted)},
      {"revoked", {"c07", "", "t", {}, {}, 0, true}, std::unexpected(InviteRefusal::revoked)},
      {"revoked and expired", {"c08", "", "t", now - 1, {}, 0, true}, std::unexpected(InviteRefusal::revoked)},
      {"revoked and used up", {"c09", "", "t", {}, 1u, 1, true}, std::unexpected(InviteRefusal::revoked)},
      {"expired and used up", {"c10", "", "t", now - 1, 1u, 1, false}, std::unexpected(InviteRefusal::expired)},
  };
  for (const auto& c : cases) ASSERT_TRUE(store().insert_invite(c.invite)) << c.what;

  for (const auto& c : cases) {
    const std::uint32_t before = c.invite.uses;
    auto r = store().redeem_invite(c.invite.code, now);
    const auto stored_uses = int_of(path(), "SELECT uses FROM invites WHERE code='" + c.invite.code + "'");
    if (c.result) {
      ASSERT_TRUE(r.has_value()) << c.what;
      // Only uses may differ from the inserted invite, and the returned copy must already show the
      // new count: c01 goes in with 7 and comes back with 8.
      Invite expected = c.invite;
      expected.uses = *c.result;
      EXPECT_EQ(*r, expected) << c.what;
      EXPECT_EQ(stored_uses, *c.result) << c.what;
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error(), c.result.error()) << c.what;
      EXPECT_EQ(stored_uses, before) << c.what << ": a refusal must not count";
    }
  }
  // The loop took c04 from 1 to 2, which is its limit, so a second redemption must see the stored
  // count.
  EXPECT_EQ(store().redeem_invite("c04", now), std::unexpected(InviteRefusal::exhausted)) << "the last use is gone";
  EXPECT_EQ(store().redeem_invite("nope", now), std::unexpected(InviteRefusal::notFound));
}

TEST_F(StoreTest, InvitesListNewestFirstAndNegativeCountsReadAsZero) {
  // Written by raw SQL to plant negative counts and a revoked value of 7. Codes aaa and bbb share
  // a creation time and are inserted in reverse, so the listing has to break the tie by ascending
  // code.
  exec(path(),
       "INSERT INTO invites(code,label,created_at,expires_ms,max_uses,uses,revoked) VALUES"
       "('bbb','b','2024-01-02T00:00:00Z',NULL,-3,-1,0),"
       "('aaa','a','2024-01-02T00:00:00Z',5,NULL,2,7),"
       "('ccc','c','2024-01-01T00:00:00Z',NULL,NULL,0,0);");
  const auto invites = store().list_invites();
  ASSERT_EQ(invites.size(), 3u);
  EXPECT_EQ(invites[0], (Invite{"aaa", "a", "2024-01-02T00:00:00Z", 5, {}, 2, true}));
  // A max_uses of -3 reads as 0, which lets nobody in; reading it as empty would turn the invite
  // into an unlimited one.
  EXPECT_EQ(invites[1], (Invite{"bbb", "b", "2024-01-02T00:00:00Z", {}, 0u, 0, false}));
  EXPECT_EQ(invites[2].code, "ccc");
  EXPECT_TRUE(store().revoke_invite("aaa")) << "an already revoked invite still matches";
  EXPECT_FALSE(store().revoke_invite("zzz"));
}

TEST_F(StoreTest, DisablingEndsSessionsAndEnablingADisabledAccountToo) {
  ASSERT_TRUE(store().insert_account({"usr_1", "olga", "h", "t", false}).has_value());
  const auto add_sessions = [&] {
    ASSERT_TRUE(store().try_insert_session(session("ses_a", "usr_1")).has_value());
    ASSERT_TRUE(store().try_insert_session(session("ses_b", "usr_1")).has_value());
  };
  add_sessions();

  // The inner false means that no such account exists; it is a successful answer, not a storage
  // error.
  EXPECT_EQ(store().set_account_disabled("usr_nobody", true), false);
  EXPECT_EQ(session_ids("usr_1"), (Ids{"ses_a", "ses_b"}));

  EXPECT_EQ(store().set_account_disabled("usr_1", false), true) << "enabling an enabled account";
  EXPECT_EQ(session_ids("usr_1"), (Ids{"ses_a", "ses_b"}));

  EXPECT_EQ(store().set_account_disabled("usr_1", true), true);
  EXPECT_TRUE(session_ids("usr_1").empty());
  EXPECT_EQ(int_of(path(), "SELECT disabled FROM accounts"), 1);

  // Inserting a session does not look at the disabled flag, so a disabled account can hold
  // sessions again. Enabling must clear these, or they would come to life with the account.
  add_sessions();
  EXPECT_EQ(store().set_account_disabled("usr_1", false), true) << "enabling a disabled account";
  EXPECT_TRUE(session_ids("usr_1").empty());
  EXPECT_EQ(int_of(path(), "SELECT disabled FROM accounts"), 0);
}

TEST_F(StoreTest, PasswordChangeKeepsOnlyTheNamedSession) {
  ASSERT_TRUE(store().insert_account({"usr_1", "olga", "old", "t", false}).has_value());
  for (const char* id : {"ses_a", "ses_b", "ses_c"}) ASSERT_TRUE(store().try_insert_session(session(id, "usr_1")));
  // usr_2 has no row in accounts, and the session is accepted all the same. The unfiltered
  // password_hash query below thus reads usr_1's row.
  ASSERT_TRUE(store().try_insert_session(session("ses_x", "usr_2")));

  // The result has two layers: the outer one tells whether storage worked, the inner one is empty
  // for an unknown account and otherwise holds the number of sessions ended.
  auto none = store().change_password_hash("usr_nobody", "new", "ses_a");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_EQ(session_ids("usr_1").size(), 3u);

  auto changed = store().change_password_hash("usr_1", "new", "ses_b");
  ASSERT_TRUE(changed.has_value());
  // Three sessions minus the kept ses_b makes 2; ses_x belongs to another account and is neither
  // counted nor removed.
  EXPECT_EQ(*changed, std::optional<std::int64_t>{2});
  EXPECT_EQ(session_ids("usr_1"), Ids{"ses_b"});
  EXPECT_EQ(session_ids("usr_2"), Ids{"ses_x"});
  EXPECT_EQ(auth_test::text_of(path(), "SELECT password_hash FROM accounts"), "new");
}

TEST_F(StoreTest, OtherSessionsGoOnlyWhenTheKeptOneIsOwned) {
  for (const char* id : {"ses_a", "ses_b"}) ASSERT_TRUE(store().try_insert_session(session(id, "usr_1")));
  ASSERT_TRUE(store().try_insert_session(session("ses_x", "usr_2")));

  // Without the ownership check, "everything but ses_x" would match both of usr_1's sessions and
  // log the account out everywhere.
  EXPECT_EQ(store().try_delete_other_sessions_if_owned("usr_1", "ses_x"), 0) << "kept id of another account";
  EXPECT_EQ(session_ids("usr_1"), (Ids{"ses_a", "ses_b"}));
  EXPECT_EQ(store().try_delete_other_sessions_if_owned("usr_1", "ses_a"), 1);
  EXPECT_EQ(session_ids("usr_1"), Ids{"ses_a"});
}

TEST_F(StoreTest, SessionsRoundTripAndListByCreationThenId) {
  Session wide = session("ses_b", "usr_1", "2024-01-02T00:00:00Z");
  wide.expires_ms = (common::i128{1} << 64) + 7;  // only the low 64 bits are stored
  Session negative = session("ses_a", "usr_1", "2024-01-02T00:00:00Z");
  negative.expires_ms = -5;
  negative.last_seen_ms = 42;
  negative.remembered = true;
  Session early = session("ses_z", "usr_1", "2024-01-01T00:00:00Z");
  // Inserted in the reverse of the expected order. early comes first by date although ses_z is the
  // highest id; the other two share a date, so ses_a precedes ses_b.
  for (const auto& s : {wide, negative, early}) ASSERT_TRUE(store().try_insert_session(s));

  auto listed = store().try_sessions_of_account("usr_1");
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0], early);
  EXPECT_EQ((*listed)[1], negative);
  // This one can't be compared whole with wide: its expiry went in as 2^64 + 7 and comes back as
  // 7.
  EXPECT_EQ((*listed)[2].id, "ses_b");
  EXPECT_TRUE((*listed)[2].expires_ms == 7);

  // A row with the same token is replaced.
  Session replaced = early;
  // The token stays "hash-ses_z", so the insert meets the existing row and succeeds, and the
  // lookup must return the new id.
  replaced.id = "ses_new";
  ASSERT_TRUE(store().try_insert_session(replaced));
  EXPECT_EQ(store().session_by_token(early.token), replaced);
}

TEST_F(StoreTest, RolesListByPositionThenIdAndBadPermissionTextGrantsNothing) {
  // One bad element spoils the whole list: role_c loses manageVoice because of the 3 beside it.
  // role_d is valid JSON but not an array, and grants nothing either.
  exec(path(),
       "INSERT INTO roles(id,name,color,position,protected,permissions) VALUES"
       "('role_b','B','',50,0,'[\"manageVoice\"]'),"
       "('role_a','A','',50,0,'not json'),"
       "('role_c','C','',50,0,'[\"manageVoice\",3]'),"
       "('role_d','D','',50,0,'{\"x\":1}');");
  auto roles = store().try_list_roles();
  ASSERT_TRUE(roles.has_value());
  Ids order;
  for (const auto& r : *roles) order.push_back(r.id);
  // The four rows at position 50 fall between the built-in roles, highest position first, and
  // tie-break by ascending id although role_b was inserted before role_a.
  EXPECT_EQ(order, (Ids{"role_owner", "role_a", "role_b", "role_c", "role_d", "role_member"}));
  for (const auto& r : *roles) {
    if (r.id == "role_b") {
      EXPECT_EQ(r.permissions, Ids{"manageVoice"});
    } else if (r.id != "role_owner") {
      // role_member is checked here as well, so the built-in member role must come without
      // permissions.
      EXPECT_TRUE(r.permissions.empty()) << r.id;
    }
  }
}

TEST_F(StoreTest, PermissionTextRoundTripsNamesThatNeedEscaping) {
  // In the last name the t ends the \xA9 escape because it is not a hex digit; a letter from a to
  // f there would be read as part of the escape.
  Role odd{"role_x", "X", "", 3, false, {"quote\"d", "back\\slash", "line\nend", "\xC3\xA9t\xC3\xA9"}};
  ASSERT_TRUE(store().insert_role(odd));
  EXPECT_EQ(store().role_by_id("role_x"), odd);
  EXPECT_FALSE(store().insert_role(odd)) << "an existing id";
}

TEST_F(StoreTest, SeedingLeavesExistingRolesAlone) {
  ASSERT_TRUE(store().update_role({"role_owner", "Chief", "#000000", 100, true, {"administrator"}}));
  // SetUp has seeded once already, so this acts like a second start on an existing database.
  // Seeding that overwrote rows would undo the rename to Chief.
  store().seed_roles(auth::builtin_roles());
  auto owner = store().role_by_id("role_owner");
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(owner->name, "Chief");
  // Relies on role_member being the second entry of builtin_roles().
  EXPECT_EQ(store().role_by_id("role_member"), auth::builtin_roles()[1]);
}

TEST_F(StoreTest, DeletingARoleTakesItsMembershipsWithItOrNothing) {
  ASSERT_TRUE(store().insert_role({"role_x", "X", "", 3, false, {}}));
  store().add_account_role("usr_1", "role_x");
  store().add_account_role("usr_2", "role_x");
  store().add_account_role("usr_1", "role_member");

  // The role's own row refuses to go: its memberships must stay too.
  exec(path(), "CREATE TRIGGER keep BEFORE DELETE ON roles BEGIN SELECT RAISE(ABORT,'kept'); END;");
  EXPECT_FALSE(store().delete_role("role_x"));
  EXPECT_EQ(int_of(path(), "SELECT COUNT(*) FROM member_roles WHERE role_id='role_x'"), 2);

  exec(path(), "DROP TRIGGER keep;");
  EXPECT_TRUE(store().delete_role("role_x"));
  EXPECT_EQ(int_of(path(), "SELECT COUNT(*) FROM member_roles WHERE role_id='role_x'"), 0);
  EXPECT_EQ(store().role_ids_of_account("usr_1"), Ids{"role_member"});

  // Memberships of a role row that is already gone are still cleaned up.
  store().add_account_role("usr_3", "role_gone");
  // False tells only that no role row was deleted; unlike the refused delete above, the
  // memberships have still been removed.
  EXPECT_FALSE(store().delete_role("role_gone"));
  EXPECT_TRUE(store().role_ids_of_account("usr_3").empty());
}

TEST_F(StoreTest, ReplacingRolesIsAllOrNothing) {
  store().add_account_role("usr_1", "role_owner");
  store().add_account_role("usr_1", "role_member");

  // The repeated role_b must collapse into one membership rather than fail the call, and the two
  // earlier roles must be gone.
  ASSERT_TRUE(store().set_account_roles("usr_1", Ids{"role_b", "role_a", "role_b"}));
  auto ids = store().role_ids_of_account("usr_1");
  std::ranges::sort(ids);
  EXPECT_EQ(ids, (Ids{"role_a", "role_b"}));

  exec(path(), "CREATE TRIGGER refuse BEFORE INSERT ON member_roles WHEN NEW.role_id='role_boom' "
               "BEGIN SELECT RAISE(ABORT,'refused'); END;");
  // RAISE(ABORT) undoes just the failing insert, not earlier statements of the transaction. The
  // old set survives only if the store itself rolls back its removal, along with any role_c row
  // already added.
  EXPECT_FALSE(store().set_account_roles("usr_1", Ids{"role_c", "role_boom"}).has_value());
  ids = store().role_ids_of_account("usr_1");
  std::ranges::sort(ids);
  EXPECT_EQ(ids, (Ids{"role_a", "role_b"})) << "the old set stays";

  // An empty list is a valid request that clears the memberships, not an error or a no-op.
  ASSERT_TRUE(store().set_account_roles("usr_1", Ids{}));
  EXPECT_TRUE(store().role_ids_of_account("usr_1").empty());
}

TEST_F(StoreTest, AccountsListByCreationThenIdAndCount) {
  ASSERT_TRUE(store().insert_account({"usr_b", "b", "h", "2024-01-02T00:00:00Z", false}));
  // Disabled accounts are listed and counted like the others. This one shares its date with usr_b,
  // so the id puts it first of the two.
  ASSERT_TRUE(store().insert_account({"usr_a", "a", "h", "2024-01-02T00:00:00Z", true}));
  ASSERT_TRUE(store().insert_account({"usr_c", "c", "h", "2024-01-01T00:00:00Z", false}));
  Ids order;
  for (const auto& a : store().list_accounts()) order.push_back(a.id);
  EXPECT_EQ(order, (Ids{"usr_c", "usr_a", "usr_b"}));
  EXPECT_EQ(store().account_count(), 3);
  EXPECT_EQ(store().account_by_id("usr_a"), (Account{"usr_a", "a", "h", "2024-01-02T00:00:00Z", true}));
}

}  // namespace
