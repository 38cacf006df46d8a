// The chat database going wrong under the running server: a removed file
// comes back whole.

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/member.hpp"
#include "support/server.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

using support::Member;

std::string sql_text(const fs::path& db, const std::string& query) {
  sqlite3* h = nullptr;
  std::string out;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, query.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW &&
        sqlite3_column_text(st, 0))
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return out;
}

class ChatStore : public ::testing::Test {
 protected:
  void SetUp() override {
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

  support::TestServer server_{{}, /*with_admin=*/true};
  std::unique_ptr<Member> alice_;
  std::string first_;
};

TEST_F(ChatStore, AFileRemovedAtRunTimeComesBackWithEveryMigration) {
  fs::remove(database());

  const std::string category = alice_->ok("category.create", {{"name", "Ops"}}).value("id", "");
  const json channel = alice_->ok("channel.create", {{"name", "after"}, {"kind", "voice"}, {"categoryId", category}});
  EXPECT_EQ(channel.value("categoryId", ""), category);
  const json listed = alice_->ok("channel.list", json::object());
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["id"], channel["id"]);
  EXPECT_EQ(alice_->ok("message.send", {{"channelId", channel["id"]}, {"body", "back"}}).value("body", ""), "back");

  EXPECT_EQ(sql_text(database(), "SELECT group_concat(name, ',') FROM (SELECT name FROM schema_migrations "
                                 "ORDER BY version)"),
            "baseline,message_fts,message_reply,channels_model");
  EXPECT_EQ(sql_text(database(), "SELECT category_id FROM channels"), category);
}

}  // namespace
