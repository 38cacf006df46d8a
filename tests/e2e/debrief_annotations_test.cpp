// The debrief annotation methods through the running server: the operation
// looked up before a set, debriefChanged to every connection after each
// change and after no failure, the rights of author, assignee, leader and
// anyone else, who sees private and leaders annotations, and params in
// either form.

#include <memory>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "ops_fixture.hpp"
#include "sqlite_rows.hpp"

namespace debrief_annotations_e2e {

using namespace ops_e2e;

// Keeps the listing's order, so comparing with a literal list checks who sees what and in which
// order. An entry without a title yields an empty string instead of being skipped, so the number
// of titles still equals the number of annotations.
std::vector<std::string> titles_of(const json& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.value("title", ""));
  return out;
}

// Four members, each with a connection of its own, share one running server. Frames collect per
// connection until a case reads them, so a case drains the frames it has caused before it checks
// that a later step sends none.
class DebriefAnnotations : public OpsServer {
 protected:
  // M holds manageOperations; L commands `led_`; P and Q hold nothing.
  // `other_` is M's own operation, which L does not lead.
  void SetUp() override {
    server_.register_member("owner");
    const auto m = manager("mara");
    const auto l = server_.register_member("lena");
    const auto p = server_.register_member("pia");
    const auto q = server_.register_member("quinn");
    m_ = std::make_unique<Member>(server_, m);
    l_ = std::make_unique<Member>(server_, l);
    p_ = std::make_unique<Member>(server_, p);
    q_ = std::make_unique<Member>(server_, q);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the cases can rely on four
    // welcomed connections and two operation ids.
    ASSERT_TRUE(m_->welcomed && l_->welcomed && p_->welcomed && q_->welcomed);
    // A reply without an id becomes an empty string, which the assertion after both creations
    // catches.
    led_ = m_->ok("ops.operation.create", {{"name", "Led by Lena"}, {"commanderId", l.user_id}}).value("id", "");
    other_ = m_->ok("ops.operation.create", {{"name", "Mara's own"}}).value("id", "");
    ASSERT_FALSE(led_.empty() || other_.empty());
  }

  // The pointers do not own the members; they are valid as long as the fixture is.
  std::vector<Member*> everyone() { return {m_.get(), l_.get(), p_.get(), q_.get()}; }

  // Declared in the derived class, so they are destroyed before the inherited server_ they were
  // built on.
  std::unique_ptr<Member> m_, l_, p_, q_;
  std::string led_, other_;
};

