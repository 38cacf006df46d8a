/*
 * Checks how the Host's configuration is read, written, saved and validated. Text becomes a
 * HostConfig through from_file_text and returns through to_file_text; save_to and load put a file
 * around that path, and the wire functions do the same for parsed JSON. Reading errors are matched
 * by a telling part of the message, while the written form is fixed to the byte, including key
 * order and indentation. The last tests cover validate and the small rules for ports, invite
 * codes, times and TLS names. Tests that write files do so in a temporary folder of their own.
 */
#include "host_core/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "wire/parse.hpp"

#include "support/temp_dir.hpp"

namespace host_core {
namespace {

// Holds only the keys that have no default. The first test lists what the others become when they
// are left out.
constexpr std::string_view minimal =
    R"({"serverName": "A", "port": 8787, "bindLan": false, "dataDir": "D", "registration": {"mode": "open"}})";

// `minimal` with the registration (or another tail) replaced.
std::string with(std::string_view tail) {
  // The tail goes in front of the closing brace, so it brings its own commas between keys but none
  // at either end. It has to include the registration if the text is to be complete.
  return std::string(R"({"serverName": "A", "port": 8787, "bindLan": false, "dataDir": "D", )") + std::string(tail) +
         "}";
}

TEST(HostConfigRead, MinimalObjectTakesEveryDefault) {
  const auto c = from_file_text(minimal);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->server_name, "A");
  EXPECT_EQ(c->port, 8787);
  EXPECT_FALSE(c->bind_lan);
  EXPECT_EQ(c->data_dir, "D");
  EXPECT_TRUE(std::holds_alternative<RegistrationOpen>(c->registration));
  EXPECT_FALSE(c->max_users);
  EXPECT_FALSE(c->server_exe);
  EXPECT_TRUE(c->open_after_start);
  EXPECT_TRUE(c->voice_env.empty());
  EXPECT_FALSE(c->admin_port);
  EXPECT_TRUE(c->auto_restart);
  // The backups are compared with defaults() and then value by value, so that a changed default is
  // noticed even though both sides of this line would change together.
  EXPECT_EQ(c->backups, BackupSettings::defaults());
  EXPECT_EQ(c->backups.schedule, "daily");
  EXPECT_EQ(c->backups.hour, 3);
  EXPECT_EQ(c->backups.weekday, 0);
  EXPECT_EQ(c->backups.keep_last, 14u);
  EXPECT_TRUE(c->backups.before_update);
  EXPECT_EQ(c->backups.min_free_mb, 500u);
  EXPECT_EQ(c->scheduled_restart, "");
  EXPECT_FALSE(c->start_on_launch);
  EXPECT_FALSE(c->voice_start_on_launch);
  EXPECT_FALSE(c->voice);
  EXPECT_FALSE(c->tls);
}

// The text is an owned string because many rows build it with a call; the other two members point
// to literals.
struct BadCase {
  const char* what;
  std::string text;
  const char* needle;  // part of the reader's description
};

TEST(HostConfigRead, UnreadableFilesNameTheProblemWithItsPosition) {
  // Several rows mark a fine line. A whole number out of range, such as port 70000, is an invalid
  // value, while 8787.0 is an invalid type. An explicit null is not the same as a missing key:
  // backups, voiceEnv and scheduledRestart have defaults but refuse null. Names are
  // case-sensitive, so "Code" is an unknown key and the error is that code is missing. The array
  // of four stops just before the registration.
  const std::vector<BadCase> cases = {
      {"no registration", R"({"serverName": "A", "port": 8787, "bindLan": false, "dataDir": "D"})",
       "missing field `registration`"},
      {"no port", R"({"serverName": "A", "bindLan": false, "dataDir": "D", "registration": {"mode": "open"}})",
       "missing field `port`"},
      {"invite without code", with(R"("registration": {"mode": "invite"})"), "missing field `code`"},
      {"mode in capitals", with(R"("registration": {"mode": "Open"})"), "unknown variant `Open`"},
      {"short invite array", with(R"("registration": ["invite"])"), "invalid length"},
      {"long invite array", with(R"("registration": ["invite", "x", "y"])"), "invalid length"},
      {"code twice", with(R"("registration": {"mode": "invite", "code": "a", "code": "b"})"),
       "duplicate field `code`"},
      {"code a number", with(R"("registration": {"mode": "invite", "code": 5})"), "invalid type"},
      {"code null", with(R"("registration": {"mode": "invite", "code": null})"), "invalid type"},
      {"code in other case", with(R"("registration": {"mode": "invite", "Code": "x"})"), "missing field `code`"},
      {"port too big", R"({"serverName": "A", "port": 70000, "bindLan": false, "dataDir": "D", "registration": {"mode": "open"}})",
       "invalid value"},
      {"port negative", R"({"serverName": "A", "port": -1, "bindLan": false, "dataDir": "D", "registration": {"mode": "open"}})",
       "invalid value"},
      {"port a float", R"({"serverName": "A", "port": 8787.0, "bindLan": false, "dataDir": "D", "registration": {"mode": "open"}})",
       "invalid type"},
      {"voiceEnv object", with(R"("registration": {"mode": "open"}, "voiceEnv": {"A": "1"})"), "invalid type"},
      {"voiceEnv null", with(R"("registration": {"mode": "open"}, "voiceEnv": null)"), "invalid type"},
      {"voiceEnv pair of three", with(R"("registration": {"mode": "open"}, "voiceEnv": [["A", "1", "2"]])"),
       "invalid length"},
      {"scheduledRestart null", with(R"("registration": {"mode": "open"}, "scheduledRestart": null)"),
       "invalid type"},
      {"backups null", with(R"("registration": {"mode": "open"}, "backups": null)"), "invalid type"},
      {"key twice", with(R"("registration": {"mode": "open"}, "port": 1)"), "duplicate field `port`"},
      {"media address in capitals",
       with(R"("registration": {"mode": "open"}, "voice": {"mediaAddress": "Public"})"), "unknown variant `Public`"},
      {"media address as object",
       with(R"("registration": {"mode": "open"}, "voice": {"mediaAddress": {"public": null}})"), "invalid type"},
      {"voice port out of range", with(R"("registration": {"mode": "open"}, "voice": {"wsPort": 65536})"),
       "invalid value"},
      {"tls without name", with(R"("registration": {"mode": "open"}, "tls": {"certPath": "c", "keyPath": "k"})"),
       "missing field `name`"},
      {"array of four", R"(["A", 8787, false, "D"])", "invalid length"},
      {"trailing text", std::string(minimal) + " x", "trailing characters"},
  };
  for (const auto& c : cases) {
    const auto r = from_file_text(c.text);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().starts_with("config unreadable: ")) << c.what << ": " << r.error();
    EXPECT_NE(r.error().find(c.needle), std::string::npos) << c.what << ": " << r.error();
    // The texts are all written on one line, so only the column differs and it is left open.
    EXPECT_NE(r.error().find(" at line 1 column "), std::string::npos) << c.what << ": " << r.error();
  }
}

