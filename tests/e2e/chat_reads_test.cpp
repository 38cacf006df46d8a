// Long reads of the chat store beside members who write: a page, a search
// and an export of a running server held in the middle (the server's read
// seam) while another member sends; a search past its budget; the member's
// access inside the search; and the file in write-ahead mode through a
// backup of the running server, a kill, a restore beside a stale log, an
// export and an import.

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "messaging/store.hpp"
#include "ops_fixture.hpp"
#include "read_seam.hpp"
#include "sqlite_rows.hpp"
#include "support/member.hpp"
#include "support/process.hpp"
#include "support/server.hpp"
#include "support/temp_dir.hpp"

namespace chat_reads_e2e {

namespace fs = std::filesystem;
using json = nlohmann::json;
using support::Member;
using ops_e2e::OpsServer;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// `count` messages of `channel` written straight into the running server's
// file, the search's triggers indexing them.
void seed(const fs::path& database, const std::string& channel, int count, const std::string& body,
          const std::string& prefix) {
  ASSERT_EQ(e2e::sqlite_exec(
                database,
                "BEGIN IMMEDIATE; WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                    std::to_string(count - 1) + ") INSERT INTO messages(id,channel_id,author_id,body,sent_at) SELECT '" +
                    prefix + "' || i, '" + channel + "', 'usr_x', '" + body +
                    " ' || i, strftime('%Y-%m-%dT%H:%M:%fZ', '2026-01-01', '+' || i || ' seconds') FROM n; COMMIT;"),
            "");
}

std::vector<std::string> channels_of(const json& hits) {
  std::vector<std::string> out;
  for (const auto& m : hits) out.push_back(m.value("channelId", ""));
  return out;
}

class ChatReads : public e2e::HeldReadTest<> {
 protected:
  fs::path data() const { return server_.dir().path() / "data"; }
  fs::path database() const { return data() / "messaging.db"; }
};

// Each read waits in the middle, its snapshot held, while another member's
// send is answered and stored; then it answers what it began to read.
TEST_F(ChatReads, ASendWhileAPageOrASearchIsHeldIsStored) {
  Member boss(server_, server_.register_owner("boss"));
  Member other(server_, server_.register_member("other"));
  ASSERT_TRUE(boss.welcomed && other.welcomed);
  const std::string big = boss.ok("channel.create", {{"name", "big"}}).value("id", "");
  const std::string talk = boss.ok("channel.create", {{"name", "talk"}}).value("id", "");
  seed(database(), big, 3000, "hello there", "msg_big_");

  struct Read {
    const char* name;
    const char* method;
    json params;
    std::size_t answered;
  } reads[] = {
      {"message.list", "message.list", {{"channelId", big}}, 50},
      {"message.search", "message.search", {{"query", "hello"}}, 200},
  };
  int sent = 0;
  for (const auto& read : reads) {
    seam_.hold();
    const std::string request = boss.send(read.method, read.params);
    ASSERT_TRUE(e2e::ReadSeam::paused(server_.process(), read.name)) << server_.process().err();
    const json answer = other.ok("message.send", {{"channelId", talk}, {"body", "meanwhile"}});
    EXPECT_EQ(answer.value("body", ""), "meanwhile") << read.name;
    ++sent;
    seam_.release();
    boss.patience = std::chrono::seconds(60);
    const json reply = boss.reply(request);
    const json result = reply.value("result", json());
    const json& rows = read.answered == 50 ? result.value("messages", json::array()) : result;
    EXPECT_EQ(rows.size(), read.answered) << read.name << ": " << reply.dump().substr(0, 300);
  }
  EXPECT_EQ(e2e::sqlite_rows(database(), "SELECT COUNT(*) FROM messages WHERE body='meanwhile'"),
            std::vector<std::string>{std::to_string(sent)});
}

