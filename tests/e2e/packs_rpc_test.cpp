// "packs.export" and "packs.preview" through two running servers: the
// authority check before the params, an exported manifest sealed over its
// written contents, its preview on a fresh server and on the one it came
// from, and one clear answer for every bad manifest.

#include <memory>
#include <string>
#include <vector>

#include "common/sha256.hpp"
#include "ops_fixture.hpp"
#include "support/temp_dir.hpp"

namespace packs_rpc_e2e {

using namespace ops_e2e;

std::vector<std::string> keys_of(const json& labels) {
  std::vector<std::string> out;
  for (const auto& l : labels) out.push_back(l.value("key", ""));
  return out;
}

// A server of its own, with a fresh data folder, and one manager on it.
struct SecondServer {
  support::TestServer server{{}, true};
  support::TestServer::Account manager;
  std::unique_ptr<Member> m;

  SecondServer() {
    server.register_member("owner");
    manager = server.register_member("nadia");
    const auto made = server.admin("POST", "/admin/roles", R"({"name":"Ops","permissions":["manageOperations"]})");
    const std::string role = json::parse(made.body, nullptr, false).value("id", "");
    EXPECT_EQ(server.admin("PUT", "/admin/members/" + manager.user_id + "/roles", json{{"roleIds", {role}}}.dump())
                  .status,
              200);
    m = std::make_unique<Member>(server, manager);
  }
};

class PacksRpc : public ManagerAndMember {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ManagerAndMember::SetUp());
    ASSERT_EQ(server_.admin("PUT", "/admin/identity", R"({"name":"Home base"})").status, 200);
  }

  // Pilot; the operation "Sortie" with Lead and Blue under it; a track
  // awarding Pilot with one step.
  void seed() {
    Member& m = *m_;
    pilot_ = m.ok("ops.qualification.upsert", {{"name", "Pilot"}, {"category", "Flight"}}).value("id", "");
    op_ = m.ok("ops.operation.create", {{"name", "Sortie"}}).value("id", "");
    const std::string lead = m.ok("ops.unit.create", {{"operationId", op_}, {"name", "Lead"}, {"kind", "command"}})
                                 .value("id", "");
    m.ok("ops.unit.create", {{"operationId", op_}, {"name", "Blue"}, {"kind", "wing"}, {"parentId", lead}});
    track_ = m.ok("training.track.set",
                  {{"name", "Basic flight"},
                   {"awardsQualificationId", pilot_},
                   {"validityDays", 30},
                   {"steps", json::array({{{"id", "s1"},
                                           {"title", "Ground school"},
                                           {"kind", "checklist"},
                                           {"description", "read / sign"},
                                           {"evidenceRequired", true}}})}})
                 .value("id", "");
    ASSERT_FALSE(pilot_.empty() || op_.empty() || lead.empty() || track_.empty());
  }

  json export_params() const {
    return {{"id", "flight-school"},    {"name", "Flight school"},  {"version", "1.0.0"},
            {"publisher", "Wing ops"},  {"operationIds", {op_}},    {"trackIds", {track_}},
            {"unknownKey", "skipped"}};
  }

  std::string pilot_, op_, track_;
};

TEST_F(PacksRpc, TheRightComesBeforeTheParams) {
  for (const char* method : {"packs.export", "packs.preview"}) {
    for (const json& junk : {json("abc"), json(5), json::array({1, 2, 3}), json::object()})
      EXPECT_EQ(p_->fail(method, junk), "403 operations authority required") << method << " " << junk.dump();
    EXPECT_EQ(m_->fail(method, "abc"), std::string("400 invalid ") + method + " params");
  }
  EXPECT_EQ(m_->fail("packs.export", {{"operationIds", "op_1"}}), "400 invalid packs.export params");
  // The manifest travels as a string, never as a nested value.
  EXPECT_EQ(m_->fail("packs.preview", {{"manifest", json::object()}}), "400 invalid packs.preview params");
  EXPECT_EQ(m_->fail("packs.preview", {{"manifest", "{}"}, {"acceptConflicts", "yes"}}),
            "400 invalid packs.preview params");
}

