// The tree copies, walks, checks, clearing and rollback of the host's backup
// and restore, and the file calls they all make.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <system_error>
#include <vector>

#include <fmt/core.h>

#include "admin/backup.hpp"
#include "admin/data_folder.hpp"
#include "backups_internal.hpp"
#include "common/fs.hpp"
#include "host_core/backups.hpp"

namespace host_core {

namespace fs = std::filesystem;

namespace detail {

// Copies the text at once, since strerror may reuse its buffer on a later call.
std::string sys_text(int err) { return std::strerror(err); }

bool left_alone_at_top(const fs::path& name) { return admin::left_alone_at_top(name.native()); }

// An error means the look itself failed. Nothing at the path is no error: it gives false, like
// anything that is not a folder.
std::expected<bool, std::string> is_real_dir(const fs::path& p) {
  const auto mode = common::mode_at(p);
  if (!mode) return std::unexpected(mode.error());
  return *mode && S_ISDIR(**mode);
}

std::expected<void, std::string> flush(const fs::path& path, FileOps& ops) {
  if (auto flushed = ops.flush(path); !flushed)
    return std::unexpected(fmt::format("could not flush {}: {}", common::shown(path), flushed.error()));
  return {};
}

}  // namespace detail

using namespace detail;

namespace {

// Same length and the same bytes.
bool same_contents(const fs::path& a, const fs::path& b) { return common::same_bytes(a, b).value_or(false); }

// Each folder and file of the tree as its copies take it, without what is
// left alone at its top, given to `visit` as (relative path, what holds its
// bytes, whether a folder).
template <class Visit>
std::expected<void, std::string> walk_into(const fs::path& root, const Visit& visit, bool* refused = nullptr) {
  // Both sides of a comparison come through here, so the same names are left out of each and none
  // of them shows up as a difference.
  return admin::walk_data_tree(root, admin::TreeTop::data_folder, admin::WalkMode::strict, visit, refused);
}

}  // namespace

// An existing file at `to` is replaced in one step. The two paths must lie on one file system, as
// rename does not copy.
std::expected<void, std::string> FileOps::rename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(sys_text(errno));
  return {};
}

// Removes a link itself and not its target. A missing file is an error here, and a folder is
// refused.
std::expected<void, std::string> FileOps::remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(sys_text(errno));
  return {};
}

// The old entry is unlinked first, so the text goes into a new file with mode 0600; truncating the
// old one would keep its mode and change the bytes seen through its other hard links. The unlink
// result is ignored because there is often nothing to remove, and an obstacle that remains shows
// up in the open.
std::expected<void, std::string> FileOps::write_file(const fs::path& path, std::string_view text) {
  (void)::unlink(path.c_str());
  // O_NOFOLLOW makes the open fail if a link stands at the path after the unlink, so the text is
  // not written through it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(sys_text(errno));
  int err = 0;
  // A write may take fewer bytes than asked: of 10 bytes it may take 4, and the next turn offers
  // the remaining 6. An interrupted call is repeated from the same place. Empty text skips the
  // loop and leaves an empty file.
  for (std::size_t done = 0; err == 0 && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      err = errno;
    else
      done += static_cast<std::size_t>(n);
  }
  // The flush is tried only when all bytes were written, but the close runs in any case so the
  // descriptor is not leaked. The first error is the one reported.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return std::unexpected(sys_text(err));
  return {};
}

void FileOps::before_locking(const fs::path&) {}

// One object shared by all callers, made on the first call and alive until the program ends.
FileOps& real_file_ops() {
  static FileOps ops;
  return ops;
}

std::expected<void, std::string> copy_tree(const fs::path& source, const fs::path& destination, bool top_level,
                                           FileOps& ops) {
  return admin::copy_tree_with(source, destination, top_level, ops);
}

std::uint64_t dir_size(const fs::path& folder) { return admin::tree_size(folder); }

// Maps each relative path to its file size, with nullopt for a folder, so a folder and an empty
// file (size 0) stay distinct. The first error ends the walk and no partial manifest is returned.
std::expected<TreeManifest, std::string> walk_tree(const fs::path& root) {
  TreeManifest out;
  const auto visit = [&](const admin::WalkedEntry& entry) -> std::expected<void, std::string> {
    if (entry.folder) {
      out.emplace(entry.rel, std::nullopt);
      return {};
    }
    std::error_code size_ec;
    // The size is read from the path that holds the bytes, while the key is the entry's place in
    // the tree; for a linked file the two differ.
    const auto size = fs::file_size(entry.from, size_ec);
    if (size_ec) return std::unexpected(fmt::format("{}: {}", common::shown(entry.from), size_ec.message()));
    out.emplace(entry.rel, size);
    return {};
  };
  if (auto walked = walk_into(root, visit); !walked) return std::unexpected(walked.error());
  return out;
}

