// An operation's comms rooms: the plan by phase, bringing stored groups in
// line, sealing at the end, members, kept rooms, room templates and lookups.

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "store_helpers.hpp"

namespace {

using namespace store_test;

// Goes through unit_params because add_unit takes no leader. An empty leader is passed on as it
// is, and the plan cases use that for a unit nobody leads. If creation fails the test is marked
// failed and the caller gets a Unit with an empty id.
Unit add_led_unit(OpsStore& store, const std::string& op, std::string name, std::string kind, std::string leader) {
  UnitCreateParams p = unit_params(op, std::move(name), std::move(kind));
  p.leader_id = std::move(leader);
  auto made = store.create_unit(p, "acct_1", kNow);
  EXPECT_TRUE(made) << err(made.error());
  return made ? made->value : Unit{};
}

// The patch carries only the unit, so the account joins the operation without an answer. A test
// that then goes live still needs confirm_yes for that account or another.
void assign(OpsStore& store, const std::string& op, const std::string& account, const std::string& unit) {
  ParticipationPatch p;
  p.unit_id = unit;
  join(store, op, account, p);
}

// The commander set at creation would be listed in the Leaders and Logistics Command rooms, so an
// empty commander_id clears it. The returned Operation was read before that patch: use its id, not
// its commander.
Operation without_commander(OpsStore& store, std::string name = "Raid") {
  const Operation op = create(store, params(std::move(name)));
  OperationPatch p;
  p.commander_id = "";
  EXPECT_TRUE(store.update_operation(op.id, p, "acct_1", kNow));
  return op;
}

// name [members] with "*" for open to all.
std::vector<std::string> shape(const std::vector<CommsGroup>& groups) {
  std::vector<std::string> out;
  for (const auto& g : groups) {
    std::string line = g.name + " " + g.kind + " [";
    // The comma goes before each id except the first, so two members of Alpha Net give "Alpha Net
    // unit [acct_a,acct_new]" and an empty list gives "[]".
    for (std::size_t i = 0; i < g.member_ids.size(); ++i) line += (i ? "," : "") + g.member_ids[i];
    line += "]";
    if (g.open_to_all) line += "*";
    out.push_back(line);
  }
  return out;
}

// Each case builds an operation, moves it to a phase and compares the whole plan. The comparison
// covers order too: unit rooms first, then Leaders, Logistics Command, Fleet Command and
// Operations, and template rooms last.
TEST(OpsCommsPlan, PlansRoomsByPhaseUnitsLeadersAndTemplates) {
  struct Case {
    const char* name;
    std::function<std::string(OpsStore&)> build;  // the operation id
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"one unit, no leader, no commander",
       [](OpsStore& s) {
         // acct_p does two jobs: its place in Alpha puts it in Alpha Net, and its yes lets the
         // operation go live. With one leaderless unit and no commander there is no Leaders room.
         const Operation op = without_commander(s);
         const Unit alpha = add_led_unit(s, op.id, "Alpha", "custom", "");
         assign(s, op.id, "acct_p", alpha.id);
         confirm_yes(s, op.id, "acct_p");
         walk(s, op.id, {"published", "staging", "live"});
         return op.id;
       },
       {"Alpha Net unit [acct_p]", "Operations operations []*"}},
      {"two units: Leaders without members",
       [](OpsStore& s) {
         // A second unit is enough to bring in the Leaders room, even with nobody to put in it.
         // acct_yes, the default of confirm_yes, has no unit and so shows up in no member list.
         const Operation op = without_commander(s);
         add_led_unit(s, op.id, "Alpha", "custom", "");
         add_led_unit(s, op.id, "Bravo", "custom", "");
         confirm_yes(s, op.id);
         walk(s, op.id, {"published", "staging", "live"});
         return op.id;
       },
       {"Alpha Net unit []", "Bravo Net unit []", "Leaders leaders []", "Operations operations []*"}},
      {"salvage leader: Logistics Command with the commander",
       [](OpsStore& s) {
         // One unit suffices for Leaders here, since there is a commander and a unit leader to
         // list. The salvage kind adds Logistics Command, and the walk on to "completing" shows
         // that rooms are still planned in that phase.
         const Operation op = create(s);  // commander acct_1
         add_led_unit(s, op.id, "Scrap", "salvage", "acct_l");
         confirm_yes(s, op.id);
         walk(s, op.id, {"published", "staging", "live", "completing"});
         return op.id;
       },
       {"Scrap Net unit [acct_l]", "Leaders leaders [acct_1,acct_l]", "Logistics Command logistics [acct_1,acct_l]",
        "Operations operations []*"}},
      {"command unit members and leaders once each; fleet kinds",
       [](OpsStore& s) {
         // acct_boss leads both units but is listed once in Leaders. acct_staff leads nothing and
         // is there only as a member of the command unit; Fleet Command takes acct_boss alone.
         const Operation op = without_commander(s);
         const Unit hq = add_led_unit(s, op.id, "HQ", "command", "acct_boss");
         add_led_unit(s, op.id, "Wing", "wing", "acct_boss");
         assign(s, op.id, "acct_staff", hq.id);
         confirm_yes(s, op.id);
         walk(s, op.id, {"published", "staging", "live"});
         return op.id;
       },
       {"HQ Net unit [acct_boss,acct_staff]", "Wing Net unit [acct_boss]", "Leaders leaders [acct_boss,acct_staff]",
        "Fleet Command fleet [acct_boss]", "Operations operations []*"}},
      {"staging: only templates of published and staging",
       [](OpsStore& s) {
         // No yes answer is given, because this walk stops at staging. The standard unit, Leaders
         // and Operations rooms are absent before live, so what is expected comes from templates
         // alone.
         const Operation op = without_commander(s);
         const Unit alpha = add_led_unit(s, op.id, "Alpha", "custom", "");
         add_led_unit(s, op.id, "Bravo", "custom", "acct_b");
         assign(s, op.id, "acct_a", alpha.id);
         add_template(s, room(op.id, "Staff", "custom", "published", [](auto& t) {
                        // Out of order and with a repeat, so that the expected [acct_x,acct_y]
                        // proves both sorting and removal of duplicates.
                        t.member_ids = {"acct_y", "acct_x", "acct_y"};
                      }));
         // A "unit" template without a unit_id gives one room per unit, with the unit's name in
         // front. The outer spaces go and {op} becomes the operation's name: " {op} Briefing "
         // turns into "Alpha Raid Briefing" and "Bravo Raid Briefing".
         add_template(s, room(op.id, " {op} Briefing ", "unit", "staging"));
         // With a unit_id there is one room, for that unit only, and no unit name is put in front:
         // "{op} Alpha" becomes "Raid Alpha".
         add_template(s, room(op.id, "{op} Alpha", "unit", "staging", [&](auto& t) { t.unit_id = alpha.id; }));
         // A template bound to a unit that does not exist yields no room and no error, so "Gone"
         // is missing from the expected list.
         add_template(s, room(op.id, "Gone", "unit", "published", [](auto& t) { t.unit_id = "unit_gone"; }));
         // Not due until live, so it must stay out of a staging plan.
         add_template(s, room(op.id, "Everyone", "all", "live"));
         walk(s, op.id, {"published", "staging"});
         return op.id;
       },
       {"Staff custom [acct_x,acct_y]", "Alpha Raid Briefing custom [acct_a]", "Bravo Raid Briefing custom [acct_b]",
        "Raid Alpha custom [acct_a]"}},
      {"live: templates after the standard rooms",
       [](OpsStore& s) {
         // "Leads" is due from published and still planned at live, so a template stays in force
         // in later phases. The two come out in the order they were created, not by phase, and
         // "Leads" is empty because there is no unit leader or commander.
         const Operation op = without_commander(s);
         add_template(s, room(op.id, "Everyone", "all", "live"));
         add_template(s, room(op.id, "Leads", "leaders", "published"));
         confirm_yes(s, op.id);
         walk(s, op.id, {"published", "staging", "live"});
         return op.id;
       },
       {"Operations operations []*", "Everyone custom []*", "Leads custom []"}},
      {"draft plans nothing",
       [](OpsStore& s) {
         // The template is due from published, which a draft has not reached, and the commander
         // alone brings no room either.
         const Operation op = create(s);
         add_template(s, room(op.id, "Staff", "all", "published"));
         return op.id;
       },
       {}},
      {"completed plans nothing",
       [](OpsStore& s) {
         // The same template as in the draft case, now past its phases: a completed operation
         // plans neither template rooms nor standard ones.
         const Operation op = create(s);
         add_template(s, room(op.id, "Staff", "all", "published"));
         confirm_yes(s, op.id);
         walk(s, op.id, {"published", "staging", "live", "completing", "completed"});
         return op.id;
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder and database for each case keep the units and templates of one case out of the
    // next plan.
    Fixture f;
    auto store = f.open();
    const std::string id = c.build(*store);
    auto plan = store->plan_comms_groups(id);
    ASSERT_TRUE(plan) << err(plan.error());
    EXPECT_EQ(shape(*plan), c.expected);
    // A plan is only a proposal: without id, channel or revision. The caller adds the channel, and
    // derive_comms_groups gives the id and the first revision.
    for (const auto& g : *plan) EXPECT_TRUE(g.id.empty() && g.channel_id.empty() && g.revision == 0);
  }
  Fixture f;
  auto store = f.open();
  // An unknown operation gives an empty plan, not an error, unlike derive_comms_groups, which
  // answers "not found" for the same id.
  EXPECT_TRUE(store->plan_comms_groups("op_missing").value().empty());
}

// A live operation with two units, bound to channels by the caller.
struct Planned {
  // Members are initialised in the order they are declared: the store needs the folder of f, op
  // needs the store, and the units need op. Keep this order. It also lets go of this store
  // reference before the folder is destroyed.
  Fixture f;
  std::shared_ptr<OpsStore> store = f.open();
  Operation op = create(*store);
  Unit alpha = add_led_unit(*store, op.id, "Alpha", "custom", "acct_a");
  Unit bravo = add_led_unit(*store, op.id, "Bravo", "custom", "");

  // acct_b is the one account that takes part: acct_a leads Alpha without having joined. The test
  // of kept rooms relies on this when it expects acct_b as the only frozen member.
  Planned() {
    assign(*store, op.id, "acct_b", bravo.id);
    confirm_yes(*store, op.id, "acct_b");
    walk(*store, op.id, {"published", "staging", "live"});
  }

  // Plans afresh on each call, so it picks up members added since. The channel depends on the name
  // alone ("chn_Alpha Net"), so two calls on unchanged data give equal groups, which the
  // "unchanged" counts need.
  std::vector<CommsGroup> bound_plan() {
    auto plan = store->plan_comms_groups(op.id);
    EXPECT_TRUE(plan);
    for (auto& g : *plan) g.channel_id = "chn_" + g.name;
    return *plan;
  }
};

// The steps build on each other: each call compares its plan with the rows left by the previous
// one, so moving a step changes the counts after it.
TEST(OpsCommsDerive, CountsCreatesUpdatesRemovalsAndChangesNothingTheSecondTime) {
  Planned p;
  auto first = p.store->derive_comms_groups(p.op.id, p.bound_plan(), {}, "acct_1", kNow);
  ASSERT_TRUE(first) << err(first.error());
  EXPECT_EQ(first->created, 4u);  // Alpha Net, Bravo Net, Leaders, Operations
  EXPECT_EQ(first->events.size(), 4u);
  // The first write of a group is revision 1, against 0 in the plan.
  for (const auto& g : first->groups) EXPECT_EQ(g.revision, 1u);

  // Taken between the two calls, so that a write hidden behind the zero counts would show as a
  // moved journal head.
  const auto head = p.store->journal_head();
  auto again = p.store->derive_comms_groups(p.op.id, p.bound_plan(), {}, "acct_1", kNow);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->unchanged, 4u);
  EXPECT_EQ(again->created + again->updated + again->removed, 0u);
  EXPECT_TRUE(again->events.empty());
  EXPECT_EQ(p.store->journal_head(), head);

  // A new member of Alpha changes only Alpha Net, in place.
  assign(*p.store, p.op.id, "acct_new", p.alpha.id);
  // The later time is there to show that an update leaves created_at alone: it is still kNow
  // below, while the revision goes from 1 to 2.
  auto updated = p.store->derive_comms_groups(p.op.id, p.bound_plan(), {}, "acct_1", "2026-03-01T11:00:00Z");
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->updated, 1u);
  EXPECT_EQ(updated->unchanged, 3u);
  // The result follows the plan's order, so the front is Alpha Net here as it was in the first
  // call.
  const CommsGroup& alpha_net = updated->groups.front();
  EXPECT_EQ(alpha_net.id, first->groups.front().id);
  EXPECT_EQ(alpha_net.created_at, kNow);
  EXPECT_EQ(alpha_net.revision, 2u);
  EXPECT_EQ(alpha_net.member_ids, (std::vector<std::string>{"acct_a", "acct_new"}));