TEST_F(DebriefAnnotations, ChangesAreAnnouncedAndRightsHold) {
  Member& l = *l_;
  Member& p = *p_;
  Member& q = *q_;

  // The other params would be accepted for an existing operation, so the 404 can only come from
  // the lookup.
  EXPECT_EQ(p.fail("debrief.annotation.set", {{"operationId", "op_missing"}, {"kind", "note"}, {"title", "x"}}),
            "404 not found");
  EXPECT_EQ(p.fail("debrief.nope", json::object()), "400 unsupported method: debrief.nope");
  // Null is not read as an empty object, and the surplus second element in the next call is
  // refused rather than ignored.
  EXPECT_EQ(p.fail("debrief.annotations", nullptr), "400 invalid debrief.annotations params");
  EXPECT_EQ(p.fail("debrief.annotations", json::array({other_, "x"})), "400 invalid debrief.annotations params");
  // Kind and title are missing here too, yet the reply is the general params text: the shape is
  // judged before single fields are named.
  EXPECT_EQ(p.fail("debrief.annotation.set", {{"operationId", other_}, {"atSeq", -1}}),
            "400 invalid debrief.annotation.set params");
  // The comparison is case-sensitive: "Training" fails although "training" is listed. The list
  // starts with a bar, so its first choice is the empty text.
  EXPECT_EQ(p.fail("debrief.annotation.set", {{"operationId", other_}, {"kind", "note"}, {"linkKind", "Training"}}),
            "400 linkKind must be one of |operation|knowledge|qualification|training|issue|media");

  // P's action for L, with no visibility given.
  const json action = p.ok("debrief.annotation.set", {{"operationId", other_},
                                                      {"kind", "action"},
                                                      {"title", "Refit the escorts"},
                                                      {"assigneeId", l.user_id}});
  // Visibility and status were not sent, so these are the defaults; the author comes from the
  // calling connection. Creation counts as revision 1 and has its own history entry.
  EXPECT_EQ(action["visibility"], "org");
  EXPECT_EQ(action["status"], "open");
  EXPECT_EQ(action["authorId"], p.user_id);
  EXPECT_EQ(action["operationId"], other_);
  EXPECT_EQ(action["revision"], 1);
  EXPECT_EQ(action["history"].size(), 1u);
  const std::string id = action["id"];
  // The id is the operation's, not the annotation's, which is why one constant fits the creation,
  // the edit and the removal.
  const json changed = {{"id", other_}, {"type", "debriefChanged"}};
  for (Member* member : everyone()) EXPECT_EQ(member->frame("debriefChanged")["payload"], changed);

  // Q may not edit; L, the assignee, may, but may not remove it.
  const json refused = q.call("debrief.annotation.set",
                              {{"operationId", other_}, {"id", id}, {"kind", "action"}, {"title", "Mine now"}});
  // The whole reply is kept with call because the error kind is checked as well as the text.
  EXPECT_EQ(support::outcome(refused), "409 only the author, the assignee or a leader may edit this");
  EXPECT_EQ(at(refused, "/error/kind"), "conflict");
  const json edited = l.ok("debrief.annotation.set", {{"operationId", other_},
                                                      {"id", id},
                                                      {"kind", "action"},
                                                      {"title", "Escorts refitted"},
                                                      {"status", "done"},
                                                      {"assigneeId", l.user_id}});
  // The edit adds to the history: entry 0 is P's creation and entry 1 names L, while authorship
  // stays with P.
  EXPECT_EQ(edited["revision"], 2);
  EXPECT_EQ(edited["status"], "done");
  EXPECT_EQ(edited["authorId"], p.user_id);
  EXPECT_EQ(at(edited, "/history/1/by"), l.user_id);
  EXPECT_EQ(l.fail("debrief.annotation.remove", {{"operationId", other_}, {"id", id}}),
            "409 only the author or a leader may remove this");
  EXPECT_EQ(q.fail("debrief.annotation.remove", {{"operationId", other_}, {"id", id}}),
            "409 only the author or a leader may remove this");
  // One frame for the edit, none for the refusals.
  for (Member* member : everyone()) EXPECT_EQ(member->settle("debriefChanged"), std::vector<json>{changed});

  // The listing holds the edit with both revisions.
  const json listed = q.ok("debrief.annotations", {{"operationId", other_}});
  // Fatal, because indexing a const JSON array past its end is undefined.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["title"], "Escorts refitted");
  EXPECT_EQ(listed[0]["history"].size(), 2u);

  EXPECT_EQ(p.ok("debrief.annotation.remove", {{"operationId", other_}, {"id", id}}), json({{"removed", true}}));
  // The earlier frames were drained after the edit, so the single one expected here belongs to the
  // removal.
  for (Member* member : everyone()) EXPECT_EQ(member->settle("debriefChanged"), std::vector<json>{changed});
  EXPECT_EQ(q.ok("debrief.annotations", {{"operationId", other_}}), json::array());
  // The operation still exists, so this 404 is about the annotation: removing twice is an error,
  // not a silent success.
  EXPECT_EQ(p.fail("debrief.annotation.remove", {{"operationId", other_}, {"id", id}}), "404 not found");
}

TEST_F(DebriefAnnotations, AnAnchorPastTheSignedRangeIsRefusedAndTheLargestRoundTrips) {
  Member& p = *p_;
  constexpr std::uint64_t kTop = 9223372036854775807ULL;  // 2^63 - 1
  const json kept = p.ok("debrief.annotation.set",
                         {{"operationId", other_}, {"kind", "bookmark"}, {"title", "top"}, {"atSeq", kTop}});
  // Read as unsigned 64-bit to compare exactly. A detour through double would round
  // 9223372036854775807 up to 9223372036854775808 and fail here.
  EXPECT_EQ(kept["atSeq"].get<std::uint64_t>(), kTop);
  // Drains the frame of the successful set; otherwise the check after the loop would find it and
  // fail.
  p.settle("debriefChanged");

  // Converted to signed 64-bit, the first value would turn into the most negative number and the
  // second into -1, so both must be refused before such a conversion.
  for (const std::uint64_t at_seq : {kTop + 1, std::numeric_limits<std::uint64_t>::max()}) {
    EXPECT_EQ(p.fail("debrief.annotation.set",
                     {{"operationId", other_}, {"kind", "bookmark"}, {"title", "past"}, {"atSeq", at_seq}}),
              "400 invalid debrief.annotation.set params")
        << at_seq;
    // An edit may not move an anchor there either.
    EXPECT_EQ(p.fail("debrief.annotation.set", json::array({other_, kept["id"], "bookmark", at_seq, "", "moved"})),
              "400 invalid debrief.annotation.set params")
        << at_seq;
  }
  EXPECT_TRUE(p.settle("debriefChanged").empty());
  const json listed = p.ok("debrief.annotations", {{"operationId", other_}});
  // One entry, still titled "top", shows that the refused creations added nothing and the refused
  // edits changed nothing.
  ASSERT_EQ(listed.size(), 1u) << listed;
  EXPECT_EQ(listed[0]["title"], "top");
  EXPECT_EQ(listed[0]["atSeq"].get<std::uint64_t>(), kTop);
}

