/*
 * Pairs plain aggregates in namespace tactical with a wire::Schema specialization each. The
 * aggregate holds the data, and the schema gives a record name and a tuple that ties a wire key to
 * each data member through a member pointer. Nothing here validates: the strings are taken as
 * given and equality is memberwise. A new member needs both halves changed, because the defaulted
 * operator== picks it up by itself while the tuple does not.
 */
#pragma once
// Records that only leave the server, in replies and hub frames: written as
// values (keys sorted), never stored or read back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "tactical/event.hpp"
#include "tactical/records.hpp"
#include "wire/schema.hpp"

namespace tactical {

// One page of a board's event log replay.
struct TacticalEventPage {
  std::vector<TacticalEvent> events;
  // The three scalars have initializers, so a default-built page reports nothing skipped, cursor 0
  // and more to come; code that reaches the end has to set exhausted itself.
  std::uint64_t skippedCorrupt = 0;
  std::uint64_t nextAfter = 0;
  bool exhausted = false;
  // Defaulted, so it compares the events element by element and relies on TacticalEvent having its
  // own operator==.
  friend bool operator==(const TacticalEventPage&, const TacticalEventPage&) = default;
};

// A stroke on a wing's or a member's own layer; wingId is plain text.
struct WorkingStroke {
  std::string id;
  std::string boardId;
  std::string layer;
  std::string ownerId;
  // Neither this member nor its schema entry is optional, so the record has no separate "no wing"
  // state.
  std::string wingId;
  std::string color;
  // A flat list of numbers; the type enforces neither an even count nor a grouping into
  // coordinates.
  std::vector<double> points;
  std::string createdAt;
  friend bool operator==(const WorkingStroke&, const WorkingStroke&) = default;
};

// Carries no timestamp, unlike WorkingStroke. The coordinates start at 0.0, so an unfilled ping
// sits at the origin instead of holding indeterminate values.
struct TacticalPing {
  std::string id;
  std::string boardId;
  double x = 0.0;
  double y = 0.0;
  std::string byId;
  std::string kind;
  // Compares x and y exactly, without tolerance; a NaN coordinate makes a ping unequal even to its
  // own copy.
  friend bool operator==(const TacticalPing&, const TacticalPing&) = default;
};

// Refers to a unit by id where a ping carries coordinates, so a receiver needs the unit itself to
// place it.
struct TacticalCallout {
  std::string id;
  std::string boardId;
  std::string unitId;
  std::string text;
  std::string byId;
  friend bool operator==(const TacticalCallout&, const TacticalCallout&) = default;
};

struct TacticalBroadcast {
  std::string id;
  std::string boardId;
  std::string text;
  std::string byId;
  friend bool operator==(const TacticalBroadcast&, const TacticalBroadcast&) = default;
};

// A saved snapshot without its payload.
struct BoardSnapshotSummary {
  std::string id;
  std::string boardId;
  std::string name;
  std::string createdAt;
  friend bool operator==(const BoardSnapshotSummary&, const BoardSnapshotSummary&) = default;
};

// The strings are not checked here; the accepted words are those of is_capability,
// is_grant_scope_kind and is_grant_mode. scopeKind tells how scopeRef is to be read: "wing" with
// "w1" means the wing w1.
struct TacticalGrant {
  std::string accountId;
  std::string capability;
  std::string scopeKind;
  std::string scopeRef;
  std::string mode;
  friend bool operator==(const TacticalGrant&, const TacticalGrant&) = default;
};

struct TacticalAuthorityView {
  std::string role;
  // Empty is a normal state, and decide_capability likewise accepts a missing assignment.
  std::optional<TacticalAssignment> assignment;
  // Bare names without their scope: "tactical.route.edit" reads the same for a commander, who
  // holds it globally, and a wing leader, who holds it for the own wing only.
  std::vector<std::string> capabilities;
  std::vector<TacticalGrant> grants;
  std::string enforcement;
  friend bool operator==(const TacticalAuthorityView&, const TacticalAuthorityView&) = default;
};

struct TacticalRoleView {
  std::string role;
  std::vector<std::string> capabilities;
  friend bool operator==(const TacticalRoleView&, const TacticalRoleView&) = default;
};

// Holds no board id, so the board has to be known from the context in which the record is sent.
struct TacticalBoardRole {
  std::string accountId;
  std::string role;
  friend bool operator==(const TacticalBoardRole&, const TacticalBoardRole&) = default;
};

// One row of a board's admin audit; kind is "denial" or "authority".
struct TacticalAuditEntry {
  // A number, where the other records here that have an id use a string.
  std::uint64_t id = 0;
  std::string boardId;
  std::string kind;
  std::string action;
  std::string actorId;
  std::string targetId;
  std::string detail;
  std::string createdAt;
  friend bool operator==(const TacticalAuditEntry&, const TacticalAuditEntry&) = default;
};

}  // namespace tactical

