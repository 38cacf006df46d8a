#pragma once
// Export: chosen operations (with their units, room templates, readiness and
// logistics requirements), knowledge documents, training tracks and
// automation rules, with the qualifications they name, as a manifest that
// names everything by name and is sealed with its integrity digest. Reads
// only. The written manifest goes back through validation, so an export is
// only ever handed out in a form this server would itself accept.

#include <string>
#include <vector>

#include "packs/context.hpp"
#include "packs/error.hpp"
#include "packs/records.hpp"

namespace packs {

struct ExportRequest {
  std::string id;
  std::string name;
  std::string version;
  std::string publisher;  // the publisher's name
  std::vector<std::string> operation_ids;
  std::vector<std::string> knowledge_ids;
  std::vector<std::string> track_ids;
  std::vector<std::string> rule_ids;
  std::string exported_from;
  std::string exported_at;
};

// The validated manifest; NotFound for an operation that is archived or
// unknown, or a track or rule that does not exist; a document the member may
// not read fails as the knowledge store says; the validation's message for
// anything it refuses.
Result<PackManifest> export_manifest(const PackStores& stores, const MemberContext& member,
                                     const ExportRequest& request);

}  // namespace packs
