// "debrief.summary" and "debrief.export" through the running server: an
// operation taken from draft to completed with members who confirm, check in
// or stay away; its figures and open actions; exports for the organisation
// and, by its commander only, the public, with their redactions, a content
// hash that repeats for unchanged content, and one recorded row per content.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "ops_roster_fixture.hpp"
#include "sqlite_rows.hpp"

namespace debrief_export_e2e {

using namespace ops_e2e;
using Texts = std::vector<std::string>;

Texts texts_of(const json& list) {
  Texts out;
  for (const auto& v : list) out.push_back(v.get<std::string>());
  return out;
}

Texts keys_of(const json& labels) {
  Texts out;
  for (const auto& l : labels) out.push_back(l.value("key", ""));
  return out;
}

class DebriefExport : public OpsRoster {
 protected:
  // M manages operations; C commands the operation without that permission;
  // P and Q confirm, W turns up unannounced.
  void SetUp() override {
    server_.register_member("owner");
    m_ = std::make_unique<Member>(server_, manager("mara"));
    c_ = std::make_unique<Member>(server_, server_.register_member("cora"));
    p_ = std::make_unique<Member>(server_, server_.register_member("piet"));
    q_ = std::make_unique<Member>(server_, server_.register_member("quinn"));
    w_ = std::make_unique<Member>(server_, server_.register_member("wade"));
    ASSERT_TRUE(m_->welcomed && c_->welcomed && p_->welcomed && q_->welcomed && w_->welcomed);
    op_ = make_op(*m_, {{"commanderId", c_->user_id}});
    ASSERT_FALSE(op_.empty());

    ASSERT_EQ(support::outcome(press(*p_, op_, {{"rsvp", "yes"}}, 0)), "ok");
    ASSERT_EQ(support::outcome(press(*q_, op_, {{"rsvp", "yes"}}, 0)), "ok");
    for (const char* s : {"published", "staging"})
      ASSERT_EQ(support::outcome(c_->call("ops.operation.setStatus", {{"id", op_}, {"status", s}})), "ok") << s;
    ASSERT_EQ(support::outcome(press(*p_, op_, {{"checkedIn", true}}, 1)), "ok");
    ASSERT_EQ(support::outcome(press(*w_, op_, {{"checkedIn", true}}, 0)), "ok");
    for (const char* s : {"live", "completing", "completed"})
      ASSERT_EQ(support::outcome(c_->call("ops.operation.setStatus", {{"id", op_}, {"status", s}})), "ok") << s;
    // The readiness run of the start is recorded on a later tick of the
    // server: the cases compare exports made one after another, so their
    // content must be complete before the first.
    ASSERT_TRUE(eventually([&] {
      return p_->ok("debrief.summary", {{"operationId", op_}})["preflightRuns"].size() == 1;
    }));

    // P's open action and private note, C's lesson; all seen by P.
    p_->ok("debrief.annotation.set",
           {{"operationId", op_}, {"kind", "action"}, {"title", "Refit the escorts"}, {"assigneeId", c_->user_id},
            {"mediaUrl", "https://media.example/refit"}});
    p_->ok("debrief.annotation.set",
           {{"operationId", op_}, {"kind", "note"}, {"title", "Medic was late"}, {"visibility", "private"}});
    c_->ok("debrief.annotation.set",
           {{"operationId", op_}, {"kind", "lesson"}, {"title", "Keep a reserve"}, {"body", "Two ships, always"}});
  }

  std::vector<std::string> export_rows() {
    return e2e::sqlite_rows(data() / "debrief.db",
                            "SELECT audience || ' ' || content_hash || ' ' || generated_by FROM dbf_exports "
                            "ORDER BY generated_at, audience, content_hash");
  }

