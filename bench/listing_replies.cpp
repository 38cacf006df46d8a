// The whole listings through the real server over its WebSocket, at the
// sizes a community reaches:
//   schedule.snapshot         1,000,000 occurrences, once alone and by two
//                             members at once
//   knowledge.revisions       one document of 50,000 revisions (about 1 KB each)
//   training.state            a manager's, at 200,000 enrolments
//   ops.operation.lifecycle   one operation's log among 1,000,000 lifecycle rows
// For each: the reply's bytes, its time, the server's peak memory growth
// (resident size sampled every 2 ms, and VmHWM from a reset) beside the aim
// (twice the reply's bytes plus 64 MiB, twice that for two at once), and the
// server's memory once the calls ended (settled) beside where it began.
// And one answer that is not a listing, beside the same call on a small store:
//   schedule.staffing         one operation of 12 in play, with the
//                             occurrences of the schedule rows above (of no
//                             operation), by one member and by three at once;
//                             asked for the operation, with an empty id and
//                             with none; aims: 10 times the small store's time
//                             plus 0.1 s, +64 MiB for one and +192 MiB for three
//
//   listing_replies [--occurrences N] [--revisions N] [--enrolments N]
//                   [--lifecycle N] [--server-cpus LIST] [--only NAME]
//                   [--baseline-server PATH]
//
// The stores are written with SQL in one transaction each, into the files
// the server made, and the server is started again to read them. QV_BENCH_SERVER
// runs another build of the server on the same rows; --baseline-server runs
// the same calls on that binary too, on rows of its own, after this build's,
// and ends with both side by side. Every loop is bounded in count and time;
// only loopback.

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/sqlite.hpp"
#include "load_common.hpp"

namespace listing_replies {

namespace fs = std::filesystem;
namespace sql = common::sqlite;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "listing_replies: %s\n", what.c_str());
  std::exit(1);
}