namespace detail {

// Like walk_tree, but keeps the identity and times of each file, so that a file replaced or
// rewritten at the same size is still noticed. `refused` may be null and is written only on
// failure.
std::expected<TreeRecord, std::string> look_at_tree(const fs::path& root, bool* refused) {
  TreeRecord out;
  bool look_refused = false;
  const auto visit = [&](const admin::WalkedEntry& entry) -> std::expected<void, std::string> {
    if (entry.folder) {
      out.emplace(entry.rel, std::nullopt);
      return {};
    }
    struct stat st {};
    if (::lstat(entry.from.c_str(), &st) != 0) {
      // A file that vanished after the walk named it is a change under way, not a refusal. Other
      // errors, such as EACCES, count as the system refusing the look.
      look_refused = errno != ENOENT && errno != ENOTDIR;
      return std::unexpected(fmt::format("{}: {}", common::shown(entry.from), sys_text(errno)));
    }
    out.emplace(entry.rel, FileSeen{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                                    static_cast<std::uint64_t>(st.st_size), common::file_time_ns(st.st_mtim),
                                    common::file_time_ns(st.st_ctim), entry.linked});
    return {};
  };
  bool walk_refused = false;
  if (auto walked = walk_into(root, visit, &walk_refused); !walked) {
    // The refusal can come from the walk or from the lstat in the visitor, so both flags are
    // joined.
    if (refused) *refused = walk_refused || look_refused;
    return std::unexpected(walked.error());
  }
  return out;
}

// Supplies the look and a way to find its newest change time.
std::expected<TreeRecord, std::string> record_tree(const fs::path& root) {
  return common::look_when_settled([&] { return look_at_tree(root); },
                                   [](const TreeRecord& record) {
                                     // Starts from the lowest value so that a tree without files
                                     // still gives a defined answer; folders carry no time and are
                                     // passed by. The ctime is used since, unlike the mtime, a
                                     // program cannot simply set it back.
                                     std::int64_t newest = std::numeric_limits<std::int64_t>::min();
                                     for (const auto& [rel, seen] : record)
                                       if (seen) newest = std::max(newest, seen->ctime_ns);
                                     return newest;
                                   });
}

// `root` must be the folder that `now` was taken from, because the wording for replaced files
// comes from a fresh look at the disk below it.
std::vector<std::string> tree_changes(const TreeRecord& then, const TreeRecord& now, const fs::path& root) {
  // A file whose place holds something else now is told what is there.
  const auto in_its_place = [&](const fs::path& rel) {
    // Looks at the disk at this moment, so the text may be newer than `now` itself.
    const auto there = common::what_is_at(root / rel);
    return there ? fmt::format("{} is now {}", common::shown(rel), *there) : fmt::format("{} is gone",
                                                                                         common::shown(rel));
  };
  std::vector<std::string> changes;
  for (const auto& [rel, seen] : then) {
    const auto it = now.find(rel);
    // Four cases: gone from `now`, unchanged, a file that became a folder or a link, and the rest.
    // A plain file that grew from 10 to 12 bytes is told as "changed", and so is a folder that
    // became a file, since `seen` is empty for it.
    if (it == now.end())
      changes.push_back(in_its_place(rel));
    else if (it->second == seen)
      continue;
    else if (seen && (!it->second || (it->second->linked && !seen->linked)))
      changes.push_back(in_its_place(rel));
    else
      changes.push_back(fmt::format("{} changed", common::shown(rel)));
  }
  // Paths in both records were handled above, so this pass adds only the new ones and nothing is
  // told twice.
  for (const auto& [rel, seen] : now)
    if (!then.contains(rel)) changes.push_back(fmt::format("{} appeared", common::shown(rel)));
  return changes;
}

}  // namespace detail

