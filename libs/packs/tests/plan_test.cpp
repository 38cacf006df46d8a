// Install planning over real stores: what a manifest would create, reuse,
// clash with or be refused for, in the plan's own order, and the only
// failure, a store that cannot be read.

#include <cctype>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "packs/manifest.hpp"
#include "packs/plan.hpp"
#include "packs/validate.hpp"
#include "stores_fixture.hpp"

namespace packs_plan_test {

using namespace packs_stores_test;
using common::TrelmLabel;
using packs::PackInstall;
using packs::PackInstallPlan;
using packs::PackManifest;
using packs::PackObjectRef;

// Builds the expected label from its key and its name and value pairs. The arguments come in by
// value, so the strings can be moved out of the pairs and not copied. A label without arguments
// needs the key alone.
TrelmLabel label(std::string key, std::vector<std::pair<std::string, std::string>> args = {}) {
  TrelmLabel l = TrelmLabel::make(std::move(key));
  // The result of with_arg is assigned back to l, so each pass adds to the label the pass before
  // it left. Dropping the assignment would lose the argument.
  for (auto& [name, value] : args) l = std::move(l).with_arg(std::move(name), std::move(value));
  return l;
}

// Gives the reference a plan holds for an object that does not exist yet: an empty id and revision
// 0. A reused object carries the id and revision of its stored record instead, so the two kinds
// cannot be mixed up in a comparison.
PackObjectRef creates(std::string kind, std::string name) { return {std::move(kind), std::move(name), "", 0}; }

// Drops the arguments and keeps the order, for tables that check which labels come out and in what
// sequence but not their details.
std::vector<std::string> keys(const std::vector<TrelmLabel>& labels) {
  std::vector<std::string> out;
  for (const auto& l : labels) out.push_back(l.key);
  return out;
}

// The baseline manifest: one qualification, no integrity and no declared capabilities. A plan for
// it therefore carries both the unverified and the unsigned warning, and tests that add contents
// must count its "Pilot" too unless they replace the list.
PackManifest manifest(std::string version = "1.2.0") {
  PackManifest m;
  m.schema = "quorvane.pack/1";
  m.id = "flight-school";
  m.name = "Flight school";
  m.version = std::move(version);
  m.publisher.name = "Wing ops";
  m.contents.qualifications = {{"Pilot", "Flight", ""}};
  return m;
}

// Makes an installation record with just the fields these tests vary. The default status is the
// one that counts for dependencies and versions; "uninstalled" and "rolledBack" are passed to show
// that such records are passed over.
PackInstall install(std::string pack_id, std::string version, std::string status = "installed") {
  PackInstall i;
  i.pack_id = std::move(pack_id);
  i.version = std::move(version);
  i.status = std::move(status);
  return i;
}

// Runs the planner over the fixture's stores. The helper unwraps the result with must, so it
// serves tests that expect a plan; the storage failure test calls plan_install itself to look at
// the error.
struct PackPlanning : PackStoresFixture {
  // A null `as` means the plan is made for lead. Who asks matters, because document clashes depend
  // on what that member may see.
  PackInstallPlan plan(const PackManifest& m, const std::vector<PackInstall>& installs = {},
                       const packs::MemberContext* as = nullptr) {
    return must(packs::plan_install(m, stores(), installs, as ? *as : lead));
  }
};

// A wrong digest does not stop planning: it comes back as an entry in the plan's errors with
// integrity_ok false. The digest is taken from m.contents, so changing m.integrity from row to row
// leaves it the same and one computed value serves the whole table.
TEST_F(PackPlanning, IntegrityIsCheckedExactlyAndTheWarningsComeInOrder) {
  PackManifest m = manifest();
  const std::string digest = packs::contents_integrity(m.contents);
  std::string upper = digest;
  // The cast to unsigned char is needed because toupper is undefined for a negative char value.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A digest made of digits alone would equal its upper case form, and the row that expects a
  // refusal would then test nothing.
  ASSERT_NE(upper, digest);
  struct Case {
    std::string integrity;
    bool ok;
    std::vector<std::string> warnings;
    std::vector<std::string> errors;
  };
  // An empty integrity passes as ok but adds the unverified warning. As soon as a digest is given,
  // matching or not, that warning goes away and a mismatch shows up as an error. The unsigned
  // warning stays in all four rows.
  const Case cases[] = {
      {"", true, {"pack.warn.unverified", "pack.warn.unsigned"}, {}},
      {digest, true, {"pack.warn.unsigned"}, {}},
      // The digest is written in lower case; another spelling is another text.
      {upper, false, {"pack.warn.unsigned"}, {"pack.err.integrity"}},
      {std::string(64, '0'), false, {"pack.warn.unsigned"}, {"pack.err.integrity"}},
  };
  for (const auto& c : cases) {
    m.integrity = c.integrity;
    const auto p = plan(m);
    EXPECT_EQ(p.integrity_ok, c.ok) << c.integrity;
    EXPECT_FALSE(p.is_signed);
    EXPECT_EQ(keys(p.warnings), c.warnings) << c.integrity;
    EXPECT_EQ(keys(p.errors), c.errors) << c.integrity;
    EXPECT_EQ(p.pack_id, "flight-school");
    EXPECT_EQ(p.version, "1.2.0");
    // The manifest declares no capabilities, so this entry cannot have been copied from that
    // field; the plan works it out for itself.
    EXPECT_EQ(p.capabilities_required, std::vector<std::string>{"manageOperations"});
  }
}

TEST_F(PackPlanning, ContentsReSpacedAndReorderedKeepTheirDigest) {
  // The digest is taken over the contents as the writer writes them, never
  // over the text that came in.
  const std::string compact =
      R"({"schema":"quorvane.pack/1","id":"flight-school","name":"Flight school","version":"1.0",)"
      R"("publisher":{"name":"Wing ops"},"contents":{"qualifications":[{"name":"Pilot","category":"Flight"}],)"
      R"("knowledge":[{"title":"Fuel \/ SOP","kind":"sop","visibility":"org","body":"caf\u00e9"}]}})";
  const std::string spaced =
      "{\n  \"contents\" : {\n    \"knowledge\" : [ { \"body\" : \"café\", \"visibility\" : \"org\",\n"
      "      \"kind\" : \"sop\", \"title\" : \"Fuel / SOP\" } ],\n"
      "    \"qualifications\" : [ [ \"Pilot\", \"Flight\" ] ]\n  },\n"
      "  \"publisher\" : { \"name\" : \"Wing ops\" }, \"version\" : \"1.0\", \"name\" : \"Flight school\",\n"
      "  \"id\" : \"flight-school\", \"schema\" : \"quorvane.pack/1\"\n}\n";
  const auto a = must(packs::validate_manifest(compact));
  auto b = must(packs::validate_manifest(spaced));
  // Checked before the digest, so that a reading difference fails here and is not mistaken for a
  // fault in how the digest is taken.
  ASSERT_EQ(a.contents, b.contents);
  // The digest comes from one reading and the plan is made from the other, which is what proves
  // that the two texts share it.
  b.integrity = packs::contents_integrity(a.contents);
  const auto p = plan(b);
  EXPECT_TRUE(p.integrity_ok);
  EXPECT_TRUE(p.errors.empty());
}

// The dependencies and the highest installed version are both worked out from the records passed
// in. A record counts by its status, so a pack that was once there but is now uninstalled or
// rolled back neither meets a dependency nor blocks a version.
TEST_F(PackPlanning, DependenciesAndTheInstalledVersionComeFromInstalledRecordsOnly) {
  struct Case {
    std::string name;
    std::vector<std::string> dependencies;
    std::vector<PackInstall> installs;
    std::string version;
    std::vector<TrelmLabel> errors;
    std::vector<TrelmLabel> extra_warnings;  // after "pack.warn.unverified" and "pack.warn.unsigned"
  };
  // Chosen so that comparing versions as text would go wrong: as text "1.2" sorts above "1.10",
  // but part by part 10 is more than 2. The records 2.0 and 3 are higher still and must drop out
  // by their status.
  const std::vector<PackInstall> twelve_and_ten = {install("flight-school", "1.2"),
                                                   install("flight-school", "1.10"),
                                                   install("flight-school", "2.0", "uninstalled"),
                                                   install("flight-school", "3", "rolledBack")};
  // The labels quote the version as the record spells it: planning 1.10.0 over an installed 1.10
  // reports "1.10". The last row relies on this to tell two equal records apart, 1.2.0 and 1.2,
  // where the second one is named. In the first row radio-kit is met by its installed record, so
  // base-kit alone is reported.
  const Case cases[] = {
      {"a dependency with only records that are not installed",
       {"base-kit", "radio-kit"},
       {install("base-kit", "1", "rolledBack"), install("base-kit", "1", "uninstalled"), install("radio-kit", "4")},
       "1.0",
       {label("pack.err.dependency", {{"id", "base-kit"}})},
       {}},
      {"no installation of the pack", {}, {install("other-pack", "9")}, "1.0", {}, {}},
      {"1.10 is the highest installed, so 1.10.0 is the same version",
       {},
       twelve_and_ten,
       "1.10.0",
       {label("pack.err.alreadyInstalled", {{"version", "1.10"}})},
       {}},
      {"1.9 is lower than 1.10", {}, twelve_and_ten, "1.9", {label("pack.err.downgrade", {{"installed", "1.10"}})}, {}},
      {"an upgrade ignores the uninstalled 2.0 and the rolled back 3",
       {},
       twelve_and_ten,
       "1.11",
       {},
       {label("pack.warn.upgrade", {{"from", "1.10"}, {"to", "1.11"}})}},
      {"of equal versions the later record wins",
       {},
       {install("flight-school", "1.2.0"), install("flight-school", "1.2")},
       "1.2",
       {label("pack.err.alreadyInstalled", {{"version", "1.2"}})},
       {}},
  };
  for (const auto& c : cases) {
    PackManifest m = manifest(c.version);
    m.dependencies = c.dependencies;
    const auto p = plan(m, c.installs);
    EXPECT_EQ(p.errors, c.errors) << c.name;
    // Each row's manifest has no integrity and no signature, so these two warnings lead the list,
    // and an upgrade warning follows them. The comparison is of whole labels, arguments included.
    std::vector<TrelmLabel> warnings = {label("pack.warn.unverified"), label("pack.warn.unsigned")};
    warnings.insert(warnings.end(), c.extra_warnings.begin(), c.extra_warnings.end());
    EXPECT_EQ(p.warnings, warnings) << c.name;
  }
}

// Name matching decides between reuse and creation. A match is reused even when its category
// differs, and the difference is then reported as a conflict.
TEST_F(PackPlanning, QualificationsAreReusedByNameIgnoringAsciiCaseOnly) {
  const auto pilot = qualification("Pilot", "Flight");
  const auto medic = qualification("Medic", "Care");
  const auto accented = qualification("PIL\u00d3T", "Flight");
  PackManifest m = manifest();
  // PILOT matches the server's Pilot and has the same category. medic matches Medic, but "care" is
  // not "Care": names fold case, categories do not, hence the one conflict expected below.
  m.contents.qualifications = {{"PILOT", "Flight", "from the pack"},
                               {"medic", "care", ""},
                               // Ó and ó differ in their bytes: not the same name.
                               {"Pil\u00f3t", "Flight", ""},
                               {"Gunner", "Weapons", ""}};
  packs::PackOperation op = pack_operation("Sortie");
  // Case differs from the pack's own "Gunner" and from the server's "Pilot".
  op.requirements = {pack_requirement("gunner"), pack_requirement("pilot", "leader"), pack_requirement("Navigator")};
  m.contents.operations = {op};
  const auto p = plan(m);
  // A reuse keeps the pack's spelling of the name, "PILOT", next to the id and revision of the
  // server's record.
  EXPECT_EQ(p.reuses, (std::vector<PackObjectRef>{{"qualification", "PILOT", pilot.id, pilot.revision},
                                                  {"qualification", "medic", medic.id, medic.revision}}));
  EXPECT_EQ(p.conflicts, std::vector<TrelmLabel>{label("pack.conflict.qualification",
                                                       {{"name", "medic"}, {"existing", "Care"}, {"pack", "care"}})});
  // A requirement has no name of its own, so its reference joins two texts with a middle dot and
  // keeps the qualification as the operation spells it. The unknown Navigator is still listed here
  // although it also raises an error.
  EXPECT_EQ(p.creates, (std::vector<PackObjectRef>{creates("qualification", "Pil\u00f3t"),
                                                   creates("qualification", "Gunner"), creates("operation", "Sortie"),
                                                   creates("requirement", "member \u00b7 gunner"),
                                                   creates("requirement", "leader \u00b7 pilot"),
                                                   creates("requirement", "member \u00b7 Navigator")}));
  EXPECT_EQ(p.errors, std::vector<TrelmLabel>{label("pack.err.unknownQualification", {{"name", "Navigator"}})});
  EXPECT_NE(accented.id, "");
  // Four qualifications, one operation and three requirements make 8, the same as the 6 creates
  // plus the 2 reuses.
  EXPECT_EQ(p.objects, 8u);
}

TEST_F(PackPlanning, OperationsClashOnlyWithOperationsThatHaveNotEnded) {
  operation("Alpha", "draft");
  operation("Bravo", "live");
  operation("Charlie", "completed");
  operation("Delta", "cancelled");
  operation("Echo", "archived");
  PackManifest m = manifest();
  // The two operations still open, draft Alpha and live Bravo, clash with ALPHA and bravo. The
  // three that have ended do not, whatever the case of the name. "Alpha " ends in a space, which
  // is not trimmed, so it is another name.
  for (const char* name : {"ALPHA", "bravo", "Charlie", "delta", "Echo", "Alpha "})
    m.contents.operations.push_back(pack_operation(name));
  const auto p = plan(m);
  EXPECT_EQ(p.conflicts, (std::vector<TrelmLabel>{label("pack.conflict.operation", {{"name", "ALPHA"}}),
                                                  label("pack.conflict.operation", {{"name", "bravo"}})}));
  // Every one is created all the same, after the qualification.
  ASSERT_EQ(p.creates.size(), 7u);
  // Index 0 holds the baseline qualification, so the six operations take 1 to 6. The size
  // assertion above keeps these lookups within the vector.
  EXPECT_EQ(p.creates[1], creates("operation", "ALPHA"));
  EXPECT_EQ(p.creates[6], creates("operation", "Alpha "));
  EXPECT_TRUE(p.errors.empty());
}

// The operation comes first, then its units, room templates, requirements and logistics
// requirements, each group in pack order. A unit's parent is named by text, and Lead stands ahead
// of Blue, which refers to it.
TEST_F(PackPlanning, AnOperationsObjectsAreCreatedInTheirOrder) {
  PackManifest m = manifest();
  packs::PackOperation op = pack_operation("Sortie");
  op.units = {{"Lead", "command", "", ""}, {"Blue", "wing", "Lead", ""}};
  // Filled by position: name, kind, channelKind, membership, unit, appearsAt, retention, autoJoin,
  // notes. The empty fifth value is the unit.
  op.room_templates = {{"Net", "fleet", "voice", "all", "", "staging", "keep", "", ""}};
  op.requirements = {pack_requirement("Pilot")};
  op.logistics_requirements = {{"Fuel", "fuel", 20.0, "high", ""}};
  m.contents.operations = {op};
  const auto p = plan(m);
  EXPECT_EQ(p.creates,
            (std::vector<PackObjectRef>{creates("qualification", "Pilot"), creates("operation", "Sortie"),
                                        creates("unit", "Lead"), creates("unit", "Blue"),
                                        creates("roomTemplate", "Net"), creates("requirement", "member \u00b7 Pilot"),
                                        creates("logisticsRequirement", "Fuel")}));
  EXPECT_TRUE(p.conflicts.empty());
  EXPECT_TRUE(p.errors.empty());
}

// The same stores give different conflicts to different members, so a plan made for one member
// should not be shown as another's.
TEST_F(PackPlanning, DocumentsClashOnlyWhenTheMemberSeesThemAndTheyAreNotArchived) {
  document("Fuel SOP", "published");
  document("Leaders brief", "published", "leaders");
  document("Old notes", "archived");
  document("Work in progress", "draft");
  PackManifest m = manifest();
  for (const char* title : {"fuel sop", "Leaders brief", "OLD NOTES", "Work in progress"})
    m.contents.knowledge.push_back(packs::PackKnowledge{title, "sop", "", "", {}, false, "org"});
  struct Case {
    // A reference, so that &c.as below passes the fixture's own context to the planner and no copy
    // is made for the table.
    const packs::MemberContext& as;
    std::vector<TrelmLabel> conflicts;
  };
  const Case cases[] = {
      {lead,
       {label("pack.conflict.knowledge", {{"title", "fuel sop"}, {"status", "published"}}),
        label("pack.conflict.knowledge", {{"title", "Leaders brief"}, {"status", "published"}}),
        label("pack.conflict.knowledge", {{"title", "Work in progress"}, {"status", "draft"}})}},
      // Leaders-only documents and drafts are hidden from a plain member.
      {member, {label("pack.conflict.knowledge", {{"title", "fuel sop"}, {"status", "published"}})}},
  };
  for (const auto& c : cases) {
    const auto p = plan(m, {}, &c.as);
    EXPECT_EQ(p.conflicts, c.conflicts) << c.as.account_id;
    // One qualification and four documents for both members: what a member cannot see changes the
    // conflicts, not the list of objects to create.
    EXPECT_EQ(p.creates.size(), 5u);
    EXPECT_EQ(p.creates.back(), creates("knowledge", "Work in progress"));
  }
}

TEST_F(PackPlanning, TracksCheckTheirQualificationNamesAndClashWithActiveTracks) {
  const auto pilot = qualification("Pilot", "Flight");
  track("Basic flight", pilot.id);
  track("Gunnery", "", {}, "", "archived");
  PackManifest m = manifest();
  // Replaces the baseline list, so Pilot is no longer in the pack and "pilot" below can be found
  // on the server alone, while "instructor" can be found in the pack alone.
  m.contents.qualifications = {{"Instructor", "Flight", ""}};
  packs::PackTrack first = pack_track("BASIC FLIGHT");
  first.awards = "Ace";
  // Three cases in one list: a name known to the server in another case, an empty name that is
  // passed over without an error, and an unknown name.
  first.prerequisites = {"pilot", "", "Navigator"};
  first.evaluator = "instructor";
  packs::PackTrack second = pack_track("gunnery");
  second.evaluator = "Range officer";
  m.contents.tracks = {first, second};
  const auto p = plan(m);
  // Errors follow the tracks in pack order, and within the first track the award Ace comes before
  // the prerequisite Navigator.
  EXPECT_EQ(p.errors, (std::vector<TrelmLabel>{label("pack.err.unknownQualification", {{"name", "Ace"}}),
                                               label("pack.err.unknownQualification", {{"name", "Navigator"}}),
                                               label("pack.err.unknownQualification", {{"name", "Range officer"}})}));
  // The archived "Gunnery" is no clash.
  EXPECT_EQ(p.conflicts, std::vector<TrelmLabel>{label("pack.conflict.track", {{"name", "BASIC FLIGHT"}})});
  EXPECT_EQ(p.creates, (std::vector<PackObjectRef>{creates("qualification", "Instructor"),
                                                   creates("track", "BASIC FLIGHT"), creates("track", "gunnery")}));
}

TEST_F(PackPlanning, RulesAreCreatedDisabledAndEveryObjectIsCountedOnce) {
  qualification("Pilot", "Flight");
  PackManifest m = manifest();
  m.contents.qualifications = {{"Pilot", "Flight", ""}, {"Medic", "Care", ""}};
  packs::PackOperation op = pack_operation("Sortie");
  op.units = {{"Lead", "command", "", ""}};
  op.room_templates = {{"Net", "fleet", "voice", "all", "Lead", "staging", "keep", "", ""}};
  op.requirements = {pack_requirement("Pilot"), pack_requirement("Medic")};
  op.logistics_requirements = {{"Fuel", "fuel", 20.0, "high", ""}};
  m.contents.operations = {op, pack_operation("Second sortie")};
  m.contents.knowledge = {packs::PackKnowledge{"Fuel SOP", "sop", "", "", {}, false, "org"}};
  m.contents.tracks = {pack_track("Basic flight")};
  m.contents.automation = {packs::PackAutomation{"Lead alert", "", notify_definition()},
                           packs::PackAutomation{"Medic alert", "", notify_definition()}};
  const auto p = plan(m);
  // The pack holds 2 qualifications, 2 operations, 1 unit, 1 room template, 2 requirements, 1
  // logistics requirement, 1 document, 1 track and 2 rules, 13 in all. Pilot is reused and the
  // other 12 are created, so a kind left out of either count breaks one of these equalities.
  EXPECT_EQ(p.objects, packs::count_objects(m.contents));
  EXPECT_EQ(p.objects, p.creates.size() + p.reuses.size());
  EXPECT_EQ(p.reuses.size(), 1u);
  EXPECT_EQ(p.creates.back(), creates("automation", "Medic alert"));
  // One warning for each rule, in pack order, after the two about the pack as a whole. Both rules
  // share a definition, so the name is what tells them apart.
  EXPECT_EQ(p.warnings, (std::vector<TrelmLabel>{label("pack.warn.unverified"), label("pack.warn.unsigned"),
                                                 label("pack.warn.automationDisabled", {{"name", "Lead alert"}}),
                                                 label("pack.warn.automationDisabled", {{"name", "Medic alert"}})}));
}

TEST_F(PackPlanning, PlanningStoresNothing) {
  PackManifest m = manifest();
  m.contents.operations = {pack_operation("Sortie")};
  m.contents.knowledge = {packs::PackKnowledge{"Fuel SOP", "sop", "", "", {}, false, "org"}};
  m.contents.tracks = {pack_track("Basic flight")};
  const auto before = must(ops->snapshot());
  plan(m);
  const auto after = must(ops->snapshot());
  EXPECT_EQ(after.operations, before.operations);
  EXPECT_EQ(after.qualifications, before.qualifications);
  // Read as lead, who also sees drafts and leaders-only documents, so a document stored by mistake
  // in one of those forms would still show up here.
  EXPECT_TRUE(must(knowledge->list_docs(packs::knowledge_viewer(lead), "")).docs.empty());
  EXPECT_TRUE(must(training::list_tracks(*training)).empty());
}

TEST_F(PackPlanning, AStoreThatCannotBeReadIsTheOnlyFailure) {
  PackManifest m = manifest();
  m.contents.knowledge = {packs::PackKnowledge{"Fuel SOP", "sop", "", "", {}, false, "org"}};
  // A folder where the knowledge file was: no connection opens.
  std::filesystem::remove(dir / "knowledge.db");
  // Removing the file alone might not be enough, since a store may create a missing file when it
  // opens. A directory of that name cannot be opened as a file.
  std::filesystem::create_directory(dir / "knowledge.db");
  const auto p = packs::plan_install(m, stores(), {}, lead);
  ASSERT_FALSE(p.has_value());
  // The caller can tell by the kind that the store failed and that the pack was not at fault. The
  // text is there for the test's output only.
  EXPECT_EQ(p.error().kind, packs::PackError::Kind::Storage) << p.error().text();
}

TEST(PackNames, MatchFoldsAsciiLettersOnly) {
  struct Case {
    const char* a;
    const char* b;
    bool match;
  };
  // "[" and "{" differ by 0x20, just as "A" and "a" do, and so do "@" and "`". Folding by flipping
  // that bit without a check for letters would match them wrongly. An accented letter must agree
  // byte for byte, while the ASCII letters around it still fold.
  const Case cases[] = {{"Pilot", "pILOT", true},         {"Pilot", "Pilot ", false},
                        {"Pil\u00f3t", "PIL\u00d3T", false}, {"Pil\u00f3t", "PIL\u00f3T", true},
                        {"a-1_z", "A-1_Z", true},         {"[", "{", false},
                        {"", "", true},                   {"@", "`", false}};
  for (const auto& c : cases) EXPECT_EQ(packs::names_match(c.a, c.b), c.match) << c.a << " / " << c.b;
}

// The pack's own names are looked up first and the server's after them, by different rules:
// Unicode lower case for the first, ASCII folding for the second.
TEST(PackNames, AQualificationResolvesThroughTheInstallationThenTheServer) {
  operations::OpsSnapshot snapshot;
  snapshot.qualifications = {{"q_eva", "EVA RESCUE", "", "", "", "", 1}, {"q_pilot2", "PIL\u00d3T", "", "", "", "", 1}};
  const std::map<std::string, std::string> resolved = {{"pilot", "q_new_pilot"}, {"pil\u00f3t", "q_new_accented"}};
  EXPECT_EQ(must(packs::resolve_qualification(resolved, snapshot, "Pilot")), "q_new_pilot");
  // An empty name is not an unknown one: it resolves to an empty id, so an optional qualification
  // may be left blank.
  EXPECT_EQ(must(packs::resolve_qualification(resolved, snapshot, "")), "");
  // Not in the map, so it is found in the snapshot by ASCII folding against "EVA RESCUE".
  EXPECT_EQ(must(packs::resolve_qualification(resolved, snapshot, "Eva Rescue")), "q_eva");
  // The installation's own names are keyed by their Unicode lower case.
  EXPECT_EQ(must(packs::resolve_qualification(resolved, snapshot, "PIL\u00d3T")), "q_new_accented");
  // With an empty map the server's PILÓT is all that is left, and its Ó does not fold to ó, so the
  // lookup fails. The case above found the same word through the map.
  const auto unknown = packs::resolve_qualification({}, snapshot, "Pil\u00f3t");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), packs::PackError::invalid("unknown qualification Pil\u00f3t"));
}

}  // namespace packs_plan_test
