// Export over real stores: references rewritten from ids to names, the
// qualifications gathered once in id order, the manifest sealed and passed
// through validation, and what stops an export.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "packs/export.hpp"
#include "packs/manifest.hpp"
#include "packs/plan.hpp"
#include "packs/validate.hpp"
#include "stores_fixture.hpp"

namespace packs_export_test {

using namespace packs_stores_test;
using packs::ExportRequest;
using packs::PackManifest;

// Builds a request whose own texts all pass validation, so a test spoils just the field it is
// about. The id lists are positional, in the order operations, knowledge, tracks, rules; those
// left out stay empty, and request({}) asks for no object at all.
ExportRequest request(std::vector<std::string> operation_ids, std::vector<std::string> knowledge_ids = {},
                      std::vector<std::string> track_ids = {}, std::vector<std::string> rule_ids = {}) {
  ExportRequest r;
  r.id = "flight-school";
  r.name = "Flight school";
  r.version = "1.0.0";
  r.publisher = "Wing ops";
  r.operation_ids = std::move(operation_ids);
  r.knowledge_ids = std::move(knowledge_ids);
  r.track_ids = std::move(track_ids);
  r.rule_ids = std::move(rule_ids);
  r.exported_from = "Home base";
  // The fraction of a second is there to show that the caller's time is carried into the manifest
  // character for character, not parsed and written anew.
  r.exported_at = "2026-03-01T12:00:00.5Z";
  return r;
}

// Exports as the lead, over the fixture's own stores. The result is handed back unopened, so that
// a test can either unwrap it with must or look at the error.
struct PackExport : PackStoresFixture {
  packs::Result<PackManifest> export_pack(const ExportRequest& r) { return packs::export_manifest(stores(), lead, r); }
};

// Builds one object of each kind, exports them by id and checks the names that replaced the ids.
// The resulting text is then planned twice, against empty stores and against the stores it came
// from.
TEST_F(PackExport, AnOperationTravelsByNamesAndPlansCleanlyOnAnotherServer) {
  const auto pilot = qualification("Pilot", "Flight", "flies");
  const auto medic = qualification("Medic", "Care");
  const auto op = operation("Sortie", "draft", "first sortie");
  const auto lead_unit = unit(op.id, "Lead", "", "command");
  const auto blue = unit(op.id, "Blue", lead_unit.id);
  room(op.id, "Blue net", blue.id);
  room(op.id, "Fleet net");
  requirement(op.id, pilot.id, lead_unit.id, 1);
  requirement(op.id, medic.id);
  logistics(op.id, "Fuel", 20.0);
  // 20.0 and 0.25 are both exact in binary, so the quantities can be compared with plain equality,
  // also after they have been written as text and read back.
  logistics(op.id, "Spare parts", 0.25);
  const auto doc = document("Fuel SOP");
  // Pilot is now used three times, by a requirement, as the award and as the evaluator, and Medic
  // twice. The manifest must still list just two qualifications.
  const auto t = track("Basic flight", pilot.id, {medic.id}, pilot.id);
  const auto r = rule("Lead alert");

  const auto m = must(export_pack(request({op.id}, {doc.id}, {t.id}, {r.id})));
  EXPECT_EQ(m.schema, "quorvane.pack/1");
  EXPECT_EQ(m.id, "flight-school");
  EXPECT_EQ(m.version, "1.0.0");
  EXPECT_EQ(m.publisher, (packs::PackPublisher{"Wing ops", "", ""}));
  EXPECT_EQ(m.provenance, "exported");
  EXPECT_EQ(m.capabilities, std::vector<std::string>{"manageOperations"});
  EXPECT_TRUE(m.dependencies.empty());
  EXPECT_EQ(m.exported_from, "Home base");
  EXPECT_EQ(m.exported_at, "2026-03-01T12:00:00.5Z");
  // Computing the value again from the finished contents must give the sealed one, so nothing in
  // the contents may change after the seal is set.
  EXPECT_EQ(m.integrity, packs::contents_integrity(m.contents));
  EXPECT_EQ(m.integrity.size(), 64u);

  ASSERT_EQ(m.contents.operations.size(), 1u);
  const auto& o = m.contents.operations[0];
  EXPECT_EQ(o.name, "Sortie");
  EXPECT_EQ(o.kind, "training");
  EXPECT_EQ(o.description, "first sortie");
  EXPECT_EQ(o.auto_join, "prompt");
  // Blue was stored with the id of its parent and travels with the name "Lead"; a unit at the top
  // has an empty parent.
  EXPECT_EQ(o.units, (std::vector<packs::PackUnit>{{"Lead", "command", "", "notes of Lead"},
                                                   {"Blue", "wing", "Lead", "notes of Blue"}}));
  EXPECT_EQ(o.room_templates,
            (std::vector<packs::PackRoomTemplate>{
                {"Blue net", "unit", "voice", "unit", "Blue", "staging", "keep", "connect", "room notes"},
                {"Fleet net", "fleet", "voice", "all", "", "staging", "keep", "connect", "room notes"}}));
  // Each requirement names its unit and its qualification. The second was made without a unit, so
  // its first field is empty, and its count of 2 comes from the fixture's default.
  EXPECT_EQ(o.requirements, (std::vector<packs::PackRequirement>{{"Lead", "leader", "", "Pilot", 1},
                                                                 {"", "member", "", "Medic", 2}}));
  EXPECT_EQ(o.logistics_requirements,
            (std::vector<packs::PackLogisticsRequirement>{{"Fuel", "fuel", 20.0, "high", "before launch"},
                                                          {"Spare parts", "fuel", 0.25, "high", "before launch"}}));
  ASSERT_EQ(m.contents.knowledge.size(), 1u);
  EXPECT_EQ(m.contents.knowledge[0],
            (packs::PackKnowledge{"Fuel SOP", "sop", "summary of Fuel SOP", "# Fuel SOP\nSteps.", {"flight", "safety"},
                                  true, "org"}));
  ASSERT_EQ(m.contents.tracks.size(), 1u);
  const auto& pt = m.contents.tracks[0];
  EXPECT_EQ(pt.name, "Basic flight");
  EXPECT_EQ(pt.awards, "Pilot");
  EXPECT_EQ(pt.prerequisites, std::vector<std::string>{"Medic"});
  EXPECT_EQ(pt.evaluator, "Pilot");
  EXPECT_EQ(pt.validity_days, 365);
  // The steps travel without this server's ids.
  ASSERT_EQ(pt.steps.size(), 2u);
  // The stored step does have an id. Without this check the empty ids expected below could just as
  // well come from a source that never had any.
  EXPECT_FALSE(t.steps[0].id.empty());
  EXPECT_EQ(pt.steps[0], (training::TrackStep{"", "Ground school", "event", "attend", true}));
  EXPECT_EQ(pt.steps[1].id, "");
  ASSERT_EQ(m.contents.automation.size(), 1u);
  EXPECT_EQ(m.contents.automation[0].name, "Lead alert");
  EXPECT_EQ(m.contents.automation[0].definition, r.definition);
  EXPECT_EQ(m.contents.qualifications.size(), 2u);

  // Another server, with nothing of it: the text installs as it stands.
  ServerStores other_server;
  // Goes through the written text instead of handing over the manifest in memory: writing, reading
  // and validating must together give back an equal manifest, or the seal would no longer fit the
  // contents.
  const auto text = packs::write_manifest_json(m);
  const auto read_back = must(packs::validate_manifest(text));
  EXPECT_EQ(read_back, m);
  const auto plan = must(packs::plan_install(read_back, other_server.stores(), {}, other_server.lead));
  EXPECT_TRUE(plan.integrity_ok);
  EXPECT_TRUE(plan.errors.empty());
  EXPECT_TRUE(plan.conflicts.empty());
  // A missing signature is reported as a warning only; the plan above still has no errors.
  EXPECT_EQ(plan.warnings.front().key, "pack.warn.unsigned");
  EXPECT_EQ(plan.objects, packs::count_objects(m.contents));
  // Here the same names are all taken by the originals.
  const auto here = must(packs::plan_install(read_back, stores(), {}, lead));
  // Pilot and Medic are matched by name and reused, so they count as reuses and not as conflicts.
  // The rule "Lead alert" exists here too, yet it appears in neither number.
  EXPECT_EQ(here.reuses.size(), 2u);
  EXPECT_EQ(here.conflicts.size(), 3u);  // the operation, the document and the track
}

// Both the order of the request and the order of the requirements meet Alpha before Zulu, and so
// does the alphabet. Only sorting by id puts Zulu first, so no other order can pass by chance.
TEST_F(PackExport, QualificationsAppearOnceInIdOrder) {
  // Made first, so its id sorts first, though its name sorts last.
  const auto zulu = qualification("Zulu", "Late");
  const auto alpha = qualification("Alpha", "Early");
  // Referenced by no operation and no track, so it must be absent from the exported list.
  const auto unused = qualification("Unused", "None");
  const auto first = operation("First");
  const auto second = operation("Second");
  requirement(first.id, alpha.id);
  requirement(first.id, zulu.id);
  requirement(second.id, alpha.id);
  const auto t = track("Basic flight", zulu.id, {alpha.id});
  const auto m = must(export_pack(request({second.id, first.id}, {}, {t.id})));
  // Guards the premise of the test: if ids did not grow in the order of making, the expected list
  // below would say nothing about sorting.
  ASSERT_LT(zulu.id, alpha.id);
  EXPECT_EQ(m.contents.qualifications,
            (std::vector<packs::PackQualification>{{"Zulu", "Late", ""}, {"Alpha", "Early", ""}}));
  // Operations in the order asked for.
  ASSERT_EQ(m.contents.operations.size(), 2u);
  EXPECT_EQ(m.contents.operations[0].name, "Second");
  // Makes sure the unreferenced qualification was really stored, so that its absence from the list
  // means something.
  EXPECT_NE(unused.id, "");
}

// An absent unit and a dangling unit id both end as an empty name, and neither stops the export.
// The unit Blue is exported although nothing refers to it.
TEST_F(PackExport, AUnitlessTemplateAndRequirementExportWithAnEmptyUnit) {
  const auto pilot = qualification("Pilot");
  const auto op = operation("Sortie");
  const auto wing = unit(op.id, "Blue");
  room(op.id, "Fleet net");
  requirement(op.id, pilot.id);
  // A unit id that names no unit of this operation.
  requirement(op.id, pilot.id, "unit_gone");
  const auto m = must(export_pack(request({op.id})));
  const auto& o = m.contents.operations[0];
  EXPECT_EQ(o.room_templates[0].unit, "");
  EXPECT_EQ(o.requirements[0].unit, "");
  EXPECT_EQ(o.requirements[1].unit, "");
  EXPECT_EQ(o.requirements[1].qualification, "Pilot");
  EXPECT_EQ(o.units[0].name, wing.name);
}

// The requirement outlives its qualification, so its id no longer leads to a name. The export does
// not drop it silently: the requirement reaches validation without a name and the whole export
// fails there.
TEST_F(PackExport, ARequirementWhoseQualificationWasDeletedIsRefusedByTheFinalValidation) {
  const auto pilot = qualification("Pilot");
  const auto op = operation("Sortie");
  requirement(op.id, pilot.id);
  delete_qualification(pilot.id);
  const auto m = export_pack(request({op.id}));
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error(), packs::PackError::invalid("requirement needs a scope and a qualification name"));
}

