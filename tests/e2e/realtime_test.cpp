// The WebSocket session against the real binary: handshake, identity proof,
// close codes, heartbeat pings, rate limit, and live presence.

#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/certs.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_client.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace realtime_test {

// Runs a real server process for each test and speaks its WebSocket protocol to it as a client
// would. A test registers accounts over HTTP to get session tokens, opens sockets, sends a hello
// frame first and then reads JSON frames back in order. The frame helpers consume what they skip,
// so a frame passed over by one read is gone for the next, and the order of reads matters
// throughout. The identity helpers rebuild the signed message byte for byte on the client's side
// and verify the server's Ed25519 signature over it. Each test has its own server, data folder and
// port, so accounts and rate limits do not carry over between tests.
class Server {
 public:
  explicit Server(bool tls = false) : tls_(tls) {
    port_ = support::free_port();
    support::ProcessOptions o;
    o.binary = QV_SERVER_BIN;
    o.env["QUORVANE_DATA"] = (dir_ / "data").string();
    o.env["QUORVANE_BIND"] = "127.0.0.1:" + std::to_string(port_);
    if (tls) {
      const auto files = support::write_self_signed(dir_.path(), "srv");
      o.env["QUORVANE_TLS_CERT"] = files.cert.string();
      o.env["QUORVANE_TLS_KEY"] = files.key.string();
    }
    process_ = std::make_unique<support::Process>(std::move(o));
    // Blocks until the server accepts connections. A constructor cannot use the ASSERT macros,
    // which return from the function, so a failed start is recorded as a failure and the test body
    // still runs.
    if (!process_->wait_for_output("listening on")) ADD_FAILURE() << process_->err();
  }
  // The destructor body runs before the members are destroyed, so the process object and the
  // output it collected are still there to print.
  ~Server() {
    if (::testing::Test::HasFailure()) std::cerr << "server stderr:\n" << process_->err();
  }

  // Registers an account and returns its session token.
  std::string token(const std::string& user) {
    // The name is pasted into the JSON text unescaped, so it must hold no quotes or backslashes.
    // The counter is raised before use: the first registration carries an address ending in .1,
    // the second one ending in .2.
    const auto r = support::http(
        "127.0.0.1", port_,
        {"POST", "/auth/register",
         R"({"credentials":{"username":")" + user +
             R"(","password":"long enough pw"},"device":{"name":"d","platform":"p"}})",
         {{"Content-Type", "application/json"}}, "127.0.3." + std::to_string(++registrations_)},
        {.enabled = tls_});
    EXPECT_EQ(r.status, 200) << r.body;
    // A status other than 200 does not stop the method; a body that is not JSON or has no token
    // then throws here, which GoogleTest reports as a failure of the test.
    return json::parse(r.body)["token"]["token"].get<std::string>();
  }
  std::unique_ptr<support::WsClient> connect() { return std::make_unique<support::WsClient>("127.0.0.1", port_, tls_); }
  support::HttpReply post(const std::string& path, const std::string& body) {
    return support::http("127.0.0.1", port_, {"POST", path, body, {{"Content-Type", "application/json"}}, {}},
                         {.enabled = tls_});
  }
  std::string err() const { return process_->err(); }

 private:
  bool tls_;
  // Declared before process_ because members are destroyed in reverse order: the process object
  // goes first, while the folder holding its data and certificates still exists.
  support::TempDir dir_;
  unsigned short port_ = 0;
  int registrations_ = 0;
  std::unique_ptr<support::Process> process_;
};

// Without a token the "auth" key is left out altogether instead of being sent as null. The
// capabilities name "typing" twice and add "binaryCodec" on purpose for the handshake test, whose
// welcome must list just "typing" and "presence".
json hello(const std::optional<std::string>& token, json versions = {1}) {
  json h = {{"protocolVersions", versions},
            {"clientCaps", {"typing", "presence", "typing", "binaryCodec"}},
            {"client", {{"name", "test"}, {"version", "1"}, {"platform", "linux"}}}};
  if (token) h["auth"] = *token;
  return {{"v", 1}, {"kind", "hello"}, {"payload", h}};
}

