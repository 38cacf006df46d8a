/*
 * Turns the text of a pack into a PackManifest, or refuses it with the first rule it breaks.
 * validate_manifest goes from size and parsing through the header fields and the object count to
 * check_contents, which walks the objects kind by kind and leaves each operation to
 * check_operation. Knowledge documents and automation definitions are also put before the
 * validators of their own libraries. Errors travel up as PackError values, and no state is kept
 * between calls. The parsed manifest is changed in one place only, where an empty provenance gets
 * its default.
 */
#include "packs/validate.hpp"

#include <algorithm>
#include <array>
#include <string>

#include <automation/store.hpp>
#include <common/text.hpp>
#include <fmt/format.h>
#include <knowledge/store.hpp>
#include <operations/logistics.hpp>

#include "packs/manifest.hpp"

namespace packs {

namespace manifest_checks {

using Check = std::expected<void, PackError>;

// Allowed words for the manifest's choice fields, compared exactly and with case. The count in
// each type must match the list: with a count too high, the spare entries would be empty views and
// one_of would accept an empty value.
constexpr std::array<std::string_view, 3> kAutoJoin{"off", "prompt", "connect"};
constexpr std::array<std::string_view, 14> kUnitKinds{"command", "squadron",  "wing",   "fireteam", "logistics",
                                                      "medical", "repair",    "mining", "salvage",  "patrol",
                                                      "transport", "recon", "construction", "custom"};
constexpr std::array<std::string_view, 6> kRoomKinds{"unit", "fleet", "custom", "leaders", "logistics", "operations"};
constexpr std::array<std::string_view, 2> kChannelKinds{"text", "voice"};
constexpr std::array<std::string_view, 6> kMemberships{"all", "unit", "fleet", "custom", "leaders", "logistics"};
constexpr std::array<std::string_view, 3> kAppearsAt{"published", "staging", "live"};
constexpr std::array<std::string_view, 2> kRetentions{"keep", "delete"};
constexpr std::array<std::string_view, 3> kScopes{"leader", "member", "station"};
constexpr std::array<std::string_view, 4> kPriorities{"low", "normal", "high", "critical"};
constexpr std::array<std::string_view, 4> kKnowledgeKinds{"briefing", "sop", "checklist", "reference"};
constexpr std::array<std::string_view, 2> kVisibilities{"org", "leaders"};
constexpr std::array<std::string_view, 3> kStepKinds{"checklist", "event", "evaluation"};

template <std::size_t N>
bool one_of(std::string_view value, const std::array<std::string_view, N>& allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// Empty or one of the auto-join modes.
bool auto_join_ok(std::string_view value) { return value.empty() || one_of(value, kAutoJoin); }

bool blank(std::string_view value) { return common::trim_ws(value).empty(); }

// Limits of the stores that receive a pack's objects, so that a manifest
// that passes here is one they accept.
constexpr std::size_t kMaxShortText = 120;        // categories, kinds, step titles
constexpr std::size_t kMaxRuleDescription = 2000;  // automation rules

// Counts characters, not bytes, and the limit itself still passes: with a limit of 120, a text of
// 120 characters is accepted and one of 121 is not.
bool too_long(std::string_view value, std::size_t limit) { return common::char_count(value) > limit; }

// Returns a bare unexpected, which converts to both Check and Result<PackManifest>, so all checks
// here can share it.
std::unexpected<PackError> refuse(std::string message) {
  return std::unexpected(PackError::invalid(std::move(message)));
}

// The size is in bytes, which equals characters here because only ASCII letters, digits and
// hyphens get through. "my-pack-2" passes; "My_Pack" fails at its first letter.
bool is_slug(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

bool names_unit(const std::vector<std::string_view>& units, std::string_view name) {
  return std::find(units.begin(), units.end(), name) != units.end();
}

// Checks the operation's own fields first, then units, rooms, readiness requirements and
// logistics, and stops at the first fault. The last four may be empty lists.
Check check_operation(const PackOperation& op) {
  if (auto c = check_required_name(op.name, "operation.name"); !c) return c;
  if (common::char_count(op.description) > kMaxDescriptionChars) return refuse("operation.description too long");
  if (too_long(op.kind, kMaxShortText)) return refuse("operation.kind too long");
  if (!auto_join_ok(op.auto_join)) return refuse("operation.autoJoin");
  // Unit references are exact names of this operation's units; at most 400
  // objects, so a list is enough.
  std::vector<std::string_view> units;
  // The views point into op.units, which outlives this list. All names are gathered before any
  // unit is checked, so a unit may name a parent that comes later in the manifest.
  units.reserve(op.units.size());
  for (const auto& u : op.units) units.push_back(u.name);

  for (const auto& u : op.units) {
    if (auto c = check_required_name(u.name, "unit.name"); !c) return c;
    if (!one_of(u.kind, kUnitKinds)) return refuse(fmt::format("unit.kind must be one of {}", fmt::join(kUnitKinds, "|")));
    // An empty parent is accepted as no parent; rooms and requirements treat an empty unit the
    // same way.
    if (!u.parent.empty() && !names_unit(units, u.parent))
      return refuse(fmt::format("unit {} references unknown parent {}", u.name, u.parent));
  }
  for (const auto& t : op.room_templates) {
    if (auto c = check_required_name(t.name, "roomTemplate.name"); !c) return c;
    // The first five fields must hold a listed word, while autoJoin may also be empty. One message
    // covers all six, so it names the template but not the field at fault.
    if (!one_of(t.kind, kRoomKinds) || !one_of(t.channel_kind, kChannelKinds) ||
        !one_of(t.membership, kMemberships) || !one_of(t.appears_at, kAppearsAt) ||
        !one_of(t.retention, kRetentions) || !auto_join_ok(t.auto_join))
      return refuse(fmt::format(
          "roomTemplate {} has an invalid kind/channelKind/membership/appearsAt/retention/autoJoin", t.name));
    if (!t.unit.empty() && !names_unit(units, t.unit))
      return refuse(fmt::format("roomTemplate {} references unknown unit {}", t.name, t.unit));
    if (too_long(t.notes, kMaxDescriptionChars)) return refuse("roomTemplate.notes too long");
  }
  for (const auto& r : op.requirements) {
    if (!one_of(r.scope, kScopes) || blank(r.qualification))
      return refuse("requirement needs a scope and a qualification name");
    if (!r.unit.empty() && !names_unit(units, r.unit))
      return refuse(fmt::format("requirement references unknown unit {}", r.unit));
  }
  // Both ends of the quantity range are excluded, so 0 and kAmountLimit itself are refused.
  for (const auto& l : op.logistics_requirements) {
    if (auto c = check_required_name(l.label, "logisticsRequirement.label"); !c) return c;
    // Written so that NaN fails too.
    if (!(l.quantity > 0.0 && l.quantity < operations::kAmountLimit) || !one_of(l.priority, kPriorities))
      return refuse(fmt::format("logisticsRequirement {} needs a positive quantity and a priority in {}", l.label,
                                fmt::join(kPriorities, "|")));
    if (too_long(l.notes, kMaxDescriptionChars)) return refuse("logisticsRequirement.notes too long");
  }
  return {};
}

Check check_contents(const PackManifest& manifest) {
  const PackContents& contents = manifest.contents;
  for (const auto& q : contents.qualifications) {
    if (auto c = check_required_name(q.name, "qualification.name"); !c) return c;
    if (common::char_count(q.description) > kMaxDescriptionChars)
      return refuse("qualification.description too long");
    if (too_long(q.category, kMaxShortText)) return refuse("qualification.category too long");
  }
  for (const auto& op : contents.operations)
    if (auto c = check_operation(op); !c) return c;
  for (const auto& k : contents.knowledge) {
    if (auto c = check_required_name(k.title, "knowledge.title"); !c) return c;
    // The body is measured in bytes, unlike the other texts here, which are counted in characters.
    if (!one_of(k.kind, kKnowledgeKinds) || !one_of(k.visibility, kVisibilities) || k.body.size() > kMaxBodyBytes)
      return refuse(fmt::format("knowledge {} has an invalid kind/visibility or a body over 64 KB", k.title));
    // The rest of the knowledge store's rules (summary, tags), in its words.
    if (auto checked = knowledge::check_input(document_input(k, manifest)); !checked)
      return refuse(fmt::format("knowledge {}: {}", k.title, checked.error().message));
  }
  for (const auto& t : contents.tracks) {
    if (auto c = check_required_name(t.name, "track.name"); !c) return c;
    // The empty list is tested first because has_bad_track_step finds nothing wrong with one. The
    // upper limit itself is allowed.
    if (t.steps.empty() || t.steps.size() > kMaxTrackSteps || has_bad_track_step(t.steps))
      return refuse(fmt::format("track {} needs 1\u201340 steps with titles and kinds", t.name));
    // Both ends are allowed: 0 and kMaxValidityDays pass.
    if (t.validity_days < 0 || t.validity_days > kMaxValidityDays) return refuse("track.validityDays out of range");
    if (too_long(t.description, kMaxDescriptionChars)) return refuse("track.description too long");
  }
  for (const auto& a : contents.automation) {
    if (auto c = check_required_name(a.name, "automation.name"); !c) return c;
    if (too_long(a.description, kMaxRuleDescription)) return refuse("automation.description too long");
    // Automation's own verdict, kind and message unchanged; its normalised
    // definition is not taken over.
    if (auto d = automation::validate_definition(a.definition); !d) return std::unexpected(std::move(d.error()));
  }
  return {};
}

}  // namespace manifest_checks

std::expected<void, PackError> check_required_name(std::string_view value, std::string_view field) {
  // White space alone counts as missing, and a name of exactly kMaxNameChars passes. Trimming
  // serves the test only; the value keeps its spaces.
  if (manifest_checks::blank(value) || common::char_count(value) > kMaxNameChars)
    return manifest_checks::refuse(fmt::format("{} is required (\u2264{} chars)", field, kMaxNameChars));
  return {};
}

// Takes off one part at each dot until none is left, and every part must be digits. "1.2.0" gives
// 1, 2 and 0 and is good, as is a plain "7"; "1..2" and "1." each yield an empty part and are bad.
bool is_bad_numeric_dotted(std::string_view version) {
  for (;;) {
    const auto dot = version.find('.');
    const std::string_view part = version.substr(0, dot);
    if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return true;
    if (dot == std::string_view::npos) return false;
    version.remove_prefix(dot + 1);
  }
}

// True if any step has a blank or overlong title or an unlisted kind. An empty span gives false,
// so callers that need at least one step must test for that themselves.
bool has_bad_track_step(std::span<const training::TrackStep> steps) {
  return std::any_of(steps.begin(), steps.end(), [](const training::TrackStep& s) {
    return manifest_checks::blank(s.title) || manifest_checks::too_long(s.title, manifest_checks::kMaxShortText) ||
           !manifest_checks::one_of(s.kind, manifest_checks::kStepKinds);
  });
}

// Maps a manifest document to the knowledge store's input and adds a link that names the pack by
// id and name. check_contents validates this same form, so the added link is part of what gets
// checked.
knowledge::KnowledgeDocInput document_input(const PackKnowledge& doc, const PackManifest& manifest) {
  knowledge::KnowledgeDocInput input;
  input.title = doc.title;
  input.kind = doc.kind;
  input.summary = doc.summary;
  input.body = doc.body;
  input.tags = doc.tags;
  input.links = {knowledge::KnowledgeLink{"pack", manifest.id, manifest.name}};
  input.requires_ack = doc.requires_ack;
  input.visibility = doc.visibility;
  return input;
}

// Each operation counts as one object besides what it contains. A pack with one qualification and
// one operation of three units and two rooms comes to 1 + (1 + 3 + 2) = 7. The steps of a track
// are not counted.
std::size_t count_objects(const PackContents& contents) {
  std::size_t n = contents.qualifications.size() + contents.knowledge.size() + contents.tracks.size() +
                  contents.automation.size();
  for (const auto& op : contents.operations)
    n += 1 + op.units.size() + op.room_templates.size() + op.requirements.size() + op.logistics_requirements.size();
  return n;
}

// The order keeps the work bounded: size before parsing, and the object count before
// check_contents, whose unit lookups scan a list for each reference.
Result<PackManifest> validate_manifest(std::string_view text) {
  using manifest_checks::refuse;
  // Nothing of an oversized text is read, whatever it holds.
  if (text.size() > kMaxManifestBytes) return refuse(fmt::format("pack exceeds {} bytes", kMaxManifestBytes));
  auto read = read_manifest_json(text);
  if (!read) return refuse("manifest rejected: " + read.error());
  PackManifest& m = *read;
  if (m.schema != kPackSchema) return refuse(fmt::format("schema must be {}", kPackSchema));
  if (!manifest_checks::is_slug(m.id)) return refuse("id must be a lowercase slug ([a-z0-9-], \u226464)");
  // Blank required fields and an overlong name share this message. A blank version is caught here,
  // before the numeric check would complain about its form.
  if (manifest_checks::blank(m.name) || common::char_count(m.name) > kMaxNameChars ||
      manifest_checks::blank(m.version) || manifest_checks::blank(m.publisher.name))
    return refuse("name, version and publisher.name are required");
  if (is_bad_numeric_dotted(m.version)) return refuse("version must be numeric dotted (e.g. 1.2.0)");
  if (common::char_count(m.description) > kMaxDescriptionChars) return refuse("description too long");
  // The default goes into the manifest that is returned, so callers see "authored" where the text
  // gave nothing.
  if (m.provenance.empty()) m.provenance = "authored";
  // A pack without a single object is refused as well as one above the limit.
  if (const auto n = count_objects(m.contents); n < 1 || n > kMaxObjects)
    return refuse(fmt::format("a pack needs 1\u2013{} objects", kMaxObjects));
  if (auto c = manifest_checks::check_contents(m); !c) return std::unexpected(std::move(c.error()));
  // m is a reference into read, so without the move the whole manifest would be copied into the
  // result.
  return std::move(m);
}

}  // namespace packs
