// The "catalog." methods against the real server: routing and rights, bundle
// validation and import with promotion, reads, conflicts and overrides,
// export, rollback and the default patch, each change announced to every
// connection and audited; a broken catalog.db answered without its details.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sqlite_rows.hpp"
#include "support/member.hpp"
#include "support/server.hpp"
#include "token_files.hpp"

namespace fs = std::filesystem;

namespace catalog_rpc_test {

using nlohmann::json;
using support::at;
using support::Member;

// One bundle entity with every key present and the optional ones left empty, so a test states only
// what it cares about. A caller that needs another key, such as the slug, sets it on the returned
// object.
json entity(const std::string& kind, const std::string& name, const std::string& id, json fields) {
  return json{{"kind", kind}, {"name", name}, {"externalId", id}, {"slug", ""}, {"className", ""},
              {"manufacturer", ""}, {"fields", std::move(fields)}, {"aliases", json::array()},
              {"cigText", false}, {"observedAt", ""}};
}

// Returns the bundle as serialised text rather than as an object, because the methods take it as a
// string parameter; an object there is answered as invalid params. The integrity goes in empty and
// the server's answer supplies the computed one. The fixed generation time keeps the text the same
// for equal arguments.
std::string bundle(const std::string& provider, const std::string& patch, json entities) {
  return json{{"schema", "quorvane.catalog/1"}, {"patch", patch},    {"providerId", provider},
              {"providerLabel", ""},            {"attribution", ""}, {"note", ""},
              {"generatedAt", "2026-01-02T03:04:05Z"}, {"entities", std::move(entities)}, {"integrity", ""}}
      .dump();
}

// Three commodities and one location, the source of the counts 4, 3 and 1 expected below. Only
// Agricium has a slug, which lets a later bundle from another provider meet the same entity under
// a different external id.
json fixture_entities() {
  json agricium = entity("commodity", "Agricium", "c2", {{"price", 25}, {"tier", "B"}});
  agricium["slug"] = "agricium";
  return json::array({entity("commodity", "Laranite", "c1", {{"price", 100}}), agricium,
                      entity("commodity", "Quantanium", "c3", {{"volatile", true}}),
                      entity("location", "Port Olisar", "l1", {{"system", "Stanton"}})});
}

using e2e::sqlite_rows;

// Gives each test its own server and two live connections: one with the owner role, one without
// the manageServer capability. The second serves both to test refusals and to show that events
// reach connections other than the caller's.
class CatalogRpc : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<support::TestServer>(support::TestServer::Env{}, /*with_admin=*/true);
    const auto m = server_->register_member("manager");
    // The roles are set through the admin interface before the manager's connection is made, so
    // that connection starts with its rights in place.
    const auto granted = server_->admin("PUT", "/admin/members/" + m.user_id + "/roles",
                                        R"({"roleIds":["role_owner","role_member"]})");
    ASSERT_EQ(granted.status, 200) << granted.body;
    manager_ = std::make_unique<Member>(*server_, m);
    user_ = std::make_unique<Member>(*server_, server_->register_member("user"));
    // Both must be connected before a test begins, since changed() waits for a frame on each of
    // them.
    ASSERT_TRUE(manager_->welcomed);
    ASSERT_TRUE(user_->welcomed);
  }
  void TearDown() override {
    // The server's own error output is printed only when a test failed; it often holds the reason
    // that the client's answer leaves out.
    if (HasFailure()) std::cerr << "server stderr:\n" << server_->process().err();
  }
  fs::path data() const { return server_->dir() / "data"; }

  // The token status has no failure of its own: whatever is at the token
  // file (a device, or each other kind), the owner is answered the status,
  // what is wrong named in it, and nothing of it is logged.
  void provider_secret_of_each_kind(bool devices) {
    const fs::path secrets = data() / "secrets";
    fs::create_directories(secrets);
    fs::permissions(secrets, fs::perms::owner_all);
    const fs::path file = secrets / "uex.json";
    // The expected status is worked out for the effective user id, because whether a file can be
    // read depends on who runs the test; root gets past permission bits that stop others.
    e2e::token_files::each_kind(devices, file, [&](const e2e::token_files::Kind& k) {
      EXPECT_EQ(manager_->ok("catalog.providerSecret", {{"providerId", "uex"}}),
                e2e::token_files::status_of(k, file, ::geteuid()));
    });
    // Checked once after all kinds have been tried: the file's name must not appear anywhere in
    // the output collected so far.
    EXPECT_EQ(server_->process().err().find("uex.json"), std::string::npos) << server_->process().err();
  }

  // The payload of the catalogChanged event both connections received next:
  // an event without id, stream or sequence number.
  json changed() {
    // Takes one event from each connection, so every announced change needs its own call, in the
    // order the changes were made. An unexpected extra event is not lost: it turns up in the next
    // call, or in settle() at the end, and fails there.
    json a = manager_->frame("catalogChanged");
    json b = user_->frame("catalogChanged");
    EXPECT_EQ(a, b);
    EXPECT_EQ(at(a, "/v"), 1);
    EXPECT_EQ(at(a, "/kind"), "event");
    for (const char* key : {"id", "stream", "seq"}) EXPECT_FALSE(a.contains(key)) << a;
    return at(a, "/payload");
  }

  std::unique_ptr<support::TestServer> server_;
  std::unique_ptr<Member> manager_;
  std::unique_ptr<Member> user_;
};

