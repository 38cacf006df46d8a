/*
 * Checks the STUN codec and the public-address lookup built on it. The codec tests build messages
 * with StunRequest, compare the bytes or feed them, sometimes damaged, to parse_stun_reply and
 * reach::parse_binding_success. Requests and readers share one fixed transaction id, because both
 * readers refuse a message whose id differs. The last two tests use UDP on loopback: one asks a
 * running relay, the other a peer that stays silent while a third socket answers.
 */
#include "host_core/stun.hpp"

#include <gtest/gtest.h>

#include "host_core/reach.hpp"
#include "platform/net.hpp"
#include "relay_helpers.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace host_voice {
namespace {

using namespace std::chrono_literals;

const TransactionId id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

Bytes xor_addr(std::uint8_t family, std::uint16_t port, std::uint32_t ip) {
  const std::uint16_t xp = port ^ 0x2112;
  const std::uint32_t xi = ip ^ stun_magic_cookie;
  return {0,
          family,
          static_cast<std::uint8_t>(xp >> 8),
          static_cast<std::uint8_t>(xp),
          static_cast<std::uint8_t>(xi >> 24),
          static_cast<std::uint8_t>(xi >> 16),
          static_cast<std::uint8_t>(xi >> 8),
          static_cast<std::uint8_t>(xi)};
}

TEST(StunCodec, TransactionIdsCarryTheUuidLayout) {
  const auto a = new_transaction_id();
  const auto b = new_transaction_id();
  EXPECT_NE(a, b);
  // A random UUID keeps its version, 4, in the high nibble of byte 6 and its variant, binary 10,
  // in the top two bits of byte 8.
  EXPECT_EQ(a[6] >> 4, 4);
  EXPECT_EQ(a[8] >> 6, 2);
}

TEST(StunCodec, EncodesAttributesWithPaddingAndIntegrity) {
  const auto plain = StunRequest(0x0003, id).attribute(0x0019, Bytes{17, 0, 0, 0}).attribute(0x0006, "abcde").encode();
  // The header length is 0x14: 8 bytes for the first attribute and 12 for the second, whose 5-byte
  // value is padded to 8. The attribute's own length stays 5, without the padding.
  const Bytes expected{0x00, 0x03, 0x00, 0x14, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                       0x00, 0x19, 0x00, 0x04, 17,  0,    0,    0,    0x00, 0x06, 0x00, 0x05, 'a', 'b', 'c', 'd', 'e', 0, 0, 0};
  EXPECT_EQ(plain, expected);

  // 28 bytes of attributes: the header counts them and the 24-byte integrity attribute.
  const auto req = StunRequest(0x0003, id).attribute(0x0019, Bytes{17, 0, 0, 0}).attribute(0x0006, Bytes(16, 'u'));
  ASSERT_EQ(req.attributes.size(), 28u);
  const auto signed_bytes = req.encode_with_integrity("user", "realm", "pass");
  ASSERT_EQ(signed_bytes.size(), 20u + 28 + 24);
  EXPECT_EQ((signed_bytes[2] << 8) | signed_bytes[3], 52);
  // The integrity attribute starts after the 20-byte header and 28 bytes of attributes, so its
  // type is at 48 and 49 and the low byte of its length at 51.
  EXPECT_EQ(signed_bytes[48], 0x00);
  EXPECT_EQ(signed_bytes[49], 0x08);
  EXPECT_EQ(signed_bytes[51], 20);
  const auto key = long_term_key("user", "realm", "pass");
  EXPECT_TRUE(integrity_valid(signed_bytes, key));
  EXPECT_FALSE(integrity_valid(signed_bytes, long_term_key("user", "realm", "other")));
  auto tampered = signed_bytes;
  // Byte 25 lies inside the value of the first attribute, so the message still has its shape and
  // just the integrity check can notice the flipped bit.
  tampered[25] ^= 1;
  EXPECT_FALSE(integrity_valid(tampered, key));
  EXPECT_FALSE(integrity_valid(plain, key));
}

TEST(StunCodec, ReadsTurnReplies) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string described;
  };
  const auto msg = [](std::uint16_t type, auto build) {
    StunRequest r(type, id);
    build(r);
    return r.encode();
  };
  // The lifetime is a big-endian number of seconds: 0x0258 is 600.
  auto truncated = msg(0x0103, [](StunRequest& r) { r = std::move(r).attribute(0x000D, Bytes{0, 0, 2, 0x58}); });
  truncated[3] = 200;  // claims more than was received
  // The 5-byte nonce takes 8 bytes with padding. A reader that stepped by 5 would miss the error
  // attribute behind it, whose class 4 and number 1 make 401.
  auto five = msg(0x0113, [](StunRequest& r) {
    r = std::move(r).attribute(0x0015, Bytes{1, 2, 3, 4, 5}).attribute(0x0009, Bytes{0, 0, 4, 1, 'U'});
  });
  const std::vector<Case> cases{
      {"lifetime, length beyond the end", truncated,
       "type=0x0103 (success-response), error=None, realm=None, nonce=none, relayed=None, mapped=None, "
       "lifetime=Some(600)s, integrity=false"},
      {"ipv6 relayed is ignored",
       msg(0x0103, [](StunRequest& r) { r = std::move(r).attribute(0x0016, xor_addr(0x02, 5000, 0x7F000001)); }),
       "type=0x0103 (success-response), error=None, realm=None, nonce=none, relayed=None, mapped=None, "
       "lifetime=Nones, integrity=false"},
      {"401 after a padded 5-byte nonce", five,
       "type=0x0113 (error-response), error=Some(401), realm=None, nonce=<5 bytes>, relayed=None, mapped=None, "
       "lifetime=Nones, integrity=false"},
      {"addresses, realm, the later attribute wins",
       msg(0x0103,
           [](StunRequest& r) {
             // Of the two relayed addresses the second must be reported. The quote in the realm is
             // escaped, the invalid UTF-8 byte becomes U+FFFD, and the unknown type 0x7777 is
             // passed over. No key is given to the reader, so integrity=true tells that the
             // attribute is present.
             r = std::move(r)
                     .attribute(0x0016, xor_addr(0x01, 1, 0x01020304))
                     .attribute(0x0016, xor_addr(0x01, 50000, 0xC0000202))
                     .attribute(0x0020, xor_addr(0x01, 40000, 0x7F000001))
                     .attribute(0x0014, "q\"x\xFF")
                     .attribute(0x0008, Bytes(20, 0))
                     .attribute(0x7777, Bytes{9});
           }),
       "type=0x0103 (success-response), error=None, realm=Some(\"q\\\"x\xEF\xBF\xBD\"), nonce=none, "
       "relayed=Some(192.0.2.2:50000), mapped=Some(127.0.0.1:40000), lifetime=Nones, integrity=true"},
      {"indication with a short error code",
       msg(0x0011, [](StunRequest& r) { r = std::move(r).attribute(0x0009, Bytes{0, 0, 4}); }),
       "type=0x0011 (indication), error=None, realm=None, nonce=none, relayed=None, mapped=None, lifetime=Nones, "
       "integrity=false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = parse_stun_reply(c.bytes, id);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(describe_stun_reply(*r), c.described);
  }
  const auto five_reply = parse_stun_reply(five, id);
  EXPECT_EQ(five_reply->nonce, (Bytes{1, 2, 3, 4, 5}));
}

