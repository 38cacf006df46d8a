#include "common/uuid.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <set>
#include <string>

#include "common/id.hpp"
#include "support/failing_random.hpp"

namespace {

// Lower-case hyphenated version-4 text with the RFC variant.
void expect_uuid4_text(const std::string& t) {
  ASSERT_EQ(t.size(), 36u) << t;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(t[i], '-') << t;
    } else {
      EXPECT_TRUE((t[i] >= '0' && t[i] <= '9') || (t[i] >= 'a' && t[i] <= 'f')) << t;
    }
  }
  EXPECT_EQ(t[14], '4') << t;
  EXPECT_NE(std::string("89ab").find(t[19]), std::string::npos) << t;
}

TEST(Uuid4, RandomUuidsCarryVersionAndVariantAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const auto u = common::random_uuid4();
    ASSERT_TRUE(u.has_value());
    const std::string t = common::uuid_text(*u);
    expect_uuid4_text(t);
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid4, TextIsTheBytesInOrder) {
  common::Uuid u{};
  for (std::size_t i = 0; i < u.size(); ++i) u[i] = static_cast<std::uint8_t>(i * 17);
  EXPECT_EQ(common::uuid_text(u), "00112233-4455-6677-8899-aabbccddeeff");
}

TEST(Uuid4, IdsArePrefixAndUuid) {
  const std::string id = common::new_uuid4_id("wp-");
  ASSERT_EQ(id.size(), 39u);
  EXPECT_EQ(id.substr(0, 3), "wp-");
  expect_uuid4_text(id.substr(3));
  EXPECT_NE(common::new_uuid4_id("wp-"), id);
}

// The unhyphenated form is the same UUID's digits.
TEST(Uuid4, HexFormCarriesVersionAndVariant) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const auto u = common::uuid4_hex();
    ASSERT_EQ(u.size(), 32u);
    expect_uuid4_text(u.substr(0, 8) + "-" + u.substr(8, 4) + "-" + u.substr(12, 4) + "-" + u.substr(16, 4) + "-" +
                      u.substr(20));
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// Without random bytes no id is made, whichever kind: the one that must not
// fail throws RandomUnavailable, the other fails, each saying so in one
// line; nothing ends the process.
TEST(Uuid4, WithoutRandomBytesNoIdIsMadeAndTheCallerIsTold) {
  const support::FailingRandom failing;
  const auto expect_told = [](const std::string& text) {
    EXPECT_TRUE(text.starts_with("no random bytes could be had from the system (")) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  };
  const std::function<std::string()> ids[] = {
      [] { return common::new_uuid4_id("wp-"); },
      [] { return common::uuid4_hex(); },
      // A thread of its own: new_id draws its bytes in blocks per thread.
      [] {
        return std::async(std::launch::async, [] { return common::new_id("msg"); }).get();
      },
  };
  for (const auto& id : ids) {
    try {
      ADD_FAILURE() << "made " << id();
    } catch (const common::RandomUnavailable& e) {
      expect_told(e.what());
    }
  }
  const auto drawn = common::drawn_uuid4_hex();
  ASSERT_FALSE(drawn.has_value()) << *drawn;
  expect_told(drawn.error());
}

TEST(HexLower, TwoDigitsPerByte) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(common::hex_lower(bytes), "000fa0ff");
  EXPECT_EQ(common::hex_lower({}), "");
}

}  // namespace
