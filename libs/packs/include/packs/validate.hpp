#pragma once
// The one gate every manifest passes before it is planned or installed: the
// size bound before any reading, the reading, then the checks of the pack's
// own form and inner consistency in a fixed order. The first failure ends it.
// No store is read here.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "knowledge/records.hpp"
#include "packs/error.hpp"
#include "packs/records.hpp"

namespace packs {

inline constexpr std::size_t kMaxManifestBytes = 524288;
inline constexpr std::size_t kMaxObjects = 400;
inline constexpr std::size_t kMaxNameChars = 120;
inline constexpr std::size_t kMaxDescriptionChars = 4000;
inline constexpr std::size_t kMaxBodyBytes = 65536;
inline constexpr std::size_t kMaxTrackSteps = 40;
inline constexpr std::int64_t kMaxValidityDays = 3650;

// The manifest, its provenance "authored" when it came empty, or Invalid with
// the first failure's message; a rule definition that automation refuses
// keeps automation's error unchanged.
Result<PackManifest> validate_manifest(std::string_view text);

// Not blank and at most 120 characters (untrimmed); else Invalid
// "<field> is required (≤120 chars)".
std::expected<void, PackError> check_required_name(std::string_view value, std::string_view field);
// Any "."-separated part empty or holding something other than 0-9.
bool is_bad_numeric_dotted(std::string_view version);
// Any step with a blank title, a title over 120 characters or a kind other
// than checklist, event, evaluation.
bool has_bad_track_step(std::span<const training::TrackStep> steps);
// What the installation hands the knowledge store for one of the pack's
// documents, linked to the pack; the gate checks this very input.
knowledge::KnowledgeDocInput document_input(const PackKnowledge& doc, const PackManifest& manifest);
// Qualifications, knowledge, tracks, automation, and per operation itself,
// its units, room templates, requirements and logistics requirements.
std::size_t count_objects(const PackContents& contents);

}  // namespace packs
