// Installation over real stores in a temporary folder: what is made, in which
// order and how it is linked; the refusals that make nothing; the roll-back
// newest first that leaves nothing live of the pack; a record that cannot be
// written; and two installations of one pack at once.

#include <algorithm>
#include <cmath>
#include <atomic>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "packs/install.hpp"
#include "packs/manifest.hpp"
#include "packs/plan.hpp"
#include "packs/store.hpp"
#include "packs/validate.hpp"
#include "stores_fixture.hpp"
#include "support/sqlite_probe.hpp"

namespace packs_install_test {

using namespace packs_stores_test;
using packs::PackInstall;
using packs::PackManifest;
using packs::PackObjectRef;
using packs::PackOperation;
using packs::PackUnit;

// Handed in as the time of the installation, so that the times in the record can be compared with
// a fixed text.
constexpr const char* kAt = "2026-03-02T08:00:00Z";

// Has the identifying fields but no contents; each test adds the objects it needs. The integrity
// is left unset.
PackManifest base_manifest() {
  PackManifest m;
  m.schema = "quorvane.pack/1";
  m.id = "flight-school";
  m.name = "Flight school";
  m.version = "1.0.0";
  m.publisher.name = "Wing ops";
  return m;
}

// The parent is given by name, since a pack knows no ids; an empty name puts the unit at the top.
PackUnit pack_unit(std::string name, std::string parent = "") {
  return PackUnit{std::move(name), "wing", std::move(parent), "notes"};
}

// Whether a unit is given decides two fields together: with one, kind and membership are both
// "unit"; without one they are "fleet" and "all".
packs::PackRoomTemplate pack_room(std::string name, std::string unit = "") {
  packs::PackRoomTemplate r;
  r.name = std::move(name);
  r.kind = unit.empty() ? "fleet" : "unit";
  r.channel_kind = "voice";
  r.membership = unit.empty() ? "all" : "unit";
  // Moved only after kind and membership have looked at it. A string that has been moved from has
  // no dependable value, so an earlier move could turn a unit's room into one for the fleet.
  r.unit = std::move(unit);
  r.appears_at = "staging";
  r.retention = "keep";
  return r;
}

packs::PackLogisticsRequirement pack_logistics(std::string label) {
  return packs::PackLogisticsRequirement{std::move(label), "fuel", 1200.5, "high", "before launch"};
}

// The count of tags can be chosen so that a caller can go past the store's limit of 12; the tags
// themselves are tag0, tag1 and so on, all different and short.
packs::PackKnowledge pack_doc(std::string title, std::size_t tags = 2) {
  packs::PackKnowledge d;
  d.title = std::move(title);
  d.kind = "sop";
  d.summary = "summary";
  d.body = "# Steps";
  for (std::size_t i = 0; i < tags; ++i) d.tags.push_back("tag" + std::to_string(i));
  d.visibility = "org";
  return d;
}

packs::PackAutomation pack_rule(std::string name) {
  return packs::PackAutomation{std::move(name), "tells the leads", notify_definition()};
}

// Leaves out ids and revisions, which a test cannot know beforehand, so that what was made and in
// which order can be compared with a written list.
std::vector<std::pair<std::string, std::string>> kinds_and_names(const std::vector<PackObjectRef>& refs) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : refs) out.emplace_back(r.kind, r.name);
  return out;
}

// Returns the first match. A miss marks the test as failed but does not stop it: the caller goes
// on with an empty id, and later checks may fail as a consequence.
std::string id_of(const std::vector<PackObjectRef>& refs, std::string_view kind, std::string_view name) {
  for (const auto& r : refs)
    if (r.kind == kind && r.name == name) return r.id;
  ADD_FAILURE() << "no " << kind << " " << name;
  return {};
}

// The ids the journal entries remove, in their order.
std::vector<std::string> removed_ids(const std::vector<operations::OpsEvent>& events) {
  std::vector<std::string> out;
  // An event holds one alternative, so at most one of the four tests matches and an event gives at
  // most one id. Events of other types, the removal of a unit among them, are passed over; the
  // result is no full list of what was undone.
  for (const auto& e : events) {
    if (const auto* op = std::get_if<operations::ops_op::RemoveOperation>(&e.op)) out.push_back(op->id);
    if (const auto* q = std::get_if<operations::ops_op::RemoveQualification>(&e.op)) out.push_back(q->id);
    if (const auto* t = std::get_if<operations::ops_op::RemoveRoomTemplate>(&e.op)) out.push_back(t->id);
    if (const auto* r = std::get_if<operations::ops_op::RemoveRequirement>(&e.op)) out.push_back(r->id);
  }
  return out;
}

struct PackInstallation : PackStoresFixture {
  // The base class is constructed before this member, so dir is already set when the path is put
  // together. Each test opens its own store of records.
  std::shared_ptr<packs::PackStore> pack_store = must(packs::PackStore::open(dir / "packs.db"));

  // Writes the text from the same manifest that it passes along, so the two agree. It does not
  // call validate_manifest, which lets tests bring contents to the stores that the validation
  // would have refused.
  packs::InstallOutcome install(const PackManifest& m, bool accept = false) {
    const std::string text = packs::write_manifest_json(m);
    return packs::install_pack(*pack_store, stores(), packs::InstallRequest{m, text, lead, accept, kLead, kAt});
  }

  // For tests that expect a record. It throws when there is none, but a rolled back installation
  // has a record too and is returned like any other, so the caller still has to look at the
  // status.
  PackInstall installed(const PackManifest& m, bool accept = false) {
    auto outcome = install(m, accept);
    if (!outcome.record) throw std::runtime_error(outcome.record.error().text());
    return std::move(*outcome.record);
  }

