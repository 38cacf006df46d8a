/*
 * Tests the registry through its public functions, then the reading of the two parameter records
 * from JSON. Most registry tests add entries and compare the returned error or the copied lists
 * with exact expected values, so the order of entries and the wording of messages are part of what
 * is checked. The card is compared partly as serialised text, which also fixes key names and
 * number layout. One test adds from several threads to check that the limit holds under
 * contention.
 */
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <wire/parse.hpp>
#include <wire/writer.hpp>

#include "castrel/registry.hpp"

namespace {

using namespace castrel;
using hubbus::ComponentHealth;

// The count is in units, not bytes: a three-byte unit repeated 43 times gives 129 bytes.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// Compared whole with the returned error, so a changed limit or message wording in the registry
// must be changed here too.
const CastrelError kIdTooLong{CastrelErrorKind::invalid, "id exceeds 128 bytes"};
const CastrelError kNameTooLong{CastrelErrorKind::invalid, "name exceeds 120 characters"};
const CastrelError kPhaseTooLong{CastrelErrorKind::invalid, "phase exceeds 60 characters"};

// One row feeds both add functions; the squadron add ignores the phase. The row's name is printed
// when a check fails.
struct LimitCase {
  const char* name;
  std::string id;
  std::string text;  // squadron and operation name
  std::string phase;
  std::optional<CastrelError> error;  // for both lists unless the phase is at fault
};

TEST(CastrelRegistry, ValueLimits) {
  const LimitCase cases[] = {
      {"empty values", "", "", "", std::nullopt},
      {"id of 128 bytes", repeat("a", 128), "n", "p", std::nullopt},
      {"id of 129 bytes", repeat("a", 129), "n", "p", kIdTooLong},
      // 43 three-byte characters: only 43 characters but 129 bytes.
      {"id of 43 three-byte characters", repeat("\xe2\x82\xac", 43), "n", "p", kIdTooLong},
      {"name of 120 ascii characters", "i", repeat("x", 120), "p", std::nullopt},
      {"name of 120 four-byte characters", "i", repeat("\xf0\x9f\x9a\x80", 120), "p", std::nullopt},
      {"name of 121 two-byte characters", "i", repeat("\xc3\xa9", 121), "p", kNameTooLong},
      {"id is checked before the name", repeat("a", 129), repeat("x", 121), "p", kIdTooLong},
  };
  for (const auto& c : cases) {
    // A fresh registry per row, since several rows use the same id and the sizes below must count
    // this row's entry alone.
    CastrelRegistry reg;
    const auto sq = add_squadron(reg, c.id, c.text, 1);
    const auto op = add_operation(reg, c.id, c.text, c.phase);
    if (c.error) {
      ASSERT_FALSE(sq) << c.name;
      ASSERT_FALSE(op) << c.name;
      EXPECT_EQ(sq.error(), *c.error) << c.name;
      EXPECT_EQ(op.error(), *c.error) << c.name;
      // A refused add must leave no entry behind.
      EXPECT_TRUE(reg.squadrons().empty()) << c.name;
      EXPECT_TRUE(reg.operations().empty()) << c.name;
    } else {
      EXPECT_TRUE(sq) << c.name;
      EXPECT_TRUE(op) << c.name;
      EXPECT_EQ(reg.squadrons().size(), 1u) << c.name;
      EXPECT_EQ(reg.operations().size(), 1u) << c.name;
    }
  }
}

TEST(CastrelRegistry, PhaseLimit) {
  CastrelRegistry reg;
  // The unit is two bytes long, so this phase has 120 bytes but 60 characters and passes because
  // characters are counted.
  EXPECT_TRUE(add_operation(reg, "o", "n", repeat("\xd0\x96", 60)));
  const auto r = add_operation(reg, "o2", "n", repeat("p", 61));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kPhaseTooLong);
  // The name is checked before the phase.
  EXPECT_EQ(add_operation(reg, "o3", repeat("x", 121), repeat("p", 61)).error(), kNameTooLong);
  // The first add is the one entry left; both refused ones stored nothing.
  EXPECT_EQ(reg.operations().size(), 1u);
}

