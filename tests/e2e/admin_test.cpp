// The admin plane over HTTP against the real binary: the guard, the route
// table, the body reader, and the member, role, invite, registration,
// identity, audit, overview and backup routes.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "admin/data_folder.hpp"
#include "sqlite_rows.hpp"
#include "support/http_client.hpp"
#include "support/member.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_client.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace admin_test {

using Env = std::map<std::string, std::optional<std::string>>;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Goes with posts to the public port, through post(). The admin helper builds its own header list,
// because it also has to send a Host that passes the guard.
const Headers kJson = {{"Content-Type", "application/json"}};


// Reads the whole file at once. A missing or unreadable file gives an empty string rather than an
// error, so comparing the result with non-empty text also proves that the file exists.
std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Runs the real server binary for one test, on two free ports of its own and with a data folder
// inside a temporary directory. Passing the same TempDir to a second instance restarts the server
// on the data the first one left behind.
class Server {
 public:
  // Blocks until the server prints that it is listening, so requests can follow straight away. The
  // three variables set below overwrite the same names in the caller's env; other entries, such as
  // a user limit, pass through.
  explicit Server(Env env = {}, std::shared_ptr<support::TempDir> dir = nullptr)
      : dir_(dir ? std::move(dir) : std::make_shared<support::TempDir>()) {
    port_ = support::free_port();
    admin_port_ = support::free_port();
    env["QUORVANE_DATA"] = data().string();
    env["QUORVANE_BIND"] = "127.0.0.1:" + std::to_string(port_);
    env["QUORVANE_ADMIN_PORT"] = std::to_string(admin_port_);
    support::ProcessOptions o;
    o.binary = QV_SERVER_BIN;
    o.env = std::move(env);
    process_ = std::make_unique<support::Process>(std::move(o));
    // A constructor cannot hold a fatal gtest assertion, since those return from the function.
    // ADD_FAILURE records the problem along with the server's stderr, and the test body still
    // runs.
    if (!process_->wait_for_output("listening on")) ADD_FAILURE() << process_->err();
  }
  ~Server() {
    // The destructor body runs before the members are destroyed, so process_ and its captured
    // stderr still exist here. HasFailure covers the whole current test, so in a restart test a
    // failure under the first server also prints the log of the second.
    if (::testing::Test::HasFailure() || std::getenv("QV_SHOW_SERVER")) std::cerr << "server stderr:\n" << process_->err();
  }

  // An admin request with a good Host and, when a body is given, a JSON content type.
  support::HttpReply admin(const std::string& method, const std::string& target, const std::string& body = {},
                           Headers headers = {}) const {
    // Extra headers are appended after this Host and do not replace it. A test that needs another
    // Host, or another Content-Type along with a body, has to call support::http directly, as the
    // guard table and the body reader cases do.
    Headers h = {{"Host", "localhost:" + std::to_string(admin_port_)}};
    if (!body.empty()) h.emplace_back("Content-Type", "application/json");
    for (auto& kv : headers) h.push_back(std::move(kv));
    return support::http("127.0.0.1", admin_port_, {method, target, body, std::move(h), {}});
  }
  // For routes that answer in JSON. The status is not checked here, and json::parse throws on an
  // empty or non-JSON body, which ends the test. Replies such as a 204 or a plain-text rejection
  // must go through admin() instead.
  json admin_json(const std::string& method, const std::string& target, const std::string& body = {}) const {
    const auto r = admin(method, target, body);
    EXPECT_EQ(r.header("content-type"), "application/json") << method << " " << target << ": " << r.body;
    return json::parse(r.body);
  }
  // Posts to the public port. The server sees `from` as the client address, which is how the
  // registration test can look for it in the list of failed joins.
  support::HttpReply post(const std::string& path, const std::string& body, const std::string& from) const {
    return support::http("127.0.0.1", port_, {"POST", path, body, kJson, from});
  }
  // Registers an account; the sign-in reply.
  json register_user(const std::string& user, const std::string& invite = {}) const {
    // The password is the same one login() sends, so any name registered here can sign in again
    // through it. Every call uses a fresh loopback address, so that accounts made in one test do
    // not share a source.
    json body = {{"credentials", {{"username", user}, {"password", "correct horse battery"}}},
                 {"device", {{"name", "Desk"}, {"platform", "linux"}}},
                 {"remember", false}};
    // The field is left out altogether when no code is given, instead of being sent as an empty
    // string.
    if (!invite.empty()) body["inviteCode"] = invite;
    const auto r = post("/auth/register", body.dump(), support::fresh_loopback_address());
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body);
  }
  support::HttpReply login(const std::string& user) const {
    json body = {{"credentials", {{"username", user}, {"password", "correct horse battery"}}},
                 {"device", {{"name", "Desk"}, {"platform", "linux"}}},
                 {"remember", false}};
    return post("/auth/login", body.dump(), support::fresh_loopback_address());
  }
  // Relies on the audit route listing newest entries first. With an empty log, at(0) throws and
  // the test fails, so call it after an action that is expected to be audited.
  json newest_audit() const { return admin_json("GET", "/admin/audit?limit=1")["entries"].at(0); }

  // A subfolder of the temporary directory that the constructor does not create. A test that wants
  // files in place before the server starts has to make the folder itself.
  fs::path data() const { return dir_->path() / "data"; }
  std::shared_ptr<support::TempDir> dir() const { return dir_; }
  unsigned short port() const { return port_; }
  unsigned short admin_port() const { return admin_port_; }
  support::Process& process() { return *process_; }

 private:
  // Declared before process_ so that it is destroyed after it: members go in reverse order, and
  // the process must be gone before this reference to its data folder is dropped.
  std::shared_ptr<support::TempDir> dir_;
  unsigned short port_ = 0;
  unsigned short admin_port_ = 0;
  std::unique_ptr<support::Process> process_;
};

