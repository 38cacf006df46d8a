#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sample_schema.hpp"
#include "wire/entry.hpp"
#include "wire/http_body.hpp"
#include "wire/parse.hpp"
#include "wire/writer.hpp"

namespace {

using sample::Inner;
using sample::Kinds;
using sample::Presence;

nlohmann::json json_of(std::string_view text) { return *wire::parse_json(text); }

// ---------------------------------------------------------------------------
// Parameter entry points
// ---------------------------------------------------------------------------

TEST(ReadParams, NullRulePerModule) {
  auto refused = wire::read_params<Kinds>("schedule.series.remove", nullptr, wire::NullParams::refuse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 400);
  EXPECT_EQ(refused.error().message, "invalid schedule.series.remove params");

  auto defaults = wire::read_params<Kinds>("training.enroll", nullptr, wire::NullParams::as_empty_object);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->u8, 3);
  // An empty object for a record with a required field still fails.
  EXPECT_FALSE(wire::read_params<Presence>("m", nullptr, wire::NullParams::as_empty_object));
}

TEST(ReadParams, AnyFailureBecomesTheFixedAnswer) {
  for (const char* text : {R"("abc")", "5", "true", R"({"u8":300})", R"(["t",1])", R"({"inner":{}})"}) {
    for (auto rule : {wire::NullParams::refuse, wire::NullParams::as_empty_object}) {
      auto r = wire::read_params<Kinds>("ops.unit.delete", json_of(text), rule);
      ASSERT_FALSE(r) << text;
      EXPECT_EQ(r.error().code, 400);
      EXPECT_EQ(r.error().message, "invalid ops.unit.delete params") << text;
    }
  }
  // The message names the method as the request carried it, not the record.
  EXPECT_EQ(wire::read_params<Kinds>("ops.mission.delete", 5, wire::NullParams::refuse).error().message,
            "invalid ops.mission.delete params");
  EXPECT_EQ(wire::read_params<Kinds>("position.report", 5, wire::NullParams::refuse, wire::ParamsWording::for_)
                .error()
                .message,
            "invalid params for position.report");
  EXPECT_EQ(wire::read_params<Kinds>("castrel.tactical.adminAudit", 5, wire::NullParams::refuse,
                                     wire::ParamsWording::tactical)
                .error()
                .message,
            "invalid tactical adminAudit params");
}

TEST(ReadParams, ArrayAndObjectForms) {
  auto by_position = wire::read_params<Inner>("m", json_of(R"(["n",4])"), wire::NullParams::refuse);
  ASSERT_TRUE(by_position);
  EXPECT_EQ(*by_position, (Inner{"n", 4}));
  auto by_key = wire::read_params<Inner>("m", json_of(R"({"seq":4,"name":"n","extra":[1]})"), wire::NullParams::refuse);
  ASSERT_TRUE(by_key);
  EXPECT_EQ(*by_key, (Inner{"n", 4}));
}

TEST(ReadParams, BufferedValuesSeeARepeatedKey) {
  const auto buffered = [](std::string_view text) { return wire::parse_buffered(text).value(); };
  auto ok = wire::read_params_buffered<Inner>("m", buffered(R"({"seq":4,"name":"n"})"), wire::NullParams::refuse);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (Inner{"n", 4}));
  // The parsed value keeps the last "name"; the buffered value refuses the repeat.
  const char* twice = R"({"name":"a","seq":4,"name":"b"})";
  EXPECT_EQ(wire::read_params<Inner>("m", json_of(twice), wire::NullParams::refuse).value(), (Inner{"b", 4}));
  auto refused = wire::read_params_buffered<Inner>("castrel.tactical.updateRoute", buffered(twice),
                                                   wire::NullParams::refuse, wire::ParamsWording::tactical);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "invalid tactical updateRoute params");
  EXPECT_TRUE(wire::read_params_buffered<Kinds>("m", buffered("null"), wire::NullParams::as_empty_object));
  EXPECT_FALSE(wire::read_params_buffered<Kinds>("m", buffered("null"), wire::NullParams::refuse));
}