// One bad id is enough to refuse the whole export, even beside ids that are found. The hidden
// document gives the same kind of error as an unknown one.
TEST_F(PackExport, WhatIsMissingOrArchivedIsNotFound) {
  const auto op = operation("Sortie");
  const auto archived = operation("Old sortie", "archived");
  const auto hidden = document("Leaders brief", "published", "leaders");
  const auto t = track("Basic flight");
  const auto r = rule("Lead alert");
  struct Case {
    std::string name;
    ExportRequest request;
    // Null stands for the lead; only the case of the hidden document sets another member.
    const packs::MemberContext* as = nullptr;
  };
  const Case cases[] = {
      {"an archived operation", request({op.id, archived.id})},
      {"an unknown operation", request({"op_nothing"})},
      {"an unknown document", request({op.id}, {"kb_nothing"})},
      {"a document the member may not see", request({op.id}, {hidden.id}), &member},
      {"an unknown track", request({op.id}, {}, {t.id, "trk_nothing"})},
      {"an unknown rule", request({op.id}, {}, {}, {r.id, "rule_nothing"})},
  };
  for (const auto& c : cases) {
    // Calls the export directly because export_pack is bound to the lead, and one case needs the
    // ordinary member.
    const auto m = packs::export_manifest(stores(), c.as ? *c.as : lead, c.request);
    ASSERT_FALSE(m.has_value()) << c.name;
    EXPECT_EQ(m.error().kind, packs::PackError::Kind::NotFound) << c.name << ": " << m.error().text();
  }
}

