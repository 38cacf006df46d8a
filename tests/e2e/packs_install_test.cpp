// "packs.install" through running servers: a pack exported on one server and
// installed on a fresh one, with what it made, the frames in order and the
// refusals that make nothing and send nothing; and bad packs on one server,
// its stores compared before and after.

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "ops_fixture.hpp"
#include "sqlite_rows.hpp"

namespace packs_install_e2e {

using namespace ops_e2e;

// The frame types an installation may send to a connection. Tests use the set both to check the
// order and to show that nothing was sent, so a change frame of another type would pass unnoticed
// until it is added here.
const std::set<std::string> kChangeFrames = {"opsEvent", "knowledgeChanged", "trainingChanged", "automationChanged",
                                             "packsChanged"};

json notify_definition() {
  return {{"trigger", "orderIssued"},
          {"actions", json::array({{{"kind", "notifyRole"}, {"target", "manageOperations"}, {"text", "heads up"}}})}};
}

std::vector<std::string> types_of(const std::vector<json>& payloads) {
  // Keeps arrival order and repeats, which lets a test check the end of the sequence without
  // knowing how many journal entries came before it.
  std::vector<std::string> out;
  for (const auto& p : payloads) out.push_back(p.value("type", ""));
  return out;
}

std::vector<std::string> kinds_and_names(const json& refs) {
  // Ids differ from run to run, so records are compared as "kind name", for example "unit Lead",
  // in the order the record lists them.
  std::vector<std::string> out;
  for (const auto& r : refs) out.push_back(r.value("kind", "") + " " + r.value("name", ""));
  return out;
}

std::string id_of(const json& refs, const std::string& kind, const std::string& name) {
  for (const auto& r : refs)
    if (r.value("kind", "") == kind && r.value("name", "") == name) return r.value("id", "");
  // ADD_FAILURE marks the test as failed without leaving it, and the caller goes on with an empty
  // id. The fatal ASSERT macros cannot be used in a function that returns a value.
  ADD_FAILURE() << "no " << kind << " " << name << " in " << refs.dump();
  return {};
}

// A member of `server` holding manageOperations through its admin plane.
support::TestServer::Account grant_manager(support::TestServer& server, const std::string& name) {
  auto account = server.register_member(name);
  // Takes the server as a parameter so that a second server, started inside a test, can get a
  // manager as well as the fixture's own.
  const auto made = server.admin("POST", "/admin/roles", R"({"name":"Ops","permissions":["manageOperations"]})");
  const std::string role = json::parse(made.body, nullptr, false).value("id", "");
  EXPECT_FALSE(role.empty()) << made.body;
  const auto granted =
      server.admin("PUT", "/admin/members/" + account.user_id + "/roles", json{{"roleIds", {role}}}.dump());
  EXPECT_EQ(granted.status, 200) << granted.body;
  return account;
}

// What is live on a server as a manager reads it: the operations store's
// objects, the documents and tracks not archived, and the rules.
json live_state(Member& m) {
  const json snapshot = m.ok("ops.snapshot", json::object());
  json out = json::object();
  // Only the object lists are copied. The snapshot's seq stays out, because making and undoing
  // objects writes journal entries and can move it on while the objects end up the same.
  for (const char* key : {"operations", "units", "qualifications", "roomTemplates", "requirements"})
    out[key] = snapshot.value(key, json::array());
  json docs = json::array();
  // The reply is kept in a variable because indexing gives a reference into it. Looping directly
  // over m.ok(...)["docs"] could leave the loop reading a destroyed temporary.
  const json listed = m.ok("knowledge.list", json::object());
  // Archived entries are skipped here and for the tracks below, so a document or track that ends
  // up archived does not make two states differ.
  for (const auto& d : listed["docs"])
    if (d.value("status", "") != "archived") docs.push_back(d);
  out["docs"] = docs;
  json tracks = json::array();
  const json training = m.ok("training.state", json::object());
  for (const auto& t : training["tracks"])
    if (t.value("status", "") != "archived") tracks.push_back(t);
  out["tracks"] = tracks;
  out["rules"] = m.ok("automation.state", json::object())["rules"];
  return out;
}

// One server with a manager, mara, who exports and installs, and a plain member, piet, who mostly
// watches for frames. Depending on the test this server is the source of the pack, its target or
// both.
class PacksInstall : public OpsServer {
 protected:
  void SetUp() override {
    server_.register_member("owner");
    // Held by pointer because a Member is built from a running server and an account, and the
    // accounts are made only here.
    m_ = std::make_unique<Member>(server_, manager("mara"));
    p_ = std::make_unique<Member>(server_, server_.register_member("piet"));
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests may use both
    // connections without checking them again.
    ASSERT_TRUE(m_->welcomed && p_->welcomed);
  }

