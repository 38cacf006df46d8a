#include "host_core/backups.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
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

std::expected<void, std::string> FileOps::copy_file(const fs::path& from, const fs::path& to) {
  return admin::copy_file_no_follow(from, to);
}

std::expected<void, std::string> FileOps::rename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(sys_text(errno));
  return {};
}

std::expected<void, std::string> FileOps::remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(sys_text(errno));
  return {};
}

std::expected<void, std::string> FileOps::remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

FileOps& real_file_ops() {
  static FileOps ops;
  return ops;
}

std::expected<void, std::string> copy_tree(const fs::path& source, const fs::path& destination, bool top_level,
                                           FileOps& ops) {
  return admin::copy_tree_with(source, destination, top_level,
                               [&ops](const fs::path& from, const fs::path& to) { return ops.copy_file(from, to); });
}

std::uint64_t dir_size(const fs::path& folder) { return admin::tree_size(folder); }

std::expected<BackupInfo, std::string> backup_now(const fs::path& data_dir, bool server_running, FileOps& ops) {
  if (server_running)
    return std::unexpected(std::string("Stop the server before backing up — a live database can produce a torn copy."));
  struct stat st {};
  if (::stat(data_dir.c_str(), &st) != 0)
    return std::unexpected(std::string("Nothing to back up yet — the data folder does not exist."));
  // A partly restored folder is no data to keep.
  const auto unfinished = admin::read_restore_mark(data_dir);
  if (!unfinished || *unfinished)
    return std::unexpected(fmt::format("Backup not made: a restore into {} has not finished. Start the server from the "
                                       "host, or restore {} again, to finish it first.",
                                       data_dir.string(), unfinished && *unfinished ? (*unfinished)->backup : "its backup"));
  const fs::path backups = data_dir / "backups";
  if (auto made = platform::create_private_dirs(backups); !made)
    return std::unexpected(fmt::format("{}{}: {}", backup_failed_prefix, backups.string(), made.error()));
  const std::uint64_t started_ms = now_ms();
  // Built under a hidden name, locked until it ends: the listing never shows
  // it, and only once this backup is gone may another backup's sweep take it.
  auto work = admin::make_work_folder(backups, admin::host_work_stem);
  if (!work) return std::unexpected(std::string(backup_failed_prefix) + work.error());
  auto discard = [&] { (void)ops.remove_tree(work->path); };
  if (auto copied = admin::copy_backup_tree_with(
          data_dir, work->path, [&ops](const fs::path& from, const fs::path& to) { return ops.copy_file(from, to); });
      !copied) {
    discard();
    return std::unexpected(std::string(backup_failed_prefix) + copied.error());
  }
  const auto ms = admin::publish_folder(work->path, backups, started_ms,
                                        [](std::uint64_t n) { return fmt::format("{}{}", backup_prefix, n); });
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
  for (std::size_t i = keep; i < all.size(); ++i)
    if (ops.remove_tree(data_dir / "backups" / all[i].id)) removed.push_back(all[i].id);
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
  if (auto made = platform::create_private_dirs(destination); !made) {
    problems.push_back(fmt::format("could not create {}: {}", destination.string(), made.error()));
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

// The data folder's lock for a restore, naming this process in it.
std::expected<platform::FileLock, std::string> lock_for_restore(const fs::path& data_dir) {
  const fs::path lock_path = data_dir / admin::data_lock_file;
  auto lock = platform::lock_file_naming_holder(lock_path);
  if (lock) return std::move(*lock);
  if (lock.error().kind == platform::LockError::Kind::held) {
    const auto& holder = lock.error().holder;
    return std::unexpected(holder ? fmt::format("{} (Process {} is using this data folder.)", stop_first, *holder)
                                  : std::string(stop_first));
  }
  return std::unexpected(fmt::format("Restore not started: could not lock the data folder ({}: {}). Nothing in {} was "
                                     "changed.",
                                     lock_path.string(), lock.error().text, data_dir.string()));
}

// Everything written on the volume that holds `folder` made durable: the
// many files of a tree copy at once.
std::expected<void, std::string> flush_volume(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("could not flush {}: {}", folder.string(), sys_text(errno)));
  const int err = ::syncfs(fd) == 0 ? 0 : errno;
  ::close(fd);
  if (err != 0) return std::unexpected(fmt::format("could not flush {}: {}", folder.string(), sys_text(err)));
  return {};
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

// The current data copied into a locked work folder, checked against the data
// folder, made durable and only then named ".restore-aside-<ms>": a copy cut
// short is never taken for one, and goes with the next backup or restore.
std::expected<fs::path, std::string> set_current_data_aside(const fs::path& data_dir, FileOps& ops) {
  const fs::path backups = data_dir / "backups";
  const std::uint64_t ms = now_ms();
  auto work = admin::make_work_folder(backups, admin::restore_work_stem);
  if (!work) return std::unexpected(work.error());
  auto made = copy_tree(data_dir, work->path, true, ops);
  if (made) made = verify_copy(work->path, data_dir);
  if (made) made = flush_volume(work->path);
  if (!made) {
    (void)ops.remove_tree(work->path);
    return std::unexpected(made.error());
  }
  const auto named = admin::publish_folder(work->path, backups, ms, [](std::uint64_t n) {
    return fmt::format("{}{}", restore_aside_prefix, n);
  });
  if (!named) {
    (void)ops.remove_tree(work->path);
    return std::unexpected(named.error());
  }
  return backups / fmt::format("{}{}", restore_aside_prefix, *named);
}

enum class Ended { restored, rolled_back, not_rolled_back };

struct RestoreEnd {
  Ended how = Ended::restored;
  std::string reason;    // why the copy in failed
  std::string rollback;  // why the rollback did not complete
};

// The safety copy put back and checked, made durable, and only then the mark
// removed; a rollback that did not complete keeps it.
std::expected<void, std::vector<std::string>> roll_back_and_unmark(const fs::path& data_dir, const fs::path& aside,
                                                                   FileOps& ops) {
  auto rolled = roll_back_restore(data_dir, aside, ops);
  if (!rolled) return rolled;
  if (auto flushed = flush_volume(data_dir); !flushed) return std::unexpected(std::vector{flushed.error()});
  if (auto unmarked = admin::remove_restore_mark(data_dir); !unmarked)
    return std::unexpected(std::vector{unmarked.error()});
  return {};
}

// Clears the data folder, copies the backup in and checks it; on a failure
// puts the safety copy back and checks that. The mark goes once either is
// checked and on disk; a rollback that did not complete keeps it.
RestoreEnd put_backup_in(const fs::path& data_dir, const fs::path& backup, const fs::path& aside, FileOps& ops) {
  std::expected<void, std::string> step;
  if (auto cleared = clear_data_folder(data_dir, false, ops); !cleared) {
    std::string joined;
    for (const auto& p : cleared.error()) joined += (joined.empty() ? "" : "; ") + p;
    step = std::unexpected(joined);
  }
  if (step) step = copy_tree(backup, data_dir, true, ops);
  if (step) step = verify_copy(data_dir, backup);
  if (step) step = flush_volume(data_dir);
  if (step) step = admin::remove_restore_mark(data_dir);
  if (step) {
    (void)ops.remove_tree(aside);
    return {};
  }
  RestoreEnd end{Ended::rolled_back, step.error(), {}};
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
  return fmt::format(
      "Restore of {} failed ({}) and the automatic rollback did NOT complete ({}). {} may be partly restored. Do not "
      "start the server. Your previous data is preserved, complete, at {}.",
      id, end.reason, end.rollback, data_dir.string(), aside.string());
}

}  // namespace

std::expected<void, std::string> restore_backup(const fs::path& data_dir, std::string_view id, bool server_running,
                                                FileOps& ops) {
  if (server_running) return std::unexpected(std::string(stop_first));
  const fs::path backups = data_dir / "backups";
  if (id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos ||
      id.find("..") != std::string_view::npos || id.size() < backup_prefix.size() || !id.starts_with(backup_prefix) ||
      !is_real_dir(backups / id))
    return std::unexpected(std::string("Unknown backup id."));
  const fs::path backup = backups / id;

  // A server started outside this host on the same folder holds its lock;
  // holding it here also keeps one from starting until the restore ends.
  const auto lock = lock_for_restore(data_dir);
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
  } else {
    auto set_aside = set_current_data_aside(data_dir, ops);
    if (!set_aside)
      return std::unexpected(fmt::format(
          "Restore not started: could not set your current data aside ({}). Nothing in {} was changed.",
          set_aside.error(), data_dir.string()));
    aside = std::move(*set_aside);
    mark.safety_copy = aside.filename().string();
  }
  if (!*unfinished || **unfinished != mark) {
    if (auto marked = admin::write_restore_mark(data_dir, mark); !marked) {
      if (!*unfinished) (void)ops.remove_tree(aside);
      return std::unexpected(fmt::format("Restore not started: could not mark the data folder ({}). Nothing in {} was "
                                         "changed.",
                                         marked.error(), data_dir.string()));
    }
  }
  const auto end = put_backup_in(data_dir, backup, aside, ops);
  if (end.how == Ended::restored) return {};
  return std::unexpected(restore_failed_text(id, data_dir, aside, end));
}

