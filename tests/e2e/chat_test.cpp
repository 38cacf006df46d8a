// Chat, presence, typing and calls between real WebSocket clients against the
// real binary: one member allowed to manage channels, one not.

#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/member.hpp"
#include "support/server.hpp"
#include "support/ws_client.hpp"

using json = nlohmann::json;

namespace chat_test {

using support::at;
using support::Member;
using support::outcome;

// Payload matchers.
auto about_channel(const std::string& id) {
  // The id is captured by copy, so the matcher stays valid after the string passed in is gone. A
  // payload without channelId reads as an empty string and so does not match a real id.
  return [id](const json& p) { return p.value("channelId", "") == id; };
}
// The user id sits one level down, under presence, so it is read by path here and not by key as
// the channel id is.
auto about_user(const std::string& id) {
  return [id](const json& p) { return at(p, "/presence/userId") == id; };
}

// One server per group of tests; every test brings its own members and
// channels, so the tests do not depend on each other.
class ChatServer : public ::testing::Test {
 protected:
  // GoogleTest runs this once per suite, before its first test. The second argument starts the
  // admin plane, which account() needs in order to grant roles.
  static void SetUpTestSuite() { server_ = std::make_unique<support::TestServer>(support::TestServer::Env{}, true); }
  static void TearDownTestSuite() { server_.reset(); }
  // Runs after each test body, when the connections held by that body are already closed but the
  // suite's server is still there to be asked for its stderr.
  void TearDown() override {
    if (HasFailure()) std::cerr << "server stderr:\n" << server_->process().err();
  }

  // A newly registered member; a manager holds the owner role, granted over
  // the admin plane.
  support::TestServer::Account account(const std::string& name, bool manager = false) {
    // The counter is shared by all tests and all fixtures in the run, so two tests that both ask
    // for "alice" register different names. If the first two calls ask for alice and bob, the
    // names are alice1 and bob2.
    static int registered = 0;
    auto a = server_->register_member(name + std::to_string(++registered));
    if (manager) {
      // The grant is finished before the account is returned, so a member that connects with it
      // holds its roles from the first request on.
      const auto granted = server_->admin("PUT", "/admin/members/" + a.user_id + "/roles",
                                          R"({"roleIds":["role_owner","role_member"]})");
      // EXPECT and not ASSERT, because ASSERT returns without a value and so compiles only in
      // functions that return void.
      EXPECT_EQ(granted.status, 200) << granted.body;
    }
    return a;
  }
  // The connection is handed out by unique_ptr so that a test can close it halfway with reset(),
  // as the paging and call tests do.
  std::unique_ptr<Member> connect(const support::TestServer::Account& a) {
    auto m = std::make_unique<Member>(*server_, a);
    EXPECT_TRUE(m->welcomed);
    return m;
  }

