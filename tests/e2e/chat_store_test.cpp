// The chat database going wrong under the running server: a broken file
// refuses with the fixed text and tells the operator once, a removed file
// comes back whole.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/sqlite.hpp"
#include "support/member.hpp"
#include "support/server.hpp"
#include "sqlite_rows.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace chat_store_test {

using support::Member;

// Counts matches that do not overlap: after a hit the search resumes past its end, so "aa" is
// found once in "aaa". `needle` must not be empty, or the position would never advance.
std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++n;
  return n;
}

// The first column of the first row, read through the store's own wrapper.
std::string first_text(const fs::path& db, const std::string& query) {
  namespace sql = common::sqlite;
  // Failures come back as text in place of the value, so a comparison in a test prints the reason.
  // A step that fails and a query without rows both read as "no row".
  auto c = e2e::open_server_file(db, /*read_only=*/true);
  if (!c) return "open: " + c.error().message;
  auto st = c->prepare(query);
  if (!st) return "prepare: " + st.error().message;
  if (st->step().value_or(sql::Step::done) != sql::Step::row) return "no row";
  return st->column_text(0);
}

// Each test starts with a running server, a signed-in owner and a chat file that already holds one
// channel, so the damage is done to a store in use.
class ChatStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The role is granted before the Member is built, so the session under test starts out as an
    // owner's.
    const auto a = server_.register_member("alice");
    const auto granted = server_.admin("PUT", "/admin/members/" + a.user_id + "/roles",
                                       R"({"roleIds":["role_owner","role_member"]})");
    ASSERT_EQ(granted.status, 200) << granted.body;
    alice_ = std::make_unique<Member>(server_, a);
    ASSERT_TRUE(alice_->welcomed);
    // The first write makes the file.
    first_ = alice_->ok("channel.create", {{"name", "before"}}).value("id", "");
    ASSERT_TRUE(fs::exists(database()));
  }

  fs::path database() const { return server_.dir().path() / "data" / "messaging.db"; }

  // Declared before `alice_`, so it is destroyed after her and the client goes away while its
  // server still exists.
  support::TestServer server_{{}, /*with_admin=*/true};
  std::unique_ptr<Member> alice_;
  std::string first_;
};

TEST_F(ChatStore, ABrokenFileRefusesWithTheFixedTextAndIsLoggedOnce) {
  // Overwrites the file in place, without the header SQLite looks for. The temporary stream closes
  // at the end of the statement, so the bytes are written before the first request.
  std::ofstream(database(), std::ios::binary | std::ios::trunc) << std::string(4096, 'x');

  EXPECT_EQ(alice_->fail("channel.create", {{"name", "one"}}), "400 chat store unavailable");
  EXPECT_EQ(alice_->fail("channel.create", {{"name", "two"}}), "400 chat store unavailable");
  EXPECT_EQ(alice_->fail("category.create", {{"name", "ops"}}), "400 chat store unavailable");
  // No such message was ever made; the store's failure is answered, not a missing message.
  EXPECT_EQ(alice_->fail("message.edit", {{"messageId", "msg_x"}, {"body", "b"}}), "400 chat store unavailable");
  // The channel lookup of a send reports every failure: a fence behind the lines above.
  EXPECT_EQ(alice_->fail("message.send", {{"channelId", first_}, {"body", "hi"}}),
            "503 channels could not be read; retry");
  ASSERT_TRUE(server_.process().wait_for_output("[ws] channel lookup failed"));

  // Taken after the fence, so a second "[chat] " line from the earlier refusals would be counted
  // here.
  const std::string err = server_.process().err();
  EXPECT_EQ(occurrences(err, "[chat] "), 1u) << err;
  const std::string line = "[chat] channel.create failed: " + database().string() + ": ";
  const auto at = err.find(line);
  ASSERT_NE(at, std::string::npos) << err;
  // Cuts out just the matched line, so the SQLite reason must stand in the same line as the method
  // and path.
  EXPECT_NE(err.substr(at, err.find('\n', at) - at).find("file is not a database"), std::string::npos) << err;
}

TEST_F(ChatStore, AFileRemovedAtRunTimeComesBackWithEveryMigration) {
  fs::remove(database());

  const std::string category = alice_->ok("category.create", {{"name", "Ops"}}).value("id", "");
  const json channel = alice_->ok("channel.create", {{"name", "after"}, {"kind", "voice"}, {"categoryId", category}});
  EXPECT_EQ(channel.value("categoryId", ""), category);
  const json listed = alice_->ok("channel.list", json::object());
  // One channel, not two: "before" went with the removed file.
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["id"], channel["id"]);
  EXPECT_EQ(alice_->ok("message.send", {{"channelId", channel["id"]}, {"body", "back"}}).value("body", ""), "back");

  // The inner query sorts by version before the names are joined. A new migration must be added to
  // this list.
  EXPECT_EQ(first_text(database(), "SELECT group_concat(name, ',') FROM (SELECT name FROM schema_migrations "
                                 "ORDER BY version)"),
            "baseline,message_fts,message_reply,channels_model,attachments_by_message,channel_purges,"
            "purge_unindexed,message_time_order,message_days,message_days_live");
  EXPECT_EQ(first_text(database(), "SELECT category_id FROM channels"), category);
  EXPECT_EQ(occurrences(server_.process().err(), "[chat] "), 0u) << server_.process().err();
}

}  // namespace chat_store_test
