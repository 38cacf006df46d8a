/*
 * Drives AuthService against a real SQLite file and a clock that the tests move by hand, through
 * registration, sign-in, session checks, password changes, invites and roles. Each fixture test
 * has its own directory, database, store and service, while one password hash is shared by the
 * suite. Tests plant rows through the store or with plain SQL, call the service, then check both
 * its answer and the rows left behind. Storage failures are produced by deleting the database file
 * or by a trigger that refuses inserts. The permission name and roles_allow tests need no
 * database.
 */
#include "auth/service.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "auth/db.hpp"
#include "auth/password.hpp"
#include "helpers.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using auth::AuthErrorCode;
using auth::ChangePasswordError;
using auth::InviteRefusal;
using auth::Permission;
using auth::SessionCheck;
using auth::SessionRef;
using auth::TooManyAttempts;
using auth_test::column_of;
using auth_test::exec;
using auth_test::int_of;
using auth_test::text_of;
using Ids = std::vector<std::string>;

// One day in milliseconds. The 64-bit type matters: the 90-day lifetime checked below is
// 7,776,000,000, more than 32 bits can hold.
constexpr std::int64_t kDayMs = 86'400'000;

// An empty string passes, so the callers check the length as well.
bool is_lower_hex(const std::string& s) {
  return std::ranges::all_of(s, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Fixture that builds a service on a fresh database for each test. Its helpers write rows straight
// to the store and read them back from the file, so set-up and checks do not depend on the service
// calls under test.
class ServiceTest : public ::testing::Test {
 protected:
  // One real hash of "password-1" for the whole suite; accounts made by the
  // fixture carry it, so only the flows under test pay for hashing.
  static void SetUpTestSuite() {
    auto h = auth::hash_password("password-1");
    ASSERT_TRUE(h.has_value());
    shared_hash_ = new std::string(*h);
  }
  static void TearDownTestSuite() {
    delete shared_hash_;
    shared_hash_ = nullptr;
  }

  void SetUp() override {
    // If hashing failed for the suite, this fatal failure keeps the test body from running and
    // add_account from dereferencing null.
    ASSERT_NE(shared_hash_, nullptr);
    auto s = auth::open_auth_db(path());
    ASSERT_TRUE(s.has_value()) << s.error().text();
    store_ = *s;
    // The service reads time through the test clock, so expiry and throttling move when a test
    // advances it. By the time a test body runs, the roles role_owner and role_member exist, and
    // many tests rely on them.
    service_ = std::make_unique<auth::AuthService>(store_, clock_.fn());
  }

  fs::path path() const { return dir_ / "auth.db"; }
  auth::AuthService& service() { return *service_; }

  // An account with the password "password-1" and the Member role.
  void add_account(const std::string& id, const std::string& username, bool disabled = false) {
    // This goes around registration, so the name is stored as given: pass it trimmed and in lower
    // case, the form that sign-in looks up. The ASSERT leaves just this helper; the calling test
    // goes on after a failure.
    ASSERT_TRUE(store_->insert_account({id, username, *shared_hash_, "2024-01-01T00:00:00Z", disabled}));
    store_->add_account_role(id, "role_member");
  }
  // A session whose bearer token is `token`.
  void add_session(const std::string& token, const std::string& id, const std::string& account,
                   common::i128 expires_ms, std::int64_t last_seen_ms = 0, std::string device = "dev_1",
                   std::string created_at = "2024-01-01T00:00:00Z") {
    // The store receives the token's hash, as it does from the service, and tests present the
    // plain token. Neither the account nor the device needs a row, which lets tests plant orphaned
    // sessions. With last_seen_ms left at 0, the session counts as long unused.
    ASSERT_TRUE(store_->try_insert_session(
        {auth::hash_token(token), id, account, std::move(device), expires_ms, std::move(created_at), last_seen_ms,
         false}));
  }
  // Sorted by id, so tests can compare the whole list whatever order the rows were inserted in.
  Ids session_ids(const std::string& account) {
    return column_of(path(), "SELECT id FROM sessions WHERE account_id='" + account + "' ORDER BY id");
  }
  Ids role_ids(const std::string& account) {
    return column_of(path(), "SELECT role_id FROM member_roles WHERE account_id='" + account + "' ORDER BY role_id");
  }

  static std::string* shared_hash_;
  // Declaration order matters here: members are destroyed in reverse, so the service goes first,
  // then the store, then the clock it reads, and last the directory that holds the database.
  support::TempDir dir_;
  auth_test::TestClock clock_;
  std::shared_ptr<auth::SqliteAuthStore> store_;
  std::unique_ptr<auth::AuthService> service_;
};
std::string* ServiceTest::shared_hash_ = nullptr;

// ---- Registration, sign-in, sign-out ----

TEST_F(ServiceTest, RegisterThenSignInRememberedThenNotThenSignOut) {
  const std::int64_t t0 = clock_.ms();
  // Spaces around the name are trimmed and capitals lowered, so the account is stored as "alice".
  auto reg = service().register_account("  Alice  ", "password-9", "laptop", "linux", false);
  ASSERT_TRUE(reg.has_value()) << auth::code_text(reg.error());
  EXPECT_EQ(reg->token.size(), 64u);
  EXPECT_TRUE(is_lower_hex(reg->token)) << reg->token;
  EXPECT_EQ(reg->account.username, "alice");
  EXPECT_TRUE(reg->account.id.starts_with("usr_"));
  EXPECT_TRUE(reg->session.session_id.starts_with("ses_"));
  EXPECT_TRUE(reg->device.id.starts_with("dev_"));
  EXPECT_EQ(reg->session, (SessionRef{reg->session.session_id, reg->account.id, reg->device.id}));
  EXPECT_FALSE(reg->device.trusted);
  // Without "remember", a session lasts one day from the moment of sign-in.
  EXPECT_EQ(reg->expires_at, common::ms_to_rfc3339(t0 + kDayMs));
  EXPECT_EQ(reg->account.created_at, common::ms_to_rfc3339(t0));

  // Only the token's hash and the PHC string are stored.
  const std::string id = reg->account.id;
  // No WHERE clause is needed while this is the single session in the database. Looking for the
  // plain token in the next check finds no row.
  EXPECT_EQ(text_of(path(), "SELECT token FROM sessions"), auth::hash_token(reg->token));
  EXPECT_EQ(int_of(path(), "SELECT COUNT(*) FROM sessions WHERE token='" + reg->token + "'"), 0);
  const auto phc = text_of(path(), "SELECT password_hash FROM accounts WHERE id='" + id + "'");
  ASSERT_TRUE(phc.has_value());
  EXPECT_EQ(phc->size(), 97u);
  EXPECT_TRUE(phc->starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));
  EXPECT_EQ(int_of(path(), "SELECT expires_ms - last_seen_ms FROM sessions"), kDayMs);
  EXPECT_EQ(int_of(path(), "SELECT last_seen_ms FROM sessions"), t0);
  EXPECT_EQ(role_ids(id), Ids{"role_member"});

  clock_.advance_ms(1000);
  // The bytes C2 A0 are a no-break space in UTF-8, which is trimmed like an ordinary one. The same
  // device name and platform find the existing device row instead of making a second.
  auto remembered = service().login("ALICE\xC2\xA0", "password-9", "laptop", "linux", true);
  ASSERT_TRUE(remembered.has_value()) << auth::code_text(remembered.error());
  EXPECT_EQ(remembered->device.id, reg->device.id);
  EXPECT_TRUE(remembered->device.trusted);
  // A remembered sign-in lasts 90 days, counted from this sign-in, one second after the
  // registration.
  EXPECT_EQ(remembered->expires_at, common::ms_to_rfc3339(t0 + 1000 + 90 * kDayMs));
  EXPECT_NE(remembered->token, reg->token);

  // Lifetime follows the flag of this sign-in and not the device's trust: the device stays
  // trusted, yet the session gets one day.
  auto again = service().login("alice", "password-9", "laptop", "linux", false);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->device.trusted) << "a trusted device stays trusted";
  EXPECT_EQ(again->expires_at, common::ms_to_rfc3339(t0 + 1000 + kDayMs));
  EXPECT_EQ(int_of(path(), "SELECT COUNT(*) FROM devices"), 1);
  EXPECT_EQ(int_of(path(), "SELECT trusted FROM devices"), 1);
  EXPECT_EQ(int_of(path(), "SELECT remembered FROM sessions WHERE id='" + remembered->session.session_id + "'"), 1);

  auto valid = service().validate_session(remembered->token);
  ASSERT_TRUE(valid.has_value());
  EXPECT_EQ(*valid, remembered->session);

  // The first sign-out returns the session it ended. Repeating it is a success with no session,
  // not an error.
  auto out = service().logout(remembered->token);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, std::optional<SessionRef>{remembered->session});
  auto second = service().logout(remembered->token);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, std::nullopt) << "a second sign-out finds nothing";
  EXPECT_EQ(service().validate_session(remembered->token), std::unexpected(AuthErrorCode::tokenInvalid));
  EXPECT_TRUE(service().validate_session(again->token).has_value()) << "other sessions live on";
}

