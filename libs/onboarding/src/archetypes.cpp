// The archetype catalogue with its seed tables, the preview and the
// application of an archetype.

#include "onboarding/archetypes.hpp"

#include <array>
#include <map>
#include <utility>

#include "operations/store.hpp"

namespace onboarding {

namespace archetype_data {

// Each row gives name, category and description. The name decides whether a qualification already
// exists, so renaming a seed makes organisations that hold the old name receive a second one.
constexpr QualificationSeed kFleetQualifications[] = {
    {"Pilot", "flight", "Certified to fly org ships in operations"},
    {"Capital Ship Engineer", "engineering", "Runs power, shields and repairs aboard capital ships"},
    {"Turret Gunner", "gunnery", "Manned turrets"},
    {"Medic", "medical", "Med-bed and field triage"},
    {"Logistics Lead", "logistics", "Plans and runs supply for an operation"},
    {"Wing Leader", "leadership", "Leads a wing or squadron in the air"},
};
// Row order becomes the unit position: Fleet Command gets 0 and Medical gets 4.
constexpr UnitSeed kFleetUnits[] = {{"Fleet Command", "command"},
                                    {"Alpha Squadron", "squadron"},
                                    {"Bravo Squadron", "squadron"},
                                    {"Logistics", "logistics"},
                                    {"Medical", "medical"}};
// Name, kind and membership. A row with membership "unit" finds its unit by name prefix: "Alpha
// Squadron Net" begins with "Alpha Squadron". Renaming a unit therefore means renaming its net
// too, or the room is not made.
constexpr CommsSeed kFleetComms[] = {{"Fleet Command", "leaders", "leaders"},
                                     {"Alpha Squadron Net", "unit", "unit"},
                                     {"Bravo Squadron Net", "unit", "unit"},
                                     {"Logistics Net", "logistics", "logistics"},
                                     {"Operations", "operations", "all"}};

constexpr QualificationSeed kMilsimQualifications[] = {
    {"Rifleman", "infantry", "Basic infantry qualification"},
    {"Squad Leader", "leadership", "Leads a squad"},
    {"Combat Medic", "medical", "Field medical"},
    {"Marksman", "infantry", "Designated marksman"},
    {"Vehicle Crew", "vehicle", "Crews ground vehicles"},
    {"JTAC", "support", "Coordinates fire support"},
};
constexpr UnitSeed kMilsimUnits[] = {{"Command", "command"},
                                     {"1st Platoon", "fireteam"},
                                     {"2nd Platoon", "fireteam"},
                                     {"Support", "logistics"},
                                     {"Recon", "recon"}};
// The platoon rooms carry exactly their unit's name, which also counts as a prefix. "Command Net"
// has membership "leaders" and is not tied to a unit.
constexpr CommsSeed kMilsimComms[] = {{"Command Net", "leaders", "leaders"},
                                      {"1st Platoon", "unit", "unit"},
                                      {"2nd Platoon", "unit", "unit"},
                                      {"Support Net", "logistics", "logistics"}};

constexpr QualificationSeed kMiningQualifications[] = {
    {"Mining Operator", "mining", "Runs mining lasers and scanning"},
    {"Refinery Runner", "mining", "Hauls and refines"},
    {"Escort Pilot", "flight", "Escorts mining ops"},
    {"Prospector", "mining", "Scouts and scans deposits"},
};
constexpr UnitSeed kMiningUnits[] = {
    {"Mining Command", "command"}, {"Mining Group", "mining"}, {"Escort", "squadron"}, {"Haulers", "transport"}};
constexpr CommsSeed kMiningComms[] = {{"Mining Command", "leaders", "leaders"},
                                      {"Mining Group Net", "unit", "unit"},
                                      {"Escort Net", "unit", "unit"},
                                      {"Haul Net", "logistics", "logistics"}};

// "Escort Pilot" is also a mining seed. An organisation that applied mining first keeps that
// qualification, with its mining description, when it applies trading.
constexpr QualificationSeed kTradingQualifications[] = {
    {"Hauler", "logistics", "Cargo hauling"},
    {"Trader", "logistics", "Buys and sells on behalf of the org"},
    {"Escort Pilot", "flight", "Escorts convoys"},
    {"Quartermaster", "logistics", "Runs the depot"},
};
constexpr UnitSeed kTradingUnits[] = {
    {"Convoy Command", "command"}, {"Haulers", "transport"}, {"Escort", "squadron"}, {"Depot", "logistics"}};
constexpr CommsSeed kTradingComms[] = {{"Convoy Command", "leaders", "leaders"},
                                       {"Hauler Net", "unit", "unit"},
                                       {"Escort Net", "unit", "unit"},
                                       {"Depot", "logistics", "logistics"}};

constexpr QualificationSeed kSocialQualifications[] = {
    {"Event Host", "community", "Runs community events"},
    {"Moderator", "community", "Keeps rooms healthy"},
};
constexpr UnitSeed kSocialUnits[] = {{"Hosts", "command"}, {"Members", "custom"}};
constexpr CommsSeed kSocialComms[] = {{"Hosts", "leaders", "leaders"}, {"Everyone", "operations", "all"}};

// The blank archetype has no qualification seeds, but applying it still makes an operation, this
// one unit and one room.
constexpr UnitSeed kBlankUnits[] = {{"Command", "command"}};
constexpr CommsSeed kBlankComms[] = {{"Command", "leaders", "leaders"}};

// Columns are id, title, the three seed tables and the kind of the rehearsal operation. Keep the
// size equal to the number of rows: a seventh row does not compile at 6, while a size too large
// adds an entry with an empty id that find_archetype could match. The order is the one
// archetypes() and the error text show.
constexpr std::array<Archetype, 6> kArchetypes{{
    {"fleet", "Star Citizen Fleet", kFleetQualifications, kFleetUnits, kFleetComms, "operation"},
    {"milsim", "Milsim Unit", kMilsimQualifications, kMilsimUnits, kMilsimComms, "training"},
    {"mining", "Mining Corporation", kMiningQualifications, kMiningUnits, kMiningComms, "mining"},
    {"trading", "Trading / Logistics Guild", kTradingQualifications, kTradingUnits, kTradingComms, "logistics"},
    {"social", "Social Community", kSocialQualifications, kSocialUnits, kSocialComms, "social"},
    {"blank", "Blank / custom", {}, kBlankUnits, kBlankComms, "operation"},
}};

// Builds the list from the catalogue so the message follows it: "archetype must be one of
// fleet|milsim|mining|trading|social|blank".
operations::OpsError unknown_archetype() {
  std::string list;
  for (const auto& a : kArchetypes) {
    if (!list.empty()) list += '|';
    list += a.id;
  }
  return operations::OpsError::invalid("archetype must be one of " + list);
}

// The first qualification of the snapshot with the seed's name.
const operations::Qualification* existing_qualification(const operations::OpsSnapshot& snapshot,
                                                        std::string_view name) {
  // The result points into the snapshot and is valid only while that snapshot lives and its list
  // is unchanged.
  for (const auto& q : snapshot.qualifications)
    if (same_qualification_name(q.name, name)) return &q;
  return nullptr;
}

// Moves the events over in their given order, so the collected changes read in the order the
// operations store reported them.
void append_changes(std::vector<operations::OpsEvent>& to, std::vector<operations::OpsEvent>&& from) {
  for (auto& event : from) to.push_back(std::move(event));
}

}  // namespace archetype_data

std::span<const Archetype> archetypes() { return archetype_data::kArchetypes; }

// Exact, case-sensitive match: "Fleet" finds nothing. The pointer refers to the constant
// catalogue, so callers may keep it and must not free it.
const Archetype* find_archetype(std::string_view id) {
  for (const auto& a : archetype_data::kArchetypes)
    if (a.id == id) return &a;
  return nullptr;
}

std::string rehearsal_name(const Archetype& archetype) {
  // The three escaped bytes are an em dash in UTF-8, written so that the source file's encoding
  // does not matter. The space after them also ends the last hex escape. For milsim the name reads
  // "Rehearsal — Milsim Unit".
  return "Rehearsal \xE2\x80\x94 " + std::string(archetype.title);
}

bool same_qualification_name(std::string_view a, std::string_view b) {
  // Equal lengths are what allow the loop to index both texts with one counter.
  if (a.size() != b.size()) return false;
  // Folds only A to Z, independent of the locale: "JTAC" equals "jtac", while accented letters
  // must match byte for byte. White space is not trimmed, so "Medic " differs from "Medic".
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

// Writes nothing. It uses the same lookup and the same rehearsal name as apply_archetype, so for
// an unchanged snapshot it names exactly the qualifications that would be reused.
Result<ArchetypePreview> preview_archetype(std::string_view id, const operations::OpsSnapshot& snapshot) {
  const Archetype* archetype = find_archetype(id);
  if (archetype == nullptr) return std::unexpected(archetype_data::unknown_archetype());
  ArchetypePreview preview;
  preview.archetype = std::string(archetype->id);
  preview.title = std::string(archetype->title);
  for (const auto& q : archetype->qualifications) {
    preview.qualifications.push_back({std::string(q.name), std::string(q.category)});
    if (archetype_data::existing_qualification(snapshot, q.name) != nullptr)
      preview.existing_qualifications.emplace_back(q.name);
  }
  for (const auto& u : archetype->units) preview.units.push_back({std::string(u.name), std::string(u.kind)});
  for (const auto& c : archetype->comms)
    preview.comms.push_back({std::string(c.name), std::string(c.kind), std::string(c.membership)});
  preview.rehearsal_name = rehearsal_name(*archetype);
  return preview;
}

Result<ArchetypeApplication> apply_archetype(const OnboardingStore& store, std::string_view id,
                                             operations::OpsStore& ops, std::string_view actor, std::string_view at,
                                             const ApplyHooks& hooks) {
  using operations::OpsError;
  // An unknown id is refused before the lock is taken or a database is opened.
  const Archetype* archetype = find_archetype(id);
  if (archetype == nullptr) return std::unexpected(archetype_data::unknown_archetype());

  // Held to the end: a second application of the same archetype waits and
  // then finds this one recorded, and no marking is lost to the final write.
  const auto writers = lock_org_writers();
  {
    // This inner block ends the connection's life before the calls into the operations store; the
    // final write gets its own.
    auto db = connect(store);
    if (!db) return std::unexpected(db.error());
    auto org = load_org(*db);
    if (!org) return std::unexpected(org.error());
    // Repeating the recorded archetype returns the stored application with no changes and makes
    // nothing. Only the latest one is compared: after fleet and then mining, asking for fleet
    // again runs the whole application.
    if (org->applied && org->applied->archetype == archetype->id) return ArchetypeApplication{*org->applied, {}};
  }

  // Taken once, under the lock. Qualifications made in the loop below do not show up in it, so
  // names within one seed table must stay distinct.
  auto snapshot = ops.snapshot();
  if (!snapshot) return std::unexpected(snapshot.error());

  ArchetypeApplication result;
  // Refers into the result, so everything filled in below is both what gets recorded and what is
  // returned.
  AppliedArchetype& applied = result.applied;
  applied.archetype = std::string(archetype->id);
  applied.applied_at = std::string(at);
  applied.applied_by = std::string(actor);

  for (const auto& seed : archetype->qualifications) {
    // An existing qualification is used as it stands; its category and description are not
    // overwritten by the seed's.
    if (const auto* existing = archetype_data::existing_qualification(*snapshot, seed.name)) {
      applied.qualification_ids.push_back(existing->id);
      continue;
    }
    auto made = ops.upsert_qualification("", seed.name, seed.category, seed.description, actor, at);
    if (!made) return std::unexpected(made.error());
    applied.qualification_ids.push_back(made->value.id);
    archetype_data::append_changes(result.changes, std::move(made->events));
  }

  // The operation has to come before units and rooms, because both carry its id.
  operations::OperationCreateParams operation;
  operation.name = rehearsal_name(*archetype);
  operation.kind = std::string(archetype->operation_kind);
  operation.description = std::string(kRehearsalDescription);
  // Whoever applies the archetype becomes commander of the rehearsal.
  operation.commander_id = std::string(actor);
  operation.auto_join = "prompt";
  auto made_operation = ops.create_operation(operation, actor, at);
  if (!made_operation) return std::unexpected(made_operation.error());
  applied.operation_id = made_operation->value.id;
  archetype_data::append_changes(result.changes, std::move(made_operation->events));

  // Ordered by name, and the prefix search below relies on it for a fixed outcome: if one unit's
  // name began another's, the shorter would sort first and win.
  std::map<std::string, std::string> units_by_name;
  for (std::size_t i = 0; i < archetype->units.size(); ++i) {
    const auto& seed = archetype->units[i];
    operations::UnitCreateParams unit;
    unit.operation_id = applied.operation_id;
    unit.name = std::string(seed.name);
    unit.kind = std::string(seed.kind);
    // The seed's index, so units keep the order of the table.
    unit.position = static_cast<std::int64_t>(i);
    auto made = ops.create_unit(unit, actor, at);
    if (!made) return std::unexpected(made.error());
    applied.unit_ids.push_back(made->value.id);
    units_by_name.emplace(unit.name, made->value.id);
    archetype_data::append_changes(result.changes, std::move(made->events));
  }

  for (std::size_t i = 0; i < archetype->comms.size(); ++i) {
    const auto& seed = archetype->comms[i];
    std::string unit_id;
    // Rooms of other memberships keep an empty unit id and are made without a lookup.
    if (seed.membership == "unit") {
      for (const auto& [name, id_of_unit] : units_by_name) {
        // The unit's name must begin the seed's name, not the other way round. For "Bravo Squadron
        // Net" the search passes "Alpha Squadron" and stops at "Bravo Squadron".
        if (!seed.name.starts_with(name)) continue;
        unit_id = id_of_unit;
        break;
      }
      // No unit's name begins this seed's: no room for it, and its place stays empty.
      if (unit_id.empty()) continue;
    }
    operations::RoomTemplateInput room;
    room.operation_id = applied.operation_id;
    room.name = std::string(seed.name);
    room.kind = std::string(seed.kind);
    room.channel_kind = "voice";
    room.membership = std::string(seed.membership);
    room.unit_id = std::move(unit_id);
    room.appears_at = "staging";
    room.retention = "keep";
    room.auto_join = "prompt";
    // Uses the seed's index rather than a count of rooms made: if the seed at index 1 is passed
    // over, the next room still gets position 2.
    room.position = static_cast<std::int64_t>(i);
    auto made = ops.create_room_template(room, actor, at);
    if (!made) return std::unexpected(made.error());
    applied.template_ids.push_back(made->value.id);
    archetype_data::append_changes(result.changes, std::move(made->events));
  }

  // Runs once everything is made but not yet recorded, with the organisation writers' lock still
  // held. A hook that marks an organisation step on this thread would wait for a lock its own
  // caller holds.
  if (hooks.before_record) hooks.before_record();

  // The row as it is now, not as it was at the start: only the application's
  // own columns change.
  auto saved = write_grouped(store, [&](common::sqlite::Connection& db) -> Result<void> {
    auto org = load_org(db);
    if (!org) return std::unexpected(org.error());
    // Saving replaces every column, so the marks just read are handed back unchanged; leaving them
    // out would erase them.
    return save_org(db, applied.archetype, org->marks, applied, at, org->revision + 1);
  });
  if (!saved) return std::unexpected(saved.error());
  // The changes are in the order of the work: new qualifications, the operation, units, then
  // rooms.
  return result;
}

}  // namespace onboarding
