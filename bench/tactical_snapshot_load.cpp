// Whole-board reads and writes of a large tactical board watched by many
// members. The board (units, zones, routes with waypoints, strokes) is seeded
// through the store library before the server starts; one more member then
// drives, in order:
//   resync R times: latency and reply bytes;
//   saveSnapshot: time and the stored payload's bytes;
//   restoreSnapshot (after one more unit): time to the reply and until its
//     last frame reached every watcher;
//   cloneSnapshot: time;
//   treeLayout, then undo of it: time to the reply and to the last frame;
// and the server's memory is read at the end.
//
//   tactical_snapshot_load [--watchers N] [--units U] [--zones Z] [--routes R]
//                          [--strokes S] [--resyncs K] [--threads T]
//   (defaults: N 100, U 2000, Z 500, R 200 of 20 waypoints, S 1000 of 100
//    points, K 50, T 4)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "big_board.hpp"
#include "load_common.hpp"
#include "tactical/operations.hpp"
#include "tactical/store.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
using json = nlohmann::json;
using load::now_ns;
using load::on_strand;

namespace {

// Passed to the wait in last_arrival together with the count of watchers that are done.
constexpr std::chrono::seconds kGrace{10};
// Used as the created_at of the driver's role row, so that row is the same on every run.
constexpr std::string_view kSeedTime = "2026-01-01T00:00:01Z";

// Defaults apply to each option not named on the command line; main checks the lower bounds before
// run sees them.
struct Options {
  int watchers = 100;
  int units = 2000;
  int zones = 500;
  int routes = 200;
  int strokes = 1000;
  int resyncs = 50;
  int threads = 4;
};

// One signed-in member. The watch coroutine writes these fields on a runner thread while run and
// last_arrival read them from the main thread, hence the mutex and the atomics.
struct Client : load::Session {
  using Session::Session;
  std::mutex mu;
  // Guarded by mu. It grows by one entry per matching frame and is never trimmed, so last_arrival
  // can look up a seq after the fact.
  std::vector<std::pair<std::uint64_t, std::int64_t>> arrivals;  // (seq, ns) of the board's frames
  // Seq of the frame handled last. It is stored after the arrival is appended, so whoever sees a
  // seq here also finds its entry in arrivals.
  std::atomic<std::uint64_t> top_seq{0};
  // Set once the read loop has ended; run counts these for the final report.
  std::atomic<bool> closed{false};
};

// Creates the board straight through the store and returns its id. On failure the comma expression
// prints first and then yields 1 as the exit status, ending the whole process.
std::string seed_board(const std::filesystem::path& data, const Options& o) {
  auto store = tactical::TacticalStore::open(data / "tactical.db");
  if (!store) std::exit((fmt::print("seed: {}\n", store.error().text()), 1));
  // The sizes are positional: units, zones, routes, strokes.
  auto board = bench::seed_big_board(**store, {o.units, o.zones, o.routes, o.strokes});
  if (!board) std::exit((fmt::print("seed failed\n"), 1));
  return *board;
}

// Sends one request and reads up to its answer, answering pings; the result
// (null on a failure) and the answer's size on the wire.
asio::awaitable<std::pair<json, std::size_t>> request(load::WsStream& ws, std::string id, std::string method,
                                                      json params) {
  // The text has to stay alive in the coroutine frame across the write, because asio::buffer only
  // points at it.
  const std::string text = load::request_text(id, method, params);
  auto [wec, wn] = co_await ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  (void)wn;
  if (wec) co_return std::pair{json(), std::size_t{0}};
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::pair{json(), std::size_t{0}};
    // Event frames, the bulk of what arrives, are skipped unparsed.
    const std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
    // Only the first 32 bytes are searched. That keeps the test cheap on large frames and keeps an
    // answer from being dropped because similar text occurs deep inside its payload.
    if (text.substr(0, 32).find("\"kind\":\"event\"") != std::string_view::npos) continue;
    // With exceptions turned off, malformed text gives a discarded value, which the is_object test
    // below filters out.
    const json e = json::parse(text, nullptr, false);
    if (!e.is_object()) continue;
    const std::string kind = e.value("kind", std::string());
    if (kind == "ping") {
      std::string pong = load::pong_text(e);
      co_await ws.async_write(asio::buffer(pong), asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // Answers to other ids are passed over. An answer without a result gives null too, but with
    // its real size, whereas a failed read or write gives size 0.
    if (kind == "res" && e.value("id", std::string()) == id) {
      const json& payload = e["payload"];
      co_return std::pair{payload.contains("result") ? payload["result"] : json(), n};
    }
  }
}

// Reads the frames as text: a watcher only needs the seq of the board's
// events, and parsing every frame whole would make the client the bottleneck.
asio::awaitable<void> watch(Client& c, std::string board) {
  // A frame counts only if it names this board as a stream and also contains the tactical ending
  // below; other frames are ignored.
  const std::string envelope_stream = "\"stream\":\"" + board + "\"";
  constexpr std::string_view kEventEnd = ",\"stream\":\"tactical\"}";
  constexpr std::string_view kSeq = "\"seq\":";
  beast::flat_buffer buffer;
  for (;;) {
    // Clearing keeps the allocated memory, so one buffer serves all frames. The text view below is
    // valid only until the next clear.
    buffer.clear();
    auto [ec, n] = co_await c.ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) break;
    // Taken before any scanning, so the search time does not count towards the arrival.
    const std::int64_t t = now_ns();
    const std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (text.find("\"kind\":\"ping\"") != std::string_view::npos) {
      const json e = json::parse(text, nullptr, false);
      std::string pong = load::pong_text(e);
      co_await c.ws->async_write(asio::buffer(pong), asio::as_tuple(asio::use_awaitable));
      continue;
    }
    const std::size_t end = text.rfind(kEventEnd);
    if (end == std::string_view::npos || text.find(envelope_stream) == std::string_view::npos) continue;
    // Searching backwards from the ending picks the seq nearest to it, not an earlier one in the
    // frame. For a frame ending in "seq":4711,"stream":"tactical"} the result is 4711.
    const std::size_t at = text.rfind(kSeq, end);
    if (at == std::string_view::npos) continue;
    // The view is not null-terminated, but the number stops at the latest at the comma that begins
    // kEventEnd, so the parse stays inside the frame.
    const std::uint64_t seq = std::strtoull(text.data() + at + kSeq.size(), nullptr, 10);
    {
      std::lock_guard lock(c.mu);
      c.arrivals.emplace_back(seq, t);
    }
    // Must follow the append above: last_arrival waits on this value and then searches arrivals.
    c.top_seq.store(seq, std::memory_order_release);
  }
  c.closed.store(true);
}

// Both arguments are nanoseconds: 1,000,000 and 3,500,000 give 2.5 ms.
double ms_since(std::int64_t t0, std::int64_t t) { return static_cast<double>(t - t0) / 1e6; }

// Waits until every watcher saw `target`; then the latest arrival of that seq
// (ms after t0) and how many watchers got it.
std::pair<double, int> last_arrival(std::vector<std::unique_ptr<Client>>& watchers, std::uint64_t target,
                                    std::int64_t t0) {
  // Counts with >= because a watcher may already have moved past the target by the time it is
  // polled.
  const auto reached = [&] {
    long n = 0;
    for (auto& w : watchers) n += w->top_seq.load() >= target ? 1 : 0;
    return n;
  };
  load::wait_while_progressing([&] { return reached() == static_cast<long>(watchers.size()); }, reached, kGrace);
  // Starting at t0 makes the result 0 ms with a count of 0 when no watcher got the frame. With
  // arrivals 12 ms and 15 ms after t0 it is 15 ms and 2.
  std::int64_t last = t0;
  int complete = 0;
  for (auto& w : watchers) {
    // The watchers keep reading during this scan, so each list is locked while it is walked.
    std::lock_guard lock(w->mu);
    for (const auto& [seq, t] : w->arrivals)
      if (seq == target) {
        last = std::max(last, t);
        ++complete;
      }
  }
  return {ms_since(t0, last), complete};
}

// Returns 0 when every watcher received the last frame of both the restore and the undo, otherwise
// 1. A failed clone or an incomplete treeLayout delivery is only printed.
int run(const Options& o) {
  std::string board;
  load::Server server(false, [&](const std::filesystem::path& data) { board = seed_board(data, o); });
  if (!server.started()) return (fmt::print("the server did not start:\n{}\n", server.err()), 1);
  // One account more than there are watchers; the last one becomes the driver.
  const int total = o.watchers + 1;
  const auto accounts = load::register_all(server, total, "snap", "tactical load password");
  if (static_cast<int>(accounts.size()) != total)
    return (fmt::print("registered {} of {} members\n", accounts.size(), total), 1);
  {
    // The driver may do everything on the board.
    auto store = tactical::TacticalStore(server.data_dir() / "tactical.db");
    auto db = store.open_connection().value();
    auto st = db.prepare("INSERT INTO tactical_board_roles (board_id, account_id, role, created_at) "
                         "VALUES (?1, ?2, 'owner', ?3)")
                  .value();
    // The row needs the driver's user id, which exists only after registration, so it cannot be
    // part of the seeding.
    if (!st.bind_all(board, accounts.back().user_id, kSeedTime) || !st.run())
      return (fmt::print("could not make the driver an owner\n"), 1);
  }

  // Declared before the clients because they are built on its ioc, and so destroyed after them.
  load::Runner runner(o.threads);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < total; ++i) clients.push_back(std::make_unique<Client>(runner.ioc));
  if (auto failed = load::connect_all(clients, accounts, server.endpoint(), "snapshot-load"))
    return (fmt::print("a member could not sign in: {}\n", *failed), 1);
  // The driver leaves the list before the watch loops start. A websocket stream allows one read at
  // a time, and request does its own reading on this one.
  std::unique_ptr<Client> driver = std::move(clients.back());
  clients.pop_back();
  for (auto& w : clients) asio::co_spawn(w->strand, watch(*w, board), asio::detached);
  int seq = 0;
  // Runs one request on the driver's strand and hands back its result; out is read right
  // afterwards, so this relies on on_strand returning only when the coroutine is done. Ids d1, d2
  // and so on tie each answer to its request.
  const auto call = [&](std::string method, json params) {
    std::pair<json, std::size_t> out;
    on_strand(*driver, [&]() -> asio::awaitable<void> {
      out = co_await request(*driver->ws, "d" + std::to_string(++seq), std::move(method), std::move(params));
    });
    return out;
  };
  const json board_params = {{"boardId", board}};

