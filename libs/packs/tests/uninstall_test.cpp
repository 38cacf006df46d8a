// Local overrides and uninstalling, over real stores in a temporary folder.
// The installation is laid down directly: its objects made through the
// stores, its record written to packs.db with the revisions they had.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "packs/overrides.hpp"
#include "packs/store.hpp"
#include "packs/uninstall.hpp"
#include "stores_fixture.hpp"

namespace packs_uninstall_test {

using namespace packs_stores_test;
using packs::PackInstall;
using packs::PackObjectRef;

// Saved with every record written here and compared as text after an uninstall, which must keep it
// unchanged.
constexpr const char* kManifestText = R"({"format":"quorvane.pack/1","id":"org.alpha","name":"Alpha"})";
// Later than kNow, which stamps the installation, so an updated_at of kLater shows that the
// uninstall wrote the record.
constexpr const char* kLater = "2026-03-02T08:00:00Z";

// The stop of an uninstall that finds a readiness requirement added since it
// was planned.
packs::PackError requirement_added(const std::string& requirement, const std::string& operation) {
  // The whole error is built, so the tests compare the wording and both ids and not just the kind.
  return packs::PackError::conflict("a readiness requirement (" + requirement + ") was added to operation " +
                                    operation + " since the uninstall was planned; it is kept - retry the uninstall");
}

// Keeps the order of the references, so the comparisons below check the order of a list as well as
// its members.
std::vector<std::string> ids_of(const std::vector<PackObjectRef>& refs) {
  std::vector<std::string> out;
  for (const auto& r : refs) out.push_back(r.id);
  return out;
}

// One installed pack: qualification Pilot; a draft operation with a lead
// unit, a wing under it, a room template of the lead unit, a readiness
// requirement for Pilots and a logistics requirement; a draft document, a
// track and a rule.
template <class E>
void ok(std::expected<void, E> r) {
  // The counterpart of must for operations that answer without a value; it throws in the same way.
  if (!r) throw std::runtime_error(r.error().text());
}

// Not a gtest class itself, so a test can build further packs, each with its own folder and
// stores, and run a case on each. The record lists the objects with the revisions they had when
// made; edits through the helpers below change the stores and leave the record as it was, which is
// what makes an override visible.
struct InstalledPack : ServerStores {
  std::shared_ptr<packs::PackStore> pack_store = must(packs::PackStore::open(dir / "packs.db"));
  PackInstall record;
  PackObjectRef qual, op, lead_unit, wing, room_ref, readiness, logistics_ref, doc, track_ref, rule_ref;

  // Adds the reference to the record in memory and hands back a copy. Nothing reaches packs.db
  // until save, so an object made after install needs another save to belong to the stored pack.
  template <class R>
  PackObjectRef made(const char* kind, const std::string& name, const R& object) {
    PackObjectRef ref{kind, name, object.id, static_cast<std::uint64_t>(object.revision)};
    record.created.push_back(ref);
    return ref;
  }

  // Objects are made in the order in which they need each other's ids: the qualification before
  // the requirement naming it, the operation before its units, the lead unit before the wing and
  // the room. This is also the order of record.created, in which the tests expect the overrides.
  void install() {
    record.id = "pki_0001";
    record.pack_id = "org.alpha";
    record.name = "Alpha";
    record.version = "1.0.0";
    record.status = "installed";
    record.installed_by = kLead;
    record.installed_at = kNow;
    record.updated_at = kNow;
    qual = made("qualification", "Pilot", qualification("Pilot", "flight"));
    // The variable hides the method of the same name from its own initialiser on, so the call
    // needs this->.
    const auto operation = this->operation("Patrol");
    op = made("operation", "Patrol", operation);
    const auto lead = unit(operation.id, "Lead");
    lead_unit = made("unit", "Lead", lead);
    wing = made("unit", "Wing", unit(operation.id, "Wing", lead.id));
    room_ref = made("roomTemplate", "Lead net", room(operation.id, "Lead net", lead.id));
    // The two escapes are the UTF-8 bytes of a middle dot; the space after them ends the second
    // escape, which would otherwise take in following hex digits. The scope in the name is
    // "member" because no unit is passed.
    readiness = made("requirement", "member \xC2\xB7 Pilot", requirement(operation.id, qual.id));
    logistics_ref = made("logisticsRequirement", "Fuel", logistics(operation.id, "Fuel", 4));
    // Left a draft: publishing it is one of the changes tested below.
    doc = made("knowledge", "Patrol SOP", document("Patrol SOP", "draft"));
    track_ref = made("track", "Patrol school", track("Patrol school"));
    rule_ref = made("automation", "Patrol alert", rule("Patrol alert"));
    save(record);
  }

