// Many members sending at once share durable commits: a message is
// acknowledged only once it is on disk (a kill -9 in the middle of a burst
// loses none that were), and one connection's sends are answered and stored
// in the order it made them.

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/sqlite.hpp"
#include "support/member.hpp"
#include "support/server.hpp"
#include "sqlite_rows.hpp"

namespace chat_writers_test {

namespace fs = std::filesystem;
namespace sql = common::sqlite;
using json = nlohmann::json;
using support::Member;

class ChatWriters : public ::testing::Test {
 protected:
  // Registered and made owner, so that it may create channels and send.
  support::TestServer::Account owner(const std::string& name) { return server_.register_owner(name); }
  fs::path database() const { return server_.dir().path() / "data" / "messaging.db"; }
  // Bodies of the channel's stored messages by id.
  std::vector<std::pair<std::string, std::string>> stored(const std::string& channel) {
    std::vector<std::pair<std::string, std::string>> out;
    auto db = e2e::open_server_file(database());
    EXPECT_TRUE(db.has_value());
    if (!db) return out;
    auto st = db->prepare("SELECT id, body FROM messages WHERE channel_id = ?1 ORDER BY rowid");
    EXPECT_TRUE(st && st->bind_all(channel));
    while (st && st->step().value_or(sql::Step::done) == sql::Step::row)
      out.emplace_back(st->column_text(0), st->column_text(1));
    return out;
  }

  support::TestServer server_{{}, /*with_admin=*/true};
};

TEST_F(ChatWriters, AKillDuringABurstLosesNoAcknowledgedMessage) {
  constexpr int kWriters = 6, kEach = 300;
  std::vector<support::TestServer::Account> accounts;
  for (int i = 0; i < kWriters; ++i) accounts.push_back(owner("w" + std::to_string(i)));
  Member first(server_, accounts[0]);
  ASSERT_TRUE(first.welcomed);
  const std::string channel = first.ok("channel.create", {{"name", "burst"}}).value("id", "");
  ASSERT_FALSE(channel.empty());

  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> acked;  // id, body
  std::atomic<int> count{0}, finished{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t)
    threads.emplace_back([&, t] {
      Member m(server_, accounts[static_cast<std::size_t>(t)]);
      m.patience = std::chrono::seconds(30);
      for (int i = 0; i < kEach && m.welcomed; ++i) {
        const std::string body = "w" + std::to_string(t) + " n" + std::to_string(i);
        const json r = m.call("message.send", {{"channelId", channel}, {"body", body}});
        if (!r.contains("result")) break;  // the server is gone
        std::lock_guard lock(mu);
        acked.emplace_back(r["result"].value("id", ""), body);
        ++count;
      }
      ++finished;
    });
  // Killed while the writers are still sending.
  while (count.load() < 200 && finished.load() < kWriters) std::this_thread::yield();
  const bool in_flight = finished.load() < kWriters;
  const int killed = ::kill(server_.process().pid(), SIGKILL);
  for (auto& t : threads) t.join();
  ASSERT_EQ(killed, 0);
  ASSERT_TRUE(in_flight) << "the writers stopped before the kill";
  EXPECT_LT(acked.size(), static_cast<std::size_t>(kWriters * kEach));

  server_.restart();
  Member after(server_, accounts[0]);
  ASSERT_TRUE(after.welcomed);
  const auto rows = stored(channel);
  std::map<std::string, std::string> by_id(rows.begin(), rows.end());
  for (const auto& [id, body] : acked) {
    auto it = by_id.find(id);
    ASSERT_NE(it, by_id.end()) << "acknowledged message " << id << " (" << body << ") is missing";
    EXPECT_EQ(it->second, body);
  }
  // What is there is whole: the full-text index agrees with the rows.
  auto db = e2e::open_server_file(database());
  ASSERT_TRUE(db.has_value());
  EXPECT_TRUE(db->exec("INSERT INTO messages_fts(messages_fts) VALUES('integrity-check')"));
  // And the server goes on writing into it.
  EXPECT_EQ(support::outcome(after.call("message.send", {{"channelId", channel}, {"body", "again"}})), "ok");
}

TEST_F(ChatWriters, OneConnectionsSendsAreAnsweredAndStoredInItsOrder) {
  constexpr int kOthers = 3, kSends = 40;
  const auto a = owner("alice");
  Member alice(server_, a);
  ASSERT_TRUE(alice.welcomed);
  const std::string channel = alice.ok("channel.create", {{"name", "order"}}).value("id", "");
  std::vector<support::TestServer::Account> others;
  for (int i = 0; i < kOthers; ++i) others.push_back(owner("o" + std::to_string(i)));
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (const auto& o : others)
    threads.emplace_back([&, o] {
      Member m(server_, o);
      for (int i = 0; i < 200 && !stop.load(); ++i)
        (void)m.call("message.send", {{"channelId", channel}, {"body", "other " + std::to_string(i)}});
    });
  std::vector<std::pair<std::string, json>> requests;
  for (int i = 0; i < kSends; ++i)
    requests.emplace_back("message.send", json{{"channelId", channel}, {"body", "mine " + std::to_string(i)}});
  // Sent back to back; a reply that came ahead of an earlier one would be
  // passed over, leaving that earlier one without its answer.
  const auto replies = alice.call_all(requests);
  stop.store(true);
  for (auto& t : threads) t.join();
  ASSERT_EQ(replies.size(), static_cast<std::size_t>(kSends));
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    ASSERT_TRUE(replies[i].contains("result")) << i << ": " << replies[i].dump();
    EXPECT_EQ(replies[i]["result"].value("body", ""), "mine " + std::to_string(i));
    ids.push_back(replies[i]["result"].value("id", ""));
  }
  std::vector<std::string> mine;
  for (const auto& [id, body] : stored(channel))
    if (body.starts_with("mine ")) mine.push_back(id);
  EXPECT_EQ(mine, ids);
}

}  // namespace chat_writers_test
