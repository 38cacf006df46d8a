// The export: every reference between exported objects rewritten from local
// ids to names, the qualifications gathered once, the contents sealed, and
// the written text validated as an incoming manifest would be.

#include "packs/export.hpp"

#include <algorithm>
#include <utility>

#include <automation/store.hpp>
#include <knowledge/store.hpp>
#include <operations/store.hpp>
#include <preflight/store.hpp>
#include <training/store.hpp>

#include "packs/manifest.hpp"
#include "packs/validate.hpp"

namespace packs {

namespace pack_export {

// The name of the first record whose id is `id`; empty for an empty id or none.
template <class Record>
std::string name_by_id(const std::vector<const Record*>& records, std::string_view id) {
  // An empty id means "no reference" and gives an empty name before the search, so a top-level
  // unit exports with an empty parent.
  if (id.empty()) return {};
  for (const Record* r : records)
    if (r->id == id) return r->name;
  return {};
}

// An id the snapshot does not hold yields an empty name, not an error, so a stale reference does
// not stop the export here; the final validation judges the result.
std::string qualification_name(const operations::OpsSnapshot& snapshot, std::string_view id) {
  if (id.empty()) return {};
  for (const auto& q : snapshot.qualifications)
    if (q.id == id) return q.name;
  return {};
}

// One operation of the snapshot with its lists; unit names resolve within it only.
Result<PackOperation> export_operation(const PackStores& stores, const operations::OpsSnapshot& snapshot,
                                       const operations::Operation& op, std::vector<std::string>& qualification_ids) {
  PackOperation out;
  out.name = op.name;
  out.kind = op.kind;
  out.description = op.description;
  out.auto_join = op.auto_join;

  // The units are gathered first and named afterwards, because a parent may stand later in the
  // snapshot than its child. The pointers lead into the caller's snapshot, which must stay
  // unchanged while they are in use.
  std::vector<const operations::Unit*> units;
  for (const auto& unit : snapshot.units)
    if (unit.operation_id == op.id) units.push_back(&unit);
  for (const operations::Unit* unit : units)
    out.units.push_back(PackUnit{unit->name, unit->kind, name_by_id(units, unit->parent_id), unit->notes});

  for (const auto& room : snapshot.room_templates) {
    if (room.operation_id != op.id) continue;
    out.room_templates.push_back(PackRoomTemplate{room.name, room.kind, room.channel_kind, room.membership,
                                                  name_by_id(units, room.unit_id), room.appears_at, room.retention,
                                                  room.auto_join, room.notes});
  }

  // Readiness requirements live in the preflight store, not in the snapshot, so this read can fail
  // on its own and then ends the export.
  auto requirements = stores.preflight->list_requirements(op.id);
  if (!requirements) return std::unexpected(requirements.error());
  for (const auto& requirement : *requirements) {
    // Only the id is noted here. Repeats are expected, as several requirements may ask for the
    // same qualification; export_manifest removes them once all operations and tracks are done.
    qualification_ids.push_back(requirement.qualification_id);
    out.requirements.push_back(PackRequirement{name_by_id(units, requirement.unit_id), requirement.scope,
                                               requirement.station,
                                               qualification_name(snapshot, requirement.qualification_id),
                                               requirement.min_count});
  }

  // In the snapshot, `requirements` are the logistics ones; they are separate from the readiness
  // requirements read above.
  for (const auto& logistics : snapshot.requirements) {
    if (logistics.operation_id != op.id) continue;
    out.logistics_requirements.push_back(PackLogisticsRequirement{logistics.label, logistics.category,
                                                                  logistics.quantity, logistics.priority,
                                                                  logistics.notes});
  }
  return out;
}

// Takes the track by value so that its texts and steps can be moved out. The qualification ids are
// not moved, since they are needed twice: for the names, and then for the shared id list.
PackTrack export_track(const operations::OpsSnapshot& snapshot, training::Track track,
                       std::vector<std::string>& qualification_ids) {
  PackTrack out;
  out.name = std::move(track.name);
  out.description = std::move(track.description);
  out.validity_days = track.validity_days;
  out.awards = qualification_name(snapshot, track.awards_qualification_id);
  out.evaluator = qualification_name(snapshot, track.evaluator_qualification_id);
  // One name is written per prerequisite id, in the same order; an id that no longer resolves
  // leaves an empty entry.
  for (const auto& id : track.prerequisite_ids) out.prerequisites.push_back(qualification_name(snapshot, id));
  // Step ids are this server's; the installing server makes its own.
  for (auto& step : track.steps) {
    step.id.clear();
    out.steps.push_back(std::move(step));
  }
  for (const std::string* id : {&track.awards_qualification_id, &track.evaluator_qualification_id})
    if (!id->empty()) qualification_ids.push_back(*id);
  for (const auto& id : track.prerequisite_ids)
    if (!id.empty()) qualification_ids.push_back(id);
  return out;
}

}  // namespace pack_export

// Stops at the first object that cannot be read or found, so a caller gets a complete manifest or
// an error, never a partial export.
Result<PackManifest> export_manifest(const PackStores& stores, const MemberContext& member,
                                     const ExportRequest& request) {
  namespace steps = pack_export;
  // One snapshot serves the whole export, so operations, units and qualification names come from
  // the same state even if a member edits them meanwhile.
  auto snapshot = stores.ops->snapshot();
  if (!snapshot) return std::unexpected(snapshot.error());

  PackContents contents;
  // Filled by both the operations and the tracks, then turned into the pack's qualification list,
  // so that a name used in the contents comes with its definition.
  std::vector<std::string> qualification_ids;
  for (const auto& id : request.operation_ids) {
    // The snapshot holds no archived operation: it is not found either.
    const auto op = std::ranges::find(snapshot->operations, id, &operations::Operation::id);
    if (op == snapshot->operations.end()) return std::unexpected(PackError::not_found());
    auto exported = steps::export_operation(stores, *snapshot, *op, qualification_ids);
    if (!exported) return std::unexpected(exported.error());
    contents.operations.push_back(std::move(*exported));
  }

  // Documents are read as the exporting member, so one the knowledge store does not give that
  // member ends the export with the store's error.
  const knowledge::KnowledgeViewer viewer = knowledge_viewer(member);
  for (const auto& id : request.knowledge_ids) {
    auto doc = stores.knowledge->get_doc(id, viewer);
    if (!doc) return std::unexpected(doc.error());
    contents.knowledge.push_back(PackKnowledge{std::move(doc->title), std::move(doc->kind), std::move(doc->summary),
                                               std::move(doc->body), std::move(doc->tags), doc->requires_ack,
                                               std::move(doc->visibility)});
  }

  for (const auto& id : request.track_ids) {
    auto track = training::get_track(*stores.training, id);
    // Two separate answers: a failed read keeps its own error, while a successful read without a
    // track means the id is unknown.
    if (!track) return std::unexpected(track.error());
    if (!*track) return std::unexpected(PackError::not_found());
    contents.tracks.push_back(steps::export_track(*snapshot, std::move(**track), qualification_ids));
  }

  for (const auto& id : request.rule_ids) {
    auto rule = stores.automation->get_rule(id);
    if (!rule) return std::unexpected(rule.error());
    if (!*rule) return std::unexpected(PackError::not_found());
    contents.automation.push_back(
        PackAutomation{std::move((*rule)->name), std::move((*rule)->description), std::move((*rule)->definition)});
  }

  // By id, not by name, so the order does not change when one is renamed.
  std::ranges::sort(qualification_ids);
  // unique drops only neighbouring repeats, which is why the sort must come first: q2, q1, q2
  // becomes q1, q2, q2 and then q1, q2. It leaves the surplus at the end for erase to cut off.
  const auto repeated = std::ranges::unique(qualification_ids);
  qualification_ids.erase(repeated.begin(), repeated.end());
  for (const auto& id : qualification_ids) {
    const auto q = std::ranges::find(snapshot->qualifications, id, &operations::Qualification::id);
    // An id missing from the snapshot is passed over, matching the empty name its users were
    // given.
    if (q != snapshot->qualifications.end()) contents.qualifications.push_back(PackQualification{q->name, q->category, q->description});
  }

  PackManifest manifest;
  manifest.schema = std::string(kPackSchema);
  manifest.id = request.id;
  manifest.name = request.name;
  manifest.version = request.version;
  manifest.publisher.name = request.publisher;
  manifest.capabilities = {"manageOperations"};
  // Computed when the contents are complete and before they are moved into the manifest below;
  // after that move `contents` would no longer hold what the value must cover.
  manifest.integrity = contents_integrity(contents);
  manifest.provenance = "exported";
  manifest.exported_from = request.exported_from;
  manifest.exported_at = request.exported_at;
  manifest.contents = std::move(contents);
  // The manifest is written out and read back through the same gate as an incoming one, and that
  // reading is what is returned. A selection with more than 400 objects or over 524288 bytes of
  // text therefore fails at export, not later at installation.
  return validate_manifest(write_manifest_json(manifest));
}

}  // namespace packs
