// Deleting a large channel while members send into another one: an owner
// deletes a channel of M messages (every tenth with a reaction and an
// attachment row) while S members each send R messages a second into a
// second channel and one member searches, again and again (at most 20 a
// second), a word every message of the deleted channel holds.
//
//   channel_delete_load [--messages M] [--senders S] [--rate R] [--runs N]
//                       (defaults: M 400000, S 16, R 20, N 1)
//
// It starts its own server (QV_BENCH_SERVER names another build to compare),
// creates both channels through the server, writes the messages straight
// into its chat file, and prints per run the delete's answer and its time,
// the removal's time (until none of the channel's rows is left in the file),
// the searches' times during the removal, and the sends' count, p50, p99,
// max and failures (by answer) during the removal, beside the same figures
// for the seconds before and after it. Every loop is bounded in count and in
// time.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "common/sqlite.hpp"
#include "load_common.hpp"

namespace asio = boost::asio;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kPassword = "bench password 1";
constexpr auto kBefore = std::chrono::seconds(3);   // sends measured before the delete
constexpr auto kAfter = std::chrono::seconds(1);    // and going on after its answer
constexpr auto kDeleteLimit = std::chrono::minutes(5);
constexpr long kMaxSendsEach = 100'000;
constexpr long kMaxSearches = 100'000;
constexpr int kSearchRate = 20;
constexpr const char* kSearched = "patrol";  // in every seeded message

struct Options {
  int messages = 400'000;
  int senders = 16;
  int rate = 20;
  int runs = 1;
};

using load::Timing;

struct Shared {
  load::SendLog log;  // its lock also keeps the searches
  std::vector<Timing> searches;
  std::atomic<bool> stop_searching{false};
};

// Searches the deleted channel's word back to back; each answer is "ok" only
// when it lists none of the deleted channel's messages.
// At most kSearchRate a second, below the per-connection request limit.
asio::awaitable<void> search_loop(load::Session& c, Shared& s) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pace(ex);
  for (long i = 0; i < kMaxSearches && !s.stop_searching.load(); ++i) {
    pace.expires_after(std::chrono::milliseconds(1000 / kSearchRate));
    std::string id = "q" + std::to_string(i);
    json params = json::object();
    params["query"] = std::string(kSearched);
    const std::int64_t sent = load::now_ns();
    const json payload = co_await load::call(*c.ws, std::move(id), std::string("message.search"), std::move(params));
    const double ms = static_cast<double>(load::now_ns() - sent) / 1e6;
    std::string answer = load::answer_of(payload);
    if (answer == "ok" && !payload["result"].empty()) answer = "listed deleted messages";
    {
      std::lock_guard lock(s.log.mu);
      s.searches.push_back({sent, ms, answer});
    }
    if (answer == "connection ended") break;
    co_await pace.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  s.log.running.fetch_sub(1);
}

