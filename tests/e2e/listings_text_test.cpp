// The whole listings (the schedule snapshot, a document's revisions, a
// manager's training overview, an operation's lifecycle log) answer, as they
// come off the wire, byte for byte the text the server gave before they were
// written straight from their records. The rows, seeded into the stopped
// server's files, have times with and without fraction digits, in other
// offsets and texts that are no time, and strings that need escapes.

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/sqlite.hpp"
#include "support/awkward_rows.hpp"
#include "support/member.hpp"
#include "support/server.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using support::kAwkwardTexts;
using support::kAwkwardTimes;

// Runs `text` for each of the rows, binding ?1 to the row's index, ?2 to its
// time and ?3 to its text (as far as the statement has them).
void fill(const fs::path& file, const std::string& text) {
  // The file must already hold its tables, since the statements passed in are plain inserts. In
  // this test that is so because listings has run the server once on the same folder before
  // seeding.
  auto db = common::sqlite::Connection::open(file);
  // A failed ASSERT leaves this function alone, not its caller: seed goes on to its next
  // statement. The failure stays recorded, so listings still sees it through HasFailure at its
  // end.
  ASSERT_TRUE(db) << file;
  // The times set the number of rows and the texts are reused in turn. The expected listings show
  // nine rows, numbered 0 to 8.
  for (std::size_t i = 0; i < std::size(kAwkwardTimes); ++i) {
    // Prepared anew for each row, so no binding or cursor state is carried over from the row
    // before.
    auto st = db->prepare(text);
    ASSERT_TRUE(st) << text << ": " << st.error().message;
    // The index wraps around the shorter list of texts: rows 6, 7 and 8 get the same texts as rows
    // 0, 1 and 2. Row 7, for example, pairs the time 2099-03-01T10:00:04.9999999Z with "plain".
    // Both strings live until after run(), so the bound values outlast the statement's use of
    // them.
    const std::string at = kAwkwardTimes[i], text_i = kAwkwardTexts[i % std::size(kAwkwardTexts)];
    // Parameters count from 1 in SQLite. The loop stops at what the statement has, so one that
    // uses just ?1 and ?2, as the reminders do, gets no third binding. The index is bound as an
    // integer because the statements do arithmetic and comparisons on it; the other two are bound
    // as text.
    for (int k = 1; k <= st->parameter_count(); ++k)
      ASSERT_TRUE(k == 1 ? st->bind(k, static_cast<std::int64_t>(i)) : st->bind(k, k == 2 ? at : text_i)) << k;
    // An insert that selects no row still counts as a successful run, which the statements ending
    // in WHERE ?1 = 0 rely on.
    ASSERT_TRUE(st->run()) << text;
  }
}

