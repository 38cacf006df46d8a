// Provider states, the owner's permission, sync outcomes and raw records.

#include <gtest/gtest.h>

#include <thread>

#include "helpers.hpp"

namespace {

using catalog_test::column;

using catalog_test::kNow;

// The tests drive the catalog store through the fixture's store() and check the database behind it
// through db_path(). Calls made in one test build on each other: a state or permission written
// early decides what later calls in that test may do. Where the returned object is not enough, the
// stored columns are read directly.
class Providers : public testing::Test, public catalog_test::CatalogFixture {
 protected:
  // Flattens the result to one string so that accepted and refused changes fit the same table. The
  // "ok:" prefix keeps a returned state such as "error" distinct from an error text.
  std::string state_error(const char* id, const char* state) {
    auto r = store().set_provider_state(id, state, kNow);
    return r ? "ok:" + r->state : r.error().text();
  }
};

// The rows run in order against one store. Asking for "gated" succeeds for uex, which the first
// row shows to be gated already, but is refused for scwiki. State names are case-sensitive, so
// "Enabled" is unknown.
TEST_F(Providers, StateChangesAndTheirRefusals) {
  const std::tuple<const char*, const char*, std::string> cases[] = {
      {"uex", "enabled",
       "conflict: provider is gated by its terms; enablement is an owner decision recorded outside the app"},
      {"manual", "disabled", "conflict: the manual provider is always available"},
      {"scwiki", "gated", "invalid: a provider cannot be gated from the UI"},
      {"scwiki", "Enabled", "invalid: unknown provider state Enabled"},
      {"nobody", "enabled", "not found"},
      {"uex", "gated", "ok:gated"},
      {"manual", "enabled", "ok:enabled"},
      {"scwiki", "error", "ok:error"},
  };
  for (const auto& [id, state, want] : cases) EXPECT_EQ(state_error(id, state), want) << id << " " << state;
  auto manual = store().provider("manual");
  ASSERT_TRUE(manual);
  EXPECT_EQ(manual->enabledAt, kNow);  // re-enabling stamps again
}

TEST_F(Providers, PermissionLiftsTheGateAndClearingRestoresIt) {
  // The members are, in order, reference, recordedBy, recordedAt and note, as the stored JSON
  // below shows.
  catalog::ProviderPermission p{"mail of 2026-01-05", "owner", "2026-01-05T00:00:00Z", ""};
  auto recorded = store().record_provider_permission("uex", p);
  ASSERT_TRUE(recorded) << recorded.error().text();
  // Lifting the gate ends in "disabled", not "enabled"; turning the provider on remains a separate
  // call.
  EXPECT_EQ(recorded->state, "disabled");
  auto read = store().provider_permission("uex");
  ASSERT_TRUE(read);
  // The outer check is for a failed read, the inner one for a permission that was never recorded.
  ASSERT_TRUE(*read);
  EXPECT_EQ(**read, p);
  // Pins the stored text exactly: keys in alphabetical order, and the empty note written out
  // instead of dropped.
  EXPECT_EQ(column(db_path(), "SELECT config_json FROM cat_providers WHERE id = 'uex'"),
            std::vector<std::string>{"{\"permission\":{\"note\":\"\",\"recordedAt\":\"2026-01-05T00:00:00Z\","
                                     "\"recordedBy\":\"owner\",\"reference\":\"mail of 2026-01-05\"}}"});
  // The same request gets a conflict while uex is still gated; the recorded permission is what
  // makes it pass here.
  auto enabled = store().set_provider_state("uex", "enabled", kNow);
  ASSERT_TRUE(enabled);
  EXPECT_EQ(enabled->enabledAt, kNow);

  // Clearing acts on an enabled provider here, so it must both close the gate again and wipe the
  // enabledAt stamp.
  auto cleared = store().clear_provider_permission("uex");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->state, "gated");
  EXPECT_EQ(cleared->enabledAt, "");
  auto none = store().provider_permission("uex");
  // Having no permission is a successful read with an empty optional, not an error.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // Other providers keep their state; only the member goes.
  ASSERT_TRUE(store().record_provider_permission("scwiki", p));
  ASSERT_TRUE(store().set_provider_state("scwiki", "enabled", kNow));
  // Unlike uex, scwiki stays enabled when its permission goes, so clearing must not gate whatever
  // provider it is given.
  auto kept = store().clear_provider_permission("scwiki");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->state, "enabled");
  // The permission key is removed altogether, not set to null, which leaves an empty object.
  EXPECT_EQ(column(db_path(), "SELECT config_json FROM cat_providers WHERE id = 'scwiki'"),
            std::vector<std::string>{"{}"});
  auto missing = store().clear_provider_permission("nobody");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "not found");
}

