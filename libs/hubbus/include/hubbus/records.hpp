/*
 * Pairs plain value structs with the wire::Schema specializations that give their JSON keys and
 * enum texts. The structs nest from HubState down to single metrics and entities, while HubEvent
 * carries one op of a variant and is what diff_states builds from two states. That function finds
 * changes with the defaulted comparisons, so a member added to Metric or ModuleEntity also becomes
 * something that can raise an event. Enum names and variant tags are matched by position and must
 * keep the order of what they describe.
 */
#pragma once
// The live hub picture and its change events as wire records: a HubState holds
// one ModuleSnapshot per module; a HubEvent is one numbered change of it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <wire/schema.hpp>

namespace hubbus {

// Which module a snapshot describes.
enum class ModuleKind : std::uint8_t { pellix, castrel, quorvane, orrin, system };

// The records below set unknown explicitly, because a zero-initialised value would read as
// operational.
enum class ComponentHealth : std::uint8_t { operational, degraded, down, unknown };

struct Metric {
  std::string key;
  std::string label;
  double value = 0.0;  // written as null when not finite
  std::optional<std::string> unit;
  // Field-wise; a NaN value never equals anything, so neither does its metric.
  friend bool operator==(const Metric&, const Metric&) = default;
};

// diff_states matches entities by id and then compares the whole record, so a change in detail
// alone is enough for an upsert event.
struct ModuleEntity {
  std::string id;  // unique within its module
  std::string label;
  std::string kind;
  ComponentHealth health = ComponentHealth::unknown;
  std::optional<std::string> detail;
  friend bool operator==(const ModuleEntity&, const ModuleEntity&) = default;
};

// The module member is the identity by which diff_states pairs old and new snapshots. Entities,
// metrics and health are compared; a change of name or generated_at alone gives no event.
struct ModuleSnapshot {
  ModuleKind module = ModuleKind::system;
  std::string name;
  ComponentHealth health = ComponentHealth::unknown;
  std::string generated_at;
  std::vector<Metric> metrics;
  std::vector<ModuleEntity> entities;
  friend bool operator==(const ModuleSnapshot&, const ModuleSnapshot&) = default;
};

struct HubState {
  std::string generated_at;
  // A stored value: neither this record nor HubBus works it out from the modules.
  ComponentHealth overall = ComponentHealth::unknown;
  // Order counts for == and sets the order of events, but modules are paired by kind, so a mere
  // reordering gives no events.
  std::vector<ModuleSnapshot> modules;
  friend bool operator==(const HubState&, const HubState&) = default;
};

// What a HubEvent changes; tagged by "type".
struct UpsertEntity {
  // The full new entity, not just the members that changed, so it can be applied without knowing
  // the earlier one.
  ModuleEntity entity;
  friend bool operator==(const UpsertEntity&, const UpsertEntity&) = default;
};
struct RemoveEntity {
  // Unique only within a module, so it must be read together with the module of the enclosing
  // HubEvent.
  std::string id;
  friend bool operator==(const RemoveEntity&, const RemoveEntity&) = default;
};
struct SetMetrics {
  // The complete new list, in place of the old one; it is empty when a module that had metrics now
  // has none.
  std::vector<Metric> metrics;
  friend bool operator==(const SetMetrics&, const SetMetrics&) = default;
};
struct SetHealth {
  ComponentHealth health = ComponentHealth::unknown;
  friend bool operator==(const SetHealth&, const SetHealth&) = default;
};
using HubEventOp = std::variant<UpsertEntity, RemoveEntity, SetMetrics, SetHealth>;

// The event kind that goes with each op alternative, in the variant's order.
inline constexpr std::string_view kEntityUpserted = "entity.upserted";
inline constexpr std::string_view kEntityRemoved = "entity.removed";
inline constexpr std::string_view kMetricsUpdated = "metrics.updated";
inline constexpr std::string_view kHealthChanged = "health.changed";

// Nothing in the types ties kind to op, so whoever builds an event must pair them correctly, as
// the emit calls in diff_states do.
struct HubEvent {
  std::uint64_t seq = 0;
  std::string at;
  ModuleKind module = ModuleKind::system;
  std::string kind;
  HubEventOp op;
  std::optional<std::string> summary;  // "entity.upserted" only: "<label> (<id>)"
  friend bool operator==(const HubEvent&, const HubEvent&) = default;
};

// The bus's current picture with the seq of its last event.
struct HubSnapshot {
  // Stays 0 until the first event after construction or reset. Two snapshots with the same seq can
  // still differ in state: a publish that changes only generated_at gives no event but is stored.
  std::uint64_t seq = 0;
  HubState state;
  friend bool operator==(const HubSnapshot&, const HubSnapshot&) = default;
};

// Parameters of "hub.history"; the array form needs its one element (null or
// a number).
struct HubHistoryParams {
  // Unset is not the same as 0: HubBus::history(0) returns an empty list.
  std::optional<std::uint64_t> limit;
  friend bool operator==(const HubHistoryParams&, const HubHistoryParams&) = default;
};

// Events a history request gets when it names no limit or cannot be read.
inline constexpr std::uint64_t kDefaultHistoryLimit = 50;

}  // namespace hubbus

