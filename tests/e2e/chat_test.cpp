// Chat between two real WebSocket clients, one allowed to manage channels.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/server.hpp"
#include "support/ws_client.hpp"

using json = nlohmann::json;

namespace {

class Member {
 public:
  Member(support::TestServer& server, const support::TestServer::Account& account)
      : ws_("127.0.0.1", server.port()), user_id(account.user_id) {
    ws_.send_text(json({{"v", 1},
                        {"kind", "hello"},
                        {"payload",
                         {{"protocolVersions", {1}},
                          {"clientCaps", json::array()},
                          {"auth", account.token},
                          {"client", {{"name", "t"}, {"version", "1"}, {"platform", "p"}}}}}})
                      .dump());
    welcomed = next()["kind"] == "welcome";
  }

  json next() {
    auto text = ws_.read_text();
    return text ? json::parse(*text) : json();
  }

  // The next event frame of that type.
  json frame(const std::string& type) {
    for (json e = next(); !e.is_null(); e = next())
      if (e["kind"] == "event" && e["payload"]["type"] == type) return e;
    return {};
  }

  json call(const std::string& method, json params) {
    const std::string id = "r" + std::to_string(++counter_);
    ws_.send_text(json({{"v", 1}, {"kind", "req"}, {"id", id}, {"payload", {{"method", method}, {"params", params}}}}).dump());
    for (json e = next(); !e.is_null(); e = next())
      if (e["kind"] == "res" && e["id"] == id) return e["payload"];
    return {};
  }

  bool welcomed = false;

 private:
  support::WsClient ws_;
  int counter_ = 0;

 public:
  std::string user_id;
};

TEST(Chat, ChannelsAndMessagesReachTheOtherMember) {
  support::TestServer server({}, /*with_admin=*/true);
  const auto alice_account = server.register_member("alice");
  const auto bob_account = server.register_member("bob");
  const auto granted = server.admin("PUT", "/admin/members/" + alice_account.user_id + "/roles",
                                    R"({"roleIds":["role_owner","role_member"]})");
  ASSERT_EQ(granted.status, 200) << granted.body;

  Member alice(server, alice_account);
  Member bob(server, bob_account);
  ASSERT_TRUE(alice.welcomed);
  ASSERT_TRUE(bob.welcomed);

  const json refused = bob.call("channel.create", {{"name", "ops"}});
  ASSERT_TRUE(refused.contains("error")) << refused.dump();
  EXPECT_EQ(refused["error"]["code"], 403);

  const json created = alice.call("channel.create", {{"name", "ops"}});
  ASSERT_TRUE(created.contains("result")) << created.dump();
  const std::string channel = created["result"]["id"];
  const json announced = bob.frame("channel");
  EXPECT_EQ(announced["payload"]["channel"]["id"], channel);

  const json sent = bob.call("message.send", {{"channelId", channel}, {"body", "hello there"}});
  ASSERT_TRUE(sent.contains("result")) << sent.dump();
  const json delivered = alice.frame("message");
  EXPECT_EQ(delivered["stream"], channel);
  EXPECT_EQ(delivered["payload"]["message"]["body"], "hello there");

  const json listed = alice.call("message.list", {{"channelId", channel}});
  ASSERT_TRUE(listed.contains("result")) << listed.dump();
  EXPECT_NE(listed.dump().find("hello there"), std::string::npos);

  // Only the author may edit.
  const std::string message = sent["result"]["id"];
  EXPECT_TRUE(alice.call("message.edit", {{"messageId", message}, {"body", "changed"}}).contains("error"));
}

}  // namespace