TEST_F(Providers, PermissionChecks) {
  // Varies the two checked members and keeps the time and the empty note fixed, so a refusal can
  // come from nothing else.
  const auto attempt = [&](std::string reference, std::string by) {
    auto r = store().record_provider_permission("fleetyards", {std::move(reference), std::move(by), kNow, ""});
    return r ? std::string("ok") : r.error().text();
  };
  // The escaped bytes are the UTF-8 form of the less-than-or-equal sign. The space after them ends
  // the last hex escape, which would otherwise take in a following hex digit.
  const std::string refused =
      "invalid: permission needs a reference (\xE2\x89\xA4 500 chars) and who recorded it";
  // 501 characters is one over the limit, and the last attempt shows that exactly 500 still pass.
  // A reference of blanks counts as missing.
  EXPECT_EQ(attempt(std::string(501, 'r'), "owner"), refused);
  EXPECT_EQ(attempt("   ", "owner"), refused);
  EXPECT_EQ(attempt("ref", ""), refused);
  EXPECT_EQ(attempt(std::string(500, 'r'), "owner"), "ok");
}

TEST_F(Providers, StoredConfigurationIsReadStrictly) {
  struct Case {
    const char* config;
    bool permitted;
  };
  // The object form may leave out the note, and an array of three values is read by position. Two
  // values, a blank reference, a key given twice at either level, text that is not JSON and very
  // deep nesting all count as no permission.
  const Case cases[] = {
      {"{\"permission\":{\"reference\":\"r\",\"recordedBy\":\"o\",\"recordedAt\":\"t\"}}", true},
      {"{\"permission\":[\"r\",\"o\",\"t\"]}", true},
      {"{\"permission\":[\"r\",\"o\"]}", false},
      {"{\"permission\":{\"reference\":\"  \",\"recordedBy\":\"o\",\"recordedAt\":\"t\"}}", false},
      {"{\"permission\":{\"reference\":\"r\",\"reference\":\"s\",\"recordedBy\":\"o\",\"recordedAt\":\"t\"}}", false},
      {"{\"permission\":{\"reference\":\"r\",\"recordedBy\":\"o\",\"recordedAt\":\"t\"},\"permission\":1}", false},
      {"not json", false},
      {"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["
       "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]",
       false},
  };
  // A direct connection puts the text into the column as it stands, without going through the
  // store's own writer.
  auto db = store().connect();
  ASSERT_TRUE(db);
  for (const auto& c : cases) {
    auto st = db->prepare("UPDATE cat_providers SET config_json = ?1 WHERE id = 'uex'");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind_all(std::string(c.config)));
    ASSERT_TRUE(st->run());
    auto read = store().provider_permission("uex");
    // Bad configuration must not turn into a failed read; the difference shows in the optional
    // alone.
    ASSERT_TRUE(read) << c.config;
    EXPECT_EQ(read->has_value(), c.permitted) << c.config;
  }
  // A writer starting from unreadable text keeps nothing of it.
  auto recorded = store().record_provider_permission("uex", {"r", "o", "t", "n"});
  ASSERT_TRUE(recorded);
  // The column still held the deeply nested brackets of the last case, so the new permission has
  // to replace the whole text instead of being merged into it.
  EXPECT_EQ(column(db_path(), "SELECT config_json FROM cat_providers WHERE id = 'uex'"),
            std::vector<std::string>{"{\"permission\":{\"note\":\"n\",\"recordedAt\":\"t\",\"recordedBy\":\"o\","
                                     "\"reference\":\"r\"}}"});
}