  // A manifest as the manager exports it from this server: a qualification,
  // an operation with two units, a room template, a readiness and a logistics
  // requirement, a document, a track and a rule.
  std::string exported_pack() {
    // The order follows the references: the requirement and the track need the qualification's id,
    // the units need the operation's, and Wing needs Lead's. Every object made here stays on this
    // server and can conflict when the pack is installed back onto it.
    Member& m = *m_;
    const std::string pilot = m.ok("ops.qualification.upsert", {{"name", "Pilot"}, {"category", "Flight"}})["id"];
    const std::string op = m.ok("ops.operation.create", {{"name", "Red Flag"}, {"kind", "training"}})["id"];
    const std::string lead = m.ok("ops.unit.create", {{"operationId", op}, {"name", "Lead"}})["id"];
    m.ok("ops.unit.create", {{"operationId", op}, {"name", "Wing"}, {"parentId", lead}});
    m.ok("ops.roomTemplate.create", {{"operationId", op}, {"name", "Strike"}, {"appearsAt", "published"}});
    m.ok("preflight.requirement.set",
         {{"operationId", op}, {"unitId", lead}, {"qualificationId", pilot}, {"scope", "member"}});
    m.ok("ops.logistics.requirement.upsert",
         {{"operationId", op}, {"label", "Fuel"}, {"category", "fuel"}, {"quantity", 1200}});
    const std::string doc = m.ok("knowledge.set", {{"title", "Launch SOP"}, {"body", "Step one."}})["id"];
    const std::string track =
        m.ok("training.track.set",
             {{"name", "Basic flight"},
              {"awardsQualificationId", pilot},
              {"steps", json::array({{{"id", "s1"}, {"title", "Read"}, {"kind", "checklist"}, {"description", ""},
                                      {"evidenceRequired", false}}})}})["id"];
    const std::string rule =
        m.ok("automation.rule.set", {{"name", "Lead alert"}, {"description", "d"}, {"definition", notify_definition()}})
            ["id"];
    // Only the operation, the document, the track and the rule are named. The units, the template
    // and the requirements come with the operation, and the qualification comes along because a
    // requirement and the track refer to it.
    const json manifest = m.ok("packs.export", {{"id", "red-flag"},
                                                {"name", "Red Flag pack"},
                                                {"version", "1.0.0"},
                                                {"publisher", "Wing ops"},
                                                {"operationIds", {op}},
                                                {"knowledgeIds", {doc}},
                                                {"trackIds", {track}},
                                                {"ruleIds", {rule}}});
    EXPECT_EQ(manifest.value("id", ""), "red-flag") << manifest.dump();
    // Returned as text, since packs.install takes the manifest as a string. Tests that need a
    // variant parse it, edit it and dump it again.
    return manifest.dump();
  }

