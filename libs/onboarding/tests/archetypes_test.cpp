// The archetypes over a real operations.db: what an application makes, in
// which order, what it reuses by name, what it records, and how it behaves
// twice, at the same time as another writer, and when it fails part-way.

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "onboarding/archetypes.hpp"
#include "onboarding/checklist.hpp"
#include "operations/store.hpp"

namespace {

using namespace onboarding;
using namespace onboarding_test;

constexpr const char* kLeader = "acc_lead";
// A std::string and not a char pointer, so that literals can be joined to it with +. The escapes
// keep the expected names independent of the source encoding.
const std::string kDash = "\xE2\x80\x94";

// One committed change as "what:name", to compare orders.
std::string change_of(const operations::OpsEvent& event) {
  // The lambda is instantiated for each alternative of the variant, hence if constexpr: a branch
  // naming op.unit would not compile for the other types. A change of a further kind becomes
  // "other", so it shows up as a mismatch in an expected list instead of vanishing.
  return std::visit(
      [](const auto& op) -> std::string {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, operations::ops_op::UpsertQualification>)
          return "qualification:" + op.qualification.name;
        else if constexpr (std::is_same_v<T, operations::ops_op::UpsertOperation>)
          return "operation:" + op.operation.name;
        else if constexpr (std::is_same_v<T, operations::ops_op::UpsertUnit>)
          return "unit:" + op.unit.name;
        else if constexpr (std::is_same_v<T, operations::ops_op::UpsertRoomTemplate>)
          return "template:" + op.room_template.name;
        else
          return "other";
      },
      event.op);
}

std::vector<std::string> changes_of(const std::vector<operations::OpsEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(change_of(e));
  return out;
}

// Adds an operations store to the onboarding store of the base fixture. The base is constructed
// first, so dir is ready when the initialiser of ops calls open_ops.
struct Archetypes : StoreFixture {
  std::shared_ptr<operations::OpsStore> ops = open_ops();

  std::shared_ptr<operations::OpsStore> open_ops() {
    auto s = operations::OpsStore::open(dir / "operations.db");
    // Throws because the ASSERT macros need a function returning void; the exception fails the
    // test and carries the store's own text.
    if (!s) throw std::runtime_error(s.error().text());
    return *s;
  }

  // value() throws on an error, so a failed read ends the test instead of looking like an empty
  // store.
  operations::OpsSnapshot snapshot() { return ops->snapshot().value(); }

  // For applications expected to succeed. Tests of refusals and failures call apply_archetype
  // directly, to look at the error.
  ArchetypeApplication apply(std::string_view id, const ApplyHooks& hooks = {}) {
    auto applied = apply_archetype(*store, id, *ops, kLeader, kNow, hooks);
    if (!applied) throw std::runtime_error(applied.error().text());
    return std::move(*applied);
  }

  // Stores a qualification before an application runs and returns its id, which lets a test tell
  // reuse from creation.
  std::string qualification(const std::string& name) {
    return ops->upsert_qualification("", name, "flight", "", kLeader, kNow).value().value.id;
  }

  template <class T>
  static std::vector<std::string> names_of(const std::vector<T>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.name);
    return out;
  }
};