TEST_F(Providers, ConfigurationWritersDoNotLoseEachOthersMembers) {
  // Another member of the configuration (as the refresh setting keeps it) is
  // counted up by a writer of its own while permissions are recorded and
  // cleared: no increment may be lost.
  auto db = store().connect();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("UPDATE cat_providers SET config_json = '{\"autoRefresh\":{\"everyHours\":0}}' WHERE id = "
                       "'scwiki'"));
  constexpr int kIncrements = 60;
  std::vector<std::thread> threads;
  // One slot per thread: 0 for the counter and 1 to 4 for the permission writers. No two threads
  // write the same string, so no lock is needed.
  std::vector<std::string> errors(5);
  threads.emplace_back([&] {
    auto own = store().connect();
    // The cast to void lets the lambda store the error and leave in a single statement.
    if (!own) return void(errors[0] = own.error().text());
    for (int i = 0; i < kIncrements; ++i) {
      // Reading and adding happen inside one UPDATE, so the counter cannot lose its own steps. A
      // lower total would mean that a permission writer had written back an older copy of the
      // configuration.
      auto r = own->exec("UPDATE cat_providers SET config_json = json_set(config_json, '$.autoRefresh.everyHours', "
                         "json_extract(config_json, '$.autoRefresh.everyHours') + 1) WHERE id = 'scwiki'");
      if (!r) errors[0] = r.error().message;
    }
  });
  // t is captured by value because the loop changes it while the threads run. Odd numbers (1 and
  // 3) record a permission, even ones (2 and 4) clear it, 15 times each.
  for (int t = 1; t < 5; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        auto r = t % 2 ? store().record_provider_permission("scwiki", {"r" + std::to_string(i), "o", "t", ""})
                       : store().clear_provider_permission("scwiki");
        if (!r) errors[t] = r.error().text();
      }
    });
  // All threads must have ended before the error slots and the final count are read.
  for (auto& th : threads) th.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  // Whether a permission is left at the end depends on which writer came last, so the check looks
  // at the counter alone.
  EXPECT_EQ(column(db_path(), "SELECT json_extract(config_json, '$.autoRefresh.everyHours') FROM cat_providers WHERE "
                              "id = 'scwiki'"),
            std::vector<std::string>{std::to_string(kIncrements)});
}

TEST_F(Providers, SyncOutcomes) {
  ASSERT_TRUE(store().set_provider_state("scwiki", "enabled", kNow));
  // A non-empty last argument reports a failure: it moves the enabled provider to "error" and is
  // kept as lastError.
  ASSERT_TRUE(store().record_provider_sync("scwiki", "2026-02-02T00:00:00Z", "timeout"));
  auto failed = store().provider("scwiki");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->state, "error");
  EXPECT_EQ(failed->lastError, "timeout");
  // An empty error text means success, which brings the provider back from "error" to "enabled"
  // and clears the old message.
  ASSERT_TRUE(store().record_provider_sync("scwiki", "2026-02-03T00:00:00Z", ""));
  auto ok = store().provider("scwiki");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->state, "enabled");
  EXPECT_EQ(ok->lastError, "");
  EXPECT_EQ(ok->lastSyncAt, "2026-02-03T00:00:00Z");
  // A failure on a gated provider is noted in lastError, but the state must stay "gated";
  // otherwise a sync result could move a provider past its gate.
  ASSERT_TRUE(store().record_provider_sync("fleetyards", "2026-02-03T00:00:00Z", "boom"));
  auto gated = store().provider("fleetyards");
  ASSERT_TRUE(gated);
  EXPECT_EQ(gated->state, "gated");
  EXPECT_EQ(gated->lastError, "boom");
  // An unknown provider is no error here, in contrast to set_provider_state, which answers "not
  // found".
  EXPECT_TRUE(store().record_provider_sync("nobody", "t", ""));
}

