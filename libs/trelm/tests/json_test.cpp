/*
 * Pins the exact JSON text of the overview, its actions, its items and its operation cards. Each
 * test builds a value, turns it into JSON with one of the `write_*_value` functions and compares
 * the text from `wire::to_text` with a literal. Because whole strings are compared, a renamed,
 * missing, added or reordered key fails the test, as does a changed default.
 */
#include "trelm/json.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixture.hpp"
#include "wire/writer.hpp"

namespace {

using namespace trelm_test;

// Empty lists and the null `next` are written out rather than dropped. The snapshot's `seq` of 7
// shows up twice, as `opsSeq` and in the operations source, while the calls and server sources
// carry 0.
TEST(TrelmJson, AnEmptyOverviewWritesEveryKey) {
  operations::OpsSnapshot snapshot;
  snapshot.seq = 7;
  auto in = inputs(snapshot);
  // Overrides the fixture's true; the expected text then lists "voice" under `degraded` and gives
  // the calls source the state "unavailable".
  in.voice_configured = false;
  EXPECT_EQ(wire::to_text(trelm::write_snapshot_value(trelm::build_snapshot(in))),
            R"({"active":[],"degraded":["voice"],"generatedAt":"2026-03-01T10:00:00Z","lanes":["member"],)"
            R"("liveNow":[],"needsAction":[],"next":null,"opsSeq":7,"recent":[],"risks":[],)"
            R"("sources":[{"at":"2026-03-01T10:00:00Z","domain":"operations","seq":7,"state":"live"},)"
            R"({"at":"2026-03-01T10:00:00Z","domain":"calls","seq":0,"state":"unavailable"},)"
            R"({"at":"2026-03-01T10:00:00Z","domain":"server","seq":0,"state":"live"}],"viewerId":"acc_me"})");
}

TEST(TrelmJson, ActionsAreTaggedAmongTheirOwnKeys) {
  // One row per action type. `type` takes its sorted place among the action's own keys, so it
  // follows `tab` and `operationId`; the second row shows that an empty `operationId` is still
  // written.
  const struct {
    trelm::TrelmAction action;
    const char* text;
  } cases[] = {
      {trelm::action::OpenOperation{"op", "roster"}, R"({"operationId":"op","tab":"roster","type":"openOperation"})"},
      {trelm::action::OpenLogistics{"approvals", ""}, R"({"operationId":"","tab":"approvals","type":"openLogistics"})"},
      {trelm::action::OpenMission{"m"}, R"({"missionId":"m","type":"openMission"})"},
      {trelm::action::OpenChannel{"c"}, R"({"channelId":"c","type":"openChannel"})"},
      {trelm::action::OpenTactical{"b"}, R"({"boardId":"b","type":"openTactical"})"},
      {trelm::action::OpenStatus{}, R"({"type":"openStatus"})"},
      {trelm::action::AckOrder{"o", "op"}, R"({"operationId":"op","orderId":"o","type":"ackOrder"})"},
      {trelm::action::Rsvp{"op"}, R"({"operationId":"op","type":"rsvp"})"},
      {trelm::action::CheckIn{"op"}, R"({"operationId":"op","type":"checkIn"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(wire::to_text(trelm::write_action_value(c.action)), c.text);
}

TEST(TrelmJson, AnItemWithoutDetailAndACardInByteOrder) {
  // The count is 2^53 + 1, the first whole number a double can't hold: a detour through double
  // would print 9007199254740992 instead of 9007199254740993. The label's arguments are added as
  // text, then name, and must come out as name, then text.
  const auto item = trelm::TrelmItem::make(
      "order:o1", "member", "critical", "orders",
      common::TrelmLabel::make("trelm.item.order").with_arg("text", "Hold").with_arg("name", "Op"), "op", "o1",
      "2026-01-01T00:00:00Z", (std::uint64_t{1} << 53) + 1, trelm::action::AckOrder{"o1", "op"});
  EXPECT_EQ(wire::to_text(trelm::write_item_value(item)),
            R"({"action":{"operationId":"op","orderId":"o1","type":"ackOrder"},"at":"2026-01-01T00:00:00Z",)"
            R"("count":9007199254740993,"detail":null,"domain":"orders","id":"order:o1","lane":"member",)"
            R"("objectId":"o1","operationId":"op","title":{"args":{"name":"Op","text":"Hold"},)"
            R"("key":"trelm.item.order"},"urgency":"critical"})");

  // Only a few fields are set, so the rest of the expected text pins the card's defaults: empty
  // strings, zeros and false. The check's `std::nullopt` action must be written as null.
  trelm::TrelmSnapshot snapshot;
  trelm::TrelmActiveOperation card;
  card.operation_id = "op";
  card.comms.push_back({"g", "Net", "net", "ch", true});
  card.checks.push_back({"comms", false, false, std::nullopt});
  card.pending_orders = 2;
  snapshot.next = card;
  // Picks the card out of the written snapshot, so the snapshot's other keys play no part here.
  EXPECT_EQ(wire::to_text(trelm::write_snapshot_value(snapshot).at("next")),
            R"({"assetLabel":"","callsign":"","checkedIn":false,"checkedInCount":0,)"
            R"("checks":[{"action":null,"applicable":false,"done":false,"key":"comms"}],"commanding":false,)"
            R"("comms":[{"channelId":"ch","groupId":"g","kind":"net","member":true,"name":"Net"}],"crewStation":"",)"
            R"("kind":"","name":"","operationId":"op","operationalState":"","participants":0,"participating":false,)"
            R"("pendingOrderId":"","pendingOrderText":"","pendingOrders":2,)"
            R"("preflightBlockers":0,"preflightVerdict":"",)"
            R"("ready":0,"revision":0,"role":"","rsvp":"","scheduledAt":"","startedAt":"","status":"",)"
            R"("tacticalBoardId":"","total":0,"unitId":"","unitName":""})");
}

}  // namespace