  // Bravo leaves the plan: kept by id, then removed.
  auto bravo_net = first->groups[1];
  // The third argument of derive_comms_groups lists ids to leave alone although the plan lacks
  // them. The same plan is then sent without that id, and only then is Bravo Net removed.
  std::vector<CommsGroup> without_bravo = p.bound_plan();
  std::erase_if(without_bravo, [](const CommsGroup& g) { return g.name == "Bravo Net"; });
  auto kept = p.store->derive_comms_groups(p.op.id, without_bravo, {bravo_net.id}, "acct_1", kNow);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->removed, 0u);
  // Bravo Net was second in the plan's order; as a group kept by id it is now expected ahead of
  // the planned ones.
  EXPECT_EQ(kept->groups.front().id, bravo_net.id);
  auto removed = p.store->derive_comms_groups(p.op.id, without_bravo, {}, "acct_1", kNow);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->removed, 1u);
  EXPECT_EQ(tags(removed->events), std::vector<std::string>{"removeCommsGroup"});

  // An invalid planned group writes nothing.
  std::vector<CommsGroup> bad = p.bound_plan();
  // 121 characters is one over the limit. The fault sits in the last group, so the valid ones
  // before it do not save the call from being refused as a whole.
  bad.back().name = std::string(121, 'n');
  auto refused = p.store->derive_comms_groups(p.op.id, bad, {}, "acct_1", kNow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(err(refused.error()), "invalid: name exceeds 120 characters");
  EXPECT_EQ(err(p.store->derive_comms_groups("op_missing", {}, {}, "a", kNow).error()), "not found");
}

