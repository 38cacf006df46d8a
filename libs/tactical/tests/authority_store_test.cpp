// The stored side of board authority on a real tactical.db: roles, grants,
// the stage with its override, denials, the audit page, assignments, the
// evaluation's object wing and a member's own view.

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/temp_dir.hpp"
#include "tactical/authority_ops.hpp"
#include "tactical/operations.hpp"

namespace {

using namespace tactical;

// Times are handed to each call instead of read from a clock. The two stamps differ by one second,
// so a test can tell a kept creation time from a moved update time.
constexpr std::string_view kNow = "2026-03-04T05:06:07Z";
constexpr std::string_view kLater = "2026-03-04T05:06:08Z";

// Members initialise in declaration order, and the order matters: the directory must exist before
// the store opens its file, and the board needs the store. Destruction runs in reverse, so both
// database handles go before the directory.
struct Authority : ::testing::Test {
  support::TempDir dir;
  std::shared_ptr<TacticalStore> store = TacticalStore::open(dir / "tactical.db").value();
  // Creating the board makes alice its owner, which the first test relies on without inserting a
  // role row for her.
  std::string board = create_board(*store, "B", "alice", kNow).value().id;
  // A second connection to the same file. It lets tests read what the store really wrote and plant
  // rows that the checked setters would refuse.
  sql::Connection db = sql::Connection::open(dir / "tactical.db").value();

  // ASSERT_TRUE returns only from this helper, so a failed statement marks the test as failed but
  // the calling test body carries on.
  void exec(const std::string& text) { ASSERT_TRUE(db.exec(text).has_value()) << text; }
  // Only the first column of each row is collected. A failed prepare or step ends the loop
  // quietly, so a broken query shows up as a short or empty list in the caller's comparison.
  std::vector<std::string> texts(const std::string& text) {
    std::vector<std::string> out;
    auto st = db.prepare(text);
    while (st && st->step().value_or(sql::Step::done) == sql::Step::row) out.push_back(st->column_text(0));
    return out;
  }
  // Ordered by id, oldest first, so comparing the whole list checks the order of the writes and
  // also that refused calls added nothing.
  std::vector<std::string> details() {
    return texts("SELECT detail FROM tactical_admin_audit WHERE board_id = '" + board + "' ORDER BY id");
  }
};

TEST_F(Authority, RolesReadTheRowThenTheDefaultAndFailSecure) {
  exec("INSERT INTO tactical_boards (id, name, created_at, updated_at, revision, default_role) "
       "VALUES ('old', 'o', 't', 't', 1, 'commander')");
  // Written with raw SQL because set_board_role turns down names it does not know; this is how a
  // stored but unknown role can be tested.
  exec("INSERT INTO tactical_board_roles VALUES ('" + board + "', 'mallory', 'Boss', 't')");
  ::testing::internal::CaptureStderr();
  // The cases in turn: a role row of one's own, no row on a board with the observer default, no
  // row on a board whose default is commander, no board at all, and an unknown stored role.
  const struct {
    std::string board, account, role;
  } cases[] = {
      {board, "alice", "owner"}, {board, "bob", "observer"},      {"old", "bob", "commander"},
      {"none", "bob", "observer"}, {board, "mallory", "observer"},
  };
  for (const auto& c : cases) EXPECT_EQ(TacticalStore::board_role(db, c.board, c.account).value(), c.role);
  // The capture spans the whole loop, so equality proves that only mallory's lookup warns. A
  // missing row or a missing board falls back silently.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[tactical-authority] WARNING: unknown role 'Boss' for account=mallory board=" + board +
                " \xE2\x80\x94 failing secure to observer\n");
}

