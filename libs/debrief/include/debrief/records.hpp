#pragma once
// The debrief's annotation records: an annotation with its revisions, who
// asks, what a create or edit receives, and the parameter records of the
// annotation methods. Each record has one JSON form, its fields under their
// keys in declared order.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <wire/schema.hpp>

namespace debrief {

// One revision of an annotation: the values its create or edit wrote.
struct AnnotationRevision {
  std::uint64_t revision = 0;
  std::string at;  // time of the change
  std::string by;  // account that made it
  std::string title;
  std::string body;
  std::string status;
  friend bool operator==(const AnnotationRevision&, const AnnotationRevision&) = default;
};

// A remark pinned to an operation's debrief.
struct DebriefAnnotation {
  std::string id;  // "dbfa_…"
  std::string operation_id;
  std::string kind;  // "bookmark", "note", "lesson" or "action"; fixed at creation
  std::uint64_t at_seq = 0;
  std::string at;  // the moment it refers to, as the client gave it
  std::string title;
  std::string body;
  std::string author_id;
  std::string visibility;  // "org", "leaders" or "private"
  std::string status;      // "open", "done" or "dropped" for an action, else empty
  std::string assignee_id;
  std::string due_at;
  std::string link_kind;
  std::string link_id;
  std::string media_url;
  std::string created_at;
  std::string updated_at;
  std::uint64_t revision = 0;
  std::vector<AnnotationRevision> history;  // oldest first; empty where not loaded
  friend bool operator==(const DebriefAnnotation&, const DebriefAnnotation&) = default;
};

// Who lists or changes annotations, and whether they lead the operation.
struct AnnotationViewer {
  std::string account_id;
  bool is_leader = false;
};

// What a create or edit receives: an empty id makes a new annotation.
struct AnnotationInput {
  std::string id;
  std::string kind;
  std::uint64_t at_seq = 0;
  std::string at;
  std::string title;
  std::string body;
  std::string visibility;
  std::string status;
  std::string assignee_id;
  std::string due_at;
  std::string link_kind;
  std::string link_id;
  std::string media_url;
};

// "debrief.annotation.set" and "debrief.annotation.remove".
struct AnnotationParams {
  std::string operation_id;
  std::string id;
  std::string kind;
  std::uint64_t at_seq = 0;
  std::string at;
  std::string title;
  std::string body;
  std::string visibility;
  std::string status;
  std::string assignee_id;
  std::string due_at;
  std::string link_kind;
  std::string link_id;
  std::string media_url;
};

// "debrief.annotations" (and the summary): the operation alone.
struct OpParams {
  std::string operation_id;
};

// The params without the operation, which the store takes separately.
AnnotationInput annotation_input(const AnnotationParams& params);

// What the automation's "addAnnotation" action writes: always a new
// annotation; the kind is `detail` when it names one exactly, else a note;
// the body names the rule; seen by leaders.
AnnotationInput automation_annotation_input(std::string_view detail, std::string_view text,
                                            std::string_view rule_id);

}  // namespace debrief

template <>
struct wire::Schema<debrief::AnnotationRevision> {
  using R = debrief::AnnotationRevision;
  static constexpr std::string_view name = "AnnotationRevision";
  static constexpr auto fields =
      std::tuple{wire::field("revision", &R::revision), wire::field("at", &R::at),
                 wire::field("by", &R::by),             wire::field("title", &R::title),
                 wire::field("body", &R::body),         wire::field("status", &R::status)};
};

template <>
struct wire::Schema<debrief::DebriefAnnotation> {
  using R = debrief::DebriefAnnotation;
  static constexpr std::string_view name = "DebriefAnnotation";
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),                  wire::field("operationId", &R::operation_id),
      wire::field("kind", &R::kind),              wire::field("atSeq", &R::at_seq),
      wire::field("at", &R::at),                  wire::field("title", &R::title),
      wire::field("body", &R::body),              wire::field("authorId", &R::author_id),
      wire::field("visibility", &R::visibility),  wire::field("status", &R::status),
      wire::field("assigneeId", &R::assignee_id), wire::field("dueAt", &R::due_at),
      wire::field("linkKind", &R::link_kind),     wire::field("linkId", &R::link_id),
      wire::field("mediaUrl", &R::media_url),     wire::field("createdAt", &R::created_at),
      wire::field("updatedAt", &R::updated_at),   wire::field("revision", &R::revision),
      wire::field("history", &R::history)};
};

template <>
struct wire::Schema<debrief::AnnotationParams> {
  using R = debrief::AnnotationParams;
  static constexpr std::string_view name = "AnnotationParams";
  static constexpr auto fields = std::tuple{
      wire::field("operationId", &R::operation_id, wire::defaulted),
      wire::field("id", &R::id, wire::defaulted),
      wire::field("kind", &R::kind, wire::defaulted),
      wire::field("atSeq", &R::at_seq, wire::defaulted),
      wire::field("at", &R::at, wire::defaulted),
      wire::field("title", &R::title, wire::defaulted),
      wire::field("body", &R::body, wire::defaulted),
      wire::field("visibility", &R::visibility, wire::defaulted),
      wire::field("status", &R::status, wire::defaulted),
      wire::field("assigneeId", &R::assignee_id, wire::defaulted),
      wire::field("dueAt", &R::due_at, wire::defaulted),
      wire::field("linkKind", &R::link_kind, wire::defaulted),
      wire::field("linkId", &R::link_id, wire::defaulted),
      wire::field("mediaUrl", &R::media_url, wire::defaulted)};
};

template <>
struct wire::Schema<debrief::OpParams> {
  using R = debrief::OpParams;
  static constexpr std::string_view name = "OpParams";
  static constexpr auto fields = std::tuple{wire::field("operationId", &R::operation_id, wire::defaulted)};
};
