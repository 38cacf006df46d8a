// Annotations over a real debrief.db: the checks in their order, what a
// create and an edit store, the rights to edit and remove, who sees what,
// the revisions, the time order, the open actions and unreadable rows.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.hpp"

namespace debrief_test {
namespace {

using operations::OpsError;

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

std::string outcome(const debrief::Result<DebriefAnnotation>& r) {
  if (r) return "ok";
  return r.error().text();
}

std::string outcome(const debrief::Result<void>& r) {
  if (r) return "ok";
  return r.error().text();
}

TEST_F(StoreFixture, ChecksRunInTheirOrderBeforeTheDatabaseIsOpened) {
  struct Row {
    const char* what;
    AnnotationInput in;
    std::string want;
  };
  const auto with = [](AnnotationInput in, auto change) {
    change(in);
    return in;
  };
  const AnnotationInput note = input("note", "Fuel ran low");
  const std::string kind_msg = "invalid: kind must be one of bookmark|note|lesson|action";
  const std::string vis_msg = "invalid: visibility must be one of org|leaders|private";
  const std::string link_msg =
      "invalid: linkKind must be one of |operation|knowledge|qualification|training|issue|media";
  const std::string status_msg = "invalid: status must be one of open|done|dropped";
  const std::string long_msg = "invalid: annotation too long";
  const std::string empty_msg = "invalid: a note needs a title or a body";
  const std::string media_msg = "invalid: mediaUrl must be an http(s) link";
  const std::vector<Row> rows = {
      // Every later field wrong as well: the first check speaks.
      {"no kind", with(note, [](auto& i) { i.kind = ""; i.visibility = "x"; i.link_kind = "x"; }), kind_msg},
      {"kind in capitals", with(note, [](auto& i) { i.kind = "Note"; }), kind_msg},
      {"empty visibility", with(note, [](auto& i) { i.visibility = ""; i.link_kind = "x"; }), vis_msg},
      {"visibility public", with(note, [](auto& i) { i.visibility = "public"; }), vis_msg},
      {"link kind in capitals",
       with(note, [](auto& i) { i.link_kind = "Training"; i.kind = "action"; i.status = "closed"; }), link_msg},
      {"action status closed",
       with(note, [](auto& i) { i.kind = "action"; i.status = "closed"; i.title = repeat("x", 201); }), status_msg},
      {"a note's status is not looked at", with(note, [](auto& i) { i.status = "closed"; }), "ok"},
      {"title of 200", with(note, [](auto& i) { i.title = repeat("x", 200); }), "ok"},
      {"title of 200 two-byte characters", with(note, [](auto& i) { i.title = repeat("\u00e9", 200); }), "ok"},
      {"title of 200 four-byte characters", with(note, [](auto& i) { i.title = repeat("\U0001F680", 200); }), "ok"},
      {"title of 201", with(note, [](auto& i) { i.title = repeat("x", 201); i.media_url = "ftp://x"; }), long_msg},
      {"title of 201 two-byte characters", with(note, [](auto& i) { i.title = repeat("\u00e9", 201); }), long_msg},
      {"title of 200 inside white space",
       with(note, [](auto& i) { i.title = " \u3000\t" + repeat("x", 200) + "\n\u00a0"; }), "ok"},
      {"body of 8000", with(note, [](auto& i) { i.body = repeat("\u00e9", 8000); }), "ok"},
      {"body of 8001", with(note, [](auto& i) { i.body = repeat("x", 8001); }), long_msg},
      {"blank note", with(note, [](auto& i) { i.title = " \u2003 "; i.body = "\n"; i.media_url = "ftp://"; }),
       empty_msg},
      {"blank lesson", with(note, [](auto& i) { i.kind = "lesson"; i.title = ""; }), empty_msg},
      {"blank action", with(note, [](auto& i) { i.kind = "action"; i.title = "\t"; }), empty_msg},
      {"blank bookmark", with(note, [](auto& i) { i.kind = "bookmark"; i.title = ""; }), "ok"},
      {"media in capitals", with(note, [](auto& i) { i.media_url = "HTTP://clips.example/1"; }), media_msg},
      {"media over ftp", with(note, [](auto& i) { i.media_url = "ftp://clips.example/1"; }), media_msg},
      {"bare http prefix", with(note, [](auto& i) { i.media_url = "http://"; }), "ok"},
      {"any https text", with(note, [](auto& i) { i.media_url = "https://"; }), "ok"},
  };
  // A store whose file cannot be opened: a refused input never gets that far.
  const debrief::DebriefStore unopenable(dir / "no-such-folder" / "debrief.db");
  for (const auto& row : rows) {
    const auto refused = debrief::upsert_annotation(unopenable, kOp, row.in, kP, kT1);
    if (row.want == "ok") {
      ASSERT_FALSE(refused) << row.what;
      EXPECT_EQ(refused.error().kind, OpsError::Kind::Storage) << row.what;
      EXPECT_EQ(outcome(debrief::upsert_annotation(*store, kOp, row.in, kP, kT1)), "ok") << row.what;
    } else {
      EXPECT_EQ(outcome(refused), row.want) << row.what;
    }
  }
  // Only the accepted rows were written.
  EXPECT_EQ(column(path, "SELECT COUNT(*) FROM dbf_annotations"), (std::vector<std::string>{"9"}));
}

TEST_F(StoreFixture, ACreateStoresItsDefaultsAndTrimmedText) {
  AnnotationInput action = input("action", "  Refuel the Hull-C  ", "leaders");
  action.body = "\u00a0before the next op\n";
  action.assignee_id = kA.account_id;
  action.due_at = "next week";
  action.link_kind = "training";
  action.link_id = "trk_1";
  action.at_seq = 42;
  const auto a = put(action, kP, kT2);
  EXPECT_TRUE(a.id.starts_with("dbfa_")) << a.id;
  EXPECT_EQ(a.operation_id, kOp);
  EXPECT_EQ(a.kind, "action");
  EXPECT_EQ(a.status, "open");  // none given
  EXPECT_EQ(a.at, kT2);         // none given: the creation time
  EXPECT_EQ(a.at_seq, 42u);
  EXPECT_EQ(a.title, "Refuel the Hull-C");
  EXPECT_EQ(a.body, "before the next op");
  EXPECT_EQ(a.author_id, kP.account_id);
  EXPECT_EQ(a.created_at, kT2);
  EXPECT_EQ(a.updated_at, kT2);
  EXPECT_EQ(a.revision, 1u);
  ASSERT_EQ(a.history.size(), 1u);
  EXPECT_EQ(a.history[0], (debrief::AnnotationRevision{1, kT2, kP.account_id, a.title, a.body, "open"}));
  // What the list reads back is what the write answered.
  EXPECT_EQ(list(kP), std::vector<DebriefAnnotation>{a});

  AnnotationInput note = input("note", "Comms dropped");
  note.status = "done";
  note.at = "2030-05-01T17:00:00Z";
  const auto n = put(note, kP);
  EXPECT_EQ(n.status, "");
  EXPECT_EQ(n.at, "2030-05-01T17:00:00Z");
  EXPECT_EQ(column(path, "SELECT status || '|' || deleted_at FROM dbf_annotations WHERE id = '" + n.id + "'"),
            (std::vector<std::string>{"|"}));
}

TEST_F(StoreFixture, EditAndRemoveRights) {
  struct Row {
    const char* what;
    const char* kind;
    AnnotationViewer viewer;
    const char* edit;
    const char* remove;
  };
  const std::string may_not_edit = "conflict: only the author, the assignee or a leader may edit this";
  const std::string may_not_remove = "conflict: only the author or a leader may remove this";
  const std::vector<Row> rows = {
      {"author of an action", "action", kP, "ok", "ok"},
      {"leader of an action", "action", kL, "ok", "ok"},
      {"assignee of an action", "action", kA, "ok", "remove"},
      {"anyone else, action", "action", kQ, "edit", "remove"},
      {"assignee of a note", "note", kA, "edit", "remove"},
      {"leader of a note", "note", kL, "ok", "ok"},
  };
  for (const auto& row : rows) {
    AnnotationInput in = input(row.kind, "Regroup at the gate");
    in.assignee_id = kA.account_id;
    const auto a = put(in, kP);
    in.id = a.id;
    in.title = "Regroup at the outpost";
    const auto edited = debrief::upsert_annotation(*store, kOp, in, row.viewer, kT2);
    EXPECT_EQ(outcome(edited), std::string(row.edit) == "ok" ? "ok" : may_not_edit) << row.what;
    const auto removed = debrief::remove_annotation(*store, kOp, a.id, row.viewer, kT3);
    EXPECT_EQ(outcome(removed), std::string(row.remove) == "ok" ? "ok" : may_not_remove) << row.what;
    // A refused edit wrote nothing; a refused removal left it listed.
    const auto listed = list(kP);
    const bool still_there = !listed.empty() && listed.back().id == a.id;
    EXPECT_EQ(still_there, std::string(row.remove) != "ok") << row.what;
    if (still_there) {
      EXPECT_EQ(listed.back().revision, std::string(row.edit) == "ok" ? 2u : 1u) << row.what;
    }
  }
  EXPECT_EQ(column(path, "SELECT COUNT(*) FROM dbf_annotation_history"), (std::vector<std::string>{"10"}));
}

TEST_F(StoreFixture, AnEditKeepsWhatIsFixedAndFollowsTheRequestOtherwise) {
  AnnotationInput in = input("action", "Check the beacons");
  in.at = "2030-05-01T17:30:00Z";
  in.assignee_id = kA.account_id;
  in.link_kind = "issue";
  in.link_id = "iss_7";
  in.media_url = "https://clips.example/7";
  const auto a = put(in, kP, kT1);

  // Another kind, no at, fields cleared: kind, author, creation and at stay;
  // the status follows the kind sent, so this action now has none.
  AnnotationInput edit = input("note", "Beacons checked", "private");
  edit.id = a.id;
  edit.status = "done";
  const auto e = put(edit, kL, kT2);
  EXPECT_EQ(e.id, a.id);
  EXPECT_EQ(e.kind, "action");
  EXPECT_EQ(e.status, "");
  EXPECT_EQ(e.author_id, kP.account_id);
  EXPECT_EQ(e.created_at, kT1);
  EXPECT_EQ(e.updated_at, kT2);
  EXPECT_EQ(e.at, "2030-05-01T17:30:00Z");
  EXPECT_EQ(e.visibility, "private");
  EXPECT_EQ(e.assignee_id, "");
  EXPECT_EQ(e.link_kind, "");
  EXPECT_EQ(e.link_id, "");
  EXPECT_EQ(e.media_url, "");
  EXPECT_EQ(e.revision, 2u);

  // The kind check runs before the stored annotation is read.
  AnnotationInput no_kind;
  no_kind.id = a.id;
  no_kind.visibility = "org";
  no_kind.title = "x";
  EXPECT_EQ(outcome(debrief::upsert_annotation(*store, kOp, no_kind, kP, kT3)),
            "invalid: kind must be one of bookmark|note|lesson|action");
}

TEST_F(StoreFixture, UnknownForeignAndRemovedAnnotationsAreNotFound) {
  const auto mine = put(input("note", "Ours"), kP);
  const auto theirs = put(input("note", "Theirs"), kP, kT1, "op_2");
  const auto gone = put(input("note", "Gone"), kP);
  ASSERT_TRUE(debrief::remove_annotation(*store, kOp, gone.id, kP, kT2));
  for (const std::string& id : {std::string("dbfa_missing"), theirs.id, gone.id}) {
    AnnotationInput edit = input("note", "Changed");
    edit.id = id;
    EXPECT_EQ(outcome(debrief::upsert_annotation(*store, kOp, edit, kL, kT3)), "not found") << id;
    EXPECT_EQ(outcome(debrief::remove_annotation(*store, kOp, id, kL, kT3)), "not found") << id;
  }
  // The removal stays in the file with its time; nothing else moved.
  EXPECT_EQ(column(path, "SELECT deleted_at FROM dbf_annotations WHERE id = '" + gone.id + "'"),
            (std::vector<std::string>{kT2}));
  EXPECT_EQ(ids_of(list(kL)), (std::vector<std::string>{mine.id}));
  EXPECT_EQ(ids_of(list(kL, "op_2")), (std::vector<std::string>{theirs.id}));
  EXPECT_EQ(list(kL, "op_unknown"), std::vector<DebriefAnnotation>{});
}

TEST_F(StoreFixture, TheHistoryKeepsEveryRevision) {
  AnnotationInput in = input("action", "Scout the route");
  in.assignee_id = kA.account_id;
  const auto a = put(in, kP, kT1);
  in.id = a.id;
  in.title = "Scout the northern route";
  in.status = "done";
  put(in, kA, kT2);
  in.title = "Scout both routes";
  in.status = "";
  const auto last = put(in, kL, kT3);

  const std::vector<debrief::AnnotationRevision> want = {
      {1, kT1, kP.account_id, "Scout the route", "", "open"},
      {2, kT2, kA.account_id, "Scout the northern route", "", "done"},
      {3, kT3, kL.account_id, "Scout both routes", "", "open"},
  };
  EXPECT_EQ(last.revision, 3u);
  EXPECT_EQ(last.history, want);
  const auto listed = list(kQ);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].history, want);
}

