// The request job: which requests are session methods, the common checks of
// the "auth." family in their order, and the four session methods with their
// effects on the store, the hub and the change signal.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/time.hpp"
#include "rpc/core/error.hpp"
#include "rpc_fixture.hpp"

namespace {

using rpc_test::Conn;
using rpc_test::json;
using rpc_test::kDayMs;
using rpc_test::kNowMs;
using rpc_test::outcome;

class SessionRpc : public rpc_test::RpcFixture {
 protected:
  void SetUp() override {
    RpcFixture::SetUp();
    add_account("usr_a", "alice");
    add_account("usr_b", "bob");
    add_device("dev_1", "usr_a", "Desk", "linux");
    add_device("dev_2", "usr_a", "Phone", "android");
    add_session("ses_a1", "usr_a", kNowMs + kDayMs, 0, "dev_1");
    add_session("ses_a2", "usr_a", kNowMs + 2 * kDayMs, kNowMs - 5'000, "dev_1", true);
    add_session("ses_a3", "usr_a", kNowMs + 3 * kDayMs, kNowMs - 1, "dev_2");
    add_session("ses_old", "usr_a", kNowMs - 1);  // expired: not live
    add_session("ses_b1", "usr_b");
  }
};

TEST_F(SessionRpc, WhichRequestsAreSessionMethods) {
  struct Case {
    json payload;
    std::string expected;
  };
  const std::vector<Case> cases{
      // Four bytes are not the family: the dispatcher answers.
      {{{"method", "auth"}, {"params", nullptr}}, "400 unsupported method: auth"},
      // The prefix alone is a session method that does not exist.
      {{{"method", "auth."}, {"params", nullptr}}, "404 unsupported method"},
      {{{"method", "auth.sessions.LIST"}, {"params", nullptr}}, "404 unsupported method"},
      {{{"method", "Auth.sessions.list"}, {"params", nullptr}}, "400 unsupported method: Auth.sessions.list"},
      // A session method whose request is unreadable.
      {{{"method", "auth.sessions.list"}}, "400 malformed request"},
      // Only an object's "method" member makes a session method; the array
      // form reaches the dispatcher, which has no such method.
      {json::array({"auth.sessions.list", nullptr}), "400 unsupported method: auth.sessions.list"},
      {{{"method", 7}, {"params", nullptr}}, "400 malformed request"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(send("usr_a", "ses_a1", c.payload)), c.expected) << c.payload;
}

TEST_F(SessionRpc, CommonChecksInTheirOrder) {
  // A session that is gone (revoked a moment ago, or expired) while its socket
  // is still open: every "auth." method, known or not, says so.
  for (const char* session : {"ses_gone", "ses_old", "ses_b1"})
    for (const char* method : {"auth.sessions.list", "auth.sessions.revoke", "auth.sessions.revokeOthers",
                               "auth.password.change", "auth.nothing"})
      EXPECT_EQ(outcome(call("usr_a", session, method, {{"id", "ses_a2"}})), "401 session ended")
          << session << " " << method;
  EXPECT_EQ(store_->sessions_of_account("usr_a").size(), 4u);

  // Without the store: a readable request learns that the store is away; an
  // unreadable one is refused first.
  std::filesystem::remove(db_path());
  EXPECT_EQ(outcome(call("usr_a", "ses_a1", "auth.sessions.list")), "503 session store unavailable - try again");
  EXPECT_EQ(outcome(call("usr_a", "ses_a1", "auth.nothing")), "503 session store unavailable - try again");
  EXPECT_EQ(outcome(send("usr_a", "ses_a1", {{"method", "auth.sessions.list"}})), "400 malformed request");
}

TEST_F(SessionRpc, ListMarksOnlyTheRequesterAndShowsNeverSeenAsEmpty) {
  auto r = call("usr_a", "ses_a2", "auth.sessions.list", nullptr);
  ASSERT_TRUE(r) << outcome(r);
  ASSERT_TRUE(r->is_array());
  ASSERT_EQ(r->size(), 3u);  // neither the expired session nor another account's

  const json expected_first{
      {"id", "ses_a1"},        {"deviceId", "dev_1"},      {"deviceName", "Desk"},
      {"platform", "linux"},   {"createdAt", "2024-01-01T00:00:00Z"},
      {"lastSeenAt", ""},      {"expiresAt", common::ms_to_rfc3339(kNowMs + kDayMs)},
      {"remembered", false},   {"current", false},
  };
  EXPECT_EQ((*r)[0], expected_first);
  // The requester's own session, on the same device as ses_a1.
  EXPECT_EQ((*r)[1]["id"], "ses_a2");
  EXPECT_EQ((*r)[1]["current"], true);
  EXPECT_EQ((*r)[1]["remembered"], true);
  EXPECT_EQ((*r)[1]["lastSeenAt"], common::ms_to_rfc3339(kNowMs - 5'000));
  EXPECT_EQ((*r)[2]["deviceName"], "Phone");
  EXPECT_EQ((*r)[2]["current"], false);
  int current = 0;
  for (const auto& view : *r) current += view["current"].get<bool>() ? 1 : 0;
  EXPECT_EQ(current, 1);
}

TEST_F(SessionRpc, RevokeRefusals) {
  struct Case {
    json params;
    std::string expected;
  };
  const std::vector<Case> cases{
      {{{"id", 5}}, "400 id required"},
      {{{"id", ""}}, "400 id required"},
      {json::object(), "400 id required"},
      {nullptr, "400 id required"},
      {json::array({"ses_a2"}), "400 id required"},
      {{{"id", "ses_nope"}}, "404 no such session"},
      {{{"id", "ses_b1"}}, "404 no such session"},  // another account's session
  };
  const Conn b = connect("usr_b", "ses_b1");
  for (const auto& c : cases)
    EXPECT_EQ(outcome(call("usr_a", "ses_a1", "auth.sessions.revoke", c.params)), c.expected) << c.params;
  EXPECT_TRUE(state_.hub->is_registered(b.id));
  EXPECT_EQ(store_->sessions_of_account("usr_b").size(), 1u);
  EXPECT_FALSE(hub_changed_signalled());
}

TEST_F(SessionRpc, RevokeEndsTheSessionAndItsConnections) {
  const Conn own = connect("usr_a", "ses_a1");
  const Conn two1 = connect("usr_a", "ses_a2");
  const Conn two2 = connect("usr_a", "ses_a2");
  const Conn three = connect("usr_a", "ses_a3");

  auto r = call("usr_a", "ses_a1", "auth.sessions.revoke", {{"id", "ses_a2"}});
  ASSERT_TRUE(r) << outcome(r);
  EXPECT_EQ(*r, (json{{"connectionsClosed", 2}, {"revoked", "ses_a2"}}));
  EXPECT_TRUE(hub_changed_signalled());
  EXPECT_TRUE(state_.hub->is_registered(own.id));
  EXPECT_FALSE(state_.hub->is_registered(two1.id));
  EXPECT_FALSE(state_.hub->is_registered(two2.id));
  EXPECT_TRUE(state_.hub->is_registered(three.id));
  EXPECT_FALSE(store_->try_delete_session("usr_a", "ses_a2").value());  // already gone

  // Revoking the caller's own session answers, then the session has ended.
  r = call("usr_a", "ses_a1", "auth.sessions.revoke", {{"id", "ses_a1"}});
  ASSERT_TRUE(r) << outcome(r);
  EXPECT_EQ(*r, (json{{"connectionsClosed", 1}, {"revoked", "ses_a1"}}));
  EXPECT_FALSE(state_.hub->is_registered(own.id));
  EXPECT_EQ(outcome(call("usr_a", "ses_a1", "auth.sessions.list")), "401 session ended");
}

TEST_F(SessionRpc, RevokeOthersKeepsTheCaller) {
  const Conn own = connect("usr_a", "ses_a1");
  const Conn two = connect("usr_a", "ses_a2");
  const Conn three = connect("usr_a", "ses_a3");
  const Conn other_account = connect("usr_b", "ses_b1");

  auto r = call("usr_a", "ses_a1", "auth.sessions.revokeOthers", nullptr);
  ASSERT_TRUE(r) << outcome(r);
  // The expired row goes too: it was still stored.
  EXPECT_EQ(*r, (json{{"connectionsClosed", 2}, {"sessionsRevoked", 3}}));
  EXPECT_TRUE(hub_changed_signalled());
  EXPECT_TRUE(state_.hub->is_registered(own.id));
  EXPECT_FALSE(state_.hub->is_registered(two.id));
  EXPECT_FALSE(state_.hub->is_registered(three.id));
  EXPECT_TRUE(state_.hub->is_registered(other_account.id));
  ASSERT_EQ(store_->sessions_of_account("usr_a").size(), 1u);
  EXPECT_EQ(store_->sessions_of_account("usr_a")[0].id, "ses_a1");

  // Nothing left to revoke.
  r = call("usr_a", "ses_a1", "auth.sessions.revokeOthers", nullptr);
  ASSERT_TRUE(r) << outcome(r);
  EXPECT_EQ(*r, (json{{"connectionsClosed", 0}, {"sessionsRevoked", 0}}));
}

TEST_F(SessionRpc, PasswordChangeRefusalsChangeNothing) {
  const Conn two = connect("usr_a", "ses_a2");
  struct Case {
    json params;
    std::string expected;
  };
  const std::vector<Case> cases{
      {{{"currentPassword", "wrong-password"}, {"newPassword", "new-password-1"}}, "401 current password is incorrect"},
      // A current password that is not a text counts as the empty text.
      {{{"currentPassword", 12345678}, {"newPassword", "new-password-1"}}, "401 current password is incorrect"},
      {{{"currentPassword", rpc_test::kPassword}, {"newPassword", "short"}},
       "400 new password is too short or unchanged"},
      {{{"currentPassword", rpc_test::kPassword}, {"newPassword", rpc_test::kPassword}},
       "400 new password is too short or unchanged"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(call("usr_a", "ses_a1", "auth.password.change", c.params)), c.expected) << c.params;
  EXPECT_TRUE(state_.hub->is_registered(two.id));
  EXPECT_EQ(store_->sessions_of_account("usr_a").size(), 4u);
  EXPECT_EQ(store_->account_by_id("usr_a")->password_hash, *hash_);
  EXPECT_FALSE(hub_changed_signalled());
}

TEST_F(SessionRpc, PasswordChangeClosesTheOtherConnections) {
  const Conn own = connect("usr_a", "ses_a1");
  const Conn two = connect("usr_a", "ses_a2");
  const Conn three = connect("usr_a", "ses_a3");
  const Conn other_account = connect("usr_b", "ses_b1");

  auto r = call("usr_a", "ses_a1", "auth.password.change",
                {{"currentPassword", rpc_test::kPassword}, {"newPassword", "new-password-1"}});
  ASSERT_TRUE(r) << outcome(r);
  EXPECT_EQ(*r, (json{{"changed", true}, {"connectionsClosed", 2}, {"sessionsRevoked", 3}}));
  EXPECT_TRUE(hub_changed_signalled());
  EXPECT_TRUE(state_.hub->is_registered(own.id));
  EXPECT_FALSE(state_.hub->is_registered(two.id));
  EXPECT_FALSE(state_.hub->is_registered(three.id));
  EXPECT_TRUE(state_.hub->is_registered(other_account.id));
  EXPECT_NE(store_->account_by_id("usr_a")->password_hash, *hash_);
  EXPECT_TRUE(call("usr_a", "ses_a1", "auth.sessions.list").has_value());
}

TEST_F(SessionRpc, PasswordChangeThrottle) {
  const json wrong{{"currentPassword", "wrong-password"}, {"newPassword", "new-password-1"}};
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(outcome(call("usr_a", "ses_a1", "auth.password.change", wrong)), "401 current password is incorrect");
  // Now even the right password is refused within the window.
  EXPECT_EQ(outcome(call("usr_a", "ses_a1", "auth.password.change",
                         {{"currentPassword", rpc_test::kPassword}, {"newPassword", "new-password-1"}})),
            "429 too many attempts \xE2\x80\x94 try again later");
  EXPECT_EQ(store_->account_by_id("usr_a")->password_hash, *hash_);
}

TEST_F(SessionRpc, PasswordChangeOfAVanishedAccount) {
  // The session row outlives its account row (no cascade): the change cannot
  // be made, and the refusal says so without inviting a retry.
  add_session("ses_x", "usr_x");
  EXPECT_EQ(outcome(call("usr_x", "ses_x", "auth.password.change",
                         {{"currentPassword", rpc_test::kPassword}, {"newPassword", "new-password-1"}})),
            "500 could not change password");
}

TEST(RpcReplyPayload, CarriesExactlyOneOfResultAndError) {
  using rpc::RpcError;
  EXPECT_EQ(wire::write_text(rpc::to_reply(std::unexpected(RpcError::make(404, "no such session")))),
            R"({"error":{"code":404,"message":"no such session"}})");
  EXPECT_EQ(wire::write_text(rpc::to_reply(std::unexpected(RpcError::with_kind(409, "changed", "stale")))),
            R"({"error":{"code":409,"message":"changed","kind":"stale"}})");
  // A message naming a file whose name is not UTF-8 goes out as text.
  EXPECT_EQ(wire::write_text(rpc::to_reply(std::unexpected(RpcError::make(500, "/srv/caf\xe9/messaging.db: full")))),
            R"({"error":{"code":500,"message":"/srv/caf)" "\xef\xbf\xbd" R"(/messaging.db: full"}})");
  EXPECT_EQ(wire::write_text(rpc::to_reply(json{{"pong", true}})), R"({"result":{"pong":true}})");
  EXPECT_EQ(wire::write_text(rpc::to_reply(json(nullptr))), R"({"result":null})");
}

}  // namespace