// Whether the query finds a row of the channel in the chat file, read beside the server.
bool in_file(const std::filesystem::path& data, const char* query, const std::string& channel) {
  auto db = common::sqlite::Connection::open(data / "messaging.db", {.busy_timeout_ms = 60'000});
  if (!db) return true;
  auto st = db->prepare(query);
  if (!st || !st->bind_all(channel)) return true;
  auto step = st->step();
  return !step || *step != common::sqlite::Step::row || st->column_int64(0) != 0;
}
bool channel_left(const std::filesystem::path& data, const std::string& channel) {
  return in_file(data, "SELECT EXISTS(SELECT 1 FROM channels WHERE id=?1)", channel);
}
bool rows_left(const std::filesystem::path& data, const std::string& channel) {
  return in_file(data, "SELECT EXISTS(SELECT 1 FROM messages WHERE channel_id=?1)", channel);
}

json call_from(load::Session& c, const std::string& method, json params) {
  json out;
  load::on_strand(c, [&]() -> asio::awaitable<void> {
    std::string id = "o" + method;
    out = co_await load::call(*c.ws, std::move(id), method, std::move(params));
  });
  return out;
}

// The channel's messages written in one transaction straight into the chat file.
bool seed(const std::filesystem::path& data, const std::string& channel, int n, double& secs) {
  const auto t0 = Clock::now();
  auto db = common::sqlite::Connection::open(data / "messaging.db");
  if (!db) return false;
  auto st = db->prepare(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?2) "
      "INSERT INTO messages(id,channel_id,author_id,body,sent_at) SELECT 'msg_seed_' || i, ?1, 'usr_seed', "
      "'seeded message number ' || i || ' about the morning patrol', '2026-01-01T00:00:00Z' FROM n");
  auto reactions = db->prepare(
      "INSERT INTO reactions(message_id,emoji,user_ids) SELECT id, 'ok', '[\"usr_seed\"]' FROM messages "
      "WHERE channel_id=?1 AND rowid % 10 = 0");
  auto attachments = db->prepare(
      "INSERT INTO attachments(id,message_id,name,mime,size,path) SELECT 'att_' || id, id, 'a.pdf', "
      "'application/pdf', 3, 'attachments/a' FROM messages WHERE channel_id=?1 AND rowid % 10 = 0");
  if (!st || !reactions || !attachments) return false;
  if (!db->exec("BEGIN IMMEDIATE")) return false;
  const bool ok = st->bind_all(channel, std::int64_t{n - 1}) && st->run() && reactions->bind_all(channel) &&
                  reactions->run() && attachments->bind_all(channel) && attachments->run() &&
                  db->exec("COMMIT") && db->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return ok;
}

bool run_once(const Options& o, int run) {
  load::Server server(/*with_admin=*/true);
  if (!server.started()) {
    std::fprintf(stderr, "server did not start:\n%s\n", server.err().c_str());
    return false;
  }
  // The owner, the senders and the searcher.
  load::Runner runner(4);
  std::vector<std::unique_ptr<load::Session>> clients;
  if (auto why = load::owner_and_members(server, runner, o.senders + 2, "del" + std::to_string(run) + "_", kPassword,
                                         "channel_delete_load", clients)) {
    std::fprintf(stderr, "%s\n", why->c_str());
    return false;
  }
  load::Session& owner = *clients[0];
  const std::string big = call_from(owner, "channel.create", {{"name", "archive"}})["result"].value("id", "");
  const std::string talk = call_from(owner, "channel.create", {{"name", "talk"}})["result"].value("id", "");
  if (big.empty() || talk.empty()) {
    std::fprintf(stderr, "channel.create failed\n");
    return false;
  }
  double seed_secs = 0;
  if (!seed(server.data_dir(), big, o.messages, seed_secs)) {
    std::fprintf(stderr, "seeding the chat file failed\n");
    return false;
  }
  load::settle(server.pid());

  Shared s;
  s.log.running = o.senders + 1;
  for (int i = 0; i < o.senders; ++i) {
    auto& c = *clients[static_cast<std::size_t>(i) + 1];
    asio::co_spawn(c.strand, load::send_loop(c, s.log, talk, i, o.rate, kMaxSendsEach), asio::detached);
  }
  std::this_thread::sleep_for(kBefore);
  // The delete on a thread of its own, as a server that answers only once
  // the rows are gone holds it; the searches start once the channel row is.
  const std::int64_t from = load::now_ns();
  json answer;
  std::atomic<std::int64_t> answered{0};
  std::thread deleting([&] {
    answer = call_from(owner, "channel.delete", {{"id", big}});
    answered = load::now_ns();
  });
  const auto limit = Clock::now() + kDeleteLimit;
  while (channel_left(server.data_dir(), big) && Clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto& searcher = *clients.back();
  asio::co_spawn(searcher.strand, search_loop(searcher, s), asio::detached);
  while (rows_left(server.data_dir(), big) && Clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::int64_t removed = load::now_ns();
  deleting.join();
  s.stop_searching = true;
  const auto after_until = Clock::now() + kAfter;
  while (Clock::now() < after_until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  s.log.stop = true;
  const auto wait_until = Clock::now() + kDeleteLimit;
  while (s.log.running.load() > 0 && Clock::now() < wait_until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (auto& c : clients) load::drop(*c->ws);
  runner.stop();

  std::vector<Timing> before, during, after, searches;
  {
    std::lock_guard lock(s.log.mu);
    for (const auto& x : s.log.sends) (x.sent_ns < from ? before : x.sent_ns <= removed ? during : after).push_back(x);
    searches = s.searches;
  }
  // A search made during the removal is one sent before its end.
  std::erase_if(searches, [&](const Timing& x) { return x.sent_ns < from || x.sent_ns > removed; });
  const auto secs = [](std::int64_t a, std::int64_t b) { return static_cast<double>(b - a) / 1e9; };
  const std::string answer_text = answer.contains("result") ? answer["result"].dump() : answer.dump();
  std::printf("\nrun %d: channel.delete of %d messages (seeded in %.1f s): answered in %.2f s (%s), rows removed "
              "in %.2f s%s\n",
              run + 1, o.messages, seed_secs, secs(from, answered.load()), answer_text.c_str(), secs(from, removed),
              removed - from >= std::chrono::nanoseconds(kDeleteLimit).count() ? " (limit reached)" : "");
  load::print_timings("before the delete", before);
  load::print_timings("during the removal", during);
  load::print_timings("after the removal", after);
  load::print_timings("searches during it", searches, "searches");
  return true;
}

bool read_options(int argc, char** argv, Options& o) {
  return load::read_flags(argc, argv,
                          {{"--messages", &o.messages},
                           {"--senders", &o.senders},
                           {"--rate", &o.rate, 100},  // below the per-connection request rate
                           {"--runs", &o.runs, 20}});
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!read_options(argc, argv, o)) {
    std::fprintf(stderr, "usage: channel_delete_load [--messages M] [--senders S] [--rate R] [--runs N]\n");
    return 2;
  }
  load::raise_open_file_limit();
  std::printf("server: %s\n%s\n%d members each sending %d a second into another channel\n",
              load::server_label().c_str(), load::machine_load().c_str(), o.senders, o.rate);
  for (int run = 0; run < o.runs; ++run)
    if (!run_once(o, run)) return 1;
  return 0;
}