TEST_F(CatalogRpc, RoutingRightsAndAnEmptyCatalogue) {
  Member& u = *user_;
  // The right is tested before the params are read.
  EXPECT_EQ(u.fail("catalog.import", "junk"), "403 capability manageServer required");
  EXPECT_EQ(u.fail("catalog.setOverride", json::array({1, 2, 3, 4, 5, 6, 7})), "403 capability manageServer required");
  // Method names match exactly: a different case, a bare prefix, and "catalog.provider" as the
  // beginning of a real name are all unknown.
  for (const char* name : {"catalog.x", "catalog.Get", "catalog.", "catalog.provider", "catalog.Sync"})
    EXPECT_EQ(u.fail(name, json::object()), std::string("404 unknown method ") + name);
  // Not "catalog." names: on to the rest of the dispatcher.
  EXPECT_EQ(u.fail("catalog", json::object()), "400 unsupported method: catalog");
  EXPECT_EQ(u.fail("catalog_get", json::object()), "400 unsupported method: catalog_get");

  // With null params and nothing promoted, the missing snapshot is what gets reported, not the
  // missing id. The escaped bytes are a dash in UTF-8.
  EXPECT_EQ(u.fail("catalog.get", nullptr),
            "409 no promoted catalog snapshot yet \xE2\x80\x94 import and promote a bundle");
  // A bad limit is refused with 400 although the catalogue is empty, so here the params are judged
  // before the snapshot is looked for.
  EXPECT_EQ(u.fail("catalog.search", json{{"limit", -1}}), "400 invalid catalog.search params");
  // A null state inside the object is invalid, while null in place of the whole object is
  // accepted, as the last line of this test shows.
  EXPECT_EQ(u.fail("catalog.conflicts", json{{"state", nullptr}}), "400 invalid catalog.conflicts params");
  EXPECT_EQ(manager_->fail("catalog.import", json{{"bundle", json::object()}}), "400 invalid catalog.import params");
  EXPECT_EQ(manager_->fail("catalog.export", json::object()), "409 nothing promoted to export");
  // This method takes no params, so even a string in their place does no harm.
  EXPECT_EQ(u.ok("catalog.patches", "ignored"), json::array());
  EXPECT_EQ(u.ok("catalog.conflicts", nullptr), json::array());
}

