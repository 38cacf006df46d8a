// The nine "knowledge." methods over the knowledge store: the caller's
// viewer, the defaults of a write, the change frame after every committed
// write and the automation trigger after a publication.

#include "rpc/knowledge/knowledge_methods.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "knowledge/store.hpp"
#include "operations/store.hpp"
#include "rpc/seams/automation_triggers.hpp"
#include "rpc/seams/ops_picture.hpp"
#include "rpc/core/members.hpp"
#include "rpc/core/params_of.hpp"
#include "rpc/knowledge/family.hpp"
#include "rpc/knowledge/knowledge_params.hpp"
#include "rpc/seams/ops_answers.hpp"
#include "wire/entry.hpp"

namespace schedule_rpc {

std::expected<bool, rpc::RpcError> leads_anywhere(const server::AppState& state, std::string_view account_id) {
  // Without a store the answer is an error, not false: the caller may lead something that cannot
  // be seen, and false would pass for a real answer.
  if (!state.ops) return std::unexpected(ops_rpc::storage_failed_error());
  const auto picture = ops_rpc::current_ops_picture(state);
  if (!picture) return std::unexpected(ops_rpc::storage_failed_error());
  // Refers into what `picture` holds, so `picture` has to stay in scope until both scans are done.
  const auto& snapshot = **picture;
  // Units are scanned only when the account commands none of the operations; the first match ends
  // the search.
  return std::any_of(snapshot.operations.begin(), snapshot.operations.end(),
                     [&](const operations::Operation& o) { return o.commander_id == account_id; }) ||
         std::any_of(snapshot.units.begin(), snapshot.units.end(),
                     [&](const operations::Unit& u) { return u.leader_id == account_id; });
}

}  // namespace schedule_rpc

