#pragma once
// The organisation checklist (ten steps) and the member checklist (eight):
// their step ids, what the server's own facts tick, the marks set by hand,
// and the whole onboarding picture of one member.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "onboarding/records.hpp"
#include "onboarding/store.hpp"
#include "operations/ops_op.hpp"
#include "schedule/events.hpp"

namespace onboarding {

inline constexpr std::array<std::string_view, 10> kOrgSteps{"identity",     "archetype", "structure", "comms",
                                                            "connectivity", "branding",  "members",   "firstEvent",
                                                            "rehearsal",    "ready"};
inline constexpr std::array<std::string_view, 8> kMemberSteps{"callsign", "privacy", "availability", "qualifications",
                                                              "hangar",   "media",   "assignment",   "practice"};
inline constexpr std::array<std::string_view, 3> kMarkStatuses{"pending", "done", "skipped"};

// Notes keep at most this many characters (Unicode scalar values).
inline constexpr std::size_t kNoteLimit = 500;

// The first `limit` characters of the text; a broken byte counts as one.
std::string first_chars(std::string_view text, std::size_t limit);

// What the caller gathers for one member's picture.
struct OnboardingInputs {
  std::string account_id;
  std::string callsign;            // empty when the profile cannot be read
  std::string profile_visibility;  // likewise
  // Shared, not copied: the server hands over the picture it keeps between
  // calls. None reads as an empty operations store.
  std::shared_ptr<const operations::OpsSnapshot> operations;
  schedule::ScheduleSnapshot schedule;  // as the member sees it
  std::uint64_t members = 0;            // accounts not disabled
  std::uint64_t hangar_count = 0;
  std::uint64_t room_templates = 0;
  bool voice_configured = false;
  bool server_named = false;
};

// The facts both checklists are derived from; the rehearsal is the applied
// archetype's practice operation, looked up in the snapshot.
OnboardingFacts derive_facts(const OnboardingInputs& inputs, const OrgRecord& org);
// The ten organisation items, "ready" included.
std::vector<ChecklistItem> org_checklist(const OnboardingFacts& facts, const OrgRecord& org,
                                         const operations::OpsSnapshot& operations);
MemberOnboarding member_checklist(std::string_view account_id, const OnboardingFacts& facts,
                                  const MemberRecord& member);

// Reads both rows and derives everything afresh; writes nothing.
Result<OnboardingState> compute_state(const OnboardingStore& store, const OnboardingInputs& inputs,
                                      std::string_view now);

// Marks one organisation step (the step is checked before the status).
Result<void> set_org_step(const OnboardingStore& store, std::string_view step, std::string_view status,
                          std::string_view note, std::string_view actor, std::string_view at);
// Marks one of the member's own steps.
Result<void> set_member_step(const OnboardingStore& store, std::string_view account_id, std::string_view step,
                             std::string_view status, std::string_view note, std::string_view at);

}  // namespace onboarding
