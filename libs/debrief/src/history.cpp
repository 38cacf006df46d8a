// The debrief history: the journal window of an operation, the walk that turns
// its committed changes into timeline entries, the readiness-run entries and
// the chronological order of them all.

#include "debrief/history.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <variant>

#include "common/time.hpp"

namespace debrief {

namespace history_build {

using common::i128;
using common::TrelmLabel;
namespace op = operations::ops_op;

// The instant of a time text as 100-ns ticks; a text that is no time is the
// earliest of all.
std::int64_t instant_of(std::string_view text) {
  // The lowest value makes an unreadable time sort first and count as not after any other instant.
  return common::parse_time_ticks(text).value_or(std::numeric_limits<std::int64_t>::min());
}

// Entries per block (about 1.2 MB packed): large enough for the heap to map
// each block on its own, so a block given back returns its pages.
constexpr std::size_t kEntryBlock = 4096;
// Bytes of a typical packed entry, for the room a block reserves.
constexpr std::size_t kPackedEntryGuess = 320;

TrelmLabel label(std::string key) { return TrelmLabel::make(std::move(key)); }

// The phase boundaries of the operation, in milliseconds; 0 is unset.
struct Phases {
  // Wide integers keep the differences and comparisons of times free of overflow.
  i128 staging_at = 0;
  i128 live_at = 0;
  i128 end_at = 0;

