// The tactical board against the real binary: boards, units, zones, strokes,
// the recent history and the durable event log across a restart, viewports
// and live signals, seen by the writer and by another member.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "sqlite_rows.hpp"
#include "tactical_fixture.hpp"
#include "support/member.hpp"
#include "support/server.hpp"

using json = nlohmann::json;

namespace tactical_test {

using support::at;
using support::Member;
using support::outcome;

// Checks each board change from several sides: the reply to the writer, the frame at a second
// member, the recent history, and the rows in the database. The restart test runs its own server,
// because it stops it and starts another on the same data directory; connect takes a port so that
// one account can sign in to either. The other tests share the suite's server and keep apart by
// making their own boards. Sequence numbers tie the views together, so a test that expects exact
// numbers depends on every earlier change to its board.
std::unique_ptr<Member> connect(unsigned short port, const support::TestServer::Account& a) {
  auto m = std::make_unique<Member>(port, a.token, a.user_id);
  EXPECT_TRUE(m->welcomed);
  return m;
}

// An event without a seq is listed as 0, which no expected list contains, so it shows up as a
// mismatch.
std::vector<std::uint64_t> seqs(const json& events) {
  std::vector<std::uint64_t> out;
  for (const json& e : events) out.push_back(e.value("seq", std::uint64_t{0}));
  return out;
}

// Takes the base by value, so the shared params stay as they were. Keys in changes replace those
// of the same name and new ones are added.
json with(json base, const json& changes) {
  base.update(changes);
  return base;
}

// The delete test looks for leftover rows in each of these by board_id, so a listed table needs
// that column. A new table that holds rows per board has to be added here, or its cleanup goes
// unchecked.
const char* const kBoardTables[] = {"tactical_units",       "tactical_objectives",      "tactical_incidents",
                                    "tactical_connections", "tactical_wings",           "tactical_zones",
                                    "tactical_orders",      "tactical_events",          "tactical_board_snapshots",
                                    "tactical_viewports",   "tactical_ready_responses", "tactical_countdowns",
                                    "tactical_alerts",      "tactical_strokes",         "tactical_routes",
                                    "tactical_board_roles", "tactical_assignments",     "tactical_capability_grants",
                                    "tactical_admin_audit", "tactical_working_strokes", "tactical_graphics"};

TEST(TacticalBoard, ChangesReachEveryMemberAndTheLogOutlivesARestart) {
  support::TestServer server({}, true);
  const auto a_account = server.register_member("owner");
  const auto b_account = server.register_member("member");
  const std::filesystem::path data = server.dir() / "data";
  // Declared outside the block because the same board is used again after the restart, when both
  // first connections are gone.
  std::string board_id;
  {
    auto a = connect(server.port(), a_account);
    auto b = connect(server.port(), b_account);
    const json board = a->ok("castrel.tactical.createBoard", {{"name", "B"}});
    board_id = board.value("id", "");
    EXPECT_TRUE(std::regex_match(board_id, std::regex("board-[0-9a-f-]{36}"))) << board;
    EXPECT_EQ(board["revision"], 1);
    EXPECT_EQ(board["status"], "planning");
    EXPECT_EQ(board["phase"], "planning");
    EXPECT_EQ(board["locked"], false);
    EXPECT_EQ(board["countdown"]["status"], "none");
    EXPECT_EQ(board["readyCheck"]["status"], "none");
    EXPECT_EQ(board["readyCheck"]["roster"], json::array());
    // The three times are equal on a new board, which has been neither changed nor moved to
    // another phase.
    EXPECT_EQ(board["createdAt"], board["updatedAt"]);
    EXPECT_EQ(board["createdAt"], board["phaseEnteredAt"]);
    // Creating a board sends no tacticalEvent to others. It takes no sequence number either, so
    // the unit below gets 1.
    EXPECT_EQ(b->settle("tacticalEvent"), std::vector<json>{});

    const json event =
        a->ok("castrel.tactical.createUnit", {{"boardId", board_id}, {"callsign", "Viper"}, {"x", 1}, {"y", 2.5}});
    // The writer's own frame came before its reply.
    const json own = a->arrived("tacticalEvent");
    ASSERT_FALSE(own.is_null());
    EXPECT_EQ(own["payload"]["event"], event);
    const json seen = b->frame("tacticalEvent");
    // A missing frame ends the test here, before the lookups below index into null.
    ASSERT_FALSE(seen.is_null());
    EXPECT_EQ(seen["stream"], board_id);
    EXPECT_EQ(seen["payload"]["event"], event);
    EXPECT_EQ(event["seq"], 1);
    EXPECT_EQ(event["stream"], "tactical");
    EXPECT_EQ(event["op"]["type"], "upsertUnit");
    EXPECT_EQ(event["op"]["actorId"], a_account.user_id);
    // JSON numbers compare by value, so this holds whether x comes back as 1 or 1.0.
    EXPECT_EQ(event["op"]["unit"]["x"], 1.0);
    EXPECT_EQ(event["op"]["unit"]["updatedAt"], event["at"]);
    EXPECT_EQ(seqs(a->ok("castrel.tactical.history", {{"boardId", board_id}, {"after", 0}})),
              std::vector<std::uint64_t>{1});
  }
  // The first server is ended before a second process opens the same data directory.
  server.process().terminate();

  support::Restarted restarted(data);
  auto a = connect(restarted.port, a_account);
  // The recent history starts empty after a restart although the event is still in the log, as the
  // auditLog call below shows.
  EXPECT_EQ(a->ok("castrel.tactical.history", {{"boardId", board_id}, {"after", 0}}), json::array());
  const json second =
      a->ok("castrel.tactical.createUnit", {{"boardId", board_id}, {"callsign", "Cobra"}, {"x", 0}, {"y", 0}});
  // Numbering goes on from the stored log and does not start again at 1, so a seq stays unique
  // within its board.
  EXPECT_EQ(second["seq"], 2);
  EXPECT_EQ(seqs(a->ok("castrel.tactical.history", {{"boardId", board_id}, {"after", 0}})),
            std::vector<std::uint64_t>{2});
  const json page = a->ok("castrel.tactical.auditLog", {{"boardId", board_id}, {"after", 0}, {"limit", 1}});
  EXPECT_EQ(seqs(page["events"]), std::vector<std::uint64_t>{1});
  EXPECT_EQ(page["skippedCorrupt"], 0);
  // nextAfter is the seq of the last event on the page, to be passed as the next "after". With
  // limit 1 the page ends at 1, and event 2 is still to come, so exhausted is false.
  EXPECT_EQ(page["nextAfter"], 1);
  EXPECT_EQ(page["exhausted"], false);

  // A long log, written beside the server: pages stop at 1,000, or 200 unasked.
  ASSERT_EQ(e2e::sqlite_exec(data / "tactical.db",
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1100) "
              "INSERT INTO tactical_events (board_id, seq, at, payload) SELECT 'board-bulk', i, at, "
              "replace(replace(payload, '\"seq\":1,', '\"seq\":' || i || ','), '" +
                  board_id + "', 'board-bulk') FROM n, tactical_events WHERE board_id = '" + board_id +
                  "' AND seq = 1"),
            "");
  // A limit above the cap is lowered to 1,000 and not refused.
  const json big = a->ok("castrel.tactical.auditLog", {{"boardId", "board-bulk"}, {"after", 0}, {"limit", 5000}});
  EXPECT_EQ(big["events"].size(), 1000u);
  EXPECT_EQ(big["nextAfter"], 1000);
  EXPECT_EQ(big["events"][999]["seq"], 1000);
  EXPECT_EQ(big["events"][999]["boardId"], "board-bulk");
  // Events 1,001 to 1,100 remain after the first page. These 100 fit within the default page of
  // 200, so the log is exhausted.
  const json unasked = a->ok("castrel.tactical.auditLog", {{"boardId", "board-bulk"}, {"after", 1000}});
  EXPECT_EQ(unasked["events"].size(), 100u);
  EXPECT_EQ(unasked["exhausted"], true);
  EXPECT_EQ(a->ok("castrel.tactical.auditLog", {{"boardId", "board-bulk"}, {"after", 0}})["events"].size(), 200u);
  restarted.process->terminate();
}

