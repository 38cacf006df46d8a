// An operation's comms through the running server: rooms provisioned as it
// is published and goes live, torn down (or kept) when it ends, retained
// sealed when it ended under an older release, purged with it, repaired by
// the reconcile; and operations that start on their own at their time.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/time.hpp"
#include "messaging/store.hpp"
#include "ops_fixture.hpp"

namespace ops_comms_test {

using namespace ops_e2e;

// The time given to seeded writes; the tests that need a time near now compute it themselves.
constexpr const char* kAt = "2026-03-01T10:00:00Z";

// Names the rooms the server asked the media server to delete, in the order of the requests. A
// body without a room gives an empty string, which still counts as a request.
std::vector<std::string> deleted_rooms(const support::FakeMediaServer& fake) {
  std::vector<std::string> out;
  for (const auto& r : fake.requests())
    if (r.path.ends_with("DeleteRoom")) out.push_back(json::parse(r.body, nullptr, false).value("room", ""));
  return out;
}

// Gives a copy of the first match, or null if there is none; a null list has no elements and gives
// null too. Where an element has the key, its value must be a string, as value() throws on another
// type.
json find_by(const json& list, const std::string& key, const std::string& value) {
  for (const auto& item : list)
    if (item.value(key, "") == value) return item;
  return nullptr;
}

// Filled by position, so it depends on the field order of RoomTemplateInput. The kind is fixed to
// "custom" and the membership to "all"; callers vary the channel, the status at which the room
// appears and what happens to it at the end.
operations::RoomTemplateInput room_template(const std::string& op, const char* name, const char* channel_kind,
                                           const char* appears_at, const char* retention) {
  return {op, name, "custom", channel_kind, "all", "", {}, appears_at, retention, "", 0, ""};
}

// Entries are read through a const reference, so each must carry a "reason"; operator[] has no
// defined result for an absent key there.
std::size_t count_entries(const json& lifecycle, const std::string& reason) {
  return std::count_if(lifecycle.begin(), lifecycle.end(), [&](const json& e) { return e["reason"] == reason; });
}

TEST_F(OpsServer, PublishingProvisionsTheTemplateRoomsOnce) {
  server_.register_member("owner");
  const auto boss = manager("boss");
  Member b(server_, boss);
  ASSERT_TRUE(b.welcomed);
  const std::string id = b.ok("ops.operation.create", {{"name", "Op A"}})["id"];
  // The operation is still a draft here, and compiling by hand is refused until it is published.
  EXPECT_EQ(b.fail("ops.comms.recompile", {{"operationId", id}}),
            "409 comms are compiled for published, staging and live operations only");

  const json t = b.ok("ops.roomTemplate.create",
                      {{"operationId", id}, {"name", "Alpha Wing 2!"}, {"appearsAt", "published"}});
  // The request gave just the operation, name and time of appearance, so these four values are the
  // server's defaults.
  EXPECT_EQ(t["kind"], "custom");
  EXPECT_EQ(t["channelKind"], "voice");
  EXPECT_EQ(t["membership"], "all");
  EXPECT_EQ(t["retention"], "delete");
  EXPECT_TRUE(t.value("id", "").starts_with("rt_")) << t;
  b.settle_any({"channel", "opsEvent", "actionsChanged"});

  const json published = b.ok("ops.operation.setStatus", {{"id", id}, {"status", "published"}});
  EXPECT_EQ(published["changed"], true);
  const auto channels = b.settle_any({"channel"});
  ASSERT_EQ(channels.size(), 1u);
  const json channel = channels[0]["channel"];
  // The channel name is lowercased, its spaces become hyphens and the "!" is dropped, so "Alpha
  // Wing 2!" gives "alpha-wing-2". The topic keeps the name as it was typed.
  EXPECT_EQ(channel["name"], "alpha-wing-2");
  EXPECT_EQ(channel["kind"], "voice");
  EXPECT_EQ(channel["topic"], "Op A — Alpha Wing 2!");
  const json category = find_by(b.ok("category.list", json::object()), "id", channel.value("categoryId", ""));
  EXPECT_EQ(category["name"], "Ops · Op A");
  EXPECT_EQ(category["position"], 1000);
  // The reply to the status change already carries the category, so the rooms are made before the
  // caller is answered.
  EXPECT_EQ(at(published, "/operation/commsCategoryId"), category["id"]);

  const json lifecycle = b.ok("ops.operation.lifecycle", {{"operationId", id}});
  ASSERT_EQ(count_entries(lifecycle, "provisioned"), 1u) << lifecycle;
  // The provisioning entry comes after the entry of the status change, so it is the last. Its
  // detail counts one new channel and one new group for the one template.
  const json provisioned = lifecycle.back();
  EXPECT_EQ(provisioned["kind"], "comms");
  EXPECT_EQ(provisioned["detail"], "channels created=1 adopted=0 removed=0; groups created=1 updated=0 removed=0 unchanged=0");

  // Compiling again finds everything in place.
  const json groups = b.ok("ops.comms.recompile", {{"operationId", id}});
  // The recompile returns the operation's groups, which is also how the other tests learn their
  // channel ids. Here it must find the same channel, write no second "provisioned" entry and send
  // no channel frame.
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0]["channelId"], channel["id"]);
  EXPECT_EQ(count_entries(b.ok("ops.operation.lifecycle", {{"operationId", id}}), "provisioned"), 1u);
  EXPECT_TRUE(b.settle_any({"channel"}).empty());

  const json same = b.ok("ops.operation.setStatus", {{"id", id}, {"status", "published"}});
  EXPECT_EQ(same["changed"], false);
  EXPECT_TRUE(b.settle_any({"channel", "opsEvent"}).empty());
}