// ---- guard and route table ----

TEST(AdminGuard, HostOriginAndFetchSiteTable) {
  Server s;
  const std::string p = std::to_string(s.admin_port());
  const std::string host_msg = R"({"error":"the admin plane answers only to a loopback host name"})";
  // The custom delimiter j is needed because the message itself contains a closing bracket
  // followed by a quote, which would end a plain raw string early.
  const std::string origin_msg = R"j({"error":"the admin plane does not serve web pages (Origin present)"})j";
  const std::string fetch_msg = R"j({"error":"the admin plane does not serve web pages (Sec-Fetch-Site)"})j";
  const struct {
    Headers headers;
    int status;
    std::string body;
  } cases[] = {
      {{{"Host", "localhost:" + p}}, 200, ""},
      {{{"Host", "LocalHost"}}, 200, ""},
      {{{"Host", "127.0.0.1:" + p}}, 200, ""},
      {{{"Host", "[::1]:" + p}}, 200, ""},
      {{{"Host", "[::1]"}}, 200, ""},
      {{{"Host", "example.test"}}, 403, host_msg},
      {{{"Host", "127.0.0.2"}}, 403, host_msg},
      {{{"Host", "[::1]x"}}, 403, host_msg},
      {{{"Host", "::1"}}, 403, host_msg},
      {{{"Host", ""}}, 403, host_msg},
      {{{"Host", ":" + p}}, 403, host_msg},
      {{{"Host", "localhost.example.test"}}, 403, host_msg},
      // The port part is the plane's own port in plain digits, or nothing.
      {{{"Host", "localhost:80@evil.example"}}, 403, host_msg},
      {{{"Host", "localhost:abc"}}, 403, host_msg},
      {{{"Host", "localhost:\t" + p}}, 403, host_msg},
      {{{"Host", "localhost:"}}, 403, host_msg},
      {{{"Host", "localhost:0" + p}}, 403, host_msg},
      {{{"Host", "127.0.0.1:" + std::to_string(s.port())}}, 403, host_msg},
      {{{"Host", "[::1]:1"}}, 403, host_msg},
      {{{"Host", "[localhost]"}}, 403, host_msg},
      {{{"Host", "localhost"}, {"Origin", "null"}}, 403, origin_msg},
      {{{"Host", "localhost"}, {"Origin", "http://localhost"}}, 403, origin_msg},
      {{{"Host", "localhost"}, {"Sec-Fetch-Site", "same-origin"}}, 403, fetch_msg},
      {{{"Host", "localhost"}, {"Sec-Fetch-Site", "none"}, {"Origin", "x"}}, 403, origin_msg},
      {{{"Host", "example.test"}, {"Origin", "x"}}, 403, origin_msg},
  };
  // The last two rows pin the order of the checks. Origin is looked at before Sec-Fetch-Site and
  // before Host, so a request with a bad Host and an Origin gets the Origin message. A missing
  // port is accepted, but an empty one after the colon is not.
  for (const auto& c : cases) {
    const auto r = support::http("127.0.0.1", s.admin_port(), {"GET", "/admin/registration", {}, c.headers, {}});
    // Names the failing row by its Host value and, if there is one, its second header, for example
    // "localhost + Origin".
    const std::string label = c.headers.front().second + (c.headers.size() > 1 ? " + " + c.headers[1].first : "");
    EXPECT_EQ(r.status, c.status) << label;
    if (c.status == 403) {
      EXPECT_EQ(r.body, c.body) << label;
      EXPECT_EQ(r.header("content-type"), "application/json") << label;
    } else {
      // The 200 rows leave their body field empty, as the expected reply is the same for all of
      // them: the mode of a fresh server.
      EXPECT_EQ(r.body, R"({"mode":"open"})") << label;
    }
    // Nothing about the admin plane invites a browser in.
    EXPECT_EQ(r.header("access-control-allow-origin"), "") << label;
  }

  // No Host header at all.
  const auto raw = support::raw_exchange(s.admin_port(), "GET /admin/registration HTTP/1.1\r\nConnection: close\r\n\r\n");
  // Sent as raw bytes so that no client code can add a Host header on the way.
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 403")) << raw;
  EXPECT_NE(raw.find("loopback host name"), std::string::npos) << raw;

  // A browser preflight meets the guard too.
  const auto pre = s.admin("OPTIONS", "/admin/registration", {},
                           {{"Origin", "http://evil.test"}, {"Access-Control-Request-Method", "PUT"}});
  // The reply is the guard's 403 and not a 405, and it carries the same Origin message as a plain
  // GET.
  EXPECT_EQ(pre.status, 403);
  EXPECT_EQ(pre.body, origin_msg);
}

