// The "ops." entry and the operation methods through the running server:
// idempotency key checks, unknown names, authority, publication of every
// committed change, the change journal and storage failures.

#include <filesystem>
#include <string>

#include "ops_fixture.hpp"

namespace ops_entry_test {

using namespace ops_e2e;

// The account under test holds no role, so every answer below is reached without manageOperations.
// The expected texts are compared whole, status code included, because clients see exactly these
// strings.
TEST_F(OpsServer, EntryRefusesUnknownNamesAndMalformedGuardedPresses) {
  server_.register_member("owner");
  const auto plain = server_.register_member("plain");
  Member m(server_, plain);
  ASSERT_TRUE(m.welcomed);

  // Three near misses: an unknown name, the bare prefix, and a capital letter. All get the same
  // 400 echoing the name as sent, so method names match exactly and case counts.
  EXPECT_EQ(m.fail("ops.nope", json::object()), "400 unsupported method: ops.nope");
  EXPECT_EQ(m.fail("ops.", json::object()), "400 unsupported method: ops.");
  EXPECT_EQ(m.fail("ops.Snapshot", json::object()), "400 unsupported method: ops.Snapshot");
  // Not an "ops." name: the operations module declines it, and the
  // dispatcher's own fallback answers it (a guarded-looking press too).
  EXPECT_EQ(m.fail("opsx", json::object()), "400 unsupported method: opsx");
  // An array as params would earn the missing-key refusal under "ops.participation.set". Getting
  // "unsupported method" instead shows that the key check does not reach names outside the "ops."
  // prefix.
  EXPECT_EQ(m.fail("opsx.participation.set", json::array()), "400 unsupported method: opsx.participation.set");

  const std::string key_required = "400 idempotencyKey is required (a non-empty string, at most 128 characters)";
  const std::string key_long = "400 idempotencyKey must be at most 128 characters";
  const std::string rev_required = "400 expectedRevision is required (the revision this action was computed against)";
  const std::string rev_type = "400 expectedRevision must be a JSON integer (no strings, floats, null or negatives)";
  std::string e128, e129;
  // Each "é" takes two bytes in UTF-8, so e128 is 128 characters but 256 bytes. It has to pass
  // while e129 is refused, which pins the limit to characters; a byte count would refuse both.
  for (int i = 0; i < 128; ++i) e128 += "é";
  e129 = e128 + "é";
  struct Case {
    const char* method;
    json params;
    std::string expected;  // empty: passes the entry's checks
  };
  // The key is checked before the revision: the first three cases lack both and still get the key
  // text. An absent revision and a null one differ, "required" against "must be a JSON integer",
  // and 7.0 is refused because it is parsed as a float despite its whole value. ops.request.create
  // needs the key but no revision, so even "x" there draws none of the entry's refusals.
  const Case cases[] = {
      {"ops.participation.set", json::array(), key_required},
      {"ops.participation.set", {{"idempotencyKey", 5}}, key_required},
      {"ops.participation.set", {{"idempotencyKey", ""}}, key_required},
      {"ops.participation.set", {{"idempotencyKey", e129}, {"expectedRevision", 0}}, key_long},
      {"ops.participation.set", {{"idempotencyKey", "k"}}, rev_required},
      {"ops.participation.set", {{"idempotencyKey", "k"}, {"expectedRevision", 7.0}}, rev_type},
      {"ops.participation.set", {{"idempotencyKey", "k"}, {"expectedRevision", "7"}}, rev_type},
      {"ops.participation.set", {{"idempotencyKey", "k"}, {"expectedRevision", -1}}, rev_type},
      {"ops.participation.set", {{"idempotencyKey", "k"}, {"expectedRevision", nullptr}}, rev_type},
      {"ops.participation.set", {{"idempotencyKey", e128}, {"expectedRevision", 0}}, ""},
      {"ops.request.create", {{"idempotencyKey", "k"}}, ""},
      {"ops.request.create", {{"idempotencyKey", "k"}, {"expectedRevision", "x"}}, ""},
  };
  for (const auto& c : cases) {
    const std::string got = m.fail(c.method, c.params);
    if (c.expected.empty()) {
      // An empty expectation does not mean the call succeeds. The method may still refuse these
      // sparse params for its own reasons, so only the four entry texts are ruled out.
      for (const auto& refusal : {key_required, key_long, rev_required, rev_type})
        EXPECT_NE(got, refusal) << c.method << " " << c.params.dump();
    } else {
      EXPECT_EQ(got, c.expected) << c.method << " " << c.params.dump();
    }
  }
}

TEST_F(OpsServer, CreatingPublishesToEveryoneAndTheCommanderHoldsAuthority) {
  const auto cast = signed_in("cmdr", "other");
  ASSERT_TRUE(cast->welcomed());
  // The names bind in the order of Cast's fields: three accounts, then their three connections.
  // They refer into *cast, so cast has to outlive every use of them.
  auto& [boss, cmdr, other, b, c, o] = *cast;

  // The permission is tested before the params are read.
  EXPECT_EQ(c.fail("ops.operation.create", 5), "403 permission required: manageOperations");
  // The same malformed 5 gets past the permission test for the manager and fails as params, 400
  // instead of 403.
  EXPECT_EQ(b.fail("ops.operation.create", 5), "400 invalid ops.operation.create params");

  const json op = b.ok("ops.operation.create", {{"name", "Op A"}});
  EXPECT_EQ(op["status"], "draft");
  EXPECT_EQ(op["autoJoin"], "prompt");
  EXPECT_EQ(op["commanderId"], boss.user_id);
  const std::string id = op["id"];
  // The creator is in the list too: a change is published to its own author as well as to the
  // others.
  for (Member* m : {&b, &c, &o}) {
    const json e = m->frame("opsEvent");
    ASSERT_FALSE(e.is_null());
    EXPECT_EQ(e["stream"], "ops");
    EXPECT_EQ(at(e, "/payload/event/op/type"), "upsertOperation");
    EXPECT_EQ(at(e, "/payload/event/op/operation/id"), id);
    const json actions = m->frame("actionsChanged");
    ASSERT_FALSE(actions.is_null());
    // The whole payload is compared, so an extra field would fail here. opsSeq repeats the seq of
    // the event just read, which ties the notice to one change.
    EXPECT_EQ(actions["payload"], json({{"opsSeq", e["seq"]}, {"type", "actionsChanged"}}));
    // The notice is not an entry of the ops stream itself, so it carries no stream name and no seq
    // at the top level.
    EXPECT_FALSE(actions.contains("stream"));
    EXPECT_FALSE(actions.contains("seq"));
  }

  // Hand the command to a member without the permission.
  EXPECT_EQ(b.ok("ops.operation.update", {{"id", id}, {"commanderId", cmdr.user_id}})["commanderId"], cmdr.user_id);
  EXPECT_EQ(o.fail("ops.operation.update", {{"id", id}, {"name", "Mine"}}), "403 operations authority required");
  EXPECT_EQ(o.fail("ops.operation.setStatus", {{"id", id}, {"status", "published"}}),
            "403 operations authority required");
  EXPECT_EQ(o.fail("ops.operation.delete", {{"id", id}}), "403 operations authority required");
  // cmdr holds no role, so this update succeeds only through being the operation's commander.
  EXPECT_EQ(c.ok("ops.operation.update", {{"id", id}, {"name", "Op B"}})["name"], "Op B");
  EXPECT_EQ(c.fail("ops.operation.update", {{"id", "op_nope"}}), "404 no such operation");

  const json published = c.ok("ops.operation.setStatus", {{"id", id}, {"status", "published"}});
  EXPECT_EQ(published["changed"], true);
  EXPECT_EQ(at(published, "/operation/status"), "published");
  // Drains the frames of the publication above; left queued, they would be mistaken for output of
  // the repeated call below.
  o.settle_any({"opsEvent", "actionsChanged"});
  // Setting the status it already has is a success with changed false, and nothing is published
  // for it.
  const json again = c.ok("ops.operation.setStatus", {{"id", id}, {"status", "published"}});
  EXPECT_EQ(again["changed"], false);
  EXPECT_TRUE(o.settle_any({"opsEvent", "actionsChanged"}).empty());
  // A published operation cannot jump straight to completed. call() is used here to reach the
  // error's kind, which the text from fail() does not show.
  EXPECT_EQ(at(c.call("ops.operation.setStatus", {{"id", id}, {"status", "completed"}}), "/error/kind"), "lifecycle");

  // Anyone reads the lifecycle; only a draft or ended operation goes.
  const json lifecycle = o.ok("ops.operation.lifecycle", {{"operationId", id}});
  ASSERT_TRUE(lifecycle.is_array());
  ASSERT_FALSE(lifecycle.empty());
  // The newest transition comes last. Neither the repeated publish nor the refused completion left
  // a later entry with another status.
  EXPECT_EQ(lifecycle.back()["toStatus"], "published");
  EXPECT_EQ(lifecycle.back()["reason"], "manual");
  EXPECT_EQ(c.fail("ops.operation.delete", {{"id", id}}),
            "409 only draft, cancelled, aborted, completed or archived operations can be deleted");
  EXPECT_EQ(at(c.call("ops.operation.delete", {{"id", id}}), "/error/kind"), "lifecycle");
  c.ok("ops.operation.setStatus", {{"id", id}, {"status", "cancelled"}});
  EXPECT_EQ(c.ok("ops.operation.delete", {{"id", id}}), json({{"deleted", id}}));
  EXPECT_EQ(o.fail("ops.operation.lifecycle", {{"operationId", id}}), "404 no such operation");
  const std::string draft = b.ok("ops.operation.create", {{"name", "Scrapped"}})["id"];
  EXPECT_EQ(b.ok("ops.operation.delete", {{"id", draft}}), json({{"deleted", draft}}));
}

TEST_F(OpsServer, HistoryPagesTheJournal) {
  server_.register_member("owner");
  const auto boss = manager("boss");
  Member b(server_, boss);
  ASSERT_TRUE(b.welcomed);
  for (const char* name : {"One", "Two", "Three"}) b.ok("ops.operation.create", {{"name", name}});

  const json all = b.ok("ops.history", json::object());
  EXPECT_EQ(all["exhausted"], true);
  ASSERT_EQ(all["events"].size(), 3u);
  EXPECT_EQ(all["events"][0]["seq"], 1);
  EXPECT_FALSE(all.contains("nextAfter"));

  // The cursor is exclusive: after 1 with limit 1 yields seq 2 alone. Seq 3 is still to come, so
  // the page is not exhausted and nextAfter is 2.
  const json page = b.ok("ops.history", {{"after", 1}, {"limit", 1}});
  ASSERT_EQ(page["events"].size(), 1u);
  EXPECT_EQ(page["events"][0]["seq"], 2);
  EXPECT_EQ(page["nextAfter"], 2);
  EXPECT_EQ(page["exhausted"], false);
  EXPECT_EQ(page["skippedCorrupt"], 0);

  const json big = b.ok("ops.history", {{"limit", 1000}});
  EXPECT_EQ(big["events"].size(), 3u);
  EXPECT_EQ(big["exhausted"], true);
  // The largest unsigned 64-bit value is a valid cursor that simply lies past every event, while a
  // negative one is refused as malformed.
  EXPECT_EQ(b.ok("ops.history", {{"after", 18446744073709551615ull}})["events"], json::array());
  EXPECT_EQ(b.fail("ops.history", {{"after", -1}}), "400 invalid ops.history params");

  // An unreadable journal row is skipped and counted (only the journal path reads rows).
  server_.stop();
  {
    auto db = store()->open_connection();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("UPDATE ops_events SET op = '{broken' WHERE seq = 2"));
  }
  server_.restart();
  Member again(server_, boss);
  const json skipped = again.ok("ops.history", {{"limit", 10}});
  // Rows 1 and 3 survive and row 2 is counted. The cursor still moves to 3, so a damaged row
  // cannot hold a reader in place.
  EXPECT_EQ(skipped["skippedCorrupt"], 1);
  EXPECT_EQ(skipped["events"].size(), 2u);
  EXPECT_EQ(skipped["nextAfter"], 3);

