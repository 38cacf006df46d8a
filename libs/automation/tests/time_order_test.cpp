// The reads of executions by instant: the same rows in the same order as the
// queries that parsed every row's time (their texts kept here as the
// reference), served by the indexes of the order key; an older file gets the
// indexes when opened; a write succeeds while such a read holds its snapshot.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../src/queries.hpp"
#include "common/read_hook.hpp"
#include "common/sqlite_row.hpp"
#include "fixture.hpp"
#include "wire/schema.hpp"

namespace {

using namespace automation;
using namespace automation_test;

// The reads as they were before the order key was indexed.
constexpr const char* kOldPage =
    "SELECT id FROM au_executions WHERE rule_id = ?1 ORDER BY time_key(at) DESC, id DESC LIMIT ?2";
constexpr const char* kOldAwaiting =
    "SELECT id FROM au_executions WHERE outcome = 'awaitingApproval' ORDER BY time_key(at), id";
constexpr const char* kOldQuota =
    "SELECT COUNT(*) FROM au_executions WHERE rule_id = ?1 AND source = 'live' AND time_key(at) >= time_key(?2) AND "
    "outcome IN ('performed','scheduled','awaitingApproval','approved','failed')";
constexpr const char* kOldDue =
    "SELECT id FROM au_executions WHERE outcome = 'scheduled' AND due_at <> '' AND due_at <= ?2 AND "
    "time_key(due_at) <= time_key(?1) ORDER BY time_key(due_at), id";

// Column 0 of every row as text.
std::vector<std::string> ids(const std::filesystem::path& file, const std::string& text, const sql::Params& params) {
  auto db = support::open_db(file);
  auto rows = sql::collect_rows<std::string>(db, text, params, [](const sql::Row& row) { return row.text("id"); });
  if (!rows) throw std::runtime_error(rows.error().message);
  return *rows;
}

std::int64_t count_of(const std::filesystem::path& file, const std::string& text, const sql::Params& params) {
  auto db = support::open_db(file);
  auto st = sql::bound_statement(db, text, params);
  if (!st || !st->step()) throw std::runtime_error("count");
  return st->column_int64(0);
}

std::vector<std::string> ids_of(const std::vector<RuleExecution>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.id);
  return out;
}

// The due-run query's second bound, as the store makes it.
std::string second_bound(const std::string& now) {
  return common::ms_to_rfc3339(common::parse_time_ms(now)).substr(0, 19) + "~";
}

struct TimesCase {
  const char* name;
  std::vector<std::string> times;
  // Indexes into `times`, newest first, when no two of them are one instant.
  std::vector<std::size_t> newest_first;
};

void PrintTo(const TimesCase& c, std::ostream* os) { *os << c.name; }

const std::vector<TimesCase> kCases = {
    {"fraction_digits",
     {"2026-03-01T10:00:05Z", "2026-03-01T10:00:05.1Z", "2026-03-01T10:00:05.12Z", "2026-03-01T10:00:05.05Z",
      "2026-03-01T10:00:05.999Z", "2026-03-01T10:00:05.0000001Z", "2026-03-01T10:00:04.9Z", "2026-03-01T10:00:06Z"},
     {7, 4, 2, 1, 3, 5, 0, 6}},
    {"no_fraction",
     {"2026-03-01T10:00:00Z", "2026-03-01T09:59:59Z", "2026-02-28T23:59:59Z", "2026-03-01T10:01:00Z",
      "2025-12-31T23:59:59Z"},
     {3, 0, 1, 2, 4}},
    // Some are one instant in two spellings: the id decides between them.
    {"offsets",
     {"2026-03-01T12:00:05+02:00", "2026-03-01T10:00:05Z", "2026-03-01T04:30:05.5-05:30", "2026-03-01T10:00:05.25Z",
      "2026-03-02T00:00:00+14:00", "2026-03-01T10:00:06.1+00:00", "2026-03-01T10:00:05.1Z", "2026-03-01T10:00:05.10Z"},
     {}},
    {"not_times",
     {"", "soon", "2026-13-01T00:00:00Z", "2026-03-01T10:00:05Z", "2026-03-01T10:00:05.5Z", "2026-03-01",
      "2026-03-01T10:00:04Z"},
     {}},
    {"whole_numbers", {"1772359205000", "0", "-5", "2026-03-01T10:00:05.001Z", "2026-03-01T10:00:04.999Z"}, {}},
};