TEST_F(Archetypes, FleetOnAnEmptyStoreMakesItsWholeSetInCreationOrder) {
  const ArchetypeApplication fleet = apply("fleet");
  const operations::OpsSnapshot after = snapshot();

  // Ids are made by the store, so the test looks them up by name and compares them with the record
  // further down.
  std::map<std::string, std::string> qualification_by_name;
  for (const auto& q : after.qualifications) qualification_by_name[q.name] = q.id;
  const std::vector<std::string> seeds = {"Pilot", "Capital Ship Engineer", "Turret Gunner",
                                          "Medic", "Logistics Lead",        "Wing Leader"};
  // Stops here on a wrong count, since the lookups below use operator[], which would quietly add
  // an empty id for a missing name.
  ASSERT_EQ(qualification_by_name.size(), seeds.size());
  for (const auto& q : after.qualifications) {
    if (q.name != "Medic") continue;
    EXPECT_EQ(q.category, "medical");
    EXPECT_EQ(q.description, "Med-bed and field triage");
  }
  ASSERT_EQ(after.operations.size(), 1u);
  const operations::Operation& op = after.operations.front();
  EXPECT_EQ(op.name, "Rehearsal " + kDash + " Star Citizen Fleet");
  EXPECT_EQ(op.kind, "operation");
  EXPECT_EQ(op.status, "draft");
  EXPECT_EQ(op.commander_id, kLeader);
  EXPECT_EQ(op.auto_join, "prompt");
  EXPECT_EQ(op.auto_start, "");
  EXPECT_EQ(op.scheduled_at, "");
  EXPECT_EQ(op.description, kRehearsalDescription);
  // size() counts bytes, so this pins the stored length of the text as well as its equality with
  // the constant.
  EXPECT_EQ(op.description.size(), 100u);

  ASSERT_EQ(after.units.size(), 5u);
  std::vector<std::int64_t> positions;
  for (const auto& u : after.units) positions.push_back(u.position);
  // Sorted first, so the check covers the set of positions without assuming an order for the units
  // in a snapshot.
  std::ranges::sort(positions);
  EXPECT_EQ(positions, (std::vector<std::int64_t>{0, 1, 2, 3, 4}));

  ASSERT_EQ(after.room_templates.size(), 5u);
  std::map<std::string, operations::RoomTemplate> rooms;
  for (const auto& t : after.room_templates) rooms[t.name] = t;
  std::map<std::string, std::string> unit_ids;
  for (const auto& u : after.units) unit_ids[u.name] = u.id;
  // A unit room is tied to its unit by id, although their names differ by the "Net" ending.
  EXPECT_EQ(rooms["Alpha Squadron Net"].unit_id, unit_ids["Alpha Squadron"]);
  EXPECT_EQ(rooms["Bravo Squadron Net"].unit_id, unit_ids["Bravo Squadron"]);
  EXPECT_EQ(rooms["Operations"].membership, "all");
  EXPECT_EQ(rooms["Operations"].unit_id, "");
  // This room shares its name with a unit and still has no unit id, so an equal name does not
  // create a tie.
  EXPECT_EQ(rooms["Fleet Command"].unit_id, "");
  for (const auto& [name, room] : rooms) {
    EXPECT_EQ(room.operation_id, op.id) << name;
    EXPECT_EQ(room.channel_kind, "voice") << name;
    EXPECT_EQ(room.appears_at, "staging") << name;
    EXPECT_EQ(room.retention, "keep") << name;
    EXPECT_EQ(room.auto_join, "prompt") << name;
  }
  // Positions are places in the seed list: first of five is 0, last is 4.
  EXPECT_EQ(rooms["Fleet Command"].position, 0);
  EXPECT_EQ(rooms["Operations"].position, 4);

  // The record names everything in seed order.
  const AppliedArchetype& applied = fleet.applied;
  EXPECT_EQ(applied.archetype, "fleet");
  EXPECT_EQ(applied.operation_id, op.id);
  EXPECT_EQ(applied.applied_at, kNow);
  EXPECT_EQ(applied.applied_by, kLeader);
  std::vector<std::string> qualification_ids;
  // Walks the seed list and not the map, because the record must keep seed order while the map is
  // sorted by name.
  for (const auto& name : seeds) qualification_ids.push_back(qualification_by_name[name]);
  EXPECT_EQ(applied.qualification_ids, qualification_ids);
  EXPECT_EQ(applied.unit_ids,
            (std::vector<std::string>{unit_ids["Fleet Command"], unit_ids["Alpha Squadron"],
                                      unit_ids["Bravo Squadron"], unit_ids["Logistics"], unit_ids["Medical"]}));
  // Five units and five rooms do not pair up one to one: Medical has no room here, and Operations
  // belongs to no unit.
  EXPECT_EQ(applied.template_ids,
            (std::vector<std::string>{rooms["Fleet Command"].id, rooms["Alpha Squadron Net"].id,
                                      rooms["Bravo Squadron Net"].id, rooms["Logistics Net"].id,
                                      rooms["Operations"].id}));

  // Changes: qualifications, operation, units, templates, seqs rising.
  const std::vector<std::string> expected = {
      "qualification:Pilot", "qualification:Capital Ship Engineer", "qualification:Turret Gunner",
      "qualification:Medic", "qualification:Logistics Lead", "qualification:Wing Leader",
      "operation:Rehearsal " + kDash + " Star Citizen Fleet", "unit:Fleet Command", "unit:Alpha Squadron",
      "unit:Bravo Squadron", "unit:Logistics", "unit:Medical", "template:Fleet Command",
      "template:Alpha Squadron Net", "template:Bravo Squadron Net", "template:Logistics Net", "template:Operations"};
  // The full list is 17 changes: 6 qualifications, 1 operation, 5 units and 5 templates. Units and
  // rooms come after the operation.
  EXPECT_EQ(changes_of(fleet.changes), expected);
  EXPECT_TRUE(std::ranges::is_sorted(fleet.changes, std::less<>{}, &operations::OpsEvent::seq));
  // The last announced change carries the snapshot's sequence number, so nothing was committed
  // after it without being announced.
  EXPECT_EQ(fleet.changes.back().seq, after.seq);

  // The organisation row holds the record, with one write.
  const OrgRecord row = org();
  EXPECT_EQ(row.archetype, "fleet");
  EXPECT_EQ(row.applied, applied);
  // The row did not exist before, which reads as revision 0, and the single write makes it 1.
  EXPECT_EQ(row.revision, 1u);
  EXPECT_EQ(row.updated_at, kNow);
}