  // Reads the store anew on each call; a copy kept from before an installation does not follow
  // later changes.
  operations::OpsSnapshot snapshot() { return must(ops->snapshot()); }

  // What of the pack is live: operations, units, room templates, logistics
  // requirements and qualifications of the operations store, readiness
  // requirements of the given operations, rules, and documents and tracks
  // that are not archived.
  std::vector<std::string> live(const std::vector<std::string>& operation_ids = {}) {
    // Gives one line of text per object, so that two states can be compared with a single
    // equality. Readiness requirements have no name of their own and appear by id.
    std::vector<std::string> out;
    const auto s = snapshot();
    for (const auto& o : s.operations) out.push_back("operation " + o.name);
    for (const auto& u : s.units) out.push_back("unit " + u.name);
    for (const auto& t : s.room_templates) out.push_back("roomTemplate " + t.name);
    for (const auto& r : s.requirements) out.push_back("logisticsRequirement " + r.label);
    for (const auto& q : s.qualifications) out.push_back("qualification " + q.name);
    // These are read per operation, so without operation ids none are listed. A test that wants
    // them included has to pass the ids it got from the record.
    for (const auto& id : operation_ids)
      for (const auto& r : must(preflight->list_requirements(id))) out.push_back("requirement " + r.id);
    for (const auto& r : must(automation->list_rules())) out.push_back("automation " + r.name);
    for (const auto& d : must(knowledge->list_docs(packs::knowledge_viewer(lead), kNow)).docs)
      if (d.status != "archived") out.push_back("knowledge " + d.title);
    for (const auto& t : must(training::list_tracks(*training)))
      if (t.status != "archived") out.push_back("track " + t.name);
    return out;
  }
};

// Everything a pack can carry, each kind linked to another by name.
PackManifest full_manifest() {
  // Besides linking the kinds, it brings the awkward inputs: empty fields that need a default, a
  // child listed before its parent, names in another case, an empty prerequisite and a step with
  // an id from elsewhere.
  PackManifest m = base_manifest();
  m.contents.qualifications = {{"Pilot", "Flight", "flies"}, {"Medic", "Care", ""}};
  PackOperation op = pack_operation("Red Flag");
  // Left empty on purpose, as is auto_join below; the installed operation must come out with
  // "operation" and "prompt".
  op.kind = "";
  op.auto_join = "";
  // Wing 1 names a parent that has not been made when its turn comes first, so making the units
  // takes two passes.
  op.units = {pack_unit("Wing 1", "Lead"), pack_unit("Lead")};
  op.room_templates = {pack_room("Wing net", "Wing 1"), pack_room("Fleet net")};
  op.requirements = {pack_requirement("pILOT", "member")};
  op.requirements.front().unit = "Wing 1";
  op.logistics_requirements = {pack_logistics("Fuel")};
  m.contents.operations = {op};
  m.contents.knowledge = {pack_doc("Launch SOP")};
  packs::PackTrack track = pack_track("Basic flight");
  track.awards = "pilot";
  track.prerequisites = {"MEDIC", ""};
  // The id belongs to some other server. The store must give the step one of its own, or steps of
  // separate installations could share an id.
  track.steps = {training::TrackStep{"stp_from_elsewhere", "Read the SOP", "checklist", "read it", true}};
  m.contents.tracks = {track};
  m.contents.automation = {pack_rule("Tell the leads")};
  return m;
}

