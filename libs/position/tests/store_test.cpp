/*
 * Drives PositionStore through reporting, computed states, sweeping and share changes, with the
 * clock passed in as plain numbers so no test has to wait. The fixture gives each test its own
 * empty store and helpers that share and report for one default member. Most tests enable a share
 * first, because a report without one is refused. Expected times sit one millisecond either side
 * of the limits, and results are checked both through return values and through later views of the
 * store.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/time.hpp"
#include "position/store.hpp"

namespace {

using namespace position;

constexpr std::uint64_t kNow = 1'714'564'800'000;  // 2024-05-01T12:00:00Z
constexpr const char* kOp = "op_1";
constexpr const char* kMember = "usr_m";

// The time is written as text here and parsed again by the store, so millisecond offsets must
// survive the round trip for the limit tests to hold.
PositionObservation observation(std::uint64_t sequence, std::uint64_t observed_ms, std::string adapter = "a1") {
  return {"space:stanton", 1.0, 2.0, 3.0, "m", std::nullopt, 2.5, 0.9, sequence, "adapter", std::move(adapter),
          common::ms_to_rfc3339(static_cast<common::i128>(observed_ms))};
}

struct Fixture : ::testing::Test {
  PositionStore store;

  // Calling this again for the same account updates the share in place and keeps the track, which
  // the pause tests rely on.
  void share(std::string_view account = kMember, bool paused = false, std::optional<std::string_view> scope = {}) {
    store.set_share(kOp, account, true, paused, scope, "2024-05-01T11:00:00Z");
  }
  // The receive time is derived from now, so the clock value and the text given to the store
  // agree.
  std::expected<PositionReport, ReportRejection> report(const PositionObservation& o, std::uint64_t now = kNow,
                                                        std::string_view account = kMember) {
    return store.report(kOp, account, "Hawk", "unit_1", o, now, common::ms_to_rfc3339(static_cast<common::i128>(now)));
  }
  // An accepted report maps to nullopt, which lets tables hold acceptance and each kind of
  // rejection in one column.
  static std::optional<RejectionKind> kind(const std::expected<PositionReport, ReportRejection>& r) {
    if (r) return std::nullopt;
    return r.error().kind;
  }
};

using PositionStoreReport = Fixture;

TEST_F(PositionStoreReport, ChecksRunInOrder) {
  PositionObservation bad_units = observation(1, kNow);
  bad_units.units = "M";
  PositionObservation bad_time = observation(1, kNow);
  // Without a zone the text still passes validate, which looks at its length alone, and fails
  // later in the time parser.
  bad_time.observed_at = "2024-05-01T12:00:00";
  struct Case {
    const char* what;
    PositionObservation obs;
    bool enabled;
    std::optional<RejectionKind> expected;
  };
  // Where sharing is off, getting another reason than NotEnabled proves that the check ran before
  // the share was looked up. The pair at 30,000 ms ahead shows the reverse: the time is accepted,
  // so the missing share becomes the reason. Both time limits are inclusive, and one millisecond
  // more is refused.
  const Case cases[] = {
      {"invalid field before everything", bad_units, false, RejectionKind::InvalidObservation},
      {"unreadable time before the share", bad_time, false, RejectionKind::BadObservedAt},
      {"30,001 ms ahead", observation(1, kNow + 30'001), false, RejectionKind::InFuture},
      {"300,001 ms old", observation(1, kNow - 300'001), false, RejectionKind::TooOld},
      {"30,000 ms ahead, not sharing", observation(1, kNow + 30'000), false, RejectionKind::NotEnabled},
      {"30,000 ms ahead", observation(1, kNow + 30'000), true, std::nullopt},
      {"300,000 ms old", observation(1, kNow - 300'000), true, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new store per row keeps the budget and the sequence of one row from affecting the next.
    PositionStore fresh;
    if (c.enabled) fresh.set_share(kOp, kMember, true, false, {}, "t");
    const auto r = fresh.report(kOp, kMember, "", "", c.obs, kNow, "t");
    EXPECT_EQ(kind(r), c.expected) << c.what;
    if (!r && r.error().kind == RejectionKind::InvalidObservation) {
      EXPECT_EQ(r.error().field, "units");
    }
  }
}

TEST_F(PositionStoreReport, PausedAndDisabledSharesRefuse) {
  // The same observation is refused twice and then accepted, so a refusal for the share must not
  // use up its sequence number.
  EXPECT_EQ(kind(report(observation(1, kNow))), RejectionKind::NotEnabled);
  share(kMember, true);
  EXPECT_EQ(kind(report(observation(1, kNow))), RejectionKind::Paused);
  share(kMember, false);
  const auto accepted = report(observation(1, kNow));
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->state, "live");
  EXPECT_EQ(accepted->callsign, "Hawk");
  EXPECT_EQ(accepted->unit_id, "unit_1");
  EXPECT_EQ(accepted->operation_id, kOp);
  EXPECT_EQ(accepted->account_id, kMember);
  EXPECT_EQ(accepted->observation, observation(1, kNow));
}

TEST_F(PositionStoreReport, BudgetAllowsFiveInABurstAndFiveASecond) {
  share();
  // All five reports come at the same instant, so no refill helps and the starting budget alone
  // pays for them.
  for (std::uint64_t seq = 1; seq <= 5; ++seq) EXPECT_TRUE(report(observation(seq, kNow), kNow)) << seq;
  EXPECT_EQ(kind(report(observation(6, kNow), kNow)), RejectionKind::RateLimited);
  // At five reports a second, 199 ms refill 199 × 5 / 1000 = 0.995 of a token, just short of the
  // one needed.
  EXPECT_EQ(kind(report(observation(6, kNow), kNow + 199)), RejectionKind::RateLimited);
  // The refill of the refused attempt above counts: 199 ms + 1 ms make one report.
  EXPECT_TRUE(report(observation(6, kNow), kNow + 200));
  // The report before spent the whole token, and no time has passed since.
  EXPECT_EQ(kind(report(observation(7, kNow), kNow + 200)), RejectionKind::RateLimited);
  // A full second refills the burst, never beyond it.
  for (std::uint64_t seq = 7; seq <= 11; ++seq) EXPECT_TRUE(report(observation(seq, kNow), kNow + 10'000)) << seq;
  // Ten seconds would refill fifty tokens, but the cap of five leaves nothing for a sixth report.
  EXPECT_EQ(kind(report(observation(12, kNow), kNow + 10'000)), RejectionKind::RateLimited);
}

TEST_F(PositionStoreReport, OrderPerAdapterAndAcrossAdapters) {
  share();
  ASSERT_TRUE(report(observation(10, kNow, "a1"), kNow));
  struct Step {
    const char* what;
    PositionObservation obs;
    std::optional<RejectionKind> expected;
  };
  // The rows build on each other. Adapter a2 may reuse sequence 10 because sequences are kept per
  // adapter, while a3 fails on its time, since the latest observation time is shared by the whole
  // track. The refused sequence 11 is accepted afterwards, so a refusal does not record it.
  const Step steps[] = {
      {"same sequence, same adapter", observation(10, kNow, "a1"), RejectionKind::OutOfOrder},
      {"lower sequence, same adapter", observation(9, kNow, "a1"), RejectionKind::OutOfOrder},
      {"same sequence, other adapter", observation(10, kNow, "a2"), std::nullopt},
      {"1 ms back on another adapter", observation(1, kNow - 1, "a3"), RejectionKind::OutOfOrder},
      {"1 ms back on the same adapter", observation(11, kNow - 1, "a1"), RejectionKind::OutOfOrder},
      {"equal observedAt passes", observation(11, kNow, "a1"), std::nullopt},
      {"later observedAt, rising sequence", observation(12, kNow + 5, "a1"), std::nullopt},
  };
  std::uint64_t now = kNow;
  for (const auto& s : steps) {
    now += 1000;  // enough budget for every step
    EXPECT_EQ(kind(report(s.obs, now)), s.expected) << s.what;
  }
  // The view holds the last accepted step.
  EXPECT_EQ(store.member_view(kOp, kMember, now)->observation, observation(12, kNow + 5, "a1"));
}

TEST_F(PositionStoreReport, RefusedReportsLeaveTheTrack) {
  share();
  ASSERT_TRUE(report(observation(5, kNow), kNow));
  const auto before = store.member_view(kOp, kMember, kNow);
  // The time is newer and the budget has room, so the repeated sequence 5 is the one reason left
  // to refuse.
  EXPECT_FALSE(report(observation(5, kNow + 100), kNow + 1000));
  // Both views use the same clock value, so a difference could come only from the stored track.
  EXPECT_EQ(store.member_view(kOp, kMember, kNow), before);
  // lastReceived did not move: the track turns stale 15,001 ms after the accepted report.
  EXPECT_EQ(store.member_view(kOp, kMember, kNow + 15'001)->state, "stale");
}

TEST_F(PositionStoreReport, AdaptersBeyondSixtyFourAreForgottenLeastRecentFirst) {
  share();
  std::uint64_t now = kNow;
  for (int i = 0; i < 10'000; ++i) {
    // 200 ms refill exactly one token, so each report is paid for and the budget never decides the
    // result.
    now += 200;
    ASSERT_TRUE(report(observation(1, now, "adapter-" + std::to_string(i)), now)) << i;
  }
  EXPECT_EQ(store.adapter_count(kOp, kMember), kMaxAdaptersPerTrack);
  // The most recent adapters are still followed.
  for (int i = 10'000 - 64; i < 10'000; i += 21) {
    // The loop visits adapters 9936, 9957, 9978 and 9999, which include both ends of the 64 that
    // are kept. Repeating sequence 1 is refused as long as the adapter is remembered.
    now += 200;
    EXPECT_EQ(kind(report(observation(1, now, "adapter-" + std::to_string(i)), now)), RejectionKind::OutOfOrder) << i;
  }
  // A forgotten one starts over once, then is followed again.
  now += 200;
  // Sequence 1 was used by this adapter long ago; accepting it again shows that the old entry is
  // gone.
  EXPECT_TRUE(report(observation(1, now, "adapter-0"), now));
  now += 200;
  EXPECT_EQ(kind(report(observation(1, now, "adapter-0"), now)), RejectionKind::OutOfOrder);
  EXPECT_EQ(store.adapter_count(kOp, kMember), kMaxAdaptersPerTrack);
  // Reusing a followed adapter refreshes it instead of adding one.
  now += 200;
  // The sequence has to be 2 here, because adapter-9999 is still followed with 1.
  EXPECT_TRUE(report(observation(2, now, "adapter-9999"), now));
  EXPECT_EQ(store.adapter_count(kOp, kMember), kMaxAdaptersPerTrack);
}

using PositionStoreState = Fixture;

TEST_F(PositionStoreState, ComputedStateAndSweep) {
  share();
  ASSERT_TRUE(report(observation(1, kNow), kNow));
  EXPECT_EQ(store.member_view(kOp, kMember, kNow + 15'000)->state, "live");
  // Nothing has swept yet, so this state comes from the clock passed to the view alone.
  EXPECT_EQ(store.member_view(kOp, kMember, kNow + 15'001)->state, "stale");
  EXPECT_EQ(store.member_view(kOp, kMember, kNow - 10)->state, "live");  // a clock that went back

  // A track exactly 15,000 ms old is still live, and sweep has to agree with the view on that
  // limit.
  EXPECT_TRUE(store.sweep(kNow + 15'000).stale.empty());
  const auto first = store.sweep(kNow + 15'001);
  EXPECT_EQ(first.stale, (std::vector<PositionKey>{{kOp, kMember}}));
  EXPECT_TRUE(first.removed.empty());
  EXPECT_TRUE(store.sweep(kNow + 20'000).stale.empty());  // once per silence

  // A new report ends the silence; the next one is listed again.
  ASSERT_TRUE(report(observation(2, kNow + 30'000), kNow + 30'000));
  // The silence counts from the second report: 45,001 - 30,000 = 15,001 ms, one past the limit.
  EXPECT_EQ(store.sweep(kNow + 45'001).stale.size(), 1u);
}

TEST_F(PositionStoreState, PausedAndDisconnected) {
  share();
  ASSERT_TRUE(report(observation(1, kNow), kNow));
  share(kMember, true);
  // After 20 seconds the track would be stale, but a paused share takes precedence over age.
  EXPECT_EQ(store.member_view(kOp, kMember, kNow + 20'000)->state, "paused");
  EXPECT_EQ(store.mark_disconnected(kMember, kNow + 1), (std::vector<PositionKey>{{kOp, kMember}}));
  EXPECT_TRUE(store.mark_disconnected(kMember, kNow + 2).empty());  // already marked
  // The share is still paused, so this shows that a disconnection takes precedence over the pause.
  EXPECT_EQ(store.member_view(kOp, kMember, kNow + 3)->state, "disconnected");
  EXPECT_EQ(store.mark_connected(kMember), (std::vector<PositionKey>{{kOp, kMember}}));
  EXPECT_TRUE(store.mark_connected(kMember).empty());
  // Clearing the disconnection uncovers the pause, which was never removed.
  EXPECT_EQ(store.member_view(kOp, kMember, kNow + 3)->state, "paused");

  // A report clears the disconnection too.
  share();
  store.mark_disconnected(kMember, kNow + 10);
  ASSERT_TRUE(report(observation(2, kNow + 1000), kNow + 1000));
  EXPECT_EQ(store.member_view(kOp, kMember, kNow + 1000)->state, "live");
  // The accepted report already cleared the mark, so there is nothing left to report as changed.
  EXPECT_TRUE(store.mark_connected(kMember).empty());
}

TEST_F(PositionStoreState, SweepRemovesADisconnectedTrackAfterSixtySecondsAndKeepsTheShare) {
  share(kMember, false, "unit");
  ASSERT_TRUE(report(observation(1, kNow), kNow));
  store.mark_disconnected(kMember, kNow + 1000);
  // Disconnected tracks are not marked stale.
  EXPECT_EQ(store.sweep(kNow + 61'000).stale.size(), 0u);
  // The grace period counts from the disconnection at kNow + 1000, so this is exactly 60,000 ms
  // and the track stays. One millisecond later it goes.
  EXPECT_TRUE(store.sweep(kNow + 61'000).removed.empty());
  EXPECT_EQ(store.sweep(kNow + 61'001).removed, (std::vector<PositionKey>{{kOp, kMember}}));
  EXPECT_FALSE(store.member_view(kOp, kMember, kNow + 61'001));
  // The scope outlives the track, so the member need not enable sharing again.
  EXPECT_EQ(store.share_scope(kOp, kMember), "unit");
  // Sharing goes on with a fresh track and budget.
  EXPECT_TRUE(report(observation(2, kNow + 62'000), kNow + 62'000));
}

using PositionStoreShares = Fixture;

TEST_F(PositionStoreShares, SetShareAndDefaults) {
  const PositionShareStatus defaults{kOp, false, false, "operation", ""};
  EXPECT_EQ(store.share_status(kOp, kMember), defaults);
  EXPECT_FALSE(store.share_scope(kOp, kMember));

  auto on = store.set_share(kOp, kMember, true, true, std::nullopt, "t1");
  // The scope was not given, so the entry gets the default "operation".
  EXPECT_EQ(on.status, (PositionShareStatus{kOp, true, true, "operation", "t1"}));
  EXPECT_FALSE(on.track_removed);
  EXPECT_EQ(store.set_share(kOp, kMember, true, false, "unit", "t2").status,
            (PositionShareStatus{kOp, true, false, "unit", "t2"}));
  // An unknown scope and a missing one keep the scope in place.
  EXPECT_EQ(store.set_share(kOp, kMember, true, false, "squad", "t3").status.scope, "unit");
  EXPECT_EQ(store.set_share(kOp, kMember, true, false, std::nullopt, "t4").status.scope, "unit");
  EXPECT_EQ(store.share_scope(kOp, kMember), "unit");

  ASSERT_TRUE(report(observation(1, kNow)));
  // Pause is requested together with disabling and must come back false. The returned status still
  // carries the scope "unit", although the entry itself is erased.
  const auto off = store.set_share(kOp, kMember, false, true, std::nullopt, "t5");
  EXPECT_EQ(off.status, (PositionShareStatus{kOp, false, false, "unit", "t5"}));
  EXPECT_TRUE(off.track_removed);
  // With the entry gone, the scope falls back to the default and the time is empty.
  EXPECT_EQ(store.share_status(kOp, kMember), defaults);
  EXPECT_FALSE(store.member_view(kOp, kMember, kNow));
  // Disabling twice is harmless, and the second call finds no track to remove.
  EXPECT_FALSE(store.set_share(kOp, kMember, false, false, std::nullopt, "t6").track_removed);
  EXPECT_EQ(store.share_status(kOp, kMember), defaults);
}

TEST_F(PositionStoreShares, ViewsInByteOrderAndAccountWideMarks) {
  // The accounts are added out of order, so a sorted result cannot come from insertion order.
  for (const char* account : {"usr_b", "usr_a", "usr_A", "Usr_z"}) {
    share(account);
    ASSERT_TRUE(report(observation(1, kNow), kNow, account));
  }
  store.set_share("op_0", "usr_a", true, false, {}, "t");
  ASSERT_TRUE(store.report("op_0", "usr_a", "", "", observation(1, kNow), kNow, "t"));
  store.set_share("op_2", "usr_c", true, false, {}, "t");  // a share without a track

  std::vector<std::string> order;
  for (const auto& v : store.operation_views(kOp, kNow)) order.push_back(v.account_id);
  // Bytes are compared without regard to language, so upper-case letters come before lower-case
  // ones.
  EXPECT_EQ(order, (std::vector<std::string>{"Usr_z", "usr_A", "usr_a", "usr_b"}));
  // The operation op_2 is absent because it has a share but no track, and op_1 is listed once
  // despite its four tracks.
  EXPECT_EQ(store.operations_with_positions(), (std::vector<std::string>{"op_0", kOp}));
  EXPECT_TRUE(store.operation_views("op_2", kNow).empty());

  // The mark reaches the account's tracks in both operations but leaves other members alone.
  EXPECT_EQ(store.mark_disconnected("usr_a", kNow), (std::vector<PositionKey>{{"op_0", "usr_a"}, {kOp, "usr_a"}}));
  EXPECT_EQ(store.member_view(kOp, "usr_b", kNow)->state, "live");
}

TEST_F(PositionStoreShares, LabelsAndRemoval) {
  EXPECT_FALSE(store.update_labels(kOp, kMember, "Owl", "unit_2"));
  share();
  ASSERT_TRUE(report(observation(1, kNow), kNow));
  // This sweep writes "stale" into the stored report, which the relabelled copy is expected to
  // show.
  store.sweep(kNow + 20'000);
  const auto relabelled = store.update_labels(kOp, kMember, "Owl", "unit_2");
  ASSERT_TRUE(relabelled);
  EXPECT_EQ(relabelled->callsign, "Owl");
  EXPECT_EQ(relabelled->unit_id, "unit_2");
  EXPECT_EQ(relabelled->state, "stale");  // the stored state stays
  EXPECT_EQ(relabelled->observation, observation(1, kNow));

  // Removal takes the share as well as the track, so the member has to enable sharing again before
  // reporting.
  EXPECT_TRUE(store.remove_member(kOp, kMember));
  EXPECT_FALSE(store.member_view(kOp, kMember, kNow));
  EXPECT_FALSE(store.share_scope(kOp, kMember));
  share();
  EXPECT_FALSE(store.remove_member(kOp, kMember));  // a share alone
  // The false result above does not mean that nothing happened: the share was still removed.
  EXPECT_FALSE(store.share_scope(kOp, kMember));
}

}  // namespace
