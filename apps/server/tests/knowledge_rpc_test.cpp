// The knowledge half of the debrief and knowledge family in process: which
// names the family takes, and the automation trigger of a publication.

#include "rpc/knowledge/knowledge_methods.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "knowledge/records.hpp"
#include "rpc/knowledge/family.hpp"
#include "rpc_fixture.hpp"

namespace knowledge_rpc_test {

using nlohmann::json;

class KnowledgeFamily : public rpc_test::RpcFixture {};

TEST_F(KnowledgeFamily, TakesOnlyNamesWithEitherPrefixAndItsDot) {
  add_account("usr_p", "piet");
  for (const char* name : {"knowledge", "knowledgeX.get", "Knowledge.get", "debrief", "debriefs.timeline", "know"})
    EXPECT_FALSE(schedule_rpc::try_handle_debrief_knowledge(name, json::object(), state_, "usr_p").has_value())
        << name;
  for (const char* name : {"knowledge.", "knowledge.nope", "knowledge.get.x", "knowledge.acknowledge"}) {
    const auto answer = schedule_rpc::try_handle_debrief_knowledge(name, json::object(), state_, "usr_p");
    ASSERT_TRUE(answer.has_value()) << name;
    ASSERT_FALSE(answer->has_value()) << name;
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
  doc.links = {{"unit", "op_unit", ""}, {"operation", "op_a", "A"}, {"operation", "op_b", "B"}};
  auto trigger = knowledge_rpc::published_trigger(doc, "2026-03-01T10:00:00Z");
  EXPECT_EQ(trigger.kind, "knowledgePublished");
  EXPECT_EQ(trigger.key, "knowledgePublished:kb_1:7");
  EXPECT_EQ(trigger.at, "2026-03-01T10:00:00Z");
  EXPECT_EQ(trigger.operation_id, "op_a");
  EXPECT_EQ(trigger.subject_id, "kb_1");
  EXPECT_EQ(trigger.facts, (std::map<std::string, std::string>{
                               {"kind", "sop"}, {"requiresAck", "true"}, {"visibility", "leaders"}}));

  doc.links = {{"Operation", "op_x", ""}, {"url", "https://x", ""}};
  doc.requires_ack = false;
  trigger = knowledge_rpc::published_trigger(doc, "2026-03-01T10:00:00Z");
  EXPECT_EQ(trigger.operation_id, "");
  EXPECT_EQ(trigger.facts.at("requiresAck"), "false");
}

}  // namespace knowledge_rpc_test
