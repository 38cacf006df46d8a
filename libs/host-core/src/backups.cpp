#include "host_core/backups.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/core.h>

#include "admin/data_folder.hpp"
#include "admin/restore_mark.hpp"
#include "host_core/event_log.hpp"
#include "platform/file_lock.hpp"
#include "platform/file_protection.hpp"

namespace host_core {

namespace fs = std::filesystem;

namespace {

std::string sys_text(int err) { return std::strerror(err); }

// What a restore, its safety copy and its rollback never touch at the top of
// the data folder: the backups and the lock.
bool left_alone_at_top(const fs::path& name) {
  return name.native() == "backups" || name.native() == admin::data_lock_file ||
         name.native() == admin::restore_mark_file;
}

bool is_real_dir(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::uint64_t parse_at_ms(std::string_view name) {
  while (name.starts_with(backup_prefix)) name.remove_prefix(backup_prefix.size());
  if (name.starts_with('+')) name.remove_prefix(1);
  if (name.empty()) return 0;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
  if (ec != std::errc() || end != name.data() + name.size()) return 0;
  return value;
}

// Reads until the block is full or the file ends; -1 on an error.
ssize_t read_block(int fd, std::vector<char>& block) {
  std::size_t got = 0;
  while (got < block.size()) {
    const ssize_t n = ::read(fd, block.data() + got, block.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// Same length and the same bytes, compared in 64 KiB blocks.
bool same_contents(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0 || sa.st_size != sb.st_size) return false;
  const int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
  if (fa < 0) return false;
  const int fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
  if (fb < 0) {
    ::close(fa);
    return false;
  }
  std::vector<char> ba(64 * 1024), bb(64 * 1024);
  bool same = false;
  for (;;) {
    const ssize_t na = read_block(fa, ba);
    const ssize_t nb = read_block(fb, bb);
    if (na < 0 || nb < 0 || na != nb) break;
    if (na == 0) {
      same = true;
      break;
    }
    if (std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(na)) != 0) break;
  }
  ::close(fa);
  ::close(fb);
  return same;
}

std::expected<void, std::string> walk_into(const fs::path& root, const fs::path& rel, bool top, TreeManifest& out) {
  const fs::path folder = rel.empty() ? root : root / rel;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", folder.string(), ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path name = it->path().filename();
    if (top && left_alone_at_top(name)) continue;
    std::error_code st_ec;
    const auto status = it->symlink_status(st_ec);
    if (st_ec) return std::unexpected(fmt::format("{}: {}", folder.string(), st_ec.message()));
    const fs::path child = rel / name;
    if (fs::is_directory(status)) {
      out.emplace(child, std::nullopt);
      if (auto r = walk_into(root, child, false, out); !r) return r;
    } else if (fs::is_regular_file(status)) {
      std::error_code size_ec;
      const auto size = fs::file_size(it->path(), size_ec);
      if (size_ec) return std::unexpected(fmt::format("{}: {}", it->path().string(), size_ec.message()));
      out.emplace(child, size);
    }
    // Links and special files are never copied, so they are not compared.
  }
  if (ec) return std::unexpected(fmt::format("{}: {}", folder.string(), ec.message()));
  return {};
}

}  // namespace

std::expected<void, std::string> FileOps::rename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(sys_text(errno));
  return {};
}

std::expected<void, std::string> FileOps::remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(sys_text(errno));
  return {};
}

std::expected<void, std::string> FileOps::flush(const fs::path& path) { return admin::flush_volume(path); }