  // A static member is not duplicated per derived class, so the four fixtures below use this one
  // pointer. Suites run one after another, and each puts its own server in it and clears it at the
  // end.
  static std::unique_ptr<support::TestServer> server_;
};

std::unique_ptr<support::TestServer> ChatServer::server_;

// Each empty class is a suite of its own to GoogleTest and therefore gets its own server.
// Channels, messages and calls left behind by a test are visible to later tests of the same suite,
// but not to the other suites.
class ChatChannels : public ChatServer {};
class ChatMessages : public ChatServer {};
class ChatPresence : public ChatServer {};
class ChatCalls : public ChatServer {};

// Walks once through the main path with a server of its own instead of a fixture's. It uses
// call(), which returns the raw answer with either a result or an error, where the later tests use
// ok() and fail().
TEST(Chat, ChannelsAndMessagesReachTheOtherMember) {
  support::TestServer server({}, /*with_admin=*/true);
  const auto alice_account = server.register_member("alice");
  const auto bob_account = server.register_member("bob");
  const auto granted = server.admin("PUT", "/admin/members/" + alice_account.user_id + "/roles",
                                    R"({"roleIds":["role_owner","role_member"]})");
  // Fatal on purpose: without the role alice could not create the channel that the rest of the
  // test works in.
  ASSERT_EQ(granted.status, 200) << granted.body;

  // Both members are declared after the server and so are destroyed before it: the connections
  // close first, then the server goes.
  Member alice(server, alice_account);
  Member bob(server, bob_account);
  ASSERT_TRUE(alice.welcomed);
  ASSERT_TRUE(bob.welcomed);

  const json refused = bob.call("channel.create", {{"name", "ops"}});
  ASSERT_TRUE(refused.contains("error")) << refused.dump();
  EXPECT_EQ(refused["error"]["code"], 403);

  // The same params that bob was refused with now succeed, so the 403 came from his roles and not
  // from the request.
  const json created = alice.call("channel.create", {{"name", "ops"}});
  ASSERT_TRUE(created.contains("result")) << created.dump();
  const std::string channel = created["result"]["id"];
  const json announced = bob.frame("channel");
  EXPECT_EQ(announced["payload"]["channel"]["id"], channel);

  // Bob may not manage channels, yet he can write in one that alice made.
  const json sent = bob.call("message.send", {{"channelId", channel}, {"body", "hello there"}});
  ASSERT_TRUE(sent.contains("result")) << sent.dump();
  const json delivered = alice.frame("message");
  // A message frame names its channel in stream, outside the payload. Channel announcements have
  // no stream.
  EXPECT_EQ(delivered["stream"], channel);
  EXPECT_EQ(delivered["payload"]["message"]["body"], "hello there");

  const json listed = alice.call("message.list", {{"channelId", channel}});
  ASSERT_TRUE(listed.contains("result")) << listed.dump();
  // Searching the serialised answer proves the message is listed without relying on the shape of
  // the page; the paging test checks that shape.
  EXPECT_NE(listed.dump().find("hello there"), std::string::npos);

  // Only the author may edit.
  const std::string message = sent["result"]["id"];
  // Alice holds the owner role but did not write the message, so the role does not help her here.
  EXPECT_TRUE(alice.call("message.edit", {{"messageId", message}, {"body", "changed"}}).contains("error"));
}

// ---- channels ----

TEST_F(ChatChannels, RefusedWritesChangeNothingAndAnnounceNothing) {
  // Alice has the permission and so reaches the checks behind it. Bob is refused at the permission
  // and also serves as the listener at the end.
  auto alice = connect(account("alice", true));
  auto bob = connect(account("bob"));

  // The permission comes before the params, so unreadable ones get 403 too.
  for (const char* method : {"channel.create", "channel.update", "channel.delete", "category.create",
                             "category.update", "category.delete"})
    for (const json& params : {json{{"name", "x"}, {"id", "chn_x"}}, json("unreadable")})
      EXPECT_EQ(bob->fail(method, params), "403 permission required: manageChannels") << method << params;

  // One request and the refusal it must get. The expected string is the error code, a space and
  // the message, which is the form fail() returns.
  struct Case {
    const char* method;
    json params;
    std::string expected;
  };
  // A key that is missing fails as invalid params, while a key that is present but blank gets the
  // field's own message. The name of 51 characters is one over the limit of 50. An unknown channel
  // is a 400 for an update but a 404 for a delete.
  const std::vector<Case> cases{
      {"channel.create", "unreadable", "400 invalid channel.create params"},
      {"channel.create", {{"topic", "no name"}}, "400 invalid channel.create params"},
      {"channel.create", {{"name", "   "}}, "400 name: required"},
      {"channel.create", {{"name", std::string(51, 'n')}}, "400 name: must be <= 50 characters"},
      {"channel.create", {{"name", "x"}, {"categoryId", "cat_none"}}, "400 channel: unknown category"},
      {"channel.update", {{"name", "x"}}, "400 invalid channel.update params"},
      {"channel.update", {{"id", "chn_none"}, {"name", "x"}}, "400 channel: not found"},
      {"channel.delete", json::object(), "400 invalid channel.delete params"},
      {"channel.delete", {{"id", "chn_none"}}, "404 channel not found"},
  };
  for (const Case& c : cases) EXPECT_EQ(alice->fail(c.method, c.params), c.expected) << c.method << c.params;

  // Checked last so that it covers bob's twelve refusals as well as alice's nine. Comparing with
  // an empty list, instead of asking for empty(), prints the stray frames when the check fails.
  EXPECT_EQ(bob->settle_any({"channel", "channelDeleted"}), std::vector<json>{});
}

TEST_F(ChatChannels, LifecycleReachesEveryConnection) {
  auto alice = connect(account("alice", true));
  auto bob = connect(account("bob"));

  // Creation tidies its input: name and topic come back trimmed, and an unknown kind becomes text.
  // An update is stricter and refuses an unknown kind, as the table below shows.
  const json created =
      alice->ok("channel.create", {{"name", "  ops  "}, {"topic", " plans "}, {"position", 3}, {"kind", "bogus"}});
  EXPECT_EQ(created["name"], "ops");
  EXPECT_EQ(created["topic"], "plans");
  EXPECT_EQ(created["position"], 3);
  EXPECT_EQ(created["kind"], "text");
  EXPECT_EQ(created["workspaceId"], "wks_server");
  const std::string id = created["id"];
  // rfind with position 0 can match only at the very start, which makes it a prefix test.
  EXPECT_EQ(id.rfind("chn_", 0), 0u) << id;
  // The creator gets the announcement too, not just the other member.
  for (Member* m : {alice.get(), bob.get()}) {
    const json f = m->frame("channel");
    // The whole payload is compared with the reply to the creator, so an extra or missing key in
    // either of them fails the test.
    EXPECT_EQ(f["payload"], (json{{"type", "channel"}, {"channel", created}}));
    EXPECT_FALSE(f.contains("stream"));
    EXPECT_FALSE(f.contains("seq"));
    EXPECT_FALSE(f.contains("id"));
  }
  // The list is searched and not compared as a whole, because other tests of the suite share the
  // server and leave channels behind.
  bool listed = false;
  for (const json& c : bob->ok("channel.list", json::object())) listed = listed || c == created;
  EXPECT_TRUE(listed);

  // A change reaches everybody with the channel as it now is.
  const std::string category = alice->ok("category.create", {{"name", "Ops"}})["id"];
  // The patch leaves out topic, and the reply must still show "plans". Only the keys that are sent
  // change.
  const json moved = alice->ok("channel.update", {{"id", id}, {"categoryId", category}, {"name", "ops two"}});
  EXPECT_EQ(moved["categoryId"], category);
  EXPECT_EQ(moved["name"], "ops two");
  EXPECT_EQ(moved["topic"], "plans");
  // The predicate picks the announcement whose channel equals the reply to alice, so bob is shown
  // the state after the change.
  EXPECT_EQ(bob->frame("channel", [&](const json& p) { return p["channel"] == moved; })["payload"]["channel"], moved);

  // Categories announce nothing; an update without position moves to 0.
  EXPECT_EQ(alice->ok("category.update", {{"id", category}, {"name", "Ops 2"}}), (json{{"updated", category}}));
  const std::string spare = alice->ok("category.create", {{"name", "Spare"}, {"position", 5}})["id"];
  // Stays false when the category is not in the list at all, so a vanished category fails the test
  // just as a wrong one does.
  bool renamed = false;
  for (const json& c : bob->ok("category.list", json::object()))
    if (c["id"] == category) renamed = c == json{{"id", category}, {"name", "Ops 2"}, {"position", 0}};
  EXPECT_TRUE(renamed);
  EXPECT_EQ(alice->fail("category.update", {{"id", "cat_none"}, {"name", "x"}}), "404 category not found");
  // The spare category still exists at this point, so the refusal is about the blank name and not
  // about the id.
  EXPECT_EQ(alice->fail("category.update", {{"id", spare}, {"name", " "}}), "400 category: name required");
  EXPECT_EQ(alice->ok("category.delete", {{"id", spare}}), (json{{"deleted", spare}}));
  EXPECT_EQ(alice->fail("category.delete", {{"id", spare}}), "404 category not found");

  // Left out keeps, null refuses, except for categoryId, where null clears.
  struct Case {
    // Holds just the field under test; the channel id is added in the loop.
    json patch;
    std::string expected;
  };
  // With name and kind both null, name is the one reported, although kind comes first by key.
  // "Voice" with a capital is refused, so kinds are matched by case. An unknown category is
  // refused here just as it is on creation.
  const std::vector<Case> nulls{
      {{{"topic", nullptr}},
       "400 channel update: topic cannot be null (omit it to keep the current value; send \"\" to clear it)"},
      {{{"name", nullptr}, {"kind", nullptr}}, "400 channel update: name cannot be null (omit it to keep the current value)"},
      {{{"kind", nullptr}}, "400 channel update: kind cannot be null (omit it to keep the current value)"},
      {{{"position", nullptr}}, "400 channel update: position cannot be null (omit it to keep the current value)"},
      {json::object(), "400 channel: nothing to update"},
      {{{"kind", "Voice"}}, "400 channel: unknown kind \"Voice\" (one of text, voice, tactical)"},
      {{{"categoryId", "cat_none"}}, "400 channel: unknown category"},
  };
  // Each row is copied because the loop adds the id to its patch and the table is const. Without
  // the id every row would be refused as invalid params. The empty row becomes a request that
  // names the channel but changes nothing.
  for (Case c : nulls) {
    c.patch["id"] = id;
    EXPECT_EQ(alice->fail("channel.update", c.patch), c.expected) << c.patch;
  }
  // Bob has already taken the frames for the creation and the move, so one left here would come
  // from a refused patch.
  EXPECT_TRUE(bob->settle("channel").empty());

  // Null clears the category and an empty string clears the topic. Name and position are left out
  // and must keep "ops two" and 3.
  const json cleared = alice->ok("channel.update", {{"id", id}, {"categoryId", nullptr}, {"topic", ""}});
  EXPECT_EQ(at(cleared, "/categoryId"), nullptr);
  EXPECT_EQ(cleared["topic"], "");
  EXPECT_EQ(cleared["name"], "ops two");
  EXPECT_EQ(cleared["position"], 3);
  // Nothing was pending for bob before this update, so the next channel frame must be the one it
  // caused.
  EXPECT_EQ(bob->frame("channel")["payload"]["channel"], cleared);

  // Deleting announces the removal to every connection.
  EXPECT_EQ(alice->ok("channel.delete", {{"id", id}}), (json{{"deleted", id}}));
  for (Member* m : {alice.get(), bob.get()}) {
    const json gone = m->frame("channelDeleted");
    EXPECT_EQ(gone["payload"], (json{{"type", "channelDeleted"}, {"channelId", id}}));
    EXPECT_FALSE(gone.contains("stream"));
  }
  // The list is read again because the frame proves only that the deletion was announced, not that
  // the channel is gone.
  for (const json& c : bob->ok("channel.list", json::object())) EXPECT_NE(c["id"], id);
  EXPECT_EQ(alice->fail("channel.delete", {{"id", id}}), "404 channel not found");
  // Writing to a deleted channel gets the same answer as writing to one that never existed.
  EXPECT_EQ(bob->fail("message.send", {{"channelId", id}, {"body", "anyone?"}}), "404 no such channel");
}

// ---- messages ----

json attachment(const std::string& name, const std::string& path, std::uint64_t size = 1,
                const std::string& mime = "text/plain") {
  // The id is one that a client has no say in: the server puts its own in its place, which
  // SendReachesTheChannelStream checks. The defaults make an attachment that passes, so a test
  // changes just the part it is about.
  return {{"id", "client-chosen"}, {"name", name}, {"mime", mime}, {"size", size}, {"path", path}};
}

// A raw signed-in connection, for tests that look at every frame in the order
// it came off the wire.
std::unique_ptr<support::WsClient> raw_session(unsigned short port, const std::string& token) {
  // Signs in and reads up to ten frames until the welcome. Frames that come before it are dropped;
  // everything after it is left for the caller, in order.
  auto c = std::make_unique<support::WsClient>("127.0.0.1", port);
  c->send_text(support::hello_frame(token).dump());
  for (int i = 0; i < 10; ++i) {
    const auto text = c->read_text();
    if (!text) break;
    if (json::parse(*text).value("kind", "") == "welcome") return c;
  }
  // The failure is recorded but the connection is still returned, so the caller gets a valid
  // pointer even without a welcome.
  ADD_FAILURE() << "no welcome";
  return c;
}

// What one connection saw: its own answers (pongs and replies, by id) and the
// channel's message bodies, each in arrival order.
struct Seen {
  // Each entry is the kind and the id together, such as "pong bp0" or "res bs0", so an answer of
  // the wrong kind fails even when its id is right.
  std::vector<std::string> answers;
  std::vector<std::string> bodies;
};

// Reads one frame at a time until both lists have reached their counts. The counts are totals for
// the lists in seen, not numbers of new frames. If the connection stops early, the failure tells
// how far it got and the lists stay partly filled. Extra entries that arrive before the end are
// kept and make the caller's comparison fail.
void read_until(support::WsClient& c, const std::string& channel, std::size_t answers, std::size_t bodies, Seen& seen) {
  while (seen.answers.size() < answers || seen.bodies.size() < bodies) {
    const auto text = c.read_text();
    if (!text) {
      ADD_FAILURE() << "the frames stopped after " << seen.answers.size() << " answers and " << seen.bodies.size()
                    << " messages";
      return;
    }
    const json e = json::parse(*text);
    const std::string kind = e.value("kind", "");
    if (kind == "pong" || kind == "res") seen.answers.push_back(kind + " " + e.value("id", ""));
    // value() throws on anything but an object, so the kind is tested first and the payload's type
    // is read for events alone. Messages of other channels are skipped.
    if (kind == "event" && e["payload"].value("type", "") == "message" && e.value("stream", "") == channel)
      seen.bodies.push_back(e["payload"]["message"].value("body", ""));
  }
}

// Pings, requests and the broadcast frames they cause, written back to back
// by two clients at once: each sees its answers in the order of what it sent,
// and both see the channel's messages in the order they were sent.
TEST_F(ChatMessages, EveryConnectionSeesPingsRepliesAndBroadcastsInOrder) {
  const auto owner = account("orderer", true);
  // Alice creates the channel and afterwards only listens. Her connection must be open before the
  // first message goes out, or she would miss the start of the sequence.
  auto alice = connect(owner);
  const std::string channel = alice->ok("channel.create", {{"name", "order"}})["id"];
  const auto bob_account = account("orderbob");
  const auto carol_account = account("ordercarol");
  // raw_session returns after the welcome, so both clients are signed in before the first message
  // and can be held to the full list.
  auto bob = raw_session(server_->port(), bob_account.token);
  auto carol = raw_session(server_->port(), carol_account.token);

  // Forty rounds make 80 frames from bob and 40 from carol, all written before the test reads
  // anything. Bob can have at most 40 requests open, fewer than the batches of 50 in the paging
  // test.
  constexpr int kRounds = 40;
  std::vector<std::string> bob_sent;
  std::vector<std::string> carol_sent;
  std::vector<std::string> bodies;
  for (int i = 0; i < kRounds; ++i) {
    const std::string n = std::to_string(i);
    bob->send_text(json({{"v", 1}, {"kind", "ping"}, {"id", "bp" + n}, {"payload", nullptr}}).dump());
    bob->send_text(json({{"v", 1},
                         {"kind", "req"},
                         {"id", "bs" + n},
                         {"payload", {{"method", "message.send"}, {"params", {{"channelId", channel}, {"body", "m" + n}}}}}})
                       .dump());
    carol->send_text(json({{"v", 1}, {"kind", "ping"}, {"id", "cp" + n}, {"payload", nullptr}}).dump());
    // In round 3 bob sends ping bp3 and then request bs3, so his expected answers are "pong bp3"
    // followed by "res bs3".
    bob_sent.insert(bob_sent.end(), {"pong bp" + n, "res bs" + n});
    carol_sent.push_back("pong cp" + n);
    bodies.push_back("m" + n);
  }
  Seen by_bob;
  Seen by_carol;
  // Bob must collect 80 answers and 40 bodies, carol 40 pongs and the same 40 bodies. Carol's
  // frames wait on her connection while bob's are read.
  read_until(*bob, channel, bob_sent.size(), bodies.size(), by_bob);
  read_until(*carol, channel, carol_sent.size(), bodies.size(), by_carol);
  // Answers and bodies are compared separately, so the test does not fix whether bob sees his
  // reply or his own broadcast first.
  EXPECT_EQ(by_bob.answers, bob_sent);
  EXPECT_EQ(by_bob.bodies, bodies);
  EXPECT_EQ(by_carol.answers, carol_sent);
  EXPECT_EQ(by_carol.bodies, bodies);
  // The member that only listened got them in the same order.
  std::vector<std::string> by_alice;
  // Takes one message frame per round; a body out of place in this list means that alice was sent
  // the messages in another order.
  for (int i = 0; i < kRounds; ++i) by_alice.push_back(alice->frame("message")["payload"]["message"].value("body", ""));
  EXPECT_EQ(by_alice, bodies);
}

TEST_F(ChatMessages, SendRefusalsLeaveNoMessageAndNoFrame) {
  auto alice = connect(account("alice", true));
  auto bob = connect(account("bob"));
  const std::string general = alice->ok("channel.create", {{"name", "general"}})["id"];
  const std::string other = alice->ok("channel.create", {{"name", "other"}})["id"];
  // A real message in another channel, needed for the reply across channels below. It also gives
  // alice one message frame that the last check has to leave aside.
  const std::string elsewhere = bob->ok("message.send", {{"channelId", other}, {"body", "there"}})["id"];

  // One more than a message may carry. Each of the eleven would pass alone, so the count is what
  // gets refused.
  json eleven = json::array();
  for (int i = 0; i < 11; ++i) eleven.push_back(attachment("a.txt", "attachments/a.txt"));
  // Starts from a message that would be accepted and overwrites it with the given keys.
  // send({{"body", " \t "}}) is therefore a message to general whose body is blank and which is
  // fine otherwise.
  auto send = [&](json extra) {
    json p{{"channelId", general}, {"body", "x"}};
    p.update(extra);
    return p;
  };
  struct Case {
    json params;
    std::string expected;
  };
  // Each limit is passed by the least possible: a name of 256 characters, a body of 4001. The path
  // that is too long has 12 + 260 = 272 characters, and the next test shows 271 passing. Where a
  // row breaks two rules, the expected text tells which check comes first.
  const std::vector<Case> cases{
      {{{"channelId", general}}, "400 invalid message.send params"},
      {send({{"attachments", nullptr}}), "400 invalid message.send params"},
      {send({{"channelId", "chn_none"}}), "404 no such channel"},
      // A missing channel answers before every later refusal.
      {send({{"channelId", "chn_none"}, {"attachments", eleven}}), "404 no such channel"},
      {send({{"channelId", "chn_none"}, {"replyToId", "msg_none"}}), "404 no such channel"},
      {send({{"channelId", "chn_none"}, {"body", " \t "}}), "404 no such channel"},
      {send({{"channelId", "chn_none"}, {"body", std::string(4001, 'b')}}), "404 no such channel"},
      {send({{"attachments", eleven}}), "400 attachments: at most 10 per message"},
      {send({{"attachments", {attachment(std::string(256, 'n'), "attachments/a.txt")}}}),
       "400 attachments: names are at most 255 characters"},
      {send({{"attachments", {attachment("n", "attachments/" + std::string(260, 'p'))}}}),
       "400 attachments: names are at most 255 characters"},
      {send({{"replyToId", "   "}}), "400 reply target invalid"},
      {send({{"replyToId", "msg_none"}}), "400 reply target not found"},
      {send({{"replyToId", elsewhere}}), "400 reply target is in a different channel"},
      {send({{"body", " \t "}}), "400 message: body or attachment required"},
      {send({{"body", std::string(4001, 'b')}}), "400 body: must be <= 4000 characters"},
      {send({{"attachments", {attachment("a.txt", "attachments/a.txt", 0)}}}),
       "400 attachment rejected: size: file is empty"},
      {send({{"attachments", {attachment("a.exe", "attachments/a.exe", 1, "application/x-msdownload")}}}),
       "400 attachment rejected: type: application/x-msdownload is not an allowed attachment type"},
      {send({{"attachments", {attachment("a.txt", "../a.txt")}}}),
       "400 attachment rejected: path: must be a workspace-relative attachments/<file> path"},
  };
  for (const Case& c : cases) EXPECT_EQ(bob->fail("message.send", c.params), c.expected) << c.params.dump();

  // Compares the complete page, so a single row that stored its message in general would show up
  // here.
  EXPECT_EQ(alice->ok("message.list", {{"channelId", general}}), (json{{"messages", json::array()}, {"hasMore", false}}));
  // settle() returns payloads and not whole frames. Alice did get a frame for the message in the
  // other channel, so the check is that none is about general, not that there are none.
  for (const json& f : alice->settle("message")) EXPECT_NE(at(f, "/message/channelId"), general) << f;
}

TEST_F(ChatMessages, SendReachesTheChannelStream) {
  auto alice = connect(account("alice", true));
  auto bob = connect(account("bob"));
  const std::string general = alice->ok("channel.create", {{"name", "general"}})["id"];

  const json first = bob->ok("message.send", {{"channelId", general}, {"body", "first"}});
  EXPECT_EQ(first["id"].get<std::string>().size(), 40u);
  EXPECT_EQ(first["authorId"], bob->user_id);
  // An unedited message has a null here; the edit test sees it turn into a string.
  EXPECT_EQ(at(first, "/editedAt"), nullptr);
  EXPECT_EQ(first["reactions"], json::array());

  // The longest name (in characters, not bytes) and path that pass; the
  // client's attachment id is replaced and the reply target trimmed.
  std::string long_name;
  // Each é takes two bytes in UTF-8, so the name is 255 characters but 510 bytes long. It would be
  // refused if the limit counted bytes.
  for (int i = 0; i < 255; ++i) long_name += "é";
  // A blank body is allowed because there is an attachment, and it is kept as it was sent, while
  // the reply target loses the spaces around it. The path is 12 + 259 = 271 characters long.
  const json sent = bob->ok("message.send", {{"channelId", general},
                                             {"body", "   "},
                                             {"replyToId", " " + first["id"].get<std::string>() + " "},
                                             {"attachments", {attachment(long_name, "attachments/" + std::string(259, 'p'))}}});
  EXPECT_EQ(sent["body"], "   ");
  EXPECT_EQ(sent["replyToId"], first["id"]);
  ASSERT_EQ(sent["attachments"].size(), 1u);
  EXPECT_EQ(sent["attachments"][0]["id"].get<std::string>().rfind("att_", 0), 0u) << sent;
  EXPECT_EQ(sent["attachments"][0]["name"], long_name);

  // Alice must get both messages in the order they were sent, each equal to the reply that bob got
  // for it.
  for (const json& expected : {first, sent}) {
    const json f = alice->frame("message");
    EXPECT_EQ(f["stream"], general);
    EXPECT_FALSE(f.contains("seq"));
    EXPECT_EQ(f["payload"], (json{{"type", "message"}, {"message", expected}}));
  }
  // The sender gets his own broadcasts as well. The first message may still be waiting for him, so
  // the frame is picked by id.
  EXPECT_EQ(bob->frame("message", [&](const json& p) { return p["message"]["id"] == sent["id"]; })["payload"]["message"],
            sent);
}

TEST_F(ChatMessages, EditReactAndDeleteByTheirRules) {
  auto alice = connect(account("alice", true));
  auto bob = connect(account("bob"));
  const std::string general = alice->ok("channel.create", {{"name", "general"}})["id"];
  const std::string id = bob->ok("message.send", {{"channelId", general}, {"body", "hello"}})["id"];
  // Takes the frame of the send off the queue. An edit is announced with the same type, so without
  // this the check after the edit would read the frame of the original message.
  alice->frame("message");

  // Only the author edits; an administrator is no exception.
  EXPECT_EQ(alice->fail("message.edit", {{"messageId", id}, {"body", "mine now"}}),
            "403 you can only edit your own messages");
  // None of these refusals may be announced: alice's next message frame is expected to be the one
  // from the successful edit further down.
  EXPECT_EQ(bob->fail("message.edit", {{"messageId", "msg_none"}, {"body", "x"}}), "404 message not found");
  EXPECT_EQ(bob->fail("message.edit", {{"messageId", id}, {"body", "  "}}), "400 body: required");
  EXPECT_EQ(bob->fail("message.edit", {{"messageId", id}}), "400 invalid message.edit params");
  const json edited = bob->ok("message.edit", {{"messageId", id}, {"body", "hello again"}});
  EXPECT_EQ(edited["body"], "hello again");
  EXPECT_TRUE(edited["editedAt"].is_string());
  const json edit_frame = alice->frame("message");
  EXPECT_EQ(edit_frame["stream"], general);
  EXPECT_EQ(edit_frame["payload"]["message"], edited);

  // Reacting twice with one emoji toggles, and each call is announced.
  bob->settle("message");
  // The line before emptied bob's queue, so the next three message frames he reads are those of
  // the three reactions that follow.
  const json added = alice->ok("message.react", {{"messageId", id}, {"emoji", "👍"}});
  EXPECT_EQ(added["reactions"], (json{{{"emoji", "👍"}, {"userIds", {alice->user_id}}}}));
  const json both = bob->ok("message.react", {{"messageId", id}, {"emoji", "👍"}});
  EXPECT_EQ(both["reactions"], (json{{{"emoji", "👍"}, {"userIds", {alice->user_id, bob->user_id}}}}));
  // Alice's second call with the same emoji takes back her own reaction and leaves bob's in place.
  const json withdrawn = alice->ok("message.react", {{"messageId", id}, {"emoji", "👍"}});
  EXPECT_EQ(withdrawn["reactions"], (json{{{"emoji", "👍"}, {"userIds", {bob->user_id}}}}));
  // Each frame carries the whole message with the reactions as they stood after that call, and the
  // frames come in the order of the calls.
  for (const json& expected : {added, both, withdrawn})
    EXPECT_EQ(bob->frame("message")["payload"]["message"], expected);
  // When the last user withdraws, the emoji's entry disappears altogether; no entry with an empty
  // user list stays behind.
  EXPECT_EQ(bob->ok("message.react", {{"messageId", id}, {"emoji", "👍"}})["reactions"], json::array());

  struct Case {
    json params;
    std::string expected;
  };
  // The limit counts bytes, and 65 is one too many. Whitespace inside an emoji is refused, while a
  // blank one counts as missing.
  const std::vector<Case> react_refusals{
      {{{"messageId", id}, {"emoji", "a b"}}, "400 emoji: must not contain whitespace or control characters"},
      {{{"messageId", id}, {"emoji", "  "}}, "400 emoji: required"},
      {{{"messageId", id}, {"emoji", std::string(65, 'x')}}, "400 emoji: at most 64 bytes"},
      {{{"messageId", "msg_none"}, {"emoji", "x"}}, "404 message not found"},
      {{{"messageId", id}}, "400 invalid message.react params"},
  };
  for (const Case& c : react_refusals) EXPECT_EQ(alice->fail("message.react", c.params), c.expected) << c.params;

  // Only the author deletes; the deletion goes out on the channel's stream.
  EXPECT_EQ(alice->fail("message.delete", {{"messageId", id}}), "403 you can only delete your own messages");
  EXPECT_EQ(bob->fail("message.delete", json::object()), "400 invalid message.delete params");
  // Nothing was announced for the refused deletions, so the next messageDeleted frame must belong
  // to bob's own.
  EXPECT_EQ(alice->settle("messageDeleted"), std::vector<json>{});
  EXPECT_EQ(bob->ok("message.delete", {{"messageId", id}}), (json{{"ok", true}}));
  const json gone = alice->frame("messageDeleted");
  EXPECT_EQ(gone["stream"], general);
  EXPECT_EQ(gone["payload"], (json{{"type", "messageDeleted"}, {"channelId", general}, {"messageId", id}}));
  EXPECT_EQ(bob->fail("message.delete", {{"messageId", id}}), "404 message not found");
  // The message leaves the list entirely; no emptied entry remains in its place.
  EXPECT_EQ(alice->ok("message.list", {{"channelId", general}})["messages"], json::array());
}

TEST_F(ChatMessages, ListPagesWithinItsLimits) {
  auto alice = connect(account("alice", true));
  const std::string channel = alice->ok("channel.create", {{"name", "busy"}})["id"];
  // The manager was needed just to create the channel. With her connection closed, the 201
  // broadcasts that follow do not pile up on it unread.
  alice.reset();
  auto bob = connect(account("bob"));

  // Sent in batches well under the number of requests a client may have open.
  std::vector<std::string> ids;
  // The batches start at 0, 50, 100, 150 and 200, and the last one holds a single message. The
  // total of 201 is one more than the largest page, so even a full page has something left behind
  // it.
  for (int batch = 0; batch < 201; batch += 50) {
    std::vector<std::pair<std::string, json>> sends;
    for (int i = batch; i < std::min(batch + 50, 201); ++i)
      sends.emplace_back("message.send", json{{"channelId", channel}, {"body", "m" + std::to_string(i)}});
    for (const json& r : bob->call_all(sends)) {
      ASSERT_TRUE(r.contains("result")) << outcome(r);
      // ids[i] has to be the id of the message with body "m" + i, since the paging checks below
      // pick messages by that index. The answers must therefore be taken in the order of the
      // requests.
      ids.push_back(r["result"]["id"]);
    }
  }

  struct Case {
    // Null stands for a request without a limit, not for one that sends null.
    json limit;
    std::size_t count;
  };
  // No limit gives 50 messages, 0 is raised to 1 and 1000 is cut to 200. Values between are taken
  // as they are.
  for (const Case& c : std::vector<Case>{{nullptr, 50}, {0, 1}, {7, 7}, {200, 200}, {1000, 200}}) {
    json params{{"channelId", channel}};
    if (!c.limit.is_null()) params["limit"] = c.limit;
    const json page = bob->ok("message.list", params);
    ASSERT_EQ(page["messages"].size(), c.count) << c.limit;
    EXPECT_EQ(page["hasMore"], true) << c.limit;
    EXPECT_EQ(page["messages"].back()["body"], "m200") << c.limit;
    // A page holds the newest messages, with the oldest of them first. For a limit of 7 it runs
    // from m194, since 201 - 7 = 194, to m200.
    EXPECT_EQ(page["messages"].front()["body"], "m" + std::to_string(201 - c.count)) << c.limit;
  }

  // Walking back from the oldest message of a page.
  const json older = bob->ok("message.list", {{"channelId", channel}, {"limit", 50}, {"before", ids[151]}});
  // The message given as before is itself left out. ids[151] is m151, the oldest on a default
  // page, so the 50 messages ahead of it are m101 to m150 and the two pages join without gap or
  // overlap.
  ASSERT_EQ(older["messages"].size(), 50u);
  EXPECT_EQ(older["messages"].front()["body"], "m101");
  EXPECT_EQ(older["messages"].back()["body"], "m150");
  // Only m0 is older than m1, and hasMore must turn false once the start of the channel is
  // reached.
  const json oldest = bob->ok("message.list", {{"channelId", channel}, {"before", ids[1]}});
  EXPECT_EQ(oldest["messages"].size(), 1u);
  EXPECT_EQ(oldest["hasMore"], false);
  // An unknown before is no error; the answer is the newest page, as if it had been left out.
  EXPECT_EQ(bob->ok("message.list", {{"channelId", channel}, {"before", "msg_none"}})["messages"].back()["body"], "m200");

  // A search stops at 200 messages; an empty query with the filter lists
  // the channel oldest first.
  const json found = bob->ok("message.search", {{"query", ""}, {"channelId", channel}, {"hasAttachment", false}});
  // The cut falls at the new end: of the 201 messages m0 to m199 are returned and m200 is missing.
  // A list page without before keeps the newest ones instead.
  ASSERT_EQ(found.size(), 200u);
  EXPECT_EQ(found.front()["body"], "m0");
  EXPECT_EQ(found.back()["body"], "m199");

  // An unknown channel is an empty page, not an error.
  EXPECT_EQ(bob->ok("message.list", {{"channelId", "chn_none"}}), (json{{"messages", json::array()}, {"hasMore", false}}));
  EXPECT_EQ(bob->fail("message.list", {{"limit", 3}}), "400 invalid message.list params");
  // A limit of 0 is raised to 1, but a negative one is refused.
  EXPECT_EQ(bob->fail("message.list", {{"channelId", channel}, {"limit", -1}}), "400 invalid message.list params");
}

TEST_F(ChatMessages, SearchFindsWordsAndFallsBackToText) {
  auto alice = connect(account("alice", true));
  auto bob = connect(account("bob"));
  const std::string general = alice->ok("channel.create", {{"name", "general"}})["id"];
  const std::string other = alice->ok("channel.create", {{"name", "other"}})["id"];
  // Three messages in general have the word in different cases, one of them next to a lone
  // quotation mark. One has no match, and one match lies in another channel.
  for (const auto& [channel, body] : std::vector<std::pair<std::string, std::string>>{
           {general, "Quasar sighting tonight"},
           {general, "the QUASAR returns"},
           {general, "say \"Quasar now"},
           {general, "nothing to see"},
           {other, "quasar elsewhere"}})
    bob->ok("message.send", {{"channelId", channel}, {"body", body}});
  // The one message with an attachment does not contain the word, so the word and the attachment
  // filter can each be seen to work on its own.
  bob->ok("message.send", {{"channelId", general},
                           {"body", "chart attached"},
                           {"attachments", {attachment("c.png", "attachments/c.png", 9, "image/png")}}});

  // Leaves the order of the results out of the comparison. A multiset and not a set, so that a
  // message returned twice would still be noticed.
  auto bodies = [&](json params) {
    std::multiset<std::string> out;
    for (const json& m : alice->ok("message.search", std::move(params))) out.insert(m["body"].get<std::string>());
    return out;
  };
  using Set = std::multiset<std::string>;
  const Set in_general{"Quasar sighting tonight", "the QUASAR returns", "say \"Quasar now"};
  // The spaces around the query do not count, and neither does the case of the word.
  EXPECT_EQ(bodies({{"query", "  quasar "}, {"channelId", general}}), in_general);
  Set everywhere = in_general;
  everywhere.insert("quasar elsewhere");
  // Without a channelId the search covers the channels of the other tests on this server too. The
  // check holds as long as no other test of the suite writes this word.
  EXPECT_EQ(bodies({{"query", "quasar"}}), everywhere);
  // Not a valid full-text query: a plain case-insensitive substring search.
  EXPECT_EQ(bodies({{"query", "\"QUASAR"}}), Set{"say \"Quasar now"});
  EXPECT_EQ(bodies({{"query", "quasar"}, {"channelId", general}, {"hasAttachment", true}}), Set{});
  EXPECT_EQ(bodies({{"query", "quasar"}, {"channelId", general}, {"hasAttachment", false}}), in_general);
  // A blank query works together with the attachment filter and then lists what the filter lets
  // through. The next line shows that a blank query alone finds nothing.
  EXPECT_EQ(bodies({{"query", " "}, {"channelId", general}, {"hasAttachment", true}}), Set{"chart attached"});
  EXPECT_EQ(bodies({{"query", " "}}), Set{});
  EXPECT_EQ(bodies({{"query", "nebula"}}), Set{});
  EXPECT_EQ(alice->fail("message.search", {{"channelId", general}}), "400 invalid message.search params");
}

TEST_F(ChatMessages, ReadMarksReachOnlyTheCallersConnections) {
  // The account is kept because alice signs in twice with it; both connections belong to one
  // member.
  const auto alice_account = account("alice", true);
  auto alice = connect(alice_account);
  auto alice_again = connect(alice_account);
  auto bob = connect(account("bob"));
  const std::string channel = alice->ok("channel.create", {{"name", "reads"}})["id"];
  bob->ok("message.send", {{"channelId", channel}, {"body", "one"}});
  // The body has 59 + 1 + 10 = 70 characters, and the preview keeps the first 60, which end with
  // the é. That letter is bytes 60 and 61, so a cut after 60 bytes would split it.
  const std::string long_body = std::string(59, 'a') + "é" + std::string(10, 'z');
  const json last = bob->ok("message.send", {{"channelId", channel}, {"body", long_body}});

  // Picks this test's channel out of a list that may also hold those of other tests. If it is
  // missing, the failure is recorded and a null value returned.
  auto summary = [&](Member& m) {
    for (const json& s : m.ok("channel.summaries", json::object()))
      if (s["channelId"] == channel) return s;
    ADD_FAILURE() << "no summary for " << channel;
    return json();
  };
  const json before = summary(*alice);
  EXPECT_EQ(before["name"], "reads");
  // Alice has read nothing yet, so both of bob's messages count.
  EXPECT_EQ(before["unread"], 2);
  EXPECT_EQ(before["lastPreview"], std::string(59, 'a') + "é");
  EXPECT_EQ(before["lastAt"], last["sentAt"]);

  const json read = alice->ok("channel.read", {{"channelId", channel}});
  EXPECT_EQ(read["channelId"], channel);
  ASSERT_TRUE(read["lastReadAt"].is_string());
  // The connection that made the call gets the frame as well, with the same time as in the reply.
  for (Member* m : {alice.get(), alice_again.get()}) {
    const json f = m->frame("read");
    EXPECT_EQ(f["payload"], (json{{"type", "read"}, {"channelId", channel}, {"lastReadAt", read["lastReadAt"]}}));
    EXPECT_FALSE(f.contains("stream"));
  }
  EXPECT_TRUE(bob->settle("read").empty());

  // The marker is the reader's own: the author's messages stay unread for him.
  EXPECT_EQ(summary(*alice)["unread"], 0);
  // Reading moves the reader's marker but not the time of the channel's last message.
  EXPECT_EQ(summary(*alice)["lastAt"], last["sentAt"]);
  EXPECT_EQ(summary(*bob)["unread"], 2);
  bob->ok("message.send", {{"channelId", channel}, {"body", "three"}});
  // Just the message sent after the marker counts, so the number goes from 0 to 1 and not back to
  // 3.
  EXPECT_EQ(summary(*alice)["unread"], 1);
  EXPECT_EQ(summary(*alice_again)["lastPreview"], "three");

  EXPECT_EQ(alice->fail("channel.read", {{"channelId", "chn_none"}}), "404 no such channel");
  EXPECT_EQ(alice->fail("channel.read", json::object()), "400 invalid channel.read params");
}

// ---- presence and typing ----

TEST_F(ChatPresence, TypingGoesOutOnTheChannelStream) {
  auto alice = connect(account("alice", true));
  auto bob = connect(account("bob"));
  const std::string channel = alice->ok("channel.create", {{"name", "chatter"}})["id"];

  for (const bool typing : {true, false}) {
    EXPECT_EQ(bob->ok("typing.set", {{"channelId", channel}, {"typing", typing}}), (json{{"ok", true}}));
    // The raw text compared at the end of this pass is that of the frame read here, so no other
    // frame may be read in between. Text is needed there because comparing parsed JSON ignores the
    // order of the keys.
    const json f = alice->frame("typing");
    EXPECT_EQ(f["stream"], channel);
    EXPECT_EQ(f["payload"],
              (json{{"type", "typing"}, {"channelId", channel}, {"userId", bob->user_id}, {"typing", typing}}));
    // The envelope's members in their fixed order, the payload's by key.
    EXPECT_EQ(alice->last_frame_text(), R"({"v":1,"kind":"event","stream":")" + channel +
                                            R"(","payload":{"channelId":")" + channel + R"(","type":"typing","typing":)" +
                                            (typing ? "true" : "false") + R"(,"userId":")" + bob->user_id + R"("}})");
  }
  EXPECT_EQ(bob->fail("typing.set", {{"channelId", "chn_none"}, {"typing", true}}), "404 no such channel");
  EXPECT_EQ(bob->fail("typing.set", {{"channelId", channel}}), "400 invalid typing.set params");
  // Both frames of the loop have been taken, so one found here would come from a refused call.
  EXPECT_TRUE(alice->settle("typing").empty());
}

