// The debrief of a busy operation on a real operations.db: the operation's
// journal window holds 20,000 changes (the read limit), half of them other
// operations', and 60 annotations of three revisions each. Most figures
// rebuild the history as a request does (the operation, the journal window,
// the snapshot, the readiness runs) and then do their own work (timeline
// pages, summaries, exports with their recorded row); the others time one
// step over a history read once (the journal read, the build, the summary
// figures, the content hash) or the annotation reads alone. Milliseconds per
// call, median and 95th percentile over a bounded number of runs, then the
// process's peak memory.
//
//   debrief_history [RUNS]    RUNS per figure, 1 to 500 (default 30)
//
// A figure is one entry of `figures()`: a name and a call over the World.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/time.hpp"
#include "debrief/annotations.hpp"
#include "debrief/export.hpp"
#include "debrief/history.hpp"
#include "debrief/store.hpp"
#include "debrief/summary.hpp"
#include "operations/store.hpp"
#include "preflight/store.hpp"
#include "rpc/debrief/history.hpp"

namespace debrief_bench {

constexpr int kOwnChanges = 10'000;    // changes of the debriefed operation
constexpr int kOtherChanges = 10'000;  // changes of other operations in the same window
constexpr int kMembers = 200;
constexpr int kUnits = 10;
constexpr int kOrders = 100;
constexpr int kRuns = 20;  // readiness runs
constexpr int kBatch = 200;  // changes per journalled write while seeding
constexpr int kAnnotations = 60;  // on the debriefed operation, each edited twice

std::string id(const char* prefix, int n) { return fmt::format("{}_{:05}", prefix, n); }

// A time text `ms` milliseconds after the start of the operation.
std::string at_ms(long long ms) { return common::ms_to_rfc3339(common::parse_time_ms("2026-01-01T10:00:00Z") + ms); }

struct World {
  std::filesystem::path dir;
  std::shared_ptr<operations::OpsStore> ops;
  std::shared_ptr<preflight::PreflightStore> readiness;
  std::shared_ptr<debrief::DebriefStore> debrief;
  std::string op_id;
  std::string now = at_ms(3'600'000);
  schedule_rpc::LoadedHistory loaded;  // one request's history, kept for the in-memory figures
  std::uint64_t scanned = 0;
  std::vector<operations::OpsEvent> events;  // the journal window as read, for the build alone
  bool truncated = false;
  std::size_t entries = 0;

  World() {
    char pattern[] = "/tmp/qv-debrief-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    dir = pattern;
    operations::OpsStoreOptions quiet;
    quiet.log = [](const std::string&) {};
    auto o = operations::OpsStore::open(dir / "operations.db", std::move(quiet));
    if (!o) throw std::runtime_error(o.error().text());
    ops = *o;
    auto r = preflight::PreflightStore::open(dir / "preflight.db");
    if (!r) throw std::runtime_error(r.error().text());
    readiness = *r;
    auto d = debrief::DebriefStore::open(dir / "debrief.db");
    if (!d) throw std::runtime_error(d.error().text());
    debrief = *d;
    seed();
    loaded = history();
    scanned = loaded.tally.events;
    events = journal();
    truncated = loaded.history.truncated;
    entries = loaded.history.entries.size();
  }
  ~World() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  template <class T>
  static T must(std::expected<T, operations::OpsError> r, const char* what) {
    if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().text());
    return std::move(*r);
  }

