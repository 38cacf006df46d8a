// Members take turns on the blocking pool: one member's backlog over many
// connections does not push another member's request behind it, and a member
// whose replies are not read waits for them before it is served again. Shown
// by the order in which the replies arrive and by what is stored, never by
// their times.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/time.hpp"
#include "messaging/store.hpp"
#include "operations/store.hpp"
#include "platform/cpus.hpp"
#include "support/member.hpp"
#include "support/server.hpp"

namespace {

using json = nlohmann::json;
using support::Member;

constexpr const char* kAt = "2026-03-01T10:00:00Z";
constexpr const char* kSeed = "usr_seed";
// Enough journal for each export to be real work, so that a backlog builds.
constexpr int kJournalEvents = 50;
constexpr int kBatch = 50;

// An operation whose journal holds kJournalEvents participation changes.
std::string seed_operation(const std::filesystem::path& data) {
  auto opened = operations::OpsStore::open(data / "operations.db");
  EXPECT_TRUE(opened);
  if (!opened) return {};
  auto& store = **opened;
  operations::OperationCreateParams create;
  create.name = "Busy";
  auto op = store.create_operation(create, kSeed, kAt);
  EXPECT_TRUE(op) << op.error().text();
  if (!op) return {};
  const std::string id = op->value.id;
  for (int at = 0; at < kJournalEvents; at += kBatch) {
    std::vector<operations::OpsOp> batch;
    for (int i = at; i < at + kBatch; ++i) {
      operations::Participation p;
      p.operation_id = id;
      p.account_id = "acct_" + std::to_string(i % 100);
      p.rsvp = i % 2 == 0 ? "yes" : "maybe";
      batch.push_back(operations::ops_op::UpsertParticipation{std::move(p)});
    }
    auto w = store.write(kSeed, kAt,
                         [batch = std::move(batch)](common::sqlite::Connection&)
                             -> std::expected<std::vector<operations::OpsOp>, operations::OpsError> { return batch; });
    EXPECT_TRUE(w) << w.error().text();
  }
  return id;
}

// Member A holds one pool thread at a time and sends 6 pool's worth of
// exports at once, one per connection (a connection runs one request at a
// time). Once the server has answered A's first, B asks for the same export
// once. Taking turns, B's request starts on the next free thread while nearly
// all of A's still wait; served in arrival order, it would start only after
// every one of A's queued before it. The order is read from each export's
// generatedAt, taken as its job starts, so the client's own scheduling of
// its readers does not blur it. A's jobs run one after another while B's
// needs one job's worth, so a busy machine slows both alike.
TEST(MemberTurns, AnotherMembersRequestIsAnsweredBeforeOneMembersBacklog) {
  // The server's pool: two threads per usable CPU, at least 32.
  const std::size_t pool = std::max<std::size_t>(32, 2 * platform::usable_cpus());
  const std::size_t backlog = 6 * pool;
  support::TestServer server({{"QUORVANE_MEMBER_THREADS", "1"},
                              {"QUORVANE_MEMBER_REQUESTS", std::to_string(2 * backlog)},
                              {"QUORVANE_PENDING_PER_ADDRESS", std::to_string(2 * backlog)}});
  server.register_member("owner");
  const auto a = server.register_member("flooder");
  const auto b = server.register_member("bystander");
  server.stop();
  const std::string op = seed_operation(server.dir().path() / "data");
  ASSERT_FALSE(op.empty());
  server.restart();

  const json params = {{"operationId", op}, {"audience", "org"}};
  std::vector<std::unique_ptr<Member>> flood;
  for (std::size_t i = 0; i < backlog; ++i) {
    flood.push_back(std::make_unique<Member>(server, a));
    ASSERT_TRUE(flood.back()->welcomed) << i;
    // A's last replies come after all the others'.
    flood.back()->patience = std::chrono::minutes(5);
  }
  Member bystander(server, b);
  ASSERT_TRUE(bystander.welcomed);
  bystander.patience = std::chrono::minutes(5);
  // Warmed up: the first export of a fresh server reads its stores afresh.
  ASSERT_EQ(support::outcome(bystander.call("debrief.export", params)), "ok");

  // When each export was served.
  const auto served = [](const json& reply, const char* who) -> std::int64_t {
    const json text = support::at(reply, "/result/generatedAt");
    const auto at = text.is_string() ? common::parse_time_ticks(text.get<std::string>()) : std::nullopt;
    EXPECT_TRUE(at) << who << " " << reply.dump().substr(0, 200);
    return at.value_or(0);
  };
  std::atomic<bool> answered{false};
  std::vector<std::string> ids;
  for (auto& m : flood) ids.push_back(m->send("debrief.export", params));
  std::vector<std::int64_t> a_served(backlog);
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < backlog; ++i)
    readers.emplace_back([&, i] {
      const json reply = flood[i]->reply(ids[i]);
      a_served[i] = served(reply, "A");
      answered = true;
      answered.notify_all();
    });
  answered.wait(false);
  const std::int64_t b_served = served(bystander.call("debrief.export", params), "B");
  for (auto& t : readers) t.join();