// Writes the rows behind the expected texts straight into the four stores; a change to any value
// here changes kBefore too. In the occurrences, row 5 becomes ser_5@2099-03-05 with "not a time",
// so it is cancelled, has no operation (5 % 3 is 2) and gets revision 6. The dates are built from
// '0' and one digit, so they keep their shape for indexes up to 9 at most; row 0 gives 2099-03-00,
// which is stored as text like the rest.
void seed(const fs::path& data) {
  // Occurrences far ahead (or no time, and cancelled): the sweep leaves them be.
  fill(data / "schedule.db",
       "INSERT INTO sched_occurrences (id, series_id, local_date, scheduled_at, ends_at, status, operation_id, note, "
       "updated_at, revision) VALUES ('ser_' || ?1 || '@2099-03-0' || ?1, 'ser_' || ?1, '2099-03-0' || ?1, ?2, ?2, "
       "CASE WHEN ?2 LIKE '2099%' THEN 'planned' ELSE 'cancelled' END, CASE ?1 % 3 WHEN 0 THEN 'op_' || ?1 ELSE '' "
       "END, ?3, ?2, ?1 + 1)");
  // Rows go in by index but are expected back by the instant they start: 5, 6, 7, 0, 3, 4, 1, 8,
  // 2. The two that are no time come first. Rows 0 and 3 are the same instant (12:00:05+02:00 is
  // 10:00:05Z), row 4 is 10:00:05.05Z, and .1 equals .100 in rows 1 and 8. Sorting the texts
  // themselves would give another order, so this shows that offsets and fractions are taken into
  // account.
  fill(data / "schedule.db",
       "INSERT INTO sched_blackouts (id, name, starts_at, ends_at, reason, created_by, created_at, updated_at) "
       "VALUES ('blk_' || ?1, 'Blackout ' || ?1, ?2, ?2, ?3, 'acc_seed', ?2, ?2)");
  // Nine reminders are stored and seven are expected in the snapshot: rem_5, due at "not a time",
  // and rem_6, due at an empty text, are absent from it. The op_ ids here match no row of
  // operations.db, where the seed adds op_seed alone.
  fill(data / "schedule.db",
       "INSERT INTO sched_reminders (id, operation_id, kind, minutes_before, due_at, sent_at) "
       "VALUES ('rem_' || ?1, 'op_' || ?1, 'reminder', 15, ?2, ?2)");
  // One document, though fill runs the statement for every index: the WHERE lets through index 0
  // and selects nothing for the others. It goes in before the revisions that refer to it.
  fill(data / "knowledge.db",
       "INSERT INTO kb_docs (id, title, kind, status, author_id, created_at, updated_at) "
       "SELECT 'doc_seed', 'Docking', 'sop', 'published', 'acc_seed', ?2, ?2 WHERE ?1 = 0");
  // The revision falls as the index rises, from 20 for row 0 to 12 for row 8, while the expected
  // list starts at 12. An answer in order of insertion would therefore not match. The awkward text
  // is also put into the account id, and twice into the summary, so that escapes are met in
  // several members of one record and next to each other.
  fill(data / "knowledge.db",
       "INSERT INTO kb_revisions (doc_id, revision, at, by, status, title, summary, body) "
       "VALUES ('doc_seed', 20 - ?1, ?2, 'acc_' || ?3, CASE ?1 % 2 WHEN 0 THEN 'draft' ELSE 'published' END, "
       "'Docking ' || ?3, ?3 || ?3, 'Step ' || ?1 || ': ' || ?3)");
  fill(data / "training.db",
       "INSERT INTO trn_tracks (id, name, description, created_by, created_at, updated_at) "
       "SELECT 'trk_seed', 'Pilot', 'caf\xC3\xA9', 'acc_seed', ?2, ?2 WHERE ?1 = 0");
  // One enrollment for each index, acc_0 to acc_8, none of them registered as accounts by this
  // test. The completion time is filled in for the rows still 'enrolled' as well, so the listing
  // has to give the stored text whatever the status is.
  fill(data / "training.db",
       "INSERT INTO trn_enrollments (track_id, account_id, status, enrolled_at, completed_at, updated_at) "
       "VALUES ('trk_seed', 'acc_' || ?1, CASE ?1 % 2 WHEN 0 THEN 'enrolled' ELSE 'completed' END, ?2, ?2, ?2)");
  // Nine steps are shared out among three accounts: acc_0 gets s0, s3 and s6, acc_1 gets s1, s4
  // and s7, acc_2 gets s2, s5 and s8. The enrollments of acc_3 to acc_8 thus show an empty list of
  // completions. The even steps are 'done' and also appear in the endorsement queue, expected by
  // the instant they were marked: s6, s0, s4, s8, s2. Inside an enrollment the steps are expected
  // by id instead.
  fill(data / "training.db",
       "INSERT INTO trn_completions (track_id, account_id, step_id, status, evidence, marked_at) "
       "VALUES ('trk_seed', 'acc_' || (?1 % 3), 's' || ?1, CASE ?1 % 2 WHEN 0 THEN 'done' ELSE 'endorsed' END, ?3, "
       "?2)");
  // The one operation whose log is asked for, inserted at index 0 only.
  fill(data / "operations.db",
       "INSERT INTO ops_operations (id, name, status, created_at, updated_at) "
       "SELECT 'op_seed', 'Night raid', 'completed', ?2, ?2 WHERE ?1 = 0");
  // Rows 3 and 7 belong to another operation and must not show up in the answer. The expected seq
  // values are therefore 1, 2, 3, 5, 6, 7 and 9, with gaps at 4 and 8. The log is expected in seq
  // order, even though the times in it go back and forth.
  fill(data / "operations.db",
       "INSERT INTO ops_lifecycle (operation_id, at, actor_id, kind, from_status, to_status, reason, detail) "
       "VALUES (CASE ?1 % 4 WHEN 3 THEN 'op_other' ELSE 'op_seed' END, ?2, 'acc_' || ?1, "
       "CASE ?1 % 2 WHEN 0 THEN 'status' ELSE 'comms' END, 'live', 'completed', ?3, ?3 || ' detail')");
}

