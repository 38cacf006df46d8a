// The member list ("server.members" and the admin plane's GET /admin/members)
// held in the middle of its read by the server's test seam: meanwhile a
// member signs in, changes their sessions and a new member registers, and
// each of those writes succeeds; once let go, the list is the one of the
// moment its read began, members' roles included.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/http_client.hpp"
#include "read_seam.hpp"
#include "support/member.hpp"
#include "support/process.hpp"
#include "support/server.hpp"
#include "support/temp_dir.hpp"

namespace member_list_e2e {

namespace fs = std::filesystem;
using json = nlohmann::json;

enum class Read { rpc, admin };

std::string login_body(const std::string& user, const std::string& pw) {
  return R"({"credentials":{"username":")" + user + R"(","password":")" + pw +
         R"("},"device":{"name":"Desk","platform":"linux"},"remember":false})";
}

class MemberListHeld : public e2e::HeldReadTest<::testing::TestWithParam<Read>> {
 protected:
  json admin_members() {
    const auto reply = server_.admin("GET", "/admin/members");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json::parse(reply.body, nullptr, false).value("members", json());
  }
  // The list as the read of the test's parameter answers it.
  json members(support::Member& reader) {
    return GetParam() == Read::rpc ? reader.ok("server.members", json::object()) : admin_members();
  }
  // The list of a read held in its middle while `meanwhile` runs.
  json held_members(support::Member& reader, const std::function<void()>& meanwhile) {
    std::string id;
    std::future<support::HttpReply> admin_read;
    // Let go before the admin read is waited for, whatever fails on the way.
    struct Unpause {
      const e2e::ReadSeam& seam;
      ~Unpause() { seam.release(); }
    } unpause{seam_};
    seam_.hold();
    if (GetParam() == Read::rpc) {
      reader.patience = std::chrono::seconds(120);
      id = reader.send("server.members", json::object());
    } else {
      admin_read = std::async(std::launch::async, [&] { return server_.admin("GET", "/admin/members"); });
    }
    if (!e2e::ReadSeam::paused(server_.process(), "auth.members")) {
      ADD_FAILURE() << "the list was not held\n" << server_.process().err();
      return json();
    }
    meanwhile();
    seam_.release();
    if (GetParam() == Read::rpc) {
      const json answer = reader.reply(id);
      EXPECT_TRUE(answer.contains("result")) << answer.dump();
      return answer.value("result", json());
    }
    const auto reply = admin_read.get();
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json::parse(reply.body, nullptr, false).value("members", json());
  }
  std::string make_role(const std::string& name, int position) {
    const auto made = server_.admin("POST", "/admin/roles", json{{"name", name}, {"position", position}}.dump());
    EXPECT_EQ(made.status, 200) << made.body;
    return json::parse(made.body, nullptr, false).value("id", "");
  }
  void move_role(const std::string& id, const std::string& name, int position) {
    const auto moved = server_.admin("PUT", "/admin/roles/" + id, json{{"name", name}, {"position", position}}.dump());
    EXPECT_EQ(moved.status, 200) << moved.body;
  }
  void grant(const std::string& account_id, const std::vector<std::string>& role_ids) {
    const auto granted =
        server_.admin("PUT", "/admin/members/" + account_id + "/roles", json{{"roleIds", role_ids}}.dump());
    EXPECT_EQ(granted.status, 200) << granted.body;
  }
  // A member's role ids in a list, in the list's order.
  static std::vector<std::string> roles_of(const json& list, const std::string& username) {
    for (const json& member : list)
      if (member.value("username", "") == username) return member.value("roleIds", std::vector<std::string>{});
    ADD_FAILURE() << username << " is not in " << list.dump();
    return {};
  }
  static std::ptrdiff_t place(const std::vector<std::string>& ids, const std::string& id) {
    const auto it = std::ranges::find(ids, id);
    return it == ids.end() ? -1 : it - ids.begin();
  }
};

TEST_P(MemberListHeld, WritesMeanwhileSucceedAndTheListIsItsSnapshot) {
  const auto reader_account = server_.register_member("reader");
  const auto writer_account = server_.register_member("writer", "writers password");
  support::Member reader(server_, reader_account);
  support::Member writer(server_, writer_account);
  ASSERT_TRUE(reader.welcomed && writer.welcomed);
  const json before_rpc = reader.ok("server.members", json::object());
  const json before_admin = admin_members();
  ASSERT_EQ(before_rpc.size(), 2u);
  ASSERT_EQ(before_admin.size(), 2u);

  const json held = held_members(reader, [&] {
    // A sign-in (a new session and its device), a session change, a registration.
    const auto signed_in = server_.post("/auth/login", login_body("writer", "writers password"),
                                        support::fresh_loopback_address());
    EXPECT_EQ(signed_in.status, 200) << signed_in.body;
    const json revoked = writer.ok("auth.sessions.revokeOthers", json::object());
    EXPECT_EQ(revoked.is_object() ? revoked.value("sessionsRevoked", -1) : -1, 1) << revoked.dump();
    const auto newcomer = server_.register_member("newcomer");
    EXPECT_FALSE(newcomer.user_id.empty());
  });
  EXPECT_EQ(held, GetParam() == Read::rpc ? before_rpc : before_admin);
  EXPECT_EQ(reader.ok("server.members", json::object()).size(), 3u);
  EXPECT_EQ(admin_members().size(), 3u);
}

// Roles changed while the list is held: a role moved above another, which
// reorders a member's roles, and another member's roles replaced. The held
// list still gives each member the roles of the moment its accounts were
// read; the next list shows both changes.
TEST_P(MemberListHeld, RolesChangedMeanwhileStayOutOfTheHeldList) {
  const auto both_account = server_.register_member("both");
  const auto one_account = server_.register_member("one");
  support::Member reader(server_, both_account);
  ASSERT_TRUE(reader.welcomed);
  const std::string low = make_role("Low", 10);
  const std::string high = make_role("High", 20);
  grant(both_account.user_id, {low, high});
  grant(one_account.user_id, {low});
  const json before = members(reader);
  ASSERT_EQ(before.size(), 2u) << before.dump();
  // What the fixture needs to tell the moments apart.
  const auto both_before = roles_of(before, "both");
  const auto one_before = roles_of(before, "one");
  ASSERT_GE(place(both_before, low), 0) << before.dump();
  ASSERT_LT(place(both_before, high), place(both_before, low)) << before.dump();
  ASSERT_GE(place(one_before, low), 0) << before.dump();
  ASSERT_EQ(place(one_before, high), -1) << before.dump();

  const json held = held_members(reader, [&] {
    move_role(low, "Low", 30);
    grant(one_account.user_id, {high});
  });
  EXPECT_EQ(held, before);
  const json after = members(reader);
  const auto both_after = roles_of(after, "both");
  const auto one_after = roles_of(after, "one");
  EXPECT_GE(place(both_after, high), 0) << after.dump();
  EXPECT_LT(place(both_after, low), place(both_after, high)) << after.dump();
  EXPECT_EQ(place(one_after, low), -1) << after.dump();
  EXPECT_GE(place(one_after, high), 0) << after.dump();
}

INSTANTIATE_TEST_SUITE_P(Reads, MemberListHeld, ::testing::Values(Read::rpc, Read::admin),
                         [](const auto& info) { return info.param == Read::rpc ? "ServerMembers" : "AdminMembers"; });

}  // namespace member_list_e2e
