/*
 * Turns sampler readings into two rounded percent metrics. Both constructors end in the one that
 * takes a sampler, which refreshes it once. Each sample() refreshes it again under the mutex and
 * hands the three figures to metrics_from, which does the arithmetic and keeps no state.
 */
#include "hostmetrics/host_metrics.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace hostmetrics {

namespace {

// One decimal, halves away from zero.
double round1(double v) { return std::round(v * 10.0) / 10.0; }

}  // namespace

std::vector<hubbus::Metric> metrics_from(float cpu_percent, std::uint64_t total_bytes, std::uint64_t available_bytes) {
  double memory = 0.0;
  if (total_bytes != 0) {
    // More available than total (a racy reading) is taken without sign.
    const std::uint64_t used =
        total_bytes >= available_bytes ? total_bytes - available_bytes : available_bytes - total_bytes;
    // The cap is for the swapped difference: total 10 and available 40 give 300 percent, cut to
    // 100.
    memory = std::min(static_cast<double>(used) / static_cast<double>(total_bytes) * 100.0, 100.0);
  }
  const double cpu = std::clamp(static_cast<double>(cpu_percent), 0.0, 100.0);
  return {
      hubbus::Metric{"cpu", "CPU", round1(cpu), "%"},
      hubbus::Metric{"memory", "Memory", round1(memory), "%"},
  };
}

HostMetrics::HostMetrics() : HostMetrics(platform::make_cpu_memory_sampler()) {}

HostMetrics::HostMetrics(std::unique_ptr<platform::CpuMemorySampler> sampler) : sampler_(std::move(sampler)) {
  // The sampler must not be null, as it is used at once.
  sampler_->refresh_cpu();
  sampler_->refresh_memory();
}

std::vector<hubbus::Metric> HostMetrics::sample() {
  // One lock covers refreshes and reads, so a concurrent call cannot refresh the sampler between
  // them.
  std::lock_guard lock(mu_);
  sampler_->refresh_cpu();
  sampler_->refresh_memory();
  return metrics_from(sampler_->global_cpu_usage(), sampler_->total_memory_bytes(),
                      sampler_->available_memory_bytes());
}

}  // namespace hostmetrics