std::expected<void, std::string> FileOps::write_file(const fs::path& path, std::string_view text) {
  (void)::unlink(path.c_str());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(sys_text(errno));
  int err = 0;
  for (std::size_t done = 0; err == 0 && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      err = errno;
    else
      done += static_cast<std::size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return std::unexpected(sys_text(err));
  return {};
}

FileOps& real_file_ops() {
  static FileOps ops;
  return ops;
}

std::expected<void, std::string> copy_tree(const fs::path& source, const fs::path& destination, bool top_level,
                                           FileOps& ops) {
  return admin::copy_tree_with(source, destination, top_level, ops);
}

std::uint64_t dir_size(const fs::path& folder) { return admin::tree_size(folder); }

namespace {

// ops.flush, its failure told with the path.
std::expected<void, std::string> flush(const fs::path& path, FileOps& ops) {
  if (auto flushed = ops.flush(path); !flushed)
    return std::unexpected(fmt::format("could not flush {}: {}", path.string(), flushed.error()));
  return {};
}

enum class Holding : std::uint8_t { backup, restore, finishing };

struct Held {
  Holding what = Holding::backup;
  std::string backup;  // the backup a restore or finishing copies from
};

// What this process does on which data folder while it holds the folder's
// lock: another thread (the keeper's scheduled backup beside a restore asked
// from the screen) is told that, not only a process id, and its pruning
// leaves the backup under restore alone.
std::mutex holdings_mu;
std::map<std::string, Held> holdings;

std::string holding_key(const fs::path& data_dir) { return data_dir.lexically_normal().string(); }

std::string holding_text(Holding what) {
  switch (what) {
    case Holding::backup:
      return "this host is backing it up";
    case Holding::restore:
      return "this host is restoring a backup into it";
    case Holding::finishing:
      return "this host is finishing a restore into it";
  }
  return {};
}

// What this process does on the folder, if it holds the folder's lock.
std::optional<std::string> own_holding(const fs::path& data_dir, const std::optional<std::int64_t>& holder) {
  if (!holder || *holder != ::getpid()) return std::nullopt;
  std::lock_guard lock(holdings_mu);
  if (const auto found = holdings.find(holding_key(data_dir)); found != holdings.end())
    return holding_text(found->second.what);
  return std::nullopt;
}

// Who holds a lock that `lock_file` found held, in the host's words: what
// this process does there, or else the holder the file names.
std::string holder_text(const std::optional<std::string>& ours, const std::optional<std::int64_t>& holder) {
  if (ours) return *ours;
  if (holder) return fmt::format("process {} is using it (a server, or a backup or restore of it)", *holder);
  return "another program is using it (a server, or a backup or restore of it)";
}

// The data folder's lock, naming this process in it, and what this process
// does under it.
class FolderHold {
 public:
  FolderHold(platform::FileLock lock, std::string key, Held held) : lock_(std::move(lock)), key_(std::move(key)) {
    std::lock_guard guard(holdings_mu);
    holdings[key_] = std::move(held);
  }
  // The backup copied from, once it is known.
  void copying_from(const std::string& backup) {
    std::lock_guard guard(holdings_mu);
    holdings[key_].backup = backup;
  }
  FolderHold(FolderHold&& other) noexcept : lock_(std::move(other.lock_)), key_(std::move(other.key_)) {
    other.key_.clear();
  }
  FolderHold& operator=(FolderHold&&) = delete;
  ~FolderHold() {
    if (key_.empty()) return;
    // Forgotten before the lock goes, so that no one is told of it after.
    {
      std::lock_guard guard(holdings_mu);
      holdings.erase(key_);
    }
    lock_ = platform::FileLock();
  }

 private:
  platform::FileLock lock_;
  std::string key_;
};

struct HoldRefusal {
  bool held = false;  // else the lock could not be taken at all
  bool ours = false;  // held by a backup, restore or finishing of this process
  std::optional<std::int64_t> holder;
  std::string text;   // who holds it, or the system's text and the lock's path
};

std::expected<FolderHold, HoldRefusal> hold_data_folder(const fs::path& data_dir, Holding what,
                                                        std::string backup = {}) {
  const fs::path lock_path = data_dir / admin::data_lock_file;
  auto lock = platform::lock_file_naming_holder(lock_path);
  if (lock) return FolderHold(std::move(*lock), holding_key(data_dir), Held{what, std::move(backup)});
  if (lock.error().kind == platform::LockError::Kind::held) {
    const auto& holder = lock.error().holder;
    const auto ours = own_holding(data_dir, holder);
    return std::unexpected(HoldRefusal{true, ours.has_value(), holder, holder_text(ours, holder)});
  }
  return std::unexpected(HoldRefusal{false, false, {}, fmt::format("{}: {}", lock_path.string(), lock.error().text)});
}

}  // namespace

std::optional<std::string> data_folder_busy(const fs::path& data_dir) {
  const fs::path lock_path = data_dir / admin::data_lock_file;
  auto lock = platform::lock_file(lock_path);
  if (lock || lock.error().kind != platform::LockError::Kind::held) return std::nullopt;
  const auto& holder = lock.error().holder;
  return holder_text(own_holding(data_dir, holder), holder);
}

std::string start_refused_as_busy(const fs::path& data_dir, std::string_view who) {
  return fmt::format("Server not started: {} is busy ({}). Start it again once that has ended.", data_dir.string(), who);
}

std::expected<BackupInfo, std::string> backup_now(const fs::path& data_dir, bool server_running, FileOps& ops) {
  if (server_running)
    return std::unexpected(std::string("Stop the server before backing up — a live database can produce a torn copy."));
  struct stat st {};
  if (::stat(data_dir.c_str(), &st) != 0)
    return std::unexpected(std::string("Nothing to back up yet — the data folder does not exist."));
  // No restore, and no server started outside the host, changes the folder
  // while it is copied.
  const auto hold = hold_data_folder(data_dir, Holding::backup);
  if (!hold) {
    if (hold.error().held)
      return std::unexpected(fmt::format("Backup not made: {} is busy ({}). Nothing was changed; back up again once "
                                         "that has ended.",
                                         data_dir.string(), hold.error().text));
    return std::unexpected(fmt::format("Backup not made: could not lock the data folder ({}). Nothing was changed.",
                                       hold.error().text));
  }
  // A partly restored folder is no data to keep.
  const auto unfinished = admin::read_restore_mark(data_dir);
  if (!unfinished || *unfinished)
    return std::unexpected(fmt::format("Backup not made: a restore into {} has not finished. Start the server from the "
                                       "host, or restore {} again, to finish it first.",
                                       data_dir.string(), unfinished && *unfinished ? (*unfinished)->backup : "its backup"));
  const fs::path backups = data_dir / "backups";
  if (auto made = admin::make_private_folder(ops, backups); !made)
    return std::unexpected(std::string(backup_failed_prefix) + made.error());
  const std::uint64_t started_ms = now_ms();
  // Built under a hidden name, locked until it ends: the listing never shows
  // it, and only once this backup is gone may another backup's sweep take it.
  auto work = admin::make_work_folder(backups, admin::host_work_stem, ops);
  if (!work) return std::unexpected(std::string(backup_failed_prefix) + work.error());
  auto discard = [&] { (void)ops.remove_tree(work->path); };
  if (auto copied = admin::copy_backup_tree_with(data_dir, work->path, ops); !copied) {
    discard();
    return std::unexpected(std::string(backup_failed_prefix) + copied.error());
  }
  // Listed only once on disk: a power cut never leaves a listed backup torn.
  if (auto flushed = flush(work->path, ops); !flushed) {
    discard();
    return std::unexpected(std::string(backup_failed_prefix) + flushed.error());
  }
  const auto ms = admin::publish_folder(
      work->path, backups, started_ms, [](std::uint64_t n) { return fmt::format("{}{}", backup_prefix, n); }, ops);
  if (!ms) {
    discard();
    return std::unexpected(std::string(backup_failed_prefix) + ms.error());
  }
  BackupInfo info;
  info.id = fmt::format("{}{}", backup_prefix, *ms);
  info.at_ms = *ms;
  info.bytes = dir_size(backups / info.id);
  return info;
}

std::vector<BackupInfo> list_backups(const fs::path& data_dir) {
  auto out = list_backups_unsized(data_dir);
  for (auto& info : out) info.bytes = dir_size(data_dir / "backups" / info.id);
  return out;
}

std::vector<BackupInfo> list_backups_unsized(const fs::path& data_dir) {
  std::vector<BackupInfo> out;
  std::error_code ec;
  fs::directory_iterator it(data_dir / "backups", ec);
  if (ec) return out;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code st_ec;
    const auto status = it->symlink_status(st_ec);
    if (st_ec || !fs::is_directory(status)) continue;  // a link to a folder is not a backup
    const std::string name = it->path().filename().string();
    if (name.size() < backup_prefix.size() || !name.starts_with(backup_prefix)) continue;
    BackupInfo info;
    info.id = name;
    info.at_ms = parse_at_ms(name);
    out.push_back(std::move(info));
  }
  std::stable_sort(out.begin(), out.end(), [](const BackupInfo& a, const BackupInfo& b) { return a.at_ms > b.at_ms; });
  return out;
}