TEST_F(DebriefAnnotations, PrivateAndLeadersAnnotationsAndArrayParams) {
  Member& m = *m_;
  Member& l = *l_;
  Member& p = *p_;
  Member& q = *q_;
  // The times rise in the order of creation, so the expected lists below hold whether a listing
  // sorts by time or by insertion.
  p.ok("debrief.annotation.set",
       {{"operationId", led_}, {"kind", "note"}, {"title", "Private thought"}, {"visibility", "private"},
        {"at", "2030-05-01T18:00:00Z"}});
  p.ok("debrief.annotation.set",
       {{"operationId", led_}, {"kind", "lesson"}, {"title", "For leaders"}, {"visibility", "leaders"},
        {"at", "2030-05-01T18:05:00Z"}});
  // Array form: operationId, id, kind, atSeq, at, title; visibility left out.
  const json arrayed =
      p.ok("debrief.annotation.set", json::array({led_, "", "bookmark", 12, "2030-05-01T18:10:00Z", "Contact"}));
  EXPECT_EQ(arrayed["visibility"], "org");
  EXPECT_EQ(arrayed["atSeq"], 12);
  EXPECT_EQ(arrayed["kind"], "bookmark");

  using Titles = std::vector<std::string>;
  // P leads nothing here but wrote all three, and an author sees the own annotations whatever
  // their visibility.
  EXPECT_EQ(titles_of(p.ok("debrief.annotations", {{"operationId", led_}})),
            (Titles{"Private thought", "For leaders", "Contact"}));
  EXPECT_EQ(titles_of(l.ok("debrief.annotations", {{"operationId", led_}})), (Titles{"For leaders", "Contact"}));
  // M does not command this operation, yet sees the leaders annotation; P's private one stays
  // hidden from M as well.
  EXPECT_EQ(titles_of(m.ok("debrief.annotations", {{"operationId", led_}})), (Titles{"For leaders", "Contact"}));
  EXPECT_EQ(titles_of(q.ok("debrief.annotations", {{"operationId", led_}})), (Titles{"Contact"}));
  // Read like the object form.
  EXPECT_EQ(l.ok("debrief.annotations", json::array({led_})), l.ok("debrief.annotations", {{"operationId", led_}}));
  // L leads only the operation L commands.
  EXPECT_EQ(l.ok("debrief.annotations", {{"operationId", other_}}), json::array());

  // Leading one of its units makes Q a leader of the operation too.
  m.ok("ops.unit.create", {{"operationId", led_}, {"name", "Alpha"}, {"leaderId", q.user_id}});
  // No annotation changed since Q's previous listing, so the rights are worked out at the time of
  // the call, not stored with the annotation.
  EXPECT_EQ(titles_of(q.ok("debrief.annotations", {{"operationId", led_}})), (Titles{"For leaders", "Contact"}));

  const std::string arrayed_id = arrayed["id"];
  // L is neither author nor assignee of this bookmark; leading the operation is enough to remove
  // it.
  EXPECT_EQ(l.ok("debrief.annotation.remove", json::array({led_, arrayed_id})), json({{"removed", true}}));
  EXPECT_EQ(titles_of(q.ok("debrief.annotations", {{"operationId", led_}})), (Titles{"For leaders"}));
}

TEST_F(DebriefAnnotations, StorageFailuresShowOnlyTheFixedText) {
  Member& p = *p_;
  p.ok("debrief.annotation.set", {{"operationId", other_}, {"kind", "note"}, {"title", "Before the lock"}});
  // Also drains the frame, so the last settle covers only the calls made under the lock.
  ASSERT_EQ(p.settle("debriefChanged").size(), 1u);
  {
    // Another program holds debrief.db locked past the store's busy time-out.
    auto db = e2e::open_server_file(data() / "debrief.db");
    ASSERT_TRUE(db) << db.error().message;
    // EXCLUSIVE takes the lock at once instead of at the first write, so both calls below meet it.
    ASSERT_TRUE(db->exec("BEGIN EXCLUSIVE"));
    EXPECT_EQ(p.fail("debrief.annotation.set", {{"operationId", other_}, {"kind", "note"}, {"title", "Locked out"}}),
              "500 debrief storage failed");
    EXPECT_EQ(p.fail("debrief.annotations", {{"operationId", other_}}), "500 debrief storage failed");
    // The listing at the end needs the lock released.
    EXPECT_TRUE(db->exec("ROLLBACK"));
  }
  // The library's text went to the log line of the write only.
  const std::string err = server_.process().err();
  // Equal positions mean that the first tagged line is the expected one. Both searches would also
  // agree if neither found anything, so the next check requires a hit.
  EXPECT_EQ(err.find("[debrief] storage error: storage: database is locked"), err.find("[debrief]")) << err;
  EXPECT_NE(err.find("[debrief]"), std::string::npos) << err;
  // Searching from one past the first hit and finding nothing proves there is exactly one tagged
  // line, so the failed listing logged none.
  EXPECT_EQ(err.find("[debrief]", err.find("[debrief]") + 1), std::string::npos) << err;
  // Nothing was written and nothing announced.
  EXPECT_EQ(p.settle("debriefChanged"), std::vector<json>{});
  EXPECT_EQ(titles_of(p.ok("debrief.annotations", {{"operationId", other_}})),
            std::vector<std::string>{"Before the lock"});
}

}  // namespace debrief_annotations_e2e
