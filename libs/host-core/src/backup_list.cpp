// The listing and pruning of the backups, and the free-space guard.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>

#include "admin/backup.hpp"
#include "admin/restore_mark.hpp"
#include "admin/whole_backup.hpp"
#include "platform/file_lock.hpp"
#include "backups_internal.hpp"
#include "host_core/backups.hpp"

namespace host_core {

namespace fs = std::filesystem;
using namespace detail;

namespace {

std::uint64_t parse_at_ms(std::string_view name) {
  while (name.starts_with(backup_prefix)) name.remove_prefix(backup_prefix.size());
  if (name.starts_with('+')) name.remove_prefix(1);
  if (name.empty()) return 0;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
  if (ec != std::errc() || end != name.data() + name.size()) return 0;
  return value;
}

// The backups folder of a listing or a prune: one that cannot be used
// holds no backup to list or remove.
std::expected<fs::path, std::string> backups_of(const fs::path& data_given) {
  const auto data_dir = admin::data_folder_reached(data_given);
  if (!data_dir) return std::unexpected(data_dir.error());
  return admin::backups_folder(*data_dir, /*make=*/false, real_file_ops());
}

std::optional<fs::path> backups_to_read(const fs::path& data_given) {
  auto folder = backups_of(data_given);
  if (!folder) return std::nullopt;
  return std::move(*folder);
}

// A whole backup as the listing found it, and whether it keeps a list of
// its own (admin::BackupVerdict).
struct Listed {
  BackupInfo info;
  bool own_list = false;
};

std::vector<Listed> whole_in(const std::optional<fs::path>& backups) {
  std::vector<Listed> out;
  if (!backups) return out;
  std::error_code ec;
  fs::directory_iterator it(*backups, ec);
  if (ec) return out;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code st_ec;
    const auto status = it->symlink_status(st_ec);
    if (st_ec || !fs::is_directory(status)) continue;  // a link to a folder is not a backup
    const std::string name = it->path().filename().string();
    if (name.size() < backup_prefix.size() || !name.starts_with(backup_prefix)) continue;
    if (admin::is_name_claim(it->path())) continue;  // a name taken, no backup
    // A folder under a backup's name that is no whole backup is never
    // counted, kept in a whole one's place, removed or restored.
    const auto verdict = admin::judge_backup(it->path(), admin::WholeCheck::listed);
    if (verdict.not_whole) continue;
    Listed listed;
    listed.info.id = name;
    listed.info.at_ms = parse_at_ms(name);
    listed.own_list = verdict.own_list;
    out.push_back(std::move(listed));
  }
  std::stable_sort(out.begin(), out.end(), [](const Listed& a, const Listed& b) { return a.info.at_ms > b.info.at_ms; });
  return out;
}

std::vector<BackupInfo> listed_in(const std::optional<fs::path>& backups) {
  std::vector<BackupInfo> out;
  for (Listed& listed : whole_in(backups)) out.push_back(std::move(listed.info));
  return out;
}

}  // namespace

std::vector<BackupInfo> list_backups(const fs::path& data_dir) {
  const auto backups = backups_to_read(data_dir);
  auto out = listed_in(backups);
  for (auto& info : out) info.bytes = dir_size(*backups / info.id);
  return out;
}

std::vector<BackupInfo> list_backups_unsized(const fs::path& data_dir) { return listed_in(backups_to_read(data_dir)); }

