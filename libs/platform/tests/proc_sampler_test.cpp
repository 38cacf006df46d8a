/*
 * Checks the parsers for processor and memory figures on fixture text and short literals, then the
 * sampler that keeps state between readings. The sampler tests replace the files under a
 * ProcSampler and refresh it, so each expected figure depends on the refreshes before it. The last
 * test reads the real machine and can therefore check only ranges.
 */
#include <filesystem>
#include <string>

#include <common/fs.hpp>
#include <gtest/gtest.h>
#include <support/temp_dir.hpp>

#include "platform/cpu_memory.hpp"

const char* qv_platform_fixtures();

namespace {

using namespace platform;

// Set during static initialisation, before main runs, so qv_platform_fixtures must not depend on
// anything main sets up.
const std::filesystem::path kFixtures = qv_platform_fixtures();

// A missing fixture is recorded as a failure and gives empty text. EXPECT is needed because ASSERT
// cannot be used in a function that returns a value.
std::string fixture(const char* name) {
  auto text = common::read_file(kFixtures / name);
  EXPECT_TRUE(text) << name;
  return text ? *text : std::string();
}

// A failed ASSERT leaves only this helper; the calling test carries on with the old file content.
void put(const std::filesystem::path& path, const std::string& text) {
  ASSERT_TRUE(common::write_atomic(path, text));
}

TEST(ProcStat, ParsesTheTotalLine) {
  // user+nice+system+irq+softirq+steal; idle+iowait; guest time is inside user.
  EXPECT_EQ(parse_proc_stat(fixture("stat_first.txt")), (CpuTimes{13'532'763, 46'845'166}));
  EXPECT_EQ(parse_proc_stat(fixture("stat_second.txt")), (CpuTimes{13'533'513, 46'846'216}));
}

TEST(ProcStat, ShapesTable) {
  // No times means the text must be refused as a whole, not read in part.
  struct Case {
    const char* text;
    std::optional<CpuTimes> times;
  };
  const Case cases[] = {
      {"cpu  1 2 3 4\n", CpuTimes{6, 4}},                      // old kernels: four fields
      {"cpu 1 2 3 4 5 6 7 8 9 10", CpuTimes{1 + 2 + 3 + 6 + 7 + 8, 4 + 5}},
      {"cpu\t1 2 3 4 5\ncpu0 9 9 9 9 9\n", CpuTimes{6, 9}},
      {"cpu 1 2 3\n", std::nullopt},
      {"cpu 1 2 x 4\n", std::nullopt},
      {"cpu 1 2 -3 4\n", std::nullopt},
      {"cpu0 1 2 3 4\n", std::nullopt},
      {"intr 1 2 3 4\ncpu 1 2 3 4\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_proc_stat(c.text), c.times) << c.text;
}

TEST(ProcStat, UsageBetweenReadings) {
  struct Case {
    CpuTimes before, after;
    std::optional<float> usage;
  };
  // Usage is busy progress over total progress: 100 to 175 busy and 100 to 125 idle is 75 of 100
  // ticks, so 75 %. Each counter is held at zero on its own, so in the last row busy falls from
  // 500 to 100 and counts as 0 while idle gains 100, which gives 0 % and not none.
  const Case cases[] = {
      {{100, 100}, {175, 125}, 75.0f},
      {{100, 100}, {100, 200}, 0.0f},
      {{100, 100}, {300, 100}, 100.0f},
      {{100, 100}, {100, 100}, std::nullopt},
      // Counters that went back count as no progress.
      {{500, 500}, {100, 100}, std::nullopt},
      {{500, 100}, {100, 200}, 0.0f},
  };
  for (const auto& c : cases) EXPECT_EQ(cpu_usage_between(c.before, c.after), c.usage);
}

TEST(MemInfo, ParsesTotalAndAvailable) {
  EXPECT_EQ(parse_meminfo(fixture("meminfo.txt")), (MemoryFigures{16'303'428ull * 1024, 9'170'420ull * 1024}));
  // Without MemAvailable: free + buffers + cached.
  EXPECT_EQ(parse_meminfo(fixture("meminfo_without_available.txt")),
            (MemoryFigures{2'048'000ull * 1024, 1'024'000ull * 1024}));
  // Without a total there is no result, even though the available figure is there.
  EXPECT_EQ(parse_meminfo("MemFree: 10 kB\nMemAvailable: 5 kB\n"), std::nullopt);
  // A figure without the kB unit is taken as it stands, not multiplied by 1024.
  EXPECT_EQ(parse_meminfo("MemTotal: 10\nMemAvailable: 5\n"), (MemoryFigures{10, 5}));
  EXPECT_EQ(parse_meminfo(""), std::nullopt);
}

TEST(ProcSampler, MeasuresBetweenRefreshes) {
  support::TempDir dir;
  const auto stat = dir / "stat";
  const auto meminfo = dir / "meminfo";
  put(stat, fixture("stat_first.txt"));
  put(meminfo, fixture("meminfo.txt"));

  ProcSampler s(stat, meminfo);
  // Nothing to compare with yet.
  EXPECT_TRUE(s.refresh_cpu());
  EXPECT_EQ(s.global_cpu_usage(), 0.0f);
  EXPECT_TRUE(s.refresh_memory());
  EXPECT_EQ(s.total_memory_bytes(), 16'303'428ull * 1024);
  EXPECT_EQ(s.available_memory_bytes(), 9'170'420ull * 1024);

  // 750 busy and 1,050 idle ticks later.
  put(stat, fixture("stat_second.txt"));
  EXPECT_TRUE(s.refresh_cpu());
  // Idle ticks belong in the divisor: 750 of 750 + 1,050 is about 41.7 %.
  EXPECT_FLOAT_EQ(s.global_cpu_usage(), 750.0f / 1800.0f * 100.0f);

  // No tick passed: the last figure stands.
  EXPECT_TRUE(s.refresh_cpu());
  EXPECT_FLOAT_EQ(s.global_cpu_usage(), 750.0f / 1800.0f * 100.0f);

  // Unreadable files fail and keep the previous figures.
  std::filesystem::remove(stat);
  // The text can be read but holds no MemTotal, so this covers a parse failure, while the removed
  // stat file covers a read failure.
  put(meminfo, "garbage\n");
  EXPECT_FALSE(s.refresh_cpu());
  EXPECT_FALSE(s.refresh_memory());
  EXPECT_FLOAT_EQ(s.global_cpu_usage(), 750.0f / 1800.0f * 100.0f);
  EXPECT_EQ(s.total_memory_bytes(), 16'303'428ull * 1024);
}

TEST(ProcSampler, ReadsThisMachine) {
  const auto s = make_cpu_memory_sampler();
  EXPECT_TRUE(s->refresh_cpu());
  EXPECT_TRUE(s->refresh_memory());
  EXPECT_GT(s->total_memory_bytes(), 0u);
  EXPECT_LE(s->available_memory_bytes(), s->total_memory_bytes());
  EXPECT_TRUE(s->refresh_cpu());
  // Both refreshes may fall within one tick, so zero is a valid answer here.
  EXPECT_GE(s->global_cpu_usage(), 0.0f);
  EXPECT_LE(s->global_cpu_usage(), 100.0f);
}

}  // namespace