std::vector<std::string> prune_backups(const fs::path& data_dir, std::uint32_t keep, FileOps& ops) {
  std::vector<std::string> removed;
  if (keep == 0) return removed;
  const auto all = list_backups_unsized(data_dir);
  // The backup a restore under way copies from, or an unfinished one will
  // be finished from, is not old: it is in use.
  std::set<std::string> in_use;
  if (const auto mark = admin::read_restore_mark(data_dir); mark && *mark) in_use.insert((*mark)->backup);
  {
    std::lock_guard lock(holdings_mu);
    if (const auto found = holdings.find(holding_key(data_dir)); found != holdings.end() && !found->second.backup.empty())
      in_use.insert(found->second.backup);
  }
  const fs::path backups = data_dir / "backups";
  for (std::size_t i = keep; i < all.size(); ++i) {
    if (in_use.contains(all[i].id)) continue;
    // Out of the listing first, so that a removal cut short leaves no
    // partial backup to restore, only a work folder the next sweep takes.
    const auto retired = admin::rename_to_work_name(backups / all[i].id, backups, admin::host_work_stem, ops);
    if (!retired) continue;
    (void)ops.remove_tree(*retired);
    removed.push_back(all[i].id);
  }
  return removed;
}

std::expected<std::uint64_t, std::string> free_space(const fs::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::unexpected(sys_text(errno));
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

std::expected<TreeManifest, std::string> walk_tree(const fs::path& root) {
  TreeManifest out;
  if (auto walked = walk_into(root, {}, true, out); !walked) return std::unexpected(walked.error());
  return out;
}

std::vector<std::string> compare_manifests(const TreeManifest& first, const TreeManifest& second) {
  std::vector<std::string> problems;
  for (const auto& [path, entry] : first) {
    const auto it = second.find(path);
    if (it == second.end())
      problems.push_back(fmt::format("{} is left over", path.string()));
    else if (it->second != entry)
      problems.push_back(fmt::format("{} differs", path.string()));
  }
  for (const auto& [path, entry] : second)
    if (!first.contains(path)) problems.push_back(fmt::format("{} is missing", path.string()));
  return problems;
}

std::string summarize_problems(const std::vector<std::string>& problems) {
  std::string out;
  for (std::size_t i = 0; i < problems.size() && i < 6; ++i) {
    if (i > 0) out += "; ";
    out += problems[i];
  }
  if (problems.size() > 6) out += fmt::format("; and {} more", problems.size() - 6);
  return out;
}

std::expected<void, std::string> verify_copy(const fs::path& copy, const fs::path& reference) {
  const auto c = walk_tree(copy);
  if (!c) return std::unexpected(c.error());
  const auto o = walk_tree(reference);
  if (!o) return std::unexpected(o.error());
  const auto problems = compare_manifests(*c, *o);
  if (!problems.empty())
    return std::unexpected(
        fmt::format("{} does not match {}: {}", copy.string(), reference.string(), summarize_problems(problems)));
  return {};
}

std::expected<void, std::vector<std::string>> clear_data_folder(const fs::path& folder, bool keep_going, FileOps& ops) {
  std::vector<std::string> problems;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(std::vector<std::string>{fmt::format("could not list {}: {}", folder.string(), ec.message())});
  // Removing while listing is unsafe; take the names first.
  std::vector<std::pair<fs::path, bool>> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code st_ec;
    const auto status = it->symlink_status(st_ec);
    if (st_ec) {
      problems.push_back(fmt::format("could not list {}: {}", folder.string(), st_ec.message()));
      if (!keep_going) return std::unexpected(problems);
      continue;
    }
    if (left_alone_at_top(it->path().filename())) continue;
    entries.emplace_back(it->path(), fs::is_directory(status));
  }
  if (ec) {
    problems.push_back(fmt::format("could not list {}: {}", folder.string(), ec.message()));
    if (!keep_going) return std::unexpected(problems);
  }
  for (const auto& [path, is_dir] : entries) {
    // A link is removed as a link; its target is never touched.
    const auto removed = is_dir ? ops.remove_tree(path) : ops.remove_file(path);
    if (!removed) {
      problems.push_back(fmt::format("could not remove {}: {}", path.string(), removed.error()));
      if (!keep_going) return std::unexpected(problems);
    }
  }
  if (!problems.empty()) return std::unexpected(problems);
  return {};
}