TEST(OpsCommsDerive, ReplaceWithNothingRemovesEveryGroup) {
  Planned p;
  ASSERT_TRUE(p.store->derive_comms_groups(p.op.id, p.bound_plan(), {}, "acct_1", kNow));
  // Unlike derive_comms_groups this takes no ids to keep, so an empty list clears the operation:
  // four groups, four removal events.
  auto replaced = p.store->replace_comms_groups(p.op.id, {}, "acct_1", kNow);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(tags(replaced->events), std::vector<std::string>(4, "removeCommsGroup"));
  EXPECT_TRUE(p.store->list_comms_groups(p.op.id).value().empty());
}

TEST(OpsCommsSealing, EndingSealsBoundRoomsButNotKeptOnes) {
  Planned p;
  add_template(*p.store, room(p.op.id, "Debrief", "custom", "live", [](auto& t) {
    t.retention = "keep";
    t.member_ids = {"acct_x"};
  }));
  std::vector<CommsGroup> plan = p.bound_plan();
  // Leaves one ordinary room and one from the "keep" template. With the room added below, that
  // makes the three kinds of room that sealing must tell apart.
  std::erase_if(plan, [](const CommsGroup& g) { return g.name != "Alpha Net" && g.name != "Debrief"; });
  // Has a member but is given no channel, so a seal would show as a lost acct_z.
  CommsGroup unbound = derived_voice_group(p.op.id, "Loose", "custom", "", {"acct_z"}, false);
  plan.push_back(unbound);
  auto derived = p.store->derive_comms_groups(p.op.id, plan, {}, "acct_1", kNow);
  ASSERT_TRUE(derived) << err(derived.error());
  // Copies from before the end, so that the ids and revisions of sealed rooms can be compared with
  // what they were.
  std::map<std::string, CommsGroup> by_name;
  for (const auto& g : derived->groups) by_name[g.name] = g;
  ASSERT_EQ(by_name.size(), 3u);

  // The end is reached in two moves, live to completing and then completing to completed; the seal
  // is expected among the events of the second.
  auto done = p.store->set_operation_status_manual(p.op.id, "completing", "acct_1", kNow);
  ASSERT_TRUE(done);
  auto ended = p.store->set_operation_status_manual(p.op.id, "completed", "acct_1", "2026-03-01T12:00:00Z");
  ASSERT_TRUE(ended) << err(ended.error());
  // Three rooms are stored but one room event is expected, for Alpha Net, between the operation's
  // own change and the log entry. The references here and below point into ended, which has to
  // stay alive while they are used.
  const auto& events = std::get<Changed<Operation>>(*ended).events;
  EXPECT_EQ(tags(events), (std::vector<std::string>{"upsertOperation", "upsertCommsGroup", "lifecycle"}));
  const auto& sealed = std::get<ops_op::UpsertCommsGroup>(events[1].op).group;
  EXPECT_EQ(sealed.id, by_name["Alpha Net"].id);
  EXPECT_TRUE(sealed.member_ids.empty());
  // Sealing is an ordinary update of the stored row: same id, no members, revision one higher.
  EXPECT_EQ(sealed.revision, by_name["Alpha Net"].revision + 1);

  // Even acct_a, the leader of the unit this room belongs to, cannot be put back.
  auto refused = p.store->set_comms_members(sealed.id, {"acct_a"}, std::nullopt, "acct_1", kNow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(err(refused.error()),
            "lifecycle: this room is sealed: its operation has ended, so its membership is closed");

  // The keep room stays open: members can still be set, the same list twice writes once.
  const std::string debrief = by_name["Debrief"].id;
  // The list is sorted and freed of repeats before it is stored. That is why the next call, with
  // the plain sorted pair, counts as no change. std::nullopt leaves the open flag as it is.
  auto set = p.store->set_comms_members(debrief, {"acct_y", "acct_x", "acct_y"}, std::nullopt, "acct_1", kNow);
  ASSERT_TRUE(set) << err(set.error());
  EXPECT_EQ(set->value.member_ids, (std::vector<std::string>{"acct_x", "acct_y"}));
  EXPECT_EQ(set->events.size(), 1u);
  auto same = p.store->set_comms_members(debrief, {"acct_x", "acct_y"}, std::nullopt, "acct_1", kNow);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->events.empty());
  // The same members again, but now with the open flag, and that alone is a change. The revision
  // is one above that of the first call, so the call in between raised nothing.
  auto open = p.store->set_comms_members(debrief, {"acct_x", "acct_y"}, true, "acct_1", kNow);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->value.revision, set->value.revision + 1);
  // The unbound room was not sealed.
  const auto groups_now = p.store->list_comms_groups(p.op.id).value();
  for (const auto& g : groups_now) {
    if (g.name == "Loose") {
      EXPECT_EQ(g.member_ids, std::vector<std::string>{"acct_z"});
    }
  }
  // The state is asked for a group, not an operation: both rooms belong to the same ended
  // operation, yet only the one without "keep" counts as sealed.
  EXPECT_TRUE(p.store->room_seal_state(sealed).value());
  EXPECT_FALSE(p.store->room_seal_state(by_name["Debrief"]).value());

  // Keeping the room twice keeps its first row.
  ASSERT_TRUE(p.store->keep_room(by_name["Debrief"], {"acct_x"}, "2026-03-01T13:00:00Z"));
  // The second call succeeds too, but neither its members nor its later time reach the table.
  ASSERT_TRUE(p.store->keep_room(by_name["Debrief"], {"acct_other"}, "2026-03-01T14:00:00Z"));
  EXPECT_EQ(column(p.f.path, "SELECT member_ids || ' ' || kept_at FROM ops_kept_rooms"),
            std::vector<std::string>{"[\"acct_x\"] 2026-03-01T13:00:00Z"});
  EXPECT_TRUE(p.store->is_kept_room("chn_Debrief").value());
  EXPECT_FALSE(p.store->is_kept_room("chn_none").value());
  // True for the completed operation; an unknown id answers false, not an error.
  EXPECT_TRUE(p.store->comms_teardown_state(p.op.id).value());
  EXPECT_FALSE(p.store->comms_teardown_state("op_missing").value());

  // The purge empties nothing more: the sealed room is already closed.
  auto purged = p.store->purge_ended_operation_rooms(p.op.id, "acct_1", kNow);
  ASSERT_TRUE(purged);
  EXPECT_TRUE(purged->empty());
  // A room that regained members in data (an older release) is emptied; the keep room is not.
  exec(p.f.path, "UPDATE ops_comms_groups SET member_ids = '[\"acct_a\"]' WHERE id = '" + sealed.id + "'");
  // The members were put back with SQL because set_comms_members refuses a sealed room. Debrief
  // has members and is open to all at this point, and still only one group event is expected.
  auto again = p.store->purge_ended_operation_rooms(p.op.id, "acct_1", kNow);
  ASSERT_TRUE(again);
  ASSERT_EQ(tags(*again), std::vector<std::string>{"upsertCommsGroup"});
  EXPECT_EQ(std::get<ops_op::UpsertCommsGroup>(again->front().op).group.id, sealed.id);
  EXPECT_TRUE(p.store->purge_ended_operation_rooms("op_missing", "acct_1", kNow).value().empty());

  // Bringing an ended operation's groups in line seals them too.
  exec(p.f.path, "UPDATE ops_comms_groups SET open_to_all = 1 WHERE id = '" + sealed.id + "'");
  // With an empty plan and every id kept there is nothing to create or remove, so the one event
  // left must come from the seal.
  std::vector<std::string> every_id;
  const auto stored_groups = p.store->list_comms_groups(p.op.id).value();
  for (const auto& g : stored_groups) every_id.push_back(g.id);
  auto derived_after = p.store->derive_comms_groups(p.op.id, {}, every_id, "acct_1", kNow);
  ASSERT_TRUE(derived_after) << err(derived_after.error());
  // All three groups count as unchanged although one was written: the counts compare plan and
  // store, and the seal is not part of them.
  EXPECT_EQ(derived_after->unchanged, 3u);
  ASSERT_EQ(tags(derived_after->events), std::vector<std::string>{"upsertCommsGroup"});
  for (const auto& g : derived_after->groups) {
    if (g.id == sealed.id) {
      // The returned groups show the state after the seal, not the row as it was read.
      EXPECT_FALSE(g.open_to_all);
    }
  }
}