TEST(HostConfigRead, AcceptedFormsAndIgnoredKeys) {
  // Keys may come in any order, here code before mode, and a code given with closed mode is
  // ignored like an unknown key. The adminPort may be null, which reads as not set.
  auto c = from_file_text(with(R"("registration": {"code": "x", "mode": "closed", "extra": 1}, "unknown": [1, 2],
      "backups": {"keepLast": 3, "other": true}, "adminPort": null, "voiceEnv": [["A", "1"], ["B", "2"]])"));
  ASSERT_TRUE(c) << c.error();
  EXPECT_TRUE(std::holds_alternative<RegistrationClosed>(c->registration));
  // A backups object with one key keeps the defaults for the rest, so only keep_last differs.
  BackupSettings b;
  b.keep_last = 3;
  EXPECT_EQ(c->backups, b);
  EXPECT_FALSE(c->admin_port);
  EXPECT_EQ(c->voice_env, (std::vector<EnvPair>{{"A", "1"}, {"B", "2"}}));

  // As an array, the registration is the mode followed by the code.
  c = from_file_text(with(R"("registration": ["invite", "x"], "backups": {})"));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->registration, Registration(RegistrationInvite{"x"}));
  EXPECT_EQ(c->backups, BackupSettings::defaults());

  // The array form: values in declared order, later ones defaulted.
  c = from_file_text(R"(  ["A", 8787, true, "D", {"mode": "open"}, 50]
  )");
  ASSERT_TRUE(c) << c.error();
  EXPECT_TRUE(c->bind_lan);
  // The sixth value is maxUsers, the key that follows the registration in the file form. White
  // space around the array does no harm.
  EXPECT_EQ(c->max_users, 50u);
  EXPECT_TRUE(c->auto_restart);

  c = from_file_text(with(R"("registration": {"mode": "open"}, "voice": {"mediaAddress": "public"})"));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->voice->media_address, host_voice::MediaAddress::public_);
}

