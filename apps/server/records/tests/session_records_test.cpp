/*
 * Checks the session records in both directions: handshake, RPC and presence records read from
 * JSON values, envelopes read from frame text, and both written back. Two helpers turn a read into
 * one string, "ok" or the error message, so tables of bad input can be compared line by line.
 * value_error goes through a parsed JSON value and yields messages without a position; frame_error
 * reads the frame text and yields line and column. Some mistakes are also worded differently on
 * the two paths, so an expected message cannot be copied from one table to the other.
 */
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "records/session.hpp"
#include "wire/parse.hpp"
#include "wire/writer.hpp"

namespace {

using records::Capability;
using records::Envelope;
using records::EnvelopeKind;
using records::Hello;

// Goes from text to a JSON value and from there to the record, the way a record held in an
// envelope's payload or params is read. The positions in the text are gone by the second step.
template <class T>
std::expected<T, wire::Error> from_value(std::string_view text) {
  auto v = wire::parse_json(text);
  EXPECT_TRUE(v) << text;
  return wire::read_value<T>(std::move(*v));
}

template <class T>
std::string value_error(std::string_view text) {
  // Success becomes "ok", so an input that is wrongly accepted fails the comparison and shows up
  // as such.
  auto r = from_value<T>(text);
  return r ? "ok" : r.error().text();
}

// Tail of the message for an unknown capability. It lists the names in a fixed order, so adding or
// reordering a capability changes the expected texts below.
const std::string caps = "expected one of `presence`, `typing`, `receipts`, `resume`, `deflate`, `binaryCodec`";

// ---------------------------------------------------------------------------
// Hello
// ---------------------------------------------------------------------------

TEST(HelloRecord, ObjectForm) {
  // Both texts must give the same record. The first leaves the optional keys out; the second gives
  // them as null, writes the client as an array and adds an unknown key `x`. A capability may be a
  // plain string or an object with its name as key and null as value.
  for (const char* text : {R"({"protocolVersions":[1,2],"clientCaps":["presence",{"deflate":null}],)"
                           R"("client":{"name":"n","version":"v","platform":"p"}})",
                           R"({"protocolVersions":[1,2],"clientCaps":["presence",{"deflate":null}],)"
                           R"("client":["n","v","p"],"auth":null,"resume":null,"identityChallenge":null,"x":{}})"}) {
    auto h = from_value<Hello>(text);
    ASSERT_TRUE(h) << h.error().text();
    EXPECT_EQ(h->protocol_versions, (std::vector<std::uint16_t>{1, 2}));
    EXPECT_EQ(h->client_caps, (std::vector<Capability>{Capability::presence, Capability::deflate}));
    // Absent and null read alike for these three fields, so a handler cannot tell which one the
    // client sent.
    EXPECT_FALSE(h->auth);
    EXPECT_FALSE(h->resume);
    EXPECT_FALSE(h->identity_challenge);
    EXPECT_EQ(h->client, (records::ClientInfo{"n", "v", "p"}));
  }

  // Empty lists are accepted by the reader. The two cursors use different forms within one array:
  // `["ops",5]` by position and the other by key.
  auto full = from_value<Hello>(
      R"({"protocolVersions":[],"clientCaps":[],"auth":"tok","resume":{"session":"s","cursors":[["ops",5],)"
      R"({"stream":"chat","seq":0}]},"client":["n","v","p"],"identityChallenge":{"name":"srv","nonce":"bm9uY2U="}})");
  ASSERT_TRUE(full) << full.error().text();
  // The optional is compared with a plain string, which also fails if it is empty.
  EXPECT_EQ(full->auth, "tok");
  ASSERT_TRUE(full->resume);
  EXPECT_EQ(full->resume->cursors, (std::vector<records::Cursor>{{"ops", 5}, {"chat", 0}}));
  ASSERT_TRUE(full->identity_challenge);
  // The nonce stays the text that was sent; reading does not decode it.
  EXPECT_EQ(full->identity_challenge->nonce, "bm9uY2U=");
}

TEST(HelloRecord, ArrayForm) {
  // Five elements are enough because the sixth, identityChallenge, is optional and last. The two
  // nulls are needed: auth and resume come before client, so leaving them out would shift client
  // to the wrong place.
  auto h = from_value<Hello>(R"([[1],["typing"],null,null,["n","v","p"]])");
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_FALSE(h->identity_challenge);

  // The same array with the sixth element given fills identityChallenge by position.
  h = from_value<Hello>(R"([[1],[],null,null,["n","v","p"],{"name":"srv","nonce":"x"}])");
  ASSERT_TRUE(h) << h.error().text();
  ASSERT_TRUE(h->identity_challenge);
  EXPECT_EQ(h->identity_challenge->name, "srv");
}

TEST(HelloRecord, Refused) {
  const std::string six = "expected struct Hello with 6 elements";
  struct Case {
    std::string text;
    std::string error;
  };
  // The length in an array error is the index of the first required element that is missing, not
  // the number given. With two, three or four elements, auth and resume may be absent, so the read
  // fails at client, index 4. With one element it fails at clientCaps, index 1. Numbers have two
  // kinds of failure: 65536 is an integer but one above the u16 maximum, so its value is invalid,
  // while 1.0 is a floating point number and has the wrong type.
  const Case cases[] = {
      // client is required after three fields that may be left out.
      {R"([[1],["presence"],null])", "invalid length 4, " + six},
      {R"([[1],["presence"],null,null])", "invalid length 4, " + six},
      {R"([[1],["presence"]])", "invalid length 4, " + six},
      {R"([[1]])", "invalid length 1, " + six},
      {R"({"protocolVersions":[1],"client":["n","v","p"]})", "missing field `clientCaps`"},
      {R"({"clientCaps":[],"client":["n","v","p"]})", "missing field `protocolVersions`"},
      {R"({"protocolVersions":[1],"clientCaps":[]})", "missing field `client`"},
      {R"({"protocolVersions":[1],"clientCaps":["Typing"],"client":["n","v","p"]})",
       "unknown variant `Typing`, " + caps},
      {R"({"protocolVersions":[1],"clientCaps":["BinaryCodec"],"client":["n","v","p"]})",
       "unknown variant `BinaryCodec`, " + caps},
      {R"({"protocolVersions":[65536],"clientCaps":[],"client":["n","v","p"]})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"protocolVersions":[1.0],"clientCaps":[],"client":["n","v","p"]})",
       "invalid type: floating point `1.0`, expected u16"},
      {R"({"protocolVersions":1,"clientCaps":[],"client":["n","v","p"]})",
       "invalid type: integer `1`, expected a sequence"},
      {R"({"protocolVersions":[1],"clientCaps":[],"client":null})", "invalid type: null, expected struct ClientInfo"},
      {R"({"protocolVersions":[1],"clientCaps":[],"client":["n"]})",
       "invalid length 1, expected struct ClientInfo with 3 elements"},
      {R"({"protocolVersions":[1],"clientCaps":[],"client":["n","v","p"],"resume":["s"]})",
       "invalid length 1, expected struct ResumeState with 2 elements"},
      {R"({"protocolVersions":[1],"clientCaps":[],"client":["n","v","p"],"resume":{"session":"s","cursors":[["a",-1]]}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"protocolVersions":[1],"clientCaps":[],"client":["n","v","p"],"resume":{"session":"s","cursors":[["a",1.5]]}})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"([[1],[],5,null,["n","v","p"]])", "invalid type: integer `5`, expected a string"},
      {R"([[1],[],null,5,["n","v","p"]])", "invalid type: integer `5`, expected struct ResumeState"},
      {R"({"protocolVersions":[1],"clientCaps":[],"client":["n","v","p"],"identityChallenge":{"name":"s"}})",
       "missing field `nonce`"},
      {R"({"protocolVersions":[1],"clientCaps":[],"client":["n","v","p"],"identityChallenge":"x"})",
       R"(invalid type: string "x", expected struct ServerIdentityChallenge)"},
      {R"("hello")", R"(invalid type: string "hello", expected struct Hello)"},
  };
  // EXPECT rather than ASSERT lets the loop go on, so one run shows all the cases that differ; the
  // input text tells them apart.
  for (const auto& c : cases) EXPECT_EQ(value_error<Hello>(c.text), c.error) << c.text;
}

// ---------------------------------------------------------------------------
// RpcRequest and the session method parameters
// ---------------------------------------------------------------------------

TEST(RpcRequestRecord, BothForms) {
  // The null is kept as the value of params, and the unknown `extra` is ignored.
  auto r = from_value<records::RpcRequest>(R"({"method":"message.send","params":null,"extra":[1]})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->method, "message.send");
  EXPECT_TRUE(r->params.is_null());

  r = from_value<records::RpcRequest>(R"(["m",{"b":1,"a":[2]}])");
  ASSERT_TRUE(r) << r.error().text();
  // Objects in a JSON value keep their keys sorted, so `b` before `a` in the input comes out as
  // `a` before `b`.
  EXPECT_EQ(wire::to_text(r->params), R"({"a":[2],"b":1})");

  // Leaving params out is an error although null is accepted: a call without parameters still has
  // to send the key.
  EXPECT_EQ(value_error<records::RpcRequest>(R"({"method":"m"})"), "missing field `params`");
  EXPECT_EQ(value_error<records::RpcRequest>(R"({"Method":"m","params":1})"), "missing field `method`");
  EXPECT_EQ(value_error<records::RpcRequest>(R"(["m"])"),
            "invalid length 1, expected struct RpcRequest with 2 elements");
  // Read from a value, a surplus element gives an invalid length. Read from frame text, the same
  // mistake is called trailing characters, as the envelope table shows.
  EXPECT_EQ(value_error<records::RpcRequest>(R"(["m",1,2])"), "invalid length 3, expected fewer elements in array");
}

TEST(SessionMethodParams, PresenceTypingCustomStatus) {
  // The object form of an enum value, its name as the key and null as the value, means the same as
  // the plain string.
  EXPECT_EQ(from_value<records::PresenceUpdate>(R"({"state":{"online":null}})")->state,
            records::PresenceState::online);
  EXPECT_EQ(from_value<records::PresenceUpdate>(R"({"state":"away"})")->state, records::PresenceState::away);
  const std::string states = "expected one of `online`, `idle`, `away`, `offline`";
  struct Case {
    std::string text;
    std::string error;
  };
  // Names must match exactly, including case. The object form needs exactly one key: none and two
  // give the same message, even when both names are known. Its value must be null, so `{"away":1}`
  // fails on the 1 and not on the name.
  const Case presence[] = {
      {R"({"state":"ONLINE"})", "unknown variant `ONLINE`, " + states},
      {R"({"state":"Away"})", "unknown variant `Away`, " + states},
      {R"({"state":""})", "unknown variant ``, " + states},
      {R"({"state":{"away":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"state":{}})", "invalid value: map, expected map with a single key"},
      {R"({"state":{"away":null,"idle":null}})", "invalid value: map, expected map with a single key"},
      {R"({"state":3})", "invalid type: integer `3`, expected string or map"},
      {R"({"state":null})", "invalid type: null, expected string or map"},
  };
  for (const auto& c : presence) EXPECT_EQ(value_error<records::PresenceUpdate>(c.text), c.error) << c.text;

  // Strings are not converted, so "true" is refused where a boolean is expected.
  EXPECT_EQ(value_error<records::TypingUpdate>(R"({"channelId":"c","typing":"true"})"),
            R"(invalid type: string "true", expected a boolean)");
  EXPECT_EQ(value_error<records::TypingUpdate>(R"({"typing":true})"), "missing field `channelId`");

  auto status = from_value<records::CustomStatus>(R"({"emoji":null,"text":"away"})");
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->emoji);
  EXPECT_EQ(value_error<records::CustomStatus>(R"({"emoji":"e"})"), "missing field `text`");
  // An absent emoji is written as null and not left out, unlike the id, stream and seq of an
  // envelope, whose fields are marked omit_absent.
  EXPECT_EQ(wire::to_text(wire::write_value(*status)), R"({"emoji":null,"text":"away"})");
}

// The enum reader on its own, without a record around it; its messages are the same as inside a
// Hello.
TEST(CapabilityReader, FromValues) {
  EXPECT_EQ(from_value<Capability>(R"({"deflate":null})"), Capability::deflate);
  EXPECT_EQ(value_error<Capability>(R"({"deflate":1})"), "invalid type: integer `1`, expected unit");
  // Both names are valid, so it is the number of keys that is refused.
  EXPECT_EQ(value_error<Capability>(R"({"deflate":null,"typing":null})"),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(value_error<Capability>(R"("Deflate")"), "unknown variant `Deflate`, " + caps);
  EXPECT_EQ(value_error<Capability>("1"), "invalid type: integer `1`, expected string or map");
}

// ---------------------------------------------------------------------------
// Envelope frames
// ---------------------------------------------------------------------------

std::string frame_error(std::string_view frame) {
  // Reads the frame text directly, which is why the expected messages below end in a line and a
  // column.
  auto r = records::read_envelope_json(frame);
  return r ? "ok" : r.error().text();
}

TEST(EnvelopeReader, Reads) {
  // Order of keys does not matter, a line end after the envelope is allowed, and unknown keys are
  // skipped whatever they hold. `V` is such an unknown key, so its 2 does not replace or repeat
  // `v`.
  for (const char* text : {R"({"v":1,"kind":"ping","payload":null})", R"({"payload":null,"kind":"ping","v":1})",
                           "{\"v\":1,\"kind\":\"ping\",\"payload\":null}\n",
                           R"({"v":1,"kind":{"ping":null},"payload":null,"extra":{"a":[1,{"b":[]}]},"V":2})"}) {
    auto e = records::read_envelope_json(text);
    ASSERT_TRUE(e) << text << ": " << e.error().text();
    EXPECT_EQ(e->kind, EnvelopeKind::ping);
    EXPECT_FALSE(e->id);
    EXPECT_FALSE(e->stream);
    EXPECT_FALSE(e->seq);
    EXPECT_TRUE(e->payload.is_null());
  }

  // The array form gives all six fields by position, with null for the absent ones. A key repeated
  // inside the payload is not an error and the last value wins, so `x` is 2; a repeated key of the
  // envelope itself is refused, as the table further down shows for `id`.
  auto req = records::read_envelope_json(R"([1,"req","a1",null,null,{"x":1,"x":2}])");
  ASSERT_TRUE(req) << req.error().text();
  EXPECT_EQ(req->kind, EnvelopeKind::req);
  EXPECT_EQ(req->id, "a1");
  EXPECT_FALSE(req->stream);
  EXPECT_FALSE(req->seq);
  EXPECT_EQ(wire::to_text(req->payload), R"({"x":2})");

  // Both numbers are the largest their types hold: 65535 for u16 and 2^64 - 1 for u64, which must
  // not pass through a double or a signed integer. It also shows that the reader accepts a `v`
  // other than 1.
  auto seq = records::read_envelope_json(R"({"v":65535,"kind":"event","seq":18446744073709551615,"payload":1})");
  ASSERT_TRUE(seq) << seq.error().text();
  EXPECT_EQ(seq->v, 65535);
  EXPECT_EQ(seq->seq, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(records::read_envelope_json(R"({"v":1,"kind":"event","seq":null,"payload":1})")->seq, std::nullopt);

  // A thousand levels under an unknown key are skipped.
  const std::string deep = R"({"v":1,"kind":"ack","skip":)" + std::string(1000, '[') + std::string(1000, ']') +
                           R"(,"payload":{}})";
  // The nesting limit that applies to a payload does not stop a value that is skipped.
  EXPECT_EQ(frame_error(deep), "ok");
}

// A request's params are found again in the frame the envelope kept, as the
// parsed payload holds them, with a repeated key still in their text; the
// envelope says whether its payload gave a key twice anywhere.
TEST(EnvelopeReader, KeepsTheFrameForTheParamsText) {
  struct Case {
    const char* frame;
    std::optional<std::string_view> params;
    bool repeats;
  };
  const Case cases[] = {
      {R"({"v":1,"kind":"req","id":"r1","payload":{"method":"m","params":{"x":1,"x":2}}})", R"({"x":1,"x":2})",
       true},
      {R"([1,"req","r1",null,null,["m",[1,{"y":[2]}]]])", R"([1,{"y":[2]}])", false},
      {R"({"payload":{"params":{"a":1},"method":"m","params":{"b":2}},"kind":"req","v":1})", R"({"b":2})", true},
      {R"({"v":1,"kind":"req","payload":{"method":"m","params":{"s":[{"id":1},{"id":1,"t":{"id":2}}]}}})",
       R"({"s":[{"id":1},{"id":1,"t":{"id":2}}]})", false},
      {R"({"v":1,"kind":"req","payload":{"method":"m","params":{"s":[{"id":1,"t":0,"id":2}]}}})",
       R"({"s":[{"id":1,"t":0,"id":2}]})", true},
      {R"({"v":1,"kind":"req","payload":{"method":"m","params":{"a":1,"\u0061":2}}})", R"({"a":1,"\u0061":2})",
       true},
      {R"({"v":1,"kind":"req","payload":{"method":"m"}})", std::nullopt, false},
      {R"({"v":1,"kind":"req","payload":null})", std::nullopt, false},
  };
  for (const Case& c : cases) {
    auto e = records::read_envelope_keeping_frame(c.frame);
    ASSERT_TRUE(e) << c.frame << ": " << e.error().text();
    EXPECT_EQ(e->frame, c.frame);
    // The text is taken from the kept copy, not from the input, because that copy is what a later
    // reader of the params has at hand.
    EXPECT_EQ(records::request_params_text(e->frame), c.params) << c.frame;
    EXPECT_EQ(e->repeats_a_key, c.repeats) << c.frame;
  }
  // The payload is missing, so the read fails and no envelope is returned to hold the frame.
  EXPECT_FALSE(records::read_envelope_keeping_frame(R"({"v":1,"kind":"req"})"));
  // Text without any JSON in it gives no params rather than an error.
  EXPECT_EQ(records::request_params_text(""), std::nullopt);
}

// Builds a frame whose nesting is exactly `levels` deep. With 3, the payload is `[[]]`: two arrays
// inside the envelope's object.
std::string payload_nested(int levels) {
  // The envelope's own object is the first level.
  return R"({"v":1,"kind":"event","payload":)" + std::string(static_cast<std::size_t>(levels - 1), '[') +
         std::string(static_cast<std::size_t>(levels - 1), ']') + "}";
}

// Frames that must be refused, each with its full message and position.
TEST(EnvelopeReader, Refused) {
  const std::string kinds =
      "expected one of `req`, `res`, `event`, `ack`, `ping`, `pong`, `hello`, `welcome`, `identity`, `error`";
  struct Case {
    std::string frame;
    std::string error;
  };
  // `1.0`, `1e0` and `-0` all count as floating point and so fail for u16, while -1 and 65536 are
  // integers out of range. A bad `kind` that is not a string or a one-key object gives just
  // "expected value" here, where reading from a value would say what was expected. An `id` of null
  // still counts as given, so the second one is a duplicate, reported at the end of its key,
  // column 35. Even a payload, which may be any value, cannot hold 1e999. A byte order mark is not
  // skipped as white space.
  const Case cases[] = {
      {R"({"v":1,"kind":"ping"})", "missing field `payload` at line 1 column 21"},
      {R"({"kind":"ping","payload":null})", "missing field `v` at line 1 column 30"},
      {R"({"V":1,"kind":"ping","payload":null})", "missing field `v` at line 1 column 36"},
      {R"({"v":65536,"kind":"ping","payload":null})", "invalid value: integer `65536`, expected u16 at line 1 column 10"},
      {R"({"v":-1,"kind":"ping","payload":null})", "invalid value: integer `-1`, expected u16 at line 1 column 7"},
      {R"({"v":1.0,"kind":"ping","payload":null})", "invalid type: floating point `1.0`, expected u16 at line 1 column 8"},
      {R"({"v":1e0,"kind":"ping","payload":null})", "invalid type: floating point `1.0`, expected u16 at line 1 column 8"},
      {R"({"v":-0,"kind":"ping","payload":null})", "invalid type: floating point `-0.0`, expected u16 at line 1 column 7"},
      {R"({"v":"1","kind":"ping","payload":null})", R"(invalid type: string "1", expected u16 at line 1 column 8)"},
      {R"({"v":1,"kind":"ping","seq":-1,"payload":null})", "invalid value: integer `-1`, expected u64 at line 1 column 29"},
      {R"({"v":1,"kind":"ping","seq":2.5,"payload":null})",
       "invalid type: floating point `2.5`, expected u64 at line 1 column 30"},
      {R"({"v":1,"kind":"Hello","payload":null})", "unknown variant `Hello`, " + kinds + " at line 1 column 21"},
      {R"({"v":1,"kind":{"hello":1},"payload":null})", "invalid type: integer `1`, expected unit at line 1 column 24"},
      {R"({"v":1,"kind":{"hello":null,"x":null},"payload":null})", "expected value at line 1 column 27"},
      {R"({"v":1,"kind":{},"payload":null})", "expected value at line 1 column 16"},
      {R"({"v":1,"kind":3,"payload":null})", "expected value at line 1 column 15"},
      {R"({"v":1,"kind":"ping","id":null,"id":"a","payload":null})", "duplicate field `id` at line 1 column 35"},
      {R"([1,"req","a1",null,null])", "invalid length 5, expected struct Envelope with 6 elements at line 1 column 24"},
      {R"([1,"req","a1",null,null,{},7])", "trailing characters at line 1 column 28"},
      {R"([1,"req","a1",null,null,{},])", "trailing comma at line 1 column 28"},
      {"[]", "invalid length 0, expected struct Envelope with 6 elements at line 1 column 2"},
      {"[1]", "invalid length 1, expected struct Envelope with 6 elements at line 1 column 3"},
      {R"({"v":1,"kind":"ping","payload":null}{})", "trailing characters at line 1 column 37"},
      {R"({"v":1,"kind":"ping","payload":null} x)", "trailing characters at line 1 column 38"},
      {R"({"v":1,"kind":"ping","payload":null,})", "trailing comma at line 1 column 37"},
      {R"({"v":1,"kind":"ping","payload":1e999})", "number out of range at line 1 column 36"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {R"("req")", R"(invalid type: string "req", expected struct Envelope at line 1 column 5)"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(frame_error(c.frame), c.error) << c.frame;

  // The limit lies between these two lines: 127 levels pass, 128 do not. The text before the
  // payload is 32 characters long and 128 levels need 127 brackets, so the error stands at column
  // 32 + 127 = 159, on the bracket that opens the last level.
  EXPECT_EQ(frame_error(payload_nested(127)), "ok");
  EXPECT_EQ(frame_error(payload_nested(128)), "recursion limit exceeded at line 1 column 159");
}

TEST(EnvelopeWriter, KeysAndAbsentValues) {
  // The list of pairs makes the payload an object, and the last `{}` is the empty frame, which is
  // not written. The envelope's keys keep their declared order, but those of the payload are
  // sorted, so `a` comes before `type`.
  Envelope e{1, EnvelopeKind::event, std::nullopt, std::nullopt, std::nullopt, {{"type", "presence"}, {"a", 1}}, {}};
  EXPECT_EQ(records::write_envelope_json(e), R"({"v":1,"kind":"event","payload":{"a":1,"type":"presence"}})");

  // An empty string and a zero are present values and are written; being absent is what leaves a
  // key out.
  e.id = "";
  e.seq = 0;
  EXPECT_EQ(records::write_envelope_json(e), R"({"v":1,"kind":"event","id":"","seq":0,"payload":{"a":1,"type":"presence"}})");

  e.id = "r1";
  e.stream = "ops";
  e.seq = std::numeric_limits<std::uint64_t>::max();
  // A null payload is still written, since the reader requires the key.
  e.payload = nullptr;
  EXPECT_EQ(records::write_envelope_json(e),
            R"({"v":1,"kind":"event","id":"r1","stream":"ops","seq":18446744073709551615,"payload":null})");

  // Written frames read back equal.
  auto back = records::read_envelope_json(records::write_envelope_json(e));
  ASSERT_TRUE(back) << back.error().text();
  // The comparison includes frame and repeats_a_key, so it also shows that read_envelope_json
  // leaves the frame empty and the flag false.
  EXPECT_EQ(*back, e);
}

TEST(EnvelopeWriter, HandshakeAndReplyPayloads) {
  records::Welcome w{1,
                     {Capability::presence, Capability::binaryCodec},
                     {"ses_1", "acc_1", "dev_1"},
                     {25000, 60000},
                     {1048576, 32},
                     false};
  // The Welcome becomes a JSON value before it goes into the envelope. Its keys and those of the
  // records in it therefore come out sorted, with `heartbeat` first although `protocolVersion` is
  // declared first.
  const Envelope welcome{1, EnvelopeKind::welcome, std::nullopt, std::nullopt, std::nullopt, wire::write_value(w), {}};
  EXPECT_EQ(records::write_envelope_json(welcome),
            R"({"v":1,"kind":"welcome","payload":{"heartbeat":{"intervalMs":25000,"timeoutMs":60000},)"
            R"("limits":{"maxFrameBytes":1048576,"maxInFlightRequests":32},"protocolVersion":1,"resumed":false,)"
            R"("serverCaps":["presence","binaryCodec"],"session":{"deviceId":"dev_1","id":"ses_1","userId":"acc_1"}}})");

  const identity::IdentityProof proof{"k", "p", "s"};
  EXPECT_EQ(wire::to_text(wire::write_value(proof)), R"({"keyId":"k","publicKey":"p","signature":"s"})");

  // A result that holds a JSON null differs from no result: this one is present and is written,
  // while nullopt would leave the key out and the reply would be an empty object.
  records::RpcReply ok{nlohmann::json(nullptr), std::nullopt};
  EXPECT_EQ(wire::to_text(wire::write_value(ok)), R"({"result":null})");
  // With no result and no kind, neither key appears, not even as null.
  records::RpcReply failed{std::nullopt, records::RpcErrorBody{400, "invalid message.send params", std::nullopt}};
  EXPECT_EQ(wire::to_text(wire::write_value(failed)), R"({"error":{"code":400,"message":"invalid message.send params"}})");
  // Once set, kind is written between code and message, because the keys of a value are sorted.
  failed.error->kind = "stale";
  EXPECT_EQ(wire::to_text(wire::write_value(failed)),
            R"({"error":{"code":400,"kind":"stale","message":"invalid message.send params"}})");

  EXPECT_EQ(wire::to_text(wire::write_value(records::CloseNotice{records::SessionCloseCode::protocolViolation})),
            R"({"close":"protocolViolation"})");
  // Outside a record an enum value becomes a plain JSON string, the same form the close field
  // above has.
  EXPECT_EQ(wire::write_value(records::SessionCloseCode::slowConsumer), "slowConsumer");
}

}  // namespace