TEST_F(OpsServer, GoingLiveAddsTheNetsAndEndingTearsThemDownKeepingKeptRooms) {
  server_.register_member("owner");
  const auto boss = manager("boss");
  const auto pilot = server_.register_member("pilot");
  const auto outsider = server_.register_member("outsider");
  // The setup goes straight into the store, so the server is stopped meanwhile. The block closes
  // the store again before the restart.
  server_.stop();
  std::string id;
  {
    auto s = store();
    ASSERT_TRUE(s);
    operations::OperationCreateParams p;
    p.name = "Raid";
    p.commander_id = boss.user_id;
    auto op = s->create_operation(p, boss.user_id, kAt);
    ASSERT_TRUE(op);
    id = op->value.id;
    auto unit = s->create_unit({id, "Alpha", "squadron", "", "", "", 0.0, 0}, boss.user_id, kAt);
    ASSERT_TRUE(unit);
    operations::ParticipationPatch yes;
    // The yes does two jobs: it gives the operation the confirmed participant it needs to go live,
    // and with the unit below it puts the pilot on the nets.
    yes.rsvp = "yes";
    yes.unit_id = unit->value.id;
    ASSERT_TRUE(s->set_participation_unkeyed(id, pilot.user_id, yes, pilot.user_id, kAt));
    ASSERT_TRUE(s->create_room_template(room_template(id, "Debrief", "text", "live", "keep"), boss.user_id, kAt));
    // Stops at staging: the step to live is taken through the server below, as that is the change
    // that must provision the rooms.
    for (const char* st : {"published", "staging"}) ASSERT_TRUE(s->set_operation_status_manual(id, st, boss.user_id, kAt));
  }
  server_.restart();
  Member b(server_, boss);
  Member p(server_, pilot);
  Member o(server_, outsider);
  ASSERT_TRUE(b.welcomed && p.welcomed && o.welcomed);

  b.ok("ops.operation.setStatus", {{"id", id}, {"status", "live"}});
  const json groups = b.ok("ops.comms.recompile", {{"operationId", id}});
  const json ops_net = find_by(groups, "name", "Operations");
  const json unit_net = find_by(groups, "name", "Alpha Net");
  const json kept = find_by(groups, "name", "Debrief");
  // The values are const, and indexing a const null throws, so all three groups are checked before
  // their channels are read. Operations and Alpha Net come from no template of this test; Debrief
  // does.
  ASSERT_FALSE(ops_net.is_null() || unit_net.is_null() || kept.is_null()) << groups;
  const std::string voice_channel = ops_net["channelId"];
  const std::string kept_channel = kept["channelId"];

  // The pilot takes a token before the end, and the voiceMigrate checked later must name this same
  // channel. The outsider is neither in a unit nor a participant and gets none.
  const json token = p.ok("voice.token", {{"channelId", voice_channel}});
  ASSERT_TRUE(token.is_object());
  EXPECT_EQ(o.fail("voice.token", {{"channelId", voice_channel}}), "403 not a member of this comms net");
  // Empties the queue so that what follows belongs to the ending.
  p.settle_any({"voiceMigrate", "channelDeleted"});

  b.ok("ops.operation.setStatus", {{"id", id}, {"status", "completing"}});
  const json done = b.ok("ops.operation.setStatus", {{"id", id}, {"status", "completed"}});
  EXPECT_EQ(at(done, "/operation/commsCategoryId"), "");
  EXPECT_EQ(at(p.frame("voiceMigrate"), "/payload/channelId"), voice_channel);
  // The requests to the media server are polled for, since the reply does not show that they have
  // been made.
  EXPECT_TRUE(eventually([&] { return !deleted_rooms(fake_).empty(); }));

  std::vector<std::string> deleted;
  // settle() gives payloads, so channelId is at the top; frame() gives the whole frame, which is
  // why the check above goes through "/payload".
  for (const auto& f : p.settle("channelDeleted")) deleted.push_back(f["channelId"]);
  std::sort(deleted.begin(), deleted.end());
  std::vector<std::string> expected;
  for (const auto& g : groups)
    if (g["channelId"] != kept_channel) expected.push_back(g["channelId"]);
  // Both lists are sorted, as the order in which the rooms go is no part of the contract. The kept
  // room is left out of the expected ones.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(deleted, expected);

  const json lifecycle = b.ok("ops.operation.lifecycle", {{"operationId", id}});
  const json torn = lifecycle.back();
  EXPECT_EQ(torn["reason"], "torn_down");
  // With one kept room, the deleted count is the number of groups less one.
  EXPECT_EQ(torn["detail"], "channels deleted=" + std::to_string(expected.size()) + " kept=1");
  const json snapshot = b.ok("ops.snapshot", json::object());
  EXPECT_TRUE(find_by(snapshot["commsGroups"], "operationId", id).is_null());

  // The kept room outlives the comms, open only to its frozen members.
  EXPECT_EQ(p.fail("message.send", {{"channelId", kept_channel}, {"body", "gg"}}), "ok");
  EXPECT_EQ(o.fail("message.send", {{"channelId", kept_channel}, {"body", "me too"}}),
            "403 not a member of this comms net");
}