TEST_F(StoreFixture, EveryListedAnnotationGetsItsOwnHistory) {
  // Edits interleaved across annotations, a removed one and another
  // operation's: each listed annotation carries exactly its own revisions.
  AnnotationInput first = input("note", "First");
  AnnotationInput second = input("lesson", "Second");
  AnnotationInput gone = input("note", "Gone");
  first.id = put(first, kP, kT1).id;
  second.id = put(second, kP, kT2).id;
  gone.id = put(gone, kP, kT1).id;
  const auto elsewhere = put(input("note", "Elsewhere"), kP, kT1, "op_2");
  first.title = "First, edited";
  put(first, kL, kT3);
  second.title = "Second, edited";
  put(second, kP, kT3);
  gone.title = "Gone, edited";
  put(gone, kP, kT2);
  ASSERT_TRUE(debrief::remove_annotation(*store, kOp, gone.id, kP, kT3));
  first.title = "First, again";
  put(first, kP, kT3);

  const auto listed = list(kQ);
  ASSERT_EQ(ids_of(listed), (std::vector<std::string>{first.id, second.id}));
  const std::vector<debrief::AnnotationRevision> first_history = {{1, kT1, kP.account_id, "First", "", ""},
                                                                  {2, kT3, kL.account_id, "First, edited", "", ""},
                                                                  {3, kT3, kP.account_id, "First, again", "", ""}};
  const std::vector<debrief::AnnotationRevision> second_history = {{1, kT2, kP.account_id, "Second", "", ""},
                                                                   {2, kT3, kP.account_id, "Second, edited", "", ""}};
  EXPECT_EQ(listed[0].history, first_history);
  EXPECT_EQ(listed[1].history, second_history);
  EXPECT_EQ(list(kQ, "op_2")[0].history.size(), 1u);
  EXPECT_EQ(list(kQ, "op_2")[0].id, elsewhere.id);

  // Without histories: the same rows, in the same order, nothing else.
  auto bare = debrief::list_annotations(*store, kOp, kQ, debrief::Histories::without);
  ASSERT_TRUE(bare);
  auto want = listed;
  for (auto& a : want) a.history.clear();
  EXPECT_EQ(*bare, want);
}