// The export of a running server reads one snapshot: a send while it is held
// is answered and stored, and the document shows the store as it was.
TEST_F(ChatReads, AnExportOfTheRunningServerLetsSendsThroughAndShowsOneMoment) {
  Member boss(server_, server_.register_owner("boss"));
  ASSERT_TRUE(boss.welcomed);
  const std::string big = boss.ok("channel.create", {{"name", "big"}}).value("id", "");
  seed(database(), big, 2000, "hello there", "msg_big_");

  seam_.hold();
  const fs::path file = server_.dir().path() / "ws.json";
  support::ProcessOptions o;
  o.binary = QV_SERVER_BIN;
  o.args = {"export", file.string()};
  o.env = seam_.env({{"QUORVANE_DATA", data().string()}});
  support::Process exporter(std::move(o));
  ASSERT_TRUE(e2e::ReadSeam::paused(exporter, "export")) << exporter.err();
  const json sent = boss.ok("message.send", {{"channelId", big}, {"body", "during the export"}});
  EXPECT_EQ(sent.value("body", ""), "during the export");
  seam_.release();
  ASSERT_EQ(exporter.wait_exit(std::chrono::seconds(120)), 0) << exporter.err();

  const json doc = json::parse(slurp(file));
  EXPECT_EQ(doc["messages"].size(), 2000u);
  EXPECT_EQ(slurp(file).find("during the export"), std::string::npos);
  EXPECT_EQ(e2e::sqlite_rows(database(), "SELECT COUNT(*) FROM messages WHERE body='during the export'"),
            std::vector<std::string>{"1"});
}

// A search that runs past its budget answers the text that asks for a
// narrower query; the server serves on, searches included.
TEST(ChatSearchBudget, ASearchPastItsBudgetAnswersItsTextAndTheServerServesOn) {
  support::TestServer server({{"QUORVANE_TEST_SEARCH_BUDGET_MS", "0"}}, true);
  Member boss(server, server.register_owner("boss"));
  ASSERT_TRUE(boss.welcomed);
  const std::string big = boss.ok("channel.create", {{"name", "big"}}).value("id", "");
  seed(server.dir().path() / "data" / "messaging.db", big, 3000, "hello there", "msg_big_");

  const std::string stopped = "400 " + std::string(messaging::search_over_budget_text);
  EXPECT_EQ(boss.fail("message.search", {{"query", "hello"}}), stopped);
  EXPECT_EQ(boss.fail("message.search", {{"query", ", there"}}), stopped);  // the substring search too
  EXPECT_EQ(boss.fail("message.search", {{"query", ""}, {"hasAttachment", false}}), stopped);
  EXPECT_EQ(boss.ok("message.send", {{"channelId", big}, {"body", "still here"}}).value("body", ""), "still here");
  EXPECT_EQ(boss.ok("message.list", {{"channelId", big}, {"limit", 1}})["messages"][0].value("body", ""),
            "still here");
  // A search with little to do ends before the budget is first looked at.
  EXPECT_EQ(boss.ok("message.search", {{"query", "zebra"}}), json::array());
}

// A member outside a comms net whose text room holds the best-ranked hits
// still gets the first 200 hits of the channels they may read, in order; a
// member of the net gets the room's hits first.
TEST_F(OpsServer, ASearchKeepsTheHitsOfReadableChannelsUpToItsLimit) {
  const auto cast = signed_in("pilot", "outsider");
  ASSERT_TRUE(cast->welcomed());
  auto& [boss, pilot, outsider, b, p, o] = *cast;
  const std::string id = b.ok("ops.operation.create", {{"name", "Net"}})["id"];
  b.ok("ops.roomTemplate.create", {{"operationId", id},
                                   {"name", "Log"},
                                   {"channelKind", "text"},
                                   {"membership", "custom"},
                                   {"memberIds", {pilot.user_id}},
                                   {"appearsAt", "published"}});
  b.ok("ops.operation.setStatus", {{"id", id}, {"status", "published"}});
  const json groups = b.ok("ops.comms.recompile", {{"operationId", id}});
  ASSERT_EQ(groups.size(), 1u) << groups;
  const std::string net = groups[0]["channelId"];
  Member chief(server_, server_.register_owner("chief"));
  ASSERT_TRUE(chief.welcomed);
  const std::string open = chief.ok("channel.create", {{"name", "open"}}).value("id", "");
  const fs::path database = data() / "messaging.db";
  seed(database, net, 300, "hello hello", "msg_net_");
  seed(database, open, 300, "hello there", "msg_open_");

  EXPECT_EQ(o.fail("message.search", {{"query", "hello"}, {"channelId", net}}), "403 not a member of this comms net");
  const json outside = o.ok("message.search", {{"query", "hello"}});
  ASSERT_EQ(outside.size(), 200u);
  // Equal ranks: the older row first.
  const auto expected = e2e::sqlite_rows(
      database, ("SELECT id FROM messages WHERE channel_id='" + open + "' ORDER BY rowid LIMIT 200").c_str());
  std::vector<std::string> got;
  for (const auto& m : outside) got.push_back(m.value("id", ""));
  EXPECT_EQ(got, expected);

  const json inside = p.ok("message.search", {{"query", "hello"}});
  ASSERT_EQ(inside.size(), 200u);
  EXPECT_EQ(channels_of(inside), std::vector<std::string>(200, net));
}