std::vector<std::string> prune_backups(const fs::path& data_dir, std::uint32_t keep, FileOps& ops) {
  std::vector<std::string> removed;
  if (keep == 0) return removed;
  const auto folder = backups_to_read(data_dir);
  if (!folder) return removed;
  const fs::path& backups = *folder;
  const auto all = whole_in(folder);
  // Only a backup older than the last one kept with a list of its own may
  // go (no other stands in for one): where none is, nothing is read whole.
  std::size_t own_lists = 0;
  std::size_t last_kept = all.size();
  for (std::size_t i = 0; i < all.size() && last_kept == all.size(); ++i)
    if (all[i].own_list && ++own_lists == keep) last_kept = i;
  if (last_kept + 1 >= all.size()) return removed;
  // A backup counts among those kept only once its own list is read whole
  // (a listing reads only its first bytes), and it is held for reading
  // while the older ones go, so that no other prune removes it meanwhile.
  // One without a list of its own may hold other bytes than it was made
  // with and still pass its checks: it never stands in for one with a list,
  // and goes only once as many of those as are kept are newer than it.
  struct Kept {
    std::string id;
    platform::FileLock hold;
  };
  std::vector<Kept> kept;
  const auto restores = [&](const std::string& id) {
    const auto verdict = admin::judge_backup(backups / id, admin::WholeCheck::kept);
    return !verdict.not_whole && verdict.own_list;
  };
  for (std::size_t i = 0; i < all.size();) {
    const std::string& id = all[i].info.id;
    if (kept.size() < keep) {
      if (all[i].own_list)
        if (auto hold = admin::hold_for_reading(backups / id, /*wait=*/false, {}); hold && restores(id))
          kept.push_back(Kept{id, std::move(*hold)});
      ++i;
      continue;
    }
    // Decided once its lock is held: the backup an unfinished restore will be
    // finished from is not old, it is in use (a restore marks the folder
    // only while it holds its backup for reading, so no mark can name this
    // one from then on unless it already does; one that cannot be read may),
    // and it goes only while each kept in its place still restores (one
    // changed since it was read is read again).
    std::optional<std::size_t> failed_kept;
    const auto still_to_go = [&]() -> std::expected<void, std::string> {
      const auto mark = admin::read_restore_mark(data_dir);
      if (!mark) return std::unexpected(mark.error());
      if (*mark && (*mark)->backup == id) return std::unexpected(std::string("an unfinished restore is from it"));
      for (std::size_t k = 0; k < kept.size(); ++k)
        if (!restores(kept[k].id)) {
          failed_kept = k;
          return std::unexpected(std::string("a backup kept in its place no longer restores"));
        }
      return {};
    };
    // Locked, so that no restore of any process copies from it meanwhile (a
    // restore under way holds it, and it is passed by), and out of the
    // listing first, so that a removal cut short leaves no partial backup
    // to restore, only a work folder the next sweep takes.
    const auto retired = admin::retire_folder(backups / id, backups, admin::host_work_stem, ops, still_to_go);
    if (!retired) {
      // Not counted: this one, the next older, may be kept in its place.
      if (failed_kept) {
        kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(*failed_kept));
        continue;
      }
      ++i;
      continue;
    }
    (void)ops.remove_tree(retired->path);
    removed.push_back(id);
    ++i;
  }
  return removed;
}

std::expected<std::uint64_t, std::string> free_space(const fs::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::unexpected(sys_text(errno));
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

namespace {

// Not made yet: the first backup makes it in the data folder.
std::expected<std::uint64_t, std::string> free_where(const fs::path& backups, const fs::path& data_dir) {
  struct stat st {};
  return free_space(::stat(backups.c_str(), &st) == 0 ? backups : admin::data_folder_named(data_dir));
}

}  // namespace

std::expected<std::uint64_t, std::string> backups_free_space(const fs::path& data_dir) {
  const auto folder = backups_of(data_dir);
  if (!folder) return std::unexpected(folder.error());
  return free_where(*folder, data_dir);
}

BackupsSummary backups_summary(const fs::path& data_dir) {
  BackupsSummary out;
  auto folder = backups_of(data_dir);
  if (!folder) {
    out.refused = std::move(folder.error());
    return out;
  }
  out.backups = listed_in(*folder);
  if (const auto free = free_where(*folder, data_dir)) out.free_bytes = *free;
  return out;
}

}  // namespace host_core
