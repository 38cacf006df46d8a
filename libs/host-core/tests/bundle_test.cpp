#include "host_core/bundle.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <ctime>
#include <fstream>

#include "support/temp_dir.hpp"
#include "wire/parse.hpp"

namespace bundle {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Entry {
  std::string name;
  std::string content;
  zip_uint16_t method = 0;
  time_t mtime = 0;
  zip_uint32_t attributes = 0;
};

std::vector<Entry> read_zip(const fs::path& path) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  EXPECT_NE(z, nullptr) << err;
  std::vector<Entry> out;
  if (z == nullptr) return out;
  const auto n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    Entry e{st.name, std::string(st.size, '\0'), st.comp_method, st.mtime, 0};
    zip_uint8_t opsys = 0;
    zip_file_get_external_attributes(z, static_cast<zip_uint64_t>(i), 0, &opsys, &e.attributes);
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    zip_fread(f, e.content.data(), st.size);
    zip_fclose(f);
    out.push_back(std::move(e));
  }
  zip_close(z);
  return out;
}

std::vector<std::string> names(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

host_core::HostConfig full_config() {
  auto c = host_core::HostConfig::fresh("Wing Ops", "/srv/data");
  c.registration = host_core::RegistrationInvite{"c0de42"};
  c.max_users = 50;
  c.server_exe = "/opt/secret-path/quorvane-server";
  c.voice_env = {{"QUORVANE_TURN_URLS", "turn:hidden-value"}, {"EXTRA", "x"}};
  auto voice = host_voice::VoiceSetup::generate();
  voice.api_key = "APIkeyVALUE77";
  voice.api_secret = "apiSecretValueThatIsLong";
  voice.turn_secret = "turnSecretValue99";
  voice.livekit_exe = "/opt/livekit";
  c.voice = voice;
  c.tls = tls_probe::TlsSetup{"/c/fullchain.pem", "/c/key.pem", "my-pc.local"};
  return c;
}

TEST(Bundle, Redaction) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string hex64(64, 'a');
  const std::vector<Case> cases{
      {"key " + hex64 + " end", "key «redacted» end"},
      {std::string(23, 'F') + "!", std::string(23, 'F') + "!"},
      {std::string(24, '0'), "«redacted»"},
      {"aaaaaaaaaaaa-bbbbbbbbbbbb", "aaaaaaaaaaaa-bbbbbbbbbbbb"},
      {"at 12:05, pid 4242", "at 12:05, pid 4242"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_hex_runs(c.in), c.out) << c.in;
  EXPECT_EQ(redact_text("code 123456789012 twice 123456789012", {"123456789012", ""}),
            "code «redacted» twice «redacted»");
}

TEST(Bundle, SanitizedConfigKeys) {
  const auto s = sanitize_config(full_config());
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"adminPort", "autoRestart", "backups", "bindLan", "dataDir", "maxUsers",
                                            "port", "registration", "scheduledRestart", "serverName", "tls", "voice",
                                            "voiceEnvKeys"}));
  EXPECT_EQ(s["registration"], (json{{"mode", "invite"}, {"codeHidden", true}, {"codeLen", 6}}));
  EXPECT_EQ(s["adminPort"], 8788);
  EXPECT_EQ(s["voiceEnvKeys"], (json{"QUORVANE_TURN_URLS", "EXTRA"}));
  EXPECT_EQ(s["tls"], (json{{"name", "my-pc.local"}, {"certPath", "/c/fullchain.pem"}, {"keyPath", "/c/key.pem"}}));
  std::vector<std::string> voice_keys;
  for (const auto& [k, v] : s["voice"].items()) voice_keys.push_back(k);
  EXPECT_EQ(voice_keys, (std::vector<std::string>{"configured", "coturnExeSet", "livekitExeSet", "mediaAddress",
                                                  "relayRange", "secretsHidden", "tcpPort", "turnEnabled", "turnPort",
                                                  "udpPort", "urlOverride", "wsPort"}));
  EXPECT_EQ(s["voice"]["livekitExeSet"], true);
  EXPECT_EQ(s["voice"]["coturnExeSet"], false);
  EXPECT_EQ(s["backups"].size(), 6u);
  auto none = full_config();
  none.admin_port = 0;
  none.voice.reset();
  none.tls.reset();
  none.max_users.reset();
  none.registration = host_core::RegistrationClosed{};
  const auto n = sanitize_config(none);
  EXPECT_TRUE(n["adminPort"].is_null());
  EXPECT_TRUE(n["voice"].is_null());
  EXPECT_TRUE(n["tls"].is_null());
  EXPECT_TRUE(n["maxUsers"].is_null());
  EXPECT_EQ(n["registration"], (json{{"mode", "closed"}}));
}

