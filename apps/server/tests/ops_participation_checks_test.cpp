// "ops.participation.set" in process, over a real operations.db: which
// refusal answers when several apply, replays of a recorded press, and checks
// that see the writes sharing their batch.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "operations/store.hpp"
#include "quiet_ops.hpp"
#include "rpc_fixture.hpp"
#include "support/sqlite_probe.hpp"

namespace ops_participation_checks_test {

using nlohmann::json;
using rpc_test::outcome;

constexpr const char* kAt = "2026-03-01T08:00:00Z";
const std::string kStaffed = "403 assignments are managed by leadership once staging begins";
const std::string kAuthority = "403 operations authority required";

class ParticipationChecks : public rpc_test::RpcFixture {
 protected:
  void SetUp() override {
    RpcFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(open_store(state_.ops, "operations.db", rpc_test::quiet_ops()));
    add_account("usr_boss", "boss", {"role_owner"});
    for (const char* id : {"usr_p", "usr_q", "usr_r"}) add_account(id, id);
  }

  // An operation of the boss's, moved on through `statuses`.
  std::string operation(const std::string& name, std::vector<const char*> statuses = {}) {
    operations::OperationCreateParams p;
    p.name = name;
    p.commander_id = "usr_boss";
    auto made = state_.ops->create_operation(p, "usr_boss", kAt);
    EXPECT_TRUE(made) << made.error().text();
    if (!made) return "";
    for (const char* status : statuses) {
      auto moved = state_.ops->set_operation_status_manual(made->value.id, status, "usr_boss", kAt);
      EXPECT_TRUE(moved) << status << ": " << moved.error().text();
    }
    return made->value.id;
  }

  rpc::RpcResult press(const std::string& user, json params) {
    return call(user, "ses_" + user, "ops.participation.set", std::move(params));
  }

  static json params(const std::string& op, const std::string& key, json fields, std::uint64_t revision = 0) {
    fields["operationId"] = op;
    fields["idempotencyKey"] = key;
    fields["expectedRevision"] = revision;
    return fields;
  }

  std::optional<operations::Participation> participation(const std::string& op, const std::string& member) {
    auto read = state_.ops->get_participation(op, member);
    EXPECT_TRUE(read);
    return read ? *read : std::nullopt;
  }

