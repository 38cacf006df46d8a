/*
 * Opens real operations, preflight, knowledge, training and automation stores in one temporary
 * folder and offers short builders that put objects into them. The builders go through the stores'
 * own operations with a fixed actor and time, and unwrap the results with must, which throws, so a
 * failed set-up ends the test instead of running on without the object. Objects refer to each
 * other by id, so a test makes an operation or a qualification before whatever names it. stores()
 * lends the open stores to the code under test as plain pointers.
 */
#pragma once
// Real domain stores in a temporary folder, filled through their own
// operations, for planning and export to read; and small builders of pack
// records.

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "automation/store.hpp"
#include "knowledge/store.hpp"
#include "operations/logistics.hpp"
#include "operations/store.hpp"
#include "packs/context.hpp"
#include "packs/records.hpp"
#include "preflight/store.hpp"
#include "support/temp_dir.hpp"
#include "training/store.hpp"

namespace packs_stores_test {

// A fixed time and actor, so records made in different tests carry the same stamps.
inline constexpr const char* kNow = "2026-03-01T10:00:00Z";
inline constexpr const char* kLead = "acc_lead";

// Turns a failed result into an exception and moves the value out of a good one. It cannot serve a
// result without a value, for which there would be nothing to move.
template <class T, class E>
T must(std::expected<T, E> r) {
  if (!r) throw std::runtime_error(r.error().text());
  return std::move(*r);
}

inline packs::PackOperation pack_operation(std::string name) {
  packs::PackOperation op;
  op.name = std::move(name);
  return op;
}

inline packs::PackRequirement pack_requirement(std::string qualification, std::string scope = "member") {
  packs::PackRequirement r;
  r.scope = std::move(scope);
  r.qualification = std::move(qualification);
  return r;
}

inline packs::PackTrack pack_track(std::string name) {
  packs::PackTrack t;
  t.name = std::move(name);
  t.steps = {training::TrackStep{"", "Read the SOP", "checklist", "", false}};
  return t;
}

// Shared by rule and by tests that change a rule, so a change can keep the definition and differ
// in the name.
inline automation::RuleDefinition notify_definition() {
  automation::RuleDefinition d;
  d.schema = "quorvane.rule/1";
  d.trigger = "orderIssued";
  automation::RuleAction action;
  action.kind = "notifyRole";
  action.target = "manageOperations";
  action.text = "heads up";
  d.actions.push_back(action);
  return d;
}

// One server's stores.
struct ServerStores {
  // Has to stay the first member: members are built in this order and destroyed in reverse, so the
  // folder exists before a store opens in it and outlasts them all.
  support::TempDir dir{"qv-packs"};
  std::shared_ptr<operations::OpsStore> ops = must(operations::OpsStore::open(dir / "operations.db"));
  std::shared_ptr<preflight::PreflightStore> preflight = must(preflight::PreflightStore::open(dir / "preflight.db"));
  std::shared_ptr<knowledge::KnowledgeStore> knowledge = must(knowledge::KnowledgeStore::open(dir / "knowledge.db"));
  std::shared_ptr<training::TrainingStore> training = must(training::TrainingStore::open(dir / "training.db"));
  // This open yields the store itself and not a shared pointer, so it is moved into one here.
  std::shared_ptr<automation::AutomationStore> automation =
      std::make_shared<automation::AutomationStore>(must(automation::AutomationStore::open(dir / "automation.db")));
  // Operations authority: sees every document.
  packs::MemberContext lead{kLead, true, true};
  // Neither authority nor a leader.
  packs::MemberContext member{"acc_member", false, false};

  // The pointers carry no ownership: the result must not outlive this object.
  packs::PackStores stores() const {
    return packs::PackStores{ops.get(), preflight.get(), knowledge.get(), training.get(), automation.get()};
  }

  operations::Qualification qualification(const std::string& name, const std::string& category = "",
                                          const std::string& description = "") {
    return must(ops->upsert_qualification("", name, category, description, kLead, kNow)).value;
  }

  void delete_qualification(const std::string& id) { must(ops->delete_qualification(id, kLead, kNow)); }

  // An operation moved through the lifecycle to `status`.
  operations::Operation operation(const std::string& name, const std::string& status = "draft",
                                  const std::string& description = "") {
    operations::OperationCreateParams p;
    p.name = name;
    p.kind = "training";
    p.description = description;
    p.auto_join = "prompt";
    auto op = must(ops->create_operation(p, kLead, kNow)).value;
    // The moves that lead from draft to the wanted status, one step at a time: "live" goes through
    // published and staging. A status not named here gives an empty path, and the operation stays
    // a draft.
    const std::vector<std::string> path =
        status == "completed"   ? std::vector<std::string>{"published", "staging", "live", "completing", "completed"}
        : status == "live"      ? std::vector<std::string>{"published", "staging", "live"}
        : status == "cancelled" ? std::vector<std::string>{"cancelled"}
        : status == "archived"  ? std::vector<std::string>{"cancelled", "archived"}
                                : std::vector<std::string>{};
    if (status == "live" || status == "completed") {
      // Going live needs someone who said yes.
      operations::ParticipationPatch yes;
      yes.rsvp = "yes";
      must(ops->set_participation_unkeyed(op.id, "acc_pilot", yes, kLead, kNow));
    }
    // op is replaced after each move, so the returned record has the last status and revision,
    // which a caller may note as the installed one.
    for (const auto& next : path) {
      auto moved = must(ops->set_operation_status(op.id, next, kLead, kNow, "manual"));
      op = operations::outcome_record(moved);
    }
    return op;
  }

