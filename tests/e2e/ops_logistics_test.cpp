// The logistics methods through the running server: who may keep stock,
// items and requirements; the chain from a count through a request, its
// decision and reservation to a transfer moved by its crew's quick actions;
// the ledger, history and readiness reads.

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "ops_fixture.hpp"

namespace ops_e2e {
namespace {

// The whole text is compared, so a change of the server's wording must be made here too. A missing
// quantity and an explicit null are both expected to give this answer.
constexpr const char* kQuantityRequired =
    "400 quantity is required (adjust sets the on-hand count; send 0 to zero it deliberately)";

// Adds role setup, guarded presses and frame reading to the server fixture. GoogleTest builds a
// new fixture object for each test, so the key counter starts again at zero every time.
class Logistics : public OpsServer {
 protected:
  // A member holding the given permissions through a role of their own.
  support::TestServer::Account member_with(const std::string& name, const json& permissions) {
    // Goes through three steps that depend on each other: the account, a role of its own carrying
    // the permissions, then the grant, which needs both ids. Callers connect a Member with the
    // returned account afterwards.
    auto account = server_.register_member(name);
    const auto made =
        server_.admin("POST", "/admin/roles", json{{"name", name + " role"}, {"permissions", permissions}}.dump());
    // An answer object without an id gives an empty string here, and the next check then prints
    // the body that explains why.
    const std::string role = json::parse(made.body, nullptr, false).value("id", "");
    EXPECT_FALSE(role.empty()) << made.body;
    // The checks in this helper are EXPECT because GoogleTest's ASSERT macros return without a
    // value and cannot be used in a function that returns one. After a failure here the test goes
    // on with an account that lacks the permissions.
    const auto granted =
        server_.admin("PUT", "/admin/members/" + account.user_id + "/roles", json{{"roleIds", {role}}}.dump());
    EXPECT_EQ(granted.status, 200) << granted.body;
    return account;
  }

  // A guarded press: the params with a key and, when given, the revision.
  static json pressed(json params, const std::string& key, const json& revision = nullptr) {
    // The params come in by value, so the caller's own object stays without the key and can be
    // reused for another press.
    params["idempotencyKey"] = key;
    // Only a null revision is left out; a revision of 0 is not null and is sent.
    if (!revision.is_null()) params["expectedRevision"] = revision;
    return params;
  }

  // The payload types of the frames up to a fence, with the change type of each "opsEvent".
  static std::vector<std::string> frame_kinds(Member& m) {
    // Names each change by its inner type, so that a test can compare a whole sequence at once.
    // Removing a requirement, for example, reads as "removeRequirement" followed by
    // "actionsChanged". Reading also uses the frames up, so a second call straight afterwards sees
    // only what was sent in between.
    std::vector<std::string> out;
    for (const json& p : m.settle_any({"opsEvent", "actionsChanged"}))
      out.push_back(p["type"] == "opsEvent" ? at(p, "/event/op/type").get<std::string>()
                                            : p["type"].get<std::string>());
    return out;
  }

