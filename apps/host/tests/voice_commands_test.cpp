// Voice set up from the signed components, started, watched, checked and
// stopped, through the bridge.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <functional>

#include "bridge_host.hpp"
#include "support/test_ca.hpp"
#include "commands_fixture.hpp"
#include "component_fixture.hpp"
#include "support/no_file.hpp"
#include "support/texts.hpp"

namespace host {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::BridgeHost;
using testing::CommandHost;
using testing::ComponentServer;
using support::em;

// Gives a setup ports of its own so that tests do not meet each other or a real service. The relay
// range starts at a multiple of 20 above 50000 and covers 11 ports, so two processes with
// different remainders by 700 never overlap.
host_voice::VoiceSetup local_ports(host_voice::VoiceSetup s) {
  s.ws_port = support::free_port();
  s.tcp_port = support::free_port();
  s.udp_port = support::free_port();
  s.turn_port = support::free_port();
  s.relay_min = static_cast<std::uint16_t>(50000 + (::getpid() % 700) * 20);
  s.relay_max = static_cast<std::uint16_t>(s.relay_min + 10);
  return s;
}

// Reads the configuration back through the bridge, so a test sees what was really stored and not
// its own copy. A reply that does not parse throws and fails the test.
host_core::HostConfig saved(const BridgeHost& host) {
  return wire::read_value<host_core::HostConfig>(host.ok("load_config")).value();
}

// Follows voice from no configuration at all to running, verified, stopped and repaired. Each
// stage uses what the one before it installed or saved.
TEST(VoiceCommands, EnableStartVerifyStop) {
  ComponentServer components;
  // Puts the signed manifest in place; without this call enabling voice fails, as the next test
  // shows. The environment is handed over before the host starts.
  components.ship();
  BridgeHost host;
  host.env = components.env();
  host.start();
  EXPECT_EQ(host.err("voice_enable"), "Save the server config first.");
  EXPECT_EQ(host.err("voice_start"), "Save the server config first.");
  EXPECT_EQ(host.raw("voice_verify"),
            R"({"ok":true,"value":{"verdict":"off","detail":"Voice is not set up (optional )" + em +
                R"( chat and tactical work without it)."}})");
  // The verdict "off" is a successful answer to the caller, yet it is recorded under the failure
  // event.
  EXPECT_EQ(host.messages("voiceVerifyFailed").size(), 1u);

  auto c = host.config();
  host.save(c);
  EXPECT_EQ(host.err("voice_start"), "Voice is not set up yet.");
  EXPECT_EQ(host.err("voice_make_reachable"), "Voice is not set up yet.");

  // No voice settings yet: fresh ones with TURN off; LiveKit acquired.
  const auto livekit_dir = host.data_dir() / "voice" / "bin" / "livekit";
  const auto livekit = livekit_dir / "1.0.0" / "livekit-server";
  auto texts = host.ok("voice_enable");
  // The lines come in the order of the work. The relay is skipped because fresh settings have TURN
  // off.
  EXPECT_EQ(texts, json::array({"Voice credentials ready.",
                                "LiveKit component acquisition started (1.0.0 linux-amd64, test source)",
                                "LiveKit component acquired (SHA-256 verified against the signed manifest): " +
                                    livekit.string(),
                                "coturn component skipped: TURN is disabled in Voice & TURN."}));
  // The installed file must be executable, or the host could not start it.
  EXPECT_EQ(testing::file_mode(livekit), 0755u);
  // Each version has a folder of its own, and this record beside them names the active one.
  EXPECT_EQ(common::read_file(livekit_dir / "current.txt").value(), "1.0.0");
  auto now = saved(host);
  ASSERT_TRUE(now.voice);
  EXPECT_EQ(now.voice->livekit_exe, livekit.string());
  EXPECT_FALSE(now.voice->turn_enabled);
  EXPECT_EQ(now.voice->api_key.size(), 16u);
  // One event for each component line, which makes three; the credentials line of the answer has
  // none.
  EXPECT_EQ(host.messages("voiceComponent").size(), 3u);

  // TURN on: LiveKit already there, the relay acquired; credentials kept.
  auto with_turn = now;
  // Only the ports and the TURN switch change. The credentials are carried over, so the comparison
  // below can tell whether enabling again replaced them.
  with_turn.voice = local_ports(*now.voice);
  with_turn.voice->turn_enabled = true;
  host.save(with_turn);
  const auto coturn = host.data_dir() / "voice" / "bin" / "coturn" / "1.0.0" / "turnserver";
  texts = host.ok("voice_enable");
  EXPECT_EQ(texts, json::array({"Voice credentials ready.", "LiveKit component already ready: " + livekit.string(),
                                "coturn component acquisition started (1.0.0 linux-amd64, test source)",
                                "coturn component acquired (SHA-256 verified against the signed manifest): " +
                                    coturn.string()}));
  now = saved(host);
  EXPECT_EQ(now.voice->coturn_exe, coturn.string());
  EXPECT_EQ(now.voice->api_key, with_turn.voice->api_key);

  const auto started = host.ok("voice_start");
  ASSERT_TRUE(started.is_array() && !started.empty()) << started.dump();
  // The answer holds the lines one by one, while the event holds them as one text joined by
  // spaces.
  std::string joined;
  for (const auto& t : started) joined += (joined.empty() ? "" : " ") + t.get<std::string>();
  EXPECT_EQ(host.messages("voiceStart"), std::vector<std::string>{joined});
  // Both programs are where the settings say, so the start had nothing to repair.
  EXPECT_TRUE(host.messages("voiceRepair").empty());
  const auto state = host.raw("voice_state");
  // The process id and the uptime vary from run to run, so only the text around them is compared.
  EXPECT_THAT(state, StartsWith(R"({"ok":true,"value":{"coturn":{"pid":)"));
  EXPECT_THAT(state, HasSubstr(R"(,"state":"running","uptimeSecs":)"));
  const auto logs = host.ok("voice_logs");
  EXPECT_TRUE(logs.contains("coturn") && logs.contains("livekit"));
  EXPECT_EQ(host.raw("voice_logs").find(R"({"ok":true,"value":{"coturn":[)"), 0u);

  // The event repeats the answer as the verdict, a colon and the detail.
  const auto verdict = host.ok("voice_verify");
  EXPECT_EQ(verdict["verdict"], "ready") << verdict.dump();
  EXPECT_EQ(host.messages("voiceVerify"), std::vector<std::string>{"ready: " + verdict["detail"].get<std::string>()});

  // Restores refuse while voice runs.
  EXPECT_EQ(host.err("restore_backup", {{"id", "x"}}),
            "Stop voice before restoring; the voice services keep files in the data folder open.");

  EXPECT_EQ(host.ok("voice_stop"), json());
  EXPECT_EQ(host.messages("voiceStop"), std::vector<std::string>{"Voice services stopped."});
  EXPECT_EQ(host.raw("voice_state"), R"({"ok":true,"value":{"coturn":{"state":"stopped"},"livekit":{"state":"stopped"}}})");

  // A deleted program is provisioned again before the start.
  fs::remove(livekit);
  const auto repaired = host.ok("voice_start");
  // The path in the settings no longer leads to a file. The start notices this by itself, installs
  // the program again and records one repair.
  EXPECT_EQ(host.messages("voiceRepair").size(), 1u);
  // Guards the indexing below: the repair puts its reason and the acquisition ahead of the start's
  // own lines.
  ASSERT_GE(repaired.size(), 3u);
  EXPECT_EQ(repaired[0], "LiveKit component path is missing on disk (" + livekit.string() +
                             "); re-provisioning from the signed manifest");
  EXPECT_EQ(repaired[1], "LiveKit component acquisition started (1.0.0 linux-amd64, test source)");
  EXPECT_TRUE(fs::exists(livekit));
  EXPECT_EQ(host.ok("voice_stop"), json());
}

