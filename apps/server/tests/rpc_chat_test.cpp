// Chat, presence, typing and call methods through the session's request path,
// over a real auth store and real chat stores in a temporary data folder.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "messaging/store.hpp"
#include "live/frames.hpp"
#include "rpc/seams/channel_checks.hpp"
#include "rpc/session/session_calls.hpp"
#include "rpc_fixture.hpp"

namespace {

using rpc_test::json;
using rpc_test::outcome;

// Channel "chn_comms" is a comms room of operation "op_1" whose only member is
// usr_b; "chn_broken" cannot be looked up.
class FakeComms final : public server::CommsDirectory {
 public:
  // Gives the three answers a lookup can have: an error when the directory cannot be read, an
  // empty optional for an ordinary channel, and the room itself. Callers have to keep the first
  // two apart, since an error says nothing about whether the channel is restricted.
  server::CommsLookup<std::optional<server::CommsRoom>> find_room_by_channel(std::string_view c) const override {
    if (c == "chn_broken") return std::unexpected(std::string("disk on fire"));
    if (c != comms_channel) return std::optional<server::CommsRoom>{};
    return std::optional<server::CommsRoom>{server::CommsRoom{"op_1", comms_channel, {"usr_b"}, false, "derived", ""}};
  }
  // With no sealed room, no commander among the test accounts and no participants, the ways into
  // the room that remain are its member list and the manager's role.
  server::CommsLookup<bool> room_sealed(const server::CommsRoom&) const override { return false; }
  server::CommsLookup<std::optional<std::string>> operation_commander(std::string_view) const override {
    return std::optional<std::string>{"usr_cmd"};
  }
  server::CommsLookup<bool> has_participation(std::string_view, std::string_view) const override { return false; }
  server::CommsLookup<std::vector<std::string>> participants(std::string_view) const override {
    return std::vector<std::string>{};
  }
  // Starts empty, so channels created by the tests are ordinary ones until a test stores an id
  // here.
  std::string comms_channel;
};

// Adds presence, calls and the comms directory to the base fixture, and gives tests short ways to
// make a request and to read the frames it caused. Requests go through ok or fail under the
// session id "ses_" plus the user id, while frames are read from connections opened with connect.
class Chat : public rpc_test::RpcFixture {
 protected:
  void SetUp() override {
    // The override replaces the base method, so it has to be called by name, and the fields below
    // are filled in after it.
    RpcFixture::SetUp();
    state_.presence = std::make_shared<presence::PresenceRegistry>();
    state_.calls = std::make_shared<call::CallRegistry>();
    // The state and the fixture share one object, so a test can still name the comms channel after
    // setup.
    state_.comms = comms_;
    // The owner role is what lets usr_mgr create channels and enter the comms room; the other two
    // accounts are added without naming a role.
    add_account("usr_mgr", "mgr", {"role_owner"});
    add_account("usr_a", "alice");
    add_account("usr_b", "bob");
  }

  // A refused call is recorded with its method and outcome, and gives a null value so that the
  // helper can still return. ASSERT macros cannot be used here, as they need a function returning
  // void.
  json ok(const std::string& user, const std::string& method, json params) {
    auto r = call(user, "ses_" + user, method, std::move(params));
    EXPECT_TRUE(r) << method << ": " << outcome(r);
    return r ? *r : json();
  }
  // Gives the status and message as one text, such as "404 message not found". A call that
  // succeeds unexpectedly gives "ok", so the comparison fails and shows it.
  std::string fail(const std::string& user, const std::string& method, json params) {
    return outcome(call(user, "ses_" + user, method, std::move(params)));
  }

  // The payloads of the frames waiting on a connection, oldest first.
  static std::vector<json> drain(rpc_test::Conn& c) {
    // Takes frames until the queue is empty, without waiting, so it sees only what was queued by
    // the time the call returned. Each drain also clears the way for the next: later ones return
    // only newer frames.
    std::vector<json> out;
    while (auto f = c.queue->try_pop()) out.push_back(json::parse(f->frame->text())["payload"]);
    return out;
  }
  static std::vector<std::string> types(const std::vector<json>& frames) {
    std::vector<std::string> out;
    for (const json& f : frames) out.push_back(f["type"]);
    return out;
  }