// One long sequence on a single server: later steps use ids, snapshots and conflicts left by
// earlier ones, so a step cannot be moved or removed without checking what follows it.
TEST_F(CatalogRpc, ValidateImportReadCurateExport) {
  Member& m = *manager_;
  Member& u = *user_;
  const std::string text = bundle("manual", "4.1", fixture_entities());

  // Validation checks and counts, and stores nothing.
  json summary = m.ok("catalog.validate", {{"bundle", text}, {"promote", true}});
  // The seal is computed by the server, so only its length of 64 is fixed here. The value is kept
  // to check that the import reports the same one.
  const std::string integrity = summary.value("integrity", "");
  EXPECT_EQ(integrity.size(), 64u);
  EXPECT_EQ(summary, (json{{"attribution", ""},
                           {"entities", 4},
                           {"integrity", integrity},
                           {"patch", "4.1"},
                           {"perKind", {{"commodity", 3}, {"location", 1}}},
                           {"providerId", "manual"}}));
  EXPECT_EQ(sqlite_rows(data() / "catalog.db", "SELECT COUNT(*) FROM cat_snapshots"), std::vector<std::string>{"0"});
  // The first 21 characters are exactly the fixed prefix; the reason after it is left open.
  EXPECT_EQ(m.fail("catalog.validate", {{"bundle", "{}"}}).substr(0, 21), "400 bundle rejected: ");

  // Import with promotion: every connection hears of it, the audit has it.
  json report = m.ok("catalog.import", {{"bundle", text}, {"promote", true}});
  EXPECT_EQ(at(report, "/snapshot/state"), "promoted");
  EXPECT_EQ(at(report, "/created"), 4);
  EXPECT_EQ(at(report, "/integrity"), integrity);
  EXPECT_EQ(at(report, "/perKind"), (json{{"commodity", 3}, {"location", 1}}));
  EXPECT_EQ(at(report, "/warnings"), json::array());
  const std::string first = at(report, "/snapshot/id").get<std::string>();
  EXPECT_EQ(changed(), (json{{"patch", "4.1"}, {"snapshotId", first}, {"type", "catalogChanged"}, {"what", "promoted"}}));
  // Looked for in the raw text because comparing parsed objects ignores the order of keys. It must
  // follow changed(), which has just read the event on the user's connection.
  EXPECT_NE(u.last_frame_text().find(R"("payload":{"patch":"4.1","snapshotId":")"), std::string::npos)
      << u.last_frame_text();
  auto imports = support::audit_details(data(), "catalog.import");
  ASSERT_EQ(imports.size(), 1u);
  EXPECT_EQ(imports[0], (json{{"actor", m.user_id}, {"conflictsOpened", 0}, {"created", 4}, {"patch", "4.1"},
                              {"promoted", true}, {"rejected", 0}, {"snapshotId", first}, {"unchanged", 0},
                              {"updated", 0}}));

  // Without promotion: a candidate, no event, promoted false.
  json candidate = m.ok("catalog.import", {{"bundle", text}});
  EXPECT_EQ(at(candidate, "/snapshot/state"), "candidate");
  EXPECT_EQ(at(candidate, "/unchanged"), 4);
  imports = support::audit_details(data(), "catalog.import");
  ASSERT_EQ(imports.size(), 2u);
  EXPECT_EQ(imports[1]["promoted"], false);

  // Reads.
  json found = u.ok("catalog.search", {{"query", "agri"}});
  ASSERT_EQ(at(found, "/hits").size(), 1u) << found;
  EXPECT_EQ(at(found, "/total"), 1);
  EXPECT_EQ(at(found, "/hits/0/name"), "Agricium");
  // The text field tier is in the summary, the number price is not; the full set of fields comes
  // from catalog.get.
  EXPECT_EQ(at(found, "/hits/0/summary"), (json{{"tier", "B"}}));
  EXPECT_LT(at(found, "/hits/0/rank").get<double>(), 0.0);
  const std::string agricium = at(found, "/hits/0/id").get<std::string>();
  json detail = u.ok("catalog.get", {{"id", agricium}});
  EXPECT_EQ(at(detail, "/fields"), (json{{"price", 25}, {"tier", "B"}}));
  EXPECT_EQ(at(detail, "/provenance/0/providerId"), "manual");
  // The newer candidate exists by now, but reads still answer from the promoted snapshot.
  EXPECT_EQ(at(detail, "/snapshotId"), first);
  // A key that is not known is a normal answer with a null id, whereas catalog.get on an unknown
  // id is an error.
  EXPECT_EQ(u.ok("catalog.resolve", {{"providerId", "manual"}, {"keyKind", "external_id"}, {"key", "nope"}}),
            (json{{"entityId", nullptr}}));
  EXPECT_EQ(u.ok("catalog.resolve", {{"providerId", "manual"}, {"keyKind", "external_id"}, {"key", "c2"}}),
            (json{{"entityId", agricium}}));
  EXPECT_EQ(u.fail("catalog.get", {{"id", "cat_nope"}}), "404 not found");
  EXPECT_EQ(at(u.ok("catalog.coverage", nullptr), "/totals"), (json{{"commodity", 3}, {"location", 1}}));
  EXPECT_EQ(u.ok("catalog.relationships", {{"entityId", agricium}}),
            (json{{"entityId", agricium}, {"relationships", json::array()}}));
  EXPECT_EQ(u.fail("catalog.prices", json::object()), "400 entityId or terminalEntityId required");
  EXPECT_EQ(u.ok("catalog.snapshots", {{"patch", "4.1"}}).size(), 2u);

  // A lower-precedence provider disagrees about the same slug.
  json uex_agricium = entity("commodity", "Agricium", "u7", {{"price", 31}, {"tier", "B"}});
  uex_agricium["slug"] = "agricium";
  json uex_report = m.ok("catalog.import", {{"bundle", bundle("uex", "4.1", json::array({uex_agricium}))},
                                            {"promote", true}});
  EXPECT_EQ(at(uex_report, "/conflictsOpened"), 1);
  EXPECT_EQ(at(uex_report, "/warnings/0/key"), "catalog.warn.gatedProviderData");
  EXPECT_EQ(at(uex_report, "/warnings/0/args"), (json{{"provider", "uex"}}));
  EXPECT_EQ(at(changed(), "/what"), "promoted");
  json open = u.ok("catalog.conflicts", {{"state", "open"}});
  ASSERT_EQ(open.size(), 1u) << open;
  EXPECT_EQ(at(open, "/0/entityName"), "Agricium");
  EXPECT_EQ(at(open, "/0/field"), "price");
  // Listing conflicts is open to the plain user; closing one is not.
  EXPECT_EQ(u.fail("catalog.resolveConflict", {{"id", at(open, "/0/id")}, {"choice", "uex"}}),
            "403 capability manageServer required");
  json resolved = m.ok("catalog.resolveConflict", {{"id", at(open, "/0/id")}, {"choice", "uex"}});
  EXPECT_EQ(at(resolved, "/state"), "resolved");
  EXPECT_EQ(at(resolved, "/resolvedBy"), m.user_id);
  // Settling a conflict promotes nothing, so the event carries an empty snapshot id.
  EXPECT_EQ(changed(), (json{{"patch", "4.1"}, {"snapshotId", ""}, {"type", "catalogChanged"}, {"what", "conflict"}}));
  EXPECT_EQ(m.fail("catalog.resolveConflict", {{"id", at(open, "/0/id")}, {"choice", "uex"}}),
            "409 conflict already closed");
  // The choice is kept as a local override: the price is now 31, and its provenance names the
  // deciding member and the time of the decision instead of the uex record.
  detail = u.ok("catalog.get", {{"id", agricium}});
  EXPECT_EQ(at(detail, "/fields/price"), 31);
  EXPECT_EQ(at(detail, "/provenance/0"),
            (json{{"field", "price"}, {"observedAt", at(resolved, "/resolvedAt")}, {"providerId", "override"},
                  {"recordId", m.user_id}}));

  // Clearing the override brings the manual value back.
  detail = m.ok("catalog.setOverride", {{"entityId", agricium}, {"patch", "4.1"}, {"field", "price"}, {"value", nullptr}});
  EXPECT_EQ(at(detail, "/fields/price"), 25);
  EXPECT_EQ(at(detail, "/provenance/0/providerId"), "manual");
  EXPECT_EQ(changed(), (json{{"patch", "4.1"}, {"snapshotId", ""}, {"type", "catalogChanged"}, {"what", "override"}}));

  // The override of a patch without a promoted snapshot is stored and
  // announced although reading the entity back fails.
  EXPECT_EQ(m.fail("catalog.setOverride", {{"entityId", agricium}, {"patch", "9.9"}, {"field", "price"}, {"value", 1}}),
            "404 not found");
  EXPECT_EQ(at(changed(), "/patch"), "9.9");
  EXPECT_EQ(sqlite_rows(data() / "catalog.db", "SELECT value_json FROM cat_local_overrides WHERE patch = '9.9'"),
            std::vector<std::string>{"1"});
  EXPECT_EQ(m.fail("catalog.setOverride", {{"entityId", agricium}, {"patch", "4.1"}, {"field", ""}, {"value", 1}}),
            "400 field name required");

  // Export, then validate what came out: the same seal.
  json exported = m.ok("catalog.export", json::object());
  EXPECT_EQ(at(exported, "/providerId"), "quorvane-export");
  // Still 4 after the uex import, because its Agricium was joined to the existing entity and not
  // added as a fifth.
  EXPECT_EQ(at(exported, "/entities").size(), 4u);
  // Agricium comes first although the bundle listed Laranite first, so the export does not keep
  // the order of import.
  EXPECT_EQ(at(exported, "/entities/0/name"), "Agricium");
  json again = m.ok("catalog.validate", {{"bundle", exported.dump()}});
  EXPECT_EQ(at(again, "/integrity"), at(exported, "/integrity"));
  EXPECT_EQ(at(m.ok("catalog.export", {{"kinds", {"location"}}}), "/entities").size(), 1u);
  // Patch 9.9 has a stored override but no promoted snapshot, and an override alone gives nothing
  // to export.
  EXPECT_EQ(m.fail("catalog.export", {{"patch", "9.9"}}), "409 nothing promoted to export");
  EXPECT_EQ(u.fail("catalog.export", json::object()), "403 capability manageServer required");

  // A patch of its own, promoted without a base, rolled back to nothing.
  json lone = m.ok("catalog.import", {{"bundle", bundle("manual", "4.2", json::array({entity("ship", "Arrow", "s1",
                                                                                             json::object())}))},
                                      {"promote", true}});
  EXPECT_EQ(at(changed(), "/patch"), "4.2");
  // With no earlier snapshot to return to, the reply says null, while the event and the audit
  // entry give the same fact as an empty string.
  EXPECT_EQ(m.ok("catalog.rollback", {{"patch", "4.2"}}), (json{{"promoted", nullptr}}));
  EXPECT_EQ(changed(), (json{{"patch", "4.2"}, {"snapshotId", ""}, {"type", "catalogChanged"}, {"what", "rolledBack"}}));
  auto rollbacks = support::audit_details(data(), "catalog.rollback");
  ASSERT_EQ(rollbacks.size(), 1u);
  EXPECT_EQ(rollbacks[0], (json{{"actor", m.user_id}, {"patch", "4.2"}, {"promotedSnapshotId", ""}}));

  json patches = m.ok("catalog.setDefaultPatch", {{"code", ""}});
  // The two are 4.1 and 4.2: a patch stays listed after its rollback, and the override stored for
  // 9.9 does not create one.
  EXPECT_EQ(patches.size(), 2u);
  EXPECT_EQ(changed(),
            (json{{"patch", ""}, {"snapshotId", ""}, {"type", "catalogChanged"}, {"what", "defaultPatch"}}));
  // No event may be left over: the exports, validations and refused calls since the last announced
  // change must have been silent.
  EXPECT_TRUE(u.settle("catalogChanged").empty());
  EXPECT_EQ(at(lone, "/snapshot/baseSnapshotId"), "");

  // Promotion and rejection by id; the candidate left from before was
  // rejected when the uex import was promoted over it.
  const std::string stale = at(candidate, "/snapshot/id").get<std::string>();
  EXPECT_EQ(m.fail("catalog.promote", {{"id", stale}}), "409 snapshot is rejected, only candidates can be promoted");
  // Two candidates for the same patch that differ only in size, 1 and 2, so that one can be
  // rejected and the other promoted. Neither import asks for promotion.
  json next = m.ok("catalog.import", {{"bundle", bundle("manual", "4.2", json::array({entity("ship", "Arrow", "s1",
                                                                                             {{"size", 1}})}))}});
  const std::string next_id = at(next, "/snapshot/id").get<std::string>();
  json other = m.ok("catalog.import", {{"bundle", bundle("manual", "4.2", json::array({entity("ship", "Arrow", "s1",
                                                                                              {{"size", 2}})}))}});
  // Rejecting a candidate is not announced; the next changed() has to find the promotion.
  EXPECT_EQ(at(m.ok("catalog.reject", {{"id", at(other, "/snapshot/id")}}), "/state"), "rejected");
  json promoted = m.ok("catalog.promote", {{"id", next_id}});
  EXPECT_EQ(at(promoted, "/state"), "promoted");
  EXPECT_EQ(changed(), (json{{"patch", "4.2"}, {"snapshotId", next_id}, {"type", "catalogChanged"}, {"what", "promoted"}}));
  auto promotions = support::audit_details(data(), "catalog.promote");
  ASSERT_EQ(promotions.size(), 1u);
  EXPECT_EQ(promotions[0], (json{{"actor", m.user_id}, {"patch", "4.2"}, {"snapshotId", next_id}}));
  // Once promoted, a snapshot can no longer be rejected; rollback is the way to withdraw it.
  EXPECT_EQ(m.fail("catalog.reject", {{"id", next_id}}), "409 only candidates can be rejected");
  EXPECT_TRUE(u.settle("catalogChanged").empty());
}

TEST_F(CatalogRpc, ProviderSecretOfEachKindOfTokenFile) { provider_secret_of_each_kind(/*devices=*/false); }

TEST_F(CatalogRpc, ProviderSecretOfATokenFileThatIsADevice) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a device";
  provider_secret_of_each_kind(/*devices=*/true);
}