// The result's text in the reply envelope as it came off the wire.
std::string result_text(const std::string& envelope) {
  // Works on the raw text, because parsing and dumping it again could change the very bytes under
  // test. It takes the first "result": in the envelope, so nothing before the result may contain
  // that key.
  const std::string key = "\"result\":";
  const auto at = envelope.find(key);
  // The result has to be the last member of an object that is itself the last member of the
  // envelope; the last two braces close those two. Searching from the end skips any "}}" inside
  // the result. With a result that is an object the text ends in three braces, and the match
  // starts at the second, so the result keeps its own.
  const auto end = envelope.rfind("}}");
  // The failure comes back as text, so the comparison with the expected listing fails and prints
  // the envelope. The key has no brace in it, so an end past its start is also past its last
  // character and the length below cannot wrap around.
  if (at == std::string::npos || end == std::string::npos || end < at) return "no result in " + envelope;
  // In {"payload":{"result":[1]}} the key starts at 12 and the final braces at 24; the key is 9
  // long, which leaves 3 characters from position 21: [1].
  return envelope.substr(at + key.size(), end - at - key.size());
}

// The answers of the four listings, the call's own time taken out.
std::map<std::string, std::string> listings() {
  // The order of the next steps matters: the first run makes the stores and the owner's account,
  // the rows are written while no server is running, and the second run reads them from the same
  // folder.
  support::TestServer server({}, /*with_admin=*/true);
  const auto owner = server.register_owner("owner");
  server.stop();
  seed(server.dir().path() / "data");
  server.restart();
  // Connected after the restart, since a connection to the first run would have ended with it. The
  // account registered before the stop is used again here.
  support::Member m(server, owner);
  std::map<std::string, std::string> out;
  const std::pair<const char*, json> calls[] = {
      {"schedule.snapshot", json::object()},
      {"knowledge.revisions", {{"id", "doc_seed"}}},
      {"training.state", json::object()},
      {"ops.operation.lifecycle", {{"operationId", "op_seed"}}},
  };
  for (const auto& [method, params] : calls) {
    const json reply = m.call(method, params);
    // An EXPECT, because the ASSERT macros return without a value and cannot be used in a function
    // that returns a map. The loop goes on to the other listings, and result_text gives its own
    // message for this one.
    EXPECT_TRUE(reply.contains("result")) << method << ": " << reply;
    // Has to be read before the next call on this connection, as it is the text of the last frame.
    std::string text = result_text(m.last_frame_text());
    // Two of the results are arrays, for which contains answers false, so they pass through
    // unchanged. The first test comes before the lookup because reply is const, and reading an
    // absent key of a const json object is undefined.
    if (reply.contains("result") && reply["result"].contains("computedAt")) {
      // The parsed value serves just to find the same member in the raw text. This holds as long
      // as the time has no character that JSON escapes; otherwise the search below finds nothing
      // and the check reports it.
      const std::string at = reply["result"]["computedAt"];
      const auto where = text.find("\"computedAt\":\"" + at + "\"");
      EXPECT_NE(where, std::string::npos) << text;
      // 15 is the length of what surrounds the time: 14 characters for "computedAt":" and one for
      // the closing quote. A time of 24 characters makes a span of 39. The test for npos is needed
      // because the EXPECT above does not stop the function, and replace would throw for a
      // position past the end.
      if (where != std::string::npos) text.replace(where, at.size() + 15, "\"computedAt\":\"(now)\"");
    }
    out[method] = std::move(text);
  }
  // Covers failures recorded in fill as well as those above, and runs while the server object
  // still exists. A mismatch with kBefore is found later, in the test body, and does not print
  // this.
  if (::testing::Test::HasFailure()) std::cerr << "server stderr:\n" << server.process().err();
  return out;
}