  std::unique_ptr<Member> m_, p_;
};

// The full path of a good pack: export on one server, install on another that has none of its
// objects, then check the record, the frames and the stored objects. The refusals come last
// because they need the pack to be installed already.
TEST_F(PacksInstall, APackExportedHereInstallsOnAFreshServer) {
  const std::string manifest = exported_pack();
  support::TestServer fresh({}, true);
  fresh.register_member("owner");
  Member m(fresh, grant_manager(fresh, "mara"));
  Member p(fresh, fresh.register_member("piet"));
  ASSERT_TRUE(m.welcomed && p.welcomed);

  const json record = m.ok("packs.install", {{"manifest", manifest}});
  ASSERT_TRUE(record.is_object());
  EXPECT_EQ(record["status"], "installed");
  EXPECT_EQ(record["packId"], "red-flag");
  EXPECT_EQ(record["installedBy"], m.user_id);
  EXPECT_EQ(record["failure"], "");
  EXPECT_EQ(record["signed"], false);
  EXPECT_EQ(record["reused"], json::array());
  // The comparison includes the order. What others refer to stands before what refers to it: Pilot
  // before the requirement on it, Lead before Wing. With no Pilot on this server beforehand, the
  // qualification is created and reused stays empty.
  EXPECT_EQ(kinds_and_names(record["created"]),
            (std::vector<std::string>{"qualification Pilot", "operation Red Flag", "unit Lead", "unit Wing",
                                      "roomTemplate Strike", "requirement member \u00b7 Pilot",
                                      "logisticsRequirement Fuel", "knowledge Launch SOP", "track Basic flight",
                                      "automation Lead alert"}));

  // Every connection: the journal entries first, then the four change frames.
  for (Member* member : {&m, &p}) {
    const auto types = types_of(member->settle_any(kChangeFrames));
    // Guards the iterator arithmetic on the next line and asks for at least one journal entry
    // besides the four change frames. The exact number of entries is left open.
    ASSERT_GE(types.size(), 5U);
    const std::vector<std::string> tail(types.end() - 4, types.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"knowledgeChanged", "trainingChanged", "automationChanged",
                                              "packsChanged"}));
    // Covers everything before the last four frames: with 7 frames, i runs over 0, 1 and 2. Adding
    // 4 to i avoids subtracting from an unsigned size.
    for (std::size_t i = 0; i + 4 < types.size(); ++i) EXPECT_EQ(types[i], "opsEvent");
  }

  const std::string rule_id = id_of(record["created"], "automation", "Lead alert");
  bool found = false;
  const json automation = m.ok("automation.state", json::object());
  for (const auto& rule : automation["rules"])
    if (rule.value("id", "") == rule_id) {
      found = true;
      // An installed rule arrives disabled, so installing a pack does not set its automations
      // running. The packId ties the rule to the pack it came from.
      EXPECT_EQ(rule["status"], "disabled");
      EXPECT_EQ(rule["packId"], "red-flag");
    }
  // Without this flag a missing rule would skip the checks inside the loop and the test would
  // pass.
  EXPECT_TRUE(found);
  const json doc = m.ok("knowledge.get", {{"id", id_of(record["created"], "knowledge", "Launch SOP")}});
  // The exported document was saved without links. The installation adds this one, which leads
  // from the document back to its pack.
  EXPECT_EQ(doc["links"], json::array({{{"kind", "pack"}, {"id", "red-flag"}, {"label", "Red Flag pack"}}}));
  const json snapshot = m.ok("ops.snapshot", json::object());
  // Fatal, because the next line indexes the first element, and an index past the end of a const
  // json array is undefined.
  ASSERT_EQ(snapshot["operations"].size(), 1U);
  EXPECT_EQ(snapshot["operations"][0]["status"], "draft");

  // The same pack again: refused, and nothing announced.
  EXPECT_EQ(m.fail("packs.install", {{"manifest", manifest}}), "409 pack cannot be installed: pack.err.alreadyInstalled");
  EXPECT_TRUE(p.settle_any(kChangeFrames).empty());
  // Only managers install.
  EXPECT_EQ(p.fail("packs.install", {{"manifest", manifest}}), "403 operations authority required");
}