  // resync
  std::vector<double> resync_us;
  std::size_t resync_bytes = 0;
  for (int i = 0; i < o.resyncs; ++i) {
    const std::int64_t t = now_ns();
    auto [snap, bytes] = call("castrel.tactical.resync", board_params);
    resync_us.push_back(static_cast<double>(now_ns() - t) / 1e3);
    if (!snap.is_object()) return (fmt::print("resync failed\n"), 1);
    // Keeps the size of the last reply only, which is the one printed.
    resync_bytes = bytes;
  }
  fmt::print("resync x{}: latency ms p50 {:.2f} p99 {:.2f} | reply {:.2f} MiB\n", o.resyncs,
             load::percentile(resync_us, 0.5) / 1e3, load::percentile(resync_us, 0.99) / 1e3,
             static_cast<double>(resync_bytes) / 1048576.0);

  // saveSnapshot
  std::int64_t t = now_ns();
  auto [saved, saved_bytes] = call("castrel.tactical.saveSnapshot", {{"boardId", board}, {"name", "bench"}});
  const double save_ms = ms_since(t, now_ns());
  if (!saved.is_object()) return (fmt::print("saveSnapshot failed\n"), 1);
  const std::string snapshot_id = saved.value("id", std::string());
  // Stays 0 if the row is not found or its length is not an integer.
  std::int64_t payload_bytes = 0;
  {
    auto db = tactical::TacticalStore(server.data_dir() / "tactical.db").open_connection().value();
    auto st = db.prepare("SELECT length(payload) FROM tactical_board_snapshots WHERE id = ?1").value();
    if (st.bind_all(snapshot_id) && st.step() && st.column_type(0) == tactical::sql::column_type::integer)
      payload_bytes = st.column_int64(0);
  }
  fmt::print("saveSnapshot: {:.1f} ms | payload {:.2f} MiB\n", save_ms, static_cast<double>(payload_bytes) / 1048576.0);