// Params read from their text follow the parsed value's rules in everything
// but a repeated key: an enumeration's unit is null, never an empty map.
TEST(ReadParams, BufferedParamsTakeAnEnumerationAsTheParsedValueDoes) {
  const auto buffered = [](std::string_view text) { return wire::parse_buffered(text).value(); };
  for (const char* text : {R"({"color":"darkBlue"})", R"({"color":{"darkBlue":null}})", R"([[],3])"}) {
    EXPECT_EQ(wire::read_params<Kinds>("m", json_of(text), wire::NullParams::refuse).has_value(),
              wire::read_params_buffered<Kinds>("m", buffered(text), wire::NullParams::refuse).has_value())
        << text;
  }
  const char* empty_unit = R"({"color":{"darkBlue":{}}})";
  EXPECT_FALSE(wire::read_params<Kinds>("m", json_of(empty_unit), wire::NullParams::refuse));
  EXPECT_FALSE(wire::read_params_buffered<Kinds>("m", buffered(empty_unit), wire::NullParams::refuse));
  // A stored record's buffered reading still takes it.
  EXPECT_EQ(wire::read_buffered<Kinds>(buffered(empty_unit)).value().color, sample::Color::darkBlue);
}

// The text of one member of a record's text, without parsing it.
TEST(MemberText, TheLastMemberOfAKeyOrTheElementAtItsPosition) {
  struct Case {
    const char* text;
    const char* key;
    std::size_t index;
    std::optional<std::string_view> found;
  };
  const Case cases[] = {
      {R"({"method":"m","params":{"a":1,"a":2}})", "params", 1, R"({"a":1,"a":2})"},
      {R"( { "params" : [1, {"x":[]}] , "method":"m" } )", "params", 1, R"([1, {"x":[]}])"},
      // Of a key given twice, the last, as a parsed value keeps it.
      {R"({"params":1,"params":{"b":2}})", "params", 1, R"({"b":2})"},
      // An escaped key names the member its text spells.
      {R"({"params":"v"})", "params", 1, R"("v")"},
      {R"(["m",{"k":null},3])", "params", 1, R"({"k":null})"},
      {R"({"method":"m"})", "params", 1, std::nullopt},
      {R"(["m"])", "params", 1, std::nullopt},
      {R"({"params":})", "params", 1, std::nullopt},
      {R"({"params":1} x)", "params", 1, std::nullopt},
      {R"("params")", "params", 1, std::nullopt},
      {"", "params", 1, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(wire::member_text(c.text, c.key, c.index), c.found) << c.text;
}

// Within the scope, a read of the request's whole params takes the buffered
// value: a repeated field fails at any depth, a repeat under a key the record
// does not know or inside a free-form value does not. Other values, and reads
// after the scope, read the parsed value.
TEST(BufferedParamsScope, TheRequestsParamsReadFromTheirBufferedForm) {
  const auto read_in_scope = [](std::string_view text) {
    const nlohmann::json parsed = json_of(text);
    wire::BufferedParamsScope scope(parsed, wire::parse_buffered(text).value());
    return wire::read_params<Kinds>("analytics.policy.set", nlohmann::json(parsed),
                                    wire::NullParams::as_empty_object);
  };
  const struct {
    const char* text;
    bool reads;
  } cases[] = {
      {R"({"u8":7,"u8":6})", false},
      {R"({"inner":{"name":"a","seq":1,"name":"b"}})", false},
      {R"({"maybe":{"name":"a","seq":1,"seq":1}})", false},
      {R"({"u8":7,"other":1,"other":2})", true},
      {R"({"any":{"k":1,"k":2}})", true},
  };
  for (const auto& c : cases) {
    auto r = read_in_scope(c.text);
    EXPECT_EQ(r.has_value(), c.reads) << c.text;
    if (!r) EXPECT_EQ(r.error().message, "invalid analytics.policy.set params");
  }
  EXPECT_EQ(read_in_scope(R"({"any":{"k":1,"k":2}})")->any, json_of(R"({"k":2})"));

  const char* text = R"({"u8":7,"u8":6,"inner":{"name":"n","seq":1}})";
  const nlohmann::json parsed = json_of(text);
  {
    wire::BufferedParamsScope scope(parsed, wire::parse_buffered(text).value());
    // A member of the params, or params a handler changed, is not the request's params.
    EXPECT_EQ(wire::read_params<Inner>("m", nlohmann::json(parsed["inner"]), wire::NullParams::refuse).value(),
              (Inner{"n", 1}));
    nlohmann::json changed = parsed;
    changed.erase("inner");
    EXPECT_EQ(wire::read_params<Kinds>("m", std::move(changed), wire::NullParams::refuse).value().u8, 6);
    {
      const nlohmann::json plain = json_of(R"({"u8":1})");
      wire::BufferedParamsScope inner_scope(plain, wire::parse_buffered(R"({"u8":1})").value());
      EXPECT_TRUE(wire::read_params<Kinds>("m", nlohmann::json(plain), wire::NullParams::refuse));
    }
    // The outer scope is back once the inner one ends.
    EXPECT_FALSE(wire::read_params<Kinds>("m", nlohmann::json(parsed), wire::NullParams::refuse));
  }
  EXPECT_EQ(wire::read_params<Kinds>("m", nlohmann::json(parsed), wire::NullParams::refuse).value().u8, 6);
}

// A member read beside the record: the parsed value's member, refused within
// the scope only when the buffered form gives that key twice at the top (a
// repeat of another key, or of the key deeper down, is not this member's);
// params that are no object have no members.
TEST(BufferedParamsScope, AMemberReadBesideTheRecordRefusesItsRepeat) {
  const struct {
    const char* text;
    const char* key;
    std::optional<nlohmann::json> found;  // none: refused
  } cases[] = {
      {R"({"k":"a","k":"b"})", "k", std::nullopt},
      {R"({"k":"a","x":0,"k":"a"})", "k", std::nullopt},
      {R"({"k":"a","\u006b":"b"})", "k", std::nullopt},
      {R"({"k":"a","x":0,"x":1})", "k", "a"},
      {R"({"k":{"k":1,"k":2}})", "k", json_of(R"({"k":2})")},
      {R"({"x":0,"x":1})", "k", nullptr},
      {R"(["k","k"])", "k", nullptr},
  };
  for (const auto& c : cases) {
    const nlohmann::json parsed = json_of(c.text);
    wire::BufferedParamsScope scope(parsed, wire::parse_buffered(c.text).value());
    const auto read = wire::read_params_member("auth.password.change", parsed, c.key);
    ASSERT_EQ(read.has_value(), c.found.has_value()) << c.text;
    if (!read) {
      EXPECT_EQ(read.error().code, 400);
      EXPECT_EQ(read.error().message, "invalid auth.password.change params");
    } else if (c.found->is_null()) {
      EXPECT_EQ(*read, nullptr) << c.text;
    } else {
      ASSERT_NE(*read, nullptr) << c.text;
      EXPECT_EQ(**read, *c.found) << c.text;
    }
  }

  // Outside the scope, or for a value that is not the held params, the
  // parsed value's last member is read.
  const char* text = R"({"k":"a","k":"b"})";
  const nlohmann::json parsed = json_of(text);
  EXPECT_EQ(*wire::read_params_member("m", parsed, "k").value(), "b");
  wire::BufferedParamsScope scope(parsed, wire::parse_buffered(text).value());
  const nlohmann::json other = json_of(R"({"k":"b","y":1})");
  EXPECT_EQ(*wire::read_params_member("m", other, "k").value(), "b");
  EXPECT_EQ(wire::read_params_member("m", parsed, "k", wire::ParamsWording::for_).error().message,
            "invalid params for m");
}

TEST(KeysOf, DeclaredOrder) {
  const auto keys = wire::keys_of<Inner>();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], "name");
  EXPECT_EQ(keys[1], "seq");
}