TEST_F(Archetypes, ARoomForAUnitWithoutAMatchingUnitIsLeftOutAndItsPlaceStaysEmpty) {
  const ArchetypeApplication trading = apply("trading");
  const auto after = snapshot();
  std::map<std::int64_t, std::string> rooms;
  // Keyed by position so that a gap becomes visible: 0, 2 and 3 are present and 1, the place of
  // Hauler Net, is missing. The later rooms do not move up.
  for (const auto& t : after.room_templates) rooms[t.position] = t.name;
  EXPECT_EQ(rooms, (std::map<std::int64_t, std::string>{{0, "Convoy Command"}, {2, "Escort Net"}, {3, "Depot"}}));
  // The record lists just the rooms that were made; the omitted one leaves no empty id behind.
  EXPECT_EQ(trading.applied.template_ids.size(), 3u);
  for (const auto& t : after.room_templates) {
    if (t.name == "Escort Net") {
      EXPECT_FALSE(t.unit_id.empty());
    }
  }
  // The preview still lists all four.
  const auto preview = preview_archetype("trading", after).value();
  ASSERT_EQ(preview.comms.size(), 4u);
  // A preview row holds name, membership and unit role as text. It shows the seed as written,
  // whether or not a unit will match it.
  EXPECT_EQ(preview.comms[1], (std::vector<std::string>{"Hauler Net", "unit", "unit"}));
}

// The smallest archetype, and the case of an empty qualification list: the operation, unit and
// room must still be made.
TEST_F(Archetypes, BlankMakesOneOperationOneUnitAndOneRoom) {
  const ArchetypeApplication blank = apply("blank");
  const auto after = snapshot();
  EXPECT_TRUE(after.qualifications.empty());
  EXPECT_TRUE(blank.applied.qualification_ids.empty());
  ASSERT_EQ(after.operations.size(), 1u);
  EXPECT_EQ(after.operations[0].name, "Rehearsal " + kDash + " Blank / custom");
  EXPECT_EQ(names_of(after.units), std::vector<std::string>{"Command"});
  ASSERT_EQ(after.room_templates.size(), 1u);
  EXPECT_EQ(after.room_templates[0].name, "Command");
  EXPECT_EQ(after.room_templates[0].membership, "leaders");
}