TEST_F(Authority, RoleGrantAndStageWritesApplyWithTheirAuditRowsOrNotAtAll) {
  // Role names are case-sensitive. A refused name comes back as a successful result holding false,
  // not as an error.
  EXPECT_FALSE(set_board_role(*store, board, "bob", "Owner", "alice", kNow).value());
  EXPECT_TRUE(set_board_role(*store, board, "bob", "xo", "alice", kNow).value());
  EXPECT_TRUE(set_board_role(*store, board, "bob", "operator", "alice", kLater).value());
  // The second set changed the role in place: there is one row, and its created_at is still kNow
  // although the call passed kLater.
  EXPECT_EQ(texts("SELECT role || '@' || created_at FROM tactical_board_roles WHERE account_id = 'bob'"),
            std::vector<std::string>{"operator@" + std::string(kNow)});

  const AccountGrant g{"tactical.unit.create", "unit", "unit-1", "grant"};
  EXPECT_TRUE(set_capability_grant(*store, board, "bob", g, "alice", kNow).value());
  // Same account, capability, scope kind and scope ref as the grant before it, so it replaces that
  // row's effect. The list below therefore holds one entry, a revoke, not two.
  EXPECT_TRUE(set_capability_grant(*store, board, "bob", {g.capability, g.scopeKind, g.scopeRef, "revoke"}, "alice",
                                   kLater)
                  .value());
  // Each entry breaks one field: a capital letter in the capability, an unknown scope kind, an
  // unknown effect.
  for (const AccountGrant& bad : {AccountGrant{"tactical.unit.Create", "unit", "", "grant"},
                                  AccountGrant{g.capability, "team", "", "grant"},
                                  AccountGrant{g.capability, "unit", "", "allow"}})
    EXPECT_FALSE(set_capability_grant(*store, board, "bob", bad, "alice", kNow).value()) << bad.scopeKind;
  EXPECT_EQ(store->list_board_grants(board).value(),
            (std::vector<TacticalGrant>{{"bob", g.capability, "unit", "unit-1", "revoke"}}));
  // Removal matches on the scope ref, so "other" finds nothing and gives false. The effect plays
  // no part: the next call leaves it empty and still removes the stored revoke.
  EXPECT_FALSE(remove_capability_grant(*store, board, "bob", {g.capability, "unit", "other", ""}, "alice", kNow).value());
  EXPECT_TRUE(remove_capability_grant(*store, board, "bob", {g.capability, "unit", "unit-1", ""}, "alice", kNow).value());

  EXPECT_FALSE(set_enforcement_stage(*store, board, "Enforce", "alice", kNow).value());
  EXPECT_FALSE(set_enforcement_stage(*store, "board-none", "enforce", "alice", kNow).value());
  EXPECT_TRUE(set_enforcement_stage(*store, board, "enforce", "alice", kNow).value());
  EXPECT_EQ(TacticalStore::enforcement_stage(db, board).value(), "enforce");
  // Six accepted changes on this board give six rows. The six refused calls on it left none.
  EXPECT_EQ(details(), (std::vector<std::string>{
                           "role \xE2\x86\x92 xo", "role \xE2\x86\x92 operator",
                           "grant tactical.unit.create @ unit:unit-1", "revoke tactical.unit.create @ unit:unit-1",
                           "remove tactical.unit.create @ unit:unit-1", "stage \xE2\x86\x92 enforce"}));
  EXPECT_EQ(texts("SELECT DISTINCT kind || '/' || actor_id FROM tactical_admin_audit"),
            std::vector<std::string>{"authority/alice"});
}