// Each time of the case on five rows of rule A (performed, awaiting
// approval, scheduled with the time as its due time, throttled, and a
// performed dry run) and one performed row of rule B. Ids are spread so that
// their order is not the times' order.
struct TimeOrder : StoreFixture, ::testing::WithParamInterface<TimesCase> {
  static constexpr int kVariants = 5;
  RuleAction later = [] {
    RuleAction a = notify();
    a.delay_minutes = 30;
    return a;
  }();
  AutomationRule a = make_rule("A", definition("orderIssued", {later}));
  AutomationRule b = make_rule("B", definition("orderIssued", {later}));

  void SetUp() override {
    AutomationTrigger t;
    t.kind = "orderIssued";
    t.operation_id = "op_1";
    const std::string label = wire::write_text(action_label(later, t));
    auto db = support::open_db(path);
    auto st = db.prepare(
        "INSERT INTO au_executions (id, rule_id, rule_revision, trigger_key, trigger, operation_id, at, outcome, "
        "action_index, action_kind, label_json, source, due_at) VALUES (?1, ?2, 1, ?1, 'orderIssued', 'op_1', ?3, "
        "?4, 0, 'notifyRole', ?5, ?6, ?7)");
    ASSERT_TRUE(st);
    const auto& times = GetParam().times;
    int n = 0;
    for (std::size_t j = 0; j < times.size(); ++j) {
      for (int k = 0; k <= kVariants; ++k) {
        static constexpr const char* kOutcomes[] = {"performed", "awaitingApproval", "scheduled",
                                                    "throttled", "performed",        "performed"};
        const std::string id = fmt::format("exec_{:03}", (n++ * 37) % 1000);
        const std::string& rule = k == kVariants ? b.id : a.id;
        const std::string source = k == 4 ? "dryRun" : "live";
        const std::string due = k == 2 ? times[j] : "";
        st->reset();
        ASSERT_TRUE(st->bind_all(id, rule, times[j], kOutcomes[k], label, source, due));
        ASSERT_TRUE(st->run());
      }
    }
  }
};

TEST_P(TimeOrder, PagesListNewestFirstAsBefore) {
  for (const std::string& rule : {a.id, b.id})
    for (std::uint64_t limit : {500u, 3u, 1u})
      EXPECT_EQ(ids_of(store.list_executions(rule, limit).value()),
                ids(path, kOldPage, {rule, static_cast<std::int64_t>(limit)}))
          << rule << " limit " << limit;

  // Where the case has no two spellings of one instant, by hand as well.
  const auto& c = GetParam();
  if (c.newest_first.empty()) return;
  std::vector<std::string> seen;
  const auto page = store.list_executions(b.id, 500).value();
  for (const auto& e : page) seen.push_back(e.at);
  std::vector<std::string> expected;
  for (std::size_t j : c.newest_first) expected.push_back(c.times[j]);
  EXPECT_EQ(seen, expected);
}

TEST_P(TimeOrder, ApprovalsListOldestFirstAsBefore) {
  EXPECT_EQ(ids_of(store.list_awaiting_approval().value()), ids(path, kOldAwaiting, {}));
}

TEST_P(TimeOrder, TheHourlyQuotaCountsAsBefore) {
  std::vector<std::string> sinces = GetParam().times;
  sinces.push_back("2026-03-01T09:00:05.05Z");
  sinces.push_back("not a time");
  for (const std::string& since : sinces)
    for (const std::string& rule : {a.id, b.id})
      EXPECT_EQ(count_of(path, detail::quota_used_sql(), {rule, since}), count_of(path, kOldQuota, {rule, since}))
          << rule << " since " << since;
}

