/*
 * Maps the JSON parameters of the logistics methods onto C++ structs that the handlers can read by
 * member. Each wire::Schema specialization pairs a JSON key with a member pointer and a presence
 * rule, so the key strings are the contract with clients and a struct member can be renamed
 * without changing it. The mapping states presence only and sets no rule between fields. A member
 * added to a struct stays unbound to any key until it gets its own line in the matching tuple.
 */
#pragma once
// Parameter records of the "ops.logistics." methods, in both forms. Every
// field may be left out and takes its empty value; only the adjust quantity
// and the transfer update's six fields are optional (null reads as left
// out). The store's own parameter structs serve where they exist. Heavy:
// include from method files only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "operations/logistics.hpp"
#include "wire/schema.hpp"

namespace ops_params {

// A sent 0 gives an engaged optional holding 0, while a missing or null quantity gives an empty
// one. Code that uses quantity must test it before dereferencing. The four strings have no such
// distinction: omitted and empty arrive alike.
struct AdjustParams {
  std::string itemId;
  std::string locationId;
  std::string custodianId;
  std::optional<double> quantity;  // absent is not 0: a count must be given
  std::string reason;
};

// An omitted after or limit arrives as 0, so neither can be told from a 0 the client sent. For
// example, {"limit": 20} arrives as after 0, limit 20 and an empty itemId.
struct LedgerParams {
  std::uint64_t after = 0;
  std::uint64_t limit = 0;
  std::string itemId;
};

// Here too 0 stands for both an explicit zero and no limit given, so a reader of this record has
// to choose one meaning for the two.
struct LimitParams {
  std::uint64_t limit = 0;
};

// A missing delivered list and an empty one both give an empty vector, so the record alone cannot
// say whether the client reported nothing delivered or left the report out.
struct TransferStatusParams {
  std::string id;
  std::string status;
  std::vector<operations::DeliveredLine> delivered;
};

}  // namespace ops_params

// The record cannot express a partial edit. {"id": "i1", "name": "Rope"} arrives with notes,
// category and the rest at their empty values, exactly as if the client had sent them empty, so an
// editor has to send back the fields it wants kept.
template <>
struct wire::Schema<operations::ItemParams> {
  using R = operations::ItemParams;
  static constexpr std::string_view name = "ItemParams";
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id, wire::defaulted),
      wire::field("definitionId", &R::definition_id, wire::defaulted),
      wire::field("name", &R::name, wire::defaulted),
      wire::field("category", &R::category, wire::defaulted),
      wire::field("tracking", &R::tracking, wire::defaulted),
      wire::field("unitLabel", &R::unit_label, wire::defaulted),
      wire::field("ownerKind", &R::owner_kind, wire::defaulted),
      wire::field("ownerId", &R::owner_id, wire::defaulted),
      wire::field("availability", &R::availability, wire::defaulted),
      wire::field("lowStock", &R::low_stock, wire::defaulted),
      wire::field("notes", &R::notes, wire::defaulted),
      wire::field("archived", &R::archived, wire::defaulted),
      wire::field("catalogEntityId", &R::catalog_entity_id, wire::defaulted)};
};

// As with items, an omitted parentId and a blank one look the same, so a client that only renames
// a location must still send its parent, kind and notes.
template <>
struct wire::Schema<operations::LocationParams> {
  using R = operations::LocationParams;
  static constexpr std::string_view name = "LocationParams";
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id, wire::defaulted),         wire::field("name", &R::name, wire::defaulted),
      wire::field("kind", &R::kind, wire::defaulted),     wire::field("parentId", &R::parent_id, wire::defaulted),
      wire::field("notes", &R::notes, wire::defaulted),   wire::field("archived", &R::archived, wire::defaulted)};
};

// wire::optional goes with the std::optional member and keeps an omitted quantity visible to the
// handler. The two belong together and should change together.
template <>
struct wire::Schema<ops_params::AdjustParams> {
  using R = ops_params::AdjustParams;
  static constexpr std::string_view name = "AdjustParams";
  static constexpr auto fields = std::tuple{
      wire::field("itemId", &R::itemId, wire::defaulted),
      wire::field("locationId", &R::locationId, wire::defaulted),
      wire::field("custodianId", &R::custodianId, wire::defaulted),
      wire::field("quantity", &R::quantity, wire::optional),
      wire::field("reason", &R::reason, wire::defaulted)};
};

// Both numbers are std::uint64_t in the struct, but only limit goes through wire::as_usize; after
// is a position in the ledger and not a size.
template <>
struct wire::Schema<ops_params::LedgerParams> {
  using R = ops_params::LedgerParams;
  static constexpr std::string_view name = "LedgerParams";
  static constexpr auto fields = std::tuple{wire::field("after", &R::after, wire::defaulted),
                                            wire::field("limit", &R::limit, wire::defaulted, wire::as_usize),
                                            wire::field("itemId", &R::itemId, wire::defaulted)};
};

// limit is bound in the same way as in LedgerParams; keep the two alike so that a limit is read by
// one rule across these methods.
template <>
struct wire::Schema<ops_params::LimitParams> {
  using R = ops_params::LimitParams;
  static constexpr std::string_view name = "LimitParams";
  static constexpr auto fields = std::tuple{wire::field("limit", &R::limit, wire::defaulted, wire::as_usize)};
};

// Reading accepts itemId and category together, either one alone, or neither. Success here says
// nothing about whether the requirement names something to fetch.
template <>
struct wire::Schema<operations::RequirementParams> {
  using R = operations::RequirementParams;
  static constexpr std::string_view name = "RequirementParams";
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id, wire::defaulted),
      wire::field("operationId", &R::operation_id, wire::defaulted),
      wire::field("itemId", &R::item_id, wire::defaulted),
      wire::field("category", &R::category, wire::defaulted),
      wire::field("label", &R::label, wire::defaulted),
      wire::field("quantity", &R::quantity, wire::defaulted),
      wire::field("priority", &R::priority, wire::defaulted),
      wire::field("stagingLocationId", &R::staging_location_id, wire::defaulted),
      wire::field("notes", &R::notes, wire::defaulted)};
};