  // A boundary belongs to the phase it opens. With staging at 100, live at 200 and end at 300, an
  // instant of 50 is "pre", 100 is "staging", 250 is "live" and 300 is "post". Without a live
  // time, the early phase runs until the end. The live boundary is tested before the end, so an
  // end earlier than live has no effect until live is reached.
  std::string phase_of(i128 t) const {
    const char* early = staging_at > 0 ? "staging" : "pre";
    if (staging_at > 0 && t < staging_at) return "pre";
    if (live_at > 0) {
      if (t < live_at) return early;
      if (end_at > 0 && t >= end_at) return "post";
      return "live";
    }
    if (end_at > 0 && t >= end_at) return "post";
    return early;
  }
};

bool ends_operation(std::string_view status) {
  return status == "completed" || status == "cancelled" || status == "completing" || status == "aborted";
}

// The first status changes of the operation that bound its phases.
void mark_phases(Phases& p, const operations::Operation& operation, const operations::OpsEvent& event) {
  // The first matching change wins, so events must come in journal order. An operation that goes
  // live a second time keeps its first live boundary.
  const auto* change = std::get_if<op::Lifecycle>(&event.op);
  if (change == nullptr) return;
  const auto& entry = change->entry;
  if (entry.operation_id != operation.id || entry.kind != "status") return;
  // The boundary is the time in the lifecycle row itself, whereas entries are placed by the time
  // of the event that carried their change. An unreadable time yields 0 and is passed over,
  // leaving the boundary open for a later change.
  const i128 t = common::parse_time_ms(entry.at);
  if (t == 0) return;
  if (p.staging_at == 0 && entry.to_status == "staging") p.staging_at = t;
  if (p.live_at == 0 && entry.to_status == "live") p.live_at = t;
  if (p.end_at == 0 && ends_operation(entry.to_status)) p.end_at = t;
}

// What the operation's own times say where no status change did.
void complete_phases(Phases& p, const operations::Operation& operation) {
  // Fills only boundaries that are still unset, so it must run after the last event. Staging has
  // no such fallback.
  if (p.live_at == 0 && !operation.started_at.empty()) p.live_at = common::parse_time_ms(operation.started_at);
  if (p.end_at == 0 && !operation.completed_at.empty()) p.end_at = common::parse_time_ms(operation.completed_at);
}

// "reported", or "delayed" when the member's own time lies more than the
// allowed delay before the change carrying it (an unreadable one counts as 0).
std::string delay_rule(std::string_view member_time, std::string_view change_at) {
  if (member_time.empty()) return "reported";
  const i128 r = common::parse_time_ms(member_time);
  const i128 c = common::parse_time_ms(change_at);
  // A gap of exactly kReportDelayMs is still "reported". A member time after the change gives a
  // negative gap and is "reported" too, while an unreadable one lies so far back that it normally
  // comes out as "delayed".
  return c - r > kReportDelayMs ? "delayed" : "reported";
}

// Only a state set by the player can be "delayed". A source other than "player" or "derived"
// counts as "observed".
std::string state_provenance(const operations::Participation& p, std::string_view change_at) {
  if (p.state_source == "player")
    return p.state_changed_at.empty() ? "reported" : delay_rule(p.state_changed_at, change_at);
  if (p.state_source == "derived") return "inferred";
  return "observed";
}

// Returns a pointer into the map, or null for an unknown key. It sees later changes to that value
// and dies with the element, so callers compare before they store.
template <class Map>
const typename Map::mapped_type* find_in(const Map& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// The walk over the journal, change by change as it is read, with the last
// seen state of each record. What depends on the whole read waits for its
// end: an entry's phase (the phase boundaries come from status changes that
// may follow it) and the names of units (the snapshot is read after the
// journal), so each entry keeps the instant of its change and the unit ids
// its label names.
class Walk {
 public:
  explicit Walk(operations::Operation operation) : operation_(std::move(operation)) {}

  // Boundaries are noted for each event, including those that make no entry. The visit then picks
  // the `on` overload for the type of change.
  void take(const operations::OpsEvent& event) {
    mark_phases(phases_, operation_, event);
    std::visit([&](const auto& change) { on(event, change); }, event.op);
  }

  // The entries in build order, in their blocks, their phases set and
  // their units named.
  EntryBlocks finish(const UnitNames& unit_names) {
    // The newest entry is still outside the blocks at this point, and without this call it would
    // be missing from the result.
    pack_last();
    // Has to come before the first phase_of, since the phase of any entry may depend on these
    // boundaries.
    complete_phases(phases_, operation_);
    // Each block unpacked, completed and packed again, one block at a time.
    EntryBlocks done;
    done.reserve(blocks_.size());
    TimelineEntry e;
    // `i` numbers entries across all blocks, as instants_ and units_ do. name_unit always refers
    // to the newest entry, so units_ is in ascending order and one iterator moving forward finds
    // them all.
    std::size_t i = 0;
    auto unit = units_.begin();
    for (auto& block : blocks_) {
      auto& out = done.emplace_back();
      // Phases were packed empty; the longest, "staging", adds seven bytes, so eight more per
      // entry cover it. A unit name longer than its id may still make the block grow.
      out.reserve(block.size(), block.bytes() + block.size() * 8);
      for (std::size_t j = 0; j < block.size(); ++j, ++i) {
        block.read(j, e);
        e.phase = phases_.phase_of(instants_[i]);
        // An entry may have several units waiting. When a unit has no known name, the id already
        // in the label stays.
        for (; unit != units_.end() && unit->entry == i; ++unit)
          if (const auto* name = find_in(unit_names, unit->id)) e.label.args[unit->arg] = *name;
        out.push_back(e);
      }
      block.release();
    }
    // These are reset together with count_, because they all number the same entries.
    blocks_ = {};
    instants_ = {};
    units_ = {};
    count_ = 0;
    return done;
  }

  const operations::Operation& operation() const { return operation_; }
  operations::Operation& operation() { return operation_; }

 private:
  using Texts = std::map<std::string, std::string, std::less<>>;

  // A label argument that names the unit `id`, by its name once it is known.
  struct UnitArg {
    // Index of the entry in build order, counted over all blocks. `arg` is kept as a bare pointer,
    // so it must be a string literal or something else that outlives the walk.
    std::size_t entry;
    const char* arg;
    std::string id;
  };

  // The label's `arg` of the entry just added names the unit `id` (the id
  // itself when the operation has no such unit).
  void name_unit(const char* arg, const std::string& id) { units_.push_back({count_ - 1, arg, id}); }

  // The journal can carry changes to other operations, and the handlers use this test to leave
  // them out.
  bool ours(std::string_view operation_id) const { return operation_id == operation_.id; }

  // The entry just added stays unpacked while its change is walked (the
  // walk completes it there); the one before it is packed then.
  TimelineEntry& push(TimelineEntry e) {
    // Must come before last_ is overwritten, or the previous entry would be lost. The reference
    // returned is to last_ itself, so a caller has to finish filling it before the next push.
    pack_last();
    last_ = std::move(e);
    has_last_ = true;
    ++count_;
    // The handler has to set at_ before it adds an entry, or the entry would get the instant of an
    // earlier change and perhaps the wrong phase.
    instants_.push_back(at_);
    return last_;
  }
  void pack_last() {
    if (!has_last_) return;
    // A new block starts when there is none or the last holds 4096 entries. It reserves 4096 * 320
    // = 1310720 bytes at once.
    if (blocks_.empty() || blocks_.back().size() == kEntryBlock)
      blocks_.emplace_back().reserve(kEntryBlock, kEntryBlock * kPackedEntryGuess);
    blocks_.back().push_back(last_);
    has_last_ = false;
  }
  TimelineEntry& add(const operations::OpsEvent& event, std::string kind, TrelmLabel l, std::string provenance) {
    // The phase is left empty here, as the boundaries are not final until finish.
    return push(new_entry(event, std::move(kind), {}, std::move(l), std::move(provenance)));
  }
  TimelineEntry& add_p(const operations::OpsEvent& event, const operations::Participation& p, std::string kind,
                       TrelmLabel l, std::string provenance) {
    return push(participation_entry(event, p, std::move(kind), {}, std::move(l), std::move(provenance)));
  }
  // Sets kind and id as a pair, so that an entry never keeps the kind of one subject with the id
  // of another.
  static void subject(TimelineEntry& e, const char* kind, std::string id) {
    e.subject_kind = kind;
    e.subject_id = std::move(id);
  }

  // Taken for types of change without an overload of their own: they make no entry. An exact
  // non-template overload is preferred to this one.
  template <class Change>
  void on(const operations::OpsEvent&, const Change&) {}

  void on(const operations::OpsEvent& event, const op::UpsertOperation& change) {
    const auto& next = change.operation;
    if (!ours(next.id)) return;
    at_ = common::parse_time_ms(event.at);
    // The first version seen serves only as the baseline and makes no entry. Later versions are
    // compared with the one just before them.
    if (previous_operation_) {
      const auto& prev = *previous_operation_;
      // Clearing the scheduled time makes no entry, but the blank is stored, so setting a time
      // afterwards counts as a reschedule from an empty one.
      if (!next.scheduled_at.empty() && next.scheduled_at != prev.scheduled_at) {
        auto& e = add(event, "status",
                      label("dbf.status.rescheduled").with_arg("from", prev.scheduled_at).with_arg("to", next.scheduled_at),
                      "inferred");
        subject(e, "operation", next.id);
      }
      if (next.commander_id != prev.commander_id) {
        auto& e = add(event, "assignment", label("dbf.assignment.commander"), "inferred");
        // Empty when the commander was removed; that change gets an entry as well.
        e.account_id = next.commander_id;
        subject(e, "operation", next.id);
      }
    }
    // Stored last, because `prev` above refers to this same object.
    previous_operation_ = next;
  }

  void on(const operations::OpsEvent& event, const op::UpsertParticipation& change) {
    const auto& p = change.participation;
    if (!ours(p.operation_id)) return;
    at_ = common::parse_time_ms(event.at);
    auto it = participations_.find(p.account_id);
    // The first sight of a member makes the joined entry alone, even if the record already has a
    // unit, a check-in or a state. Those values become the baseline for later changes.
    if (it == participations_.end()) {
      add_p(event, p, "roster", label("dbf.roster.joined").with_arg("rsvp", p.rsvp), "reported");
      participations_.emplace(p.account_id, p);
      return;
    }
    const auto& prev = it->second;
    if (p.rsvp != prev.rsvp) add_p(event, p, "roster", label("dbf.roster.rsvp").with_arg("rsvp", p.rsvp), "reported");
    // A change of unit and role together makes one entry. Without a unit the key is "cleared"
    // whoever made the change; with one, it is "self" when the member is also the actor, otherwise
    // "set".
    if (p.unit_id != prev.unit_id || p.role != prev.role) {
      const char* key = p.unit_id.empty()               ? "dbf.assignment.cleared"
                        : p.account_id == event.actor_id ? "dbf.assignment.self"
                                                         : "dbf.assignment.set";
      add_p(event, p, "assignment", label(key).with_arg("unit", p.unit_id).with_arg("role", p.role), "observed");
      // Has to follow the add directly, because it ties the unit to the newest entry.
      name_unit("unit", p.unit_id);
    }
    // Only the step from no check-in time to one counts; a corrected or cleared time makes no
    // entry.
    if (prev.checked_in_at.empty() && !p.checked_in_at.empty())
      add_p(event, p, "checkin", label("dbf.checkin"), "reported");
    if (p.operational_state != prev.operational_state) {
      auto& e = add_p(event, p, "state",
                      label("dbf.state").with_arg("state", p.operational_state).with_arg("source", p.state_source),
                      state_provenance(p, event.at));
      // Filled in through the reference before the next add, which would pack this entry and reuse
      // its place.
      e.detail = p.state_note;
    }
    // A cleared location makes no entry but is stored, so reporting the same place again
    // afterwards does make one.
    if (p.location != prev.location && !p.location.empty()) {
      auto& e = add_p(event, p, "report", label("dbf.report.location"), delay_rule(p.location_updated_at, event.at));
      e.detail = p.location;
    }
    // One entry covers all three levels. If only fuel changes, ammo and hull are still written
    // with their current values.
    if (p.fuel_pct != prev.fuel_pct || p.ammo_pct != prev.ammo_pct || p.hull_pct != prev.hull_pct)
      add_p(event, p, "report",
            label("dbf.report.resources")
                .with_arg("fuel", std::to_string(p.fuel_pct))
                .with_arg("ammo", std::to_string(p.ammo_pct))
                .with_arg("hull", std::to_string(p.hull_pct)),
            delay_rule(p.resources_updated_at, event.at));
    // Leaving an asset makes no entry, nor does a change of station aboard the same asset, since
    // only the asset's id is compared.
    if (p.current_asset_id != prev.current_asset_id && !p.current_asset_id.empty()) {
      auto& e = add_p(event, p, "report",
                      label("dbf.report.aboard")
                          .with_arg("asset", p.current_asset_label)
                          .with_arg("station", p.crew_station),
                      "reported");
      e.asset_id = p.current_asset_id;
    }
    // Comes last because `prev` refers to the stored record; storing sooner would make each
    // comparison below it find no difference.
    it->second = p;
  }

  void on(const operations::OpsEvent& event, const op::RemoveParticipation& change) {
    if (!ours(change.operation_id)) return;
    at_ = common::parse_time_ms(event.at);
    // Made even when the member was never seen joining. The event's actor, who may be somebody
    // else, stays in actor_id.
    auto& e = add(event, "roster", label("dbf.roster.left"), "observed");
    e.account_id = change.account_id;
    subject(e, "participation", change.account_id);
    // Forgetting the member makes a later return count as joining again, with a fresh baseline.
    if (auto it = participations_.find(change.account_id); it != participations_.end()) participations_.erase(it);
  }

  void on(const operations::OpsEvent& event, const op::UpsertOrder& change) {
    const auto& order = change.order;
    if (!ours(order.operation_id)) return;
    at_ = common::parse_time_ms(event.at);
    auto about = [&](TimelineEntry& e) {
      e.unit_id = order.unit_id;
      subject(e, "order", order.id);
    };
    auto it = orders_.find(order.id);
    if (it == orders_.end()) {
      // The target is the unit if the order has one, otherwise the free reference. Only a unit is
      // registered for naming, so a free reference stays as written.
      const std::string& target = order.unit_id.empty() ? order.target_ref : order.unit_id;
      auto& e = add(event, "order",
                    label("dbf.order.issued").with_arg("priority", order.priority).with_arg("target", target),
                    "observed");
      if (!order.unit_id.empty()) name_unit("target", order.unit_id);
      about(e);
      e.account_id = order.issued_by;
      e.detail = order.text;
      // Receipts already on the order at first sight make no entries; they are stored as the
      // baseline for the next change.
      orders_.emplace(order.id, order);
      return;
    }
    const auto& prev = it->second;
    if (order.status != prev.status) {
      auto& e = add(event, "order", label("dbf.order.status").with_arg("status", order.status), "observed");
      about(e);
      e.detail = order.text;
    }
    for (const auto& receipt : order.receipts) {
      // Looks into the stored order, which is not replaced until the end of this method. It stays
      // empty for an account without an earlier receipt.
      std::string_view before;
      for (const auto& old : prev.receipts)
        if (old.account_id == receipt.account_id) {
          before = old.state;
          break;
        }
      // Skips a receipt that has not moved since the stored order, and states that tell of no
      // response from the member: empty, "delivered" and "pending".
      if (receipt.state == before || receipt.state.empty() || receipt.state == "delivered" ||
          receipt.state == "pending")
        continue;
      auto& e = add(event, "receipt", label("dbf.receipt").with_arg("state", receipt.state), "reported");
      // The member's own time decides where the entry is sorted. Its phase still follows the time
      // of the change, which push has already recorded.
      if (!receipt.updated_at.empty()) e.at = receipt.updated_at;
      e.account_id = receipt.account_id;
      about(e);
      e.detail = receipt.note.empty() ? order.text : receipt.note;
    }
    it->second = order;
  }

  void on(const operations::OpsEvent& event, const op::UpsertRequest& change) {
    const auto& request = change.request;
    if (!ours(request.operation_id)) return;
    at_ = common::parse_time_ms(event.at);
    auto fill = [&](TimelineEntry& e, const std::string& account) {
      e.account_id = account;
      e.unit_id = request.unit_id;
      subject(e, "request", request.id);
      e.detail = request.note;
    };
    // Points at the stored status, which insert_or_assign overwrites at the end, so the comparison
    // has to come first.
    const auto* before = find_in(requests_, request.id);
    if (before == nullptr) {
      auto& e = add(event, "request",
                    label("dbf.request.raised").with_arg("kind", request.kind).with_arg("priority", request.priority),
                    "reported");
      fill(e, request.requester_id);
    } else if (*before != request.status) {
      auto& e = add(event, "request",
                    label("dbf.request.status").with_arg("kind", request.kind).with_arg("status", request.status),
                    "observed");
      // A change of status is put down to the handler, or to the requester while nobody handles
      // the request.
      fill(e, request.handler_id.empty() ? request.requester_id : request.handler_id);
    }
    requests_.insert_or_assign(request.id, request.status);
  }

  void on(const operations::OpsEvent& event, const op::UpsertCommsGroup& change) {
    const auto& group = change.group;
    if (!ours(group.operation_id)) return;
    at_ = common::parse_time_ms(event.at);
    // The map keeps the last channel id of each group. A group without a channel makes no entry
    // until it gets one, and a change to another channel makes a new entry.
    const auto* before = find_in(comms_, group.id);
    if (!group.channel_id.empty() && (before == nullptr || *before != group.channel_id)) {
      auto& e = add(event, "comms",
                    label("dbf.comms.provisioned").with_arg("name", group.name).with_arg("kind", group.channel_kind),
                    "observed");
      e.unit_id = group.unit_id;
      subject(e, "commsGroup", group.id);
    }
    // Stored even when empty, so a channel that is removed and later set again counts as
    // provisioned anew.
    comms_.insert_or_assign(group.id, group.channel_id);
  }

  void on(const operations::OpsEvent& event, const op::UpsertEventAsset& change) {
    const auto& asset = change.asset;
    if (!ours(asset.operation_id)) return;
    at_ = common::parse_time_ms(event.at);
    auto fill = [&](TimelineEntry& e) {
      e.account_id = asset.committed_by;
      e.unit_id = asset.unit_id;
      e.asset_id = asset.id;
      subject(e, "eventAsset", asset.id);
    };
    const auto* before = find_in(assets_, asset.id);
    if (before == nullptr) {
      auto& e = add(event, "asset",
                    label("dbf.asset.committed").with_arg("asset", asset.label).with_arg("unit", asset.unit_id),
                    "observed");
      // The label holds the unit's id until finish replaces it with the name.
      name_unit("unit", asset.unit_id);
      fill(e);
    } else if (*before != asset.status) {
      // Decides the provenance only: a loss counts as reported by someone, other changes of status
      // as observed.
      const bool lost = asset.status == "disabled" || asset.status == "destroyed";
      auto& e = add(event, "asset", label("dbf.asset.status").with_arg("asset", asset.label).with_arg("status", asset.status),
                    lost ? "reported" : "observed");
      fill(e);
    }
    assets_.insert_or_assign(asset.id, asset.status);
  }

  void on(const operations::OpsEvent& event, const op::RemoveEventAsset& change) {
    // The change carries no operation id to test. assets_ holds only assets of this operation, so
    // finding the id there takes the place of that test, and an unknown asset is ignored.
    auto it = assets_.find(change.id);
    if (it == assets_.end()) return;
    at_ = common::parse_time_ms(event.at);
    auto& e = add(event, "asset", label("dbf.asset.removed"), "observed");
    e.asset_id = change.id;
    subject(e, "eventAsset", change.id);
    assets_.erase(it);
  }

  void on(const operations::OpsEvent& event, const op::UpsertLogRequest& change) {
    const auto& request = change.request;
    if (!ours(request.operation_id)) return;
    at_ = common::parse_time_ms(event.at);
    const auto* before = find_in(log_requests_, request.id);
    // A null key means that the status has not changed. A new quantity alone therefore makes no
    // entry; it shows up with the next change of status.
    const char* key = before == nullptr ? "dbf.log.request" : *before != request.status ? "dbf.log.requestStatus" : nullptr;
    if (key != nullptr) {
      auto& e = add(event, "logistics",
                    label(key)
                        .with_arg("kind", request.kind)
                        .with_arg("status", request.status)
                        .with_arg("quantity", quantity_text(request.quantity)),
                    "observed");
      e.account_id = request.requester_id;
      subject(e, "logRequest", request.id);
    }
    log_requests_.insert_or_assign(request.id, request.status);
  }

  void on(const operations::OpsEvent& event, const op::UpsertTransfer& change) {
    const auto& transfer = change.transfer;
    if (!ours(transfer.operation_id)) return;
    at_ = common::parse_time_ms(event.at);
    const auto* before = find_in(transfers_, transfer.id);
    // The first sight and later changes of status share one label, so only the status argument
    // tells them apart.
    if (before == nullptr || *before != transfer.status) {
      auto& e = add(event, "logistics",
                    label("dbf.log.transfer").with_arg("status", transfer.status).with_arg("carrier", transfer.carrier_label),
                    "observed");
      e.asset_id = transfer.carrier_asset_id;
      subject(e, "transfer", transfer.id);
    }
    transfers_.insert_or_assign(transfer.id, transfer.status);
  }

  void on(const operations::OpsEvent& event, const op::UpsertRequirement& change) {
    const auto& requirement = change.requirement;
    if (!ours(requirement.operation_id)) return;
    at_ = common::parse_time_ms(event.at);
    // No earlier state is kept for requirements, so each upsert makes an entry, even one that
    // changes nothing.
    auto& e = add(event, "logistics",
                  label("dbf.log.requirement")
                      .with_arg("label", requirement.label)
                      .with_arg("quantity", quantity_text(requirement.quantity))
                      .with_arg("priority", requirement.priority),
                  "observed");
    subject(e, "requirement", requirement.id);
  }

  void on(const operations::OpsEvent& event, const op::Lifecycle& change) {
    const auto& entry = change.entry;
    if (!ours(entry.operation_id)) return;
    at_ = common::parse_time_ms(event.at);
    // Rows of any kind other than "comms" are shown as status changes, though mark_phases takes
    // boundaries only from those of kind "status".
    const bool comms = entry.kind == "comms";
    auto& e = add(event, comms ? "comms" : "status",
                  label(comms ? "dbf.comms.lifecycle" : "dbf.status.changed")
                      .with_arg("from", entry.from_status)
                      .with_arg("to", entry.to_status)
                      .with_arg("reason", entry.reason),
                  "observed");
    subject(e, "operation", operation_.id);
    e.detail = entry.detail;
  }

  operations::Operation operation_;
  Phases phases_;
  EntryBlocks blocks_;
  // Meaningful only while has_last_ is true. It is counted in count_ and has its instant in
  // instants_ before it is packed into a block.
  TimelineEntry last_;
  bool has_last_ = false;
  std::size_t count_ = 0;
  std::vector<i128> instants_;  // of each entry's change, in milliseconds
  std::vector<UnitArg> units_;
  i128 at_ = 0;  // of the change being walked

  // Empty until the first upsert of the operation has been walked; the operation given to the
  // constructor is not used as a baseline.
  std::optional<operations::Operation> previous_operation_;
  std::map<std::string, operations::Participation, std::less<>> participations_;
  std::map<std::string, operations::Order, std::less<>> orders_;
  // These maps go from a record's id to the last value seen: the status, or for comms_ the channel
  // id.
  Texts requests_;
  Texts comms_;
  Texts assets_;
  Texts log_requests_;
  Texts transfers_;
};

bool passes(const TimelineEntry& e, const TimelineParams& f) {
  auto listed = [](const std::vector<std::string>& list, const std::string& value) {
    return list.empty() || std::find(list.begin(), list.end(), value) != list.end();
  };
  // All the tests must hold, and an empty filter lets everything through. An account matches both
  // as the one concerned and as the one who acted, so a commander's own orders and changes to
  // others are found alike.
  return listed(f.phases, e.phase) && listed(f.kinds, e.kind) && (f.unit_id.empty() || f.unit_id == e.unit_id) &&
         (f.account_id.empty() || f.account_id == e.account_id || f.account_id == e.actor_id) &&
         (f.asset_id.empty() || f.asset_id == e.asset_id);
}

}  // namespace history_build

HistoryWindow history_window(const operations::Operation& operation, std::string_view now) {
  // "0000" comes before any year in a text comparison, so a missing creation time opens the window
  // at the very start.
  HistoryWindow window{operation.created_at.empty() ? std::string("0000") : operation.created_at, std::string(now)};
  if (!operation.completed_at.empty()) {
    auto week_after = common::ms_to_rfc3339(common::parse_time_ms(operation.completed_at) + kAfterCompletionMs);
    // The window ends at the later of now and kAfterCompletionMs past completion. Instants are
    // compared rather than texts, since two spellings of a time need not sort alike as text.
    if (!week_after.empty() && history_build::instant_of(week_after) > history_build::instant_of(now))
      window.to = std::move(week_after);
  }
  return window;
}

// Fills what any journal entry has. Account, unit, asset, subject and detail are left for the
// caller.
TimelineEntry new_entry(const operations::OpsEvent& event, std::string kind, std::string phase,
                        common::TrelmLabel label, std::string provenance) {
  TimelineEntry e;
  e.seq = event.seq;
  e.at = event.at;
  e.kind = std::move(kind);
  e.phase = std::move(phase);
  e.actor_id = event.actor_id;
  e.label = std::move(label);
  e.provenance = std::move(provenance);
  return e;
}

TimelineEntry participation_entry(const operations::OpsEvent& event, const operations::Participation& participation,
                                  std::string kind, std::string phase, common::TrelmLabel label,
                                  std::string provenance) {
  auto e = new_entry(event, std::move(kind), std::move(phase), std::move(label), std::move(provenance));
  e.account_id = participation.account_id;
  e.unit_id = participation.unit_id;
  e.subject_kind = "participation";
  // The subject of a participation is the member's account id, which is why the public export
  // blanks it along with the other people fields.
  e.subject_id = participation.account_id;
  return e;
}

// The result is in build order, without readiness runs and unsorted. preflight_entries relies on
// that order, so call it before sort_entries.
std::vector<TimelineEntry> build_timeline(const operations::Operation& operation,
                                          std::span<const operations::OpsEvent> events, const UnitNames& unit_names) {
  history_build::Walk walk(operation);
  for (const auto& event : events) walk.take(event);
  return joined_entries(walk.finish(unit_names));
}

std::vector<TimelineEntry> joined_entries(EntryBlocks&& blocks) {
  std::size_t count = 0;
  // Counted first, so the vector is allocated once and is not copied while it grows.
  for (const auto& block : blocks) count += block.size();
  std::vector<TimelineEntry> out;
  out.reserve(count);
  for (auto& block : blocks) {
    // Unpacked straight into its final place, and the block is freed before the next is read.
    for (std::size_t i = 0; i < block.size(); ++i) block.read(i, out.emplace_back());
    block.release();
  }
  return out;
}

namespace history_build {

// The readiness runs' entries, each in the phase `phase_before(instant)`
// gives (none: "pre").
template <class PhaseBefore>
std::vector<TimelineEntry> readiness_entries(std::span<const preflight::PreflightRunSummary> runs,
                                             const PhaseBefore& phase_before) {
  std::vector<TimelineEntry> out;
  out.reserve(runs.size());
  for (const auto& run : runs) {
    TimelineEntry e;
    e.at = run.computed_at;
    e.kind = "preflight";
    e.actor_id = run.by;
    e.subject_kind = "preflight";
    e.subject_id = std::to_string(run.version);
    e.label = common::TrelmLabel::make("dbf.preflight")
                  .with_arg("version", std::to_string(run.version))
                  .with_arg("trigger", run.trigger)
                  .with_arg("verdict", run.verdict)
                  .with_arg("blockers", std::to_string(run.blockers));
    e.provenance = "observed";
    // A run is not part of the journal walk, so its phase is borrowed from the entries around it.
    const std::optional<std::string> phase = phase_before(instant_of(run.computed_at));
    e.phase = phase ? *phase : "pre";
    out.push_back(std::move(e));
  }
  return out;
}

// The phase of the last of `built` (build order) whose instant is not after `when`.
std::optional<std::string> phase_of_last_before(std::span<const TimelineEntry> built, std::int64_t when) {
  // Searched from the back, which gives the last in build order, not the one with the latest time.
  // With entries at 10:00 "pre", 10:05 "staging" and 10:10 "live", a run at 10:07 gets "staging".
  // An entry with an unreadable time matches any run.
  for (auto it = built.rbegin(); it != built.rend(); ++it)
    if (instant_of(it->at) <= when) return it->phase;
  return std::nullopt;
}

// Where an entry goes in chronological order; equal keys keep their order.
struct SortKey {
  std::int64_t instant;
  std::uint64_t seq;
  // Position before sorting, kept to find the entry again. The comparison leaves it out, so equal
  // keys keep their order only under a stable sort.
  std::size_t index;
  static SortKey of(const TimelineEntry& e, std::size_t index) { return {instant_of(e.at), e.seq, index}; }
  friend bool operator<(const SortKey& a, const SortKey& b) {
    return a.instant != b.instant ? a.instant < b.instant : a.seq < b.seq;
  }
};

}  // namespace history_build

// `built` must still be in build order, with its phases set.
std::vector<TimelineEntry> preflight_entries(std::span<const preflight::PreflightRunSummary> runs,
                                             std::span<const TimelineEntry> built) {
  return history_build::readiness_entries(
      runs, [&](std::int64_t when) { return history_build::phase_of_last_before(built, when); });
}

void sort_entries(std::vector<TimelineEntry>& entries) {
  using Key = history_build::SortKey;
  std::vector<Key> keys;
  keys.reserve(entries.size());
  // Building the keys first means that each time is parsed once rather than at every comparison.
  for (std::size_t i = 0; i < entries.size(); ++i) keys.push_back(Key::of(entries[i], i));
  std::stable_sort(keys.begin(), keys.end());
  // Moved into place cycle by cycle: a long timeline is not held twice.
  // Position i takes the entry at keys[i].index; each index done is marked
  // by pointing it at itself.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].index == i) continue;
    // With indexes 2, 0, 1, entry 0 is held, entry 2 moves to place 0, entry 1 to place 2, and the
    // held entry fills place 1. The order is then 2, 0, 1 as the keys ask.
    TimelineEntry held = std::move(entries[i]);
    std::size_t at = i;
    while (keys[at].index != i) {
      const std::size_t from = keys[at].index;
      entries[at] = std::move(entries[from]);
      // Marked only after the old index has been read into `from`; the outer loop then skips this
      // place.
      keys[at].index = at;
      at = from;
    }
    entries[at] = std::move(held);
    keys[at].index = at;
  }
}

void sort_entries(EntryBlocks& blocks) {
  struct Key {
    history_build::SortKey key;
    // The index in a SortKey counts within one block here, so the block number is needed to find
    // the entry.
    std::size_t block;
  };
  std::vector<Key> keys;
  std::vector<std::size_t> left;  // of each block, entries not yet moved on
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    left.push_back(blocks[b].size());
    // Time and seq are read in place, so sorting does not unpack an entry. Keys are added in block
    // order, which the stable sort keeps for equal ones.
    for (std::size_t i = 0; i < blocks[b].size(); ++i)
      keys.push_back({{history_build::instant_of(blocks[b].at(i)), blocks[b].seq(i), i}, b});
  }
  std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return a.key < b.key; });
  // A timeline read in journal order is nearly in order already, so the
  // blocks empty about as fast as new ones fill.
  EntryBlocks sorted;
  std::size_t placed = 0;
  for (const auto& k : keys) {
    if (sorted.empty() || sorted.back().size() == history_build::kEntryBlock) {
      // The last block reserves only what is left: 5000 entries make one block with room for 4096
      // and one for 904.
      const std::size_t n = std::min(history_build::kEntryBlock, keys.size() - placed);
      sorted.emplace_back().reserve(n, n * history_build::kPackedEntryGuess);
    }
    auto& from = blocks[k.block];
    sorted.back().push_packed(from, k.key.index);
    ++placed;
    // A source block is freed once its last entry is copied, and not before, since later keys may
    // still point into it.
    if (--left[k.block] == 0) from.release();
  }
  blocks = std::move(sorted);
}

