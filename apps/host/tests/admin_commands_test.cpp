// The admin-plane commands against the real server, and the shape of the
// requests they send.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <regex>

#include "bridge_host.hpp"
#include "support/test_ca.hpp"
#include "recording_peer.hpp"
#include "support/http_client.hpp"
#include "support/tls_http_server.hpp"

namespace host {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::BridgeHost;
using testing::RecordingPeer;

// Signs up through the server's public route, not through a host command, and returns the new
// account's id. On failure it notes the status and body and returns an empty string, which the
// caller must check before using it.
std::string register_member(std::uint16_t port, const std::string& name) {
  const auto r = support::http(
      "127.0.0.1", port,
      {"POST", "/auth/register",
       R"({"credentials":{"username":")" + name + R"(","password":"correct horse battery"},)"
       R"("device":{"name":"d","platform":"p"}})",
       {{"Content-Type", "application/json"}}, {}});
  std::smatch m;
  EXPECT_TRUE(std::regex_search(r.body, m, std::regex(R"re("userId":"([^"]+)")re"))) << r.status << " " << r.body;
  // A failed search leaves no groups, so the size is checked before group 1 is read.
  return m.size() > 1 ? m[1].str() : std::string();
}

// One server's life from unsaved config to stop. The steps build on each other: ids made early are
// used later, so moving a step may break those after it.
TEST(AdminCommands, EveryCommandAgainstTheRealServer) {
  BridgeHost host;
  host.start();
  for (const char* name : {"admin_overview", "admin_members", "admin_roles"})
    EXPECT_EQ(host.err(name), "Save the server config first.") << name;
  // Saving alone changes the error: the commands now know where to call, but nothing listens until
  // start_server.
  auto c = host.config();
  host.save(c);
  EXPECT_THAT(host.err("admin_members"), StartsWith("admin channel unreachable (is the server running?): "));
  ASSERT_TRUE(host.ok("start_server").is_array());
  const auto member = register_member(c.port, "sam");
  // Stops the test here, as an empty id would make every member command below fail for the wrong
  // reason.
  ASSERT_FALSE(member.empty());

  EXPECT_TRUE(host.ok("admin_overview").contains("failedJoins"));
  const auto members = host.ok("admin_members")["members"];
  // The registered member is the only one listed, which lets the later checks read index 0.
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0]["id"], member);
  EXPECT_EQ(members[0]["username"], "sam");

  const auto role = host.ok("admin_create_role", {{"role", {{"name", "Pilots"}, {"permissions", json::array()}}}});
  ASSERT_TRUE(role.contains("id")) << role.dump();
  const auto role_id = role["id"].get<std::string>();
  // Only the name is sent, and the answer must show the changed role.
  EXPECT_EQ(host.ok("admin_update_role", {{"id", role_id}, {"role", {{"name", "Wing"}}}})["name"], "Wing");
  host.ok("admin_set_member_roles", {{"accountId", member}, {"roleIds", {role_id}}});
  host.ok("admin_set_disabled", {{"accountId", member}, {"disabled", true}});
  // Read back from a new listing, so this shows that the server kept the change and did not merely
  // accept it.
  EXPECT_EQ(host.ok("admin_members")["members"][0]["disabled"], true);
  // The roles were set before the account was disabled; finding the role here shows that disabling
  // does not take it away.
  EXPECT_THAT(host.ok("admin_members")["members"][0]["roleIds"].get<std::vector<std::string>>(),
              ::testing::Contains(role_id));
  // Enabled again before the kick, so the kick is tried on an ordinary account.
  host.ok("admin_set_disabled", {{"accountId", member}, {"disabled", false}});
  EXPECT_TRUE(host.ok("admin_kick", {{"accountId", member}}).contains("connections"));
  EXPECT_TRUE(host.ok("admin_roles").is_object() || host.ok("admin_roles").is_array());
  EXPECT_FALSE(host.ok("admin_capabilities").empty());
  // A default json() is null: deleting commands answer with null, not with the thing removed.
  EXPECT_EQ(host.ok("admin_delete_role", {{"id", role_id}}), json());
  // The server's own refusal text must come through without a prefix, unlike the unreachable error
  // above.
  EXPECT_EQ(host.err("admin_delete_role", {{"id", "role_owner"}}), "built-in roles cannot be deleted");
  // An id holding "/" is one path segment: it reaches the member route.
  EXPECT_EQ(host.err("admin_set_disabled", {{"accountId", "a/b"}, {"disabled", true}}), "unknown account");

  const auto invite = host.ok("admin_create_invite", {{"label", "crew"}, {"maxUses", 2}});
  // Asserted, because the code is needed to revoke the invite below.
  ASSERT_TRUE(invite.contains("code")) << invite.dump();
  EXPECT_FALSE(host.ok("admin_invites").empty());
  EXPECT_EQ(host.ok("admin_revoke_invite", {{"code", invite["code"]}}), json());

  auto identity = host.ok("admin_identity");
  ASSERT_TRUE(identity.is_object());
  // The identity is sent back as read with one key more, which must not make the server refuse it.
  identity["extraKeyTheServerIgnores"] = 1;
  EXPECT_TRUE(host.ok("admin_set_identity", {{"identity", identity}}).is_object());

  const auto category = host.ok("admin_create_category", {{"category", {{"name", "Ops"}}}});
  ASSERT_TRUE(category.contains("id")) << category.dump();
  host.ok("admin_update_category", {{"id", category["id"]}, {"category", {{"name", "Ops 2"}}}});
  const auto channel = host.ok("admin_create_channel", {{"channel", {{"name", "briefing"}, {"kind", "text"}}}});
  ASSERT_TRUE(channel.contains("id")) << channel.dump();
  host.ok("admin_update_channel", {{"id", channel["id"]}, {"channel", {{"topic", "today"}}}});
  EXPECT_FALSE(host.ok("admin_channels").empty());
  // The channel goes before the category, the reverse of the order they were made in.
  EXPECT_EQ(host.ok("admin_delete_channel", {{"id", channel["id"]}}), json());
  EXPECT_EQ(host.ok("admin_delete_category", {{"id", category["id"]}}), json());
  const auto tmpl = host.ok("admin_template");
  // The template just read is applied to the same server, so what one command gives the other must
  // accept.
  host.ok("admin_apply_template", {{"template", tmpl}});
  const auto audit = host.ok("admin_audit", {{"limit", 200}});
  EXPECT_FALSE(audit.empty());
  // What the server passes through comes out with its keys sorted.
  const auto raw = host.raw("admin_identity");
  // Compared as raw text, since comparing parsed values would hide the key order. The expected
  // side is parsed and written out again, which sorts its keys.
  EXPECT_EQ(raw, "{\"ok\":true,\"value\":" + wire::to_text(host.ok("admin_identity")) + "}");

  EXPECT_EQ(host.ok("stop_server"), json::parse(R"({"state":"stopped"})"));
  // The config is still saved, so after the stop the error is the unreachable one again and not
  // the one about saving.
  EXPECT_THAT(host.err("admin_overview"), StartsWith("admin channel unreachable (is the server running?): "));
}

TEST(AdminCommands, PortsAndRequestShapes) {
  BridgeHost host;
  host.start();
  auto c = host.config();
  // No admin port of its own, and a server port of 65535, the highest there is: the command must
  // report that there is no admin channel.
  c.admin_port.reset();
  c.port = 65535;
  host.save(c);
  EXPECT_EQ(host.err("admin_overview"), "No admin channel configured.");
  // Port 0 must count as not configured, with the same message as a missing one.
  c.admin_port = 0;
  host.save(c);
  EXPECT_EQ(host.err("admin_members"), "No admin channel configured.");

  // The peer gives this one answer to each request. Its keys are out of order at both levels, z
  // before a and y before b, so the sorted values expected below can only come from the host.
  RecordingPeer peer(support::http_reply(200, R"({"z":1,"a":{"y":2,"b":3}})"));
  c.admin_port = peer.port();
  host.save(c);
  struct Case {
    std::string cmd;
    json args;
    std::string request_line;
    // What follows the blank line of the request; empty for commands that send no body.
    std::string body;
    std::string value;
  };
  // Covers what a request can get wrong. An argument left out and one given as null are both sent
  // as null; 4294967295, the largest 32-bit unsigned number, passes unchanged; "a/b c" becomes the
  // one segment "a%2Fb%20c"; role ids keep their order while object keys are sorted; deletes
  // answer null although the peer sent a body.
  const std::vector<Case> cases{
      {"admin_create_invite", {{"label", ""}}, "POST /admin/invites", R"({"expiresMs":null,"label":"","maxUses":null})",
       R"({"a":{"b":3,"y":2},"z":1})"},
      {"admin_create_invite", {{"label", "x"}, {"expiresMs", nullptr}, {"maxUses", 4294967295u}}, "POST /admin/invites",
       R"({"expiresMs":null,"label":"x","maxUses":4294967295})", R"({"a":{"b":3,"y":2},"z":1})"},
      {"admin_audit", {{"limit", 200}}, "GET /admin/audit?limit=200", "", R"({"a":{"b":3,"y":2},"z":1})"},
      {"admin_kick", {{"accountId", "a/b c"}}, "POST /admin/members/a%2Fb%20c/kick", "", R"({"a":{"b":3,"y":2},"z":1})"},
      {"admin_set_member_roles", {{"accountId", "u1"}, {"roleIds", {"r2", "r1"}}}, "PUT /admin/members/u1/roles",
       R"({"roleIds":["r2","r1"]})", R"({"a":{"b":3,"y":2},"z":1})"},
      {"admin_update_channel", {{"id", "c1"}, {"channel", {{"b", 1}, {"a", json::array()}}}}, "PUT /admin/channels/c1",
       R"({"a":[],"b":1})", R"({"a":{"b":3,"y":2},"z":1})"},
      {"admin_revoke_invite", {{"code", "abc"}}, "DELETE /admin/invites/abc", "", "null"},
      {"admin_delete_category", {{"id", "k"}}, "DELETE /admin/categories/k", "", "null"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& k = cases[i];
    SCOPED_TRACE(k.cmd);
    EXPECT_EQ(host.raw(k.cmd, k.args), R"({"ok":true,"value":)" + k.value + "}");
    const auto requests = peer.requests();
    // The peer keeps all requests, so after case i there must be i + 1: each command calls once,
    // with no retry or probe. It is asserted because `back()` needs an entry.
    ASSERT_EQ(requests.size(), i + 1);
    const auto& sent = requests.back();
    EXPECT_THAT(sent, StartsWith(k.request_line + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(peer.port())));
    // The 4 skips the "\r\n\r\n" that ends the headers.
    EXPECT_EQ(sent.substr(sent.find("\r\n\r\n") + 4), k.body);
  }
  // Out of range arguments stop before any call.
  EXPECT_THAT(host.err("admin_create_invite", {{"label", "x"}, {"maxUses", 4294967296u}}),
              StartsWith("invalid args `maxUses` for command `admin_create_invite`: "));
  // A negative limit is refused as a bad argument, named in the error together with the command.
  EXPECT_THAT(host.err("admin_audit", {{"limit", -1}}), StartsWith("invalid args `limit` for command `admin_audit`: "));
  // The count is still that of the cases, which proves that neither refused command reached the
  // peer.
  EXPECT_EQ(peer.requests().size(), cases.size());
}

}  // namespace
}  // namespace host