TEST(VisibleAnnotations, WhoSeesWhat) {
  const auto made = [](const char* id, const char* visibility, const char* assignee) {
    DebriefAnnotation a;
    a.id = id;
    a.author_id = kP.account_id;
    a.visibility = visibility;
    a.assignee_id = assignee;
    return a;
  };
  const std::vector<DebriefAnnotation> all = {
      made("org", "org", ""),          made("leaders", "leaders", ""),      made("private", "private", ""),
      made("private-a", "private", "acc_a"), made("leaders-a", "leaders", "acc_a"), made("odd", "Org", ""),
  };
  struct Row {
    AnnotationViewer viewer;
    std::vector<std::string> want;
  };
  const std::vector<Row> rows = {
      {kP, {"org", "leaders", "private", "private-a", "leaders-a", "odd"}},
      {kA, {"org", "private-a", "leaders-a"}},
      {kL, {"org", "leaders", "leaders-a"}},
      {kQ, {"org"}},
      {AnnotationViewer{"", true}, {"org", "leaders", "leaders-a"}},
  };
  for (const auto& row : rows)
    EXPECT_EQ(ids_of(debrief::visible_annotations(all, row.viewer)), row.want) << row.viewer.account_id;
}

TEST_F(StoreFixture, PrivateAndLeadersAnnotationsInTheList) {
  AnnotationInput hidden = input("note", "Medic was late", "private");
  hidden.assignee_id = kA.account_id;
  const auto priv = put(hidden, kP);
  const auto lead = put(input("lesson", "Keep a reserve", "leaders"), kP, kT2);
  const auto open = put(input("bookmark", "", "org"), kP, kT3);
  EXPECT_EQ(ids_of(list(kP)), (std::vector<std::string>{priv.id, lead.id, open.id}));
  EXPECT_EQ(ids_of(list(kA)), (std::vector<std::string>{priv.id, open.id}));
  EXPECT_EQ(ids_of(list(kL)), (std::vector<std::string>{lead.id, open.id}));
  EXPECT_EQ(ids_of(list(kQ)), (std::vector<std::string>{open.id}));
}