namespace {

void copy_back_into(const fs::path& source, const fs::path& destination, bool top, std::vector<std::string>& problems,
                    FileOps& ops) {
  if (auto made = admin::make_private_folder(ops, destination); !made) {
    problems.push_back("could not create " + made.error());
    return;
  }
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) {
    problems.push_back(fmt::format("could not list {}: {}", source.string(), ec.message()));
    return;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code st_ec;
    const auto status = it->symlink_status(st_ec);
    if (st_ec) {
      problems.push_back(fmt::format("could not list {}: {}", source.string(), st_ec.message()));
      continue;
    }
    if (top && left_alone_at_top(it->path().filename())) continue;
    const fs::path target = destination / it->path().filename();
    if (fs::is_directory(status)) {
      copy_back_into(it->path(), target, false, problems, ops);
    } else if (fs::is_regular_file(status)) {
      // A file that could not be replaced but already holds the same bytes is fine.
      if (auto copied = ops.copy_file(it->path(), target); !copied && !same_contents(it->path(), target))
        problems.push_back(fmt::format("could not copy back {}: {}", target.string(), copied.error()));
    }
  }
  if (ec) problems.push_back(fmt::format("could not list {}: {}", source.string(), ec.message()));
}

}  // namespace

void copy_back(const fs::path& source, const fs::path& destination, std::vector<std::string>& problems, FileOps& ops) {
  copy_back_into(source, destination, true, problems, ops);
}

