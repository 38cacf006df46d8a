#pragma once
// Installing a validated manifest: every object is made through its own
// store's create operation, the installation is recorded with a reference to
// each object made, and a create that fails undoes what was made, newest
// first, leaving a "rolledBack" record. There is no transaction across the
// stores; the process-wide install lock (packs/install_lock.hpp) keeps two
// installations or uninstalls from interleaving.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <operations/ops_op.hpp>

#include "packs/context.hpp"
#include "packs/error.hpp"
#include "packs/records.hpp"
#include "packs/store.hpp"

namespace packs {

struct InstallRequest {
  const PackManifest& manifest;
  std::string_view manifest_text;  // what the manifest was read from; stored with the record
  MemberContext member;            // whom the knowledge store judges
  bool accept_conflicts = false;
  std::string_view actor;  // the installing member's account id
  std::string_view now;    // RFC 3339 UTC
};

// The record ("installed" or "rolledBack") or the error, with the
// operations journal entries of the creates and undo steps in the order the
// store returned them. `changed` says objects were made: when writing the
// record failed they have been undone, but the stores changed all the same
// and the caller announces that as for an installation.
struct InstallOutcome {
  Result<PackInstall> record;
  std::vector<operations::OpsEvent> events;
  bool changed = false;
};

// Refusals before anything is made: the listing's and the plan's errors;
// Conflict "pack cannot be installed: <first error key>"; Conflict
// "<n> conflict(s) need explicit acceptance". A failing create is compensated
// and gives a "rolledBack" record, not an error. A failure to write the record
// after the creates is compensated too, then returned as the error. Takes the
// install lock for the whole call (its caller must not hold it).
InstallOutcome install_pack(const PackStore& store, const PackStores& stores, const InstallRequest& request);

// Makes the pack's objects in order (qualifications; each operation with its
// units, room templates, readiness and logistics requirements; documents;
// tracks; rules), appending a reference to `record.created` right after each
// create and the journal entries to `events`. The first failing store call
// ends it with that error; `created` then holds exactly what was made.
Result<void> create_pack_objects(const PackManifest& manifest, const PackStores& stores, const MemberContext& member,
                                 std::string_view actor, std::string_view now, PackInstall& record,
                                 std::vector<operations::OpsEvent>& events);

// Undoes the created objects newest first: readiness requirements removed,
// each operation removed with the units, room templates and logistics
// requirements made for it, qualifications and rules deleted, documents and
// tracks archived. A readiness requirement or operation already gone is no
// failure; a step that fails is logged as "[packs] compensation skipped <kind> <id>: <diagnostic>" and the
// next one runs.
void undo_created(const PackStores& stores, std::span<const PackObjectRef> created, const MemberContext& member,
                  std::string_view actor, std::string_view now, std::vector<operations::OpsEvent>& events);

}  // namespace packs