// Installs a pack on the server it was exported from. Exporting does not count as installing, so
// the answer concerns conflicts and not alreadyInstalled.
TEST_F(PacksInstall, ConflictsNeedExplicitAcceptance) {
  Member& m = *m_;
  Member& p = *p_;
  std::string manifest = exported_pack();
  // The operation and the document it carries exist here (the track would be
  // a third conflict, so it stays out).
  json changed = json::parse(manifest);
  changed["contents"]["tracks"] = json::array();
  // The integrity entry was written for the contents as exported. They have just been edited, so
  // it is dropped with them.
  changed.erase("integrity");
  manifest = changed.dump();
  // exported_pack() made its objects on this very server, and their frames are still waiting on
  // both connections. They would break the check for silence below.
  m.settle_any(kChangeFrames);
  p.settle_any(kChangeFrames);

  const json before = live_state(m);
  // The two conflicts are the operation and the document. The qualification and the rule also
  // exist here but are not counted. Leaving acceptConflicts out means the same as sending false.
  EXPECT_EQ(m.fail("packs.install", {{"manifest", manifest}}), "409 2 conflict(s) need explicit acceptance");
  EXPECT_EQ(m.fail("packs.install", {{"manifest", manifest}, {"acceptConflicts", false}}),
            "409 2 conflict(s) need explicit acceptance");
  EXPECT_TRUE(p.settle_any(kChangeFrames).empty());
  EXPECT_EQ(live_state(m), before);

  const json record = m.ok("packs.install", {{"manifest", manifest}, {"acceptConflicts", true}});
  EXPECT_EQ(record["status"], "installed");
  // The qualification of the same name is reused, the rest made again.
  EXPECT_EQ(kinds_and_names(record["reused"]), std::vector<std::string>{"qualification Pilot"});
  // Accepting a conflict adds a second operation beside the first and does not overwrite it.
  EXPECT_EQ(m.ok("ops.snapshot", json::object())["operations"].size(), 2U);
  EXPECT_EQ(types_of(p.settle_any(kChangeFrames)).back(), "packsChanged");
}

// The check for an installed pack and the installation have to act as one step. If both requests
// passed the check, the server would hold two operations and four units.
TEST_F(PacksInstall, TwoInstallsOfOnePackAtOnceGiveOneRecord) {
  const std::string manifest = exported_pack();
  support::TestServer fresh({}, true);
  fresh.register_member("owner");
  const auto account = grant_manager(fresh, "mara");
  Member a(fresh, account);
  Member b(fresh, account);
  ASSERT_TRUE(a.welcomed && b.welcomed);
  // send() returns without waiting for the answer, so both requests can be under way together; two
  // connections of the same account are used for that. The replies are collected afterwards by
  // request id.
  const std::string first = a.send("packs.install", {{"manifest", manifest}});
  const std::string second = b.send("packs.install", {{"manifest", manifest}});
  std::vector<std::string> outcomes = {support::outcome(a.reply(first)), support::outcome(b.reply(second))};
  // Either request may win. Sorting puts the refusal first, as '4' comes before 'o', and makes the
  // result independent of the race.
  std::ranges::sort(outcomes);
  EXPECT_EQ(outcomes, (std::vector<std::string>{"409 pack cannot be installed: pack.err.alreadyInstalled", "ok"}));
  const json snapshot = a.ok("ops.snapshot", json::object());
  // The counts match a single installation, so the refused request left nothing behind.
  EXPECT_EQ(snapshot["operations"].size(), 1U);
  EXPECT_EQ(snapshot["units"].size(), 2U);
  EXPECT_EQ(snapshot["qualifications"].size(), 1U);
}

