// Listing installations with their local overrides and uninstalling one,
// through the running server: what goes, what stays detached, the frames
// every connection gets, and the refusals.

#include <set>
#include <string>
#include <vector>

#include "ops_fixture.hpp"
#include "sqlite_rows.hpp"

namespace packs_uninstall_e2e {

using namespace ops_e2e;

// Pilot is awarded by the pack's track; Gunner is named only by the pack's
// readiness requirement.
std::string patrol_manifest() {
  // The parts refer to each other by name, not by id: Two names its parent Lead, the room template
  // its unit Lead, the track the qualification Pilot. The requirement writes "gunner" in lower
  // case against the declared "Gunner", and the tests still expect the install to succeed and to
  // tie the two together.
  const json contents = {
      {"qualifications", json::array({{{"name", "Pilot"}, {"category", "Flight"}},
                                      {{"name", "Gunner"}, {"category", "Flight"}}})},
      {"operations",
       json::array({{{"name", "Patrol"},
                     {"kind", "patrol"},
                     {"units", json::array({{{"name", "Lead"}, {"kind", "wing"}},
                                            {{"name", "Two"}, {"kind", "wing"}, {"parent", "Lead"}}})},
                     {"roomTemplates", json::array({{{"name", "Lead net"},
                                                     {"kind", "unit"},
                                                     {"channelKind", "voice"},
                                                     {"membership", "unit"},
                                                     {"unit", "Lead"},
                                                     {"appearsAt", "staging"},
                                                     {"retention", "keep"},
                                                     {"autoJoin", "connect"}}})},
                     {"requirements", json::array({{{"scope", "member"}, {"qualification", "gunner"}, {"minCount", 1}}})},
                     {"logisticsRequirements", json::array({{{"label", "Fuel"},
                                                             {"category", "fuel"},
                                                             {"quantity", 4.0},
                                                             {"priority", "high"}}})}}})},
      {"knowledge", json::array({{{"title", "Patrol SOP"}, {"kind", "sop"}, {"body", "# Patrol"}, {"visibility", "org"}}})},
      {"tracks", json::array({{{"name", "Patrol school"},
                               {"awards", "Pilot"},
                               {"validityDays", 365},
                               {"steps", json::array({{{"id", "s1"},
                                                       {"title", "Ground school"},
                                                       {"kind", "event"},
                                                       {"description", ""},
                                                       {"evidenceRequired", false}}})}}})},
      {"automation",
       json::array({{{"name", "Patrol alert"},
                     {"definition",
                      {{"trigger", "orderIssued"},
                       {"actions", json::array({{{"kind", "notifyRole"},
                                                 {"target", "manageOperations"},
                                                 {"text", "heads up"}}})}}}}})}};
  // The whole manifest is dumped once, contents included, because the RPC takes it as text. It
  // carries no integrity or capabilities field, and the tests expect it to install all the same.
  return json{{"schema", "quorvane.pack/1"},
              {"id", "patrol-pack"},
              {"name", "Patrol pack"},
              {"version", "1.0.0"},
              {"publisher", {{"name", "Wing ops"}}},
              {"contents", contents}}
      .dump();
}

// The created reference of that kind and name.
json created(const json& record, const std::string& kind, const std::string& name) {
  // The record is const, so reading a missing key with operator[] is not allowed. Callers
  // therefore assert that the install returned an object with status "installed" before they look
  // anything up here.
  for (const auto& ref : record["created"])
    if (ref["kind"] == kind && ref["name"] == name) return ref;
  // ADD_FAILURE is used because the fatal ASSERT macros cannot return from a function that yields
  // a value.
  ADD_FAILURE() << "no " << kind << " " << name << " in " << record.dump();
  // A caller that turns the "id" of this empty object into a string gets a type error from the
  // JSON library, so a missing reference ends the test instead of running on with an empty id.
  return json::object();
}

// A reference without an id becomes an empty string instead of being dropped, so the result is as
// long as the input and its size can be compared.
std::vector<std::string> ids(const json& refs) {
  std::vector<std::string> out;
  for (const auto& r : refs) out.push_back(r.value("id", ""));
  return out;
}

// Installs the patrol pack as the manager and looks at the outcome through the ordinary read calls
// of each area. The lookups ask the server anew each time, so they show its state at the moment of
// the call.
class PacksUninstall : public ManagerAndMember {
 protected:
  // Returns the install record. Its "created" list is where the tests get the ids the server
  // assigned, as the manifest has none for these objects.
  json install() {
    return m_->ok("packs.install", {{"manifest", patrol_manifest()}, {"acceptConflicts", true}});
  }

