// Replacing the server program through the bridge.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <fstream>

#include "bridge_host.hpp"
#include "support/test_ca.hpp"
#include "support/http_client.hpp"
#include "support/texts.hpp"

namespace host {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::StartsWith;
using testing::BridgeHost;
using support::em;

// Goes through refusal, success and rollback on one host. The order matters: the rollback needs
// the server that the successful update left running.
TEST(UpdateCommand, OutcomesAndTheirNotifications) {
  BridgeHost host;
  host.start();
  const json args = {{"newExePath", qv_server_bin()}};
  EXPECT_EQ(host.err("update_server", args), "Save the server config first.");

  auto c = host.config();
  // No backup is made before an update, which is why the backup id is null below.
  c.backups.before_update = false;
  c.server_exe = (host.dir / "none").string();
  host.save(c);
  EXPECT_EQ(host.err("update_server", args), "Could not locate the current server program.");

  // An update replaces the program at the configured path, so the host gets its own copy and the
  // built server stays untouched.
  const auto current = host.dir / "bin" / "quorvane-server";
  fs::create_directories(current.parent_path());
  fs::copy_file(qv_server_bin(), current);
  c.server_exe = current.string();
  host.save(c);

  // Too small to be a build: refused, nothing touched.
  const auto tiny = support::write_text_file(host.dir / "tiny", "x");
  auto r = host.ok("update_server", {{"newExePath", tiny.string()}});
  EXPECT_EQ(r["outcome"], "failed");
  // A refused update has a single step, and the test must stop here if there is none to index.
  ASSERT_EQ(r["steps"].size(), 1u);
  EXPECT_THAT(r["steps"][0].get<std::string>(), StartsWith("Update refused: "));
  EXPECT_EQ(r["backupId"], json());
  EXPECT_TRUE(host.traced("[host-shell] test: notify: Update failed / " + r["steps"][0].get<std::string>()));
  EXPECT_EQ(host.ok("server_status")["state"], "stopped");

  // A real build: installed, started, and the running configuration set.
  const auto fresh = host.dir / "new-server";
  // The new build is the same program again: being "updated" does not depend on the content being
  // different.
  fs::copy_file(qv_server_bin(), fresh);
  r = host.ok("update_server", {{"newExePath", fresh.string()}});
  EXPECT_EQ(r["outcome"], "updated") << r.dump();
  EXPECT_EQ(r["steps"].back(), "New server started and passed its health check.");
  EXPECT_TRUE(host.traced("[host-shell] test: notify: Server updated / The new version is running and healthy."));
  EXPECT_EQ(host.ok("server_status")["state"], "running");
  EXPECT_EQ(support::http_get("127.0.0.1", c.port, "/health").status, 200);
  // Saving another port makes it a pending change, which needs a running configuration to compare
  // with. This shows that the update stored one. The original is saved again afterwards so that
  // the next update starts from matching configurations.
  auto moved = c;
  moved.port = support::free_port();
  host.save(moved);
  EXPECT_EQ(host.ok("pending_changes"), json::parse(R"([{"label":"Port","apply":"restart"}])"));
  host.save(c);

  // A build that never becomes healthy: the previous one runs again.
  const auto broken = host.dir / "broken-server";
  {
    // The stream has to be closed by the end of this block, so that the file is complete and no
    // longer open for writing when it is run.
    std::ofstream out(broken);
    // The script exits with 3 at once and so never answers a health check. The 1,100,000 padding
    // characters carry it past the size check that refused the tiny file; they form a shell
    // comment that is never reached.
    out << "#!/bin/sh\nexit 3\n" << std::string(1'100'000, '#') << "\n";
  }
  // A file written through a stream is not executable by itself.
  fs::permissions(broken, fs::perms::owner_all);
  r = host.ok("update_server", {{"newExePath", broken.string()}});
  EXPECT_EQ(r["outcome"], "rolledBack") << r.dump();
  EXPECT_EQ(r["steps"].back(), "Rolled back " + em + " the previous server version is running again.");
  EXPECT_TRUE(host.traced("[host-shell] test: notify: Update rolled back / The new build failed its health check " +
                          em + " the previous version is running again."));
  EXPECT_EQ(host.ok("server_status")["state"], "running");
  // After the rollback the running configuration equals the saved one again.
  EXPECT_EQ(host.ok("pending_changes"), json::array());
  EXPECT_EQ(host.ok("stop_server")["state"], "stopped");
}

}  // namespace
}  // namespace host
