#pragma once
// CPU and memory of the host as two hub metrics, "cpu" and "memory", both in
// percent with one decimal ("host lock").

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <hubbus/records.hpp>
#include <platform/cpu_memory.hpp>

namespace hostmetrics {

// The two metrics of one reading: CPU use clamped to 0..100; memory in use as
// a share of the total, at most 100, and 0 when the total is 0.
std::vector<hubbus::Metric> metrics_from(float cpu_percent, std::uint64_t total_bytes, std::uint64_t available_bytes);

class HostMetrics {
 public:
  // Uses the machine's own sampler.
  HostMetrics();
  // Refreshes the sampler once, so the first sample measures CPU use from here.
  explicit HostMetrics(std::unique_ptr<platform::CpuMemorySampler> sampler);

  // Refreshes CPU, then memory, and returns "cpu" and "memory" in that order.
  std::vector<hubbus::Metric> sample();

 private:
  std::mutex mu_;
  std::unique_ptr<platform::CpuMemorySampler> sampler_;
};

}  // namespace hostmetrics