  // The frames of these types up to the fence, as {type, payload}, in order.
  static std::vector<std::string> types(const std::vector<json>& frames) {
    // One type string per frame and nothing else, so a position counted from the end of this list
    // is the same position in the frames.
    std::vector<std::string> out;
    for (const auto& f : frames) out.push_back(f.value("type", ""));
    return out;
  }

  // True while the manager's snapshot still lists the operation, whatever its status.
  bool operation_exists(const std::string& id) {
    const json snapshot = m_->ok("ops.snapshot", json::object());
    for (const auto& op : snapshot["operations"])
      if (op["id"] == id) return true;
    return false;
  }
  // Gives names in snapshot order; the tests search it for a name and do not rely on the order.
  std::vector<std::string> qualification_names() {
    std::vector<std::string> out;
    const json snapshot = m_->ok("ops.snapshot", json::object());
    for (const auto& q : snapshot["qualifications"]) out.push_back(q["name"]);
    return out;
  }
  // An unknown track gives an empty string, so a result of "archived" also proves that the track
  // is still listed.
  std::string track_status(const std::string& id) {
    const json state = m_->ok("training.state", json::object());
    for (const auto& t : state["tracks"])
      if (t["id"] == id) return t["status"];
    return "";
  }
  // Looks for the rule's presence alone, since uninstalling removes a rule, whereas it archives a
  // track.
  bool rule_exists(const std::string& id) {
    const json state = m_->ok("automation.state", json::object());
    for (const auto& r : state["rules"])
      if (r["id"] == id) return true;
    return false;
  }

};

TEST_F(PacksUninstall, EveryMemberListsTheInstallationsWithTheUnitsEditedSince) {
  Member& m = *m_;
  Member& p = *p_;
  EXPECT_EQ(p.ok("packs.installs", json::object()), json::array());
  const json record = install();
  ASSERT_TRUE(record.is_object());
  ASSERT_EQ(record["status"], "installed") << record.dump();

  // The plain member reads the list here, and it has to match the record that the manager's
  // install returned.
  const json listed = p.ok("packs.installs", json::object());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], record["id"]);
  EXPECT_EQ(listed[0]["created"], record["created"]);
  EXPECT_EQ(listed[0]["localOverrides"], json::array());

  // The reference is taken from the install record before the edit. The later comparison with it
  // shows that the override entry keeps the form recorded at install.
  const json two = created(record, "unit", "Two");
  ASSERT_EQ(support::outcome(m.call("ops.unit.update", {{"id", two["id"]}, {"notes", "ours now"}})), "ok");
  for (Member* who : {&p, &m}) {
    const json after = who->ok("packs.installs", json::object());
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0]["localOverrides"], json::array({two})) << "exactly that unit, as it was created";
  }
  // Non-managers may list, not change.
  EXPECT_EQ(p.fail("packs.uninstall", {{"id", record["id"]}}), "403 operations authority required");
}