TEST_F(Archetypes, TheSameArchetypeAgainReturnsTheRecordAndMakesNothing) {
  const ArchetypeApplication first = apply("social");
  const auto before = snapshot();
  const ArchetypeApplication again = apply("social");
  EXPECT_EQ(again.applied, first.applied);
  EXPECT_TRUE(again.changes.empty());
  // Comparing whole snapshots catches a changed record as well as an added one.
  EXPECT_EQ(snapshot(), before);
  // Still 1: the repeated application does not rewrite the organisation row either.
  EXPECT_EQ(org().revision, 1u);
}

TEST_F(Archetypes, AnotherArchetypeMakesASecondSetAndReplacesTheRecordButNotTheMarks) {
  // The mark is written first, so the row already exists when the first application records
  // itself.
  ASSERT_TRUE(set_org_step(*store, "branding", "done", "logo", "acc_2", kNow));
  const ArchetypeApplication fleet = apply("fleet");
  const ArchetypeApplication mining = apply("mining");
  const auto after = snapshot();
  EXPECT_EQ(after.operations.size(), 2u);
  // Fleet brings 5 units and mining 4. The rooms add up the same way, so the second set is added
  // next to the first.
  EXPECT_EQ(after.units.size(), 9u);
  EXPECT_EQ(after.room_templates.size(), 9u);
  EXPECT_NE(mining.applied.operation_id, fleet.applied.operation_id);
  const OrgRecord row = org();
  EXPECT_EQ(row.archetype, "mining");
  EXPECT_EQ(row.applied, mining.applied);
  // One write for the step and one for each application: 1, 2, 3.
  EXPECT_EQ(row.revision, 3u);
  // The order inside a mark is status, time, account, note. Both applications had to carry it
  // over, since save_org replaces the whole row.
  EXPECT_EQ(row.marks, (Marks{{"branding", Mark{"done", kNow, "acc_2", "logo"}}}));
}

