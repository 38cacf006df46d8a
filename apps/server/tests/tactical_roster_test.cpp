// Linking a board unit to a roster unit asks the operations side which
// operation owns the board; a fake directory stands in for it.

#include <gtest/gtest.h>

#include <map>

#include "rpc_fixture.hpp"
#include "tactical/operations.hpp"
#include "tactical/store.hpp"

namespace {

using rpc_test::json;
using rpc_test::outcome;

// Answers come from two public members that a test changes between calls. The fixture hands the
// same object to the server state, so a change takes effect at the next lookup.
class FakeRosters final : public server::RosterDirectory {
 public:
  std::vector<std::string> operations;
  std::map<std::string, std::string, std::less<>> units;  // roster unit -> operation
  // Counts calls to both methods; mutable because the interface declares them const.
  mutable int lookups = 0;

  // Ignores which board is asked about, so a test controls the answer through the list alone.
  server::RosterLookup<std::vector<std::string>> operations_for_board(std::string_view) const override {
    ++lookups;
    return operations;
  }
  server::RosterLookup<std::optional<server::RosterUnitRef>> get_unit(std::string_view id) const override {
    ++lookups;
    const auto it = units.find(id);
    // An unknown id is a successful lookup with an empty result, not a failed one. The "404 no
    // such roster unit" row depends on that difference.
    if (it == units.end()) return std::optional<server::RosterUnitRef>{};
    return std::optional<server::RosterUnitRef>(server::RosterUnitRef{it->first, it->second});
  }
};

class TacticalRoster : public rpc_test::RpcFixture {
 protected:
  // The base set-up goes first, before dir_ and state_ are used, and the board comes before the
  // unit because the unit is created on it. The unit's id is taken from the operation that
  // create_unit returns.
  void SetUp() override {
    RpcFixture::SetUp();
    state_.tactical = tactical::TacticalStore::open(dir_ / "tactical.db").value();
    state_.rosters = rosters_;
    add_account("usr_a", "alice");
    add_session("ses_a", "usr_a");
    board_ = tactical::create_board(*state_.tactical, "B", "usr_a", "2026-01-01T00:00:00Z").value().id;
    unit_ = std::get<tactical::op::UpsertUnit>(
                tactical::create_unit(*state_.tactical, board_, "usr_a", "V", 0, 0, "2026-01-01T00:00:00Z")
                    .value()
                    ->op)
                .unit.id;
  }
  std::string link(const std::string& roster_unit) {
    return outcome(call("usr_a", "ses_a", "castrel.tactical.setUnitRoster",
                        {{"boardId", board_}, {"id", unit_}, {"rosterUnitId", roster_unit}}));
  }

  std::shared_ptr<FakeRosters> rosters_ = std::make_shared<FakeRosters>();
  std::string board_, unit_;
};

TEST_F(TacticalRoster, TheBoardsOneOperationDecidesWhichRosterUnitsMayBeLinked) {
  rosters_->units = {{"ru-1", "op-1"}, {"ru-2", "op-2"}};
  // The only accepted link stands last, so the unit loaded after the loop shows what that row
  // stored.
  const struct {
    std::vector<std::string> operations;
    std::string roster_unit;
    std::string expected;
  } cases[] = {
      {{}, "ru-1", "409 this board is not linked to an operation, so it has no roster to link to"},
      {{"op-1", "op-2"}, "ru-1",
       "409 2 operations name this board, so which roster a squad belongs to is ambiguous; give each operation its "
       "own board, or unlink all but one, and try again"},
      {{"op-1"}, "ru-none", "404 no such roster unit"},
      {{"op-1"}, "ru-2", "400 that roster unit belongs to a different operation than this board's"},
      {{"op-1"}, "ru-1", "ok"},
  };
  for (const auto& c : cases) {
    rosters_->operations = c.operations;
    EXPECT_EQ(link(c.roster_unit), c.expected) << c.roster_unit;
  }
  auto db = state_.tactical->open_connection().value();
  EXPECT_EQ(tactical::TacticalStore::load_unit(db, board_, unit_).value()->rosterUnitId, "ru-1");

  // Clearing asks nothing of the operations side.
  const int asked = rosters_->lookups;
  // An empty roster unit id clears the link. The unchanged count shows that neither directory
  // method was called, although the board still has its operation.
  EXPECT_EQ(link(""), "ok");
  EXPECT_EQ(rosters_->lookups, asked);
  EXPECT_EQ(tactical::TacticalStore::load_unit(db, board_, unit_).value()->rosterUnitId, "");
}

}  // namespace
