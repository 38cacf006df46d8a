// The admin plane's provider token and permission routes over HTTP against
// the real binary. The token must never come back out: every reply, the
// server's output and the audit file are searched for it.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "admin_helpers.hpp"
#include "support/process.hpp"
#include "support/server.hpp"
#include "token_files.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace admin_providers_test {

using admin_e2e::admin_json;
using admin_e2e::audit_entries;

// The last four characters are what the status shows as the hint, so the leak checks look for the
// middle part, SECRETSECRET. A reply carrying the hint 9876 passes them, and one carrying the
// token fails.
const std::string kToken = "tok_SECRETSECRET9876";

fs::path data_dir(const support::TestServer& s) { return s.dir().path() / "data"; }

// Reads in binary so the bytes come back unchanged. A file that cannot be opened gives an empty
// string, not an error.
std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The status of a provider without a token: every key is still present, with empty strings for
// what is not known. Compare it with parsed JSON, where key order does not count.
json not_configured(const std::string& id) {
  return {{"providerId", id}, {"configured", false}, {"clientVersion", ""}, {"setAt", ""}, {"hint", ""}, {"protection", ""}};
}

TEST(AdminProviders, SecretRoutesNeverGiveTheTokenBack) {
  support::TestServer s({}, /*with_admin=*/true);
  std::vector<std::string> replies;
  // Keeps each reply body, refusals included, for the search at the end of the test. A request
  // sent through s.admin directly would escape that search.
  const auto call = [&](const std::string& method, const std::string& target, const std::string& body = {}) {
    auto r = s.admin(method, target, body);
    replies.push_back(r.body);
    return r;
  };

  const auto other = call("GET", "/admin/providers/scwiki/secret");
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(json::parse(other.body), not_configured("scwiki"));

  const auto set = call("PUT", "/admin/providers/uex/secret", json{{"token", kToken}, {"clientVersion", "2.0"}}.dump());
  ASSERT_EQ(set.status, 200) << set.body;
  // Keys in declared order.
  const std::string set_at = json::parse(set.body)["setAt"];
  // Compared as raw text because json sorts its keys when parsing, which would hide a change of
  // order. The time is taken from the reply itself, as it differs on each run, and the uid is the
  // test's own, so the server has to run under the same account.
  EXPECT_EQ(set.body,
            fmt::format(R"({{"providerId":"uex","configured":true,"clientVersion":"2.0","setAt":"{}","hint":"9876",)"
                        R"("protection":"posix mode (protected, only this service's account): 0600 owner uid {}"}})",
                        set_at, ::geteuid()));
  struct stat st{};
  // lstat does not follow a symbolic link, so the mode read is that of the entry itself. The mask
  // 07777 drops the file type and keeps the permission, setuid, setgid and sticky bits, so 0600
  // must match exactly.
  ASSERT_EQ(::lstat((data_dir(s) / "secrets" / "uex.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Byte equality includes setAt, so reading the status must give the time of the PUT, not the
  // time of the read.
  EXPECT_EQ(call("GET", "/admin/providers/uex/secret").body, set.body);

  // Each row has one thing wrong and is otherwise acceptable, so the error can be tied to it: a
  // blank in the token, a provider that takes no key, a blank in the version.
  const struct {
    std::string target, body;
    unsigned status;
    std::string error;
  } refusals[] = {
      {"/admin/providers/uex/secret", json{{"token", "tok with blank"}}.dump(), 400,
       "token must be a single non-empty line of at most 512 characters"},
      {"/admin/providers/scwiki/secret", json{{"token", kToken}}.dump(), 400, "scwiki is not a keyed provider"},
      {"/admin/providers/uex/secret", json{{"token", kToken}, {"clientVersion", "2 0"}}.dump(), 400,
       "clientVersion must be a short token without whitespace"},
  };
  for (const auto& c : refusals) {
    const auto r = call("PUT", c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_NE(r.body.find(c.error), std::string::npos) << r.body;
  }
  // A body without a token is the body reader's refusal, in plain text.
  const auto missing = call("PUT", "/admin/providers/uex/secret", R"({"clientVersion":"2.0"})");
  EXPECT_EQ(missing.status, 422) << missing.body;
  EXPECT_NE(missing.header("content-type"), "application/json");

  // Clearing a token that was never set succeeds and is audited like any other clear; it is the
  // middle one of the three entries checked below.
  const auto never_set = call("DELETE", "/admin/providers/fleetyards/secret");
  EXPECT_EQ(never_set.status, 200);
  EXPECT_EQ(json::parse(never_set.body), not_configured("fleetyards"));
  const auto cleared = call("DELETE", "/admin/providers/uex/secret");
  EXPECT_EQ(json::parse(cleared.body), not_configured("uex"));

  // Entries come newest first, so the three calls appear reversed: index 2 is the set, 1 the
  // fleetyards clear and 0 the uex clear.
  const json entries = audit_entries(s);
  std::vector<json> ours;
  for (const auto& e : entries)
    if (e["action"].get<std::string>().starts_with("provider.")) ours.push_back(e);
  ASSERT_EQ(ours.size(), 3u) << entries.dump();  // the refusals audit nothing
  EXPECT_EQ(ours[2]["action"], "provider.secret.set");
  // Whole-object equality also rules out extra keys in the detail. The extra parentheses keep the
  // macro from splitting its arguments at the commas inside the braces.
  EXPECT_EQ(ours[2]["detail"], (json{{"clientVersion", "2.0"}, {"hint", "9876"}, {"providerId", "uex"}}));
  EXPECT_EQ(ours[1]["action"], "provider.secret.clear");
  EXPECT_EQ(ours[1]["detail"], (json{{"providerId", "fleetyards"}}));
  EXPECT_EQ(ours[0]["detail"], (json{{"providerId", "uex"}}));

  for (const auto& body : replies) EXPECT_EQ(body.find("SECRETSECRET"), std::string::npos) << body;
  EXPECT_EQ(bytes_of(data_dir(s) / "admin-audit.jsonl").find("SECRETSECRET"), std::string::npos);
  EXPECT_EQ(s.process().out().find("SECRETSECRET"), std::string::npos);
  EXPECT_EQ(s.process().err().find("SECRETSECRET"), std::string::npos);
}

// A second process writes into the data directory of a server that is already running, and the
// server must report the new token without a restart. The first GET comes before the write, so a
// status remembered from then would fail the test.
TEST(AdminProviders, ATokenSetFromTheCommandLineShowsInTheNextStatus) {
  support::TestServer s({}, true);
  EXPECT_EQ(admin_json(s, "GET", "/admin/providers/uex/secret")["configured"], false);
  support::ProcessOptions o;
  o.binary = QV_SERVER_BIN;
  o.args = {"provider-secret", "set", "uex"};
  o.env["QUORVANE_DATA"] = data_dir(s).string();
  // The newline ends the input line and must not become part of the token: the hint expected below
  // is 9876, the last four characters without it.
  o.stdin_text = kToken + "\n";
  const auto r = support::run(std::move(o));
  ASSERT_EQ(r.code, 0) << r.err;
  const json status = admin_json(s, "GET", "/admin/providers/uex/secret");
  EXPECT_EQ(status["configured"], true);
  EXPECT_EQ(status["hint"], "9876");
}

// The GET has no error reply of its own: whatever is at the token file (a
// device, or each other kind), it answers 200 with the status, and what is
// wrong is named in it.
void secret_status_of_each_kind(bool devices) {
  support::TestServer s({}, true);
  const fs::path secrets = data_dir(s) / "secrets";
  fs::create_directories(secrets);
  // The mode left by create_directories depends on the umask, so it is set to 0700 explicitly.
  fs::permissions(secrets, fs::perms::owner_all);
  const fs::path file = secrets / "uex.json";
  e2e::token_files::each_kind(devices, file, [&](const e2e::token_files::Kind& k) {
    const auto r = s.admin("GET", "/admin/providers/uex/secret");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    // The expected text depends on the kind, the path and the uid, and must match byte for byte.
    EXPECT_EQ(r.body, e2e::token_files::status_text(k, file, ::geteuid()));
  });
}

TEST(AdminProviders, SecretStatusOfEachKindOfTokenFile) { secret_status_of_each_kind(/*devices=*/false); }

TEST(AdminProviders, SecretStatusOfATokenFileThatIsADevice) {
  // GTEST_SKIP returns from the function it stands in, so it is placed in the test body, ahead of
  // the helper that starts a server.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a device";
  secret_status_of_each_kind(/*devices=*/true);
}

TEST(AdminProviders, PermissionRoutes) {
  support::TestServer s({}, true);
  const auto unknown = s.admin("GET", "/admin/providers/nope/permission");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_NE(unknown.body.find("no such provider"), std::string::npos) << unknown.body;
  // The body is complete, so the 404 can only come from the provider id.
  EXPECT_EQ(s.admin("PUT", "/admin/providers/nope/permission", R"({"reference":"r","recordedBy":"me"})").status, 404);

  EXPECT_EQ(admin_json(s, "GET", "/admin/providers/uex/permission"),
            (json{{"permission", nullptr}, {"providerId", "uex"}}));

  // A field that is present but blank gets 400 with a reason, while the absent recordedBy further
  // down gets 422.
  const auto blank = s.admin("PUT", "/admin/providers/uex/permission", R"({"reference":"  ","recordedBy":"me"})");
  EXPECT_EQ(blank.status, 400);
  // The escaped bytes are the UTF-8 form of the less-than-or-equal sign.
  EXPECT_NE(blank.body.find("permission needs a reference (\xE2\x89\xA4 500 chars) and who recorded it"),
            std::string::npos)
      << blank.body;
  EXPECT_EQ(s.admin("PUT", "/admin/providers/uex/permission", R"({"reference":"r"})").status, 422);

  const json recorded = admin_json(s, "PUT", "/admin/providers/uex/permission",
                                   R"({"reference":"mail of 2026-01-02","recordedBy":"owner","note":"n"})");
  EXPECT_EQ(recorded["permission"]["reference"], "mail of 2026-01-02");
  EXPECT_EQ(recorded["permission"]["recordedBy"], "owner");
  EXPECT_EQ(recorded["permission"]["note"], "n");
  EXPECT_EQ(recorded["provider"]["id"], "uex");
  // Recording a permission moves the provider to disabled, not to enabled; clearing it below takes
  // it back to gated.
  EXPECT_EQ(recorded["provider"]["state"], "disabled");
  EXPECT_EQ(admin_json(s, "GET", "/admin/providers/uex/permission")["permission"], recorded["permission"]);

  const json cleared = admin_json(s, "DELETE", "/admin/providers/uex/permission");
  EXPECT_EQ(cleared["provider"]["state"], "gated");
  EXPECT_EQ(cleared["provider"]["enabledAt"], "");
  EXPECT_EQ(admin_json(s, "GET", "/admin/providers/uex/permission")["permission"], nullptr);

  const json entries = audit_entries(s);
  // Stops the test before the indexing below, since reading past the end of a const json array is
  // undefined. Only the two newest entries matter, so more are allowed.
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[0]["action"], "provider.permission.clear");
  EXPECT_EQ(entries[0]["detail"], (json{{"providerId", "uex"}, {"state", "gated"}}));
  EXPECT_EQ(entries[1]["action"], "provider.permission.record");
  // The note is not part of the audit detail, though the permission itself keeps it.
  EXPECT_EQ(entries[1]["detail"],
            (json{{"providerId", "uex"}, {"recordedBy", "owner"}, {"reference", "mail of 2026-01-02"}, {"state", "disabled"}}));
}

}  // namespace admin_providers_test