// ---------------------------------------------------------------------------
// Reply helper
// ---------------------------------------------------------------------------

TEST(ReplyWith, RecordsListsOptionalsAndValues) {
  EXPECT_EQ(wire::to_text(wire::reply_with(Inner{"n", 1})), R"({"name":"n","seq":1})");
  EXPECT_EQ(wire::to_text(wire::reply_with(std::vector<Inner>{})), "[]");
  EXPECT_EQ(wire::to_text(wire::reply_with(std::vector<Inner>{{"a", 1}, {"b", 2}})),
            R"([{"name":"a","seq":1},{"name":"b","seq":2}])");
  EXPECT_TRUE(wire::reply_with(std::optional<Inner>{}).is_null());
  EXPECT_EQ(wire::to_text(wire::reply_with(std::optional<Inner>{Inner{"x", 0}})), R"({"name":"x","seq":0})");

  // A value the handler built comes back equal, number kinds included.
  const nlohmann::json built = json_of(R"({"u":1,"i":-1,"f":1.0,"s":"x","l":[null,true]})");
  const nlohmann::json out = wire::reply_with(built);
  EXPECT_EQ(out, built);
  EXPECT_EQ(out["u"].type(), nlohmann::json::value_t::number_unsigned);
  EXPECT_EQ(out["i"].type(), nlohmann::json::value_t::number_integer);
  EXPECT_EQ(out["f"].type(), nlohmann::json::value_t::number_float);
}

// ---------------------------------------------------------------------------
// HTTP body reader
// ---------------------------------------------------------------------------