TEST_F(ChatPresence, StateAndStatusAreBroadcast) {
  auto alice = connect(account("alice"));
  auto bob = connect(account("bob"));
  // Bob may also get presence frames about other members, so the waits below name alice.
  auto of_alice = about_user(alice->user_id);

  EXPECT_EQ(alice->ok("presence.set", {{"state", "away"}})["state"], "away");
  // The predicate asks for the state too, since a frame about alice from before the change could
  // still be waiting.
  EXPECT_EQ(bob->frame("presence", [&](const json& p) { return of_alice(p) && p["presence"]["state"] == "away"; })
                ["payload"]["presence"]["userId"],
            alice->user_id);
  // A connected member cannot make itself offline, but the frame goes out anyway.
  EXPECT_EQ(alice->ok("presence.set", {{"state", "offline"}})["state"], "away");
  // The frame shows the state that holds, away, and not the one that was asked for.
  EXPECT_EQ(bob->frame("presence", of_alice)["payload"]["presence"]["state"], "away");
  EXPECT_EQ(alice->fail("presence.set", {{"state", "busy"}}), "400 invalid presence.set params");

  struct Case {
    json status;
    json expected;  // null: no status; a status always carries both keys
  };
  // Text is trimmed and cut, 130 characters to 128. An emoji that contains a space or has more
  // than 64 bytes is dropped, not cut, and the text is kept. Blank text beside a valid emoji
  // becomes an empty string; blank text alone means no status.
  const std::vector<Case> statuses{
      {{{"text", "  raiding  "}, {"emoji", " 🎮 "}}, {{"text", "raiding"}, {"emoji", "🎮"}}},
      {{{"text", "   "}, {"emoji", "🎮"}}, {{"text", ""}, {"emoji", "🎮"}}},
      {{{"text", "afk"}, {"emoji", "a b"}}, {{"text", "afk"}, {"emoji", nullptr}}},
      {{{"text", "long"}, {"emoji", std::string(65, 'e')}}, {{"text", "long"}, {"emoji", nullptr}}},
      {{{"text", std::string(130, 't')}}, {{"text", std::string(128, 't')}, {"emoji", nullptr}}},
      {{{"text", "   "}}, nullptr},
      {nullptr, nullptr},
  };
  for (const Case& c : statuses) {
    const json view = alice->ok("presence.setStatus", {{"customStatus", c.status}});
    EXPECT_EQ(at(view, "/customStatus"), c.expected) << c.status;
    // Each pass takes one frame about alice, which must equal the reply. The last two rows both
    // end without a status, and the second is still announced although nothing is different.
    EXPECT_EQ(at(bob->frame("presence", of_alice), "/payload/presence"), view) << c.status;
  }
  EXPECT_EQ(alice->fail("presence.setStatus", {{"customStatus", 5}}), "400 invalid presence.setStatus params");
}

