#include "support/owner_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fmt/core.h>

namespace support {

namespace {

bool birth_of(const std::filesystem::path& folder, struct statx& stx) {
  return ::statx(AT_FDCWD, folder.c_str(), 0, STATX_INO | STATX_BTIME, &stx) == 0;
}

}  // namespace

std::string owner_record_of(std::string_view id, const std::filesystem::path& folder,
                            const std::filesystem::path& recorded) {
  if (id.ends_with('\n')) id.remove_suffix(1);
  const std::filesystem::path at = std::filesystem::canonical(folder);
  struct statx stx {};
  if (!birth_of(at, stx)) return "<no folder at " + at.string() + ">";
  const std::string path = recorded.empty() ? at.string() : recorded.string();
  const auto dev = static_cast<unsigned long long>(::makedev(stx.stx_dev_major, stx.stx_dev_minor));
  const auto ino = static_cast<unsigned long long>(stx.stx_ino);
  if (!(stx.stx_mask & STATX_BTIME) || stx.stx_btime.tv_sec <= 0)
    return fmt::format("{}\n{} {} -\n{}\n", id, dev, ino, path);
  return fmt::format("{}\n{} {} {}.{:09}\n{}\n", id, dev, ino, static_cast<long long>(stx.stx_btime.tv_sec),
                     stx.stx_btime.tv_nsec, path);
}

bool keeps_birth_times(const std::filesystem::path& folder) {
  struct statx stx {};
  return birth_of(folder, stx) && (stx.stx_mask & STATX_BTIME) && stx.stx_btime.tv_sec > 0;
}

std::string ways_on(const std::filesystem::path& data, const std::filesystem::path& shared) {
  return fmt::format(
      "give this folder a backups folder of its own, and an id of its own by moving {0}/data-folder-id away; or, if "
      "that folder is gone for good and its backups are to be this one's, move {1}/.data-folder-owner away, and run "
      "this folder's backup at once, before any other folder with the same id writes there (the first to write there "
      "takes the backups)",
      data.string(), std::filesystem::canonical(shared).string());
}

std::string copy_refusal(const std::filesystem::path& data, const std::filesystem::path& shared,
                         const std::filesystem::path& recorded, Recorded how, std::string now_there, NotIt why) {
  const std::string backups = std::filesystem::canonical(shared).string();
  if (how == Recorded::there)
    return fmt::format("{0}/backups leads to {1}, which holds the backups of {2}, a data folder with the same id as "
                       "this one ({0}/data-folder-id), so one of the two is a copy of the other: {3}",
                       data.string(), backups, recorded.string(), ways_on(data, shared));
  if (now_there.empty()) now_there = "nothing is at " + recorded.string() + " now";
  const char* not_it =
      why == NotIt::another_folder
          ? "is not the one recorded (it is another folder by its device, inode and birth time: a copy, or a folder "
            "moved to another disk, is a folder of its own)"
      : why == NotIt::older_record
          ? "is not known to be the one recorded (the record, written by an older build, does not say when that "
            "folder was made, which tells it from a copy or a folder made later in its place)"
          : "is not known to be the one recorded (the file system it is on keeps no birth time of folders, which "
            "tells one from a copy or a folder made later in its place)";
  return fmt::format("{0}/backups leads to {1}, which holds the backups of the data folder that was at {2}, which has "
                     "the same id as this one ({0}/data-folder-id); {3}, and this folder {4}: {5}",
                     data.string(), backups, recorded.string(), now_there, not_it, ways_on(data, shared));
}

std::string elsewhere_refusal(const std::filesystem::path& data, const std::filesystem::path& shared,
                              const std::filesystem::path& recorded, const std::string& theirs) {
  return fmt::format("{0}/backups leads to {1}, which holds the backups of the data folder at {2}, which is still "
                     "there with the same id as this one ({0}/data-folder-id), but its backups no longer lead here "
                     "({3}), and this folder is not that one: {4}",
                     data.string(), std::filesystem::canonical(shared).string(), recorded.string(), theirs,
                     ways_on(data, shared));
}

}  // namespace support
