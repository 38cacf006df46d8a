// debrief.db itself: the schema and its defaults, the export record's key,
// the commit rule, and the JSON forms and parameter records.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "debrief/records.hpp"
#include "fixture.hpp"
#include "wire/entry.hpp"

namespace debrief_test {
namespace {

// The first check reads the schema before this test applies anything, so the fixture must already
// have set up the file at `path`.
TEST_F(StoreFixture, TheBaselineMakesTheWholeSchemaOnceAndItsDefaults) {
  const std::vector<std::string> objects = {"dbf_annotation_history", "dbf_annotations", "dbf_annotations_op",
                                            "dbf_annotations_open", "dbf_exports"};
  // sqlite_master holds tables and indexes alike, so one sorted list pins both. An object added
  // under the dbf prefix has to be added to `objects` in the same order.
  const std::string query =
      "SELECT name FROM sqlite_master WHERE name LIKE 'dbf%' AND name NOT LIKE 'sqlite_autoindex%' ORDER BY name";
  EXPECT_EQ(column(path, query), objects);
  EXPECT_EQ(column(path, "SELECT version || ' ' || name FROM schema_migrations"),
            (std::vector<std::string>{"1 debrief-baseline"}));
  // Run again on the file as it stands: nothing changes.
  auto db = open_db(path);
  // The second run must succeed over objects that already exist, not fail on them.
  ASSERT_TRUE(debrief::apply_baseline(db));
  EXPECT_EQ(column(path, query), objects);

  // Only six columns are given, so each of the others has to come from its default.
  exec(path,
       "INSERT INTO dbf_annotations (id, operation_id, kind, author_id, created_at, updated_at) "
       "VALUES ('dbfa_1', 'op_1', 'note', 'acc_p', 't', 't')");
  // In SQLite, joining NULL with || makes the whole result NULL. The expected text therefore also
  // proves that none of these columns defaults to NULL: at_seq is 0, visibility "org", revision 1
  // and the rest empty text.
  EXPECT_EQ(column(path,
                   "SELECT at_seq || '|' || at || '|' || title || '|' || body || '|' || visibility || '|' || status"
                   " || '|' || assignee_id || '|' || due_at || '|' || link_kind || '|' || link_id || '|' || "
                   "media_url || '|' || revision || '|' || deleted_at FROM dbf_annotations"),
            (std::vector<std::string>{"0||||org|||||||1|"}));

  // An export of the same content for the same audience is recorded once.
  for (const char* at : {"2030-05-01T18:00:00Z", "2030-05-01T19:00:00Z"})
    exec(path, std::string("INSERT OR IGNORE INTO dbf_exports VALUES ('op_1', 'org', 'h1', '") + at + "', 'acc_p')");
  // The two rows differ only in their time, so the time is no part of the key: the 19:00 insert is
  // ignored and the 18:00 row stays.
  EXPECT_EQ(column(path, "SELECT generated_at FROM dbf_exports"), (std::vector<std::string>{"2030-05-01T18:00:00Z"}));
}

TEST_F(StoreFixture, ACommitThatCannotGetTheFileIsRolledBack) {
  auto writer = open_db(path, 50);
  auto tx = sql::Transaction::begin(writer);
  ASSERT_TRUE(tx);
  // The insert comes before the reader opens, so the writer already has a change pending when it
  // tries to commit.
  ASSERT_TRUE(writer.exec("INSERT INTO dbf_exports VALUES ('op_1', 'org', 'h1', 't', 'acc_p')"));
  {
    // A reader in the middle of its transaction keeps the writer from committing.
    auto reader = open_db(path);
    auto read = sql::Transaction::begin(reader, sql::Transaction::Mode::deferred);
    ASSERT_TRUE(read);
    // A deferred transaction takes no lock until its first read. Without this SELECT the reader
    // would hold nothing and the commit would not be blocked.
    ASSERT_TRUE(reader.exec("SELECT COUNT(*) FROM dbf_exports"));
    const auto committed = debrief::finish_transaction(*tx);
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().code, sql::rc::busy);
    // SQLite keeps a transaction open when its COMMIT reports busy, so this shows that
    // finish_transaction rolled it back itself.
    EXPECT_FALSE(writer.in_transaction());
  }
  // Counted after the reader's scope has ended, so its lock no longer plays a part.
  EXPECT_EQ(column(path, "SELECT COUNT(*) FROM dbf_exports"), (std::vector<std::string>{"0"}));
}

TEST(DebriefRecords, AnAnnotationsJsonForms) {
  debrief::DebriefAnnotation a;
  a.id = "dbfa_1";
  a.operation_id = "op_1";
  a.kind = "note";
  a.at_seq = 7;
  a.revision = 2;
  // The values fill revision, at, by, title, body and status, in that order.
  a.history = {{2, "t2", "acc_p", "T", "B", ""}};
  // Declared order, every key present, empty texts as "".
  EXPECT_EQ(wire::write_text(a),
            R"({"id":"dbfa_1","operationId":"op_1","kind":"note","atSeq":7,"at":"","title":"","body":"",)"
            R"("authorId":"","visibility":"","status":"","assigneeId":"","dueAt":"","linkKind":"","linkId":"",)"
            R"("mediaUrl":"","createdAt":"","updatedAt":"","revision":2,"history":[{"revision":2,"at":"t2",)"
            R"("by":"acc_p","title":"T","body":"B","status":""}]})");
  // Unlike the text form, a nlohmann::json object sorts its keys, so "assigneeId" comes first here
  // and "id" does not.
  const auto value = wire::reply_with(a);
  EXPECT_EQ(value.size(), 19u);
  EXPECT_EQ(value.begin().key(), "assigneeId");
  EXPECT_EQ(value["history"][0]["revision"], 2);
}

TEST(DebriefRecords, ParameterRecordsReadInBothForms) {
  using nlohmann::json;
  const auto annotation = [](json params) {
    return wire::read_params<debrief::AnnotationParams>("debrief.annotation.set", std::move(params),
                                                        wire::NullParams::refuse);
  };
  const auto op = [](json params) {
    return wire::read_params<debrief::OpParams>("debrief.annotations", std::move(params), wire::NullParams::refuse);
  };
  // An array fills the fields by position, and those past its end keep their defaults.
  const auto two = annotation(json::array({"op_1", "dbfa_1"}));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->operation_id, "op_1");
  EXPECT_EQ(two->id, "dbfa_1");
  EXPECT_EQ(two->at_seq, 0u);
  EXPECT_EQ(two->kind + two->title + two->media_url, "");
  // Keys match by exact case: "AtSeq" is passed over as unknown, so at_seq is 5 and not 9.
  const auto keyed = annotation({{"operationId", "op_1"}, {"atSeq", 5}, {"AtSeq", 9}, {"mediaUrl", "https://x"}});
  ASSERT_TRUE(keyed);
  EXPECT_EQ(keyed->at_seq, 5u);
  EXPECT_EQ(keyed->media_url, "https://x");
  // Fourteen values fill every position, with link_id thirteenth and media_url last. Reordering
  // the record's fields would change what callers' arrays mean.
  const auto full = annotation(json::array({"op", "id", "note", 3, "at", "t", "b", "org", "", "acc", "d", "issue",
                                            "iss", "https://m"}));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->link_id, "iss");
  EXPECT_EQ(debrief::annotation_input(*full).media_url, "https://m");

  // One value more than the fourteen positions filled above.
  json fifteen = json::array();
  for (int i = 0; i < 15; ++i) fifteen.push_back("");
  // Besides the long array these are a negative and a fractional number for an unsigned field,
  // null for a text, null for the whole parameters (refused by NullParams::refuse) and a bare
  // string. All give the same message, which names the method but not the field.
  for (const json& bad : {fifteen, json{{"atSeq", -5}}, json{{"atSeq", 1.5}}, json{{"title", nullptr}},
                          json(nullptr), json("op_1")}) {
    const auto read = annotation(bad);
    ASSERT_FALSE(read) << bad.dump();
    EXPECT_EQ(read.error().message, "invalid debrief.annotation.set params");
  }

  const auto alone = op(json::array({"op_1"}));
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->operation_id, "op_1");
  const auto extra_keys = op({{"operationId", "op_1"}, {"id", "x"}, {"limit", 3}});
  ASSERT_TRUE(extra_keys);
  EXPECT_EQ(extra_keys->operation_id, "op_1");
  // Surplus keys in an object are ignored, but a surplus array value is refused.
  EXPECT_FALSE(op(json::array({"op_1", "x"})));
  EXPECT_FALSE(op(json::array({nullptr})));
}

}  // namespace
}  // namespace debrief_test
