// The "knowledge." methods through the running server: defaults of a new
// document, the status moves by right, acknowledgements and the report over
// the enabled accounts, supersede, revisions, linked documents, leaders-only
// visibility, the change frame every connection gets, and the family's names
// and params.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "ops_fixture.hpp"

namespace knowledge_rpc_e2e {

using namespace ops_e2e;

std::vector<std::string> ids_of(const json& list) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item.value("id", ""));
  return out;
}

bool has(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

class KnowledgeRpc : public OpsServer {
 protected:
  // The owner registers first; M holds manageOperations, L commands an
  // operation, P and Q hold nothing; a fifth account is disabled.
  void SetUp() override {
    owner_ = server_.register_member("owner");
    m_account_ = manager("mara");
    l_account_ = server_.register_member("lena");
    p_account_ = server_.register_member("piet");
    q_account_ = server_.register_member("quin");
    gone_ = server_.register_member("gone");
    const auto banned = server_.admin("POST", "/admin/members/" + gone_.user_id + "/disabled", R"({"disabled":true})");
    ASSERT_EQ(banned.status, 200) << banned.body;
    m_ = std::make_unique<Member>(server_, m_account_);
    l_ = std::make_unique<Member>(server_, l_account_);
    p_ = std::make_unique<Member>(server_, p_account_);
    q_ = std::make_unique<Member>(server_, q_account_);
    ASSERT_TRUE(m_->welcomed && l_->welcomed && p_->welcomed && q_->welcomed);
    op_ = m_->ok("ops.operation.create", {{"name", "Night raid"}, {"commanderId", l_->user_id}}).value("id", "");
    ASSERT_FALSE(op_.empty());
  }

  // Every connection was told that the document changed.
  void everyone_told(const std::string& id) {
    for (Member* who : {m_.get(), l_.get(), p_.get(), q_.get()}) {
      const json frame = who->frame("knowledgeChanged");
      EXPECT_EQ(frame["payload"], (json{{"id", id}, {"type", "knowledgeChanged"}})) << who->user_id;
    }
  }

  support::TestServer::Account owner_, m_account_, l_account_, p_account_, q_account_, gone_;
  std::unique_ptr<Member> m_, l_, p_, q_;
  std::string op_;
};

TEST_F(KnowledgeRpc, ADocumentIsPublishedByAuthorityAndAcknowledged) {
  Member& m = *m_;
  Member& l = *l_;
  Member& p = *p_;

  const json made = p.ok("knowledge.set", {{"title", "  Docking  "}, {"body", "Step one."}});
  const std::string id = made.value("id", "");
  EXPECT_TRUE(id.starts_with("kb_")) << made.dump();
  EXPECT_EQ(made["kind"], "reference");
  EXPECT_EQ(made["visibility"], "org");
  EXPECT_EQ(made["status"], "draft");
  EXPECT_EQ(made["title"], "Docking");
  EXPECT_EQ(made["revision"], 1);
  EXPECT_EQ(made["publishedRevision"], 0);
  EXPECT_EQ(made["authorId"], p.user_id);
  EXPECT_EQ(made.size(), 20u);
  everyone_told(id);

  // Only authority publishes; the refusal is a conflict and announces nothing.
  const json refused = p.call("knowledge.setStatus", {{"id", id}, {"status", "published"}});
  EXPECT_EQ(support::outcome(refused), "409 cannot move draft \xE2\x86\x92 published with your authority");
  EXPECT_EQ(at(refused, "/error/kind"), "conflict");
  EXPECT_EQ(p.fail("knowledge.setStatus", {{"id", id}, {"status", "closed"}}),
            "400 status must be one of draft|review|published|superseded|archived");
  const json published = m.ok("knowledge.setStatus", {{"id", id}, {"status", "published"}});
  EXPECT_EQ(published["status"], "published");
  EXPECT_EQ(published["revision"], 2);
  EXPECT_EQ(published["publishedRevision"], 2);
  EXPECT_EQ(published["publishedBy"], m.user_id);
  everyone_told(id);  // one frame for the publication, none for the refusals
  EXPECT_TRUE(p.settle("knowledgeChanged").empty());

  const json ack = p.ok("knowledge.ack", {{"id", id}});
  EXPECT_EQ(ack, (json{{"accountId", p.user_id}, {"at", ack["at"]}, {"docId", id}, {"revision", 2}}));
  const json listed = p.ok("knowledge.list", nullptr);  // reads no params
  EXPECT_TRUE(has(ids_of(listed["docs"]), id));
  EXPECT_EQ(listed["docs"][0]["body"], "");
  EXPECT_EQ(listed["acks"], json::array({ack}));
  EXPECT_EQ(p.ok("knowledge.get", {{"id", id}})["body"], "Step one.");

  // The enabled accounts in creation order, the disabled one left out.
  const std::vector<std::string> everyone = {owner_.user_id, m.user_id, l.user_id, p.user_id, q_->user_id};
  json report = m.ok("knowledge.ackReport", {{"id", id}});
  EXPECT_EQ(report["docId"], id);
  EXPECT_EQ(report["revision"], 2);
  EXPECT_EQ(report["acknowledged"], json::array({ack}));
  EXPECT_EQ(report["pending"], (json{owner_.user_id, m.user_id, l.user_id, q_->user_id}));
  EXPECT_EQ(p.fail("knowledge.ackReport", {{"id", id}}), "409 leaders only");
  EXPECT_EQ(l.ok("knowledge.ackReport", {{"id", id}})["pending"], report["pending"]);  // L leads

  // An edit of the published text: P is pending again; the body not sent stays.
  const json edited = m.ok("knowledge.set", {{"id", id}, {"title", "Docking, revised"}, {"body", nullptr}});
  EXPECT_EQ(edited["status"], "published");
  EXPECT_EQ(edited["publishedRevision"], 3);
  EXPECT_EQ(edited["body"], "Step one.");
  everyone_told(id);
  report = m.ok("knowledge.ackReport", {{"id", id}});
  EXPECT_EQ(report["revision"], 3);
  EXPECT_EQ(report["acknowledged"], json::array());
  EXPECT_EQ(report["pending"], json(everyone));

  EXPECT_EQ(q_->fail("knowledge.set", {{"id", id}, {"title", "Mine now"}}),
            "409 only the author or operations authority may edit this document");
  EXPECT_EQ(q_->fail("knowledge.ack", {{"id", "kb_missing"}}), "404 not found");
}

TEST_F(KnowledgeRpc, SupersedeRevisionsLinksAndLeadersOnlyDocuments) {
  Member& m = *m_;
  Member& l = *l_;
  Member& p = *p_;
  const json link = {{"kind", "operation"}, {"id", op_}, {"label", "Night raid"}};

  const json first = m.ok("knowledge.set", {{"title", "Raid brief"}, {"kind", "briefing"}, {"links", {link}}});
  const std::string old_id = first["id"];
  m.ok("knowledge.setStatus", {{"id", old_id}, {"status", "published"}});
  // The same link in array form, on a document that stays a draft.
  const json draft = m.ok("knowledge.set", {{"title", "Notes"}, {"links", {{"operation", op_, ""}}}});
  EXPECT_EQ(draft["links"], json::array({{{"id", op_}, {"kind", "operation"}, {"label", ""}}}));
  EXPECT_EQ(ids_of(p.ok("knowledge.linked", {{"kind", "operation"}, {"id", op_}})), std::vector<std::string>{old_id});
  for (Member* who : {m_.get(), l_.get(), p_.get(), q_.get()}) who->settle("knowledgeChanged");

  EXPECT_EQ(p.fail("knowledge.supersede", {{"oldId", old_id}, {"title", "Raid brief 2"}}),
            "409 operations authority required to supersede");
  EXPECT_EQ(m.fail("knowledge.supersede", {{"oldId", draft["id"]}, {"title", "x"}}),
            "409 only a published document can be superseded");
  const json next = m.ok("knowledge.supersede", {{"oldId", old_id}, {"id", "kb_ignored"}, {"title", "Raid brief 2"}});
  const std::string next_id = next["id"];
  EXPECT_NE(next_id, "kb_ignored");
  EXPECT_EQ(next["status"], "published");
  EXPECT_EQ(next["revision"], 2);
  EXPECT_EQ(next["supersedesId"], old_id);
  EXPECT_EQ(next["kind"], "briefing");
  EXPECT_EQ(next["links"], first["links"]);
  everyone_told(next_id);
  EXPECT_EQ(m.ok("knowledge.get", {{"id", old_id}})["supersededById"], next_id);

  const json history = p.ok("knowledge.revisions", {{"id", next_id}});
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0]["status"], "draft");
  EXPECT_EQ(history[1]["status"], "published");
  EXPECT_EQ(history[1]["revision"], 2);
  EXPECT_EQ(history[1]["docId"], next_id);
  json statuses = json::array();
  for (const auto& r : p.ok("knowledge.revisions", {{"id", old_id}})) statuses.push_back(r["status"]);
  EXPECT_EQ(statuses, (json{"draft", "published", "superseded"}));
  // Published documents only: the superseded one and the draft are not linked.
  EXPECT_EQ(ids_of(p.ok("knowledge.linked", {{"kind", "operation"}, {"id", op_}})), std::vector<std::string>{next_id});

  // A leaders-only document: hidden from P as if missing, visible to L.
  const json plan = m.ok("knowledge.set", {{"title", "Plan"}, {"visibility", "leaders"}, {"links", {link}}});
  const std::string plan_id = plan["id"];
  m.ok("knowledge.setStatus", {{"id", plan_id}, {"status", "published"}});
  EXPECT_EQ(p.fail("knowledge.get", {{"id", plan_id}}), "404 not found");
  EXPECT_EQ(p.fail("knowledge.revisions", {{"id", plan_id}}), "404 not found");
  EXPECT_FALSE(has(ids_of(p.ok("knowledge.list", json::object())["docs"]), plan_id));
  EXPECT_FALSE(has(ids_of(p.ok("knowledge.linked", {{"kind", "operation"}, {"id", op_}})), plan_id));
  EXPECT_EQ(l.ok("knowledge.get", {{"id", plan_id}})["title"], "Plan");
  EXPECT_TRUE(has(ids_of(l.ok("knowledge.list", json::object())["docs"]), plan_id));
  EXPECT_TRUE(has(ids_of(l.ok("knowledge.linked", {{"kind", "operation"}, {"id", op_}})), plan_id));
  // Drafts of others are L's to read too, not P's.
  EXPECT_EQ(l.ok("knowledge.get", {{"id", draft["id"]}})["status"], "draft");
  EXPECT_EQ(p.fail("knowledge.get", {{"id", draft["id"]}}), "404 not found");
  // Leading a unit makes Q a leader as well.
  EXPECT_EQ(q_->fail("knowledge.get", {{"id", plan_id}}), "404 not found");
  m.ok("ops.unit.create", {{"operationId", op_}, {"name", "Wing"}, {"leaderId", q_->user_id}});
  EXPECT_EQ(q_->ok("knowledge.get", {{"id", plan_id}})["id"], plan_id);
}

