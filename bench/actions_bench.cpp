// The parts of one "actions.available" call over a picture of 20 live
// operations of 100 participants each, with an issued order to everyone: the
// snapshot read, the catalogue for one participant and the reply value.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "actions/catalog.hpp"
#include "actions/json.hpp"
#include "operations/ops_op.hpp"
#include "store_bench.hpp"

namespace {

// Times three stages of answering one member's action query against a seeded operations store:
// taking a snapshot, building the list of actions, and turning a finished list into its reply
// value. The store is built on first use and shared by the three benchmarks, which read it but do
// not write to it. The two later stages prepare their input before the timed loop, so their
// figures leave out the stage before.
constexpr const char* kAt = "2026-03-01T10:00:00Z";
constexpr int kOperations = 20;
constexpr int kParticipants = 100;

std::string account(int op, int n) { return fmt::format("usr_{}_{}", op, n); }

struct Picture {
  std::filesystem::path dir;
  std::shared_ptr<operations::OpsStore> store;

  Picture() : dir(std::filesystem::temp_directory_path() / fmt::format("qv-actions-bench-{}", ::getpid())) {
    std::filesystem::create_directories(dir);
    store = open_store(dir / "operations.db");
    // Ends the process with status 1 when ok is false, so op->value below is read only after the
    // creation succeeded.
    const auto need = [](bool ok, const char* what) {
      if (!ok) std::exit((std::fprintf(stderr, "seed: %s failed\n", what), 1));
    };
    for (int k = 0; k < kOperations; ++k) {
      operations::OperationCreateParams params;
      params.name = fmt::format("Operation {}", k);
      auto op = store->create_operation(params, "usr_seed", kAt);
      need(op.has_value(), "operation");
      operations::ParticipationPatch yes;
      yes.rsvp = "yes";
      yes.operational_state = "active";
      operations::OrderIssueParams order;
      order.operation_id = op->value.id;
      order.text = "Hold";
      for (int n = 0; n < kParticipants; ++n) {
        need(store->set_participation_unkeyed(op->value.id, account(k, n), yes, account(k, n), kAt).has_value(),
             "participation");
        order.recipient_ids.push_back(account(k, n));
      }
      for (const char* s : {"published", "staging", "live"})
        need(store->set_operation_status_manual(op->value.id, s, "usr_seed", kAt).has_value(), "status");
      need(store->issue_order(order, "usr_seed", kAt).has_value(), "order");
    }
  }
  ~Picture() {
    // The store is released before its directory is removed, and the error code overload keeps a
    // failed removal from throwing out of the destructor.
    store.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

Picture& picture() {
  // Built by the first benchmark that asks, before its timed loop, and kept until exit, so the
  // 2,000 participations are seeded once per process.
  static Picture p;
  return p;
}

void Snapshot(benchmark::State& state) {
  auto& p = picture();
  for (auto _ : state) benchmark::DoNotOptimize(p.store->snapshot());
}
BENCHMARK(Snapshot)->Unit(benchmark::kMillisecond);

void Catalogue(benchmark::State& state) {
  auto snapshot = picture().store->snapshot();
  const actions::AvailableParams query;
  std::size_t n = 0;
  for (auto _ : state) {
    // The context is rebuilt in every pass, so formatting the account id counts towards the time.
    // Operation 7 and participant 42 lie inside the seeded 20 by 100, so usr_7_42 has a
    // participation and an order.
    const actions::ActionContext cx{kAt, *snapshot, query, account(7, 42), false, false, false};
    n = actions::available_actions(cx).actions.size();
    benchmark::DoNotOptimize(n);
  }
  state.counters["actions"] = static_cast<double>(n);
}
BENCHMARK(Catalogue)->Unit(benchmark::kMicrosecond);

void ReplyValue(benchmark::State& state) {
  auto snapshot = picture().store->snapshot();
  const actions::AvailableParams query;
  const auto result =
      actions::available_actions({kAt, *snapshot, query, account(7, 42), true, true, true});
  for (auto _ : state) benchmark::DoNotOptimize(actions::write_available_actions_value(result));
}
BENCHMARK(ReplyValue)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