  // restoreSnapshot, after one more unit
  auto [made, made_bytes] = call("castrel.tactical.createUnit", {{"boardId", board}, {"callsign", "late"}, {"x", 0}, {"y", 0}});
  (void)made_bytes;
  if (!made.is_object()) return (fmt::print("createUnit failed\n"), 1);
  // Seq of the board after the new unit, the base for the targets below. Each later operation
  // answers with its number of events, which is added to get the seq of its last frame: 4000 and a
  // restore of 3700 events give 7700.
  std::uint64_t head = made.value("seq", std::uint64_t{0});
  t = now_ns();
  auto [restored, restored_bytes] =
      call("castrel.tactical.restoreSnapshot", {{"boardId", board}, {"snapshotId", snapshot_id}});
  (void)restored_bytes;
  // Taken before waiting for the watchers, so reply time and delivery time are separate figures
  // from the same start.
  const double restore_reply_ms = ms_since(t, now_ns());
  if (!restored.is_number()) return (fmt::print("restoreSnapshot failed\n"), 1);
  head += restored.get<std::uint64_t>();
  auto [restore_last_ms, restore_complete] = last_arrival(clients, head, t);
  fmt::print("restoreSnapshot: {} events | reply {:.1f} ms | last frame at every watcher {:.1f} ms ({} of {} got it)\n",
             restored.get<std::uint64_t>(), restore_reply_ms, restore_last_ms, restore_complete, clients.size());