  std::unique_ptr<Member> m_, c_, p_, q_, w_;
  std::string op_;
};

TEST_F(DebriefExport, TheSummaryCountsAttendanceAndOpenActions) {
  Member& p = *p_;
  const json s = p.ok("debrief.summary", {{"operationId", op_}});
  EXPECT_EQ(s.size(), 30u) << s;
  EXPECT_EQ(s["operationId"], op_);
  EXPECT_EQ(s["status"], "completed");
  EXPECT_NE(s["startedAt"], "");
  EXPECT_NE(s["completedAt"], "");
  EXPECT_EQ(s["confirmed"], 2);
  EXPECT_EQ(s["checkedIn"], 2);
  EXPECT_EQ(texts_of(s["noShows"]), Texts{q_->user_id});
  EXPECT_EQ(texts_of(s["walkIns"]), Texts{w_->user_id});
  // P sees the action, the lesson and the own private note.
  EXPECT_EQ(s["annotations"], 3);
  EXPECT_EQ(s["actionsOpen"], 1);
  EXPECT_EQ(s["units"], 0);
  EXPECT_FALSE(s["lifecycle"].empty());
  const std::uint64_t events = s["events"];
  EXPECT_GT(events, 0u);
  EXPECT_LE(s["firstSeq"].get<std::uint64_t>(), s["lastSeq"].get<std::uint64_t>());
  EXPECT_EQ(at(s, "/sourceNote/key"), "dbf.summary.source");
  EXPECT_EQ(at(s, "/sourceNote/args/events"), std::to_string(events));

  // Another member sees neither the private note nor, once done, the action as open.
  const json actions = p.ok("debrief.annotations", {{"operationId", op_}});
  std::string action_id;
  for (const auto& a : actions)
    if (a["kind"] == "action") action_id = a["id"];
  ASSERT_FALSE(action_id.empty());
  c_->ok("debrief.annotation.set",
         {{"operationId", op_}, {"id", action_id}, {"kind", "action"}, {"title", "Refit the escorts"},
          {"status", "done"}});
  const json for_q = q_->ok("debrief.summary", json::array({op_}));
  EXPECT_EQ(for_q["annotations"], 2);
  EXPECT_EQ(for_q["actionsOpen"], 0);

  EXPECT_EQ(p.fail("debrief.summary", {{"operationId", "op_missing"}}), "404 not found");
  EXPECT_EQ(p.fail("debrief.summary", json::array({op_, "x"})), "400 invalid debrief.summary params");
}

TEST_F(DebriefExport, AudiencesRedactionsAndTheRecordedRows) {
  Member& c = *c_;
  Member& p = *p_;

  // Only leaders export for the public; the audience is checked afterwards.
  EXPECT_EQ(p.fail("debrief.export", {{"operationId", op_}, {"audience", "public"}}),
            "403 leaders may produce public exports");
  EXPECT_EQ(p.fail("debrief.export", {{"operationId", op_}, {"audience", "Public"}}),
            "400 audience must be one of org|public");
  EXPECT_EQ(c.fail("debrief.export", {{"operationId", op_}, {"audience", ""}}),
            "400 audience must be one of org|public");
  EXPECT_EQ(p.fail("debrief.export", {{"operationId", op_}, {"audience", nullptr}}),
            "400 invalid debrief.export params");
  EXPECT_EQ(c.fail("debrief.export", {{"operationId", "op_missing"}, {"audience", "org"}}), "404 not found");
  EXPECT_EQ(export_rows(), Texts{});

  const json pub = c.ok("debrief.export", {{"operationId", op_}, {"audience", "public"}});
  EXPECT_EQ(pub["audience"], "public");
  EXPECT_EQ(pub["generatedBy"], "");
  EXPECT_NE(pub["generatedAt"], "");
  EXPECT_EQ(texts_of(pub["includedKinds"]), (Texts{"status", "roster", "checkin", "order", "asset", "preflight"}));
  ASSERT_EQ(keys_of(pub["redactions"]),
            (Texts{"dbf.export.redacted.kinds", "dbf.export.redacted.people", "dbf.export.redacted.text"}));
  EXPECT_EQ(at(pub, "/redactions/0/args/kinds"), "assignment, state, report, receipt, request, logistics, comms");
  const std::string hash = pub["contentHash"];
  EXPECT_EQ(hash.size(), 64u);
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos) << hash;
  ASSERT_FALSE(pub["entries"].empty());
  bool joined = false;
  for (const auto& e : pub["entries"]) {
    EXPECT_EQ(e["actorId"], "") << e;
    EXPECT_EQ(e["accountId"], "") << e;
    EXPECT_EQ(e["detail"], "") << e;
    joined = joined || at(e, "/label/key") == "dbf.roster.joined";
  }
  EXPECT_TRUE(joined) << pub["entries"];
  // Only the organisation's lessons, without people or media.
  ASSERT_EQ(pub["annotations"].size(), 1u);
  EXPECT_EQ(at(pub, "/annotations/0/title"), "Keep a reserve");
  EXPECT_EQ(at(pub, "/annotations/0/authorId"), "");
  EXPECT_EQ(pub["annotations"][0]["history"], json::array());
  // The summary names nobody.
  EXPECT_EQ(at(pub, "/summary/noShows"), json::array());
  EXPECT_EQ(at(pub, "/summary/walkIns"), json::array());
  EXPECT_EQ(at(pub, "/summary/lifecycle"), json::array());
  EXPECT_EQ(at(pub, "/summary/confirmed"), 2);

  // The same content again: the same hash and still one row, which keeps the caller.
  const json again = c.ok("debrief.export", {{"operationId", op_}, {"audience", "public"}});
  EXPECT_EQ(again["contentHash"], hash);
  EXPECT_EQ(export_rows(), Texts{"public " + hash + " " + c.user_id});