  // A page holds at most 500 events, whatever the limit asked for.
  server_.stop();
  {
    auto s = store();
    ASSERT_TRUE(s);
    operations::OperationCreateParams p;
    // With the three operations created earlier this makes 523 journal rows, enough to overrun one
    // page of 500 and leave 23 behind.
    for (int i = 0; i < 520; ++i) {
      p.name = "Bulk " + std::to_string(i);
      ASSERT_TRUE(s->create_operation(p, boss.user_id, "2026-03-01T10:00:00Z"));
    }
  }
  server_.restart();
  Member third(server_, boss);
  const json capped = third.ok("ops.history", {{"limit", 1000}});
  // 500 journal rows, the unreadable one among them.
  EXPECT_EQ(capped["events"].size(), 499u);
  EXPECT_EQ(capped["skippedCorrupt"], 1);
  EXPECT_EQ(capped["exhausted"], false);
  EXPECT_EQ(capped["nextAfter"], 500);
}

TEST_F(OpsServer, AFailedStoreWriteIsLoggedAndReportedAsAStorageFailure) {
  server_.register_member("owner");
  const auto boss = manager("boss");
  Member b(server_, boss);
  ASSERT_TRUE(b.welcomed);
  // A first create succeeds, so the failures below come from the swapped file and not from a store
  // that never worked.
  b.ok("ops.operation.create", {{"name", "Before"}});

  // The file is replaced by a folder: every new connection fails to open it.
  const auto db = data() / "operations.db";
  std::filesystem::rename(db, data() / "operations.db.away");
  for (const char* side : {"-wal", "-shm"}) std::filesystem::remove(data() / (std::string("operations.db") + side));
  // Leaving the path empty might not be enough, since SQLite can create a missing database file on
  // open. A directory of that name cannot be opened as one.
  std::filesystem::create_directory(db);

  EXPECT_EQ(b.fail("ops.operation.create", {{"name", "After"}}), "500 operations storage failed");
  EXPECT_EQ(b.fail("ops.snapshot", json::object()), "500 operations storage failed");
  server_.stop();
  const std::string err = server_.process().err();
  // Clients get only the fixed 500 text; the log is where the prefixed storage error must appear.
  EXPECT_EQ(err.find("[ops] storage error: ") == std::string::npos, false) << err;
}

}  // namespace ops_entry_test