  std::uint64_t head() { return state_.ops->journal_head().value_or(0); }
};

// Every case below meets two or more refusals; the answer is the one the
// checks reach first: the key's record, then the params, the operation, the
// caller's authority, the fields, and last the store's own rules.
TEST_F(ParticipationChecks, TheFirstRefusalInCheckOrderAnswers) {
  const std::string published = operation("Published", {"published"});
  const std::string staging = operation("Staging", {"published", "staging"});
  const std::string archived = operation("Archived");
  // usr_q takes part in each (revision 1).
  for (const std::string& op : {published, staging, archived})
    ASSERT_EQ(outcome(press("usr_q", params(op, "q-" + op, {{"rsvp", "yes"}}))), "ok");
  for (const char* status : {"published", "staging", "live", "completing", "completed", "archived"})
    ASSERT_TRUE(state_.ops->set_operation_status_manual(archived, status, "usr_boss", kAt)) << status;
  // A press of usr_p's recorded under "used".
  ASSERT_EQ(outcome(press("usr_p", params(published, "used", {{"rsvp", "maybe"}}))), "ok");
  const std::string reused = "400 idempotencyKey reused for a different request \xE2\x80\x94 mint a new key per press";
  const std::string long_role(121, 'r');

  struct Case {
    const char* what;
    const char* user;
    json params;
    std::string answer;
  };
  const Case cases[] = {
      {"recorded key, other params, unreadable params", "usr_p",
       params(published, "used", {{"fuelPct", "full"}}), reused},
      {"recorded key, other params, no such operation", "usr_p", params("op_nope", "used", {{"rsvp", "yes"}}),
       reused},
      {"recorded key, other params, refused assignment", "usr_p",
       params(staging, "used", {{"role", "pilot"}}), reused},
      {"unreadable params, no such operation", "usr_p", params("op_nope", "k1", {{"fuelPct", "full"}}),
       "400 invalid ops.participation.set params"},
      {"no such operation, field too long", "usr_p", params("op_nope", "k2", {{"role", long_role}}),
       "404 no such operation"},
      {"no such operation, another member's rsvp", "usr_p",
       params("op_nope", "k3", {{"accountId", "usr_q"}, {"rsvp", "no"}}), "404 no such operation"},
      {"own role once staging, bad rsvp", "usr_p", params(staging, "k4", {{"role", "pilot"}, {"rsvp", "soon"}}),
       kStaffed},
      {"own role once staging, stale revision", "usr_q", params(staging, "k5", {{"role", "pilot"}}, 7), kStaffed},
      {"another member's rsvp, stale revision", "usr_p",
       params(published, "k6", {{"accountId", "usr_q"}, {"rsvp", "no"}}, 7),
       "403 an RSVP is the member's own answer \xE2\x80\x94 set their unit or role instead"},
      {"another member's state without authority, bad state", "usr_p",
       params(published, "k7", {{"accountId", "usr_q"}, {"operationalState", "asleep"}}), kAuthority},
      {"bad state, stale revision", "usr_q", params(published, "k8", {{"operationalState", "asleep"}}, 7),
       "400 operationalState must be one of active|rtb|servicing|disabled|destroyed|offline"},
      {"archived, stale revision", "usr_q", params(archived, "k9", {{"rsvp", "no"}}, 7),
       "409 operation is archived"},
      {"stale revision", "usr_q", params(published, "k10", {{"rsvp", "no"}}, 7),
       "409 changed by someone else (revision 1, you have 7) \xE2\x80\x94 refresh and try again"},
  };
  const std::uint64_t before = head();
  for (const Case& c : cases) EXPECT_EQ(outcome(press(c.user, c.params)), c.answer) << c.what;
  EXPECT_EQ(head(), before) << "a refused press writes nothing";
  EXPECT_EQ(participation(published, "usr_q")->rsvp, "yes");
  EXPECT_FALSE(participation(staging, "usr_p"));
}

// A recorded press answers as it did the first time, whatever has happened
// to its operation since, and writes nothing more.
TEST_F(ParticipationChecks, ARecordedPressReplaysAfterItsOperationChanged) {
  const std::string kept = operation("Kept", {"published"});
  const std::string dropped = operation("Dropped");
  const json first_kept = *press("usr_p", params(kept, "again-1", {{"rsvp", "yes"}, {"role", "pilot"}}));
  const json first_dropped = *press("usr_p", params(dropped, "again-2", {{"rsvp", "yes"}}));
  // Staging closes the role to the member; the other operation is deleted.
  ASSERT_TRUE(state_.ops->set_operation_status_manual(kept, "staging", "usr_boss", kAt));
  ASSERT_TRUE(state_.ops->delete_operation(dropped, "usr_boss", kAt));
  const std::uint64_t before = head();

  auto replayed_kept = press("usr_p", params(kept, "again-1", {{"rsvp", "yes"}, {"role", "pilot"}}));
  ASSERT_TRUE(replayed_kept) << outcome(replayed_kept);
  EXPECT_EQ(*replayed_kept, first_kept);
  auto replayed_dropped = press("usr_p", params(dropped, "again-2", {{"rsvp", "yes"}}));
  ASSERT_TRUE(replayed_dropped) << outcome(replayed_dropped);
  EXPECT_EQ(*replayed_dropped, first_dropped);
  EXPECT_EQ(head(), before);
  // A new press on either is refused as anyone's would be.
  EXPECT_EQ(outcome(press("usr_p", params(kept, "again-3", {{"role", "gunner"}}, 1))), kStaffed);
  EXPECT_EQ(outcome(press("usr_p", params(dropped, "again-4", {{"rsvp", "no"}}, 1))), "404 no such operation");
}

// Presses that wait in one batch behind the operation's move to staging and
// another operation's deletion are checked against what those writes left:
// the member's own role is refused, an answer is still taken, a press on the
// deleted operation finds none, and a change of another member's state
// without authority is refused in the batch too. Each refusal takes back only
// itself.
TEST_F(ParticipationChecks, PressesSeeTheWritesBeforeThemInTheirBatch) {
  const std::string op = operation("Night", {"published"});
  const std::string gone = operation("Gone");
  ASSERT_EQ(outcome(press("usr_q", params(op, "q-1", {{"rsvp", "maybe"}}))), "ok");
  const std::uint64_t before = head();

  std::vector<std::string> answers(6);
  const bool queued = support::burst_in_one_batch(
      6,
      [&](const std::function<void()>& inside) {
        auto held = state_.ops->write("usr_boss", kAt, [&](common::sqlite::Connection&) {
          inside();
          return std::expected<std::vector<operations::OpsOp>, operations::OpsError>{};
        });
        EXPECT_TRUE(held) << held.error().text();
      },
      [&] { return state_.ops->writes_waiting(); },
      [&](int i) {
        auto& answer = answers[static_cast<std::size_t>(i)];
        switch (i) {
          case 0: {
            auto moved = state_.ops->set_operation_status_manual(op, "staging", "usr_boss", kAt);
            answer = moved ? "ok" : moved.error().text();
            break;
          }
          case 1: {
            auto deleted = state_.ops->delete_operation(gone, "usr_boss", kAt);
            answer = deleted ? "ok" : deleted.error().text();
            break;
          }
          case 2: answer = outcome(press("usr_p", params(op, "p-1", {{"role", "pilot"}}))); break;
          case 3: answer = outcome(press("usr_r", params(op, "r-1", {{"rsvp", "yes"}}))); break;
          case 4: answer = outcome(press("usr_p", params(gone, "p-2", {{"rsvp", "yes"}}))); break;
          case 5:
            answer = outcome(press("usr_p", params(op, "p-3", {{"accountId", "usr_q"}, {"operationalState", "rtb"}},
                                                   1)));
            break;
        }
      });
  EXPECT_TRUE(queued);
  EXPECT_EQ(answers, (std::vector<std::string>{"ok", "ok", kStaffed, "ok", "404 no such operation", kAuthority}));

  EXPECT_FALSE(participation(op, "usr_p"));
  EXPECT_EQ(participation(op, "usr_r")->rsvp, "yes");
  EXPECT_EQ(participation(op, "usr_q")->operational_state, "offline");
  EXPECT_EQ(state_.ops->get_operation(op).value()->status, "staging");
  // The status change, the deletion and usr_r's answer, numbered on from the head.
  auto page = state_.ops->events_since(before, 50);
  ASSERT_TRUE(page);
  ASSERT_FALSE(page->events.empty());
  for (std::size_t i = 0; i < page->events.size(); ++i) EXPECT_EQ(page->events[i].seq, before + 1 + i);
  EXPECT_EQ(head(), before + page->events.size());
}

}  // namespace ops_participation_checks_test