TEST(HttpBody, ContentTypes) {
  struct Case {
    std::optional<std::string_view> header;
    bool json;
  };
  const Case cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"application/json;charset=\"utf-8\"", true},
      {"Application/JSON", true},
      {"application/vnd.api+json", true},
      {"application/problem+json; charset=utf-8", true},
      {"text/json", false},
      {"text/plain", false},
      {"application/jsonx", false},
      {"application/json+xml", false},
      {"application/", false},
      {"json", false},
      {"", false},
      {std::nullopt, false},
      {"application/json; charset", false},
      {"application/json\x01", false},
      {"application/json; name=\xc3\xa9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(wire::is_json_content_type(c.header), c.json) << c.header.value_or("(none)");
}

struct BodyCase {
  std::optional<std::string_view> content_type;
  std::string body;
  unsigned status;  // 0: read
  std::string text;
};

TEST(HttpBody, AnswersTable) {
  const std::string json = "application/json";
  const std::string data = "Failed to deserialize the JSON body into the target type: ";
  const std::string syntax = "Failed to parse the request body as JSON: ";
  const BodyCase cases[] = {
      {std::nullopt, "{}", 415, "Expected request with `Content-Type: application/json`"},
      {"text/plain", "not even json", 415, "Expected request with `Content-Type: application/json`"},
      {json, std::string(wire::max_body_bytes + 1, ' '), 413,
       "Failed to buffer the request body: length limit exceeded"},
      {json, "", 400, syntax + "EOF while parsing a value at line 1 column 0"},
      {json, "x", 400, syntax + "expected value at line 1 column 1"},
      {json, "null", 422, data + "invalid type: null, expected struct Kinds at line 1 column 4"},
      {json, R"({"inner":{"name":5,"seq":1}})", 422,
       data + "inner.name: invalid type: integer `5`, expected a string at line 1 column 18"},
      {json, R"({"inner":{"name":"a"}})", 422, data + "inner: missing field `seq` at line 1 column 21"},
      {json, R"({"inner":{"name":"a" "seq":1}})", 400, syntax + "inner.?: expected `,` or `}` at line 1 column 22"},
      {json, R"({"list":[1,2,"x"]})", 422,
       data + R"(list[2]: invalid type: string "x", expected u64 at line 1 column 16)"},
      {json, R"({"u8":1,"u8":2})", 422, data + "duplicate field `u8` at line 1 column 12"},
      {json, R"({"skip":[1,}]})", 400, syntax + "skip: expected value at line 1 column 12"},
      {json, R"([["a",5]])", 422, data + "[0]: invalid type: sequence, expected a string at line 1 column 1"},
      {json, R"({"u8":1} trailing bytes are not looked at)", 0, ""},
      {json, "{\n  \"u8\": 300\n}", 422, data + "u8: invalid value: integer `300`, expected u8 at line 2 column 11"},
  };
  for (const auto& c : cases) {
    auto r = wire::read_json_body<Kinds>(c.content_type, c.body);
    if (c.status == 0) {
      EXPECT_TRUE(r) << c.body << ": " << (r ? "" : r.error().body);
      continue;
    }
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().status, c.status) << c.body;
    EXPECT_EQ(r.error().body, c.text) << c.body;
  }
}

TEST(HttpBody, SizeLimitIsInclusive) {
  std::string body = R"({"text":")";
  body.append(wire::max_body_bytes - body.size() - 2, 'a');
  body += "\"}";
  ASSERT_EQ(body.size(), wire::max_body_bytes);
  auto r = wire::read_json_body<Kinds>("application/json", body);
  ASSERT_TRUE(r) << r.error().body;
  EXPECT_EQ(r->text.size(), wire::max_body_bytes - 11);
  body.insert(1, " ");
  EXPECT_EQ(wire::read_json_body<Kinds>("application/json", body).error().status, 413u);
}

TEST(HttpBody, AnyValueBody) {
  auto v = wire::read_json_body_value("application/json", R"({"inviteCode":"a","inviteCode":"b"} rest)");
  ASSERT_TRUE(v) << v.error().body;
  EXPECT_EQ(wire::to_text(*v), R"({"inviteCode":"b"})");

  auto deep = wire::read_json_body_value("application/json", std::string(128, '[') + std::string(128, ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().status, 400u);
  std::string path;
  for (int i = 0; i < 127; ++i) path += "[0]";
  EXPECT_EQ(deep.error().body,
            "Failed to parse the request body as JSON: " + path + ": recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(wire::read_json_body_value(std::nullopt, "{}").error().status, 415u);
}

TEST(HttpBody, ReceiveFailures) {
  EXPECT_EQ(wire::body_too_large().status, 413u);
  const auto r = wire::body_not_received("connection reset");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, "Failed to buffer the request body: connection reset");
}

}  // namespace
