// The lifecycle log's reply text, written as the rows are read, is byte for
// byte the text of the log as a list of values: times with and without
// fraction digits, in other offsets and texts that are no time, strings that
// need escapes, and another operation's rows between them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "operations/json.hpp"
#include "store_helpers.hpp"
#include "support/awkward_rows.hpp"
#include "support/sqlite_probe.hpp"
#include "wire/writer.hpp"

namespace {

using namespace store_test;

using support::kAwkwardTexts;
using support::kAwkwardTimes;

// The log as the reply gave it before: each entry's value in a list.
std::string listed_text(const std::vector<LifecycleEntry>& entries) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& e : entries) out.push_back(operations::write_value(e));
  return wire::to_text(out);
}

TEST(OpsLifecycleText, IsTheTextOfTheLogsValues) {
  Fixture f;
  auto store = f.open();
  const Operation op = create(*store);
  const Operation other = create(*store, params("Other"));
  // An operation with no entries at all answers an empty list.
  const Operation quiet = create(*store, params("Quiet"));
  {
    auto db = support::open_db(f.path);
    for (std::size_t i = 0; i < std::size(kAwkwardTimes); ++i) {
      const std::string t = kAwkwardTexts[i % std::size(kAwkwardTexts)];
      for (const std::string& id : {op.id, other.id}) {
        auto st = db.prepare(
            "INSERT INTO ops_lifecycle (operation_id, at, actor_id, kind, from_status, to_status, reason, detail) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
        ASSERT_TRUE(st);
        ASSERT_TRUE(st->bind_all(id, std::string(kAwkwardTimes[i]), "acct_" + t, i % 2 ? "comms" : "status", "draft",
                                 "published", t, t + " detail"));
        ASSERT_TRUE(st->run());
      }
    }
  }
  for (const Operation* o : {&op, &other, &quiet}) {
    SCOPED_TRACE(o->name);
    auto value = store->lifecycle_history(o->id);
    auto text = store->lifecycle_text(o->id);
    ASSERT_TRUE(value && text);
    EXPECT_EQ(std::string(text->begin(), text->end()), listed_text(*value));
  }
  EXPECT_EQ(store->lifecycle_history(op.id).value().size(), std::size(kAwkwardTimes));
  EXPECT_TRUE(store->lifecycle_history(quiet.id).value().empty());
}

}  // namespace