// Goes through packs that fail at later and later points: on reading, on the check of references,
// on the knowledge store's limits and finally while being written. One picture taken at the start
// has to fit after each of them.
TEST_F(PacksInstall, BadPacksLeaveTheStoresAsTheyWere) {
  Member& m = *m_;
  Member& p = *p_;
  // The requirement asks for a qualification called Ghost that neither the pack nor this server
  // has, so the manifest can be read but cannot be installed.
  json pack = {{"schema", "quorvane.pack/1"},
               {"id", "bad"},
               {"name", "Bad pack"},
               {"version", "1.0.0"},
               {"publisher", {{"name", "Wing ops"}}},
               {"contents",
                {{"operations", json::array({{{"name", "Ghost op"},
                                              {"requirements", json::array({{{"scope", "member"},
                                                                             {"qualification", "Ghost"}}})}}})}}}};
  const json before = live_state(m);

  struct Case {
    const char* name;
    std::string manifest;
    std::string answer;
  };
  // The run of x alone is as long as the limit. The 45 characters around it bring the text to
  // 524333, just past 524288.
  const std::string oversized = R"({"schema":"quorvane.pack/1","description":")" + std::string(524288, 'x') + "\"}";
  const std::vector<Case> cases = {
      {"over the size limit", oversized, "400 pack exceeds 524288 bytes"},
      {"malformed", R"({"schema": "quorvane.pack/1",)", "400 manifest rejected: "},
      {"an unknown qualification", pack.dump(), "409 pack cannot be installed: pack.err.unknownQualification"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = m.fail("packs.install", {{"manifest", c.manifest}});
    // Only the start is compared, because the malformed case goes on with further detail after
    // "manifest rejected: ".
    EXPECT_EQ(answer.substr(0, c.answer.size()), c.answer) << answer;
    EXPECT_EQ(live_state(m), before);
  }
  // For the pack that install refuses with a 409, preview answers normally and lists the problem
  // under errors, with the same key as in the refusal.
  const json preview = m.ok("packs.preview", {{"manifest", pack.dump()}});
  ASSERT_FALSE(preview["errors"].empty());
  EXPECT_EQ(preview["errors"][0]["key"], "pack.err.unknownQualification");
  EXPECT_TRUE(p.settle_any(kChangeFrames).empty());

  // The knowledge store would refuse the document's 13 tags, so the gate
  // does: nothing is made.
  json tags = json::array();
  // Gives t0 to t12, one more tag than the 12 allowed.
  for (int i = 0; i < 13; ++i) tags.push_back("t" + std::to_string(i));
  // Replaces the contents as a whole, so the Ghost requirement is gone. The new requirement names
  // Pilot, which the pack now brings itself; only the tags are left to object to.
  pack["contents"] = {
      {"qualifications", json::array({{{"name", "Pilot"}}})},
      {"operations", json::array({{{"name", "Red Flag"},
                                   {"units", json::array({{{"name", "Lead"}, {"kind", "wing"}}})},
                                   {"requirements", json::array({{{"scope", "member"}, {"qualification", "Pilot"}}})},
                                   {"logisticsRequirements",
                                    json::array({{{"label", "Fuel"}, {"category", "fuel"}, {"quantity", 3},
                                                  {"priority", "high"}}})}}})},
      {"knowledge", json::array({{{"title", "Tagged"},
                                  {"kind", "sop"},
                                  {"body", "b"},
                                  {"tags", tags},
                                  {"visibility", "org"}}})}};
  // Here preview fails with the same 400 as install and does not list the problem under errors, as
  // it did for the unknown qualification.
  for (const char* method : {"packs.preview", "packs.install"})
    EXPECT_EQ(m.fail(method, {{"manifest", pack.dump()}}), "400 knowledge Tagged: tags: at most 12, each \u226440 chars")
        << method;
  EXPECT_EQ(live_state(m), before);
  EXPECT_TRUE(p.settle_any(kChangeFrames).empty());

  // A valid pack whose document the knowledge store cannot write: all undone.
  pack["contents"]["knowledge"][0]["tags"] = json::array({"t0", "t1"});
  // The trigger makes each insert into kb_docs fail while the other stores go on working. The
  // qualification and the operation are therefore already made when the document fails, and there
  // is something to undo.
  ASSERT_EQ(e2e::sqlite_exec(data() / "knowledge.db",
                             "CREATE TRIGGER refuse_docs BEFORE INSERT ON kb_docs "
                             "BEGIN SELECT RAISE(ABORT, 'no room'); END;"),
            "");
  // A rolled-back installation is answered as a success, with the outcome in the record. A client
  // has to read status and cannot rely on the absence of an error.
  const json record = m.ok("packs.install", {{"manifest", pack.dump()}});
  EXPECT_EQ(record["status"], "rolledBack");
  EXPECT_NE(record["failure"].get<std::string>().find("no room"), std::string::npos) << record["failure"];
  // The record still lists the five objects made before the document failed, although they are
  // gone again. It tells what was attempted, not what exists.
  EXPECT_EQ(kinds_and_names(record["created"]),
            (std::vector<std::string>{"qualification Pilot", "operation Red Flag", "unit Lead",
                                      "requirement member \u00b7 Pilot", "logisticsRequirement Fuel"}));
  EXPECT_EQ(live_state(m), before);
  // Asked by the id of the undone operation, so a requirement left behind after its operation went
  // would show here.
  EXPECT_EQ(m.ok("preflight.requirements", {{"operationId", id_of(record["created"], "operation", "Red Flag")}}),
            json::array());
  // A rolled-back installation still announces what it made and undid.
  EXPECT_EQ(types_of(p.settle_any(kChangeFrames)).back(), "packsChanged");
}