TEST(HostConfigRead, UnknownKeysAreDroppedByTheNextSave) {
  support::TempDir dir;
  // Puts an unknown key at three levels: in the registration, at the top and in the backups. Their
  // names all contain zz, so a single search in the saved text covers them.
  auto c = from_file_text(with(R"("registration": {"mode": "open", "zz": 1}, "zzTop": 2, "backups": {"zz": 3})"));
  ASSERT_TRUE(c);
  const auto text = to_file_text(*c);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("zz"), std::string::npos);
}

// Gives every top-level key a value other than its default, with a quotation mark in the name and
// a space in the path. A field added to the record needs a value here too, or the round trips
// cannot notice that it gets lost.
HostConfig full_config() {
  HostConfig c;
  c.server_name = "Guild \"Hall\"";
  c.port = 9000;
  c.bind_lan = true;
  c.data_dir = "/srv/q data";
  c.registration = RegistrationInvite{"abc123"};
  c.max_users = 40;
  c.server_exe = "/opt/q/quorvane-server";
  c.open_after_start = false;
  c.voice_env = {{"QUORVANE_TURN_URLS", "turn:x"}, {"B", "2"}};
  c.admin_port = 9100;
  c.auto_restart = false;
  // In order: schedule, hour, weekday, keep_last, before_update and min_free_mb. A reordered
  // struct would silently change their meaning or fail to build.
  c.backups = {"weekly", 4, 6, 0, false, 1024};
  c.scheduled_restart = "04:30";
  c.start_on_launch = true;
  c.voice = host_voice::VoiceSetup{};
  c.voice->api_key = "QVNabc";
  c.voice->livekit_exe = "/opt/livekit";
  c.voice->turn_enabled = true;
  c.voice->media_address = host_voice::MediaAddress::public_;
  c.voice_start_on_launch = true;
  c.tls = tls_probe::TlsSetup{"/c/fullchain.pem", "/c/key.pem", "my-pc.local"};
  return c;
}

TEST(HostConfigWrite, FullRecordRoundTripsByteForByte) {
  const auto c = full_config();
  const auto text = to_file_text(c);
  ASSERT_TRUE(text) << text.error();
  const auto back = from_file_text(*text);
  ASSERT_TRUE(back) << back.error();
  // Equal records show that nothing was lost in reading. The equal text after it shows that a
  // second save would not change the file.
  EXPECT_EQ(*back, c);
  EXPECT_EQ(to_file_text(*back).value(), *text);
}