  // cloneSnapshot
  t = now_ns();
  auto [copy, copy_bytes] =
      call("castrel.tactical.cloneSnapshot", {{"boardId", board}, {"snapshotId", snapshot_id}, {"name", "copy"}});
  (void)copy_bytes;
  fmt::print("cloneSnapshot: {:.1f} ms{}\n", ms_since(t, now_ns()), copy.is_object() ? "" : " (failed)");

  // treeLayout and its undo
  t = now_ns();
  auto [laid, laid_bytes] = call("castrel.tactical.treeLayout", board_params);
  (void)laid_bytes;
  if (!laid.is_number()) return (fmt::print("treeLayout failed\n"), 1);
  head += laid.get<std::uint64_t>();
  // Waiting here also lets the layout's frames drain before the undo is timed.
  auto [layout_last_ms, layout_complete] = last_arrival(clients, head, t);
  t = now_ns();
  auto [undone, undone_bytes] = call("castrel.tactical.undo", board_params);
  (void)undone_bytes;
  const double undo_reply_ms = ms_since(t, now_ns());
  if (!undone.is_number()) return (fmt::print("undo failed\n"), 1);
  head += undone.get<std::uint64_t>();
  auto [undo_last_ms, undo_complete] = last_arrival(clients, head, t);
  fmt::print(
      "treeLayout: {} moves, last frame {:.1f} ms ({} watchers) | undo: {} events | reply {:.1f} ms | last frame at "
      "every watcher {:.1f} ms ({} of {} got it)\n",
      laid.get<std::uint64_t>(), layout_last_ms, layout_complete, undone.get<std::uint64_t>(), undo_reply_ms,
      undo_last_ms, undo_complete, clients.size());

  // Counted before the connections are dropped below, so that the shutdown itself is not reported
  // as disconnects.
  int closed = 0;
  for (auto& w : clients) closed += w->closed.load() ? 1 : 0;
  fmt::print("server rss {} MiB | watchers disconnected {}\n", load::rss_kib(server.pid()) / 1024, closed);
  std::fflush(stdout);

  // Posted to each client's strand because the watch loop may be using the same stream there.
  for (auto& c : clients) asio::post(c->strand, [&ws = *c->ws] { load::drop(ws); });
  asio::post(driver->strand, [&ws = *driver->ws] { load::drop(ws); });
  runner.stop();
  return restore_complete == static_cast<int>(clients.size()) && undo_complete == static_cast<int>(clients.size())
             ? 0
             : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // Arguments are read as name and value pairs, so a final name without a value is not looked at.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view a = argv[i];
    // Text that is not a number becomes 0, which the check below rejects for watchers, units,
    // resyncs and threads. Zones, routes and strokes may be 0.
    const int v = std::atoi(argv[i + 1]);
    if (a == "--watchers") o.watchers = v;
    else if (a == "--units") o.units = v;
    else if (a == "--zones") o.zones = v;
    else if (a == "--routes") o.routes = v;
    else if (a == "--strokes") o.strokes = v;
    else if (a == "--resyncs") o.resyncs = v;
    else if (a == "--threads") o.threads = v;
    else return (fmt::print("unknown option {}\n", a), 2);
  }
  if (o.watchers < 1 || o.units < 1 || o.resyncs < 1 || o.threads < 1)
    return (fmt::print("watchers, units, resyncs and threads must be at least 1\n"), 2);
  // Comes before run because every member holds its own connection, and so a file descriptor.
  load::raise_open_file_limit();
  return run(o);
}