TEST(AdminGuard, UnknownPathsWrongMethodsAndHead) {
  Server s;
  const auto unknown = s.admin("GET", "/admin/nothing-here");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "");
  // This is the path that gave 404 just above. With an Origin it gives 403, so the guard runs
  // before the route lookup and a web page cannot find out which paths exist.
  EXPECT_EQ(s.admin("GET", "/admin/nothing-here", {}, {{"Origin", "x"}}).status, 403);
  EXPECT_EQ(s.admin("GET", "/elsewhere").status, 404);

  const auto wrong = s.admin("DELETE", "/admin/identity");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.body, "");
  // The Allow list is in alphabetical order, and HEAD appears wherever GET does. The role path
  // below has no GET and therefore no HEAD either.
  EXPECT_EQ(wrong.header("allow"), "GET, HEAD, PUT");
  // Neither member x nor role r1 exists. The method is settled from the path pattern alone, before
  // anything is looked up.
  EXPECT_EQ(s.admin("GET", "/admin/members/x/kick").header("allow"), "POST");
  EXPECT_EQ(s.admin("GET", "/admin/roles/r1").header("allow"), "DELETE, PUT");

  const auto get = s.admin("GET", "/admin/identity");
  const auto head = s.admin("HEAD", "/admin/identity");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // HEAD must report the length of the body that GET would send, although its own body is empty.
  EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
  EXPECT_EQ(head.header("content-type"), "application/json");

  // A path parameter that does not decode to text.
  const auto bad = s.admin("DELETE", "/admin/invites/%FF%FE");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.body.starts_with("Invalid URL: ")) << bad.body;
}

TEST(AdminGuard, OversizedHeaderIsRefused) {
  Server s;
  // The filler value alone is 65,536 bytes, and the rest of the request is well formed with a good
  // Host, so the header size is the sole reason for a refusal.
  const std::string request = "GET /admin/registration HTTP/1.1\r\nHost: localhost\r\nX-Filler: " +
                              std::string(64 * 1024, 'a') + "\r\nConnection: close\r\n\r\n";
  const auto raw = support::raw_exchange(s.admin_port(), request);
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 431")) << raw.substr(0, 80);
  // The listener is still serving.
  EXPECT_EQ(s.admin("GET", "/admin/registration").status, 200);
}

TEST(AdminBodies, ReaderRejections) {
  Server s;
  // Sends the content type it is given, which admin() would set to JSON by itself. The method
  // comes last so that it can default to PUT.
  const auto put = [&](const std::string& target, const std::string& body, const std::string& type,
                       const std::string& method = "PUT") {
    return support::http("127.0.0.1", s.admin_port(),
                         {method, target, body, {{"Host", "localhost"}, {"Content-Type", type}}, {}});
  };
  // The rows separate the stages of the reader: 413 for size, 415 for the content type, 400 for
  // text that is not JSON, and 422 for valid JSON of the wrong shape. Thus a cut-off object gives
  // 400, while a number as the name gives 422.
  const struct {
    std::string method, target, body, type;
    int status;
    std::string prefix;
  } cases[] = {
      {"PUT", "/admin/identity", std::string(3'000'000, ' '), "application/json", 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"PUT", "/admin/identity", "{}", "text/plain", 415, "Expected request with `Content-Type: application/json`"},
      {"PUT", "/admin/identity", "{\"name\":", "application/json", 400, "Failed to parse the request body as JSON: "},
      {"PUT", "/admin/identity", R"({"name":5})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: name: "},
      {"POST", "/admin/members/u1/disabled", "{}", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: missing field `disabled`"},
      {"POST", "/admin/invites", R"({"maxUses":-1})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: maxUses: "},
      {"PUT", "/admin/registration", "{}", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: missing field `mode`"},
      {"POST", "/admin/roles", R"({"permissions":null})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: permissions: "},
  };
  // Comparing prefixes leaves the detail after them, such as the parser's own wording, free to
  // change. Member u1 does not exist, yet its row expects 422 and not 404, so the body is read
  // before the account is looked up.
  for (const auto& c : cases) {
    const auto r = put(c.target, c.body, c.type, c.method);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body.substr(0, 40);
    EXPECT_TRUE(r.body.starts_with(c.prefix)) << r.body;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  }
  // The guard comes before the body: an oversized body from a web page is a 403.
  const auto guarded = support::http(
      "127.0.0.1", s.admin_port(),
      {"PUT", "/admin/identity", std::string(3'000'000, ' '), {{"Host", "localhost"}, {"Origin", "x"}}, {}});
  EXPECT_EQ(guarded.status, 403);
  // Nothing of the refused bodies reached a handler.
  EXPECT_EQ(s.admin_json("GET", "/admin/audit")["entries"], json::array());
  EXPECT_EQ(s.admin_json("GET", "/admin/registration")["mode"], "open");
}

// ---- identity, status, audit ----

TEST(AdminIdentity, PutGetFileStatusAndRestart) {
  // Held outside both scopes so that the folder outlives the first server and the second one
  // starts on the same files.
  auto dir = std::make_shared<support::TempDir>();
  // One character more than the 60 that are kept. The test sends it with two spaces in front and
  // one behind. Getting back 60 letters proves that trimming comes before the cut; cutting first
  // would leave 58.
  const std::string long_name = std::string(61, 'n');
  const std::string png = "data:image/PNG;base64,iVBORw0KGgo=";
  {
    Server s({}, dir);
    EXPECT_FALSE(fs::exists(s.data() / "server.json"));
    // Covers the clean-up rules in one request: a blank icon becomes the default one, an SVG
    // banner is dropped to an empty string, omitted fields become empty strings, and an unknown
    // key is ignored. The PNG must come back unchanged, with its upper-case media type.
    const json body = {{"name", "  " + long_name + " "}, {"icon", "  "}, {"accent", "#112233"},
                       {"iconImage", png}, {"bannerImage", "data:image/svg+xml;base64,PHN2Zz4="}, {"extra", 1}};
    const auto r = s.admin("PUT", "/admin/identity", body.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    // Compared as text because the order of the keys is part of the expectation. Parsed json
    // objects sort their keys, so comparing those would not notice a change of order.
    const std::string expected_compact =
        R"({"name":")" + std::string(60, 'n') +
        R"(","description":"","icon":"🐆","accent":"#112233","welcome":"","rules":"","landingChannelId":"","iconImage":")" +
        png + R"(","bannerImage":""})";
    EXPECT_EQ(r.body, expected_compact);
    EXPECT_EQ(s.admin("GET", "/admin/identity").body, expected_compact);
    // On disk the same fields stand in the same order, indented by two spaces and without a
    // newline at the end.
    EXPECT_EQ(bytes_of(s.data() / "server.json"),
              "{\n  \"name\": \"" + std::string(60, 'n') +
                  "\",\n  \"description\": \"\",\n  \"icon\": \"🐆\",\n  \"accent\": \"#112233\",\n"
                  "  \"welcome\": \"\",\n  \"rules\": \"\",\n  \"landingChannelId\": \"\",\n  \"iconImage\": \"" +
                  png + "\",\n  \"bannerImage\": \"\"\n}");

    const auto status = json::parse(support::http_get("127.0.0.1", s.port(), "/status").body);
    EXPECT_EQ(status["serverName"], std::string(60, 'n'));
    EXPECT_EQ(status["serverIconImage"], png);

    const json audit = s.newest_audit();
    EXPECT_EQ(audit["action"], "identity.set");
    // The entry records the name, icon and accent as stored, after the clean-up, and leaves out
    // the images and the longer texts.
    EXPECT_EQ(audit["detail"], json({{"accent", "#112233"}, {"icon", "🐆"}, {"name", std::string(60, 'n')}}));

    // A folder where "server.json" should be: the write fails, the old identity stays.
    s.process().terminate();
  }
  {
    Server s({}, dir);
    EXPECT_EQ(json::parse(s.admin("GET", "/admin/identity").body)["name"], std::string(60, 'n'));
    const auto before = s.admin("GET", "/admin/identity").body;
    fs::remove(s.data() / "server.json");
    // A directory under this name cannot be replaced by a regular file, so the write fails
    // whatever user runs the test. Taking away write permission would not stop root.
    fs::create_directory(s.data() / "server.json");
    const auto failed = s.admin("PUT", "/admin/identity", R"({"name":"Other"})");
    EXPECT_EQ(failed.status, 500);
    EXPECT_TRUE(json::parse(failed.body).contains("error")) << failed.body;
    // server.json is no longer a file at this point, so this answer comes from the server's memory
    // and must still be the identity from before the failed PUT.
    EXPECT_EQ(s.admin("GET", "/admin/identity").body, before);
    EXPECT_EQ(s.newest_audit()["action"], "identity.set");
    // The single entry was written by the first server, so this also shows that the audit log
    // survives a restart.
    EXPECT_EQ(s.admin_json("GET", "/admin/audit")["entries"].size(), 1u) << "a failed write is not audited";

    // Back to a writable place: {} stores the default identity.
    fs::remove(s.data() / "server.json");
    const auto reset = s.admin("PUT", "/admin/identity", "{}");
    EXPECT_EQ(reset.status, 200);
    EXPECT_EQ(json::parse(reset.body)["name"], "Quorvane Server");
  }
}

