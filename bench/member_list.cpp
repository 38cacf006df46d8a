// The member list and one member's look-ups on a server of many accounts,
// while W members make session writes: "server.members", the admin plane's
// GET /admin/members, "user.resolve" of 1 and of 50 ids and
// "auth.sessions.list", each on a small store (the bench's own members) and
// on a big one (M accounts and S sessions written straight into auth.db),
// beside the bare read of the same rows with the bench's own SQL and their
// encoding with our JSON writer.
//
//   member_list [--members M] [--sessions S] [--writers W] [--rate R] [--repeats K]
//               (defaults: M 100000, S 100000, W 8, R 20, K 3)
//
// Each writer revokes, R times a second, one of a stock of its own expired
// sessions seeded into the file ("auth.sessions.revoke": a row deleted each
// time); their p50, p99, max and failures are printed for 2 s before the
// reads and for the time the reads of each store ran (at least K rounds and
// 3 s). It starts its own server (QV_BENCH_SERVER names another
// build to compare). Every loop is bounded in count and in time.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "common/sqlite.hpp"
#include "load_common.hpp"
#include "wire/writer.hpp"

namespace asio = boost::asio;
namespace sql = common::sqlite;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kPassword = "bench password 1";
constexpr auto kCallLimit = std::chrono::minutes(3);     // one read's answer
constexpr auto kSmallWrites = std::chrono::seconds(20);  // stock for the small store's phase
constexpr auto kBigWrites = std::chrono::seconds(150);   // and for the big one's
constexpr int kResolveMany = 50;
constexpr auto kAlone = std::chrono::seconds(2);     // writes measured before the reads
constexpr auto kMinReads = std::chrono::seconds(3);  // the reads go on at least this long
constexpr int kMaxRounds = 1000;
constexpr auto kRoundAtLeast = std::chrono::milliseconds(400);

struct Options {
  int members = 100'000;
  int sessions = 100'000;
  int writers = 8;
  int rate = 20;
  int repeats = 3;
};

using Write = load::Timing;

struct Writers {
  std::mutex mu;
  std::vector<Write> writes;
  std::atomic<bool> stop{false};
  std::atomic<int> running{0};
};

// Revokes the stock's sessions one by one, `rate` a second, until told to stop.
asio::awaitable<void> write_loop(load::Session& c, Writers& w, std::vector<std::string> stock, int rate) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pace(ex);
  const auto every = std::chrono::microseconds(1'000'000 / rate);
  auto next = Clock::now();
  for (std::size_t i = 0; i < stock.size() && !w.stop.load(); ++i) {
    next += every;
    json params = json::object();
    params["id"] = stock[i];
    const std::int64_t sent = load::now_ns();
    const json payload = co_await load::call(*c.ws, "w" + std::to_string(i), std::string("auth.sessions.revoke"),
                                             std::move(params));
    const double ms = static_cast<double>(load::now_ns() - sent) / 1e6;
    const std::string answer = load::answer_of(payload);
    {
      std::lock_guard lock(w.mu);
      w.writes.push_back({0, ms, answer});
    }
    if (answer == "connection ended") break;
    if (next > Clock::now()) {
      pace.expires_at(next);
      co_await pace.async_wait(asio::as_tuple(asio::use_awaitable));
    } else {
      next = Clock::now();
    }
  }
  w.running.fetch_sub(1);
}

// The reader's own connection: the answer's text is timed as it arrives,
// not parsed (parsing megabytes in the client is no cost of the server's).
struct Reader {
  explicit Reader(asio::io_context& ioc) : strand(asio::make_strand(ioc)), ws(strand) {}
  asio::strand<asio::io_context::executor_type> strand;
  load::FrameStream ws;
  int next_id = 0;
};

