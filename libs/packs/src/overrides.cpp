// Local overrides: which created objects the stores show changed or taken
// into use since their installation.

#include "packs/overrides.hpp"

#include <algorithm>
#include <utility>

#include <automation/store.hpp>
#include <knowledge/store.hpp>
#include <operations/store.hpp>
#include <training/store.hpp>

namespace packs {

namespace local_overrides {

// Lets the checked read leave out stores that hold none of the created objects. An empty created
// list matches no kind.
bool has_kind(std::span<const PackObjectRef> created, std::initializer_list<std::string_view> kinds) {
  return std::ranges::any_of(created, [&](const PackObjectRef& ref) {
    return std::ranges::find(kinds, std::string_view(ref.kind)) != kinds.end();
  });
}

template <class Record>
OverrideSources::Revisions revisions_of(const std::vector<Record>& records) {
  OverrideSources::Revisions out;
  for (const auto& r : records) out.emplace(r.id, static_cast<std::uint64_t>(r.revision));
  return out;
}

// Archived ones left out: they are not overrides.
template <class Record>
OverrideSources::Revisions unarchived_revisions_of(const std::vector<Record>& records) {
  // An id left out here is not found by is_override, which then answers no whatever revision the
  // object has reached.
  OverrideSources::Revisions out;
  for (const auto& r : records)
    if (r.status != "archived") out.emplace(r.id, static_cast<std::uint64_t>(r.revision));
  return out;
}

// Assigning the maps engages their optionals even when a list is empty, which marks the source as
// read. Operations are not taken from here; they come through take_operations.
void take_snapshot(OverrideSources& sources, const operations::OpsSnapshot& snapshot) {
  sources.units = revisions_of(snapshot.units);
  sources.room_templates = revisions_of(snapshot.room_templates);
  sources.qualifications = revisions_of(snapshot.qualifications);
  // Cleared first because the loop only inserts: ids from an earlier snapshot would otherwise
  // still count as held.
  sources.held_qualifications.clear();
  for (const auto& grant : snapshot.member_qualifications) sources.held_qualifications.insert(grant.qualification_id);
}

// Keeps only the revision of each operation, since is_override compares nothing else.
void take_operations(OverrideSources& sources, const CreatedOperations& found) {
  OverrideSources::Revisions out;
  for (const auto& [id, op] : found) out.emplace(id, op.revision);
  sources.operations = std::move(out);
}

// Two kinds of absence come back. A null pointer means the kind can never be an override, while a
// pointer to an empty optional means the store was not read or its read failed.
const std::optional<OverrideSources::Revisions>* source_of(const OverrideSources& sources, std::string_view kind) {
  if (kind == "unit") return &sources.units;
  if (kind == "roomTemplate") return &sources.room_templates;
  if (kind == "qualification") return &sources.qualifications;
  if (kind == "operation") return &sources.operations;
  if (kind == "knowledge") return &sources.knowledge;
  if (kind == "track") return &sources.tracks;
  if (kind == "automation") return &sources.rules;
  return nullptr;  // requirements are never overrides
}

// An object counts when its store revision is above the one recorded at creation. With 3 recorded,
// a stored 3 is unchanged and a stored 4 is an override. An object no longer in the store is not
// one, except for a qualification that is still granted.
bool is_override(const OverrideSources& sources, const PackObjectRef& ref) {
  const auto* source = source_of(sources, ref.kind);
  // An unread source answers no, so after a failed best-effort read the objects of that kind
  // simply do not show as overrides.
  if (source == nullptr || !source->has_value()) return false;
  // A grant counts even when the qualification itself is gone.
  if (ref.kind == "qualification" && sources.held_qualifications.contains(ref.id)) return true;
  const auto found = (*source)->find(ref.id);
  return found != (*source)->end() && found->second > ref.revision;
}

// Identity is kind plus id. Name and revision are left out because they can differ between two
// references to one object.
bool same_object(const PackObjectRef& a, const PackObjectRef& b) { return a.kind == b.kind && a.id == b.id; }

}  // namespace local_overrides

// Fetches operations one by one by id and ignores references of other kinds. The first failed
// lookup ends the call, and what was found until then is dropped.
Result<CreatedOperations> created_operations(std::span<const PackObjectRef> created,
                                             const operations::OpsStore& ops) {
  CreatedOperations found;
  for (const auto& ref : created) {
    // An id already in the map is not fetched again, so callers may pass references with repeats.
    if (ref.kind != "operation" || found.contains(ref.id)) continue;
    auto op = ops.get_operation(ref.id);
    if (!op) return std::unexpected(std::move(op.error()));
    // The lookup can succeed without finding an operation. Such an id stays out of the map, and
    // is_override then treats it as unchanged.
    if (*op) found.emplace(ref.id, std::move(**op));
  }
  return found;
}

// Best-effort read for several records at once: a store that fails leaves its own source empty,
// and the others are still used. Use the checked variant where a missing source must not pass for
// "no overrides".
OverrideSources read_override_sources(std::span<const PackInstall> installs, const PackStores& stores,
                                      const MemberContext& member) {
  using namespace local_overrides;
  OverrideSources sources;
  if (auto snapshot = stores.ops->snapshot()) take_snapshot(sources, *snapshot);
  // One map for every record's operations: each is read once however many
  // records name it.
  std::vector<PackObjectRef> operation_refs;
  for (const auto& install : installs)
    for (const auto& ref : install.created)
      if (ref.kind == "operation") operation_refs.push_back(ref);
  // One failed lookup leaves the operations source empty for all the records, because
  // created_operations returns either the complete map or an error.
  if (auto found = created_operations(operation_refs, *stores.ops)) take_operations(sources, *found);
  if (auto docs = stores.knowledge->list_docs(knowledge_viewer(member), ""))
    sources.knowledge = unarchived_revisions_of(docs->docs);
  if (auto tracks = training::list_tracks(*stores.training)) sources.tracks = unarchived_revisions_of(*tracks);
  // Rules go through the unfiltered helper: unlike documents and tracks, no status keeps them out.
  if (auto rules = stores.automation->list_rules()) sources.rules = revisions_of(*rules);
  return sources;
}

// Reads only the stores the record's created objects need and returns the first failure. A source
// left empty on success therefore means that the record created nothing of that kind.
Result<OverrideSources> read_override_sources_checked(const PackInstall& install, const PackStores& stores,
                                                      const MemberContext& member) {
  using namespace local_overrides;
  OverrideSources sources;
  if (has_kind(install.created, {"unit", "operation", "roomTemplate", "qualification"})) {
    auto snapshot = stores.ops->snapshot();
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    take_snapshot(sources, *snapshot);
  }
  if (has_kind(install.created, {"operation"})) {
    auto found = created_operations(install.created, *stores.ops);
    if (!found) return std::unexpected(std::move(found.error()));
    take_operations(sources, *found);
  }
  if (has_kind(install.created, {"knowledge"})) {
    auto docs = stores.knowledge->list_docs(knowledge_viewer(member), "");
    if (!docs) return std::unexpected(std::move(docs.error()));
    sources.knowledge = unarchived_revisions_of(docs->docs);
  }
  if (has_kind(install.created, {"track"})) {
    auto tracks = training::list_tracks(*stores.training);
    if (!tracks) return std::unexpected(std::move(tracks.error()));
    sources.tracks = unarchived_revisions_of(*tracks);
  }
  if (has_kind(install.created, {"automation"})) {
    auto rules = stores.automation->list_rules();
    if (!rules) return std::unexpected(std::move(rules.error()));
    sources.rules = revisions_of(*rules);
  }
  return sources;
}

// Rebuilds the list from nothing, so a repeated call with the same sources gives the same result.
// Entries keep the order of created and carry the revision recorded there, not the store's current
// one.
PackInstall set_local_overrides(PackInstall install, const OverrideSources& sources) {
  install.local_overrides.clear();
  for (const auto& ref : install.created)
    if (local_overrides::is_override(sources, ref)) install.local_overrides.push_back(ref);
  return install;
}

PackInstall with_local_overrides(PackInstall install, const PackStores& stores, const MemberContext& member) {
  // The span points at the parameter itself, so the sources must be read before install is moved
  // from on the next line.
  const auto sources = read_override_sources(std::span<const PackInstall>(&install, 1), stores, member);
  return set_local_overrides(std::move(install), sources);
}

// Gives an error instead of a record whose override list might be short because a store could not
// be read.
Result<PackInstall> with_local_overrides_checked(PackInstall install, const PackStores& stores,
                                                 const MemberContext& member) {
  auto sources = read_override_sources_checked(install, stores, member);
  if (!sources) return std::unexpected(std::move(sources.error()));
  return set_local_overrides(std::move(install), *sources);
}

// Adds the reference only if neither the record's overrides nor the detached list already has that
// object. A unit listed as an override at revision 2 also blocks the same unit at revision 4,
// since revisions are not compared. It relies on local_overrides having been filled beforehand.
void note_detached(const PackInstall& install, std::vector<PackObjectRef>& detached, const PackObjectRef& ref) {
  const auto same = [&](const PackObjectRef& other) { return local_overrides::same_object(other, ref); };
  if (std::ranges::any_of(install.local_overrides, same) || std::ranges::any_of(detached, same)) return;
  detached.push_back(ref);
}

}  // namespace packs