// Installs the full pack on empty stores, then follows each link from the record's ids into the
// store that holds the object, to see that names were turned into the right ids.
TEST_F(PackInstallation, MakesEveryObjectInOrderLinkedByTheIdsItMade) {
  const PackManifest m = full_manifest();
  // Planned before the installation, while the stores are still empty, to have the reuses that the
  // record should show. Planned afterwards, the pack's own qualifications would be found on the
  // server.
  const auto plan = must(packs::plan_install(m, stores(), {}, lead));
  const auto seq_before = snapshot().seq;
  auto outcome = install(m);
  ASSERT_TRUE(outcome.record) << outcome.record.error().text();
  // Refers into outcome and is valid only as long as outcome is left in place.
  const PackInstall& record = *outcome.record;

  using KN = std::vector<std::pair<std::string, std::string>>;
  // The child listed before its parent is made in the second pass.
  EXPECT_EQ(kinds_and_names(record.created),
            (KN{{"qualification", "Pilot"},
                {"qualification", "Medic"},
                {"operation", "Red Flag"},
                {"unit", "Lead"},
                {"unit", "Wing 1"},
                {"roomTemplate", "Wing net"},
                {"roomTemplate", "Fleet net"},
                {"requirement", "member \u00b7 pILOT"},
                {"logisticsRequirement", "Fuel"},
                {"knowledge", "Launch SOP"},
                {"track", "Basic flight"},
                {"automation", "Tell the leads"}}));
  // Roll-back relies on these references, so none may be without an id, and a revision starts at 1
  // at the lowest.
  for (const auto& ref : record.created) {
    EXPECT_FALSE(ref.id.empty()) << ref.kind;
    EXPECT_GE(ref.revision, 1U) << ref.kind;
  }
  EXPECT_EQ(record.status, "installed");
  EXPECT_EQ(record.pack_id, "flight-school");
  EXPECT_EQ(record.publisher, "Wing ops");
  EXPECT_FALSE(record.is_signed);
  EXPECT_EQ(record.failure, "");
  EXPECT_EQ(record.installed_by, kLead);
  EXPECT_EQ(record.installed_at, kAt);
  EXPECT_EQ(record.updated_at, kAt);
  // The manifest carries no integrity of its own here; the record holds the value computed from
  // the contents.
  EXPECT_EQ(record.integrity, packs::contents_integrity(m.contents));
  EXPECT_EQ(record.reused, plan.reuses);
  EXPECT_TRUE(record.id.starts_with("pki_"));
  // What was returned and what was stored must be the same record, and there must be no second
  // one.
  EXPECT_EQ(must(pack_store->list_installs()), std::vector<PackInstall>{record});

  // The journal entries are those the creates wrote, in their order.
  ASSERT_FALSE(outcome.events.empty());
  // The first entry follows directly on the old state, the numbers rise by one, and the last is
  // the store's current one. Together this shows that no entry is left out or handed back twice.
  EXPECT_EQ(outcome.events.front().seq, seq_before + 1);
  for (std::size_t i = 1; i < outcome.events.size(); ++i)
    EXPECT_EQ(outcome.events[i].seq, outcome.events[i - 1].seq + 1);
  EXPECT_EQ(outcome.events.back().seq, snapshot().seq);

  const auto s = snapshot();
  const std::string op_id = id_of(record.created, "operation", "Red Flag");
  const std::string pilot = id_of(record.created, "qualification", "Pilot");
  const std::string medic = id_of(record.created, "qualification", "Medic");
  const std::string lead_unit = id_of(record.created, "unit", "Lead");
  const std::string wing = id_of(record.created, "unit", "Wing 1");
  ASSERT_EQ(s.operations.size(), 1U);
  EXPECT_EQ(s.operations[0].kind, "operation");
  EXPECT_EQ(s.operations[0].auto_join, "prompt");
  EXPECT_EQ(s.operations[0].status, "draft");
  EXPECT_EQ(s.operations[0].commander_id, kLead);
  // Wing 1 must point to the id of Lead, while Lead itself, having no parent, keeps an empty one.
  for (const auto& u : s.units) EXPECT_EQ(u.parent_id, u.id == wing ? lead_unit : "") << u.name;
  ASSERT_EQ(s.room_templates.size(), 2U);
  for (const auto& t : s.room_templates) {
    // Positions follow the pack's list; the template without a unit has none.
    EXPECT_EQ(t.position, t.name == "Wing net" ? 0 : 1);
    EXPECT_EQ(t.unit_id, t.name == "Wing net" ? wing : "");
    EXPECT_TRUE(t.member_ids.empty());
  }
  const auto readiness = must(preflight->list_requirements(op_id));
  ASSERT_EQ(readiness.size(), 1U);
  // The pack asks for "pILOT", which has to lead to the "Pilot" made a few steps earlier in the
  // same installation.
  EXPECT_EQ(readiness[0].qualification_id, pilot);
  EXPECT_EQ(readiness[0].unit_id, wing);
  ASSERT_EQ(s.requirements.size(), 1U);
  EXPECT_EQ(s.requirements[0].operation_id, op_id);
  EXPECT_EQ(s.requirements[0].quantity, 1200.5);
  EXPECT_EQ(s.requirements[0].item_id, "");

  const auto doc = must(knowledge->get_doc(id_of(record.created, "knowledge", "Launch SOP"), knowledge_viewer(lead)));
  // The document in the pack has no links; the installation adds this one, which ties the document
  // to its pack.
  EXPECT_EQ(doc.links, (std::vector<knowledge::KnowledgeLink>{{"pack", "flight-school", "Flight school"}}));

  const auto track = must(training::get_track(*training, id_of(record.created, "track", "Basic flight")));
  ASSERT_TRUE(track);
  EXPECT_EQ(track->awards_qualification_id, pilot);
  // "MEDIC" becomes an id, while the empty prerequisite is neither looked up nor dropped, so the
  // length and the order of the list stay as in the pack.
  EXPECT_EQ(track->prerequisite_ids, (std::vector<std::string>{medic, ""}));
  ASSERT_EQ(track->steps.size(), 1U);
  EXPECT_FALSE(track->steps[0].id.empty());
  EXPECT_NE(track->steps[0].id, "stp_from_elsewhere");
  EXPECT_EQ(track->steps[0].title, "Read the SOP");

  const auto rule = must(automation->get_rule(id_of(record.created, "automation", "Tell the leads")));
  ASSERT_TRUE(rule);
  // An installed rule does not start working by itself: it arrives disabled, marked with the id of
  // its pack.
  EXPECT_EQ(rule->status, "disabled");
  EXPECT_EQ(rule->pack_id, "flight-school");
}

// Two entries of the pack, "Pilot" and "pilot", both meet the server's "PILOT". Each counts as a
// reuse, so the record shows 2 while the store still holds a single qualification.
TEST_F(PackInstallation, AQualificationDifferingOnlyInCaseIsReusedAndFoundInAnyCase) {
  const auto existing = qualification("PILOT", "Flight");
  PackManifest m = base_manifest();
  m.contents.qualifications = {{"Pilot", "Flight", ""}, {"pilot", "Flight", ""}};
  PackOperation op = pack_operation("Red Flag");
  op.requirements = {pack_requirement("piLot")};
  m.contents.operations = {op};
  packs::PackTrack track = pack_track("Basic");
  track.prerequisites = {"PiLoT"};
  m.contents.tracks = {track};
  const PackInstall record = installed(m);

  for (const auto& ref : record.created) EXPECT_NE(ref.kind, "qualification");
  EXPECT_EQ(record.reused.size(), 2U);
  EXPECT_EQ(snapshot().qualifications.size(), 1U);
  const auto readiness = must(preflight->list_requirements(id_of(record.created, "operation", "Red Flag")));
  ASSERT_EQ(readiness.size(), 1U);
  // The requirement's "piLot" matches neither spelling in the pack exactly, and still leads to the
  // id that was there before the installation.
  EXPECT_EQ(readiness[0].qualification_id, existing.id);
  const auto made = must(training::get_track(*training, id_of(record.created, "track", "Basic")));
  EXPECT_EQ(made->prerequisite_ids, std::vector<std::string>{existing.id});
}

