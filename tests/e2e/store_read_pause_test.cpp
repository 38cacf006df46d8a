// A long read held in the middle, its snapshot of the file held, while
// another member writes to the same file: the write goes through at once and
// the read then answers from the file as it found it.

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "managers.hpp"
#include "read_seam.hpp"
#include "support/member.hpp"
#include "support/process.hpp"
#include "support/server.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using support::Member;

class StoreReadPause : public e2e::HeldReadTest<> {};

TEST_F(StoreReadPause, AMembersScheduleWriteGoesThroughWhileTheSnapshotIsHeldInItsRead) {
  server_.register_member("owner");
  Member m(server_, manager("mara"));
  Member u(server_, server_.register_member("ulf"));
  ASSERT_TRUE(m.welcomed && u.welcomed);
  const json series = m.ok("schedule.series.create", {{"name", "Ops Night"},
                                                       {"tz", "UTC"},
                                                       {"freq", "weekly"},
                                                       {"startLocal", "2030-03-20T19:30"},
                                                       {"durationMinutes", 90},
                                                       {"count", 3},
                                                       {"horizonDays", 14}});
  ASSERT_TRUE(series.value("id", "").starts_with("ser")) << series;
  const std::size_t occurrences = m.ok("schedule.snapshot", json::object())["occurrences"].size();
  ASSERT_GT(occurrences, 0u);

  seam_.hold();
  const std::string asked = m.send("schedule.snapshot", json::object());
  ASSERT_TRUE(e2e::ReadSeam::paused(server_.process(), "schedule.occurrences"));
  // Written while the read holds its snapshot of schedule.db.
  const json written = u.call("schedule.availability.set", {{"kind", "absence"},
                                                            {"tz", "UTC"},
                                                            {"startsAt", "2030-05-01T17:00:00Z"},
                                                            {"endsAt", "2030-05-01T19:00:00Z"},
                                                            {"note", "away"}});
  EXPECT_TRUE(written.contains("result")) << written;
  seam_.release();

  const json answer = m.reply(asked);
  ASSERT_TRUE(answer.contains("result")) << answer;
  EXPECT_EQ(answer["result"]["occurrences"].size(), occurrences);
  // The next read finds the write.
  EXPECT_EQ(m.ok("schedule.snapshot", json::object())["availability"].size(), 1u);
}

}  // namespace
