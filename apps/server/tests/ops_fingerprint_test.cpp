// The fingerprint of a guarded press.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <wire/parse.hpp>

#include "rpc/ops/fingerprint.hpp"

namespace {

// The method goes into the digest along with the params, so equal params under two methods give
// two fingerprints.
std::string fp(const char* method, const char* params) {
  return quick_action::request_fingerprint(method, wire::parse_json(params).value());
}

TEST(RequestFingerprint, SamePressWhateverTheOrderAndKey) {
  const std::string base = fp("ops.order.receipt", R"({"id":"o1","state":"ack","expectedRevision":3,"idempotencyKey":"k1"})");
  // Sixty-four lowercase hex digits, the text of a 32-byte digest.
  EXPECT_EQ(base.size(), 64u);
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);

  struct Case {
    const char* method;
    const char* params;
    bool same;
  };
  // Each row is compared with the base press. Key order and the top-level idempotencyKey, changed
  // or left out, make no difference; another revision, another method or a key nested under "x"
  // does.
  const Case cases[] = {
      {"ops.order.receipt", R"({"idempotencyKey":"k2","expectedRevision":3,"state":"ack","id":"o1"})", true},
      {"ops.order.receipt", R"({"id":"o1","state":"ack","expectedRevision":3})", true},
      {"ops.order.receipt", R"({"id":"o1","state":"ack","expectedRevision":4,"idempotencyKey":"k1"})", false},
      {"ops.order.setStatus", R"({"id":"o1","state":"ack","expectedRevision":3,"idempotencyKey":"k1"})", false},
      {"ops.order.receipt", R"({"id":"o1","state":"ack","expectedRevision":3,"x":{"idempotencyKey":"k1"}})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(fp(c.method, c.params) == base, c.same) << c.method << " " << c.params;

  // A nested key counts with its value.
  EXPECT_NE(fp("m", R"({"x":{"idempotencyKey":"a"}})"), fp("m", R"({"x":{"idempotencyKey":"b"}})"));
}

TEST(RequestFingerprint, CanonicalText) {
  std::string out;
  // Object keys come out sorted at every depth ("a", "ab", "b"), while array elements keep their
  // places. The é stays as it is and the newline stays an escape of two characters, since the
  // expected text is a raw string.
  quick_action::write_canonical_json(
      wire::parse_json(R"({"b":[1,{"z":null,"a":"é\n"}],"a":true,"ab":1.5,"idempotencyKey":"k"})").value(), true,
      out);
  EXPECT_EQ(out, R"({"a":true,"ab":1.5,"b":[1,{"a":"é\n","z":null}]})");
  // The digest of "m|[]".
  EXPECT_EQ(fp("m", "[]"), "e0131834639d8fb72dd8f57f351d9d88890faef727404cab59131467f47fd724");
}

}  // namespace