// Units are made in at most eight passes, each taking those whose parent exists.
struct UnitCase {
  const char* name;
  std::vector<PackUnit> units;
  // Per unit in the order made: its name and the index of its parent among
  // those made (-1: none). Empty: the installation rolls back.
  std::vector<std::pair<std::string, int>> made;
};

// Gives the worst order for the passes. For length 3 it lists U3 under U2, U2 under U1, then U1
// without a parent; each pass can make only one unit, so a chain of n units needs n passes.
std::vector<PackUnit> chain_child_first(int length) {
  std::vector<PackUnit> units;
  for (int i = length; i >= 1; --i)
    units.push_back(pack_unit("U" + std::to_string(i), i == 1 ? "" : "U" + std::to_string(i - 1)));
  return units;
}

TEST_F(PackInstallation, UnitsAreMadeInPassesAndACycleRollsBack) {
  // Nine units need a ninth pass and fail though they form no ring. In the last case a later unit
  // of the same name takes over that name: Early still finds the first Wing, at index 0, and Late
  // the second, at index 2.
  const std::vector<UnitCase> cases = {
      {"eight listed child first",
       chain_child_first(8),
       {{"U1", -1}, {"U2", 0}, {"U3", 1}, {"U4", 2}, {"U5", 3}, {"U6", 4}, {"U7", 5}, {"U8", 6}}},
      {"nine listed child first", chain_child_first(9), {}},
      {"its own parent", {pack_unit("Alpha"), pack_unit("Loop", "Loop")}, {}},
      {"a ring of two", {pack_unit("A", "B"), pack_unit("B", "A")}, {}},
      {"a name made twice: later children take the second",
       {pack_unit("Wing"), pack_unit("Early", "Wing"), pack_unit("Wing"), pack_unit("Late", "Wing")},
       {{"Wing", -1}, {"Early", 0}, {"Wing", -1}, {"Late", 2}}},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one set of stores. Without a number of its own in pack id, qualification and
    // operation, a case would run into what an earlier successful one left behind and be refused
    // as already installed or as a conflict.
    const std::string n = std::to_string(++round);
    PackManifest m = base_manifest();
    m.id = "units-" + n;
    // New in each round, so it is really made and not reused. This puts it at index 0 of the
    // created objects and the operation at index 1, which the lookup below depends on.
    m.contents.qualifications = {{"Q" + n, "", ""}};
    PackOperation op = pack_operation("Op " + n);
    op.units = c.units;
    m.contents.operations = {op};
    const PackInstall record = installed(m);
    ASSERT_GE(record.created.size(), 2U);
    const std::string op_id = record.created[1].id;
    const auto s = snapshot();
    if (c.made.empty()) {
      // The pass limit and a real ring end in the same way: the record is kept, with this one
      // failure text for both.
      EXPECT_EQ(record.status, "rolledBack");
      EXPECT_EQ(record.failure, "Invalid(\"unit parent cycle\")");
      // The operation went with its units, and the qualification made before it too.
      for (const auto& o : s.operations) EXPECT_NE(o.id, op_id);
      for (const auto& u : s.units) EXPECT_NE(u.operation_id, op_id);
      for (const auto& q : s.qualifications) EXPECT_NE(q.name, "Q" + n);
      continue;
    }
    ASSERT_EQ(record.status, "installed") << record.failure;
    std::vector<operations::Unit> made;
    // The outer loop runs over the record, so the units come in the order they were made. The
    // snapshot promises no such order, and the indices expected in the cases count on it.
    for (const auto& ref : record.created)
      for (const auto& u : s.units)
        if (ref.kind == "unit" && u.id == ref.id) made.push_back(u);
    std::vector<std::pair<std::string, int>> got;
    for (const auto& u : made) {
      // Turns a parent id into a position. For Late the parent id equals that of made[2], so the
      // result is 2; a unit without a parent stays at -1.
      int parent = -1;
      for (std::size_t j = 0; j < made.size(); ++j)
        if (!u.parent_id.empty() && made[j].id == u.parent_id) parent = static_cast<int>(j);
      got.emplace_back(u.name, parent);
    }
    EXPECT_EQ(got, c.made);
  }
}

