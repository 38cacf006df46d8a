// Registration, sign-in and sign-out over HTTP against the real binary. Each
// case speaks from its own loopback address, because the limits count per
// address.

#include <atomic>
#include <iostream>
#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/server.hpp"
#include "support/temp_dir.hpp"
#include "sqlite_rows.hpp"

namespace fs = std::filesystem;

namespace accounts_test {

using Env = std::map<std::string, std::optional<std::string>>;
using Headers = std::vector<std::pair<std::string, std::string>>;

// RefusalTable passes these headers with its cases, except the one that expects 415, which sends
// an empty list so that no JSON content type is declared.
const Headers kJson = {{"Content-Type", "application/json"}};

// The server with the file of its account database.
class Server : public support::TestServer {
 public:
  // The map is handed on to the base class; AccountPolicies uses it to start one server per
  // registration policy, and the default adds no settings.
  explicit Server(Env env = {}) : support::TestServer(std::move(env)) {}
  // The tests read and write this file directly through SQLite while the server is running, to see
  // what was stored and to seed what the routes do not offer.
  fs::path db() const { return dir() / "data" / "auth.db"; }
};

// One body serves both /auth/register and /auth/login. The strings go in unescaped, so a name or
// password with a quote or backslash would break the JSON; the spaces around a name survive and
// reach the server.
std::string login_body(const std::string& user, const std::string& pw, bool remember = false) {
  return R"({"credentials":{"username":")" + user + R"(","password":")" + pw +
         R"("},"device":{"name":"Desk","platform":"linux"},"remember":)" + (remember ? "true" : "false") + "}";
}

// The first row's text ("" when there is none).
std::string sql_text(const fs::path& db, const std::string& query) {
  const auto rows = e2e::sqlite_rows(db, query);
  return rows.empty() ? "" : rows.front();
}

// ASSERT needs a void function and leaves only this helper: a failed statement marks the test as
// failed, but the caller carries on with its next line.
void sql_exec(const fs::path& db, const std::string& statement) { ASSERT_EQ(e2e::sqlite_exec(db, statement), ""); }

// The digits must be lower-case, because the result is compared as text with the digest in the
// sessions table.
std::string sha256_hex(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    // The high half of the byte goes first and zeros are kept, so 0x0a gives "0a" and the 32
    // digest bytes always give 64 characters.
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

// Returns the 64 hex digits of the session token, or an empty string when the body has none, as in
// an error reply.
std::string token_of(const std::string& body) {
  std::smatch m;
  // In a reply the outer "token" key is followed by an object, not a quoted string, so the pattern
  // passes over it and matches the inner key.
  if (std::regex_search(body, m, std::regex(R"re("token":"([0-9a-f]{64})")re"))) return m[1];
  return {};
}

// The tests of this suite share one server and one database, so accounts made by one test are
// still there in the next. Each therefore uses user names of its own and takes fresh addresses, or
// it would meet a taken name or a spent limit.
class Accounts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new Server(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static Server* server_;
};
Server* Accounts::server_ = nullptr;

TEST_F(Accounts, RegisterSignInSignOut) {
  const auto from = support::fresh_loopback_address();
  // The name is sent with outer spaces and a capital, and the pattern below expects "alice":
  // registration trims and lower-cases it.
  const auto reg = server_->post("/auth/register", login_body("  Alice  ", "correct horse", true), from);
  ASSERT_EQ(reg.status, 200) << reg.body;
  EXPECT_EQ(reg.header("content-type"), "application/json");
  // regex_match must cover the whole body, so this also fixes the key order and fails on an extra
  // key, which a comparison of parsed values could not show for the order.
  EXPECT_TRUE(std::regex_match(
      reg.body,
      std::regex(R"(\{"token":\{"token":"[0-9a-f]{64}","expiresAt":"[^"]+"\},"session":\{"id":"ses_[^"]+","userId":"usr_[^"]+",)"
                 R"("deviceId":"dev_[^"]+"\},"account":\{"id":"usr_[^"]+","username":"alice","createdAt":"[^"]+"\},)"
                 R"("device":\{"id":"dev_[^"]+","name":"Desk","platform":"linux","trusted":true,"createdAt":"[^"]+"\}\})")))
      << reg.body;
  const std::string token = token_of(reg.body);

  // Only the token's digest and a PHC string are stored.
  EXPECT_EQ(sql_text(server_->db(), "SELECT token FROM sessions LIMIT 1"), sha256_hex(token));
  // Unpadded base64 holds 6 bits a character: 22 characters are a 16-byte salt and 43 a 32-byte
  // hash. The cost parameters are matched literally, so changing them in the server means changing
  // them here.
  EXPECT_TRUE(std::regex_match(sql_text(server_->db(), "SELECT password_hash FROM accounts WHERE username='alice'"),
                               std::regex(R"(\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43})")));

  // Another spelling of the name reaches the same account, and a second sign-in issues a new token
  // rather than handing out the first again.
  const auto login = server_->post("/auth/login", login_body("ALICE", "correct horse"), from);
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_NE(token_of(login.body), token);

  const auto out = server_->post("/auth/logout", R"({"token":")" + token + R"("})", from);
  EXPECT_EQ(out.status, 204);
  EXPECT_EQ(out.body, "");
  // Signing out twice, or with a token that never existed, gets the same 204, so the reply does
  // not tell whether a token was known.
  EXPECT_EQ(server_->post("/auth/logout", R"({"token":")" + token + R"("})", from).status, 204);
  EXPECT_EQ(server_->post("/auth/logout", R"({"token":"unknown"})", from).status, 204);
}