TEST_F(Archetypes, QualificationsAreReusedByNameWithAsciiCaseFoldedOnly) {
  // Stored behind the store's back: its own writes trim names.
  exec(dir / "operations.db",
       "INSERT INTO ops_qualifications (id, name, category, created_at, updated_at) "
       "VALUES ('qual_spaced', 'Pilot ', 'flight', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  const std::string spaced = "qual_spaced";
  const std::string pilot = qualification("pilot");
  // The hex escape ends at the r because r is not a hex digit; a letter from a to f there would be
  // read as part of the escape.
  qualification("T\xC3\xBCrret Gunner");  // not "Turret Gunner"
  const auto before = snapshot();

  const auto preview = preview_archetype("fleet", before).value();
  // The preview reports the seed's spelling, "Pilot", although the stored name is "pilot".
  EXPECT_EQ(preview.existing_qualifications, std::vector<std::string>{"Pilot"});

  const ArchetypeApplication fleet = apply("fleet");
  // The reused id takes the seed's place at the front of the record, just as a newly made one
  // would.
  EXPECT_EQ(fleet.applied.qualification_ids.front(), pilot);
  EXPECT_EQ(std::ranges::count(fleet.applied.qualification_ids, spaced), 0);
  // Six seeds minus the one reused gives 5 new rows. Neither the spaced name nor the one with the
  // non-ASCII letter saves a row.
  EXPECT_EQ(snapshot().qualifications.size(), before.qualifications.size() + 5);
  EXPECT_EQ(std::ranges::count(changes_of(fleet.changes), std::string("qualification:Pilot")), 0);

  // "Escort Pilot" of mining is reused by trading.
  const ArchetypeApplication mining = apply("mining");
  const ArchetypeApplication trading = apply("trading");
  // Equal ids in the third place show that trading took over the record that mining had made.
  EXPECT_EQ(mining.applied.qualification_ids[2], trading.applied.qualification_ids[2]);
  const auto names = names_of(snapshot().qualifications);
  EXPECT_EQ(std::ranges::count(names, std::string("Escort Pilot")), 1);
}

// A plain TEST, because the comparison is a pure function and needs no store.
TEST(ArchetypeNames, AreComparedByteForByteAfterFoldingAsciiLetters) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Spaces count, at either end. In the non-ASCII pair the bytes 84 and A4 differ by hex 20, the
  // same distance as between ASCII cases, so folding without checking for the letter range would
  // wrongly match them.
  const Case cases[] = {
      {"Pilot", "pilot", true},      {"PILOT", "pilot", true},        {"Pilot", "Pilot ", false},
      {"Pilot", " Pilot", false},    {"\xC3\x84rzt", "\xC3\xA4rzt", false}, {"", "", true},
      {"Wing-Leader", "wing-leader", true}, {"Medic", "Medics", false},
  };
  for (const Case& c : cases) EXPECT_EQ(same_qualification_name(c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST_F(Archetypes, PreviewsListTheSeedsAndUnknownIdsAreRefusedWithoutWriting) {
  // An empty snapshot is enough for a preview, which then reports no existing qualifications.
  const auto blank = preview_archetype("blank", {}).value();
  EXPECT_EQ(blank, (ArchetypePreview{"blank", "Blank / custom", {}, {{"Command", "command"}},
                                     {{"Command", "leaders", "leaders"}}, "Rehearsal " + kDash + " Blank / custom",
                                     {}}));
  const auto milsim = preview_archetype("milsim", {}).value();
  EXPECT_EQ(milsim.title, "Milsim Unit");
  EXPECT_EQ(milsim.qualifications.front(), (std::vector<std::string>{"Rifleman", "infantry"}));
  EXPECT_EQ(milsim.units.back(), (std::vector<std::string>{"Recon", "recon"}));
  EXPECT_EQ(milsim.comms.size(), 4u);

  std::vector<std::string> ids;
  for (const auto& a : archetypes()) ids.emplace_back(a.id);
  // The order is part of the check, and the refusal message below lists the ids in the same order.
  EXPECT_EQ(ids, (std::vector<std::string>{"fleet", "milsim", "mining", "trading", "social", "blank"}));

  // Ids must match exactly. Unlike qualification names they are not case-folded, and spaces are
  // not trimmed.
  for (const char* id : {"Fleet", " fleet", "", "fleet "}) {
    const auto previewed = preview_archetype(id, {});
    ASSERT_FALSE(previewed);
    EXPECT_EQ(previewed.error().message, "archetype must be one of fleet|milsim|mining|trading|social|blank");
    const auto applied = apply_archetype(*store, id, *ops, kLeader, kNow);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().kind, operations::OpsError::Kind::Invalid);
    EXPECT_EQ(applied.error().message, "archetype must be one of fleet|milsim|mining|trading|social|blank");
  }
  // After four refused applications neither database has gained a row, so the id is checked before
  // anything is written. The count comes back as text.
  EXPECT_TRUE(snapshot().operations.empty());
  EXPECT_EQ(column(path, "SELECT COUNT(*) FROM onb_org"), std::vector<std::string>{"0"});
}

TEST_F(Archetypes, TwoApplicationsOfOneArchetypeAtOnceMakeOneSet) {
  constexpr int kRounds = 3;
  const char* ids[kRounds] = {"fleet", "milsim", "social"};
  for (int round = 0; round < kRounds; ++round) {
    // Each thread assigns to its own element, so the results need no lock; the shared failure
    // counter is atomic.
    std::vector<ArchetypeApplication> results(2);
    std::atomic<int> failures{0};
    run_together(2, [&](int i) {
      auto applied = apply_archetype(*store, ids[round], *ops, kLeader, kNow);
      if (!applied) ++failures;
      else results[static_cast<std::size_t>(i)] = std::move(*applied);
    });
    // Checked before the comparison, because a failed call leaves a default result in its slot.
    ASSERT_EQ(failures, 0);
    EXPECT_EQ(results[0].applied, results[1].applied) << ids[round];
    // One made the set, the other found it recorded and announced nothing.
    EXPECT_TRUE(results[0].changes.empty() != results[1].changes.empty()) << ids[round];
    // The rounds share one store and use different archetypes, so the totals grow by one per
    // round: 1, 2, 3. A duplicated set would push the count ahead.
    EXPECT_EQ(snapshot().operations.size(), static_cast<std::size_t>(round + 1)) << ids[round];
    EXPECT_EQ(org().revision, static_cast<std::uint64_t>(round + 1));
  }
}

TEST_F(Archetypes, AStepMarkedDuringAnApplicationSurvivesIt) {
  // Leaves the row at revision 1 before the application starts.
  ASSERT_TRUE(set_org_step(*store, "identity", "done", "", "acc_2", kNow));
  // Another writer changes the row between the application's start and its
  // record: the record keeps that write's marks and counts on its revision.
  const ApplyHooks hooks{[&] {
    auto db = connect(*store).value();
    OrgRecord row = load_org(db).value();
    row.marks["branding"] = Mark{"skipped", kLater, "acc_3", "meanwhile"};
    // Stores revision 2, with the later time.
    ASSERT_TRUE(save_org(db, row.archetype, row.marks, row.applied, kLater, row.revision + 1));
  }};
  const ArchetypeApplication fleet = apply("fleet", hooks);
  const OrgRecord row = org();
  EXPECT_EQ(row.marks, (Marks{{"branding", Mark{"skipped", kLater, "acc_3", "meanwhile"}},
                              {"identity", Mark{"done", kNow, "acc_2", ""}}}));
  EXPECT_EQ(row.applied, fleet.applied);
  EXPECT_EQ(row.archetype, "fleet");
  // The step made 1, the hook 2 and the record 3. Counting from a row read before the hook would
  // have given 2 again and lost the branding mark.
  EXPECT_EQ(row.revision, 3u);
  // The record is the last write, so its own time replaces the later one set by the hook.
  EXPECT_EQ(row.updated_at, kNow);
}

TEST_F(Archetypes, AnApplicationFailingPartWayKeepsWhatItMadeAndRecordsNothing) {
  const std::filesystem::path ops_path = dir / "operations.db";
  // The trigger rejects the first room. Rooms come last in the creation order, so the
  // qualifications, operation and units are already stored by then.
  exec(ops_path,
       "CREATE TRIGGER no_rooms BEFORE INSERT ON ops_room_templates BEGIN SELECT RAISE(ABORT, 'no rooms'); END");
  const auto failed = apply_archetype(*store, "social", *ops, kLeader, kNow);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, operations::OpsError::Kind::Storage);
  auto made = snapshot();
  EXPECT_EQ(made.qualifications.size(), 2u);
  EXPECT_EQ(made.operations.size(), 1u);
  EXPECT_EQ(made.units.size(), 2u);
  EXPECT_TRUE(made.room_templates.empty());
  // Equal to a default record, which is what load_org returns when there is no row.
  EXPECT_EQ(org(), OrgRecord{});

  // A retry reuses the qualifications and makes a new practice operation.
  exec(ops_path, "DROP TRIGGER no_rooms");
  const ArchetypeApplication retried = apply("social");
  made = snapshot();
  EXPECT_EQ(made.qualifications.size(), 2u);
  // One operation from the failed attempt and one from the retry. Qualifications are matched by
  // name, whereas the operation is made anew because no record points to the first.
  EXPECT_EQ(made.operations.size(), 2u);
  EXPECT_EQ(made.room_templates.size(), 2u);
  EXPECT_EQ(std::ranges::count(changes_of(retried.changes), std::string("qualification:Event Host")), 0);
  EXPECT_EQ(org().applied, retried.applied);
  // The failed attempt wrote no row, so the retry's write is the first.
  EXPECT_EQ(org().revision, 1u);
}

TEST_F(Archetypes, AFailingRecordLeavesTheSetUnrecorded) {
  // The hook runs after the set is made and before it is recorded, so dropping the table here
  // makes just the record step fail.
  const ApplyHooks hooks{[&] { exec(path, "DROP TABLE onb_org"); }};
  const auto failed = apply_archetype(*store, "blank", *ops, kLeader, kNow, hooks);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, operations::OpsError::Kind::Storage);
  // The operation stays: it lives in a different database from the record and is not undone when
  // the record fails.
  EXPECT_EQ(snapshot().operations.size(), 1u);
}

}  // namespace
