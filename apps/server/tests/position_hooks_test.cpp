// Who sees whose position, and the hooks that keep viewers current, over a
// real operations store and a real Hub whose connections are plain queues.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

#include "common/time.hpp"
#include "operations/store.hpp"
#include "position/store.hpp"
#include "rpc/position/position_rpc.hpp"
#include "rpc_fixture.hpp"

namespace position_hooks_test {

using nlohmann::json;
using operations::Participation;
using operations::Unit;
using catalog_rpc::position_visible_to;
using catalog_rpc::UnitTree;

// Every join in the fixture passes this same instant, so time alone cannot separate M, V and W.
// Their order of joining and the order of their ids agree, which is what the expected viewer lists
// follow.
constexpr const char* kAt = "2026-03-01T10:00:00Z";

// Fills just the two fields the tree is built from here. An empty parent makes a root.
Unit unit(std::string id, std::string parent) {
  Unit u;
  u.id = std::move(id);
  u.parent_id = std::move(parent);
  return u;
}

// A participation held in memory, with no store behind it. An empty unit id means a member who
// takes part without a unit.
Participation joined(std::string account, std::string unit_id) {
  Participation p;
  p.operation_id = "op";
  p.account_id = std::move(account);
  p.unit_id = std::move(unit_id);
  p.joined_at = kAt;
  return p;
}

TEST(PositionVisibility, RulesInOrder) {
  // top <- mid <- leaf; a and b form a cycle.
  const UnitTree tree({unit("top", ""), unit("mid", "top"), unit("leaf", "mid"), unit("a", "b"), unit("b", "a")});
  // These must be named locals that outlive the table below, since its rows keep pointers and
  // references to them.
  const Participation at_top = joined("usr_top", "top");
  const Participation at_leaf = joined("usr_leaf", "leaf");
  const Participation no_unit = joined("usr_free", "");
  const Participation lost = joined("usr_lost", "gone");
  const Participation in_a = joined("usr_a", "a");
  const Participation in_b = joined("usr_b", "b");
  struct Case {
    const char* what;
    catalog_rpc::PositionViewer viewer;
    // Null means the viewer does not take part in the operation at all, which differs from taking
    // part without a unit.
    const Participation* viewer_part;
    const Participation& reporter;
    const char* scope;
    bool visible;
  };
  // Rows isolate one rule each. From leaf the walk climbs leaf, mid, top and so meets top, while
  // top has no parent and never meets leaf. From a it meets b after one step, but towards top it
  // would circle a, b, a without end unless bounded. The "squad" row reuses a pair that "unit"
  // lets through, so an unknown scope hides rather than shows.
  const Case cases[] = {
      {"the reporter sees themself", {"usr_top", false}, nullptr, at_top, "none", true},
      {"a manager sees all", {"usr_x", true}, nullptr, at_leaf, "unit", true},
      {"the commander sees all", {"usr_cmd", false}, nullptr, at_leaf, "unit", true},
      {"no participation", {"usr_x", false}, nullptr, at_top, "operation", false},
      {"operation scope", {"usr_leaf", false}, &at_leaf, no_unit, "operation", true},
      {"below sees above", {"usr_leaf", false}, &at_leaf, at_top, "unit", true},
      {"above does not see below", {"usr_top", false}, &at_top, at_leaf, "unit", false},
      {"same unit", {"usr_leaf2", false}, &at_leaf, at_leaf, "unit", true},
      {"viewer without a unit", {"usr_free", false}, &no_unit, at_top, "unit", false},
      {"reporter without a unit", {"usr_leaf", false}, &at_leaf, no_unit, "unit", false},
      {"viewer in an unknown unit", {"usr_lost", false}, &lost, at_top, "unit", false},
      {"a cycle still reaches its members", {"usr_a", false}, &in_a, in_b, "unit", true},
      {"a cycle ends the walk", {"usr_a", false}, &in_a, at_top, "unit", false},
      {"an unknown scope", {"usr_leaf", false}, &at_leaf, at_top, "squad", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(position_visible_to(c.viewer, "usr_cmd", tree, c.viewer_part, c.reporter, c.scope), c.visible)
        << c.what;
}

TEST(PositionVisibility, WalkStopsAfterSixtyThreeAncestors) {
  std::vector<Unit> chain{unit("u0", "")};
  // The parent of u(i) is u(i-1), so the k-th ancestor of u70 is u(70-k): the 63rd is u7 and the
  // 64th is u6. With 70 ancestors, the chain is long enough for the limit to cut it off before the
  // root.
  for (int i = 1; i <= 70; ++i) chain.push_back(unit("u" + std::to_string(i), "u" + std::to_string(i - 1)));
  const UnitTree tree(std::move(chain));
  // Zero steps count: a unit reaches itself.
  EXPECT_TRUE(tree.reaches("u70", "u70"));
  EXPECT_TRUE(tree.reaches("u70", "u7"));   // the 63rd ancestor
  EXPECT_FALSE(tree.reaches("u70", "u6"));  // the 64th
  // u8 is the child of u7, and the walk only climbs.
  EXPECT_FALSE(tree.reaches("u7", "u8"));
}

// Members: M at the top unit, V in its child, W in a second child; the
// commander and a manager have no participation; a stranger is online too.
class PositionHooks : public rpc_test::RpcFixture {
 protected:
  // The steps build on each other: units need the operation's id, the two children need the top
  // unit's id, and the joins need all three units.
  void SetUp() override {
    RpcFixture::SetUp();
    for (const char* id : {"usr_m", "usr_v", "usr_w", "usr_cmd", "usr_x"}) add_account(id, id);
    // The owner role is what sets this account apart as a manager; it never joins the operation.
    add_account("usr_boss", "boss", {"role_member", "role_owner"});
    auto opened = operations::OpsStore::open(dir_ / "operations.db");
    ASSERT_TRUE(opened);
    state_.ops = *opened;
    auto& store = *state_.ops;
    operations::OperationCreateParams params;
    params.name = "Raid";
    // The commander is named here but never joined, so whatever usr_cmd sees comes from commanding
    // alone.
    params.commander_id = "usr_cmd";
    auto op = store.create_operation(params, "usr_seed", kAt);
    ASSERT_TRUE(op) << op.error().text();
    op_ = op->value.id;
    top_ = add_unit("Top", "");
    left_ = add_unit("Left", top_);
    right_ = add_unit("Right", top_);
    join("usr_m", top_, "Mike");
    join("usr_v", left_, "Victor");
    join("usr_w", right_, "Whiskey");
    for (const char* s : {"published", "staging", "live"})
      ASSERT_TRUE(store.set_operation_status_manual(op_, s, "usr_seed", kAt));
    // The account id doubles as the session id, and each account gets exactly one connection.
    for (const char* id : {"usr_m", "usr_v", "usr_w", "usr_cmd", "usr_boss", "usr_x"}) conns_[id] = connect(id, id);
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. On failure it
  // returns an empty id, which as a parent would create a root unit.
  std::string add_unit(const std::string& name, const std::string& parent) {
    // Filled by position, so the values must follow the field order of the struct.
    operations::UnitCreateParams p{op_, name, "squadron", parent, "", "", 0.0, 0};
    auto u = state_.ops->create_unit(p, "usr_seed", kAt);
    EXPECT_TRUE(u) << u.error().text();
    return u ? u->value.id : std::string();
  }

  // Serves for the first join and for later moves alike, since the same call rewrites unit and
  // callsign. It writes to the store only; a test must call the position hook itself before
  // viewers hear of the change.
  void join(const std::string& account, const std::string& unit_id, const std::string& callsign) {
    operations::ParticipationPatch patch;
    patch.unit_id = unit_id;
    patch.callsign = callsign;
    patch.rsvp = "yes";
    auto j = state_.ops->set_participation_unkeyed(op_, account, patch, account, kAt);
    ASSERT_TRUE(j) << j.error().text();
  }

  // Sharing on and one accepted report `ago_ms` before now.
  void share_and_report(const std::string& account, const std::string& scope, std::uint64_t ago_ms = 0) {
    state_.positions->set_share(op_, account, true, false, scope, kAt);
    // The same shifted time stamps the observation and its arrival, so a report with ago_ms of
    // 20000 is already 20 seconds old when the sweep looks at it.
    const auto now = catalog_rpc::unix_now_ms() - ago_ms;
    position::PositionObservation o{"local:deck", 1, 2, 3, "m", {}, {}, 1.0, 1, "manual", "a",
                                    common::ms_to_rfc3339(static_cast<common::i128>(now))};
    ASSERT_TRUE(state_.positions->report(op_, account, "", "", o, now, kAt));
  }

  // The position updates that reached the account's connection so far.
  std::vector<json> updates(const std::string& account) {
    // Popping empties the queue and drops frames of other types, so a second call sees only what
    // came in between. Keep the result when more than one check needs it. The account must be one
    // connected in SetUp, as the map lookup would add an empty entry for any other.
    std::vector<json> out;
    while (auto f = conns_[account].queue->try_pop()) {
      const json e = json::parse(f->frame->text());
      if (e["payload"]["type"] == "positionUpdate") out.push_back(e["payload"]["update"]);
    }
    return out;
  }
  void drain() {
    for (auto& [id, c] : conns_) updates(id);
  }
  // Resync is tested first, then removal, and only what is left is read as a position. The json is
  // const, so a key looked up here has to exist: each update must carry "resync", and each that is
  // not a resync "removed".
  static std::vector<std::string> kinds(const std::vector<json>& seen) {
    std::vector<std::string> out;
    for (const auto& u : seen)
      out.push_back(u["resync"] == true ? "resync"
                    : u["removed"] == true ? "removed " + u["accountId"].get<std::string>()
                                           : u["position"]["state"].get<std::string>() + " " +
                                                 u["accountId"].get<std::string>());
    return out;
  }
  // Read afresh on each call, so viewers are resolved against the present row. The two
  // dereferences assume that the read worked and that the operation exists.
  operations::Operation operation() { return **state_.ops->get_operation(op_); }

  std::string op_, top_, left_, right_;
  std::map<std::string, rpc_test::Conn> conns_;
};

TEST_F(PositionHooks, ViewersInTheirOrder) {
  share_and_report("usr_m", "unit");
  // Participants who see M (joinedAt order), the commander, online managers, M.
  EXPECT_EQ(catalog_rpc::resolve_position_viewer(state_, operation(), "usr_m"),
            (std::vector<std::string>{"usr_m", "usr_v", "usr_w", "usr_cmd", "usr_boss"}));
  share_and_report("usr_v", "unit");
  // Neither M nor W has the left unit on the way up: M starts at the top unit, and W climbs from
  // the right unit to the top.
  EXPECT_EQ(catalog_rpc::resolve_position_viewer(state_, operation(), "usr_v"),
            (std::vector<std::string>{"usr_v", "usr_cmd", "usr_boss"}));
  // Without sharing, only the member.
  EXPECT_EQ(catalog_rpc::resolve_position_viewer(state_, operation(), "usr_w"), std::vector<std::string>{"usr_w"});
}

TEST_F(PositionHooks, ParticipationChangeAndRemoval) {
  share_and_report("usr_v", "unit");
  // Taken before the move, because afterwards the store can no longer tell who used to see V. The
  // hook needs this list to know whom to send a removal.
  const auto before = catalog_rpc::resolve_position_viewer(state_, operation(), "usr_v");
  // V moves to the top unit: nobody loses sight, the view carries the new unit.
  join("usr_v", top_, "Vic");
  drain();
  catalog_rpc::update_position_share(state_, op_, "usr_v", before);
  const auto mine = updates("usr_v");
  // V's own view comes before the resync, which is due because a new unit also changes whom V may
  // see.
  EXPECT_EQ(kinds(mine), (std::vector<std::string>{"live usr_v", "resync"}));
  EXPECT_EQ(mine[0]["position"]["unitId"], top_);
  EXPECT_EQ(mine[0]["position"]["callsign"], "Vic");
  EXPECT_EQ(kinds(updates("usr_w")), (std::vector<std::string>{"live usr_v"}));  // W now sees V

  // Back down into the left unit: W loses sight and gets a removal.
  drain();
  // Resolved again, since W has joined the viewers after the first move; with the older list W
  // would be missing and could get no removal.
  const auto seen_by = catalog_rpc::resolve_position_viewer(state_, operation(), "usr_v");
  join("usr_v", left_, "Vic");
  catalog_rpc::update_position_share(state_, op_, "usr_v", seen_by);
  EXPECT_EQ(kinds(updates("usr_w")), (std::vector<std::string>{"removed usr_v"}));
  EXPECT_EQ(kinds(updates("usr_boss")), (std::vector<std::string>{"live usr_v"}));

  // Leaving the operation: everyone who saw V is told, V is resynced.
  drain();
  ASSERT_TRUE(state_.ops->remove_participation(op_, "usr_v", "usr_v", kAt));
  // Called after the participation is gone and, unlike the update hook, without a list of earlier
  // viewers.
  catalog_rpc::remove_position_share(state_, op_, "usr_v");
  EXPECT_EQ(kinds(updates("usr_boss")), (std::vector<std::string>{"removed usr_v"}));
  EXPECT_EQ(kinds(updates("usr_cmd")), (std::vector<std::string>{"removed usr_v"}));
  EXPECT_EQ(kinds(updates("usr_v")), (std::vector<std::string>{"removed usr_v", "resync"}));
  // The share itself is dropped too, not just hidden.
  EXPECT_FALSE(state_.positions->share_scope(op_, "usr_v"));
  EXPECT_TRUE(updates("usr_x").empty());
}

TEST_F(PositionHooks, SweepSendsStaleViewsAndRemovals) {
  // The two shares age differently: M's report is 20 seconds old, enough for stale but not for
  // removal, while W's is fresh but its account has been disconnected for 61 seconds, enough for
  // removal.
  share_and_report("usr_m", "operation", 20'000);
  share_and_report("usr_w", "operation");
  state_.positions->mark_disconnected("usr_w", catalog_rpc::unix_now_ms() - 61'000);
  drain();
  catalog_rpc::sweep_position_shares(state_);
  EXPECT_EQ(kinds(updates("usr_v")), (std::vector<std::string>{"stale usr_m", "removed usr_w"}));
  // A second sweep right after has nothing to add: M was already announced as stale and W's share
  // is gone.
  catalog_rpc::sweep_position_shares(state_);
  EXPECT_TRUE(updates("usr_v").empty());  // stale once
  EXPECT_TRUE(updates("usr_x").empty());
}

TEST_F(PositionHooks, ConnectionHooksAndRechecks) {
  share_and_report("usr_m", "operation");
  drain();
  catalog_rpc::mark_position_shares_disconnected(state_, "usr_m");
  EXPECT_EQ(kinds(updates("usr_v")), (std::vector<std::string>{"disconnected usr_m"}));
  catalog_rpc::resume_position_shares(state_, "usr_m");
  // No new report is needed to be live again; the stored one is still recent.
  EXPECT_EQ(kinds(updates("usr_v")), (std::vector<std::string>{"live usr_m"}));
  catalog_rpc::resume_position_shares(state_, "usr_m");  // nothing was marked
  EXPECT_TRUE(updates("usr_v").empty());
  // Only V's queue was read above. Without this, the others would still hold the disconnected and
  // live updates and fail the resync check.
  drain();

  // No account: every participant and the commander, then the further ones, once each.
  const std::vector<std::string> further{"usr_x", "usr_m", ""};
  catalog_rpc::recheck_position_shares(state_, std::nullopt, further);
  for (const char* id : {"usr_m", "usr_v", "usr_w", "usr_cmd", "usr_x"})
    EXPECT_EQ(kinds(updates(id)), std::vector<std::string>{"resync"}) << id;
  // A manager is neither participant nor commander, and is not among the further ones.
  EXPECT_TRUE(updates("usr_boss").empty());

  // One account: that account alone.
  catalog_rpc::recheck_position_shares(state_, "usr_boss", {});
  EXPECT_EQ(kinds(updates("usr_boss")), std::vector<std::string>{"resync"});
  EXPECT_TRUE(updates("usr_m").empty());
}

}  // namespace position_hooks_test