TEST_F(KnowledgeRpc, AnEditKeepsTheKindAndVisibilityItDoesNotName) {
  Member& m = *m_;
  Member& p = *p_;
  const json plan = m.ok("knowledge.set", {{"title", "Plan"}, {"kind", "sop"}, {"visibility", "leaders"}});
  const std::string id = plan["id"];
  m.ok("knowledge.setStatus", {{"id", id}, {"status", "published"}});

  // Neither an absent nor an empty kind and visibility, in object or array form,
  // widens the document.
  for (const json& edit : {json{{"id", id}, {"title", "Plan B"}},
                           json{{"id", id}, {"title", "Plan C"}, {"kind", ""}, {"visibility", ""}},
                           json::array({id, "Plan D"})}) {
    const json edited = m.ok("knowledge.set", edit);
    EXPECT_EQ(edited["visibility"], "leaders") << edit;
    EXPECT_EQ(edited["kind"], "sop") << edit;
    EXPECT_EQ(edited["status"], "published") << edit;
    EXPECT_EQ(p.fail("knowledge.get", {{"id", id}}), "404 not found") << edit;
  }
  EXPECT_EQ(m.ok("knowledge.get", {{"id", id}})["title"], "Plan D");

  // What an edit names is still checked, and taken.
  EXPECT_EQ(m.fail("knowledge.set", {{"id", id}, {"title", "Plan"}, {"visibility", "Org"}}),
            "400 visibility must be one of org|leaders");
  EXPECT_EQ(m.fail("knowledge.set", {{"id", id}, {"title", "Plan"}, {"kind", "memo"}}),
            "400 kind must be one of briefing|sop|checklist|reference");
  const json opened = m.ok("knowledge.set", {{"id", id}, {"title", "Plan"}, {"visibility", "org"}, {"kind", "briefing"}});
  EXPECT_EQ(opened["visibility"], "org");
  EXPECT_EQ(opened["kind"], "briefing");
  EXPECT_EQ(p.ok("knowledge.get", {{"id", id}})["title"], "Plan");
}