TEST_F(Accounts, RefusalTable) {
  ASSERT_EQ(server_->post("/auth/register", login_body("bob", "bobs password"), support::fresh_loopback_address()).status, 200);
  // The copied hash makes "bobs password" the right password for carol too. Only then does the
  // carol case below show 403 for a disabled account; with a wrong hash it could not be told from
  // a failed password.
  sql_exec(server_->db(), "INSERT INTO accounts(id,username,password_hash,created_at,disabled) "
                          "SELECT 'usr_x','carol',password_hash,created_at,1 FROM accounts WHERE username='bob'");
  // An unknown user and a wrong password expect the same 401 text. The column 49 of the missing
  // `device` is the length of that body, since the gap is noticed at the last brace. The largest
  // body is 2,097,153 bytes, one more than 2 MiB.
  const struct {
    std::string path;
    std::string body;
    Headers headers;
    int status;
    std::string reply;  // exact, or a prefix when it ends with "…"
  } cases[] = {
      {"/auth/register", login_body("bob", "another password"), kJson, 400, R"({"error":"usernameTaken"})"},
      {"/auth/register", login_body("dave", "short"), kJson, 400, R"({"error":"weakPassword"})"},
      {"/auth/register", R"({"credentials":{"username":"erin","password":"long enough"}})", kJson, 400,
       R"({"error":"badRequest"})"},
      {"/auth/login", login_body("bob", "wrong password"), kJson, 401, R"({"error":"invalidCredentials"})"},
      {"/auth/login", login_body("nobody", "whatever123"), kJson, 401, R"({"error":"invalidCredentials"})"},
      {"/auth/login", login_body("carol", "bobs password"), kJson, 403, R"({"error":"accountDisabled"})"},
      {"/auth/login", R"({"credentials":{"username":"bob","password":"x"}})", kJson, 422,
       "Failed to deserialize the JSON body into the target type: missing field `device` at line 1 column 49"},
      {"/auth/login", login_body("bob", "x"), {}, 415, "Expected request with `Content-Type: application/json`"},
      {"/auth/login", "", kJson, 400,
       "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
      {"/auth/logout", R"({"tok":"x"})", kJson, 422, "Failed to deserialize the JSON body into the target type: …"},
      {"/auth/register", std::string(2'097'153, ' '), kJson, 413,
       "Failed to buffer the request body: length limit exceeded"},
  };
  for (const auto& c : cases) {
    // A fresh address for each case keeps the per-address limits from turning a later expected
    // status into 429.
    const auto r = server_->post(c.path, c.body, support::fresh_loopback_address(), c.headers);
    // Only the first 80 characters are printed, because one of the bodies is over 2 MiB long.
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body.substr(0, 80);
    // The ellipsis is three bytes in UTF-8, hence the 3 taken off before the prefix is compared.
    if (c.reply.ends_with("…")) {
      EXPECT_TRUE(r.body.starts_with(c.reply.substr(0, c.reply.size() - 3))) << r.body;
    } else {
      EXPECT_EQ(r.body, c.reply) << c.path << " " << c.body.substr(0, 80);
    }
  }
}

TEST_F(Accounts, RateLimitsCountPerAddressAndSkipMalformedBodies) {
  const auto from = support::fresh_loopback_address();
  // Ten requests go out, but only the five "{}" count. If "{" counted as well, the sixth request,
  // "{}" at i = 2, would already get 429.
  for (int i = 0; i < 5; ++i) {
    // Bodies that do not fit count, bodies that are not JSON do not.
    EXPECT_EQ(server_->post("/auth/register", "{", from).status, 400);
    EXPECT_EQ(server_->post("/auth/register", "{}", from).status, 400) << i;
  }
  const auto sixth = server_->post("/auth/register", "{}", from);
  EXPECT_EQ(sixth.status, 429);
  EXPECT_EQ(sixth.body, R"({"error":"rateLimited"})");

  const auto user_from = support::fresh_loopback_address();
  ASSERT_EQ(server_->post("/auth/register", login_body("frank", "franks password"), user_from).status, 200);
  const auto login_from = support::fresh_loopback_address();
  // Thirty failed sign-ins use up the allowance of this address; the account itself was registered
  // from another one.
  for (int i = 0; i < 30; ++i)
    ASSERT_EQ(server_->post("/auth/login", login_body("frank", "wrong password"), login_from).status, 401) << i;
  // Even the right password is refused now, so the limit is applied before the password can
  // decide. The same sign-in from a fresh address succeeds below, which shows that the account is
  // not locked.
  const auto thirty_first = server_->post("/auth/login", login_body("frank", "franks password"), login_from);
  EXPECT_EQ(thirty_first.status, 429);
  EXPECT_EQ(thirty_first.body, R"({"error":"rateLimited"})");
  EXPECT_EQ(server_->post("/auth/login", login_body("frank", "franks password"), support::fresh_loopback_address()).status, 200);
}

TEST(AccountPolicies, RegistrationPolicyAndCap) {
  // The extra text is placed just before the last brace, so it must be empty or begin with a
  // comma.
  const auto body = [](const std::string& extra) {
    return R"({"credentials":{"username":"gina","password":"ginas password"},"device":{"name":"d","platform":"p"})" +
           extra + "}";
  };
  // A numeric or empty inviteCode is answered like an absent one. "open sesame" contains the right
  // code and is still invalid, so the whole text must match. A user cap of -1 refuses like 0, even
  // with the right invitation.
  const struct {
    Env env;
    std::string extra;
    int status;
    std::string reply;
  } cases[] = {
      {{{"QUORVANE_REGISTRATION", "closed"}}, "", 403, R"({"error":"registrationClosed"})"},
      {{{"QUORVANE_REGISTRATION", "invite:sesame"}}, "", 403, R"({"error":"inviteRequired"})"},
      {{{"QUORVANE_REGISTRATION", "invite:sesame"}}, R"(,"inviteCode":5)", 403, R"({"error":"inviteRequired"})"},
      {{{"QUORVANE_REGISTRATION", "invite:sesame"}}, R"(,"inviteCode":"")", 403, R"({"error":"inviteRequired"})"},
      {{{"QUORVANE_REGISTRATION", "invite:sesame"}}, R"(,"inviteCode":"open sesame")", 403,
       R"({"error":"inviteInvalid"})"},
      {{{"QUORVANE_REGISTRATION", "invite:sesame"}}, R"(,"inviteCode":"sesame")", 200, ""},
      {{{"QUORVANE_MAX_USERS", "0"}}, "", 403, R"({"error":"serverFull"})"},
      {{{"QUORVANE_MAX_USERS", "-1"}, {"QUORVANE_REGISTRATION", "invite:sesame"}}, R"(,"inviteCode":"sesame")", 403,
       R"({"error":"serverFull"})"},
  };
  for (const auto& c : cases) {
    // The policy comes from the environment of the process, so each case needs a server of its
    // own, which ends with the loop pass.
    Server server(c.env);
    const auto r = server.post("/auth/register", body(c.extra), support::fresh_loopback_address());
    EXPECT_EQ(r.status, c.status) << c.extra;
    // An empty reply means that only the status is checked: a successful registration carries ids
    // and a token that differ on each run.
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply) << c.extra;
    }
  }
}

// A registration whose member role cannot be stored fails whole: 503
// "internal", and no account, device or session is left behind.
TEST(Registration, ARefusedRoleLeavesNoAccount) {
  Server s;
  // The trigger makes SQLite abort any insert into member_roles, so the registration fails at that
  // write while the other tables still accept rows.
  sql_exec(s.db(), "CREATE TRIGGER refuse BEFORE INSERT ON member_roles BEGIN SELECT RAISE(ABORT,'disk trouble'); END;");
  const auto r = s.post("/auth/register", login_body("carol", "carols password"), support::fresh_loopback_address());
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"error":"internal"})");
  // COUNT(*) gives a row even for an empty table, so sql_text returns "0" here and not its empty
  // fallback.
  for (const char* table : {"accounts", "devices", "sessions", "member_roles"})
    EXPECT_EQ(sql_text(s.db(), std::string("SELECT COUNT(*) FROM ") + table), "0") << table;
}

}  // namespace accounts_test