TEST_F(StoreFixture, ListedInTheOrderOfTheirMoments) {
  // As text "…05.1Z" sorts before "…05Z"; texts that are no time come first.
  const std::vector<std::string> ats = {"2030-05-01T18:00:05.1Z", "2030-05-01T18:00:05Z", "during the retreat",
                                        "2030-05-01T19:00:05+02:00", "2030-05-01T18:00:05.12Z"};
  std::vector<std::string> ids;
  for (const auto& at : ats) {
    AnnotationInput in = input("note", at);
    in.at = at;
    ids.push_back(put(in, kP).id);
  }
  std::vector<std::string> titles;
  for (const auto& a : list(kP)) titles.push_back(a.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"during the retreat", "2030-05-01T19:00:05+02:00",
                                              "2030-05-01T18:00:05Z", "2030-05-01T18:00:05.1Z",
                                              "2030-05-01T18:00:05.12Z"}));
}

TEST_F(StoreFixture, OpenActionsOfOneLinkKindAcrossOperations) {
  const auto action = [&](const char* title, const char* at, const char* link, const char* visibility,
                          const char* op) {
    AnnotationInput in = input("action", title, visibility);
    in.at = at;
    in.link_kind = link;
    in.link_id = "trk_1";
    return put(in, kP, kT1, op);
  };
  const auto late = action("late", "2030-05-02T10:00:00Z", "training", "org", "op_1");
  const auto early = action("early", "2030-05-01T10:00:00.5Z", "training", "org", "op_2");
  const auto leaders = action("leaders", "2030-05-01T12:00:00Z", "training", "leaders", "op_2");
  action("other link", "2030-05-01T09:00:00Z", "issue", "org", "op_1");
  const auto done = action("done", "2030-05-01T09:00:00Z", "training", "org", "op_1");
  AnnotationInput finish = input("action", "done", "org");
  finish.id = done.id;
  finish.status = "done";
  finish.link_kind = "training";
  put(finish, kP, kT2, "op_1");
  const auto removed = action("removed", "2030-05-01T09:00:00Z", "training", "org", "op_1");
  ASSERT_TRUE(debrief::remove_annotation(*store, "op_1", removed.id, kP, kT2));
  AnnotationInput note = input("note", "a note", "org");
  note.link_kind = "training";
  put(note, kP);

  auto for_q = debrief::open_actions_for_link(*store, "training", kQ);
  ASSERT_TRUE(for_q) << for_q.error().text();
  EXPECT_EQ(ids_of(*for_q), (std::vector<std::string>{early.id, late.id}));
  for (const auto& a : *for_q) EXPECT_TRUE(a.history.empty());
  auto for_l = debrief::open_actions_for_link(*store, "training", kL);
  ASSERT_TRUE(for_l) << for_l.error().text();
  EXPECT_EQ(ids_of(*for_l), (std::vector<std::string>{early.id, leaders.id, late.id}));
}

