/*
 * Tests the admin client and the HTTP probes at the level of bytes, then against a real server.
 * ScriptedPeer plays a server that sends one canned reply and records the request; as it accepts a
 * single connection, each case builds its own. The tables pair replies with the expected result or
 * error text, and client calls with the exact request. The tests against support::TestServer then
 * check that client and server agree on the formats.
 */
#include "host_core/admin_client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/core.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "host_core/probes.hpp"
#include "support/process.hpp"
#include "support/server.hpp"
#include "wire/writer.hpp"

namespace host_core {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A loopback peer that takes one request and answers with fixed bytes; with
// `trickle` it then keeps sending one byte at a time and never closes.
class ScriptedPeer {
 public:
  // The listener is open before the thread starts, so port() is valid as soon as the constructor
  // returns and a client may connect before accept is reached.
  explicit ScriptedPeer(std::string reply, bool trickle = false, bool flood = false) {
    unsigned short port = 0;
    fd_ = support::loopback_listener(port);
    port_ = port;
    // Started in the constructor body, not the initialiser list, because the thread uses stop_ and
    // request_, which are declared after thread_ and must exist first.
    thread_ = std::thread([this, reply = std::move(reply), trickle, flood] {
      const int c = ::accept(fd_, nullptr, nullptr);
      // Also the way out when nobody connects: shutting down the listener makes the waiting accept
      // fail.
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // Headers, then as many body bytes as Content-Length says.
      for (;;) {
        // Searched again after every receive, since the headers may arrive in several pieces.
        const auto end = req.find("\r\n\r\n");
        if (end != std::string::npos) {
          const auto cl = req.find("Content-Length: ");
          // 16 is the length of "Content-Length: ". If the blank line starts at offset 100 and the
          // length is 20, reading goes on until 124 bytes are in; without the header, the blank
          // line ends the request.
          const std::size_t want = cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16));
          if (req.size() >= end + 4 + want) break;
        }
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        // If the client closes early or the receive fails, what has arrived so far is still
        // recorded.
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      request_ = req;
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      if (trickle)
        while (!stop_ && ::send(c, "a", 1, MSG_NOSIGNAL) == 1) std::this_thread::sleep_for(20ms);
      if (flood) {
        const std::string chunk(65536, 'x');
        // Ends when the client closes the connection or stop_ is set; the sending is all in the
        // condition.
        while (!stop_ && ::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
        }
      }
      ::close(c);
    });
  }
  // The order matters: the flag ends the sending loops, the shutdown wakes a blocked accept, and
  // the descriptor is closed only after the join, when the thread no longer uses it.
  ~ScriptedPeer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Call it after the client call has returned, as it stops the peer first. The join makes reading
  // request_ free of a race with the thread that wrote it. The thread is then no longer joinable,
  // so the destructor skips its own join.
  std::string request() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::string request_;
  // Atomic because the test thread sets it while the peer thread polls it.
  std::atomic<bool> stop_{false};
};

// Sends no Content-Length, so the end of the body is marked by the peer closing the connection.
std::string http(std::string_view status_line, std::string_view body) {
  return fmt::format("{}\r\nContent-Type: application/json\r\n\r\n{}", status_line, body);
}