// Uninstalls while the operation is still an untouched draft, then checks the reply, the stored
// state, the frames on both connections and the refusal of a second try, in that order.
TEST_F(PacksUninstall, AnUntouchedDraftGoesAndOnlyTheQualificationATrackNamesStays) {
  Member& m = *m_;
  Member& p = *p_;
  const json record = install();
  ASSERT_TRUE(record.is_object());
  ASSERT_EQ(record["status"], "installed") << record.dump();
  // The install sent frames of its own. Both connections are drained first, so that what is
  // collected later comes from the uninstall.
  m.settle_any({"opsEvent", "knowledgeChanged", "trainingChanged", "automationChanged", "packsChanged"});
  p.settle_any({"opsEvent", "knowledgeChanged", "trainingChanged", "automationChanged", "packsChanged"});
  const std::string op = created(record, "operation", "Patrol")["id"];
  const std::string doc = created(record, "knowledge", "Patrol SOP")["id"];
  const std::string track = created(record, "track", "Patrol school")["id"];
  const std::string rule = created(record, "automation", "Patrol alert")["id"];
  const json pilot = created(record, "qualification", "Pilot");

  const json done = m.ok("packs.uninstall", {{"id", record["id"]}});
  EXPECT_EQ(done["status"], "uninstalled");
  EXPECT_EQ(done["failure"], "");
  // The archived track still names Pilot, so Pilot stays and is listed as detached. Gunner's
  // requirement goes with the draft operation, which leaves nothing to hold Gunner.
  EXPECT_EQ(done["detached"], json::array({pilot}));
  EXPECT_EQ(done["localOverrides"], json::array());

  EXPECT_FALSE(operation_exists(op));
  EXPECT_FALSE(rule_exists(rule));
  EXPECT_EQ(track_status(track), "archived");
  // The document and the track are archived and can still be read by id, while the operation and
  // the rule are gone.
  EXPECT_EQ(m.ok("knowledge.get", {{"id", doc}})["status"], "archived");
  const auto names = qualification_names();
  EXPECT_NE(std::ranges::find(names, "Pilot"), names.end());
  EXPECT_EQ(std::ranges::find(names, "Gunner"), names.end());

  // Every connection: the removals' journal entries first, then the four
  // change frames with an empty id, in this order.
  for (Member* who : {&m, &p}) {
    const auto frames =
        who->settle_any({"opsEvent", "knowledgeChanged", "trainingChanged", "automationChanged", "packsChanged"});
    const auto seen = types(frames);
    // Four change frames plus at least one journal entry make five. The assertion must be fatal,
    // because the iterators at end() - 4 below would be out of range on a shorter list.
    ASSERT_GE(seen.size(), 5u);
    const std::vector<std::string> tail(seen.end() - 4, seen.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"knowledgeChanged", "trainingChanged", "automationChanged",
                                              "packsChanged"}));
    for (auto f = frames.end() - 4; f != frames.end(); ++f) EXPECT_EQ((*f)["id"], "");
    bool operation_removed = false;
    // Stops before the four change frames, so everything ahead of them has to be a journal entry,
    // and one of those has to remove this very operation.
    for (auto f = frames.begin(); f != frames.end() - 4; ++f) {
      EXPECT_EQ((*f)["type"], "opsEvent");
      if (at(*f, "/event/op/type") == "removeOperation" && at(*f, "/event/op/id") == op) operation_removed = true;
    }
    EXPECT_TRUE(operation_removed) << who->user_id;
  }

  // Final: refused again, without a frame; an empty id is no record.
  EXPECT_EQ(m.fail("packs.uninstall", {{"id", record["id"]}}), "409 install is uninstalled");
  EXPECT_EQ(m.fail("packs.uninstall", {{"id", ""}}), "404 not found");
  EXPECT_EQ(m.fail("packs.uninstall", json::object()), "404 not found");
  EXPECT_EQ(m.fail("packs.uninstall", "abc"), "400 invalid packs.uninstall params");
  // The loop above has already drained the successful uninstall's frames, so a packsChanged frame
  // here could only come from one of the refused calls.
  EXPECT_TRUE(m.settle("packsChanged").empty());
  const json listed = p.ok("packs.installs", json::object());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["status"], "uninstalled");
  EXPECT_EQ(listed[0]["detached"], json::array({pilot}));
}

