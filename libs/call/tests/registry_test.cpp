/*
 * Drives the call registry through its public methods with a counting clock in place of real time.
 * The tests follow a member through joining, moving, changing flags and leaving, and compare the
 * returned lists with what later queries report. Several also check the totals, to show that ended
 * calls leave nothing behind.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "call/registry.hpp"

namespace {

using call::CallParticipant;
using call::CallRegistry;
using call::ChannelCall;

// Each reading of the clock is a new time, so a kept join time is visible.
struct Ticks {
  // Shared, because std::function may copy the clock and all copies must go on with one count. The
  // pointer also lets the const call operator advance it. The number follows a fixed 0, so the
  // seconds keep two digits for ten readings.
  std::shared_ptr<int> n = std::make_shared<int>(0);
  std::string operator()() const { return "2024-01-01T00:00:0" + std::to_string((*n)++) + "Z"; }
};

std::vector<std::string> ids(const std::vector<CallParticipant>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.userId);
  return out;
}

TEST(CallRegistry, JoiningAgainKeepsTheEntry) {
  CallRegistry r{Ticks{}};
  r.join("chn_a", "usr_1");
  r.set_muted("chn_a", "usr_1", true);
  const auto again = r.join("chn_a", "usr_1");
  EXPECT_TRUE(again.left.empty());
  ASSERT_EQ(again.participants.size(), 1u);
  // The second join read the clock at second 01, yet the entry still shows 00 and is still muted.
  EXPECT_EQ(again.participants[0], (CallParticipant{"usr_1", true, false, "2024-01-01T00:00:00Z"}));
}

TEST(CallRegistry, JoiningAnotherCallMovesTheMember) {
  CallRegistry r{Ticks{}};
  r.join("chn_a", "usr_1");
  r.join("chn_b", "usr_2");
  const auto moved = r.join("chn_b", "usr_1");
  // chn_a ended with the move and is reported with no participants.
  ASSERT_EQ(moved.left.size(), 1u);
  EXPECT_EQ(moved.left[0], (ChannelCall{"chn_a", {}}));
  // usr_1 joined chn_b last but comes first, because the order is by id and not by arrival.
  EXPECT_EQ(ids(moved.participants), (std::vector<std::string>{"usr_1", "usr_2"}));
  EXPECT_FALSE(moved.participants[0].muted);
  EXPECT_FALSE(moved.participants[0].screenSharing);
  EXPECT_EQ(r.snapshot().size(), 1u);
  EXPECT_EQ(r.totals(), (call::Totals{1, 2}));
}

TEST(CallRegistry, ListsAreSortedByBytes) {
  CallRegistry r{Ticks{}};
  for (const char* user : {"usr_b", "usr_B", "usr_a", "usr"}) r.join("chn_x", user);
  r.join("chn_X", "other");
  // Upper case sorts before lower case in bytes, so "usr_B" precedes "usr_a", and "usr" comes
  // first as a prefix of the others.
  EXPECT_EQ(ids(r.participants("chn_x")), (std::vector<std::string>{"usr", "usr_B", "usr_a", "usr_b"}));
  const auto snap = r.snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].channelId, "chn_X");
  EXPECT_EQ(r.active_channels(), (std::vector<std::pair<std::string, std::size_t>>{{"chn_X", 1}, {"chn_x", 4}}));
}

TEST(CallRegistry, ChangesWithoutACallCreateNothing) {
  CallRegistry r{Ticks{}};
  EXPECT_TRUE(r.leave("chn_a", "usr_1").empty());
  EXPECT_TRUE(r.set_muted("chn_a", "usr_1", true).empty());
  EXPECT_TRUE(r.set_screen_sharing("chn_a", "usr_1", true).empty());
  EXPECT_TRUE(r.snapshot().empty());
  EXPECT_EQ(r.totals(), (call::Totals{0, 0}));

  r.join("chn_a", "usr_1");
  // A flag for somebody outside the call leaves the list as it is.
  const auto before = r.participants("chn_a");
  // Equality with the earlier list shows both that usr_2 was not added and that usr_1 was not
  // muted in its place.
  EXPECT_EQ(r.set_muted("chn_a", "usr_2", true), before);
  EXPECT_EQ(r.set_screen_sharing("chn_a", "usr_1", true)[0].screenSharing, true);
}

TEST(CallRegistry, LastLeaveEndsTheCall) {
  CallRegistry r{Ticks{}};
  r.join("chn_a", "usr_1");
  r.join("chn_a", "usr_2");
  EXPECT_EQ(ids(r.leave("chn_a", "usr_1")), (std::vector<std::string>{"usr_2"}));
  EXPECT_TRUE(r.leave("chn_a", "usr_2").empty());
  EXPECT_TRUE(r.snapshot().empty());
  EXPECT_TRUE(r.active_channels().empty());
  EXPECT_EQ(r.totals(), (call::Totals{0, 0}));
}

TEST(CallRegistry, RemoveUserEverywhere) {
  CallRegistry r{Ticks{}};
  r.join("chn_a", "usr_1");
  r.join("chn_a", "usr_2");
  r.join("chn_b", "usr_3");
  const auto left = r.remove_user_everywhere("usr_1");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].channelId, "chn_a");
  EXPECT_EQ(ids(left[0].participants), (std::vector<std::string>{"usr_2"}));
  // Removing the only member ends chn_b, which is still reported, with no participants.
  EXPECT_EQ(r.remove_user_everywhere("usr_3"), (std::vector<ChannelCall>{{"chn_b", {}}}));
  EXPECT_TRUE(r.remove_user_everywhere("usr_9").empty());
  // What remains is chn_a with usr_2.
  EXPECT_EQ(r.totals(), (call::Totals{1, 1}));
}

}  // namespace
