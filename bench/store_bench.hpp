#pragma once
// What the operations store benchmarks share: elapsed milliseconds, a
// percentile of a sample, and a store whose lines go to standard error.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "operations/store.hpp"

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::ranges::sort(v);
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

inline std::shared_ptr<operations::OpsStore> open_store(const std::filesystem::path& path) {
  operations::OpsStoreOptions quiet;
  quiet.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  auto store = operations::OpsStore::open(path, quiet);
  if (!store) {
    std::fprintf(stderr, "open failed: %s\n", store.error().text().c_str());
    std::exit(1);
  }
  return *store;
}