// The order of the arguments sets the wording: `first` is the tree under check, `second` the one
// it should equal. With first {a:5, b:3} and second {a:5, b:4, c:1} the result is "b differs" and
// "c is missing"; a path only in `first` is "left over".
std::vector<std::string> compare_manifests(const TreeManifest& first, const TreeManifest& second) {
  std::vector<std::string> problems;
  for (const auto& [path, entry] : first) {
    const auto it = second.find(path);
    if (it == second.end())
      problems.push_back(fmt::format("{} is left over", common::shown(path)));
    else if (it->second != entry)
      problems.push_back(fmt::format("{} differs", common::shown(path)));
  }
  for (const auto& [path, entry] : second)
    if (!first.contains(path)) problems.push_back(fmt::format("{} is missing", common::shown(path)));
  return problems;
}

// Keeps a long list readable: 8 problems give the first six joined by "; " and then "; and 2
// more". Exactly six get no such ending, and an empty list gives an empty text.
std::string summarize_problems(const std::vector<std::string>& problems) {
  std::string out;
  for (std::size_t i = 0; i < problems.size() && i < 6; ++i) {
    if (i > 0) out += "; ";
    out += problems[i];
  }
  if (problems.size() > 6) out += fmt::format("; and {} more", problems.size() - 6);
  return out;
}

// A match means the same paths, kinds and sizes; the bytes themselves are not compared. The copy
// goes in as the first manifest, so "missing" means missing from the copy.
std::expected<void, std::string> verify_copy(const fs::path& copy, const fs::path& reference) {
  const auto c = walk_tree(copy);
  if (!c) return std::unexpected(c.error());
  const auto o = walk_tree(reference);
  if (!o) return std::unexpected(o.error());
  const auto problems = compare_manifests(*c, *o);
  if (!problems.empty())
    return std::unexpected(
        fmt::format("{} does not match {}: {}", common::shown(copy), common::shown(reference),
                    summarize_problems(problems)));
  return {};
}

// Empties the folder but keeps the folder itself and the names left alone at its top. With
// `keep_going` all problems are gathered and the rest is still removed; without it the first
// problem ends the work.
std::expected<void, std::vector<std::string>> clear_data_folder(const fs::path& folder, bool keep_going, FileOps& ops) {
  std::vector<std::string> problems;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(std::vector<std::string>{fmt::format("could not list {}: {}", common::shown(folder),
                                                                      ec.message())});
  // Removing while listing is unsafe; take the names first. A look at one
  // that the system refuses is said as that look, not as the listing.
  std::vector<std::pair<fs::path, bool>> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A failed step leaves its error in `ec`, which is looked at again after the loop to tell a
    // broken listing from a finished one.
    if (ec) break;
    std::error_code st_ec;
    const auto status = it->symlink_status(st_ec);
    if (st_ec) {
      problems.push_back(fmt::format("{}: {}", common::shown(it->path()), st_ec.message()));
      if (!keep_going) return std::unexpected(problems);
      continue;
    }
    if (left_alone_at_top(it->path().filename())) continue;
    // The status is that of the entry itself, so a link to a folder is stored as no folder and
    // later goes to remove_file.
    entries.emplace_back(it->path(), fs::is_directory(status));
  }
  // Nothing has been removed up to here, so a stop at this point leaves the folder untouched. With
  // `keep_going` the names gathered before the error are still removed.
  if (ec) {
    problems.push_back(fmt::format("could not list {}: {}", common::shown(folder), ec.message()));
    if (!keep_going) return std::unexpected(problems);
  }
  for (const auto& [path, is_dir] : entries) {
    // A link is removed as a link; its target is never touched.
    const auto removed = is_dir ? ops.remove_tree(path) : ops.remove_file(path);
    if (!removed) {
      problems.push_back(fmt::format("could not remove {}: {}", common::shown(path), removed.error()));
      if (!keep_going) return std::unexpected(problems);
    }
  }
  if (!problems.empty()) return std::unexpected(problems);
  return {};
}

