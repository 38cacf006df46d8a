// The home overview, in memory and end to end.
//
// In memory: trelm::build_snapshot over a synthetic operations picture of 200
// operations, 10,000 participations, 2,000 orders with 5 receipts each, 500
// logistics requirements, 5,000 reservations and 50 active calls, for a viewer
// who commands operations, handles logistics and administers the server (so
// every lane and every shortage is worked out). Milliseconds per build, and
// per build with the reply value written: median and 95th percentile.
//
// End to end: the release server on loopback with 20 live operations of 30
// participants, the viewer taking part in all of them; one connection asks
// "trelm.snapshot" again and again (each answer evaluates the readiness of
// the 20 cards). Milliseconds per call: median, 95th percentile, maximum.
//
//   trelm_snapshot [RUNS] [CALLS]   RUNS builds (1 to 2,000, default 200),
//                                   CALLS end-to-end calls (1 to 1,000, default 100)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "load_common.hpp"
#include "operations/store.hpp"
#include "trelm/build.hpp"
#include "trelm/json.hpp"

namespace {

namespace asio = boost::asio;
using json = nlohmann::json;

// Fixed, so the overview does not depend on the day the benchmark runs. Against day(), operations
// 0 to 56 fall before this moment and 57 onwards after it, which gives the build both past and
// coming dates.
constexpr const char* kNow = "2026-03-02T12:00:00Z";
// Lacks the five-digit form that id() makes, so no generated account can equal it: the viewer
// appears just where the code below puts it.
constexpr const char* kViewer = "usr_viewer";

// Records are linked by forming the same text from the same number on both sides: id("op", 7) is
// "op_00007" in the operation and in whatever refers to it. Change a numbering formula below and
// its references must change with it.
std::string id(const char* prefix, int n) { return fmt::format("{}_{:05}", prefix, n); }
// Day d of a year of 12 months of 28 days, at the hour.
std::string day(int d, int hour = 19) {
  // The operators group as (d / 28) % 12, so day(199) is 2026-08-04 and day(336) is back at 1
  // January. 28 days a month keeps each date valid in February too, and the fixed width makes text
  // order equal time order.
  return fmt::format("2026-{:02}-{:02}T{:02}:00:00Z", 1 + d / 28 % 12, 1 + d % 28, hour);
}

// --- in memory ------------------------------------------------------------------

constexpr int kOperations = 200;
constexpr int kPartsPerOp = 50;      // 10,000
constexpr int kOrdersPerOp = 10;     // 2,000
constexpr int kReceipts = 5;
constexpr int kRequirements = 500;   // on the first 100 operations
constexpr int kReservations = 5000;
constexpr int kCalls = 50;
constexpr int kItems = 50;
constexpr int kLocations = 10;

// Nothing here is random: shapes come from remainders of the loop counters, so each run measures
// the same picture. The divisors mostly differ, which mixes roles, states and gaps across the
// operations.
operations::OpsSnapshot synthetic_picture() {
  // Picked by i % 10, so with 200 operations each entry stands for 20 of them: 40 live, 20
  // staging, 40 published, 40 completed and 20 each of the other three. The literal 10 has to
  // follow the length of this list.
  static const char* const statuses[] = {"live",      "live",      "staging", "published", "published",
                                         "completed", "completed", "draft",   "completing", "cancelled"};
  static const char* const rsvps[] = {"yes", "yes", "maybe", "no", "", "none"};
  static const char* const receipt_states[] = {"pending", "delivered", "acknowledged", "done"};
  static const char* const priorities[] = {"normal", "high", "critical", "low"};
  operations::OpsSnapshot s;
  s.seq = 123456;
  for (int i = 0; i < kOperations; ++i) {
    operations::Operation o;
    o.id = id("op", i);
    o.name = fmt::format("Operation {}", i);
    o.kind = "fleet";
    o.status = statuses[i % 10];
    // Sixteen operations (0, 13, ... 195) have no schedule, so the build also meets an empty date.
    o.scheduled_at = i % 13 == 0 ? "" : day(i);
    o.started_at = o.status == "live" ? day(i, 20) : "";
    o.completed_at = o.status == "completed" ? day(i, 23) : "";
    o.tactical_board_id = i % 3 == 0 ? id("board", i) : "";
    // The viewer commands 29 of the 200 operations: 0, 7, ... 196.
    o.commander_id = i % 7 == 0 ? kViewer : id("usr", i);
    o.updated_at = day(i, 8);
    o.revision = static_cast<std::uint64_t>(i);
    // Copied, not moved: the loops below still read o.id and o.status.
    s.operations.push_back(o);
    for (int u = 0; u < 5; ++u) {
      operations::Unit unit;
      unit.id = id("unit", i * 5 + u);
      unit.operation_id = o.id;
      unit.name = fmt::format("Unit {}", u);
      // The first unit has no leader, and on each eleventh operation the viewer leads the second
      // one.
      unit.leader_id = u == 0 ? "" : (i % 11 == 0 && u == 1 ? kViewer : id("usr", i * 5 + u));
      s.units.push_back(unit);
    }
    for (int p = 0; p < kPartsPerOp; ++p) {
      operations::Participation part;
      part.operation_id = o.id;
      // Fifty consecutive numbers out of 1,000 cannot repeat an account within one operation,
      // while the step of 37 makes neighbours overlap: operation 0 has 0 to 49, operation 1 has 37
      // to 86. The viewer takes the first place on each fourth operation.
      part.account_id = p == 0 && i % 4 == 0 ? kViewer : id("usr", (i * 37 + p) % 1000);
      // The viewer sits at p = 0 on operations 0, 4, 8 and so on, so its own answers cycle through
      // "yes", "" and "maybe".
      part.rsvp = rsvps[(i + p) % 6];
      // Stays within the operation's own five units: operation 3 owns units 15 to 19, and
      // participant 7 goes to unit 17.
      part.unit_id = id("unit", i * 5 + p % 5);
      part.checked_in_at = p % 3 == 0 ? day(i, 19) : "";
      part.current_asset_id = p % 4 == 0 ? id("asset", i) : "";
      part.updated_at = day(i, 9);
      s.participations.push_back(part);
    }
    for (int k = 0; k < kOrdersPerOp; ++k) {
      operations::Order order;
      order.id = id("ord", i * kOrdersPerOp + k);
      order.operation_id = o.id;
      order.text = fmt::format("Order {}", k);
      order.priority = priorities[k % 4];
      order.status = k % 5 == 4 ? "cancelled" : "issued";
      // The hour is 10 + k, which stays valid up to 14 orders per operation; a fifteenth would
      // give hour 24.
      order.issued_at = day(i, 10 + k);
      order.updated_at = order.issued_at;
      // Receipts go to the first five participants of the same operation, by the same formula as
      // above, viewer included. The viewer's receipt (r = 0) is pending on orders 0, 4 and 8, and
      // order 4 is one of the cancelled ones.
      for (int r = 0; r < kReceipts; ++r)
        order.receipts.push_back({r == 0 && i % 4 == 0 ? kViewer : id("usr", (i * 37 + r) % 1000),
                                  receipt_states[(k + r) % 4], "", order.issued_at});
      s.orders.push_back(order);
    }
    for (int k = 0; k < 3; ++k) {
      operations::TacticalRequest r;
      r.id = id("req", i * 3 + k);
      r.operation_id = o.id;
      r.kind = "medevac";
      r.priority = k == 0 ? "critical" : "normal";
      r.status = k == 2 ? "in_progress" : "open";
      r.handler_id = k == 2 && i % 5 == 0 ? kViewer : "";
      r.updated_at = day(i, 11);
      s.requests.push_back(r);
    }
    for (int g = 0; g < 2; ++g) {
      operations::CommsGroup group;
      group.id = id("grp", i * 2 + g);
      group.operation_id = o.id;
      group.name = g == 0 ? "Command" : "All hands";
      group.kind = "net";
      group.channel_id = id("chn", i * 2 + g);
      group.member_ids = {id("usr", i), kViewer};
      group.open_to_all = g == 1;
      s.comms_groups.push_back(group);
    }
    operations::EventAsset asset;
    asset.id = id("asset", i);
    asset.operation_id = o.id;
    s.event_assets.push_back(asset);
    for (int e = 0; e < 3; ++e) {
      operations::LifecycleEntry entry;
      // Runs on across operations without gaps, from 1 to 600.
      entry.seq = static_cast<std::uint64_t>(i * 3 + e + 1);
      entry.operation_id = o.id;
      entry.at = day(i, 12 + e);
      entry.kind = e == 2 ? "comms" : "status";
      entry.to_status = e == 2 ? "" : o.status;
      s.lifecycle.push_back(entry);
    }
  }
  for (int it = 0; it < kItems; ++it)
    for (int l = 0; l < kLocations; ++l) {
      operations::InventoryPosition p;
      p.id = id("pos", it * kLocations + l);
      p.item_id = id("item", it);
      p.location_id = id("loc", l);
      // Stock runs from 0 to 6, so some positions are empty: item 3 at location 4 holds 7 % 7 = 0.
      p.quantity = (it + l) % 7;
      s.positions.push_back(p);
    }
  for (int r = 0; r < kRequirements; ++r) {
    operations::LogisticsRequirement req;
    req.id = id("lrq", r);
    // Since 50, 10 and 5 all divide 100, the five requirements of one operation ask for the same
    // item, place and amount. Operation 7 gets requirements 7, 107, 207, 307 and 407, each wanting
    // 6 of item 7 at location 7, where the stock is 0.
    req.operation_id = id("op", r % 100);
    req.item_id = id("item", r % kItems);
    req.staging_location_id = id("loc", r % kLocations);
    req.quantity = 4 + r % 5;
    s.requirements.push_back(req);
    operations::LogisticsRequest lr;
    lr.id = id("lreq", r);
    lr.operation_id = req.operation_id;
    // Half of the requests name no requirement and are tied to the operation alone.
    lr.requirement_id = r % 2 == 0 ? req.id : "";
    lr.status = r % 3 == 0 ? "submitted" : (r % 3 == 1 ? "approved" : "allocated");
    lr.quantity = 2;
    lr.approved_quantity = r % 3 == 1 ? 2 : 0;
    lr.updated_at = day(r, 13);
    s.log_requests.push_back(lr);
  }
  for (int v = 0; v < kReservations; ++v) {
    operations::Reservation res;
    res.id = id("res", v);
    // Requests and positions both number 500, so the ten reservations of a request share one
    // position, and ten units are booked where at most 6 are in stock. As 500 is a multiple of 4,
    // they share one status too. Reservation 1234 belongs to request 234, operation 34 and
    // position 234.
    res.request_id = id("lreq", v % kRequirements);
    res.operation_id = id("op", v % kRequirements % 100);
    res.position_id = id("pos", v % (kItems * kLocations));
    res.quantity = 1;
    res.status = v % 4 == 0 ? "in_transit" : "reserved";
    s.reservations.push_back(res);
  }
  for (int t = 0; t < 200; ++t) {
    operations::Transfer tr;
    tr.id = id("trf", t);
    tr.operation_id = id("op", t);
    tr.status = t % 2 == 0 ? "in_transit" : "draft";
    // The viewer crews each tenth transfer; those numbers are even, so all 20 of them are in
    // transit.
    tr.crew_ids = {id("usr", t), t % 10 == 0 ? kViewer : id("usr", t + 1)};
    tr.carrier_label = "Hauler";
    tr.updated_at = day(t, 14);
    s.transfers.push_back(tr);
  }
  for (int m = 0; m < 50; ++m) {
    operations::Mission mission;
    mission.id = id("mis", m);
    mission.title = fmt::format("Mission {}", m);
    mission.status = m % 5 == 0 ? "active" : "open";
    mission.team_slots = 4;
    mission.members = {{id("usr", m), "", ""}};
    s.missions.push_back(mission);
  }
  return s;
}

std::vector<trelm::TrelmCall> synthetic_calls() {
  std::vector<trelm::TrelmCall> calls;
  for (int c = 0; c < kCalls; ++c) {
    trelm::TrelmCall call;
    // For even c, c * 3 is even and hits the "Command" channel of an operation: call 4 is on
    // channel 12, which belongs to operation 6. Odd calls use a channel that no group has.
    call.channel_id = c % 2 == 0 ? id("chn", c * 3) : id("chn_free", c);
    call.channel_name = fmt::format("Channel {}", c);
    for (int p = 0; p < 5; ++p) call.participant_ids.push_back(id("usr", c * 5 + p));
    if (c % 10 == 0) call.participant_ids.push_back(kViewer);
    calls.push_back(call);
  }
  return calls;
}

// The steady clock cannot jump when the system time is adjusted, so a difference is never
// negative.
double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void in_memory(int runs) {
  const operations::OpsSnapshot picture = synthetic_picture();
  trelm::TrelmInputs in(picture);
  in.generated_at = kNow;
  in.calls = synthetic_calls();
  in.online_users = 120;
  in.connections = 150;
  in.viewer_id = kViewer;
  in.administrator = in.manage_server = in.manage_operations = true;
  in.manage_logistics = in.approve_logistics = true;

  // Built once before the timing starts, so first-use costs stay out of the samples; the sizes
  // printed below show that the lanes really hold something.
  const trelm::TrelmSnapshot shape = trelm::build_snapshot(in);
  fmt::print("in memory: {} operations, {} participations, {} orders, {} requirements, {} reservations, {} calls\n",
             picture.operations.size(), picture.participations.size(), picture.orders.size(),
             picture.requirements.size(), picture.reservations.size(), in.calls.size());
  fmt::print("  the overview: {} active, {} needing action, {} risks, {} live, {} recent\n", shape.active.size(),
             shape.needs_action.size(), shape.risks.size(), shape.live_now.size(), shape.recent.size());

  std::vector<double> build, written;
  std::size_t sink = 0;
  for (int r = 0; r < runs; ++r) {
    auto start = std::chrono::steady_clock::now();
    const auto overview = trelm::build_snapshot(in);
    build.push_back(ms_since(start));
    // The second clock covers a fresh build plus the writing, so subtract the medians to estimate
    // the writing alone. Freeing the temporary snapshot falls inside this time, whereas overview
    // is freed after both clocks were read.
    start = std::chrono::steady_clock::now();
    const auto value = trelm::write_snapshot_value(trelm::build_snapshot(in));
    written.push_back(ms_since(start));
    // Uses both results, and the test after the report uses the sum, so the compiler cannot drop
    // the work being timed.
    sink += overview.risks.size() + value.size();
  }
  fmt::print("  ms per build:              median {:.3f}  p95 {:.3f}\n", load::percentile(build, 0.5),
             load::percentile(build, 0.95));
  fmt::print("  ms per build with its value: median {:.3f}  p95 {:.3f}   ({} builds)\n",
             load::percentile(written, 0.5), load::percentile(written, 0.95), runs);
  if (sink == 0) std::puts("");
}

// --- end to end -----------------------------------------------------------------

constexpr int kLiveOperations = 20;
constexpr int kLiveParticipants = 30;
constexpr const char* kAt = "2026-03-01T10:00:00Z";

// Fills the database file directly through the store, not through server calls. The store is a
// local, gone by the time the caller restarts the server.
void seed(const std::filesystem::path& data, const std::string& viewer) {
  auto opened = operations::OpsStore::open(data / "operations.db");
  // The inner parentheses make this a comma expression: the message is printed first, then 1
  // becomes the exit code. The same form is used for the other fatal errors.
  if (!opened) std::exit((fmt::print("seed: the operations store did not open\n"), 1));
  auto& store = **opened;
  const auto fail = [](const operations::OpsError& e) { std::exit((fmt::print("seed: {}\n", e.text()), 1)); };
  for (int k = 0; k < kLiveOperations; ++k) {
    operations::OperationCreateParams params;
    params.name = fmt::format("Operation {}", k);
    params.commander_id = k % 4 == 0 ? viewer : "";
    auto op = store.create_operation(params, "usr_seed", kAt);
    if (!op) fail(op.error());
    const std::string op_id = op->value.id;
    operations::ParticipationPatch yes;
    yes.rsvp = "yes";
    for (int n = 0; n < kLiveParticipants; ++n) {
      // The viewer is one of the 30, and the other 29 accounts differ per operation, so it is the
      // only account the operations share. Those others are never registered with the server.
      const std::string account = n == 0 ? viewer : fmt::format("usr_extra_{}_{}", k, n);
      if (auto joined = store.set_participation_unkeyed(op_id, account, yes, account, kAt); !joined)
        fail(joined.error());
    }
    // Participants join before the status moves, and it moves one stage at a time; the first
    // refused step ends the run.
    for (const char* status : {"published", "staging", "live"})
      if (auto moved = store.set_operation_status_manual(op_id, status, "usr_seed", kAt); !moved) fail(moved.error());
  }
}

// The order matters: registering yields the user id that the role grant and the seeding need, and
// the restart comes after the seeding so the measured server starts with the operations already in
// its file.
void end_to_end(int calls) {
  load::raise_open_file_limit();
  load::Server server(true);
  if (!server.started()) std::exit((fmt::print("the server did not start:\n{}\n", server.err()), 1));
  const auto registered = load::register_all(server, 1, "trelm", "trelm bench password");
  if (registered.size() != 1) std::exit((fmt::print("the viewer could not register\n"), 1));
  const load::Account viewer = registered.front();
  const auto owned = server.admin("PUT", "/admin/members/" + viewer.user_id + "/roles",
                                  R"({"roleIds":["role_owner","role_member"]})");
  if (owned.status != 200) std::exit((fmt::print("grant: {} {}\n", owned.status, owned.body), 1));
  seed(server.data_dir(), viewer.user_id);
  server.restart();
  if (!server.started()) std::exit((fmt::print("the server did not start again:\n{}\n", server.err()), 1));

  load::Runner runner(1);
  std::vector<std::unique_ptr<load::Session>> sessions;
  sessions.push_back(std::make_unique<load::Session>(runner.ioc));
  // A value here means failure and carries its text; an empty result is success.
  if (auto failed = load::connect_all(sessions, {viewer}, server.endpoint(), "trelm-bench"))
    std::exit((fmt::print("the viewer could not sign in: {}\n", *failed), 1));
  load::settle(server.pid());

  load::Session& s = *sessions.front();
  std::vector<double> samples;
  // Empty means all is well. The coroutine writes this, samples and active by reference, so they
  // may be read only once on_strand has run it to its end.
  std::string failure;
  std::size_t active = 0;
  load::on_strand(s, [&]() -> asio::awaitable<void> {
    // Three calls to warm up, then the measured ones; each awaited before the next.
    for (int i = -3; i < calls && failure.empty(); ++i) {
      // Ids run from "t0" in the warm-up to "t3" for the first measured call, so each answer can
      // be matched to its own request.
      const std::string req = "t" + std::to_string(i + 3);
      const std::string text = load::request_text(req, "trelm.snapshot", json::object());
      // Started after the request text is built, and read again once the answer has been parsed,
      // so the client's parsing is part of the figure.
      const auto start = std::chrono::steady_clock::now();
      // as_tuple hands back the error code instead of throwing, which lets a failed write be
      // reported like the other failures.
      auto [ec, n] = co_await s.ws->async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) {
        failure = "write: " + ec.message();
        break;
      }
      // Other envelopes may arrive in between, so reading goes on until the answer with this id. A
      // break leaves just this inner loop; the outer one then stops because failure is no longer
      // empty.
      for (;;) {
        const json e = co_await load::next_envelope(*s.ws);
        if (e.is_null()) {
          failure = "the connection ended";
          break;
        }
        if (e.value("kind", std::string()) != "res" || e.value("id", std::string()) != req) continue;
        const json& payload = e["payload"];
        if (!payload.contains("result") || !payload["result"].is_object()) {
          failure = payload.dump();
          break;
        }
        if (i >= 0) samples.push_back(ms_since(start));
        active = payload["result"]["active"].size();
        break;
      }
    }
  });
  // The connection is closed and the runner stopped before failure is looked at, so both outcomes
  // pass through the same shutdown.
  load::drop(*s.ws);
  runner.stop();
  if (!failure.empty()) std::exit((fmt::print("trelm.snapshot failed: {}\n", failure), 1));
  fmt::print("end to end: {} live operations of {} participants, the viewer in all ({} cards); {}\n",
             kLiveOperations, kLiveParticipants, active, load::machine_load());
  fmt::print("  ms per \"trelm.snapshot\": median {:.2f}  p95 {:.2f}  max {:.2f}   ({} calls)\n",
             load::percentile(samples, 0.5), load::percentile(samples, 0.95), load::percentile(samples, 1.0),
             samples.size());
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is no number, which the clamp lifts to 1: "abc" means one build,
  // "5000" means 2,000.
  const int runs = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, 2000) : 200;
  const int calls = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, 1000) : 100;
  in_memory(runs);
  // Shows the in-memory figures before the slower server part begins, even when output goes to a
  // pipe or file and is fully buffered.
  std::fflush(stdout);
  end_to_end(calls);
  return 0;
}
