#pragma once
// The field tables of the quick-action records (private to the library).

#include <string_view>
#include <tuple>

#include <wire/label.hpp>
#include <wire/schema.hpp>

#include "actions/records.hpp"

template <>
struct wire::Schema<actions::AvailableParams> {
  using R = actions::AvailableParams;
  static constexpr std::string_view name = "AvailableParams";
  static constexpr auto fields = std::tuple{wire::field("operationId", &R::operationId, wire::defaulted),
                                            wire::field("targetType", &R::targetType, wire::defaulted),
                                            wire::field("targetId", &R::targetId, wire::defaulted)};
};

template <>
struct wire::Schema<actions::ActionRpc> {
  using R = actions::ActionRpc;
  static constexpr std::string_view name = "ActionRpc";
  static constexpr auto fields = std::tuple{wire::field("method", &R::method), wire::field("params", &R::params)};
};

template <>
struct wire::Schema<actions::QuickAction> {
  using R = actions::QuickAction;
  static constexpr std::string_view name = "QuickAction";
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),
      wire::field("domain", &R::domain),
      wire::field("verb", &R::verb),
      wire::field("label", &R::label),
      wire::field("detail", &R::detail, wire::optional),
      wire::field("icon", &R::icon),
      wire::field("group", &R::group),
      wire::field("weight", &R::weight),
      wire::field("targetType", &R::targetType),
      wire::field("targetId", &R::targetId),
      wire::field("operationId", &R::operationId),
      wire::field("rpc", &R::rpc),
      wire::field("expectedRevision", &R::expectedRevision),
      wire::field("consequential", &R::consequential),
      wire::field("scope", &R::scope),
      wire::field("meta", &R::meta)};
};

template <>
struct wire::Schema<actions::ActionsQuery> {
  using R = actions::ActionsQuery;
  static constexpr std::string_view name = "ActionsQuery";
  static constexpr auto fields = std::tuple{wire::field("operationId", &R::operationId),
                                            wire::field("targetType", &R::targetType),
                                            wire::field("targetId", &R::targetId)};
};

template <>
struct wire::Schema<actions::AvailableActions> {
  using R = actions::AvailableActions;
  static constexpr std::string_view name = "AvailableActions";
  static constexpr auto fields = std::tuple{
      wire::field("generatedAt", &R::generatedAt), wire::field("opsSeq", &R::opsSeq),
      wire::field("viewerId", &R::viewerId),       wire::field("query", &R::query),
      wire::field("actions", &R::actions)};
};
