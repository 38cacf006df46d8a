// Deleting a channel of many messages while other members send into another
// one: the channel is gone at once and the deletion answered, its rows go in
// the background in steps that the sends pass between, a step that meets a
// file held past the busy time-out is tried again, and neither a kill -9 in
// the middle nor an import of an older export brings anything of it back.
// The server is held between two steps by its test seam (a pause file), so
// the sends certainly meet the removal; each member's requests run on one
// thread, so a deletion that waited for its rows would hold its owner.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sqlite_rows.hpp"
#include "support/member.hpp"
#include "support/process.hpp"
#include "support/server.hpp"
#include "support/temp_dir.hpp"

namespace chat_channel_delete_e2e {

namespace fs = std::filesystem;
using json = nlohmann::json;
using support::Member;

enum class Ending { answered, killed };

constexpr int kMessages = 3000;
constexpr int kSenders = 8;
constexpr int kSendsEach = 10;

class ChannelRemoval : public ::testing::Test {
 protected:
  support::TempDir seam_{"qv-seam"};
  fs::path pause_ = seam_.path() / "pause";
  support::TestServer server_{
      {{"QUORVANE_TEST_CHANNEL_PURGE_PAUSE", pause_.string()}, {"QUORVANE_MEMBER_THREADS", "1"}}, true};

  fs::path database() const { return server_.dir().path() / "data" / "messaging.db"; }
  std::vector<std::string> rows(const std::string& sql) const { return e2e::sqlite_rows(database(), sql.c_str()); }
  std::string first(const std::string& sql) const {
    const auto r = rows(sql);
    return r.empty() ? "" : r.front();
  }

  support::TestServer::Account owner(const std::string& name) { return server_.register_owner(name); }

  // The channel's messages, every tenth with a reaction and an attachment
  // row, written straight into the file beside the running server.
  void seed(const std::string& channel) {
    const std::string error = e2e::sqlite_exec(
        database(),
        "BEGIN IMMEDIATE;"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kMessages - 1) +
            ") INSERT INTO messages(id,channel_id,author_id,body,sent_at) SELECT 'msg_big_' || i, '" + channel +
            "', 'usr_x', 'zebra crossing ' || i, '2026-01-01T00:00:00Z' FROM n;"
            "INSERT INTO reactions(message_id,emoji,user_ids) SELECT id, 'x', '[\"usr_x\"]' FROM messages "
            "WHERE channel_id='" + channel + "' AND rowid % 10 = 0;"
            "INSERT INTO attachments(id,message_id,name,mime,size,path) SELECT 'att_' || id, id, 'a.pdf', "
            "'application/pdf', 3, 'attachments/a' FROM messages WHERE channel_id='" + channel +
            "' AND rowid % 10 = 0;"
            "COMMIT;");
    ASSERT_EQ(error, "");
  }

  // Waits for a line of the current process's log.
  bool logged(const std::string& line) {
    return support::eventually([&] { return server_.process().err().find(line) != std::string::npos; },
                               std::chrono::seconds(60));
  }
  bool paused_on(const std::string& channel) { return logged("[chat] channel removal paused: " + channel); }

  // A channel of kMessages messages, made by `boss`.
  std::string seeded_channel(Member& boss, const std::string& name) {
    const std::string id = boss.ok("channel.create", {{"name", name}}).value("id", "");
    EXPECT_FALSE(id.empty());
    seed(id);
    EXPECT_EQ(first("SELECT COUNT(*) FROM messages WHERE channel_id='" + id + "'"), std::to_string(kMessages));
    return id;
  }

  bool removed(const std::string& channel) {
    return support::eventually(
        [&] {
          return first("SELECT COUNT(*) FROM messages WHERE channel_id='" + channel + "'") == "0" &&
                 first("SELECT COUNT(*) FROM channel_purges") == "0";
        },
        std::chrono::seconds(120));
  }