TEST_F(OpsServer, SettingANetsMembersDecidesWhoMayHoldItsVoice) {
  const auto cast = signed_in("pilot", "outsider");
  ASSERT_TRUE(cast->welcomed());
  // The names refer to parts of the object that cast holds, in their order of declaration, so cast
  // has to live as long as they are used.
  auto& [boss, pilot, outsider, b, p, o] = *cast;
  const std::string id = b.ok("ops.operation.create", {{"name", "Net Op"}})["id"];
  b.ok("ops.roomTemplate.create", {{"operationId", id}, {"name", "Strike"}, {"appearsAt", "published"}});
  b.ok("ops.operation.setStatus", {{"id", id}, {"status", "published"}});
  const json groups = b.ok("ops.comms.recompile", {{"operationId", id}});
  ASSERT_EQ(groups.size(), 1u) << groups;
  const std::string group = groups[0]["id"];
  const std::string channel = groups[0]["channelId"];
  // Open to all participants, and the pilot takes no part.
  EXPECT_EQ(p.fail("voice.token", {{"channelId", channel}}), "403 not a member of this comms net");

  // The refusals are tried one by one: a wrong shape, an unknown group, then valid params from a
  // member without authority.
  EXPECT_EQ(b.fail("ops.comms.setMembers", {{"id", group}, {"memberIds", "all"}}),
            "400 invalid ops.comms.setMembers params");
  EXPECT_EQ(b.fail("ops.comms.setMembers", {{"id", "cg_nope"}, {"memberIds", json::array()}}),
            "404 no such comms group");
  EXPECT_EQ(o.fail("ops.comms.setMembers", {{"id", group}, {"memberIds", {outsider.user_id}}}),
            "403 operations authority required");
  o.settle_any({"opsEvent", "actionsChanged"});

  // The pilot is named twice and the order is not sorted on purpose: the stored list must come
  // back sorted with each account once.
  const json members = {pilot.user_id, boss.user_id, pilot.user_id};
  const json set = b.ok("ops.comms.setMembers", {{"id", group}, {"memberIds", members}, {"openToAll", false}});
  std::vector<std::string> expected{pilot.user_id, boss.user_id};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(set["memberIds"], json(expected));
  EXPECT_EQ(set["openToAll"], false);
  EXPECT_EQ(set["channelId"], channel);
  const json e = o.frame("opsEvent");
  EXPECT_EQ(at(e, "/payload/event/op/type"), "upsertCommsGroup");
  EXPECT_EQ(at(e, "/payload/event/op/group/memberIds"), json(expected));
  // actionsChanged names the sequence number of the change that caused it, so a client can tell
  // which state it belongs to.
  EXPECT_EQ(at(o.frame("actionsChanged"), "/payload/opsSeq"), e["seq"]);

  // The pilot still takes no part in the operation; being on the group's list is enough for its
  // voice.
  ASSERT_TRUE(p.ok("voice.token", {{"channelId", channel}}).is_object());
  EXPECT_EQ(o.fail("voice.token", {{"channelId", channel}}), "403 not a member of this comms net");

  // The same members again write nothing, and the pilot keeps its voice.
  b.ok("ops.comms.setMembers", {{"id", group}, {"memberIds", members}});
  // openToAll is left out of this repeat and still nothing is written, so leaving it out keeps the
  // stored value.
  EXPECT_TRUE(o.settle_any({"opsEvent", "actionsChanged"}).empty());
  EXPECT_TRUE(p.settle("voiceMigrate").empty());

  // Dropping the pilot takes the voice room away from it.
  b.ok("ops.comms.setMembers", {{"id", group}, {"memberIds", {boss.user_id}}});
  EXPECT_EQ(at(p.frame("voiceMigrate"), "/payload/channelId"), channel);
  EXPECT_EQ(p.fail("voice.token", {{"channelId", channel}}), "403 not a member of this comms net");
  const auto migrations = support::audit_details(data(), "voice.migrate");
  // Three calls set the members but just one took somebody's voice away, so there is a single
  // audit record.
  ASSERT_EQ(migrations.size(), 1u);
  EXPECT_EQ(migrations[0]["reason"], "comms-net membership changed");
  EXPECT_EQ(migrations[0]["channelId"], channel);
}