TEST_F(Providers, RawRecordsAreKeptOncePerContent) {
  auto first = store().store_provider_record("uex", "commodity", "7", "4.1", "{\"a\":1}", "2026-01-01T00:00:00Z", "");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->inserted);
  // Provider, kind, key, patch and payload repeat; the later time and the different last argument
  // do not make a new record. The caller gets the id of the existing row.
  auto again = store().store_provider_record("uex", "commodity", "7", "4.1", "{\"a\":1}", "2026-01-09T00:00:00Z", "s");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->inserted);
  EXPECT_EQ(again->id, first->id);
  // The same payload under another patch is a record of its own, as it is under another key below.
  auto other_patch =
      store().store_provider_record("uex", "commodity", "7", "4.2", "{\"a\":1}", "2026-01-01T00:00:00.5Z", "");
  ASSERT_TRUE(other_patch);
  EXPECT_TRUE(other_patch->inserted);
  auto other_key = store().store_provider_record("uex", "commodity", "8", "4.1", "{\"a\":1}", "2026-01-01T00:00:05Z", "");
  ASSERT_TRUE(other_key);
  EXPECT_TRUE(other_key->inserted);

  // Newest observation first, chronologically (".5Z" is before "05Z").
  auto list = store().list_provider_records("uex", "", 10);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  // Compared as text, "00.5Z" would sort before "00Z", because '.' comes before 'Z'. Finding
  // other_patch ahead of the first record shows that times are compared as times.
  EXPECT_EQ((*list)[0].id, other_key->id);
  EXPECT_EQ((*list)[1].id, other_patch->id);
  // The payload {"a":1} is 7 bytes long.
  EXPECT_EQ((*list)[2].bytes, 7);
  EXPECT_EQ((*list)[2].hash.size(), 64u);
  // Three records match, but a limit of 0 is raised to 1 instead of meaning none or all.
  auto one = store().list_provider_records("", "commodity", 0);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  auto payload = store().provider_record_payload(first->id);
  ASSERT_TRUE(payload);
  EXPECT_EQ(*payload, "{\"a\":1}");
  EXPECT_EQ(store().provider_record_payload("rec_none").error().text(), "not found");
  auto uex = store().provider("uex");
  ASSERT_TRUE(uex);
  // The repeated call added no row, so four calls leave a count of three.
  EXPECT_EQ(uex->recordCount, 3);
}

}  // namespace

namespace {

TEST_F(Providers, RowsAreReadUnderStrictColumnTypes) {
  auto db = store().connect();
  ASSERT_TRUE(db);
  // Unreadable kinds are an empty list; the listing still succeeds.
  for (const char* kinds : {"[1]", "", "[\"a\"] x", "{}"}) {
    auto st = db->prepare("UPDATE cat_providers SET kinds_json = ?1 WHERE id = 'uex'");
    // The && chain stops at the first failed step, so a statement that was not prepared is never
    // bound or run.
    ASSERT_TRUE(st && st->bind_all(std::string(kinds)) && st->run());
    auto uex = store().provider("uex");
    ASSERT_TRUE(uex) << kinds;
    EXPECT_TRUE(uex->kinds.empty()) << kinds;
  }
  ASSERT_TRUE(db->exec("UPDATE cat_providers SET kinds_json = '[\"b\",\"a\",\"b\"] \n' WHERE id = 'uex'"));
  // Whitespace after the array is accepted, and the kinds keep their stored order and duplicates.
  EXPECT_EQ(store().provider("uex")->kinds, (std::vector<std::string>{"b", "a", "b"}));

  // A blob where text belongs fails the whole listing.
  ASSERT_TRUE(db->exec("UPDATE cat_providers SET attribution = x'41' WHERE id = 'uex'"));
  auto list = store().list_providers();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().text(), "sqlite: Invalid column type Blob at index: 4, name: attribution");
  // In SQLite, concatenation turns the blob into text, so the value passes the type check and
  // fails on the byte 0xFF, which is not valid UTF-8.
  ASSERT_TRUE(db->exec("UPDATE cat_providers SET attribution = x'ff' || '' WHERE id = 'uex'"));
  auto bad_text = store().provider("uex");
  ASSERT_FALSE(bad_text);
  EXPECT_EQ(bad_text.error().text(), "sqlite: Invalid UTF-8 text at index: 4, name: attribution");
}

}  // namespace
