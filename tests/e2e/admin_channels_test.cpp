// The admin plane's channel, category and template routes over HTTP against
// the real binary, with a member's live connection watching the frames that
// the changes send.

#include <atomic>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "admin_helpers.hpp"
#include "support/server.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace admin_channels_test {

using admin_e2e::admin_json;
using admin_e2e::audit_entries;
using admin_e2e::LiveClient;

// The chat database, and the identity file that one test blocks, lie under this folder.
fs::path data_dir(const support::TestServer& s) { return s.dir().path() / "data"; }

json channel_list(support::TestServer& s) { return admin_json(s, "GET", "/admin/channels"); }

// Gives the channel's record from the list, or a JSON null when no channel has the id; callers
// test with is_null() or compare the whole record.
json find_channel(support::TestServer& s, const std::string& id) {
  // The list is held in a variable because a range-for over a member of a temporary would walk
  // through a value already destroyed.
  const json list = channel_list(s);
  for (const auto& c : list["channels"])
    if (c["id"] == id) return c;
  return nullptr;
}

// The names come in the order of the server's list, so comparing them also checks the sorting.
std::vector<std::string> channel_names(support::TestServer& s) {
  std::vector<std::string> names;
  const json list = channel_list(s);
  for (const auto& c : list["channels"]) names.push_back(c["name"]);
  return names;
}

// Puts a folder where the chat database is, so every open of it fails.
void break_chat_store(support::TestServer& s) {
  ASSERT_EQ(s.admin("GET", "/admin/channels").status, 200);  // the file exists from here on
  // The paths are collected first and the files removed afterwards, so the folder does not change
  // while it is being walked.
  std::vector<fs::path> found;
  for (const auto& e : fs::recursive_directory_iterator(data_dir(s)))
    if (e.path().filename() == "messaging.db") found.push_back(e.path());
  // Exactly one match is required: with none, or with several, the test would break the wrong
  // thing or nothing at all.
  ASSERT_EQ(found.size(), 1u);
  // The side files of SQLite go as well, so that nothing of the old database remains. Removing a
  // file that does not exist is no error.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(found[0].string() + suffix);
  // SQLite cannot open a folder as a database, so the failure does not depend on file permissions
  // or on the user who runs the test.
  fs::create_directory(found[0]);
}