  // What members reach of the deleted channel: nothing.
  void expect_unreachable(Member& m, const std::string& channel) {
    EXPECT_EQ(m.ok("message.search", {{"query", "zebra"}}).size(), 0u);
    EXPECT_EQ(m.fail("message.react", {{"messageId", "msg_big_7"}, {"emoji", "x"}}), "404 message not found");
    EXPECT_EQ(m.fail("message.send", {{"channelId", channel}, {"body", "late"}}), "404 no such channel");
    for (const auto& c : m.ok("channel.list", json::object())) EXPECT_NE(c.value("id", ""), channel);
  }

  // Nothing of the channel is left in the file, and the index is sound.
  void expect_nothing_left(const std::string& channel) {
    EXPECT_EQ(first("SELECT COUNT(*) FROM channels WHERE id='" + channel + "'"), "0");
    EXPECT_EQ(first("SELECT COUNT(*) FROM reactions WHERE message_id NOT IN (SELECT id FROM messages)"), "0");
    EXPECT_EQ(first("SELECT COUNT(*) FROM attachments WHERE message_id NOT IN (SELECT id FROM messages)"), "0");
    EXPECT_EQ(first("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'zebra'"), "0");
    EXPECT_EQ(e2e::sqlite_exec(database(), "INSERT INTO messages_fts(messages_fts) VALUES('integrity-check')"), "");
  }
};

class ChannelDelete : public ChannelRemoval, public ::testing::WithParamInterface<Ending> {};

