// The commander, leaders, roster and stations checks.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "eval_fixture.hpp"

namespace roster_checks_test {

using namespace pf_test;

struct Row {
  const char* name;
  std::function<void(Bench&)> setup;
  std::vector<std::string> want;
};

void expect_rows(const char* check, const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Bench b;
    row.setup(b);
    EXPECT_EQ(b.briefs(check), row.want);
  }
}

constexpr const char* kPartUpdated = "2026-02-22T08:00:00Z";

TEST(CommanderCheck, AtMostOneFindingAboutTheCommander) {
  expect_rows(
      "commander",
      {
          {"a commander who said yes", [](Bench&) {}, {}},
          {"a commander who may come", [](Bench& b) { b.ops.participations[0].rsvp = "maybe"; }, {}},
          {"a commander who has not answered", [](Bench& b) { b.ops.participations[0].rsvp = ""; }, {}},
          {"no commander",
           [](Bench& b) { b.op().commander_id.clear(); },
           {"commander:op_1|blocker|pfl.commander.missing{}|pfl.commander.missing.hint|operation:op_1:Name of op_1|"
            "derived|2026-02-20T08:00:00Z"}},
          {"disabled and declined gives only disabled",
           [](Bench& b) {
             b.ops.participations[0].rsvp = "no";
             b.member("acc_cmd", "cmdr", true);
           },
           {"commander:acc_cmd:disabled|blocker|pfl.commander.disabled{name=Boss}|pfl.commander.disabled.hint|"
            "participant:acc_cmd:Boss|derived|2026-02-20T08:00:00Z"}},
          {"declined",
           [](Bench& b) { b.ops.participations[0].rsvp = "no"; },
           {std::string("commander:acc_cmd:declined|blocker|pfl.commander.declined{name=Boss}|"
                        "pfl.commander.declined.hint|participant:acc_cmd:Boss|reported|") +
            kPartUpdated}},
          {"not taking part, named by the directory",
           [](Bench& b) {
             b.ops.participations.clear();
             b.member("acc_cmd", "cmdr");
           },
           {"commander:acc_cmd:absent|warning|pfl.commander.notParticipating{name=cmdr}|"
            "pfl.commander.notParticipating.hint|participant:acc_cmd:cmdr|derived|2026-02-20T08:00:00Z"}},
          {"taking part only in another operation, unknown to the directory",
           [](Bench& b) {
             b.ops.participations[0].operation_id = "op_2";
             b.member("acc_other", "other", true);
           },
           {"commander:acc_cmd:absent|warning|pfl.commander.notParticipating{name=acc_cmd}|"
            "pfl.commander.notParticipating.hint|participant:acc_cmd:acc_cmd|derived|2026-02-20T08:00:00Z"}},
      });
}

TEST(LeadersCheck, AtMostOneFindingPerUnit) {
  // Unit u_1 led by acc_l ("Lee"); u_2 exists beside it.
  auto led = [](std::function<void(Bench&)> more) {
    return [more](Bench& b) {
      b.ops.units = {unit("u_1", "acc_l"), unit("u_2")};
      b.ops.units[1].leader_id = "acc_boss2";
      b.ops.participations.push_back(part("acc_boss2", "yes", "u_2"));
      auto p = part("acc_l", "yes", "u_1");
      p.callsign = "Lee";
      b.ops.participations.push_back(p);
      more(b);
    };
  };
  const std::string u1 = "unit:u_1:Unit u_1";
  const std::string u1_updated = "2026-02-21T08:00:00Z";
  expect_rows(
      "leaders",
      {
          {"leader in his unit", led([](Bench&) {}), {}},
          {"leader without a unit", led([](Bench& b) { b.ops.participations.back().unit_id.clear(); }), {}},
          {"no leader",
           led([](Bench& b) { b.ops.units[0].leader_id.clear(); }),
           {"leaders:u_1|warning|pfl.leaders.none{unit=Unit u_1}|pfl.leaders.none.hint|" + u1 + "|derived|" +
            u1_updated}},
          {"disabled leader who declined",
           led([](Bench& b) {
             b.member("acc_l", "lee", true);
             b.ops.participations.back().rsvp = "no";
           }),
           {"leaders:u_1:disabled|blocker|pfl.leaders.disabled{name=Lee,unit=Unit u_1}|pfl.leaders.none.hint|" + u1 +
            ",participant:acc_l:Lee|derived|" + u1_updated}},
          {"leader not taking part",
           led([](Bench& b) { b.ops.participations.pop_back(); }),
           {"leaders:u_1:absent|warning|pfl.leaders.notParticipating{name=acc_l,unit=Unit u_1}|"
            "pfl.leaders.notParticipating.hint|" +
            u1 + ",participant:acc_l:acc_l|derived|" + u1_updated}},
          {"declined and sitting elsewhere gives only declined",
           led([](Bench& b) {
             b.ops.participations.back().rsvp = "no";
             b.ops.participations.back().unit_id = "u_2";
           }),
           {"leaders:u_1:declined|blocker|pfl.leaders.declined{name=Lee,unit=Unit u_1}|pfl.leaders.declined.hint|" +
            u1 + ",participant:acc_l:Lee|reported|" + kPartUpdated}},
          {"sitting in another unit",
           led([](Bench& b) { b.ops.participations.back().unit_id = "u_2"; }),
           {"leaders:u_1:elsewhere|suggestion|pfl.leaders.elsewhere{name=Lee,other=Unit u_2,unit=Unit u_1}|"
            "pfl.leaders.elsewhere.hint|" +
            u1 + ",participant:acc_l:Lee|derived|" + kPartUpdated}},
          {"sitting in a unit the operation does not have",
           led([](Bench& b) { b.ops.participations.back().unit_id = "u_gone"; }),
           {"leaders:u_1:elsewhere|suggestion|pfl.leaders.elsewhere{name=Lee,other=u_gone,unit=Unit u_1}|"
            "pfl.leaders.elsewhere.hint|" +
            u1 + ",participant:acc_l:Lee|derived|" + kPartUpdated}},
          {"units of another operation are not examined",
           [](Bench& b) { b.ops.units = {unit("u_9", "", "op_2")}; },
           {}},
      });
}

