// The automation engine on a real automation.db holding 100,000 executions,
// with 10, 100 and 1,000 enabled rules spread over the seven triggers:
// evaluations per second of a trigger that no rule's conditions match (the
// scan of the enabled rules), of one that fires every tenth rule of its
// trigger (the firing transactions), and milliseconds per due-run call with
// nothing due. Every loop has a fixed number of iterations, so the file grows
// by a bounded number of rows.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "automation/store.hpp"
#include "common/sqlite.hpp"
#include "common/time.hpp"

namespace {

constexpr const char* kStart = "2026-03-01T10:00:00Z";
constexpr int kStoredExecutions = 100'000;

struct World {
  std::filesystem::path dir;
  std::unique_ptr<automation::AutomationStore> store;
  common::i128 clock_ms = common::parse_time_ms(kStart);

  explicit World(int rules) {
    char pattern[] = "/tmp/qv-automation-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    dir = pattern;
    auto s = automation::AutomationStore::open(dir / "automation.db");
    if (!s) throw std::runtime_error(s.error().text());
    store = std::make_unique<automation::AutomationStore>(std::move(*s));
    seed(rules);
  }
  ~World() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  // Each call a minute later, so that no rule reaches its hourly quota.
  std::string tick() {
    clock_ms += 60'000;
    return common::ms_to_rfc3339(clock_ms);
  }

  void seed(int rules) {
    for (int i = 0; i < rules; ++i) {
      automation::RuleInput in;
      in.name = "Rule " + std::to_string(i);
      in.definition.trigger = std::string(automation::kTriggers[static_cast<std::size_t>(i % 7)]);
      // Rule i fires for the unit "u<i / 7 % 10>": a tenth of its trigger's rules.
      in.definition.conditions = {{"priority", "in", "high, critical"},
                                  {"unitId", "eq", "u" + std::to_string(i / 7 % 10)}};
      automation::RuleAction notify;
      notify.kind = "notifyRole";
      notify.target = "manageOperations";
      notify.text = "Order issued";
      automation::RuleAction later = notify;
      later.delay_minutes = 30;
      in.definition.actions = {notify, later};
      in.definition.quota_per_hour = 600;
      auto saved = store->upsert_rule(in, "acct_owner", "acct_owner", kStart);
      if (!saved || !store->set_rule_status(saved->id, "enabled", "acct_owner", kStart))
        throw std::runtime_error("rule");
    }
    // 100,000 executions of the last 30 days over all rules; a few scheduled
    // far ahead, none due.
    auto db = common::sqlite::Connection::open(dir / "automation.db");
    if (!db) throw std::runtime_error(db.error().message);
    const std::string sql =
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(kStoredExecutions - 1) +
        "), r AS (SELECT id, row_number() OVER (ORDER BY id) - 1 AS k, count(*) OVER () AS c FROM au_rules) "
        "INSERT INTO au_executions (id, rule_id, rule_revision, trigger_key, trigger, operation_id, at, outcome, "
        "action_index, action_kind, label_json, attempts, source, due_at) "
        "SELECT printf('exec_seed_%06d', i), r.id, 2, 'seed:' || i, 'orderIssued', 'op_1', "
        "strftime('%Y-%m-%dT%H:%M:%SZ', '2026-03-01T10:00:00', printf('-%d seconds', (i * 26) % 2592000)), "
        "CASE WHEN i % 100 = 0 THEN 'scheduled' WHEN i % 37 = 0 THEN 'failed' ELSE 'performed' END, "
        "i % 2, 'notifyRole', '{\"key\":\"aut.action.notifyRole\",\"args\":{}}', 1, 'live', "
        "CASE WHEN i % 100 = 0 THEN '2027-01-01T00:00:00Z' ELSE '' END "
        "FROM n JOIN r ON r.k = n.i % r.c";
    if (auto r = db->exec(sql); !r) throw std::runtime_error(r.error().message);
  }
};

World& world(int rules) {
  static std::map<int, std::unique_ptr<World>> worlds;
  auto& w = worlds[rules];
  if (!w) w = std::make_unique<World>(rules);
  return *w;
}

automation::AutomationTrigger order(std::int64_t n, const std::string& unit, const std::string& now) {
  automation::AutomationTrigger t;
  t.kind = "orderIssued";
  t.key = "orderIssued:ord_" + std::to_string(n);
  t.at = now;
  t.operation_id = "op_1";
  t.subject_id = "ord_" + std::to_string(n);
  t.facts = {{"priority", "high"}, {"kind", "move"}, {"unitId", unit}};
  return t;
}

void BM_EvaluateNothingFires(benchmark::State& st) {
  auto& w = world(static_cast<int>(st.range(0)));
  std::int64_t n = 0;
  for (auto _ : st) {
    const std::string now = w.tick();
    auto out = w.store->evaluate_trigger(order(++n, "nobody", now), now);
    if (!out || !out->perform.empty()) st.SkipWithError("a rule fired");
  }
  st.counters["evaluations/s"] = benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}

void BM_EvaluateATenthFires(benchmark::State& st) {
  auto& w = world(static_cast<int>(st.range(0)));
  std::int64_t n = 1'000'000;
  for (auto _ : st) {
    const std::string now = w.tick();
    ++n;
    auto out = w.store->evaluate_trigger(order(n, "u" + std::to_string(n % 10), now), now);
    if (!out) st.SkipWithError(out.error().text().c_str());
  }
  st.counters["evaluations/s"] = benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}

void BM_DueRunsNothingDue(benchmark::State& st) {
  auto& w = world(static_cast<int>(st.range(0)));
  // Far enough before the firings' delayed actions fall due.
  const std::string now = "2026-03-01T09:00:00Z";
  for (auto _ : st) {
    auto runs = w.store->due_runs(now);
    if (!runs || !runs->empty()) st.SkipWithError("something was due");
  }
  st.SetLabel("ms per due_runs");
}

BENCHMARK(BM_EvaluateNothingFires)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(300);
BENCHMARK(BM_EvaluateATenthFires)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(300);
BENCHMARK(BM_DueRunsNothingDue)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(1000);

}  // namespace

BENCHMARK_MAIN();