TEST_F(PacksRpc, AnExportIsSealedOverItsWrittenContentsAndPreviewsCleanlyElsewhere) {
  seed();
  Member& m = *m_;
  // The seeding's own frames, out of the way.
  (void)m.settle_any({"packsChanged", "opsEvent", "trainingChanged", "actionsChanged"});
  const json manifest = m.ok("packs.export", export_params());
  ASSERT_TRUE(manifest.is_object()) << manifest.dump();
  EXPECT_EQ(manifest["schema"], "quorvane.pack/1");
  EXPECT_EQ(manifest["provenance"], "exported");
  EXPECT_EQ(manifest["capabilities"], json::array({"manageOperations"}));
  EXPECT_EQ(manifest["dependencies"], json::array());
  EXPECT_EQ(manifest["exportedFrom"], "Home base");
  EXPECT_FALSE(manifest.value("exportedAt", "").empty());
  EXPECT_EQ(manifest["publisher"], (json{{"name", "Wing ops"}, {"url", ""}, {"contact", ""}}));
  // Keys sorted in the reply, "capabilities" first.
  EXPECT_EQ(manifest.begin().key(), "capabilities");

  // The contents as the pack format writes them: compact, keys in declared
  // order, the solidus raw; the operation's kind and autoJoin as the server
  // made them.
  const json op = at(manifest, "/contents/operations/0");
  const std::string contents =
      R"({"qualifications":[{"name":"Pilot","category":"Flight","description":""}],)"
      R"("operations":[{"name":"Sortie","kind":")" + op.value("kind", "") + R"(","description":"","autoJoin":")" +
      op.value("autoJoin", "") +
      R"(","units":[{"name":"Lead","kind":"command","parent":"","notes":""},)"
      R"({"name":"Blue","kind":"wing","parent":"Lead","notes":""}],)"
      R"("roomTemplates":[],"requirements":[],"logisticsRequirements":[]}],"knowledge":[],)"
      R"("tracks":[{"name":"Basic flight","description":"","awards":"Pilot","prerequisites":[],"evaluator":"",)"
      R"("validityDays":30,"steps":[{"id":"","title":"Ground school","kind":"checklist","description":"read / sign",)"
      R"("evidenceRequired":true}]}],"automation":[]})";
  EXPECT_EQ(manifest["integrity"], common::sha256_hex(contents));

  // Nothing stored, nothing announced.
  EXPECT_TRUE(m.settle_any({"packsChanged", "opsEvent"}).empty());

  // A fresh server has none of it: everything is created, nothing clashes.
  SecondServer other;
  ASSERT_TRUE(other.m->welcomed);
  const std::string text = manifest.dump();
  const json fresh = other.m->ok("packs.preview", {{"manifest", text}});
  EXPECT_EQ(fresh["integrityOk"], true);
  EXPECT_EQ(fresh["signed"], false);
  EXPECT_EQ(keys_of(fresh["warnings"]), std::vector<std::string>{"pack.warn.unsigned"});
  EXPECT_EQ(fresh["errors"], json::array());
  EXPECT_EQ(fresh["conflicts"], json::array());
  EXPECT_EQ(fresh["reuses"], json::array());
  EXPECT_EQ(fresh["objects"], 5);
  EXPECT_EQ(fresh["capabilitiesRequired"], json::array({"manageOperations"}));
  EXPECT_EQ(fresh["packId"], "flight-school");
  EXPECT_EQ(at(fresh, "/creates/0"), (json{{"kind", "qualification"}, {"name", "Pilot"}, {"id", ""}, {"revision", 0}}));
  // acceptConflicts plays no part in a preview.
  EXPECT_EQ(other.m->ok("packs.preview", {{"manifest", text}, {"acceptConflicts", true}}), fresh);

  // Where it came from, the operation and the track clash and Pilot is reused.
  const json home = m.ok("packs.preview", json::array({text}));
  EXPECT_EQ(home["integrityOk"], true);
  EXPECT_EQ(home["conflicts"], json::array({{{"key", "pack.conflict.operation"}, {"args", {{"name", "Sortie"}}}},
                                            {{"key", "pack.conflict.track"}, {"args", {{"name", "Basic flight"}}}}}));
  EXPECT_EQ(at(home, "/reuses/0/id"), pilot_);
  EXPECT_EQ(home["objects"], 5);
}