  // A fresh key for every press that is meant to take effect: the server answers a repeated key
  // with the stored result instead of acting again. The first key is "key-1", which cannot collide
  // with the literal keys such as "decide-1" used for deliberate repeats.
  std::string int_key() { return "key-" + std::to_string(++keys_); }
  int keys_ = 0;
};

// Walks through items, counts and requirements in turn, setting a member without rights against
// the keeper, the item's owner and the operation's commander. Later steps reuse the ids made by
// earlier ones, so the order matters.
TEST_F(Logistics, WhoMayKeepStockItemsAndRequirements) {
  server_.register_member("owner");
  const auto keeper = member_with("keeper", {"manageLogistics"});
  const auto boss = manager("boss");
  // The commander gets no role at all; their only claim to requirements is being named in the
  // operation created further down.
  const auto cmdr = server_.register_member("cmdr");
  const auto mike = server_.register_member("mike");
  const auto nina = server_.register_member("nina");
  Member k(server_, keeper), b(server_, boss), c(server_, cmdr), m(server_, mike), n(server_, nina);
  ASSERT_TRUE(k.welcomed && b.welcomed && c.welcomed && m.welcomed && n.welcomed);

  // The permission comes before the params.
  EXPECT_EQ(m.fail("ops.logistics.location.upsert", 5), "403 permission required: manageLogistics");
  EXPECT_EQ(k.fail("ops.logistics.location.upsert", 5), "400 invalid ops.logistics.location.upsert params");
  const std::string depot = k.ok("ops.logistics.location.upsert", {{"name", "Depot"}, {"kind", "warehouse"}})["id"];
  const std::string org_item = k.ok("ops.logistics.item.upsert", {{"name", "Fuel"}})["id"];

  // A member keeps items of their own, and only those.
  const json own = m.ok("ops.logistics.item.upsert", {{"name", "Kit"}, {"ownerKind", "member"}});
  // No ownerId was sent, so the server must have filled in the caller.
  EXPECT_EQ(own["ownerId"], mike.user_id);
  const std::string kit = own["id"];
  // Sending the id turns the upsert into a change of the existing item, which its owner may make
  // without a permission.
  EXPECT_EQ(m.ok("ops.logistics.item.upsert", {{"id", kit}, {"name", "Kit 2"}, {"ownerKind", "member"}})["name"],
            "Kit 2");
  // Nina tries each row. Leaving ownerId out leads to the check of who owns the item, while naming
  // Mike as owner in the fourth row asks for the permission instead, even though the item id is
  // the same as in the first. An unknown id is answered 404.
  const struct {
    json params;
    std::string outcome;
  } items[] = {
      {{{"id", kit}, {"name", "Mine now"}, {"ownerKind", "member"}}, "403 not the owner of this item"},
      {{{"id", org_item}, {"name", "Mine now"}, {"ownerKind", "member"}}, "403 not the owner of this item"},
      {{{"id", "item_nope"}, {"name", "Mine"}, {"ownerKind", "member"}}, "404 no such item"},
      {{{"id", kit}, {"name", "Theirs"}, {"ownerKind", "member"}, {"ownerId", mike.user_id}},
       "403 permission required: manageLogistics"},
      {{{"name", "Org"}, {"ownerKind", "org"}}, "403 permission required: manageLogistics"},
  };
  // Inside this loop c is a table row and hides the commander's connection of the same name.
  for (const auto& c : items) EXPECT_EQ(n.fail("ops.logistics.item.upsert", c.params), c.outcome) << c.params;
  // A keeper's member item without an owner is the keeper's own.
  EXPECT_EQ(k.ok("ops.logistics.item.upsert", {{"name", "Spare"}, {"ownerKind", "member"}})["ownerId"], keeper.user_id);

  // Counting: a count is required; a member counts only their own item in their own custody.
  EXPECT_EQ(k.fail("ops.logistics.adjust", {{"itemId", org_item}, {"locationId", depot}}), kQuantityRequired);
  EXPECT_EQ(k.fail("ops.logistics.adjust", {{"itemId", org_item}, {"locationId", depot}, {"quantity", nullptr}}),
            kQuantityRequired);
  // The one count a plain member may make: their own item, with themselves as custodian. Zero is a
  // real count here and must not be treated as a missing one.
  const json counted = m.ok("ops.logistics.adjust",
                            {{"itemId", kit}, {"locationId", depot}, {"custodianId", mike.user_id}, {"quantity", 0}});
  EXPECT_EQ(counted["quantity"], 0.0);
  // Apart from the quantity, each row breaks one condition of the count accepted above. The
  // unknown item gets the same 403 as the others, so a member without the permission is not told
  // whether an item exists.
  const struct {
    json params;
    std::string_view who;
  } counts[] = {
      {{{"itemId", kit}, {"locationId", depot}, {"quantity", 2}}, "no custodian"},
      {{{"itemId", org_item}, {"locationId", depot}, {"custodianId", mike.user_id}, {"quantity", 2}}, "org item"},
      {{{"itemId", "item_nope"}, {"locationId", depot}, {"custodianId", mike.user_id}, {"quantity", 2}}, "no item"},
  };
  for (const auto& c : counts)
    EXPECT_EQ(m.fail("ops.logistics.adjust", c.params), "403 permission required: manageLogistics") << c.who;
  // Being the custodian is not enough by itself: Nina names herself, but the item belongs to Mike.
  EXPECT_EQ(n.fail("ops.logistics.adjust",
                   {{"itemId", kit}, {"locationId", depot}, {"custodianId", nina.user_id}, {"quantity", 2}}),
            "403 permission required: manageLogistics");

  // Requirements: the commander, manageOperations or manageLogistics.
  const std::string op = b.ok("ops.operation.create", {{"name", "Supply run"}, {"commanderId", cmdr.user_id}})["id"];
  const json need = {{"operationId", op}, {"itemId", org_item}, {"quantity", 5}, {"priority", "high"}};
  EXPECT_EQ(n.fail("ops.logistics.requirement.upsert", need), "403 operations authority required");
  // The operation is looked up before authority is judged, so Nina gets 404 here and 403 for the
  // real operation just above.
  EXPECT_EQ(n.fail("ops.logistics.requirement.upsert", {{"operationId", "op_nope"}, {"quantity", 5}}),
            "404 no such operation");
  const std::string req = c.ok("ops.logistics.requirement.upsert", need)["id"];
  // The keeper did not create this requirement and does not command the operation, yet may change
  // it from 5 to 7 by sending its id with the full set of fields.
  EXPECT_EQ(k.ok("ops.logistics.requirement.upsert", {{"id", req},
                                                      {"operationId", op},
                                                      {"itemId", org_item},
                                                      {"quantity", 7},
                                                      {"priority", "normal"}})["quantity"],
            7.0);
  EXPECT_EQ(n.fail("ops.logistics.requirement.remove", {{"id", "req_nope"}}), "404 no such requirement");
  EXPECT_EQ(n.fail("ops.logistics.requirement.remove", {{"id", req}}), "403 operations authority required");
  // Drops the frames left by everything above; without this the comparison after the removal would
  // also see the earlier changes.
  n.settle_any({"opsEvent", "actionsChanged"});
  EXPECT_EQ(b.ok("ops.logistics.requirement.remove", {{"id", req}}), json({{"removed", req}}));
  // The order is part of the check: first the change itself, then the notice that the available
  // actions may differ.
  EXPECT_EQ(frame_kinds(n), (std::vector<std::string>{"removeRequirement", "actionsChanged"}));

  // Without requirements an operation is wholly ready; the ratio is a float.
  const json ready = n.ok("ops.logistics.readiness", {{"operationId", op}});
  // The only requirement has just been removed, so there is nothing to divide by and the ratio is
  // expected to be 1.0 rather than 0 or null.
  EXPECT_EQ(ready, json({{"operationId", op}, {"ratio", 1.0}, {"rows", json::array()}}));
  // The json library treats 1 and 1.0 as equal, so the comparison above would also pass for an
  // integer; the type needs its own check.
  EXPECT_TRUE(ready["ratio"].is_number_float());
}

// Follows one set of numbers to the end: 10 counted at the depot, 6 requested, approved and
// reserved, 4 of those 6 delivered, and a requirement of 4 that this covers. Changing one quantity
// means checking the later ones.
TEST_F(Logistics, StockMovesFromCountToDeliveryAndTheReadsFollow) {
  server_.register_member("owner");
  // Two permissions, because looking after stock and deciding requests are separate rights and the
  // keeper does both here.
  const auto keeper = member_with("keeper", {"manageLogistics", "approveLogistics"});
  const auto boss = manager("boss");
  const auto able = server_.register_member("able");
  Member k(server_, keeper), b(server_, boss), a(server_, able);
  ASSERT_TRUE(k.welcomed && b.welcomed && a.welcomed);

  const std::string op = b.ok("ops.operation.create", {{"name", "Supply run"}})["id"];
  const std::string source = k.ok("ops.logistics.location.upsert", {{"name", "Depot"}, {"kind", "warehouse"}})["id"];
  const std::string dest = k.ok("ops.logistics.location.upsert", {{"name", "Front"}, {"kind", "fob"}})["id"];
  const std::string item = k.ok("ops.logistics.item.upsert", {{"name", "Fuel"}})["id"];
  // The staging location is the destination of the later transfer, so what arrives there counts in
  // the readiness read at the end.
  k.ok("ops.logistics.requirement.upsert",
       {{"operationId", op}, {"itemId", item}, {"quantity", 4}, {"priority", "normal"}, {"stagingLocationId", dest}});

  const json position = k.ok("ops.logistics.adjust", {{"itemId", item}, {"locationId", source}, {"quantity", 10}});
  EXPECT_TRUE(position["quantity"].is_number_float());
  EXPECT_EQ(position["quantity"], 10.0);
  const json first_page = a.ok("ops.logistics.ledger", json::object());
  // Locations, an item, an operation and a requirement were created before this, yet there is a
  // single entry: of these steps only the count is written to the ledger.
  ASSERT_EQ(first_page["entries"].size(), 1u);
  EXPECT_EQ(at(first_page, "/entries/0/action"), "adjust");

  // Anyone asks; only approveLogistics decides, tested before the params.
  const json asked = a.ok("ops.logistics.request.create",
                          {{"operationId", op}, {"itemId", item}, {"quantity", 6}, {"destinationLocationId", dest}});
  EXPECT_EQ(asked["status"], "submitted");
  EXPECT_EQ(asked["requesterId"], able.user_id);
  const std::string request = asked["id"];
  // Past the entry's key and revision checks, the permission comes before the params.
  EXPECT_EQ(a.fail("ops.logistics.request.decide", pressed({{"decision", 5}}, "decide-0", 1)),
            "403 permission required: approveLogistics");
  // Empties the requester's queue so that the frames read after the decision belong to the
  // decision alone.
  a.settle_any({"opsEvent", "actionsChanged"});
  // Kept in a variable because it is sent twice unchanged. The second sending still carries the
  // revision from before the decision and must get the first answer back, not a conflict.
  const json decide =
      pressed({{"id", request}, {"decision", "approved"}, {"approvedQuantity", 6}}, "decide-1", asked["revision"]);
  const json decided = k.ok("ops.logistics.request.decide", decide);
  EXPECT_EQ(decided["approvedQuantity"], 6.0);
  EXPECT_EQ(decided["status"], "approved");
  EXPECT_EQ(frame_kinds(a), (std::vector<std::string>{"upsertLogRequest", "actionsChanged"}));
  EXPECT_EQ(k.ok("ops.logistics.request.decide", decide), decided) << "a repeated press replays";
  // The replay must be silent as well as equal: no change and no notice may reach other members.
  EXPECT_TRUE(frame_kinds(a).empty());

  const json reserved =
      k.ok("ops.logistics.reserve", {{"positionId", position["id"]}, {"quantity", 6}, {"requestId", request}});
  const std::string reservation = reserved["id"];
  // One reservation touches four records, each announced in this order, and a single
  // "actionsChanged" closes the group.
  EXPECT_EQ(frame_kinds(a), (std::vector<std::string>{"ledger", "upsertPosition", "upsertReservation",
                                                      "upsertLogRequest", "actionsChanged"}));

  // A crew member without permissions may not make the transfer, but moves it.
  const json transfer_params = {{"operationId", op},
                                {"sourceLocationId", source},
                                {"destinationLocationId", dest},
                                {"crewIds", json::array({able.user_id})},
                                {"reservationIds", json::array({reservation})}};
  // The same params are used by the keeper on the next line, which shows that the refused attempt
  // did not take up the reservation.
  EXPECT_EQ(a.fail("ops.logistics.transfer.create", transfer_params), "403 permission required: manageLogistics");
  const json created = k.ok("ops.logistics.transfer.create", transfer_params);
  const std::string transfer = created["id"];
  // Made with a crew, it is assigned already.
  EXPECT_EQ(created["status"], "assigned");
  const json& assigned = created;

  // The crew presses each offered stage step as the quick action made it.
  std::vector<std::string> stages;
  // Holds the latest state of the transfer; its revision is what the next offered step has to
  // name.
  json current = assigned;
  // Six presses are expected, and the seventh round leaves at the break because the first action
  // offered is no longer a stage step. The limit of 10 keeps a server that offers steps without
  // end from hanging the test.
  for (int guard = 0; guard < 10; ++guard) {
    // Clears older notices so that the "actionsChanged" read later in this round is the one caused
    // by this round's press.
    a.settle_any({"opsEvent", "actionsChanged"});
    const json offered = a.ok("actions.available", {{"targetType", "transfer"}, {"targetId", transfer}});
    // ASSERT rather than EXPECT, since the next line takes element 0, which an empty array does
    // not have.
    ASSERT_FALSE(offered["actions"].empty());
    const json step = offered["actions"][0];
    EXPECT_EQ(step["expectedRevision"], current["revision"]);
    if (step["verb"] != "stage") break;
    // Method and params are taken from the offer as they stand, and only the key and revision are
    // added. The key must be new each round, or the server would replay the previous step.
    current = a.ok(step["rpc"]["method"], pressed(step["rpc"]["params"], int_key(), step["expectedRevision"]));
    stages.push_back(current["status"]);
    // The answer's sequence is the one the last change announced.
    const json changed = a.frame("actionsChanged");
    EXPECT_EQ(a.ok("actions.available", json::object())["opsSeq"], at(changed, "/payload/opsSeq"));
  }
  // Holds the status after each press, so the starting status "assigned" does not appear in it.
  EXPECT_EQ(stages, (std::vector<std::string>{"ready", "loading", "loaded", "in_transit", "arrived", "unloading"}));

  // The crew notes the shortfall; what is not named stays.
  current = a.ok("ops.logistics.transfer.update",
                 pressed({{"id", transfer}, {"notes", "short by two"}}, int_key(), current["revision"]));
  EXPECT_EQ(current["notes"], "short by two");
  EXPECT_EQ(current["crewIds"], json::array({able.user_id}));
  EXPECT_EQ(current["destinationLocationId"], dest);

  // Four of six arrive: partial until the keeper closes it; a repeated press
  // replays its answer and sends nothing.
  a.settle_any({"opsEvent", "actionsChanged"});
  // The press asks for "completed" but names only 4 of the 6 reserved, so the answer is "partial".
  // The extra pair of braces around the line makes it an array with one object.
  const json deliver = pressed(
      {{"id", transfer}, {"status", "completed"}, {"delivered", {{{"reservationId", reservation}, {"quantity", 4}}}}},
      "deliver-1", current["revision"]);
  const json partial = a.ok("ops.logistics.transfer.setStatus", deliver);
  EXPECT_EQ(partial["status"], "partial");
  EXPECT_EQ(at(partial, "/lines/0/deliveredQuantity"), 4.0);
  // Besides checking that the delivery was announced, this read empties the queue, so the next
  // look at it judges the repeated press alone.
  EXPECT_FALSE(frame_kinds(a).empty());
  EXPECT_EQ(a.ok("ops.logistics.transfer.setStatus", deliver), partial);
  EXPECT_TRUE(frame_kinds(a).empty());
  EXPECT_EQ(a.ok("actions.available", {{"targetId", transfer}})["actions"], json::array()) << "closing is the keeper's";
  const json close = k.ok("actions.available", {{"targetId", transfer}})["actions"][0];
  EXPECT_EQ(close["verb"], "close");
  const json closed =
      k.ok(close["rpc"]["method"], pressed(close["rpc"]["params"], int_key(), close["expectedRevision"]));
  EXPECT_EQ(closed["status"], "completed");
  // Stays empty if the request is missing from the snapshot, and the comparison below then fails.
  // Closing the transfer settles the request as "delivered" although 4 of 6 arrived.
  std::string request_status;
  const json snapshot = b.ok("ops.snapshot", json::object());
  for (const json& r : snapshot["logRequests"])
    if (r["id"] == request) request_status = r["status"];
  EXPECT_EQ(request_status, "delivered");

  // The ledger pages two at a time to its end; past the end is an empty page.
  std::vector<std::string> actions;
  // The cursor starts at 0 for the beginning and then follows nextAfter, so each page continues
  // where the last one stopped.
  std::uint64_t after = 0;
  // A limit of 20 pages of two entries, so a ledger that never reports its end cannot loop
  // forever.
  for (int guard = 0; guard < 20; ++guard) {
    const json page = a.ok("ops.logistics.ledger", {{"after", after}, {"limit", 2}});
    for (const json& e : page["entries"]) actions.push_back(e["action"]);
    EXPECT_LE(page["entries"].size(), 2u);
    after = page["nextAfter"];
    if (page["exhausted"] == true) break;
  }
  // Checks that these entries occur somewhere; their order and any further entries are left open.
  for (const char* action : {"adjust", "reserve", "transfer_out", "transfer_in"})
    EXPECT_NE(std::ranges::find(actions, action), actions.end()) << action;
  // The largest cursor a 64-bit number can hold. The server has to echo it exactly, without
  // wrapping around to the start of the ledger.
  constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(a.ok("ops.logistics.ledger", {{"after", kLast}}),
            json({{"entries", json::array()}, {"exhausted", true}, {"nextAfter", kLast}}));
  EXPECT_EQ(a.fail("ops.logistics.ledger", {{"limit", -1}}), "400 invalid ops.logistics.ledger params");

  // A requester may withdraw a request but not approve it; history is newest first.
  std::vector<std::string> withdrawn;
  for (int i = 0; i < 2; ++i) {
    const json r = a.ok("ops.logistics.request.create", {{"operationId", op}, {"category", "spares"}, {"quantity", 1}});
    // The refused approval leaves the request untouched: the cancellation below names the same
    // revision and succeeds, with a key of its own.
    EXPECT_EQ(a.fail("ops.logistics.request.setStatus",
                     pressed({{"id", r["id"]}, {"status", "approved"}}, int_key(), r["revision"])),
              "403 operations authority required");
    EXPECT_EQ(a.ok("ops.logistics.request.setStatus",
                   pressed({{"id", r["id"]}, {"status", "cancelled"}}, int_key(), r["revision"]))["status"],
              "cancelled");
    // Inserting at the front puts the second request before the first, matching the order in which
    // history lists them.
    withdrawn.insert(withdrawn.begin(), r["id"].get<std::string>());
  }
  const json history = a.ok("ops.logistics.history", json::object());
  std::vector<std::string> listed;
  for (const json& r : history["requests"]) listed.push_back(r["id"]);
  // The comparison is exact, so the request delivered above must not show up among these two
  // cancelled ones, while its completed transfer does appear in the list of transfers.
  EXPECT_EQ(listed, withdrawn);
  ASSERT_EQ(history["transfers"].size(), 1u);
  EXPECT_EQ(at(history, "/transfers/0/id"), transfer);

  // Four delivered at the staging location cover the requirement.
  const json readiness = a.ok("ops.logistics.readiness", {{"operationId", op}});
  ASSERT_EQ(readiness["rows"].size(), 1u);
  EXPECT_EQ(at(readiness, "/rows/0/state"), "staged");
  // The requirement asks for 4 and 4 arrived, which gives 4 / 4 = 1.0; the two missing from the
  // request do not count against it.
  EXPECT_EQ(readiness["ratio"], 1.0);
}

// The asker, filler, holder and stranger have no permissions. What they may do comes from being
// named in a record: as requester, fulfiller, item owner, transfer creator or crew.
TEST_F(Logistics, TheNamedPartiesActOnTheirOwnRecords) {
  server_.register_member("owner");
  const auto keeper = member_with("keeper", {"manageLogistics", "approveLogistics"});
  const auto boss = manager("boss");
  const auto asker = server_.register_member("asker");
  const auto filler = server_.register_member("filler");
  const auto holder = server_.register_member("holder");
  const auto stranger = server_.register_member("stranger");
  Member k(server_, keeper), b(server_, boss), r(server_, asker), f(server_, filler), h(server_, holder),
      s(server_, stranger);
  ASSERT_TRUE(k.welcomed && b.welcomed && r.welcomed && f.welcomed && h.welcomed && s.welcomed);

  const std::string op = b.ok("ops.operation.create", {{"name", "Supply run"}})["id"];
  const std::string depot = k.ok("ops.logistics.location.upsert", {{"name", "Depot"}})["id"];
  const std::string front = k.ok("ops.logistics.location.upsert", {{"name", "Front"}})["id"];
  const std::string fuel = k.ok("ops.logistics.item.upsert", {{"name", "Fuel"}})["id"];
  const json stock = k.ok("ops.logistics.adjust", {{"itemId", fuel}, {"locationId", depot}, {"quantity", 5}});

  // The holder reserves from stock of their own item without any permission.
  const std::string kit = h.ok("ops.logistics.item.upsert", {{"name", "Kit"}, {"ownerKind", "member"}})["id"];
  const json own_stock =
      h.ok("ops.logistics.adjust",
           {{"itemId", kit}, {"locationId", depot}, {"custodianId", holder.user_id}, {"quantity", 3}});
  // Made without a request, so this reservation has no requester or fulfiller who could act on it
  // later.
  const json own = h.ok("ops.logistics.reserve", {{"positionId", own_stock["id"]}, {"quantity", 1}});
  EXPECT_EQ(s.fail("ops.logistics.reserve", {{"positionId", own_stock["id"]}, {"quantity", 1}}),
            "403 permission required: manageLogistics");

  // The fulfiller named by the decision reserves for the request and moves it.
  const json asked = r.ok("ops.logistics.request.create", {{"operationId", op}, {"itemId", fuel}, {"quantity", 2}});
  // Naming the fulfiller in the decision is the step that gives the filler rights over this
  // request; everything they do below rests on it.
  k.ok(
      "ops.logistics.request.decide",
      pressed({{"id", asked["id"]}, {"decision", "approved"}, {"approvedQuantity", 2}, {"fulfillerId", filler.user_id}},
              int_key(), asked["revision"]));
  const json reserve = {{"positionId", stock["id"]}, {"quantity", 2}, {"requestId", asked["id"]}};
  EXPECT_EQ(s.fail("ops.logistics.reserve", reserve), "403 permission required: manageLogistics");
  // A fulfiller reaches the store even for a position that does not exist.
  EXPECT_EQ(f.fail("ops.logistics.reserve", {{"positionId", "pos_nope"}, {"quantity", 2}, {"requestId", asked["id"]}})
                .rfind("403", 0),
            std::string::npos);
  const json held = f.ok("ops.logistics.reserve", reserve);

  // Reservations: the assignee, the request's parties or manageLogistics.
  const struct {
    Member* who;
    json params;
    std::string outcome;
  } statuses[] = {
      {&s, {{"id", "res_nope"}, {"status", "ready"}}, "404 no such reservation"},
      {&s, {{"id", held["id"]}, {"status", "ready"}}, "403 operations authority required"},
      {&h, {{"id", held["id"]}, {"status", "ready"}}, "403 operations authority required"},
      {&r, {{"id", held["id"]}, {"status", "ready"}}, "ok"},
      {&h, {{"id", own["id"]}, {"status", "ready"}}, "403 operations authority required"},
      {&k, {{"id", own["id"]}, {"status", "released"}}, "ok"},
  };
  for (const auto& c : statuses)
    EXPECT_EQ(support::outcome(c.who->call("ops.logistics.reservation.setStatus", c.params)), c.outcome) << c.params;

  // Transfers: every listed reservation must be the caller's to move.
  const json moving = {{"operationId", op},
                       {"sourceLocationId", depot},
                       {"destinationLocationId", front},
                       {"reservationIds", json::array()}};
  // With no reservation listed there is nothing that could be the filler's to move, so the empty
  // list must not pass as "all of them are mine".
  EXPECT_EQ(f.fail("ops.logistics.transfer.create", moving), "403 permission required: manageLogistics");
  json mixed = moving;
  // One reservation of the filler's request and one of the holder's: a single foreign entry
  // refuses the whole transfer.
  mixed["reservationIds"] = json::array({held["id"], own["id"]});
  EXPECT_EQ(f.fail("ops.logistics.transfer.create", mixed), "403 permission required: manageLogistics");
  json mine = moving;
  mine["reservationIds"] = json::array({held["id"]});
  const json transfer = f.ok("ops.logistics.transfer.create", mine);
  EXPECT_EQ(transfer["createdBy"], filler.user_id);

  // Its creator, crew or manageLogistics; others are refused before their params are read.
  EXPECT_EQ(s.fail("ops.logistics.transfer.setStatus", pressed({{"id", "xfer_nope"}}, int_key(), 1)),
            "404 no such transfer");
  // The malformed value 5 tells the checks apart: the stranger is stopped with 403, while the
  // filler, who created the transfer, gets as far as the 400 with the same params.
  EXPECT_EQ(s.fail("ops.logistics.transfer.setStatus",
                   pressed({{"id", transfer["id"]}, {"delivered", 5}}, int_key(), transfer["revision"])),
            "403 operations authority required");
  EXPECT_EQ(f.fail("ops.logistics.transfer.setStatus",
                   pressed({{"id", transfer["id"]}, {"delivered", 5}}, int_key(), transfer["revision"])),
            "400 invalid ops.logistics.transfer.setStatus params");
  // The refused presses did not change the transfer, so its first revision is still valid here.
  // This change makes the holder crew, and the cancellation must then name the new revision.
  const json crewed =
      f.ok("ops.logistics.transfer.update",
           pressed({{"id", transfer["id"]}, {"crewIds", {holder.user_id}}}, int_key(), transfer["revision"]));
  EXPECT_EQ(h.ok("ops.logistics.transfer.setStatus",
                 pressed({{"id", transfer["id"]}, {"status", "cancelled"}}, int_key(), crewed["revision"]))["status"],
            "cancelled");
}

}  // namespace
}  // namespace ops_e2e