TEST_F(ServiceTest, RegistrationRefusals) {
  add_account("usr_1", "olga");
  // A tab and a no-break space trim down to an empty name, which is refused before any account is
  // made.
  EXPECT_EQ(service().register_account(" \t\xC2\xA0", "password-9", "d", "p", false),
            std::unexpected(AuthErrorCode::invalidCredentials));
  EXPECT_EQ(service().register_account("olga", "7-bytes", "d", "p", false),
            std::unexpected(AuthErrorCode::weakPassword))
      << "length is checked before the name";
  EXPECT_EQ(service().register_account("  OLGA ", "password-9", "d", "p", false),
            std::unexpected(AuthErrorCode::usernameTaken));
  EXPECT_EQ(service().account_count(), 1);
}

// A registration is all or nothing: whichever of its rows the store refuses,
// the answer is internal and no part of the member is left behind.
TEST_F(ServiceTest, AStorageFailureAnywhereInRegistrationLeavesNothing) {
  // Each table in turn refuses its insert. The later the refused table comes in the registration,
  // the more rows are already written and have to be undone.
  for (const char* table : {"accounts", "member_roles", "devices", "sessions"}) {
    // RAISE(ABORT) undoes just the failing statement and leaves an open transaction as it was.
    // Rows written earlier in the registration vanish only if the whole transaction is rolled
    // back.
    exec(path(), std::string("CREATE TRIGGER refuse BEFORE INSERT ON ") + table +
                     " BEGIN SELECT RAISE(ABORT,'disk trouble'); END;");
    EXPECT_EQ(service().register_account("pavel", "password-9", "d", "p", false),
              std::unexpected(AuthErrorCode::internal))
        << table;
    for (const char* left : {"accounts", "member_roles", "devices", "sessions"})
      EXPECT_EQ(int_of(path(), std::string("SELECT COUNT(*) FROM ") + left), 0) << table << " failing left " << left;
    // The next round creates a trigger of the same name, and one table at a time should refuse.
    exec(path(), "DROP TRIGGER refuse");
  }
  // The same name registers once the trigger is gone, so the failed attempts did not reserve it.
  EXPECT_TRUE(service().register_account("pavel", "password-9", "d", "p", false).has_value());
}