TEST_F(PacksRpc, AnArchivedOrUnknownOperationIsNotFound) {
  seed();
  Member& m = *m_;
  json params = export_params();
  params["operationIds"] = json::array({op_, "op_nothing"});
  EXPECT_EQ(m.fail("packs.export", params), "404 not found");
  m.ok("ops.operation.setStatus", {{"id", op_}, {"status", "cancelled"}});
  m.ok("ops.operation.setStatus", {{"id", op_}, {"status", "archived"}});
  EXPECT_EQ(m.fail("packs.export", export_params()), "404 not found");
  params = export_params();
  params["id"] = "Bad_Id";
  params["operationIds"] = json::array();
  EXPECT_EQ(m.fail("packs.export", params), "400 id must be a lowercase slug ([a-z0-9-], \u226464)");
}

TEST_F(PacksRpc, EveryBadManifestGetsOneClearAnswer) {
  Member& m = *m_;
  const std::string good_head =
      R"({"schema":"quorvane.pack/1","id":"flight-school","name":"Flight school","version":"1.0",)"
      R"("publisher":{"name":"Wing ops"},)";
  // Records do not nest into themselves: a 128th level meets a field that
  // wants something else first, and is refused there, before any depth.
  const std::string deep = good_head + R"("description":)" + std::string(127, '[') + std::string(127, ']') + "}";
  // A value skipped under a step's stray key is not counted for depth and
  // its skip does not recurse: 200,000 nested arrays read, and unclosed fail.
  const std::string track_head =
      good_head + R"("contents":{"tracks":[{"name":"Basic","steps":[{"id":"","title":"Read","kind":"checklist",)"
                  R"("description":"","evidenceRequired":false,"hint":)";
  const std::string skipped = track_head + std::string(200000, '[') + std::string(200000, ']') + "}]}]}}";
  const std::string unclosed = track_head + std::string(200000, '[');
  struct Case {
    std::string name;
    std::string manifest;
    std::string answer;
  };
  const Case cases[] = {
      {"one byte over the cap, not even JSON", std::string(524289, 'x'), "400 pack exceeds 524288 bytes"},
      {"a bad id",
       R"({"schema":"quorvane.pack/1","id":"Bad_Id","name":"n","version":"1","publisher":{"name":"p"}})",
       "400 id must be a lowercase slug ([a-z0-9-], \u226464)"},
      {"a signature",
       R"({"schema":"quorvane.pack/1","signature":"abc"})",
       "400 manifest rejected: unknown field `signature`, expected one of `schema`, `id`, `name`, `version`, "
       "`publisher`, `description`, `license`, `minServerVersion`, `dependencies`, `capabilities`, `integrity`, "
       "`provenance`, `exportedFrom`, `exportedAt`, `contents` at line 1 column 39"},
      {"a 128th level", deep,
       "400 manifest rejected: invalid type: sequence, expected a string at line 1 column " +
           std::to_string(good_head.size() + 14)},
      {"a repeated key", "{\"id\":\"a\",\n\"id\":\"b\"}", "400 manifest rejected: duplicate field `id` at line 2 column 4"},
      {"an unclosed skipped value", unclosed,
       "400 manifest rejected: EOF while parsing a value at line 1 column " + std::to_string(unclosed.size())},
  };
  for (const auto& c : cases) EXPECT_EQ(m.fail("packs.preview", {{"manifest", c.manifest}}), c.answer) << c.name;
  ASSERT_LE(skipped.size(), 524288u);
  const json plan = m.ok("packs.preview", {{"manifest", skipped}});
  EXPECT_EQ(plan["creates"], json::array({{{"kind", "track"}, {"name", "Basic"}, {"id", ""}, {"revision", 0}}}));
  // The cap itself is no refusal of size.
  std::string at_cap = std::string(524288, ' ');
  at_cap.replace(0, 2, "{}");
  EXPECT_EQ(m.fail("packs.preview", {{"manifest", at_cap}}), "400 schema must be quorvane.pack/1");
}

}  // namespace packs_rpc_e2e
