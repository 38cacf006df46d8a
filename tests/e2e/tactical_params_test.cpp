// Tactical params as the client writes them, against the real binary: a
// member given twice (at the top or inside a nested record) leaves the params
// unreadable, changes nothing and sends nothing; the same params given once,
// or in the array form, are read. The presence family refuses a key given
// twice as well.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/member.hpp"
#include "tactical_fixture.hpp"

using json = nlohmann::json;

namespace tactical_params_test {

using support::at;

class TacticalParams : public e2e::TacticalSuite {};

// The text of `once` with the member `key` given first with `earlier` too, in
// front of its first occurrence: a reader that kept the last of a repeated key
// would take it for `once`.
std::string twice(const json& once, const std::string& key, const json& earlier) {
  std::string text = once.dump();
  const std::string name = json(key).dump() + ":";
  const auto pos = text.find(name);
  EXPECT_NE(pos, std::string::npos) << name << " in " << text;
  if (pos != std::string::npos) text.insert(pos, name + earlier.dump() + ",");
  return text;
}

TEST_F(TacticalParams, AMemberGivenTwiceIsRefusedWhileTheSameParamsOnceOrAsAnArrayAreRead) {
  auto a = member("a");
  auto watcher = member("w");
  const std::string id = board(*a), other = board(*a, "Other");
  const std::string u = unit(*a, id);
  const std::string route =
      at(call(*a, "createRoute", {{"boardId", id}, {"unitId", u}, {"kind", "k"}, {"waypoints", json::array()}}),
         "/op/route/id");
  const json waypoint = {{"id", "w1"}, {"x", 1}, {"y", 2}};

  struct Case {
    std::string method;
    json once;              // object form
    std::string key;        // given a second time, first
    json earlier;           // with this value
    json array;             // the same params in the array form
    std::string broadcast;  // the change a read request sends to everyone
  };
  const std::vector<Case> cases{
      {"updateRoute",
       {{"boardId", id}, {"id", route}, {"kind", "k"}, {"status", "planning"}, {"waypoints", json::array()}},
       "boardId",
       other,
       {id, route, "k", "planning", json::array()},
       "upsertRoute"},
      {"createUnit", {{"boardId", id}, {"callsign", "V"}, {"x", 1}, {"y", 0}}, "x", 2, {id, "V", 1, 0}, "upsertUnit"},
      {"createIncident",
       {{"boardId", id}, {"kind", "resource"}, {"label", "ammo"}, {"severity", "needed"}, {"count", 1}},
       "kind",
       "casualty",
       {id, "resource", "ammo", "needed", 1},
       "upsertIncident"},
      {"createZone",
       {{"boardId", id},
        {"label", "L"},
        {"shape", "rect"},
        {"areaType", "hold"},
        {"x", 0},
        {"y", 0},
        {"width", 5},
        {"height", 5}},
       "label",
       "Earlier",
       {id, "L", "rect", "hold", 0, 0, 5, 5},
       "upsertZone"},
      // The repeat sits in a waypoint: a nested record refuses it as well.
      {"createRoute",
       {{"boardId", id}, {"unitId", u}, {"kind", "k"}, {"waypoints", {waypoint}}},
       "x",
       7,
       {id, u, nullptr, "k", {waypoint}},
       "upsertRoute"},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    watcher->settle("tacticalEvent");
    const std::string method = "castrel.tactical." + c.method;
    EXPECT_EQ(support::outcome(a->call_text(method, twice(c.once, c.key, c.earlier))),
              "400 invalid tactical " + c.method + " params");
    EXPECT_EQ(watcher->settle("tacticalEvent"), std::vector<json>{});

    EXPECT_EQ(support::outcome(a->call(method, c.once)), "ok");
    EXPECT_EQ(support::outcome(a->call(method, c.array)), "ok");
    std::vector<std::string> seen;
    for (const json& f : watcher->settle("tacticalEvent")) seen.push_back(at(f, "/event/op/type").get<std::string>());
    EXPECT_EQ(seen, (std::vector<std::string>{c.broadcast, c.broadcast}));
  }
}

// Outside the tactical family too, a key given twice is refused, not taken
// as the last of them; the same params once are read.
TEST_F(TacticalParams, PresenceParamsRefuseARepeatedKeyToo) {
  auto a = member("a");
  EXPECT_EQ(support::outcome(a->call_text("presence.setStatus",
                                          R"({"customStatus":{"text":"first"},"customStatus":{"text":"last"}})")),
            "400 invalid presence.setStatus params");
  const json reply = a->call_text("presence.setStatus", R"({"customStatus":{"text":"last"}})");
  ASSERT_EQ(support::outcome(reply), "ok");
  EXPECT_EQ(at(reply, "/result/customStatus/text"), "last");
}

}  // namespace tactical_params_test