TEST_F(ChatPresence, ActivityIsCleanedAndRateLimited) {
  auto alice = connect(account("alice"));
  auto bob = connect(account("bob"));
  auto of_alice = about_user(alice->user_id);

  // One thing is wrong in each: a capital in the id, a name ending in .EXE, a slash, a backslash,
  // an empty id, an id of 49 characters, and a name of nothing but control characters and a space.
  // The valid activity that follows is accepted at once, so refusals do not use up the rate limit.
  for (const json& bad : {json{{"gameId", "Game"}, {"name", "x"}}, json{{"gameId", "g"}, {"name", "RUN.EXE"}},
                          json{{"gameId", "g"}, {"name", "a/b"}}, json{{"gameId", "g"}, {"name", "a\\b"}},
                          json{{"gameId", ""}, {"name", "x"}}, json{{"gameId", std::string(49, 'g')}, {"name", "x"}},
                          json{{"gameId", "g"}, {"name", "\x01 \x02"}}})
    EXPECT_EQ(alice->fail("presence.setActivity", {{"activity", bad}}), "400 invalid activity") << bad;
  EXPECT_EQ(alice->fail("presence.setActivity", {{"activity", 5}}), "400 invalid presence.setActivity params");

  // Both values are trimmed, the control character is removed, and the 100 letters of the name are
  // cut to 64.
  const json view = alice->ok("presence.setActivity",
                              {{"activity", {{"gameId", " sc-1 "}, {"name", " " + std::string(100, 'n') + "\x01"}}}});
  EXPECT_EQ(view["activity"]["gameId"], "sc-1");
  EXPECT_EQ(view["activity"]["name"], std::string(64, 'n'));
  EXPECT_EQ(at(bob->frame("presence", of_alice), "/payload/presence"), view);

  // The same activity again changes nothing and announces nothing; another
  // game at once is too fast.
  EXPECT_EQ(alice->ok("presence.setActivity", {{"activity", {{"gameId", "sc-1"}, {"name", std::string(64, 'n')}}}}),
            view);
  // Relies on following the accepted activity closely, since the refusal is about the time between
  // two changes.
  EXPECT_EQ(alice->fail("presence.setActivity", {{"activity", {{"gameId", "other"}, {"name", "Other"}}}}),
            "429 activity changing too fast");
  // Frames about other members may arrive, so the check is that none is about alice. It covers
  // both the repeated activity and the refused one.
  for (const json& p : bob->settle("presence")) EXPECT_FALSE(of_alice(p)) << p;
}

