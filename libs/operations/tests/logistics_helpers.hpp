/*
 * Gives a test class one open store and short calls that build a stock scenario step by step: a
 * place and an item, stock adjusted into a position, a request, its decision, a reservation, then
 * a transfer. Later steps take ids that earlier ones returned, so their order matters. Setup steps
 * unwrap the store's result and throw on an error. The writes share the time kNow, and the closing
 * stock check reads through a connection of its own.
 */
#pragma once
// Logistics fixtures made through the store's own writes, and the stock
// invariant every scenario ends with.


#include "operations/logistics.hpp"
#include "store_helpers.hpp"

namespace store_test {

// Unwraps a result the scenario needs, failing the test when it is an error.
template <class T>
T must(std::expected<T, OpsError> r, const char* what = "") {
  // A function that returns a value cannot use ASSERT_TRUE, so the error text is recorded here and
  // the throw ends the test body. Without the throw, the dereference below would read a value that
  // is not there.
  EXPECT_TRUE(r) << what << ": " << (r ? "" : err(r.error()));
  if (!r) throw std::runtime_error(std::string("fixture step failed: ") + what);
  return std::move(*r);
}

inline std::string error_text(const auto& r) { return r ? std::string("(success)") : err(r.error()); }

struct Logistics : ::testing::Test {
  Fixture fx;
  // Declared after fx because its initializer calls fx.open(), and so that this handle is released
  // before fx is destroyed.
  std::shared_ptr<OpsStore> store = fx.open();

  LogisticsLocation location(const std::string& name, const std::string& parent = "") {
    LocationParams p;
    p.name = name;
    p.parent_id = parent;
    return must(store->upsert_location(p, "acct_1", kNow), "location").value;
  }
  LogisticsItem item(const std::string& name, const std::string& tracking = "") {
    ItemParams p;
    p.name = name;
    p.tracking = tracking;
    return must(store->upsert_item(p, "acct_1", kNow), "item").value;
  }
  InventoryPosition adjust(const std::string& item_id, const std::string& loc, double q,
                           const std::string& custodian = "") {
    return must(store->adjust_stock(item_id, loc, custodian, q, "count", "acct_1", kNow), "adjust").value;
  }
  LogisticsRequest request(const std::string& item_id, double q, const std::string& dest = "",
                           const std::string& op = "", const std::string& requirement = "") {
    LogRequestParams p;
    p.item_id = item_id;
    p.quantity = q;
    p.destination_location_id = dest;
    p.operation_id = op;
    p.requirement_id = requirement;
    return must(store->create_log_request(p, "acct_req", kNow), "request").value;
  }
  LogisticsRequest approve(const std::string& id, double q = 0.0) {
    DecideParams d;
    d.id = id;
    d.decision = "approved";
    d.approved_quantity = q;
    auto out = must(store->decide_log_request(nullptr, d, "acct_lo", kNow), "approve");
    // std::get throws std::bad_variant_access if the decision returned another alternative than
    // the fresh record.
    return std::get<Fresh<LogisticsRequest>>(out).value;
  }
  Reservation reserve(const std::string& position, double q, const std::string& request = "") {
    ReserveParams p;
    p.position_id = position;
    p.quantity = q;
    p.request_id = request;
    return must(store->reserve_stock(p, "acct_lo", kNow), "reserve").value;
  }
  Transfer transfer(std::vector<std::string> reservations, const std::string& dest,
                    std::vector<std::string> crew = {}) {
    TransferCreateParams p;
    p.destination_location_id = dest;
    p.reservation_ids = std::move(reservations);
    p.crew_ids = std::move(crew);
    return must(store->create_transfer(p, "acct_lo", kNow), "transfer").value;
  }
  // Hands the result back unwrapped, so a test can also check a refused status change.
  auto set_transfer(const std::string& id, const std::string& status, std::vector<DeliveredLine> delivered = {}) {
    return store->set_transfer_status(nullptr, id, status, delivered, "acct_lo", kNow);
  }
  InventoryPosition position(const std::string& id) {
    auto p = must(store->get_position(id), "position");
    EXPECT_TRUE(p) << id;
    // An absent row is recorded as a failure but does not stop the test; later mismatches may come
    // from this empty record.
    return p ? *p : InventoryPosition{};
  }
  Reservation reservation(const std::string& id) {
    auto r = must(store->get_reservation(id), "reservation");
    EXPECT_TRUE(r) << id;
    return r ? *r : Reservation{};
  }
  LogisticsRequest log_request(const std::string& id) {
    auto r = must(store->get_log_request(id), "request");
    EXPECT_TRUE(r) << id;
    return r ? *r : LogisticsRequest{};
  }
  std::vector<InventoryPosition> positions_of(const std::string& item_id) {
    auto db = must(store->open_connection(), "connection");
    return must(query_rows<InventoryPosition>(db, "SELECT * FROM log_positions WHERE item_id = ?1", {item_id},
                                              read_inventory_position_row),
                "positions");
  }

  // Stock of 10 at S, a request to D approved and `reserve` of it reserved.
  struct Staged {
    LogisticsLocation s, d;
    LogisticsItem item;
    InventoryPosition source;
    LogisticsRequest request;
    Reservation reservation;
  };
  Staged stage(double reserved = 6, double requested = 0) {
    Staged out;
    out.s = location("S");
    out.d = location("D");
    out.item = item("Ammo");
    out.source = adjust(out.item.id, out.s.id, 10);
    // stage(6) asks for 6 and reserves 6 of the 10; stage(4, 9) asks for 9 and reserves 4.
    out.request = request(out.item.id, requested > 0 ? requested : reserved, out.d.id);
    approve(out.request.id);
    out.reservation = reserve(out.source.id, reserved, out.request.id);
    return out;
  }

  void expect_stock_invariant() {
    auto db = must(store->open_connection(), "connection");
    // Comparing with an empty list makes a failure print the breaks found.
    EXPECT_EQ(must(stock_invariant_breaks(db), "invariant"), std::vector<std::string>{});
  }
  // GoogleTest runs this even when the body failed or threw. A derived fixture that overrides
  // TearDown has to call it, or the check is lost.
  void TearDown() override { expect_stock_invariant(); }
};

}  // namespace store_test