// Goes through the ways enabling can fail and checks each time that the saved voice settings are
// as before. The successful enabling at the end shows that work done in a failed attempt is still
// used.
TEST(VoiceCommands, ProvisioningFailures) {
  ComponentServer components;
  BridgeHost host;
  host.env = components.env();
  host.start();
  auto c = host.config();
  host.save(c);

  // No manifest shipped: nothing saved.
  EXPECT_EQ(host.err("voice_enable"),
            "Voice components are not available in this build yet " + em +
                " no signed component manifest was shipped. (Provision the Quorvane component-signing key and run "
                "the component CI, or use the Advanced manual path.)");
  // New credentials are not left behind by a failed attempt, so there are still no voice settings.
  EXPECT_FALSE(saved(host).voice);

  // A configured program that exists is kept without a download.
  auto own = c;
  own.voice = host_voice::VoiceSetup::generate();
  // Points to a program outside the host's own component folder.
  own.voice->livekit_exe = qv_fake_sfu();
  host.save(own);
  components.ship();
  EXPECT_EQ(host.ok("voice_enable"),
            json::array({"Voice credentials ready.", "LiveKit component already ready: " + std::string(qv_fake_sfu()),
                         "coturn component skipped: TURN is disabled in Voice & TURN."}));
  // Nothing was fetched although a manifest was on offer by then: a program that exists at the
  // saved path takes precedence.
  EXPECT_EQ(components.server->requests(), 0);

  // A checksum that does not match: nothing is saved, neither over a
  // configuration without voice nor over the voice settings saved before.
  auto bad = components.livekit_entry();
  // A well-formed checksum of 64 digits that the file does not have. The manifest is shipped anew
  // with it, so it is accepted as a manifest and the failure comes at the verify stage, after the
  // download.
  bad["sha256"] = std::string(64, 'a');
  components.ship(json::array({bad, components.coturn_entry()}));
  // Removes the voice settings saved above; their existing program would otherwise be kept and
  // nothing would be downloaded.
  host.save(c);
  const auto mismatch = "LiveKit media server could not be provisioned at verify: checksum mismatch for livekit " + em +
                        " refusing (expected " + std::string(64, 'a') + ", got ";
  EXPECT_THAT(host.err("voice_enable"), StartsWith(mismatch));
  EXPECT_FALSE(saved(host).voice);
  auto fresh = c;
  fresh.voice = host_voice::VoiceSetup::generate();
  host.save(fresh);
  EXPECT_THAT(host.err("voice_enable"), StartsWith(mismatch));
  EXPECT_THAT(host.messages("voiceComponentFailed").back(),
              StartsWith("LiveKit component acquisition failed at verify: checksum mismatch"));
  // Compares the settings as a whole, so a changed credential would fail here just as a changed
  // path would.
  EXPECT_EQ(saved(host).voice, fresh.voice);

  // The relay fails with TURN on: LiveKit is installed, the settings are not
  // saved with its path.
  components.ship(json::array({components.livekit_entry()}));
  // LiveKit can now be installed but the relay has no entry in the manifest. With TURN on both are
  // needed, so a half success counts as a failure.
  auto turn = fresh;
  turn.voice->turn_enabled = true;
  host.save(turn);
  EXPECT_EQ(host.err("voice_enable"),
            "TURN relay (coturn) could not be provisioned at manifest: no manifest entry for coturn on linux-amd64. "
            "TURN is enabled, so voice is NOT ready and will not be reported ready until coturn is installed and "
            "verified. (If you do not need TURN, turn it off in Voice & TURN.)");
  EXPECT_EQ(saved(host).voice, turn.voice);

  // voice_start repairs first and reports the provisioning's failure.
  const auto text = host.err("voice_start");
  // The start passes on the provisioning's own text behind a prefix, and the same text goes into
  // the failure event.
  EXPECT_THAT(text, StartsWith("Voice not started: TURN relay (coturn) could not be provisioned at manifest: "));
  EXPECT_EQ(host.messages("voiceStartFailed"), std::vector<std::string>{text});
  EXPECT_EQ(host.messages("voiceRepair").size(), 1u);
  EXPECT_EQ(saved(host).voice, turn.voice);

  // Once the relay can be had, LiveKit is found installed: nothing was lost
  // by not saving its path.
  components.ship();
  const auto livekit = host.data_dir() / "voice" / "bin" / "livekit" / "1.0.0" / "livekit-server";
  const auto texts = host.ok("voice_enable");
  ASSERT_GE(texts.size(), 2u) << texts.dump();
  // The addition in brackets tells how the program was found: through the record of the active
  // version, since the saved settings hold no path. A program found through its saved path is
  // reported without it.
  EXPECT_EQ(texts[1], "LiveKit component already ready: " + livekit.string() + " (active install 1.0.0)");
  EXPECT_EQ(saved(host).voice->livekit_exe, livekit.string());
  EXPECT_TRUE(saved(host).voice->coturn_exe);
}