TEST(AdminIdentity, CorruptFileGivesDefaultAndStays) {
  auto dir = std::make_shared<support::TempDir>();
  fs::create_directories(dir->path() / "data");
  // Starts with a complete object, so a reader that stopped after the first JSON value would
  // accept the name "Kept". The whole file has to parse, or the default identity is used.
  const std::string corrupt = R"({"name":"Kept"} trailing)";
  { std::ofstream(dir->path() / "data" / "server.json") << corrupt; }
  Server s({}, dir);
  EXPECT_EQ(json::parse(s.admin("GET", "/admin/identity").body)["name"], "Quorvane Server");
  // Starting up and answering a GET must not overwrite the broken file with the default, so its
  // content is still there for someone to repair.
  EXPECT_EQ(bytes_of(s.data() / "server.json"), corrupt);
}

TEST(AdminAudit, NewestFirstWithLimits) {
  Server s;
  for (const char* mode : {"closed", "open", "closed"})
    ASSERT_EQ(s.admin("PUT", "/admin/registration", json({{"mode", mode}}).dump()).status, 200);
  const auto all = s.admin_json("GET", "/admin/audit")["entries"];
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["detail"]["mode"], "closed");
  EXPECT_EQ(all[1]["detail"]["mode"], "open");
  // Equal times are allowed because the requests can fall within the same millisecond.
  EXPECT_GE(all[0]["atMs"].get<std::uint64_t>(), all[2]["atMs"].get<std::uint64_t>());
  // A braced list of two objects builds a JSON array here, not an object. The limit keeps the
  // newest entries and drops the oldest.
  EXPECT_EQ(s.admin_json("GET", "/admin/audit?limit=2")["entries"], json({all[0], all[1]}));
  // Zero is taken literally and gives an empty list; it does not mean "no limit". The next line
  // shows that unknown query keys are ignored and that a limit above the number of entries does no
  // harm.
  EXPECT_EQ(s.admin_json("GET", "/admin/audit?limit=0")["entries"], json::array());
  EXPECT_EQ(s.admin_json("GET", "/admin/audit?x=1&limit=5000")["entries"].size(), 3u);
  const auto bad = s.admin("GET", "/admin/audit?limit=abc");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.body.starts_with("Failed to deserialize query string: ")) << bad.body;
  EXPECT_EQ(bad.header("content-type"), "text/plain; charset=utf-8");
}

// ---- invites and registration ----