using Tactical = e2e::TacticalSuite;

TEST_F(Tactical, RenameAndDeleteReachEveryConnectionAndTakeTheBoardsRowsAlong) {
  auto a = member("a");
  auto b = member("b");
  const std::string id = board(*a, "first");
  const json renamed = a->ok("castrel.tactical.renameBoard", {{"boardId", id}, {"name", "second"}});
  EXPECT_EQ(renamed["name"], "second");
  EXPECT_EQ(renamed["revision"], 2);
  // The filter passes over frames of other boards.
  const json frame = b->frame("tacticalEvent", [&](const json& p) { return at(p, "/event/boardId") == id; });
  // The whole op is compared, so a rename carries the type and the board and nothing else, not
  // even an actorId.
  EXPECT_EQ(at(frame, "/payload/event/op"), json({{"type", "upsertBoard"}, {"board", renamed}}));
  // Other tests leave boards on the shared server, so the renamed one is searched for instead of
  // comparing the whole list.
  const auto listed = a->ok("castrel.tactical.listBoards", json::array());
  EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [&](const json& x) { return x == renamed; }));

  // Gives the deletion something to remove: a unit with its logged event, and a viewport, which is
  // kept per member.
  a->ok("castrel.tactical.createUnit", {{"boardId", id}, {"callsign", "c"}, {"x", 0}, {"y", 0}});
  a->ok("castrel.tactical.setViewport", {{"boardId", id}, {"viewport", {{"x", 1}, {"y", 2}, {"zoom", 3}}}});
  EXPECT_EQ(a->ok("castrel.tactical.deleteBoard", {{"boardId", id}}), true);
  // A deletion is announced by a frame type of its own, to the member who asked for it as well as
  // to the other.
  for (Member* m : {a.get(), b.get()})
    EXPECT_EQ(at(m->frame("tacticalBoardDeleted", [&](const json& p) { return p.value("boardId", "") == id; }),
                 "/payload/boardId"),
              id);
  for (const char* table : kBoardTables)
    EXPECT_EQ(e2e::sqlite_rows(
                  db(), (std::string("SELECT COUNT(*) FROM ") + table + " WHERE board_id = '" + id + "'").c_str()),
              std::vector<std::string>{"0"})
        << table;
  EXPECT_EQ(a->fail("castrel.tactical.createUnit", {{"boardId", id}, {"callsign", "c"}, {"x", 0}, {"y", 0}}),
            "404 no such tactical board");
  // Deleting twice is an error, not a repeated success.
  EXPECT_EQ(a->fail("castrel.tactical.deleteBoard", {{"boardId", id}}), "404 no such tactical board");
  EXPECT_EQ(a->fail("castrel.tactical.renameBoard", {{"boardId", id}, {"name", "x"}}), "404 no such tactical board");
}

