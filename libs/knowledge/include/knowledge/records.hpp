#pragma once
// The knowledge base's records: documents with their tags and links, the
// snapshot kept for every revision, members' acknowledgements, the list and
// acknowledgement-report results, and who is asking. Each record has one
// declared field table; stored tags and links and every reply are written
// from it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <wire/schema.hpp>

namespace knowledge {

// The vocabularies, in the order their messages list them.
inline constexpr std::array<std::string_view, 5> kStatuses{"draft", "review", "published", "superseded", "archived"};
inline constexpr std::array<std::string_view, 4> kKinds{"briefing", "sop", "checklist", "reference"};
inline constexpr std::array<std::string_view, 2> kVisibilities{"org", "leaders"};
inline constexpr std::array<std::string_view, 8> kLinkKinds{"operation",     "series", "mission",    "unit",
                                                            "qualification", "pack",   "attachment", "url"};

// What a document is about; for kind "url" the id is the address.
struct KnowledgeLink {
  std::string kind;
  std::string id;
  std::string label;
  friend bool operator==(const KnowledgeLink&, const KnowledgeLink&) = default;
};

struct KnowledgeDoc {
  std::string id;
  std::string title;
  std::string kind;
  std::string status;
  std::string summary;
  std::string body;  // empty in lists
  std::vector<std::string> tags;
  std::vector<KnowledgeLink> links;
  bool requires_ack = false;
  std::string visibility;
  std::string supersedes_id;
  std::string superseded_by_id;
  std::string author_id;
  std::string created_at;
  std::string updated_at;
  std::string updated_by;
  std::string published_at;
  std::string published_by;
  std::uint64_t published_revision = 0;  // the revision acknowledgements must reach
  std::uint64_t revision = 1;
  friend bool operator==(const KnowledgeDoc&, const KnowledgeDoc&) = default;
};

// A document's text as one change left it.
struct KnowledgeRevision {
  std::string doc_id;
  std::uint64_t revision = 0;
  std::string at;
  std::string by;
  std::string status;
  std::string title;
  std::string summary;
  std::string body;
  friend bool operator==(const KnowledgeRevision&, const KnowledgeRevision&) = default;
};

// A member's latest acknowledgement of a document.
struct KnowledgeAck {
  std::string doc_id;
  std::string account_id;
  std::uint64_t revision = 0;
  std::string at;
  friend bool operator==(const KnowledgeAck&, const KnowledgeAck&) = default;
};

// The documents a viewer may see (without bodies) and all of the viewer's
// acknowledgements.
struct KnowledgeList {
  std::vector<KnowledgeDoc> docs;
  std::vector<KnowledgeAck> acks;
  std::string computed_at;
};

// Who has acknowledged the document's current published text, and which of
// the expected members have not.
struct KnowledgeAckReport {
  std::string doc_id;
  std::uint64_t revision = 0;
  std::vector<KnowledgeAck> acknowledged;
  std::vector<std::string> pending;
};

struct KnowledgeViewer {
  std::string account_id;
  bool operations_authority = false;  // manageOperations
  bool leader = false;                // commands an operation or leads a unit
};

// A document's content as a writer supplies it. An empty id creates one.
struct KnowledgeDocInput {
  std::string id;
  std::string title;
  std::string kind;
  std::string summary;
  std::optional<std::string> body;  // none: an edit keeps the stored body
  std::vector<std::string> tags;
  std::vector<KnowledgeLink> links;
  bool requires_ack = false;
  std::string visibility;
};

// Whether the viewer may see the document: its author and operations
// authority always; nobody else a leaders-only one unless a leader; drafts
// and documents in review only leaders.
bool can_view(const KnowledgeDoc& doc, const KnowledgeViewer& viewer);

}  // namespace knowledge

template <>
struct wire::Schema<knowledge::KnowledgeLink> {
  using R = knowledge::KnowledgeLink;
  static constexpr std::string_view name = "KnowledgeLink";
  static constexpr auto fields =
      std::tuple{wire::field("kind", &R::kind), wire::field("id", &R::id), wire::field("label", &R::label)};
};

template <>
struct wire::Schema<knowledge::KnowledgeDoc> {
  using R = knowledge::KnowledgeDoc;
  static constexpr std::string_view name = "KnowledgeDoc";
  static constexpr auto fields = std::tuple{wire::field("id", &R::id),
                                            wire::field("title", &R::title),
                                            wire::field("kind", &R::kind),
                                            wire::field("status", &R::status),
                                            wire::field("summary", &R::summary),
                                            wire::field("body", &R::body),
                                            wire::field("tags", &R::tags),
                                            wire::field("links", &R::links),
                                            wire::field("requiresAck", &R::requires_ack),
                                            wire::field("visibility", &R::visibility),
                                            wire::field("supersedesId", &R::supersedes_id),
                                            wire::field("supersededById", &R::superseded_by_id),
                                            wire::field("authorId", &R::author_id),
                                            wire::field("createdAt", &R::created_at),
                                            wire::field("updatedAt", &R::updated_at),
                                            wire::field("updatedBy", &R::updated_by),
                                            wire::field("publishedAt", &R::published_at),
                                            wire::field("publishedBy", &R::published_by),
                                            wire::field("publishedRevision", &R::published_revision),
                                            wire::field("revision", &R::revision)};
};

template <>
struct wire::Schema<knowledge::KnowledgeRevision> {
  using R = knowledge::KnowledgeRevision;
  static constexpr std::string_view name = "KnowledgeRevision";
  static constexpr auto fields =
      std::tuple{wire::field("docId", &R::doc_id), wire::field("revision", &R::revision),
                 wire::field("at", &R::at),        wire::field("by", &R::by),
                 wire::field("status", &R::status), wire::field("title", &R::title),
                 wire::field("summary", &R::summary), wire::field("body", &R::body)};
};

template <>
struct wire::Schema<knowledge::KnowledgeAck> {
  using R = knowledge::KnowledgeAck;
  static constexpr std::string_view name = "KnowledgeAck";
  static constexpr auto fields = std::tuple{wire::field("docId", &R::doc_id), wire::field("accountId", &R::account_id),
                                            wire::field("revision", &R::revision), wire::field("at", &R::at)};
};

template <>
struct wire::Schema<knowledge::KnowledgeList> {
  using R = knowledge::KnowledgeList;
  static constexpr std::string_view name = "KnowledgeList";
  static constexpr auto fields = std::tuple{wire::field("docs", &R::docs), wire::field("acks", &R::acks),
                                            wire::field("computedAt", &R::computed_at)};
};

template <>
struct wire::Schema<knowledge::KnowledgeAckReport> {
  using R = knowledge::KnowledgeAckReport;
  static constexpr std::string_view name = "KnowledgeAckReport";
  static constexpr auto fields =
      std::tuple{wire::field("docId", &R::doc_id), wire::field("revision", &R::revision),
                 wire::field("acknowledged", &R::acknowledged), wire::field("pending", &R::pending)};
};
