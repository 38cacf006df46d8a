#include "actions/catalog.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "operations/ops_op.hpp"

namespace {

using actions::AvailableActions;
using actions::AvailableParams;
using actions::QuickAction;
using nlohmann::json;
using operations::OpsSnapshot;

constexpr std::string_view kViewer = "viewer";

struct Flags {
  bool operations = false;
  bool missions = false;
  bool logistics = false;
};

AvailableActions compute(const OpsSnapshot& s, Flags flags = {}, const AvailableParams& query = {},
                         std::string_view viewer = kViewer) {
  return actions::available_actions(actions::ActionContext{"2026-01-02T03:04:05Z", s, query, std::string(viewer),
                                                           flags.operations, flags.missions, flags.logistics});
}

// One line per action: "id group weight"; enough to compare whole lists.
std::vector<std::string> lines(const AvailableActions& result) {
  std::vector<std::string> out;
  for (const auto& a : result.actions) out.push_back(a.id + " " + a.group + " " + std::to_string(a.weight));
  return out;
}

operations::Operation operation(std::string id, std::string status, std::string commander = "") {
  operations::Operation op;
  op.id = std::move(id);
  op.status = std::move(status);
  op.commander_id = std::move(commander);
  op.revision = 3;
  return op;
}

operations::Participation participation(std::string operation_id, std::string account, std::string state = "active",
                                        std::string checked_in_at = "") {
  operations::Participation p;
  p.operation_id = std::move(operation_id);
  p.account_id = std::move(account);
  p.operational_state = std::move(state);
  p.checked_in_at = std::move(checked_in_at);
  p.revision = 4;
  return p;
}

// --- orders ----------------------------------------------------------------------

TEST(QuickActionsOrders, ReceiptStatesGiveTheirRows) {
  const struct {
    std::string_view state;
    std::vector<std::string> expected;
  } cases[] = {
      {"pending", {"order:acknowledge:o1 primary 10", "order:clarify:o1 secondary 40", "order:unable:o1 secondary 50"}},
      {"delivered",
       {"order:acknowledge:o1 primary 10", "order:clarify:o1 secondary 40", "order:unable:o1 secondary 50"}},
      {"acknowledged", {"order:engage:o1 primary 10", "order:unable:o1 secondary 50"}},
      {"clarification_requested", {"order:engage:o1 primary 10"}},
      {"in_progress", {"order:complete:o1 primary 10"}},
      {"completed", {}},
      {"unable", {}},
  };
  for (const auto& c : cases) {
    OpsSnapshot s;
    operations::Order o;
    o.id = "o1";
    o.operation_id = "op";
    o.status = "issued";
    o.receipts = {{"someone", "in_progress", "", ""}, {std::string(kViewer), std::string(c.state), "", ""}};
    s.orders.push_back(o);
    EXPECT_EQ(lines(compute(s)), c.expected) << c.state;
  }
}

TEST(QuickActionsOrders, CallCarriesTheTargetStateAndRevision) {
  OpsSnapshot s;
  operations::Order o;
  o.id = "o1";
  o.operation_id = "op";
  o.status = "issued";
  o.revision = 7;
  o.receipts = {{std::string(kViewer), "pending", "", ""}};
  s.orders.push_back(o);
  const auto result = compute(s);
  ASSERT_EQ(result.actions.size(), 3u);
  const QuickAction& unable = result.actions[2];
  EXPECT_EQ(unable.domain, "order");
  EXPECT_EQ(unable.verb, "unable");
  EXPECT_EQ(unable.label, common::TrelmLabel::make("actions.order.unable"));
  EXPECT_FALSE(unable.detail.has_value());
  EXPECT_EQ(unable.icon, "");
  EXPECT_EQ(unable.targetType, "order");
  EXPECT_EQ(unable.targetId, "o1");
  EXPECT_EQ(unable.operationId, "op");
  EXPECT_EQ(unable.rpc.method, "ops.order.receipt");
  EXPECT_EQ(unable.rpc.params, (json{{"id", "o1"}, {"state", "unable"}}));
  EXPECT_EQ(unable.expectedRevision, 7u);
  EXPECT_TRUE(unable.consequential);
  EXPECT_EQ(unable.scope, "action:order");
  EXPECT_EQ(unable.meta, (std::map<std::string, std::string>{{"state", "unable"}}));
  EXPECT_EQ(result.actions[1].rpc.params.at("state"), "clarification_requested");
}

TEST(QuickActionsOrders, OnlyIssuedOrdersAddressedToTheViewer) {
  OpsSnapshot s;
  operations::Order to_others;
  to_others.id = "o1";
  to_others.status = "issued";
  to_others.receipts = {{"someone", "pending", "", ""}};
  operations::Order cancelled = to_others;
  cancelled.id = "o2";
  cancelled.status = "cancelled";
  cancelled.receipts = {{std::string(kViewer), "pending", "", ""}};
  s.orders = {to_others, cancelled};
  EXPECT_TRUE(compute(s, {true, true, true}).actions.empty());
}

// --- missions --------------------------------------------------------------------

TEST(QuickActionsMissions, WhoSeesWhat) {
  const struct {
    std::string_view name;
    std::string status;
    std::int64_t progress;
    std::string leader;
    bool member;
    std::string operation_id;  // "op" is commanded by "boss"
    Flags flags;
    std::string_view viewer;
    std::vector<std::string> expected;
  } cases[] = {
      {"leader of an available mission",
       "available",
       0,
       "viewer",
       false,
       "",
       {},
       kViewer,
       {"mission:activate:m primary 10"}},
      {"member of an available mission", "available", 0, "x", true, "", {}, kViewer, {}},
      {"member of an active mission", "active", 30, "x", true, "", {}, kViewer, {"mission:progress:m primary 10"}},
      {"leader at 99",
       "active",
       99,
       "viewer",
       false,
       "",
       {},
       kViewer,
       {"mission:progress:m primary 10", "mission:complete:m secondary 20", "mission:fail:m secondary 80"}},
      {"leader at 100",
       "active",
       100,
       "viewer",
       false,
       "",
       {},
       kViewer,
       {"mission:complete:m primary 20", "mission:fail:m secondary 80"}},
      {"manageMissions",
       "active",
       10,
       "x",
       false,
       "",
       {.missions = true},
       kViewer,
       {"mission:progress:m primary 10", "mission:complete:m secondary 20", "mission:fail:m secondary 80"}},
      {"manageOperations without an operation", "active", 10, "x", false, "", {.operations = true}, kViewer, {}},
      {"manageOperations with an operation",
       "available",
       10,
       "x",
       false,
       "op",
       {.operations = true},
       kViewer,
       {"mission:activate:m primary 10"}},
      {"commander of the operation", "available", 10, "x", false, "op", {}, "boss", {"mission:activate:m primary 10"}},
      {"someone else", "active", 10, "x", false, "op", {.logistics = true}, kViewer, {}},
  };
  for (const auto& c : cases) {
    OpsSnapshot s;
    s.operations.push_back(operation("op", "published", "boss"));
    operations::Mission m;
    m.id = "m";
    m.operation_id = c.operation_id;
    m.status = c.status;
    m.progress = c.progress;
    m.leader_id = c.leader;
    if (c.member) m.members.push_back({std::string(c.viewer), "pilot", ""});
    s.missions.push_back(m);
    EXPECT_EQ(lines(compute(s, c.flags, {}, c.viewer)), c.expected) << c.name;
  }
}

TEST(QuickActionsMissions, ProgressStepsByQuarters) {
  const std::pair<std::int64_t, std::int64_t> cases[] = {{0, 25},  {24, 25}, {25, 50},  {49, 50},
                                                         {50, 75}, {74, 75}, {75, 100}, {99, 100}};
  for (const auto& [progress, next] : cases) {
    OpsSnapshot s;
    operations::Mission m;
    m.id = "m";
    m.status = "active";
    m.progress = progress;
    m.revision = 9;
    m.members.push_back({std::string(kViewer), "", ""});
    s.missions.push_back(m);
    const auto result = compute(s);
    ASSERT_EQ(result.actions.size(), 1u) << progress;
    const QuickAction& a = result.actions[0];
    EXPECT_EQ(a.rpc.method, "ops.mission.setProgress");
    EXPECT_EQ(a.rpc.params, (json{{"id", "m"}, {"progress", next}})) << progress;
    EXPECT_TRUE(a.rpc.params.at("progress").is_number_integer());
    EXPECT_EQ(a.meta, (std::map<std::string, std::string>{{"progress", std::to_string(next)}}));
    EXPECT_EQ(a.expectedRevision, 9u);
    EXPECT_EQ(a.scope, "action:order");
  }
}

// --- requests --------------------------------------------------------------------

TEST(QuickActionsRequests, RolesAndStatuses) {
  const struct {
    std::string_view name;
    std::string status;
    bool requester;
    bool handler;
    bool participant;
    Flags flags;
    std::string_view viewer;
    std::vector<std::string> expected;
  } cases[] = {
      {"requester alone", "open", true, false, false, {}, kViewer, {"request:cancel:r secondary 80"}},
      {"requester who participates",
       "open",
       true,
       false,
       true,
       {},
       kViewer,
       {"request:take:r secondary 20", "request:cancel:r secondary 80"}},
      {"participant", "open", false, false, true, {}, kViewer, {"request:take:r primary 20"}},
      {"outsider", "open", false, false, false, {.missions = true, .logistics = true}, kViewer, {}},
      {"handler who participates",
       "acknowledged",
       false,
       true,
       true,
       {},
       kViewer,
       {"request:start:r primary 20", "request:resolve:r secondary 30"}},
      {"participant not handling", "acknowledged", false, false, true, {}, kViewer, {}},
      {"handler who no longer participates", "in_progress", false, true, false, {}, kViewer, {}},
      {"manageOperations",
       "acknowledged",
       false,
       false,
       false,
       {.operations = true},
       kViewer,
       {"request:start:r primary 20", "request:resolve:r secondary 30", "request:cancel:r secondary 80"}},
      {"commander",
       "in_progress",
       false,
       false,
       false,
       {},
       "boss",
       {"request:resolve:r primary 20", "request:cancel:r secondary 80"}},
      {"handler in progress", "in_progress", false, true, true, {}, kViewer, {"request:resolve:r primary 20"}},
      {"resolved", "resolved", true, true, true, {.operations = true}, kViewer, {}},
      {"cancelled", "cancelled", true, false, true, {.operations = true}, kViewer, {}},
      {"expired", "expired", true, false, true, {.operations = true}, kViewer, {}},
  };
  for (const auto& c : cases) {
    OpsSnapshot s;
    s.operations.push_back(operation("op", "published", "boss"));
    if (c.participant) s.participations.push_back(participation("op", std::string(c.viewer)));
    operations::TacticalRequest r;
    r.id = "r";
    r.operation_id = "op";
    r.kind = "medical";
    r.status = c.status;
    r.requester_id = c.requester ? std::string(c.viewer) : "x";
    r.handler_id = c.handler ? std::string(c.viewer) : "y";
    s.requests.push_back(r);
    EXPECT_EQ(lines(compute(s, c.flags, {}, c.viewer)), c.expected) << c.name;
  }
}

TEST(QuickActionsRequests, CallCarriesStatusAndKind) {
  OpsSnapshot s;
  operations::TacticalRequest r;
  r.id = "r";
  r.operation_id = "op";
  r.kind = "refuel";
  r.status = "open";
  r.requester_id = std::string(kViewer);
  r.revision = 2;
  s.requests.push_back(r);
  const auto result = compute(s);
  ASSERT_EQ(result.actions.size(), 1u);
  const QuickAction& cancel = result.actions[0];
  EXPECT_EQ(cancel.rpc.method, "ops.request.setStatus");
  EXPECT_EQ(cancel.rpc.params, (json{{"id", "r"}, {"status", "cancelled"}}));
  EXPECT_EQ(cancel.meta, (std::map<std::string, std::string>{{"kind", "refuel"}, {"status", "cancelled"}}));
  EXPECT_EQ(cancel.scope, "action:request");
  EXPECT_TRUE(cancel.consequential);
  EXPECT_EQ(cancel.expectedRevision, 2u);
  EXPECT_EQ(cancel.label.key, "actions.request.cancel");
}

// --- transfers -------------------------------------------------------------------

TEST(QuickActionsTransfers, StagesForCrewAndLogistics) {
  const struct {
    std::string status;
    std::vector<std::string> crew;       // crew member without manageLogistics
    std::vector<std::string> logistics;  // manageLogistics, not involved
  } cases[] = {
      {"draft", {}, {"transfer:assign:t primary 10", "transfer:cancel:t secondary 90"}},
      {"assigned", {"transfer:stage:t primary 10"}, {"transfer:stage:t primary 10", "transfer:cancel:t secondary 90"}},
      {"arrived", {"transfer:stage:t primary 10"}, {"transfer:stage:t primary 10", "transfer:cancel:t secondary 90"}},
      {"unloading",
       {"transfer:deliver_full:t primary 10", "transfer:deliver_partial:t secondary 20"},
       {"transfer:deliver_full:t primary 10", "transfer:deliver_partial:t secondary 20",
        "transfer:cancel:t secondary 90"}},
      {"verification",
       {"transfer:deliver_full:t primary 10"},
       {"transfer:deliver_full:t primary 10", "transfer:cancel:t secondary 90"}},
      {"partial", {}, {"transfer:close:t primary 10"}},
      {"discrepancy", {}, {"transfer:close:t primary 10"}},
      {"completed", {}, {}},
      {"cancelled", {}, {}},
      {"lost", {}, {}},
      {"failed", {}, {}},
  };
  for (const auto& c : cases) {
    OpsSnapshot s;
    operations::Transfer t;
    t.id = "t";
    t.status = c.status;
    t.created_by = "maker";
    t.crew_ids = {"a", std::string(kViewer)};
    s.transfers.push_back(t);
    EXPECT_EQ(lines(compute(s)), c.crew) << c.status;
    EXPECT_EQ(lines(compute(s, {.logistics = true}, {}, "officer")), c.logistics) << c.status;
    EXPECT_EQ(lines(compute(s, {.operations = true, .missions = true}, {}, "stranger")), std::vector<std::string>{})
        << c.status;
  }
}

TEST(QuickActionsTransfers, StageStepsTargetTheNextStageWithItsLabel) {
  const struct {
    std::string_view status, target, label;
  } cases[] = {
      {"assigned", "ready", "actions.transfer.claim"},       {"ready", "loading", "actions.transfer.loading"},
      {"loading", "loaded", "actions.transfer.loaded"},      {"loaded", "in_transit", "actions.transfer.depart"},
      {"in_transit", "arrived", "actions.transfer.arrived"}, {"arrived", "unloading", "actions.transfer.unloading"},
  };
  for (const auto& c : cases) {
    OpsSnapshot s;
    operations::Transfer t;
    t.id = "t";
    t.operation_id = "op";
    t.status = c.status;
    t.created_by = std::string(kViewer);  // the creator counts as involved
    t.revision = 5;
    s.transfers.push_back(t);
    const auto result = compute(s);
    ASSERT_EQ(result.actions.size(), 1u) << c.status;
    const QuickAction& a = result.actions[0];
    EXPECT_EQ(a.label.key, c.label) << c.status;
    EXPECT_EQ(a.rpc.method, "ops.logistics.transfer.setStatus");
    EXPECT_EQ(a.rpc.params, (json{{"id", "t"}, {"status", c.target}})) << c.status;
    EXPECT_EQ(a.meta.at("status"), c.target);
    EXPECT_EQ(a.scope, "action:logistics");
    EXPECT_EQ(a.operationId, "op");
    EXPECT_EQ(a.expectedRevision, 5u);
    EXPECT_FALSE(a.consequential);
  }
  EXPECT_EQ(actions::transfer_stage_label("partial"), "actions.transfer.deliver_partial");
  EXPECT_EQ(actions::transfer_stage_label("completed"), "actions.transfer.deliver_full");
  EXPECT_EQ(actions::transfer_stage_label("verification"), std::nullopt);
  EXPECT_EQ(actions::transfer_stage_label("Ready"), std::nullopt);
}

// --- participation and escalations -----------------------------------------------

TEST(QuickActionsParticipation, OperationalStates) {
  const struct {
    std::string state;
    std::string checked_in_at;
    std::vector<std::string> expected;
  } cases[] = {
      {"active",
       "",
       {"participation:check_in:op primary 5", "participation:rtb:op primary 30",
        "participation:servicing:op secondary 60", "participation:disabled:op secondary 70"}},
      {"",
       "2026-01-01T00:00:00Z",
       {"participation:rtb:op primary 30", "participation:servicing:op secondary 60",
        "participation:disabled:op secondary 70"}},
      {"rtb",
       "2026-01-01T00:00:00Z",
       {"participation:resume:op primary 30", "participation:servicing:op secondary 60",
        "participation:disabled:op secondary 70"}},
      {"servicing",
       "2026-01-01T00:00:00Z",
       {"participation:resume:op primary 30", "participation:disabled:op secondary 70"}},
      {"disabled", "2026-01-01T00:00:00Z", {"participation:resume:op secondary 30"}},
      {"destroyed", "", {"participation:check_in:op primary 5"}},
      {"destroyed", "2026-01-01T00:00:00Z", {}},
  };
  for (const auto& c : cases) {
    OpsSnapshot s;
    s.operations.push_back(operation("op", "live"));
    s.participations.push_back(participation("op", std::string(kViewer), c.state, c.checked_in_at));
    s.participations.push_back(participation("op", "other", "rtb"));
    EXPECT_EQ(lines(compute(s, {}, {"", "participation", ""})), c.expected) << c.state;
  }
}

TEST(QuickActionsParticipation, CallsSetTheParticipation) {
  OpsSnapshot s;
  s.operations.push_back(operation("op", "staging"));
  s.participations.push_back(participation("op", std::string(kViewer), "rtb"));
  const auto result = compute(s, {}, {"op", "participation", "op"});
  ASSERT_EQ(result.actions.size(), 4u);
  const QuickAction& check_in = result.actions[0];
  EXPECT_EQ(check_in.rpc.method, "ops.participation.set");
  EXPECT_EQ(check_in.rpc.params, (json{{"operationId", "op"}, {"checkedIn", true}}));
  EXPECT_TRUE(check_in.meta.empty());
  EXPECT_EQ(check_in.expectedRevision, 4u);
  const QuickAction& resume = result.actions[1];
  EXPECT_EQ(resume.rpc.params, (json{{"operationId", "op"}, {"operationalState", "active"}}));
  EXPECT_EQ(resume.meta, (std::map<std::string, std::string>{{"state", "active"}}));
  EXPECT_EQ(resume.targetId, "op");
  EXPECT_EQ(resume.operationId, "op");
  EXPECT_EQ(resume.label.key, "actions.participation.resume");
}

TEST(QuickActionsEscalations, SixKindsInOrder) {
  OpsSnapshot s;
  s.operations.push_back(operation("op", "completing"));
  const auto result = compute(s, {.operations = true});
  const std::pair<std::string_view, std::string_view> kinds[] = {{"under_attack", "critical"}, {"rearm", "normal"},
                                                                 {"refuel", "normal"},         {"repair", "normal"},
                                                                 {"medical", "critical"},      {"resupply", "normal"}};
  ASSERT_EQ(result.actions.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    const QuickAction& a = result.actions[i];
    const auto [kind, priority] = kinds[i];
    EXPECT_EQ(a.id, "request:create:" + std::string(kind) + ":op");
    EXPECT_EQ(a.domain, "request");
    EXPECT_EQ(a.verb, "create");
    EXPECT_EQ(a.group, "escalation");
    EXPECT_EQ(a.weight, 100 + static_cast<std::int64_t>(i));
    EXPECT_EQ(a.targetType, "operation");
    EXPECT_EQ(a.targetId, "op");
    EXPECT_EQ(a.label.key, "actions.request.create." + std::string(kind));
    EXPECT_EQ(a.rpc.method, "ops.request.create");
    EXPECT_EQ(a.rpc.params, (json{{"operationId", "op"}, {"kind", kind}, {"priority", priority}}));
    EXPECT_EQ(a.meta, (std::map<std::string, std::string>{{"kind", std::string(kind)}}));
    EXPECT_EQ(a.expectedRevision, 0u);
    EXPECT_EQ(a.consequential, priority == "critical") << kind;
    EXPECT_EQ(a.scope, "action:request");
  }
}

TEST(QuickActionsEscalations, WhoGetsThemAndWhen) {
  const struct {
    std::string_view name;
    std::string status;
    bool participant;
    Flags flags;
    std::string_view viewer;
    std::size_t count;
  } cases[] = {
      {"participant of a live operation", "live", true, {}, kViewer, 6},
      {"participant of a staging operation", "staging", true, {}, kViewer, 6},
      {"commander", "live", false, {}, "boss", 6},
      {"manageOperations", "live", false, {.operations = true}, kViewer, 6},
      {"outsider", "live", false, {.missions = true, .logistics = true}, kViewer, 0},
      {"participant of a published operation", "published", true, {.operations = true}, kViewer, 0},
      {"participant of a draft operation", "draft", true, {}, kViewer, 0},
      {"participant of a completed operation", "completed", true, {}, kViewer, 0},
  };
  for (const auto& c : cases) {
    OpsSnapshot s;
    s.operations.push_back(operation("op", c.status, "boss"));
    if (c.participant) s.participations.push_back(participation("op", std::string(c.viewer)));
    EXPECT_EQ(compute(s, c.flags, {"", "operation", ""}, c.viewer).actions.size(), c.count) << c.name;
  }
}

// --- the whole list --------------------------------------------------------------

TEST(QuickActionsList, LiveParticipantWithNothingElse) {
  OpsSnapshot s;
  s.seq = 41;
  s.operations.push_back(operation("op", "live"));
  s.participations.push_back(participation("op", std::string(kViewer)));
  const auto result = compute(s);
  EXPECT_EQ(lines(result),
            (std::vector<std::string>{
                "participation:check_in:op primary 5", "participation:rtb:op primary 30",
                "participation:servicing:op secondary 60", "participation:disabled:op secondary 70",
                "request:create:under_attack:op escalation 100", "request:create:rearm:op escalation 101",
                "request:create:refuel:op escalation 102", "request:create:repair:op escalation 103",
                "request:create:medical:op escalation 104", "request:create:resupply:op escalation 105"}));
  EXPECT_EQ(result.generatedAt, "2026-01-02T03:04:05Z");
  EXPECT_EQ(result.opsSeq, 41u);
  EXPECT_EQ(result.viewerId, kViewer);
  EXPECT_EQ(result.query, (actions::ActionsQuery{"", "", ""}));

  s.operations[0].status = "published";
  EXPECT_TRUE(compute(s).actions.empty());
}

TEST(QuickActionsList, QueryNarrowsByOperationTypeAndTarget) {
  OpsSnapshot s;
  s.operations = {operation("op1", "live"), operation("op2", "live")};
  s.participations = {participation("op1", std::string(kViewer)), participation("op2", std::string(kViewer))};
  operations::Order o;
  o.id = "o1";
  o.operation_id = "op2";
  o.status = "issued";
  o.receipts = {{std::string(kViewer), "in_progress", "", ""}};
  s.orders.push_back(o);
  const struct {
    AvailableParams query;
    std::size_t count;
  } cases[] = {
      {{}, 4 + 6 + 4 + 6 + 1},       {{"op2", "", ""}, 4 + 6 + 1}, {{"", "order", ""}, 1},
      {{"", "", "o1"}, 1},           {{"op1", "order", ""}, 0},    {{"", "participation", "op1"}, 4},
      {{"", "operation", "op1"}, 6}, {{"", "", "op1"}, 4 + 6},     {{"nowhere", "", ""}, 0},
      {{"", "Order", ""}, 0},        {{"", "unit", ""}, 0},
  };
  for (const auto& c : cases) {
    const auto result = compute(s, {}, c.query);
    EXPECT_EQ(result.actions.size(), c.count)
        << c.query.operationId << "|" << c.query.targetType << "|" << c.query.targetId;
    EXPECT_EQ(result.query, (actions::ActionsQuery{c.query.operationId, c.query.targetType, c.query.targetId}));
  }
}

TEST(QuickActionsList, OrderedByGroupThenWeightThenId) {
  OpsSnapshot s;
  for (const char* id : {"ob", "oa", "o"}) {
    operations::Order o;
    o.id = id;
    o.status = "issued";
    o.receipts = {{std::string(kViewer), "pending", "", ""}};
    s.orders.push_back(o);
  }
  const auto got = lines(compute(s));
  EXPECT_EQ(got,
            (std::vector<std::string>{
                "order:acknowledge:o primary 10", "order:acknowledge:oa primary 10", "order:acknowledge:ob primary 10",
                "order:clarify:o secondary 40", "order:clarify:oa secondary 40", "order:clarify:ob secondary 40",
                "order:unable:o secondary 50", "order:unable:oa secondary 50", "order:unable:ob secondary 50"}));

  const auto make = [](std::string group, std::int64_t weight, std::string id) {
    QuickAction a;
    a.group = std::move(group);
    a.weight = weight;
    a.id = std::move(id);
    return a;
  };
  const struct {
    QuickAction first, second;
  } ordered[] = {
      {make("primary", 90, "z"), make("secondary", 1, "a")}, {make("secondary", 90, "z"), make("escalation", -5, "a")},
      {make("secondary", 90, "z"), make("other", -5, "a")},  {make("primary", -1, "z"), make("primary", 0, "a")},
      {make("escalation", 3, "ab"), make("other", 3, "b")},  {make("primary", 3, "a"), make("primary", 3, "a:")},
  };
  for (const auto& c : ordered) {
    EXPECT_TRUE(actions::action_order(c.first, c.second)) << c.first.id << " " << c.second.id;
    EXPECT_FALSE(actions::action_order(c.second, c.first)) << c.first.id << " " << c.second.id;
  }
}

TEST(QuickActionsList, MetaKeyGivenAgainReplacesItsValue) {
  QuickAction a =
      actions::new_action("d", "v", "t", "id", "op", "k", "primary", 1, {"m", json::object()}, 2, false, "s");
  a = QuickAction::with_meta(QuickAction::with_meta(std::move(a), "k", "1"), "k", "2");
  EXPECT_EQ(a.meta, (std::map<std::string, std::string>{{"k", "2"}}));
  EXPECT_EQ(a.id, "d:v:id");
}

}  // namespace