TEST_F(StoreFixture, StoredNumbersBelowZeroReadAsZero) {
  const auto a = put(input("note", "x"), kP);
  exec(path, "UPDATE dbf_annotations SET at_seq = -3, revision = -1 WHERE id = '" + a.id + "';"
             "UPDATE dbf_annotation_history SET revision = -3 WHERE annotation_id = '" + a.id + "'");
  const auto listed = list(kP);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].at_seq, 0u);
  EXPECT_EQ(listed[0].revision, 0u);
  ASSERT_EQ(listed[0].history.size(), 1u);
  EXPECT_EQ(listed[0].history[0].revision, 0u);
}

TEST_F(StoreFixture, AValueOfTheWrongTypeFailsTheRead) {
  struct Row {
    const char* what;
    const char* damage;  // SQL with %ID% for the annotation's id
  };
  const std::vector<Row> rows = {
      {"a blob title", "UPDATE dbf_annotations SET title = X'00' WHERE id = '%ID%'"},
      {"a title that is no UTF-8", "UPDATE dbf_annotations SET title = CAST(X'FF' AS TEXT) WHERE id = '%ID%'"},
      {"text where a number belongs", "UPDATE dbf_annotations SET at_seq = 'seven' WHERE id = '%ID%'"},
      {"a history row with a blob", "INSERT INTO dbf_annotation_history VALUES ('%ID%', 9, 'x', 'y', X'00', '', '')"},
  };
  for (const auto& row : rows) {
    support::TempDir own{"qv-debrief-bad"};
    auto opened = debrief::DebriefStore::open(own / "debrief.db");
    ASSERT_TRUE(opened);
    auto written = debrief::upsert_annotation(**opened, kOp, input("note", "x"), kP, kT1);
    ASSERT_TRUE(written);
    std::string damage = row.damage;
    damage.replace(damage.find("%ID%"), 4, written->id);
    exec(own / "debrief.db", damage);
    const auto listed = debrief::list_annotations(**opened, kOp, kP);
    ASSERT_FALSE(listed) << row.what;
    EXPECT_EQ(listed.error().kind, OpsError::Kind::Storage) << row.what;
  }
}