TEST_P(TimeOrder, DueActionsAreHandedOutAsBefore) {
  std::vector<std::string> nows;
  for (const std::string& t : GetParam().times)
    if (common::parse_time_ms(t) > 0) nows.push_back(t);
  for (const std::string& now : nows)
    EXPECT_EQ(ids(path, detail::due_actions_sql(), {now, second_bound(now)}), ids(path, kOldDue, {now, second_bound(now)}))
        << now;

  // Through the store: the earliest instant first, then the latest.
  std::ranges::sort(nows, {}, [](const std::string& t) { return *common::parse_time_ticks(t); });
  ASSERT_FALSE(nows.empty());
  for (const std::string& now : {nows.front(), nows.back()}) {
    const auto expected = ids(path, kOldDue, {now, second_bound(now)});
    std::vector<std::string> handed;
    const auto runs = store.due_runs(now).value();
    for (const auto& run : runs) handed.push_back(run.execution_id);
    EXPECT_EQ(handed, expected) << now;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TimeOrder, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The query plan of each read: an index takes the rule or outcome and the
// order (or range) by instant; no sort, no scan of the table.
using Plans = StoreFixture;

TEST_F(Plans, EachReadByInstantIsServedByAnIndex) {
  struct Read {
    const std::string& text;
    const char* uses;
  };
  const Read reads[] = {
      {detail::executions_page_sql(), "USING INDEX au_executions_rule_time (rule_id=?)"},
      {detail::quota_used_sql(), "USING INDEX au_executions_rule_time (rule_id=? AND <expr>>?)"},
      {detail::due_actions_sql(), "USING INDEX au_executions_outcome_due (outcome=? AND <expr><?)"},
      {detail::awaiting_approval_sql(), "USING INDEX au_executions_outcome_time (outcome=?)"},
  };
  auto db = support::open_db(path);
  for (const Read& read : reads) {
    auto plan = db.prepare("EXPLAIN QUERY PLAN " + read.text);
    ASSERT_TRUE(plan) << plan.error().message;
    std::string details;
    while (*plan->step() == sql::Step::row) details += plan->column_text(3) + ";";
    EXPECT_NE(details.find(read.uses), std::string::npos) << read.text << ": " << details;
    EXPECT_EQ(details.find("TEMP B-TREE"), std::string::npos) << read.text << ": " << details;
    EXPECT_EQ(details.find("SCAN"), std::string::npos) << read.text << ": " << details;
  }
}

// A file written by the first migration alone, with executions in it, gets
// the indexes when opened, answers as the old reads do on a copy of it, and
// is in write-ahead mode.
TEST(TimeOrderMigration, AnOlderFileGetsTheIndexesAndAnswersAsBefore) {
  support::TempDir old_dir{"qv-automation-old"};
  const auto old_path = old_dir / "automation.db";
  ASSERT_TRUE(migrate::run(old_path, migrations().first(1)));
  exec(old_path,
       "INSERT INTO au_executions (id, rule_id, rule_revision, trigger_key, trigger, at, outcome, action_index, "
       "action_kind, label_json, source) VALUES "
       "('exec_1', 'rule_a', 1, 'k1', 'orderIssued', '2026-03-01T10:00:05Z', 'awaitingApproval', 0, 'n', '{}', 'live'),"
       "('exec_2', 'rule_a', 1, 'k2', 'orderIssued', '2026-03-01T10:00:05.1Z', 'performed', 0, 'n', '{}', 'live'),"
       "('exec_3', 'rule_a', 1, 'k3', 'orderIssued', '2026-03-01T10:00:05.05Z', 'awaitingApproval', 0, 'n', '{}', "
       "'live'),"
       "('exec_4', 'rule_a', 1, 'k4', 'orderIssued', 'soon', 'awaitingApproval', 0, 'n', '{}', 'live'),"
       "('exec_5', 'rule_a', 1, 'k5', 'orderIssued', '2026-03-01T12:00:04+02:00', 'performed', 0, 'n', '{}', "
       "'live')");
  support::TempDir dir{"qv-automation-new"};
  const auto path = dir / "automation.db";
  std::filesystem::copy_file(old_path, path);

  auto store = AutomationStore::open(path);
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_EQ(column(path, "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'au_executions' AND "
                         "sql IS NOT NULL ORDER BY name"),
            (std::vector<std::string>{"au_executions_outcome_due", "au_executions_outcome_time",
                                      "au_executions_rule_time"}));
  EXPECT_EQ(column(path, "SELECT COUNT(*) FROM schema_migrations"), std::vector<std::string>{"2"});
  EXPECT_EQ(column(path, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(column(path, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});

  const auto page = ids_of(store->list_executions("rule_a", 500).value());
  EXPECT_EQ(page, ids(old_path, kOldPage, {std::string("rule_a"), std::int64_t{500}}));
  EXPECT_EQ(page, (std::vector<std::string>{"exec_2", "exec_3", "exec_1", "exec_5", "exec_4"}));
  EXPECT_EQ(ids_of(store->list_awaiting_approval().value()), ids(old_path, kOldAwaiting, {}));
  for (const char* since : {"2026-03-01T10:00:05Z", "2026-03-01T10:00:05.06Z"})
    EXPECT_EQ(count_of(path, detail::quota_used_sql(), {std::string("rule_a"), std::string(since)}),
              count_of(old_path, kOldQuota, {std::string("rule_a"), std::string(since)}))
        << since;
}

// A listing held in the middle, its first row read: another caller's rule
// save commits meanwhile, and the listing still answers from its snapshot.
struct HeldRead : StoreFixture {
  void TearDown() override { common::set_read_hook({}); }
};

TEST_F(HeldRead, ARuleSaveSucceedsWhileAListingIsHeld) {
  auto r = make_rule("Listed", definition("orderIssued", {notify()}));
  exec(path, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50) "
             "INSERT INTO au_executions (id, rule_id, rule_revision, trigger_key, trigger, at, outcome, "
             "action_index, action_kind, label_json, source) SELECT printf('exec_%04d', i), '" + r.id + "', 1, "
             "'k' || i, 'orderIssued', '2026-03-01T09:00:00Z', 'awaitingApproval', 0, 'notifyRole', '{}', 'live' "
             "FROM n");
  const auto before_page = ids_of(store.list_executions(r.id, 500).value());
  const auto before_approvals = ids_of(store.list_awaiting_approval().value());

  for (const std::string read : {"automation.executions", "automation.approvals"}) {
    std::vector<std::string> held;
    std::optional<Result<AutomationRule>> saved;
    common::set_read_hook([&](std::string_view name) {
      held.emplace_back(name);
      RuleInput input;
      input.name = "Saved meanwhile";
      input.definition = definition("orderIssued", {notify()});
      saved = store.upsert_rule(input, "acct_other", "acct_other", kNow);
      // A write of the listed rows too: the listing keeps its snapshot.
      exec(path, "UPDATE au_executions SET outcome = 'approved' WHERE id = 'exec_0050'");
    });
    const auto listed = read == "automation.executions" ? ids_of(store.list_executions(r.id, 500).value())
                                                        : ids_of(store.list_awaiting_approval().value());
    common::set_read_hook({});
    EXPECT_EQ(held, std::vector<std::string>{read});
    ASSERT_TRUE(saved) << read;
    ASSERT_TRUE(*saved) << read << ": " << saved->error().text();
    EXPECT_TRUE(store.get_rule((*saved)->id).value()) << read;
    EXPECT_EQ(listed, read == "automation.executions" ? before_page : before_approvals) << read;
    exec(path, "UPDATE au_executions SET outcome = 'awaitingApproval' WHERE id = 'exec_0050'");
  }
}

}  // namespace
