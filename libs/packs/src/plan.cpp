// Install planning: one linear pass over the manifest, in a fixed order, each
// pack object compared with what the stores hold.

#include "packs/plan.hpp"

#include <compare>
#include <utility>

#include <common/text.hpp>
#include <common/version.hpp>
#include <fmt/format.h>
#include <knowledge/store.hpp>
#include <operations/store.hpp>
#include <training/store.hpp>

#include "packs/manifest.hpp"

namespace packs {

namespace install_planning {

using common::TrelmLabel;

// Folds A to Z only. Bytes of non-ASCII characters pass through unchanged, so the text keeps its
// length.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The id is empty and the revision 0 because the object does not exist yet; plan_qualifications
// fills both for objects it reuses.
PackObjectRef to_create(std::string_view kind, std::string_view name) {
  return PackObjectRef{std::string(kind), std::string(name), {}, 0};
}

// A qualification name known to the pack or to the server.
struct KnownQualifications {
  // Both lists are held by reference, so the manifest and the snapshot must outlive this struct.
  const std::vector<PackQualification>& pack;
  const std::vector<operations::Qualification>& server;

  // The pack's own qualifications count as known, so an operation or track may name one that the
  // same install is going to create.
  bool knows(std::string_view name) const {
    for (const auto& q : pack)
      if (names_match(q.name, name)) return true;
    for (const auto& q : server)
      if (names_match(q.name, name)) return true;
    return false;
  }
};

// Adds one error per mention: a name missing in two requirements is reported twice.
void check_known(const KnownQualifications& known, std::string_view name, PackInstallPlan& plan) {
  if (!known.knows(name))
    plan.errors.push_back(TrelmLabel::make("pack.err.unknownQualification").with_arg("name", std::string(name)));
}

// Without a stated digest nothing is compared: integrity_ok is then true and the unverified
// warning tells the two cases apart. A stated digest that differs adds an error, but planning goes
// on.
void plan_integrity(const PackManifest& manifest, PackInstallPlan& plan) {
  if (manifest.integrity.empty()) {
    plan.integrity_ok = true;
    plan.warnings.push_back(TrelmLabel::make("pack.warn.unverified"));
  } else {
    // Exact: the digest is written in lower case, so any other spelling fails.
    plan.integrity_ok = manifest.integrity == contents_integrity(manifest.contents);
    if (!plan.integrity_ok) plan.errors.push_back(TrelmLabel::make("pack.err.integrity"));
  }
  // Set for every plan, whatever the outcome of the digest comparison.
  plan.is_signed = false;
  plan.warnings.push_back(TrelmLabel::make("pack.warn.unsigned"));
}

// A dependency is a bare pack id and no version is compared. A record with any status other than
// installed does not meet it, and each unmet id gets its own error.
void plan_dependencies(const PackManifest& manifest, std::span<const PackInstall> installs, PackInstallPlan& plan) {
  for (const auto& dependency : manifest.dependencies) {
    bool met = false;
    for (const auto& install : installs)
      if (install.pack_id == dependency && install.status == kStatusInstalled) met = true;
    if (!met) plan.errors.push_back(TrelmLabel::make("pack.err.dependency").with_arg("id", dependency));
  }
}

void plan_version(const PackManifest& manifest, std::span<const PackInstall> installs, PackInstallPlan& plan) {
  const PackInstall* installed = nullptr;
  for (const auto& install : installs) {
    if (install.pack_id != manifest.id || install.status != kStatusInstalled) continue;
    // Of equal versions the later record wins.
    if (installed == nullptr || common::compare_versions(install.version, installed->version) >= 0)
      installed = &install;
  }
  // No installed record of this pack means a first install, which needs neither a warning nor an
  // error.
  if (installed == nullptr) return;
  const auto order = common::compare_versions(manifest.version, installed->version);
  if (order > 0)
    plan.warnings.push_back(
        TrelmLabel::make("pack.warn.upgrade").with_arg("from", installed->version).with_arg("to", manifest.version));
  else if (order == 0)
    plan.errors.push_back(TrelmLabel::make("pack.err.alreadyInstalled").with_arg("version", installed->version));
  else
    plan.errors.push_back(TrelmLabel::make("pack.err.downgrade").with_arg("installed", installed->version));
}

// Qualifications are the one kind matched to existing server objects for reuse; the other steps
// only ever add to creates.
void plan_qualifications(const PackManifest& manifest, const operations::OpsSnapshot& snapshot,
                         PackInstallPlan& plan) {
  for (const auto& q : manifest.contents.qualifications) {
    const operations::Qualification* existing = nullptr;
    for (const auto& s : snapshot.qualifications)
      if (names_match(s.name, q.name)) {
        existing = &s;
        break;
      }
    if (existing == nullptr) {
      plan.creates.push_back(to_create("qualification", q.name));
      continue;
    }
    // A differing category is reported as a conflict, yet the server's qualification is still
    // listed for reuse, with its own category.
    if (existing->category != q.category)
      plan.conflicts.push_back(TrelmLabel::make("pack.conflict.qualification")
                                   .with_arg("name", q.name)
                                   .with_arg("existing", existing->category)
                                   .with_arg("pack", q.category));
    // Keeps the pack's spelling of the name but the server's id and revision, so the reference
    // points at the real object.
    plan.reuses.push_back(PackObjectRef{"qualification", q.name, existing->id, existing->revision});
  }
}

// An operation is planned for creation even when its name is taken; the clash only adds a
// conflict. Operations that are already over do not clash. The operation comes first in creates,
// followed by its units, room templates, requirements and logistics.
void plan_operations(const PackManifest& manifest, const operations::OpsSnapshot& snapshot,
                     const KnownQualifications& known, PackInstallPlan& plan) {
  for (const auto& op : manifest.contents.operations) {
    for (const auto& existing : snapshot.operations)
      if (names_match(existing.name, op.name) && !operations::operation_over(existing.status)) {
        plan.conflicts.push_back(TrelmLabel::make("pack.conflict.operation").with_arg("name", op.name));
        // Stops at the first clash, so a pack operation yields at most one conflict however many
        // running ones share its name.
        break;
      }
    plan.creates.push_back(to_create("operation", op.name));
    for (const auto& unit : op.units) plan.creates.push_back(to_create("unit", unit.name));
    for (const auto& room : op.room_templates) plan.creates.push_back(to_create("roomTemplate", room.name));
    for (const auto& requirement : op.requirements) {
      check_known(known, requirement.qualification, plan);
      // The display name is put together from scope and qualification: scope "unit" with
      // qualification "Pilot" reads "unit · Pilot".
      plan.creates.push_back(
          to_create("requirement", fmt::format("{} \u00b7 {}", requirement.scope, requirement.qualification)));
    }
    for (const auto& logistics : op.logistics_requirements)
      plan.creates.push_back(to_create("logisticsRequirement", logistics.label));
  }
}

// A document with the same title is a conflict unless it is archived. The pack's document is
// planned as a new one either way, never as a reuse.
void plan_knowledge(const PackManifest& manifest, std::span<const knowledge::KnowledgeDoc> docs,
                    PackInstallPlan& plan) {
  for (const auto& doc : manifest.contents.knowledge) {
    for (const auto& existing : docs)
      if (names_match(existing.title, doc.title) && existing.status != "archived") {
        plan.conflicts.push_back(
            TrelmLabel::make("pack.conflict.knowledge").with_arg("title", doc.title).with_arg("status", existing.status));
        break;
      }
    plan.creates.push_back(to_create("knowledge", doc.title));
  }
}

void plan_tracks(const PackManifest& manifest, std::span<const training::Track> tracks,
                 const KnownQualifications& known, PackInstallPlan& plan) {
  for (const auto& track : manifest.contents.tracks) {
    // Awards, prerequisites and evaluator are qualification names. An empty one means none was
    // given, and must be skipped because check_known would report it as unknown.
    if (!track.awards.empty()) check_known(known, track.awards, plan);
    for (const auto& prerequisite : track.prerequisites)
      if (!prerequisite.empty()) check_known(known, prerequisite, plan);
    if (!track.evaluator.empty()) check_known(known, track.evaluator, plan);
    // Only active tracks clash, so a track with any other status may share the name.
    for (const auto& existing : tracks)
      if (names_match(existing.name, track.name) && existing.status == "active") {
        plan.conflicts.push_back(TrelmLabel::make("pack.conflict.track").with_arg("name", track.name));
        break;
      }
    plan.creates.push_back(to_create("track", track.name));
  }
}

// Rules are not compared with those on the server. Each is planned as new and brings its own
// warning.
void plan_automation(const PackManifest& manifest, PackInstallPlan& plan) {
  for (const auto& rule : manifest.contents.automation) {
    plan.creates.push_back(to_create("automation", rule.name));
    plan.warnings.push_back(TrelmLabel::make("pack.warn.automationDisabled").with_arg("name", rule.name));
  }
}

}  // namespace install_planning

// Compares byte by byte, ignoring ASCII case only: "Medic" matches "MEDIC", but "Élan" does not
// match "élan". The early length check is sound because folding never changes the length.
bool names_match(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (install_planning::ascii_lower(a[i]) != install_planning::ascii_lower(b[i])) return false;
  return true;
}

// Works only on the data passed in and reads no store. Errors and conflicts are collected, not
// returned early, so one plan shows every problem found.
PackInstallPlan plan_against(const PackManifest& manifest, const PlanInputs& inputs,
                             std::span<const PackInstall> installs) {
  namespace steps = install_planning;
  PackInstallPlan plan;
  plan.pack_id = manifest.id;
  plan.version = manifest.version;
  plan.capabilities_required = {"manageOperations"};
  steps::plan_integrity(manifest, plan);
  steps::plan_dependencies(manifest, installs, plan);
  steps::plan_version(manifest, installs, plan);
  // Pairs the pack's list with the server's once, for the operation and track steps that check
  // names against both.
  const steps::KnownQualifications known{manifest.contents.qualifications, inputs.snapshot.qualifications};
  steps::plan_qualifications(manifest, inputs.snapshot, plan);
  steps::plan_operations(manifest, inputs.snapshot, known, plan);
  steps::plan_knowledge(manifest, inputs.docs, plan);
  steps::plan_tracks(manifest, inputs.tracks, known, plan);
  steps::plan_automation(manifest, plan);
  // Must come after the steps that fill the two lists. An operation with two units and one
  // requirement gives four creates; with one reused qualification the total is 5.
  plan.objects = plan.creates.size() + plan.reuses.size();
  return plan;
}

// Reads the three stores first and plans only if all of them answer; the first failure is returned
// and no partial plan is made.
Result<PackInstallPlan> plan_install(const PackManifest& manifest, const PackStores& stores,
                                     std::span<const PackInstall> installs, const MemberContext& member) {
  auto snapshot = stores.ops->snapshot();
  if (!snapshot) return std::unexpected(snapshot.error());
  auto docs = stores.knowledge->list_docs(knowledge_viewer(member), "");
  if (!docs) return std::unexpected(docs.error());
  auto tracks = training::list_tracks(*stores.training);
  if (!tracks) return std::unexpected(tracks.error());
  return plan_against(manifest, PlanInputs{*snapshot, docs->docs, *tracks}, installs);
}

// Turns a qualification name into an id. An empty name gives an empty id and no error, while a
// name found in neither place is an error.
Result<std::string> resolve_qualification(const std::map<std::string, std::string>& resolved,
                                          const operations::OpsSnapshot& snapshot, std::string_view name) {
  if (name.empty()) return std::string();
  // Tried before the snapshot, so an id already resolved wins over a server match. Keys of the map
  // must be lowered with common::unicode_lower, or this lookup misses them.
  if (const auto hit = resolved.find(common::unicode_lower(name)); hit != resolved.end()) return hit->second;
  for (const auto& q : snapshot.qualifications)
    if (names_match(q.name, name)) return q.id;
  return std::unexpected(PackError::invalid(fmt::format("unknown qualification {}", name)));
}

}  // namespace packs
