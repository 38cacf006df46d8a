#pragma once
// The "knowledge." methods, routed by the knowledge and debrief module's
// router (family.cpp beside them). What they work out beside the store:
// whether the caller leads anything, and the automation trigger of a
// publication.

#include <expected>
#include <string_view>

#include "automation/trigger.hpp"
#include "rpc/core/error.hpp"

namespace server {
struct AppState;
}

namespace knowledge {
struct KnowledgeDoc;
}

namespace schedule_rpc {

// True when the account commands an operation that is not archived or leads
// a unit of one; 500 "operations storage failed" when the operations picture
// cannot be read. Takes the quick actions' kept picture when the state has one.
std::expected<bool, rpc::RpcError> leads_anywhere(const server::AppState& state, std::string_view account_id);

}  // namespace schedule_rpc

namespace knowledge_rpc {

// The "knowledgePublished" trigger of a document just published: keyed by
// its id and published revision, about the operation of its first
// "operation" link (none: empty), with its kind, requiresAck and visibility.
automation::AutomationTrigger published_trigger(const knowledge::KnowledgeDoc& doc, std::string_view now);

}  // namespace knowledge_rpc