TEST(RosterCheck, EmptyUnitsUnassignedUnansweredAndNobody) {
  expect_rows(
      "roster",
      {
          {"a unit whose only members declined",
           [](Bench& b) {
             b.ops.units = {unit("u_1", "acc_cmd"), unit("u_2")};
             b.ops.participations[0].unit_id = "u_2";
             b.ops.participations.push_back(part("acc_a", "no", "u_1"));
             b.ops.participations.push_back(part("acc_b", "no", "u_2"));
           },
           {"roster:u_1:empty|warning|pfl.roster.emptyUnit{unit=Unit u_1}|pfl.roster.emptyUnit.hint|"
            "unit:u_1:Unit u_1|derived|2026-02-21T08:00:00Z"}},
          {"a member who has not answered keeps a unit from being empty",
           [](Bench& b) {
             b.ops.participations[0].unit_id = "u_1";
             b.ops.units = {unit("u_1", "acc_cmd")};
             b.ops.participations.push_back(part("acc_a", "none", "u_1"));
           },
           {"roster:op_1:unanswered|info|pfl.roster.unanswered{count=1}||operation:op_1:Name of op_1|derived|"}},
          {"confirmed members without a unit, while there are units",
           [](Bench& b) {
             b.ops.units = {unit("u_1", "acc_a")};
             b.ops.participations.push_back(part("acc_a", "yes", "u_1"));
             b.ops.participations.push_back(part("acc_b", "Yes"));
             b.ops.participations.push_back(part("acc_c", "maybe"));
             b.ops.participations.push_back(part("acc_d", "yes"));
             b.member("acc_d", "dora");
           },
           {"roster:op_1:unassigned|suggestion|pfl.roster.unassigned{count=2}|pfl.roster.unassigned.hint|"
            "participant:acc_cmd:Boss,participant:acc_d:dora|derived|"}},
          {"no units: nobody is unassigned", [](Bench& b) { b.ops.participations.push_back(part("acc_a", "yes")); },
           {}},
          {"unanswered counts empty and none answers",
           [](Bench& b) {
             b.ops.participations.push_back(part("acc_a", ""));
             b.ops.participations.push_back(part("acc_b", "none"));
             b.ops.participations.push_back(part("acc_c", "None"));
             b.ops.participations.push_back(part("acc_d", "", "", "op_2"));
           },
           {"roster:op_1:unanswered|info|pfl.roster.unanswered{count=2}||operation:op_1:Name of op_1|derived|"}},
          {"nobody said yes or maybe",
           [](Bench& b) {
             b.ops.participations[0].rsvp = "no";
             b.ops.participations.push_back(part("acc_a", "YES"));
             b.ops.participations.push_back(part("acc_b", "yes", "", "op_2"));
           },
           {"roster:op_1:nobody|blocker|pfl.roster.nobody{}|pfl.roster.nobody.hint|operation:op_1:Name of op_1|"
            "derived|"}},
          {"one maybe is somebody", [](Bench& b) { b.ops.participations[0].rsvp = "maybe"; }, {}},
      });
}