std::expected<void, std::vector<std::string>> roll_back_restore(const fs::path& data_dir, const fs::path& aside,
                                                                FileOps& ops) {
  std::vector<std::string> p1;
  if (auto cleared = clear_data_folder(data_dir, true, ops); !cleared) p1 = std::move(cleared.error());
  std::vector<std::string> p2;
  copy_back(aside, data_dir, p2, ops);
  std::vector<std::string> p3;
  const auto d = walk_tree(data_dir);
  const auto a = d ? walk_tree(aside) : std::expected<TreeManifest, std::string>(std::unexpected(d.error()));
  if (!a)
    p3.push_back(fmt::format("could not check the result: {}", a.error()));
  else
    p3 = compare_manifests(*d, *a);
  if (p2.empty() && p3.empty()) return {};
  std::vector<std::string> all = std::move(p1);
  all.insert(all.end(), p2.begin(), p2.end());
  all.insert(all.end(), p3.begin(), p3.end());
  return std::unexpected(std::move(all));
}

namespace {

constexpr std::string_view stop_first = "Stop the server before restoring a backup.";

// The data folder's lock for a restore; a refusal in the host's words.
std::expected<FolderHold, std::string> lock_for_restore(const fs::path& data_dir, std::string_view id) {
  auto hold = hold_data_folder(data_dir, Holding::restore, std::string(id));
  if (hold) return std::move(*hold);
  const HoldRefusal& refused = hold.error();
  if (!refused.held)
    return std::unexpected(fmt::format("Restore not started: could not lock the data folder ({}). Nothing in {} was "
                                       "changed.",
                                       refused.text, data_dir.string()));
  if (refused.ours)
    return std::unexpected(fmt::format("Restore not started: {} is busy ({}). Nothing in {} was changed; restore "
                                       "again once that has ended.",
                                       data_dir.string(), refused.text, data_dir.string()));
  return std::unexpected(refused.holder ? fmt::format("{} (Process {} is using this data folder.)", stop_first,
                                                      *refused.holder)
                                        : std::string(stop_first));
}

struct TreeCount {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

std::expected<TreeCount, std::string> count_tree(const fs::path& root) {
  const auto manifest = walk_tree(root);
  if (!manifest) return std::unexpected(manifest.error());
  TreeCount count;
  for (const auto& [path, size] : *manifest)
    if (size) {
      ++count.files;
      count.bytes += *size;
    }
  return count;
}

// Whether the backup a mark names is still as it was when its restore began.
bool backup_still_whole(const fs::path& backup, const admin::RestoreMark& mark) {
  if (!is_real_dir(backup)) return false;
  const auto count = count_tree(backup);
  return count && count->files == mark.files && count->bytes == mark.bytes;
}

// Put in place atomically and durably: staged, renamed over, the folder
// flushed. Only then may the folder change.
std::expected<void, std::string> write_mark(const fs::path& data_dir, const admin::RestoreMark& mark, FileOps& ops) {
  const fs::path staging = data_dir / admin::restore_mark_staging;
  const fs::path path = data_dir / admin::restore_mark_file;
  if (auto written = ops.write_file(staging, admin::restore_mark_text(mark)); !written)
    return std::unexpected(fmt::format("{}: {}", staging.string(), written.error()));
  if (auto renamed = ops.rename(staging, path); !renamed)
    return std::unexpected(fmt::format("{} could not be renamed to {}: {}", staging.string(), path.string(),
                                       renamed.error()));
  return flush(data_dir, ops);
}

bool present(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// The mark, and any copy of it never put in place, removed durably.
std::expected<void, std::string> remove_mark(const fs::path& data_dir, FileOps& ops) {
  for (const std::string_view name : {admin::restore_mark_file, admin::restore_mark_staging}) {
    const fs::path path = data_dir / name;
    if (!present(path)) continue;
    if (auto removed = ops.remove_file(path); !removed)
      return std::unexpected(fmt::format("could not remove {}: {}", path.string(), removed.error()));
  }
  return flush(data_dir, ops);
}

// A safety copy that is no longer needed: renamed to a work folder's name
// first, so that whatever a removal cut short leaves goes with the next
// backup or restore. What could not be done, for the user, or empty.
std::string discard_safety_copy(const fs::path& aside, FileOps& ops) {
  const auto retired = admin::rename_to_work_name(aside, aside.parent_path(), admin::restore_work_stem, ops);
  if (!retired)
    return fmt::format("The safety copy {} could not be removed ({}); it holds the data from before the restore and "
                       "may be removed by hand.",
                       aside.string(), retired.error());
  if (auto removed = ops.remove_tree(*retired); !removed)
    return fmt::format("The safety copy could not be removed completely ({}); what is left of it, {}, goes with the "
                       "next backup or restore.",
                       removed.error(), retired->string());
  return {};
}

// The current data copied into a locked work folder, checked against the data
// folder, made durable and only then named ".restore-aside-<ms>": a copy cut
// short is never taken for one, and goes with the next backup or restore.
std::expected<fs::path, std::string> set_current_data_aside(const fs::path& data_dir, FileOps& ops) {
  const fs::path backups = data_dir / "backups";
  if (auto made = admin::make_private_folder(ops, backups); !made) return std::unexpected(made.error());
  const std::uint64_t ms = now_ms();
  auto work = admin::make_work_folder(backups, admin::restore_work_stem, ops);
  if (!work) return std::unexpected(work.error());
  auto made = copy_tree(data_dir, work->path, true, ops);
  if (made) made = verify_copy(work->path, data_dir);
  if (made) made = flush(work->path, ops);
  if (!made) {
    (void)ops.remove_tree(work->path);
    return std::unexpected(made.error());
  }
  const auto named = admin::publish_folder(
      work->path, backups, ms, [](std::uint64_t n) { return fmt::format("{}{}", restore_aside_prefix, n); }, ops);
  if (!named) {
    (void)ops.remove_tree(work->path);
    return std::unexpected(named.error());
  }
  return backups / fmt::format("{}{}", restore_aside_prefix, *named);
}

enum class Ended { restored, unmark_failed, rolled_back, not_rolled_back };

struct RestoreEnd {
  Ended how = Ended::restored;
  std::string reason;    // why the copy in failed, or the mark could not go
  std::string rollback;  // why the rollback did not complete
  std::string leftover;  // what became of a safety copy that could not be removed
};

// The safety copy put back and checked, made durable, and only then the mark
// removed; a rollback that did not complete keeps it.
std::expected<void, std::vector<std::string>> roll_back_and_unmark(const fs::path& data_dir, const fs::path& aside,
                                                                   FileOps& ops) {
  auto rolled = roll_back_restore(data_dir, aside, ops);
  if (!rolled) return rolled;
  if (auto flushed = flush(data_dir, ops); !flushed) return std::unexpected(std::vector{flushed.error()});
  if (auto unmarked = remove_mark(data_dir, ops); !unmarked) return std::unexpected(std::vector{unmarked.error()});
  return {};
}

// Clears the data folder, copies the backup in, checks it and makes it
// durable; on a failure puts the safety copy back and checks that. The mark
// goes once either is checked and on disk; a rollback that did not complete
// keeps it, and so does a mark that could not be removed: the safety copy
// stays as long as a mark may name it.
RestoreEnd put_backup_in(const fs::path& data_dir, const fs::path& backup, const fs::path& aside, FileOps& ops) {
  std::expected<void, std::string> step;
  if (auto cleared = clear_data_folder(data_dir, false, ops); !cleared) {
    std::string joined;
    for (const auto& p : cleared.error()) joined += (joined.empty() ? "" : "; ") + p;
    step = std::unexpected(joined);
  }
  if (step) step = copy_tree(backup, data_dir, true, ops);
  if (step) step = verify_copy(data_dir, backup);
  if (step) step = flush(data_dir, ops);
  if (step) {
    // The backup is in and on disk: a mark that will not go is no reason to
    // undo it.
    if (auto unmarked = remove_mark(data_dir, ops); !unmarked) return {Ended::unmark_failed, unmarked.error(), {}, {}};
    return {Ended::restored, {}, {}, discard_safety_copy(aside, ops)};
  }
  RestoreEnd end{Ended::rolled_back, step.error(), {}, {}};
  auto rolled = roll_back_and_unmark(data_dir, aside, ops);
  if (!rolled) {
    end.how = Ended::not_rolled_back;
    end.rollback = summarize_problems(rolled.error());
  }
  return end;
}

std::string restore_failed_text(std::string_view id, const fs::path& data_dir, const fs::path& aside,
                                const RestoreEnd& end) {
  if (end.how == Ended::rolled_back)
    return fmt::format(
        "Restore of {} failed ({}); your previous data was put back and checked. A safety copy is kept at {}.", id,
        end.reason, aside.string());
  if (end.how == Ended::unmark_failed)
    return fmt::format(
        "Restore of {} is not finished: the backup was put back and checked, but the data folder's mark could not be "
        "removed ({}), so the server will not start on {}. Restore {} again, or start the server from the host, to "
        "finish it. Your previous data is preserved, complete, at {}.",
        id, end.reason, data_dir.string(), id, aside.string());
  return fmt::format(
      "Restore of {} failed ({}) and the automatic rollback did NOT complete ({}). {} may be partly restored. Do not "
      "start the server. Your previous data is preserved, complete, at {}.",
      id, end.reason, end.rollback, data_dir.string(), aside.string());
}

// The refusal of a restore whose mark could not be written over a folder
// that held the data from before: the mark removed again and the safety copy
// with it, or, where the mark may stay, the copy kept and the user told that
// the folder is as it was.
std::string unmarked_start_refused(const fs::path& data_dir, std::string_view id, const fs::path& aside,
                                   const std::string& why, FileOps& ops) {
  if (auto unmarked = remove_mark(data_dir, ops); !unmarked)
    return fmt::format("Restore not started: could not mark the data folder ({}), nor take the mark away again ({}). "
                       "{} still holds your data from before the restore, and a copy of it is kept at {}. While the "
                       "mark {} is there the server will not start on the folder: restore {} again, or start the "
                       "server from the host, to complete the restore; or remove the mark to keep the data as it is.",
                       why, unmarked.error(), data_dir.string(), aside.string(),
                       (data_dir / admin::restore_mark_file).string(), id);
  std::string text =
      fmt::format("Restore not started: could not mark the data folder ({}). Nothing in {} was changed.", why,
                  data_dir.string());
  if (const std::string left = discard_safety_copy(aside, ops); !left.empty()) text += " " + left;
  return text;
}

}  // namespace

std::expected<std::string, std::string> restore_backup(const fs::path& data_dir, std::string_view id,
                                                       bool server_running, FileOps& ops) {
  if (server_running) return std::unexpected(std::string(stop_first));
  const fs::path backups = data_dir / "backups";
  if (id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos ||
      id.find("..") != std::string_view::npos || id.size() < backup_prefix.size() || !id.starts_with(backup_prefix) ||
      !is_real_dir(backups / id))
    return std::unexpected(std::string("Unknown backup id."));
  const fs::path backup = backups / id;

  // A server started outside this host on the same folder holds its lock, and
  // so does a backup; holding it here keeps either from starting until the
  // restore ends.
  const auto lock = lock_for_restore(data_dir, id);
  if (!lock) return std::unexpected(lock.error());

  const auto counted = count_tree(backup);
  if (!counted)
    return std::unexpected(fmt::format("Restore not started: could not read the backup ({}). Nothing in {} was changed.",
                                       counted.error(), data_dir.string()));
  admin::RestoreMark mark{std::string(id), {}, counted->files, counted->bytes};

  // A restore cut short left the folder partly restored: its safety copy,
  // not the folder, is the data from before, and this restore goes on from it.
  const auto unfinished = admin::read_restore_mark(data_dir);
  if (!unfinished)
    return std::unexpected(fmt::format("Restore not started: the mark of an unfinished restore cannot be read ({}).",
                                       unfinished.error()));
  fs::path aside;
  if (*unfinished) {
    aside = backups / (*unfinished)->safety_copy;
    if (!is_real_dir(aside))
      return std::unexpected(fmt::format(
          "Restore not started: an earlier restore into {} did not finish, and its safety copy {} is missing.",
          data_dir.string(), aside.string()));
    mark.safety_copy = (*unfinished)->safety_copy;
    if (**unfinished != mark)
      if (auto marked = write_mark(data_dir, mark, ops); !marked)
        // Either mark names the same safety copy and a whole backup.
        return std::unexpected(fmt::format(
            "Restore not started: could not mark the data folder ({}). {} is still partly restored by the earlier "
            "restore of {}; your data from before it is preserved, complete, at {}.",
            marked.error(), data_dir.string(), (*unfinished)->backup, aside.string()));
  } else {
    auto set_aside = set_current_data_aside(data_dir, ops);
    if (!set_aside)
      return std::unexpected(fmt::format(
          "Restore not started: could not set your current data aside ({}). Nothing in {} was changed.",
          set_aside.error(), data_dir.string()));
    aside = std::move(*set_aside);
    mark.safety_copy = aside.filename().string();
    if (auto marked = write_mark(data_dir, mark, ops); !marked)
      return std::unexpected(unmarked_start_refused(data_dir, id, aside, marked.error(), ops));
  }
  const auto end = put_backup_in(data_dir, backup, aside, ops);
  if (end.how == Ended::restored) return end.leftover;
  return std::unexpected(restore_failed_text(id, data_dir, aside, end));
}

std::expected<std::optional<std::string>, std::string> finish_unfinished_restore(const fs::path& data_dir,
                                                                                 FileOps& ops) {
  // Taken before the mark is read: the mark is then what its last holder
  // left, and no restore or backup runs beside this one.
  auto lock = hold_data_folder(data_dir, Holding::finishing);
  if (!lock) {
    if (lock.error().held)
      return std::unexpected(start_refused_as_busy(data_dir, lock.error().text));
    return std::unexpected(
        fmt::format("Server not started: could not lock the data folder ({}).", lock.error().text));
  }
  const auto unfinished = admin::read_restore_mark(data_dir);
  if (!unfinished)
    return std::unexpected(fmt::format(
        "A restore into {} did not finish and its mark cannot be read ({}). The data from before the restore is in a "
        "\"{}\" folder of {}.",
        data_dir.string(), unfinished.error(), restore_aside_prefix, (data_dir / "backups").string()));
  if (!*unfinished) return std::nullopt;
  const admin::RestoreMark& mark = **unfinished;
  lock->copying_from(mark.backup);
  const fs::path backup = data_dir / "backups" / mark.backup;
  const fs::path aside = data_dir / "backups" / mark.safety_copy;
  if (!is_real_dir(aside))
    return std::unexpected(fmt::format(
        "The restore of {} did not finish and its safety copy {} is missing, so it is not finished on its own: {} may "
        "be partly restored.",
        mark.backup, aside.string(), data_dir.string()));
  if (backup_still_whole(backup, mark)) {
    const auto end = put_backup_in(data_dir, backup, aside, ops);
    if (end.how == Ended::restored) {
      if (!end.leftover.empty())
        return fmt::format("The restore of {} had not finished: it was finished from the backup. {}", mark.backup,
                           end.leftover);
      return fmt::format("The restore of {} had not finished: it was finished from the backup, and the safety copy {} "
                         "was removed.",
                         mark.backup, aside.string());
    }
    const std::string failed = restore_failed_text(mark.backup, data_dir, aside, end);
    if (end.how == Ended::rolled_back)
      return fmt::format("The restore of {} had not finished and could not be finished: {}", mark.backup, failed);
    return std::unexpected(fmt::format("The restore of {} had not finished: {}", mark.backup, failed));
  }
  auto rolled = roll_back_and_unmark(data_dir, aside, ops);
  if (!rolled)
    return std::unexpected(fmt::format(
        "The restore of {} did not finish, its backup is no longer whole, and putting the safety copy back did NOT "
        "complete ({}). Your previous data is preserved, complete, at {}.",
        mark.backup, summarize_problems(rolled.error()), aside.string()));
  return fmt::format("The restore of {} had not finished and its backup is no longer whole: your previous data was put "
                     "back from the safety copy {}, which is kept.",
                     mark.backup, aside.string());
}

}  // namespace host_core