TEST(OpsRoomTemplates, ValidationChecksInOrder) {
  Fixture f;
  auto store = f.open();
  const Operation op = create(*store);
  struct Case {
    // Each edit spoils one field of an otherwise valid template, so the message can only come from
    // that field. Values are matched with their case ("Keep" is refused), and "kept" is refused as
    // a kind here although kept rooms carry it.
    std::function<void(RoomTemplateInput&)> edit;
    std::string expected;
  } cases[] = {
      {[](auto& t) { t.name = "  "; }, "name is required"},
      {[](auto& t) { t.kind = "kept"; }, "kind must be one of unit|leaders|logistics|fleet|operations|custom"},
      {[](auto& t) { t.channel_kind = "video"; }, "channelKind must be one of voice|text"},
      {[](auto& t) { t.membership = "none"; }, "membership must be one of unit|leaders|logistics|fleet|all|custom"},
      {[](auto& t) { t.appears_at = "completing"; }, "appearsAt must be one of published|staging|live"},
      {[](auto& t) { t.retention = "Keep"; }, "retention must be one of delete|keep"},
      {[](auto& t) { t.auto_join = "Prompt"; }, "autoJoin must be one of off|prompt|connect"},
      {[](auto& t) { t.notes = std::string(4001, 'n'); }, "notes exceeds 4000 characters"},
      {[](auto& t) { t.unit_id = std::string(121, 'u'); }, "unitId exceeds 120 characters"},
      {[](auto& t) { t.member_ids = std::vector<std::string>(501, "acct_same"); }, "too many members"},
  };
  for (const auto& c : cases) {
    RoomTemplateInput in = room(op.id, "Room", "all", "live");
    c.edit(in);
    auto r = store->create_room_template(in, "acct_1", kNow);
    ASSERT_FALSE(r) << c.expected;
    EXPECT_EQ(err(r.error()), "invalid: " + c.expected);
  }
  RoomTemplateInput edge = room(op.id, "Room", "all", "live");
  // Members are counted before repeats are dropped: 501 copies of one account are too many, while
  // these 500 pass and are stored as a single member.
  edge.member_ids = std::vector<std::string>(500, "acct_same");
  edge.notes = std::string(4000, 'n');
  auto made = store->create_room_template(edge, "acct_1", kNow);
  ASSERT_TRUE(made) << err(made.error());
  EXPECT_EQ(made->value.member_ids, std::vector<std::string>{"acct_same"});
  EXPECT_EQ(tags(made->events), std::vector<std::string>{"upsertRoomTemplate"});

  // A draft can be cancelled directly, without going through the other phases.
  walk(*store, op.id, {"cancelled"});
  auto finished = store->create_room_template(room(op.id, "Late", "all", "live"), "acct_1", kNow);
  ASSERT_FALSE(finished);
  EXPECT_EQ(err(finished.error()), "lifecycle: operation is finished");
  // A finished operation refuses new templates but still accepts changes to those it has. The name
  // is trimmed on the way in, and the revision goes from 1 to 2.
  auto updated = store->update_room_template(made->value.id, room(op.id, " Renamed ", "all", "live"), "acct_1", kNow);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->value.name, "Renamed");
  EXPECT_EQ(updated->value.revision, 2u);
}