// An explicit specialization must be declared before anything would instantiate the primary
// template for the same type, which is why the schemas sit in the same header as their records.
template <>
struct wire::Schema<tactical::TacticalEventPage> {
  using R = tactical::TacticalEventPage;
  // A literal independent of the C++ type name: renaming the struct leaves it unchanged.
  static constexpr std::string_view name = "TacticalEventPage";
  // Renaming a member breaks the build here through its pointer, while the quoted key stays as it
  // was until someone edits it, so a C++ rename cannot silently change the key.
  static constexpr auto fields =
      std::tuple{wire::field("events", &R::events), wire::field("skippedCorrupt", &R::skippedCorrupt),
                 wire::field("nextAfter", &R::nextAfter), wire::field("exhausted", &R::exhausted)};
};

template <>
struct wire::Schema<tactical::WorkingStroke> {
  using R = tactical::WorkingStroke;
  static constexpr std::string_view name = "WorkingStroke";
  static constexpr auto fields = std::tuple{wire::field("id", &R::id),         wire::field("boardId", &R::boardId),
                                            wire::field("layer", &R::layer),   wire::field("ownerId", &R::ownerId),
                                            wire::field("wingId", &R::wingId), wire::field("color", &R::color),
                                            wire::field("points", &R::points), wire::field("createdAt", &R::createdAt)};
};

template <>
struct wire::Schema<tactical::TacticalPing> {
  using R = tactical::TacticalPing;
  static constexpr std::string_view name = "TacticalPing";
  // x and y are two top-level keys, not a nested point.
  static constexpr auto fields =
      std::tuple{wire::field("id", &R::id), wire::field("boardId", &R::boardId), wire::field("x", &R::x),
                 wire::field("y", &R::y),   wire::field("byId", &R::byId),       wire::field("kind", &R::kind)};
};

template <>
struct wire::Schema<tactical::TacticalCallout> {
  using R = tactical::TacticalCallout;
  static constexpr std::string_view name = "TacticalCallout";
  static constexpr auto fields =
      std::tuple{wire::field("id", &R::id), wire::field("boardId", &R::boardId), wire::field("unitId", &R::unitId),
                 wire::field("text", &R::text), wire::field("byId", &R::byId)};
};

template <>
struct wire::Schema<tactical::TacticalBroadcast> {
  using R = tactical::TacticalBroadcast;
  static constexpr std::string_view name = "TacticalBroadcast";
  static constexpr auto fields = std::tuple{wire::field("id", &R::id), wire::field("boardId", &R::boardId),
                                            wire::field("text", &R::text), wire::field("byId", &R::byId)};
};

template <>
struct wire::Schema<tactical::BoardSnapshotSummary> {
  using R = tactical::BoardSnapshotSummary;
  static constexpr std::string_view name = "BoardSnapshotSummary";
  static constexpr auto fields = std::tuple{wire::field("id", &R::id), wire::field("boardId", &R::boardId),
                                            wire::field("name", &R::name), wire::field("createdAt", &R::createdAt)};
};

template <>
struct wire::Schema<tactical::TacticalGrant> {
  using R = tactical::TacticalGrant;
  static constexpr std::string_view name = "TacticalGrant";
  static constexpr auto fields = std::tuple{
      wire::field("accountId", &R::accountId), wire::field("capability", &R::capability),
      wire::field("scopeKind", &R::scopeKind), wire::field("scopeRef", &R::scopeRef), wire::field("mode", &R::mode)};
};

template <>
struct wire::Schema<tactical::TacticalAuthorityView> {
  using R = tactical::TacticalAuthorityView;
  static constexpr std::string_view name = "TacticalAuthorityView";
  // assignment is the one entry marked wire::optional, matching the one std::optional member; the
  // marker and the member type have to change together.
  static constexpr auto fields =
      std::tuple{wire::field("role", &R::role), wire::field("assignment", &R::assignment, wire::optional),
                 wire::field("capabilities", &R::capabilities), wire::field("grants", &R::grants),
                 wire::field("enforcement", &R::enforcement)};
};

template <>
struct wire::Schema<tactical::TacticalRoleView> {
  using R = tactical::TacticalRoleView;
  static constexpr std::string_view name = "TacticalRoleView";
  static constexpr auto fields =
      std::tuple{wire::field("role", &R::role), wire::field("capabilities", &R::capabilities)};
};

template <>
struct wire::Schema<tactical::TacticalBoardRole> {
  using R = tactical::TacticalBoardRole;
  static constexpr std::string_view name = "TacticalBoardRole";
  static constexpr auto fields = std::tuple{wire::field("accountId", &R::accountId), wire::field("role", &R::role)};
};

template <>
struct wire::Schema<tactical::TacticalAuditEntry> {
  using R = tactical::TacticalAuditEntry;
  static constexpr std::string_view name = "TacticalAuditEntry";
  // Entries follow the member order of the struct, which makes a forgotten member easy to spot
  // when the two are compared.
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),         wire::field("boardId", &R::boardId),    wire::field("kind", &R::kind),
      wire::field("action", &R::action), wire::field("actorId", &R::actorId),    wire::field("targetId", &R::targetId),
      wire::field("detail", &R::detail), wire::field("createdAt", &R::createdAt)};
};
