#pragma once
// CPU and memory figures of the machine, behind one small interface so that
// each operating system can read them its own way.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace platform {

// A sampler keeps the previous processor-time reading, so each CPU refresh
// yields the use since the refresh before. Not thread-safe: callers serialise.
class CpuMemorySampler {
 public:
  virtual ~CpuMemorySampler() = default;

  // Each returns false when the figures could not be read; the previous
  // figures are then kept (zero before the first good reading).
  virtual bool refresh_cpu() = 0;
  virtual bool refresh_memory() = 0;

  // Global processor use in percent between the last two good CPU refreshes.
  virtual float global_cpu_usage() const = 0;
  virtual std::uint64_t total_memory_bytes() const = 0;
  virtual std::uint64_t available_memory_bytes() const = 0;
};

// The sampler of the machine the process runs on.
std::unique_ptr<CpuMemorySampler> make_cpu_memory_sampler();

// --- Linux: /proc/stat and /proc/meminfo -------------------------------------

// The aggregate "cpu" line of /proc/stat, in clock ticks.
struct CpuTimes {
  std::uint64_t busy = 0;  // user, nice, system, irq, softirq, steal
  std::uint64_t idle = 0;  // idle, iowait
  friend bool operator==(const CpuTimes&, const CpuTimes&) = default;
};

struct MemoryFigures {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
  friend bool operator==(const MemoryFigures&, const MemoryFigures&) = default;
};

// The first line of /proc/stat's text when it is the "cpu" total line with at
// least the four fields user, nice, system and idle.
std::optional<CpuTimes> parse_proc_stat(std::string_view text);

// MemTotal and MemAvailable (kB) of /proc/meminfo's text; kernels without
// MemAvailable get MemFree + Buffers + Cached. Nothing without MemTotal.
std::optional<MemoryFigures> parse_meminfo(std::string_view text);

// Percent of the ticks between two readings that were busy; nullopt when no
// tick passed. Counters that went back count as no progress.
std::optional<float> cpu_usage_between(const CpuTimes& before, const CpuTimes& after);

class ProcSampler final : public CpuMemorySampler {
 public:
  ProcSampler() : ProcSampler("/proc/stat", "/proc/meminfo") {}
  ProcSampler(std::filesystem::path stat_path, std::filesystem::path meminfo_path);

  bool refresh_cpu() override;
  bool refresh_memory() override;
  float global_cpu_usage() const override { return usage_; }
  std::uint64_t total_memory_bytes() const override { return memory_.total_bytes; }
  std::uint64_t available_memory_bytes() const override { return memory_.available_bytes; }

 private:
  std::filesystem::path stat_path_;
  std::filesystem::path meminfo_path_;
  std::optional<CpuTimes> previous_;
  float usage_ = 0.0f;
  MemoryFigures memory_;
};

}  // namespace platform
