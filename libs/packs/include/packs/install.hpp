#pragma once
// Installing a validated manifest: every object is made through its own
// store's create operation, the installation is recorded with a reference to
// each object made, and a create that fails undoes what was made, newest
// first, leaving a "rolledBack" record. There is no transaction across the
// stores; the process-wide install lock (packs/install_lock.hpp) keeps two
// installations or uninstalls from interleaving.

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

// The record ("installed" or "rolledBack") and the operations journal entries
// of the creates and undo steps, in the order the store returned them.
struct InstallOutcome {
  PackInstall record;
  std::vector<operations::OpsEvent> events;
};

// Refusals before anything is made: the listing's and the plan's errors;
// Conflict "pack cannot be installed: <first error key>"; Conflict
// "<n> conflict(s) need explicit acceptance". A failing create is compensated
// and gives a "rolledBack" record, not an error. A failure to write the record
// after the creates is compensated too, then returned as the error. Takes the
// install lock for the whole call.
Result<InstallOutcome> install_pack(const PackStore& store, const PackStores& stores, const InstallRequest& request);

}  // namespace packs