// A time text of row i: seconds apart from 2024-01-01, every fraction form,
// some in another offset.
std::string time_of(long long i) {
  const std::time_t t = static_cast<std::time_t>(1'704'067'200 + i);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  static const char* tails[] = {"Z", ".1Z", ".12Z", ".123Z", "+00:00", ".05Z"};
  return std::string(text) + tails[i % 6];
}

// Runs `text` for i in [0, n), the index bound as ?1 and its time as ?2, in
// one transaction.
void fill(const fs::path& path, long long n, const std::string& text) {
  auto db = sql::Connection::open(path);
  if (!db) die("open " + path.string());
  (void)db->exec("PRAGMA busy_timeout = 60000");
  if (!db->exec("BEGIN IMMEDIATE")) die("begin " + path.string());
  auto st = db->prepare(text);
  if (!st) die("prepare " + text + ": " + st.error().message);
  for (long long i = 0; i < n; ++i) {
    st->reset();
    if (!st->bind_int64(1, i) || !st->bind_text(2, time_of(i)) || !st->run()) die("insert " + text);
  }
  if (!db->exec("COMMIT")) die("commit " + path.string());
}

struct Options {
  int occurrences = 1'000'000;
  int revisions = 50'000;
  int enrolments = 200'000;
  int lifecycle = 1'000'000;
  std::string server_cpus;
  std::string only;
  std::string baseline_server;
};

bool wanted(const Options& o, const std::string& name) { return o.only.empty() || o.only == name; }

// The operations the staffing report weighs, with their occurrences, members'
// answers and rules, a blackout: what a small community's schedule holds.
constexpr int kStaffingOperations = 12;

void seed_staffing(const fs::path& data) {
  fill(data / "operations.db", kStaffingOperations,
       "INSERT INTO ops_operations (id, name, status, scheduled_at, created_at, updated_at) "
       "VALUES ('op_stf_' || ?1, 'Patrol ' || ?1, 'published', ?2, ?2, ?2)");
  fill(data / "operations.db", 2 * kStaffingOperations,
       "INSERT INTO ops_participations (operation_id, account_id, rsvp, joined_at, updated_at) "
       "VALUES ('op_stf_' || (?1 % 12), 'acc_' || (?1 % 5), CASE ?1 % 3 WHEN 0 THEN 'yes' WHEN 1 THEN 'maybe' "
       "ELSE 'no' END, ?2, ?2)");
  fill(data / "schedule.db", kStaffingOperations,
       "INSERT INTO sched_occurrences (id, series_id, local_date, scheduled_at, ends_at, status, operation_id, "
       "updated_at) VALUES ('ser_stf@' || ?1, 'ser_stf', ?1, ?2, ?2, 'materialized', 'op_stf_' || ?1, ?2)");
  fill(data / "schedule.db", 10,
       "INSERT INTO sched_availability (id, account_id, kind, starts_at, ends_at, note, privacy, created_at, "
       "updated_at) VALUES ('avl_' || ?1, 'acc_' || ?1, 'absence', ?2, '2030-01-01T00:00:00Z', 'away', "
       "CASE ?1 % 2 WHEN 0 THEN 'org' ELSE 'private' END, ?2, ?2)");
  fill(data / "schedule.db", 1,
       "INSERT INTO sched_blackouts (id, name, starts_at, ends_at, created_by, created_at, updated_at) "
       "VALUES ('blk_stf', 'Server maintenance', ?2, '2024-01-01T06:00:00Z', 'acc_lead', ?2, ?2)");
}

void seed(const fs::path& data, const Options& o) {
  struct Rows {
    const char* store;  // as --only names it
    const char* file;
    long long count;
    const char* sql;
  };
  const Rows rows[] = {
      {"schedule", "schedule.db", o.occurrences,
       "INSERT INTO sched_occurrences (id, series_id, local_date, scheduled_at, ends_at, updated_at) "
       "VALUES ('ser_' || (?1 % 500) || '@' || ?1, 'ser_' || (?1 % 500), ?1, ?2, ?2, ?2)"},
      {"knowledge", "knowledge.db", 1,
       "INSERT INTO kb_docs (id, title, kind, status, author_id, created_at, updated_at) "
       "VALUES ('doc_big', 'Docking procedure', 'sop', 'published', 'acc_author', ?2, ?2)"},
      {"knowledge", "knowledge.db", o.revisions,
       "INSERT INTO kb_revisions (doc_id, revision, at, by, status, title, summary, body) "
       "VALUES ('doc_big', ?1 + 1, ?2, 'acc_author', 'published', 'Docking procedure rev ' || ?1, "
       "'How we dock, as of ' || ?2, printf('%.*c', 1000, 'x') || ' \"quoted\" line' || char(10) || ?1)"},
      {"training", "training.db", 200,
       "INSERT INTO trn_tracks (id, name, created_by, created_at, updated_at) "
       "VALUES ('trk_' || ?1, 'Track ' || ?1, 'acc_lead', ?2, ?2)"},
      {"training", "training.db", o.enrolments,
       "INSERT INTO trn_enrollments (track_id, account_id, status, enrolled_at, updated_at) "
       "VALUES ('trk_' || (?1 % 200), 'acc_' || (?1 / 200), 'enrolled', ?2, ?2)"},
      {"ops", "operations.db", 5,
       "INSERT INTO ops_operations (id, name, status, created_at, updated_at) "
       "VALUES ('op_big_' || ?1, 'Night raid ' || ?1, 'completed', ?2, ?2)"},
      {"ops", "operations.db", o.lifecycle,
       "INSERT INTO ops_lifecycle (operation_id, at, actor_id, kind, from_status, to_status, reason, detail) "
       "VALUES ('op_big_' || (?1 % 5), ?2, 'acc_' || (?1 % 50), CASE ?1 % 3 WHEN 0 THEN 'comms' ELSE 'status' END, "
       "'live', 'completed', 'manual', CASE ?1 % 3 WHEN 0 THEN 'channels deleted=' || (?1 % 7) ELSE '' END)"},
  };
  const auto t = Clock::now();
  for (const Rows& r : rows)
    if (wanted(o, r.store) || (r.store == std::string("schedule") && wanted(o, "staffing")))
      fill(data / r.file, r.count, r.sql);
  std::printf("seeded in %.1f s\n", ms_since(t) / 1000.0);
}

std::uint64_t status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
  return 0;
}