TEST(HostConfigWrite, ExactFileForm) {
  // A fresh record has a newly made invite code, so open registration takes its place to give a
  // text that can be written down here.
  auto c = HostConfig::fresh("A", "D");
  c.registration = RegistrationOpen{};
  const auto text = to_file_text(c);
  ASSERT_TRUE(text);
  // Values that are not set are written as null instead of being left out, and there is no line
  // break after the last brace.
  EXPECT_EQ(*text, R"({
  "serverName": "A",
  "port": 8787,
  "bindLan": false,
  "dataDir": "D",
  "registration": {
    "mode": "open"
  },
  "maxUsers": null,
  "serverExe": null,
  "openAfterStart": true,
  "voiceEnv": [],
  "adminPort": null,
  "autoRestart": true,
  "backups": {
    "schedule": "daily",
    "hour": 3,
    "weekday": 0,
    "keepLast": 14,
    "beforeUpdate": true,
    "minFreeMb": 500
  },
  "scheduledRestart": "",
  "startOnLaunch": false,
  "voice": null,
  "voiceStartOnLaunch": false,
  "tls": null
})");
  c.voice_env = {{"A", "1"}};
  c.registration = RegistrationInvite{"x"};
  c.voice = host_voice::VoiceSetup{};
  const auto more = to_file_text(c).value();
  // Each variable is an array of name and value, not an object member, so the order of the list is
  // kept and every level is indented.
  EXPECT_NE(more.find("\"voiceEnv\": [\n    [\n      \"A\",\n      \"1\"\n    ]\n  ],"), std::string::npos) << more;
  EXPECT_NE(more.find("\"registration\": {\n    \"mode\": \"invite\",\n    \"code\": \"x\"\n  },"), std::string::npos);
  EXPECT_NE(more.find(R"("livekitExe": null)"), std::string::npos);
  EXPECT_NE(more.find(R"("urlOverride": "",)"), std::string::npos);
  EXPECT_NE(more.find(R"("mediaAddress": "local")"), std::string::npos);
}

TEST(HostConfigWrite, ParsedValueFormsMatchTheFileForms) {
  // The record also travels to and from the web UI as a parsed value.
  const auto c = full_config();
  auto value = wire::write_value(c);
  EXPECT_EQ(value["voiceEnv"], wire::parse_json(R"([["QUORVANE_TURN_URLS", "turn:x"], ["B", "2"]])").value());
  EXPECT_EQ(value["voice"]["mediaAddress"], "public");
  const auto back = wire::read_value<HostConfig>(std::move(value));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, c);
  // Starts from a value known to read back and spoils one place, so the refusal must come from
  // that place. It is built anew for the second case because the first was moved away.
  auto bad = wire::write_value(c);
  bad["voice"]["mediaAddress"] = wire::parse_json(R"({"public": null})").value();
  EXPECT_FALSE(wire::read_value<HostConfig>(std::move(bad)));
  bad = wire::write_value(c);
  bad["voiceEnv"] = wire::parse_json(R"([["A"]])").value();
  EXPECT_FALSE(wire::read_value<HostConfig>(std::move(bad)));
}

// A Linux path may hold any byte but zero and the slash, while JSON text has to be UTF-8, where
// 0xFF never occurs. Such a path has to stop the save before a file appears, which the last check
// confirms.
TEST(HostConfigWrite, InvalidUtf8PathStopsTheSave) {
  support::TempDir dir;
  auto c = full_config();
  c.data_dir = "/srv/\xFF";
  const auto path = dir / "host.config.json";
  const auto saved = c.save_to(path);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "path contains invalid UTF-8 characters");
  EXPECT_FALSE(std::filesystem::exists(path));
}

// Follows links and looks only at the nine permission bits. A path that is not there fails the
// test and gives mode 0.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(HostConfigFile, SaveCreatesPrivateFoldersAndFileThenLoads) {
  support::TempDir dir;
  // With the common mask 022, new folders would get 0755 and files 0644, so the private modes
  // below must come from save_to itself. The mask belongs to the whole process and is put back
  // before the first ASSERT, which could leave the test early.
  const auto old_mask = ::umask(022);
  const auto path = dir / "a" / "b" / "host.config.json";
  const auto c = full_config();
  const auto saved = c.save_to(path);
  ::umask(old_mask);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
  // No temporary file of this name may stay behind after a successful save.
  EXPECT_FALSE(std::filesystem::exists(dir / "a" / "b" / "host.config.json.tmp"));

  std::ifstream f(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(f)), {});
  EXPECT_TRUE(text.starts_with("{\n  \"serverName\""));
  EXPECT_TRUE(text.ends_with("}"));

  const auto loaded = HostConfig::load(path);
  ASSERT_TRUE(loaded) << loaded.error();
  // The result has two layers: an error, or a success that may hold no record. Hence the two stars
  // in the comparison below.
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(**loaded, c);

  // A second save over an existing file keeps it private.
  ASSERT_TRUE(c.save_to(path));
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST(HostConfigFile, LoadMissingUnreadableAndBroken) {
  support::TempDir dir;
  // A missing file is no error, only the absence of a record.
  const auto missing = HostConfig::load(dir / "nope.json");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  // A folder in place of the file: present, but not readable as a file.
  std::filesystem::create_directories(dir / "folder.json");
  const auto unreadable = HostConfig::load(dir / "folder.json");
  ASSERT_FALSE(unreadable);
  // That prefix is for content that was read but is not a valid record. A path that cannot be read
  // as a file must be told apart from it.
  EXPECT_FALSE(unreadable.error().starts_with("config unreadable"));

  const auto broken_path = dir / "broken.json";
  // The wrong value is on the second line, so the position checked at the end has to come from
  // counting lines. load also puts the path between the prefix and the reader's description.
  std::ofstream(broken_path) << "{\n  \"serverName\": 5\n}";
  const auto broken = HostConfig::load(broken_path);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("config unreadable: " + broken_path.string() + ": invalid type"))
      << broken.error();
  EXPECT_NE(broken.error().find("line 2"), std::string::npos) << broken.error();
}

