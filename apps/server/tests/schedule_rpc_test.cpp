// The schedule methods' visibility rules, error mapping and storage failures,
// over a real hub and a real schedule.db.

#include "rpc/schedule/schedule_rpc.hpp"

#include <atomic>
#include <set>
#include <tuple>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "actions/snapshot_cache.hpp"
#include "common/sqlite.hpp"
#include "live/frames.hpp"
#include "live/hub.hpp"
#include "operations/store.hpp"
#include "quiet_ops.hpp"
#include "rpc/core/members.hpp"
#include "rpc_fixture.hpp"
#include "schedule/events.hpp"
#include "schedule/rows.hpp"
#include "schedule/staffing.hpp"
#include "schedule/store.hpp"
#include "support/awkward_rows.hpp"
#include "support/sort_probe.hpp"
#include "wire/entry.hpp"
#include "wire/writer.hpp"

namespace schedule_rpc_test {

using nlohmann::json;
using schedule::ScheduleEvent;
namespace op = schedule::schedule_op;

// The rule's owner is also the event's actor, and its id follows the seq, so seq 5 carries rule
// "avl_5". The privacy text goes in untouched, which lets the tests pass spellings such as
// "Private".
ScheduleEvent rule_event(std::uint64_t seq, const std::string& owner, const std::string& privacy) {
  schedule::AvailabilityRule rule;
  rule.id = "avl_" + std::to_string(seq);
  rule.account_id = owner;
  rule.kind = "absence";
  rule.privacy = privacy;
  return ScheduleEvent{"schedule", seq, "2026-03-01T10:00:00Z", owner, op::UpsertAvailability{rule}};
}

// A removal carries just the rule's id and its owner, not the privacy the rule had. Nothing in the
// event could tell a private rule from an open one, and the tests below expect it to reach
// everybody.
ScheduleEvent removal_event(std::uint64_t seq, const std::string& owner) {
  return ScheduleEvent{"schedule", seq, "2026-03-01T10:00:00Z", owner, op::RemoveAvailability{"avl_1", owner}};
}

// A blackout has no owning member here, only an actor, so the visibility tests expect it in each
// member's view.
ScheduleEvent blackout_event(std::uint64_t seq) {
  schedule::Blackout b;
  b.id = "blk_1";
  return ScheduleEvent{"schedule", seq, "2026-03-01T10:00:00Z", "usr_m", op::UpsertBlackout{b}};
}

// The receiving end of one registered connection. The queue is shared because the hub is handed
// the same pointer: the hub fills it and the test drains it.
struct Link {
  std::shared_ptr<server::OutboundQueue> queue = std::make_shared<server::OutboundQueue>(16);
};

// Two calls with the same user and different sessions stand for two devices of one member. The
// result of the registration is dropped, since these tests read the queue and never unregister.
Link connect_link(server::Hub& hub, const std::string& user, const std::string& session) {
  Link l;
  hub.register_connection(user, "dev", session, l.queue, std::make_shared<std::atomic<std::uint64_t>>(0), 1 << 20);
  return l;
}

// The seq of each "scheduleEvent" frame queued, in order.
std::vector<std::uint64_t> delivered_seqs(server::OutboundQueue& queue) {
  std::vector<std::uint64_t> seqs;
  // Popping empties the queue, so a second call on the same queue would report just what was
  // published in between.
  while (auto f = queue.try_pop()) {
    const json frame = json::parse(f->frame->text());
    EXPECT_EQ(frame["kind"], "event");
    EXPECT_EQ(frame["stream"], "schedule");
    EXPECT_EQ(frame["payload"]["type"], "scheduleEvent");
    // The seq stands twice in a frame, on the envelope and inside the event, and the two must
    // agree.
    EXPECT_EQ(frame["seq"], frame["payload"]["event"]["seq"]);
    seqs.push_back(frame["seq"].get<std::uint64_t>());
  }
  return seqs;
}

// Six events go out in one batch to two connections of usr_a and one of usr_b. Usr_a must miss 6
// and usr_b must miss 1 and 6, while the order of the rest stays that of the batch.
TEST(SchedulePublication, PrivateRulesReachOnlyTheirOwnerOthersEveryone) {
  server::Hub hub;
  auto a_phone = connect_link(hub, "usr_a", "s1");
  auto a_desk = connect_link(hub, "usr_a", "s2");
  auto b = connect_link(hub, "usr_b", "s3");

  // Event 5 is the edge case: its privacy is "Private" with a capital, and usr_a still receives
  // usr_b's rule. Only the exact text "private" restricts delivery, so a comparison that ignores
  // case would break this test.
  schedule_rpc::publish_schedule_events(
      hub, {rule_event(1, "usr_a", "private"), rule_event(2, "usr_a", "org"), removal_event(3, "usr_a"),
            blackout_event(4), rule_event(5, "usr_b", "Private"), rule_event(6, "usr_c", "private")});

  // Every device of the owner; a rule of an owner without connection reaches no one.
  EXPECT_EQ(delivered_seqs(*a_phone.queue), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(delivered_seqs(*a_desk.queue), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  // Event 1 is missing because it is usr_a's private rule, and 6 because it is usr_c's. Event 5 is
  // usr_b's own and would arrive under either reading of its privacy.
  EXPECT_EQ(delivered_seqs(*b.queue), (std::vector<std::uint64_t>{2, 3, 4, 5}));
}

// Checks the envelope and the nested event separately: stream and seq belong to the frame, while
// type and event sit in its payload. The op's type is written in camel case, "upsertAvailability".
TEST(SchedulePublication, FrameCarriesTheEventAsWritten) {
  const auto frame = hub::schedule_event_frame(rule_event(7, "usr_a", "org"));
  EXPECT_EQ(frame.stream, "schedule");
  EXPECT_EQ(frame.seq, 7u);
  EXPECT_EQ(frame.payload["type"], "scheduleEvent");
  const json& event = frame.payload["event"];
  EXPECT_EQ(event["seq"], 7);
  EXPECT_EQ(event["actorId"], "usr_a");
  EXPECT_EQ(event["op"]["type"], "upsertAvailability");
  EXPECT_EQ(event["op"]["rule"]["privacy"], "org");
}

// History must follow the same visibility rule as live publication, or a member could read after a
// reconnect what was withheld while connected. The filter keeps the order of the events that
// remain.
TEST(ScheduleHistory, AnotherMembersPrivateRuleIsLeftOut) {
  const std::vector<ScheduleEvent> events{rule_event(1, "usr_a", "private"), rule_event(2, "usr_b", "private"),
                                          removal_event(3, "usr_b"),         rule_event(4, "usr_b", "Private"),
                                          rule_event(5, "usr_b", "org"),     blackout_event(6)};
  // Usr_c owns nothing in the list and so loses both private rules, 1 and 2. Usr_a and usr_b each
  // lose the other's alone. Event 4, spelled "Private", stays in all three views.
  const struct {
    std::string requester;
    std::vector<std::uint64_t> seqs;
  } rows[] = {
      {"usr_a", {1, 3, 4, 5, 6}},
      {"usr_b", {2, 3, 4, 5, 6}},
      {"usr_c", {3, 4, 5, 6}},
  };
  for (const auto& row : rows) {
    std::vector<std::uint64_t> seqs;
    for (const auto& e : schedule_rpc::visible_history_events(events, row.requester)) seqs.push_back(e.seq);
    EXPECT_EQ(seqs, row.seqs) << row.requester;
  }
}

// The other side's id is derived from its name, "x_" plus the name, so a test can tell a blanked
// name from a blanked id.
schedule::ScheduleConflict conflict(const std::string& kind, const std::string& account, const std::string& name) {
  schedule::ScheduleConflict c;
  c.kind = kind;
  c.operation_id = "op_1";
  c.other_id = "x_" + name;
  c.other_name = name;
  c.account_id = account;
  return c;
}

// Covers three outcomes for a conflict: dropped when it belongs to another member, kept whole when
// it is the requester's, and kept with its name blanked when it is an availability conflict
// without an owner.
TEST(ScheduleStaffing, MembersSeeOnlyTheirOwnAndUnownedConflicts) {
  schedule::StaffingReport report;
  report.operation_id = "op_1";
  report.confirmed = 3;
  report.conflicts = {conflict("personal", "usr_b", "other op"),     conflict("availability", "usr_me", "my note"),
                      conflict("availability", "", "unowned note"), conflict("organization", "", "same time"),
                      conflict("availability", "usr_b", "b note"),   conflict("personal", "usr_me", "my op")};
  // The redaction works in place, so the untouched report has to be copied before the call.
  const auto manager_view = report;

  schedule_rpc::redact_staffing_report(report, "usr_me");
  std::vector<std::string> names;
  for (const auto& c : report.conflicts) names.push_back(c.kind + ":" + c.account_id + ":" + c.other_name);
  // Of six conflicts, the two of usr_b are gone and the other four keep their order. The unowned
  // availability conflict shows an empty name, while the unowned organization conflict still reads
  // "same time".
  EXPECT_EQ(names, (std::vector<std::string>{"availability:usr_me:my note", "availability::",
                                             "organization::same time", "personal:usr_me:my op"}));
  EXPECT_EQ(report.conflicts[1].other_id, "x_unowned note");  // only the note is hidden
  EXPECT_EQ(report.confirmed, 3u);
  EXPECT_EQ(report.operation_id, manager_view.operation_id);
}

// The method over real operations, schedule and auth files: "Main" and
// "Other" share both members and overlap; each member has a rule across
// Main's start, the officer's private.
class StaffingMethod : public support::Probed, public rpc_test::RpcFixture {
 protected:
  void SetUp() override {
    RpcFixture::SetUp();
    // A failed ASSERT inside a helper returns from that helper alone. This wrapper makes SetUp
    // stop as well, before later lines use a store that was not opened.
    ASSERT_NO_FATAL_FAILURE(open_store(state_.ops, "operations.db", rpc_test::quiet_ops()));
    ASSERT_NO_FATAL_FAILURE(open_store(state_.schedule, "schedule.db"));
    // As the server keeps it: the picture a fresh read would give.
    state_.action_pictures = std::make_shared<actions::SnapshotCache>();
    add_account("usr_m", "mara", {"role_member", "role_owner"});
    add_account("usr_u", "ulf");
    add_account("usr_gone", "gone", {"role_member"}, /*disabled=*/true);
    // Start times mix whole and fractional seconds on purpose of comparison: Main starts at
    // 10:00:00, Off at 10:00:05.1, Bare at 10:15 and Other at 10:30:00.5. Bare gets no occurrence
    // row below, so its report has to be worked out without one.
    main_ = operation("Main", "2099-03-01T10:00:00Z", "published");
    other_ = operation("Other", "2099-03-01T10:30:00.5Z", "published");
    off_ = operation("Off", "2099-03-01T10:00:05.1Z", "cancelled");
    bare_ = operation("Bare", "2099-03-01T10:15:00Z", "published");
    // Both members answer on Main and on Other, which gives each of them a personal clash between
    // the two. The "maybe" of usr_u on Main brings in the tentative answer beside the firm ones.
    for (const auto& [op, account, rsvp] : {std::tuple{main_, "usr_m", "yes"}, std::tuple{main_, "usr_u", "maybe"},
                                            std::tuple{other_, "usr_m", "yes"}, std::tuple{other_, "usr_u", "yes"},
                                            std::tuple{bare_, "usr_u", "yes"}, std::tuple{off_, "usr_m", "yes"}}) {
      operations::ParticipationPatch patch;
      patch.rsvp = rsvp;
      ASSERT_TRUE(state_.ops->set_participation_unkeyed(op, account, patch, "usr_m", kAt));
    }
    // Main's first occurrence in listing order is the one with an offset.
    put({{"occ_main_b", "2099-03-01T10:00:00Z", "2099-03-01T13:00:00Z", main_, ""},
         {"occ_main_a", "2099-03-01T11:00:00+01:00", "2099-03-01T11:00:00.25Z", main_, ""},
         {"occ_other", "2099-03-01T10:30:00.5Z", "2099-03-01T10:45:00Z", other_, ""}});
    // The absence runs from 09:00 to half a second past Main's start at 10:00, so dropping the
    // fraction would end it exactly at the start. The note holds a non-ASCII letter and quotes to
    // exercise the text written into the reply.
    const schedule::AvailabilityParams away{std::nullopt, "absence", 0, 0, 0, "UTC", "2099-03-01T09:00:00Z",
                                            "2099-03-01T10:00:00.5Z", "caf\xC3\xA9 \"away\"", "private"};
    ASSERT_TRUE(state_.schedule->set_availability("usr_m", away, kAt));
    // Copied from the first rule, so both members are away over the same window and differ only in
    // note and privacy. This is why the officer's report counts two absent members.
    schedule::AvailabilityParams late = away;
    late.note = "late\nshift";
    late.privacy = "org";
    ASSERT_TRUE(state_.schedule->set_availability("usr_u", late, kAt));
    schedule::BlackoutParams b;
    b.name = "Maint \"enance\"";
    // With its offset of minus 30 minutes this is 10:00:05.05 UTC. That is after Main's start and
    // 50 ms before Off's, and the end at 10:20 takes in Bare but not Other's start. Comparing the
    // texts instead of the instants would place the beginning at 09:30.
    b.starts_at = "2099-03-01T09:30:05.05-00:30";
    b.ends_at = "2099-03-01T10:20:00Z";
    ASSERT_TRUE(state_.schedule->upsert_blackout(b, "usr_m", kAt));
  }

  // Returns the new id, or an empty string when creation fails. The checks are EXPECT because
  // ASSERT cannot be used in a function that returns a value.
  std::string operation(const std::string& name, const std::string& at, const std::string& status) {
    operations::OperationCreateParams p;
    p.name = name;
    p.scheduled_at = at;
    auto made = state_.ops->create_operation(p, "usr_m", kAt);
    EXPECT_TRUE(made);
    if (!made) return {};
    // Each operation is published first, so a cancelled one has been through the published state
    // too.
    EXPECT_TRUE(state_.ops->set_operation_status(made->value.id, "published", "", kAt, "scheduled"));
    if (status != "published") EXPECT_TRUE(state_.ops->set_operation_status(made->value.id, status, "", kAt, "test"));
    return made->value.id;
  }

  // The fields of an occurrence that the tests vary. An empty operation_id stores the row as
  // "planned", any other as "materialized".
  struct Row {
    std::string id, at, ends, operation_id, note;
  };
  // Behind the store's back, as an import or an older version left them.
  void put(const std::vector<Row>& rows) {
    auto db = common::sqlite::Connection::open(dir_ / "schedule.db");
    // One transaction holds all the rows. Without it each insert would be a commit of its own,
    // which is slow for the 20,000 rows some tests write.
    ASSERT_TRUE(db && db->exec("BEGIN"));
    for (const Row& r : rows)
      ASSERT_TRUE(schedule::put_occurrence(
          *db, schedule::Occurrence{r.id, "ser_x", "2099-03-01", r.at, r.ends,
                                    r.operation_id.empty() ? "planned" : "materialized", r.operation_id, r.note,
                                    kAt, 1}));
    ASSERT_TRUE(db->exec("COMMIT"));
  }
  // `count` occurrences of no operation in play: of none, of the cancelled
  // one, of one that no longer exists; awkward times and notes.
  void put_unrelated(int count) {
    using support::kAwkwardTexts;
    using support::kAwkwardTimes;
    std::vector<Row> rows;
    // Ids start at 0 on each call, so a second call writes the first call's ids again: 30 rows
    // followed by 20,000 leave 20,000, not 20,030. The write of an occurrence therefore has to
    // accept an id that is already stored.
    for (int i = 0; i < count; ++i) {
      const std::string n = std::to_string(i);
      // The index modulo 3 picks the operation: row 0 has none, row 1 has the cancelled one, row 2
      // has "op_gone_2". The end time is taken two places after the start in the same list,
      // wrapping round, with no check that it falls later.
      rows.push_back({"occ_other_" + n, kAwkwardTimes[i % std::size(kAwkwardTimes)],
                      kAwkwardTimes[(i + 2) % std::size(kAwkwardTimes)],
                      i % 3 == 0 ? "" : i % 3 == 1 ? off_ : "op_gone_" + n, kAwkwardTexts[i % std::size(kAwkwardTexts)]});
    }
    put(rows);
  }

  // The reply's text, and the text of the report computed the way the
  // method did before: the whole full snapshot, masked for a member.
  struct Answer {
    std::string reply, today;
  };
  // Nothing may write to the stores between the call and the second computation, as both must see
  // the same data. The flag says whether the caller should get the unmasked view; it steers only
  // the expected text, not the call.
  Answer ask(const std::string& caller, bool manages, const std::string& target) {
    const auto reply = call(caller, "ses_" + caller, "schedule.staffing", {{"operationId", target}});
    EXPECT_TRUE(reply) << rpc_test::outcome(reply);
    if (!reply) return {};
    // The comparison report is computed for the moment stated in the reply, since a clock read of
    // its own would make the two texts differ. For an unknown operation the reply's computedAt is
    // empty, and the empty text is passed on.
    const std::string now = reply->value("computedAt", "");
    auto report = schedule::staffing_report(state_.schedule->full_snapshot(now).value(), state_.ops->snapshot().value(),
                                            target, rpc::active_member_ids(state_.auth->list_accounts()), now);
    if (!manages) schedule_rpc::redact_staffing_report(report, caller);
    // Both sides are compared as written text, so the order of members, the escaping and the
    // number format must match as well as the values.
    return {wire::to_text(*reply), wire::to_text(wire::reply_with(report))};
  }

  static constexpr const char* kAt = "2026-03-01T10:00:00Z";
  std::string main_, other_, off_, bare_;
};

TEST_F(StaffingMethod, AnswersAsTheWholeFullSnapshotDidForTheOfficerAndTheMember) {
  ASSERT_NO_FATAL_FAILURE(put_unrelated(90));
  // Two callers on five targets make ten comparisons, including the cancelled operation, the one
  // without an occurrence and an id that names nothing.
  for (const auto& [caller, manages] : {std::pair{"usr_m", true}, std::pair{"usr_u", false}})
    for (const std::string& target : {main_, other_, off_, bare_, std::string("op_nothing")}) {
      SCOPED_TRACE(std::string(caller) + " on " + target);
      const Answer a = ask(caller, manages, target);
      EXPECT_EQ(a.reply, a.today);
    }

  // What the cases reach: both rules count, and the member's view is masked.
  const json officer = json::parse(ask("usr_m", true, main_).reply);
  EXPECT_EQ(officer["absentMembers"], 2) << officer;
  EXPECT_EQ(officer["capacity"], 0);
  std::set<std::string> kinds;
  // A set, because several conflicts may share a kind and only the kinds present matter. The
  // blackout begins five seconds after Main's start, so it is found through Main's duration and
  // not its starting instant.
  for (const auto& c : officer["conflicts"]) kinds.insert(c["kind"].get<std::string>());
  EXPECT_EQ(kinds, (std::set<std::string>{"availability", "blackout", "personal"}));
  EXPECT_NE(ask("usr_u", false, main_).reply, ask("usr_m", true, main_).reply);
  EXPECT_EQ(json::parse(ask("usr_u", false, bare_).reply)["operationId"], bare_);
  // An unknown id is answered with a report whose operationId is empty, not with an error.
  EXPECT_EQ(json::parse(ask("usr_u", false, "op_nothing").reply)["operationId"], "");
}

// Measures the work on the occurrence table before and after adding 20,000 unrelated rows. The
// count of steps is compared instead of elapsed time, which would vary with the machine.
TEST_F(StaffingMethod, ReadsTheOccurrencesOfTheOperationsInPlayNotTheWholeTable) {
  const auto steps = [&] {
    // The probe adds up over calls, so it is cleared right before the one request being measured.
    probe.clear();
    const auto reply = call("usr_u", "ses_u", "schedule.staffing", {{"operationId", main_}});
    EXPECT_TRUE(reply) << rpc_test::outcome(reply);
    return probe.steps_of("sched_occurrences");
  };
  const auto few = steps();
  // A count of zero would mean the probe saw no access to the table, and the bound below would say
  // nothing about the query.
  ASSERT_GT(few, 0);
  ASSERT_NO_FATAL_FAILURE(put_unrelated(20'000));
  // The factor two leaves room for small changes in the access path. If the request alone took 40
  // steps, it must stay under 80, where a full scan would need thousands.
  EXPECT_LT(steps(), 2 * few) << "beside 20,000 occurrences of no operation in play; " << few << " alone";
  // Fewer rows read must not change the answer, so the reply is checked again on the large table.
  const Answer a = ask("usr_u", false, main_);
  EXPECT_EQ(a.reply, a.today);
}

// An empty or a missing id names no operation: the empty report, and no
// occurrence read for it, though every occurrence of no operation has an
// empty id; its statement steps stay below those of an id naming nothing.
TEST_F(StaffingMethod, AnEmptyOrMissingIdReadsNoOccurrenceOfItsOwn) {
  // The reply as the build that read every occurrence of no operation for it gave it.
  const std::string empty_report =
      R"({"absentMembers":0,"availableMembers":0,"capacity":0,"computedAt":"","confirmed":0,"conflicts":[],)"
      R"("declined":0,"fillRisk":"","minParticipants":0,"operationId":"","scheduledAt":"","tentative":0,)"
      R"("unanswered":0,"waitlisted":0})";
  // This id is not empty but matches no operation, which makes it the yardstick for a lookup that
  // finds nothing.
  const json nothing = {{"operationId", "op_nothing"}};
  const struct {
    const char* name;
    json params;
  } asks[] = {{"empty", {{"operationId", ""}}}, {"missing", json::object()}};
  struct Seen {
    int steps = 0;
    std::string reply;
  };
  // Pairs the step count with the reply of the same request, so both checks speak about one call.
  const auto seen = [&](const char* caller, const json& params) {
    probe.clear();
    const auto reply = call(caller, std::string("ses_") + caller, "schedule.staffing", params);
    EXPECT_TRUE(reply) << rpc_test::outcome(reply);
    return Seen{probe.steps_of("sched_occurrences"), reply ? wire::to_text(*reply) : ""};
  };

  // Every third row has an empty operation id: 10 of these 30, and 6,667 of the 20,000 added
  // later. A lookup by the empty id would match them all, and its steps would grow with them.
  ASSERT_NO_FATAL_FAILURE(put_unrelated(30));
  std::vector<int> few;
  for (const auto& a : asks) {
    few.push_back(seen("usr_u", a.params).steps);
    ASSERT_GT(few.back(), 0) << a.name;
  }
  ASSERT_NO_FATAL_FAILURE(put_unrelated(20'000));
  // Taken after the large insert, so the bound and the counts held against it come from the same
  // table.
  const int bound = seen("usr_u", nothing).steps;
  for (std::size_t i = 0; i < std::size(asks); ++i) {
    SCOPED_TRACE(asks[i].name);
    for (const char* caller : {"usr_m", "usr_u"}) {
      const Seen s = seen(caller, asks[i].params);
      EXPECT_EQ(s.reply, empty_report) << caller;
      // The small counts were taken for usr_u alone, yet the officer's requests are held to them
      // too.
      EXPECT_LT(s.steps, 2 * few[i]) << caller << " beside 20,000 occurrences of no operation in play; " << few[i]
                                     << " beside 30";
      // An equal count passes: skipping the lookup may save steps but must not cost more than
      // searching for an unknown id.
      EXPECT_LE(s.steps, bound) << caller << ": steps of an id naming nothing";
    }
  }
  const Answer a = ask("usr_m", true, "");
  EXPECT_EQ(a.reply, a.today);
  EXPECT_EQ(a.reply, empty_report);
}

// These five kinds are refusals the caller can act on, so they must leave stderr empty. The three
// 409 answers differ by their kind, which lets a client tell a stale revision from a lifecycle
// refusal or a conflict.
TEST(ScheduleErrors, EachKindMapsToItsAnswer) {
  using E = schedule::ScheduleError;
  const struct {
    E error;
    rpc::RpcError expected;
  } rows[] = {
      {E::not_found(), rpc::RpcError::make(404, "not found")},
      {E::invalid("name required"), rpc::RpcError::make(400, "name required")},
      {E::stale(5, 3), rpc::RpcError::with_kind(
                           409, "changed by someone else (revision 5, you have 3) \xE2\x80\x94 refresh and try again",
                           "stale")},
      {E::lifecycle("series ended"), rpc::RpcError::with_kind(409, "series ended", "lifecycle")},
      {E::conflict("already taken"), rpc::RpcError::with_kind(409, "already taken", "conflict")},
  };
  for (const auto& row : rows) {
    // The capture has to start before the conversion, and reading it ends it. Each row needs its
    // own pair, because googletest allows a single stderr capture at a time.
    testing::internal::CaptureStderr();
    EXPECT_EQ(schedule_rpc::schedule_error_to_rpc(row.error), row.expected) << row.error.text();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }

  // A storage failure splits in two: the cause goes to the log, and the caller gets a fixed text
  // that does not contain "disk I/O error".
  testing::internal::CaptureStderr();
  const auto storage = schedule_rpc::schedule_error_to_rpc(E::storage({.message = "disk I/O error"}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[schedule] storage error: disk I/O error\n");
  EXPECT_EQ(storage, rpc::RpcError::make(500, "schedule storage failed"));
}

TEST(ActiveMembers, DisabledAccountsAreLeftOutInListOrder) {
  // The last member is the disabled flag, set for usr_a alone. The ids are not in sorted order, so
  // the expected usr_c, usr_b shows that the list order is kept.
  std::vector<auth::Account> accounts{{"usr_c", "c", "", "2024-01-01T00:00:00Z", false},
                                      {"usr_a", "a", "", "2024-01-02T00:00:00Z", true},
                                      {"usr_b", "b", "", "2024-01-03T00:00:00Z", false}};
  EXPECT_EQ(rpc::active_member_ids(std::move(accounts)), (std::vector<std::string>{"usr_c", "usr_b"}));
}

// A schedule store whose last seq cannot be read: every write and snapshot fails.
class ScheduleStorage : public rpc_test::RpcFixture {
 protected:
  void SetUp() override {
    RpcFixture::SetUp();
    add_account("usr_m", "member");
    // The hook makes each load of the last seq fail, yet opening must still succeed; otherwise the
    // tests would stop here and never reach the methods.
    auto store = schedule::ScheduleStore::open(dir_ / "schedule.db", {.fail_seq_load = [] { return true; }});
    ASSERT_TRUE(store) << store.error().text();
    state_.schedule = *store;
  }
};

// The same broken store is asked for a write, a snapshot and the history. The first two give the
// same 500 answer but differ in logging, while the third still succeeds.
TEST_F(ScheduleStorage, WritesLogAndSnapshotsDoNot) {
  auto queue = connect("usr_m", "ses_m").queue;

  testing::internal::CaptureStderr();
  // The parameters form a valid absence of two hours, so the refusal comes from the storage and
  // not from a check of the input.
  const auto set = call("usr_m", "ses_m", "schedule.availability.set",
                        {{"kind", "absence"},
                         {"tz", "UTC"},
                         {"startsAt", "2026-03-02T10:00:00Z"},
                         {"endsAt", "2026-03-02T12:00:00Z"}});
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rpc_test::outcome(set), "500 schedule storage failed");
  EXPECT_TRUE(logged.starts_with("[schedule] storage error: ")) << logged;
  EXPECT_FALSE(queue->try_pop().has_value());  // a failed call publishes nothing

  testing::internal::CaptureStderr();
  EXPECT_EQ(rpc_test::outcome(call("usr_m", "ses_m", "schedule.snapshot")), "500 schedule storage failed");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // Without the last seq nothing proves the member up to date.
  const auto history = call("usr_m", "ses_m", "schedule.history", {{"after", 0}});
  ASSERT_TRUE(history) << rpc_test::outcome(history);
  // The reply is a success with no events, so "exhausted" must be false: true would tell the
  // member that nothing is missing after seq 0, which the store could not confirm.
  EXPECT_EQ(*history, (json{{"events", json::array()}, {"exhausted", false}}));
}

}  // namespace schedule_rpc_test