TEST_F(StoreFixture, AnEditWhoseHistoryCannotBeReadChangesNothing) {
  AnnotationInput in = input("note", "Before");
  const auto a = put(in, kP);
  // A revision row the history read cannot take: it fails after both writes.
  exec(path, "INSERT INTO dbf_annotation_history VALUES ('" + a.id + "', 9, 'x', 'y', X'00', '', '')");
  in.id = a.id;
  in.title = "After";
  const auto failed = debrief::upsert_annotation(*store, kOp, in, kP, kT2);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, OpsError::Kind::Storage);
  // Answered as failed, so nothing of it may have been committed.
  EXPECT_EQ(column(path, "SELECT title || '|' || revision FROM dbf_annotations"),
            (std::vector<std::string>{"Before|1"}));
  EXPECT_EQ(column(path, "SELECT revision FROM dbf_annotation_history ORDER BY revision"),
            (std::vector<std::string>{"1", "9"}));
}

TEST_F(StoreFixture, TheAutomationsInputWritesALeadersAnnotation) {
  struct Row {
    const char* detail;
    const char* kind;
  };
  for (const auto& row : std::vector<Row>{
           {"lesson", "lesson"}, {"Lesson", "note"}, {"action", "action"}, {"bookmark", "bookmark"}, {"", "note"}}) {
    const auto in = debrief::automation_annotation_input(row.detail, "Ready check failed", "rule_9");
    const auto a = put(in, AnnotationViewer{"acc_owner", true});
    EXPECT_EQ(a.kind, row.kind) << row.detail;
    EXPECT_EQ(a.title, "Ready check failed");
    EXPECT_EQ(a.body, "automation \u00b7 rule_9");
    EXPECT_EQ(a.visibility, "leaders");
    EXPECT_EQ(a.at_seq, 0u);
    EXPECT_EQ(a.assignee_id + a.due_at + a.link_kind + a.link_id + a.media_url, "");
  }
  EXPECT_EQ(list(kL).size(), 5u);
  EXPECT_EQ(list(kQ).size(), 0u);
}

// Notes added by many members at once share one commit. One member's note
// breaks a constraint on its revision row (a trigger refuses it) after its
// annotation row was written: it answers its own error and leaves neither
// row; every other note is kept with its revision.
TEST_F(StoreFixture, NotesThatMeetAFailingNoteAreAllKeptAndItLeavesNothing) {
  exec(path,
       "CREATE TRIGGER refuse_bad BEFORE INSERT ON dbf_annotation_history WHEN NEW.by = 'acc_bad' "
       "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  constexpr int kMembers = 8;
  const auto member = [](int i) { return i == 5 ? std::string("acc_bad") : "acc_" + std::to_string(i); };
  std::vector<std::string> answers(kMembers);
  const bool queued = support::burst_in_one_batch(store->path(), kMembers, [&](int i) {
    answers[static_cast<std::size_t>(i)] = outcome(debrief::upsert_annotation(
        *store, kOp, input("note", "seen " + std::to_string(i)), AnnotationViewer{member(i), false}, kT1));
  });
  EXPECT_TRUE(queued);
  std::vector<std::string> kept;
  for (int i = 0; i < kMembers; ++i) {
    EXPECT_EQ(answers[static_cast<std::size_t>(i)], i == 5 ? "storage: refused by the test" : "ok") << i;
    if (i != 5) kept.push_back(member(i) + " 1");
  }
  EXPECT_EQ(column(path, "SELECT author_id || ' ' || revision FROM dbf_annotations ORDER BY author_id"), kept);
  EXPECT_EQ(column(path, "SELECT by || ' ' || revision FROM dbf_annotation_history ORDER BY by"), kept);
}

}  // namespace
}  // namespace debrief_test
