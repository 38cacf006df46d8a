#include "common/sha256.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(Sha256, KnownDigestsOneShotAndStreamed) {
  const struct {
    std::string bytes, hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::sha256_hex(c.bytes), c.hex) << c.bytes.size();
    // Fed in uneven pieces, empty ones among them: the same digest.
    common::Sha256 streamed;
    std::size_t pos = 0;
    for (std::size_t piece = 0; pos < c.bytes.size(); piece = (piece * 7 + 3) % 1031) {
      const auto n = std::min(piece, c.bytes.size() - pos);
      streamed.update(std::string_view(c.bytes).substr(pos, n));
      pos += n;
    }
    EXPECT_EQ(streamed.finish_hex(), c.hex) << c.bytes.size();
  }
}

TEST(Sha256, FinishStartsTheNextDigest) {
  common::Sha256 digest;
  digest.update("ab");
  digest.update("c");
  EXPECT_EQ(digest.finish_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(digest.finish_hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  digest.update("abc");
  common::Sha256 moved = std::move(digest);
  EXPECT_EQ(moved.finish_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