TEST(AdminInvites, CreateListRevokeAndAudit) {
  Server s;
  const auto created = s.admin_json("POST", "/admin/invites", "{}");
  const std::string code = created["code"];
  EXPECT_TRUE(std::regex_match(code, std::regex("[0-9a-f]{12}"))) << code;
  EXPECT_EQ(created["label"], "");
  // Limits that were not given are present in the reply as null, not left out.
  EXPECT_TRUE(created["expiresMs"].is_null());
  EXPECT_TRUE(created["maxUses"].is_null());
  EXPECT_EQ(created["uses"], 0);
  EXPECT_EQ(created["revoked"], false);

  const auto second =
      s.admin_json("POST", "/admin/invites", R"({"label":"  crew  ","expiresMs":4102444800000,"maxUses":3})");
  EXPECT_EQ(second["label"], "crew");
  EXPECT_EQ(second["maxUses"], 3);
  const json audit = s.newest_audit();
  EXPECT_EQ(audit["action"], "invite.create");
  // The audit keeps the first four characters of a code and an ellipsis, so a code like
  // "ab12cd34ef56" is logged as "ab12…". That is enough to match an entry to an invite but not to
  // use it.
  EXPECT_EQ(audit["detail"], json({{"code", second["code"].get<std::string>().substr(0, 4) + "…"},
                                   {"expiresMs", 4102444800000},
                                   {"label", "crew"},
                                   {"maxUses", 3}}));

  EXPECT_EQ(s.admin_json("GET", "/admin/invites")["invites"].size(), 2u);
  EXPECT_EQ(s.admin("DELETE", "/admin/invites/" + code).status, 204);
  // Revoking twice gives 204 both times, as the invite stays in the list with its flag set. A code
  // that was never issued is the case that gives 404.
  EXPECT_EQ(s.admin("DELETE", "/admin/invites/" + code).status, 204);
  EXPECT_EQ(s.newest_audit()["detail"], json({{"code", code.substr(0, 4) + "…"}}));
  const auto unknown = s.admin("DELETE", "/admin/invites/000000000000");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"error":"unknown invite"})");
  const auto listed = s.admin_json("GET", "/admin/invites")["invites"];
  for (const auto& i : listed)
    EXPECT_EQ(i["revoked"], i["code"] == code) << i.dump();

  // No whole code ever reaches the audit file.
  const auto log = bytes_of(s.data() / "admin-audit.jsonl");
  EXPECT_EQ(log.find(code), std::string::npos);
  EXPECT_EQ(log.find(second["code"].get<std::string>()), std::string::npos);
}

TEST(AdminRegistration, ModeTableAndThePublicEndpoint) {
  Server s;
  // The rows run in order against one server. The mode name is case-sensitive, a blank or null
  // code counts as missing, and a code sent with another mode is ignored. The last row leaves
  // registration closed, which the steps after the table depend on.
  const struct {
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {R"({"mode":"Open"})", 400, R"({"error":"mode must be open, closed, or invite"})"},
      {R"({"mode":"invite"})", 400, R"({"error":"invite mode needs a non-empty code"})"},
      {R"({"mode":"invite","code":"   "})", 400, R"({"error":"invite mode needs a non-empty code"})"},
      {R"({"mode":"invite","code":null})", 400, R"({"error":"invite mode needs a non-empty code"})"},
      {R"({"mode":"open","code":"ignored"})", 200, R"({"mode":"open"})"},
      {R"({"mode":"closed"})", 200, R"({"mode":"closed"})"},
  };
  for (const auto& c : cases) {
    const auto r = s.admin("PUT", "/admin/registration", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
  }
  EXPECT_EQ(s.admin("GET", "/admin/registration").body, R"({"mode":"closed"})");

  // Closed: the public endpoint refuses, and the overview lists the refusal.
  json reg = {{"credentials", {{"username", "zed"}, {"password", "correct horse battery"}}},
              {"device", {{"name", "Desk"}, {"platform", "linux"}}}};
  // Kept in a variable because the overview has to report this same address for the refusal.
  const std::string from = support::fresh_loopback_address();
  const auto refused = s.post("/auth/register", reg.dump(), from);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"error":"registrationClosed"})");
  const auto overview = s.admin_json("GET", "/admin/overview");
  EXPECT_EQ(overview["registrationMode"], "closed");
  // Fatal on purpose: indexing a const json array past its end is undefined behaviour, so the
  // checks on the first entry may run only when it exists.
  ASSERT_EQ(overview["failedJoins"]["total"], 1);
  EXPECT_EQ(overview["failedJoins"]["recent"][0]["kind"], "registrationClosed");
  EXPECT_EQ(overview["failedJoins"]["recent"][0]["ip"], from);

  // Invite with a padded code: the trimmed code admits, others are refused.
  ASSERT_EQ(s.admin("PUT", "/admin/registration", R"({"mode":"invite","code":"  sesame  "})").status, 200);
  // The reply names the mode but not the code. The overview must not show it either.
  EXPECT_EQ(s.admin("GET", "/admin/registration").body, R"({"mode":"invite"})");
  EXPECT_EQ(s.admin("GET", "/admin/overview").body.find("sesame"), std::string::npos);
  reg["inviteCode"] = "wrong";
  EXPECT_EQ(s.post("/auth/register", reg.dump(), support::fresh_loopback_address()).body, R"({"error":"inviteInvalid"})");
  reg["inviteCode"] = "sesame";
  // The username is still "zed". Neither refusal above may have created the account, or this
  // registration would fail on a taken name.
  EXPECT_EQ(s.post("/auth/register", reg.dump(), support::fresh_loopback_address()).status, 200);
  // A stored invite works too while the policy asks for a code.
  const std::string code = s.admin_json("POST", "/admin/invites", R"({"maxUses":1})")["code"];
  reg["credentials"]["username"] = "amy";
  reg["inviteCode"] = code;
  EXPECT_EQ(s.post("/auth/register", reg.dump(), support::fresh_loopback_address()).status, 200);
  // The policy code "sesame" is no stored invite, so the list holds just the one created here,
  // with amy's registration as its single use.
  EXPECT_EQ(s.admin_json("GET", "/admin/invites")["invites"][0]["uses"], 1);
  EXPECT_EQ(s.admin_json("GET", "/admin/overview")["accountCount"], 2);
}