TEST(Bundle, FullArchive) {
  support::TempDir dir;
  SupportBundleInput input;
  input.host_version = "1.2.3";
  input.server_version = "0.9";
  input.config = full_config();
  const std::string key64(64, 'b');
  input.events = {{"started", "Server started (pid 7) on 127.0.0.1:8787", 1000},
                  {"note", "invite c0de42 and key " + key64 + " and api APIkeyVALUE77", 2000}};
  input.server_logs = {{"info", "listening", 1500}, {"error", "turn secret turnSecretValue99 seen", 1600}};
  input.readiness = json{{"ready", true}, {"items", json::array()}};
  input.owner_readiness = json{{"score", 80}};
  input.voice_verdict = json{{"verdict", "ready"}};
  input.admin_audit = json{{"entries", json::array({json{{"action", "backup.online"}}})}};
  const auto made = write_support_bundle(dir / "support", input, 1'700'000'000);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->path, dir / "support" / "quorvane-support-1700000000.zip");
  EXPECT_EQ(made->bytes, fs::file_size(made->path));

  const auto entries = read_zip(made->path);
  EXPECT_EQ(names(entries), (std::vector<std::string>{"bundle-info.json", "config.sanitized.json", "readiness.json",
                                                      "owner-readiness.json", "voice-verdict.json", "admin-audit.json",
                                                      "host-events.txt", "server-logs.txt"}));
  std::string everything;
  for (const auto& e : entries) {
    EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
    EXPECT_EQ(e.attributes, 0u) << e.name;  // no permissions
    std::tm tm{};
    ::localtime_r(&e.mtime, &tm);
    EXPECT_EQ(tm.tm_year, 80) << e.name;
    EXPECT_EQ(tm.tm_mon, 0);
    EXPECT_EQ(tm.tm_mday, 1);
    EXPECT_EQ(tm.tm_hour, 0);
    everything += e.content;
  }
  EXPECT_EQ(entries[0].content,
            "{\n  \"createdUnix\": 1700000000,\n  \"hostVersion\": \"1.2.3\",\n  \"kind\": \"quorvane-support-bundle\",\n"
            "  \"platform\": \"linux\",\n  \"serverVersion\": \"0.9\"\n}");
  EXPECT_EQ(wire::parse_json(entries[1].content).value(), sanitize_config(*input.config));
  EXPECT_EQ(entries[6].content,
            "1000 · started — Server started (pid 7) on 127.0.0.1:8787\n"
            "2000 · note — invite «redacted» and key «redacted» and api «redacted»\n");
  EXPECT_EQ(entries[7].content, "1500 [info] listening\n1600 [error] turn secret «redacted» seen\n");
  for (const std::string& secret : std::vector<std::string>{"c0de42", "APIkeyVALUE77", "apiSecretValueThatIsLong", "turnSecretValue99",
                                   "hidden-value", "secret-path", key64})
    EXPECT_EQ(everything.find(secret), std::string::npos) << secret;
}

TEST(Bundle, MinimalArchiveAndTheSameSecond) {
  support::TempDir dir;
  SupportBundleInput input;
  input.host_version = "1.0";
  input.readiness = json{{"ready", false}};
  const auto first = write_support_bundle(dir / "support", input, 42);
  ASSERT_TRUE(first) << first.error();
  input.host_version = "1.1";
  const auto second = write_support_bundle(dir / "support", input, 42);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->path, second->path);
  const auto entries = read_zip(second->path);
  EXPECT_EQ(names(entries), (std::vector<std::string>{"bundle-info.json", "readiness.json", "host-events.txt",
                                                      "server-logs.txt"}));
  const auto info = wire::parse_json(entries[0].content).value();
  EXPECT_TRUE(info["serverVersion"].is_null());
  EXPECT_EQ(info["hostVersion"], "1.1");
  EXPECT_EQ(entries[2].content, "");
  EXPECT_EQ(entries[3].content, "");
  // A folder that cannot be made is an error.
  std::ofstream(dir / "file") << "x";
  EXPECT_FALSE(write_support_bundle(dir / "file" / "support", input, 1));
}

}  // namespace
}  // namespace bundle
