/*
 * Holds plain values with no behaviour beyond memberwise comparison, and ties members to JSON keys
 * through the wire::Schema specialisations that follow them. Marks enter through OrgRecord and
 * MemberRecord, are merged with OnboardingFacts into ChecklistItem lists, and leave inside
 * OnboardingState beside the done counts. The two row records have no schema of their own: their
 * contents reach the caller through OrgOnboarding and MemberOnboarding. A new struct field needs
 * an entry in the matching field tuple as well, because nothing at compile time notices one that
 * is left out.
 */
#pragma once
// The onboarding records: a stored step mark, the record of an applied
// archetype, the rows of onboarding.db as the store returns them, the
// checklists and facts that members are shown, an archetype's preview, and
// the parameter records of the onboarding methods. Each has one JSON form:
// every field under its key in declared order.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <wire/schema.hpp>

namespace onboarding {

// One step marked by hand.
struct Mark {
  std::string status;  // "pending", "done" or "skipped"
  // The caller's time text, kept as given; the setters write the same value to the row's
  // updated_at.
  std::string at;
  // The acting account for an organisation step, the member's own account id for a member step.
  std::string by;
  // Cut to kNoteLimit characters by make_mark before it is stored.
  std::string note;
  friend bool operator==(const Mark&, const Mark&) = default;
};

// Marks by step id, in byte order of the id.
using Marks = std::map<std::string, Mark>;

// What an archetype's application made, in the order it made it.
struct AppliedArchetype {
  std::string archetype;
  // One id per qualification seed, in seed order. Qualifications that already existed under the
  // same name are listed too, so an id here does not prove that the application created it.
  std::vector<std::string> qualification_ids;
  // The practice operation. The checklist looks it up by this id in each snapshot, and it may no
  // longer be found there.
  std::string operation_id;
  std::vector<std::string> unit_ids;
  // Can hold fewer ids than the archetype has comms seeds, since a unit room without a matching
  // unit is passed over; do not pair the two by index.
  std::vector<std::string> template_ids;
  std::string applied_at;
  std::string applied_by;
  friend bool operator==(const AppliedArchetype&, const AppliedArchetype&) = default;
};

// The organisation row; empty with revision 0 before its first write.
struct OrgRecord {
  // Set together with the applied record by apply_archetype; the "archetype" step is ticked as
  // soon as this is not empty.
  std::string archetype;
  Marks marks;
  // Only the latest application is kept: applying a different archetype replaces the whole record.
  // Its presence alone ticks the "structure" step.
  std::optional<AppliedArchetype> applied;
  std::string updated_at;
  // Each write stores the value it has just read plus one, so the first marking of an organisation
  // without a row stores revision 1.
  std::uint64_t revision = 0;
  friend bool operator==(const OrgRecord&, const OrgRecord&) = default;
};

// A member's row; the account id is the caller's to know.
struct MemberRecord {
  Marks marks;
  std::string updated_at;
  // Counts this member's writes only and is independent of the organisation's revision.
  std::uint64_t revision = 0;
  friend bool operator==(const MemberRecord&, const MemberRecord&) = default;
};

// One step of a checklist as members see it.
struct ChecklistItem {
  std::string id;
  std::string status;  // "done", "skipped" or "pending"
  std::string source;  // "derived", "manual" or "none"
  std::string at;
  std::string by;
  std::string note;
  friend bool operator==(const ChecklistItem&, const ChecklistItem&) = default;
};

// The organisation row as shown to members: the raw marks are replaced by finished step items, the
// other columns are carried over unchanged.
struct OrgOnboarding {
  std::string archetype;
  std::vector<ChecklistItem> steps;
  std::optional<AppliedArchetype> applied;  // written as null while none
  std::string updated_at;
  std::uint64_t revision = 0;
  friend bool operator==(const OrgOnboarding&, const OrgOnboarding&) = default;
};

// The member row in the same form, with the account id added because MemberRecord does not carry
// it.
struct MemberOnboarding {
  std::string account_id;
  std::vector<ChecklistItem> steps;
  std::string updated_at;
  std::uint64_t revision = 0;
  friend bool operator==(const MemberOnboarding&, const MemberOnboarding&) = default;
};

// What both checklists were derived from.
struct OnboardingFacts {
  bool voice_configured = false;
  bool server_named = false;
  // The "members" step needs at least 2 here, so a lone founder does not tick it.
  std::uint64_t members = 0;
  // Tested after trimming white space, so a callsign made only of blanks does not tick its step.
  std::string callsign;
  // Reported to the caller only; no checklist flag is computed from it, and the "privacy" step
  // depends on its mark.
  std::string profile_visibility;
  std::uint64_t hangar_count = 0;
  // Counts the member's own rules only, although the schedule may list those of others.
  std::uint64_t availability_rules = 0;
  std::uint64_t qualifications_held = 0;
  // True for a participation in whichever operation the snapshot lists, not just the rehearsal.
  bool participates = false;
  // Copied from the applied record even when the snapshot no longer has that operation;
  // rehearsal_status then stays empty.
  std::string rehearsal_operation_id;
  std::string rehearsal_status;
  // Any number above zero ticks the "comms" step, even when no archetype has been applied.
  std::uint64_t room_templates = 0;
  friend bool operator==(const OnboardingFacts&, const OnboardingFacts&) = default;
};

// The whole picture for one member.
struct OnboardingState {
  OrgOnboarding org;
  MemberOnboarding me;
  OnboardingFacts facts;
  // Counts items whose status is "done", derived or manual. Skipped ones are left out: 7 done, 2
  // skipped and 1 pending give 7 of 10.
  std::uint64_t org_done = 0;
  std::uint64_t org_total = 0;
  std::uint64_t me_done = 0;
  std::uint64_t me_total = 0;
  std::string computed_at;
  friend bool operator==(const OnboardingState&, const OnboardingState&) = default;
};

// What applying an archetype would bring.
struct ArchetypePreview {
  std::string archetype;
  std::string title;
  std::vector<std::vector<std::string>> qualifications;  // [name, category]
  std::vector<std::vector<std::string>> units;           // [name, kind]
  std::vector<std::vector<std::string>> comms;           // [name, kind, membership]
  std::string rehearsal_name;
  // Seed names the organisation already has, in the seed's own spelling rather than the stored
  // one. They also appear in the qualifications list above.
  std::vector<std::string> existing_qualifications;
  friend bool operator==(const ArchetypePreview&, const ArchetypePreview&) = default;
};

// Params of "onboarding.org.step" and "onboarding.member.step".
struct StepParams {
  std::string step;
  std::string status;
  std::string note;
};

// Params of "onboarding.org.preview" and "onboarding.org.apply".
struct ArchetypeParams {
  std::string archetype;
};

}  // namespace onboarding

