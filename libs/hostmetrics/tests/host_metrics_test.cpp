/*
 * Checks the percent arithmetic, the JSON text and the order of sampler refreshes. metrics_from is
 * tested directly with a table of figures. HostMetrics runs over a recording fake, over a
 * ProcSampler fed with copied fixture files, and over the real machine, where only the range of
 * the values can be checked.
 */
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <common/fs.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <support/temp_dir.hpp>
#include <wire/writer.hpp>

#include "hostmetrics/host_metrics.hpp"

const char* qv_platform_fixtures();

namespace {

using hostmetrics::HostMetrics;
using hostmetrics::metrics_from;

constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

TEST(HostMetricsValues, RoundingAndClamping) {
  struct Case {
    const char* name;
    float cpu;
    std::uint64_t total, available;
    double cpu_value, memory_value;
  };
  // 0.25 is exact in binary, so times 10 it is a true half, 2.5, which rounds to 3 and gives 0.3.
  // In the last row 99.96 becomes 999.6, then 1000, so 100.0 is reported although neither figure
  // is quite full.
  const Case cases[] = {
      {"cpu to one decimal", 12.345f, 8 * kGiB, 2 * kGiB, 12.3, 75.0},
      {"cpu above 100", 100.4f, 1, 1, 100.0, 0.0},
      {"negative cpu", -3.0f, 1, 0, 0.0, 100.0},
      {"halves away from zero", 0.25f, 400, 399, 0.3, 0.3},
      {"no total memory", 50.0f, 0, 5, 50.0, 0.0},
      {"a third", 0.0f, 3, 2, 0.0, 33.3},
      {"two thirds", 0.0f, 3, 1, 0.0, 66.7},
      {"more available than total", 0.0f, 10, 15, 0.0, 50.0},
      {"far more available than total", 0.0f, 10, 40, 0.0, 100.0},
      {"just under full", 99.96f, 100000, 1, 100.0, 100.0},
  };
  for (const auto& c : cases) {
    const auto m = metrics_from(c.cpu, c.total, c.available);
    // Ends the test before m[0] or m[1] could be read from a shorter vector.
    ASSERT_EQ(m.size(), 2u) << c.name;
    EXPECT_DOUBLE_EQ(m[0].value, c.cpu_value) << c.name;
    EXPECT_DOUBLE_EQ(m[1].value, c.memory_value) << c.name;
  }
}

TEST(HostMetricsValues, MetricForm) {
  EXPECT_EQ(wire::to_text(wire::write_value(metrics_from(12.345f, 8 * kGiB, 2 * kGiB))),
            R"([{"key":"cpu","label":"CPU","unit":"%","value":12.3},)"
            R"({"key":"memory","label":"Memory","unit":"%","value":75.0}])");
}

// Records the calls it gets and reports figures set by the test.
class FakeSampler : public platform::CpuMemorySampler {
 public:
  // The log is shared, so the test can still read it after the fake has moved into HostMetrics.
  explicit FakeSampler(std::shared_ptr<std::vector<std::string>> calls) : calls_(std::move(calls)) {}
  bool refresh_cpu() override {
    calls_->push_back("cpu");
    return true;
  }
  bool refresh_memory() override {
    calls_->push_back("memory");
    return true;
  }
  float global_cpu_usage() const override { return cpu; }
  std::uint64_t total_memory_bytes() const override { return total; }
  std::uint64_t available_memory_bytes() const override { return available; }

  // Public, so that a test can change the figures between samples.
  float cpu = 0;
  std::uint64_t total = 0, available = 0;

 private:
  std::shared_ptr<std::vector<std::string>> calls_;
};

TEST(HostMetrics, RefreshesOnCreationThenCpuBeforeMemoryOnEachSample) {
  auto calls = std::make_shared<std::vector<std::string>>();
  auto sampler = std::make_unique<FakeSampler>(calls);
  // Taken before the move empties the unique_ptr; it stays valid because host then owns the same
  // object.
  FakeSampler* fake = sampler.get();
  HostMetrics host(std::move(sampler));
  EXPECT_EQ(*calls, (std::vector<std::string>{"cpu", "memory"}));

  fake->cpu = 42.04f;
  fake->total = 1000;
  fake->available = 250;
  // 42.04 times 10 rounds to 420, hence 42.0; 750 of 1000 bytes in use give 75.0.
  const auto m = host.sample();
  EXPECT_EQ(*calls, (std::vector<std::string>{"cpu", "memory", "cpu", "memory"}));
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].key, "cpu");
  EXPECT_DOUBLE_EQ(m[0].value, 42.0);
  EXPECT_EQ(m[1].key, "memory");
  EXPECT_DOUBLE_EQ(m[1].value, 75.0);
}

TEST(HostMetrics, OverProcFixtures) {
  const std::filesystem::path fixtures = qv_platform_fixtures();
  support::TempDir dir;
  const auto copy = [&](const char* from, const char* to) {
    auto text = common::read_file(fixtures / from);
    // ASSERT_TRUE returns from the function it stands in, which must return void; here that is the
    // lambda, not the test.
    ASSERT_TRUE(text);
    ASSERT_TRUE(common::write_atomic(dir / to, *text));
  };
  // Both files must be in place before HostMetrics is built, as its constructor takes the first
  // reading.
  copy("stat_first.txt", "stat");
  copy("meminfo.txt", "meminfo");
  HostMetrics host(std::make_unique<platform::ProcSampler>(dir / "stat", dir / "meminfo"));

  // The first sample measures from the reading taken at creation.
  copy("stat_second.txt", "stat");
  const auto m = host.sample();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_DOUBLE_EQ(m[0].value, 41.7);  // 750 of 1,800 ticks busy
  EXPECT_DOUBLE_EQ(m[1].value, 43.8);  // 7,133,008 of 16,303,428 kB in use
}

TEST(HostMetrics, ThisMachine) {
  HostMetrics host;
  const auto m = host.sample();
  ASSERT_EQ(m.size(), 2u);
  // The real load is not known in advance, so only the bounds that metrics_from keeps are checked.
  for (const auto& metric : m) {
    EXPECT_GE(metric.value, 0.0) << metric.key;
    EXPECT_LE(metric.value, 100.0) << metric.key;
  }
}

}  // namespace