  const auto after = static_cast<std::size_t>(
      std::count_if(a_served.begin(), a_served.end(), [&](std::int64_t at) { return at > b_served; }));
  EXPECT_GE(after, backlog / 2) << "A's exports served after B's, of " << backlog;
}

// What the kernel may hold of one loopback connection's unread data: the
// sender's largest send buffer and the receiver's first receive buffer
// (which grows only as it is read), from the system's settings.
std::uint64_t socket_buffers() {
  const auto field = [](const char* file, int index, std::uint64_t fallback) {
    std::ifstream in(file);
    std::uint64_t v[3] = {0, 0, 0};
    if (!(in >> v[0] >> v[1] >> v[2])) return fallback;
    return v[index];
  };
  return field("/proc/sys/net/ipv4/tcp_wmem", 2, std::uint64_t{4} << 20) +
         field("/proc/sys/net/ipv4/tcp_rmem", 1, std::uint64_t{128} << 10);
}

// The member's replies that are not written yet hold its next requests back,
// whichever connection they come on. Member A's first connection asks for
// pages of large messages and reads none, until their replies fill every
// buffer on the way and one waits to be written; the bound of 1000 reply
// bytes then holds A's requests on its second connection: a post made there
// is not stored while another member's reads are answered, many times over.
// A probe made before A's replies stalled is stored and answered, and the
// next one is tried. Once A reads, every request of A completes.
TEST(MemberTurns, AMemberThatDoesNotReadItsRepliesWaitsForThemWhileOthersAreAnswered) {
  support::TestServer server({{"QUORVANE_MEMBER_REPLY_BYTES", "1000"}});
  const auto owner = server.register_member("owner");
  const auto a = server.register_member("reader");
  // 200 messages of 4000 characters: a page of them is a reply of about 800 kB.
  constexpr int kPageSize = 200;
  std::string pages, probes;
  server.stop();
  {
    const auto store = server.dir().path() / "data" / "store";
    auto made = messaging::create_channel(store, "wks_server", "pages", "text", std::nullopt, "", 0);
    ASSERT_TRUE(made) << made.error().message;
    pages = made->id;
    made = messaging::create_channel(store, "wks_server", "probes", "text", std::nullopt, "", 1);
    ASSERT_TRUE(made) << made.error().message;
    probes = made->id;
    for (int i = 0; i < kPageSize; ++i)
      ASSERT_TRUE(messaging::post_message(store, pages, kSeed, std::string(4000, 'p'), {}, std::nullopt)) << i;
  }
  server.restart();
  Member other(server, owner);
  ASSERT_TRUE(other.welcomed);

  Member stalled(server, a);
  Member second(server, a);
  ASSERT_TRUE(stalled.welcomed);
  ASSERT_TRUE(second.welcomed);
  // Twice what the kernel buffers between the server and A hold.
  const std::uint64_t pages_count = 2 * socket_buffers() / (kPageSize * 4000) + 1;
  std::vector<std::string> asked;
  for (std::uint64_t i = 0; i < pages_count; ++i)
    asked.push_back(stalled.send("message.list", {{"channelId", pages}, {"limit", kPageSize}}));
  const std::string after_pages = stalled.send("message.send", {{"channelId", probes}, {"body", "after the pages"}});

  const auto stored = [&](const std::string& body) {
    const json listed = other.call("message.list", {{"channelId", probes}, {"limit", 200}});
    EXPECT_EQ(support::outcome(listed), "ok") << listed.dump().substr(0, 200);
    return listed.dump().find("\"" + body + "\"") != std::string::npos;
  };
  // Answers to the other member during which a held probe stays unstored.
  constexpr int kLooks = 20;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  std::string held_id, held_body;
  for (int probe = 0; held_id.empty(); ++probe) {
    ASSERT_LT(std::chrono::steady_clock::now(), until)
        << "the second connection's requests were never held back behind the first one's unread replies";
    const std::string body = "probe " + std::to_string(probe);
    const std::string id = second.send("message.send", {{"channelId", probes}, {"body", body}});
    bool held = true;
    for (int look = 0; look < kLooks && held; ++look) held = !stored(body);
    if (held) {
      held_id = id;
      held_body = body;
      break;
    }
    // Made before A's replies stalled: answered as usual.
    ASSERT_EQ(support::outcome(second.reply(id)), "ok") << body;
  }

  // A reads: its pages, then everything held behind them, completes.
  for (const auto& id : asked) {
    const json page = stalled.reply(id);
    ASSERT_EQ(support::outcome(page), "ok");
    EXPECT_EQ(support::at(page, "/result/messages").size(), static_cast<std::size_t>(kPageSize));
  }
  EXPECT_EQ(support::outcome(stalled.reply(after_pages)), "ok");
  EXPECT_EQ(support::outcome(second.reply(held_id)), "ok");
  EXPECT_TRUE(stored(held_body));
  EXPECT_TRUE(stored("after the pages"));
}

}  // namespace
