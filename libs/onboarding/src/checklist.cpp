// The organisation and member checklists: derived flags, the "ready" rule,
// the marks set by hand, and one member's whole onboarding picture.

#include "onboarding/checklist.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "common/text.hpp"
#include "operations/error.hpp"

namespace onboarding {

namespace checklist_detail {

namespace sql = common::sqlite;
using operations::OpsError;

using Flags = std::map<std::string, bool, std::less<>>;

// The fallback is static, so the returned reference stays valid after the call. Otherwise it
// refers to the caller's shared snapshot and lasts only as long as that is held.
const operations::OpsSnapshot& operations_of(const OnboardingInputs& inputs) {
  static const operations::OpsSnapshot none;
  return inputs.operations ? *inputs.operations : none;
}

// The practice operation of the recorded application, when the snapshot has it.
const operations::Operation* rehearsal_of(const OrgRecord& org, const operations::OpsSnapshot& snapshot) {
  // Null has two causes, no application recorded or an operation that has left the snapshot, and
  // callers have to test for it.
  if (!org.applied) return nullptr;
  for (const auto& op : snapshot.operations)
    if (op.id == org.applied->operation_id) return &op;
  return nullptr;
}

std::uint64_t done_count(const std::vector<ChecklistItem>& items) {
  return static_cast<std::uint64_t>(
      std::ranges::count_if(items, [](const ChecklistItem& item) { return item.status == "done"; }));
}

// Both setters call this before opening a connection or waiting for a lock, so a refused marking
// leaves the store untouched.
Result<void> checked_mark(std::span<const std::string_view> steps, std::string_view step, std::string_view status) {
  if (auto c = operations::check_one_of(step, steps, "step"); !c) return std::unexpected(c.error());
  if (auto c = operations::check_one_of(status, kMarkStatuses, "status"); !c) return std::unexpected(c.error());
  return {};
}

// Both setters build their marks here, which keeps the note limit the same for organisation and
// member steps.
Mark make_mark(std::string_view status, std::string_view at, std::string_view by, std::string_view note) {
  return Mark{std::string(status), std::string(at), std::string(by), first_chars(note, kNoteLimit)};
}

}  // namespace checklist_detail

// Cuts on character boundaries so a shortened note never ends inside a valid UTF-8 sequence. For
// "aéb" and a limit of 2, the "a" takes one byte and the "é" two, so the first three bytes are
// returned.
std::string first_chars(std::string_view text, std::size_t limit) {
  // A character starts at every byte that is not a continuation byte; a
  // stray continuation byte counts on its own.
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // Tested only while bytes remain: a text of exactly the limit leaves the loop and is returned
    // whole. A limit of 0 gives an empty text.
    if (count == limit) return std::string(text.substr(0, i));
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    // The lead byte sets the expected length: F0 to F4 four bytes, E0 to EF three, C2 to DF two.
    // Everything else, such as ASCII, C0, C1 and F5 upwards, stays at one.
    if (lead >= 0xF0 && lead <= 0xF4) length = 4;
    else if (lead >= 0xE0) length = lead <= 0xEF ? 3 : 1;
    else if (lead >= 0xC2) length = 2;
    // Advances over continuation bytes, at most to the expected length and never past the end. In
    // E2 82 41 it stops at 41, two bytes instead of three, so E2 counts alone, then 82, then 41:
    // three characters.
    std::size_t next = i + 1;
    while (next < i + length && next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
    // A sequence cut short counts its lead byte alone.
    i = next - i == length ? next : i + 1;
    ++count;
  }
  return std::string(text);
}

// Needs the organisation row already loaded, since the rehearsal facts come from its applied
// record.
OnboardingFacts derive_facts(const OnboardingInputs& inputs, const OrgRecord& org) {
  OnboardingFacts facts;
  facts.voice_configured = inputs.voice_configured;
  facts.server_named = inputs.server_named;
  facts.members = inputs.members;
  facts.callsign = inputs.callsign;
  facts.profile_visibility = inputs.profile_visibility;
  facts.hangar_count = inputs.hangar_count;
  facts.room_templates = inputs.room_templates;
  for (const auto& rule : inputs.schedule.availability)
    if (rule.account_id == inputs.account_id) ++facts.availability_rules;
  const auto& operations = checklist_detail::operations_of(inputs);
  for (const auto& held : operations.member_qualifications)
    if (held.account_id == inputs.account_id) ++facts.qualifications_held;
  facts.participates = std::ranges::any_of(operations.participations,
                                           [&](const auto& p) { return p.account_id == inputs.account_id; });
  // The id is set even when the operation is gone; only the status below depends on finding it.
  if (org.applied) facts.rehearsal_operation_id = org.applied->operation_id;
  if (const auto* rehearsal = checklist_detail::rehearsal_of(org, operations))
    facts.rehearsal_status = rehearsal->status;
  return facts;
}

std::vector<ChecklistItem> org_checklist(const OnboardingFacts& facts, const OrgRecord& org,
                                         const operations::OpsSnapshot& operations) {
  const auto* rehearsal = checklist_detail::rehearsal_of(org, operations);
  // Every status other than "draft" counts, so an event already completed or archived ticks
  // "firstEvent" too.
  const bool any_beyond_draft =
      std::ranges::any_of(operations.operations, [](const auto& op) { return op.status != "draft"; });
  const bool any_completed =
      std::ranges::any_of(operations.operations, [](const auto& op) { return op.status == "completed"; });
  // "branding" and "ready" have no flag: the first is settled by its mark alone, the second by the
  // rule below. A false flag does not force "pending" either, since the step's mark then decides:
  // with one member and a mark of "done", "members" shows as done by hand.
  const checklist_detail::Flags flags{
      {"identity", facts.server_named},
      {"archetype", !org.archetype.empty()},
      {"structure", org.applied.has_value()},
      {"comms", (org.applied && !org.applied->template_ids.empty()) || facts.room_templates != 0},
      {"connectivity", facts.voice_configured},
      {"members", facts.members >= 2},
      {"firstEvent", rehearsal != nullptr || any_beyond_draft},
      {"rehearsal",
       (rehearsal != nullptr && (rehearsal->status == "archived" || rehearsal->status == "completed")) ||
           any_completed},
  };
  // Has to come before the "ready" rule, which reads finished statuses and so accepts steps done
  // by hand as well as derived ones.
  auto items = build_checklist(kOrgSteps, org.marks, flags);
  // "ready" is left out of its own condition, or it would wait for itself. A skipped step is not
  // done: 8 done and 1 skipped leave "ready" to its own mark, or pending without one.
  const bool others_done = std::ranges::all_of(
      items, [](const ChecklistItem& item) { return item.id == "ready" || item.status == "done"; });
  if (others_done) {
    for (auto& item : items) {
      if (item.id != "ready") continue;
      // Only status and source change; the time, author and note of a mark on "ready" stay
      // visible.
      item.status = "done";
      item.source = "derived";
    }
  }
  return items;
}

MemberOnboarding member_checklist(std::string_view account_id, const OnboardingFacts& facts,
                                  const MemberRecord& member) {
  // "privacy", "media" and "practice" have no flag, so only a mark can settle them.
  const checklist_detail::Flags flags{
      {"callsign", !common::trim_ws(facts.callsign).empty()},
      {"availability", facts.availability_rules > 0},
      {"qualifications", facts.qualifications_held > 0},
      {"hangar", facts.hangar_count > 0},
      {"assignment", facts.participates},
  };
  return MemberOnboarding{std::string(account_id), build_checklist(kMemberSteps, member.marks, flags),
                          member.updated_at, member.revision};
}

Result<OnboardingState> compute_state(const OnboardingStore& store, const OnboardingInputs& inputs,
                                      std::string_view now) {
  auto db = connect(store);
  if (!db) return std::unexpected(db.error());
  auto org = load_org(*db);
  if (!org) return std::unexpected(org.error());
  auto member = load_member(*db, inputs.account_id);
  if (!member) return std::unexpected(member.error());

  OnboardingState state;
  // The facts come first because both checklists are built from them; the same snapshot serves the
  // facts and the organisation list, so the two cannot disagree about the rehearsal.
  state.facts = derive_facts(inputs, *org);
  state.org.steps = org_checklist(state.facts, *org, checklist_detail::operations_of(inputs));
  state.org.archetype = org->archetype;
  state.org.applied = org->applied;
  state.org.updated_at = org->updated_at;
  state.org.revision = org->revision;
  state.me = member_checklist(inputs.account_id, state.facts, *member);
  state.org_done = checklist_detail::done_count(state.org.steps);
  // Totals come from the step arrays and follow them when a step is added: 10 here and 8 for the
  // member.
  state.org_total = kOrgSteps.size();
  state.me_done = checklist_detail::done_count(state.me.steps);
  state.me_total = kMemberSteps.size();
  state.computed_at = std::string(now);
  return state;
}

Result<void> set_org_step(const OnboardingStore& store, std::string_view step, std::string_view status,
                          std::string_view note, std::string_view actor, std::string_view at) {
  using namespace checklist_detail;
  if (auto checked = checked_mark(kOrgSteps, step, status); !checked) return checked;
  // The same lock apply_archetype holds, so a marking waits until a running application has
  // recorded itself.
  const auto writers = lock_org_writers();
  return write_grouped(store, [&](sql::Connection& db) -> Result<void> {
    auto org = load_org(db);
    if (!org) return std::unexpected(org.error());
    // Replaces an earlier mark entirely, its note included. Marking "pending" stores a mark
    // instead of removing one, so the step then shows as "pending" with source "manual" unless its
    // flag is true.
    org->marks.insert_or_assign(std::string(step), make_mark(status, at, actor, note));
    // The archetype and the applied record are passed back as read, because the save overwrites
    // those columns too.
    return save_org(db, org->archetype, org->marks, org->applied, at, org->revision + 1);
  });
}

Result<void> set_member_step(const OnboardingStore& store, std::string_view account_id, std::string_view step,
                             std::string_view status, std::string_view note, std::string_view at) {
  using namespace checklist_detail;
  // Takes no organisation writers' lock, since it touches only the member's own row.
  if (auto checked = checked_mark(kMemberSteps, step, status); !checked) return checked;
  // Two markings of one member at once: the second reads what the first wrote.
  return write_grouped(store, [&](sql::Connection& db) -> Result<void> {
    auto member = load_member(db, account_id);
    if (!member) return std::unexpected(member.error());
    // The member is recorded as the author, as these steps have no separate actor.
    member->marks.insert_or_assign(std::string(step), make_mark(status, at, account_id, note));
    return save_member(db, account_id, member->marks, at, member->revision + 1);
  });
}

}  // namespace onboarding