TEST_F(OpsServer, ChangedAndRemovedRoomTemplatesReshapeTheRooms) {
  const auto cast = signed_in("pilot", "outsider");
  ASSERT_TRUE(cast->welcomed());
  auto& [boss, pilot, outsider, b, p, o] = *cast;
  const std::string id = b.ok("ops.operation.create", {{"name", "Shape"}})["id"];
  const std::string other = b.ok("ops.operation.create", {{"name", "Elsewhere"}})["id"];
  // The two templates differ in what their removal must do: Alpha is a voice room with the default
  // "delete", Log a text room with "keep" and the pilot as its one named member.
  const std::string alpha =
      b.ok("ops.roomTemplate.create", {{"operationId", id}, {"name", "Alpha"}, {"appearsAt", "published"}})["id"];
  const std::string log = b.ok("ops.roomTemplate.create", {{"operationId", id},
                                                           {"name", "Log"},
                                                           {"channelKind", "text"},
                                                           {"membership", "custom"},
                                                           {"memberIds", {pilot.user_id}},
                                                           {"retention", "keep"},
                                                           {"appearsAt", "published"}})["id"];
  b.ok("ops.operation.setStatus", {{"id", id}, {"status", "published"}});
  const json groups = b.ok("ops.comms.recompile", {{"operationId", id}});
  // Groups are matched by template id, as that link holds when the template is renamed; the name
  // would not.
  const json alpha_group = find_by(groups, "templateId", alpha);
  const json log_group = find_by(groups, "templateId", log);
  ASSERT_FALSE(alpha_group.is_null() || log_group.is_null()) << groups;
  const std::string alpha_channel = alpha_group["channelId"];
  const std::string log_channel = log_group["channelId"];
  b.settle_any({"channel", "channelDeleted"});

  // Refusals come before anything is written.
  const json rename = {{"id", alpha}, {"operationId", other}, {"name", "Bravo"}, {"appearsAt", "published"}};
  EXPECT_EQ(b.fail("ops.roomTemplate.update", {{"id", "rt_nope"}, {"name", "X"}}), "404 no such room template");
  // The very params that succeed for the manager below, so authority is the one thing this refusal
  // can rest on.
  EXPECT_EQ(o.fail("ops.roomTemplate.update", rename), "403 operations authority required");
  EXPECT_EQ(b.fail("ops.roomTemplate.remove", {{"id", "rt_nope"}}), "404 no such room template");
  EXPECT_EQ(o.fail("ops.roomTemplate.remove", {{"id", alpha}}), "403 operations authority required");
  EXPECT_EQ(b.fail("ops.roomTemplate.remove", {{"id", 5}}), "400 invalid ops.roomTemplate.remove params");

  // A renamed template stays with its operation, and its room keeps its channel.
  o.settle_any({"opsEvent", "actionsChanged"});
  const json renamed = b.ok("ops.roomTemplate.update", rename);
  EXPECT_EQ(renamed["operationId"], id);
  EXPECT_EQ(renamed["name"], "Bravo");
  EXPECT_EQ(renamed["kind"], "custom");
  EXPECT_EQ(renamed["retention"], "delete");
  EXPECT_EQ(at(o.frame("opsEvent"), "/payload/event/op/type"), "upsertRoomTemplate");
  // The group takes the new name but keeps its channel id, so people in the room are not moved; no
  // channel frame is sent either.
  const json bravo = find_by(b.ok("ops.snapshot", json::object())["commsGroups"], "templateId", alpha);
  EXPECT_EQ(bravo["name"], "Bravo");
  EXPECT_EQ(bravo["channelId"], alpha_channel);
  EXPECT_TRUE(b.settle_any({"channel", "channelDeleted"}).empty());

  // A "delete" template takes its room with it.
  EXPECT_EQ(b.ok("ops.roomTemplate.remove", {{"id", alpha}}), json({{"removed", alpha}}));
  std::vector<std::string> gone;
  for (const auto& f : b.settle("channelDeleted")) gone.push_back(f["channelId"]);
  EXPECT_EQ(gone, std::vector<std::string>{alpha_channel});

  // A "keep" template leaves its room as a kept room, open to its frozen members only.
  EXPECT_EQ(b.ok("ops.roomTemplate.remove", {{"id", log}}), json({{"removed", log}}));
  EXPECT_TRUE(b.settle("channelDeleted").empty());
  const json snapshot = b.ok("ops.snapshot", json::object());
  // Both the groups and the templates of the operation are gone from the snapshot, yet the log
  // channel itself still accepts the pilot's message. The access no longer depends on a group.
  EXPECT_TRUE(find_by(snapshot["commsGroups"], "operationId", id).is_null()) << snapshot["commsGroups"];
  EXPECT_TRUE(find_by(snapshot["roomTemplates"], "operationId", id).is_null());
  EXPECT_EQ(p.fail("message.send", {{"channelId", log_channel}, {"body", "still here"}}), "ok");
  EXPECT_EQ(o.fail("message.send", {{"channelId", log_channel}, {"body", "let me in"}}),
            "403 not a member of this comms net");
}