// ---- overview and voice ----

TEST(AdminOverview, WithoutVoice) {
  // The limit is passed as text in the environment and must come back from the overview as the
  // number 7.
  Server s(Env{{"QUORVANE_MAX_USERS", "7"}});
  EXPECT_EQ(s.admin("GET", "/admin/voice").body, R"({"configured":false})");
  // With no voice set up there is nothing to enforce, so the state reads as complete with empty
  // lists. The text is compact and its keys are sorted.
  EXPECT_EQ(s.admin("GET", "/admin/voice/enforcement").body,
            R"({"authority":{"unverifiable":[],"verifiable":true},"enforcementComplete":true,"pending":[],)"
            R"("pendingTeardowns":0,"persisted":true})");
  const auto o = s.admin_json("GET", "/admin/overview");
  EXPECT_EQ(o["voiceConfigured"], false);
  // A literal, so it has to be changed together with the version the server reports.
  EXPECT_EQ(o["version"], "0.3.1");
  EXPECT_EQ(o["maxUsers"], 7);
  EXPECT_EQ(o["accountCount"], 0);
  EXPECT_EQ(o["connectedClients"], 0);
  EXPECT_EQ(o["failedJoins"], json({{"recent", json::array()}, {"total", 0}}));
  EXPECT_EQ(o["identity"]["name"], "Quorvane Server");
  EXPECT_EQ(o["registrationMode"], "open");
}

// ---- members ----

// A live hub connection signed in with `token`.
std::unique_ptr<support::WsClient> connect_live(const Server& s, const std::string& token) {
  auto ws = std::make_unique<support::WsClient>("127.0.0.1", s.port());
  ws->send_text(support::hello_frame(token).dump());
  auto welcome = ws->read_text();
  EXPECT_TRUE(welcome && json::parse(*welcome)["kind"] == "welcome") << welcome.value_or("(nothing)");
  // The session joins the hub after its welcome and before its first snapshot.
  const auto snapshot = ws->read_text();
  EXPECT_TRUE(snapshot.has_value());
  return ws;
}

// Reads until the server closes the socket; true when it did.
bool closed_by_server(support::WsClient& ws) {
  // Frames sent before the close may still be queued, so they are read and thrown away. The loop
  // ends after 100 frames or at the first read that yields nothing within ten seconds, and
  // closed() decides the result, so a mere timeout returns false.
  for (int i = 0; i < 100 && !ws.closed(); ++i)
    if (!ws.read_text(std::chrono::seconds(10))) break;
  return ws.closed();
}

TEST(AdminMembers, ListKickBanAndUnban) {
  Server s;
  const auto alice = s.register_user("alice");
  const std::string alice_id = alice["account"]["id"];
  const auto bob = s.register_user("bob");
  const std::string bob_id = bob["account"]["id"];
  // Registration already opened one session, so alice now has two, which is the number the kick
  // below must report. She opens one socket, hence one connection.
  ASSERT_EQ(s.login("alice").status, 200);  // a second session

  auto ws = connect_live(s, alice["token"]["token"]);
  const auto members = s.admin_json("GET", "/admin/members")["members"];
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0]["id"], alice_id);
  EXPECT_EQ(members[0]["username"], "alice");
  EXPECT_EQ(members[0]["online"], true);
  EXPECT_EQ(members[0]["disabled"], false);
  EXPECT_EQ(members[0]["roleIds"], json({"role_member"}));
  EXPECT_EQ(members[1]["online"], false);
  // The member list is built from account data, and the password hash must not be part of what
  // leaves the server.
  EXPECT_FALSE(members[0].contains("passwordHash"));

  // Kick: both sessions and the socket go; the account still signs in.
  const auto kicked = s.admin("POST", "/admin/members/" + alice_id + "/kick");
  EXPECT_EQ(kicked.status, 200);
  EXPECT_EQ(kicked.body, R"({"connections":1,"sessions":2})");
  EXPECT_TRUE(closed_by_server(*ws));
  EXPECT_EQ(s.newest_audit()["detail"], json({{"accountId", alice_id}, {"connections", 1}, {"sessions", 2}}));
  EXPECT_EQ(s.login("alice").status, 200);
  // A kick for an unknown id is answered with zero counts, unlike the ban route, which reports an
  // unknown account.
  EXPECT_EQ(s.admin("POST", "/admin/members/nobody/kick").body, R"({"connections":0,"sessions":0})");
  EXPECT_EQ(s.newest_audit()["action"], "member.kick");

  // Ban: sign-in refused, sockets closed; unban lets the member back.
  auto bob_ws = connect_live(s, bob["token"]["token"]);
  const auto banned = s.admin("POST", "/admin/members/" + bob_id + "/disabled", R"({"disabled":true,"x":1})");
  EXPECT_EQ(banned.status, 200);
  // Compared as parsed json, so the order of the keys does not matter, but a field added to or
  // missing from the reply fails the test. The voice fields are all empty or zero because this
  // server has no voice.
  EXPECT_EQ(json::parse(banned.body),
            json({{"connections", 1}, {"disabled", true}, {"flushed", true}, {"mediaPlaneEviction", "none"},
                  {"pendingTeardowns", 0}, {"persistFailed", json::array()}, {"revocationComplete", true},
                  {"voiceChannelsMigrated", json::array()}, {"voiceMigrations", json::array()}}));
  EXPECT_TRUE(closed_by_server(*bob_ws));
  const json audit = s.newest_audit();
  EXPECT_EQ(audit["action"], "member.disabled");
  EXPECT_EQ(audit["detail"]["accountId"], bob_id);
  // login() sends the correct password, so the refusal comes from the disabled flag alone.
  const auto refused = s.login("bob");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"error":"accountDisabled"})");
  EXPECT_EQ(s.admin_json("GET", "/admin/members")["members"][1]["disabled"], true);

  const auto unbanned = s.admin("POST", "/admin/members/" + bob_id + "/disabled", R"({"disabled":false})");
  EXPECT_EQ(unbanned.status, 200);
  // The ban already closed bob's socket and he has not reconnected, so there is nothing left to
  // count.
  EXPECT_EQ(json::parse(unbanned.body)["connections"], 0);
  EXPECT_EQ(s.login("bob").status, 200);

  const auto unknown = s.admin("POST", "/admin/members/nobody/disabled", R"({"disabled":true})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"error":"unknown account"})");
  // The refused request asked for true, so finding false means that the newest entry is still the
  // unban from before.
  EXPECT_EQ(s.newest_audit()["detail"]["disabled"], false) << "an unknown account is not audited";
}

