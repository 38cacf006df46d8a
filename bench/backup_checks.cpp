// What the checks of whole backups cost the host, on a data folder of every
// store with a chat store of a million messages: the offline backup beside
// `cp -a` and a flush; pruning to 10 of 20 backups (each kept one read whole
// against its list), first after a start and again once one more backup is
// made, beside `sha256sum` of those backups' files; the listing of 30
// backups made before lists (each store looked at, none read whole) and of
// listed ones; and the restore of each kind.
//
// usage: backup_checks [--messages N] [--backups B] [--keep K] [--unlisted U]
//        (defaults: N 1000000, B 20, K 10, U 30)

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

namespace backup_checks {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

bool shell(const std::string& script, const std::vector<std::string>& args) {
  support::ProcessOptions o;
  o.binary = "/bin/sh";
  o.args = {"-c", script, "sh"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  return support::run(std::move(o), std::chrono::minutes(30)).code == 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int run(int argc, char** argv) {
  int messages = 1'000'000, backups = 20, keep = 10, unlisted = 30;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const int value = std::stoi(argv[i + 1]);
    if (flag == "--messages") messages = value;
    if (flag == "--backups") backups = value;
    if (flag == "--keep") keep = value;
    if (flag == "--unlisted") unlisted = value;
  }
  support::TempDir dir("qv-backup-checks");
  const fs::path data = dir / "data";
  if (!bench_data::make_data_folder(data, messages)) {
    std::fprintf(stderr, "could not make the data folder\n");
    return 1;
  }
  std::printf("chat store: %llu bytes, %d messages\n",
              static_cast<unsigned long long>(fs::file_size(data / "messaging.db")), messages);

  // The offline backups, beside the plain copy.
  std::vector<double> made, copied;
  std::vector<std::string> ids;
  for (int i = 0; i < backups; ++i) {
    auto t0 = Clock::now();
    const auto info = host_core::backup_now(data, false);
    made.push_back(seconds_since(t0));
    if (!info) {
      std::fprintf(stderr, "backup failed: %s\n", info.error().c_str());
      return 1;
    }
    ids.push_back(info->id);
    if (i < 3) {
      t0 = Clock::now();
      if (!shell("set -e; mkdir -p \"$2\"; for e in \"$1\"/*; do case \"${e##*/}\" in backups) continue;; esac; "
                 "cp -a \"$e\" \"$2\"/; done; sync -f \"$2\"; rm -rf \"$2\"",
                 {data.string(), (dir / "copy").string()}))
        return 1;
      copied.push_back(seconds_since(t0));
    }
  }
  std::printf("backup_now: median %.2f s of %d; cp -a + sync: median %.2f s\n", median(made), backups, median(copied));

  // Listing the listed ones.
  auto t0 = Clock::now();
  const auto listed = host_core::list_backups(data);
  std::printf("list_backups of %zu listed backups: %.3f s\n", listed.size(), seconds_since(t0));

  // Pruning, first after a start: each kept backup read whole.
  const fs::path all = data / "backups";
  std::vector<std::string> kept_paths;
  for (int i = backups - keep; i < backups; ++i) kept_paths.push_back((all / ids[static_cast<std::size_t>(i)]).string());
  // The yardstick: each file of the kept backups read whole and digested.
  t0 = Clock::now();
  {
    support::ProcessOptions o;
    o.binary = "/bin/sh";
    o.args = {"-c", "find \"$@\" -type f -print0 | xargs -0 sha256sum > /dev/null", "sh"};
    o.args.insert(o.args.end(), kept_paths.begin(), kept_paths.end());
    if (support::run(std::move(o), std::chrono::minutes(30)).code != 0) return 1;
  }
  const double digest_seconds = seconds_since(t0);
  t0 = Clock::now();
  const auto removed = host_core::prune_backups(data, static_cast<std::uint32_t>(keep));
  const double first_prune = seconds_since(t0);
  std::printf("prune_backups to %d of %d, first after a start: %.2f s (removed %zu); sha256sum of the kept backups: "
              "%.2f s\n",
              keep, backups, first_prune, removed.size(), digest_seconds);
  const auto another = host_core::backup_now(data, false);
  if (!another) return 1;
  t0 = Clock::now();
  const auto removed_again = host_core::prune_backups(data, static_cast<std::uint32_t>(keep));
  std::printf("prune_backups to %d after one more backup: %.2f s (removed %zu)\n", keep, seconds_since(t0),
              removed_again.size());

  // The restore of a listed backup.
  std::ofstream(data / "after-the-backup.txt") << "changed";
  t0 = Clock::now();
  auto restored = host_core::restore_backup(data, another->id, false);
  std::printf("restore_backup of a listed backup: %.2f s%s\n", seconds_since(t0), restored ? "" : " (FAILED)");
  if (!restored) std::fprintf(stderr, "%s\n", restored.error().c_str());

  // Backups made before lists: copies of one without its list, first
  // listed after a start, then again.
  const fs::path model = all / another->id;
  for (int i = 0; i < unlisted; ++i) {
    const fs::path copy = all / ("host-backup-" + std::to_string(1000 + i));
    if (!shell("cp -a \"$1\" \"$2\" && rm \"$2\"/backup-manifest", {model.string(), copy.string()})) return 1;
  }
  t0 = Clock::now();
  const auto first_listing = host_core::list_backups_unsized(data);
  const double first_list = seconds_since(t0);
  t0 = Clock::now();
  const auto again = host_core::list_backups_unsized(data);
  std::printf("listing with %d backups made before lists: first %.3f s, again %.3f s (%zu listed)\n", unlisted,
              first_list, seconds_since(t0), again.size());
  t0 = Clock::now();
  restored = host_core::restore_backup(data, "host-backup-1000", false);
  std::printf("restore_backup of a backup made before lists: %.2f s%s\n", seconds_since(t0), restored ? "" : " (FAILED)");
  if (!restored) std::fprintf(stderr, "%s\n", restored.error().c_str());
  // One that no listing has looked at yet, as after a start.
  const fs::path fresh = all / "host-backup-2000";
  if (!shell("cp -a \"$1\" \"$2\" && rm \"$2\"/backup-manifest", {model.string(), fresh.string()})) return 1;
  t0 = Clock::now();
  restored = host_core::restore_backup(data, "host-backup-2000", false);
  std::printf("restore_backup of a backup made before lists, not listed before: %.2f s%s\n", seconds_since(t0),
              restored ? "" : " (FAILED)");
  if (!restored) std::fprintf(stderr, "%s\n", restored.error().c_str());
  (void)first_listing;
  return 0;
}

}  // namespace backup_checks

int main(int argc, char** argv) { return backup_checks::run(argc, argv); }