// ---- calls ----

TEST_F(ChatCalls, JoinMoveFlagsAndDisconnect) {
  // Kept for a second connection near the end, which shows what closing one of two does.
  const auto alice_account = account("alice", true);
  auto alice = connect(alice_account);
  auto bob = connect(account("bob"));
  const std::string text = alice->ok("channel.create", {{"name", "talk"}})["id"];
  const std::string v1 = alice->ok("channel.create", {{"name", "voice one"}, {"kind", "voice"}})["id"];
  const std::string v2 = alice->ok("channel.create", {{"name", "voice two"}, {"kind", "voice"}})["id"];
  // Returns the payloads of the call frames that came since the last look and takes them off the
  // queue. Each comparison below therefore accounts for exactly the frames since the one before,
  // so adding or moving a call here changes the lists that follow.
  auto call_frames = [](Member& m) { return m.settle("call"); };
  auto frame_of = [](const std::string& channel, const json& participants) {
    return json{{"type", "call"}, {"channelId", channel}, {"participants", participants}};
  };

  struct Case {
    const char* method;
    json params;
    std::string expected;
  };
  // Bob is in no call yet, so the last two rows show that params are checked before it matters
  // whether he takes part.
  const std::vector<Case> refusals{
      {"call.join", {{"channelId", text}}, "400 not a voice channel"},
      {"call.join", {{"channelId", "chn_none"}}, "404 no such channel"},
      {"call.join", json::object(), "400 invalid call.join params"},
      {"call.leave", json::object(), "400 invalid call.leave params"},
      {"call.setMuted", {{"channelId", v1}}, "400 invalid call.setMuted params"},
      {"call.setScreenSharing", {{"channelId", v1}, {"sharing", "yes"}}, "400 invalid call.setScreenSharing params"},
  };
  for (const Case& c : refusals) EXPECT_EQ(bob->fail(c.method, c.params), c.expected) << c.method << c.params;

  // The reply is the list of everyone in the call, not just the caller's entry, and the same list
  // goes out in the frame.
  const json joined = bob->ok("call.join", {{"channelId", v1}});
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0]["userId"], bob->user_id);
  EXPECT_EQ(joined[0]["muted"], false);
  EXPECT_EQ(joined[0]["screenSharing"], false);
  EXPECT_TRUE(joined[0]["joinedAt"].is_string());
  // Exactly one frame, which also shows that the refused requests above announced nothing.
  EXPECT_EQ(call_frames(*alice), (std::vector<json>{frame_of(v1, joined)}));

  const json two = alice->ok("call.join", {{"channelId", v1}});
  ASSERT_EQ(two.size(), 2u);
  // Participants are ordered by user id, not by when they joined.
  EXPECT_LT(two[0]["userId"].get<std::string>(), two[1]["userId"].get<std::string>());
  EXPECT_EQ(call_frames(*bob), (std::vector<json>{frame_of(v1, joined), frame_of(v1, two)}));

  // A participant's flags: one frame each, carrying the whole call.
  const json muted = bob->ok("call.setMuted", {{"channelId", v1}, {"muted", true}});
  // The reply still shows bob as muted: setting one flag leaves the other alone.
  const json sharing = bob->ok("call.setScreenSharing", {{"channelId", v1}, {"sharing", true}});
  for (const json& p : sharing)
    if (p["userId"] == bob->user_id) {
      EXPECT_EQ(p["muted"], true);
      EXPECT_EQ(p["screenSharing"], true);
      EXPECT_EQ(p["joinedAt"], joined[0]["joinedAt"]);
    } else {
      EXPECT_EQ(p["muted"], false);
    }
  // The first of the three is alice's own join, which she had not read yet.
  EXPECT_EQ(call_frames(*alice), (std::vector<json>{frame_of(v1, two), frame_of(v1, muted), frame_of(v1, sharing)}));

  // Joining the same call again keeps the entry as it is.
  EXPECT_EQ(bob->ok("call.join", {{"channelId", v1}}), sharing);

  // Outside a call nothing changes and nothing is sent.
  EXPECT_EQ(alice->ok("call.leave", {{"channelId", v2}}), json::array());
  EXPECT_EQ(alice->ok("call.setMuted", {{"channelId", v2}, {"muted", true}}), json::array());
  EXPECT_EQ(alice->ok("call.setScreenSharing", {{"channelId", v2}, {"sharing", true}}), json::array());
  // An unknown channel gives the same empty list as an empty call, while joining it is answered
  // with a 404.
  EXPECT_EQ(alice->ok("call.setMuted", {{"channelId", "chn_none"}, {"muted", true}}), json::array());
  // The repeated join changed nothing and was still announced, unlike the four no-ops after it.
  EXPECT_EQ(call_frames(*alice), (std::vector<json>{frame_of(v1, sharing)}));  // the repeated join only
  EXPECT_EQ(call_frames(*bob), (std::vector<json>{frame_of(v1, muted), frame_of(v1, sharing), frame_of(v1, sharing)}));

  // A second join moves the member: the old call without it, then the new one.
  const json moved = bob->ok("call.join", {{"channelId", v2}});
  ASSERT_EQ(moved.size(), 1u);
  // Bob was muted in the old call. The move gives him a fresh entry, so the flag does not come
  // along.
  EXPECT_EQ(moved[0]["muted"], false);
  // The reply shows the call she asked about, with bob in it, and not the call she is in.
  const json alice_alone = alice->ok("call.leave", {{"channelId", v2}});  // not in it: a no-op
  EXPECT_EQ(alice_alone, moved);
  // There must be two frames, one for each side of the move. The old call comes first, so nobody
  // sees bob in both at once.
  std::vector<json> seen = call_frames(*alice);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["channelId"], v1);
  ASSERT_EQ(seen[0]["participants"].size(), 1u);
  EXPECT_EQ(seen[0]["participants"][0]["userId"], alice->user_id);
  EXPECT_EQ(seen[1], frame_of(v2, moved));

  // A new connection is told about the calls in progress.
  auto carol = connect(account("carol"));
  const json snapshot = carol->frame("callSnapshot");
  // Collected by channel id so that the order of the rooms does not matter. A missing room reads
  // as null and fails the comparison.
  std::map<std::string, json> rooms;
  for (const json& r : snapshot["payload"]["rooms"]) rooms[r["channelId"]] = r["participants"];
  EXPECT_EQ(rooms[v1], seen[0]["participants"]);
  EXPECT_EQ(rooms[v2], moved);

  // Leaving by disconnecting: the member is taken out of its call.
  bob.reset();
  // Waiting for this frame also makes sure that the server has noticed the closed connection
  // before the calls are checked further.
  EXPECT_EQ(alice->frame("call", about_channel(v2))["payload"], frame_of(v2, json::array()));
  EXPECT_EQ(carol->frame("call", about_channel(v2))["payload"], frame_of(v2, json::array()));
  // The reply confirms that the call itself is empty and not merely announced as empty.
  EXPECT_EQ(carol->ok("call.leave", {{"channelId", v2}}), json::array());

  // Closing any one connection of a member takes it out of its call, even
  // while another connection stays open.
  auto alice_again = connect(alice_account);
  // This connection never joined a call; its closing still removes the entry that alice made
  // through her first one.
  alice_again.reset();
  EXPECT_EQ(carol->frame("call", about_channel(v1))["payload"], frame_of(v1, json::array()));
  // Her first connection still works and finds the call empty. Leaving again changes nothing, and
  // the next line checks that carol is told nothing.
  EXPECT_EQ(alice->ok("call.leave", {{"channelId", v1}}), json::array());
  EXPECT_EQ(carol->settle("call"), std::vector<json>{});
}

}  // namespace chat_test