// The chat file's log beside searches held at the seam one after another,
// each begun before the one before it has ended, while a member sends: it
// grows while a read holds it, and comes back under its bound (the README's,
// as a ratio of the threshold) once the held read ends, and stays there.
// Sizes are taken after a fixed number of sends.
TEST(ChatLogBound, SearchesHeldBackToBackLeaveTheLogUnderItsBound) {
  constexpr std::uint64_t kThreshold = 256 * 1024;
  constexpr std::uint64_t kBound = 4 * kThreshold;  // 64 MiB to 16 MiB
  e2e::ReadSeam seam;
  support::TestServer server(seam.env({{"QUORVANE_TEST_WAL_THRESHOLD_BYTES", std::to_string(kThreshold)}}), true);
  Member boss(server, server.register_owner("boss"));
  Member first(server, server.register_member("first"));
  Member second(server, server.register_member("second"));
  ASSERT_TRUE(boss.welcomed && first.welcomed && second.welcomed);
  Member* searchers[] = {&first, &second};
  const std::string talk = boss.ok("channel.create", {{"name", "talk"}}).value("id", "");
  const fs::path log = server.dir().path() / "data" / "messaging.db-wal";
  const auto log_bytes = [&] {
    std::error_code ec;
    const auto size = fs::file_size(log, ec);
    return ec ? std::uintmax_t{0} : size;
  };
  int sent = 0;
  // `n` sends, each answered and stored; the largest log seen after one.
  const auto send = [&](int n) {
    std::uintmax_t peak = 0;
    for (int i = 0; i < n; ++i, ++sent) {
      EXPECT_EQ(boss.ok("message.send", {{"channelId", talk}, {"body", "hello " + std::to_string(sent)}})
                    .value("body", ""),
                "hello " + std::to_string(sent));
      peak = std::max(peak, log_bytes());
    }
    return peak;
  };
  const json search = {{"query", "hello"}};

  seam.hold();
  std::string request = first.send("message.search", search);
  std::uint64_t held = e2e::ReadSeam::paused_after(server.process(), "message.search", 0);
  ASSERT_NE(held, 0u) << server.process().err();
  EXPECT_GT(send(120), kBound) << "a held search keeps the log from being folded back";

  std::uintmax_t peak = 0;
  constexpr int kRounds = 8;
  for (int round = 1; round <= kRounds; ++round) {
    Member& now = *searchers[(round - 1) % 2];
    Member& next = *searchers[round % 2];
    // The next search comes while this one is held: it begins its read, or
    // waits at the gate for this one to end.
    const std::string next_request = next.send("message.search", search);
    const std::uintmax_t during = send(4);
    if (round > 1) peak = std::max(peak, during);
    seam.let_go(held);
    now.patience = std::chrono::seconds(60);
    const json reply = now.reply(request);
    EXPECT_TRUE(reply.contains("result")) << reply.dump().substr(0, 300);
    held = e2e::ReadSeam::paused_after(server.process(), "message.search", held);
    ASSERT_NE(held, 0u) << server.process().err();
    request = next_request;
  }
  seam.release();
  Member& last = *searchers[kRounds % 2];
  last.patience = std::chrono::seconds(60);
  EXPECT_TRUE(last.reply(request).contains("result"));
  EXPECT_LE(peak, kBound);

  // With the reads over, the next search finds the log back under the threshold.
  send(10);
  const json hits = first.ok("message.search", search);
  EXPECT_EQ(hits.size(), static_cast<std::size_t>(sent));
  EXPECT_LE(log_bytes(), kThreshold);
  EXPECT_EQ(e2e::sqlite_rows(server.dir().path() / "data" / "messaging.db",
                             "SELECT COUNT(*) FROM messages WHERE body LIKE 'hello %'"),
            std::vector<std::string>{std::to_string(sent)});
}