// A version record that cannot be read is said in the provisioning's lines
// and in the host's log, naming it, and still counts as no active version:
// the program is acquired again (where the record can then be written).
TEST(VoiceCommands, AVersionRecordThatCannotBeReadIsNamedAndMeansNoVersion) {
  // One host serves all the cases, so every round has to set the configuration and the record back
  // itself.
  ComponentServer components;
  components.ship();
  BridgeHost host;
  host.env = components.env();
  host.start();
  const auto c = host.config();
  const auto livekit_dir = host.data_dir() / "voice" / "bin" / "livekit";
  const auto record = livekit_dir / "current.txt";
  const auto livekit = livekit_dir / "1.0.0" / "livekit-server";
  // The line expected in each round is this text, then the record's path, then the reason given by
  // the case.
  const std::string unreadable = "LiveKit component version record unreadable (no version is active): ";
  // Each case puts something unusable at the record's path and names the reason the host should
  // give. The garbage is built with its length of 16 because it contains zero bytes, at which a
  // plain C string would end.
  const struct {
    const char* label;
    std::function<void()> put;
    std::string is;  // after the record's path
  } cases[] = {
      {"garbage", [&] { support::write_text_file(record, std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)); },
       " holds no version name"},
      {"a link to nothing", [&] { fs::create_symlink(livekit_dir / "gone.txt", record); },
       " is a link to " + (livekit_dir / "gone.txt").string() + ": No such file or directory"},
      {"a folder", [&] { ASSERT_FALSE(support::make_no_file(support::NoFile::folder, record)); },
       " is a folder, not a file"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    // Saves a configuration without voice again. Otherwise the path stored by the round before
    // would be found ready, and the record would not be needed.
    host.save(c);
    fs::create_directories(livekit_dir);
    // Removes a file, the link itself or a folder, whichever the round before left, so that the
    // next one can be put there.
    fs::remove_all(record);
    k.put();
    // A failed ASSERT inside the lambda only leaves the lambda, so the test has to ask for it
    // here.
    if (HasFatalFailure()) return;
    const std::string line = unreadable + record.string() + k.is;
    // Events pile up over the rounds. The count taken before the call is also the index of the
    // first new event, which must be the line about the record.
    const auto before = host.messages("voiceComponent").size();
    // Taken raw because the outcome differs by case: two give a value and the folder gives an
    // error.
    const auto enabled = json::parse(host.raw("voice_enable"));
    const auto noted = host.messages("voiceComponent");
    ASSERT_GT(noted.size(), before);
    EXPECT_EQ(noted[before], line);
    if (fs::is_directory(record)) {
      // The record cannot be written over a folder: nothing is saved.
      EXPECT_THAT(enabled.value("error", ""), StartsWith("LiveKit media server could not be provisioned at install: "))
          << enabled;
      EXPECT_FALSE(saved(host).voice);
      continue;
    }
    // The unreadable record is reported ahead of the acquisition and does not stop it; the answer
    // carries the same line as the event.
    EXPECT_EQ(enabled["value"],
              json::array({"Voice credentials ready.", line,
                           "LiveKit component acquisition started (1.0.0 linux-amd64, test source)",
                           "LiveKit component acquired (SHA-256 verified against the signed manifest): " +
                               livekit.string(),
                           "coturn component skipped: TURN is disabled in Voice & TURN."}))
        << enabled;
    // The acquisition has written the version, so the record can be read again.
    EXPECT_EQ(common::read_file(record).value(), "1.0.0");
  }
}