template <>
struct wire::Schema<onboarding::Mark> {
  using R = onboarding::Mark;
  static constexpr std::string_view name = "Mark";
  // Marks are kept as text in the database in this order, so changing a key or the order touches
  // stored rows as well as replies. Stored marks that no longer read come back empty without an
  // error.
  static constexpr auto fields = std::tuple{wire::field("status", &R::status), wire::field("at", &R::at),
                                            wire::field("by", &R::by), wire::field("note", &R::note, wire::defaulted)};
};

template <>
struct wire::Schema<onboarding::AppliedArchetype> {
  using R = onboarding::AppliedArchetype;
  static constexpr std::string_view name = "AppliedArchetype";
  // The applied record is also stored in the organisation row, so its keys matter to existing data
  // too; a record that does not read is loaded as none, which unticks "structure".
  static constexpr auto fields = std::tuple{
      wire::field("archetype", &R::archetype),   wire::field("qualificationIds", &R::qualification_ids),
      wire::field("operationId", &R::operation_id), wire::field("unitIds", &R::unit_ids),
      wire::field("templateIds", &R::template_ids), wire::field("appliedAt", &R::applied_at),
      wire::field("appliedBy", &R::applied_by)};
};

template <>
struct wire::Schema<onboarding::ChecklistItem> {
  using R = onboarding::ChecklistItem;
  static constexpr std::string_view name = "ChecklistItem";
  static constexpr auto fields =
      std::tuple{wire::field("id", &R::id), wire::field("status", &R::status), wire::field("source", &R::source),
                 wire::field("at", &R::at), wire::field("by", &R::by),         wire::field("note", &R::note)};
};