TEST_F(ServiceTest, SignInRefusals) {
  add_account("usr_1", "olga");
  add_account("usr_2", "dmitri", /*disabled=*/true);
  // A disabled account is named as such only to someone who gives its right password. With a wrong
  // one the answer is the same as for an unknown name.
  const struct {
    const char* what;
    const char* username;
    const char* password;
    AuthErrorCode code;
  } cases[] = {
      {"unknown name", "nobody", "password-1", AuthErrorCode::invalidCredentials},
      {"empty name", "  ", "password-1", AuthErrorCode::invalidCredentials},
      {"wrong password", "olga", "password-2", AuthErrorCode::invalidCredentials},
      {"disabled, wrong password", "dmitri", "password-2", AuthErrorCode::invalidCredentials},
      {"disabled, right password", "dmitri", "password-1", AuthErrorCode::accountDisabled},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(service().login(c.username, c.password, "d", "p", false), std::unexpected(c.code)) << c.what;
  }
  // A refused sign-in leaves neither a session nor a device row.
  EXPECT_EQ(int_of(path(), "SELECT COUNT(*) FROM sessions"), 0);
  EXPECT_EQ(int_of(path(), "SELECT COUNT(*) FROM devices"), 0);

  // With the database file gone, the answer is internal and not invalidCredentials, so a storage
  // failure is not taken for a wrong password.
  fs::remove(path());
  EXPECT_EQ(service().login("olga", "password-1", "d", "p", false), std::unexpected(AuthErrorCode::internal));
}

// The hash between the steps may wait its turn: the last step judges the
// account as it is by then, not as the first step read it.
TEST_F(ServiceTest, SignInStepsJudgeTheAccountAsItIsAfterTheHash) {
  const struct {
    const char* what;
    const char* meanwhile;  // SQL run between the steps
    std::expected<void, AuthErrorCode> outcome;
  } cases[] = {
      {"nothing changed", "", {}},
      {"password changed", "UPDATE accounts SET password_hash='other' WHERE id='usr_1'",
       std::unexpected(AuthErrorCode::invalidCredentials)},
      {"disabled", "UPDATE accounts SET disabled=1 WHERE id='usr_1'", std::unexpected(AuthErrorCode::accountDisabled)},
      {"removed", "DELETE FROM member_roles; DELETE FROM accounts", std::unexpected(AuthErrorCode::invalidCredentials)},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty set of accounts, because the case before it may have changed,
    // disabled or removed olga.
    exec(path(), "DELETE FROM sessions; DELETE FROM devices; DELETE FROM member_roles; DELETE FROM accounts");
    add_account("usr_1", "olga");
    // The first step cleans up the name and returns the account with the hash to verify. It makes
    // no session, so slow hashing can happen between the steps.
    auto candidate = service().begin_login(" OLGA ");
    ASSERT_TRUE(candidate.has_value()) << c.what;
    ASSERT_TRUE(candidate->account.has_value()) << c.what;
    EXPECT_EQ(candidate->password_hash, *shared_hash_) << c.what;
    // Checked against the hash read in the first step, so it is true in each case, even where the
    // password changes afterwards. The refusals must therefore come from finish_login looking at
    // the account again.
    const bool matches = auth::verify_password("password-1", candidate->password_hash);
    ASSERT_TRUE(matches);
    if (*c.meanwhile) exec(path(), c.meanwhile);
    auto signed_in = service().finish_login(*candidate, matches, "d", "p", false);
    EXPECT_EQ(signed_in.has_value(), c.outcome.has_value()) << c.what;
    if (!c.outcome) {
      EXPECT_EQ(signed_in, std::unexpected(c.outcome.error())) << c.what;
    }
    EXPECT_EQ(int_of(path(), "SELECT COUNT(*) FROM sessions"), c.outcome ? 1 : 0) << c.what;
  }
}

// An unknown name is verified against a stand-in hash with the parameters of
// every new hash, so it costs what a wrong password costs, and nothing can
// sign in with it.
TEST_F(ServiceTest, AnUnknownNameIsVerifiedAgainstAStandInHash) {
  auto candidate = service().begin_login("nobody");
  ASSERT_TRUE(candidate.has_value());
  EXPECT_FALSE(candidate->account.has_value());
  EXPECT_TRUE(auth::is_password_hash(candidate->password_hash));
  // 31 characters cover the whole header "$argon2id$v=19$m=19456,t=2,p=1$", that is, the variant,
  // the version and the costs.
  EXPECT_EQ(candidate->password_hash.substr(0, 31), shared_hash_->substr(0, 31));
  // Even when told that the password matched, the last step refuses a candidate that has no
  // account.
  EXPECT_EQ(service().finish_login(*candidate, true, "d", "p", false),
            std::unexpected(AuthErrorCode::invalidCredentials));
}

TEST_F(ServiceTest, AFailingRandomSourceFailsTheSignInAndTheInvite) {
  add_account("usr_1", "olga");
  // A normal sign-in first, so the device already exists and the failure below is met while making
  // the session.
  ASSERT_TRUE(service().login("olga", "password-1", "laptop", "linux", false).has_value());
  {
    // The block limits the failing source to the two calls in it. A token and an invite code both
    // need random bytes.
    auth_test::FailingRandom failing;
    EXPECT_EQ(service().login("olga", "password-1", "laptop", "linux", false),
              std::unexpected(AuthErrorCode::internal));
    EXPECT_EQ(service().create_invite("x", {}, {}), std::unexpected(AuthErrorCode::internal));
  }
  // The one session is from the sign-in that worked; the failed one added none.
  EXPECT_EQ(int_of(path(), "SELECT COUNT(*) FROM sessions"), 1);
  EXPECT_EQ(int_of(path(), "SELECT COUNT(*) FROM invites"), 0);
}

// ---- Session checks ----

TEST_F(ServiceTest, ExpiryIsInclusiveForValidationAndExclusiveForLiveness) {
  add_account("usr_1", "olga");
  const std::int64_t now = clock_.ms();
  // This session expires exactly now. Validation refuses once now is greater than the expiry,
  // while liveness requires the expiry to be greater than now, so at equality the token still
  // works but the session is not listed as live.
  add_session("tok-now", "ses_now", "usr_1", now, now);
  add_session("tok-past", "ses_past", "usr_1", now - 1, now);

  EXPECT_TRUE(service().validate_session("tok-now").has_value());
  // The result is a bool inside an expected: false says the session is not live, while a storage
  // failure would be an error.
  EXPECT_EQ(service().session_state("usr_1", "ses_now"), false);
  auto live = service().list_live_sessions("usr_1");
  ASSERT_TRUE(live.has_value());
  EXPECT_TRUE(live->empty());

  EXPECT_EQ(service().validate_session("tok-past"), std::unexpected(AuthErrorCode::tokenExpired));
  EXPECT_EQ(session_ids("usr_1"), Ids{"ses_now"}) << "an expired session is deleted when presented";

  // One millisecond later the expiry has passed, and a re-check deletes the row just as validation
  // does.
  clock_.advance_ms(1);
  EXPECT_EQ(service().recheck_session("tok-now", "ses_now"), SessionCheck::Expired);
  EXPECT_TRUE(session_ids("usr_1").empty());
}