TEST_P(ChannelDelete, SendsMeanwhileAreStoredAndNothingOfTheChannelStays) {
  const auto admin = owner("owner");
  std::vector<support::TestServer::Account> senders;
  for (int i = 0; i < kSenders; ++i) senders.push_back(server_.register_member("sender" + std::to_string(i)));
  Member boss(server_, admin);
  ASSERT_TRUE(boss.welcomed);
  const std::string big = seeded_channel(boss, "big");
  const std::string talk = boss.ok("channel.create", {{"name", "talk"}}).value("id", "");
  ASSERT_FALSE(talk.empty());
  ASSERT_FALSE(boss.ok("message.search", {{"query", "zebra"}}).empty());

  { std::ofstream(pause_) << "hold"; }
  const std::string deletion = boss.send("channel.delete", {{"id", big}});
  ASSERT_TRUE(paused_on(big)) << server_.process().err();
  // Answered while the removal is held, as it always was; the owner's other
  // connection is answered meanwhile too.
  boss.patience = std::chrono::seconds(60);
  const json answer = boss.reply(deletion);
  EXPECT_EQ(answer.value("result", json()), json({{"deleted", big}})) << answer.dump();
  {
    Member other(server_, admin);
    ASSERT_TRUE(other.welcomed);
    other.patience = std::chrono::seconds(60);
    for (const auto& c : other.ok("channel.list", json::object())) EXPECT_NE(c.value("id", ""), big);
  }

  // Every member's sends while the removal is under way are answered and stored.
  std::mutex mu;
  std::vector<std::string> outcomes, stored_ids;
  std::vector<std::thread> threads;
  for (const auto& account : senders)
    threads.emplace_back([&, account] {
      Member m(server_, account);
      for (int i = 0; i < kSendsEach; ++i) {
        const json r = m.call("message.send", {{"channelId", talk}, {"body", "hello " + std::to_string(i)}});
        std::lock_guard lock(mu);
        outcomes.push_back(support::outcome(r));
        if (r.contains("result")) stored_ids.push_back(r["result"].value("id", ""));
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(outcomes, std::vector<std::string>(kSenders * kSendsEach, "ok"));
  {
    Member reader(server_, senders.front());
    ASSERT_TRUE(reader.welcomed);
    expect_unreachable(reader, big);
  }

  if (GetParam() == Ending::answered) {
    fs::remove(pause_);
  } else {
    ASSERT_EQ(::kill(server_.process().pid(), SIGKILL), 0);
    EXPECT_EQ(server_.process().wait_exit(), -SIGKILL);
    // Started again still held: the removal it takes up hides the rest meanwhile.
    server_.restart();
    ASSERT_TRUE(paused_on(big)) << server_.process().err();
    Member reader(server_, senders.front());
    ASSERT_TRUE(reader.welcomed);
    expect_unreachable(reader, big);
    fs::remove(pause_);
  }

  ASSERT_TRUE(removed(big));
  expect_nothing_left(big);
  for (const auto& id : stored_ids)
    EXPECT_EQ(first("SELECT channel_id FROM messages WHERE id='" + id + "'"), talk) << id;
  Member after(server_, senders.back());
  ASSERT_TRUE(after.welcomed);
  EXPECT_EQ(after.ok("message.search", {{"query", "zebra"}}).size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Endings, ChannelDelete, ::testing::Values(Ending::answered, Ending::killed),
                         [](const auto& info) { return info.param == Ending::answered ? "Answered" : "Killed"; });

// Another writer holding the file past the busy time-out makes a removal
// step fail (readers no longer can); the removal is tried again and ends once the file is free, with no
// restart.
TEST_F(ChannelRemoval, AStepThatMeetsAHeldFileIsTriedAgainUntilTheRowsAreGone) {
  Member boss(server_, owner("owner"));
  ASSERT_TRUE(boss.welcomed);
  const std::string big = seeded_channel(boss, "big");
  { std::ofstream(pause_) << "hold"; }
  EXPECT_EQ(boss.ok("channel.delete", {{"id", big}}), json({{"deleted", big}}));
  ASSERT_TRUE(paused_on(big)) << server_.process().err();

  auto reader = e2e::open_server_file(database());
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->exec("BEGIN IMMEDIATE; SELECT COUNT(*) FROM messages;"));
  fs::remove(pause_);
  ASSERT_TRUE(logged("[chat] deleted channels' rows could not be removed: ")) << server_.process().err();
  EXPECT_NE(first("SELECT COUNT(*) FROM channel_purges"), "0");
  ASSERT_TRUE(reader->exec("COMMIT"));

  ASSERT_TRUE(removed(big)) << server_.process().err();
  EXPECT_TRUE(logged("[chat] deleted channels' rows removed after ")) << server_.process().err();
  expect_nothing_left(big);
}

// An export; more messages; the channel deleted and the server killed in the
// middle of the removal; the export imported. The channel is back as the
// export holds it, and the later messages are not.
TEST_F(ChannelRemoval, AnOlderExportImportedAfterAKillBringsBackOnlyWhatItHolds) {
  Member boss(server_, owner("owner"));
  ASSERT_TRUE(boss.welcomed);
  const std::string big = seeded_channel(boss, "big");
  const fs::path data = server_.dir().path() / "data";
  const fs::path file = seam_.path() / "export.json";
  const auto exported = support::run_server_command(data, {"export", file.string()});
  ASSERT_EQ(exported.code, 0) << exported.err;
  std::vector<std::string> later;
  for (int i = 0; i < 10; ++i)
    later.push_back(boss.ok("message.send", {{"channelId", big}, {"body", "okapi " + std::to_string(i)}})
                        .value("id", ""));

  { std::ofstream(pause_) << "hold"; }
  EXPECT_EQ(boss.ok("channel.delete", {{"id", big}}), json({{"deleted", big}}));
  ASSERT_TRUE(paused_on(big)) << server_.process().err();
  ASSERT_EQ(::kill(server_.process().pid(), SIGKILL), 0);
  EXPECT_EQ(server_.process().wait_exit(), -SIGKILL);
  const auto imported = support::run_server_command(data, {"import", file.string()});
  ASSERT_EQ(imported.code, 0) << imported.err;
  fs::remove(pause_);
  server_.restart();

  Member reader(server_, owner("reader"));
  ASSERT_TRUE(reader.welcomed);
  bool listed = false;
  for (const auto& c : reader.ok("channel.list", json::object())) listed = listed || c.value("id", "") == big;
  EXPECT_TRUE(listed);
  EXPECT_EQ(reader.ok("message.search", {{"query", "okapi"}}).size(), 0u);
  for (const auto& id : later) EXPECT_EQ(reader.fail("message.react", {{"messageId", id}, {"emoji", "x"}}),
                                         "404 message not found");
  EXPECT_FALSE(reader.ok("message.list", {{"channelId", big}})["messages"].empty());
  EXPECT_EQ(first("SELECT COUNT(*) FROM channel_purges"), "0");
  EXPECT_EQ(first("SELECT COUNT(*) FROM messages WHERE channel_id='" + big + "'"), std::to_string(kMessages));
  EXPECT_EQ(first("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'zebra'"), std::to_string(kMessages));
  EXPECT_EQ(first("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'okapi'"), "0");
  EXPECT_EQ(e2e::sqlite_exec(database(), "INSERT INTO messages_fts(messages_fts) VALUES('integrity-check')"), "");
}

// A deleted channel's messages imported without its row while its removal
// is queued, the removal finished at the next start, then the row imported:
// the channel is back with none of them, and its unread count says so.
TEST_F(ChannelRemoval, AChannelBroughtBackPieceByPieceCountsOnlyWhatItHolds) {
  const auto admin = owner("owner");
  std::string channel;
  const fs::path data = server_.dir().path() / "data";
  const fs::path messages_only = seam_.path() / "messages.json";
  const fs::path row_only = seam_.path() / "channel.json";
  {
    Member boss(server_, admin);
    ASSERT_TRUE(boss.welcomed);
    channel = boss.ok("channel.create", {{"name", "back"}}).value("id", "");
    ASSERT_FALSE(channel.empty());
    for (int i = 0; i < 5; ++i)
      boss.ok("message.send", {{"channelId", channel}, {"body", "tapir " + std::to_string(i)}});
    const fs::path file = seam_.path() / "export.json";
    const auto exported = support::run_server_command(data, {"export", file.string()});
    ASSERT_EQ(exported.code, 0) << exported.err;
    std::ifstream in(file);
    const json doc = json::parse(in);
    json rows = json::array(), messages = json::array();
    for (const auto& c : doc["channels"])
      if (c.value("id", "") == channel) rows.push_back(c);
    for (const auto& m : doc["messages"])
      if (m.value("channelId", "") == channel) messages.push_back(m);
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(messages.size(), 5u);
    std::ofstream(messages_only) << json{{"messages", messages}}.dump();
    std::ofstream(row_only) << json{{"channels", rows}}.dump();

    { std::ofstream(pause_) << "hold"; }
    EXPECT_EQ(boss.ok("channel.delete", {{"id", channel}}), json({{"deleted", channel}}));
    ASSERT_TRUE(paused_on(channel)) << server_.process().err();
  }
  server_.stop();
  const auto imported = support::run_server_command(data, {"import", messages_only.string()});
  ASSERT_EQ(imported.code, 0) << imported.err;
  fs::remove(pause_);
  server_.restart();
  ASSERT_TRUE(removed(channel)) << server_.process().err();
  server_.stop();
  const auto brought_back = support::run_server_command(data, {"import", row_only.string()});
  ASSERT_EQ(brought_back.code, 0) << brought_back.err;
  server_.restart();

  Member boss(server_, admin);
  ASSERT_TRUE(boss.welcomed);
  boss.ok("message.send", {{"channelId", channel}, {"body", "after"}});
  const json listed = boss.ok("message.list", {{"channelId", channel}})["messages"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].value("body", ""), "after");
  json unread;
  for (const auto& s : boss.ok("channel.summaries", json::object()))
    if (s.value("channelId", "") == channel) unread = s["unread"];
  EXPECT_EQ(unread, 1);
}

}  // namespace chat_channel_delete_e2e