// Calls create_pack_objects directly, without the plan, the record in the pack store or the undo
// around it. That shows the bare failure and what had been made by then, but leaves the test to
// clear up after each round.
TEST_F(PackInstallation, QualificationNamesResolveThroughTheMapThenTheServerElseFail) {
  const auto server = qualification("EVA Rescue");
  // Contains a capital letter outside ASCII. The last case asks for the same word with that letter
  // in lower case and must not find it.
  qualification("PIL\xC3\x93T");
  PackManifest m = base_manifest();
  m.contents.qualifications = {{"Pilot", "", ""}};

  struct Case {
    std::vector<std::string> prerequisites;
    std::string result;  // the ids joined by ",", or the failure
  };
  // "pilot" was made by this installation; "eva rescue" only the server has.
  const std::vector<Case> cases = {
      {{"pilot", "", "eva rescue"}, "pilot,,server"},
      {{"Ghost"}, "Invalid(\"unknown qualification Ghost\")"},
      // The server's names fold ASCII letters only.
      {{"Pil\xC3\xB3t"}, "Invalid(\"unknown qualification Pil\xC3\xB3t\")"},
  };
  for (const auto& c : cases) {
    PackManifest with_track = m;
    packs::PackTrack track = pack_track("T");
    track.prerequisites = c.prerequisites;
    with_track.contents.tracks = {track};
    // Filled by the call through a reference, not returned, so the list of what was made is still
    // there when the call fails.
    PackInstall record;
    std::vector<operations::OpsEvent> events;
    auto made = packs::create_pack_objects(with_track, stores(), lead, kLead, kNow, record, events);
    // In each round the pack's single qualification is made first, so it is at index 0 whether or
    // not the track fails later.
    const std::string pilot = record.created.at(0).id;
    std::string result;
    if (!made) {
      result = made.error().diagnostic();
      // Exactly what was made before the failure.
      EXPECT_EQ(kinds_and_names(record.created),
                (std::vector<std::pair<std::string, std::string>>{{"qualification", "Pilot"}}));
    } else {
      const auto t = must(training::get_track(*training, record.created.back().id));
      // Replaces ids by readable words: the ids of Pilot, an empty one and that of the server's
      // qualification become "pilot,,server". An id of neither kind would show up as it is and
      // fail the comparison.
      for (std::size_t i = 0; i < t->prerequisite_ids.size(); ++i) {
        const auto& id = t->prerequisite_ids[i];
        result += (i ? "," : "") + std::string(id == pilot ? "pilot" : id == server.id ? "server" : id);
      }
      must(training::set_track_status(*training, t->id, "archived", kNow));
    }
    EXPECT_EQ(result, c.result);
    // Removes this round's Pilot. Otherwise the next round would find the name on the server and
    // reuse it, and the created list would not start with a qualification.
    must(ops->delete_qualification(pilot, kLead, kNow));
  }
}

// Goes through three installations of one pack: refused for name clashes, accepted in spite of
// them, and refused again because the pack is now there.
TEST_F(PackInstallation, RefusalsMakeNothing) {
  operation("Red Flag");
  document("Launch SOP");
  PackManifest m = base_manifest();
  m.contents.operations = {pack_operation("Red Flag")};
  m.contents.knowledge = {pack_doc("Launch SOP")};
  // Taken after the two clashing objects were made, so they belong to the state that must stay
  // unchanged.
  const auto before = live();

  auto refused = install(m);
  ASSERT_FALSE(refused.record);
  // The operation and the document each clash once, which gives the count of 2.
  EXPECT_EQ(refused.record.error(), packs::PackError::conflict("2 conflict(s) need explicit acceptance"));
  EXPECT_FALSE(refused.changed);
  EXPECT_TRUE(refused.events.empty());
  EXPECT_EQ(live(), before);
  EXPECT_TRUE(must(pack_store->list_installs()).empty());

  // With acceptance the clashing objects are made all the same.
  const PackInstall record = installed(m, true);
  EXPECT_EQ(record.status, "installed");
  EXPECT_EQ(record.created.size(), 2U);

  // An error refuses whatever was accepted, with the first error's key.
  const auto after = live();
  auto again = install(m, true);
  ASSERT_FALSE(again.record);
  // Acceptance covers conflicts only. An error in the plan still refuses, before anything is made
  // or recorded.
  EXPECT_EQ(again.record.error(), packs::PackError::conflict("pack cannot be installed: pack.err.alreadyInstalled"));
  EXPECT_EQ(live(), after);
  EXPECT_EQ(must(pack_store->list_installs()).size(), 1U);
}

// Q1, Q2, operation A, operation B, then a document the knowledge store refuses.
PackManifest fifth_fails() {
  PackManifest m = base_manifest();
  m.contents.qualifications = {{"Q1", "", ""}, {"Q2", "", ""}};
  m.contents.operations = {pack_operation("Op A"), pack_operation("Op B")};
  // 13 tags are one more than the store takes. Everything before it is valid, so the failure comes
  // after exactly four objects.
  m.contents.knowledge = {pack_doc("Too many tags", 13)};
  return m;
}

// A roll-back still gives a record: its status and failure tell what happened, and it is stored
// like that of a success.
TEST_F(PackInstallation, TheFifthObjectFailingUndoesTheFourNewestFirst) {
  auto outcome = install(fifth_fails());
  ASSERT_TRUE(outcome.record) << outcome.record.error().text();
  const PackInstall& record = *outcome.record;
  EXPECT_EQ(record.status, "rolledBack");
  // The literal is split before 40 because a hex escape takes in every hex digit that follows;
  // written in one piece, the 4 and the 0 would become part of the escape.
  EXPECT_EQ(record.failure, "Invalid(\"tags: at most 12, each \xE2\x89\xA4" "40 chars\")");
  EXPECT_EQ(record.updated_at, kAt);
  // The document that failed is not among them; only objects that were really made are recorded.
  ASSERT_EQ(record.created.size(), 4U);
  EXPECT_TRUE(outcome.changed);
  // The reverse of the order of making: operation B, operation A, Q2, Q1. Whatever was built on an
  // earlier object is gone before that object is removed.
  EXPECT_EQ(removed_ids(outcome.events),
            (std::vector<std::string>{record.created[3].id, record.created[2].id, record.created[1].id,
                                      record.created[0].id}));
  EXPECT_TRUE(live().empty());
  EXPECT_EQ(must(pack_store->list_installs()), std::vector<PackInstall>{record});
}