TEST_F(Authority, TheStageFallsBackToObserveAndTheOverrideOnlySoftensEnforce) {
  // Plants a stage that set_enforcement_stage would refuse. No WHERE is needed, as the fixture's
  // board is the only one here.
  exec("UPDATE tactical_boards SET enforcement = 'strict'");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(TacticalStore::enforcement_stage(db, board).value(), "observe");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[tactical-authority] WARNING: unknown enforcement stage 'strict' "
                                                      "for board=" + board + " \xE2\x80\x94 treating as observe\n");
  EXPECT_EQ(TacticalStore::enforcement_stage(db, "board-none").value(), "observe");

  const char* var = "QUORVANE_TACTICAL_ENFORCEMENT_OVERRIDE";
  // The override must be exactly "observe": another case or a leading space leaves enforce
  // standing. A stored "off" stays "off", since the override would make it stricter, not softer.
  const struct {
    std::string stored;
    std::optional<std::string> override_value;
    std::string effective;
    bool line;
  } cases[] = {
      {"enforce", "observe", "observe", true}, {"enforce", "Observe", "enforce", false},
      {"enforce", " observe", "enforce", false}, {"enforce", std::nullopt, "enforce", false},
      {"off", "observe", "off", false},
  };
  for (const auto& c : cases) {
    exec("UPDATE tactical_boards SET enforcement = '" + c.stored + "'");
    // The variable belongs to the whole process, so a case without an override must clear what the
    // previous one set, and the test clears it again at the end.
    if (c.override_value)
      ::setenv(var, c.override_value->c_str(), 1);
    else
      ::unsetenv(var);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(effective_enforcement_stage(db, board).value(), c.effective);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The emergency line is expected only when the override really changes the stage; otherwise
    // stderr must stay empty.
    EXPECT_EQ(err, c.line ? "[tactical-authority] EMERGENCY-OVERRIDE board=" + board +
                                " stored=enforce effective=observe (QUORVANE_TACTICAL_ENFORCEMENT_OVERRIDE)\n"
                          : "");
  }
  ::unsetenv(var);
}

TEST_F(Authority, DenialsKeepTheNewest200AndTheAuditPagesBackwards) {
  ASSERT_TRUE(set_enforcement_stage(*store, board, "enforce", "alice", kNow).value());
  // One denial more than the limit, all with the same timestamp, so time alone cannot tell which
  // is oldest.
  for (int i = 1; i <= 201; ++i)
    ASSERT_TRUE(store->record_denial(board, "castrel.tactical.createUnit", "bob", "", "d" + std::to_string(i), kNow));
  // MIN compares text. With d1 present it would be the minimum; once d1 is dropped, d10 sorts
  // before d100 and d2, so "200 d10" shows that exactly the oldest went.
  EXPECT_EQ(texts("SELECT COUNT(*) || ' ' || MIN(detail) FROM tactical_admin_audit WHERE kind = 'denial'"),
            std::vector<std::string>{"200 d10"});
  auto all = list_admin_audit(*store, board, std::nullopt, 1000).value();
  // 200 denials plus the stage row. That row is older than every denial yet survives, so the limit
  // counts denials only.
  ASSERT_EQ(all.size(), 201u);
  EXPECT_EQ(all.front().detail, "d201");
  EXPECT_EQ(all.back().detail, "stage \xE2\x86\x92 enforce");
  // This cursor is larger than any id SQLite can store in its signed 64-bit integers, and must
  // still act as a start from the newest row.
  auto huge = list_admin_audit(*store, board, UINT64_MAX, 2).value();
  ASSERT_EQ(huge.size(), 2u);
  EXPECT_EQ(huge[0].detail, "d201");
  // The cursor is exclusive: huge[1] is d200, so the next page begins at d199 with no repeat.
  auto older = list_admin_audit(*store, board, huge[1].id, 1).value();
  ASSERT_EQ(older.size(), 1u);
  EXPECT_EQ(older[0].detail, "d199");
  EXPECT_TRUE(list_admin_audit(*store, board, std::nullopt, 0).value().empty());
}