// Gives the class's nested Walk its definition here, with the constructors of the walk above.
struct HistoryBuilder::Walk : history_build::Walk {
  using history_build::Walk::Walk;
};

HistoryBuilder::HistoryBuilder(operations::Operation operation)
    : walk_(std::make_unique<Walk>(std::move(operation))) {}
// The moves and the destructor are defined below Walk because a unique_ptr needs the complete type
// to destroy what it owns.
HistoryBuilder::HistoryBuilder(HistoryBuilder&&) noexcept = default;
HistoryBuilder& HistoryBuilder::operator=(HistoryBuilder&&) noexcept = default;
HistoryBuilder::~HistoryBuilder() = default;

// Events must come in journal order, and none may follow a finish, which gives up the walk.
void HistoryBuilder::take(const operations::OpsEvent& event) { walk_->take(event); }

// Callable only on an rvalue, as it uses the builder up.
DebriefHistory HistoryBuilder::finish(bool truncated, const operations::OpsSnapshot& snapshot,
                                      std::vector<preflight::PreflightRunSummary> runs) && {
  auto made = std::move(*this).finish_in_blocks(truncated, snapshot, std::move(runs));
  made.history.entries = joined_entries(std::move(made.entries));
  return std::move(made.history);
}

HistoryBuilder::InBlocks HistoryBuilder::finish_in_blocks(bool truncated, const operations::OpsSnapshot& snapshot,
                                                          std::vector<preflight::PreflightRunSummary> runs) && {
  InBlocks out;
  DebriefHistory& h = out.history;
  // A reference into the walk, so the operation has to be moved out before walk_ is reset.
  auto& operation = walk_->operation();
  UnitNames units;
  for (const auto& unit : snapshot.units)
    if (unit.operation_id == operation.id) units.insert_or_assign(unit.id, unit.name);
  for (const auto& row : snapshot.lifecycle)
    if (row.operation_id == operation.id) h.lifecycle.push_back(row);
  h.unit_count = units.size();
  out.entries = walk_->finish(units);
  // The same search as phase_of_last_before, but over packed blocks from the last backwards. It
  // has to run after the walk has set the phases and before sorting ends the build order.
  auto readiness = history_build::readiness_entries(runs, [&](std::int64_t when) -> std::optional<std::string> {
    for (auto block = out.entries.rbegin(); block != out.entries.rend(); ++block)
      for (std::size_t i = block->size(); i-- > 0;)
        if (history_build::instant_of(block->at(i)) <= when) return std::string(block->phase(i));
    return std::nullopt;
  });
  // The runs go into a block of their own at the end; the sort then puts them in their places.
  if (!readiness.empty()) out.entries.emplace_back(readiness.begin(), readiness.end());
  sort_entries(out.entries);
  h.operation = std::move(operation);
  walk_.reset();
  // Moved only now, because the readiness entries above were made from these runs.
  h.preflight_runs = std::move(runs);
  h.truncated = truncated;
  return out;
}