TEST_F(Tactical, ZonesStrokesAndTheirRefusals) {
  auto a = member("a");
  auto b = member("b");
  const std::string id = board(*a);
  // Width and height are left out, so each case below adds its own size or points.
  const json zone = {{"boardId", id}, {"label", "L"}, {"shape", "rect"}, {"areaType", "hold"}, {"x", 0}, {"y", 0}};
  // Each row breaks one thing. A width of 0.5 is too small, while 5 by 5 passes the geometry check
  // and so gets as far as the unknown board. Three numbers make one and a half points, too few for
  // a stroke, and that shares its message with an unknown board. Params that cannot be read give a
  // 400 naming the method.
  const struct {
    std::string method;
    json params;
    std::string expected;
  } refused[] = {
      {"createZone", with(zone, {{"width", 0.5}, {"height", 10}}), "400 invalid zone geometry"},
      {"createZone", with(zone, {{"shape", "hexagon"}, {"width", 5}, {"height", 5}}), "400 invalid zone geometry"},
      {"createZone", {{"boardId", id}}, "400 invalid tactical createZone params"},
      {"createZone", with(zone, {{"boardId", "board-none"}, {"width", 5}, {"height", 5}}),
       "404 no such tactical board"},
      {"createStroke",
       {{"boardId", id}, {"color", "red"}, {"points", {1, 2, 3}}},
       "404 no such tactical board (or stroke too short)"},
      {"createStroke",
       {{"boardId", "board-none"}, {"color", "red"}, {"points", {1, 2, 3, 4}}},
       "404 no such tactical board (or stroke too short)"},
      {"createWing", {{"boardId", "board-none"}, {"name", "n"}, {"color", "c"}}, "404 no such tactical board"},
      {"createBoard", json::array(), "400 invalid castrel.tactical.createBoard params"},
      {"history", {{"boardId", id}}, "400 invalid tactical history params"},
      {"undo", {{"board", id}}, "400 invalid tactical undo params"},
  };
  for (const auto& c : refused)
    EXPECT_EQ(a->fail("castrel.tactical." + c.method, c.params), c.expected) << c.method << " " << c.params;

  // A freeform zone takes its box from its points, not from the x it was sent. The points (0,0),
  // (10,0) and (0,10) span 0 to 10 both ways, so x = 50 is replaced by 0, and width and height
  // come out as 10 without being given.
  const json freeform = a->ok("castrel.tactical.createZone",
                              with(zone, {{"shape", "freeform"}, {"x", 50}, {"points", {0, 0, 10, 0, 0, 10}}}));
  EXPECT_EQ(at(freeform, "/op/zone/x"), 0.0);
  EXPECT_EQ(at(freeform, "/op/zone/y"), 0.0);
  EXPECT_EQ(at(freeform, "/op/zone/width"), 10.0);
  EXPECT_EQ(at(freeform, "/op/zone/height"), 10.0);
  // The row holds the computed box too, so the database and the reply agree.
  EXPECT_EQ(e2e::sqlite_rows(db(), ("SELECT x || ',' || y || ',' || width || ',' || height FROM tactical_zones WHERE "
                                    "board_id = '" +
                                    id + "'")
                                       .c_str()),
            std::vector<std::string>{"0.0,0.0,10.0,10.0"});
  const json wing = a->ok("castrel.tactical.createWing", {{"boardId", id}, {"name", "Red"}, {"color", "#f00"}});
  EXPECT_EQ(at(wing, "/op/wing/memberIds"), json::array());

  // With nothing to clear the call succeeds with 0 and uses up no sequence number, which the count
  // at the end relies on.
  EXPECT_EQ(a->ok("castrel.tactical.clearStrokes", {{"boardId", id}}), 0);
  std::vector<std::string> strokes;
  // Five numbers are two points and one left over, and such a stroke is accepted. For i = 0 both
  // points coincide, which is accepted as well.
  for (int i = 0; i < 3; ++i)
    strokes.push_back(
        at(a->ok("castrel.tactical.createStroke", {{"boardId", id}, {"color", "red"}, {"points", {0, 0, i, i, 7}}}),
           "/op/stroke/id"));
  // Drops the creation frames, so that the loop below sees removals alone.
  b->settle("tacticalEvent");
  // Taken before the clearing, so its last seq marks where the removals begin.
  const json head = a->ok("castrel.tactical.history", {{"boardId", id}, {"after", 0}});
  EXPECT_EQ(a->ok("castrel.tactical.clearStrokes", {{"boardId", id}}), 3);
  std::vector<std::string> removed;
  // Clearing sends one removal per stroke, each naming the member who cleared, and no single
  // combined op.
  for (const json& e : b->settle("tacticalEvent")) {
    EXPECT_EQ(at(e, "/event/op/type"), "removeEntity");
    EXPECT_EQ(at(e, "/event/op/actorId"), a->user_id);
    removed.push_back(at(e, "/event/op/id"));
  }
  // Both lists are sorted because the order of the removals is not part of what is checked.
  std::sort(strokes.begin(), strokes.end());
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, strokes);
  // The zone took 1, the wing 2 and the strokes 3 to 5, so the three removals are 6, 7 and 8. A
  // refused call or an empty clearing that used up a number would shift them.
  EXPECT_EQ(seqs(a->ok("castrel.tactical.history", {{"boardId", id}, {"after", head.back()["seq"]}})),
            (std::vector<std::uint64_t>{6, 7, 8}));
}