// Specializations of a wire template cannot be declared inside namespace hubbus, and each must be
// declared before the first use that would instantiate it.
template <>
struct wire::Schema<hubbus::ModuleKind> {
  static constexpr std::string_view name = "ModuleKind";
  // Matched to the enumerators by position: "quorvane", at index 2, is ModuleKind::quorvane. A new
  // enumerator needs its name at the same place and a larger array size; with too few names the
  // remaining entries would be empty strings.
  static constexpr std::array<std::string_view, 5> names{"pellix", "castrel", "quorvane", "orrin", "system"};
};

template <>
struct wire::Schema<hubbus::ComponentHealth> {
  static constexpr std::string_view name = "ComponentHealth";
  static constexpr std::array<std::string_view, 4> names{"operational", "degraded", "down", "unknown"};
};

template <>
struct wire::Schema<hubbus::Metric> {
  using R = hubbus::Metric;
  static constexpr std::string_view name = "Metric";
  // Written JSON values do not follow this order, as their keys are sorted: "unit" comes before
  // "value".
  static constexpr auto fields = std::tuple{
      wire::field("key", &R::key),
      wire::field("label", &R::label),
      wire::field("value", &R::value),
      wire::field("unit", &R::unit, wire::optional, wire::omit_absent),
  };
};

template <>
struct wire::Schema<hubbus::ModuleEntity> {
  using R = hubbus::ModuleEntity;
  static constexpr std::string_view name = "ModuleEntity";
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),
      wire::field("label", &R::label),
      wire::field("kind", &R::kind),
      wire::field("health", &R::health),
      wire::field("detail", &R::detail, wire::optional, wire::omit_absent),
  };
};

template <>
struct wire::Schema<hubbus::ModuleSnapshot> {
  using R = hubbus::ModuleSnapshot;
  static constexpr std::string_view name = "ModuleSnapshot";
  // Keys are given as text apart from the member pointers, so generated_at appears as
  // "generatedAt", and renaming a member leaves the JSON unchanged.
  static constexpr auto fields = std::tuple{
      wire::field("module", &R::module),
      wire::field("name", &R::name),
      wire::field("health", &R::health),
      wire::field("generatedAt", &R::generated_at),
      wire::field("metrics", &R::metrics),
      wire::field("entities", &R::entities),
  };
};

template <>
struct wire::Schema<hubbus::HubState> {
  using R = hubbus::HubState;
  static constexpr std::string_view name = "HubState";
  static constexpr auto fields = std::tuple{
      wire::field("generatedAt", &R::generated_at),
      wire::field("overall", &R::overall),
      wire::field("modules", &R::modules),
  };
};

template <>
struct wire::Schema<hubbus::UpsertEntity> {
  using R = hubbus::UpsertEntity;
  static constexpr std::string_view name = "UpsertEntity";
  static constexpr auto fields = std::tuple{wire::field("entity", &R::entity)};
};

template <>
struct wire::Schema<hubbus::RemoveEntity> {
  using R = hubbus::RemoveEntity;
  static constexpr std::string_view name = "RemoveEntity";
  static constexpr auto fields = std::tuple{wire::field("id", &R::id)};
};

template <>
struct wire::Schema<hubbus::SetMetrics> {
  using R = hubbus::SetMetrics;
  static constexpr std::string_view name = "SetMetrics";
  static constexpr auto fields = std::tuple{wire::field("metrics", &R::metrics)};
};

template <>
struct wire::Schema<hubbus::SetHealth> {
  using R = hubbus::SetHealth;
  static constexpr std::string_view name = "SetHealth";
  static constexpr auto fields = std::tuple{wire::field("health", &R::health)};
};

template <>
struct wire::Schema<hubbus::HubEventOp> {
  static constexpr std::string_view name = "HubEventOp";
  // In the order of the variant's alternatives: index 2 is SetMetrics, tagged "setMetrics". These
  // tags are separate from the event kinds, such as "metrics.updated".
  static constexpr std::array<std::string_view, 4> tags{"upsertEntity", "removeEntity", "setMetrics", "setHealth"};
};

template <>
struct wire::Schema<hubbus::HubEvent> {
  using R = hubbus::HubEvent;
  static constexpr std::string_view name = "HubEvent";
  static constexpr auto fields = std::tuple{
      wire::field("seq", &R::seq),
      wire::field("at", &R::at),
      wire::field("module", &R::module),
      wire::field("kind", &R::kind),
      wire::field("op", &R::op),
      wire::field("summary", &R::summary, wire::optional, wire::omit_absent),
  };
};

template <>
struct wire::Schema<hubbus::HubSnapshot> {
  using R = hubbus::HubSnapshot;
  static constexpr std::string_view name = "HubSnapshot";
  static constexpr auto fields = std::tuple{
      wire::field("seq", &R::seq),
      wire::field("state", &R::state),
  };
};

template <>
struct wire::Schema<hubbus::HubHistoryParams> {
  using R = hubbus::HubHistoryParams;
  static constexpr std::string_view name = "HubHistoryParams";
  static constexpr auto fields = std::tuple{
      wire::field("limit", &R::limit, wire::optional_array_required),
  };
};