  // Creating a channel sends a frame to the connections open at that time, so tests either connect
  // afterwards or drain before they count.
  std::string channel(const std::string& name, const std::string& kind = "text") {
    return ok("usr_mgr", "channel.create", {{"name", name}, {"kind", kind}})["id"];
  }
  // Lets a test write to the chat store directly, past the request path.
  std::filesystem::path store() const { return ws::chat_store_path(state_.data_dir); }

  std::shared_ptr<FakeComms> comms_ = std::make_shared<FakeComms>();
};

TEST_F(Chat, WritesNeedManageChannelsBeforeParamsAreRead) {
  for (const char* m : {"channel.create", "channel.update", "channel.delete", "category.create", "category.update",
                        "category.delete"})
    EXPECT_EQ(fail("usr_a", m, "unreadable"), "403 permission required: manageChannels") << m;
  // The same unreadable value gives 400 once the permission is there, while usr_a got 403 above.
  // The permission check therefore comes first, and a member without it learns nothing about the
  // params.
  EXPECT_EQ(fail("usr_mgr", "channel.create", "unreadable"), "400 invalid channel.create params");
  // Only the status is compared; the wording for a blank name is left open.
  EXPECT_EQ(fail("usr_mgr", "channel.create", {{"name", " "}}).substr(0, 4), "400 ");
}

TEST_F(Chat, ChannelLifecycleAndItsFrames) {
  auto mine = connect("usr_mgr", "ses_usr_mgr");
  auto theirs = connect("usr_a", "ses_usr_a");
  // The blanks around the name must be trimmed in the answer, and the frames must carry the same
  // object as the answer.
  const json created = ok("usr_mgr", "channel.create", {{"name", "  general  "}, {"topic", "hi"}});
  EXPECT_EQ(created["name"], "general");
  EXPECT_EQ(created["workspaceId"], "wks_server");
  // The frame goes to everybody connected, the caller included.
  for (auto* c : {&mine, &theirs}) {
    const auto frames = drain(*c);
    ASSERT_EQ(types(frames), (std::vector<std::string>{"channel"}));
    EXPECT_EQ(frames[0]["channel"], created);
  }
  EXPECT_TRUE(hub_changed_signalled());
  const std::string id = created["id"];

  const std::string cat = ok("usr_mgr", "category.create", {{"name", "Ops"}})["id"];
  // Puts the channel into a category first, so that the null in the next update has something to
  // clear.
  ok("usr_mgr", "channel.update", {{"id", id}, {"categoryId", cat}});
  // The three states: null clears the category, is refused elsewhere.
  EXPECT_EQ(ok("usr_mgr", "channel.update", {{"id", id}, {"categoryId", nullptr}})["categoryId"], nullptr);
  EXPECT_EQ(fail("usr_mgr", "channel.update", {{"id", id}, {"topic", nullptr}}),
            "400 channel update: topic cannot be null (omit it to keep the current value; send \"\" to clear it)");
  // With two fields null, the message names only the name.
  EXPECT_EQ(fail("usr_mgr", "channel.update", {{"id", id}, {"name", nullptr}, {"kind", nullptr}}),
            "400 channel update: name cannot be null (omit it to keep the current value)");
  EXPECT_EQ(ok("usr_mgr", "channel.update", {{"id", id}, {"topic", ""}})["topic"], "");
  // An unknown channel is a 400 on update, but a 404 on delete further down.
  EXPECT_EQ(fail("usr_mgr", "channel.update", {{"id", "chn_none"}, {"name", "x"}}), "400 channel: not found");
  // Without an id the params cannot be read, which is told apart from an id that is not found.
  EXPECT_EQ(fail("usr_mgr", "channel.update", {{"name", "x"}}), "400 invalid channel.update params");

  EXPECT_EQ(ok("usr_mgr", "category.update", {{"id", cat}, {"name", "Ops 2"}}), (json{{"updated", cat}}));
  EXPECT_EQ(fail("usr_mgr", "category.update", {{"id", "cat_none"}, {"name", "x"}}), "404 category not found");
  EXPECT_EQ(ok("usr_mgr", "category.list", json::object())[0]["position"], 0);
  EXPECT_EQ(ok("usr_mgr", "category.delete", {{"id", cat}}), (json{{"deleted", cat}}));

  // Clears what the updates and category calls may have queued, so that the delete has to account
  // for exactly one frame.
  drain(mine);
  drain(theirs);
  EXPECT_EQ(ok("usr_mgr", "channel.delete", {{"id", id}}), (json{{"deleted", id}}));
  for (auto* c : {&mine, &theirs}) {
    const auto frames = drain(*c);
    ASSERT_EQ(types(frames), (std::vector<std::string>{"channelDeleted"}));
    EXPECT_EQ(frames[0]["channelId"], id);
  }
  // A second delete is not silently accepted.
  EXPECT_EQ(fail("usr_mgr", "channel.delete", {{"id", id}}), "404 channel not found");
  EXPECT_EQ(ok("usr_a", "channel.list", json::object()), json::array());
}

TEST_F(Chat, SendRefusals) {
  const std::string general = channel("general");
  const std::string other = channel("other");
  // A message that exists, but in another channel, for the reply case that must be told apart from
  // an unknown id.
  const json elsewhere = ok("usr_a", "message.send", {{"channelId", other}, {"body", "there"}});
  auto attachment = [](const std::string& name, const std::string& path) {
    return json{{"id", "client"}, {"name", name}, {"mime", "text/plain"}, {"size", 1}, {"path", path}};
  };
  // One more than the 10 allowed per message.
  json eleven = json::array();
  for (int i = 0; i < 11; ++i) eleven.push_back(attachment("a.txt", "attachments/a.txt"));
  struct Case {
    json params;
    std::string expected;
  };
  // Each entry breaks one rule and leaves the rest in order, so the message shows which check
  // refused it. Null attachments are unreadable and do not count as none. The long path has 12 +
  // 260 = 272 characters and is refused in the same words as a long name. A blank reply id is
  // invalid, while a well-formed unknown one is not found. The body is one character over its
  // limit of 4000.
  const std::vector<Case> cases{
      {{{"channelId", general}}, "400 invalid message.send params"},
      {{{"channelId", general}, {"body", "x"}, {"attachments", nullptr}}, "400 invalid message.send params"},
      {{{"channelId", "chn_none"}, {"body", "x"}}, "404 no such channel"},
      {{{"channelId", general}, {"body", "x"}, {"attachments", eleven}}, "400 attachments: at most 10 per message"},
      {{{"channelId", general}, {"body", "x"}, {"attachments", {attachment(std::string(256, 'n'), "attachments/a")}}},
       "400 attachments: names are at most 255 characters"},
      {{{"channelId", general}, {"body", "x"}, {"attachments", {attachment("n", "attachments/" + std::string(260, 'p'))}}},
       "400 attachments: names are at most 255 characters"},
      {{{"channelId", general}, {"body", "x"}, {"replyToId", "   "}}, "400 reply target invalid"},
      {{{"channelId", general}, {"body", "x"}, {"replyToId", "msg_none"}}, "400 reply target not found"},
      {{{"channelId", general}, {"body", "x"}, {"replyToId", elsewhere["id"]}},
       "400 reply target is in a different channel"},
      {{{"channelId", general}, {"body", ""}}, "400 message: body or attachment required"},
      {{{"channelId", general}, {"body", std::string(4001, 'b')}}, "400 body: must be <= 4000 characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(fail("usr_a", "message.send", c.params), c.expected) << c.params.dump();
  // Nothing of the refused sends was kept.
  EXPECT_TRUE(ok("usr_a", "message.list", {{"channelId", general}})["messages"].empty());

  // A name of 255 characters passes; the client's attachment id is replaced.
  auto conn = connect("usr_b", "ses_usr_b");
  // The inner send runs while the params of the outer one are being built, so "first" is stored
  // before the reply that refers to it. The blanks around its id must be trimmed, or the reply
  // target would not be found.
  const json sent = ok("usr_a", "message.send",
                       {{"channelId", general}, {"body", "see"}, {"replyToId", " " + ok("usr_a", "message.send",
                        {{"channelId", general}, {"body", "first"}})["id"].get<std::string>() + " "},
                        {"attachments", {attachment(std::string(255, 'n'), "attachments/a.txt")}}});
  EXPECT_NE(sent["attachments"][0]["id"], "client");
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(sent["attachments"][0]["id"].get<std::string>().rfind("att_", 0), 0u);
  const auto frames = drain(conn);
  // One frame for the inner send and one for the reply, in that order; the second must equal the
  // answer the sender got.
  ASSERT_EQ(types(frames), (std::vector<std::string>{"message", "message"}));
  EXPECT_EQ(frames[1]["message"], sent);
}

TEST_F(Chat, EditReactDeleteRules) {
  const std::string general = channel("general");
  const std::string id = ok("usr_a", "message.send", {{"channelId", general}, {"body", "hello"}})["id"];
  EXPECT_EQ(fail("usr_b", "message.edit", {{"messageId", id}, {"body", "mine now"}}),
            "403 you can only edit your own messages");
  EXPECT_EQ(fail("usr_a", "message.edit", {{"messageId", "msg_none"}, {"body", "x"}}), "404 message not found");
  const json edited = ok("usr_a", "message.edit", {{"messageId", id}, {"body", "hello again"}});
  EXPECT_EQ(edited["body"], "hello again");
  EXPECT_TRUE(edited["editedAt"].is_string());

  // Connected only now, so the frames counted below come from the reactions and not from the
  // earlier send and edit.
  auto conn = connect("usr_a", "ses_usr_a");
  EXPECT_EQ(ok("usr_b", "message.react", {{"messageId", id}, {"emoji", "👍"}})["reactions"],
            (json{{{"emoji", "👍"}, {"userIds", {"usr_b"}}}}));
  // The same emoji from the same member takes the reaction back, and an emoji that nobody uses any
  // more leaves the list.
  EXPECT_EQ(ok("usr_b", "message.react", {{"messageId", id}, {"emoji", "👍"}})["reactions"], json::array());
  // Adding and taking back are both announced as a full "message" frame.
  EXPECT_EQ(types(drain(conn)), (std::vector<std::string>{"message", "message"}));
  EXPECT_EQ(fail("usr_b", "message.react", {{"messageId", id}, {"emoji", "a b"}}),
            "400 emoji: must not contain whitespace or control characters");

  // No override for managers on this path.
  EXPECT_EQ(fail("usr_mgr", "message.delete", {{"messageId", id}}), "403 you can only delete your own messages");
  EXPECT_EQ(ok("usr_a", "message.delete", {{"messageId", id}}), (json{{"ok", true}}));
  const auto frames = drain(conn);
  ASSERT_EQ(types(frames), (std::vector<std::string>{"messageDeleted"}));
  // The whole payload is compared: it carries the ids only, and nothing of the deleted text.
  EXPECT_EQ(frames[0], (json{{"type", "messageDeleted"}, {"channelId", general}, {"messageId", id}}));
  EXPECT_EQ(fail("usr_a", "message.delete", {{"messageId", id}}), "404 message not found");
}

TEST_F(Chat, ListLimits) {
  const std::string general = channel("general");
  // 205 messages are five more than the largest page, so there is still something older even when
  // 200 are returned.
  for (int i = 0; i < 205; ++i)
    ASSERT_TRUE(messaging::post_message(store(), general, "usr_a", "m" + std::to_string(i), {}, {}));
  struct Case {
    json limit;
    std::size_t count;
  };
  // Without a limit a page has 50 messages, 0 is raised to 1, 7 is taken as it is, and 1000 is
  // lowered to 200. Null stands for leaving the key out and is not sent.
  for (const Case& c : std::vector<Case>{{nullptr, 50}, {0, 1}, {7, 7}, {1000, 200}}) {
    json params{{"channelId", general}};
    if (!c.limit.is_null()) params["limit"] = c.limit;
    const json page = ok("usr_a", "message.list", params);
    EXPECT_EQ(page["messages"].size(), c.count) << c.limit;
    EXPECT_EQ(page["hasMore"], true);
    // A page holds the newest messages with the oldest of them first, so the last entry is the
    // last one posted, whatever the limit.
    EXPECT_EQ(page["messages"].back()["body"], "m204");
  }
  // Listing an unknown channel gives an empty page, although sending to it is a 404.
  EXPECT_EQ(ok("usr_a", "message.list", {{"channelId", "chn_none"}})["messages"], json::array());
  // Whole words are matched: "m17" is found, but "m170" to "m179" are not.
  EXPECT_EQ(ok("usr_a", "message.search", {{"query", "m17"}}).size(), 1u);
}

TEST_F(Chat, ReadFrameGoesToTheCallersOwnConnectionsAndSummariesCount) {
  const std::string general = channel("general");
  for (const char* body : {"one", "two"})
    ok("usr_b", "message.send", {{"channelId", general}, {"body", body}});
  json summaries = ok("usr_a", "channel.summaries", json::object());
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0]["unread"], 2);
  EXPECT_EQ(summaries[0]["lastPreview"], "two");

  auto a1 = connect("usr_a", "ses_usr_a");
  // A second session of the same member, which did not make the call, must hear of it as well.
  auto a2 = connect("usr_a", "ses_other");
  auto b = connect("usr_b", "ses_usr_b");
  const json read = ok("usr_a", "channel.read", {{"channelId", general}});
  for (auto* c : {&a1, &a2}) {
    const auto frames = drain(*c);
    ASSERT_EQ(types(frames), (std::vector<std::string>{"read"}));
    // The frame and the answer must carry the same time.
    EXPECT_EQ(frames[0]["lastReadAt"], read["lastReadAt"]);
  }
  // The reader's progress is not shown to other members.
  EXPECT_TRUE(drain(b).empty());
  EXPECT_EQ(ok("usr_a", "channel.summaries", json::object())[0]["unread"], 0);
  // Read markers are the member's own.
  EXPECT_EQ(ok("usr_mgr", "channel.summaries", json::object())[0]["unread"], 2);
  EXPECT_EQ(fail("usr_a", "channel.read", {{"channelId", "chn_none"}}), "404 no such channel");
}

TEST_F(Chat, PresenceAndTyping) {
  state_.presence->connect("usr_a", "dev_1");
  auto b = connect("usr_b", "ses_usr_b");
  EXPECT_EQ(ok("usr_a", "presence.set", {{"state", "away"}})["state"], "away");
  EXPECT_EQ(fail("usr_a", "presence.set", {{"state", "busy"}}), "400 invalid presence.set params");
  // A status text of blanks becomes an empty text, and the emoji next to it is kept.
  EXPECT_EQ(ok("usr_a", "presence.setStatus", {{"customStatus", {{"text", "   "}, {"emoji", "🎮"}}}})["customStatus"],
            (json{{"emoji", "🎮"}, {"text", ""}}));
  EXPECT_EQ(ok("usr_a", "presence.setStatus", {{"customStatus", nullptr}})["customStatus"], nullptr);
  // Three accepted changes make three frames; the refused state "busy" made none.
  EXPECT_EQ(types(drain(b)), (std::vector<std::string>{"presence", "presence", "presence"}));

  // Each entry pairs one bad value with an ordinary one: a capital letter in the id, a program
  // file name, a slash in the name, and an empty id.
  for (const json& bad : {json{{"gameId", "Game"}, {"name", "x"}}, json{{"gameId", "g"}, {"name", "RUN.EXE"}},
                          json{{"gameId", "g"}, {"name", "a/b"}}, json{{"gameId", ""}, {"name", "x"}}})
    EXPECT_EQ(fail("usr_a", "presence.setActivity", {{"activity", bad}}), "400 invalid activity") << bad;
  // The four refusals above do not count towards the limit on changes, as this first valid
  // activity is accepted. The leading blank and the control character go, and the 100 letters are
  // cut to 64.
  const json view = ok("usr_a", "presence.setActivity",
                       {{"activity", {{"gameId", "sc-1"}, {"name", " " + std::string(100, 'n') + "\x01"}}}});
  EXPECT_EQ(view["activity"]["name"], std::string(64, 'n'));
  EXPECT_EQ(fail("usr_a", "presence.setActivity", {{"activity", {{"gameId", "other"}, {"name", "x"}}}}),
            "429 activity changing too fast");
  // Neither the invalid activities nor the one that came too fast was announced.
  EXPECT_EQ(types(drain(b)), (std::vector<std::string>{"presence"}));

  const std::string general = channel("general");
  // Removes the frame announcing the new channel.
  drain(b);
  EXPECT_EQ(ok("usr_a", "typing.set", {{"channelId", general}, {"typing", true}}), (json{{"ok", true}}));
  // Typing is both kept in the registry and sent to the others.
  EXPECT_TRUE(state_.presence->is_typing("usr_a", general));
  const auto frames = drain(b);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], (json{{"type", "typing"}, {"channelId", general}, {"userId", "usr_a"}, {"typing", true}}));
  EXPECT_EQ(fail("usr_a", "typing.set", {{"channelId", "chn_none"}, {"typing", true}}), "404 no such channel");
}

