/*
 * Drives PresenceRegistry through connections, states, custom statuses, activities and typing
 * marks, with time under the test's control. The fixture hands the registry a clock function that
 * shares its counter with the test, so advancing the clock changes what the registry sees at its
 * next call. Tests then compare the returned views with the clock's text and with what view or
 * snapshot reports later. Order matters in the timed tests, since each advance adds to the ones
 * before it.
 */
#include <memory>
#include <string>
#include <vector>

#include <common/time.hpp>
#include <gtest/gtest.h>

#include "presence/registry.hpp"

namespace {

using namespace presence;

// A clock the test moves by hand.
struct FakeClock {
  // Held by shared pointer so that the copy of the clock inside the registry follows later calls
  // to advance.
  std::shared_ptr<std::int64_t> ms = std::make_shared<std::int64_t>(1'700'000'000'000);
  PresenceRegistry::Clock fn() const {
    // Captures the pointer by value, so the function does not depend on the FakeClock object
    // staying alive. Both parts of the Instant come from the same counter and agree.
    return [ms = ms] { return Instant{*ms, common::ms_to_rfc3339(*ms)}; };
  }
  std::string text() const { return common::ms_to_rfc3339(*ms); }
  // Can be const because it changes the pointed-to number, not the pointer.
  void advance(std::int64_t d) const { *ms += d; }
};

struct Registry : ::testing::Test {
  // Must stay declared before reg: members are initialised in declaration order, and reg's
  // initialiser calls clock.fn(). GoogleTest builds a new fixture for each test, so no members or
  // elapsed time carry over.
  FakeClock clock;
  PresenceRegistry reg{clock.fn()};
};

TEST_F(Registry, ConnectAndDisconnectTrackConnectionKeys) {
  auto v = reg.connect("u1", "devA");
  EXPECT_EQ(v.user_id, "u1");
  EXPECT_EQ(v.state, PresenceState::online);
  EXPECT_EQ(v.last_seen, clock.text());

  reg.connect("u1", "devB");
  reg.set_custom_status("u1", CustomStatus{std::nullopt, "busy"});
  clock.advance(5'000);
  reg.set_activity("u1", ActivityClaim{"g1", "Game"});

  clock.advance(1'000);
  // devB still holds the member online, so the custom status and activity survive, yet last_seen
  // moves to the time of this disconnect.
  v = reg.disconnect("u1", "devA");
  EXPECT_EQ(v.state, PresenceState::online);
  EXPECT_EQ(v.last_seen, clock.text());
  ASSERT_TRUE(v.custom_status);
  ASSERT_TRUE(v.activity);

  clock.advance(1'000);
  // Removing the last key turns the member offline and drops both the custom status and the
  // activity.
  v = reg.disconnect("u1", "devB");
  EXPECT_EQ(v.state, PresenceState::offline);
  EXPECT_EQ(v.last_seen, clock.text());
  EXPECT_FALSE(v.custom_status);
  EXPECT_FALSE(v.activity);

  // The member stays known after leaving.
  clock.advance(1'000);
  // The clock has moved on since the disconnect, so equality with v shows that the snapshot
  // reports the stored last_seen and not the time of asking.
  const auto snap = reg.snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0], v);
}

// Keys behave as a set, not a counter: two connects under "dev" leave one key, and a single
// disconnect empties it.
TEST_F(Registry, TwoConnectionsWithOneKeyCountOnce) {
  reg.connect("u1", "dev");
  reg.connect("u1", "dev");
  EXPECT_EQ(reg.disconnect("u1", "dev").state, PresenceState::offline);
  // A repeated disconnect is harmless.
  EXPECT_EQ(reg.disconnect("u1", "dev").state, PresenceState::offline);
}

TEST_F(Registry, AwayMemberStaysAwayOnSecondConnection) {
  reg.connect("u1", "a");
  EXPECT_EQ(reg.set_state("u1", PresenceState::away).state, PresenceState::away);
  // A further connection does not reset a chosen state; only a connect from fully offline starts
  // at online again.
  EXPECT_EQ(reg.connect("u1", "b").state, PresenceState::away);
  // Back online after going fully offline.
  reg.disconnect("u1", "a");
  reg.disconnect("u1", "b");
  EXPECT_EQ(reg.connect("u1", "c").state, PresenceState::online);
}

TEST_F(Registry, SetStateRules) {
  struct Case {
    const char* name;
    bool connected;
    PresenceState requested;
    PresenceState expected;
    bool touches_last_seen;
  };
  // Asking for offline while connected is ignored: the member stays online and last_seen does not
  // move. A disconnected member likewise cannot be given a state.
  const Case cases[] = {
      {"idle while connected", true, PresenceState::idle, PresenceState::idle, true},
      {"away while connected", true, PresenceState::away, PresenceState::away, true},
      {"online while connected", true, PresenceState::online, PresenceState::online, true},
      {"offline while connected", true, PresenceState::offline, PresenceState::online, false},
      {"idle while disconnected", false, PresenceState::idle, PresenceState::offline, false},
  };
  for (const auto& c : cases) {
    FakeClock clk;
    PresenceRegistry r(clk.fn());
    r.connect("u", "k");
    // Connecting first and then leaving gives a known but offline member, which is a different
    // case from one the registry has not seen.
    if (!c.connected) r.disconnect("u", "k");
    // Read before the clock advances, so the old and new times differ by 1,000 ms and the check
    // below can tell whether last_seen was touched.
    const auto before = r.view("u").last_seen;
    clk.advance(1'000);
    const auto v = r.set_state("u", c.requested);
    EXPECT_EQ(v.state, c.expected) << c.name;
    EXPECT_EQ(v.last_seen, c.touches_last_seen ? clk.text() : before) << c.name;
    EXPECT_EQ(r.view("u"), v) << c.name;
  }
}

TEST_F(Registry, UnknownMemberReadsOfflineAndIsNotCreated) {
  // An unknown member's last_seen is the current time. The clock stands still in this test, so one
  // expected view fits every call.
  const auto expected = PresenceView{"ghost", PresenceState::offline, clock.text(), std::nullopt, std::nullopt};
  EXPECT_EQ(reg.disconnect("ghost", "k"), expected);
  EXPECT_EQ(reg.set_state("ghost", PresenceState::away), expected);
  EXPECT_EQ(reg.set_custom_status("ghost", CustomStatus{std::nullopt, "x"}), expected);
  const auto act = reg.set_activity("ghost", ActivityClaim{"g", "G"});
  EXPECT_EQ(act.outcome, ActivityOutcome::Unchanged);
  EXPECT_EQ(act.view, expected);
  EXPECT_EQ(reg.view("ghost"), expected);
  EXPECT_TRUE(reg.snapshot().empty());
}

TEST_F(Registry, CustomStatusOnlyWhileConnected) {
  reg.connect("u1", "k");
  clock.advance(1'000);
  auto v = reg.set_custom_status("u1", CustomStatus{"🙂", "coffee"});
  EXPECT_EQ(v.custom_status, (CustomStatus{"🙂", "coffee"}));
  EXPECT_EQ(v.last_seen, clock.text());
  v = reg.set_custom_status("u1", std::nullopt);
  EXPECT_FALSE(v.custom_status);

  reg.disconnect("u1", "k");
  const auto stored = reg.view("u1");
  clock.advance(1'000);
  // Once offline, the call returns the stored view unchanged, with last_seen still at the
  // disconnect although a second has passed.
  EXPECT_EQ(reg.set_custom_status("u1", CustomStatus{std::nullopt, "ignored"}), stored);
  EXPECT_EQ(reg.view("u1"), stored);
}

TEST_F(Registry, ActivityRateLimitAndStartTime) {
  reg.connect("u1", "k");
  const auto started = clock.text();
  auto r = reg.set_activity("u1", ActivityClaim{"g1", "Game One"});
  EXPECT_EQ(r.outcome, ActivityOutcome::Changed);
  ASSERT_TRUE(r.view.activity);
  EXPECT_EQ(*r.view.activity, (Activity{"g1", "Game One", started}));
  // Kept to show further down that later activity changes do not move it.
  const auto last_seen = r.view.last_seen;

  // The same game again within the interval is not a change.
  clock.advance(500);
  EXPECT_EQ(reg.set_activity("u1", ActivityClaim{"g1", "Game One"}).outcome, ActivityOutcome::Unchanged);

  // Another game 1,500 ms after the change is too soon; the first game stays.
  clock.advance(1'000);
  r = reg.set_activity("u1", ActivityClaim{"g2", "Game Two"});
  EXPECT_EQ(r.outcome, ActivityOutcome::TooSoon);
  EXPECT_EQ(r.view.activity->game_id, "g1");

  // At exactly 2,000 ms a new name for the same game is accepted and keeps the start time.
  clock.advance(500);
  // The interval runs from the last accepted change. Had the refusal at 1,500 ms restarted it,
  // only 500 ms would have passed here and this call would be too soon.
  r = reg.set_activity("u1", ActivityClaim{"g1", "Game One: Remastered"});
  EXPECT_EQ(r.outcome, ActivityOutcome::Changed);
  EXPECT_EQ(*r.view.activity, (Activity{"g1", "Game One: Remastered", started}));
  // Activity changes leave lastSeen alone.
  EXPECT_EQ(r.view.last_seen, last_seen);

  // A different game starts its own clock.
  clock.advance(2'000);
  r = reg.set_activity("u1", ActivityClaim{"g2", "Game Two"});
  EXPECT_EQ(r.outcome, ActivityOutcome::Changed);
  EXPECT_EQ(r.view.activity->started_at, clock.text());

  // Clearing is a change too, and is rate limited like any other.
  clock.advance(1'999);
  // The boundary is inclusive: 1,999 ms after the change to g2 is refused, and one millisecond
  // more is accepted.
  EXPECT_EQ(reg.set_activity("u1", std::nullopt).outcome, ActivityOutcome::TooSoon);
  clock.advance(1);
  r = reg.set_activity("u1", std::nullopt);
  EXPECT_EQ(r.outcome, ActivityOutcome::Changed);
  EXPECT_FALSE(r.view.activity);
  // No time has passed since the clear, yet the answer is Unchanged and not TooSoon: a request
  // that alters nothing is recognised as such even inside the interval.
  EXPECT_EQ(reg.set_activity("u1", std::nullopt).outcome, ActivityOutcome::Unchanged);
}

TEST_F(Registry, ActivityNeedsAConnection) {
  reg.connect("u1", "k");
  reg.disconnect("u1", "k");
  const auto r = reg.set_activity("u1", ActivityClaim{"g", "G"});
  EXPECT_EQ(r.outcome, ActivityOutcome::Unchanged);
  EXPECT_FALSE(r.view.activity);
}

TEST_F(Registry, SnapshotHoldsEveryMemberSeen) {
  reg.connect("b", "k1");
  reg.connect("a", "k2");
  reg.set_state("a", PresenceState::idle);
  reg.disconnect("b", "k1");
  // Members come out ordered by id, not by arrival: "b" connected first but stands second.
  const auto snap = reg.snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].user_id, "a");
  EXPECT_EQ(snap[0].state, PresenceState::idle);
  EXPECT_EQ(snap[1].user_id, "b");
  EXPECT_EQ(snap[1].state, PresenceState::offline);
}

// Typing marks do not need a connection; u1 is not connected anywhere in this test.
TEST_F(Registry, TypingMarksExpire) {
  reg.typing_start("u1", "c1");
  EXPECT_TRUE(reg.is_typing("u1", "c1"));
  EXPECT_FALSE(reg.is_typing("u1", "c2"));
  clock.advance(5'999);
  EXPECT_TRUE(reg.is_typing("u1", "c1"));
  // A new start extends the mark.
  reg.typing_start("u1", "c1");
  // Now 6,000 ms after the first start but 1 ms after the second, so the mark holds only because
  // it was renewed.
  clock.advance(1);
  EXPECT_TRUE(reg.is_typing("u1", "c1"));
  // This brings the time since the second start to 6,001 ms, past the mark's life.
  clock.advance(6'000);
  EXPECT_FALSE(reg.is_typing("u1", "c1"));

  reg.typing_start("u1", "c1");
  reg.typing_stop("u1", "c1");
  EXPECT_FALSE(reg.is_typing("u1", "c1"));
  reg.typing_stop("u1", "never");  // harmless
}

// Uses no fixture, because the default clock is the subject. Real time cannot be predicted, so the
// check is only that the stamp parses.
TEST(PresenceClock, DefaultClockStampsRfc3339) {
  PresenceRegistry reg;
  const auto v = reg.connect("u", "k");
  EXPECT_TRUE(common::parse_time_ticks(v.last_seen).has_value()) << v.last_seen;
}

}  // namespace