  // For the organisation, by P: everything visible to it, and P's private note
  // left out and said so.
  const json org = p.ok("debrief.export", json::array({op_, "org"}));
  EXPECT_EQ(org["generatedBy"], p.user_id);
  EXPECT_EQ(org["includedKinds"].size(), 13u);
  EXPECT_EQ(keys_of(org["redactions"]), Texts{"dbf.export.redacted.private"});
  EXPECT_EQ(org["annotations"].size(), 2u);
  for (const auto& a : org["annotations"]) {
    EXPECT_EQ(a["visibility"], "org") << a;
    EXPECT_EQ(a["history"], json::array()) << a;
    EXPECT_NE(a["authorId"], "") << a;
  }
  EXPECT_NE(org["contentHash"], hash);
  bool someone = false;
  for (const auto& e : org["entries"]) someone = someone || e["accountId"] == p.user_id;
  EXPECT_TRUE(someone);
  EXPECT_EQ(export_rows().size(), 2u);

  // A new lesson changes what the public receives: a new hash, a new row.
  c.ok("debrief.annotation.set", {{"operationId", op_}, {"kind", "lesson"}, {"title", "Brief the medics"}});
  const json later = c.ok("debrief.export", {{"operationId", op_}, {"audience", "public"}});
  EXPECT_NE(later["contentHash"], hash);
  EXPECT_EQ(later["annotations"].size(), 2u);
  EXPECT_EQ(export_rows().size(), 3u);
}

// Every text of a JSON document, with the path that leads to it.
void collect_texts(const json& v, const std::string& path, std::vector<std::pair<std::string, std::string>>& out) {
  if (v.is_string()) {
    out.emplace_back(path, v.get<std::string>());
  } else if (v.is_object()) {
    for (const auto& [key, item] : v.items()) {
      out.emplace_back(path + "/" + key + " (key)", key);
      collect_texts(item, path + "/" + key, out);
    }
  } else if (v.is_array()) {
    for (std::size_t i = 0; i < v.size(); ++i) collect_texts(v[i], path + "/" + std::to_string(i), out);
  }
}

TEST_F(DebriefExport, APublicExportCarriesNoAccountIdAnywhere) {
  // An order issued during the operation would name its issuer; the fixture's
  // operation has roster, check-in and readiness entries, a lesson whose
  // author is the commander and an action assigned to them.
  const Texts accounts = e2e::sqlite_rows(data() / "auth.db", "SELECT id FROM accounts");
  ASSERT_GE(accounts.size(), 6u);
  // A readiness run that M records names M as the one who ran it.
  ASSERT_EQ(m_->ok("preflight.snapshot", {{"operationId", op_}})["by"], m_->user_id);
  const json pub = c_->ok("debrief.export", {{"operationId", op_}, {"audience", "public"}});
  ASSERT_FALSE(pub["entries"].empty());
  ASSERT_EQ(at(pub, "/summary/preflightRuns").size(), 2u) << pub["summary"];

  std::vector<std::pair<std::string, std::string>> texts;
  collect_texts(pub, "", texts);
  for (const auto& [path, text] : texts)
    for (const auto& id : accounts) EXPECT_EQ(text.find(id), std::string::npos) << path << " names " << id;

  // The organisation's own export still says who took part.
  const json org = c_->ok("debrief.export", {{"operationId", op_}, {"audience", "org"}});
  Texts subjects;
  for (const auto& e : org["entries"])
    if (e["subjectKind"] == "participation") subjects.push_back(e["subjectId"]);
  ASSERT_FALSE(subjects.empty());
  for (const auto& id : subjects) EXPECT_NE(std::find(accounts.begin(), accounts.end(), id), accounts.end()) << id;
  EXPECT_EQ(at(org, "/summary/preflightRuns/0/by"), m_->user_id) << org["summary"];
}

TEST_F(DebriefExport, StorageFailures) {
  Member& c = *c_;
  {
    // Another program holds debrief.db locked: the annotations cannot be
    // listed, and the methods say only that, without a log line.
    auto db = e2e::open_server_file(data() / "debrief.db");
    ASSERT_TRUE(db) << db.error().message;
    ASSERT_TRUE(db->exec("BEGIN EXCLUSIVE"));
    EXPECT_EQ(c.fail("debrief.summary", {{"operationId", op_}}), "500 debrief storage failed");
    EXPECT_EQ(c.fail("debrief.export", {{"operationId", op_}, {"audience", "org"}}), "500 debrief storage failed");
    EXPECT_TRUE(db->exec("ROLLBACK"));
  }
  EXPECT_EQ(server_.process().err().find("[debrief]"), std::string::npos) << server_.process().err();

  // An export whose record cannot be written is still delivered; the
  // operator's log says why.
  ASSERT_EQ(e2e::sqlite_exec(data() / "debrief.db", "DROP TABLE dbf_exports"), "");
  const json org = c.ok("debrief.export", {{"operationId", op_}, {"audience", "org"}});
  EXPECT_EQ(org["contentHash"].get<std::string>().size(), 64u);
  EXPECT_TRUE(eventually([&] {
    return server_.process().err().find("[debrief] storage error: ") != std::string::npos;
  })) << server_.process().err();
}

}  // namespace debrief_export_e2e
