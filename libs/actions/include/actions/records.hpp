#pragma once
// The quick-action records: the query of "actions.available", one offered
// action (a ready-made operations RPC call with its button label, placement
// and facts) and the reply. Their JSON forms are in actions/json.hpp.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/label.hpp"

namespace actions {

// Narrows the list; an empty text matches everything.
struct AvailableParams {
  std::string operationId;
  std::string targetType;
  std::string targetId;
  friend bool operator==(const AvailableParams&, const AvailableParams&) = default;
};

struct ActionRpc {
  std::string method;
  nlohmann::json params;  // always an object
  friend bool operator==(const ActionRpc&, const ActionRpc&) = default;
};

struct QuickAction {
  std::string id;  // domain:verb:targetId
  std::string domain;
  std::string verb;
  common::TrelmLabel label;
  std::optional<common::TrelmLabel> detail;  // never set by the catalogue
  std::string icon;
  std::string group;  // "primary", "secondary" or "escalation"
  std::int64_t weight = 0;
  std::string targetType;
  std::string targetId;
  std::string operationId;
  ActionRpc rpc;
  std::uint64_t expectedRevision = 0;
  bool consequential = false;
  std::string scope;
  std::map<std::string, std::string> meta;

  // The action with one more fact; a key given again replaces its value.
  static QuickAction with_meta(QuickAction action, std::string key, std::string value);

  friend bool operator==(const QuickAction&, const QuickAction&) = default;
};

struct ActionsQuery {
  std::string operationId;
  std::string targetType;
  std::string targetId;
  friend bool operator==(const ActionsQuery&, const ActionsQuery&) = default;
};

struct AvailableActions {
  std::string generatedAt;
  std::uint64_t opsSeq = 0;
  std::string viewerId;
  ActionsQuery query;
  std::vector<QuickAction> actions;
  friend bool operator==(const AvailableActions&, const AvailableActions&) = default;
};

}  // namespace actions