TEST_F(OpsServer, SettingAnEndedStatusAgainFinishesAnUnfinishedTeardown) {
  server_.register_member("owner");
  const auto boss = manager("boss");
  Member b(server_, boss);
  ASSERT_TRUE(b.welcomed);
  const std::string id = b.ok("ops.operation.create", {{"name", "Stuck"}})["id"];
  b.ok("ops.roomTemplate.create", {{"operationId", id}, {"name", "Main"}, {"appearsAt", "published"}});
  b.ok("ops.operation.setStatus", {{"id", id}, {"status", "published"}});
  const json groups = b.ok("ops.comms.recompile", {{"operationId", id}});
  ASSERT_EQ(groups.size(), 1u);
  const std::string channel = groups[0]["channelId"];
  b.settle_any({"channel"});

  // The chat database is out of reach while the operation ends: the
  // status change stands, its rooms stay bound.
  const auto db = data() / "messaging.db";
  const auto away = data() / "messaging.db.away";
  // The file is moved aside and a directory takes its name, because a file that is simply absent
  // could be created anew and the call would not fail.
  std::filesystem::rename(db, away);
  std::filesystem::create_directory(db);
  // The call reports the storage failure, but the status was written before it: the snapshot below
  // shows "cancelled" with the group still bound to its channel.
  EXPECT_EQ(b.fail("ops.operation.setStatus", {{"id", id}, {"status", "cancelled"}}), "500 channel storage failed");
  // The directory must go before the file can take its name back; remove() deletes it as long as
  // it is empty.
  std::filesystem::remove(db);
  std::filesystem::rename(away, db);
  const json stuck = b.ok("ops.snapshot", json::object());
  EXPECT_EQ(find_by(stuck["operations"], "id", id)["status"], "cancelled");
  EXPECT_FALSE(find_by(stuck["commsGroups"], "channelId", channel).is_null());

  const json again = b.ok("ops.operation.setStatus", {{"id", id}, {"status", "cancelled"}});
  // The status does not change this time, and the teardown runs all the same: the category is
  // cleared, the channel goes and the lifecycle gets its entry.
  EXPECT_EQ(again["changed"], false);
  EXPECT_EQ(at(again, "/operation/commsCategoryId"), "");
  EXPECT_EQ(at(b.frame("channelDeleted"), "/payload/channelId"), channel);
  const json torn = b.ok("ops.operation.lifecycle", {{"operationId", id}}).back();
  EXPECT_EQ(torn["reason"], "torn_down");
  EXPECT_EQ(torn["detail"], "channels deleted=1 kept=0");
  EXPECT_EQ(torn["actorId"], boss.user_id);  // not the periodic reconcile
  EXPECT_TRUE(find_by(b.ok("ops.snapshot", json::object())["commsGroups"], "operationId", id).is_null());
}