// As the server answered them before, on the same rows.
const std::map<std::string, std::string> kBefore = {
    {"schedule.snapshot",
     R"golden({"availability":[],"blackouts":[{"createdAt":"not a time","createdBy":"acc_seed","endsAt":"not a time","id":"blk_5","name":"Blackout 5","reason":"\u0001 control )golden" "\x7f" R"golden(","revision":1,"startsAt":"not a time","updatedAt":"not a time"},)golden"
     R"golden({"createdAt":"","createdBy":"acc_seed","endsAt":"","id":"blk_6","name":"Blackout 6","reason":"","revision":1,"startsAt":"","updatedAt":""},)golden"
     R"golden({"createdAt":"2099-03-01T10:00:04.9999999Z","createdBy":"acc_seed","endsAt":"2099-03-01T10:00:04.9999999Z","id":"blk_7","name":"Blackout 7","reason":"plain","revision":1,"startsAt":"2099-03-01T10:00:04.9999999Z","updatedAt":"2099-03-01T10:00:04.9999999Z"},)golden"
     R"golden({"createdAt":"2099-03-01T10:00:05Z","createdBy":"acc_seed","endsAt":"2099-03-01T10:00:05Z","id":"blk_0","name":"Blackout 0","reason":"","revision":1,"startsAt":"2099-03-01T10:00:05Z","updatedAt":"2099-03-01T10:00:05Z"},)golden"
     R"golden({"createdAt":"2099-03-01T12:00:05+02:00","createdBy":"acc_seed","endsAt":"2099-03-01T12:00:05+02:00","id":"blk_3","name":"Blackout 3","reason":"line\nbreak\ttab","revision":1,"startsAt":"2099-03-01T12:00:05+02:00","updatedAt":"2099-03-01T12:00:05+02:00"},)golden"
     R"golden({"createdAt":"2099-03-01T09:30:05.05-00:30","createdBy":"acc_seed","endsAt":"2099-03-01T09:30:05.05-00:30","id":"blk_4","name":"Blackout 4","reason":"café ✓","revision":1,"startsAt":"2099-03-01T09:30:05.05-00:30","updatedAt":"2099-03-01T09:30:05.05-00:30"},)golden"
     R"golden({"createdAt":"2099-03-01T10:00:05.1Z","createdBy":"acc_seed","endsAt":"2099-03-01T10:00:05.1Z","id":"blk_1","name":"Blackout 1","reason":"plain","revision":1,"startsAt":"2099-03-01T10:00:05.1Z","updatedAt":"2099-03-01T10:00:05.1Z"},)golden"
     R"golden({"createdAt":"2099-03-01T10:00:05.100Z","createdBy":"acc_seed","endsAt":"2099-03-01T10:00:05.100Z","id":"blk_8","name":"Blackout 8","reason":"quote \" and \\ back","revision":1,"startsAt":"2099-03-01T10:00:05.100Z","updatedAt":"2099-03-01T10:00:05.100Z"},)golden"
     R"golden({"createdAt":"2099-03-01T10:00:05.123Z","createdBy":"acc_seed","endsAt":"2099-03-01T10:00:05.123Z","id":"blk_2","name":"Blackout 2","reason":"quote \" and \\ back","revision":1,"startsAt":"2099-03-01T10:00:05.123Z","updatedAt":"2099-03-01T10:00:05.123Z"}],"occurrences":[{"endsAt":"not a time","id":"ser_5@2099-03-05","localDate":"2099-03-05","note":"\u0001 control )golden" "\x7f" R"golden(","operationId":"","revision":6,"scheduledAt":"not a time","seriesId":"ser_5","status":"cancelled","updatedAt":"not a time"},)golden"
     R"golden({"endsAt":"","id":"ser_6@2099-03-06","localDate":"2099-03-06","note":"","operationId":"op_6","revision":7,"scheduledAt":"","seriesId":"ser_6","status":"cancelled","updatedAt":""},)golden"
     R"golden({"endsAt":"2099-03-01T10:00:04.9999999Z","id":"ser_7@2099-03-07","localDate":"2099-03-07","note":"plain","operationId":"","revision":8,"scheduledAt":"2099-03-01T10:00:04.9999999Z","seriesId":"ser_7","status":"planned","updatedAt":"2099-03-01T10:00:04.9999999Z"},)golden"
     R"golden({"endsAt":"2099-03-01T10:00:05Z","id":"ser_0@2099-03-00","localDate":"2099-03-00","note":"","operationId":"op_0","revision":1,"scheduledAt":"2099-03-01T10:00:05Z","seriesId":"ser_0","status":"planned","updatedAt":"2099-03-01T10:00:05Z"},)golden"
     R"golden({"endsAt":"2099-03-01T12:00:05+02:00","id":"ser_3@2099-03-03","localDate":"2099-03-03","note":"line\nbreak\ttab","operationId":"op_3","revision":4,"scheduledAt":"2099-03-01T12:00:05+02:00","seriesId":"ser_3","status":"planned","updatedAt":"2099-03-01T12:00:05+02:00"},)golden"
     R"golden({"endsAt":"2099-03-01T09:30:05.05-00:30","id":"ser_4@2099-03-04","localDate":"2099-03-04","note":"café ✓","operationId":"","revision":5,"scheduledAt":"2099-03-01T09:30:05.05-00:30","seriesId":"ser_4","status":"planned","updatedAt":"2099-03-01T09:30:05.05-00:30"},)golden"
     R"golden({"endsAt":"2099-03-01T10:00:05.1Z","id":"ser_1@2099-03-01","localDate":"2099-03-01","note":"plain","operationId":"","revision":2,"scheduledAt":"2099-03-01T10:00:05.1Z","seriesId":"ser_1","status":"planned","updatedAt":"2099-03-01T10:00:05.1Z"},)golden"
     R"golden({"endsAt":"2099-03-01T10:00:05.100Z","id":"ser_8@2099-03-08","localDate":"2099-03-08","note":"quote \" and \\ back","operationId":"","revision":9,"scheduledAt":"2099-03-01T10:00:05.100Z","seriesId":"ser_8","status":"planned","updatedAt":"2099-03-01T10:00:05.100Z"},)golden"
     R"golden({"endsAt":"2099-03-01T10:00:05.123Z","id":"ser_2@2099-03-02","localDate":"2099-03-02","note":"quote \" and \\ back","operationId":"","revision":3,"scheduledAt":"2099-03-01T10:00:05.123Z","seriesId":"ser_2","status":"planned","updatedAt":"2099-03-01T10:00:05.123Z"}],"reminders":[{"dueAt":"2099-03-01T10:00:04.9999999Z","id":"rem_7","kind":"reminder","minutesBefore":15,"operationId":"op_7","sentAt":"2099-03-01T10:00:04.9999999Z"},)golden"
     R"golden({"dueAt":"2099-03-01T10:00:05Z","id":"rem_0","kind":"reminder","minutesBefore":15,"operationId":"op_0","sentAt":"2099-03-01T10:00:05Z"},)golden"
     R"golden({"dueAt":"2099-03-01T12:00:05+02:00","id":"rem_3","kind":"reminder","minutesBefore":15,"operationId":"op_3","sentAt":"2099-03-01T12:00:05+02:00"},)golden"
     R"golden({"dueAt":"2099-03-01T09:30:05.05-00:30","id":"rem_4","kind":"reminder","minutesBefore":15,"operationId":"op_4","sentAt":"2099-03-01T09:30:05.05-00:30"},)golden"
     R"golden({"dueAt":"2099-03-01T10:00:05.1Z","id":"rem_1","kind":"reminder","minutesBefore":15,"operationId":"op_1","sentAt":"2099-03-01T10:00:05.1Z"},)golden"
     R"golden({"dueAt":"2099-03-01T10:00:05.100Z","id":"rem_8","kind":"reminder","minutesBefore":15,"operationId":"op_8","sentAt":"2099-03-01T10:00:05.100Z"},)golden"
     R"golden({"dueAt":"2099-03-01T10:00:05.123Z","id":"rem_2","kind":"reminder","minutesBefore":15,"operationId":"op_2","sentAt":"2099-03-01T10:00:05.123Z"}],"seq":0,"series":[],"waitlist":[]})golden"},
    {"knowledge.revisions",
     R"golden([{"at":"2099-03-01T10:00:05.100Z","body":"Step 8: quote \" and \\ back","by":"acc_quote \" and \\ back","docId":"doc_seed","revision":12,"status":"draft","summary":"quote \" and \\ backquote \" and \\ back","title":"Docking quote \" and \\ back"},)golden"
     R"golden({"at":"2099-03-01T10:00:04.9999999Z","body":"Step 7: plain","by":"acc_plain","docId":"doc_seed","revision":13,"status":"published","summary":"plainplain","title":"Docking plain"},)golden"
     R"golden({"at":"","body":"Step 6: ","by":"acc_","docId":"doc_seed","revision":14,"status":"draft","summary":"","title":"Docking "},)golden"
     R"golden({"at":"not a time","body":"Step 5: \u0001 control )golden" "\x7f" R"golden(","by":"acc_\u0001 control )golden" "\x7f" R"golden(","docId":"doc_seed","revision":15,"status":"published","summary":"\u0001 control )golden" "\x7f" R"golden(\u0001 control )golden" "\x7f" R"golden(","title":"Docking \u0001 control )golden" "\x7f" R"golden("},)golden"
     R"golden({"at":"2099-03-01T09:30:05.05-00:30","body":"Step 4: café ✓","by":"acc_café ✓","docId":"doc_seed","revision":16,"status":"draft","summary":"café ✓café ✓","title":"Docking café ✓"},)golden"
     R"golden({"at":"2099-03-01T12:00:05+02:00","body":"Step 3: line\nbreak\ttab","by":"acc_line\nbreak\ttab","docId":"doc_seed","revision":17,"status":"published","summary":"line\nbreak\ttabline\nbreak\ttab","title":"Docking line\nbreak\ttab"},)golden"
     R"golden({"at":"2099-03-01T10:00:05.123Z","body":"Step 2: quote \" and \\ back","by":"acc_quote \" and \\ back","docId":"doc_seed","revision":18,"status":"draft","summary":"quote \" and \\ backquote \" and \\ back","title":"Docking quote \" and \\ back"},)golden"
     R"golden({"at":"2099-03-01T10:00:05.1Z","body":"Step 1: plain","by":"acc_plain","docId":"doc_seed","revision":19,"status":"published","summary":"plainplain","title":"Docking plain"},)golden"
     R"golden({"at":"2099-03-01T10:00:05Z","body":"Step 0: ","by":"acc_","docId":"doc_seed","revision":20,"status":"draft","summary":"","title":"Docking "}])golden"},
    {"training.state",
     R"golden({"computedAt":"(now)","endorsementQueue":[{"accountId":"acc_0","endorsedAt":"","endorsedBy":"","evidence":"","markedAt":"","note":"","revision":1,"status":"done","stepId":"s6","trackId":"trk_seed"},)golden"
     R"golden({"accountId":"acc_0","endorsedAt":"","endorsedBy":"","evidence":"","markedAt":"2099-03-01T10:00:05Z","note":"","revision":1,"status":"done","stepId":"s0","trackId":"trk_seed"},)golden"
     R"golden({"accountId":"acc_1","endorsedAt":"","endorsedBy":"","evidence":"café ✓","markedAt":"2099-03-01T09:30:05.05-00:30","note":"","revision":1,"status":"done","stepId":"s4","trackId":"trk_seed"},)golden"
     R"golden({"accountId":"acc_2","endorsedAt":"","endorsedBy":"","evidence":"quote \" and \\ back","markedAt":"2099-03-01T10:00:05.100Z","note":"","revision":1,"status":"done","stepId":"s8","trackId":"trk_seed"},)golden"
     R"golden({"accountId":"acc_2","endorsedAt":"","endorsedBy":"","evidence":"quote \" and \\ back","markedAt":"2099-03-01T10:00:05.123Z","note":"","revision":1,"status":"done","stepId":"s2","trackId":"trk_seed"}],"enrollments":[{"accountId":"acc_5","awardedAt":"","completedAt":"not a time","completions":[],"enrolledAt":"not a time","revision":1,"status":"completed","trackId":"trk_seed","updatedAt":"not a time"},)golden"
     R"golden({"accountId":"acc_6","awardedAt":"","completedAt":"","completions":[],"enrolledAt":"","revision":1,"status":"enrolled","trackId":"trk_seed","updatedAt":""},)golden"
     R"golden({"accountId":"acc_7","awardedAt":"","completedAt":"2099-03-01T10:00:04.9999999Z","completions":[],"enrolledAt":"2099-03-01T10:00:04.9999999Z","revision":1,"status":"completed","trackId":"trk_seed","updatedAt":"2099-03-01T10:00:04.9999999Z"},)golden"
     R"golden({"accountId":"acc_0","awardedAt":"","completedAt":"2099-03-01T10:00:05Z","completions":[{"accountId":"acc_0","endorsedAt":"","endorsedBy":"","evidence":"","markedAt":"2099-03-01T10:00:05Z","note":"","revision":1,"status":"done","stepId":"s0","trackId":"trk_seed"},)golden"
     R"golden({"accountId":"acc_0","endorsedAt":"","endorsedBy":"","evidence":"line\nbreak\ttab","markedAt":"2099-03-01T12:00:05+02:00","note":"","revision":1,"status":"endorsed","stepId":"s3","trackId":"trk_seed"},)golden"
     R"golden({"accountId":"acc_0","endorsedAt":"","endorsedBy":"","evidence":"","markedAt":"","note":"","revision":1,"status":"done","stepId":"s6","trackId":"trk_seed"}],"enrolledAt":"2099-03-01T10:00:05Z","revision":1,"status":"enrolled","trackId":"trk_seed","updatedAt":"2099-03-01T10:00:05Z"},)golden"
     R"golden({"accountId":"acc_3","awardedAt":"","completedAt":"2099-03-01T12:00:05+02:00","completions":[],"enrolledAt":"2099-03-01T12:00:05+02:00","revision":1,"status":"completed","trackId":"trk_seed","updatedAt":"2099-03-01T12:00:05+02:00"},)golden"
     R"golden({"accountId":"acc_4","awardedAt":"","completedAt":"2099-03-01T09:30:05.05-00:30","completions":[],"enrolledAt":"2099-03-01T09:30:05.05-00:30","revision":1,"status":"enrolled","trackId":"trk_seed","updatedAt":"2099-03-01T09:30:05.05-00:30"},)golden"
     R"golden({"accountId":"acc_1","awardedAt":"","completedAt":"2099-03-01T10:00:05.1Z","completions":[{"accountId":"acc_1","endorsedAt":"","endorsedBy":"","evidence":"plain","markedAt":"2099-03-01T10:00:05.1Z","note":"","revision":1,"status":"endorsed","stepId":"s1","trackId":"trk_seed"},)golden"
     R"golden({"accountId":"acc_1","endorsedAt":"","endorsedBy":"","evidence":"café ✓","markedAt":"2099-03-01T09:30:05.05-00:30","note":"","revision":1,"status":"done","stepId":"s4","trackId":"trk_seed"},)golden"
     R"golden({"accountId":"acc_1","endorsedAt":"","endorsedBy":"","evidence":"plain","markedAt":"2099-03-01T10:00:04.9999999Z","note":"","revision":1,"status":"endorsed","stepId":"s7","trackId":"trk_seed"}],"enrolledAt":"2099-03-01T10:00:05.1Z","revision":1,"status":"completed","trackId":"trk_seed","updatedAt":"2099-03-01T10:00:05.1Z"},)golden"
     R"golden({"accountId":"acc_8","awardedAt":"","completedAt":"2099-03-01T10:00:05.100Z","completions":[],"enrolledAt":"2099-03-01T10:00:05.100Z","revision":1,"status":"enrolled","trackId":"trk_seed","updatedAt":"2099-03-01T10:00:05.100Z"},)golden"
     R"golden({"accountId":"acc_2","awardedAt":"","completedAt":"2099-03-01T10:00:05.123Z","completions":[{"accountId":"acc_2","endorsedAt":"","endorsedBy":"","evidence":"quote \" and \\ back","markedAt":"2099-03-01T10:00:05.123Z","note":"","revision":1,"status":"done","stepId":"s2","trackId":"trk_seed"},)golden"
     R"golden({"accountId":"acc_2","endorsedAt":"","endorsedBy":"","evidence":"\u0001 control )golden" "\x7f" R"golden(","markedAt":"not a time","note":"","revision":1,"status":"endorsed","stepId":"s5","trackId":"trk_seed"},)golden"
     R"golden({"accountId":"acc_2","endorsedAt":"","endorsedBy":"","evidence":"quote \" and \\ back","markedAt":"2099-03-01T10:00:05.100Z","note":"","revision":1,"status":"done","stepId":"s8","trackId":"trk_seed"}],"enrolledAt":"2099-03-01T10:00:05.123Z","revision":1,"status":"enrolled","trackId":"trk_seed","updatedAt":"2099-03-01T10:00:05.123Z"}],"recommendations":[],"succession":[],"tracks":[{"awardsQualificationId":"","createdAt":"2099-03-01T10:00:05Z","createdBy":"acc_seed","description":"café","evaluatorQualificationId":"","id":"trk_seed","name":"Pilot","prerequisiteIds":[],"revision":1,"status":"active","steps":[],"updatedAt":"2099-03-01T10:00:05Z","validityDays":0}]})golden"},
    {"ops.operation.lifecycle",
     R"golden([{"actorId":"acc_0","at":"2099-03-01T10:00:05Z","detail":" detail","fromStatus":"live","kind":"status","operationId":"op_seed","reason":"","seq":1,"toStatus":"completed"},)golden"
     R"golden({"actorId":"acc_1","at":"2099-03-01T10:00:05.1Z","detail":"plain detail","fromStatus":"live","kind":"comms","operationId":"op_seed","reason":"plain","seq":2,"toStatus":"completed"},)golden"
     R"golden({"actorId":"acc_2","at":"2099-03-01T10:00:05.123Z","detail":"quote \" and \\ back detail","fromStatus":"live","kind":"status","operationId":"op_seed","reason":"quote \" and \\ back","seq":3,"toStatus":"completed"},)golden"
     R"golden({"actorId":"acc_4","at":"2099-03-01T09:30:05.05-00:30","detail":"café ✓ detail","fromStatus":"live","kind":"status","operationId":"op_seed","reason":"café ✓","seq":5,"toStatus":"completed"},)golden"
     R"golden({"actorId":"acc_5","at":"not a time","detail":"\u0001 control )golden" "\x7f" R"golden( detail","fromStatus":"live","kind":"comms","operationId":"op_seed","reason":"\u0001 control )golden" "\x7f" R"golden(","seq":6,"toStatus":"completed"},)golden"
     R"golden({"actorId":"acc_6","at":"","detail":" detail","fromStatus":"live","kind":"status","operationId":"op_seed","reason":"","seq":7,"toStatus":"completed"},)golden"
     R"golden({"actorId":"acc_8","at":"2099-03-01T10:00:05.100Z","detail":"quote \" and \\ back detail","fromStatus":"live","kind":"status","operationId":"op_seed","reason":"quote \" and \\ back","seq":9,"toStatus":"completed"}])golden"},
};

TEST(ListingsText, AreByteForByteWhatTheServerAnsweredBefore) {
  const auto now = listings();
  // Driven by the expected texts: a method added to the calls in listings but not to kBefore is
  // not compared.
  for (const auto& [method, text] : kBefore) {
    // Stops the test before at(), which would throw for a missing key.
    ASSERT_TRUE(now.contains(method)) << method;
    // Does not stop at the first difference, so one run shows every listing that has changed.
    EXPECT_EQ(now.at(method), text) << method;
  }
}

}  // namespace
