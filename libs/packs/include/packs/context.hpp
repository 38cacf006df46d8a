#pragma once
// What the pack operations are handed besides the manifest: the member who
// asks, and the domain stores they read (and installing writes) through those
// stores' own operations.

#include <string>

#include <knowledge/records.hpp>

namespace operations {
class OpsStore;
}
namespace preflight {
class PreflightStore;
}
namespace knowledge {
class KnowledgeStore;
}
namespace training {
class TrainingStore;
}
namespace automation {
class AutomationStore;
}

namespace packs {

// The requesting member: a leader holds operations authority, leads a unit
// or commands an operation that is not archived.
struct MemberContext {
  std::string account_id;
  bool operations_authority = false;
  bool leader = false;
  friend bool operator==(const MemberContext&, const MemberContext&) = default;
};

// The member as the knowledge store sees a reader.
inline knowledge::KnowledgeViewer knowledge_viewer(const MemberContext& member) {
  return knowledge::KnowledgeViewer{member.account_id, member.operations_authority, member.leader};
}

// The domain stores, none of them owned; every one must be set.
struct PackStores {
  operations::OpsStore* ops = nullptr;
  preflight::PreflightStore* preflight = nullptr;
  knowledge::KnowledgeStore* knowledge = nullptr;
  training::TrainingStore* training = nullptr;
  const automation::AutomationStore* automation = nullptr;
};

}  // namespace packs