// The walk only reads the events, so they can be moved into the history afterwards.
DebriefHistory assemble_history(operations::Operation operation, std::vector<operations::OpsEvent> events,
                                bool truncated, const operations::OpsSnapshot& snapshot,
                                std::vector<preflight::PreflightRunSummary> runs) {
  HistoryBuilder builder(std::move(operation));
  for (const auto& event : events) builder.take(event);
  auto h = std::move(builder).finish(truncated, snapshot, std::move(runs));
  h.events = std::move(events);
  return h;
}

// The pointers lead into `entries`, so they are good only while the caller's entries stay in
// place. Room is reserved for the case that all of them match.
std::vector<const TimelineEntry*> matching_entries(std::span<const TimelineEntry> entries,
                                                   const TimelineParams& params) {
  std::vector<const TimelineEntry*> out;
  out.reserve(entries.size());
  for (const auto& e : entries)
    if (history_build::passes(e, params)) out.push_back(&e);
  return out;
}

TimelinePage timeline_page(std::string_view operation_id, std::span<const TimelineEntry> entries,
                           const TimelineParams& params, std::uint64_t scanned, bool truncated) {
  constexpr std::uint64_t kDefaultPage = 200;
  constexpr std::uint64_t kLargestPage = 1000;
  const auto kept = matching_entries(entries, params);
  TimelinePage page;
  page.operation_id = std::string(operation_id);
  page.total = kept.size();
  // `after` counts matching entries to skip and is not a seq. Beyond the total it is cut back,
  // which gives an empty, exhausted page and keeps the sums below from overflowing.
  const std::uint64_t start = std::min(params.after, page.total);
  // No limit means 200, and a limit of 5000 is cut to 1000. With 450 matches, after = 400 and no
  // limit, the page holds 50 entries, next_after is 450 and the page is exhausted.
  const std::uint64_t size = params.limit == 0 ? kDefaultPage : std::min(params.limit, kLargestPage);
  const std::uint64_t end = std::min(start + size, page.total);
  page.entries.reserve(end - start);
  for (std::uint64_t i = start; i < end; ++i) page.entries.push_back(*kept[i]);
  // Passed back as `after` with the same filters, this continues where the page stopped.
  page.next_after = end;
  page.exhausted = start + size >= page.total;
  page.scanned = scanned;
  page.truncated = truncated;
  return page;
}

void write_timeline_entry_json(std::string& out, const TimelineEntry& entry) { wire::write_text(out, entry); }

void write_label_json(std::string& out, const common::TrelmLabel& label) { wire::write_text(out, label); }

// Whole numbers are written without exponent or fraction: 12 gives "12", and 1e21 gives all 22
// digits. Others take the shortest form that reads back as the same value, such as "2.5". The
// largest double has 309 digits, so 400 bytes are enough.
std::string quantity_text(double value) {
  char buf[400];
  const bool whole = std::isfinite(value) && value == std::trunc(value);
  // Handled apart because negative zero also equals 0 and would otherwise be written as "-0".
  if (whole && value == 0) return "0";
  auto res = whole ? std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed)
                   : std::to_chars(buf, buf + sizeof buf, value);
  if (res.ec != std::errc{}) return {};
  return std::string(buf, res.ptr);
}

}  // namespace debrief