// Makes the uninstall fail in the middle through a database trigger, checks what was kept and
// announced, then lifts the trigger and runs the same call again.
TEST_F(PacksUninstall, AnUninstallThatStopsPartWayStillAnnouncesWhatItDidAndCanBeRetried) {
  Member& m = *m_;
  Member& p = *p_;
  const json record = install();
  ASSERT_TRUE(record.is_object());
  ASSERT_EQ(record["status"], "installed") << record.dump();
  const std::set<std::string> kinds{"opsEvent", "knowledgeChanged", "trainingChanged", "automationChanged",
                                    "packsChanged"};
  m.settle_any(kinds);
  p.settle_any(kinds);
  const std::string op = created(record, "operation", "Patrol")["id"];
  const std::string rule = created(record, "automation", "Patrol alert")["id"];
  // Readiness requirements can be read but no longer deleted: the uninstall
  // gets past the operation and stops at its requirement.
  ASSERT_EQ(e2e::sqlite_exec(data() / "preflight.db",
                             "CREATE TRIGGER keep_requirements BEFORE DELETE ON pfl_requirements "
                             "BEGIN SELECT RAISE(ABORT, 'requirements are kept'); END"),
            "");
  // The caller gets a general answer; the details are looked for below, in the record's failure
  // text and in the server's error output.
  EXPECT_EQ(m.fail("packs.uninstall", {{"id", record["id"]}}), "500 packs storage failed");
  // The operation and the rule were removed before the failure, and those removals are not rolled
  // back.
  EXPECT_FALSE(operation_exists(op));
  EXPECT_FALSE(rule_exists(rule));
  // What was done reaches every connection all the same: the journal entries
  // of the operation's removal, then the four change frames.
  for (Member* who : {&m, &p}) {
    const auto frames = who->settle_any(kinds);
    const auto seen = types(frames);
    ASSERT_GE(seen.size(), 5u) << who->user_id;
    EXPECT_EQ(std::vector<std::string>(seen.end() - 4, seen.end()),
              (std::vector<std::string>{"knowledgeChanged", "trainingChanged", "automationChanged", "packsChanged"}));
    bool operation_removed = false;
    for (auto f = frames.begin(); f != frames.end() - 4; ++f)
      if (at(*f, "/event/op/type") == "removeOperation" && at(*f, "/event/op/id") == op) operation_removed = true;
    EXPECT_TRUE(operation_removed) << who->user_id;
  }
  const json kept = p.ok("packs.installs", json::object());
  ASSERT_EQ(kept.size(), 1u);
  // The status has to stay "installed": a record marked "uninstalled" is refused with 409, and
  // then no retry would be possible.
  EXPECT_EQ(kept[0]["status"], "installed");
  // Just the start is compared, as the rest is the database's own error text.
  EXPECT_TRUE(kept[0].value("failure", "").starts_with("uninstall stopped: Sqlite(")) << kept[0]["failure"];
  EXPECT_NE(server_.process().err().find("[packs] storage error: "), std::string::npos);

  // Once the requirement may go, a second attempt finishes from where the
  // first stopped.
  ASSERT_EQ(e2e::sqlite_exec(data() / "preflight.db", "DROP TRIGGER keep_requirements"), "");
  // The operation and the rule are already gone by now, so this run has to accept objects that no
  // longer exist. Success also clears the earlier failure text.
  const json done = m.ok("packs.uninstall", {{"id", record["id"]}});
  EXPECT_EQ(done["status"], "uninstalled");
  EXPECT_EQ(done["failure"], "");
  EXPECT_EQ(e2e::sqlite_rows(data() / "preflight.db", "SELECT COUNT(*) FROM pfl_requirements"),
            std::vector<std::string>{"0"});
}

// Publishing before the uninstall turns the operation into something the pack may no longer
// delete, while the parts outside it are still removed or archived.
TEST_F(PacksUninstall, APublishedOperationStaysWithEveryPackObjectInIt) {
  Member& m = *m_;
  const json record = install();
  ASSERT_TRUE(record.is_object());
  ASSERT_EQ(record["status"], "installed") << record.dump();
  const std::string op = created(record, "operation", "Patrol")["id"];
  ASSERT_TRUE(m.ok("ops.operation.setStatus", {{"id", op}, {"status", "published"}}).is_object());

  const json done = m.ok("packs.uninstall", {{"id", record["id"]}});
  EXPECT_EQ(done["status"], "uninstalled");
  EXPECT_TRUE(operation_exists(op));
  // Publishing raised its revision: it is a local override, named there
  // rather than among the detached, which hold every pack object in it and
  // both qualifications (Gunner is named by the kept requirement, Pilot by
  // the track).
  EXPECT_EQ(ids(done["localOverrides"]), std::vector<std::string>{op});
  // Collects the ids of the objects inside the operation from the install record: two units, one
  // room template, one requirement and one logistics requirement, five in all.
  std::vector<std::string> expected;
  for (const char* kind : {"unit", "roomTemplate", "requirement", "logisticsRequirement"})
    for (const auto& ref : record["created"])
      if (ref["kind"] == kind) expected.push_back(ref["id"]);
  const auto detached = ids(done["detached"]);
  for (const auto& id : expected)
    EXPECT_NE(std::ranges::find(detached, id), detached.end()) << id << " not detached";
  // Five objects plus the two qualifications make seven. Together with the search above, the exact
  // size shows that nothing else, such as the operation itself, was listed as detached.
  EXPECT_EQ(detached.size(), expected.size() + 2);
  // Keeping the operation does not hold back the rest: the rule is deleted and the track archived,
  // just as for a draft.
  EXPECT_FALSE(rule_exists(created(record, "automation", "Patrol alert")["id"]));
  EXPECT_EQ(track_status(created(record, "track", "Patrol school")["id"]), "archived");
}

}  // namespace packs_uninstall_e2e