TEST_F(Authority, TheObjectsWingComesFromTheFirstWingOrTheRoute) {
  // Both wings list unit-a. w0 is inserted second but has the earlier creation time, so insertion
  // order must not decide and unit-a resolves to w0.
  exec("INSERT INTO tactical_wings VALUES ('w1', '" + board +
       "', 'a', '', '[\"unit-a\"]', '2026-01-01T00:00:05Z', 't', 1),"
       "('w0', '" + board + "', 'b', '', '[\"unit-a\",\"unit-b\"]', '2026-01-01T00:00:04.5Z', 't', 1)");
  // route-w carries its own wing, which wins over the wing of its unit-a. route-u has none and
  // goes through unit-b to w0. route-x has neither a wing nor a unit and ends without one.
  exec("INSERT INTO tactical_routes (id, board_id, unit_id, kind, status, waypoints, priority, color, style, "
       "visibility, created_by, created_at, updated_at, revision, wing_id) VALUES "
       "('route-w', '" + board + "', 'unit-a', 'k', 's', '[]', 3, '', '', 'all', '', 't', 't', 1, 'w9'),"
       "('route-u', '" + board + "', 'unit-b', 'k', 's', '[]', 3, '', '', 'all', '', 't', 't', 1, NULL),"
       "('route-x', '" + board + "', '', 'k', 's', '[]', 3, '', '', 'all', '', 't', 't', 1, NULL)");
  const struct {
    std::string object;
    std::optional<std::string> wing;
  } cases[] = {
      {"unit-a", "w0"},    {"unit-b", "w0"},       {"unit-c", std::nullopt}, {"route-w", "w9"},
      {"route-u", "w0"},   {"route-x", std::nullopt}, {"route-none", std::nullopt}, {"unita", std::nullopt},
  };
  for (const auto& c : cases) {
    // A wing grant names the wing the evaluation found.
    exec("DELETE FROM tactical_capability_grants");
    if (c.wing) {
      // bob is a plain observer, so he is allowed only if the evaluation reaches the same wing as
      // this grant. A case without a wing gets no grant and must come out as not allowed.
      ASSERT_TRUE(set_capability_grant(*store, board, "bob", {"tactical.unit.edit", "wing", *c.wing, "grant"}, "a",
                                       kNow)
                      .value());
    }
    auto d = evaluate_authority(db, board, "bob", "tactical.unit.edit", c.object);
    ASSERT_TRUE(d.has_value()) << c.object;
    EXPECT_EQ(d->allowed, c.wing.has_value()) << c.object << " " << d->reason;
  }
  // The last case above left the grant table empty, so this shows the result when neither role nor
  // grant gives the capability.
  auto none = evaluate_authority(db, board, "bob", "tactical.unit.edit", std::nullopt);
  EXPECT_EQ(none->via, "none");
  EXPECT_EQ(none->role, "observer");
}

