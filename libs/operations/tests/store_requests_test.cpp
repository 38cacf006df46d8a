// Calls for help: create with defaults taken from the requester, status
// changes with handlers, keyed and unkeyed.

#include <gtest/gtest.h>

#include "store_helpers.hpp"

namespace {

using namespace store_test;

// Only the operation and the kind are set; other fields keep the defaults of RequestCreateParams,
// so whatever else a created request holds was filled in by the store.
RequestCreateParams call_for(const std::string& op, std::string kind) {
  RequestCreateParams p;
  p.operation_id = op;
  p.kind = std::move(kind);
  return p;
}

// Unwraps an unkeyed create. An error is recorded with its text and an empty request comes back,
// so the caller's comparisons still run. std::get throws if the outcome is not Fresh, so a
// replayed create must not be passed here.
TacticalRequest made(const std::expected<WriteOutcome<TacticalRequest>, OpsError>& r) {
  EXPECT_TRUE(r) << (r ? "" : err(r.error()));
  return r ? std::get<Fresh<TacticalRequest>>(*r).value : TacticalRequest{};
}

TEST(OpsRequests, CreateTakesDefaultsAndTheRequestersParticipation) {
  Fixture f;
  auto store = f.open();
  const Operation op = create(*store);
  const Unit unit = add_unit(*store, op.id, "U");
  // This participation is what the store copies from: acct_r's unit and location reappear in each
  // request below that names neither.
  ParticipationPatch p = rsvp("yes");
  p.unit_id = unit.id;
  p.location = "Hangar 3";
  join(*store, op.id, "acct_r", p);
  // Requests are accepted only in staging or live, so the operation has to be walked there before
  // the first create.
  walk(*store, op.id, {"published", "staging", "live"});

  const char* kinds[] = {"medical", "repair",   "resupply", "rearm",  "refuel", "under_attack", "attacking",
                         "transport", "pickup", "recovery", "escort", "intel",  "custom"};
  for (const char* kind : kinds) {
    const TacticalRequest r = made(store->create_request(nullptr, call_for(op.id, kind), "acct_r", kNow));
    EXPECT_EQ(r.kind, kind);
    EXPECT_EQ(r.priority, "normal");
    EXPECT_EQ(r.source, "app");
    EXPECT_EQ(r.status, "open");
    EXPECT_EQ(r.unit_id, unit.id);
    EXPECT_EQ(r.location, "Hangar 3");
  }
  // A location given by the caller wins over the participation's "Hangar 3".
  auto passed = call_for(op.id, "medical");
  passed.location = "Pad 1";
  EXPECT_EQ(made(store->create_request(nullptr, passed, "acct_r", kNow)).location, "Pad 1");
  // acct_x never joined, so there is no participation to copy from. The request is still accepted,
  // with empty unit and location.
  const TacticalRequest stranger = made(store->create_request(nullptr, call_for(op.id, "intel"), "acct_x", kNow));
  EXPECT_EQ(stranger.unit_id, "");
  EXPECT_EQ(stranger.location, "");

  // Never walked through any status, so a valid request against it fails on the lifecycle rule
  // alone.
  const Operation draft = create(*store, params("Draft"));
  struct Case {
    RequestCreateParams in;
    std::string expected;
  } cases[] = {
      {call_for(op.id, ""),
       "invalid: kind must be one of medical|repair|resupply|rearm|refuel|under_attack|attacking|transport|pickup|"
       "recovery|escort|intel|custom"},
      {[&] {
         auto c = call_for(op.id, "medical");
         c.source = "web";
         return c;
       }(),
       "invalid: source must be one of app|overlay|command|adapter|manual"},
      {[&] {
         auto c = call_for(op.id, "medical");
         // One character over the limit of 120.
         c.location = std::string(121, 'l');
         return c;
       }(),
       "invalid: location exceeds 120 characters"},
      {call_for("op_gone", "medical"), "not found"},
      {call_for(draft.id, "medical"), "lifecycle: requests need a staging/live operation"},
  };
  for (const auto& c : cases) {
    auto r = store->create_request(nullptr, c.in, "acct_r", kNow);
    // Must stop the test on success, because error() may not be read from a result that holds a
    // value.
    ASSERT_FALSE(r) << c.expected;
    EXPECT_EQ(err(r.error()), c.expected);
  }

  // Keyed create replays; the automation entry never does.
  IdempotencyContext ctx{std::nullopt, "acct_r", "k1", "fp", "ops.request.create"};
  // Both calls carry the same key and fingerprint. The first creates the request; the second gets
  // back the first one's stored result as Replayed.
  const auto first = store->create_request_for_rpc(ctx, call_for(op.id, "escort"), "acct_r", kNow);
  const auto again = store->create_request_for_rpc(ctx, call_for(op.id, "escort"), "acct_r", kNow);
  ASSERT_TRUE(first && again);
  ASSERT_TRUE(std::holds_alternative<Replayed>(*again));
  EXPECT_EQ(std::get<Replayed>(*again).value, std::get<Fresh<TacticalRequest>>(*first).result);
  // The baseline is read after the keyed pair, so the check below measures only the automation
  // creates and needs no total of the earlier ones.
  const auto count = scalar(f.path, "SELECT COUNT(*) FROM ops_requests");
  ASSERT_TRUE(store->create_request_for_automation(call_for(op.id, "custom"), "acct_r", kNow));
  // Same parameters, account and time as the call before, yet it adds a second row, hence the + 2.
  ASSERT_TRUE(store->create_request_for_automation(call_for(op.id, "custom"), "acct_r", kNow));
  EXPECT_EQ(std::stoi(scalar(f.path, "SELECT COUNT(*) FROM ops_requests")), std::stoi(count) + 2);
}

TEST(OpsRequests, StatusAndHandler) {
  Fixture f;
  auto store = f.open();
  const Operation op = create(*store);
  confirm_yes(*store, op.id);
  walk(*store, op.id, {"published", "staging", "live"});
  const TacticalRequest r = made(store->create_request(nullptr, call_for(op.id, "repair"), "acct_r", kNow));
  // Flattens an outcome to "status/handler/revision", "unchanged" or the error text. The calls all
  // act on the one request r, so each expectation depends on those before it and their order
  // matters.
  auto status = [&](const char* s, std::optional<std::string_view> handler) {
    auto out = store->set_request_status(nullptr, r.id, s, handler, "acct_h", kNow);
    if (!out) return err(out.error());
    if (std::holds_alternative<Unchanged<TacticalRequest>>(*out)) return std::string("unchanged");
    const auto& c = std::get<Changed<TacticalRequest>>(*out);
    return c.record.status + "/" + c.record.handler_id + "/" + std::to_string(c.record.revision);
  };
  // A new request has revision 1, so the first change gives 2.
  EXPECT_EQ(status("acknowledged", "acct_h"), "acknowledged/acct_h/2");
  // nullopt leaves the handler alone: acct_h stays although only the status was passed.
  EXPECT_EQ(status("open", std::nullopt), "open/acct_h/3");
  // The status is the same but the handler differs, which counts as a change and raises the
  // revision from 3 to 4.
  EXPECT_EQ(status("open", "acct_2"), "open/acct_2/4");
  // An empty string clears the handler, unlike nullopt, which keeps it.
  EXPECT_EQ(status("open", ""), "open//5");
  EXPECT_EQ(status("resolved", std::nullopt), "resolved//6");
  // Repeating the closing status without a handler is a no-op, not a lifecycle error.
  EXPECT_EQ(status("resolved", std::nullopt), "unchanged");
  EXPECT_EQ(status("open", std::nullopt), "lifecycle: request is closed");
  // Naming a handler turns the same repeat into an error: the handler of a closed request can no
  // longer change.
  EXPECT_EQ(status("resolved", "acct_2"), "lifecycle: request is closed");
  // The request is already closed here, so this also shows that the status name is checked before
  // the lifecycle.
  EXPECT_EQ(status("done", std::nullopt),
            "invalid: status must be one of open|acknowledged|in_progress|resolved|cancelled|expired");
  // The context expects revision 1 while the request is at 6. Without that expectation the same
  // call gave "unchanged" above, so the revision check comes before the no-change shortcut.
  IdempotencyContext stale{1, "acct_h", "k", "fp", "ops.request.setStatus"};
  EXPECT_EQ(store->set_request_status(&stale, r.id, "resolved", std::nullopt, "a", kNow).error().kind,
            OpsError::Kind::Stale);
  EXPECT_EQ(err(store->set_request_status(nullptr, "req_gone", "open", std::nullopt, "a", kNow).error()),
            "not found");
}

}  // namespace