TEST(HostConfigValidate, SixProblemsInOrder) {
  // Breaks six rules at once, to show that validate gathers all the problems instead of stopping
  // at the first, and in which order it lists them.
  HostConfig c;
  c.server_name = " ";
  c.port = 80;
  c.registration = RegistrationInvite{" "};
  c.data_dir = "";
  c.bind_lan = true;
  // Two reserved names give one problem between them. The first is in small letters with spaces
  // around it and must still be recognised.
  c.voice_env = {{" quorvane_bind ", "x"}, {"QUORVANE_TLS_KEY", "y"}};
  const auto problems = c.validate();
  ASSERT_EQ(problems.size(), 6u);
  EXPECT_EQ(problems[0], "Give the server a name.");
  // The three escaped bytes are a long dash in UTF-8.
  EXPECT_EQ(problems[1], "Port 80 is a privileged port \xE2\x80\x94 pick 1024-65535 (default 8787).");
  EXPECT_EQ(problems[2], "Invite mode needs a code \xE2\x80\x94 use Generate.");
  EXPECT_EQ(problems[3], "Pick a data folder.");
  EXPECT_TRUE(problems[4].starts_with("A server visible on your network needs secure sharing (TLS)"));
  EXPECT_EQ(problems[5],
            "The voice settings may not set QUORVANE_BIND, QUORVANE_TLS_CERT or QUORVANE_TLS_KEY: the Host decides "
            "where and how its server listens.");
}

TEST(HostConfigValidate, FreshRecordHasNoProblems) {
  // Both arguments are blank, and the record must still pass validate. The name falls back to a
  // fixed one; a real name, as in the last line, is only trimmed.
  const auto c = HostConfig::fresh("  ", "   ");
  EXPECT_EQ(c.server_name, "Quorvane Server");
  EXPECT_TRUE(c.validate().empty());
  const auto* invite = std::get_if<RegistrationInvite>(&c.registration);
  ASSERT_NE(invite, nullptr);
  EXPECT_EQ(invite->code.size(), 12u);
  EXPECT_EQ(c.port, 8787);
  EXPECT_FALSE(c.bind_lan);
  EXPECT_EQ(c.backups, BackupSettings::defaults());
  EXPECT_EQ(HostConfig::fresh(" Hall ", "D").server_name, "Hall");
}

TEST(HostConfigValidate, TlsProblemsComeFromTheFileCheck) {
  auto c = HostConfig::fresh("A", "D");
  c.tls = tls_probe::TlsSetup{"/nonexistent/c.pem", "/nonexistent/k.pem", "my-pc.local"};
  const auto problems = c.validate();
  // The missing certificate does not keep the key file from being checked, so both are reported.
  // What follows each path is left open, as it depends on the reason the file could not be read.
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_TRUE(problems[0].starts_with("Secure sharing: certificate file /nonexistent/c.pem: ")) << problems[0];
  EXPECT_TRUE(problems[1].starts_with("Secure sharing: key file /nonexistent/k.pem: ")) << problems[1];
}

