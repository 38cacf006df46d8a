/*
 * Checks how the login, logout and registration bodies are read and how the login response is
 * written. Login and logout go straight from body text to record, so their errors carry a status,
 * a prefix, a position and, for nested fields, a path. Registration first becomes a JSON value and
 * is then read from it, so errors of the second step are bare messages. The expected texts are
 * compared whole, so a change of wording in the wire library shows up here.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "records/auth.hpp"
#include "wire/http_body.hpp"
#include "wire/parse.hpp"
#include "wire/writer.hpp"

namespace {

using records::LoginRequest;
using records::LogoutRequest;
using records::RegisterRequest;

constexpr std::string_view json_type = "application/json";
// Prefix of the 422 answers: the JSON could be read but does not fit the record. The other prefix,
// below, goes with 400, for text that is not well-formed.
const std::string data = "Failed to deserialize the JSON body into the target type: ";
const std::string syntax = "Failed to parse the request body as JSON: ";

struct BodyCase {
  std::string body;
  unsigned status;
  std::string text;
};

TEST(LoginBody, Rejections) {
  const std::string login_len = "expected struct LoginRequest with 3 elements";
  // Columns count from 1 and point at the last character read. For the missing `device` that is
  // the final brace, column 47; for the missing `password` it is the brace closing the inner
  // object, column 31. A fourth array element counts as a syntax error (400), while an array that
  // is too short is a data error (422). Key names must match in case, so `Credentials` is an
  // unknown key and `credentials` is reported missing.
  const BodyCase cases[] = {
      {"{}", 422, data + "missing field `credentials` at line 1 column 2"},
      {R"({"credentials":{"username":"a","password":"b"}})", 422,
       data + "missing field `device` at line 1 column 47"},
      {R"({"credentials":{"username":"a"},"device":{"name":"b","platform":"c"}})", 422,
       data + "credentials: missing field `password` at line 1 column 31"},
      {R"({"credentials":{"username":5,"password":"b"},"device":["b","c"]})", 422,
       data + "credentials.username: invalid type: integer `5`, expected a string at line 1 column 28"},
      {R"({"credentials":null,"device":["b","c"]})", 422,
       data + "credentials: invalid type: null, expected struct Credentials at line 1 column 19"},
      {R"({"credentials":["a","b"],"device":["b","c"],"remember":null})", 422,
       data + "remember: invalid type: null, expected a boolean at line 1 column 59"},
      {R"({"credentials":["a","b"],"device":["b","c"],"remember":true,"remember":true})", 422,
       data + "duplicate field `remember` at line 1 column 70"},
      {R"({"Credentials":["a","b"],"device":["b","c"]})", 422, data + "missing field `credentials` at line 1 column 44"},
      {R"([{"username":"a"},["b","c"]])", 422, data + "[0]: missing field `password` at line 1 column 17"},
      {R"({"credentials":{"username":"a" "password":"b"},"device":["b","c"]})", 400,
       syntax + "credentials.?: expected `,` or `}` at line 1 column 32"},
      {"[]", 422, data + "invalid length 0, " + login_len + " at line 1 column 2"},
      {R"([["a","b"],["b","c"],false,1])", 400, syntax + "trailing characters at line 1 column 28"},
      {"", 400, syntax + "EOF while parsing a value at line 1 column 0"},
      {"hello", 400, syntax + "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = wire::read_json_body<LoginRequest>(json_type, c.body);
    ASSERT_FALSE(r) << c.body;
    // Status and text are checked apart, since the same kind of body can fail as 400 or as 422.
    EXPECT_EQ(r.error().status, c.status) << c.body;
    EXPECT_EQ(r.error().body, c.text) << c.body;
  }
}

TEST(LoginBody, Accepted) {
  // `remember` is false here because none of the bodies below gives it; in the array form the
  // third element may be left off.
  const LoginRequest expected{{"a", "b"}, {"n", "p"}, false};
  for (const std::string& body : std::vector<std::string>{
           R"({"credentials":{"username":"a","password":"b"},"device":{"name":"n","platform":"p"}})",
           R"({"device":["n","p"],"credentials":["a","b"],"extra":1,"extra":[{}]})",
           R"([{"username":"a","password":"b"},{"name":"n","platform":"p"}])",
           R"({"\u0063redentials":["a","b"],"device":["n","p"]} and then anything)",
           R"({"skip":)" + std::string(1000, '[') + std::string(1000, ']') +
               R"(,"credentials":["a","b"],"device":["n","p"]})",
       }) {
    // A charset parameter after the media type does not stop the body from being accepted.
    auto r = wire::read_json_body<LoginRequest>("application/json; charset=utf-8", body);
    ASSERT_TRUE(r) << body << ": " << r.error().body;
    EXPECT_EQ(*r, expected) << body;
  }
  // Empty strings are read as they stand; reading the record sets no minimum length for names or
  // passwords.
  auto remembered = wire::read_json_body<LoginRequest>(
      json_type, R"({"credentials":{"username":"","password":""},"device":["",""],"remember":true})");
  ASSERT_TRUE(remembered);
  EXPECT_TRUE(remembered->remember);
  EXPECT_EQ(remembered->credentials.username, "");
}

TEST(LogoutBody, Reads) {
  auto r = wire::read_json_body<LogoutRequest>(json_type, R"({"token":"t"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->token, "t");
  // A JSON null is well-formed, so it is refused as data with 422, at column 4, the last letter of
  // `null`.
  auto null = wire::read_json_body<LogoutRequest>(json_type, "null");
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error().status, 422u);
  EXPECT_EQ(null.error().body, data + "invalid type: null, expected struct LogoutRequest at line 1 column 4");
  // The body is the one accepted above, so the 415 comes from the media type alone.
  EXPECT_EQ(wire::read_json_body<LogoutRequest>("text/json", R"({"token":"t"})").error().status, 415u);
}

// The registration body is first taken as any JSON value, then read.
std::string register_error(std::string_view body) {
  // The two steps fail differently: this one returns the full error body with its prefix, the one
  // below just the reader's message.
  auto v = wire::read_json_body_value(json_type, body);
  if (!v) return v.error().body;
  auto r = wire::read_value<RegisterRequest>(std::move(*v));
  return r ? "ok" : r.error().text();
}

TEST(RegisterBody, Reads) {
  // The outer array holds credentials and device by position, each in its own form; the missing
  // third element leaves `remember` false.
  auto v = wire::read_json_body_value(json_type, R"([["u","p"],{"name":"n","platform":"x"}])");
  ASSERT_TRUE(v);
  auto r = wire::read_value<RegisterRequest>(std::move(*v));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (RegisterRequest{{"u", "p"}, {"n", "x"}, false}));

  // An `inviteCode` key beside the others does not make the read fail.
  EXPECT_EQ(register_error(R"({"credentials":["u","p"],"device":["n","x"],"inviteCode":"abc"})"), "ok");
  EXPECT_EQ(register_error(R"({"credentials":["u","p"],"device":["n","x"],"remember":1})"),
            "invalid type: integer `1`, expected a boolean");
  // Leaving `remember` out is allowed, but null is not taken as left out.
  EXPECT_EQ(register_error(R"({"credentials":["u","p"],"device":["n","x"],"remember":null})"),
            "invalid type: null, expected a boolean");
  // A wrong "remember" is reported although "credentials" is missing.
  EXPECT_EQ(register_error(R"({"device":["n","x"],"remember":"yes"})"),
            R"(invalid type: string "yes", expected a boolean)");
  EXPECT_EQ(register_error(R"({"credentials":"x","device":["n","x"]})"),
            R"(invalid type: string "x", expected struct Credentials)");
  // The message does not name `credentials`, unlike the login test, where the same mistake is
  // reported with a path and a position.
  EXPECT_EQ(register_error(R"({"credentials":{"username":"u"},"device":["n","x"]})"), "missing field `password`");
  EXPECT_EQ(register_error(R"({"credentials":{"username":"u","password":7},"device":["n","x"]})"),
            "invalid type: integer `7`, expected a string");
  EXPECT_EQ(register_error(R"({"credentials":["u","p"],"device":{"name":"n","platform":"x","version":"1"}})"), "ok");
  // 128 nested arrays already fail in the first step, hence the syntax prefix. The rest of the
  // message is cut off before comparing.
  EXPECT_EQ(register_error(std::string(128, '[') + std::string(128, ']')).substr(0, syntax.size()), syntax);
}

// The response is written directly as text, which keeps the declared order: token, session,
// account, device. Going through a JSON value would sort the keys and break this comparison.
TEST(LoginResponse, WrittenInDeclaredOrder) {
  const records::LoginResponse response{
      {"tok", "2024-05-01T10:00:00Z"},
      {"ses_1", "acc_1", "dev_1"},
      {"acc_1", "a\"b\x01", "2024-04-01T00:00:00Z"},
      {"dev_1", "laptop", "linux", false, "2024-04-01T00:00:00Z"},
  };
  EXPECT_EQ(records::write_login_response_json(response),
            R"({"token":{"token":"tok","expiresAt":"2024-05-01T10:00:00Z"},)"
            R"("session":{"id":"ses_1","userId":"acc_1","deviceId":"dev_1"},)"
            R"("account":{"id":"acc_1","username":"a\"b\u0001","createdAt":"2024-04-01T00:00:00Z"},)"
            R"("device":{"id":"dev_1","name":"laptop","platform":"linux","trusted":false,"createdAt":"2024-04-01T00:00:00Z"}})");
  // An enum value is written as its name in a string.
  EXPECT_EQ(wire::write_text(records::AuthErrorBody{records::AuthErrorCode::usernameTaken}),
            R"({"error":"usernameTaken"})");
}

}  // namespace
