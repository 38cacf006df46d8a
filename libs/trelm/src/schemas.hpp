/*
 * Ties text keys to the members of the home overview records through specialisations of
 * wire::Schema. A record lists its keys with member pointers, while the action type lists tags for
 * its alternatives. A snapshot's table leads to items, cards and live entries, whose tables lead
 * on to checks, comms entries and actions. Renaming a member breaks the build here, but a changed
 * key text compiles silently and reaches the reader of the JSON. Code that uses a schema must
 * include this header first, since a specialisation has to be declared before its first use.
 */
#pragma once
// The field tables of the home overview records (private to the library).

#include <array>
#include <string_view>
#include <tuple>

#include <wire/label.hpp>
#include <wire/schema.hpp>

#include "trelm/records.hpp"

// The table puts the operation before the tab, and OpenLogistics below has them the other way
// round. Code that fills these records by position follows the same difference: OpenOperation{"L",
// "requests"} but OpenLogistics{"operations", "A"}. Texts in the wrong order would still compile.
template <>
struct wire::Schema<trelm::action::OpenOperation> {
  using R = trelm::action::OpenOperation;
  static constexpr std::string_view name = "OpenOperation";
  static constexpr auto fields = std::tuple{wire::field("operationId", &R::operation_id), wire::field("tab", &R::tab)};
};

template <>
struct wire::Schema<trelm::action::OpenLogistics> {
  using R = trelm::action::OpenLogistics;
  static constexpr std::string_view name = "OpenLogistics";
  static constexpr auto fields = std::tuple{wire::field("tab", &R::tab), wire::field("operationId", &R::operation_id)};
};

template <>
struct wire::Schema<trelm::action::OpenMission> {
  using R = trelm::action::OpenMission;
  static constexpr std::string_view name = "OpenMission";
  static constexpr auto fields = std::tuple{wire::field("missionId", &R::mission_id)};
};

template <>
struct wire::Schema<trelm::action::OpenChannel> {
  using R = trelm::action::OpenChannel;
  static constexpr std::string_view name = "OpenChannel";
  static constexpr auto fields = std::tuple{wire::field("channelId", &R::channel_id)};
};

template <>
struct wire::Schema<trelm::action::OpenTactical> {
  using R = trelm::action::OpenTactical;
  static constexpr std::string_view name = "OpenTactical";
  static constexpr auto fields = std::tuple{wire::field("boardId", &R::board_id)};
};

// There is no member to name, so the alias R is left out and the tuple is empty. The tag is then
// the whole content of this action.
template <>
struct wire::Schema<trelm::action::OpenStatus> {
  static constexpr std::string_view name = "OpenStatus";
  static constexpr auto fields = std::tuple{};
};

// The order id stands first, as in AckOrder{"urgent", "L"}; the operation id goes along with it.
template <>
struct wire::Schema<trelm::action::AckOrder> {
  using R = trelm::action::AckOrder;
  static constexpr std::string_view name = "AckOrder";
  static constexpr auto fields =
      std::tuple{wire::field("orderId", &R::order_id), wire::field("operationId", &R::operation_id)};
};

template <>
struct wire::Schema<trelm::action::Rsvp> {
  using R = trelm::action::Rsvp;
  static constexpr std::string_view name = "Rsvp";
  static constexpr auto fields = std::tuple{wire::field("operationId", &R::operation_id)};
};

// Has the same single field as Rsvp, so the two actions differ by their tag and not by their
// content.
template <>
struct wire::Schema<trelm::action::CheckIn> {
  using R = trelm::action::CheckIn;
  static constexpr std::string_view name = "CheckIn";
  static constexpr auto fields = std::tuple{wire::field("operationId", &R::operation_id)};
};

template <>
struct wire::Schema<trelm::TrelmAction> {
  static constexpr std::string_view name = "TrelmAction";
  // There are nine tags for the nine action records above, in the same order. A new action needs a
  // record table, a tag at the matching place and a new array size.
  static constexpr std::array<std::string_view, 9> tags{"openOperation", "openLogistics", "openMission",
                                                        "openChannel",   "openTactical",  "openStatus",
                                                        "ackOrder",      "rsvp",          "checkIn"};
};

// comms_in in select.cpp fills this record by position, with four texts and then the flag.
// Reordering the texts in the record would move values to other keys without a compile error.
template <>
struct wire::Schema<trelm::TrelmCommsEntry> {
  using R = trelm::TrelmCommsEntry;
  static constexpr std::string_view name = "TrelmCommsEntry";
  static constexpr auto fields =
      std::tuple{wire::field("groupId", &R::group_id), wire::field("name", &R::name), wire::field("kind", &R::kind),
                 wire::field("channelId", &R::channel_id), wire::field("member", &R::member)};
};