std::expected<std::optional<std::string>, std::string> finish_unfinished_restore(const fs::path& data_dir,
                                                                                 FileOps& ops) {
  const auto unreadable = [&](const std::string& why) {
    return std::unexpected(fmt::format(
        "A restore into {} did not finish and its mark cannot be read ({}). The data from before the restore is in a "
        "\"{}\" folder of {}.",
        data_dir.string(), why, restore_aside_prefix, (data_dir / "backups").string()));
  };
  // Most starts find no mark and take no lock.
  if (const auto seen = admin::read_restore_mark(data_dir); !seen)
    return unreadable(seen.error());
  else if (!*seen)
    return std::nullopt;
  const auto lock = lock_for_restore(data_dir);
  if (!lock)
    return std::unexpected(
        fmt::format("A restore into {} did not finish and could not be finished now: {}", data_dir.string(), lock.error()));
  // Read again under the lock: the mark is what its holder left.
  const auto unfinished = admin::read_restore_mark(data_dir);
  if (!unfinished) return unreadable(unfinished.error());
  if (!*unfinished) return std::nullopt;
  const admin::RestoreMark& mark = **unfinished;
  const fs::path backup = data_dir / "backups" / mark.backup;
  const fs::path aside = data_dir / "backups" / mark.safety_copy;
  if (!is_real_dir(aside))
    return std::unexpected(fmt::format(
        "The restore of {} did not finish and its safety copy {} is missing, so it is not finished on its own: {} may "
        "be partly restored.",
        mark.backup, aside.string(), data_dir.string()));
  if (backup_still_whole(backup, mark)) {
    const auto end = put_backup_in(data_dir, backup, aside, ops);
    if (end.how == Ended::restored)
      return fmt::format("The restore of {} had not finished: it was finished from the backup, and the safety copy {} "
                         "was removed.",
                         mark.backup, aside.string());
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