TEST(HostConfigRules, EffectiveAdminPort) {
  struct Row {
    std::uint16_t port;
    std::optional<std::uint16_t> admin;
    std::optional<std::uint16_t> effective;
  };
  // Without a setting, the admin port is the one after the server's: 8787 gives 8788. After 65535
  // there is no further port, so there is none. A setting of 0 also means none, and any other
  // setting is used as it is.
  for (const auto& r : std::vector<Row>{{8787, std::nullopt, 8788},
                                        {65535, std::nullopt, std::nullopt},
                                        {8787, std::uint16_t{0}, std::nullopt},
                                        {8787, std::uint16_t{9000}, 9000}}) {
    HostConfig c;
    c.port = r.port;
    c.admin_port = r.admin;
    EXPECT_EQ(c.effective_admin_port(), r.effective) << r.port;
  }
}

TEST(HostConfigRules, ReservedNamesAndInviteCodes) {
  // Case and white space around the name do not matter. The second list shows the limits: a longer
  // name, an empty one and one with a space inside are not reserved.
  for (auto n : {"QUORVANE_BIND", " quorvane_bind ", "Quorvane_Tls_Cert", "\tQUORVANE_TLS_KEY\n"})
    EXPECT_TRUE(is_reserved_server_var(n)) << n;
  for (auto n : {"QUORVANE_DATA", "QUORVANE_BIND_X", "", "QUORVANE BIND"}) EXPECT_FALSE(is_reserved_server_var(n)) << n;

  const auto a = new_invite_code();
  const auto b = new_invite_code();
  // Twelve hex digits allow 16 to the power of 12 codes, so two random ones are practically never
  // the same.
  EXPECT_NE(a, b);
  for (const auto& code : {a, b}) {
    ASSERT_EQ(code.size(), 12u);
    for (char ch : code) EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')) << code;
  }
}

TEST(HostConfigRules, ParseHhMm) {
  struct Row {
    const char* text;
    bool valid;
    int hour;
    int minute;
  };
  // Spaces around the time, single digits and a plus sign are accepted; a minus sign, a missing
  // part and a third part are not. 24:00 and 4:60 have the right form but are out of range, so
  // they are invalid and still report the numbers that were read.
  for (const auto& r : std::vector<Row>{{"04:30", true, 4, 30},
                                        {"4:30", true, 4, 30},
                                        {"  04:30 ", true, 4, 30},
                                        {"+4:+30", true, 4, 30},
                                        {"0:0", true, 0, 0},
                                        {"23:59", true, 23, 59},
                                        {"24:00", false, 24, 0},
                                        {"4:60", false, 4, 60},
                                        {"4:30:00", false, 0, 0},
                                        {"4", false, 0, 0},
                                        {":30", false, 0, 0},
                                        {"4:", false, 0, 0},
                                        {"+:30", false, 0, 0},
                                        {"256:00", false, 0, 0},
                                        {"-4:30", false, 0, 0},
                                        {"", false, 0, 0}}) {
    const auto t = parse_hh_mm(r.text);
    EXPECT_EQ(t.valid, r.valid) << r.text;
    // Invalid rows with hour 0 claim nothing about the numbers, so for those only the valid flag
    // is checked.
    if (r.valid || r.hour != 0) {
      EXPECT_EQ(t.hour, r.hour) << r.text;
      EXPECT_EQ(t.minute, r.minute) << r.text;
    }
  }
}

TEST(HostConfigRules, TlsPublicName) {
  HostConfig c;
  EXPECT_FALSE(tls_public_name(c));
  c.tls = tls_probe::TlsSetup{"c", "k", " My-PC.local "};
  // The name comes back just as it was stored, with its spaces and capitals; trimming is left to
  // the caller.
  EXPECT_EQ(tls_public_name(c), " My-PC.local ");
  // A name alone is not enough: without a key path there is no public name. A name made only of
  // spaces counts as none too, as the last case shows.
  c.tls->key_path = "";
  EXPECT_FALSE(tls_public_name(c));
  c.tls = tls_probe::TlsSetup{"c", "k", "  "};
  EXPECT_FALSE(tls_public_name(c));
}

}  // namespace
}  // namespace host_core