TEST(OpsRoomTemplates, DeletingAKeepTemplateTurnsItsBoundRoomsIntoKeptRooms) {
  Planned p;
  const RoomTemplate keep =
      add_template(*p.store, room(p.op.id, "Debrief", "all", "live", [](auto& t) { t.retention = "keep"; }));
  // Same membership and phase as the other template but with the default "delete", so the two
  // deletions below differ by retention alone.
  const RoomTemplate plain = add_template(*p.store, room(p.op.id, "Chatter", "all", "live"));
  ASSERT_TRUE(p.store->derive_comms_groups(p.op.id, p.bound_plan(), {}, "acct_1", kNow));
  const auto before = p.store->find_room_by_channel("chn_Debrief");
  ASSERT_TRUE(before && *before);
  // The stored group carries the id of its template, which ties the room to the template deleted
  // next.
  EXPECT_EQ((*before)->template_id, keep.id);

  // The group gives way before its template does, and kept_channels names the channels that live
  // on as kept rooms.
  auto removed = p.store->delete_room_template(keep.id, "acct_1", "2026-03-01T15:00:00Z");
  ASSERT_TRUE(removed) << err(removed.error());
  EXPECT_EQ(tags(removed->events), (std::vector<std::string>{"removeCommsGroup", "removeRoomTemplate"}));
  EXPECT_EQ(removed->kept_channels, std::vector<std::string>{"chn_Debrief"});

  // Open to all: frozen with every participant of that moment.
  auto kept = p.store->find_room_by_channel("chn_Debrief");
  ASSERT_TRUE(kept && *kept);
  // The kept room's id is built from its channel, and the room is still found by that channel
  // although its group is gone.
  EXPECT_EQ((*kept)->id, "kept-chn_Debrief");
  EXPECT_EQ((*kept)->kind, "kept");
  EXPECT_EQ((*kept)->source, "kept");
  EXPECT_FALSE((*kept)->open_to_all);
  EXPECT_EQ((*kept)->revision, 1u);
  EXPECT_EQ((*kept)->created_at, "2026-03-01T15:00:00Z");
  EXPECT_EQ((*kept)->member_ids, (std::vector<std::string>{"acct_b"}));
  // This account joins after the deletion. A room still open to all would let it in; the frozen
  // list must stay at acct_b.
  assign(*p.store, p.op.id, "acct_late", p.alpha.id);
  EXPECT_EQ(p.store->find_room_by_channel("chn_Debrief").value()->member_ids, std::vector<std::string>{"acct_b"});
  EXPECT_FALSE(p.store->room_seal_state(**kept).value());

  // A "delete" template leaves its groups; an unknown channel is no room.
  auto plain_removed = p.store->delete_room_template(plain.id, "acct_1", kNow);
  ASSERT_TRUE(plain_removed);
  // No group event this time: the room made from the template stays stored and can still be found
  // by its channel.
  EXPECT_EQ(tags(plain_removed->events), std::vector<std::string>{"removeRoomTemplate"});
  EXPECT_TRUE(p.store->find_room_by_channel("chn_Chatter").value().has_value());
  EXPECT_FALSE(p.store->find_room_by_channel("chn_none").value().has_value());
  EXPECT_EQ(err(p.store->delete_room_template(plain.id, "acct_1", kNow).error()), "not found");

  // A kept room whose member list is broken resolves with no members.
  exec(p.f.path, "UPDATE ops_kept_rooms SET member_ids = 'oops'");
  // The text is not a JSON list. The lookup still finds the room, and nobody is a member until the
  // list is readable again.
  EXPECT_TRUE(p.store->find_room_by_channel("chn_Debrief").value()->member_ids.empty());
}

