// What the pack methods share: the caller as the pack operations see them,
// read from a real operations.db, and the export and manifest params.

#include "rpc/packs/pack_methods.hpp"

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "actions/snapshot_cache.hpp"
#include "app_state.hpp"
#include "operations/rows.hpp"
#include "operations/store.hpp"
#include "rpc/packs/pack_params.hpp"
#include "support/sort_probe.hpp"
#include "support/temp_dir.hpp"

namespace pack_methods_test {

using nlohmann::json;

constexpr const char* kNow = "2026-03-01T10:00:00Z";

std::shared_ptr<operations::OpsStore> open_ops(const std::filesystem::path& path) {
  auto opened = operations::OpsStore::open(path);
  EXPECT_TRUE(opened) << opened.error().text();
  return opened ? *opened : nullptr;
}

// An operation "Sortie" commanded by `commander` with one unit led by
// `leader`: the unit's id ("" when a write failed).
std::string sortie_with_unit(operations::OpsStore& ops, const char* commander, const char* leader) {
  operations::OperationCreateParams op;
  op.name = "Sortie";
  op.commander_id = commander;
  const auto made = ops.create_operation(op, "usr_boss", kNow);
  EXPECT_TRUE(made);
  if (!made) return {};
  operations::UnitCreateParams unit;
  unit.operation_id = made->value.id;
  unit.name = "Blue";
  unit.kind = "wing";
  unit.leader_id = leader;
  const auto blue = ops.create_unit(unit, "usr_boss", kNow);
  EXPECT_TRUE(blue);
  return blue ? blue->value.id : "";
}

// How many of the whole snapshot's list statements ran since the last clear.
int snapshot_lists_read(const support::SortProbe& probe) {
  int read = 0;
  for (const auto text : operations::snapshot_list_statements())
    if (probe.steps_of(text) >= 0) ++read;
  return read;
}

TEST(PackMemberContext, LeadersComeFromTheSnapshotAndAuthorityReadsNothing) {
  support::TempDir dir{"qv-pack-member"};
  server::AppState fresh;
  fresh.ops = open_ops(dir / "operations.db");
  ASSERT_TRUE(fresh.ops);
  auto& ops = *fresh.ops;
  // The server's way: the picture kept between calls.
  server::AppState kept = fresh;
  kept.action_pictures = std::make_shared<actions::SnapshotCache>();
  ASSERT_NE(sortie_with_unit(ops, "usr_cmdr", "usr_lead"), "");
  operations::OperationCreateParams old;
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
  for (const auto* state : {&fresh, &kept})
    for (const auto& c : cases) {
      const auto member = packs_rpc::member_context(c.account, c.authority, *state);
      ASSERT_TRUE(member) << c.account;
      EXPECT_EQ(*member, (packs::MemberContext{c.account, c.authority, c.leader})) << c.account;
    }

  // An operations file that cannot be read: a member without authority gets
  // the operations store's answer; authority needs no read.
  std::filesystem::remove(dir / "operations.db");
  std::filesystem::create_directory(dir / "operations.db");
  EXPECT_EQ(packs_rpc::member_context("usr_lead", false, fresh).error(),
            rpc::RpcError::make(500, "operations storage failed"));
  EXPECT_EQ(packs_rpc::member_context("usr_boss", true, fresh).value(),
            (packs::MemberContext{"usr_boss", true, true}));
}

// Every pack method asks this of a member without authority: asked again
// with nothing changed, no operations list is read; a unit given to them
// makes them a leader at once.
TEST(PackMemberContext, AskedAgainItReadsNoOperationsListUntilAChange) {
  support::SortProbe probe;  // before the store opens: its connections carry it
  support::TempDir dir{"qv-pack-picture"};
  server::AppState state;
  state.ops = open_ops(dir / "operations.db");
  ASSERT_TRUE(state.ops);
  state.action_pictures = std::make_shared<actions::SnapshotCache>();
  const std::string blue = sortie_with_unit(*state.ops, "usr_cmdr", "usr_other");
  ASSERT_NE(blue, "");

  struct Asked {
    bool leader = false;
    int lists_read = 0;
  };
  const auto ask = [&] {
    probe.clear();
    const auto member = packs_rpc::member_context("usr_u", false, state);
    EXPECT_TRUE(member);
    return Asked{member && member->leader, snapshot_lists_read(probe)};
  };
  const Asked first = ask();
  EXPECT_FALSE(first.leader);
  ASSERT_GT(first.lists_read, 0) << "the probe sees the store's reads";
  const Asked again = ask();
  EXPECT_FALSE(again.leader);
  EXPECT_EQ(again.lists_read, 0);

  operations::UnitPatch patch;
  patch.leader_id = "usr_u";
  ASSERT_TRUE(state.ops->update_unit(blue, patch, "usr_boss", kNow));
  EXPECT_TRUE(ask().leader);
  const Asked after = ask();
  EXPECT_TRUE(after.leader);
  EXPECT_EQ(after.lists_read, 0);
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