// Seeds an operation that ended under an older release: a published
// operation whose planned room is bound to a channel, then cancelled without
// a teardown mark.
std::string seed_retained(operations::OpsStore& s, const std::filesystem::path& data, const std::string& actor,
                          std::string& channel_id) {
  // Returns the operation's id and hands back the channel's through channel_id. The steps build on
  // one another: template, publication, plan, binding, cancellation.
  operations::OperationCreateParams p;
  p.name = "Old";
  auto op = s.create_operation(p, actor, kAt);
  EXPECT_TRUE(op);
  const std::string id = op->value.id;
  // The room appears at "published", the status set next, so the plan below holds exactly one
  // group.
  EXPECT_TRUE(s.create_room_template(room_template(id, "Side", "voice", "published", "delete"), actor, kAt));
  EXPECT_TRUE(s.set_operation_status_manual(id, "published", actor, kAt));
  auto channel = messaging::create_channel(data / "store", "wks_server", "side", "voice", std::nullopt, "", 0);
  EXPECT_TRUE(channel);
  channel_id = channel->id;
  auto planned = s.plan_comms_groups(id);
  EXPECT_TRUE(planned && planned->size() == 1);
  auto group = planned->front();
  // A planned group has no channel yet; with the id filled in by hand, the store keeps it as if
  // the room had been provisioned.
  group.channel_id = channel_id;
  EXPECT_TRUE(s.derive_comms_groups(id, {group}, {}, actor, kAt));
  // Cancelled through the store with no server running, so no teardown follows and the group stays
  // bound.
  EXPECT_TRUE(s.set_operation_status_manual(id, "cancelled", actor, kAt));
  auto db = s.open_connection();
  // The statement has no WHERE and clears the mark of all operations in the table; the callers
  // seed just this one.
  EXPECT_TRUE(db && db->exec("UPDATE ops_operations SET comms_teardown = ''"));
  return id;
}

