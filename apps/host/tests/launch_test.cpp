/*
 * Drives start_on_launch through a HostFixture: a test saves a configuration, calls
 * start_on_launch directly, then reads the shared HostState and the recorded events, which are
 * looked up by kind. The server and the voice part are judged separately, since a refused server
 * start must not stop the voice attempt. The ConfigurationChecks tests need no fixture: they pass
 * plain values to check_isolated_data_dir and state_root_from and compare the results.
 */
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace host {
namespace {

using testing::HostFixture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The object returned by lock() lives until the end of the return expression, so the status is
// read while it is still held.
bool sfu_running(HostState& st) {
  return std::holds_alternative<host_core::StatusRunning>(st.voice.lock()->livekit().status());
}
bool server_running(HostState& st) {
  return std::holds_alternative<host_core::StatusRunning>(st.server.lock()->status());
}

// Points the setup at the fake SFU program and at a free port, so that a start launches a real
// process without depending on a fixed port. The api_key must stay filled: clearing it makes the
// start fail, as VoiceStartFailureIsRecorded shows.
host_voice::VoiceSetup fake_voice() {
  auto v = host_voice::VoiceSetup::generate();
  v.livekit_exe = qv_fake_sfu();
  v.ws_port = support::free_port();
  return v;
}

TEST(StartOnLaunch, StartsTheServerOnceAndRecordsTheRunningConfiguration) {
  HostFixture f;
  auto c = f.config();
  c.start_on_launch = true;
  f.save(c);
  start_on_launch(*f.app);
  EXPECT_TRUE(server_running(*f.state));
  EXPECT_EQ(*f.state->running.lock(), c);
  EXPECT_THAT(f.kinds(), ElementsAre("startOnLaunch", "started"));
  EXPECT_THAT(f.messages("startOnLaunch"), ElementsAre("Start-on-launch: starting the server."));
  // A second launch with the server already running must add no event, so the count stays at the
  // two seen above.
  start_on_launch(*f.app);
  EXPECT_EQ(f.kinds().size(), 2u);
}

TEST(StartOnLaunch, NothingUnlessAsked) {
  HostFixture f;
  auto c = f.config();
  // The voice flag is set without start_on_launch. On its own it must neither start the SFU nor
  // mark voice as wanted.
  c.voice_start_on_launch = true;
  c.voice = fake_voice();
  f.save(c);
  start_on_launch(*f.app);
  EXPECT_TRUE(f.kinds().empty());
  EXPECT_FALSE(*f.state->voice_wanted.lock());
  EXPECT_FALSE(sfu_running(*f.state));
}

TEST(StartOnLaunch, MissingProgramTextsAndVoiceStillStarts) {
  struct Case {
    std::optional<std::string> server_exe;
    std::string text;
  };
  // Supplies a path that does not exist, because the expected text of the second case has to
  // contain it before the loop creates its own fixtures.
  HostFixture probe;
  const auto missing = (probe.dir / "nowhere" / "quorvane-server").string();
  const std::vector<Case> cases{
      {std::nullopt,
       "Start-on-launch: the server did not start: Server program missing (none set in the setup, none bundled with "
       "the Host, none next to it)."},
      {missing, "Start-on-launch: the server did not start: Server program missing: " + missing +
                    " (not found; none bundled with the Host, none next to it either)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    HostFixture f;
    auto config = f.config();
    config.server_exe = c.server_exe;
    config.start_on_launch = true;
    config.voice_start_on_launch = true;
    config.voice = fake_voice();
    f.save(config);
    start_on_launch(*f.app);
    EXPECT_THAT(f.messages("startOnLaunchRefused"), ElementsAre(c.text));
    // A refused start must leave no running configuration behind.
    EXPECT_FALSE(f.state->running.lock()->has_value());
    EXPECT_TRUE(*f.state->voice_wanted.lock());
    EXPECT_TRUE(sfu_running(*f.state));
    const auto voice = f.messages("voiceStart");
    // Must be an ASSERT, since voice[0] is read next.
    ASSERT_EQ(voice.size(), 1u);
    EXPECT_TRUE(voice[0].starts_with("voice-start-on-launch: ")) << voice[0];
  }
}

TEST(StartOnLaunch, RefusedStartAndALatchedGuard) {
  HostFixture f;
  auto c = f.config();
  // A name of nothing but spaces counts as no name.
  c.server_name = "  ";
  c.start_on_launch = true;
  c.voice_start_on_launch = true;
  c.voice = fake_voice();
  f.save(c);
  f.state->guard.lock()->reset_latched(f.steady_now, "persisted fail-closed latch");
  start_on_launch(*f.app);
  EXPECT_THAT(f.messages("startOnLaunchRefused"),
              ElementsAre(HasSubstr("Start-on-launch: the server did not start: Give the server a name.")));
  // Wanted, but kept off silently while latched.
  EXPECT_TRUE(*f.state->voice_wanted.lock());
  EXPECT_FALSE(sfu_running(*f.state));
  EXPECT_TRUE(f.messages("voiceStart").empty());
  EXPECT_TRUE(f.messages("voiceStartFailed").empty());
}

TEST(StartOnLaunch, VoiceStartFailureIsRecorded) {
  HostFixture f;
  auto c = f.config();
  c.server_exe = (f.dir / "gone").string();
  c.start_on_launch = true;
  c.voice_start_on_launch = true;
  c.voice = fake_voice();
  c.voice->api_key.clear();
  f.save(c);
  start_on_launch(*f.app);
  EXPECT_THAT(f.messages("voiceStartFailed"), ElementsAre("Voice credentials missing \xE2\x80\x94 use Generate."));
  // The failed start does not withdraw the wish: voice stays wanted.
  EXPECT_TRUE(*f.state->voice_wanted.lock());
}

TEST(ConfigurationChecks, IsolatedDataFolder) {
  const std::filesystem::path root = "/srv/qv-root";
  struct Case {
    std::string data_dir;
    std::string refusal;  // empty: accepted
  };
  const std::string lead = "This Quorvane Host runs on an isolated state root (/srv/qv-root); a configuration whose "
                           "data folder (";
  // Containment goes by path components, not by text: /srv/qv-root-other begins with the root's
  // text yet lies outside it. Doubled slashes and "." are accepted, while ".." is refused by its
  // presence, with a wording of its own.
  const std::vector<Case> cases{
      {"/srv/qv-root/data/server-data", ""},
      {"/srv/qv-root", ""},
      {"/srv/qv-root//data/./x", ""},
      {"/srv/qv-root-other/data", lead + "/srv/qv-root-other/data) is outside it is refused."},
      {"/srv/qv-root/data/../../etc", lead + "/srv/qv-root/data/../../etc) contains '..' is refused."},
      {"relative/data", lead + "relative/data) is outside it is refused."},
      // Shown on one line, whatever the folder's name holds.
      {"/srv/other\n\x1b[2J\xe2\x80\xa8x", lead + "/srv/other\\n\\x1b[2J\\xe2\\x80\\xa8x) is outside it is refused."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data_dir);
    auto config = host_core::HostConfig::fresh("n", c.data_dir);
    const auto got = check_isolated_data_dir(root, config);
    EXPECT_EQ(got.value_or(""), c.refusal);
    // Without an isolated root there is nothing to enforce, so the same folders are accepted.
    EXPECT_FALSE(check_isolated_data_dir(std::nullopt, config).has_value());
  }
}

// Null, empty and blank values all mean unset, surrounding blanks are trimmed, and a lone \xe9 is
// an error because it opens a UTF-8 sequence that never continues.
TEST(ConfigurationChecks, StateRootVariable) {
  EXPECT_EQ(state_root_from(nullptr), std::nullopt);
  EXPECT_EQ(state_root_from("   "), std::nullopt);
  EXPECT_EQ(state_root_from(""), std::nullopt);
  EXPECT_EQ(state_root_from("  /tmp/root \t"), std::filesystem::path("/tmp/root"));
  // Set to bytes that are no text, it is refused by its name, not taken for unset.
  EXPECT_EQ(state_root_from("/tmp/caf\xe9"),
            std::unexpected("QUORVANE_HOST_STATE_DIR is set to bytes that are not UTF-8 text: set it to a folder whose "
                            "name is text, or unset it"));
}

}  // namespace
}  // namespace host