// The widest roll-back: each kind of object has been made at least once when the failure comes.
TEST_F(PackInstallation, ARollBackLeavesNothingLiveOfThePack) {
  PackManifest m = full_manifest();
  // Copies the whole operation with its units, rooms and requirements; only the name is changed
  // afterwards.
  m.contents.operations.push_back(m.contents.operations.front());
  m.contents.operations.back().name = "Blue Flag";
  // The rule store refuses a blank name: the last object fails.
  m.contents.automation.push_back(pack_rule(" "));
  const auto before = live();
  auto outcome = install(m, true);
  ASSERT_TRUE(outcome.record);
  const PackInstall& record = *outcome.record;
  ASSERT_EQ(record.status, "rolledBack");
  // Two qualifications, two operations with seven references each (the operation, two units, two
  // room templates, one requirement, one logistics requirement), then the document, the track and
  // the first rule: 2 + 14 + 3 = 19. The blank rule is not counted.
  EXPECT_EQ(record.created.size(), 19U);
  std::vector<std::string> operation_ids;
  for (const auto& ref : record.created)
    if (ref.kind == "operation") operation_ids.push_back(ref.id);
  // The ids of the removed operations are passed so that readiness requirements left behind would
  // show up as well; the state before had none.
  EXPECT_EQ(live(operation_ids), before);
  // Documents and tracks are archived, not deleted.
  EXPECT_EQ(must(knowledge->get_doc(id_of(record.created, "knowledge", "Launch SOP"), knowledge_viewer(lead))).status,
            "archived");
  EXPECT_EQ(must(training::get_track(*training, id_of(record.created, "track", "Basic flight")))->status, "archived");
}

// The rule is deleted beforehand, so undoing it cannot succeed. It stands last in the list and is
// therefore tried first, which leaves two more steps to show that the undo goes on.
TEST_F(PackInstallation, AFailingUndoStepIsLoggedAndTheNextOneRuns) {
  const auto q = qualification("Pilot");
  const auto op = operation("Red Flag");
  // Needs this-> because the new variable already hides the fixture's method of the same name
  // within its own initialiser.
  const auto rule = this->rule("Gone");
  ASSERT_TRUE(automation->delete_rule(rule.id));
  const std::vector<PackObjectRef> created = {{"qualification", "Pilot", q.id, 1},
                                              {"operation", "Red Flag", op.id, op.revision},
                                              {"automation", "Gone", rule.id, 1}};
  std::vector<operations::OpsEvent> events;
  ::testing::internal::CaptureStderr();
  packs::undo_created(stores(), created, lead, kLead, kNow, events);
  const std::string log = ::testing::internal::GetCapturedStderr();
  // Compared in full, so exactly one step was skipped and nothing else was written to the error
  // stream.
  EXPECT_EQ(log, "[packs] compensation skipped automation " + rule.id + ": NotFound\n");
  EXPECT_EQ(removed_ids(events), (std::vector<std::string>{op.id, q.id}));
}

// The undo must not stop where a removal on request would. An answer given while the installation
// was still running may not leave half a pack behind.
TEST_F(PackInstallation, AnOperationTakenIntoUseIsStillRemovedWithWhatThePackMadeForIt) {
  const auto op = operation("Red Flag");
  const auto wing = unit(op.id, "Wing");
  const auto net = room(op.id, "Net", wing.id);
  const auto fuel = logistics(op.id, "Fuel", 3);
  const auto q = qualification("Pilot");
  const auto readiness = requirement(op.id, q.id);
  // Someone said yes meanwhile: the uninstall-style removal refuses it.
  operations::ParticipationPatch yes;
  yes.rsvp = "yes";
  must(ops->set_participation_unkeyed(op.id, "acc_pilot", yes, kLead, kNow));
  // Listed as an installation would have made them, the operation first. Newest first then means
  // that its parts are undone before the operation itself.
  const std::vector<PackObjectRef> created = {{"operation", "Red Flag", op.id, op.revision},
                                              {"unit", "Wing", wing.id, 1},
                                              {"roomTemplate", "Net", net.id, 1},
                                              {"requirement", "member \u00b7 Pilot", readiness.id, 1},
                                              {"logisticsRequirement", "Fuel", fuel.id, 1}};
  std::vector<operations::OpsEvent> events;
  ::testing::internal::CaptureStderr();
  packs::undo_created(stores(), created, lead, kLead, kNow, events);
  // Nothing was logged, so no step was skipped, the operation's removal included.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  const auto s = snapshot();
  EXPECT_TRUE(s.operations.empty());
  EXPECT_TRUE(s.units.empty());
  EXPECT_TRUE(s.room_templates.empty());
  EXPECT_TRUE(s.requirements.empty());
  EXPECT_TRUE(must(preflight->list_requirements(op.id)).empty());
  // The qualification is not in the created list, so the undo leaves it alone, although a
  // requirement that was undone referred to it.
  EXPECT_EQ(s.qualifications.size(), 1U);
}

