// The server's online backup of a data folder of every store with a chat
// store of a million messages (each store copied with VACUUM INTO, then each
// copy checked as its restore checks it), beside `cp -a` of the folder and a
// flush.
//
// usage: online_backup_time [--messages N] [--runs R]   (defaults: 1000000, 5)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "admin/backup.hpp"
#include "data_folder_bench.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace online_backup_time {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int run(int argc, char** argv) {
  int messages = 1'000'000, runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--messages") messages = std::stoi(argv[i + 1]);
    if (flag == "--runs") runs = std::stoi(argv[i + 1]);
  }
  support::TempDir dir("qv-online-backup");
  const fs::path data = dir / "data";
  if (!bench_data::make_data_folder(data, messages)) {
    std::fprintf(stderr, "could not make the data folder\n");
    return 1;
  }
  std::vector<double> made, copied;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    const auto info = admin::online_backup(data);
    made.push_back(seconds_since(t0));
    if (!info) {
      std::fprintf(stderr, "online backup failed: %s\n", info.error().c_str());
      return 1;
    }
    fs::remove_all(data / "backups" / info->id);
    support::ProcessOptions o;
    o.binary = "/bin/sh";
    o.args = {"-c",
              "set -e; mkdir -p \"$2\"; for e in \"$1\"/*; do case \"${e##*/}\" in backups) continue;; esac; "
              "cp -a \"$e\" \"$2\"/; done; sync -f \"$2\"; rm -rf \"$2\"",
              "sh", data.string(), (dir / "copy").string()};
    t0 = Clock::now();
    if (support::run(std::move(o), std::chrono::minutes(30)).code != 0) return 1;
    copied.push_back(seconds_since(t0));
  }
  std::printf("chat store: %d messages; online_backup: median %.2f s of %d; cp -a + sync: median %.2f s\n", messages,
              median(made), runs, median(copied));
  return 0;
}

}  // namespace online_backup_time

int main(int argc, char** argv) { return online_backup_time::run(argc, argv); }
