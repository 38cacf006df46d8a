// The knowledge half of the debrief and knowledge family in process, over
// real knowledge.db and operations.db files and a real hub: which names the
// family takes, and the one automation trigger a publication fires.

#include "rpc/knowledge/knowledge_methods.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "knowledge/records.hpp"
#include "knowledge/store.hpp"
#include "operations/store.hpp"
#include "rpc/seams/automation_triggers.hpp"
#include "rpc/knowledge/family.hpp"
#include "quiet_ops.hpp"
#include "recorded_triggers.hpp"
#include "rpc_fixture.hpp"

namespace knowledge_rpc_test {

using nlohmann::json;

class KnowledgeFamily : public rpc_test::RpcFixture {};

// The family answers with two layers: an empty outer optional means the name is not its own and
// another family may take it, while a filled one carries a result or an error. The names here
// differ from the prefix by a missing dot, an extra letter, a capital or a cut, and each must come
// back empty.
TEST_F(KnowledgeFamily, TakesOnlyNamesWithEitherPrefixAndItsDot) {
  add_account("usr_p", "piet");
  for (const char* name : {"knowledge", "knowledgeX.get", "Knowledge.get", "debrief", "debriefs.timeline", "know"})
    EXPECT_FALSE(schedule_rpc::try_handle_debrief_knowledge(name, json::object(), state_, "usr_p").has_value())
        << name;
  // These carry the prefix and its dot, so the family has to answer them itself even though no
  // such method exists. An empty tail, a further dotted part and a longer word that merely
  // contains a real method's name are all unknown.
  for (const char* name : {"knowledge.", "knowledge.nope", "knowledge.get.x", "knowledge.acknowledge"}) {
    const auto answer = schedule_rpc::try_handle_debrief_knowledge(name, json::object(), state_, "usr_p");
    ASSERT_TRUE(answer.has_value()) << name;
    ASSERT_FALSE(answer->has_value()) << name;
    // The refusal repeats the full name as it was sent, prefix included.
    EXPECT_EQ(answer->error(), rpc::RpcError::make(400, std::string("unsupported method: ") + name));
  }
}

TEST(KnowledgeTrigger, PublicationIsKeyedByRevisionAndNamesTheFirstOperation) {
  knowledge::KnowledgeDoc doc;
  doc.id = "kb_1";
  doc.kind = "sop";
  doc.visibility = "leaders";
  doc.requires_ack = true;
  doc.published_revision = 7;
  // A unit link stands first and two operation links follow, so the test tells the first operation
  // apart from both the first link and the last operation.
  doc.links = {{"unit", "op_unit", ""}, {"operation", "op_a", "A"}, {"operation", "op_b", "B"}};
  auto trigger = knowledge_rpc::published_trigger(doc, "2026-03-01T10:00:00Z");
  EXPECT_EQ(trigger.kind, "knowledgePublished");
  // The key is kind, document id and published revision joined by colons. A later publication of
  // the same document has a higher revision and so a different key.
  EXPECT_EQ(trigger.key, "knowledgePublished:kb_1:7");
  EXPECT_EQ(trigger.at, "2026-03-01T10:00:00Z");
  EXPECT_EQ(trigger.operation_id, "op_a");
  EXPECT_EQ(trigger.subject_id, "kb_1");
  // Facts are a map of strings, so the boolean arrives as the word "true". Comparing the whole map
  // also fails on an extra fact.
  EXPECT_EQ(trigger.facts, (std::map<std::string, std::string>{
                               {"kind", "sop"}, {"requiresAck", "true"}, {"visibility", "leaders"}}));

  // The link kind is matched with its case: "Operation" does not count as an operation link, and
  // neither does a url. With no match the operation id is the empty string.
  doc.links = {{"Operation", "op_x", ""}, {"url", "https://x", ""}};
  doc.requires_ack = false;
  trigger = knowledge_rpc::published_trigger(doc, "2026-03-01T10:00:00Z");
  EXPECT_EQ(trigger.operation_id, "");
  EXPECT_EQ(trigger.facts.at("requiresAck"), "false");
}

using rpc_test::RecordedTriggers;

class KnowledgePublications : public rpc_test::RpcFixture {
 protected:
  // The base fixture goes first, since the stores and accounts build on its state.
  // ASSERT_NO_FATAL_FAILURE is needed because a fatal failure inside open_store only leaves that
  // helper, and SetUp would otherwise carry on without a store.
  void SetUp() override {
    RpcFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(open_store(state_.ops, "operations.db", rpc_test::quiet_ops()));
    ASSERT_NO_FATAL_FAILURE(open_store(state_.knowledge, "knowledge.db"));
    // The fixture and the server state share one recorder, so a test can read afterwards what the
    // methods fired.
    state_.automation_triggers = triggers_;
    add_account("usr_m", "mara", {"role_owner"});
    add_account("usr_p", "piet");
  }

