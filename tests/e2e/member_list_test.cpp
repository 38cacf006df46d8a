// The member list ("server.members" and the admin plane's GET /admin/members)
// held in the middle of its read by the server's test seam: meanwhile a
// member signs in, changes their sessions and a new member registers, and
// each of those writes succeeds; once let go, the list is the one of the
// moment its read began.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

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
  bool paused() { return e2e::ReadSeam::paused(server_.process(), "auth.members"); }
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
  ASSERT_TRUE(paused()) << server_.process().err();

  // A sign-in (a new session and its device), a session change, a registration.
  const auto signed_in = server_.post("/auth/login", login_body("writer", "writers password"),
                                      support::fresh_loopback_address());
  EXPECT_EQ(signed_in.status, 200) << signed_in.body;
  const json revoked = writer.ok("auth.sessions.revokeOthers", json::object());
  EXPECT_EQ(revoked.is_object() ? revoked.value("sessionsRevoked", -1) : -1, 1) << revoked.dump();
  const auto newcomer = server_.register_member("newcomer");
  EXPECT_FALSE(newcomer.user_id.empty());

  seam_.release();
  if (GetParam() == Read::rpc) {
    const json answer = reader.reply(id);
    EXPECT_EQ(answer.value("result", json()), before_rpc) << answer.dump();
  } else {
    const auto reply = admin_read.get();
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body, nullptr, false).value("members", json()), before_admin) << reply.body;
  }
  EXPECT_EQ(reader.ok("server.members", json::object()).size(), 3u);
  EXPECT_EQ(admin_members().size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Reads, MemberListHeld, ::testing::Values(Read::rpc, Read::admin),
                         [](const auto& info) { return info.param == Read::rpc ? "ServerMembers" : "AdminMembers"; });

}  // namespace member_list_e2e