// The chat file in write-ahead mode: a backup of the running server holds
// what only the log held yet; a kill leaves a log that a restore must not
// replay over the restored file; an export and an import carry the rest.
TEST(ChatWriteAhead, BackupKillRestoreExportAndImportKeepWhatWasCommitted) {
  support::TestServer server({}, true);
  const fs::path data = server.dir().path() / "data";
  const fs::path database = data / "messaging.db";
  Member boss(server, server.register_owner("boss"));
  ASSERT_TRUE(boss.welcomed);
  const std::string general = boss.ok("channel.create", {{"name", "general"}}).value("id", "");
  const auto count_in = [&](const fs::path& file, const char* body) {
    const auto rows = e2e::sqlite_rows(file, (std::string("SELECT COUNT(*) FROM messages WHERE body LIKE '") + body +
                                              " %'").c_str());
    return rows.empty() ? std::string("none") : rows.front();
  };

  std::string cli_backup;
  {
    // A connection of our own keeps the log from being folded into the file
    // when the server's connections close: the messages stay in the log.
    auto held = e2e::open_server_file(database);
    ASSERT_TRUE(held);
    ASSERT_TRUE(held->exec("SELECT COUNT(*) FROM messages"));
    for (int i = 0; i < 20; ++i) boss.ok("message.send", {{"channelId", general}, {"body", "kept " + std::to_string(i)}});
    ASSERT_TRUE(fs::exists(fs::path(database.string() + "-wal")));
    EXPECT_GT(fs::file_size(fs::path(database.string() + "-wal")), 0u);

    const auto b = support::run_server_command(data, {"backup"});
    ASSERT_EQ(b.code, 0) << b.err;
    cli_backup = b.out.substr(std::string("backup written to ").size(), b.out.size() - 19);
    // The copy is whole in its own file, with no log beside it.
    EXPECT_FALSE(fs::exists(fs::path(cli_backup) / "messaging.db-wal"));
    EXPECT_EQ(count_in(fs::path(cli_backup) / "messaging.db", "kept"), "20");

    const auto online = server.admin("POST", "/admin/backup");
    ASSERT_EQ(online.status, 200) << online.body;
    const std::string id = json::parse(online.body).value("id", "");
    EXPECT_EQ(count_in(data / "backups" / id / "messaging.db", "kept"), "20");
  }

  // Committed after the backup, then the server killed: they are in the log only.
  for (int i = 0; i < 5; ++i) boss.ok("message.send", {{"channelId", general}, {"body", "later " + std::to_string(i)}});
  ASSERT_EQ(::kill(server.process().pid(), SIGKILL), 0);
  EXPECT_EQ(server.process().wait_exit(), -SIGKILL);
  ASSERT_TRUE(fs::exists(fs::path(database.string() + "-wal")));

  const auto restored = support::run_server_command(data, {"restore", cli_backup});
  ASSERT_EQ(restored.code, 0) << restored.err;
  EXPECT_FALSE(fs::exists(fs::path(database.string() + "-wal")));
  EXPECT_FALSE(fs::exists(fs::path(database.string() + "-shm")));
  server.restart();
  Member again(server, server.register_member("again"));
  ASSERT_TRUE(again.welcomed);
  const json page = again.ok("message.list", {{"channelId", general}});
  ASSERT_EQ(page["messages"].size(), 20u) << page.dump().substr(0, 300);
  for (const auto& m : page["messages"]) EXPECT_TRUE(m.value("body", "").starts_with("kept ")) << m;
  EXPECT_EQ(e2e::sqlite_rows(database, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});

  // The export of the running server and its import elsewhere.
  const fs::path file = server.dir().path() / "ws.json";
  const auto exported = support::run_server_command(data, {"export", file.string()});
  ASSERT_EQ(exported.code, 0) << exported.err;
  server.stop();
  const fs::path elsewhere = server.dir().path() / "elsewhere";
  const auto imported = support::run_server_command(elsewhere, {"import", file.string()});
  ASSERT_EQ(imported.code, 0) << imported.err;
  EXPECT_EQ(count_in(elsewhere / "messaging.db", "kept"), "20");
  const fs::path again_file = server.dir().path() / "again.json";
  ASSERT_EQ(support::run_server_command(elsewhere, {"export", again_file.string()}).code, 0);
  EXPECT_EQ(slurp(again_file), slurp(file));
}

}  // namespace chat_reads_e2e