  // Runs a call that has to succeed. A refusal is recorded as a failure with its text and a null
  // json is returned, so a test that then looks up a key in the const result ends on a json type
  // error.
  json ok(const std::string& user, const std::string& method, json params) {
    auto r = call(user, "ses_" + user, method, std::move(params));
    EXPECT_TRUE(r) << method << ": " << rpc_test::outcome(r);
    return r ? *r : json();
  }

  std::shared_ptr<RecordedTriggers> triggers_ = std::make_shared<RecordedTriggers>();
};

// Follows one document through its whole life. The recorder is emptied by each take(), so every
// check sees just what was fired since the one before it.
TEST_F(KnowledgePublications, OnlyAPublicationFiresAndExactlyOnce) {
  const json links = json::array({{{"kind", "unit"}, {"id", "unt_1"}, {"label", ""}},
                                  {{"kind", "operation"}, {"id", "op_a"}, {"label", "A"}},
                                  {{"kind", "operation"}, {"id", "op_b"}, {"label", "B"}}});
  const json made = ok("usr_p", "knowledge.set",
                       {{"title", "Raid SOP"}, {"kind", "sop"}, {"links", links}, {"requiresAck", true},
                        {"visibility", "leaders"}});
  const std::string id = made["id"];
  // A member without the owner role may move the document from draft to review, but the next call
  // shows that publishing it needs more authority.
  ok("usr_p", "knowledge.setStatus", {{"id", id}, {"status", "review"}});
  // Refused calls fire nothing.
  EXPECT_EQ(rpc_test::outcome(call("usr_p", "ses_usr_p", "knowledge.setStatus", {{"id", id}, {"status", "published"}})),
            "409 cannot move review \xE2\x86\x92 published with your authority");
  // The status word is checked against the known list, so even the owner gets a 400 here and not
  // the 409 of a forbidden move.
  EXPECT_EQ(rpc_test::outcome(call("usr_m", "ses_usr_m", "knowledge.setStatus", {{"id", id}, {"status", "closed"}})),
            "400 status must be one of draft|review|published|superseded|archived");
  EXPECT_TRUE(triggers_->take().empty());

  const json published = ok("usr_m", "knowledge.setStatus", {{"id", id}, {"status", "published"}});
  auto fired = triggers_->take();
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0].kind, "knowledgePublished");
  // The revision counts committed writes: creating gives 1, the move to review 2, publishing 3.
  // The two refused calls in between did not advance it.
  EXPECT_EQ(fired[0].key, "knowledgePublished:" + id + ":3");
  EXPECT_EQ(fired[0].operation_id, "op_a");
  EXPECT_EQ(fired[0].subject_id, id);
  // The trigger, the reply and the recorder's last time all carry the same text, so one clock
  // reading has to serve the whole publication.
  EXPECT_EQ(fired[0].at, published["publishedAt"].get<std::string>());
  EXPECT_EQ(triggers_->nows().back(), fired[0].at);
  EXPECT_EQ(fired[0].facts, (std::map<std::string, std::string>{
                                {"kind", "sop"}, {"requiresAck", "true"}, {"visibility", "leaders"}}));

  // Editing the published text, archiving, reverting and superseding publish
  // nothing through a status change; publishing again does, at its revision.
  ok("usr_m", "knowledge.set", {{"id", id}, {"title", "Raid SOP, revised"}, {"kind", "sop"}, {"links", links}});
  // The edit before this left out requiresAck and visibility, and was made while the document was
  // published. It counts as a write but not as a publication.
  ok("usr_m", "knowledge.setStatus", {{"id", id}, {"status", "archived"}});
  ok("usr_m", "knowledge.setStatus", {{"id", id}, {"status", "draft"}});
  EXPECT_TRUE(triggers_->take().empty());
  ok("usr_m", "knowledge.setStatus", {{"id", id}, {"status", "published"}});
  fired = triggers_->take();
  ASSERT_EQ(fired.size(), 1u);
  // Counting on from 3: the edit is 4, archiving 5, the return to draft 6 and publishing again 7.
  // The new key keeps this trigger distinct from the first one.
  EXPECT_EQ(fired[0].key, "knowledgePublished:" + id + ":7");
  EXPECT_EQ(fired[0].facts.at("visibility"), "leaders");  // the edit did not name it
  // Superseding takes the old document out of the published state, which the refused
  // acknowledgement below shows, and it fires no trigger.
  ok("usr_m", "knowledge.supersede", {{"oldId", id}, {"title", "Raid SOP 2"}});
  EXPECT_EQ(rpc_test::outcome(call("usr_p", "ses_usr_p", "knowledge.ack", {{"id", id}})),
            "409 only a published document can be acknowledged");
  EXPECT_TRUE(triggers_->take().empty());

  // Without an operation link the trigger names no operation.
  const json plain = ok("usr_m", "knowledge.set", {{"title", "Glossary"}});
  ok("usr_m", "knowledge.setStatus", {{"id", plain["id"]}, {"status", "published"}});
  fired = triggers_->take();
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0].operation_id, "");
  // Only a title was given, so these are the defaults of a new document: kind reference, no
  // acknowledgement, visible to the organisation.
  EXPECT_EQ(fired[0].facts, (std::map<std::string, std::string>{
                                {"kind", "reference"}, {"requiresAck", "false"}, {"visibility", "org"}}));
}