TEST_F(Chat, CallsJoinMoveAndChangeFlags) {
  const std::string text = channel("general");
  const std::string v1 = channel("voice one", "voice");
  const std::string v2 = channel("voice two", "voice");
  auto watcher = connect("usr_mgr", "ses_usr_mgr");
  // Starts the count from an empty queue.
  drain(watcher);

  EXPECT_EQ(fail("usr_a", "call.join", {{"channelId", text}}), "400 not a voice channel");
  EXPECT_EQ(fail("usr_a", "call.join", {{"channelId", "chn_none"}}), "404 no such channel");
  // A join answers with the participants of the call, here the caller alone.
  EXPECT_EQ(ok("usr_a", "call.join", {{"channelId", v1}}).size(), 1u);
  ok("usr_b", "call.join", {{"channelId", v1}});
  drain(watcher);

  // Muting by a participant: one frame with the flag set.
  const json muted = ok("usr_a", "call.setMuted", {{"channelId", v1}, {"muted", true}});
  // usr_a joined first and stands at index 0; usr_b follows at index 1, as the screen sharing
  // check below relies on.
  EXPECT_EQ(muted[0]["userId"], "usr_a");
  EXPECT_EQ(muted[0]["muted"], true);
  auto frames = drain(watcher);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["type"], "call");
  EXPECT_EQ(frames[0]["participants"], muted);
  EXPECT_EQ(ok("usr_b", "call.setScreenSharing", {{"channelId", v1}, {"sharing", true}})[1]["screenSharing"], true);
  drain(watcher);

  // Somebody outside the call changes nothing and hears nothing.
  EXPECT_EQ(ok("usr_mgr", "call.leave", {{"channelId", v1}}).size(), 2u);
  EXPECT_EQ(ok("usr_mgr", "call.setMuted", {{"channelId", v2}, {"muted", true}}), json::array());
  EXPECT_TRUE(drain(watcher).empty());

  // A second join moves the member: the old call without it, then the new one.
  const json joined = ok("usr_a", "call.join", {{"channelId", v2}});
  frames = drain(watcher);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]["channelId"], v1);
  EXPECT_EQ(frames[0]["participants"].size(), 1u);
  EXPECT_EQ(frames[1]["channelId"], v2);
  EXPECT_EQ(frames[1]["participants"], joined);
  // The mute set in the first call does not follow the member into the second.
  EXPECT_EQ(joined[0]["muted"], false);

  // The last member to leave gets an empty list, and the watcher still gets one frame about it.
  EXPECT_EQ(ok("usr_a", "call.leave", {{"channelId", v2}}), json::array());
  EXPECT_EQ(drain(watcher).size(), 1u);
  // The flag is required: a missing one is refused and not read as false.
  EXPECT_EQ(fail("usr_a", "call.setMuted", {{"channelId", v2}}), "400 invalid call.setMuted params");

  // What a session's end does: the member leaves and the call is announced.
  const auto left = ws::leave_every_call(state_, "usr_b");
  ASSERT_EQ(left.size(), 1u);
  ws::announce_calls_left(state_, left);
  frames = drain(watcher);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["participants"], json::array());
  // A call is dropped from the registry once it is empty, so neither channel is left in it.
  EXPECT_TRUE(state_.calls->snapshot().empty());
}