// The declared key order of a single channel sent over HTTP.
const std::regex kChannelBody(
    R"re(\{"id":"chn_[^"]+","workspaceId":"wks_server","name":"[^"]*","createdAt":"[^"]+","categoryId":(null|"cat_[^"]+"),"position":-?\d+,"kind":"(text|voice|tactical)","topic":"[^"]*"\})re");

// ---- channels ----

TEST(AdminChannels, CreateAnnouncesAndListsInStoreOrder) {
  support::TestServer s({}, /*with_admin=*/true);
  const auto member = s.register_member("watcher");
  // The watcher connects before the first change and waits for its welcome; a frame sent before
  // that could be missed.
  LiveClient live(s.port(), member.token);
  ASSERT_TRUE(live.welcomed());

  // Any kind but the three known ones becomes a text channel; name and topic
  // are trimmed, the topic cut to 300 characters.
  const auto created = s.admin("POST", "/admin/channels",
                               json({{"name", "  General "}, {"kind", "Voice"}, {"topic", " " + std::string(400, 't')},
                                     {"position", 5}})
                                   .dump());
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.header("content-type"), "application/json");
  // The key order is checked on the raw text, because parsing into nlohmann::json sorts the keys
  // and loses it.
  EXPECT_TRUE(std::regex_match(created.body, kChannelBody)) << created.body;
  const json general = json::parse(created.body);
  EXPECT_EQ(general["name"], "General");
  // Kinds are compared with their case: "Voice" is not "voice" and falls back to text.
  EXPECT_EQ(general["kind"], "text");
  // The leading space is trimmed before the cut, otherwise it would take one of the 300 places and
  // leave 299 letters.
  EXPECT_EQ(general["topic"], std::string(300, 't'));
  EXPECT_EQ(general["position"], 5);
  EXPECT_TRUE(general["categoryId"].is_null());

  // The connected member hears of it, in the hub's sorted key order.
  const auto frame = live.frame("channel");
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->value["payload"]["channel"], general);
  // The parsed value cannot show the order of keys, so the frame's text is searched for the
  // beginning that sorted keys give.
  EXPECT_NE(frame->text.find(R"("channel":{"categoryId":null,"createdAt":)"), std::string::npos) << frame->text;

  const json entry = audit_entries(s, 1).at(0);
  EXPECT_EQ(entry["action"], "channel.create");
  // The audit entry records the kind and name as stored, not as sent: "text" for "Voice", and the
  // name without its spaces.
  EXPECT_EQ(entry["detail"], json({{"id", general["id"]}, {"kind", "text"}, {"name", "General"}}));

  // The category is made first, because a channel can only name a category that exists.
  const json category = admin_json(s, "POST", "/admin/categories", R"({"name":"Ops","position":1})");
  const auto comms = s.admin("POST", "/admin/channels",
                             json({{"name", "comms"}, {"kind", "voice"}, {"categoryId", category["id"]},
                                   {"position", -4}})
                                 .dump());
  ASSERT_EQ(comms.status, 200) << comms.body;
  EXPECT_TRUE(std::regex_match(comms.body, kChannelBody)) << comms.body;
  EXPECT_EQ(json::parse(comms.body)["categoryId"], category["id"]);
  EXPECT_EQ(json::parse(comms.body)["kind"], "voice");
  // Same position as General, created later: listed after it.
  ASSERT_EQ(s.admin("POST", "/admin/channels", R"({"name":"later","kind":"tactical","position":5})").status, 200);

  const auto listed = s.admin("GET", "/admin/channels");
  ASSERT_EQ(listed.status, 200);
  // Lists carry each record as a sorted value.
  EXPECT_TRUE(listed.body.starts_with(R"({"categories":[{"id":")")) << listed.body;
  // Two things are checked at once: categoryId comes first in the record, and the first channel is
  // the one in the category, thus comms.
  EXPECT_NE(listed.body.find(R"("channels":[{"categoryId":")" + category["id"].get<std::string>()), std::string::npos)
      << listed.body;
  const json list = json::parse(listed.body);
  EXPECT_EQ(list["categories"], json::array({category}));
  // Positions rise: comms at -4, then General and later, both at 5, in the order they were
  // created.
  EXPECT_EQ(channel_names(s), (std::vector<std::string>{"comms", "General", "later"}));
  // The record in the list holds the same values as the reply to its creation; only the order of
  // the keys differs.
  EXPECT_EQ(list["channels"][1], general);
}

TEST(AdminChannels, CreateRefusalsChangeNothing) {
  support::TestServer s({}, true);
  // A name of spaces alone counts as missing, since it is trimmed first. 51 characters is the
  // shortest name over the limit of 50.
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      {"{}", "name: required"},
      {R"({"name":"   "})", "name: required"},
      {json({{"name", std::string(51, 'n')}}).dump(), "name: must be <= 50 characters"},
      {R"({"name":"ok","categoryId":"cat_missing"})", "channel: unknown category"},
  };
  for (const auto& c : cases) {
    const auto r = s.admin("POST", "/admin/channels", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    // The expected body is built with dump(), so the reply must match byte for byte, without
    // spaces.
    EXPECT_EQ(r.body, json({{"error", c.error}}).dump()) << c.body;
  }
  // The server is new, so both lists must still be empty: a refusal neither stores a channel nor
  // leaves an audit entry.
  EXPECT_EQ(channel_list(s)["channels"], json::array());
  EXPECT_EQ(audit_entries(s), json::array());
}

TEST(AdminChannels, PatchKeepsAbsentRefusesNullAndClearsCategory) {
  support::TestServer s({}, true);
  const auto member = s.register_member("watcher");
  LiveClient live(s.port(), member.token);
  ASSERT_TRUE(live.welcomed());

  const json category = admin_json(s, "POST", "/admin/categories", R"({"name":"Ops"})");
  const std::string cat = category["id"];
  // The channel starts with a value in each field that the later steps change, so a field wrongly
  // reset would show.
  const json original = admin_json(
      s, "POST", "/admin/channels",
      json({{"name", "general"}, {"topic", "old"}, {"position", 3}, {"categoryId", cat}}).dump());
  const std::string id = original["id"];
  const std::string path = "/admin/channels/" + id;
  // The frame of the creation is taken out here. Left in the queue, it would be mistaken below for
  // the frame of the first update.
  ASSERT_TRUE(live.frame("channel").has_value());

  // Three of the four null refusals end with this hint; the one for the topic has a longer hint of
  // its own.
  const std::string keep = " (omit it to keep the current value)";
  // An unknown kind is refused here, although creation turns it into text. An array without
  // elements gives no field and is answered like an empty object.
  const struct {
    std::string body;
    std::string error;
  } refusals[] = {
      {"{}", "channel: nothing to update"},
      {"[]", "channel: nothing to update"},
      {R"({"name":null})", "channel update: name cannot be null" + keep},
      {R"({"kind":null})", "channel update: kind cannot be null" + keep},
      {R"({"topic":null})", R"(channel update: topic cannot be null (omit it to keep the current value; send "" to clear it))"},
      {R"({"position":null})", "channel update: position cannot be null" + keep},
      // Nulls are judged name, kind, topic, position, whatever the body's order.
      {R"({"position":null,"topic":null,"kind":null})", "channel update: kind cannot be null" + keep},
      {R"({"topic":null,"position":null,"name":"x"})", R"(channel update: topic cannot be null (omit it to keep the current value; send "" to clear it))"},
      {R"({"kind":"Voice"})", R"(channel: unknown kind "Voice" (one of text, voice, tactical))"},
      {R"({"kind":""})", R"(channel: unknown kind "" (one of text, voice, tactical))"},
      {R"({"categoryId":"cat_missing"})", "channel: unknown category"},
      {R"({"name":""})", "name: required"},
      {json({{"name", std::string(51, 'n')}}).dump(), "name: must be <= 50 characters"},
  };
  for (const auto& c : refusals) {
    const auto r = s.admin("PUT", path, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, json({{"error", c.error}}).dump()) << c.body;
  }
  // The whole record is compared, so a refused body such as the one with a null topic and the name
  // "x" may not have changed even its valid field.
  EXPECT_EQ(find_channel(s, id), original);
  EXPECT_EQ(audit_entries(s, 1).at(0)["action"], "channel.create") << "refusals are not audited";

  // Each success changes only what the body gives.
  json expected = original;
  // Each step lists the fields it should change; an empty map marks the one body that must be
  // refused. The steps build on each other, so their order matters.
  const struct {
    std::string body;
    std::map<std::string, json> changes;
  } steps[] = {
      {R"({"name":"  Renamed "})", {{"name", "Renamed"}}},
      {R"({"topic":""})", {{"topic", ""}}},
      {R"({"categoryId":null})", {{"categoryId", nullptr}}},
      {json({{"categoryId", cat}, {"position", -2}, {"kind", "voice"}, {"topic", " t "}}).dump(),
       {{"categoryId", cat}, {"position", -2}, {"kind", "voice"}, {"topic", "t"}}},
      {R"({"kind":"tactical","unknown":{"deep":[1,{"x":null}]}})", {{"kind", "tactical"}}},
      // The array form: fields in declared order, null given as null.
      {R"([null,null,null])", {}},
      {R"(["Arrayed"])", {{"name", "Arrayed"}}},
  };
  bool first = true;
  for (const auto& step : steps) {
    const auto r = s.admin("PUT", path, step.body);
    // The refused step leaves the loop here, before a frame is awaited: none is sent, and waiting
    // would fail the test.
    if (step.changes.empty()) {
      // Nulls in the array form are refused like nulls in the object form.
      EXPECT_EQ(r.status, 400) << step.body;
      EXPECT_EQ(r.body, json({{"error", "channel update: name cannot be null" + keep}}).dump()) << step.body;
      continue;
    }
    // The changes pile up in expected. After the third step, for example, it holds the new name,
    // an empty topic and no category, while kind and position are still the original ones.
    for (const auto& [key, value] : step.changes) expected[key] = value;
    ASSERT_EQ(r.status, 200) << step.body << ": " << r.body;
    EXPECT_TRUE(std::regex_match(r.body, kChannelBody)) << r.body;
    EXPECT_EQ(json::parse(r.body), expected) << step.body;
    // The reply alone could echo the request, so the channel is also read back from the list.
    EXPECT_EQ(find_channel(s, id), expected) << step.body;
    // The first frame after the refusals is the first success: the refusals sent none.
    const auto frame = live.frame("channel");
    ASSERT_TRUE(frame.has_value()) << step.body;
    // The same frames show that the refusals were silent: a frame sent by one would arrive first
    // and hold the unchanged channel.
    EXPECT_EQ(frame->value["payload"]["channel"], expected) << (first ? "a refusal sent a frame" : step.body);
    first = false;
    const json entry = audit_entries(s, 1).at(0);
    EXPECT_EQ(entry["action"], "channel.update");
    // The entry gives the id and the current name, whichever fields were changed.
    EXPECT_EQ(entry["detail"], json({{"id", id}, {"name", expected["name"]}}));
  }

  // A missing channel is a store refusal here, never a 404.
  const auto missing = s.admin("PUT", "/admin/channels/chn_missing", R"({"name":"x"})");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, R"({"error":"channel: not found"})");
  // Two equal keys are refused although both values agree, so the repetition must be noticed while
  // reading the text; a parsed object would keep only one of them.
  const auto twice = s.admin("PUT", path, R"({"categoryId":null,"categoryId":null})");
  EXPECT_EQ(twice.status, 422);
  EXPECT_NE(twice.body.find("duplicate field `categoryId`"), std::string::npos) << twice.body;
}