TEST_F(PackInstallation, ARecordThatCannotBeWrittenUndoesTheObjectsBeforeTheError) {
  // The trigger stops inserts into the table of installations and nothing else. The objects are
  // therefore all made, and the first thing to fail is the writing of the record.
  support::exec(pack_store->path(),
                "CREATE TRIGGER refuse_installs BEFORE INSERT ON pk_installs BEGIN SELECT RAISE(ABORT, 'disk says "
                "no'); END;");
  const PackManifest m = full_manifest();
  const auto before = live();
  auto outcome = install(m);
  // Unlike a failure while making objects, this one leaves no record to return: the caller gets
  // the storage error, with the database's own message in it.
  ASSERT_FALSE(outcome.record);
  EXPECT_EQ(outcome.record.error().kind, packs::PackError::Kind::Storage);
  EXPECT_NE(outcome.record.error().text().find("disk says no"), std::string::npos);
  // True although nothing live remains, because the stores were written to in between. A refusal,
  // which never gets that far, reports false.
  EXPECT_TRUE(outcome.changed);
  EXPECT_EQ(live(), before);
  // The creates and the undo both reached the journal, and both are handed back.
  EXPECT_EQ(outcome.events.back().seq, snapshot().seq);
  EXPECT_FALSE(removed_ids(outcome.events).empty());
  EXPECT_TRUE(must(pack_store->list_installs()).empty());
}