// Each case starts from a valid request and spoils one thing, so the message can come from that
// field alone.
TEST_F(PackExport, TheCallersTextsMeetTheValidationsChecks) {
  const auto op = operation("Sortie");
  struct Case {
    std::string name;
    ExportRequest request;
    std::string message;
  };
  ExportRequest bad_id = request({op.id});
  bad_id.id = "Bad_Id";
  ExportRequest bad_version = request({op.id});
  bad_version.version = "1.x";
  ExportRequest no_publisher = request({op.id});
  // Two blanks, not an empty text: a publisher of spaces alone counts as missing.
  no_publisher.publisher = "  ";
  const Case cases[] = {
      {"id", bad_id, "id must be a lowercase slug ([a-z0-9-], \u226464)"},
      {"version", bad_version, "version must be numeric dotted (e.g. 1.2.0)"},
      {"publisher", no_publisher, "name, version and publisher.name are required"},
      {"nothing", request({}), "a pack needs 1\u2013400 objects"},
  };
  for (const auto& c : cases) {
    const auto m = export_pack(c.request);
    ASSERT_FALSE(m.has_value()) << c.name;
    EXPECT_EQ(m.error(), packs::PackError::invalid(c.message)) << c.name;
  }
}

// Compares whole snapshots of the operations store, taken before and after. The same id is asked
// for twice, and must also shows that the repetition does not make the export fail.
TEST_F(PackExport, ExportingStoresNothing) {
  const auto pilot = qualification("Pilot");
  const auto op = operation("Sortie");
  requirement(op.id, pilot.id);
  const auto before = must(ops->snapshot());
  must(export_pack(request({op.id, op.id})));
  EXPECT_EQ(must(ops->snapshot()), before);
}

}  // namespace packs_export_test