  // Replaces the stored row when the id is already there, so the tests can alter record and save
  // it again.
  void save(const PackInstall& install) {
    auto db = must(packs::connect(*pack_store));
    ok(packs::PackStore::save_install(db, install, kManifestText));
  }

  // record.id must be stored: the optional is dereferenced without a check.
  packs::StoredInstall stored() { return *must(pack_store->get_install_with_manifest(record.id)); }

  // Takes the pack from record.id, so a test that changes the id uninstalls another record. The
  // callback runs after planning and before the removals, which lets a test change the stores or
  // packs.db in that gap; without one nothing happens there.
  packs::UninstallOutcome uninstall(std::function<void()> between = {}) {
    packs::UninstallRequest request;
    request.install_id = record.id;
    request.member = lead;
    request.actor = kLead;
    request.now = kLater;
    request.between_phases = std::move(between);
    return packs::uninstall_pack(*pack_store, stores(), request);
  }

  std::vector<std::string> overrides(const packs::MemberContext& who) {
    return ids_of(packs::with_local_overrides(stored().install, stores(), who).local_overrides);
  }

  // Edits through the stores' own update operations.
  void edit_unit(const std::string& id, const std::string& name) {
    // A patch with the name alone. The revision grows even when the name goes back to its old
    // text, which the override cases rely on.
    operations::UnitPatch patch;
    patch.name = name;
    must(ops->update_unit(id, patch, kLead, kNow));
  }
  void edit_operation() {
    operations::OperationPatch patch;
    patch.description = "changed here";
    must(ops->update_operation(op.id, patch, kLead, kNow));
  }
  void edit_doc(const std::string& id, const std::string& visibility = "org") {
    // The input carries the content under the existing id; the status is left as it is, so an
    // edited draft is still a draft.
    knowledge::KnowledgeDocInput in;
    in.id = id;
    in.title = "Patrol SOP, local";
    in.kind = "sop";
    in.body = "# Ours";
    in.visibility = visibility;
    must(knowledge->upsert_doc(in, packs::knowledge_viewer(lead), kNow));
  }
  void publish_doc(const std::string& id) {
    must(knowledge->set_doc_status(id, "published", packs::knowledge_viewer(lead), kNow));
  }
  void edit_track(const std::string& awards = "") {
    // set_track takes a whole track, so the current name, validity and steps are carried over; the
    // description changes, along with the award if one is given.
    auto current = *must(training::get_track(*training, track_ref.id));
    training::TrackParams p;
    p.id = current.id;
    p.name = current.name;
    p.description = "ours now";
    p.awards_qualification_id = awards;
    p.validity_days = current.validity_days;
    p.steps = current.steps;
    must(training::set_track(*training, p, must(ops->snapshot()), kLead, kNow));
  }
  void grant(const std::string& qualification_id) {
    must(ops->grant_member_qualification("acc_pilot", qualification_id, "", "", kLead, kNow));
  }
  void archive_operation() {
    for (const char* next : {"cancelled", "archived"}) must(ops->set_operation_status(op.id, next, kLead, kNow, "manual"));
  }