TEST_F(KnowledgeRpc, NamesAndParamsOfTheFamily) {
  Member& p = *p_;
  EXPECT_EQ(p.fail("knowledge.nope", json::object()), "400 unsupported method: knowledge.nope");
  EXPECT_EQ(p.fail("knowledge.", json::object()), "400 unsupported method: knowledge.");
  EXPECT_EQ(p.fail("knowledge.Get", json::object()), "400 unsupported method: knowledge.Get");
  // Not this family's: the dispatcher's own answer for a name nobody serves.
  EXPECT_EQ(p.fail("knowledge", json::object()), "400 unsupported method: knowledge");

  for (const char* method : {"knowledge.get", "knowledge.linked", "knowledge.revisions", "knowledge.set",
                             "knowledge.setStatus", "knowledge.supersede", "knowledge.ack", "knowledge.ackReport"}) {
    EXPECT_EQ(p.fail(method, nullptr), std::string("400 invalid ") + method + " params") << method;
    EXPECT_EQ(p.fail(method, "abc"), std::string("400 invalid ") + method + " params") << method;
  }
  EXPECT_EQ(p.fail("knowledge.get", {{"id", nullptr}}), "400 invalid knowledge.get params");
  EXPECT_EQ(p.fail("knowledge.get", json::array({"kb_x", "", "extra"})), "400 invalid knowledge.get params");
  EXPECT_EQ(p.fail("knowledge.set", {{"title", "T"}, {"requiresAck", 1}}), "400 invalid knowledge.set params");
  // A link in array form needs all three texts; in object form all three keys.
  EXPECT_EQ(p.fail("knowledge.set", {{"title", "T"}, {"links", json::array({json::array({"unit", "u1"})})}}),
            "400 invalid knowledge.set params");
  EXPECT_EQ(p.fail("knowledge.set", {{"title", "T"}, {"links", {{{"kind", "unit"}, {"id", "u1"}}}}}),
            "400 invalid knowledge.set params");

  // The array form reads by position: id, title, kind, summary, body, tags, links, requiresAck.
  const json made = p.ok("knowledge.set", json::array({"", "Arrays", "sop", "short", "text", {"a", "b"},
                                                        {{"url", "https://example.org", "site"}}, true}));
  EXPECT_EQ(made["kind"], "sop");
  EXPECT_EQ(made["visibility"], "org");
  EXPECT_EQ(made["tags"], (json{"a", "b"}));
  EXPECT_EQ(made["requiresAck"], true);
  EXPECT_EQ(p.ok("knowledge.get", json::array({made["id"]}))["summary"], "short");
  // The store's own messages reach the member.
  EXPECT_EQ(p.fail("knowledge.set", {{"title", "T"}, {"links", {{"url", "ftp://x", ""}}}}),
            "400 url links must be http(s)");
  EXPECT_EQ(p.fail("knowledge.set", {{"title", " "}}), "400 title is required (\xE2\x89\xA4" "160 chars)");
}

}  // namespace knowledge_rpc_e2e
