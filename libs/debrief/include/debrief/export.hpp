#pragma once
// Debrief exports: the summary, the timeline entries and the annotations an
// audience may see, what was left out for it, and a content hash over exactly
// what is exported. Each distinct export is recorded once in debrief.db.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/label.hpp"
#include "debrief/history.hpp"
#include "debrief/records.hpp"
#include "debrief/store.hpp"
#include "debrief/summary.hpp"
#include "wire/label.hpp"
#include "wire/schema.hpp"

namespace debrief {

// The audiences, and the kinds each receives, in their fixed order.
inline constexpr std::string_view kExportAudiences[] = {"org", "public"};
inline constexpr std::string_view kOrgKinds[] = {"status", "roster",  "assignment", "checkin",   "state",
                                                 "report", "order",   "receipt",    "request",   "asset",
                                                 "logistics", "comms", "preflight"};
inline constexpr std::string_view kPublicKinds[] = {"status", "roster", "checkin", "order", "asset", "preflight"};

// "debrief.export".
struct ExportParams {
  std::string operation_id;
  std::string audience;
};

struct DebriefExport {
  std::string audience;
  std::string generated_at;
  std::string generated_by;  // the caller for "org"; empty for "public"
  DebriefSummary summary;
  std::vector<std::string> included_kinds;
  std::vector<TimelineEntry> entries;
  std::vector<DebriefAnnotation> annotations;  // never with their histories
  std::vector<common::TrelmLabel> redactions;
  std::string content_hash;  // SHA-256, 64 lower-case hex digits
  friend bool operator==(const DebriefExport&, const DebriefExport&) = default;
};

// The export of one operation for `audience` ("org" or "public", exactly),
// from its summary, its ordered entries (kept in the export, those of its
// kinds) and the annotations the caller may see. Any other audience is
// invalid: "audience must be one of org|public".
Result<DebriefExport> build_export(std::string_view audience, DebriefSummary summary,
                                   std::vector<TimelineEntry> entries,
                                   std::span<const DebriefAnnotation> annotations, std::string_view caller,
                                   std::string_view now);

// An export whose entries are held in blocks (the record's own `entries`
// left empty), for a writer that gives them back as it goes.
struct ExportInBlocks {
  DebriefExport record;
  EntryBlocks entries;
};

// build_export over entries in blocks.
Result<ExportInBlocks> build_export_in_blocks(std::string_view audience, DebriefSummary summary, EntryBlocks entries,
                                              std::span<const DebriefAnnotation> annotations,
                                              std::string_view caller, std::string_view now);

// The export's text as a reply's result (byte for byte what
// wire::write_value_text writes for the record holding those entries),
// written into bytes a piece at a time. Each block of entries is given back
// once written, so a long export is never held both as entries and as text.
std::vector<std::uint8_t> export_text(ExportInBlocks&& made);

// Records the export once per (operation, audience, content hash); a repeat
// keeps the first row.
Result<void> record_export(const DebriefStore& store, std::string_view operation_id, std::string_view audience,
                           std::string_view content_hash, std::string_view generated_at,
                           std::string_view generated_by);

// Copies of the entries whose kind is one of `kinds`, in order; no kinds, no entries.
std::vector<TimelineEntry> entries_of_kinds(std::span<const TimelineEntry> entries,
                                            std::span<const std::string> kinds);

// The kinds, in order, that a public export does not show.
std::vector<std::string> kinds_outside_public(std::span<const std::string> kinds);

// The annotations an export shows, in order, without histories: only "org"
// ones; for the public only lessons, without author, assignee and media link.
std::vector<DebriefAnnotation> export_annotations(std::span<const DebriefAnnotation> annotations, bool for_public);

// The hash of an export's content: SHA-256 over the audience followed by the
// compact array [operationId, status, completedAt, events, entries, annotations].
std::string export_content_hash(std::string_view audience, const DebriefSummary& summary,
                                std::span<const TimelineEntry> entries,
                                std::span<const DebriefAnnotation> annotations);

}  // namespace debrief

template <>
struct wire::Schema<debrief::ExportParams> {
  using R = debrief::ExportParams;
  static constexpr std::string_view name = "ExportParams";
  static constexpr auto fields = std::tuple{wire::field("operationId", &R::operation_id, wire::defaulted),
                                            wire::field("audience", &R::audience, wire::defaulted)};
};

template <>
struct wire::Schema<debrief::DebriefExport> {
  using R = debrief::DebriefExport;
  static constexpr std::string_view name = "DebriefExport";
  static constexpr auto fields = std::tuple{
      wire::field("audience", &R::audience),
      wire::field("generatedAt", &R::generated_at),
      wire::field("generatedBy", &R::generated_by),
      wire::field("summary", &R::summary),
      wire::field("includedKinds", &R::included_kinds),
      wire::field("entries", &R::entries),
      wire::field("annotations", &R::annotations),
      wire::field("redactions", &R::redactions),
      wire::field("contentHash", &R::content_hash)};
};