TEST_F(CatalogRpc, StorageFailureAnswersWithoutItsDetails) {
  Member& m = *manager_;
  m.ok("catalog.import", {{"bundle", bundle("manual", "4.1", fixture_entities())}, {"promote", true}});
  // Waits until the promotion has been announced before the files under the server are damaged.
  manager_->frame("catalogChanged");
  const fs::path db = data() / "catalog.db";
  // Intact pages in the write-ahead log could otherwise be used in place of the damaged ones when
  // the database is opened. Removing a file that does not exist is not an error here.
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(db.string() + suffix);
  {
    // The file is overwritten in place, so a handle already open on it sees the damage too. The
    // inner block closes the stream, which writes everything out before the search is sent.
    std::ofstream garbage(db, std::ios::binary | std::ios::trunc);
    garbage << std::string(8192, 'x');
  }
  const json reply = user_->call("catalog.search", {{"query", "agri"}});
  // The client gets a fixed message, and the two searches below make sure that no wording from the
  // storage library slips into any part of the reply.
  EXPECT_EQ(support::outcome(reply), "500 catalog storage failed");
  const std::string text = reply.dump();
  EXPECT_EQ(text.find("database"), std::string::npos) << text;
  EXPECT_EQ(text.find("sqlite"), std::string::npos) << text;
  // The log is read through a separate pipe and may arrive after the reply, so the test waits for
  // the line before counting.
  ASSERT_TRUE(server_->process().wait_for_output("[catalog] storage error: "));
  const std::string err = server_->process().err();
  std::size_t lines = 0;
  // Counts each occurrence by searching on from one past the last match. One failed request must
  // leave exactly one line, so the error is neither dropped nor logged again at another level.
  for (auto at = err.find("[catalog] storage error: "); at != std::string::npos;
       at = err.find("[catalog] storage error: ", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << err;
}

}  // namespace catalog_rpc_test
