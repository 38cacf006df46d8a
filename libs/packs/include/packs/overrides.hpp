#pragma once
// Local overrides: the objects an installation created that were changed or
// taken into use here since. Never stored; worked out from what the domain
// stores hold now, forgivingly for listings and strictly for an uninstall.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <operations/records.hpp>

#include "packs/context.hpp"
#include "packs/error.hpp"
#include "packs/records.hpp"
#include "packs/store.hpp"

namespace packs {

// What the stores hold now, by kind of created object: id to current
// revision. An absent kind is a store that was not read (or could not be),
// and nothing of that kind counts as overridden. Archived documents and
// tracks are left out: they are not overrides however often they were edited.
struct OverrideSources {
  using Revisions = std::map<std::string, std::uint64_t, std::less<>>;
  std::optional<Revisions> units;
  std::optional<Revisions> room_templates;
  std::optional<Revisions> qualifications;
  std::set<std::string, std::less<>> held_qualifications;  // read with `qualifications`
  std::optional<Revisions> operations;
  std::optional<Revisions> knowledge;
  std::optional<Revisions> tracks;
  std::optional<Revisions> rules;
};

// Operations are found in any status, archived ones too (the snapshot has
// none of those).
using CreatedOperations = std::map<std::string, operations::Operation, std::less<>>;

// Every "operation" reference read by id, in order; a missing one is skipped,
// a failed read fails the call.
Result<CreatedOperations> created_operations(std::span<const PackObjectRef> created,
                                             const operations::OpsStore& ops);

// The five sources read once for all these installations; a read that fails
// leaves its kinds absent.
OverrideSources read_override_sources(std::span<const PackInstall> installs, const PackStores& stores,
                                      const MemberContext& member);

// Only the sources the installation's created kinds need; the first failed
// read is the error.
Result<OverrideSources> read_override_sources_checked(const PackInstall& install, const PackStores& stores,
                                                      const MemberContext& member);

// Replaces `local_overrides` with the created references the sources show
// changed or taken into use, in `created` order.
PackInstall set_local_overrides(PackInstall install, const OverrideSources& sources);

// Never fails: stores that cannot be read count as no overrides.
PackInstall with_local_overrides(PackInstall install, const PackStores& stores, const MemberContext& member);
Result<PackInstall> with_local_overrides_checked(PackInstall install, const PackStores& stores,
                                                 const MemberContext& member);

// Appends the reference unless the installation already names it among its
// local overrides or the list holds it (same kind and id).
void note_detached(const PackInstall& install, std::vector<PackObjectRef>& detached, const PackObjectRef& ref);

}  // namespace packs
