// Installation with roll-back: the plan gates it, each object is made
// through its own store, and a failure undoes what was made, newest first.

#include "packs/install.hpp"

#include <cstddef>
#include <iostream>
#include <map>
#include <mutex>
#include <utility>

#include <automation/store.hpp>
#include <common/id.hpp>
#include <common/text.hpp>
#include <fmt/format.h>
#include <knowledge/store.hpp>
#include <operations/logistics.hpp>
#include <operations/store.hpp>
#include <preflight/store.hpp>
#include <training/store.hpp>

#include "packs/install_lock.hpp"
#include "packs/manifest.hpp"
#include "packs/plan.hpp"
#include "packs/validate.hpp"

namespace packs {

namespace pack_install {

using operations::OpsEvent;

// A unit chain listed child before parent needs one pass per level.
constexpr int kUnitPasses = 8;

// Moves the entries over, so `more` still has its elements afterwards but their contents must not
// be used.
void append_events(std::vector<OpsEvent>& events, std::vector<OpsEvent>&& more) {
  events.insert(events.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// The id of a unit name of the operation being made; empty when the name is
// empty or no unit of it was made.
std::string unit_id_of(const std::map<std::string, std::string>& units, const std::string& name) {
  if (name.empty()) return {};
  const auto hit = units.find(name);
  return hit == units.end() ? std::string() : hit->second;
}

// Makes the pack's objects for one installation. It holds references to the caller's manifest,
// stores, record and events, so it must not outlive them, and what it has made stays visible to
// the caller when a step fails.
struct Maker {
  const PackManifest& manifest;
  const PackStores& stores;
  const MemberContext& member;
  std::string_view actor;
  std::string_view now;
  PackInstall& record;
  std::vector<OpsEvent>& events;
  // Unicode lower-case qualification name to the id made or reused.
  std::map<std::string, std::string> qualifications{};

  // Called straight after each successful store call, so that a later failure finds the object in
  // `created` and can undo it. The order is a contract too: undo_created assigns parts to the
  // operation that precedes them. `made` stays empty for the stores that return a plain record
  // without journal entries.
  void add(std::string_view kind, std::string name, const std::string& id, std::uint64_t revision,
           std::vector<OpsEvent>&& made = {}) {
    record.created.push_back(PackObjectRef{std::string(kind), std::move(name), id, revision});
    append_events(events, std::move(made));
  }

  Result<void> make_qualifications() {
    // Reused qualifications enter the map first. A pack qualification of the same name is then
    // skipped below, and because it never reaches `created`, a roll-back cannot delete something
    // that was there before the installation.
    for (const auto& reused : record.reused)
      if (reused.kind == "qualification") qualifications.emplace(common::unicode_lower(reused.name), reused.id);
    for (const auto& q : manifest.contents.qualifications) {
      // Names are compared in lower case: with "Medic" already in the map, a pack's "MEDIC"
      // resolves to the same id and makes nothing new. This also covers a name the pack lists
      // twice.
      std::string key = common::unicode_lower(q.name);
      if (qualifications.contains(key)) continue;
      auto made = stores.ops->upsert_qualification("", q.name, q.category, q.description, actor, now);
      if (!made) return std::unexpected(made.error());
      // The key is moved only here, after its last use; the id is copied, as `add` needs it on the
      // next line.
      qualifications.emplace(std::move(key), made->value.id);
      add("qualification", q.name, made->value.id, made->value.revision, std::move(made->events));
    }
    return {};
  }

  // Makes parents before children whatever the pack's order, by putting off a unit whose parent
  // has no id yet. `units` is filled for the caller, which resolves room templates and
  // requirements through it.
  Result<void> make_units(const PackOperation& op, const std::string& operation_id,
                          std::map<std::string, std::string>& units) {
    std::vector<const PackUnit*> pending;
    for (const auto& unit : op.units) pending.push_back(&unit);
    // With C under B, B under A, listed C, B, A, the first pass makes A, the second B and the
    // third C. Listed A, B, C, one pass is enough, because `units` grows during the pass.
    for (int pass = 0; pass < kUnitPasses && !pending.empty(); ++pass) {
      std::vector<const PackUnit*> later;
      for (const PackUnit* unit : pending) {
        if (!unit->parent.empty() && !units.contains(unit->parent)) {
          later.push_back(unit);
          continue;
        }
        operations::UnitCreateParams params;
        params.operation_id = operation_id;
        params.name = unit->name;
        params.kind = unit->kind;
        params.parent_id = unit_id_of(units, unit->parent);
        params.notes = unit->notes;
        auto made = stores.ops->create_unit(params, actor, now);
        if (!made) return std::unexpected(made.error());
        // A later unit of the same name takes the name over.
        units.insert_or_assign(unit->name, made->value.id);
        add("unit", unit->name, made->value.id, made->value.revision, std::move(made->events));
      }
      pending = std::move(later);
    }
    // What is still pending has a parent that was not made. The units made so far are already in
    // the record, so the error leads to a roll-back that takes them away with their operation.
    if (!pending.empty()) return std::unexpected(PackError::invalid("unit parent cycle"));
    return {};
  }

  // Needs a snapshot taken after make_qualifications, and adds the operation to the record before
  // its parts. The parts come after the units because room templates and requirements refer to
  // unit ids.
  Result<void> make_operation(const PackOperation& op, const operations::OpsSnapshot& snapshot) {
    operations::OperationCreateParams params;
    params.name = op.name;
    // The pack may leave the kind and the joining mode empty; they then become "operation" and
    // "prompt".
    params.kind = op.kind.empty() ? "operation" : op.kind;
    params.description = op.description;
    params.auto_join = op.auto_join.empty() ? "prompt" : op.auto_join;
    // The installing member becomes the commander, since the pack's operation names none.
    params.commander_id = std::string(actor);
    auto made = stores.ops->create_operation(params, actor, now);
    if (!made) return std::unexpected(made.error());
    const std::string operation_id = made->value.id;
    add("operation", op.name, operation_id, made->value.revision, std::move(made->events));

    std::map<std::string, std::string> units;
    if (auto u = make_units(op, operation_id, units); !u) return u;

    for (std::size_t i = 0; i < op.room_templates.size(); ++i) {
      const PackRoomTemplate& room = op.room_templates[i];
      operations::RoomTemplateInput input;
      input.operation_id = operation_id;
      input.name = room.name;
      input.kind = room.kind;
      input.channel_kind = room.channel_kind;
      input.membership = room.membership;
      // An empty unit name, or one not made for this operation, gives an empty id; the same holds
      // for requirements below.
      input.unit_id = unit_id_of(units, room.unit);
      input.appears_at = room.appears_at;
      input.retention = room.retention;
      input.auto_join = room.auto_join;
      // Templates keep the pack's order.
      input.position = static_cast<std::int64_t>(i);
      input.notes = room.notes;
      auto t = stores.ops->create_room_template(input, actor, now);
      if (!t) return std::unexpected(t.error());
      add("roomTemplate", room.name, t->value.id, t->value.revision, std::move(t->events));
    }

    for (const auto& requirement : op.requirements) {
      // Looks the name up among the qualifications made or reused here and in the snapshot. A
      // failure ends the installation before the requirement is saved.
      auto qualification_id = resolve_qualification(qualifications, snapshot, requirement.qualification);
      if (!qualification_id) return std::unexpected(qualification_id.error());
      // An empty qualification name resolves to no id; the readiness store judges that.
      preflight::PreflightRequirement r;
      r.operation_id = operation_id;
      r.unit_id = unit_id_of(units, requirement.unit);
      r.scope = requirement.scope;
      r.station = requirement.station;
      r.qualification_id = std::move(*qualification_id);
      r.min_count = requirement.min_count;
      auto saved = stores.preflight->upsert_requirement(std::move(r), actor, now);
      if (!saved) return std::unexpected(saved.error());
      // A requirement has no name of its own, so the record shows its scope and qualification
      // joined by a middle dot. No events are passed, because the readiness store returns only the
      // saved record.
      add("requirement", fmt::format("{} \u00b7 {}", requirement.scope, requirement.qualification), saved->id,
          saved->revision);
    }

    for (const auto& logistics : op.logistics_requirements) {
      operations::RequirementParams params{};
      params.operation_id = operation_id;
      params.label = logistics.label;
      params.category = logistics.category;
      params.quantity = logistics.quantity;
      params.priority = logistics.priority;
      params.notes = logistics.notes;
      auto saved = stores.ops->upsert_requirement(params, actor, now);
      if (!saved) return std::unexpected(saved.error());
      add("logisticsRequirement", logistics.label, saved->value.id, saved->value.revision, std::move(saved->events));
    }
    return {};
  }

  Result<void> make_documents() {
    for (const auto& doc : manifest.contents.knowledge) {
      // Uses the same input the manifest gate checked, and saves it as the installing member, so
      // the knowledge store judges that member's rights.
      auto saved = stores.knowledge->upsert_doc(document_input(doc, manifest), knowledge_viewer(member), now);
      if (!saved) return std::unexpected(saved.error());
      add("knowledge", doc.title, saved->id, saved->revision);
    }
    return {};
  }

  // Turns each qualification name of a track into an id of this server. The three lookups come
  // before the save, so a name that fails to resolve leaves no half-made track.
  Result<void> make_tracks(const operations::OpsSnapshot& snapshot) {
    for (const auto& track : manifest.contents.tracks) {
      training::TrackParams params;
      params.name = track.name;
      params.description = track.description;
      auto awards = resolve_qualification(qualifications, snapshot, track.awards);
      if (!awards) return std::unexpected(awards.error());
      params.awards_qualification_id = std::move(*awards);
      for (const auto& name : track.prerequisites) {
        auto id = resolve_qualification(qualifications, snapshot, name);
        if (!id) return std::unexpected(id.error());
        params.prerequisite_ids.push_back(std::move(*id));
      }
      auto evaluator = resolve_qualification(qualifications, snapshot, track.evaluator);
      if (!evaluator) return std::unexpected(evaluator.error());
      params.evaluator_qualification_id = std::move(*evaluator);
      params.validity_days = track.validity_days;
      // A copy, because the manifest is const and the step ids are cleared below.
      params.steps = track.steps;
      // Step ids belong to the exporting server; the training store gives new ones.
      for (auto& step : params.steps) step.id.clear();
      auto saved = training::set_track(*stores.training, params, snapshot, actor, now);
      if (!saved) return std::unexpected(saved.error());
      add("track", track.name, saved->id, saved->revision);
    }
    return {};
  }

  Result<void> make_rules() {
    for (const auto& rule : manifest.contents.automation) {
      automation::RuleInput input;
      input.name = rule.name;
      input.description = rule.description;
      input.definition = rule.definition;
      // Ties the rule to the pack it came from by the manifest's id, not by the id of this
      // installation.
      input.pack_id = manifest.id;
      // The store makes every new rule "disabled": nothing installed fires until a member enables it.
      auto saved = stores.automation->upsert_rule(input, actor, actor, now);
      if (!saved) return std::unexpected(saved.error());
      // The automation store counts revisions in another integer type than the record, hence the
      // cast.
      add("automation", rule.name, saved->id, static_cast<std::uint64_t>(saved->revision));
    }
    return {};
  }

  // The order follows the references: qualifications first, because requirements and tracks name
  // them, and the first snapshot only after that so it contains them. The first error ends the
  // run, and what was made before it is left for the caller to undo.
  Result<void> run() {
    if (auto q = make_qualifications(); !q) return q;
    auto first = stores.ops->snapshot();
    if (!first) return std::unexpected(first.error());
    for (const auto& op : manifest.contents.operations)
      if (auto made = make_operation(op, *first); !made) return made;
    if (auto d = make_documents(); !d) return d;
    // Taken again so the tracks see every qualification as it is now.
    auto second = stores.ops->snapshot();
    if (!second) return std::unexpected(second.error());
    if (auto t = make_tracks(*second); !t) return t;
    return make_rules();
  }
};

// Undoing is best effort: an object that cannot be removed is reported on the error stream and the
// rest goes on, so one refusal does not leave everything older in place.
void skipped(std::string_view kind, std::string_view id, const PackError& error) {
  std::cerr << fmt::format("[packs] compensation skipped {} {}: {}\n", kind, id, error.diagnostic()) << std::flush;
}

// These kinds are made inside an operation and cannot be undone without knowing which one.
// "requirement" belongs here although another store holds it, because its removal needs the
// operation's id as well.
bool is_operation_part(std::string_view kind) {
  return kind == "unit" || kind == "roomTemplate" || kind == "requirement" || kind == "logisticsRequirement";
}

// Removes an operation with the units, templates and logistics requirements
// made for it in one transaction; when the store refuses (the operation was
// taken into use meanwhile) it is deleted outright, its templates and
// logistics requirements first, since deleting an operation leaves those.
void undo_operation(const PackStores& stores, const PackObjectRef& op, const operations::UninstallPlan& plan,
                    std::string_view actor, std::string_view now, std::vector<OpsEvent>& events) {
  // On success the store has removed the operation and its listed parts together, and the single
  // calls below must not run.
  auto removed = stores.ops->uninstall_operation(op.id, plan, actor, now);
  if (removed) {
    append_events(events, std::move(*removed));
    return;
  }
  // NotFound is passed over in silence here and below, since an object that is already gone is
  // what the undo wants; other errors are reported and the next part is tried.
  for (const auto& id : plan.room_template_ids) {
    auto t = stores.ops->delete_room_template(id, actor, now);
    if (t)
      append_events(events, std::move(t->events));
    else if (t.error().kind != PackError::Kind::NotFound)
      skipped("roomTemplate", id, t.error());
  }
  for (const auto& id : plan.requirement_ids) {
    auto r = stores.ops->delete_requirement(id, actor, now);
    if (r)
      append_events(events, std::move(*r));
    else if (r.error().kind != PackError::Kind::NotFound)
      skipped("logisticsRequirement", id, r.error());
  }
  auto deleted = stores.ops->delete_operation(op.id, actor, now);
  if (deleted)
    append_events(events, std::move(*deleted));
  else
    skipped("operation", op.id, deleted.error());
}

}  // namespace pack_install

// On an error `record.created` and `events` still hold what was done before it. Nothing is undone
// here: the caller must pass the list to undo_created.
Result<void> create_pack_objects(const PackManifest& manifest, const PackStores& stores, const MemberContext& member,
                                 std::string_view actor, std::string_view now, PackInstall& record,
                                 std::vector<operations::OpsEvent>& events) {
  pack_install::Maker maker{manifest, stores, member, actor, now, record, events};
  return maker.run();
}

// Works in two passes: forward to find which operation each part belongs to, then backward to
// undo. Returns no error, as failures are only reported; `events` gains the journal entries of the
// removals that succeeded.
void undo_created(const PackStores& stores, std::span<const PackObjectRef> created, const MemberContext& member,
                  std::string_view actor, std::string_view now, std::vector<operations::OpsEvent>& events) {
  using pack_install::skipped;
  // Each part of an operation follows its operation in the list.
  std::vector<std::size_t> owner(created.size(), created.size());
  // Keyed by the operation's index in `created`, so two operations of one pack keep separate part
  // lists.
  std::map<std::size_t, operations::UninstallPlan> plans;
  // The size of the list stands for "no operation", here and in `owner`, as no index can reach it.
  std::size_t current = created.size();
  for (std::size_t i = 0; i < created.size(); ++i) {
    const PackObjectRef& ref = created[i];
    if (ref.kind == "operation") {
      current = i;
      // The revision is the one recorded at creation, handed to the store with the removal.
      plans[i].revision = static_cast<std::int64_t>(ref.revision);
    } else if (!pack_install::is_operation_part(ref.kind)) {
      // An object of another kind closes the group, so a part listed after it is not credited to
      // an earlier operation.
      current = created.size();
    } else if (current < created.size()) {
      // For qualification, operation, unit, requirement, document at 0 to 4, owner[2] and owner[3]
      // become 1, and plans[1] lists the unit. The requirement is not in the plan, as it is
      // removed singly through the readiness store.
      owner[i] = current;
      auto& plan = plans[current];
      if (ref.kind == "unit") plan.unit_ids.push_back(ref.id);
      if (ref.kind == "roomTemplate") plan.room_template_ids.push_back(ref.id);
      if (ref.kind == "logisticsRequirement") plan.requirement_ids.push_back(ref.id);
    }
  }

  // Newest first, so users go before what they use. In the example above the document is archived,
  // the requirement removed, the unit passed over, the operation removed with its unit, and the
  // qualification deleted last. The index is lowered inside the condition, which keeps the
  // unsigned counter from wrapping and makes an empty list do nothing.
  for (std::size_t i = created.size(); i-- > 0;) {
    const PackObjectRef& ref = created[i];
    const std::string& kind = ref.kind;
    if (kind == "qualification") {
      auto d = stores.ops->delete_qualification(ref.id, actor, now);
      if (d)
        pack_install::append_events(events, std::move(*d));
      else
        skipped(kind, ref.id, d.error());
    } else if (kind == "operation") {
      // The forward pass made an entry for each operation, so this finds a plan even when the
      // operation has no parts.
      pack_install::undo_operation(stores, ref, plans[i], actor, now, events);
    } else if (kind == "requirement") {
      // Without a known operation there is no id to remove the requirement under.
      if (owner[i] == created.size()) continue;
      auto r = stores.preflight->remove_requirement(created[owner[i]].id, ref.id);
      if (!r && r.error().kind != PackError::Kind::NotFound) skipped(kind, ref.id, r.error());
    } else if (kind == "knowledge") {
      // Documents and tracks are archived, not deleted, so they remain in their stores after a
      // roll-back.
      auto a = stores.knowledge->set_doc_status(ref.id, "archived", knowledge_viewer(member), now);
      if (!a) skipped(kind, ref.id, a.error());
    } else if (kind == "track") {
      auto a = training::set_track_status(*stores.training, ref.id, "archived", now);
      if (!a) skipped(kind, ref.id, a.error());
    } else if (kind == "automation") {
      auto d = stores.automation->delete_rule(ref.id);
      if (!d) skipped(kind, ref.id, d.error());
    }
    // Units, room templates and logistics requirements go with their operation.
  }
}

InstallOutcome install_pack(const PackStore& store, const PackStores& stores, const InstallRequest& request) {
  // Held from the listing of earlier installations until the record is saved, so no other holder
  // of the lock can change the installs between the plan and the result.
  const std::scoped_lock guard(install_lock());
  const PackManifest& manifest = request.manifest;
  InstallOutcome outcome;
  // Answers with an error but hands over the whole outcome, so events and the `changed` flag
  // gathered before the failure still reach the caller. `outcome` is moved from, so each use must
  // return at once.
  auto refuse = [&](PackError error) {
    outcome.record = std::unexpected(std::move(error));
    return std::move(outcome);
  };

  auto installs = store.list_installs();
  if (!installs) return refuse(installs.error());
  auto plan = plan_install(manifest, stores, *installs, request.member);
  if (!plan) return refuse(plan.error());
  // Errors refuse the installation in any case, while conflicts do so only until the request
  // accepts them. Both checks come before the first object is made, so a refusal here leaves the
  // stores untouched.
  if (!plan->errors.empty())
    return refuse(PackError::conflict(fmt::format("pack cannot be installed: {}", plan->errors.front().key)));
  if (!plan->conflicts.empty() && !request.accept_conflicts)
    return refuse(PackError::conflict(fmt::format("{} conflict(s) need explicit acceptance", plan->conflicts.size())));

  PackInstall record;
  record.id = common::new_id("pki");
  record.pack_id = manifest.id;
  record.name = manifest.name;
  record.version = manifest.version;
  // A manifest without an integrity value still gets one in its record, computed from its
  // contents.
  record.integrity = manifest.integrity.empty() ? contents_integrity(manifest.contents) : manifest.integrity;
  record.publisher = manifest.publisher.name;
  record.is_signed = false;
  record.status = std::string(kStatusInstalled);
  record.installed_by = std::string(request.actor);
  record.installed_at = std::string(request.now);
  record.updated_at = std::string(request.now);
  // Must be set before creation starts, because make_qualifications reads the reused ids from the
  // record.
  record.reused = plan->reuses;

  // Captures the record by reference, so each call writes its present state. The id stays the
  // same, so a second save replaces the first and does not add a row.
  auto save = [&]() -> Result<void> {
    auto db = connect(store);
    if (!db) return std::unexpected(db.error());
    return PackStore::save_install(*db, record, request.manifest_text);
  };
  // `created` is kept after the undo, so the stored record still tells what the attempt had made.
  // The undo's own events are added after those of the creation.
  auto roll_back = [&](const PackError& error) {
    undo_created(stores, record.created, request.member, request.actor, request.now, outcome.events);
    record.status = std::string(kStatusRolledBack);
    record.failure = error.diagnostic();
    record.updated_at = std::string(request.now);
  };

  auto made = create_pack_objects(manifest, stores, request.member, request.actor, request.now, record,
                                  outcome.events);
  // Taken before any roll-back and not reset by it: objects made and then removed have changed the
  // stores all the same. A failure before the first object leaves it false.
  outcome.changed = !record.created.empty();
  if (made) {
    auto saved = save();
    if (saved) {
      outcome.record = std::move(record);
      return outcome;
    }
    // Objects without a record nobody could uninstall: undo them before answering.
    roll_back(saved.error());
    // The attempt is kept when the file takes it after all; the answer is the first failure either way.
    (void)save();
    // The answer is an error although the undo ran, because no record is sure to exist that could
    // be returned.
    return refuse(saved.error());
  }
  roll_back(made.error());
  // If the rolled-back record cannot be stored either, the caller gets the storage error and not
  // the one that stopped the creation.
  if (auto saved = save(); !saved) return refuse(saved.error());
  // A rolled-back attempt is returned as a record, not as an error, so the caller must read
  // `status` and `failure` to tell it from a completed installation.
  outcome.record = std::move(record);
  return outcome;
}

}  // namespace packs