  bool operation_exists(const std::string& id) { return must(ops->get_operation(id)).has_value(); }
  bool qualification_exists(const std::string& id) {
    const auto snap = must(ops->snapshot());
    return std::ranges::any_of(snap.qualifications, [&](const auto& q) { return q.id == id; });
  }
  // An archived track can still be read, so its status tells archiving from deletion. The track
  // must exist, as the result is dereferenced.
  std::string track_status(const std::string& id) { return must(training::get_track(*training, id))->status; }
  std::string doc_status(const std::string& id) {
    return must(knowledge->get_doc(id, packs::knowledge_viewer(lead))).status;
  }
  bool rule_exists(const std::string& id) { return must(automation->get_rule(id)).has_value(); }
  bool readiness_exists(const std::string& id) { return must(preflight->requirement(id)).has_value(); }
};

struct Installed : ::testing::Test, InstalledPack {
  // Runs before each test, so a test starts with the pack stored. Tests that need a fresh pack for
  // each case build their own.
  void SetUp() override { install(); }
};

// --- local overrides ------------------------------------------------------

TEST_F(Installed, TheOverridesAreTheCreatedObjectsChangedOrTakenIntoUseSince) {
  // The expected ids are functions because the ids are known only once the case's own pack has
  // been installed.
  struct Case {
    const char* what;
    std::function<void(InstalledPack&)> change;
    std::function<std::vector<std::string>(InstalledPack&)> lead_sees;    // operations authority
    std::function<std::vector<std::string>(InstalledPack&)> member_sees;  // no authority, no leader
  };
  const auto none = [](InstalledPack&) { return std::vector<std::string>{}; };
  const std::vector<Case> cases = {
      {"nothing changed: equal revisions are no override", [](InstalledPack&) {}, none, none},
      {"one unit edited, and edited back: its revision grew",
       [](InstalledPack& t) {
         // The second edit restores the name, so the content equals the installed one; the
         // revision alone tells that it was touched.
         t.edit_unit(t.wing.id, "Wing two");
         t.edit_unit(t.wing.id, "Wing");
       },
       [](InstalledPack& t) { return std::vector{t.wing.id}; }, [](InstalledPack& t) { return std::vector{t.wing.id}; }},
      {"a qualification granted, never edited", [](InstalledPack& t) { t.grant(t.qual.id); },
       [](InstalledPack& t) { return std::vector{t.qual.id}; }, [](InstalledPack& t) { return std::vector{t.qual.id}; }},
      {"document and track edited, then archived",
       [](InstalledPack& t) {
         // Both are edited first and would be overrides, as the next case shows; archiving takes
         // them off the list again.
         t.edit_doc(t.doc.id);
         t.edit_track();
         must(t.knowledge->set_doc_status(t.doc.id, "archived", packs::knowledge_viewer(t.lead), kNow));
         must(training::set_track_status(*t.training, t.track_ref.id, "archived", kNow));
       },
       none, none},
      {"document and track edited (a draft is seen by its author and authority only)",
       [](InstalledPack& t) {
         t.edit_doc(t.doc.id);
         t.edit_track();
       },
       [](InstalledPack& t) { return std::vector{t.doc.id, t.track_ref.id}; },
       [](InstalledPack& t) { return std::vector{t.track_ref.id}; }},
      {"a published document for leaders counts only for whom may see it",
       [](InstalledPack& t) {
         // Edited to the narrower visibility while a draft, then published: what hides it from the
         // member is now the visibility and not the draft status.
         t.edit_doc(t.doc.id, "leaders");
         t.publish_doc(t.doc.id);
       },
       [](InstalledPack& t) { return std::vector{t.doc.id}; }, none},
      {"a published document for everyone",
       [](InstalledPack& t) { t.publish_doc(t.doc.id); },
       [](InstalledPack& t) { return std::vector{t.doc.id}; }, [](InstalledPack& t) { return std::vector{t.doc.id}; }},
      {"deleted objects are none",
       [](InstalledPack& t) {
         // The edit alone would make the wing an override; once deleted it has no revision left to
         // compare.
         t.edit_unit(t.wing.id, "Wing two");
         must(t.ops->delete_unit(t.wing.id, kLead, kNow));
         ok(t.automation->delete_rule(t.rule_ref.id));
       },
       none, none},
      {"requirements are never overrides",
       [](InstalledPack& t) {
         auto r = *must(t.preflight->requirement(t.readiness.id));
         r.min_count = 5;
         must(t.preflight->upsert_requirement(r, kLead, kNow));
         operations::RequirementParams p;
         p.id = t.logistics_ref.id;
         p.operation_id = t.op.id;
         p.category = "fuel";
         p.label = "More fuel";
         p.quantity = 9;
         p.priority = "low";
         must(t.ops->upsert_requirement(p, kLead, kNow));
       },
       none, none},
      {"an archived operation whose revision grew is found; its units no longer are",
       [](InstalledPack& t) {
         // The wing is edited first, so its absence from the list is due to the archiving and not
         // to an unchanged revision.
         t.edit_unit(t.wing.id, "Wing two");
         t.archive_operation();
       },
       [](InstalledPack& t) { return std::vector{t.op.id}; }, [](InstalledPack& t) { return std::vector{t.op.id}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new pack for each case, so no change carries over to the next.
    InstalledPack t;
    t.install();
    c.change(t);
    EXPECT_EQ(t.overrides(t.lead), c.lead_sees(t));
    EXPECT_EQ(t.overrides(t.member), c.member_sees(t));
    auto checked = packs::with_local_overrides_checked(t.stored().install, t.stores(), t.lead);
    ASSERT_TRUE(checked) << checked.error().text();
    EXPECT_EQ(ids_of(checked->local_overrides), c.lead_sees(t));
  }
}

TEST_F(Installed, OneReadingForEveryRecordGivesEachRecordWhatItsOwnReadingGives) {
  // A second installation, of an operation that is archived since and a
  // qualification; the first has a unit and its rule edited.
  PackInstall second = record;
  second.id = "pki_0002";
  second.installed_at = kLater;
  second.created.clear();
  const auto other_qual = qualification("Gunner");
  // Pushed here and not through made, which would add the object to the first record.
  second.created.push_back({"qualification", "Gunner", other_qual.id, other_qual.revision});
  const auto other_op = operation("Escort");
  second.created.push_back({"operation", "Escort", other_op.id, other_op.revision});
  save(second);
  for (const char* next : {"cancelled", "archived"})
    must(ops->set_operation_status(other_op.id, next, kLead, kNow, "manual"));
  grant(other_qual.id);
  edit_unit(lead_unit.id, "Lead two");
  automation::RuleInput changed;
  changed.id = rule_ref.id;
  changed.name = "Patrol alert, ours";
  changed.definition = notify_definition();
  must(automation->upsert_rule(changed, kLead, kLead, kNow));

  const auto installs = must(pack_store->list_installs());
  ASSERT_EQ(installs.size(), 2u);
  for (const auto* who : {&lead, &member}) {
    // The stores are read once for all the records; each record's overrides must then equal those
    // of a reading made for it alone, for the lead and for the member.
    const auto sources = packs::read_override_sources(installs, stores(), *who);
    for (const auto& install : installs)
      EXPECT_EQ(packs::set_local_overrides(install, sources), packs::with_local_overrides(install, stores(), *who));
  }
  const auto sources = packs::read_override_sources(installs, stores(), lead);
  // Index 0 is the newer pki_0002: its qualification counts because it is held, its operation
  // because the archiving raised the revision. Index 1 is the first pack with its edited unit and
  // rule.
  EXPECT_EQ(ids_of(packs::set_local_overrides(installs[0], sources).local_overrides),
            (std::vector{other_qual.id, other_op.id}));
  EXPECT_EQ(ids_of(packs::set_local_overrides(installs[1], sources).local_overrides),
            (std::vector{lead_unit.id, rule_ref.id}));
}

TEST_F(Installed, AStoreThatCannotBeReadHidesItsKindsFromTheListingAndFailsTheStrictReading) {
  edit_track();
  edit_unit(wing.id, "Wing two");
  // Taken before the damage, so that the track's absence below can be put down to the unreadable
  // store.
  ASSERT_EQ(overrides(lead), (std::vector{wing.id, track_ref.id}));
  // The training file replaced by a folder: nothing there can be opened.
  std::filesystem::remove(dir / "training.db");
  std::filesystem::create_directory(dir / "training.db");
  EXPECT_EQ(overrides(lead), std::vector{wing.id});
  auto checked = packs::with_local_overrides_checked(stored().install, stores(), lead);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind, packs::PackError::Kind::Storage);
  // Neither would an uninstall of it run; one of a pack without a track (nor
  // a qualification, which a track might use) does not read that store at all.
  EXPECT_EQ(uninstall().record.error().kind, packs::PackError::Kind::Storage);
  // The failure comes before any change: the record is still installed and the rule, which an
  // uninstall removes early, is still there.
  EXPECT_EQ(stored().install.status, "installed");
  EXPECT_TRUE(rule_exists(rule_ref.id)) << "nothing was changed";
  std::erase_if(record.created,
                [](const PackObjectRef& r) { return r.kind == "track" || r.kind == "qualification"; });
  // A second record under a new id; uninstall then works on that one and the first stays stored.
  record.id = "pki_0002";
  save(record);
  auto done = uninstall();
  ASSERT_TRUE(done.record) << done.record.error().text();
  EXPECT_EQ(done.record->status, "uninstalled");
}

TEST_F(Installed, NotingDetachedKeepsOneEntryPerObjectAndNoOverride) {
  PackInstall install = stored().install;
  install.local_overrides = {wing};
  std::vector<PackObjectRef> detached;
  packs::note_detached(install, detached, op);
  // Kind and id identify an object: the other name and revision do not make this a second entry,
  // and the first one stays.
  packs::note_detached(install, detached, PackObjectRef{op.kind, "renamed", op.id, 7});
  packs::note_detached(install, detached, wing);
  packs::note_detached(install, detached, PackObjectRef{"roomTemplate", "", wing.id, 0});  // same id, other kind
  ASSERT_EQ(detached.size(), 2u);
  EXPECT_EQ(detached[0], op);
  EXPECT_EQ(detached[1].kind, "roomTemplate");
}

TEST_F(Installed, TheRecordIsReadWithItsManifestTextAndAnUnknownIdIsNone) {
  const auto found = stored();
  EXPECT_EQ(found.manifest_text, kManifestText);
  EXPECT_EQ(found.install, record);
  // An unknown or empty id is a good result holding nothing; an error would make must throw.
  EXPECT_FALSE(must(pack_store->get_install_with_manifest("pki_none")).has_value());
  EXPECT_FALSE(must(pack_store->get_install_with_manifest("")).has_value());
}

// --- uninstalling ---------------------------------------------------------

TEST_F(Installed, AnUntouchedPackIsRemovedOrArchivedWholeAndNothingIsDetached) {
  auto done = uninstall();
  ASSERT_TRUE(done.record) << done.record.error().text();
  EXPECT_TRUE(done.changed);
  EXPECT_EQ(done.record->status, "uninstalled");
  EXPECT_EQ(done.record->failure, "");
  EXPECT_EQ(done.record->updated_at, kLater);
  EXPECT_TRUE(done.record->detached.empty());
  EXPECT_TRUE(done.record->local_overrides.empty());

  EXPECT_FALSE(rule_exists(rule_ref.id));
  EXPECT_EQ(track_status(track_ref.id), "archived");
  EXPECT_EQ(doc_status(doc.id), "archived");
  EXPECT_FALSE(operation_exists(op.id));
  EXPECT_TRUE(must(ops->list_units(op.id)).empty());
  EXPECT_TRUE(must(ops->list_room_templates(op.id)).empty());
  EXPECT_TRUE(must(ops->list_requirement_ids(op.id)).empty());
  // The readiness requirement is in the preflight store, so it goes by a removal of its own and
  // not with the operation's rows.
  EXPECT_FALSE(readiness_exists(readiness.id));
  EXPECT_FALSE(qualification_exists(qual.id));
  // The journal entries of the removals, for the caller to announce: the
  // operation's and the qualification's among them.
  std::vector<std::string> removed;
  // Other kinds of events are passed over; the order of these two matters, since the comparison
  // below expects the operation before the qualification.
  for (const auto& e : done.events) {
    if (const auto* r = std::get_if<operations::ops_op::RemoveOperation>(&e.op)) removed.push_back(r->id);
    if (const auto* r = std::get_if<operations::ops_op::RemoveQualification>(&e.op)) removed.push_back(r->id);
  }
  EXPECT_EQ(removed, (std::vector{op.id, qual.id}));

  const auto after = stored();
  EXPECT_EQ(after.install, *done.record) << "written as returned, overrides aside";
  EXPECT_EQ(after.manifest_text, kManifestText);
  // Final: a second attempt is refused and changes nothing.
  auto again = uninstall();
  ASSERT_FALSE(again.record);
  EXPECT_EQ(again.record.error(), packs::PackError::conflict("install is uninstalled"));
  EXPECT_FALSE(again.changed);
}

TEST_F(Installed, AnOperationTakenIntoUseStaysWithEveryPackObjectInIt) {
  struct Case {
    const char* what;
    std::function<void(InstalledPack&)> use;
    bool operation_is_override;  // its revision grew: named there, not among the detached
  };
  const std::vector<Case> cases = {
      {"published",
       [](InstalledPack& t) { must(t.ops->set_operation_status(t.op.id, "published", kLead, kNow, "manual")); },
       true},
      {"a member joined",
       [](InstalledPack& t) {
         operations::ParticipationPatch yes;
         yes.rsvp = "yes";
         must(t.ops->set_participation_unkeyed(t.op.id, "acc_pilot", yes, kLead, kNow));
       },
       false},
      {"a unit was added", [](InstalledPack& t) { t.unit(t.op.id, "Their own"); }, false},
      {"a readiness requirement was added",
       [](InstalledPack& t) { t.requirement(t.op.id, t.qualification("Medic").id); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InstalledPack t;
    t.install();
    c.use(t);
    auto done = t.uninstall();
    ASSERT_TRUE(done.record) << done.record.error().text();
    EXPECT_EQ(done.record->status, "uninstalled");
    EXPECT_TRUE(t.operation_exists(t.op.id));
    EXPECT_TRUE(t.readiness_exists(t.readiness.id));
    // The qualification stays too: the kept readiness requirement names it.
    std::vector<std::string> detached{t.op.id, t.lead_unit.id, t.wing.id, t.room_ref.id, t.readiness.id,
                                      t.logistics_ref.id, t.qual.id};
    // The list starts with the operation, so erasing the first entry leaves the other six; the
    // operation then shows up among the overrides instead.
    if (c.operation_is_override) {
      detached.erase(detached.begin());
      EXPECT_EQ(ids_of(done.record->local_overrides), std::vector{t.op.id});
    }
    EXPECT_EQ(ids_of(done.record->detached), detached);
    EXPECT_TRUE(t.qualification_exists(t.qual.id));
    EXPECT_FALSE(t.rule_exists(t.rule_ref.id));
    EXPECT_EQ(t.track_status(t.track_ref.id), "archived");
    EXPECT_EQ(t.doc_status(t.doc.id), "archived");
  }
}

TEST_F(Installed, LocalOverridesStayWithoutBeingListedAsDetached) {
  // The operation was edited: it stays and is an override; its pack objects
  // are detached. The qualification is held: it stays, not detached.
  edit_operation();
  grant(qual.id);
  edit_doc(doc.id);
  auto done = uninstall();
  ASSERT_TRUE(done.record) << done.record.error().text();
  // The qualification is also named by the kept readiness requirement, but an override is not
  // listed a second time as detached.
  EXPECT_EQ(ids_of(done.record->local_overrides), (std::vector{qual.id, op.id, doc.id}));
  EXPECT_EQ(ids_of(done.record->detached),
            (std::vector{lead_unit.id, wing.id, room_ref.id, readiness.id, logistics_ref.id}));
  EXPECT_TRUE(operation_exists(op.id));
  EXPECT_TRUE(qualification_exists(qual.id));
  EXPECT_EQ(doc_status(doc.id), "draft") << "an edited document is the organisation's now";
  EXPECT_EQ(track_status(track_ref.id), "archived");
  // Stored as returned (the overrides are never stored).
  auto after = stored().install;
  EXPECT_EQ(after.detached, done.record->detached);
  EXPECT_TRUE(after.local_overrides.empty());
}

TEST_F(Installed, ARenamedUnitInAnUntouchedDraftGoesWithItsOperation) {
  // An edited unit does not make its operation an override, so the draft counts as untouched and
  // is removed with the renamed wing in it.
  edit_unit(wing.id, "Wing two");
  auto done = uninstall();
  ASSERT_TRUE(done.record) << done.record.error().text();
  // The wing is reported although it is gone by now, so the list tells the state found before the
  // removals.
  EXPECT_EQ(ids_of(done.record->local_overrides), std::vector{wing.id});
  EXPECT_TRUE(done.record->detached.empty());
  EXPECT_FALSE(operation_exists(op.id));
  EXPECT_FALSE(must(ops->get_unit(wing.id)).has_value());
}

TEST_F(Installed, AQualificationStaysWhileATrackUsesItAndGoesWhenOnlyRemovedRequirementsNamedIt) {
  // The pack's own track comes to award it: detached, while the track is archived.
  InstalledPack awarded;
  awarded.install();
  // As if installed so: the record holds the revision the award gave it.
  awarded.edit_track(awarded.qual.id);
  // Brings the recorded revision up to the current one, so the track counts as unchanged and the
  // uninstall archives it.
  for (auto& r : awarded.record.created)
    if (r.kind == "track") r.revision = must(training::get_track(*awarded.training, r.id))->revision;
  awarded.save(awarded.record);
  auto done = awarded.uninstall();
  ASSERT_TRUE(done.record) << done.record.error().text();
  // An archived track still names what it awards, so the qualification has to stay.
  EXPECT_EQ(ids_of(done.record->detached), std::vector{awarded.qual.id});
  EXPECT_TRUE(awarded.qualification_exists(awarded.qual.id));
  EXPECT_EQ(awarded.track_status(awarded.track_ref.id), "archived");

  // Named only by the pack's readiness requirement, removed in the same go.
  auto plain = uninstall();
  ASSERT_TRUE(plain.record) << plain.record.error().text();
  EXPECT_FALSE(qualification_exists(qual.id));
  EXPECT_FALSE(readiness_exists(readiness.id));
}

TEST_F(Installed, WhatWasArchivedOrDeletedByHandIsLeftAloneAndNotDetached) {
  must(knowledge->set_doc_status(doc.id, "archived", packs::knowledge_viewer(lead), kNow));
  must(training::set_track_status(*training, track_ref.id, "archived", kNow));
  ok(automation->delete_rule(rule_ref.id));
  must(ops->delete_operation(op.id, kLead, kNow));  // its readiness requirement is left naming it
  auto done = uninstall();
  ASSERT_TRUE(done.record) << done.record.error().text();
  EXPECT_EQ(done.record->status, "uninstalled");
  // Objects already gone or archived need no removal and are not kept by the uninstall either, so
  // none is listed.
  EXPECT_TRUE(done.record->detached.empty());
  EXPECT_FALSE(readiness_exists(readiness.id)) << "a requirement of an operation that is gone is removed";
  EXPECT_FALSE(qualification_exists(qual.id));
}

TEST_F(Installed, OnlyAnInstalledRecordCanBeUninstalled) {
  struct Case {
    std::string id;
    std::string status;
    packs::PackError error;
  };
  for (const auto& c : std::vector<Case>{{"pki_none", "", packs::PackError::not_found()},
                                         {"", "", packs::PackError::not_found()},
                                         {"pki_0002", "rolledBack", packs::PackError::conflict("install is rolledBack")},
                                         {"pki_0003", "uninstalled",
                                          packs::PackError::conflict("install is uninstalled")}}) {
    SCOPED_TRACE(c.id);
    // An empty status marks an id for which no record is stored.
    if (!c.status.empty()) {
      // A copy with the same created objects, so a refusal that came too late would show on the
      // pack's own operation and rule, checked after the loop.
      PackInstall other = record;
      other.id = c.id;
      other.status = c.status;
      save(other);
    }
    packs::UninstallRequest request;
    request.install_id = c.id;
    request.member = lead;
    request.actor = kLead;
    request.now = kLater;
    auto done = packs::uninstall_pack(*pack_store, stores(), request);
    ASSERT_FALSE(done.record);
    EXPECT_EQ(done.record.error(), c.error);
    EXPECT_FALSE(done.changed);
    EXPECT_TRUE(done.events.empty());
  }
  EXPECT_TRUE(operation_exists(op.id));
  EXPECT_TRUE(rule_exists(rule_ref.id));
}

TEST_F(Installed, ARequirementAddedAfterPlanningStopsTheUninstallAndASecondAttemptKeepsThatOperation) {
  // A second operation of the pack, removed before the stop: its journal
  // entries must still reach the caller.
  const auto first = this->operation("Escort");
  const auto first_ref = made("operation", "Escort", first);
  // made put the new reference last; the rotation moves it to the front, [a, b, c] becoming [c, a,
  // b], and the save stores the new order.
  std::rotate(record.created.begin(), record.created.end() - 1, record.created.end());  // listed first
  save(record);
  std::string added;
  // Planning has already found both operations removable; this adds a requirement that the plan
  // does not know of.
  auto stopped = uninstall([&] { added = requirement(op.id, qualification("Medic").id).id; });
  ASSERT_FALSE(stopped.record);
  const auto conflict = requirement_added(added, op.id);
  EXPECT_EQ(stopped.record.error(), conflict);
  // An error and a change at once: the caller still has events to announce.
  EXPECT_TRUE(stopped.changed);
  ASSERT_FALSE(stopped.events.empty());
  EXPECT_TRUE(std::holds_alternative<operations::ops_op::RemoveOperation>(stopped.events.back().op));
  EXPECT_FALSE(operation_exists(first_ref.id));
  // Rules, tracks and documents came first and stay done; the operation stays.
  EXPECT_FALSE(rule_exists(rule_ref.id));
  EXPECT_EQ(track_status(track_ref.id), "archived");
  EXPECT_EQ(doc_status(doc.id), "archived");
  EXPECT_TRUE(operation_exists(op.id));
  const auto kept = stored();
  // The record stays installed, which is what lets the same uninstall be run again; the failure
  // text says why it stopped.
  EXPECT_EQ(kept.install.status, "installed");
  EXPECT_EQ(kept.install.failure, "uninstall stopped: " + conflict.diagnostic());
  EXPECT_EQ(kept.install.updated_at, kLater);
  EXPECT_TRUE(kept.install.detached.empty());
  EXPECT_EQ(kept.manifest_text, kManifestText);

  auto again = uninstall();
  ASSERT_TRUE(again.record) << again.record.error().text();
  EXPECT_EQ(again.record->status, "uninstalled");
  EXPECT_EQ(again.record->failure, "");
  EXPECT_TRUE(operation_exists(op.id));
  // Planned anew, the added requirement keeps the operation and everything of the pack in it, and
  // with them the qualification. Escort is not listed, being gone since the first attempt.
  EXPECT_EQ(ids_of(again.record->detached),
            (std::vector{op.id, lead_unit.id, wing.id, room_ref.id, readiness.id, logistics_ref.id, qual.id}));
}

TEST_F(Installed, AQualificationReferencedAfterPlanningStopsTheUninstall) {
  std::string other;
  // The new requirement is in an operation outside the pack, so it does not stop the removal of
  // the pack's operation; the stop comes at the qualification, which is dealt with later.
  auto stopped = uninstall([&] { other = this->operation("Elsewhere").id; requirement(other, qual.id); });
  ASSERT_FALSE(stopped.record);
  EXPECT_EQ(stopped.record.error(),
            packs::PackError::conflict("qualification " + qual.id +
                                       " came to be referenced since the uninstall was planned; it is kept - retry "
                                       "the uninstall"));
  EXPECT_TRUE(qualification_exists(qual.id));
  EXPECT_FALSE(operation_exists(op.id)) << "the pack's operation went before the stop";
  EXPECT_TRUE(std::ranges::any_of(stopped.events, [](const operations::OpsEvent& e) {
    return std::holds_alternative<operations::ops_op::RemoveOperation>(e.op);
  }));
  EXPECT_EQ(stored().install.status, "installed");
}

TEST_F(Installed, ARecordThatCannotBeWrittenBackLeavesTheRemovalsDoneAndSaysSo) {
  // packs.db loses its table between planning and execution.
  const auto break_records = [this] {
    auto db = must(packs::connect(*pack_store));
    // A failed ASSERT leaves the lambda and not the test. Renaming keeps the rows but makes a
    // statement naming pk_installs fail.
    ASSERT_TRUE(db.exec("ALTER TABLE pk_installs RENAME TO pk_installs_gone"));
  };
  // Completed: the write's error is the answer; what was removed stays
  // removed and is reported for announcing.
  auto done = uninstall(break_records);
  ASSERT_FALSE(done.record);
  EXPECT_EQ(done.record.error().kind, packs::PackError::Kind::Storage);
  // The removals are not taken back when the record cannot be written, so the caller must look at
  // changed and events even on an error.
  EXPECT_TRUE(done.changed);
  EXPECT_FALSE(done.events.empty());
  EXPECT_FALSE(operation_exists(op.id));
  EXPECT_FALSE(rule_exists(rule_ref.id));
}

TEST_F(Installed, AStopWhoseFailureCannotBeRecordedIsLoggedAndAnswersTheStop) {
  std::string added;
  ::testing::internal::CaptureStderr();
  auto stopped = uninstall([&] {
    // Two troubles at once: the requirement stops the uninstall, and the renamed table keeps its
    // failure from being recorded.
    added = requirement(op.id, qualification("Medic").id).id;
    auto db = must(packs::connect(*pack_store));
    ASSERT_TRUE(db.exec("ALTER TABLE pk_installs RENAME TO pk_installs_gone"));
  });
  // Taken before the assertions, because this call also ends the capture; a failed ASSERT ahead of
  // it would leave stderr redirected.
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(stopped.record);
  const auto conflict = requirement_added(added, op.id);
  // The stop is the answer, not the write error, which goes to the log.
  EXPECT_EQ(stopped.record.error(), conflict);
  EXPECT_TRUE(stopped.changed);
  // rfind with position 0 can match only at the start, so a result of 0 means the log begins with
  // this text. The wording of the write error that follows is not pinned, apart from the table's
  // name.
  EXPECT_EQ(log.rfind("[packs] uninstall of " + record.id + " stopped (" + conflict.diagnostic() +
                          "), and its failure could not be recorded: ",
                      0),
            0u)
      << log;
  EXPECT_NE(log.find("pk_installs"), std::string::npos) << log;
}

}  // namespace packs_uninstall_test