TEST_F(Authority, AssignmentsKeepTheirIdAcrossSetsAndUndoStepsPutThemBack) {
  // Unlike the stage setter, which gives false for an unknown board, this one returns a not_found
  // error.
  EXPECT_EQ(set_assignment(*store, "board-none", "bob", "Lead", "w1", std::nullopt, "alice", kNow).error().kind,
            TacticalError::Kind::not_found);
  auto first = set_assignment(*store, board, "bob", "Lead", "w1", std::nullopt, "alice", kNow);
  ASSERT_TRUE(first.has_value());
  const TacticalAssignment a1 = std::get<op::UpsertAssignment>((*first)->op).assignment;
  EXPECT_EQ(a1.id.size(), 40u);
  auto second = set_assignment(*store, board, "bob", "Wing", "", std::nullopt, "alice", kLater);
  ASSERT_TRUE(second.has_value());
  const TacticalAssignment a2 = std::get<op::UpsertAssignment>((*second)->op).assignment;
  // The second set keeps the id and creation time, moves the update time and raises the revision
  // to 2. An empty wing is kept as an empty string, distinct from no wing, which is stored as
  // NULL.
  EXPECT_EQ(std::tuple(a2.id, a2.createdAt, a2.updatedAt, a2.revision, a2.wingId),
            std::tuple(a1.id, std::string(kNow), std::string(kLater), std::uint64_t{2}, std::optional<std::string>("")));
  EXPECT_EQ(texts("SELECT wing_id IS NULL FROM tactical_assignments"), std::vector<std::string>{"0"});
  auto third = set_assignment(*store, board, "bob", "Solo", std::nullopt, "t1", "alice", kLater);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(texts("SELECT wing_id IS NULL FROM tactical_assignments"), std::vector<std::string>{"1"});

  auto cleared = clear_assignment(*store, board, "bob", "alice", kLater);
  ASSERT_TRUE(cleared.has_value());
  EXPECT_EQ((*cleared)->op, TacticalOp(op::RemoveEntity{a1.id, std::nullopt}));
  EXPECT_EQ(clear_assignment(*store, board, "bob", "alice", kLater).error().kind, TacticalError::Kind::not_found);
  // The wing part appears even when the wing is empty and is left out only when there is none. The
  // failed second clear adds no row.
  EXPECT_EQ(details(), (std::vector<std::string>{"assignment \xE2\x86\x92 Lead (wing w1)",
                                                 "assignment \xE2\x86\x92 Wing (wing )",
                                                 "assignment \xE2\x86\x92 Solo", "assignment cleared"}));

  // The steps: remove the first, put back each earlier state.
  const auto steps = store->undo_steps(board);
  // One step for each of the three sets and the clear, oldest first. Each holds the inverse of its
  // change, so the last one carries the "Solo" state that the clear removed.
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[0], (UndoStep{op::RemoveEntity{a1.id, std::nullopt}}));
  EXPECT_EQ(steps[1], (UndoStep{op::UpsertAssignment{a1}}));
  const TacticalAssignment last = std::get<op::UpsertAssignment>(steps[3][0]).assignment;
  EXPECT_EQ(last.assignment, "Solo");
  auto restored = TacticalStore::restore_assignment(db, last, "2026-03-04T05:06:09Z");
  ASSERT_TRUE(restored.has_value());
  // The second set stood at revision 2; after the third set and this restore it is 4. Putting a
  // state back moves the counter on and does not rewind it.
  EXPECT_EQ(restored->revision, 4u);
  EXPECT_EQ(TacticalStore::load_assignment(db, board, "bob").value(), std::optional(*restored));
}

TEST_F(Authority, AMembersOwnViewHoldsWhatItMayDoWithoutAnObject) {
  exec("INSERT INTO tactical_board_roles VALUES ('" + board + "', 'wl', 'wing_leader', 't')");
  ASSERT_TRUE(set_assignment(*store, board, "wl", "Lead", "w1", std::nullopt, "alice", kNow).has_value());
  ASSERT_TRUE(
      set_capability_grant(*store, board, "wl", {"tactical.board.lock", "board", "", "grant"}, "alice", kNow).value());
  ASSERT_TRUE(
      set_capability_grant(*store, board, "wl", {"tactical.unit.edit", "unit", "unit-1", "grant"}, "alice", kNow)
          .value());
  auto view = my_authority(*store, board, "wl").value();
  EXPECT_EQ(view.role, "wing_leader");
  // The board-wide lock grant is listed among the role's own capabilities. tactical.unit.edit is
  // not, because its grant holds for unit-1 only and this view names no object; it still shows up
  // in grants.
  EXPECT_EQ(view.capabilities, (std::vector<std::string>{"tactical.board.view", "tactical.board.lock",
                                                         "tactical.callout.send", "tactical.ping.send"}));
  ASSERT_EQ(view.grants.size(), 2u);
  EXPECT_EQ(view.grants[0].accountId, "wl");
  EXPECT_EQ(view.grants[1].scopeKind, "unit");
  ASSERT_TRUE(view.assignment.has_value());
  EXPECT_EQ(view.enforcement, "observe");

  // An unknown board yields the observer view with no grants or assignment, not an error.
  auto stranger = my_authority(*store, "board-none", "wl").value();
  EXPECT_EQ(stranger.role, "observer");
  EXPECT_EQ(stranger.capabilities, std::vector<std::string>{"tactical.board.view"});
  EXPECT_FALSE(stranger.assignment.has_value());
  EXPECT_TRUE(stranger.grants.empty());
  EXPECT_EQ(store->account_board_role(board, "alice").value(), "owner");
}

}  // namespace