TEST(OpsLifecycleLog, RecordsCommsEntriesAfterStatusEntries) {
  Fixture f;
  auto store = f.open();
  const Operation op = create(*store);
  walk(*store, op.id, {"published"});
  // Both entries carry the same time, so their order in the log rests on seq and not on the clock.
  auto first = store->record_lifecycle(op.id, "acct_1", kNow, "comms", "provisioned", "channels created=1");
  auto second = store->record_lifecycle(op.id, "", kNow, "comms", "torn_down", "channels deleted=1");
  ASSERT_TRUE(first && second);
  EXPECT_LT(first->value.seq, second->value.seq);
  EXPECT_EQ(tags(first->events), std::vector<std::string>{"lifecycle"});
  auto log = store->lifecycle_history(op.id);
  ASSERT_TRUE(log);
  std::vector<std::string> reasons;
  for (const auto& e : *log) reasons.push_back(e.kind + "/" + e.reason);
  // The status entry comes from the walk to published. Creating the operation adds none, which is
  // why there are three entries and not four.
  EXPECT_EQ(reasons, (std::vector<std::string>{"status/manual", "comms/provisioned", "comms/torn_down"}));
  // An entry for an unknown operation is refused without using up a journal number.
  const auto head = store->journal_head();
  EXPECT_EQ(err(store->record_lifecycle("op_missing", "a", kNow, "comms", "x", "").error()), "not found");
  EXPECT_EQ(store->journal_head(), head);
}

}  // namespace