// Pins how a status and body become a result. An "error" member is ordinary data in a 200 reply
// but the error text in a 404, and only if it is a string; otherwise the status code is reported.
TEST(AdminClient, ReplyTable) {
  struct Case {
    std::string reply;
    std::expected<json, std::string> want;
  };
  // The odd rows fix the edges: text around an object is ignored, an array of two objects gives
  // null because the span from its first to its last brace is not one JSON value, "+201" counts as
  // success, and "-200" or an empty reply is reported as HTTP 0.
  const std::vector<Case> cases{
      {http("HTTP/1.1 200 OK", R"({"error":"kept","a":1})"), json{{"a", 1}, {"error", "kept"}}},
      {http("HTTP/1.1 404 Not Found", R"({"error":"unknown role"})"), std::unexpected("unknown role")},
      {http("HTTP/1.1 404 Not Found", R"({"error":5})"), std::unexpected("admin call failed (HTTP 404)")},
      {"HTTP/1.1 204 No Content\r\n\r\n", json(nullptr)},
      {"HTTP/1.1 500 Internal Server Error\r\n\r\n", std::unexpected("admin call failed (HTTP 500)")},
      {http("HTTP/1.1 200 OK", R"(before {"a":[1,2]} after)"), json{{"a", {1, 2}}}},
      {http("HTTP/1.1 200 OK", R"([{"a":1},{"b":2}])"), json(nullptr)},
      {http("HTTP/1.1 200 OK", R"(} backwards {)"), json(nullptr)},
      {http("HTTP/1.1 +201 Created", R"({})"), json::object()},
      {http("HTTP/1.1 -200 OK", R"({})"), std::unexpected("admin call failed (HTTP 0)")},
      {"", std::unexpected("admin call failed (HTTP 0)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    ScriptedPeer peer(c.reply);
    const auto got = admin_client::overview(peer.port());
    // Both sides must agree on success or failure before either is dereferenced below. A mismatch
    // ends the whole test, so later cases do not run.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? wire::to_text(*got) : got.error());
    if (got)
      EXPECT_EQ(*got, *c.want);
    else
      EXPECT_EQ(got.error(), c.want.error());
  }
}

TEST(AdminClient, RequestBytes) {
  struct Case {
    // Takes the port as an argument because the table is built before the peer of each case
    // exists.
    std::function<void(std::uint16_t)> call;
    std::string method_path;
    std::string body;
  };
  // Absent options are sent as null rather than left out, and object keys come out sorted, while
  // roleIds keep the caller's order. Ids are percent-encoded, so "a/b?c" stays one path segment
  // and a line break cannot begin a new header; the characters ~ . _ - pass unchanged.
  const std::vector<Case> cases{
      {[](std::uint16_t p) { (void)admin_client::overview(p); }, "GET /admin/overview", ""},
      {[](std::uint16_t p) { (void)admin_client::create_invite(p, std::nullopt, "for Sam", std::nullopt); },
       "POST /admin/invites", R"({"expiresMs":null,"label":"for Sam","maxUses":null})"},
      {[](std::uint16_t p) { (void)admin_client::create_invite(p, -5, "", 3); }, "POST /admin/invites",
       R"({"expiresMs":-5,"label":"","maxUses":3})"},
      {[](std::uint16_t p) { (void)admin_client::set_registration(p, RegistrationInvite{"abc"}); },
       "PUT /admin/registration", R"({"code":"abc","mode":"invite"})"},
      {[](std::uint16_t p) { (void)admin_client::set_registration(p, RegistrationClosed{}); },
       "PUT /admin/registration", R"({"mode":"closed"})"},
      {[](std::uint16_t p) { (void)admin_client::delete_role(p, "a/b?c"); }, "DELETE /admin/roles/a%2Fb%3Fc", ""},
      {[](std::uint16_t p) { (void)admin_client::set_member_roles(p, "u 1", {"r2", "r1"}); },
       "PUT /admin/members/u%201/roles", R"({"roleIds":["r2","r1"]})"},
      {[](std::uint16_t p) { (void)admin_client::set_member_disabled(p, "x~y.z_-", true); },
       "POST /admin/members/x~y.z_-/disabled", R"({"disabled":true})"},
      {[](std::uint16_t p) { (void)admin_client::audit(p, 200); }, "GET /admin/audit?limit=200", ""},
      {[](std::uint16_t p) { (void)admin_client::revoke_invite(p, "\r\nX: y"); }, "DELETE /admin/invites/%0D%0AX%3A%20y",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method_path);
    ScriptedPeer peer("HTTP/1.1 200 OK\r\n\r\n{}");
    c.call(peer.port());
    // Compares the whole request, so header order counts too, and a call without a body must still
    // send "Content-Length: 0".
    EXPECT_EQ(peer.request(), fmt::format("{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
                                          "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                                          c.method_path, peer.port(), c.body.size(), c.body));
  }
}

TEST(AdminClient, UnreachableAndMisbehavingPeers) {
  const auto nobody = admin_client::overview(support::free_port());
  ASSERT_FALSE(nobody);
  // Only the prefix is compared, because the rest is the detail of the failed connection.
  EXPECT_TRUE(nobody.error().starts_with("admin channel unreachable (is the server running?): ")) << nobody.error();

  // A peer that never stops trickling is cut off at the time-out and judged
  // on what arrived; an endless flood stops at the size limit.
  {
    // The body grows as "{aaa" and never gets a closing brace, so the call succeeds on its status
    // of 200 but yields null.
    ScriptedPeer peer("HTTP/1.1 200 OK\r\n\r\n{", true);
    const auto got = admin_client::request(peer.port(), "GET", "/admin/overview", nullptr, 1s);
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(got->is_null());
  }
  {
    ScriptedPeer peer("HTTP/1.1 503 Busy\r\n\r\n", false, true);
    // The 30 s time-out is kept long so that the size limit, not the clock, is what should end the
    // flood.
    const auto got = admin_client::request(peer.port(), "GET", "/admin/overview", nullptr, 30s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "admin call failed (HTTP 503)");
  }
}

TEST(Probes, HealthAndStatusReplies) {
  struct Case {
    std::string reply;
    std::optional<std::string> health_error;  // none: healthy
  };
  // Health needs both a 200 and a status of "ok", as the third and fourth rows show. The unhealthy
  // body is printed from parsed JSON, so "n" comes before "status" although it was sent after it.
  // In "} {" the only closing brace precedes the opening one, hence the separate message.
  const std::vector<Case> cases{
      {http("HTTP/1.1 200 OK", R"({"status":"ok","service":"x"})"), std::nullopt},
      {http("HTTP/1.1 200 OK", R"(text {"status":"ok"} more)"), std::nullopt},
      {http("HTTP/1.1 200 OK", R"({"status":"starting","n":1})"),
       R"(unhealthy answer (HTTP 200): {"n":1,"status":"starting"})"},
      {http("HTTP/1.1 503 Unavailable", R"({"status":"ok"})"), R"(unhealthy answer (HTTP 503): {"status":"ok"})"},
      {http("HTTP/1.1 200 OK", "plain"), "no JSON in body"},
      {http("HTTP/1.1 200 OK", "} {"), "no JSON end in body"},
      {http("HTTP/1.1 200 OK", "{nope}"), "bad JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    ScriptedPeer peer(c.reply);
    const auto got = check_health(peer.port(), std::nullopt, 2s);
    if (!c.health_error) {
      EXPECT_TRUE(got) << got.error();
    } else {
      ASSERT_FALSE(got);
      // A prefix match, needed for "bad JSON: ", which is followed by further detail.
      EXPECT_TRUE(got.error().starts_with(*c.health_error)) << got.error();
    }
    // Unlike admin calls, a probe sends neither Content-Type nor Content-Length, so the peer stops
    // reading at the blank line.
    EXPECT_EQ(peer.request(), fmt::format("GET /health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n",
                                          peer.port()));
  }
  {
    ScriptedPeer peer(http("HTTP/1.1 404 Not Found", "{}"));
    const auto got = fetch_status(peer.port(), std::nullopt, 2s);
    ASSERT_FALSE(got);
    // The status decides before the body does: the reply holds valid JSON, yet only the code is
    // reported.
    EXPECT_EQ(got.error(), "HTTP 404");
  }
  {
    ScriptedPeer peer(http("HTTP/1.1 200 OK", R"({"version":"9"})"));
    EXPECT_EQ(fetch_status(peer.port(), std::nullopt, 2s).value(), (json{{"version", "9"}}));
  }
  const auto refused = check_health(support::free_port(), std::nullopt, 1s);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("connect: ")) << refused.error();
  const auto bad = get_plain("nonsense", "/", 1s);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("bad address nonsense: ")) << bad.error();
}

TEST(Probes, TheRealServer) {
  support::TestServer server;
  EXPECT_TRUE(check_health(server.port(), std::nullopt, 2s));
  const auto status = fetch_status(server.port(), std::nullopt, 2s);
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->contains("version"));
}

// One server lives through the whole sequence, so the order matters: ids returned by create calls
// feed the updates and deletes after them, and those steps leave entries for the audit check at
// the end.
TEST(AdminClient, EveryOperationAgainstTheRealAdminPlane) {
  support::TestServer server({}, true);
  const auto port = server.admin_port();
  // Records a failure without ending the test and returns null JSON in its place; the checks for
  // "id" and "code" then stop the test before a missing key is read.
  auto ok = [](const admin_client::Result& r) {
    EXPECT_TRUE(r) << r.error();
    return r ? *r : json();
  };
  EXPECT_TRUE(ok(admin_client::overview(port)).is_object());
  const auto member = server.register_member("sam");
  EXPECT_FALSE(ok(admin_client::members(port)).empty());

  const auto role = ok(admin_client::create_role(port, json{{"name", "Pilots"}, {"permissions", json::array()}}));
  // Needed before the lookup below: on a const JSON object, operator[] with a missing key is
  // undefined behaviour.
  ASSERT_TRUE(role.contains("id")) << wire::to_text(role);
  const std::string role_id = role["id"];
  EXPECT_EQ(ok(admin_client::update_role(port, role_id, json{{"name", "Wing"}}))["name"], "Wing");
  ok(admin_client::set_member_roles(port, member.user_id, {role_id}));
  ok(admin_client::set_member_disabled(port, member.user_id, true));
  // Enabled again before the kick, so that call acts on a member in the normal state.
  ok(admin_client::set_member_disabled(port, member.user_id, false));
  ok(admin_client::kick_member(port, member.user_id));
  ok(admin_client::roles(port));
  ok(admin_client::capabilities(port));
  EXPECT_TRUE(admin_client::delete_role(port, role_id));
  const auto builtin = admin_client::delete_role(port, "role_owner");
  ASSERT_FALSE(builtin);
  EXPECT_EQ(builtin.error(), "built-in roles cannot be deleted");
  // The slash and question mark must survive encoding: the answer "unknown role" shows that the id
  // reached the role lookup instead of being split into another path.
  const auto unknown = admin_client::delete_role(port, "no/such?role");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "unknown role");

  const auto invite = ok(admin_client::create_invite(port, std::nullopt, "crew", 2));
  ok(admin_client::invites(port));
  ASSERT_TRUE(invite.contains("code")) << wire::to_text(invite);
  EXPECT_TRUE(admin_client::revoke_invite(port, invite["code"].get<std::string>()));
  EXPECT_TRUE(admin_client::set_registration(port, RegistrationInvite{"abc123"}));
  EXPECT_TRUE(admin_client::set_registration(port, RegistrationOpen{}));

  // Read, changed in one field and written back whole, so the other fields are sent as the server
  // gave them.
  auto identity = ok(admin_client::identity(port));
  ASSERT_TRUE(identity.is_object());
  identity["serverName"] = "Renamed";
  ok(admin_client::set_identity(port, identity));

  const auto category = ok(admin_client::create_category(port, json{{"name", "Ops"}}));
  ASSERT_TRUE(category.contains("id")) << wire::to_text(category);
  const std::string category_id = category["id"];
  ok(admin_client::update_category(port, category_id, json{{"name", "Ops 2"}}));
  const auto channel = ok(admin_client::create_channel(port, json{{"name", "briefing"}, {"kind", "text"}}));
  ASSERT_TRUE(channel.contains("id")) << wire::to_text(channel);
  const std::string channel_id = channel["id"];
  ok(admin_client::update_channel(port, channel_id, json{{"topic", "today"}}));
  ok(admin_client::channels(port));
  EXPECT_TRUE(admin_client::delete_channel(port, channel_id));
  EXPECT_TRUE(admin_client::delete_category(port, category_id));
  // Applying the server's own exported template provides input in a form the server itself
  // produced.
  const auto tmpl = ok(admin_client::server_template(port));
  ok(admin_client::apply_template(port, tmpl));

  const auto backup = ok(admin_client::backup(port));
  // Only the fixed start of the id is checked, not what follows it.
  EXPECT_TRUE(backup["id"].get<std::string>().starts_with("host-backup-"));
  const auto audit = ok(admin_client::audit(port, 200));
  EXPECT_FALSE(audit.empty());
}

}  // namespace
}  // namespace host_core
