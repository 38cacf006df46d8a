#pragma once
// Parameter records of the "knowledge." methods, in both forms: element i of
// an array is field i; an object is read by exact key, unknown keys ignored.
// Every field may be left out and reads as its zero value; only the body
// reads null as left out. Links are knowledge::KnowledgeLink records, whose
// three fields are all required.

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <wire/schema.hpp>

#include "knowledge/records.hpp"

namespace knowledge_rpc {

// "knowledge.get", "knowledge.ack", "knowledge.ackReport", "knowledge.revisions";
// with "knowledge.linked", kind and id name the linked thing.
struct IdParams {
  std::string id;
  std::string kind;
};

// "knowledge.set", "knowledge.setStatus" and "knowledge.supersede".
struct DocParams {
  std::string id;
  std::string title;
  std::string kind;
  std::string summary;
  std::optional<std::string> body;
  std::vector<std::string> tags;
  std::vector<knowledge::KnowledgeLink> links;
  bool requires_ack = false;
  std::string visibility;
  std::string status;
  std::string old_id;  // "knowledge.supersede": the document replaced
};

}  // namespace knowledge_rpc

template <>
struct wire::Schema<knowledge_rpc::IdParams> {
  using R = knowledge_rpc::IdParams;
  static constexpr std::string_view name = "IdParams";
  static constexpr auto fields =
      std::tuple{wire::field("id", &R::id, wire::defaulted), wire::field("kind", &R::kind, wire::defaulted)};
};

template <>
struct wire::Schema<knowledge_rpc::DocParams> {
  using R = knowledge_rpc::DocParams;
  static constexpr std::string_view name = "DocParams";
  static constexpr auto fields = std::tuple{wire::field("id", &R::id, wire::defaulted),
                                            wire::field("title", &R::title, wire::defaulted),
                                            wire::field("kind", &R::kind, wire::defaulted),
                                            wire::field("summary", &R::summary, wire::defaulted),
                                            wire::field("body", &R::body, wire::optional),
                                            wire::field("tags", &R::tags, wire::defaulted),
                                            wire::field("links", &R::links, wire::defaulted),
                                            wire::field("requiresAck", &R::requires_ack, wire::defaulted),
                                            wire::field("visibility", &R::visibility, wire::defaulted),
                                            wire::field("status", &R::status, wire::defaulted),
                                            wire::field("oldId", &R::old_id, wire::defaulted)};
};