TEST(AdminChannels, DeleteAnnouncesAndAudits) {
  support::TestServer s({}, true);
  const auto member = s.register_member("watcher");
  LiveClient live(s.port(), member.token);
  ASSERT_TRUE(live.welcomed());
  const std::string gone = admin_json(s, "POST", "/admin/channels", R"({"name":"gone"})")["id"];
  // A second channel stays behind to show that the deletion removes only the one it names.
  const std::string kept = admin_json(s, "POST", "/admin/channels", R"({"name":"kept"})")["id"];

  // Here a missing channel is a 404, unlike in the update route, where the same case is answered
  // with 400.
  const auto unknown = s.admin("DELETE", "/admin/channels/chn_missing");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"error":"unknown channel"})");

  const auto deleted = s.admin("DELETE", "/admin/channels/" + gone);
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  // The watcher first got the frames of the two creations; this waits for the one of type
  // channelDeleted, which carries only the id.
  const auto frame = live.frame("channelDeleted");
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->value["payload"]["channelId"], gone);
  EXPECT_EQ(channel_names(s), std::vector<std::string>{"kept"});
  const json entry = audit_entries(s, 1).at(0);
  EXPECT_EQ(entry["action"], "channel.delete");
  EXPECT_EQ(entry["detail"], json({{"id", gone}}));

  // A second deletion finds nothing and gets 404 rather than another 204.
  EXPECT_EQ(s.admin("DELETE", "/admin/channels/" + gone).status, 404);
  EXPECT_FALSE(find_channel(s, kept).is_null());
}