// Resets the process's VmHWM to its resident size now; false where refused.
bool reset_hwm(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// The resident size once it stopped falling for a second (at most 20 s).
std::uint64_t settled_kib(pid_t pid) {
  std::uint64_t last = load::rss_kib(pid);
  const auto start = Clock::now();
  auto steady_since = Clock::now();
  while (ms_since(start) < 20'000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::uint64_t now = load::rss_kib(pid);
    if (now + 1024 < last) steady_since = Clock::now();
    last = now;
    if (ms_since(steady_since) >= 1000) break;
  }
  return last;
}

struct Member {
  explicit Member(asio::io_context& ioc) : strand(asio::make_strand(ioc)), ws(strand) {}
  asio::strand<asio::io_context::executor_type> strand;
  load::FrameStream ws;
  bool ok = false;
  std::string why;
  // The last call's outcome.
  std::size_t bytes = 0;
  double ms = 0;
  std::string answer;
};

// One call: the request sent, every message read until the one that answers
// it (its bytes counted, only its head looked at, nothing parsed).
asio::awaitable<void> timed_call(Member& m, std::string id, std::string method, nlohmann::json params) {
  const auto t = Clock::now();
  m.bytes = 0;
  m.answer = "connection ended";
  if (!co_await m.ws.send_text(load::request_text(id, method, params))) co_return;
  const std::string quoted = "\"" + id + "\"";
  for (int i = 0; i < 100'000; ++i) {
    auto text = co_await m.ws.next_text();
    if (!text) co_return;
    const std::string_view head = text->substr(0, 256);
    if (head.find(quoted) == std::string_view::npos || head.find("\"res\"") == std::string_view::npos) continue;
    m.ms = ms_since(t);
    m.bytes = text->size();
    m.answer = head.find("\"result\"") != std::string_view::npos ? "ok" : std::string(head.substr(0, 200));
    co_return;
  }
}

struct Figures {
  std::uint64_t base_kib = 0, peak_kib = 0, hwm_kib = 0, after_kib = 0;
};

// Runs the calls of `members` at once, sampling the server's memory meanwhile.
Figures measure(pid_t pid, std::vector<Member*> members, const std::string& method, const nlohmann::json& params) {
  Figures f;
  f.base_kib = settled_kib(pid);
  const bool hwm = reset_hwm(pid);
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> peak{f.base_kib};
  std::thread sampler([&] {
    const auto start = Clock::now();
    while (!done.load() && ms_since(start) < 600'000) {
      peak.store(std::max(peak.load(), load::rss_kib(pid)));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::atomic<std::size_t> finished{0};
  for (std::size_t i = 0; i < members.size(); ++i) {
    Member& m = *members[i];
    asio::co_spawn(
        m.strand,
        [&m, &finished, id = "c" + std::to_string(i), method, params]() -> asio::awaitable<void> {
          co_await timed_call(m, id, method, params);
          finished.fetch_add(1);
        },
        asio::detached);
  }
  const auto start = Clock::now();
  while (finished.load() < members.size() && ms_since(start) < 600'000)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  done = true;
  sampler.join();
  f.peak_kib = peak.load();
  f.hwm_kib = hwm ? status_kib(pid, "VmHWM") : 0;
  f.after_kib = settled_kib(pid);
  return f;
}

double mib(std::uint64_t kib) { return static_cast<double>(kib) / 1024.0; }

// One measured line, kept for the table of both servers.
struct Line {
  std::string what;
  double ms = 0;
  double growth_mib = 0;
  double hwm_growth_mib = 0;
  double time_aim_ms = 0;  // 0: none
  double growth_aim_mib = 0;
};

void report(std::vector<Line>& lines, const std::string& what, const std::vector<Member*>& members,
            const Figures& f, double time_aim_ms = 0, double growth_aim_mib = 0) {
  std::size_t bytes = 0;
  double ms = 0;
  for (const Member* m : members) {
    bytes = std::max(bytes, m->bytes);
    ms = std::max(ms, m->ms);
    if (m->answer != "ok") std::printf("  %s: %s\n", what.c_str(), m->answer.c_str());
  }
  const double reply_mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
  const double aim =
      growth_aim_mib > 0 ? growth_aim_mib : static_cast<double>(members.size()) * (2 * reply_mib + 64);
  const double growth = mib(f.peak_kib) - mib(f.base_kib);
  const double hwm_growth = f.hwm_kib ? mib(f.hwm_kib) - mib(f.base_kib) : 0;
  std::printf(
      "  %-48s reply %8.1f MB  %8.1f ms   server: base %7.1f MiB  peak +%7.1f MiB (VmHWM +%7.1f)  aim +%7.1f  "
      "after %+7.1f MiB (aim within 128)\n",
      what.c_str(), static_cast<double>(bytes) / 1e6, ms, mib(f.base_kib), growth, hwm_growth, aim,
      mib(f.after_kib) - mib(f.base_kib));
  std::fflush(stdout);
  lines.push_back({what, ms, growth, hwm_growth, time_aim_ms, aim});
}

// The staffing report asked for the operation, with an empty id and with none.
struct StaffingAsk {
  const char* name;
  nlohmann::json params;
};

const std::vector<StaffingAsk>& staffing_asks() {
  static const std::vector<StaffingAsk> asks = {{"op_stf_0", {{"operationId", "op_stf_0"}}},
                                                {"empty id", {{"operationId", ""}}},
                                                {"missing id", nlohmann::json::object()}};
  return asks;
}

// Every measured line of one server binary (empty: the one QV_BENCH_SERVER
// names, else the one built beside the bench).
std::vector<Line> run_on(const Options& o, const std::string& binary) {
  std::vector<Line> lines;
  load::Server server(/*with_admin=*/true, {}, binary);
  if (!server.started()) die("server did not start: " + server.err());
  // Two members who may read every listing: two at once are two members'
  // calls, not one member's calls in turn. A third without that right.
  std::vector<load::Account> accounts;
  for (const char* name : {"owner", "reader", "member"}) {
    const auto made = server.register_member(name, "long enough pw");
    if (!made) die("register: " + made.error());
    accounts.push_back(*made);
    if (std::string(name) == "member") continue;
    const auto granted = server.admin("PUT", "/admin/members/" + made->user_id + "/roles",
                                      R"({"roleIds":["role_owner","role_member"]})");
    if (granted.status != 200) die("owner role: " + granted.body);
  }

  load::Runner runner(2);
  std::vector<std::unique_ptr<Member>> members;
  // After each start of the server: every account signed in afresh.
  const auto start_again = [&] {
    for (auto& m : members) m->ws.close();
    members.clear();
    server.restart();
    if (!server.started()) die("server did not start again: " + server.err());
    load::settle(server.pid());
    for (const load::Account& account : accounts) {
      auto m = std::make_unique<Member>(runner.ioc);
      load::on_strand(*m, [&]() -> asio::awaitable<void> {
        m->ok = co_await load::open_session(m->ws, server.endpoint(), load::hello_frame(account.token, "bench", {}),
                                            &m->why);
      });
      if (!m->ok) die("sign-in: " + m->why);
      members.push_back(std::move(m));
    }
  };

  std::printf("listing_replies: server %s%s%s\n", binary.empty() ? load::server_label().c_str() : binary.c_str(),
              o.server_cpus.empty() ? "" : " on CPUs ", o.server_cpus.c_str());
  std::printf("  %s\n", load::machine_load().c_str());

  // Each ask's time on the small store, the second call's.
  std::vector<double> small_ms;
  if (wanted(o, "staffing")) {
    seed_staffing(server.data_dir());
    start_again();
    Member& c = *members[2];
    for (const StaffingAsk& ask : staffing_asks()) {
      const std::string what = std::string("schedule.staffing ") + ask.name + ", small store";
      report(lines, what, {&c}, measure(server.pid(), {&c}, "schedule.staffing", ask.params));
      report(lines, what + " again", {&c}, measure(server.pid(), {&c}, "schedule.staffing", ask.params));
      small_ms.push_back(c.ms);
    }
  }

  seed(server.data_dir(), o);
  start_again();
  Member& a = *members[0];
  Member& b = *members[1];
  Member& c = *members[2];
  const pid_t pid = server.pid();
  std::printf("  server at start: %.1f MiB resident\n", mib(settled_kib(pid)));
  if (wanted(o, "schedule")) {
    report(lines, "schedule.snapshot, alone", {&a},
           measure(pid, {&a}, "schedule.snapshot", nlohmann::json::object()));
    report(lines, "schedule.snapshot, alone again", {&a},
           measure(pid, {&a}, "schedule.snapshot", nlohmann::json::object()));
    report(lines, "schedule.snapshot, two at once", {&a, &b},
           measure(pid, {&a, &b}, "schedule.snapshot", nlohmann::json::object()));
  }
  if (wanted(o, "staffing")) {
    for (std::size_t i = 0; i < staffing_asks().size(); ++i) {
      const StaffingAsk& ask = staffing_asks()[i];
      const std::string what = std::string("schedule.staffing ") + ask.name;
      const double time_aim = 10 * small_ms[i] + 100;
      report(lines, what + ", one member", {&c}, measure(pid, {&c}, "schedule.staffing", ask.params), time_aim, 64);
      report(lines, what + ", one member again", {&c}, measure(pid, {&c}, "schedule.staffing", ask.params),
             time_aim, 64);
      report(lines, what + ", three at once", {&a, &b, &c},
             measure(pid, {&a, &b, &c}, "schedule.staffing", ask.params), time_aim, 192);
      std::printf("  %s time aim: within %.0f ms (10 x the small store's %.1f ms + 100 ms); reply %zu bytes\n",
                  what.c_str(), time_aim, small_ms[i], c.bytes);
    }
  }
  if (wanted(o, "knowledge")) {
    const nlohmann::json p = {{"id", "doc_big"}};
    report(lines, "knowledge.revisions", {&a}, measure(pid, {&a}, "knowledge.revisions", p));
    report(lines, "knowledge.revisions, again", {&a}, measure(pid, {&a}, "knowledge.revisions", p));
  }
  if (wanted(o, "training")) {
    report(lines, "training.state", {&a}, measure(pid, {&a}, "training.state", nlohmann::json::object()));
    report(lines, "training.state, again", {&a}, measure(pid, {&a}, "training.state", nlohmann::json::object()));
  }
  if (wanted(o, "ops")) {
    const nlohmann::json p = {{"operationId", "op_big_1"}};
    report(lines, "ops.operation.lifecycle", {&a}, measure(pid, {&a}, "ops.operation.lifecycle", p));
    report(lines, "ops.operation.lifecycle, again", {&a}, measure(pid, {&a}, "ops.operation.lifecycle", p));
  }
  std::printf("  server at the end: %.1f MiB resident\n", mib(settled_kib(pid)));
  for (auto& m : members) m->ws.close();
  runner.stop();
  return lines;
}

// Both servers' lines side by side; "ok" where a figure is within its aim.
void compare(const std::vector<Line>& mine, const std::vector<Line>& base, const std::string& base_label) {
  std::printf("\nside by side: this build (%s) | baseline (%s)\n", load::server_label().c_str(), base_label.c_str());
  std::printf("  %-48s %10s %10s %10s | %12s %12s %9s\n", "", "ms", "base ms", "aim ms", "peak MiB",
              "base peak", "aim MiB");
  const auto within = [](double v, double aim) { return aim <= 0 ? " " : v <= aim ? " " : "!"; };
  for (std::size_t i = 0; i < std::min(mine.size(), base.size()); ++i) {
    const Line& m = mine[i];
    const Line& b = base[i];
    std::printf("  %-48s %9.1f%s %9.1f%s %10.0f | %+11.1f%s %+11.1f%s %+9.1f\n", m.what.c_str(), m.ms,
                within(m.ms, m.time_aim_ms), b.ms, within(b.ms, b.time_aim_ms), m.time_aim_ms, m.growth_mib,
                within(m.growth_mib, m.growth_aim_mib), b.growth_mib, within(b.growth_mib, b.growth_aim_mib),
                m.growth_aim_mib);
  }
  std::printf("  (! past its aim; time aims of the baseline are its own small store's)\n");
  std::fflush(stdout);
}

int run(const Options& o) {
  load::raise_open_file_limit();
  if (!o.server_cpus.empty()) load::set_server_cpus(o.server_cpus);
  const auto mine = run_on(o, {});
  if (o.baseline_server.empty()) return 0;
  std::printf("\n");
  const auto base = run_on(o, o.baseline_server);
  compare(mine, base, o.baseline_server);
  return 0;
}

}  // namespace listing_replies

int main(int argc, char** argv) {
  listing_replies::Options o;
  if (!load::read_flags(argc, argv,
                        {{"--occurrences", &o.occurrences},
                         {"--revisions", &o.revisions},
                         {"--enrolments", &o.enrolments},
                         {"--lifecycle", &o.lifecycle},
                         {.name = "--server-cpus", .text = &o.server_cpus},
                         {.name = "--only", .text = &o.only},
                         {.name = "--baseline-server", .text = &o.baseline_server}})) {
    std::fprintf(stderr,
                 "usage: listing_replies [--occurrences N] [--revisions N] [--enrolments N] [--lifecycle N] "
                 "[--server-cpus LIST] [--only schedule|staffing|knowledge|training|ops] "
                 "[--baseline-server PATH]\n");
    return 2;
  }
  return listing_replies::run(o);
}