template <>
struct wire::Schema<onboarding::OrgOnboarding> {
  using R = onboarding::OrgOnboarding;
  static constexpr std::string_view name = "OrgOnboarding";
  static constexpr auto fields = std::tuple{
      wire::field("archetype", &R::archetype), wire::field("steps", &R::steps),
      wire::field("applied", &R::applied, wire::optional), wire::field("updatedAt", &R::updated_at),
      wire::field("revision", &R::revision)};
};

template <>
struct wire::Schema<onboarding::MemberOnboarding> {
  using R = onboarding::MemberOnboarding;
  static constexpr std::string_view name = "MemberOnboarding";
  static constexpr auto fields = std::tuple{wire::field("accountId", &R::account_id), wire::field("steps", &R::steps),
                                            wire::field("updatedAt", &R::updated_at),
                                            wire::field("revision", &R::revision)};
};

template <>
struct wire::Schema<onboarding::OnboardingFacts> {
  using R = onboarding::OnboardingFacts;
  static constexpr std::string_view name = "OnboardingFacts";
  static constexpr auto fields = std::tuple{
      wire::field("voiceConfigured", &R::voice_configured),
      wire::field("serverNamed", &R::server_named),
      wire::field("members", &R::members),
      wire::field("callsign", &R::callsign),
      wire::field("profileVisibility", &R::profile_visibility),
      wire::field("hangarCount", &R::hangar_count),
      wire::field("availabilityRules", &R::availability_rules),
      wire::field("qualificationsHeld", &R::qualifications_held),
      wire::field("participates", &R::participates),
      wire::field("rehearsalOperationId", &R::rehearsal_operation_id),
      wire::field("rehearsalStatus", &R::rehearsal_status),
      wire::field("roomTemplates", &R::room_templates)};
};

template <>
struct wire::Schema<onboarding::OnboardingState> {
  using R = onboarding::OnboardingState;
  static constexpr std::string_view name = "OnboardingState";
  static constexpr auto fields = std::tuple{
      wire::field("org", &R::org),          wire::field("me", &R::me),
      wire::field("facts", &R::facts),      wire::field("orgDone", &R::org_done),
      wire::field("orgTotal", &R::org_total), wire::field("meDone", &R::me_done),
      wire::field("meTotal", &R::me_total), wire::field("computedAt", &R::computed_at)};
};

template <>
struct wire::Schema<onboarding::ArchetypePreview> {
  using R = onboarding::ArchetypePreview;
  static constexpr std::string_view name = "ArchetypePreview";
  static constexpr auto fields = std::tuple{
      wire::field("archetype", &R::archetype),
      wire::field("title", &R::title),
      wire::field("qualifications", &R::qualifications),
      wire::field("units", &R::units),
      wire::field("comms", &R::comms),
      wire::field("rehearsalName", &R::rehearsal_name),
      wire::field("existingQualifications", &R::existing_qualifications)};
};

template <>
struct wire::Schema<onboarding::StepParams> {
  using R = onboarding::StepParams;
  static constexpr std::string_view name = "StepParams";
  // All three are defaulted here, so the check of step and status against their allowed lists is
  // left to the setters.
  static constexpr auto fields = std::tuple{wire::field("step", &R::step, wire::defaulted),
                                            wire::field("status", &R::status, wire::defaulted),
                                            wire::field("note", &R::note, wire::defaulted)};
};

template <>
struct wire::Schema<onboarding::ArchetypeParams> {
  using R = onboarding::ArchetypeParams;
  static constexpr std::string_view name = "ArchetypeParams";
  static constexpr auto fields = std::tuple{wire::field("archetype", &R::archetype, wire::defaulted)};
};