TEST_F(OpsServer, AnOperationEndedByAnOlderReleaseIsRetainedOnceAndPurgedWithIt) {
  server_.register_member("owner");
  const auto boss = manager("boss");
  server_.stop();
  std::string channel, id;
  {
    auto s = store();
    ASSERT_TRUE(s);
    id = seed_retained(*s, data(), boss.user_id, channel);
  }
  // Opens the store afresh on each call, so it reads what the server has written by then. A
  // history that cannot be read counts as -1, which is neither "none yet" nor "once".
  auto retained = [&] {
    auto s = store();
    auto entries = s->lifecycle_history(id);
    return entries ? std::count_if(entries->begin(), entries->end(),
                                   [](const auto& e) { return e.reason == "retained"; })
                   : -1;
  };
  server_.restart();
  // The record, then its audit line: a stop between the two would leave the
  // line out for good, as the next start finds the record.
  ASSERT_TRUE(eventually([&] {
    return retained() == 1 && !support::audit_details(data(), "ops.comms.retained").empty();
  }));
  server_.restart();  // the first tick reconciles again
  Member b(server_, boss);
  ASSERT_TRUE(b.welcomed);
  // That nothing more is written cannot be polled for, so the test gives the restarted server time
  // to reconcile and then looks for a second record.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(retained(), 1);
  EXPECT_EQ(support::audit_details(data(), "ops.comms.retained").size(), 1u);
  const json audit = support::audit_details(data(), "ops.comms.retained").at(0);
  // The audit line names the rooms that were sealed, here the one channel from the seed.
  EXPECT_EQ(audit["sealed"], json({channel}));

  // The room stays bound and sealed.
  const json group = find_by(b.ok("ops.snapshot", json::object())["commsGroups"], "channelId", channel);
  ASSERT_FALSE(group.is_null());
  // The manager has the right, so this refusal comes from the ended operation; its kind is
  // "lifecycle" and not "conflict".
  const json sealed = b.call("ops.comms.setMembers", {{"id", group["id"]}, {"memberIds", {boss.user_id}}});
  EXPECT_EQ(support::outcome(sealed), "409 this room is sealed: its operation has ended, so its membership is closed");
  EXPECT_EQ(at(sealed, "/error/kind"), "lifecycle");

  // The room was retained although its template says "delete"; it goes when the operation itself
  // is deleted.
  EXPECT_EQ(b.ok("ops.operation.delete", {{"id", id}}), json({{"deleted", id}}));
  EXPECT_EQ(at(b.frame("channelDeleted"), "/payload/channelId"), channel);
  const auto purged = support::audit_details(data(), "ops.comms.purged");
  ASSERT_EQ(purged.size(), 1u);
  // Compared as a whole, so the record must hold the actor, the deleted channels and the
  // operation, and nothing besides.
  EXPECT_EQ(purged[0], json({{"actor", boss.user_id}, {"deleted", {channel}}, {"operationId", id}}));
}