// ---- roles ----

TEST(AdminRoles, CapabilitiesCreateUpdateDeleteAndAssign) {
  Server s;
  const auto caps = s.admin_json("GET", "/admin/capabilities")["capabilities"];
  ASSERT_EQ(caps.size(), 16u);
  EXPECT_EQ(caps[0], json({{"label", "Administrator (all permissions)"}, {"token", "administrator"}}));
  EXPECT_EQ(caps[15]["token"], "viewDiagnostics");

  const auto blank = s.admin("POST", "/admin/roles", R"({"name":"   "})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body, R"j({"error":"could not create role (name required)"})j");

  // The name and the colour are trimmed. "flying" is not rejected but stored as sent, and the
  // position defaults to 0.
  const auto pilots = s.admin_json("POST", "/admin/roles",
                                   R"({"name":"  Pilots ","color":" #112233 ","permissions":["manageVoice","flying"]})");
  const std::string pid = pilots["id"];
  EXPECT_TRUE(pid.starts_with("role_")) << pid;
  EXPECT_EQ(pilots, json({{"color", "#112233"}, {"id", pid}, {"name", "Pilots"},
                          {"permissions", {"manageVoice", "flying"}}, {"position", 0}, {"protected", false}}));
  EXPECT_EQ(s.newest_audit()["detail"], json({{"id", pid}, {"name", "Pilots"}}));

  // An update replaces all four fields.
  const auto updated = s.admin_json("PUT", "/admin/roles/" + pid, R"({"name":"Flyers"})");
  EXPECT_EQ(updated, json({{"color", ""}, {"id", pid}, {"name", "Flyers"}, {"permissions", json::array()},
                           {"position", 0}, {"protected", false}}));
  // The owner role keeps the administrator permission even when the update sends an empty list, so
  // an edit cannot strip it.
  EXPECT_EQ(s.admin_json("PUT", "/admin/roles/role_owner", R"({"name":"Owner","position":100,"permissions":[]})")["permissions"],
            json({"administrator"}));
  EXPECT_EQ(s.admin("PUT", "/admin/roles/role_nope", R"({"name":"x"})").body, R"({"error":"unknown role"})");
  EXPECT_EQ(s.admin("PUT", "/admin/roles/" + pid, R"({"name":" "})").body, R"({"error":"could not update role"})");

  // Assignment: unknown ids are dropped and the member role is always kept;
  // the reply lists by position (member 1, the new role 0).
  const std::string uid = s.register_user("carol")["account"]["id"];
  const auto assigned = s.admin("PUT", "/admin/members/" + uid + "/roles", json({{"roleIds", {"role_nope", pid}}}).dump());
  EXPECT_EQ(assigned.status, 200);
  EXPECT_EQ(json::parse(assigned.body), json({{"roleIds", {"role_member", pid}}, {"voiceChannelsMigrated", json::array()}}));
  // Records the roles the member ended up with and not the ones requested: role_nope is absent and
  // role_member has been added.
  EXPECT_EQ(s.newest_audit()["detail"], json({{"accountId", uid}, {"roleIds", {"role_member", pid}}}));
  EXPECT_EQ(s.admin("PUT", "/admin/members/nobody/roles", "{}").body, R"({"error":"unknown account"})");
  // An empty body counts as an empty list, which takes away the custom role and leaves the member
  // role.
  EXPECT_EQ(s.admin_json("PUT", "/admin/members/" + uid + "/roles", "{}")["roleIds"], json({"role_member"}));

  // Deletion rules.
  for (const char* builtin : {"role_owner", "role_member"}) {
    const auto r = s.admin("DELETE", std::string("/admin/roles/") + builtin);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":"built-in roles cannot be deleted"})");
  }
  EXPECT_EQ(s.admin("DELETE", "/admin/roles/role_nope").status, 404);
  const auto deleted = s.admin("DELETE", "/admin/roles/" + pid);
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  EXPECT_EQ(s.newest_audit()["detail"], json({{"id", pid}}));
  const auto roles = s.admin_json("GET", "/admin/roles")["roles"];
  ASSERT_EQ(roles.size(), 2u);
  EXPECT_EQ(roles[0]["id"], "role_owner");
  EXPECT_EQ(roles[1]["id"], "role_member");
}

// ---- backup ----

TEST(AdminBackup, CreatesACompleteFolderMatchingTheAudit) {
  Server s;
  s.register_user("dave");
  // Also makes sure that server.json exists, because the comparison of the two copies below would
  // say nothing if both read as empty.
  ASSERT_EQ(s.admin("PUT", "/admin/identity", R"({"name":"Backed"})").status, 200);
  // Another client keeps writing to auth.db while the backup runs.
  std::atomic<bool> stop{false};
  // Shares s with the main thread. That works because admin() is const and opens its own request
  // from the stored port. The loop is bounded, so it ends even if the backup takes very long.
  std::thread writer([&] {
    for (int i = 0; !stop && i < 200; ++i) s.admin("POST", "/admin/invites", "{}");
  });
  const auto r = s.admin("POST", "/admin/backup");
  stop = true;
  // Join before the first fatal assertion. A failing ASSERT returns from the test, and destroying
  // a std::thread that is still joinable terminates the whole test program.
  writer.join();
  ASSERT_EQ(r.status, 200) << r.body;
  const json info = json::parse(r.body);
  const std::string id = info["id"];
  // The id is derived from the time in the same reply: atMs 1234 would give "host-backup-1234".
  EXPECT_EQ(id, "host-backup-" + std::to_string(info["atMs"].get<std::uint64_t>()));
  const fs::path folder = s.data() / "backups" / id;
  ASSERT_TRUE(fs::is_directory(folder));
  // The owner has full access, while group and others have none, since the copy holds the account
  // database.
  EXPECT_EQ((fs::status(folder).permissions() & fs::perms::all), fs::perms::owner_all);
  EXPECT_EQ(bytes_of(folder / "server.json"), bytes_of(s.data() / "server.json"));
  // The backup folder lies inside the data folder it copies, so earlier backups, and the backup
  // itself, have to be left out.
  EXPECT_FALSE(fs::exists(folder / "backups"));
  std::uint64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    const auto name = e.path().filename().string();
    // Each database copy must be complete in its one file. A leftover log or journal would mean
    // that part of the data sits outside it.
    EXPECT_FALSE(name.ends_with("-wal") || name.ends_with("-shm") || name.ends_with("-journal")) << name;
    // The reported size counts regular files and leaves out the manifest, so the sum here must
    // skip it too.
    if (e.is_regular_file() && name != admin::backup_manifest_file) total += e.file_size();
  }
  EXPECT_EQ(info["bytes"].get<std::uint64_t>(), total);

  int databases = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (e.path().extension() != ".db") continue;
    ++databases;
    // Through the wrapper: indexes on the order key by instant call its time_key.
    EXPECT_EQ(e2e::sqlite_rows(e.path(), "PRAGMA integrity_check"), std::vector<std::string>{"ok"}) << e.path();
  }
  // A lower bound, so that a new store does not break the test. It also keeps the loop above from
  // passing because it found no databases at all.
  EXPECT_GE(databases, 13);

  sqlite3* db = nullptr;
  // Opened read-only so that the check cannot alter the backup. Dave is the one account
  // registered, so the first row must be his.
  ASSERT_EQ(sqlite3_open_v2((folder / "auth.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT username FROM accounts", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "dave");
  // The text from the column belongs to the statement and is valid until this call, so it is
  // compared first. The statement must be finalized before the close, which otherwise fails as
  // busy.
  sqlite3_finalize(st);
  sqlite3_close(db);

  // The writer's last invite may be audited after the backup.
  int backups = 0;
  // The writer adds at most 200 entries, so a limit of 1000 reaches back past the backup entry.
  const auto entries = s.admin_json("GET", "/admin/audit?limit=1000")["entries"];
  for (const auto& e : entries) {
    if (e["action"] != "backup.online") continue;
    ++backups;
    // The audit detail and the HTTP reply must be the same object, with the same id, time and
    // size.
    EXPECT_EQ(e["detail"], info);
  }
  EXPECT_EQ(backups, 1);
}

// A chat store damaged under the server (its first page zeroed, its log
// kept): the failed backup names the store in the data folder, never its
// copy in a work folder that is gone with the backup.
TEST(AdminBackup, AStoreThatCannotBeCopiedIsNamedInTheDataFolder) {
  Server s;
  s.register_user("dave");
  ASSERT_EQ(s.admin("POST", "/admin/channels", R"({"name":"talk","kind":"text","position":1})").status, 200);
  const fs::path chat = s.data() / "messaging.db";
  // The += operator appends to the file name without a separator, giving "messaging.db-wal", and
  // it works on a copy so that chat stays unchanged. The log must exist, or the damage below would
  // be a different case from the one under test.
  ASSERT_TRUE(fs::exists(fs::path(chat) += "-wal"));
  // Cutting to zero first discards the old content, and growing the file again fills it with zero
  // bytes. A single resize to 4096 would keep the first page as it was.
  fs::resize_file(chat, 0);
  fs::resize_file(chat, 4096);
  const auto r = s.admin("POST", "/admin/backup");
  ASSERT_NE(r.status, 200) << r.body;
  EXPECT_NE(r.body.find(chat.string() + ": "), std::string::npos) << r.body;
  // With the leading dot this is the name of the work folder. A finished backup is called
  // "host-backup-" without it.
  EXPECT_EQ(r.body.find(".host-backup-"), std::string::npos) << r.body;
}

}  // namespace admin_test