  // The operation with its units and members through the store's own
  // methods, then the rest of the window as journalled batches of changes.
  void seed() {
    operations::OperationCreateParams create;
    create.name = "Busy operation";
    op_id = must(ops->create_operation(create, "acct_boss", at_ms(0)), "operation").value.id;
    create.name = "Neighbour";
    const std::string other_id = must(ops->create_operation(create, "acct_boss", at_ms(0)), "operation").value.id;
    std::vector<std::string> units;
    for (int u = 0; u < kUnits; ++u) {
      operations::UnitCreateParams unit;
      unit.operation_id = op_id;
      unit.name = fmt::format("Unit {}", u);
      units.push_back(must(ops->create_unit(unit, "acct_boss", at_ms(1)), "unit").value.id);
    }

    // The changes made so far count toward the operation's half.
    const auto head = must(ops->journal_head(), "journal head");
    const int own_changes = kOwnChanges - static_cast<int>(head);
    std::vector<operations::OpsOp> own;
    std::vector<operations::OpsOp> other;
    own.reserve(kOwnChanges);
    other.reserve(kOtherChanges);
    // The debriefed operation: members joining, moving, reporting; orders
    // with receipts; calls for help; assets; status moves.
    std::vector<operations::Participation> members(kMembers);
    for (int m = 0; m < kMembers; ++m) {
      auto& p = members[m];
      p.operation_id = op_id;
      p.account_id = id("acct", m);
      p.rsvp = "yes";
      p.operational_state = "active";
      p.state_source = "player";
      p.fuel_pct = p.ammo_pct = p.hull_pct = 100;
    }
    const char* statuses[] = {"published", "staging", "live"};
    for (int i = 0; static_cast<int>(own.size()) < own_changes; ++i) {
      const int m = i % kMembers;
      auto& p = members[m];
      switch (i % 8) {
        case 0: p.unit_id = units[static_cast<std::size_t>(i / 8) % units.size()]; break;
        case 1: p.location = fmt::format("Sector {}", i % 97); p.location_updated_at = at_ms(i); break;
        case 2: p.fuel_pct = (p.fuel_pct + 93) % 101; p.resources_updated_at = at_ms(i - 200'000); break;
        case 3: p.operational_state = i % 16 == 3 ? "down" : "active"; p.state_changed_at = at_ms(i); break;
        case 4: p.checked_in_at = at_ms(i); break;
        default: break;
      }
      if (i % 8 < 5) {
        own.push_back(operations::ops_op::UpsertParticipation{p});
        continue;
      }
      if (i % 8 == 5) {
        operations::Order order;
        order.id = id("ord", i % kOrders);
        order.operation_id = op_id;
        order.text = "Hold the line";
        order.unit_id = units[static_cast<std::size_t>(i) % units.size()];
        order.status = i % 3 == 0 ? "done" : "issued";
        order.issued_by = "acct_boss";
        for (int r = 0; r < 8; ++r)
          order.receipts.push_back({id("acct", (i + r) % kMembers), r % 2 == 0 ? "acknowledged" : "pending", "",
                                    at_ms(i)});
        own.push_back(operations::ops_op::UpsertOrder{order});
      } else if (i % 8 == 6) {
        operations::TacticalRequest request;
        request.id = id("req", i % 300);
        request.operation_id = op_id;
        request.kind = "medevac";
        request.requester_id = id("acct", m);
        request.status = i % 3 == 0 ? "resolved" : "open";
        own.push_back(operations::ops_op::UpsertRequest{request});
      } else if (i % 400 == 7) {
        operations::LifecycleEntry entry;
        entry.operation_id = op_id;
        entry.at = at_ms(i);
        entry.kind = "status";
        entry.to_status = statuses[(i / 400) % 3];
        own.push_back(operations::ops_op::Lifecycle{entry});
      } else {
        operations::EventAsset asset;
        asset.id = id("ea", i % 150);
        asset.operation_id = op_id;
        asset.label = "Hull";
        asset.status = i % 5 == 0 ? "damaged" : "ready";
        own.push_back(operations::ops_op::UpsertEventAsset{asset});
      }
    }
    for (int i = 0; i < kOtherChanges; ++i) {
      operations::Participation p;
      p.operation_id = other_id;
      p.account_id = id("acct", i % kMembers);
      p.rsvp = i % 2 == 0 ? "yes" : "maybe";
      p.location = fmt::format("Elsewhere {}", i);
      other.push_back(operations::ops_op::UpsertParticipation{std::move(p)});
    }

    // Interleave the two, a batch of each per write, a millisecond apart.
    std::size_t a = 0;
    std::size_t b = 0;
    long long ms = 1'000;
    while (a < own.size() || b < other.size()) {
      for (auto* list : {&own, &other}) {
        auto& next = list == &own ? a : b;
        if (next >= list->size()) continue;
        const std::size_t end = std::min(next + kBatch, list->size());
        std::vector<operations::OpsOp> batch(list->begin() + static_cast<std::ptrdiff_t>(next),
                                             list->begin() + static_cast<std::ptrdiff_t>(end));
        next = end;
        must(ops->write("acct_boss", at_ms(ms++),
                        [batch = std::move(batch)](common::sqlite::Connection&)
                            -> std::expected<std::vector<operations::OpsOp>, operations::OpsError> { return batch; }),
             "journal");
      }
    }
    for (int r = 0; r < kRuns; ++r) {
      preflight::PreflightResult run;
      run.operation_id = op_id;
      run.trigger = "manual";
      run.computed_at = at_ms(1'000 + r * 5);
      run.by = "acct_boss";
      run.verdict = "go";
      if (!readiness->record_run(run)) throw std::runtime_error("readiness run");
    }
    // Annotations of every kind and visibility, three revisions each.
    const char* kinds[] = {"note", "lesson", "action", "bookmark"};
    const char* visibilities[] = {"org", "org", "leaders", "private"};
    for (int n = 0; n < kAnnotations; ++n) {
      debrief::AnnotationInput in;
      in.kind = kinds[n % 4];
      in.visibility = visibilities[(n / 4) % 4];
      in.at = at_ms(n * 1'000);
      in.title = fmt::format("Remark {}", n);
      in.body = "What we saw, and what we will do about it next time.";
      const debrief::AnnotationViewer author{id("acct", n % kMembers), false};
      for (int revision = 0; revision < 3; ++revision) {
        auto written = debrief::upsert_annotation(*debrief, op_id, in, author, at_ms(3'000'000 + n * 10 + revision));
        if (!written) throw std::runtime_error("annotation: " + written.error().text());
        in.id = written->id;
        in.title = fmt::format("Remark {}, revision {}", n, revision + 2);
      }
    }
  }

  // A leader of the operation asks.
  debrief::AnnotationViewer leader() const { return {"acct_boss", true}; }

  std::vector<debrief::DebriefAnnotation> annotations(debrief::Histories histories) const {
    auto listed = debrief::list_annotations(*debrief, op_id, leader(), histories);
    if (!listed) throw std::runtime_error("annotations: " + listed.error().text());
    return std::move(*listed);
  }

  // What "debrief.export" does after the leader test: the annotations, the
  // summary, the export and its record.
  std::size_t export_for(std::string_view audience) const {
    const auto loaded = history();
    const auto& h = loaded.history;
    const auto listed = annotations(debrief::Histories::without);
    auto made = debrief::build_export(audience, debrief::compute_summary(h, loaded.tally, listed, now), h.entries, listed,
                                      "acct_boss", now);
    if (!made) throw std::runtime_error("export: " + made.error().text());
    if (!debrief::record_export(*debrief, op_id, made->audience, made->content_hash, now, "acct_boss"))
      throw std::runtime_error("export record");
    return made->entries.size();
  }

  std::vector<operations::OpsEvent> journal() const {
    const auto op = ops->get_operation(op_id);
    if (!op || !*op) throw std::runtime_error("operation");
    const auto window = debrief::history_window(**op, now);
    auto read = ops->events_between(window.from, window.to, debrief::kHistoryEventLimit);
    if (!read) throw std::runtime_error("journal");
    return std::move(read->events);
  }

  schedule_rpc::LoadedHistory history() const {
    auto loaded = schedule_rpc::load_debrief_history(*ops, readiness.get(), op_id, now, nullptr);
    if (!loaded) throw std::runtime_error("history: " + loaded.error().message);
    return std::move(*loaded);
  }
};

struct Figure {
  const char* name;
  std::function<std::size_t(const World&)> run;  // returns something seen, so nothing is optimised away
};

// The figures, in the order they are printed.
std::vector<Figure> figures() {
  return {
      {"journal window read alone", [](const World& w) { return w.journal().size(); }},
      {"timeline built from the read journal",
       [](const World& w) {
         return debrief::assemble_history(w.loaded.history.operation, w.events, false,
                                          *w.loaded.picture, w.loaded.history.preflight_runs)
             .entries.size();
       }},
      {"timeline page (first 200)",
       [](const World& w) {
         const auto loaded = w.history();
         const auto& h = loaded.history;
         debrief::TimelineParams params;
         params.operation_id = w.op_id;
         return debrief::timeline_page(w.op_id, h.entries, params, loaded.tally.events, h.truncated).entries.size();
       }},
      {"timeline page (1000 reports)",
       [](const World& w) {
         const auto loaded = w.history();
         const auto& h = loaded.history;
         debrief::TimelineParams params;
         params.operation_id = w.op_id;
         params.kinds = {"report"};
         params.limit = 1000;
         return debrief::timeline_page(w.op_id, h.entries, params, loaded.tally.events, h.truncated).entries.size();
       }},
      {"summary (history, annotations, figures)",
       [](const World& w) {
         const auto loaded = w.history();
         const auto listed = w.annotations(debrief::Histories::without);
         return static_cast<std::size_t>(debrief::compute_summary(loaded.history, loaded.tally, listed, w.now).events);
       }},
      {"summary figures from the kept history",
       [](const World& w) {
         return static_cast<std::size_t>(debrief::compute_summary(w.loaded.history, w.loaded.tally, 0, 0, w.now).events);
       }},
      {"export, org (history to recorded row)", [](const World& w) { return w.export_for("org"); }},
      {"export, public (history to recorded row)", [](const World& w) { return w.export_for("public"); }},
      {"content hash of every entry (org)",
       [](const World& w) {
         const auto s = debrief::compute_summary(w.loaded.history, w.loaded.tally, 0, 0, w.now);
         return debrief::export_content_hash("org", s, w.loaded.history.entries, {}).size();
       }},
      {"annotations with histories (one query)",
       [](const World& w) { return w.annotations(debrief::Histories::with).size(); }},
      {"annotations without histories",
       [](const World& w) { return w.annotations(debrief::Histories::without).size(); }},
  };
}

std::vector<double> measure(int runs, const World& w, const Figure& f, std::size_t& sink) {
  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(runs));
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    sink += f.run(w);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms;
}

double peak_rss_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

}  // namespace debrief_bench

int main(int argc, char** argv) {
  using namespace debrief_bench;
  int runs = 30;
  if (argc > 1) runs = std::clamp(std::atoi(argv[1]), 1, 500);
  try {
    std::printf("peak memory at start: %.1f MiB\n", peak_rss_mib());
    const auto seeding = std::chrono::steady_clock::now();
    const World w;
    std::printf("seeded in %.1f s: %llu journal changes read for the window (truncated: %s), %zu entries\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - seeding).count(),
                static_cast<unsigned long long>(w.scanned), w.truncated ? "yes" : "no", w.entries);
    std::printf("peak memory after seeding and one history: %.1f MiB\n", peak_rss_mib());
    std::size_t sink = 0;
    for (const auto& f : figures()) {
      const auto ms = measure(runs, w, f, sink);
      const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
      std::printf("%-40s median %8.2f ms  p95 %8.2f ms  (%d runs)\n", f.name, at(0.5), at(0.95), runs);
    }
    std::printf("peak memory: %.1f MiB  (%zu seen)\n", peak_rss_mib(), sink);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "debrief_history: %s\n", e.what());
    return 1;
  }
  return 0;
}