TEST_F(OpsServer, TheReconcileClearsWhatAnArchivedOperationStillHolds) {
  server_.register_member("owner");
  const auto boss = manager("boss");
  server_.stop();
  std::string channel, id;
  {
    auto s = store();
    ASSERT_TRUE(s);
    id = seed_retained(*s, data(), boss.user_id, channel);
    auto category = messaging::create_category(data() / "store", "Ops · Old", 1000);
    ASSERT_TRUE(category);
    // The category is made in the chat store and attached by hand, so the reconcile has both a
    // bound room and a category to clear.
    ASSERT_TRUE(s->set_comms_category(id, category->id, boss.user_id, kAt));
    ASSERT_TRUE(s->set_operation_status_manual(id, "archived", boss.user_id, kAt));
    // Its teardown was due but never ran.
    auto db = s->open_connection();
    // Overwrites the empty mark left by the seed. With the empty mark the room would be retained,
    // as in the test before; with this one the reconcile has to finish the teardown.
    ASSERT_TRUE(db && db->exec("UPDATE ops_operations SET comms_teardown = 'retention'"));
  }
  server_.restart();
  // No call asks for the cleanup, so the store is polled until the groups are gone and the
  // category id is empty.
  ASSERT_TRUE(eventually([&] {
    auto s = store();
    auto groups = s->list_comms_groups(id);
    auto op = s->get_operation(id);
    return groups && groups->empty() && op && *op && (*op)->comms_category_id.empty();
  }));
  auto gone = messaging::get_channel(data() / "store", channel);
  // Two separate questions: whether the lookup itself worked, and whether it found a channel. The
  // second must be no.
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
}

TEST_F(OpsServer, ADueOperationStartsItselfAndABlockedGoLiveIsRecorded) {
  server_.register_member("owner");
  const auto boss = manager("boss");
  server_.stop();
  std::string id;
  {
    auto s = store();
    ASSERT_TRUE(s);
    operations::OperationCreateParams p;
    p.name = "Dawn";
    // The operation is to go all the way to live on its own, but nobody has said yes to it, so it
    // can get no further than staging.
    p.auto_start = "live";
    // Due a moment after the member has connected.
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // Three seconds ahead, so that the restart and the connection come first and the frames below
    // are not missed.
    p.scheduled_at = common::ms_to_rfc3339(now_ms + 3000);
    auto op = s->create_operation(p, boss.user_id, kAt);
    ASSERT_TRUE(op);
    id = op->value.id;
    ASSERT_TRUE(s->set_operation_status_manual(id, "published", boss.user_id, kAt));
  }
  server_.restart();
  Member b(server_, boss);
  ASSERT_TRUE(b.welcomed);

  struct Step {
    const char* type;
    const char* reason;  // of a lifecycle change
  };
  // The expected order: the operation is saved and its move to staging recorded as "scheduled",
  // then it is saved again and the refused step to live recorded as "scheduled_blocked".
  const Step steps[] = {{"upsertOperation", ""}, {"lifecycle", "scheduled"}, {"upsertOperation", ""},
                        {"lifecycle", "scheduled_blocked"}};
  std::uint64_t last = 0;
  for (const auto& step : steps) {
    const json e = b.frame("opsEvent");
    ASSERT_FALSE(e.is_null()) << step.type;
    EXPECT_EQ(at(e, "/payload/event/op/type"), step.type);
    if (std::string(step.type) == "lifecycle") {
      EXPECT_EQ(at(e, "/payload/event/op/entry/reason"), step.reason);
    }
    // Zero means no frame has been read yet. After the first, the numbers must follow without a
    // gap, so no other operations change can lie between the four.
    if (last) {
      EXPECT_EQ(e["seq"], last + 1);
    }
    last = e["seq"];
  }
  // A single actionsChanged is read after the four changes, and it names the last of them.
  EXPECT_EQ(at(b.frame("actionsChanged"), "/payload/opsSeq"), last);

  // The dereference copies the result out of the temporary store, so op stays usable after this
  // statement.
  auto op = *store()->get_operation(id);
  EXPECT_EQ(op->status, "staging");
  // auto_start falls from "live" to "staging", the status that was reached.
  EXPECT_EQ(op->auto_start, "staging");
  auto entries = store()->lifecycle_history(id);
  ASSERT_TRUE(entries && !entries->empty());
  EXPECT_EQ(entries->back().reason, "scheduled_blocked");
  EXPECT_EQ(entries->back().detail, "an operation needs at least one confirmed participant to go live");
}

}  // namespace ops_comms_test