// The outcome does not depend on which of the two comes first, so the test counts successes and
// does not ask for the winner.
TEST_F(PackInstallation, TwoInstallationsOfOnePackAtOnceMakeOneOfEach) {
  const PackManifest m = full_manifest();
  std::vector<packs::InstallOutcome> outcomes(2);
  // Each thread writes only to its own element of a vector that already has its full size, so the
  // results need no lock.
  support::run_together(2, [&](int i) { outcomes[static_cast<std::size_t>(i)] = install(m); });
  int ok = 0;
  for (const auto& o : outcomes) {
    if (o.record) {
      ++ok;
      EXPECT_EQ(o.record->status, "installed");
    } else {
      // The loser is turned away for the installed pack and not for clashing names. Its check must
      // therefore have seen the winner's finished record, so the two cannot have planned side by
      // side.
      EXPECT_EQ(o.record.error(), packs::PackError::conflict("pack cannot be installed: pack.err.alreadyInstalled"));
      EXPECT_FALSE(o.changed);
    }
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(must(pack_store->list_installs()).size(), 1U);
  // These are the numbers of a single full pack; objects made twice or a partial second run would
  // raise them.
  const auto s = snapshot();
  EXPECT_EQ(s.operations.size(), 1U);
  EXPECT_EQ(s.units.size(), 2U);
  EXPECT_EQ(s.qualifications.size(), 2U);
  EXPECT_EQ(must(automation->list_rules()).size(), 1U);
}

// Every limit of a receiving store, once at the limit and once past it: at
// the limit the gate passes the pack and the installation succeeds; past it
// the gate refuses what the store would refuse during the installation. The
// stores count a text's characters, so each text limit is also filled with
// characters of two, three and four bytes.
TEST_F(PackInstallation, TheGatePassesExactlyWhatTheStoresAccept) {
  struct Limit {
    const char* what;
    std::function<void(PackManifest&, std::size_t)> fill;  // the text or count at `at`, or one more
    std::size_t at;
    std::string refused;  // the gate's message past the limit
    bool text = true;     // a text's length, not a count or a number
  };
  // The character that texts are filled with. The lambdas hold it by reference, so the loop below
  // can change it and the same list of limits serves for each width.
  std::string unit = "x";
  // Counts characters, not bytes: 120 of a four-byte character make a text of 480 bytes that must
  // still pass a limit of 120.
  const auto text = [&](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  // The fill functions replace whole lists, so each pack holds just what its limit needs and a
  // refusal can only come from the value under test.
  const std::vector<Limit> limits = {
      {"rule name", [&](PackManifest& m, std::size_t n) { m.contents.automation = {pack_rule(text(n))}; }, 120,
       "automation.name is required (\u2264120 chars)"},
      {"rule description", [&](PackManifest& m, std::size_t n) {
         m.contents.automation = {pack_rule("Rule")};
         m.contents.automation[0].description = text(n);
       }, 2000, "automation.description too long"},
      {"track name", [&](PackManifest& m, std::size_t n) { m.contents.tracks = {pack_track(text(n))}; }, 120,
       "track.name is required (\u2264120 chars)"},
      {"step title", [&](PackManifest& m, std::size_t n) {
         m.contents.tracks = {pack_track("Track")};
         m.contents.tracks[0].steps[0].title = text(n);
       }, 120, "track Track needs 1\u201340 steps with titles and kinds"},
      {"track description", [&](PackManifest& m, std::size_t n) {
         m.contents.tracks = {pack_track("Track")};
         m.contents.tracks[0].description = text(n);
       }, 4000, "track.description too long"},
      {"document summary", [&](PackManifest& m, std::size_t n) {
         m.contents.knowledge = {pack_doc("Doc")};
         m.contents.knowledge[0].summary = text(n);
       }, 600, "knowledge Doc: summary too long"},
      {"document tags", [&](PackManifest& m, std::size_t n) { m.contents.knowledge = {pack_doc("Doc", n)}; }, 12,
       "knowledge Doc: tags: at most 12, each \u226440 chars", false},
      {"document tag length", [&](PackManifest& m, std::size_t n) {
         m.contents.knowledge = {pack_doc("Doc")};
         // Replaces one of the two short tags that pack_doc puts in by default, so the count stays
         // well within its own limit.
         m.contents.knowledge[0].tags[0] = text(n);
       }, 40, "knowledge Doc: tags: at most 12, each \u226440 chars"},
      {"operation name", [&](PackManifest& m, std::size_t n) { m.contents.operations = {pack_operation(text(n))}; },
       120, "operation.name is required (\u2264120 chars)"},
      {"operation description", [&](PackManifest& m, std::size_t n) {
         m.contents.operations = {pack_operation("Op")};
         m.contents.operations[0].description = text(n);
       }, 4000, "operation.description too long"},
      {"operation kind", [&](PackManifest& m, std::size_t n) {
         m.contents.operations = {pack_operation("Op")};
         m.contents.operations[0].kind = text(n);
       }, 120, "operation.kind too long"},
      {"unit name", [&](PackManifest& m, std::size_t n) {
         m.contents.operations = {pack_operation("Op")};
         m.contents.operations[0].units = {pack_unit(text(n))};
       }, 120, "unit.name is required (\u2264120 chars)"},
      // Named apart: an existing qualification of the same name is reused, not made.
      {"qualification name", [&](PackManifest& m, std::size_t n) {
         // The last character is a digit, so the length is still n: for 120 it is 119 characters
         // and "0", for 121 it is 120 characters and "1".
         m.contents.qualifications = {{text(n - 1) + std::to_string(n % 10), "", ""}};
       }, 120, "qualification.name is required (\u2264120 chars)"},
      {"qualification category", [&](PackManifest& m, std::size_t n) {
         // The name holds the filling character and the length, as in "Qual x120", so no round
         // finds the qualification of an earlier one. A reused one would not be made, and its
         // category would never reach the store.
         m.contents.qualifications = {{"Qual " + unit + std::to_string(n), text(n), ""}};
       }, 120, "qualification.category too long"},
      {"qualification description", [&](PackManifest& m, std::size_t n) {
         m.contents.qualifications = {{"Described " + unit + std::to_string(n), "", text(n)}};
       }, 4000, "qualification.description too long"},
      {"room template name", [&](PackManifest& m, std::size_t n) {
         m.contents.operations = {pack_operation("Op")};
         m.contents.operations[0].room_templates = {pack_room(text(n))};
       }, 120, "roomTemplate.name is required (\u2264120 chars)"},
      {"room template notes", [&](PackManifest& m, std::size_t n) {
         m.contents.operations = {pack_operation("Op")};
         m.contents.operations[0].room_templates = {pack_room("Net")};
         m.contents.operations[0].room_templates[0].notes = text(n);
       }, 4000, "roomTemplate.notes too long"},
      {"logistics notes", [&](PackManifest& m, std::size_t n) {
         m.contents.operations = {pack_operation("Op")};
         m.contents.operations[0].logistics_requirements = {pack_logistics("Fuel")};
         m.contents.operations[0].logistics_requirements[0].notes = text(n);
       }, 4000, "logisticsRequirement.notes too long"},
      // Quantities below 10^12: the last double below it, then 10^12 itself.
      {"logistics quantity", [&](PackManifest& m, std::size_t n) {
         m.contents.operations = {pack_operation("Op")};
         m.contents.operations[0].logistics_requirements = {pack_logistics("Fuel")};
         // Here n is only a switch, 0 or 1. Doubles of this size lie 2^-13 apart, so the accepted
         // value is about 0.00012 below 10^12 and must get through the JSON text without being
         // rounded up to it.
         m.contents.operations[0].logistics_requirements[0].quantity =
             n == 0 ? std::nextafter(1e12, 0.0) : 1e12;
       }, 0, "logisticsRequirement Fuel needs a positive quantity and a priority in low|normal|high|critical", false},
  };

  // Gives each pack an id of its own, since the stores are shared and a second installation of the
  // same id would be refused. 17 text limits in four widths and two other limits, each tried
  // twice, make 17 * 4 * 2 + 2 * 2 = 140 packs.
  int serial = 0;
  for (const char* each : {"x", "\u00e9", "\u20ac", "\U0001d11e"}) {
    unit = each;
    for (const auto& limit : limits) {
      // A count or a number does not depend on the filling character, so these limits run in the
      // first round only.
      if (!limit.text && unit != "x") continue;
      for (const bool past : {false, true}) {
        const std::string what = std::string(limit.what) + " of " + std::to_string(limit.at + (past ? 1 : 0)) +
                                 (limit.text ? " \"" + unit + "\"" : "");
        PackManifest m = base_manifest();
        m.id = "limit-" + std::to_string(++serial);
        limit.fill(m, limit.at + (past ? 1 : 0));
        // The gate is asked on its own and its answer kept aside. The installation below runs in
        // either case, so both judgements on the same pack can be compared.
        auto checked = packs::validate_manifest(packs::write_manifest_json(m));
        // Names such as "Op" and "Doc" come back in many rounds and clash with what earlier ones
        // installed; without acceptance the pack would be refused before reaching the limit.
        auto outcome = install(m, true);
        // Holds past the limit too: a store that refuses an object leads to a roll-back, and that
        // still returns a record.
        ASSERT_TRUE(outcome.record) << what << ": " << outcome.record.error().text();
        if (!past) {
          EXPECT_TRUE(checked) << what << ": " << checked.error().text();
          EXPECT_EQ(outcome.record->status, "installed") << what;
          continue;
        }
        // Noted without ending the test, so one run shows all limits where the gate and the
        // expectation differ.
        if (checked) {
          ADD_FAILURE() << what << " passed the gate past its limit";
          continue;
        }
        EXPECT_EQ(checked.error(), packs::PackError::invalid(limit.refused)) << what;
        // The store refuses it as well: the gate is no stricter than the install.
        EXPECT_EQ(outcome.record->status, "rolledBack") << what;
      }
    }
  }
}

}  // namespace packs_install_test