namespace knowledge_rpc {

automation::AutomationTrigger published_trigger(const knowledge::KnowledgeDoc& doc, std::string_view now) {
  automation::AutomationTrigger trigger;
  trigger.kind = "knowledgePublished";
  // A document "k7" at published revision 3 gives "knowledgePublished:k7:3", and its next
  // published revision a different key, so two publications of one document can be told apart.
  trigger.key = "knowledgePublished:" + doc.id + ":" + std::to_string(doc.published_revision);
  trigger.at = std::string(now);
  const auto link = std::find_if(doc.links.begin(), doc.links.end(),
                                 [](const knowledge::KnowledgeLink& l) { return l.kind == "operation"; });
  if (link != doc.links.end()) trigger.operation_id = link->id;
  trigger.subject_id = doc.id;
  // Facts are text, so requiresAck is written as the word "true" or "false", not as a JSON
  // boolean.
  trigger.facts = {{"kind", doc.kind}, {"requiresAck", doc.requires_ack ? "true" : "false"},
                   {"visibility", doc.visibility}};
  return trigger;
}

// Helpers of this unit; a named namespace keeps them apart in unity batches.
namespace knowledge_methods {

using nlohmann::json;
using rpc::RpcError;
using rpc::RpcResult;
using schedule_rpc::FamilyCall;

// Holds references and a view into the request, so it is good only while that request runs; a
// method must not keep it for later work.
struct KnowledgeCall {
  std::string_view method;
  const FamilyCall& family;
  knowledge::KnowledgeStore& store;
};

using KnowledgeMethod = RpcResult (*)(const KnowledgeCall& call, json&& params);

// Who the store sees: worked out after the params are read.
std::expected<knowledge::KnowledgeViewer, RpcError> viewer_of(const KnowledgeCall& call) {
  // A failure here ends the method, even for a caller with manageOperations: each of the nine
  // methods needs a viewer, so none answers while the operations picture cannot be read.
  auto leads = schedule_rpc::leads_anywhere(call.family.state, call.family.user_id);
  if (!leads) return std::unexpected(leads.error());
  return knowledge::KnowledgeViewer{std::string(call.family.user_id), call.family.may_manage, *leads};
}

// After the store committed: every connection re-reads what it may see.
void announce(const KnowledgeCall& call, std::string_view id) {
  // Without a hub the write stands and no frame is sent. The frame carries the id alone, so it
  // gives none of the document's text to connections that may not read it.
  if (call.family.state.hub) call.family.state.hub->broadcast(schedule_rpc::change_frame("knowledgeChanged", id));
}

// Leaves out status and old_id, which the params also carry: a status sent with "knowledge.set"
// has no effect, and supersede has to take old_id for itself.
knowledge::KnowledgeDocInput input_of(DocParams&& p) {
  knowledge::KnowledgeDocInput in;
  in.id = std::move(p.id);
  in.title = std::move(p.title);
  in.kind = std::move(p.kind);
  in.summary = std::move(p.summary);
  in.body = std::move(p.body);
  in.tags = std::move(p.tags);
  in.links = std::move(p.links);
  in.requires_ack = p.requires_ack;
  in.visibility = std::move(p.visibility);
  return in;
}

// A store result as the reply, its error "mapped".
template <class T>
RpcResult mapped_reply(const knowledge::Result<T>& result) {
  // Used where the kind of error matters to the caller; list and linked answer any store error
  // with the fixed storage failure instead.
  if (!result) return std::unexpected(schedule_rpc::debrief_error_to_rpc(result.error()));
  return wire::reply_with(*result);
}

// Params come before the viewer, here and in the other methods that read them, so unreadable
// params are answered without touching the operations picture.
RpcResult get(const KnowledgeCall& call, json&& params) {
  auto p = rpc::params_of<IdParams>(call.method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto viewer = viewer_of(call);
  if (!viewer) return std::unexpected(viewer.error());
  return mapped_reply(call.store.get_doc(p->id, *viewer));
}

// Takes no params: whatever the request sent is ignored, not refused.
RpcResult list(const KnowledgeCall& call, json&&) {
  auto viewer = viewer_of(call);
  if (!viewer) return std::unexpected(viewer.error());
  auto listed = call.store.list_docs(*viewer, call.family.now);
  if (!listed) return std::unexpected(schedule_rpc::debrief_storage_failed());
  return wire::reply_with(*listed);
}

RpcResult linked(const KnowledgeCall& call, json&& params) {
  auto p = rpc::params_of<IdParams>(call.method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto viewer = viewer_of(call);
  if (!viewer) return std::unexpected(viewer.error());
  // Kind and id together name the link's target, so here the id is that of the linked thing, not
  // of a document.
  auto docs = call.store.linked_docs(p->kind, p->id, *viewer, call.family.now);
  if (!docs) return std::unexpected(schedule_rpc::debrief_storage_failed());
  return wire::reply_with(*docs);
}

RpcResult revisions(const KnowledgeCall& call, json&& params) {
  auto p = rpc::params_of<IdParams>(call.method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto viewer = viewer_of(call);
  if (!viewer) return std::unexpected(viewer.error());
  // Written as its rows are read: every revision's body as records and as a
  // value tree would cost many times the reply's text.
  try {
    auto text = call.store.revisions_text(p->id, *viewer);
    if (!text) return std::unexpected(schedule_rpc::debrief_error_to_rpc(text.error()));
    return wire::written_json(std::move(*text));
  } catch (...) {
    return json(nullptr);
  }
}

RpcResult set(const KnowledgeCall& call, json&& params) {
  auto p = rpc::params_of<DocParams>(call.method, std::move(params));
  if (!p) return std::unexpected(p.error());
  // The defaults are for a new document; an edit without them keeps what
  // the document has, so it never widens who may read it.
  if (p->id.empty()) {
    // Each default is filled on its own: a new document sent with a visibility but no kind becomes
    // a "reference" and keeps the visibility it came with.
    if (p->kind.empty()) p->kind = "reference";
    if (p->visibility.empty()) p->visibility = "org";
  }
  auto viewer = viewer_of(call);
  if (!viewer) return std::unexpected(viewer.error());
  auto doc = call.store.upsert_doc(input_of(std::move(*p)), *viewer, call.family.now);
  // Uses the id the store gave back: the params were moved away above, and for a new document they
  // had no id to begin with.
  if (doc) announce(call, doc->id);
  return mapped_reply(doc);
}

RpcResult set_status(const KnowledgeCall& call, json&& params) {
  auto p = rpc::params_of<DocParams>(call.method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto viewer = viewer_of(call);
  if (!viewer) return std::unexpected(viewer.error());
  auto doc = call.store.set_doc_status(p->id, p->status, *viewer, call.family.now);
  // Returns early, unlike set, because the lines below read the document's status and need one to
  // be there.
  if (!doc) return std::unexpected(schedule_rpc::debrief_error_to_rpc(doc.error()));
  announce(call, doc->id);
  // Looks at the status the store returned, not the one asked for, and not at whether it changed;
  // the trigger key, built from the published revision, is what tells publications apart. The
  // trigger carries the same time as the write.
  if (doc->status == "published")
    packs_rpc::fire_automation_trigger(call.family.state, published_trigger(*doc, call.family.now), call.family.now);
  return wire::reply_with(*doc);
}

RpcResult supersede(const KnowledgeCall& call, json&& params) {
  auto p = rpc::params_of<DocParams>(call.method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto viewer = viewer_of(call);
  if (!viewer) return std::unexpected(viewer.error());
  // Taken out first, since input_of does not carry it and the params are given up on the next
  // line.
  std::string old_id = std::move(p->old_id);
  auto input = input_of(std::move(*p));
  // An id sent by the caller is dropped, so the replacement is never aimed at a document that
  // exists. The defaults of set are not applied here: an empty kind or visibility reaches the
  // store as it is.
  input.id.clear();
  auto doc = call.store.supersede_doc(old_id, std::move(input), *viewer, call.family.now);
  if (doc) announce(call, doc->id);
  return mapped_reply(doc);
}

RpcResult ack(const KnowledgeCall& call, json&& params) {
  auto p = rpc::params_of<IdParams>(call.method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto viewer = viewer_of(call);
  if (!viewer) return std::unexpected(viewer.error());
  // Sends no change frame, unlike set, set_status and supersede; only the caller hears of it,
  // through the reply.
  return mapped_reply(call.store.acknowledge(p->id, *viewer, call.family.now));
}

RpcResult ack_report(const KnowledgeCall& call, json&& params) {
  auto p = rpc::params_of<IdParams>(call.method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto viewer = viewer_of(call);
  if (!viewer) return std::unexpected(viewer.error());
  // Every account that is not disabled is expected to acknowledge.
  const auto members = rpc::active_member_ids(call.family.state.auth->list_accounts());
  return mapped_reply(call.store.ack_report(p->id, members, *viewer));
}

struct Entry {
  std::string_view name;
  KnowledgeMethod run;
};

// Names are matched whole and by case. A tenth method needs the size raised too, or the table does
// not compile; a size above the number of rows would leave a blank entry with a null function.
constexpr std::array<Entry, 9> kMethods{{
    {"knowledge.get", &get},
    {"knowledge.list", &list},
    {"knowledge.linked", &linked},
    {"knowledge.revisions", &revisions},
    {"knowledge.set", &set},
    {"knowledge.setStatus", &set_status},
    {"knowledge.supersede", &supersede},
    {"knowledge.ack", &ack},
    {"knowledge.ackReport", &ack_report},
}};

}  // namespace knowledge_methods

rpc::RpcResult handle_knowledge_method(std::string_view method, nlohmann::json params,
                                       const schedule_rpc::FamilyCall& call) {
  using namespace knowledge_methods;
  const auto entry = std::find_if(kMethods.begin(), kMethods.end(), [&](const Entry& e) { return e.name == method; });
  // The name is tested before the store, so an unknown method gets 400 even when there is no
  // knowledge store, and a known one gets the 500 below before its params are looked at.
  if (entry == kMethods.end())
    return std::unexpected(rpc::RpcError::make(400, "unsupported method: " + std::string(method)));
  if (!call.state.knowledge) return std::unexpected(schedule_rpc::debrief_storage_failed());
  // The temporary KnowledgeCall lives until run returns, which is what lets the methods use its
  // references freely.
  return entry->run(KnowledgeCall{method, call, *call.state.knowledge}, std::move(params));
}

}  // namespace knowledge_rpc