namespace {

// A file copied back; one that could not be replaced but already holds the
// same bytes is fine.
void copy_back_file(const fs::path& from, const fs::path& target, std::vector<std::string>& problems, FileOps& ops) {
  // The bytes are compared only after a failed copy. A comparison that fails itself counts as
  // different, so the problem is still reported.
  if (auto copied = ops.copy_file(from, target); !copied && !same_contents(from, target))
    problems.push_back(fmt::format("could not copy back {}: {}", common::shown(target), copied.error()));
}

// Taken as every copy takes the tree (admin::take_entry); `inside` the
// folders being copied back, resolved.
void copy_back_into(const fs::path& source, const fs::path& destination, bool top, std::vector<fs::path>& inside,
                    std::vector<std::string>& problems, FileOps& ops) {
  // Without its folder nothing below it can be copied, so this branch ends with one problem while
  // the caller goes on with the next entry.
  if (auto made = admin::make_private_folder(ops, destination); !made) {
    problems.push_back(made.error());
    return;
  }
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) {
    problems.push_back(fmt::format("could not list {}: {}", common::shown(source), ec.message()));
    return;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code st_ec;
    const auto status = it->symlink_status(st_ec);
    if (st_ec) {
      problems.push_back(fmt::format("could not list {}: {}", common::shown(source), st_ec.message()));
      continue;
    }
    const fs::path name = it->path().filename();
    // Holds at the top only: the same name deeper in the tree is copied like any other.
    if (top && left_alone_at_top(name)) continue;
    const fs::path target = destination / name;
    // An entry taken as neither folder nor file is passed by without a problem.
    const auto taken = admin::take_entry(it->path(), status.type(), inside);
    if (!taken) {
      problems.push_back(fmt::format("could not copy back {}: {}", common::shown(target), taken.error()));
      continue;
    }
    if (taken->as == admin::TakenEntry::As::folder) {
      const bool linked = fs::is_symlink(status);
      // Only a linked folder is added, since a real one already lies beneath a folder in the list.
      // It is taken off again afterwards so that its siblings see just the folders they are inside
      // of.
      if (linked) inside.push_back(taken->from);
      copy_back_into(taken->from, target, false, inside, problems, ops);
      if (linked) inside.pop_back();
    } else if (taken->as == admin::TakenEntry::As::file) {
      copy_back_file(taken->from, target, problems, ops);
      // Each log is named after the entry, not after the file it was read from: for a link "a.db"
      // to "b.db", a log with suffix "-wal" lands as "a.db-wal", next to the copy it belongs to.
      for (const auto& [suffix, log] : taken->logs) {
        fs::path log_name = name;
        log_name += suffix;
        copy_back_file(log, destination / log_name, problems, ops);
      }
    }
  }
  // What was listed before the error has been copied by now; the problem says that the rest is
  // unknown.
  if (ec) problems.push_back(fmt::format("could not list {}: {}", common::shown(source), ec.message()));
}

}  // namespace

// Adds to `problems` and never stops early, so the caller judges success by whether the list grew.
void copy_back(const fs::path& source, const fs::path& destination, std::vector<std::string>& problems, FileOps& ops) {
  std::error_code ec;
  std::vector<fs::path> inside{fs::canonical(source, ec)};
  // A failed canonical gives an empty path, so the source is used as it was given.
  if (ec) inside.front() = source;
  copy_back_into(source, destination, true, inside, problems, ops);
}

// Clears the data folder first, so that files the restore brought in do not linger among the old
// ones, then copies `aside` back and compares the two trees. `aside` is copied and not moved, so
// it is still there if the rollback fails.
std::expected<void, std::vector<std::string>> roll_back_restore(const fs::path& data_dir, const fs::path& aside,
                                                                FileOps& ops) {
  std::vector<std::string> p1;
  if (auto cleared = clear_data_folder(data_dir, true, ops); !cleared) p1 = std::move(cleared.error());
  std::vector<std::string> p2;
  copy_back(aside, data_dir, p2, ops);
  std::vector<std::string> p3;
  const auto d = walk_tree(data_dir);
  // Walks `aside` only if the data folder could be walked, and otherwise carries that error over.
  // One test of `a` then covers both walks, and `d` holds a value wherever `a` does.
  const auto a = d ? walk_tree(aside) : std::expected<TreeManifest, std::string>(std::unexpected(d.error()));
  if (!a)
    p3.push_back(fmt::format("could not check the result: {}", a.error()));
  else
    p3 = compare_manifests(*d, *a);
  // Problems from the clearing alone do not fail the rollback: a file that could not be removed
  // but was then copied over leaves matching trees. One that does not belong there turns up in the
  // comparison as "left over", and the clearing problems are then put first in the list to explain
  // it.
  if (p2.empty() && p3.empty()) return {};
  std::vector<std::string> all = std::move(p1);
  all.insert(all.end(), p2.begin(), p2.end());
  all.insert(all.end(), p3.begin(), p3.end());
  return std::unexpected(std::move(all));
}

}  // namespace host_core