// ---- categories ----

TEST(AdminCategories, CreateUpdateDelete) {
  support::TestServer s({}, true);
  // One space and 70 letters are sent: the space is trimmed and the rest cut to 60. A long
  // category name is shortened, whereas a long channel name is refused.
  const auto created = s.admin("POST", "/admin/categories", json({{"name", " " + std::string(70, 'c')}}).dump());
  ASSERT_EQ(created.status, 200) << created.body;
  // Without a position in the body, the category is created at 0.
  EXPECT_TRUE(std::regex_match(created.body, std::regex(R"(\{"id":"cat_[^"]+","name":"c{60}","position":0\})")))
      << created.body;
  const json cat = json::parse(created.body);
  const std::string id = cat["id"];
  const json entry = audit_entries(s, 1).at(0);
  EXPECT_EQ(entry["action"], "category.create");
  EXPECT_EQ(entry["detail"], json({{"id", id}, {"name", std::string(60, 'c')}}));

  // A name is needed for an update too, even when only the position should change. An unknown
  // category is a 404 here, while an unknown channel in an update gets 400.
  const struct {
    std::string method, target, body;
    int status;
    std::string reply;
  } refusals[] = {
      {"POST", "/admin/categories", "{}", 400, R"({"error":"category: name required"})"},
      {"POST", "/admin/categories", R"({"name":"  ","position":3})", 400, R"({"error":"category: name required"})"},
      {"PUT", "/admin/categories/" + id, R"({"position":4})", 400, R"({"error":"category: name required"})"},
      {"PUT", "/admin/categories/cat_missing", R"({"name":"x"})", 404, R"({"error":"unknown category"})"},
      {"DELETE", "/admin/categories/cat_missing", "", 404, R"({"error":"unknown category"})"},
  };
  for (const auto& c : refusals) {
    const auto r = s.admin(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body;
    EXPECT_EQ(r.body, c.reply) << c.method << " " << c.target << " " << c.body;
  }

  // An update writes both fields: without a position the category goes to 0.
  ASSERT_EQ(s.admin("PUT", "/admin/categories/" + id, R"({"name":"Ops","position":9})").status, 200);
  EXPECT_EQ(channel_list(s)["categories"][0]["position"], 9);
  // The array form fills the fields in order, so one element gives only the name, and the position
  // of 9 set just before falls back to 0.
  const auto renamed = s.admin("PUT", "/admin/categories/" + id, R"(["Solo"])");
  EXPECT_EQ(renamed.status, 200);
  EXPECT_EQ(renamed.body, json({{"updated", id}}).dump());
  EXPECT_EQ(channel_list(s)["categories"], json::array({{{"id", id}, {"name", "Solo"}, {"position", 0}}}));
  EXPECT_EQ(audit_entries(s, 1).at(0)["action"], "category.create") << "category updates are not audited";

  // Deleting a category keeps its channels, outside any category.
  const std::string a = admin_json(s, "POST", "/admin/channels", json({{"name", "a"}, {"categoryId", id}}).dump())["id"];
  ASSERT_EQ(s.admin("POST", "/admin/channels", json({{"name", "b"}, {"categoryId", id}}).dump()).status, 200);
  // Two channels are in the category at this point, so the checks below cover more than a single
  // row.
  const auto deleted = s.admin("DELETE", "/admin/categories/" + id);
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  const json list = channel_list(s);
  EXPECT_EQ(list["categories"], json::array());
  ASSERT_EQ(list["channels"].size(), 2u);
  for (const auto& c : list["channels"]) EXPECT_TRUE(c["categoryId"].is_null()) << c.dump();
  // Unlike an update, a deletion is audited, with the id alone.
  EXPECT_EQ(audit_entries(s, 1).at(0)["detail"], json({{"id", id}}));
  EXPECT_EQ(s.admin("DELETE", "/admin/categories/" + id).status, 404);
  // The deleted id is no longer accepted for a channel, so a channel cannot be put back into a
  // category that is gone.
  EXPECT_EQ(s.admin("PUT", "/admin/channels/" + a, json({{"categoryId", id}}).dump()).body,
            R"({"error":"channel: unknown category"})");
}

// ---- bodies and routes ----

TEST(AdminChannels, BodyReaderRefusalsAndMethods) {
  support::TestServer s({}, true);
  const std::string deserialize = "Failed to deserialize the JSON body into the target type: ";
  // The number 4.0 and -0 do not count as i64, and 9223372036854775808 is one more than the
  // largest. Five array elements fill the fields, so the sixth is trailing text and gets 400
  // instead of 422. The ids ending in x do not exist, yet the body is judged first.
  const struct {
    std::string method, target, body;
    int status;
    std::string prefix;
    std::string contains;
  } cases[] = {
      {"POST", "/admin/channels", R"({"name":null})", 422, deserialize + "name: ", "a string"},
      {"POST", "/admin/channels", R"({"name":"a","position":4.0})", 422, deserialize + "position: ", "i64"},
      {"POST", "/admin/channels", R"({"name":"a","position":-0})", 422, deserialize + "position: ", "i64"},
      {"POST", "/admin/channels", R"({"name":"a","position":9223372036854775808})", 422, deserialize + "position: ",
       "i64"},
      {"POST", "/admin/channels", R"(["a","text",null,"",0,1])", 400, "Failed to parse the request body as JSON: ",
       "trailing characters"},
      {"PUT", "/admin/channels/x", R"({"name":"a","name":"b"})", 422, deserialize, "duplicate field `name`"},
      {"PUT", "/admin/categories/x", R"({"name":null})", 422, deserialize + "name: ", "a string"},
      {"POST", "/admin/template", R"({"channels":null})", 422, deserialize + "channels: ", "a sequence"},
      {"POST", "/admin/template", R"({"channels":["a",1]})", 422, deserialize + "channels[1]: ", "a string"},
      {"POST", "/admin/template", R"({"identity":{"name":5}})", 422, deserialize + "identity.name: ", "a string"},
      {"POST", "/admin/template", R"({"identity":null,"identity":null})", 422, deserialize, "duplicate field `identity`"},
  };
  for (const auto& c : cases) {
    const auto r = s.admin(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body << ": " << r.body;
    // The beginning and one telling piece are compared, so the wording between them is left open.
    EXPECT_TRUE(r.body.starts_with(c.prefix)) << c.body << ": " << r.body;
    EXPECT_NE(r.body.find(c.contains), std::string::npos) << c.body << ": " << r.body;
    // A refusal by the body reader is plain text, whereas the routes' own errors are JSON objects.
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << c.body;
  }
  // None of these bodies reached the store: no record and no audit entry was made.
  EXPECT_EQ(channel_list(s), json({{"categories", json::array()}, {"channels", json::array()}}));
  EXPECT_EQ(audit_entries(s), json::array());

  // HEAD is listed wherever GET is allowed. Categories have no GET of their own, as they are
  // listed together with the channels.
  const struct {
    std::string method, target, allow;
  } wrong[] = {
      {"DELETE", "/admin/channels", "GET, HEAD, POST"},
      {"GET", "/admin/channels/x", "DELETE, PUT"},
      {"GET", "/admin/categories", "POST"},
      {"POST", "/admin/categories/x", "DELETE, PUT"},
      {"PUT", "/admin/template", "GET, HEAD, POST"},
  };
  for (const auto& w : wrong) {
    const auto r = s.admin(w.method, w.target);
    EXPECT_EQ(r.status, 405) << w.method << " " << w.target;
    EXPECT_EQ(r.header("allow"), w.allow) << w.method << " " << w.target;
  }
}

TEST(AdminChannels, BrokenChatStore) {
  support::TestServer s({}, true);
  // This success leaves the one audit entry that must still be the newest at the end of the test.
  ASSERT_EQ(s.admin("POST", "/admin/channels", R"({"name":"before"})").status, 200);
  break_chat_store(s);

  // The list degrades to nothing; everything that must read or write fails.
  const auto list = s.admin("GET", "/admin/channels");
  // An empty list with status 200 looks like a server without channels, so a client cannot tell
  // from this reply that the store failed.
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, R"({"categories":[],"channels":[]})");
  // The two template routes answer a broken store with 500, the channel and category routes with
  // 400, each with its own text.
  const struct {
    std::string method, target, body;
    int status;
    std::string reply;
  } cases[] = {
      {"GET", "/admin/template", "", 500, R"({"error":"channel storage failed; retry"})"},
      {"POST", "/admin/template", R"({"channels":["x"],"identity":{"name":"Never"}})", 500,
       R"({"error":"channel storage failed; retry"})"},
      {"POST", "/admin/channels", R"({"name":"x"})", 400, R"({"error":"chat store unavailable"})"},
      {"PUT", "/admin/channels/chn_x", R"({"name":"x"})", 400, R"({"error":"chat store unavailable"})"},
      {"DELETE", "/admin/channels/chn_x", "", 400, R"({"error":"chat store unavailable"})"},
      {"POST", "/admin/categories", R"({"name":"x"})", 400, R"({"error":"chat store unavailable"})"},
  };
  for (const auto& c : cases) {
    const auto r = s.admin(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.reply) << c.method << " " << c.target;
  }
  // The failed apply changed nothing, not even the identity.
  EXPECT_EQ(admin_json(s, "GET", "/admin/identity")["name"], "Quorvane Server");
  // The newest entry is still the creation from before the break, so none of the failed calls was
  // audited.
  EXPECT_EQ(audit_entries(s, 1).at(0)["action"], "channel.create");
  // The operator hears of the store's failure once, with the database's own text.
  ASSERT_TRUE(s.process().wait_for_output("[chat] admin channel.create failed: " +
                                          (data_dir(s) / "messaging.db").string() + ": "));
  const std::string err = s.process().err();
  // The first and last place of the marker agree, so it occurs exactly once; the wait above has
  // already shown that it occurs at all.
  EXPECT_EQ(err.find("[chat] "), err.rfind("[chat] ")) << err;
  // The export and the apply each write a line of their own under another prefix, so they do not
  // count towards the single chat line.
  EXPECT_NE(err.find("[admin] template export: channels unreadable ("), std::string::npos) << err;
  EXPECT_NE(err.find("); nothing exported"), std::string::npos) << err;
  EXPECT_NE(err.find("[admin] template apply: channels unreadable ("), std::string::npos) << err;
}

// ---- template ----

TEST(AdminTemplate, ExportReappliesAsNoChangeAndCarriesToAnotherServer) {
  support::TestServer s({}, true);
  ASSERT_EQ(s.admin("PUT", "/admin/identity", R"({"name":"Wing","accent":"#0a0b0c","rules":"Be kind"})").status, 200);
  const std::string cat = admin_json(s, "POST", "/admin/categories", R"({"name":"Voice"})")["id"];
  // This channel differs from the defaults in kind, category and topic, so the second server below
  // can show that none of them travels with the template.
  ASSERT_EQ(s.admin("POST", "/admin/channels",
                    json({{"name", "bridge"}, {"kind", "voice"}, {"categoryId", cat}, {"topic", "t"}}).dump())
                .status,
            200);
  // The position of -1 puts lobby before bridge, which stands at 0, although it was created later.
  // The export keeps that order.
  ASSERT_EQ(s.admin("POST", "/admin/channels", R"({"name":"lobby","position":-1})").status, 200);

  const auto exported = s.admin("GET", "/admin/template");
  ASSERT_EQ(exported.status, 200) << exported.body;
  // Channels are exported as bare names. The identity is written with all its fields, including
  // those never set, which appear as empty strings or defaults.
  EXPECT_EQ(exported.body,
            R"({"channels":["lobby","bridge"],"identity":{"accent":"#0a0b0c","bannerImage":"","description":"",)"
            R"("icon":"🐆","iconImage":"","landingChannelId":"","name":"Wing","rules":"Be kind","welcome":""},)"
            R"("kind":"quorvane-server-template","version":1})");
  const json identity = json::parse(exported.body)["identity"];
  EXPECT_EQ(audit_entries(s, 1).at(0)["action"], "channel.create") << "an export is not audited";

  // Back onto the same server: every name exists, only the identity is written.
  const auto again = s.admin("POST", "/admin/template", exported.body);
  ASSERT_EQ(again.status, 200) << again.body;
  // Applying reports only the channels that it created, and returns the identity as it was stored.
  EXPECT_EQ(json::parse(again.body), json({{"createdChannels", json::array()}, {"identity", identity}}));
  EXPECT_EQ(channel_names(s), (std::vector<std::string>{"lobby", "bridge"}));
  const json entry = audit_entries(s, 1).at(0);
  EXPECT_EQ(entry["action"], "template.apply");
  // An apply that created no channel still counts as one and says that the identity was written.
  EXPECT_EQ(entry["detail"], json({{"createdChannels", json::array()}, {"identityApplied", true}}));

  // Onto a fresh server: the channels arrive as plain text channels, and its
  // connected members hear of each.
  support::TestServer other({}, true);
  const auto member = other.register_member("watcher");
  LiveClient live(other.port(), member.token);
  ASSERT_TRUE(live.welcomed());
  const auto applied = other.admin("POST", "/admin/template", exported.body);
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(json::parse(applied.body), json({{"createdChannels", {"lobby", "bridge"}}, {"identity", identity}}));
  const json list = channel_list(other);
  // The category was not part of the template, so it does not exist on the new server.
  EXPECT_EQ(list["categories"], json::array());
  ASSERT_EQ(list["channels"].size(), 2u);
  // Both channels stand at position 0 here, since lobby's -1 was not carried over. They are listed
  // in the order of their creation, which is also the order of the frames, so the two can be
  // compared in step.
  for (const auto& c : list["channels"]) {
    EXPECT_EQ(c["kind"], "text") << c.dump();
    EXPECT_EQ(c["workspaceId"], "wks_server");
    EXPECT_EQ(c["topic"], "");
    EXPECT_EQ(c["position"], 0);
    EXPECT_TRUE(c["categoryId"].is_null());
    const auto frame = live.frame("channel");
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->value["payload"]["channel"]["name"], c["name"]);
  }
  // The replies are compared as text, so the identities agree in every field and in their layout.
  EXPECT_EQ(other.admin("GET", "/admin/identity").body, s.admin("GET", "/admin/identity").body);
  EXPECT_EQ(audit_entries(other, 1).at(0)["detail"],
            json({{"createdChannels", {"lobby", "bridge"}}, {"identityApplied", true}}));
}

TEST(AdminTemplate, NamesAreTrimmedAndComparedExactly) {
  support::TestServer s({}, true);
  ASSERT_EQ(s.admin("POST", "/admin/channels", R"({"name":"Existing"})").status, 200);
  // Of seven names, three are created. " General " repeats the first once trimmed, the two blank
  // ones are skipped, and "Existing" is there already; "general" and "existing" differ in case and
  // count as new. The foreign kind and version do not matter.
  const auto r = s.admin(
      "POST", "/admin/template",
      R"({"kind":"someone-elses","version":9,"channels":["General"," General ","general","  ","","existing","Existing"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The identity is null because the template had none, and the names appear in the template's
  // order.
  EXPECT_EQ(r.body, R"({"createdChannels":["General","general","existing"],"identity":null})");
  EXPECT_EQ(channel_names(s), (std::vector<std::string>{"Existing", "General", "general", "existing"}));
  EXPECT_EQ(audit_entries(s, 1).at(0)["detail"],
            json({{"createdChannels", {"General", "general", "existing"}}, {"identityApplied", false}}));
  // Without an identity in the template, the server keeps the one it had.
  EXPECT_EQ(admin_json(s, "GET", "/admin/identity")["name"], "Quorvane Server");

  // An empty template changes nothing but is still audited.
  for (const char* body : {"{}", R"({"identity":null,"channels":[]})", "[]"}) {
    const auto empty = s.admin("POST", "/admin/template", body);
    EXPECT_EQ(empty.status, 200) << body;
    EXPECT_EQ(empty.body, R"({"createdChannels":[],"identity":null})") << body;
    EXPECT_EQ(audit_entries(s, 1).at(0)["detail"],
              json({{"createdChannels", json::array()}, {"identityApplied", false}}))
        << body;
  }
  // Still the one channel from the start and the three from the first template.
  EXPECT_EQ(channel_list(s)["channels"].size(), 4u);

  // An identity given as {} is the default identity, stored as such.
  ASSERT_EQ(s.admin("PUT", "/admin/identity", R"({"name":"Before"})").status, 200);
  // An empty object is not the same as null: null leaves the identity alone, {} replaces it with
  // the defaults, and the name "Before" is lost.
  const auto reset = s.admin("POST", "/admin/template", R"({"identity":{}})");
  ASSERT_EQ(reset.status, 200);
  EXPECT_EQ(json::parse(reset.body)["identity"]["name"], "Quorvane Server");
  EXPECT_EQ(admin_json(s, "GET", "/admin/identity")["name"], "Quorvane Server");
}

TEST(AdminTemplate, StopsAtTheFirstRefusedNameAndCompletesOnRetry) {
  support::TestServer s({}, true);
  const std::string too_long(51, 'x');
  // The bad name stands in the middle, so the test can tell what happens to the names before it,
  // to those after it and to the identity.
  const json body = {{"channels", {"one", too_long, "three"}}, {"identity", {{"name", "Next"}}}};
  const auto r = s.admin("POST", "/admin/template", body.dump());
  // The text is the one that channel creation gives for such a name, but here the status is 500
  // instead of 400.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"name: must be <= 50 characters"})");
  // There is no rollback: "one" stays, and "three" was never tried.
  EXPECT_EQ(channel_names(s), std::vector<std::string>{"one"});
  // The identity is written only after all the channels, so a refused name leaves it untouched.
  EXPECT_EQ(admin_json(s, "GET", "/admin/identity")["name"], "Quorvane Server");
  // An apply that stops halfway has no audit entry, although it created a channel.
  EXPECT_EQ(audit_entries(s), json::array());

  const json fixed = {{"channels", {"one", "two", "three"}}, {"identity", {{"name", "Next"}}}};
  const auto retried = s.admin("POST", "/admin/template", fixed.dump());
  ASSERT_EQ(retried.status, 200) << retried.body;
  // "one" is still there from the first try and is skipped, so repeating the apply completes the
  // work without making a double.
  EXPECT_EQ(json::parse(retried.body)["createdChannels"], json({"two", "three"}));
  EXPECT_EQ(channel_names(s), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(admin_json(s, "GET", "/admin/identity")["name"], "Next");
}

TEST(AdminTemplate, IdentityThatCannotBeStoredKeepsTheChannels) {
  support::TestServer s({}, true);
  // A folder with the name of the identity file makes writing it fail, while the chat database
  // stays usable.
  fs::create_directories(data_dir(s) / "server.json");  // the identity file cannot be written
  const auto r = s.admin("POST", "/admin/template", R"({"channels":["kept"],"identity":{"name":"Lost"}})");
  EXPECT_EQ(r.status, 500);
  // The text of the error is left open; it only has to be there.
  EXPECT_FALSE(json::parse(r.body).value("error", "").empty()) << r.body;
  // The channels were created before the identity failed, and they are kept. A repeated apply
  // would find them by name.
  EXPECT_EQ(channel_names(s), std::vector<std::string>{"kept"});
  EXPECT_EQ(admin_json(s, "GET", "/admin/identity")["name"], "Quorvane Server");
  EXPECT_EQ(audit_entries(s), json::array());
}

TEST(AdminTemplate, OverlappingAppliesCreateEachNameOnce) {
  support::TestServer s({}, true);
  json names = json::array();
  // Twelve names give the overlapping applies many points at which two of them could both find a
  // name missing and create it.
  for (int i = 0; i < 12; ++i) names.push_back("room-" + std::to_string(i));
  const std::string body = json({{"channels", names}}).dump();

  constexpr int kApplies = 6;
  // The vector has its full size before the threads start and each writes only its own slot, so no
  // lock is needed. The replies are read after all the threads are joined.
  std::vector<json> replies(kApplies);
  // The counter works as a starting line: each thread adds itself and waits until all six are
  // there, so the requests set out together.
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kApplies; ++t) {
    // The number t is captured by value because the loop goes on changing it. Everything else is
    // captured by reference and outlives the threads, which are joined in this function.
    threads.emplace_back([&, t] {
      ++ready;
      while (ready < kApplies) std::this_thread::yield();
      const auto r = s.admin("POST", "/admin/template", body);
      // No assertion is made inside the thread. A failed reply is kept with its status and body,
      // and the missing createdChannels makes the loop below report it.
      replies[t] = r.status == 200 ? json::parse(r.body) : json{{"status", r.status}, {"body", r.body}};
    });
  }
  for (auto& t : threads) t.join();

  // A multiset keeps repeated names, so a channel reported by two applies is seen; a plain set
  // would hide it.
  std::multiset<std::string> created;
  for (const auto& r : replies) {
    ASSERT_TRUE(r.contains("createdChannels")) << r.dump();
    for (const auto& n : r["createdChannels"]) created.insert(n.get<std::string>());
  }
  const std::vector<std::string> listed = channel_names(s);
  const std::multiset<std::string> stored(listed.begin(), listed.end());
  std::multiset<std::string> expected;
  for (const auto& n : names) expected.insert(n.get<std::string>());
  // The store must hold each of the twelve names once, so a doubled channel would fail here.
  EXPECT_EQ(stored, expected);
  // The six applies ask for 72 names in all, but their replies together may claim only twelve
  // creations: each name is reported by exactly one of them, and the others find it present.
  EXPECT_EQ(created, expected);
}

}  // namespace admin_channels_test