  operations::Unit unit(const std::string& operation_id, const std::string& name, const std::string& parent_id = "",
                        const std::string& kind = "wing") {
    operations::UnitCreateParams p;
    p.operation_id = operation_id;
    p.name = name;
    p.kind = kind;
    p.parent_id = parent_id;
    p.notes = "notes of " + name;
    return must(ops->create_unit(p, kLead, kNow)).value;
  }

  operations::RoomTemplate room(const std::string& operation_id, const std::string& name,
                                const std::string& unit_id = "") {
    operations::RoomTemplateInput p;
    p.operation_id = operation_id;
    p.name = name;
    // unit_id decides both this and the membership: with a unit they are "unit" and "unit",
    // without one "fleet" and "all".
    p.kind = unit_id.empty() ? "fleet" : "unit";
    p.channel_kind = "voice";
    p.membership = unit_id.empty() ? "all" : "unit";
    p.unit_id = unit_id;
    p.member_ids = {"acc_someone"};
    p.appears_at = "staging";
    p.retention = "keep";
    p.auto_join = "connect";
    p.notes = "room notes";
    return must(ops->create_room_template(p, kLead, kNow)).value;
  }

  preflight::PreflightRequirement requirement(const std::string& operation_id, const std::string& qualification_id,
                                              const std::string& unit_id = "", std::int64_t min_count = 2) {
    preflight::PreflightRequirement r;
    r.operation_id = operation_id;
    r.unit_id = unit_id;
    // A requirement without a unit gets the scope "member", one with a unit "leader", so the
    // caller chooses the scope by passing unit_id.
    r.scope = unit_id.empty() ? "member" : "leader";
    r.qualification_id = qualification_id;
    r.min_count = min_count;
    return must(preflight->upsert_requirement(r, kLead, kNow));
  }

  operations::LogisticsRequirement logistics(const std::string& operation_id, const std::string& label,
                                             double quantity) {
    operations::RequirementParams p;
    p.operation_id = operation_id;
    p.category = "fuel";
    p.label = label;
    p.quantity = quantity;
    p.priority = "high";
    p.notes = "before launch";
    return must(ops->upsert_requirement(p, kLead, kNow)).value;
  }

  // A document moved to `status` ("draft", "published" or "archived").
  knowledge::KnowledgeDoc document(const std::string& title, const std::string& status = "published",
                                   const std::string& visibility = "org") {
    knowledge::KnowledgeDocInput in;
    in.title = title;
    in.kind = "sop";
    in.summary = "summary of " + title;
    in.body = "# " + title + "\nSteps.";
    in.tags = {"flight", "safety"};
    in.requires_ack = true;
    in.visibility = visibility;
    const auto viewer = packs::knowledge_viewer(lead);
    auto doc = must(knowledge->upsert_doc(in, viewer, kNow));
    // An archived document is published first, so both statuses pass here; the record is taken
    // anew at each move to keep its revision current.
    if (status == "published" || status == "archived")
      doc = must(knowledge->set_doc_status(doc.id, "published", viewer, kNow));
    if (status == "archived") doc = must(knowledge->set_doc_status(doc.id, "archived", viewer, kNow));
    return doc;
  }

  training::Track track(const std::string& name, const std::string& awards_id = "",
                        std::vector<std::string> prerequisite_ids = {}, const std::string& evaluator_id = "",
                        const std::string& status = "active") {
    training::TrackParams p;
    p.name = name;
    p.description = "about " + name;
    p.awards_qualification_id = awards_id;
    p.prerequisite_ids = std::move(prerequisite_ids);
    p.evaluator_qualification_id = evaluator_id;
    p.validity_days = 365;
    p.steps = {training::TrackStep{"", "Ground school", "event", "attend", true},
               training::TrackStep{"", "Check ride", "evaluation", "", false}};
    // Read at the call, so a qualification made earlier in the test is in it; make the ones a
    // track awards or asks for before the track.
    const auto snapshot = must(ops->snapshot());
    auto t = must(training::set_track(*training, p, snapshot, kLead, kNow));
    if (status == "archived") t = must(training::set_track_status(*training, t.id, "archived", kNow));
    return t;
  }

  automation::AutomationRule rule(const std::string& name) {
    automation::RuleInput in;
    in.name = name;
    in.description = "tells the leads";
    in.definition = notify_definition();
    return must(automation->upsert_rule(in, kLead, kLead, kNow));
  }
};

// gtest builds a new fixture object for each test, so each has its own folder and its own stores.
struct PackStoresFixture : ::testing::Test, ServerStores {};

}  // namespace packs_stores_test