// Runs `fn` on the reader's strand; false when it took longer than kCallLimit.
bool on_reader(Reader& r, std::function<asio::awaitable<void>()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(
      r.strand,
      [fn, done]() -> asio::awaitable<void> {
        co_await fn();
        done->store(true);
      },
      asio::detached);
  const auto limit = Clock::now() + kCallLimit;
  while (!done->load() && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done->load();
}

// One request's answer text on the reader's connection, with its time in ms.
std::optional<std::pair<double, std::string>> rpc_read(Reader& r, const std::string& method, const json& params) {
  const std::string id = "r" + std::to_string(r.next_id++);
  const std::string quoted = json(id).dump();
  std::optional<std::pair<double, std::string>> out;
  const bool finished = on_reader(r, [&]() -> asio::awaitable<void> {
    const std::int64_t sent = load::now_ns();
    if (!co_await r.ws.send_text(load::request_text(id, method, params))) co_return;
    for (int frames = 0; frames < 100'000; ++frames) {
      const auto text = co_await r.ws.next_text();
      if (!text) co_return;
      // The envelope's head names the request it answers.
      if (text->substr(0, 200).find(quoted) == std::string_view::npos) continue;
      out.emplace(static_cast<double>(load::now_ns() - sent) / 1e6, std::string(*text));
      co_return;
    }
  });
  if (!finished) return std::nullopt;
  return out;
}

double median(std::vector<double> v) { return load::percentile(std::move(v), 0.5); }

// ---- The bare reads: the same rows with the bench's own SQL, encoded by our writer ----

template <class F>
double timed_ms(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::optional<sql::Connection> open_file(const std::filesystem::path& data) {
  auto db = sql::Connection::open(data / "auth.db", {.flags = sql::open_flags::readonly | sql::open_flags::nomutex,
                                                     .busy_timeout_ms = 60'000});
  if (!db) return std::nullopt;
  return std::move(*db);
}

template <class Row>
void each_row(sql::Connection& db, std::string_view text, Row row, const std::string& bound = {}) {
  auto st = db.prepare(text);
  if (!st) return;
  if (!bound.empty() && !st->bind_text(1, bound)) return;
  for (;;) {
    auto step = st->step();
    if (!step || *step == sql::Step::done) return;
    row(*st);
  }
}

// Every account with its role ids in role order: the rows a member list is made of.
json bare_members(sql::Connection& db, bool admin) {
  std::unordered_map<std::string, std::size_t> place;
  std::vector<std::string> roles;
  each_row(db, "SELECT id FROM roles ORDER BY position DESC, id", [&](const sql::Statement& st) {
    place.emplace(st.column_text(0), roles.size());
    roles.push_back(st.column_text(0));
  });
  std::unordered_map<std::string, std::vector<std::size_t>> held;
  each_row(db, "SELECT account_id, role_id FROM member_roles", [&](const sql::Statement& st) {
    if (auto it = place.find(st.column_text(1)); it != place.end()) held[st.column_text(0)].push_back(it->second);
  });
  json list = json::array();
  each_row(db, "SELECT id, username, disabled, created_at FROM accounts ORDER BY created_at, id",
           [&](const sql::Statement& st) {
             json ids = json::array();
             if (auto it = held.find(st.column_text(0)); it != held.end()) {
               std::ranges::sort(it->second);
               for (auto i : it->second) ids.push_back(roles[i]);
             }
             json item = {{"disabled", st.column_int64(2) != 0},
                          {"id", st.column_text(0)},
                          {"roleIds", std::move(ids)},
                          {"username", st.column_text(1)}};
             if (admin) {
               item["createdAt"] = st.column_text(3);
               item["online"] = false;
             }
             list.push_back(std::move(item));
           });
  return admin ? json{{"members", std::move(list)}} : list;
}

json bare_resolve(sql::Connection& db, const std::vector<std::string>& ids) {
  json out = json::array();
  auto st = db.prepare("SELECT id, username FROM accounts WHERE id=?1");
  if (!st) return out;
  for (const auto& id : ids) {
    st->reset();
    if (!st->bind_text(1, id)) break;
    auto step = st->step();
    if (step && *step == sql::Step::row) out.push_back({{"displayName", st->column_text(1)}, {"userId", st->column_text(0)}});
  }
  return out;
}

json bare_sessions(sql::Connection& db, const std::string& account) {
  json out = json::array();
  each_row(
      db,
      "SELECT s.id, s.device_id, d.name, d.platform, s.created_at, s.last_seen_ms, s.expires_ms, s.remembered "
      "FROM sessions s LEFT JOIN devices d ON d.id=s.device_id WHERE s.account_id=?1 ORDER BY s.created_at, s.id",
      [&](const sql::Statement& st) {
        out.push_back({{"createdAt", st.column_text(4)},
                       {"current", false},
                       {"deviceId", st.column_text(1)},
                       {"deviceName", st.column_text(2)},
                       {"expiresAt", st.column_int64(6)},
                       {"id", st.column_text(0)},
                       {"lastSeenAt", st.column_int64(5)},
                       {"platform", st.column_text(3)},
                       {"remembered", st.column_int64(7) != 0}});
      },
      account);
  return out;
}

// ---- Seeding ----

// The writers' stocks of expired sessions, `each` per writer.
std::vector<std::vector<std::string>> seed_stock(const std::filesystem::path& data,
                                                 const std::vector<load::Account>& writers, int each,
                                                 const std::string& tag) {
  std::vector<std::vector<std::string>> stock(writers.size());
  auto db = sql::Connection::open(data / "auth.db", {.busy_timeout_ms = 60'000});
  if (!db || !db->exec("BEGIN IMMEDIATE")) return {};
  auto st = db->prepare(
      "INSERT INTO sessions(token,id,account_id,device_id,expires_ms,created_at,last_seen_ms,remembered) "
      "VALUES(?1,?2,?3,'dev_stock',1,'2026-01-01T00:00:00Z',0,0)");
  if (!st) return {};
  for (std::size_t w = 0; w < writers.size(); ++w)
    for (int i = 0; i < each; ++i) {
      const std::string id = "ses_stock_" + tag + "_" + std::to_string(w) + "_" + std::to_string(i);
      st->reset();
      if (!st->bind_all("tok_" + id, id, writers[w].user_id) || !st->run()) return {};
      stock[w].push_back(id);
    }
  if (!db->exec("COMMIT")) return {};
  return stock;
}

// M accounts, each with the Member role (every tenth also the Owner role,
// every seventh a role of its own), and S sessions spread over them; creation
// times that differ in their fraction digits.
bool seed_big(const std::filesystem::path& data, int members, int sessions, double& secs) {
  const auto t0 = Clock::now();
  auto db = sql::Connection::open(data / "auth.db", {.busy_timeout_ms = 60'000});
  if (!db) return false;
  const std::string n = std::to_string(members - 1);
  const std::string s = std::to_string(std::max(0, sessions - 1));
  const std::string text =
      "BEGIN IMMEDIATE;"
      "INSERT OR IGNORE INTO roles(id,name,color,position,protected,permissions) "
      "VALUES('role_bench','Bench','',50,0,'[\"manageVoice\"]');"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + n + ") "
      "INSERT INTO accounts(id,username,password_hash,created_at,disabled) SELECT printf('usr_seed_%07d', i), "
      "printf('seed%07d', i), '$argon2id$x', printf('2025-01-%02dT%02d:%02d:%02d%sZ', 1 + i % 28, i % 24, "
      "(i / 24) % 60, (i / 1440) % 60, CASE i % 3 WHEN 0 THEN '' WHEN 1 THEN '.5' ELSE '.25' END), i % 50 = 0 FROM n;"
      "INSERT INTO member_roles(account_id,role_id) SELECT id, 'role_member' FROM accounts WHERE id LIKE 'usr_seed_%';"
      "INSERT INTO member_roles(account_id,role_id) SELECT id, 'role_owner' FROM accounts "
      "WHERE id LIKE 'usr_seed_%' AND CAST(substr(id, 10) AS INTEGER) % 10 = 0;"
      "INSERT INTO member_roles(account_id,role_id) SELECT id, 'role_bench' FROM accounts "
      "WHERE id LIKE 'usr_seed_%' AND CAST(substr(id, 10) AS INTEGER) % 7 = 0;"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + s + ") "
      "INSERT INTO sessions(token,id,account_id,device_id,expires_ms,created_at,last_seen_ms,remembered) "
      "SELECT printf('tok_seed_%07d', i), printf('ses_seed_%07d', i), printf('usr_seed_%07d', i % " +
      std::to_string(members) + "), 'dev_seed', 9000000000000, '2025-06-01T00:00:00Z', 0, 0 FROM n;"
      "COMMIT;";
  const bool ok = db->exec(text).has_value();
  secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return ok;
}

// ---- One store's phase ----

struct Figures {
  std::map<std::string, double> read_ms;  // median of the repeats
  std::map<std::string, double> bare_ms;
  std::map<std::string, std::size_t> bytes;
  std::vector<Write> alone;   // before the reads
  std::vector<Write> writes;  // while they ran
  bool ok = true;
};

const char* const kReads[] = {"server.members", "GET /admin/members", "user.resolve 1", "user.resolve 50",
                              "auth.sessions.list"};

Figures run_phase(load::Server& server, Reader& reader, std::vector<std::unique_ptr<load::Session>>& writers,
                  const std::vector<std::vector<std::string>>& stock, const Options& o,
                  const std::vector<std::string>& resolve_ids, const std::string& reader_id) {
  Figures f;
  Writers w;
  w.running = static_cast<int>(writers.size());
  for (std::size_t i = 0; i < writers.size(); ++i)
    asio::co_spawn(writers[i]->strand, write_loop(*writers[i], w, stock[i], o.rate), asio::detached);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  {
    std::lock_guard lock(w.mu);
    w.writes.clear();
  }
  // The writes alone first, then those made while the reads run.
  std::this_thread::sleep_for(kAlone);
  {
    std::lock_guard lock(w.mu);
    f.alone = std::move(w.writes);
    w.writes.clear();
  }

  const std::vector<std::string> one(resolve_ids.begin(), resolve_ids.begin() + 1);
  const std::vector<std::string> many(resolve_ids.begin(),
                                      resolve_ids.begin() + std::min<std::size_t>(kResolveMany, resolve_ids.size()));
  std::map<std::string, std::vector<double>> times;
  const auto reads_from = Clock::now();
  for (int k = 0; f.ok && k < kMaxRounds && (k < o.repeats || Clock::now() - reads_from < kMinReads); ++k) {
    const auto round_from = Clock::now();
    auto rpc = [&](const char* name, const std::string& method, json params) {
      auto got = rpc_read(reader, method, params);
      if (!got || got->second.find("\"result\"") == std::string::npos) {
        std::fprintf(stderr, "%s failed: %s\n", name, got ? got->second.substr(0, 300).c_str() : "no answer");
        f.ok = false;
        return;
      }
      times[name].push_back(got->first);
      f.bytes[name] = got->second.size();
    };
    rpc("server.members", "server.members", json::object());
    {
      const auto t0 = Clock::now();
      const auto reply = server.admin("GET", "/admin/members");
      times["GET /admin/members"].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      f.bytes["GET /admin/members"] = reply.body.size();
      if (reply.status != 200) {
        std::fprintf(stderr, "GET /admin/members: %d\n", reply.status);
        f.ok = false;
      }
    }
    rpc("user.resolve 1", "user.resolve", json{{"userIds", one}});
    rpc("user.resolve 50", "user.resolve", json{{"userIds", many}});
    rpc("auth.sessions.list", "auth.sessions.list", json::object());
    // Rounds no faster than the per-connection request limit allows.
    std::this_thread::sleep_until(round_from + kRoundAtLeast);
  }
  w.stop = true;
  const auto limit = Clock::now() + kCallLimit;
  while (w.running.load() > 0 && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  {
    std::lock_guard lock(w.mu);
    f.writes = w.writes;
  }
  for (const auto& [name, v] : times) f.read_ms[name] = median(v);

  // The bare reads, with no writer running.
  if (auto db = open_file(server.data_dir())) {
    std::map<std::string, std::vector<double>> bare;
    for (int k = 0; k < o.repeats; ++k) {
      bare["server.members"].push_back(timed_ms([&] { (void)wire::to_text(bare_members(*db, false)); }));
      bare["GET /admin/members"].push_back(timed_ms([&] { (void)wire::to_text(bare_members(*db, true)); }));
      bare["user.resolve 1"].push_back(timed_ms([&] { (void)wire::to_text(bare_resolve(*db, one)); }));
      bare["user.resolve 50"].push_back(timed_ms([&] { (void)wire::to_text(bare_resolve(*db, many)); }));
      bare["auth.sessions.list"].push_back(timed_ms([&] { (void)wire::to_text(bare_sessions(*db, reader_id)); }));
    }
    for (const auto& [name, v] : bare) f.bare_ms[name] = median(v);
  }
  return f;
}

bool read_options(int argc, char** argv, Options& o) {
  return load::read_flags(argc, argv,
                          {{"--members", &o.members, 2'000'000},
                           {"--sessions", &o.sessions, 2'000'000},
                           {"--writers", &o.writers, 64},
                           {"--rate", &o.rate, 50},  // below the per-connection request rate
                           {"--repeats", &o.repeats, 20}});
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!read_options(argc, argv, o)) {
    std::fprintf(stderr, "usage: member_list [--members M] [--sessions S] [--writers W] [--rate R] [--repeats K]\n");
    return 2;
  }
  load::raise_open_file_limit();
  std::printf("server: %s\n%s\n%d writers revoking a session %d times a second each; %d repeats of each read\n",
              load::server_label().c_str(), load::machine_load().c_str(), o.writers, o.rate, o.repeats);

  load::Server server(/*with_admin=*/true);
  if (!server.started()) {
    std::fprintf(stderr, "server did not start:\n%s\n", server.err().c_str());
    return 1;
  }
  const auto accounts = load::register_all(server, o.writers + 1, "ml_", kPassword);
  if (static_cast<int>(accounts.size()) != o.writers + 1) {
    std::fprintf(stderr, "only %zu of %d members registered\n", accounts.size(), o.writers + 1);
    return 1;
  }
  const load::Account& reader_account = accounts.front();
  const std::vector<load::Account> writer_accounts(accounts.begin() + 1, accounts.end());
  const auto small_stock = seed_stock(server.data_dir(), writer_accounts,
                                      o.rate * static_cast<int>(kSmallWrites.count()), "s");
  if (small_stock.empty()) {
    std::fprintf(stderr, "seeding the writers' sessions failed\n");
    return 1;
  }

  load::Runner runner(4);
  std::vector<std::unique_ptr<load::Session>> writers;
  for (std::size_t i = 0; i < writer_accounts.size(); ++i)
    writers.push_back(std::make_unique<load::Session>(runner.ioc));
  if (auto why = load::connect_all(writers, writer_accounts, server.endpoint(), "member_list")) {
    std::fprintf(stderr, "sign-in failed: %s\n", why->c_str());
    return 1;
  }
  Reader reader(runner.ioc);
  {
    bool ok = false;
    std::string why;
    on_reader(reader, [&]() -> asio::awaitable<void> {
      ok = co_await load::open_session(reader.ws, server.endpoint(),
                                       load::hello_frame(reader_account.token, "member_list", {}), &why);
    });
    if (!ok) {
      std::fprintf(stderr, "reader sign-in failed: %s\n", why.c_str());
      return 1;
    }
  }
  load::settle(server.pid());

  std::vector<std::string> small_ids;
  for (int i = 0; i < kResolveMany; ++i) small_ids.push_back(accounts[static_cast<std::size_t>(i) % accounts.size()].user_id);
  const Figures small = run_phase(server, reader, writers, small_stock, o, small_ids, reader_account.user_id);
  if (!small.ok) return 1;

  const int big_each = o.rate * static_cast<int>(kBigWrites.count());
  const auto big_stock = seed_stock(server.data_dir(), writer_accounts, big_each, "b");
  double seed_secs = 0;
  const int stock_rows = static_cast<int>(writer_accounts.size()) * (big_each + o.rate * static_cast<int>(kSmallWrites.count()));
  if (big_stock.empty() || !seed_big(server.data_dir(), o.members, std::max(1, o.sessions - stock_rows), seed_secs)) {
    std::fprintf(stderr, "seeding the big store failed\n");
    return 1;
  }
  load::settle(server.pid());
  std::vector<std::string> big_ids;
  for (int i = 0; i < kResolveMany; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "usr_seed_%07d", static_cast<int>((static_cast<long>(i) * 1999) % o.members));
    big_ids.emplace_back(id);
  }
  const Figures big = run_phase(server, reader, writers, big_stock, o, big_ids, reader_account.user_id);
  if (!big.ok) return 1;

  reader.ws.close();
  for (auto& c : writers) load::drop(*c->ws);
  runner.stop();

  std::printf("\nbig store: %d accounts, %d sessions (seeded in %.1f s); median of at least %d rounds\n",
              o.members + o.writers + 1, o.sessions, seed_secs, o.repeats);
  std::printf("  %-20s %12s %12s %14s %12s %10s\n", "read", "small ms", "big ms", "big bare ms", "big / bare",
              "big bytes");
  for (const char* name : kReads) {
    const double b = big.read_ms.at(name);
    const double bare = big.bare_ms.count(name) ? big.bare_ms.at(name) : 0;
    std::printf("  %-20s %12.2f %12.2f %14.2f %12.1f %10zu\n", name, small.read_ms.at(name), b, bare,
                bare > 0 ? b / bare : 0.0, big.bytes.at(name));
  }
  std::printf("session writes alone, then while the reads ran:\n");
  load::print_timings("small alone", small.alone, "writes", 12);
  load::print_timings("small reads", small.writes, "writes", 12);
  load::print_timings("big alone", big.alone, "writes", 12);
  load::print_timings("big reads", big.writes, "writes", 12);
  return 0;
}