TEST_F(KnowledgePublications, EveryCommittedWriteIsAnnouncedAndNothingElse) {
  // The connection has to exist before the first write, because the test reads the announcements
  // from this connection's own queue.
  const auto conn = connect("usr_p", "ses_p");
  const json made = ok("usr_p", "knowledge.set", {{"title", "Notes"}});
  const std::string id = made["id"];
  call("usr_p", "ses_usr_p", "knowledge.setStatus", {{"id", id}, {"status", "published"}});  // refused
  call("usr_p", "ses_usr_p", "knowledge.set", {{"title", ""}});                              // refused
  ok("usr_p", "knowledge.get", {{"id", id}});
  ok("usr_m", "knowledge.setStatus", {{"id", id}, {"status", "published"}});
  ok("usr_p", "knowledge.ack", {{"id", id}});
  // The successor is a new document with its own id, and the announcement below names that id, not
  // the old one.
  const json next = ok("usr_m", "knowledge.supersede", {{"oldId", id}, {"title", "Notes 2"}});
  std::vector<json> payloads;
  while (auto f = conn.queue->try_pop()) payloads.push_back(json::parse(f->frame->text())["payload"]);
  // The list is compared whole and in order, so a frame caused by the read or by a refused call
  // would fail the test just as a lost one would.
  EXPECT_EQ(payloads, (std::vector<json>{{{"id", id}, {"type", "knowledgeChanged"}},
                                         {{"id", id}, {"type", "knowledgeChanged"}},
                                         {{"id", next["id"]}, {"type", "knowledgeChanged"}}}));
}

// SQLite creates a missing file but not a missing directory, so opening below "missing" fails.
// Building the store handle does not fail by itself; the error shows up in each call.
TEST_F(KnowledgePublications, StorageFailuresShowOnlyTheFixedText) {
  // A handle whose file cannot be opened.
  state_.knowledge = std::make_shared<knowledge::KnowledgeStore>(dir_ / "missing" / "knowledge.db");
  const auto conn = connect("usr_p", "ses_p");
  struct Case {
    const char* method;
    json params;
    // Whether the failure is also expected on stderr. The caller's answer is the same either way.
    bool logged;
  };
  const Case cases[] = {
      {"knowledge.get", {{"id", "kb_1"}}, true},
      {"knowledge.set", {{"title", "T"}}, true},
      {"knowledge.ackReport", {{"id", "kb_1"}}, true},
      {"knowledge.list", json::object(), false},
      {"knowledge.linked", {{"kind", "operation"}, {"id", "op_1"}}, false},
  };
  for (const auto& c : cases) {
    // Capturing starts and ends within each round, so the text compared belongs to this one
    // method.
    testing::internal::CaptureStderr();
    const auto answer = call("usr_m", "ses_usr_m", c.method, c.params);
    const std::string err = testing::internal::GetCapturedStderr();
    // The caller learns nothing of the SQLite message, which appears in the log line alone.
    // Knowledge methods share the wording of the debrief half.
    EXPECT_EQ(rpc_test::outcome(answer), "500 debrief storage failed") << c.method;
    if (c.logged)
      EXPECT_EQ(err, "[debrief] storage error: storage: unable to open database file\n") << c.method;
    else
      EXPECT_EQ(err, "") << c.method;
  }
  EXPECT_FALSE(conn.queue->try_pop()) << "a failed write was announced";
}

}  // namespace knowledge_rpc_test
