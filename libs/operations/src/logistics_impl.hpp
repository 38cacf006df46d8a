#pragma once
// What the logistics writes share: one run of a write with or without an
// idempotency context, reported as changed, unchanged or replayed.

#include <algorithm>
#include <cmath>
#include <functional>
#include <span>

#include "operations/json.hpp"
#include "operations/logistics.hpp"
#include "store_impl.hpp"

namespace operations::detail {

template <class T>
using KeyedOutcome = std::expected<std::variant<Changed<T>, Unchanged<T>, Replayed>, OpsError>;

// `stored` is the record the body leaves behind; an empty change list is Unchanged.
// `to_json` builds the stored result; it may read what the body set beside `stored`.
template <class T, class ToJson>
KeyedOutcome<T> run_keyed(OpsStore& store, const IdempotencyContext* ctx, std::string_view actor,
                          std::string_view now, WriteBody body, const T& stored, ToJson to_json) {
  std::vector<OpsEvent> events;
  if (!ctx) {
    auto written = store.write(actor, now, std::move(body));
    if (!written) return std::unexpected(written.error());
    events = std::move(*written);
  } else {
    auto outcome = store.write_keyed(*ctx, actor, now, std::move(body),
                                     [&]() -> std::expected<nlohmann::json, OpsError> { return to_json(stored); });
    if (!outcome) return std::unexpected(outcome.error());
    if (auto* replayed = std::get_if<Replayed>(&*outcome)) return std::move(*replayed);
    events = std::move(std::get<Fresh<std::monostate>>(*outcome).events);
  }
  if (events.empty()) return Unchanged<T>{stored};
  return Changed<T>{stored, std::move(events)};
}

// A keyed write that always writes: Fresh with its result, or Replayed.
template <class T>
std::expected<WriteOutcome<T>, OpsError> always_fresh(KeyedOutcome<T> outcome, nlohmann::json (*to_json)(const T&)) {
  using Out = std::expected<WriteOutcome<T>, OpsError>;
  if (!outcome) return std::unexpected(outcome.error());
  if (auto* replayed = std::get_if<Replayed>(&*outcome))
    return Out(std::in_place, std::in_place_type<Replayed>, std::move(*replayed));
  auto& changed = std::get<Changed<T>>(*outcome);
  nlohmann::json result = to_json(changed.record);
  return Out(std::in_place, std::in_place_type<Fresh<T>>,
             Fresh<T>{std::move(changed.record), std::move(changed.events), std::move(result)});
}

// A status write's outcome as its keyed entry point answers it: Replayed as
// stored, else Fresh with the outcome, its events and the result of `to_json`.
template <class T, class ToJson>
std::expected<WriteOutcome<StatusOutcome<T>>, OpsError> status_outcome_result(KeyedOutcome<T> r, ToJson to_json) {
  using Out = std::expected<WriteOutcome<StatusOutcome<T>>, OpsError>;
  if (!r) return std::unexpected(r.error());
  if (auto* replayed = std::get_if<Replayed>(&*r)) return Out(std::in_place, std::move(*replayed));
  StatusOutcome<T> outcome;
  std::vector<OpsEvent> events;
  if (auto* c = std::get_if<Changed<T>>(&*r)) {
    events = c->events;
    outcome = std::move(*c);
  } else {
    outcome = std::move(std::get<Unchanged<T>>(*r));
  }
  nlohmann::json result = to_json(outcome);
  return Out(std::in_place, Fresh<StatusOutcome<T>>{std::move(outcome), std::move(events), std::move(result)});
}

// The same for a write whose Fresh carries the plain record.
template <class T>
std::expected<WriteOutcome<T>, OpsError> record_outcome_result(KeyedOutcome<T> r, nlohmann::json (*to_json)(const T&)) {
  using Out = std::expected<WriteOutcome<T>, OpsError>;
  if (!r) return std::unexpected(r.error());
  if (auto* replayed = std::get_if<Replayed>(&*r)) return Out(std::in_place, std::move(*replayed));
  std::vector<OpsEvent> events;
  if (auto* c = std::get_if<Changed<T>>(&*r)) events = c->events;
  T record = std::holds_alternative<Changed<T>>(*r) ? std::get<Changed<T>>(std::move(*r)).record
                                                    : std::get<Unchanged<T>>(std::move(*r)).record;
  nlohmann::json result = to_json(record);
  return Out(std::in_place, Fresh<T>{std::move(record), std::move(events), std::move(result)});
}





// One change of a position's amounts: touch, write, ledger row, then the
// changes "ledger" and "upsertPosition" in that order.
std::expected<void, OpsError> record_stock_change(sql::Connection& db, std::string_view now, std::string_view actor,
                                                  std::string_view action, const InventoryPosition& before,
                                                  InventoryPosition& after, LedgerRef ref, std::string_view reason,
                                                  std::vector<OpsOp>& ops);

inline std::expected<void, OpsError> check_positive_quantity(double q) {
  if (!std::isfinite(q) || q <= 0.0 || q >= kAmountLimit)
    return std::unexpected(invalid("quantity must be a positive number"));
  return {};
}

}  // namespace operations::detail