// The voice panel shows "Installed" from this answer, so a saved path
// counts only when the host could run it.
TEST(VoiceCommands, ProgramsCountOnlyARunnableFileAsInstalled) {
  // Checks the answer for a path that is missing, cannot be executed, is a folder or can be run.
  // Only the last counts as installed.
  CommandHost h;
  EXPECT_EQ(h.value("voice_programs"), json({{"livekit", false}}));  // voice not set up

  // Writes a small script, gives it exactly the permissions asked for and returns its path. The
  // plain and the runnable file have the same content, so the permission alone decides between
  // them.
  const auto file = [&](const char* name, fs::perms perms) {
    const auto path = h.dir / name;
    support::write_text_file(path, "#!/bin/sh\nexit 0\n");
    fs::permissions(path, perms);
    return path.string();
  };
  fs::create_directory(h.dir / "livekit-folder");
  struct Row {
    const char* what;
    std::string path;
    bool installed;
  };
  const std::vector<Row> rows{
      {"missing", (h.dir / "no-such" / "livekit-server").string(), false},
      {"not executable", file("livekit-plain", fs::perms::owner_read | fs::perms::owner_write), false},
      {"a folder", (h.dir / "livekit-folder").string(), false},
      {"runnable", file("livekit-server", fs::perms::owner_all), true},
  };
  auto c = h.config();
  c.voice = host_voice::VoiceSetup::generate();
  for (const auto& r : rows) {
    c.voice->livekit_exe = r.path;
    h.save(c);
    // The whole answer is compared: with no relay program configured it has no entry for one.
    EXPECT_EQ(h.value("voice_programs"), json({{"livekit", r.installed}})) << r.what << ": " << r.path;
  }
}