TEST_F(Tactical, ViewportsArePerMember) {
  auto a = member("a");
  auto b = member("b");
  const std::string id = board(*a);
  // A member who has set no viewport gets null, not an error or a default.
  EXPECT_EQ(a->ok("castrel.tactical.getViewport", {{"boardId", id}}), json(nullptr));
  // The viewport is given in its array form, in the order x, y, zoom, and is read back as an
  // object with those names.
  EXPECT_EQ(a->ok("castrel.tactical.setViewport", {{"boardId", id}, {"viewport", {10, -5.5, 2}}}), true);
  EXPECT_EQ(a->ok("castrel.tactical.getViewport", {{"boardId", id}}), json({{"x", 10.0}, {"y", -5.5}, {"zoom", 2.0}}));
  // The board is the same, but what a has stored does not show for b.
  EXPECT_EQ(b->ok("castrel.tactical.getViewport", {{"boardId", id}}), json(nullptr));
  EXPECT_EQ(a->fail("castrel.tactical.setViewport", {{"boardId", id}}), "400 invalid tactical setViewport params");
}

TEST_F(Tactical, SignalsAreCheckedAndReachEveryConnectionWithoutBeingStored) {
  auto a = member("a");
  auto b = member("b");
  const std::string id = board(*a);
  std::string chars;
  // Each é is two bytes in UTF-8, so the text is 4,000 characters but 8,000 bytes. It is accepted
  // below, and one more letter is refused, so the limit counts characters. The limit on unitId
  // counts bytes.
  for (int i = 0; i < 4000; ++i) chars += "\xC3\xA9";  // é
  // Accepted calls stand among the refusals, with "ok" as their expected outcome. Ping kinds are
  // case-sensitive: "Look" is refused for its kind, while "look" gets as far as the unknown board.
  // The accepted callout names a unit the board does not have, so unitId is checked for length and
  // not for existence.
  const struct {
    std::string method;
    json params;
    std::string expected;
  } cases[] = {
      {"ping", {{"boardId", id}, {"x", 1}, {"y", 2}, {"kind", "Look"}}, "400 invalid ping kind"},
      {"ping", {{"boardId", "board-none"}, {"x", 1}, {"y", 2}, {"kind", "look"}}, "404 no such tactical board"},
      {"ping", {{"boardId", id}, {"x", 1}}, "400 invalid tactical ping params"},
      {"broadcast", {{"boardId", id}, {"text", chars}}, "ok"},
      {"broadcast", {{"boardId", id}, {"text", chars + "e"}}, "400 text exceeds 4000 characters"},
      {"broadcast", {{"boardId", "board-none"}, {"text", "hi"}}, "404 no such tactical board"},
      {"callout", {{"boardId", id}, {"unitId", std::string(64, 'u')}, {"text", "hi"}}, "ok"},
      {"callout", {{"boardId", id}, {"unitId", std::string(65, 'u')}, {"text", "hi"}}, "400 unitId exceeds 64 bytes"},
      {"callout", {{"boardId", id}, {"unitId", "u"}, {"text", chars + "e"}}, "400 text exceeds 4000 characters"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(a->fail("castrel.tactical." + c.method, c.params), c.expected) << c.method << " " << c.params;

  // An empty kind is allowed and is passed on as it is.
  EXPECT_EQ(a->ok("castrel.tactical.ping", {{"boardId", id}, {"x", 3}, {"y", -4}, {"kind", ""}}), true);
  for (Member* m : {a.get(), b.get()}) {
    const json ping = m->frame("tacticalPing");
    EXPECT_EQ(ping["stream"], id);
    const json p = ping["payload"]["ping"];
    EXPECT_TRUE(std::regex_match(p.value("id", ""), std::regex("ping_.+"))) << p;
    EXPECT_EQ(p["byId"], a->user_id);
    EXPECT_EQ(p["kind"], "");
    EXPECT_EQ(p["x"], 3.0);
  }
  // The broadcast and the callout were sent before the ping but are read after it: asking for one
  // type of frame leaves the others to be read later.
  const json callout = b->frame("tacticalCallout");
  EXPECT_EQ(at(callout, "/payload/callout/unitId"), std::string(64, 'u'));
  EXPECT_EQ(at(b->frame("tacticalBroadcast"), "/payload/broadcast/text"), chars);
  // Nothing of them is a board change.
  EXPECT_EQ(a->ok("castrel.tactical.history", {{"boardId", id}, {"after", 0}}), json::array());
  // The durable log is checked as well, since an empty recent history alone would not show that
  // nothing was stored.
  EXPECT_EQ(e2e::sqlite_rows(db(), ("SELECT COUNT(*) FROM tactical_events WHERE board_id = '" + id + "'").c_str()),
            std::vector<std::string>{"0"});
}

}  // namespace tactical_test