TEST(StunCodec, ReaderErrors) {
  const auto good = StunRequest(0x0101, id).attribute(0x0020, xor_addr(0x01, 1234, 0xCB007107)).encode();
  auto bad_cookie = good;
  bad_cookie[4] = 0;
  auto other_id = good;
  other_id[19] ^= 1;
  auto other_type = good;
  other_type[1] = 0x11;
  // This address comes in the plain, unmasked attribute, which the binding reader does not take as
  // a substitute for the XOR one.
  const auto only_mapped = StunRequest(0x0101, id).attribute(0x0001, Bytes{0, 1, 0, 80, 1, 2, 3, 4}).encode();
  const auto short_mapped = StunRequest(0x0101, id).attribute(0x0020, Bytes{0, 1, 0, 80}).encode();

  // Both readers get the same bytes. An empty turn text means that parse_stun_reply accepts the
  // message, since it leaves type and missing addresses to its caller, while parse_binding_success
  // refuses each row.
  struct Case {
    Bytes bytes;
    std::string turn;
    std::string binding;
  };
  const std::vector<Case> cases{
      {Bytes(good.begin(), good.begin() + 19), "short answer", "short STUN response"},
      {bad_cookie, "bad magic cookie", "bad magic cookie"},
      {other_id, "transaction id mismatch", "transaction id mismatch"},
      {other_type, "", "not a Binding Success (type 0x0111)"},
      {only_mapped, "", "no XOR-MAPPED-ADDRESS in response"},
      {short_mapped, "", "no XOR-MAPPED-ADDRESS in response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.binding);
    const auto t = parse_stun_reply(c.bytes, id);
    if (c.turn.empty())
      EXPECT_TRUE(t);
    else
      EXPECT_EQ(t.error(), c.turn);
    EXPECT_EQ(reach::parse_binding_success(c.bytes, id).error(), c.binding);
  }
  EXPECT_EQ(reach::parse_binding_success(good, id), "203.0.113.7");
  // A binding request carries no attributes, so it is the bare 20-byte header.
  EXPECT_EQ(reach::binding_request(id).size(), 20u);
}

TEST(StunPublicAddress, AskedOfARealRelayOnLoopback) {
  test_relay::StunRelay relay;
  ASSERT_TRUE(relay.ready()) << relay.process->out() << relay.process->err();
  const auto port = relay.port;
  const auto ip = reach::stun_public_address(relay.address(), 2s);
  ASSERT_TRUE(ip) << ip.error();
  EXPECT_EQ(*ip, "127.0.0.1");
  // The same relay is asked through a host name, which has to be resolved first.
  const auto named = reach::stun_public_address("localhost:" + std::to_string(port), 2s);
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(*named, "127.0.0.1");
}

TEST(StunPublicAddress, FailuresAndForeignSenders) {
  auto peer = platform::UdpSocket::bind("127.0.0.1", 0);
  auto stranger = platform::UdpSocket::bind("127.0.0.1", 0);
  ASSERT_TRUE(peer && stranger);
  const std::string server = "127.0.0.1:" + std::to_string(peer->local_port());
  // Nobody answers but a stranger from another port, whose answer is dropped.
  std::thread answer([&] {
    std::array<std::uint8_t, 64> buf{};
    // The wait is bounded so that the join below returns even if no request arrives.
    auto got = peer->receive_from(buf, 5s);
    if (!got) return;
    TransactionId tid{};
    // The stranger copies the id from bytes 8 to 19 of the request. With the right id and type,
    // its sender address is the one reason left to drop the answer; if it were accepted, the
    // result would be 11.0.0.7.
    std::copy_n(buf.begin() + 8, 12, tid.begin());
    const auto reply = StunRequest(0x0101, tid).attribute(0x0020, xor_addr(0x01, 1, 0x0B000007)).encode();
    (void)stranger->send_to(reply, got->second.first, got->second.second);
  });
  const auto r = reach::stun_public_address(server, 300ms);
  // Join before the first ASSERT: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  answer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no STUN answer from " + server + ": timed out");
  EXPECT_EQ(reach::stun_public_address("no port", 300ms).error(), "resolve no port: invalid address");
}

}  // namespace
}  // namespace host_voice
