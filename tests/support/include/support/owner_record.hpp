#pragma once
// The record a backups folder keeps of the data folder whose backups it
// holds, as the program writes it: the id, the folder's disk, inode and
// birth time, the folder's path.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace support {

// The record naming `folder` (resolved) with `id` (its line's end optional),
// at `recorded` where the record keeps another path to it (a link there).
std::string owner_record_of(std::string_view id, const std::filesystem::path& folder,
                            const std::filesystem::path& recorded = {});

// Whether the file system `folder` is on keeps folders' birth times.
bool keeps_birth_times(const std::filesystem::path& folder);

// The record's words for the disk `folder` is on ("fsid:<hex>", or
// "dev:<device number>" where its file system gives no id), and for its
// birth ("-" for none).
std::string disk_of(const std::filesystem::path& folder);
std::string birth_of(const std::filesystem::path& folder);

// The line a job of `data`, a folder with the id of the one whose backups
// `shared` holds, is refused with: the folder recorded at `recorded` is there
// with the id (one of the two is a copy); or nothing of the id is there
// (`now_there` says what is: "nothing is at <recorded> now" where empty),
// and `why` this folder is not taken for the one recorded.
enum class Recorded { there, not_there };
// Why: another inode or birth; another disk id (by the file system's own
// id, by a device number where the file system tells its disk so, or a
// record naming it by a device number where the disk has an id); an older
// record without a birth, or naming the disk by its device number; no birth
// time where the folder is, or none in the record; the job may not ask for
// birth times, or which disk a folder is on; another attached disk carries
// the id (`disks`: its mount points), or whether one does cannot be told
// (`disks`: what could not be looked at, and the way on), and the folder is
// off the recorded device, or the record names none.
enum class NotIt {
  another_folder,
  another_disk_id,
  disk_by_device,
  record_by_device,
  older_record,
  older_disk,
  no_birth_times,
  record_keeps_none,
  birth_unasked,
  disk_unasked,
  twin_disks,          // the other disk is on the device the record names: the owner is there
  twin_disks_neither,  // neither is on it (both attached anew)
  twin_disks_no_device,
  twins_unlooked,
  twins_unlooked_no_device,
};
std::string copy_refusal(const std::filesystem::path& data, const std::filesystem::path& shared,
                         const std::filesystem::path& recorded, Recorded how, std::string now_there = {},
                         NotIt why = NotIt::another_folder, const std::string& disks = {});
// The mount point a refusal of a folder off the recorded device names as
// one that could not be looked at (so whether another attached disk carries
// its disk's id cannot be told); none where it names none (the mount
// table's own words name none). Which mounts the
// job's user cannot reach is the machine's: another's, made meanwhile, may
// be named in place of the case's own.
std::optional<std::filesystem::path> unlooked_mount(const std::string& line);
// The same where the folder at `recorded` has the id but its backups lead
// elsewhere (`theirs` says where).
std::string elsewhere_refusal(const std::filesystem::path& data, const std::filesystem::path& shared,
                              const std::filesystem::path& recorded, const std::string& theirs);
// Both ways on that those lines end with.
std::string ways_on(const std::filesystem::path& data, const std::filesystem::path& shared);

}  // namespace support
