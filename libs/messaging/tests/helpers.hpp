#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/sqlite.hpp"
#include "messaging/store.hpp"
#include "support/temp_dir.hpp"

namespace messaging::testing {

// A fresh data folder with the shared store path inside it.
class StoreTest : public ::testing::Test {
 protected:
  support::TempDir dir{"chat"};
  std::filesystem::path store = dir / "store";

  common::sqlite::Connection raw() {
    auto db = common::sqlite::Connection::open(dir / "messaging.db");
    EXPECT_TRUE(db.has_value());
    return std::move(*db);
  }
  std::int64_t count(const std::string& sql) {
    auto db = raw();
    auto st = db.prepare(sql);
    EXPECT_TRUE(st.has_value()) << sql;
    EXPECT_TRUE(st->step().has_value());
    return st->column_int64(0);
  }
  // Channels whose counts by day add up to other than the messages they
  // hold (a channel queued for removal holds none), either way.
  std::int64_t channels_miscounted() {
    return count(
        "WITH d AS (SELECT channel_id, SUM(n) AS n FROM message_days GROUP BY 1 HAVING SUM(n) <> 0), "
        "m AS (SELECT channel_id, COUNT(*) AS n FROM live_messages GROUP BY 1) "
        "SELECT (SELECT COUNT(*) FROM (SELECT * FROM d EXCEPT SELECT * FROM m)) + "
        "(SELECT COUNT(*) FROM (SELECT * FROM m EXCEPT SELECT * FROM d))");
  }
  ChannelInfo channel(const std::string& name = "general") {
    auto c = create_default_channel(store, "wks_server", name);
    EXPECT_TRUE(c.has_value());
    return *c;
  }
  MessageInfo post(const std::string& channel_id, const std::string& body, std::vector<Attachment> files = {}) {
    auto m = post_message(store, channel_id, "usr_a", body, std::move(files), std::nullopt);
    EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message + " / " + m.error().detail);
    return *m;
  }
};

inline Attachment file(std::string id, std::string path, std::uint64_t size = 10) {
  return Attachment{std::move(id), "report.pdf", "application/pdf", size, std::move(path)};
}

}  // namespace messaging::testing