// The links to an operation and to a requirement are independent here: a request can carry both,
// one or none, and an absent link arrives as the empty value.
template <>
struct wire::Schema<operations::LogRequestParams> {
  using R = operations::LogRequestParams;
  static constexpr std::string_view name = "LogRequestParams";
  static constexpr auto fields = std::tuple{
      wire::field("operationId", &R::operation_id, wire::defaulted),
      wire::field("requirementId", &R::requirement_id, wire::defaulted),
      wire::field("kind", &R::kind, wire::defaulted),
      wire::field("itemId", &R::item_id, wire::defaulted),
      wire::field("category", &R::category, wire::defaulted),
      wire::field("quantity", &R::quantity, wire::defaulted),
      wire::field("neededBy", &R::needed_by, wire::defaulted),
      wire::field("destinationLocationId", &R::destination_location_id, wire::defaulted),
      wire::field("priority", &R::priority, wire::defaulted),
      wire::field("notes", &R::notes, wire::defaulted),
      wire::field("substitutesOk", &R::substitutes_ok, wire::defaulted)};
};

// approvedQuantity is defaulted, unlike the adjust quantity, so a decision sent without it carries
// the same value as one that states the empty value outright. The same holds for substituteItemId
// and fulfillerId.
template <>
struct wire::Schema<operations::DecideParams> {
  using R = operations::DecideParams;
  static constexpr std::string_view name = "DecideParams";
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id, wire::defaulted),
      wire::field("decision", &R::decision, wire::defaulted),
      wire::field("approvedQuantity", &R::approved_quantity, wire::defaulted),
      wire::field("substituteItemId", &R::substitute_item_id, wire::defaulted),
      wire::field("fulfillerId", &R::fulfiller_id, wire::defaulted),
      wire::field("note", &R::note, wire::defaulted)};
};

template <>
struct wire::Schema<operations::ReserveParams> {
  using R = operations::ReserveParams;
  static constexpr std::string_view name = "ReserveParams";
  static constexpr auto fields = std::tuple{
      wire::field("positionId", &R::position_id, wire::defaulted),
      wire::field("quantity", &R::quantity, wire::defaulted),
      wire::field("requestId", &R::request_id, wire::defaulted),
      wire::field("destinationLocationId", &R::destination_location_id, wire::defaulted),
      wire::field("assigneeId", &R::assignee_id, wire::defaulted),
      wire::field("expiresAt", &R::expires_at, wire::defaulted)};
};

// A new transfer has no earlier state to keep, so omission can simply mean empty. That is why the
// carrier, crew, escort, notes and eta keys are defaulted here but optional in
// TransferUpdateParams.
template <>
struct wire::Schema<operations::TransferCreateParams> {
  using R = operations::TransferCreateParams;
  static constexpr std::string_view name = "TransferCreateParams";
  static constexpr auto fields = std::tuple{
      wire::field("operationId", &R::operation_id, wire::defaulted),
      wire::field("sourceLocationId", &R::source_location_id, wire::defaulted),
      wire::field("destinationLocationId", &R::destination_location_id, wire::defaulted),
      wire::field("carrierAssetId", &R::carrier_asset_id, wire::defaulted),
      wire::field("carrierLabel", &R::carrier_label, wire::defaulted),
      wire::field("crewIds", &R::crew_ids, wire::defaulted),
      wire::field("escortUnitId", &R::escort_unit_id, wire::defaulted),
      wire::field("notes", &R::notes, wire::defaulted),
      wire::field("eta", &R::eta, wire::defaulted),
      wire::field("reservationIds", &R::reservation_ids, wire::defaulted)};
};

// Optional fields keep "leave alone" apart from "make empty". {"id": "t1", "notes": ""} arrives
// with notes present and empty and the other five unset, while a null notes counts as unset. The
// operation, both locations and the reservations have no key here, so this record cannot carry a
// change to them.
template <>
struct wire::Schema<operations::TransferUpdateParams> {
  using R = operations::TransferUpdateParams;
  static constexpr std::string_view name = "TransferUpdateParams";
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id, wire::defaulted),
      wire::field("carrierAssetId", &R::carrier_asset_id, wire::optional),
      wire::field("carrierLabel", &R::carrier_label, wire::optional),
      wire::field("crewIds", &R::crew_ids, wire::optional),
      wire::field("escortUnitId", &R::escort_unit_id, wire::optional),
      wire::field("notes", &R::notes, wire::optional),
      wire::field("eta", &R::eta, wire::optional)};
};

// TransferStatusParams holds a vector of these lines, so this specialization comes before the
// schema that uses it; C++ requires an explicit specialization to be declared before anything
// would instantiate it.
template <>
struct wire::Schema<operations::DeliveredLine> {
  using R = operations::DeliveredLine;
  static constexpr std::string_view name = "DeliveredLine";
  static constexpr auto fields = std::tuple{wire::field("reservationId", &R::reservation_id, wire::defaulted),
                                            wire::field("quantity", &R::quantity, wire::defaulted)};
};

template <>
struct wire::Schema<ops_params::TransferStatusParams> {
  using R = ops_params::TransferStatusParams;
  static constexpr std::string_view name = "TransferStatusParams";
  static constexpr auto fields = std::tuple{wire::field("id", &R::id, wire::defaulted),
                                            wire::field("status", &R::status, wire::defaulted),
                                            wire::field("delivered", &R::delivered, wire::defaulted)};
};