TEST_F(ServiceTest, UseIsRecordedAtMostOnceAMinute) {
  add_account("usr_1", "olga");
  const std::int64_t t0 = clock_.ms();
  add_session("tok", "ses_1", "usr_1", t0 + kDayMs, t0);
  // Reads without a WHERE clause, which holds while the test keeps a single session.
  const auto last_seen = [&] { return int_of(path(), "SELECT last_seen_ms FROM sessions"); };

  // At 59,999 ms since the last recorded use nothing is written; at 60,000 ms the next validation
  // writes. This spares the database a write on each request, so last_seen_ms may lag by up to a
  // minute.
  clock_.advance_ms(59'999);
  ASSERT_TRUE(service().validate_session("tok").has_value());
  EXPECT_EQ(last_seen(), t0);
  EXPECT_EQ(service().recheck_session("tok", "ses_1"), SessionCheck::Valid);
  clock_.advance_ms(1);
  EXPECT_EQ(service().recheck_session("tok", "ses_1"), SessionCheck::Valid);
  EXPECT_EQ(last_seen(), t0) << "a re-check never records use";
  ASSERT_TRUE(service().validate_session("tok").has_value());
  EXPECT_EQ(last_seen(), t0 + 60'000);
}

TEST_F(ServiceTest, SessionsOfMissingOrDisabledAccountsAreEnded) {
  const std::int64_t later = clock_.ms() + kDayMs;
  add_account("usr_1", "olga");
  // No account usr_gone exists. The token is found, but its session has no owner, so it is refused
  // as invalid and its row is deleted.
  add_session("tok-orphan", "ses_orphan", "usr_gone", later);
  add_session("tok-a", "ses_a", "usr_1", later);
  add_session("tok-b", "ses_b", "usr_1", later);

  EXPECT_EQ(service().validate_session("tok-orphan"), std::unexpected(AuthErrorCode::tokenInvalid));
  EXPECT_TRUE(session_ids("usr_gone").empty());
  EXPECT_EQ(service().validate_session("no-such-token"), std::unexpected(AuthErrorCode::tokenInvalid));

  // Going through set_disabled would end the sessions itself and leave nothing for these checks to
  // meet.
  exec(path(), "UPDATE accounts SET disabled=1");  // behind the service's back
  EXPECT_EQ(service().validate_session("tok-a"), std::unexpected(AuthErrorCode::accountDisabled));
  // The re-check answers Invalid where validation reports accountDisabled: it has no separate
  // outcome for a disabled account.
  EXPECT_EQ(service().recheck_session("tok-b", "ses_b"), SessionCheck::Invalid);
  EXPECT_TRUE(session_ids("usr_1").empty());
}

// Many connections' re-checks in one store read give what each would alone,
// in the order asked, across more sessions than one statement binds.
TEST_F(ServiceTest, RecheckOfManySessionsAtOnce) {
  const std::int64_t later = clock_.ms() + kDayMs;
  add_account("usr_1", "olga");
  add_account("usr_2", "dmitri", /*disabled=*/true);
  add_session("tok-a", "ses_a", "usr_1", later);
  add_session("tok-old", "ses_old", "usr_1", clock_.ms() - 1);
  add_session("tok-off", "ses_off", "usr_2", later);
  add_session("tok-orphan", "ses_orphan", "usr_gone", later);
  // The batch call takes the token's hash, where recheck_session takes the plain token, so the
  // hashing happens here.
  const auto ask = [](std::string_view token, std::string session) {
    return auth::AuthService::SessionToCheck{auth::hash_token(token), std::move(session)};
  };
  // The order and the repeats are deliberate. tok-a is asked about three times, twice with its own
  // id and once with another, so each answer must belong to its position in the list and not just
  // to the token.
  std::vector<auth::AuthService::SessionToCheck> asked{
      ask("tok-a", "ses_a"),           ask("tok-old", "ses_old"),   ask("tok-off", "ses_off"),
      ask("tok-orphan", "ses_orphan"), ask("tok-unknown", "ses_a"), ask("tok-a", "ses_other"),
      ask("tok-a", "ses_a"),
  };
  const std::vector<SessionCheck> expected{SessionCheck::Valid,   SessionCheck::Expired, SessionCheck::Invalid,
                                           SessionCheck::Invalid, SessionCheck::Invalid, SessionCheck::Invalid,
                                           SessionCheck::Valid};
  EXPECT_EQ(service().recheck_sessions(asked), expected);
  EXPECT_EQ(session_ids("usr_1"), Ids{"ses_a"}) << "the expired session is deleted, the mismatch left alone";
  EXPECT_TRUE(session_ids("usr_2").empty());
  EXPECT_TRUE(session_ids("usr_gone").empty());

  // Past one statement's share of tokens; one of them lapsed.
  asked.clear();
  for (int i = 0; i < 1'100; ++i) {
    const auto n = std::to_string(i);
    // A single lapsed session among 1,100 shows up at its own index, so answers shifted or mixed
    // up between statements would be noticed.
    add_session("tok-" + n, "ses_" + n, "usr_1", i == 777 ? clock_.ms() - 1 : later);
    asked.push_back(ask("tok-" + n, "ses_" + n));
  }
  const auto checks = service().recheck_sessions(asked);
  // The sizes have to agree before the loop below indexes by position.
  ASSERT_EQ(checks.size(), asked.size());
  for (std::size_t i = 0; i < checks.size(); ++i)
    EXPECT_EQ(checks[i], i == 777 ? SessionCheck::Expired : SessionCheck::Valid) << i;

  fs::remove(path());
  // When the store cannot be read, each question still gets an answer, and it is Unavailable, not
  // Invalid. A caller can then tell a storage failure from a session that has ended.
  EXPECT_EQ(service().recheck_sessions(asked), std::vector<SessionCheck>(asked.size(), SessionCheck::Unavailable));
}

TEST_F(ServiceTest, RecheckOutcomes) {
  const std::int64_t later = clock_.ms() + kDayMs;
  add_account("usr_1", "olga");
  add_session("tok-a", "ses_a", "usr_1", later);
  EXPECT_EQ(service().recheck_session("tok-a", "ses_a"), SessionCheck::Valid);
  // The token alone is not enough: the session id must belong to it as well.
  EXPECT_EQ(service().recheck_session("tok-a", "ses_other"), SessionCheck::Invalid);
  EXPECT_EQ(service().recheck_session("tok-unknown", "ses_a"), SessionCheck::Invalid);
  EXPECT_EQ(session_ids("usr_1"), Ids{"ses_a"}) << "a mismatched id leaves the session alone";

  fs::remove(path());
  EXPECT_EQ(service().recheck_session("tok-a", "ses_a"), SessionCheck::Unavailable);
  EXPECT_EQ(service().validate_session("tok-a"), std::unexpected(AuthErrorCode::internal));
  EXPECT_EQ(service().logout("tok-a"), std::unexpected(AuthErrorCode::internal));
  EXPECT_EQ(service().session_state("usr_1", "ses_a"), std::unexpected(AuthErrorCode::internal));
  // None of the failed calls created a new, empty database in place of the missing file.
  EXPECT_FALSE(fs::exists(path()));
}

TEST_F(ServiceTest, ListingAndRevokingSessions) {
  const std::int64_t later = clock_.ms() + kDayMs;
  add_account("usr_1", "olga");
  add_account("usr_2", "pavel");
  store_->upsert_device({"dev_1", "usr_1", "laptop", "linux", true, "2024-01-01T00:00:00Z"});
  // The creation times run against the other orders: by id it would be a, b, c and by insertion b,
  // a, c, but by creation it is c, b, a, which is what the listing returns.
  add_session("t1", "ses_b", "usr_1", later, 5, "dev_1", "2024-01-02T00:00:00Z");
  // dev_gone has no device row. The session must still be listed, with an empty device name, so
  // that its owner can see and revoke it.
  add_session("t2", "ses_a", "usr_1", later, 6, "dev_gone", "2024-01-03T00:00:00Z");
  add_session("t3", "ses_c", "usr_1", later, 7, "dev_1", "2024-01-01T00:00:00Z");
  add_session("t4", "ses_x", "usr_2", later);

  auto live = service().list_live_sessions("usr_1");
  ASSERT_TRUE(live.has_value());
  ASSERT_EQ(live->size(), 3u);
  EXPECT_EQ((*live)[0].session_id, "ses_c");
  EXPECT_EQ((*live)[1].session_id, "ses_b");
  EXPECT_EQ((*live)[1].device_name, "laptop");
  EXPECT_EQ((*live)[1].device_platform, "linux");
  EXPECT_EQ((*live)[1].last_seen_ms, 5);
  EXPECT_EQ((*live)[2].session_id, "ses_a");
  EXPECT_EQ((*live)[2].device_name, "") << "the device row is gone";

  // A session of another account gets the refusal of an unknown one and stays in place, as the
  // last check of this test confirms.
  EXPECT_EQ(service().revoke_session("usr_1", "ses_x"), std::unexpected(AuthErrorCode::tokenInvalid));
  EXPECT_TRUE(service().revoke_session("usr_1", "ses_a").has_value());
  // The session to keep must belong to the account. Otherwise nothing is ended, which the next
  // call confirms: it still finds ses_c to end beside the kept ses_b.
  EXPECT_EQ(service().revoke_other_sessions("usr_1", "ses_x"), 0) << "the kept session is not theirs";
  EXPECT_EQ(service().revoke_other_sessions("usr_1", "ses_b"), 1);
  EXPECT_EQ(session_ids("usr_1"), Ids{"ses_b"});
  EXPECT_EQ(service().revoke_all_sessions("usr_1"), 1);
  EXPECT_EQ(session_ids("usr_2"), Ids{"ses_x"});
}

TEST_F(ServiceTest, DisablingEndsSessions) {
  add_account("usr_1", "olga");
  add_session("tok", "ses_1", "usr_1", clock_.ms() + kDayMs);
  EXPECT_EQ(service().set_disabled("usr_nobody", true), std::unexpected(AuthErrorCode::unknownAccount));
  ASSERT_TRUE(service().set_disabled("usr_1", true).has_value());
  // The answer is tokenInvalid and not accountDisabled, because disabling deleted the session and
  // the token no longer finds one.
  EXPECT_EQ(service().validate_session("tok"), std::unexpected(AuthErrorCode::tokenInvalid));
  auto account = service().account_by_id("usr_1");
  // Two layers: the outer one says whether the store could be read, the inner one whether the
  // account exists.
  ASSERT_TRUE(account.has_value() && account->has_value());
  EXPECT_TRUE((*account)->disabled);
}

// ---- Password change ----

TEST_F(ServiceTest, PasswordChangeThrottleWindowStartsAtTheFirstFailureAndDoesNotSlide) {
  add_account("usr_1", "olga");
  add_session("tok-mine", "ses_mine", "usr_1", clock_.ms() + kDayMs);
  add_session("tok-other", "ses_other", "usr_1", clock_.ms() + kDayMs);
  const auto change = [&](const char* current) {
    return service().change_password("usr_1", "ses_mine", current, "password-2");
  };
  const std::expected<std::int64_t, ChangePasswordError> wrong = std::unexpected(AuthErrorCode::invalidCredentials);
  const std::expected<std::int64_t, ChangePasswordError> blocked = std::unexpected(TooManyAttempts{});

  // With the first failure at 0, four more at 800,000 ms make five and block the account. At
  // 899,999 ms it is still blocked, at 900,000 ms it is open. Were the window to slide with each
  // failure, the block would last until 1,700,000 ms.
  EXPECT_EQ(change("wrong-1"), wrong);  // the window starts here
  clock_.advance_ms(800'000);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(change("wrong-n"), wrong) << i;
  EXPECT_EQ(change("password-1"), blocked) << "even the right password";
  clock_.advance_ms(99'999);
  EXPECT_EQ(change("password-1"), blocked);
  clock_.advance_ms(1);  // 900,000 ms after the first failure
  // Success returns how many other sessions were ended. The session that made the change is kept.
  EXPECT_EQ(change("password-1"), 1) << "one other session ended";
  EXPECT_EQ(session_ids("usr_1"), Ids{"ses_mine"});
  auto stored = service().account_by_id("usr_1");
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_TRUE(auth::verify_password("password-2", (*stored)->password_hash));

  // The success cleared the count: one new failure does not block.
  EXPECT_EQ(change("wrong"), wrong);
  EXPECT_EQ(change("password-2"), (std::unexpected(ChangePasswordError{AuthErrorCode::weakPassword})))
      << "new equals current";
}

TEST_F(ServiceTest, WeakNewPasswordsDoNotCountAsFailures) {
  add_account("usr_1", "olga");
  const auto change = [&](const char* current, const char* fresh) {
    return service().change_password("usr_1", "ses_none", current, fresh);
  };
  const std::expected<std::int64_t, ChangePasswordError> weak = std::unexpected(AuthErrorCode::weakPassword);
  // Four failures are one short of the block. If the two weak passwords that follow were counted,
  // there would be six and the last change would be blocked.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(change("wrong", "password-2"), std::unexpected(ChangePasswordError{AuthErrorCode::invalidCredentials}));
  EXPECT_EQ(change("password-1", "password-1"), weak);
  EXPECT_EQ(change("password-1", "short"), weak);
  // The count is 0 because this account has no sessions at all; ses_none does not exist.
  EXPECT_EQ(change("password-1", "password-2"), 0) << "four failures only: not blocked";

  EXPECT_EQ(service().change_password("usr_nobody", "s", "password-1", "password-2"),
            std::unexpected(ChangePasswordError{AuthErrorCode::unknownAccount}));
}

TEST_F(ServiceTest, PasswordChangeInSteps) {
  add_account("usr_1", "olga");
  add_session("tok-mine", "ses_mine", "usr_1", clock_.ms() + kDayMs);
  add_session("tok-other", "ses_other", "usr_1", clock_.ms() + kDayMs);

  // The hashing step alone: checks the current password, then the new one's rules.
  const struct {
    const char* current;
    const char* fresh;
    std::optional<AuthErrorCode> refusal;
  } rehashes[] = {
      {"wrong", "password-2", AuthErrorCode::invalidCredentials},
      {"wrong", "short", AuthErrorCode::invalidCredentials},
      {"password-1", "short", AuthErrorCode::weakPassword},
      {"password-1", "password-1", AuthErrorCode::weakPassword},
      {"password-1", "password-2", std::nullopt},
  };
  for (const auto& c : rehashes) {
    // This step takes just strings and needs no service or database, so a caller can run the slow
    // hashing elsewhere. Its result, hash or refusal, is handed to finish_password_change as it
    // is.
    const auto r = auth::rehash_password(*shared_hash_, c.current, c.fresh);
    if (c.refusal) {
      EXPECT_EQ(r, std::unexpected(*c.refusal)) << c.current << " -> " << c.fresh;
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_TRUE(auth::verify_password(c.fresh, *r));
    }
  }

  // A wrong current password counts against the throttle only in the last step.
  auto stored = service().begin_password_change("usr_1");
  // The first step returns the stored hash that the current password is to be verified against.
  ASSERT_EQ(stored, *shared_hash_);
  const std::expected<std::string, AuthErrorCode> wrong = std::unexpected(AuthErrorCode::invalidCredentials);
  // Finishing with a refusal is what records the failure. A caller that stopped after a failed
  // rehash would leave the throttle uncounted.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(service().finish_password_change("usr_1", "ses_mine", wrong),
              std::unexpected(ChangePasswordError{AuthErrorCode::invalidCredentials}));
  // The block is met in the first step already, before any hashing is paid for.
  EXPECT_EQ(service().begin_password_change("usr_1"), std::unexpected(ChangePasswordError{TooManyAttempts{}}));
  EXPECT_EQ(service().begin_password_change("usr_nobody"),
            std::unexpected(ChangePasswordError{AuthErrorCode::unknownAccount}));

  // A new hash is stored and ends the other sessions.
  clock_.advance_ms(900'000);
  const auto fresh = auth::rehash_password(*shared_hash_, "password-1", "password-2");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(service().finish_password_change("usr_1", "ses_mine", fresh), 1);
  EXPECT_EQ(session_ids("usr_1"), Ids{"ses_mine"});
  // The change cleared the throttle and replaced the hash, so a new attempt starts from the new
  // one.
  EXPECT_EQ(service().begin_password_change("usr_1"), *fresh);
}

// ---- Invites ----

TEST_F(ServiceTest, InvitesAreIssuedTrimmedAndRedeemedInOrder) {
  const std::int64_t now = clock_.ms();
  // The label loses the space and the no-break space around it. The invite expires at the current
  // millisecond and allows one use.
  auto invite = service().create_invite(" \xC2\xA0Guests ", now, 1u);
  ASSERT_TRUE(invite.has_value());
  EXPECT_EQ(invite->code.size(), 12u);
  EXPECT_TRUE(is_lower_hex(invite->code));
  EXPECT_EQ(invite->label, "Guests");
  EXPECT_EQ(invite->uses, 0u);
  ASSERT_EQ(service().list_invites().size(), 1u);
  // The listed invite equals the issued one in every compared field, so what create_invite returns
  // is what was stored.
  EXPECT_EQ(service().list_invites()[0], *invite);

  auto first = service().redeem_invite(invite->code);  // expires this very millisecond
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->uses, 1u);
  // The single use is spent. The clock has not moved, so the refusal comes from the limit and not
  // from the expiry.
  EXPECT_EQ(service().redeem_invite(invite->code), std::unexpected(InviteRefusal::exhausted));

  auto closed = service().create_invite("", now - 1, 0u);
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(service().redeem_invite(closed->code), std::unexpected(InviteRefusal::expired));
  // The same invite answers expired before this call and revoked after it, so revocation is
  // reported ahead of expiry.
  EXPECT_TRUE(service().revoke_invite(closed->code));
  EXPECT_EQ(service().redeem_invite(closed->code), std::unexpected(InviteRefusal::revoked));
  EXPECT_EQ(service().redeem_invite("000000000000"), std::unexpected(InviteRefusal::notFound));
}

// ---- Roles and permissions ----

TEST(Permission, NamesAreExactAndTheCatalogueKeepsOrder) {
  // Each permission survives the trip to its name and back. Lookup is exact: the two names below
  // differ from real ones in letter case alone and find nothing.
  for (Permission p : Permission::all()) EXPECT_EQ(Permission::from_name(p.name()), p) << p.name();
  EXPECT_EQ(Permission::from_name("viewdiagnostics"), std::nullopt);
  EXPECT_EQ(Permission::from_name("ManageChannels"), std::nullopt);
  // The catalogue follows the order of Permission::all(); its first, fifth and last entries are
  // checked, so inserting a permission among them shifts the later indexes.
  const auto catalogue = auth::permission_catalogue(Permission::all());
  ASSERT_EQ(catalogue.size(), 16u);
  EXPECT_EQ(catalogue[0], (auth::PermissionInfo{"administrator", "Administrator (all permissions)"}));
  EXPECT_EQ(catalogue[4], (auth::PermissionInfo{"manageMembers", "Manage members (kick / ban)"}));
  EXPECT_EQ(catalogue[15], (auth::PermissionInfo{"viewDiagnostics", "View connection diagnostics"}));
}

TEST(RolesAllow, AdministratorOrTheExactName) {
  const auto role = [](std::vector<std::string> permissions) {
    // Just the permission list varies; the other fields are filler for these checks.
    return auth::Role{"r", "R", "", 0, false, std::move(permissions)};
  };
  EXPECT_FALSE(auth::roles_allow({}, Permission::manageVoice));
  EXPECT_TRUE(auth::roles_allow(std::vector{role({"administrator"})}, Permission::viewDiagnostics));
  // One matching role is enough, wherever it stands, and an unknown name such as "x" beside it
  // does no harm.
  EXPECT_TRUE(auth::roles_allow(std::vector{role({}), role({"x", "manageVoice"})}, Permission::manageVoice));
  // The capitalised names grant nothing, not even "Administrator", because stored names are
  // compared exactly.
  EXPECT_FALSE(auth::roles_allow(std::vector{role({"ManageChannels", "Administrator"})}, Permission::manageChannels));
  EXPECT_FALSE(auth::roles_allow(std::vector{role({"manageVoice"})}, Permission::manageChannels));
}

TEST_F(ServiceTest, MemberRoleGrantsWhatItListsToEveryMember) {
  add_account("usr_1", "olga");
  EXPECT_FALSE(service().has_permission("usr_1", Permission::manageChannels));
  // Changing the role takes effect at the next check for an account that already holds it, with no
  // change to the account itself.
  auto member = service().update_role("role_member", "Member", "", 1, {"manageChannels"});
  ASSERT_TRUE(member.has_value());
  EXPECT_TRUE(member->is_protected);
  EXPECT_TRUE(service().has_permission("usr_1", Permission::manageChannels));
  EXPECT_EQ(service().try_has_permission("usr_1", Permission::manageChannels), true);
  EXPECT_FALSE(service().has_permission("usr_1", Permission::manageVoice));

  fs::remove(path());
  // has_permission has no way to report an error, so it answers false. Use try_has_permission
  // where a failed read must be told apart from a refusal.
  EXPECT_FALSE(service().has_permission("usr_1", Permission::manageChannels)) << "a store failure denies";
  EXPECT_EQ(service().try_has_permission("usr_1", Permission::manageChannels),
            std::unexpected(AuthErrorCode::internal));
}

TEST_F(ServiceTest, OwnerKeepsAdministratorAndProtectedRolesStay) {
  // The permission list is empty, yet the role comes back with administrator: the owner role
  // cannot lose it. When other permissions are given, as below, administrator is added after them.
  auto owner = service().update_role("role_owner", " Chief ", " #ffffff ", 100, {});
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(owner->permissions, Ids{"administrator"});
  EXPECT_EQ(owner->name, "Chief");
  EXPECT_EQ(owner->color, "#ffffff");
  owner = service().update_role("role_owner", "Chief", "", 100, {"manageVoice"});
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(owner->permissions, (Ids{"manageVoice", "administrator"}));
  EXPECT_EQ(store_->role_by_id("role_owner"), *owner);

  EXPECT_EQ(service().update_role("role_owner", " \t", "", 100, {}), std::unexpected(AuthErrorCode::internal));
  // The error codes are shared with accounts: a role that does not exist is reported as
  // unknownAccount, and a blank name or a protected role as internal.
  EXPECT_EQ(service().update_role("role_nope", "X", "", 1, {}), std::unexpected(AuthErrorCode::unknownAccount));

  EXPECT_EQ(service().delete_role("role_owner"), std::unexpected(AuthErrorCode::internal));
  EXPECT_EQ(service().delete_role("role_member"), std::unexpected(AuthErrorCode::internal));
  EXPECT_EQ(service().delete_role("role_nope"), std::unexpected(AuthErrorCode::unknownAccount));
  // Both refused deletions left their role in place.
  EXPECT_EQ(service().list_roles().size(), 2u);

  // A second start keeps the renamed Owner.
  auth::AuthService restarted(store_, clock_.fn());
  EXPECT_EQ(restarted.list_roles()[0].name, "Chief");
}

TEST_F(ServiceTest, CreatedRolesCanBeDeletedWithTheirMemberships) {
  add_account("usr_1", "olga");
  EXPECT_EQ(service().create_role("  ", "", 5, {}), std::unexpected(AuthErrorCode::internal));
  // Name and colour are trimmed before they are stored, and the returned role is the same as the
  // stored one.
  auto ops = service().create_role(" Ops ", " #123456 ", 5, {"manageOperations", "notAPermission"});
  ASSERT_TRUE(ops.has_value());
  EXPECT_TRUE(ops->id.starts_with("role_"));
  EXPECT_EQ(ops->name, "Ops");
  EXPECT_EQ(ops->color, "#123456");
  EXPECT_FALSE(ops->is_protected);
  EXPECT_EQ(store_->role_by_id(ops->id), *ops);

  // Member is not in the list given here but remains, as the check after the deletion shows.
  ASSERT_TRUE(service().set_member_roles("usr_1", Ids{ops->id}).has_value());
  EXPECT_TRUE(service().has_permission("usr_1", Permission::manageOperations));
  // Deleting the role also removes its rows from member_roles, so no account is left pointing at
  // it.
  ASSERT_TRUE(service().delete_role(ops->id).has_value());
  EXPECT_EQ(role_ids("usr_1"), Ids{"role_member"});
  EXPECT_FALSE(service().has_permission("usr_1", Permission::manageOperations));
}

TEST_F(ServiceTest, MemberRoleIsAlwaysKept) {
  add_account("usr_1", "olga");
  EXPECT_EQ(service().set_member_roles("usr_nobody", Ids{}), std::unexpected(AuthErrorCode::unknownAccount));

  // Naming a role that does not exist is not an error: it is left out, and Member is added
  // although it was not asked for.
  ASSERT_TRUE(service().set_member_roles("usr_1", Ids{"role_owner", "role_nope"}).has_value());
  // This list is sorted by id, since role_ids reads the table directly; the service's own list
  // below is sorted by position.
  EXPECT_EQ(role_ids("usr_1"), (Ids{"role_member", "role_owner"}));
  Ids names;
  for (const auto& r : service().roles_of_account("usr_1")) names.push_back(r.id);
  EXPECT_EQ(names, (Ids{"role_owner", "role_member"})) << "by position, highest first";

  ASSERT_TRUE(service().set_member_roles("usr_1", Ids{}).has_value());
  EXPECT_EQ(role_ids("usr_1"), Ids{"role_member"});
}

TEST_F(ServiceTest, AFailedRoleReplacementIsReportedAndKeepsTheOldSet) {
  add_account("usr_1", "olga");
  ASSERT_TRUE(service().set_member_roles("usr_1", Ids{"role_owner"}).has_value());
  // Replacing the set with an empty one still inserts a row, because Member is always put in, so
  // the trigger fires. The old roles survive only if removal and insertion are undone together.
  exec(path(), "CREATE TRIGGER refuse BEFORE INSERT ON member_roles BEGIN SELECT RAISE(ABORT,'busy'); END;");
  EXPECT_EQ(service().set_member_roles("usr_1", Ids{}), std::unexpected(AuthErrorCode::internal));
  EXPECT_EQ(role_ids("usr_1"), (Ids{"role_member", "role_owner"})) << "the Owner role was not silently kept or lost";
}

TEST_F(ServiceTest, RolesOfEqualPositionComeInIdOrder) {
  add_account("usr_1", "olga");
  // role_b is inserted before role_a, so insertion order would give the wrong answer. role_deleted
  // has a membership but no role row, and it is left out of the result.
  exec(path(),
       "INSERT INTO roles(id,name,position) VALUES('role_b','B',7),('role_a','A',7);"
       "INSERT INTO member_roles VALUES('usr_1','role_b'),('usr_1','role_a'),('usr_1','role_deleted');");
  Ids names;
  for (const auto& r : service().roles_of_account("usr_1")) names.push_back(r.id);
  EXPECT_EQ(names, (Ids{"role_a", "role_b", "role_member"}));
}

TEST_F(ServiceTest, AccountsWithPermission) {
  add_account("usr_owner", "olga");
  add_account("usr_member", "pavel");
  ASSERT_TRUE(service().set_member_roles("usr_owner", Ids{"role_owner"}).has_value());
  // A repeated id appears once in the resulting set, and an unknown account is simply absent from
  // it. The owner qualifies through administrator, since its role does not list manageOperations.
  const Ids asked = {"usr_owner", "usr_member", "usr_nobody", "usr_owner"};
  const auto allowed = service().accounts_with_permission(asked, Permission::manageOperations);
  EXPECT_EQ(allowed, (std::unordered_set<std::string>{"usr_owner"}));
  EXPECT_TRUE(service().accounts_with_permission(Ids{}, Permission::manageOperations).empty());
}

TEST_F(ServiceTest, AccountsAreListedAndCounted) {
  // Added b first and with equal creation times, so finding usr_a at the front shows that the
  // listing does not follow insertion order.
  add_account("usr_b", "b");
  add_account("usr_a", "a");
  EXPECT_EQ(service().account_count(), 2);
  const auto accounts = service().list_accounts();
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(accounts[0].id, "usr_a");
  auto missing = service().account_by_id("usr_x");
  ASSERT_TRUE(missing.has_value());
  // An account that does not exist is a successful read with nothing in it, not an error.
  EXPECT_EQ(*missing, std::nullopt);
  fs::remove(path());
  // account_count answers 0 when the store cannot be read, so a 0 does not prove that there are no
  // accounts. account_by_id reports the failure instead.
  EXPECT_EQ(service().account_count(), 0);
  EXPECT_EQ(service().account_by_id("usr_a"), std::unexpected(AuthErrorCode::internal));
}

}  // namespace
