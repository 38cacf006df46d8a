// Operations activities through the running server: the tick expires a due
// mission and every member sees the change, and a board unit links to a unit
// of the operation that names its board.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "common/time.hpp"
#include "operations/store.hpp"
#include "support/member.hpp"
#include "support/server.hpp"

namespace ops_activities_test {

using json = nlohmann::json;
using support::at;
using support::Member;

// A fixed time handed to the store for seeded writes; no expectation here reads it back.
constexpr const char* kAt = "2026-03-01T10:00:00Z";

class OpsActivities : public ::testing::Test {
 protected:
  // Runs while server_ still exists, so the captured stderr can be printed beside the failed
  // expectation.
  void TearDown() override {
    if (HasFailure()) std::cerr << "server stderr:\n" << server_.process().err();
  }
  // Opens the server's own database file directly. ASSERT macros cannot be used in a function that
  // returns a value, so a failed open is recorded with EXPECT and comes back as null, which the
  // caller has to assert on.
  std::shared_ptr<operations::OpsStore> store() {
    auto opened = operations::OpsStore::open(server_.dir().path() / "data" / "operations.db");
    EXPECT_TRUE(opened);
    return opened ? *opened : nullptr;
  }
  support::TestServer server_{{}, true};
};

TEST_F(OpsActivities, TheTickExpiresADueMissionForEveryone) {
  Member owner(server_, server_.register_member("mike"));
  Member other(server_, server_.register_member("nina"));
  ASSERT_TRUE(owner.welcomed);
  ASSERT_TRUE(other.welcomed);
  // Both are connected before the mission falls due, however slow the
  // machine: the expiry reaches every connection.
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const json mission =
      owner.ok("ops.mission.create", {{"title", "Escort"}, {"expiresAt", common::ms_to_rfc3339(now_ms + 2000)}});
  const std::string id = at(mission, "/id");
  ASSERT_FALSE(id.empty()) << mission;
  // The predicate is given the payload, while the frame returned later has the same event under
  // "/payload". Creation and expiry are both upsertMission with the same id, so the status is what
  // tells them apart.
  const auto expired = [&](const json& payload) {
    return at(payload, "/event/op/type") == "upsertMission" && at(payload, "/event/op/mission/id") == id &&
           at(payload, "/event/op/mission/status") == "expired";
  };
  // Waiting for the creation first gives the sequence number that the expiry must exceed.
  const json created = other.frame("opsEvent", [&](const json& payload) {
    return at(payload, "/event/op/type") == "upsertMission" && at(payload, "/event/op/mission/id") == id;
  });
  ASSERT_FALSE(created.is_null());
  for (Member* m : {&owner, &other}) {
    const json e = m->frame("opsEvent", expired);
    ASSERT_FALSE(e.is_null());
    EXPECT_EQ(at(e, "/stream"), "ops");
    EXPECT_GT(at(e, "/seq").get<std::uint64_t>(), at(created, "/seq").get<std::uint64_t>());
    // The tick makes this change, not a member, so the actor is empty.
    EXPECT_EQ(at(e, "/payload/event/actorId"), "");
  }
}

TEST_F(OpsActivities, ABoardUnitLinksToAUnitOfTheBoardsOperation) {
  const auto account = server_.register_member("owner");
  // The ids outlive the block; the connection does not, and is closed before the server stops.
  std::string board, unit;
  {
    Member a(server_, account);
    board = a.ok("castrel.tactical.createBoard", {{"name", "B"}}).value("id", "");
    unit = at(a.ok("castrel.tactical.createUnit", {{"boardId", board}, {"callsign", "c"}, {"x", 0}, {"y", 0}}),
              "/op/unit/id")
               .get<std::string>();
    EXPECT_EQ(a.fail("castrel.tactical.setUnitRoster", {{"boardId", board}, {"id", unit}, {"rosterUnitId", "u"}}),
              "409 this board is not linked to an operation, so it has no roster to link to");
  }
  // The operation is written straight into the store while the server is down, then read by the
  // restarted server.
  server_.stop();
  auto seeded = store();
  ASSERT_TRUE(seeded);
  operations::OperationCreateParams op;
  op.name = "Raid";
  op.tactical_board_id = board;
  auto made = seeded->create_operation(op, "usr_seed", kAt);
  ASSERT_TRUE(made) << made.error().text();
  operations::ParticipationPatch yes;
  yes.rsvp = "yes";
  // The yes comes before the status loop because an operation goes live only with a confirmed
  // participant.
  ASSERT_TRUE(seeded->set_participation_unkeyed(made->value.id, account.user_id, yes, account.user_id, kAt));
  for (const char* s : {"published", "staging", "live"})
    ASSERT_TRUE(seeded->set_operation_status_manual(made->value.id, s, "usr_seed", kAt)) << s;
  auto roster = seeded->create_unit({made->value.id, "Alpha", "squadron", "", "", "", 0.0, 0}, "usr_seed", kAt);
  ASSERT_TRUE(roster) << roster.error().text();
  // Drops the test's hold on the database before the server opens it again.
  seeded.reset();
  server_.restart();

  Member a(server_, account);
  EXPECT_EQ(support::outcome(a.call("castrel.tactical.setUnitRoster",
                                    {{"boardId", board}, {"id", unit}, {"rosterUnitId", roster->value.id}})),
            "ok");
  // The board now has an operation, so an unknown unit is a 404 and no longer the 409 of an
  // unlinked board.
  EXPECT_EQ(a.fail("castrel.tactical.setUnitRoster", {{"boardId", board}, {"id", unit}, {"rosterUnitId", "nope"}}),
            "404 no such roster unit");
}

}  // namespace ops_activities_test