// A start refused by the latch is still remembered as the owner's wish for voice, and a stop takes
// that wish back. The refused restore makes the wish visible, as it depends on voice being wanted
// even when nothing runs.
TEST(VoiceCommands, LatchedStartMarksVoiceWanted) {
  BridgeHost host;
  auto c = host.config();
  c.voice = local_ports(host_voice::VoiceSetup::generate());
  c.voice->livekit_exe = qv_fake_sfu();
  // The configuration and the latch are written straight to disk before the host starts, so it
  // comes up already latched.
  ASSERT_TRUE(c.save_to(host.config_file()));
  support::write_text_file(host.data_dir() / "voice" / "enforcement-latch.json", R"({"latchedAtMs":1,"reason":"r"})");
  host.start();
  const std::string fail_closed =
      "Voice is fail-closed: a voice-access revocation could not be confirmed as enforced. The Host will bring voice "
      "back automatically once enforcement is confirmed; it cannot be started manually before then.";
  // The program exists and the settings are complete, so the latch is the only thing in the way.
  // The same text goes to the caller and into the event.
  EXPECT_EQ(host.err("voice_start"), fail_closed);
  EXPECT_EQ(host.messages("voiceStartLatched"), std::vector<std::string>{fail_closed});
  EXPECT_EQ(host.raw("voice_state"), R"({"ok":true,"value":{"coturn":{"state":"stopped"},"livekit":{"state":"stopped"}}})");
  // Voice is now wanted: a restore is refused though nothing runs.
  EXPECT_EQ(host.err("restore_backup", {{"id", "x"}}),
            "Stop voice before restoring; the voice services keep files in the data folder open.");
  // A stop of stopped children is confirmed; the latch file stays.
  EXPECT_EQ(host.ok("voice_stop"), json());
  // Stopping does not lift the latch; only the wish for voice is gone.
  EXPECT_TRUE(fs::exists(host.data_dir() / "voice" / "enforcement-latch.json"));
  // The restore now gets past the voice check and fails on the made-up id, which shows that voice
  // is no longer wanted.
  EXPECT_EQ(host.err("restore_backup", {{"id", "x"}}), "Unknown backup id.");
}

// Looks at the state directly, since the stored verdict and the wanted flag are what these
// commands must keep right.
TEST(VoiceCommands, StartSuccessClearsTheVerdictAndAnUnconfirmedStopKeepsVoiceWanted) {
  CommandHost h;
  auto c = h.config();
  c.voice = local_ports(host_voice::VoiceSetup::generate());
  c.voice->livekit_exe = qv_fake_sfu();
  h.save(c);
  *h.state->last_verdict.lock() = host_voice::VoiceVerdict{"mediaDown", "x"};
  ASSERT_TRUE(h.run("voice_start"));
  // The verdict was stored before this start and says nothing about the services now running, so a
  // successful start drops it.
  EXPECT_FALSE(h.state->last_verdict.lock()->has_value());
  EXPECT_TRUE(*h.state->voice_wanted.lock());

  // Makes every attempt to kill a child fail, so the stop cannot be confirmed.
  h.state->voice.lock()->set_seams(
      {.kill = [](platform::Child&) -> std::expected<void, std::string> { return std::unexpected("denied"); }});
  const auto stop = h.run("voice_stop");
  ASSERT_FALSE(stop);
  EXPECT_THAT(stop.error(), StartsWith("Voice stop not confirmed - treat voice as possibly still running: "));
  EXPECT_EQ(h.messages("voiceStopUnconfirmed"), std::vector<std::string>{stop.error()});
  // The services may still be running, so voice stays wanted. Clearing the flag here would let a
  // restore go ahead while they hold files open.
  EXPECT_TRUE(*h.state->voice_wanted.lock());
  // Takes the failing kill away again, so that the second stop can end the child and clear the
  // flag.
  h.state->voice.lock()->set_seams({});
  EXPECT_TRUE(h.run("voice_stop"));
  EXPECT_FALSE(*h.state->voice_wanted.lock());
}

}  // namespace
}  // namespace host