// Gives a JSON null when no message could be read. Indexing a temporary or non-const null yields
// null again, so a check such as next(c)["kind"] == "welcome" fails plainly; indexing a const null
// throws instead.
json next(support::WsClient& c) {
  auto text = c.read_text();
  if (!text) return nullptr;
  return json::parse(*text);
}

// Reads until a frame whose payload type (or envelope kind) matches.
json next_of(support::WsClient& c, const std::string& what) {
  // At most 50 frames are read, so a steady stream of other frames cannot keep the loop going for
  // good. Null means either that reading ended or that none of the 50 matched.
  for (int i = 0; i < 50; ++i) {
    json e = next(c);
    if (e.is_null()) return e;
    if (e["kind"] == what) return e;
    // A ping's payload is null, and value() throws on anything but an object, hence the
    // is_object() test first.
    if (e["payload"].is_object() && e["payload"].value("type", "") == what) return e;
  }
  return nullptr;
}

// Base64 takes 4 characters for every 3 bytes begun: 16 bytes give 4 * (18 / 3) = 24.
// EVP_EncodeBlock also writes a terminating NUL, which lands on the string's own terminator.
std::string b64(const std::vector<unsigned char>& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// EVP_DecodeBlock counts 3 bytes for every 4 characters, padding included, so the bytes standing
// for '=' are cut off afterwards: 44 characters ending in one '=' decode to 33, less 1, which is
// 32. Malformed text gives an empty vector.
std::vector<unsigned char> unb64(const std::string& text) {
  std::vector<unsigned char> out(text.size());
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  std::size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// Writes the length as four bytes, highest first, and then the bytes; 16 bytes are preceded by 00
// 00 00 10. The length keeps neighbouring fields apart: "ab" then "c" never reads the same as "a"
// then "bc".
void put_field(std::vector<unsigned char>& m, const std::vector<unsigned char>& bytes) {
  const auto n = static_cast<std::uint32_t>(bytes.size());
  for (int shift : {24, 16, 8, 0}) m.push_back(static_cast<unsigned char>(n >> shift));
  m.insert(m.end(), bytes.begin(), bytes.end());
}

// Checks an identity proof the way a client does.
bool verify_proof(const json& proof, const std::string& name, const std::vector<unsigned char>& nonce,
                  const std::vector<unsigned char>& binding) {
  // The fields must be appended in just the order the server signed them. An empty binding still
  // adds its four zero length bytes.
  std::vector<unsigned char> message;
  const std::string domain = "quorvane-server-identity-v1";
  put_field(message, {domain.begin(), domain.end()});
  put_field(message, {name.begin(), name.end()});
  put_field(message, nonce);
  put_field(message, binding);
  const auto pub = unb64(proof["publicKey"].get<std::string>());
  const auto sig = unb64(proof["signature"].get<std::string>());
  // Returns null when the key does not have Ed25519's 32 bytes, so a key that failed to decode
  // ends as an unverified proof.
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size());
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 takes no separate digest, hence the null one, and verifies the whole message in a
  // single call. Both calls are compared with 1 because OpenSSL may report failure as 0 or as a
  // negative number.
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, sig.data(), sig.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

TEST(Realtime, HandshakeWelcomeAndSnapshots) {
  Server server;
  const auto token = server.token("alice");
  auto c = server.connect();
  // Only version 1 is shared, and it is neither first nor last in the list, so the welcome cannot
  // get it right by taking an end of the list.
  c->send_text(hello(token, {2, 1, 5}).dump());
  const json welcome = next(*c);
  ASSERT_EQ(welcome["kind"], "welcome") << welcome.dump();
  const json& w = welcome["payload"];
  EXPECT_EQ(w["protocolVersion"], 1);
  EXPECT_EQ(w["serverCaps"], json({"typing", "presence"}));
  EXPECT_EQ(w["heartbeat"], json({{"intervalMs", 20000}, {"timeoutMs", 60000}}));
  EXPECT_EQ(w["limits"], json({{"maxFrameBytes", 1048576}, {"maxInFlightRequests", 64}}));
  EXPECT_EQ(w["resumed"], false);
  EXPECT_TRUE(w["session"]["id"].get<std::string>().starts_with("ses_"));

  const std::string types[] = {"presenceSnapshot", "callSnapshot", "hubSnapshot"};
  for (const auto& type : types) {
    const json f = next(*c);
    EXPECT_EQ(f["payload"]["type"], type) << f.dump();
  }
  // Then the own presence frame and a heartbeat ping, in either order.
  bool saw_presence = false, saw_ping = false;
  // Exactly two frames are read, and each sets only its own flag; two pings, say, would leave
  // saw_presence false.
  for (int i = 0; i < 2; ++i) {
    const json f = next(*c);
    if (f["kind"] == "ping") {
      saw_ping = f["id"].get<std::string>().starts_with("png_") && f["payload"].is_null();
    } else {
      saw_presence = f["payload"]["type"] == "presence" && f["payload"]["presence"]["state"] == "online";
    }
  }
  EXPECT_TRUE(saw_presence);
  EXPECT_TRUE(saw_ping);

  // A client ping is answered with a pong carrying its id.
  c->send_text(R"({"v":1,"kind":"ping","id":"p-7","payload":null})");
  const json pong = next_of(*c, "pong");
  EXPECT_EQ(pong["id"], "p-7");
  EXPECT_TRUE(pong["payload"].is_null());
}

TEST(Realtime, CloseTable) {
  Server server;
  const auto token = server.token("bob");
  const struct {
    const char* what;
    json first;
    std::string code;
  } cases[] = {
      {"request before hello", {{"v", 1}, {"kind", "req"}, {"id", "r1"}, {"payload", {{"method", "ping"}}}},
       "protocolViolation"},
      {"unreadable hello", {{"v", 1}, {"kind", "hello"}, {"payload", {{"protocolVersions", "one"}}}},
       "protocolViolation"},
      {"no auth", hello(std::nullopt), "authFailed"},
      {"bad token", hello(std::string("nope")), "authFailed"},
      {"no common version, bad token", hello(std::string("nope"), {2}), "unsupportedVersion"},
  };
  // Each case needs a fresh connection, since the server ends it after the error frame. The last
  // two rows differ only in the versions offered, which shows that the version is judged before
  // the token.
  for (const auto& c : cases) {
    auto ws = server.connect();
    ws->send_text(c.first.dump());
    const json e = next(*ws);
    // Both sides are dumped from parsed JSON, whose object keys are sorted, so the order of keys
    // on the wire does not matter, while an extra member such as an id would fail the check.
    EXPECT_EQ(e.dump(), json({{"v", 1}, {"kind", "error"}, {"payload", {{"close", c.code}}}}).dump()) << c.what;
    EXPECT_FALSE(ws->read_text().has_value()) << c.what;
    EXPECT_TRUE(ws->closed_without_code()) << c.what;
  }

  // An identity challenge whose nonce is not Base64.
  auto ws = server.connect();
  // The same hello without a challenge is answered authFailed, as in the table above; the bad
  // nonce is therefore noticed before the lack of a token.
  json h = hello(std::nullopt);
  h["payload"]["identityChallenge"] = {{"name", "x"}, {"nonce", "abc"}};
  ws->send_text(h.dump());
  EXPECT_EQ(next(*ws)["payload"]["close"], "protocolViolation");
}

void identity_round(bool tls) {
  Server server(tls);
  const auto token = server.token("carol");
  auto ws = server.connect();
  const std::vector<unsigned char> nonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  json h = hello(std::nullopt);
  h["payload"]["identityChallenge"] = {{"name", "client-a"}, {"nonce", b64(nonce)}};
  ws->send_text(h.dump());
  const json identity = next(*ws);
  ASSERT_EQ(identity["kind"], "identity") << identity.dump();
  std::vector<unsigned char> binding;
  // The binding comes from the client's own end of the connection, not from the reply, so over TLS
  // the proof verifies only if the server signed the value of this very channel.
  if (auto b = ws->channel_binding()) binding.assign(b->begin(), b->end());
  EXPECT_EQ(binding.size(), tls ? 32u : 0u);
  EXPECT_TRUE(verify_proof(identity["payload"], "client-a", nonce, binding));
  // The same signature checked under another name must fail, which also shows that verify_proof
  // can say no.
  EXPECT_FALSE(verify_proof(identity["payload"], "client-b", nonce, binding));
  EXPECT_EQ(identity["payload"]["keyId"].get<std::string>().size(), 43u);

  // The challenge does not use up the handshake: a second hello on the same socket, now with a
  // token, opens the session.
  ws->send_text(hello(token).dump());
  EXPECT_EQ(next(*ws)["kind"], "welcome");
}

TEST(Realtime, IdentityProofOnPlainHttp) { identity_round(false); }
TEST(Realtime, IdentityProofBindsTheTlsChannel) { identity_round(true); }

TEST(Realtime, PresenceComesAndGoesAndSignOutDropsTheSocket) {
  Server server;
  const auto ta = server.token("dora");
  const auto tb = server.token("eve");
  auto a = server.connect();
  a->send_text(hello(ta).dump());
  ASSERT_EQ(next(*a)["kind"], "welcome");
  next_of(*a, "hubSnapshot");

  auto b = server.connect();
  b->send_text(hello(tb).dump());
  const json wb = next(*b);
  ASSERT_EQ(wb["kind"], "welcome");
  const std::string b_user = wb["payload"]["session"]["userId"];

  // A sees B come online...
  json p;
  // A's own presence frame may still be waiting, so frames are passed over until one names B or
  // reading ends.
  do {
    p = next_of(*a, "presence");
  } while (!p.is_null() && p["payload"]["presence"]["userId"] != b_user);
  ASSERT_FALSE(p.is_null());
  EXPECT_EQ(p["payload"]["presence"]["state"], "online");

  // ...and go when B signs out over HTTP, which also drops B's socket.
  EXPECT_EQ(server.post("/auth/logout", json({{"token", tb}}).dump()).status, 204);
  // Frames sent to B before the sign-out are read off first; only then is the socket asked whether
  // it has closed.
  while (b->read_text(std::chrono::seconds(10))) {
  }
  EXPECT_TRUE(b->closed());
  do {
    p = next_of(*a, "presence");
  } while (!p.is_null() && p["payload"]["presence"]["userId"] != b_user);
  ASSERT_FALSE(p.is_null());
  EXPECT_EQ(p["payload"]["presence"]["state"], "offline");
}

TEST(Realtime, RequestRateLimitKeepsTheConnection) {
  Server server;
  const std::string token = server.token("fay");
  // The bucket (256, refilled at 128 a second) is full when the session opens.
  const auto opened = std::chrono::steady_clock::now();
  auto ws = server.connect();
  ws->send_text(hello(token).dump());
  ASSERT_EQ(next(*ws)["kind"], "welcome");
  constexpr int kSent = 2000;
  // All requests go out before any reply is read, so they reach the server as one burst.
  for (int i = 0; i < kSent; ++i)
    ws->send_text(json({{"v", 1}, {"kind", "req"}, {"id", "r" + std::to_string(i)}, {"payload", {{"method", "no.such"}}}}).dump());
  int limited = 0, first_limited = -1, replies = 0;
  while (replies < kSent) {
    const json e = next(*ws);
    ASSERT_FALSE(e.is_null()) << "connection ended after " << replies << " replies";
    // Pings, snapshots and presence frames arrive among the replies and are not counted.
    if (e["kind"] != "res") continue;
    const int index = std::stoi(e["id"].get<std::string>().substr(1));
    EXPECT_EQ(index, replies);  // one at a time, in order
    ++replies;
    if (e["payload"]["error"]["code"] == 429) {
      EXPECT_EQ(e["payload"]["error"]["message"], "rate limited: too many requests");
      if (first_limited < 0) first_limited = index;
      ++limited;
    }
  }
  // However fast this machine answers, no more were served than the burst
  // and what refilled while they were answered; a fast one must have been
  // refused some.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count();
  // The clock started before the connection was made, so the refill is never underestimated. With
  // everything answered in one second, at most 256 + 128 + 1 = 385 may be served and at least 1615
  // must be refused.
  EXPECT_LE(kSent - limited, 256 + 128.0 * seconds + 1) << limited << " refused in " << seconds << " s";
  // A full bucket covers requests 0 to 255, so the earliest that can be refused is number 256.
  if (limited > 0) EXPECT_GE(first_limited, 256);
  // Still open.
  ws->send_text(R"({"v":1,"kind":"ping","id":"after","payload":null})");
  EXPECT_EQ(next_of(*ws, "pong")["id"], "after");
}

// Drops every frame that is not the reply to this id, events included, so a test that wants an
// event must read it before its next request. There is no limit on frames: it returns on the
// reply, or null once reading ends.
json request(support::WsClient& c, const std::string& id, const json& payload) {
  c.send_text(json({{"v", 1}, {"kind", "req"}, {"id", id}, {"payload", payload}}).dump());
  for (;;) {
    json e = next(c);
    if (e.is_null() || (e["kind"] == "res" && e["id"] == id)) return e;
  }
}

TEST(Realtime, RequestsOverTheWire) {
  Server server;
  const auto token = server.token("hana");
  auto ws = server.connect();
  ws->send_text(hello(token).dump());
  ASSERT_EQ(next(*ws)["kind"], "welcome");

  EXPECT_EQ(request(*ws, "1", {{"method", "ping"}, {"params", nullptr}})["payload"]["result"], json({{"pong", true}}));
  EXPECT_EQ(request(*ws, "2", {{"method", "server.info"}, {"params", nullptr}})["payload"]["result"]["name"],
            "Quorvane Server");
  // A request without params is not a request.
  EXPECT_EQ(request(*ws, "2b", {{"method", "ping"}})["payload"]["error"]["message"], "malformed request");
  const json unknown = request(*ws, "3", {{"method", "no.such"}, {"params", nullptr}})["payload"]["error"];
  EXPECT_EQ(unknown["code"], 400);
  EXPECT_EQ(unknown["message"], "unsupported method: no.such");
  // A payload that is not an object is still answered under its id, or request() would never match
  // the reply.
  EXPECT_EQ(request(*ws, "4", json::array({1, 2}))["payload"]["error"]["code"], 400);
  const json sessions =
      request(*ws, "5", {{"method", "auth.sessions.list"}, {"params", nullptr}})["payload"]["result"];
  ASSERT_EQ(sessions.size(), 1u) << sessions.dump();
  EXPECT_EQ(sessions[0]["current"], true);
  // An unknown name under "auth." gets 404 and a fixed message, unlike "no.such" above, which gets
  // 400 with the name repeated.
  EXPECT_EQ(request(*ws, "6", {{"method", "auth.nothing"}, {"params", nullptr}})["payload"]["error"],
            json({{"code", 404}, {"message", "unsupported method"}}));
}

TEST(Realtime, PasswordChangeClosesTheOtherConnectionsAndPeersSeeHubEvents) {
  Server server;
  const auto first = server.token("ivan");
  const auto login = server.post("/auth/login", R"({"credentials":{"username":"ivan","password":"long enough pw"},)"
                                                R"("device":{"name":"phone","platform":"p"}})");
  ASSERT_EQ(login.status, 200);
  const auto second = json::parse(login.body)["token"]["token"].get<std::string>();

  auto a = server.connect();
  a->send_text(hello(first).dump());
  ASSERT_EQ(next(*a)["kind"], "welcome");
  auto b = server.connect();
  b->send_text(hello(second).dump());
  ASSERT_EQ(next(*b)["kind"], "welcome");

  // A new connection changes the live picture: A hears of it from the relay.
  EXPECT_FALSE(next_of(*a, "hubEvent").is_null());

  // A makes the change, so the counts cover only the phone's sign-in: one connection closed and
  // one session revoked, with A's own left out of both.
  const json changed = request(*a, "pw", {{"method", "auth.password.change"},
                                          {"params", {{"currentPassword", "long enough pw"},
                                                      {"newPassword", "a new long password"}}}});
  EXPECT_EQ(changed["payload"]["result"], json({{"changed", true}, {"connectionsClosed", 1}, {"sessionsRevoked", 1}}))
      << changed.dump();
  while (b->read_text()) {
  }
  EXPECT_TRUE(b->closed());
  EXPECT_TRUE(request(*a, "still", {{"method", "ping"}, {"params", nullptr}})["payload"].contains("result"));
}

TEST(Realtime, OversizedMessageEndsTheConnection) {
  Server server;
  auto ws = server.connect();
  ws->send_text(hello(server.token("gus")).dump());
  ASSERT_EQ(next(*ws)["kind"], "welcome");
  // One byte more than the 1048576 that the welcome announces as maxFrameBytes.
  ws->send_text(std::string(1'048'577, 'x'));
  while (ws->read_text()) {
  }
  EXPECT_TRUE(ws->closed());
}

}  // namespace realtime_test