// The failure comes at the last step, the installation record itself. By then the objects exist,
// so they have to be undone although there is no record to return.
TEST_F(PacksInstall, ARecordThatCannotBeWrittenIsAnErrorAfterTheObjectsAreUndoneAndAnnounced) {
  Member& m = *m_;
  Member& p = *p_;
  const std::string manifest = exported_pack();
  const json pack = json::parse(manifest);
  json renamed = pack;
  // The exported objects still exist on this server. A new pack id, a new operation name and no
  // documents or tracks avoid the conflicts, so the request gets as far as the record without
  // acceptConflicts.
  renamed["id"] = "red-flag-copy";
  renamed["contents"]["operations"][0]["name"] = "Blue Flag";
  renamed["contents"]["knowledge"] = json::array();
  renamed["contents"]["tracks"] = json::array();
  renamed.erase("integrity");
  p.settle_any(kChangeFrames);
  const json before = live_state(m);
  ASSERT_EQ(e2e::sqlite_exec(data() / "packs.db",
                             "CREATE TRIGGER refuse_installs BEFORE INSERT ON pk_installs BEGIN SELECT RAISE(ABORT, "
                             "'no room'); END;"),
            "");

  // A failed document gave a normal reply with a rolledBack record. Here that record is what
  // cannot be stored, so the caller gets a 500 with a general message.
  EXPECT_EQ(m.fail("packs.install", {{"manifest", renamed.dump()}}), "500 packs storage failed");
  EXPECT_EQ(live_state(m), before);
  // What was made and undone reached the journal, and every connection hears of it.
  const auto types = types_of(p.settle_any(kChangeFrames));
  // At least one journal entry and the four change frames. Being fatal, it also keeps front() and
  // back() off an empty vector.
  ASSERT_GE(types.size(), 5U);
  EXPECT_EQ(types.front(), "opsEvent");
  EXPECT_EQ(types.back(), "packsChanged");
  // The answer to the client left out the cause; the server's error output is where the storage
  // error is reported.
  EXPECT_NE(server_.process().err().find("[packs] storage error: "), std::string::npos);
}

}  // namespace packs_install_e2e
