// What the pack methods share: the caller as the pack operations see them,
// read from a real operations.db, and the export and manifest params.

#include "rpc/packs/pack_methods.hpp"

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "operations/store.hpp"
#include "rpc/packs/pack_params.hpp"
#include "support/temp_dir.hpp"

namespace pack_methods_test {

using nlohmann::json;

constexpr const char* kNow = "2026-03-01T10:00:00Z";

TEST(PackMemberContext, LeadersComeFromTheSnapshotAndAuthorityReadsNothing) {
  support::TempDir dir{"qv-pack-member"};
  auto opened = operations::OpsStore::open(dir / "operations.db");
  ASSERT_TRUE(opened) << opened.error().text();
  auto& ops = **opened;
  operations::OperationCreateParams op;
  op.name = "Sortie";
  op.commander_id = "usr_cmdr";
  const auto made = ops.create_operation(op, "usr_boss", kNow);
  ASSERT_TRUE(made);
  operations::UnitCreateParams unit;
  unit.operation_id = made->value.id;
  unit.name = "Blue";
  unit.kind = "wing";
  unit.leader_id = "usr_lead";
  ASSERT_TRUE(ops.create_unit(unit, "usr_boss", kNow));
  operations::OperationCreateParams old = op;
  old.name = "Old";
  old.commander_id = "usr_old";
  const auto gone = ops.create_operation(old, "usr_boss", kNow);
  ASSERT_TRUE(gone);
  ASSERT_TRUE(ops.set_operation_status(gone->value.id, "cancelled", "usr_boss", kNow, "manual"));
  ASSERT_TRUE(ops.set_operation_status(gone->value.id, "archived", "usr_boss", kNow, "manual"));

  struct Case {
    const char* account;
    bool authority;
    bool leader;
  };
  const Case cases[] = {{"usr_cmdr", false, true},
                        {"usr_lead", false, true},
                        // Commanding an archived operation leads nothing.
                        {"usr_old", false, false},
                        {"usr_plain", false, false},
                        {"usr_boss", true, true}};
  for (const auto& c : cases) {
    const auto member = packs_rpc::member_context(c.account, c.authority, ops);
    ASSERT_TRUE(member) << c.account;
    EXPECT_EQ(*member, (packs::MemberContext{c.account, c.authority, c.leader})) << c.account;
  }

  // An operations file that cannot be read: a member without authority gets
  // the operations store's answer; authority needs no read.
  std::filesystem::remove(dir / "operations.db");
  std::filesystem::create_directory(dir / "operations.db");
  EXPECT_EQ(packs_rpc::member_context("usr_lead", false, ops).error(),
            rpc::RpcError::make(500, "operations storage failed"));
  EXPECT_EQ(packs_rpc::member_context("usr_boss", true, ops).value(), (packs::MemberContext{"usr_boss", true, true}));
}

TEST(PackParams, ExportAndManifestParamsInBothFormsSkipStrayKeys) {
  using packs_rpc::ExportParams;
  using packs_rpc::ManifestParams;
  auto exp = [](json params) {
    return packs_rpc::read_packs_params<ExportParams>("packs.export", std::move(params));
  };
  auto man = [](json params) { return packs_rpc::parse_manifest_params("packs.preview", std::move(params)); };
  const ExportParams full{"p", "Pack", "1.0", "Wing", {"op_1", "op_2"}, {"kb_1"}, {"trk_1"}, {"rule_1"}};
  EXPECT_EQ(exp(nullptr).value(), ExportParams{});
  EXPECT_EQ(exp(json::array({"p", "Pack", "1.0", "Wing", {"op_1", "op_2"}, {"kb_1"}, {"trk_1"}, {"rule_1"}})).value(),
            full);
  EXPECT_EQ(exp(json{{"id", "p"},
                     {"name", "Pack"},
                     {"version", "1.0"},
                     {"publisher", "Wing"},
                     {"operationIds", {"op_1", "op_2"}},
                     {"knowledgeIds", {"kb_1"}},
                     {"trackIds", {"trk_1"}},
                     {"ruleIds", {"rule_1"}},
                     {"signature", "skipped"}})
                .value(),
            full);
  EXPECT_EQ(man(nullptr).value(), ManifestParams{});
  EXPECT_EQ(man(json::array({"{}", true})).value(), (ManifestParams{"{}", true}));
  EXPECT_EQ(man(json{{"manifest", "{}"}, {"other", 1}}).value(), (ManifestParams{"{}", false}));
  for (const json& bad : {json{{"manifest", json::object()}}, json{{"manifest", nullptr}},
                          json{{"acceptConflicts", "true"}}, json::array({"{}", false, 3}), json("{}")})
    EXPECT_EQ(man(bad).error(), rpc::RpcError::make(400, "invalid packs.preview params")) << bad.dump();
  for (const json& bad : {json{{"operationIds", "op_1"}}, json{{"ruleIds", {1}}}, json{{"id", nullptr}}})
    EXPECT_EQ(exp(bad).error(), rpc::RpcError::make(400, "invalid packs.export params")) << bad.dump();
}

}  // namespace pack_methods_test
