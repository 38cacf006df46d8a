// The host's restore of a whole data folder (every store, the chat store of a million
// messages and a few small files), beside the plain copies it is made of:
// `cp -a` of the folder aside, clearing it, `cp -a` of the backup in and a
// flush of the volume, run interleaved on the same folder. The restore adds
// the checks of both copies, the mark and the flushes on top. Beside them the
// offline backup of the same folder and `cp -a` of it with a flush: the
// backup adds the data folder's lock, its work folder and its publication.
//
// usage: host_restore_time [--messages N] [--runs R]   (defaults: N 1000000, R 3)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "data_folder_bench.hpp"
#include "host_core/backups.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace host_restore_time {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The folder as the host's restore sees it, and the same by the plain copies.
bool plain_restore(const fs::path& data, const fs::path& backup, const fs::path& aside) {
  const std::string script =
      "set -e; mkdir -p \"$3\"; for e in \"$1\"/* \"$1\"/.[!.]*; do [ -e \"$e\" ] || continue; "
      "case \"${e##*/}\" in backups|quorvane-server.lock|data-folder-id) continue;; esac; cp -a \"$e\" \"$3\"/; done; "
      "for e in \"$1\"/* \"$1\"/.[!.]*; do [ -e \"$e\" ] || continue; "
      "case \"${e##*/}\" in backups|quorvane-server.lock|data-folder-id) continue;; esac; rm -rf \"$e\"; done; "
      "for e in \"$2\"/* \"$2\"/.[!.]*; do [ -e \"$e\" ] || continue; cp -a \"$e\" \"$1\"/; done; "
      "sync -f \"$1\"; rm -rf \"$3\"";
  support::ProcessOptions o;
  o.binary = "/bin/sh";
  o.args = {"-c", script, "sh", data.string(), backup.string(), aside.string()};
  return support::run(std::move(o), std::chrono::minutes(30)).code == 0;
}

bool plain_backup(const fs::path& data, const fs::path& into) {
  const std::string script =
      "set -e; mkdir -p \"$2\"; for e in \"$1\"/* \"$1\"/.[!.]*; do [ -e \"$e\" ] || continue; "
      "case \"${e##*/}\" in backups|quorvane-server.lock|data-folder-id) continue;; esac; cp -a \"$e\" \"$2\"/; done; "
      "sync -f \"$2\"";
  support::ProcessOptions o;
  o.binary = "/bin/sh";
  o.args = {"-c", script, "sh", data.string(), into.string()};
  return support::run(std::move(o), std::chrono::minutes(30)).code == 0;
}

int run(int argc, char** argv) {
  int messages = 1'000'000;
  int runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--messages") messages = std::stoi(argv[i + 1]);
    if (flag == "--runs") runs = std::stoi(argv[i + 1]);
  }
  support::TempDir dir("qv-host-restore");
  const fs::path data = dir / "data";
  if (!bench_data::make_data_folder(data, messages)) {
    std::fprintf(stderr, "could not make the data folder\n");
    return 1;
  }
  const auto made = host_core::backup_now(data, false);
  if (!made) {
    std::fprintf(stderr, "backup failed: %s\n", made.error().c_str());
    return 1;
  }
  const fs::path backup = data / "backups" / made->id;
  std::printf("folder: %llu bytes in %zu files, %d messages\n", static_cast<unsigned long long>(made->bytes),
              static_cast<std::size_t>(std::distance(fs::recursive_directory_iterator(backup),
                                                     fs::recursive_directory_iterator())),
              messages);
  std::vector<double> ours, plain, backed, copied;
  for (int r = 0; r < runs; ++r) {
    std::ofstream(data / "after-the-backup.txt") << "changed";
    auto t0 = Clock::now();
    const auto restored = host_core::restore_backup(data, made->id, false);
    ours.push_back(seconds_since(t0));
    if (!restored) {
      std::fprintf(stderr, "restore failed: %s\n", restored.error().c_str());
      return 1;
    }
    std::ofstream(data / "after-the-backup.txt") << "changed";
    t0 = Clock::now();
    if (!plain_restore(data, backup, dir / "aside")) {
      std::fprintf(stderr, "the plain copies failed\n");
      return 1;
    }
    plain.push_back(seconds_since(t0));
    std::printf("run %d: restore_backup %.2f s, cp -a aside + clear + cp -a in + sync %.2f s\n", r + 1, ours.back(),
                plain.back());
    t0 = Clock::now();
    const auto another = host_core::backup_now(data, false);
    backed.push_back(seconds_since(t0));
    if (!another) {
      std::fprintf(stderr, "backup failed: %s\n", another.error().c_str());
      return 1;
    }
    fs::remove_all(data / "backups" / another->id);
    t0 = Clock::now();
    if (!plain_backup(data, dir / "copy")) {
      std::fprintf(stderr, "the plain copy failed\n");
      return 1;
    }
    copied.push_back(seconds_since(t0));
    fs::remove_all(dir / "copy");
    std::printf("run %d: backup_now %.2f s, cp -a + sync %.2f s\n", r + 1, backed.back(), copied.back());
  }
  std::sort(ours.begin(), ours.end());
  std::sort(plain.begin(), plain.end());
  const double a = ours[ours.size() / 2], b = plain[plain.size() / 2];
  std::printf("median: restore_backup %.2f s, plain copies %.2f s, ratio %.2f\n", a, b, a / b);
  std::sort(backed.begin(), backed.end());
  std::sort(copied.begin(), copied.end());
  const double c = backed[backed.size() / 2], e = copied[copied.size() / 2];
  std::printf("median: backup_now %.2f s, cp -a + sync %.2f s, ratio %.2f\n", c, e, c / e);
  return 0;
}

}  // namespace host_restore_time

int main(int argc, char** argv) { return host_restore_time::run(argc, argv); }