TEST(StationsCheck, OpenSeatsAndHoldersWhoWillNotCome) {
  const std::string ship = "eventAsset:ea_1:Ship ea_1";
  const std::string updated = "2026-02-23T08:00:00Z";
  expect_rows(
      "stations",
      {
          {"every seat held by someone who comes",
           [](Bench& b) {
             b.ops.event_assets = {asset("ea_1", {{"Pilot", "acc_cmd"}, {"Gunner", "acc_a"}})};
             b.ops.participations.push_back(part("acc_a", "maybe"));
           },
           {}},
          {"two of three seats open",
           [](Bench& b) { b.ops.event_assets = {asset("ea_1", {{"Pilot", ""}, {"Gunner", "acc_cmd"}, {"Turret", ""}})}; },
           {"stations:ea_1:open|warning|pfl.stations.open{asset=Ship ea_1,open=2,total=3}|pfl.stations.open.hint|" +
            ship + "|derived|" + updated}},
          {"holders who declined or do not take part",
           [](Bench& b) {
             b.ops.event_assets = {asset("ea_1", {{"Pilot", "acc_a"}, {"Gunner", "acc_b"}})};
             b.ops.participations.push_back(part("acc_a", "no"));
             b.ops.participations.push_back(part("acc_b", "yes", "", "op_2"));
             b.member("acc_b", "bea");
           },
           {"stations:ea_1:Gunner:holder|blocker|pfl.stations.holderUnavailable{asset=Ship ea_1,name=bea,"
            "station=Gunner}|pfl.stations.holderUnavailable.hint|" +
                ship + ",participant:acc_b:bea|derived|" + updated,
            "stations:ea_1:Pilot:holder|blocker|pfl.stations.holderUnavailable{asset=Ship ea_1,name=acc_a,"
            "station=Pilot}|pfl.stations.holderUnavailable.hint|" +
                ship + ",participant:acc_a:acc_a|derived|" + updated}},
          {"a retired asset is not examined for seats",
           [](Bench& b) {
             b.ops.event_assets = {asset("ea_1", {{"Pilot", ""}, {"Gunner", "acc_gone"}}, "destroyed"),
                                   asset("ea_2", {{"Pilot", ""}}, "withdrawn"),
                                   asset("ea_3", {{"Pilot", "acc_gone"}}, "disabled"),
                                   asset("ea_4", {{"Pilot", "acc_gone"}}, "committed", "", "op_2")};
           },
           {}},
      });
}

TEST(StationsCheck, HolderOnSeveralSeatsGetsOneDoubleFindingNamingEachSeatsAsset) {
  Bench b;
  b.ops.event_assets = {asset("ea_1", {{"Pilot", "acc_cmd"}, {"Gunner", "acc_cmd"}}),
                        asset("ea_2", {{"Pilot", "acc_a"}, {"Cargo", "acc_cmd"}}),
                        asset("ea_3", {{"Pilot", "acc_a"}}, "destroyed"), asset("ea_4", {{"Pilot", "acc_a"}})};
  b.ops.participations.push_back(part("acc_a", "yes"));
  EXPECT_EQ(b.briefs("stations"),
            (std::vector<std::string>{
                "stations:acc_a:double|blocker|pfl.stations.double{count=2,name=acc_a}|pfl.stations.double.hint|"
                "participant:acc_a:acc_a,eventAsset:ea_2:Ship ea_2,eventAsset:ea_4:Ship ea_4|derived|",
                "stations:acc_cmd:double|blocker|pfl.stations.double{count=3,name=Boss}|pfl.stations.double.hint|"
                "participant:acc_cmd:Boss,eventAsset:ea_1:Ship ea_1,eventAsset:ea_1:Ship ea_1,"
                "eventAsset:ea_2:Ship ea_2|derived|"}));
}

TEST(StationsCheck, MembersAboardARetiredAssetAreReported) {
  Bench b;
  b.ops.event_assets = {asset("ea_1", {{"Pilot", "acc_gone"}}, "destroyed"), asset("ea_2")};
  auto aboard = [&](std::string account, std::string rsvp, std::string asset_id) {
    auto p = part(std::move(account), std::move(rsvp));
    p.current_asset_id = std::move(asset_id);
    p.updated_at = "2026-02-25T08:00:00Z";
    b.ops.participations.push_back(p);
  };
  aboard("acc_a", "yes", "ea_1");
  aboard("acc_b", "no", "ea_1");     // declined: not counted
  aboard("acc_c", "maybe", "ea_2");  // in service
  aboard("acc_d", "", "ea_9");       // not an asset of the operation
  EXPECT_EQ(b.briefs("stations"),
            (std::vector<std::string>{
                "stations:acc_a:aboardUnavailable|warning|pfl.stations.aboardUnavailable{asset=Ship ea_1,name=acc_a,"
                "status=destroyed}|pfl.stations.aboardUnavailable.hint|participant:acc_a:acc_a,"
                "eventAsset:ea_1:Ship ea_1|reported|2026-02-25T08:00:00Z"}));
}

}  // namespace roster_checks_test