TEST(CastrelRegistry, PilotsAreCappedAt10000) {
  CastrelRegistry reg;
  ASSERT_TRUE(add_squadron(reg, "a", "A", 25'000));
  ASSERT_TRUE(add_squadron(reg, "b", "B", 10'000));
  ASSERT_TRUE(add_squadron(reg, "c", "C", 4'294'967'295u));
  const auto list = reg.squadrons();
  for (const auto& s : list) EXPECT_EQ(s.pilots, 10'000u) << s.id;
  const auto card = summary_card(reg, "t");
  // Index 2 is the pilots metric. It sums the stored, capped values: 3 times 10'000, not the
  // numbers passed in.
  EXPECT_EQ(card.metrics[2].value, 30'000.0);
}

TEST(CastrelRegistry, ReAddReplacesAndMovesToTheEnd) {
  CastrelRegistry reg;
  ASSERT_TRUE(add_squadron(reg, "a", "A", 1));
  ASSERT_TRUE(add_squadron(reg, "b", "B", 2));
  ASSERT_TRUE(add_squadron(reg, "a", "A2", 3));
  // "a" was first; its second add puts it behind "b" with the new name and count.
  EXPECT_EQ(reg.squadrons(), (std::vector<CastrelSquadron>{{"b", "B", 2}, {"a", "A2", 3}}));
  // An operation may share a squadron's id.
  ASSERT_TRUE(add_operation(reg, "a", "Op", "brief"));
  EXPECT_EQ(reg.squadrons().size(), 2u);
  EXPECT_EQ(reg.operations(), (std::vector<CastrelOperation>{{"a", "Op", "brief"}}));
}

TEST(CastrelRegistry, EntryLimits) {
  CastrelRegistry reg;
  // Filling both lists side by side to 100 each shows that the limits are counted per list, not
  // over the 200 entries together.
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(add_squadron(reg, "s" + std::to_string(i), "S", 1));
    ASSERT_TRUE(add_operation(reg, "o" + std::to_string(i), "O", "p"));
  }
  const auto sq = add_squadron(reg, "new", "S", 1);
  ASSERT_FALSE(sq);
  EXPECT_EQ(sq.error(), (CastrelError{CastrelErrorKind::limit_reached, "squadron limit reached (100)"}));
  const auto op = add_operation(reg, "new", "O", "p");
  ASSERT_FALSE(op);
  EXPECT_EQ(op.error(), (CastrelError{CastrelErrorKind::limit_reached, "operation limit reached (100)"}));

  // Replacing an existing id is never refused for the limit.
  ASSERT_TRUE(add_squadron(reg, "s0", "again", 5));
  ASSERT_TRUE(add_operation(reg, "o0", "again", "q"));
  const auto squadrons = reg.squadrons();
  ASSERT_EQ(squadrons.size(), 100u);
  EXPECT_EQ(squadrons.back(), (CastrelSquadron{"s0", "again", 5}));
  // With "s0" moved to the end, the next oldest entry leads the list.
  EXPECT_EQ(squadrons.front().id, "s1");
  EXPECT_EQ(reg.operations().back(), (CastrelOperation{"o0", "again", "q"}));
}

TEST(CastrelRegistry, SummaryCard) {
  CastrelRegistry reg;
  auto card = summary_card(reg, "2024-05-01T10:00:00Z");
  EXPECT_EQ(card.module, hubbus::ModuleKind::castrel);
  EXPECT_EQ(card.name, "Castrel");
  EXPECT_EQ(card.health, ComponentHealth::unknown);
  EXPECT_EQ(card.generated_at, "2024-05-01T10:00:00Z");
  EXPECT_TRUE(card.entities.empty());
  // The three metrics are present even for an empty registry, with the counts written as doubles
  // (0.0).
  EXPECT_EQ(wire::to_text(wire::write_value(card.metrics)),
            R"([{"key":"squadrons","label":"Squadrons","value":0.0},)"
            R"({"key":"operations","label":"Active operations","value":0.0},)"
            R"({"key":"pilots","label":"Connected pilots","value":0.0}])");

  // One operation alone is enough to be operational.
  ASSERT_TRUE(add_operation(reg, "op1", "Dawn", "briefing"));
  EXPECT_EQ(summary_card(reg, "t").health, ComponentHealth::operational);

  // The operation was added before these squadrons, yet the card below lists it last, because the
  // card goes list by list and not by time of adding.
  ASSERT_TRUE(add_squadron(reg, "sq1", "Red", 0));
  ASSERT_TRUE(add_squadron(reg, "sq2", "Blue", 12));
  card = summary_card(reg, "t");
  EXPECT_EQ(card.health, ComponentHealth::operational);
  EXPECT_EQ(card.metrics[0].value, 2.0);
  EXPECT_EQ(card.metrics[1].value, 1.0);
  EXPECT_EQ(card.metrics[2].value, 12.0);
  // Squadrons first, then operations, each in list order.
  EXPECT_EQ(wire::to_text(wire::write_value(card.entities)),
            R"([{"detail":"0 pilots","health":"operational","id":"sq1","kind":"squadron","label":"Red"},)"
            R"({"detail":"12 pilots","health":"operational","id":"sq2","kind":"squadron","label":"Blue"},)"
            R"({"detail":"briefing","health":"operational","id":"op1","kind":"operation","label":"Dawn"}])");
}

TEST(CastrelRegistry, ConcurrentAddsRespectTheLimit) {
  CastrelRegistry reg;
  std::vector<std::jthread> threads;
  // Four threads add 60 distinct ids each, 240 in all for 100 places. Which ids get in depends on
  // scheduling, so the test looks at the number alone. The thread number is captured by value
  // because the loop goes on changing its variable.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) (void)add_squadron(reg, std::to_string(t) + "-" + std::to_string(i), "S", 1);
    });
  // Destroying a std::jthread joins it, so after this line all adds have finished and the size is
  // final.
  threads.clear();
  EXPECT_EQ(reg.squadrons().size(), 100u);
}

TEST(CastrelParams, Reading) {
  struct Case {
    const char* params;
    bool ok;
  };
  // 4294967295 is the largest 32-bit unsigned value and 4294967296 no longer fits. Reading does
  // not apply the 10'000 cap, which belongs to add_squadron. An array is read by position, in the
  // order of the schema's fields.
  const Case cases[] = {
      {R"({"id":"a","name":"A","pilots":4294967295})", true},
      {R"({"id":"a","name":"A","pilots":4294967296})", false},
      {R"({"id":"a","name":"A"})", false},
      {R"(["a","A",3])", true},
      {R"({"id":"a","name":"A","pilots":-1})", false},
  };
  for (const auto& c : cases) {
    auto v = wire::parse_json(c.params);
    ASSERT_TRUE(v);
    EXPECT_EQ(wire::read_value<SquadronParams>(std::move(*v)).has_value(), c.ok) << c.params;
  }
  // An unknown key is ignored, while the missing phase further down makes the read fail.
  auto v = wire::parse_json(R"({"id":"o","name":"Op","phase":"brief","extra":1})");
  ASSERT_TRUE(v);
  const auto op = wire::read_value<OperationParams>(std::move(*v));
  ASSERT_TRUE(op);
  EXPECT_EQ(*op, (OperationParams{"o", "Op", "brief"}));
  v = wire::parse_json(R"({"id":"o","name":"Op"})");
  EXPECT_FALSE(wire::read_value<OperationParams>(std::move(*v)));
}

}  // namespace