TEST_F(Chat, CommsRoomGating) {
  const std::string general = channel("general");
  const std::string room = channel("net", "voice");
  // The id is known only after the channel was created, so the directory learns of the room at
  // this point.
  comms_->comms_channel = room;
  const std::string mid = ok("usr_b", "message.send", {{"channelId", room}, {"body", "net secret"}})["id"];
  ok("usr_b", "message.send", {{"channelId", general}, {"body", "open secret"}});

  // usr_a is no member, and each call that reads from the room, writes to it or joins it must give
  // this same refusal.
  const std::string denied = "403 not a member of this comms net";
  EXPECT_EQ(fail("usr_a", "message.send", {{"channelId", room}, {"body", "x"}}), denied);
  EXPECT_EQ(fail("usr_a", "message.list", {{"channelId", room}}), denied);
  // Only a message id is sent here, so the check has to find the message's channel first.
  EXPECT_EQ(fail("usr_a", "message.react", {{"messageId", mid}, {"emoji", "x"}}), denied);
  EXPECT_EQ(fail("usr_a", "message.search", {{"query", "secret"}, {"channelId", room}}), denied);
  EXPECT_EQ(fail("usr_a", "call.join", {{"channelId", room}}), denied);
  EXPECT_EQ(fail("usr_a", "typing.set", {{"channelId", room}, {"typing", true}}), denied);
  // Stopping to type is let through where starting was refused.
  EXPECT_EQ(ok("usr_a", "typing.set", {{"channelId", room}, {"typing", false}}), (json{{"ok", true}}));
  // A failed lookup must not pass for "no comms room", which would open the channel: the caller is
  // told to retry.
  EXPECT_EQ(fail("usr_a", "message.list", {{"channelId", "chn_broken"}}),
            "503 comms membership could not be read; retry");
  // Search without a channel silently leaves the room out.
  const json found = ok("usr_a", "message.search", {{"query", "secret"}});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["body"], "open secret");
  // A member finds both messages, so the one missing above was held back by the gate and not by
  // the search itself.
  EXPECT_EQ(ok("usr_b", "message.search", {{"query", "secret"}}).size(), 2u);
  // Managers of operations may use any unsealed room.
  EXPECT_EQ(ok("usr_mgr", "message.list", {{"channelId", room}})["messages"].size(), 1u);

  // The room stays in the summaries of a non-member, showing nothing.
  for (const json& s : ok("usr_a", "channel.summaries", json::object())) {
    if (s["channelId"] != room) continue;
    EXPECT_EQ(s["unread"], 0);
    EXPECT_EQ(s["lastPreview"], nullptr);
    EXPECT_EQ(s["lastAt"], nullptr);
  }
  // Reading it only moves the caller's own marker.
  EXPECT_EQ(outcome(call("usr_a", "ses_usr_a", "channel.read", {{"channelId", room}})), "ok");

  // Frames of the room reach only its audience.
  auto a = connect("usr_a", "ses_usr_a");
  auto b = connect("usr_b", "ses_usr_b");
  auto mgr = connect("usr_mgr", "ses_usr_mgr");
  ok("usr_b", "message.send", {{"channelId", room}, {"body", "again"}});
  EXPECT_TRUE(drain(a).empty());
  EXPECT_EQ(types(drain(b)), (std::vector<std::string>{"message"}));
  // The manager is not on the member list but belongs to the audience, just as the room could be
  // read with that role above.
  EXPECT_EQ(types(drain(mgr)), (std::vector<std::string>{"message"}));
  // When the lookup fails while a frame is being delivered there is no caller to answer, so the
  // frame is held back: neither usr_a nor usr_b gets it.
  ws::deliver_channel_frame(state_, "chn_broken", hub::channel_deleted_frame("chn_broken"));
  EXPECT_TRUE(drain(a).empty());
  EXPECT_TRUE(drain(b).empty());
}

}  // namespace
