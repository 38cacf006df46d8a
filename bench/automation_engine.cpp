// The automation engine on a real automation.db holding 100,000 executions,
// with 10, 100 and 1,000 enabled rules spread over the seven triggers:
// evaluations per second of a trigger that no rule's conditions match (the
// scan of the enabled rules), of one that fires every tenth rule of its
// trigger (the firing transactions), and milliseconds per due-run call with
// nothing due. The runner over the same stores: milliseconds per tick with an
// empty batch of operations changes (what runs every second), and triggers
// per second while ticks take 1,000 new orders against 100 rules. Every loop
// has a fixed number of iterations, so the files grow by a bounded number of
// rows.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "auth/db.hpp"
#include "auth/service.hpp"
#include "automation/store.hpp"
#include "common/sqlite.hpp"
#include "common/time.hpp"
#include "debrief/store.hpp"
#include "live/hub.hpp"
#include "operations/store.hpp"
#include "rpc/automation/automation_runner.hpp"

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

// The runner's other handles beside a world's automation store: an
// operations store with an operation in staging, an auth store whose one
// account owns the rules (as administrator), a debrief store and a hub
// without connections.
struct RunnerWorld {
  std::shared_ptr<operations::OpsStore> ops;
  std::shared_ptr<packs_rpc::AutomationRunner> runner;
  std::string operation;

  RunnerWorld(const std::filesystem::path& dir, const automation::AutomationStore& store) {
    std::filesystem::create_directories(dir);
    auto opened = operations::OpsStore::open(dir / "operations.db");
    if (!opened) throw std::runtime_error(opened.error().text());
    ops = *opened;
    auto auth_store = auth::open_auth_db(dir / "auth.db");
    if (!auth_store) throw std::runtime_error("auth.db");
    if (!(*auth_store)->insert_account({"acct_owner", "owner", "unused", kStart, false}))
      throw std::runtime_error("account");
    (*auth_store)->add_account_role("acct_owner", "role_owner");
    auto debrief = debrief::DebriefStore::open(dir / "debrief.db");
    if (!debrief) throw std::runtime_error("debrief.db");
    runner = std::make_shared<packs_rpc::AutomationRunner>(packs_rpc::AutomationHandles{
        std::make_shared<const automation::AutomationStore>(store), *debrief, ops,
        std::make_shared<auth::AuthService>(*auth_store), std::make_shared<server::Hub>()});

    operations::OperationCreateParams p;
    p.name = "Bench";
    auto made = ops->create_operation(p, "acct_owner", kStart);
    if (!made) throw std::runtime_error(made.error().text());
    operation = made->value.id;
    for (const char* status : {"published", "staging"})
      if (!ops->set_operation_status_manual(operation, status, "acct_owner", kStart)) throw std::runtime_error(status);
    operations::ParticipationPatch yes;
    yes.rsvp = "yes";
    if (!ops->set_participation_unkeyed(operation, "acct_owner", yes, "acct_owner", kStart))
      throw std::runtime_error("participation");
  }

  // A new order of that kind: one order upsert in the journal.
  void issue(const std::string& kind) {
    operations::OrderIssueParams p;
    p.operation_id = operation;
    p.text = "Move up";
    p.kind = kind;
    p.priority = "high";
    p.recipient_ids = {"acct_owner"};
    if (!ops->issue_order(p, "acct_owner", kStart)) throw std::runtime_error("order");
  }
};

void BM_TickEmptyBatch(benchmark::State& st) {
  auto& w = world(1000);
  RunnerWorld r(w.dir / "tick-empty", *w.store);
  // The cursor is set and the ring holds a change already seen: every tick
  // after this finds an empty batch. Before the worlds' delayed actions.
  const std::string now = "2026-03-01T09:00:00Z";
  r.runner->tick(now);
  r.issue("seen");
  r.runner->tick(now);
  for (auto _ : st) r.runner->tick(now);
  st.SetLabel("ms per tick, nothing new, nothing due");
}

// 100 rules over the seven triggers; the orderIssued ones match the order
// kind "k<i / 7 % 10>", so each order fires about one and a half rules, and
// each firing notifies the holders of manageOperations.
struct BatchWorld {
  World base{0};
  std::unique_ptr<RunnerWorld> runner;
  common::i128 clock_ms = common::parse_time_ms(kStart);

  BatchWorld() {
    for (int i = 0; i < 100; ++i) {
      automation::RuleInput in;
      in.name = "Batch rule " + std::to_string(i);
      in.definition.trigger = std::string(automation::kTriggers[static_cast<std::size_t>(i % 7)]);
      in.definition.conditions = {{"kind", "eq", "k" + std::to_string(i / 7 % 10)}};
      automation::RuleAction notify;
      notify.kind = "notifyRole";
      notify.target = "manageOperations";
      notify.text = "Order issued";
      in.definition.actions = {notify};
      in.definition.quota_per_hour = 600;
      auto saved = base.store->upsert_rule(in, "acct_owner", "acct_owner", kStart);
      if (!saved || !base.store->set_rule_status(saved->id, "enabled", "acct_owner", kStart))
        throw std::runtime_error("rule");
    }
    runner = std::make_unique<RunnerWorld>(base.dir, *base.store);
    runner->runner->tick(kStart);
  }
};

void BM_TickOrderBatch(benchmark::State& st) {
  static BatchWorld w;
  constexpr int kOrders = 1000;
  // The ring keeps the last 512 changes: a tick sees at most that many, so
  // the 1,000 orders reach the runner in four ticks of 250.
  constexpr int kPerTick = 250;
  std::int64_t triggers = 0;
  for (auto _ : st) {
    // An hour later each time: the rules' quotas start afresh.
    w.clock_ms += 3'600'000;
    const std::string now = common::ms_to_rfc3339(w.clock_ms);
    for (int done = 0; done < kOrders; done += kPerTick) {
      st.PauseTiming();
      for (int i = 0; i < kPerTick; ++i) w.runner->issue("k" + std::to_string((done + i) % 10));
      st.ResumeTiming();
      w.runner->runner->tick(now);
    }
    triggers += kOrders;
  }
  st.counters["triggers/s"] = benchmark::Counter(static_cast<double>(triggers), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_EvaluateNothingFires)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(300);
BENCHMARK(BM_EvaluateATenthFires)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(300);
BENCHMARK(BM_DueRunsNothingDue)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(1000);
BENCHMARK(BM_TickEmptyBatch)->Unit(benchmark::kMillisecond)->Iterations(1000);
BENCHMARK(BM_TickOrderBatch)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