// The action is flagged optional because a check can have nothing to offer, for example an orders
// check with no order left to acknowledge.
template <>
struct wire::Schema<trelm::TrelmCheck> {
  using R = trelm::TrelmCheck;
  static constexpr std::string_view name = "TrelmCheck";
  static constexpr auto fields = std::tuple{wire::field("key", &R::key), wire::field("done", &R::done),
                                            wire::field("applicable", &R::applicable),
                                            wire::field("action", &R::action, wire::optional)};
};

// Serves the cards in the active list as well as the one under next. Some neighbouring keys differ
// in scope: checkedIn is about the viewer, while checkedInCount covers the participants. Likewise
// pendingOrderId and pendingOrderText describe one order, while pendingOrders is the number of
// them. ready and total count applicable checks, so a card with four applicable checks and three
// of them done gives 3 and 4.
template <>
struct wire::Schema<trelm::TrelmActiveOperation> {
  using R = trelm::TrelmActiveOperation;
  static constexpr std::string_view name = "TrelmActiveOperation";
  static constexpr auto fields = std::tuple{
      wire::field("operationId", &R::operation_id),
      wire::field("name", &R::name),
      wire::field("kind", &R::kind),
      wire::field("status", &R::status),
      wire::field("scheduledAt", &R::scheduled_at),
      wire::field("startedAt", &R::started_at),
      wire::field("tacticalBoardId", &R::tactical_board_id),
      wire::field("revision", &R::revision),
      wire::field("participating", &R::participating),
      wire::field("commanding", &R::commanding),
      wire::field("rsvp", &R::rsvp),
      wire::field("checkedIn", &R::checked_in),
      wire::field("unitId", &R::unit_id),
      wire::field("unitName", &R::unit_name),
      wire::field("role", &R::role),
      wire::field("callsign", &R::callsign),
      wire::field("operationalState", &R::operational_state),
      wire::field("assetLabel", &R::asset_label),
      wire::field("crewStation", &R::crew_station),
      wire::field("comms", &R::comms),
      wire::field("pendingOrderId", &R::pending_order_id),
      wire::field("pendingOrderText", &R::pending_order_text),
      wire::field("pendingOrders", &R::pending_orders),
      wire::field("checks", &R::checks),
      wire::field("ready", &R::ready),
      wire::field("total", &R::total),
      wire::field("participants", &R::participants),
      wire::field("checkedInCount", &R::checked_in_count),
      wire::field("preflightVerdict", &R::preflight_verdict),
      wire::field("preflightBlockers", &R::preflight_blockers)};
};

// Shared by the needsAction, risks and recent lists. Here detail is the optional field and action
// is not, the reverse of what a check allows.
template <>
struct wire::Schema<trelm::TrelmItem> {
  using R = trelm::TrelmItem;
  static constexpr std::string_view name = "TrelmItem";
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),
      wire::field("lane", &R::lane),
      wire::field("urgency", &R::urgency),
      wire::field("domain", &R::domain),
      wire::field("title", &R::title),
      wire::field("detail", &R::detail, wire::optional),
      wire::field("objectId", &R::object_id),
      wire::field("operationId", &R::operation_id),
      wire::field("at", &R::at),
      wire::field("count", &R::count),
      wire::field("action", &R::action)};
};

// For an operation, count is the number checked in and capacity the number of participants, such
// as 1 and 2.
template <>
struct wire::Schema<trelm::TrelmLiveEntry> {
  using R = trelm::TrelmLiveEntry;
  static constexpr std::string_view name = "TrelmLiveEntry";
  static constexpr auto fields =
      std::tuple{wire::field("id", &R::id),       wire::field("kind", &R::kind),
                 wire::field("title", &R::title), wire::field("count", &R::count),
                 wire::field("capacity", &R::capacity), wire::field("action", &R::action)};
};

// next is optional since there may be no upcoming operation; the lists have no such flag.
// generatedAt and opsSeq describe the whole snapshot and not a single entry.
template <>
struct wire::Schema<trelm::TrelmSnapshot> {
  using R = trelm::TrelmSnapshot;
  static constexpr std::string_view name = "TrelmSnapshot";
  static constexpr auto fields = std::tuple{
      wire::field("generatedAt", &R::generated_at),
      wire::field("opsSeq", &R::ops_seq),
      wire::field("viewerId", &R::viewer_id),
      wire::field("lanes", &R::lanes),
      wire::field("active", &R::active),
      wire::field("next", &R::next, wire::optional),
      wire::field("needsAction", &R::needs_action),
      wire::field("risks", &R::risks),
      wire::field("liveNow", &R::live_now),
      wire::field("recent", &R::recent),
      wire::field("sources", &R::sources),
      wire::field("degraded", &R::degraded)};
};
