// A member's "ops.snapshot" held in the middle of its read (the server's
// read seam, a pause file) while another member answers an operation: the
// write is answered and stored at once, not after the read, and the held
// snapshot then answers with the picture it started reading.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "read_seam.hpp"
#include "support/member.hpp"
#include "support/server.hpp"
#include "support/temp_dir.hpp"
#include "support/process.hpp"

namespace ops_read_pause_e2e {

namespace fs = std::filesystem;
using json = nlohmann::json;
using support::Member;

class OpsReadPause : public e2e::HeldReadTest<> {};

TEST_F(OpsReadPause, AParticipationWriteWhileTheSnapshotIsHeldIsAnswered) {
  Member boss(server_, server_.register_owner("boss"));
  Member pilot(server_, server_.register_member("pilot"));
  ASSERT_TRUE(boss.welcomed && pilot.welcomed);
  const std::string op = boss.ok("ops.operation.create", {{"name", "Held"}}).value("id", "");
  ASSERT_FALSE(op.empty());
  ASSERT_TRUE(boss.ok("ops.participation.set", {{"operationId", op},
                                                {"rsvp", "yes"},
                                                {"idempotencyKey", "boss-1"},
                                                {"expectedRevision", 0}})
                  .is_object());

  seam_.hold();
  const std::string held = boss.send("ops.snapshot", json::object());
  ASSERT_TRUE(e2e::ReadSeam::paused(server_.process(), "ops.snapshot"));

  // Answered while the read still holds its view of the file.
  pilot.patience = std::chrono::seconds(60);
  const json written = pilot.call("ops.participation.set", {{"operationId", op},
                                                            {"rsvp", "maybe"},
                                                            {"idempotencyKey", "pilot-1"},
                                                            {"expectedRevision", 0}});
  ASSERT_TRUE(written.contains("result")) << written.dump();
  EXPECT_EQ(written["result"].value("rsvp", ""), "maybe");
  EXPECT_TRUE(seam_.held()) << "the read was let go before the write was answered";

  seam_.release();
  boss.patience = std::chrono::seconds(60);
  const json snapshot = boss.reply(held);
  ASSERT_TRUE(snapshot.contains("result")) << snapshot.dump();
  std::vector<std::string> accounts;
  for (const json& p : snapshot["result"]["participations"]) accounts.push_back(p.value("accountId", ""));
  EXPECT_EQ(accounts.size(), 1u) << snapshot.dump();

  const json after = pilot.ok("ops.snapshot", json::object());
  EXPECT_EQ(after["participations"].size(), 2u);
  EXPECT_GT(after.value("seq", 0ull), snapshot["result"].value("seq", 0ull));
}

}  // namespace ops_read_pause_e2e
