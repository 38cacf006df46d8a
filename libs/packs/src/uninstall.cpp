// Uninstalling: a reading plan, then the removals kind by kind.

#include "packs/uninstall.hpp"

#include <algorithm>
#include <exception>
#include <iostream>
#include <mutex>
#include <set>
#include <utility>

#include <automation/store.hpp>
#include <fmt/format.h>
#include <knowledge/store.hpp>
#include <operations/store.hpp>
#include <preflight/store.hpp>
#include <training/store.hpp>

#include "packs/install_lock.hpp"
#include "packs/overrides.hpp"

namespace packs {

namespace pack_uninstall {

using IdSet = std::set<std::string, std::less<>>;
using Kind = PackError::Kind;

// Ids from the install's created list, one set for each of the four kinds an operation can hold.
// Keeping the kinds apart means that the same id under two kinds is never mixed up. held_objects
// uses the sets to tell the pack's own objects from those added by others.
struct PackSets {
  IdSet units, room_templates, logistics, requirements;
};

PackSets pack_sets(const PackInstall& install) {
  PackSets sets;
  for (const auto& ref : install.created) {
    if (ref.kind == "unit") sets.units.insert(ref.id);
    if (ref.kind == "roomTemplate") sets.room_templates.insert(ref.id);
    if (ref.kind == "logisticsRequirement") sets.logistics.insert(ref.id);
    if (ref.kind == "requirement") sets.requirements.insert(ref.id);
  }
  return sets;
}

// Kind and id must both match; the revision plays no part. plan_unshared and plan_qualifications
// pass over every object this is true for, so it lands in none of their removal lists.
bool is_override(const PackInstall& install, const PackObjectRef& ref) {
  return std::ranges::any_of(install.local_overrides,
                             [&](const PackObjectRef& o) { return o.kind == ref.kind && o.id == ref.id; });
}

// A track can name a qualification in three ways: as its award, as the one its evaluator needs, or
// as a prerequisite. The status is not looked at, so an archived track in the list still counts as
// a user.
bool track_uses(const training::Track& track, std::string_view qualification_id) {
  return track.awards_qualification_id == qualification_id || track.evaluator_qualification_id == qualification_id ||
         std::ranges::find(track.prerequisite_ids, qualification_id) != track.prerequisite_ids.end();
}

bool any_track_uses(const std::vector<training::Track>& tracks, std::string_view qualification_id) {
  return std::ranges::any_of(tracks, [&](const training::Track& t) { return track_uses(t, qualification_id); });
}

bool requirement_planned(const UninstallPlan& plan, std::string_view requirement_id) {
  return std::ranges::any_of(plan.requirements, [&](const UninstallPlan::RequirementRemoval& r) {
    return r.requirement_id == requirement_id;
  });
}

// The pack's objects an operation holds now, each kind kept to the pack's set.
struct HeldObjects {
  std::vector<std::string> units, room_templates, logistics, requirements;
  bool foreign_requirement = false;  // a readiness requirement the pack did not make
};

// Reads what the operation holds now instead of relying on the created list, so a unit deleted
// since the install simply drops out. Units, rooms and logistics of other origin are left out of
// the lists without a flag; only a readiness requirement of other origin is flagged. The first
// read that fails ends the function, since a partial list would make the plan wrong.
Result<HeldObjects> held_objects(const operations::Operation& op, const PackSets& sets, const PackStores& stores) {
  HeldObjects held;
  auto units = stores.ops->list_units(op.id);
  if (!units) return std::unexpected(std::move(units.error()));
  for (const auto& u : *units)
    if (sets.units.contains(u.id)) held.units.push_back(u.id);
  auto rooms = stores.ops->list_room_templates(op.id);
  if (!rooms) return std::unexpected(std::move(rooms.error()));
  for (const auto& t : *rooms)
    if (sets.room_templates.contains(t.id)) held.room_templates.push_back(t.id);
  auto logistics = stores.ops->list_requirement_ids(op.id);
  if (!logistics) return std::unexpected(std::move(logistics.error()));
  for (const auto& id : *logistics)
    if (sets.logistics.contains(id)) held.logistics.push_back(id);
  auto requirements = stores.preflight->list_requirements(op.id);
  if (!requirements) return std::unexpected(std::move(requirements.error()));
  for (const auto& r : *requirements) {
    if (sets.requirements.contains(r.id))
      held.requirements.push_back(r.id);
    else
      held.foreign_requirement = true;
  }
  return held;
}

// Decides each operation as a whole: either it goes with the pack's objects it holds, or it stays
// and they stay with it. This fills plan.operations, plan.requirements and plan.detached, which
// the later planning steps read.
Result<void> plan_operations(const PackInstall& install, const PackSets& sets, const PackStores& stores,
                             UninstallPlan& plan) {
  for (const auto& ref : install.created) {
    if (ref.kind != "operation") continue;
    auto op = stores.ops->get_operation(ref.id);
    if (!op) return std::unexpected(std::move(op.error()));
    // An operation that is already gone needs no removal. Readiness requirements it left behind
    // are picked up by plan_orphan_requirements.
    if (!*op) continue;
    auto held = held_objects(**op, sets, stores);
    if (!held) return std::unexpected(std::move(held.error()));
    // One foreign readiness requirement is enough to keep the operation, and the operations store
    // is then not asked at all.
    bool stays = held->foreign_requirement;
    if (!stays) {
      // Built from the same revision and id lists that go into the plan below. execute builds its
      // own check from those, so the removal is tested against what was judged here.
      const operations::UninstallPlan check{static_cast<std::int64_t>(ref.revision), held->units,
                                            held->room_templates, held->logistics};
      auto blocker = stores.ops->check_pack_operation_removable(**op, check);
      if (!blocker) return std::unexpected(std::move(blocker.error()));
      // A value in the result is a reason to keep the operation; an empty one means it can go. A
      // failed query is neither, and has already ended the planning above.
      stays = blocker->has_value();
    }
    if (!stays) {
      plan.operations.push_back({ref.id, ref.revision, held->units, held->room_templates, held->logistics});
      // Requirements live in the preflight store and are removed in a later loop of execute, so
      // each is planned as its own entry along with its operation's id.
      for (const auto& id : held->requirements) plan.requirements.push_back({ref.id, id});
      continue;
    }
    // It stays, and with it every object of the pack it holds.
    note_detached(install, plan.detached, ref);
    // Pairs each kind name used in the created list with the matching held ids. If the operation
    // stays and holds unit u1, the created entry with kind "unit" and id u1 is noted as detached
    // too, while a pack unit the operation no longer holds is not.
    const std::pair<std::string_view, const std::vector<std::string>*> kept[] = {
        {"unit", &held->units},
        {"roomTemplate", &held->room_templates},
        {"logisticsRequirement", &held->logistics},
        {"requirement", &held->requirements}};
    // The held lists carry bare ids, so the created list is walked again to hand note_detached the
    // full reference.
    for (const auto& other : install.created)
      for (const auto& [kind, ids] : kept)
        if (other.kind == kind && std::ranges::find(*ids, other.id) != ids->end())
          note_detached(install, plan.detached, other);
  }
  return {};
}

bool is_detached(const UninstallPlan& plan, const PackObjectRef& ref) {
  return std::ranges::any_of(plan.detached,
                             [&](const PackObjectRef& d) { return d.kind == ref.kind && d.id == ref.id; });
}

// Readiness requirements whose operation is gone.
Result<void> plan_orphan_requirements(const PackInstall& install, const PackStores& stores, UninstallPlan& plan) {
  for (const auto& ref : install.created) {
    // Depends on plan_operations having run: requirements it planned or detached are settled, and
    // planning one again would enter it twice.
    if (ref.kind != "requirement" || requirement_planned(plan, ref.id) || is_detached(plan, ref)) continue;
    auto requirement = stores.preflight->requirement(ref.id);
    if (!requirement) return std::unexpected(std::move(requirement.error()));
    if (!*requirement) continue;
    auto op = stores.ops->get_operation((*requirement)->operation_id);
    if (!op) return std::unexpected(std::move(op.error()));
    // Only a missing operation makes the requirement an orphan. The operation id comes from the
    // requirement itself, because the created entry does not tell which operation it belonged to.
    if (!*op) plan.requirements.push_back({(*requirement)->operation_id, ref.id});
  }
  return {};
}

// Plans the kinds that are judged one by one, without regard to other objects: rules to be
// deleted, tracks and documents to be archived. Locally overridden objects are passed over in all
// three loops.
Result<void> plan_unshared(const PackInstall& install, const PackStores& stores, const MemberContext& member,
                           UninstallPlan& plan) {
  for (const auto& ref : install.created) {
    if (is_override(install, ref)) continue;
    if (ref.kind == "automation") {
      auto rule = stores.automation->get_rule(ref.id);
      if (!rule) return std::unexpected(std::move(rule.error()));
      if (*rule) plan.rules.push_back(ref.id);
    }
  }
  for (const auto& ref : install.created) {
    if (ref.kind != "track" || is_override(install, ref)) continue;
    auto track = training::get_track(*stores.training, ref.id);
    if (!track) return std::unexpected(std::move(track.error()));
    // An archived track has nothing left to do. After an uninstall that stopped halfway, this
    // keeps the next plan from listing the tracks that were already archived.
    if (*track && (*track)->status != "archived") plan.tracks.push_back(ref.id);
  }
  for (const auto& ref : install.created) {
    if (ref.kind != "knowledge" || is_override(install, ref)) continue;
    auto doc = stores.knowledge->get_doc(ref.id, knowledge_viewer(member));
    if (!doc) {
      // Rules and tracks report absence as an empty value, but here it arrives as an error.
      // NotFound therefore only drops the document, while other errors end the planning.
      if (doc.error().kind == Kind::NotFound) continue;
      return std::unexpected(std::move(doc.error()));
    }
    if (doc->status != "archived") plan.documents.push_back(ref.id);
  }
  return {};
}

// Must run once plan.requirements is complete, because a requirement that is about to be removed
// does not keep its qualification. Say q1 is named by r1 and r2 and by no track: with both
// planned, q1 is planned for removal; with only r1 planned, q1 is detached.
Result<void> plan_qualifications(const PackInstall& install, const PackStores& stores, UninstallPlan& plan) {
  // Saves reading the snapshot and the track list when the pack made no qualification.
  if (std::ranges::none_of(install.created, [](const PackObjectRef& r) { return r.kind == "qualification"; }))
    return {};
  auto snapshot = stores.ops->snapshot();
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  auto tracks = training::list_tracks(*stores.training);
  if (!tracks) return std::unexpected(std::move(tracks.error()));
  for (const auto& ref : install.created) {
    if (ref.kind != "qualification" || is_override(install, ref)) continue;
    const bool exists = std::ranges::any_of(snapshot->qualifications,
                                            [&](const operations::Qualification& q) { return q.id == ref.id; });
    if (!exists) continue;
    // Tracks this plan is going to archive count as well, so a qualification used by the pack's
    // own track is detached, not removed.
    bool used = any_track_uses(*tracks, ref.id);
    if (!used) {
      auto naming = stores.preflight->requirements_for_qualification(ref.id);
      if (!naming) return std::unexpected(std::move(naming.error()));
      used = std::ranges::any_of(
          *naming, [&](const preflight::PreflightRequirement& r) { return !requirement_planned(plan, r.id); });
    }
    if (used)
      note_detached(install, plan.detached, ref);
    else
      plan.qualifications.push_back(ref.id);
  }
  return {};
}

void append(std::vector<operations::OpsEvent>& to, std::vector<operations::OpsEvent>&& events) {
  to.insert(to.end(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
}

// Already gone counts as done.
Result<void> passing_not_found(Result<void> done) {
  // Lets execute carry on when a rule, track, document or requirement vanished after planning.
  // Operations and qualifications do not pass through here, so a NotFound from their removal stops
  // the run.
  if (!done && done.error().kind == Kind::NotFound) return {};
  return done;
}
template <class T>
Result<void> passing_not_found(const Result<T>& done) {
  if (done) return {};
  // The argument is a Result<void>, which both overloads match equally well; the non-template one
  // then wins, so this does not call itself.
  return passing_not_found(Result<void>(std::unexpected(done.error())));
}

// Carries out the plan and returns at the first failure without undoing earlier removals. The
// order matters at the end: qualifications come after requirements, because a qualification that
// is still named by a requirement is refused below.
Result<void> execute(const UninstallPlan& plan, const PackStores& stores, const UninstallRequest& request,
                     std::vector<operations::OpsEvent>& events) {
  for (const auto& id : plan.rules)
    if (auto done = passing_not_found(stores.automation->delete_rule(id)); !done) return done;
  for (const auto& id : plan.tracks)
    if (auto done = passing_not_found(training::set_track_status(*stores.training, id, "archived", request.now));
        !done)
      return done;
  for (const auto& id : plan.documents)
    if (auto done = passing_not_found(
            stores.knowledge->set_doc_status(id, "archived", knowledge_viewer(request.member), request.now));
        !done)
      return done;
  for (const auto& removal : plan.operations) {
    // Read afresh, since a requirement may have been added after planning. The test comes before
    // the removal, so that a new requirement keeps its operation. With r1 planned and r1 and r2
    // found, r2 raises the conflict and the operation is not touched; a planned one that is
    // missing does no harm.
    auto now_held = stores.preflight->list_requirements(removal.operation_id);
    if (!now_held) return std::unexpected(std::move(now_held.error()));
    for (const auto& r : *now_held) {
      const bool planned = std::ranges::any_of(plan.requirements, [&](const UninstallPlan::RequirementRemoval& p) {
        return p.operation_id == removal.operation_id && p.requirement_id == r.id;
      });
      if (!planned)
        return std::unexpected(PackError::conflict(
            fmt::format("a readiness requirement ({}) was added to operation {} since the uninstall was planned; it "
                        "is kept - retry the uninstall",
                        r.id, removal.operation_id)));
    }
    const operations::UninstallPlan check{static_cast<std::int64_t>(removal.revision), removal.unit_ids,
                                          removal.room_template_ids, removal.logistics_requirement_ids};
    auto removed = stores.ops->uninstall_operation(removal.operation_id, check, request.actor, request.now);
    if (!removed) return std::unexpected(std::move(removed.error()));
    // Added to the caller's list right away, so the events of finished removals survive a later
    // stop.
    append(events, std::move(*removed));
  }
  // Runs after all operations, so a conflict there leaves every planned requirement in place. If
  // the run stops between the two loops, the next plan finds the leftovers through
  // plan_orphan_requirements.
  for (const auto& removal : plan.requirements)
    if (auto done = passing_not_found(
            stores.preflight->remove_requirement(removal.operation_id, removal.requirement_id));
        !done)
      return done;
  for (const auto& id : plan.qualifications) {
    // Stricter than in planning: the planned requirements are gone by now, so a single one still
    // naming the qualification counts. Tracks are read again for each qualification, and only when
    // no requirement has settled the matter.
    auto naming = stores.preflight->requirements_for_qualification(id);
    if (!naming) return std::unexpected(std::move(naming.error()));
    bool referenced = !naming->empty();
    if (!referenced) {
      auto tracks = training::list_tracks(*stores.training);
      if (!tracks) return std::unexpected(std::move(tracks.error()));
      referenced = any_track_uses(*tracks, id);
    }
    if (referenced)
      return std::unexpected(PackError::conflict(fmt::format(
          "qualification {} came to be referenced since the uninstall was planned; it is kept - retry the uninstall",
          id)));
    auto removed = stores.ops->uninstall_qualification(id, request.actor, request.now);
    if (!removed) return std::unexpected(std::move(removed.error()));
    append(events, std::move(*removed));
  }
  return {};
}

// The record goes back as planning read it, with the failure: still
// "installed", so the member may try again.
Result<void> record_stop(const PackStore& store, StoredInstall stored, const PackError& stop,
                         std::string_view now) {
  // Works on its own copy of the stored record, in which only the failure text and the update time
  // change.
  stored.install.failure = "uninstall stopped: " + stop.diagnostic();
  stored.install.updated_at = std::string(now);
  auto db = connect(store);
  if (!db) return std::unexpected(std::move(db.error()));
  // A failed save is only written to the error stream and the function still succeeds, so the
  // caller reports the original stop. A failed connect, in contrast, is returned and takes its
  // place in the outcome.
  if (auto saved = PackStore::save_install(*db, stored.install, stored.manifest_text); !saved) {
    std::cerr << fmt::format("[packs] uninstall of {} stopped ({}), and its failure could not be recorded: {}\n",
                             stored.install.id, stop.diagnostic(), saved.error().sqlite.message)
              << std::flush;
  }
  return {};
}

// Goes through reading, planning, removing and recording. The early returns up to the plan carry
// no events and report changed as false, because no removal has begun.
UninstallOutcome run(const PackStore& store, const PackStores& stores, const UninstallRequest& request) {
  UninstallOutcome out;
  auto read = store.get_install_with_manifest(request.install_id);
  if (!read) return {std::unexpected(std::move(read.error())), {}, false};
  if (!*read) return {std::unexpected(PackError::not_found()), {}, false};
  // Two versions of the record exist from here on: this one as it was read, which record_stop
  // saves after a failure, and the one with checked overrides below, which is saved on success.
  StoredInstall stored = std::move(**read);
  if (stored.install.status != kStatusInstalled)
    return {std::unexpected(PackError::conflict("install is " + stored.install.status)), {}, false};
  // Overrides are determined before planning because is_override reads them from the install it is
  // given.
  auto install = with_local_overrides_checked(stored.install, stores, request.member);
  if (!install) return {std::unexpected(std::move(install.error())), {}, false};
  auto plan = plan_uninstall(*install, stores, request.member);
  if (!plan) return {std::unexpected(std::move(plan.error())), {}, false};

  // An optional hook that runs when the plan is fixed but nothing is removed yet. Changes made
  // here are not in the plan and meet the fresh checks in execute.
  if (request.between_phases) request.between_phases();
  // Set before the first removal, so a stop halfway is still announced as a change; it does not
  // prove that something was removed.
  out.changed = true;
  if (auto done = execute(*plan, stores, request, out.events); !done) {
    if (auto recorded = record_stop(store, std::move(stored), done.error(), request.now); !recorded)
      out.record = std::unexpected(std::move(recorded.error()));
    else
      out.record = std::unexpected(done.error());
    return out;
  }
  // Reached only when every removal has succeeded. An earlier failure text is cleared, and the
  // detached list is the one this plan produced.
  install->status = std::string(kStatusUninstalled);
  install->failure.clear();
  install->detached = std::move(plan->detached);
  install->updated_at = std::string(request.now);
  auto db = connect(store);
  if (!db) {
    out.record = std::unexpected(std::move(db.error()));
    return out;
  }
  // The removals are already done at this point. If the record cannot be saved, the outcome
  // carries the error but keeps its events and the changed flag.
  if (auto saved = PackStore::save_install(*db, *install, stored.manifest_text); !saved) {
    out.record = std::unexpected(std::move(saved.error()));
    return out;
  }
  out.record = std::move(*install);
  return out;
}

}  // namespace pack_uninstall

// The steps build on each other: plan_operations fills the requirements and detached lists,
// plan_orphan_requirements reads both and adds to the first, and plan_qualifications needs it
// complete. plan_unshared depends on none of them. Callers should pass an install whose local
// overrides are up to date, as run does.
Result<UninstallPlan> plan_uninstall(const PackInstall& install, const PackStores& stores,
                                     const MemberContext& member) {
  using namespace pack_uninstall;
  if (install.status != kStatusInstalled) return std::unexpected(PackError::conflict("install is " + install.status));
  UninstallPlan plan;
  const PackSets sets = pack_sets(install);
  if (auto done = plan_operations(install, sets, stores, plan); !done) return std::unexpected(done.error());
  if (auto done = plan_orphan_requirements(install, stores, plan); !done) return std::unexpected(done.error());
  if (auto done = plan_unshared(install, stores, member, plan); !done) return std::unexpected(done.error());
  if (auto done = plan_qualifications(install, stores, plan); !done) return std::unexpected(done.error());
  return plan;
}

// The lock is held from the first read to the final save, so other holders of install_lock cannot
// come between plan and removal. Changes made without that lock are what the repeated checks in
// execute are for.
UninstallOutcome uninstall_pack(const PackStore& store, const PackStores& stores, const UninstallRequest& request) {
  const std::scoped_lock guard(install_lock());
  try {
    return pack_uninstall::run(store, stores, request);
  } catch (const std::exception& e) {
    // Whatever committed before the throw is unknown here: announce as changed.
    return {std::unexpected(PackError::storage_text(e.what())), {}, true};
  }
}

}  // namespace packs
