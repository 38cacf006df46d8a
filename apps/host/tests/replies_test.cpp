/*
 * Pins the exact JSON text of the host's replies. Records are rendered in two forms, one with the
 * fields in their declared order and one with the keys sorted at every depth, and both are
 * compared as whole strings, so a renamed, moved or dropped field shows up. A reply holds either
 * the text or an error, and the later tests cover the path error and values that are JSON already.
 */
#include "host/replies.hpp"

#include <gtest/gtest.h>

#include "admin/backup.hpp"
#include "host_core/pending.hpp"
#include "host_core/readiness.hpp"
#include "host_core/reach.hpp"
#include "host_core/update.hpp"
#include "host_core/voice_check.hpp"
#include "wire/parse.hpp"

namespace host {
namespace {

// Holds finished replies rather than records, which lets one table cover many record types.
struct Case {
  std::string name;
  Reply declared;
  Reply sorted;
  std::string want_declared;
  std::string want_sorted;
};

// Renders the record in both forms while its type is still known; after that the case consists of
// plain strings and replies. The expected texts follow in the same order, declared first.
template <class T>
Case both(std::string name, const T& record, std::string declared, std::string sorted) {
  return {std::move(name), declared_reply(record), sorted_reply(record), std::move(declared), std::move(sorted)};
}

// Declared order is the order the reply is written in, not that of the C++ initializer:
// LogLine{"error", "boom", 5} comes out as atMs, level, line, and BackupInfo{12, 34,
// "host-backup-12"} starts with its id. Where the declared order is alphabetical already, the two
// expected texts are the same.
TEST(Replies, DeclaredAndSortedForms) {
  using namespace host_core;
  const ReadinessItem item{"config", "Server config", true, "ok"};
  // Variants are written as one object whose tag comes first in declared form, such as "state" or
  // "verdict", followed by the fields of that alternative. Most empty optionals appear as null,
  // but backupsRefused is left out altogether when unset, which is why the backups overview has
  // two cases. The overview's own keys are alphabetical in both forms while its nested settings
  // differ, so sorting has to reach inner objects. In data_paths the invalid byte \xff becomes the
  // replacement character EF BF BD instead of failing the reply.
  const std::vector<Case> cases{
      both("stopped", ServerStatus{StatusStopped{}}, R"({"state":"stopped"})", R"({"state":"stopped"})"),
      both("running", ServerStatus{StatusRunning{42, 7}}, R"({"state":"running","pid":42,"uptimeSecs":7})",
           R"({"pid":42,"state":"running","uptimeSecs":7})"),
      both("exited", ServerStatus{StatusExited{"Server exited with exit code: 3"}},
           R"({"state":"exited","detail":"Server exited with exit code: 3"})",
           R"({"detail":"Server exited with exit code: 3","state":"exited"})"),
      both("voice state", VoiceStatus{}, R"({"coturn":{"state":"stopped"},"livekit":{"state":"stopped"}})",
           R"({"coturn":{"state":"stopped"},"livekit":{"state":"stopped"}})"),
      both("voice state running", VoiceStatus{StatusStopped{}, StatusRunning{9, 1}},
           R"({"coturn":{"state":"stopped"},"livekit":{"state":"running","pid":9,"uptimeSecs":1}})",
           R"({"coturn":{"state":"stopped"},"livekit":{"pid":9,"state":"running","uptimeSecs":1}})"),
      both("connection info", ConnectionInfo{8787, "http://localhost:8787", std::nullopt, std::nullopt,
                                             "http://localhost:8787/health"},
           R"({"port":8787,"localUrl":"http://localhost:8787","lanUrl":null,"lanIp":null,"healthUrl":"http://localhost:8787/health"})",
           R"({"healthUrl":"http://localhost:8787/health","lanIp":null,"lanUrl":null,"localUrl":"http://localhost:8787","port":8787})"),
      both("readiness", ReadinessReport{true, {item}},
           R"({"ready":true,"items":[{"key":"config","label":"Server config","ok":true,"message":"ok"}]})",
           R"({"items":[{"key":"config","label":"Server config","message":"ok","ok":true}],"ready":true})"),
      both("owner readiness", OwnerReadiness{100, "healthy", {}}, R"({"score":100,"state":"healthy","items":[]})",
           R"({"items":[],"score":100,"state":"healthy"})"),
      both("log line", LogLine{"error", "boom", 5}, R"({"atMs":5,"level":"error","line":"boom"})",
           R"({"atMs":5,"level":"error","line":"boom"})"),
      both("voice logs", VoiceLogs{{}, {LogLine{"info", "up", 1}}},
           R"({"coturn":[],"livekit":[{"atMs":1,"level":"info","line":"up"}]})",
           R"({"coturn":[],"livekit":[{"atMs":1,"level":"info","line":"up"}]})"),
      both("backup", admin::BackupInfo{12, 34, "host-backup-12"}, R"({"id":"host-backup-12","atMs":12,"bytes":34})",
           R"({"atMs":12,"bytes":34,"id":"host-backup-12"})"),
      both("backups overview", BackupsOverview{0, std::nullopt, std::nullopt, BackupSettings{}, std::nullopt},
           R"({"count":0,"freeBytes":null,"lastBackupMs":null,"settings":{"schedule":"daily","hour":3,"weekday":0,"keepLast":14,"beforeUpdate":true,"minFreeMb":500}})",
           R"({"count":0,"freeBytes":null,"lastBackupMs":null,"settings":{"beforeUpdate":true,"hour":3,"keepLast":14,"minFreeMb":500,"schedule":"daily","weekday":0}})"),
      both("backups overview of a folder that cannot be used",
           BackupsOverview{0, std::nullopt, std::nullopt, BackupSettings{}, "/d/backups is a file"},
           R"({"backupsRefused":"/d/backups is a file","count":0,"freeBytes":null,"lastBackupMs":null,"settings":{"schedule":"daily","hour":3,"weekday":0,"keepLast":14,"beforeUpdate":true,"minFreeMb":500}})",
           R"({"backupsRefused":"/d/backups is a file","count":0,"freeBytes":null,"lastBackupMs":null,"settings":{"beforeUpdate":true,"hour":3,"keepLast":14,"minFreeMb":500,"schedule":"daily","weekday":0}})"),
      both("live change", PendingChange{"Port", "restart"}, R"({"label":"Port","apply":"restart"})",
           R"({"apply":"restart","label":"Port"})"),
      both("double NAT", reach::ReachReport{reach::DoubleNat{"10.0.0.1", std::nullopt}, "a", {"s"}},
           R"({"verdict":{"verdict":"doubleNat","routerExternal":"10.0.0.1","observedPublic":null},"advice":"a","steps":["s"]})",
           R"({"advice":"a","steps":["s"],"verdict":{"observedPublic":null,"routerExternal":"10.0.0.1","verdict":"doubleNat"}})"),
      both("reachable", reach::Verdict{reach::Reachable{"1.2.3.4"}}, R"({"verdict":"reachable","publicIp":"1.2.3.4"})",
           R"({"publicIp":"1.2.3.4","verdict":"reachable"})"),
      both("manual", reach::Verdict{reach::ManualNeeded{"why"}}, R"({"verdict":"manualNeeded","reason":"why"})",
           R"({"reason":"why","verdict":"manualNeeded"})"),
      both("voice verdict", host_voice::VoiceVerdict{"ready", "d"}, R"({"verdict":"ready","detail":"d"})",
           R"({"detail":"d","verdict":"ready"})"),
      both("update without backup", UpdateReport{"failed", {"Update refused: x"}, std::nullopt},
           R"({"outcome":"failed","steps":["Update refused: x"],"backupId":null})",
           R"({"backupId":null,"outcome":"failed","steps":["Update refused: x"]})"),
      both("certificate set", certs::SetInfo{"/c", "/k", "/ca", "ab", "cd", "n.local", {"10.0.0.2"}},
           R"({"certPath":"/c","keyPath":"/k","caCerPath":"/ca","caFingerprintSha256":"ab","caFingerprintSha1":"cd","name":"n.local","ipSans":["10.0.0.2"]})",
           R"({"caCerPath":"/ca","caFingerprintSha1":"cd","caFingerprintSha256":"ab","certPath":"/c","ipSans":["10.0.0.2"],"keyPath":"/k","name":"n.local"})"),
      both("secure sharing defaults", SecureSharingDefaults{std::nullopt, {}, "/f", std::nullopt, {"key.pem"}},
           R"({"suggestedName":null,"lanIps":[],"folder":"/f","existing":null,"leftovers":["key.pem"]})",
           R"({"existing":null,"folder":"/f","lanIps":[],"leftovers":["key.pem"],"suggestedName":null})"),
      both("secure sharing result", certs::CreatedSet{{"/c", "/k", "n.local"}, "/ca", "ab", "cd", {}},
           R"({"tls":{"certPath":"/c","keyPath":"/k","name":"n.local"},"caCerPath":"/ca","caFingerprintSha256":"ab","caFingerprintSha1":"cd","ipSans":[]})",
           R"({"caCerPath":"/ca","caFingerprintSha1":"cd","caFingerprintSha256":"ab","ipSans":[],"tls":{"certPath":"/c","keyPath":"/k","name":"n.local"}})"),
      both("data paths", data_paths("/d/backups", "/c/host.config.json", "/d\xff"),
           "{\"backupsDir\":\"/d/backups\",\"configPath\":\"/c/host.config.json\",\"dataDir\":\"/d\xEF\xBF\xBD\"}",
           "{\"backupsDir\":\"/d/backups\",\"configPath\":\"/c/host.config.json\",\"dataDir\":\"/d\xEF\xBF\xBD\"}"),
      both("events", std::vector<HostEvent>{{"started", "Server started.", 3}},
           R"([{"atMs":3,"kind":"started","message":"Server started."}])",
           R"([{"atMs":3,"kind":"started","message":"Server started."}])"),
      both("empty list", std::vector<LogLine>{}, "[]", "[]"),
      both("no configuration", std::optional<HostConfig>{}, "null", "null"),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // These have to be ASSERTs, because the replies are dereferenced below; on failure the error
    // text is printed.
    ASSERT_TRUE(c.declared.has_value()) << c.declared.error();
    ASSERT_TRUE(c.sorted.has_value()) << c.sorted.error();
    EXPECT_EQ(*c.declared, c.want_declared);
    EXPECT_EQ(*c.sorted, c.want_sorted);
  }
}

// A path that is not UTF-8 turns the whole reply into an error, with no partial JSON and no
// replacement character, unlike data_paths above. In the first path \xC3 opens a two-byte
// sequence, but \x28 is not a continuation byte.
TEST(Replies, InvalidPathFailsTheWholeReply) {
  auto config = host_core::HostConfig::fresh("n", "/data/\xC3\x28");
  EXPECT_EQ(declared_reply(config).error(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(declared_reply(certs::SetInfo{"/c\xff", "/k", "/ca", "", "", "n", {}}).error(),
            "path contains invalid UTF-8 characters");
  // With the data folder valid again, the error can only come from the certificate path nested
  // inside tls. It also shows that the sorted form fails with the same text.
  config.data_dir = "/data/ok";
  config.tls = tls_probe::TlsSetup{"/certs/\xfe", "/k", "n"};
  EXPECT_EQ(sorted_reply(config).error(), "path contains invalid UTF-8 characters");
  // Dropping tls removes the last invalid path, so the same record now renders. This proves that
  // the failures above came from the paths and not from another field.
  config.tls.reset();
  const auto fine = declared_reply(config);
  ASSERT_TRUE(fine.has_value());
  // Just the head of the text is compared, which is enough to show the declared order: sorted keys
  // would put bindLan before serverName.
  EXPECT_TRUE(fine->starts_with(R"({"serverName":"n","port":8787,"bindLan":false,"dataDir":"/data/ok",)")) << *fine;
}

TEST(Replies, ServerJsonComesOutSorted) {
  // Keys are out of order at both levels on purpose: z before a outside, y before b inside. Both
  // have to be sorted, and the null member must be kept rather than dropped.
  const auto value = wire::parse_json(R"({"z":1,"a":{"y":null,"b":[true]}})").value();
  EXPECT_EQ(value_reply(value).value(), R"({"a":{"b":[true],"y":null},"z":1})");
  // A default-constructed json value is null, so it gives the same text as null_reply.
  EXPECT_EQ(value_reply(nlohmann::json()).value(), "null");
  EXPECT_EQ(null_reply().value(), "null");
}

}  // namespace
}  // namespace host
