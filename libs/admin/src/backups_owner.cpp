#include "backups_owner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

#include <fmt/core.h>

#include "admin/data_folder.hpp"
#include "admin/root_writes.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "disk.hpp"
#include "platform/users.hpp"

namespace admin {

namespace fs = std::filesystem;

namespace {

// An id is 32 hex digits; a record adds a path (PATH_MAX at most).
constexpr std::size_t kIdDigits = 32;
constexpr std::uint64_t kIdMaxBytes = 4 * 1024;
constexpr std::uint64_t kRecordMaxBytes = 64 * 1024;

using common::shown;

bool is_id(std::string_view text) {
  return text.size() == kIdDigits &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// When a folder was made, as the file system keeps it: what tells the folder
// that last claimed a backups folder from one made later in its freed inode
// (a copy, a folder made anew), which the id alone does not.
struct Birth {
  std::uint64_t sec = 0;
  std::uint32_t nsec = 0;
  bool operator==(const Birth&) const = default;
};

// A folder as looked at now. No birth: the file system keeps none
// (`unborn`); then the inode alone tells nothing.
struct Place {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::optional<Birth> born;
  bool unborn = false;
  bool folder = true;
  bool unasked = false;  // statx could not be used: whether it keeps one is not known
  bool same_inode(const Place& other) const { return dev == other.dev && ino == other.ino; }
};

// The folder at `path` (links followed) as it is now; the system's errno where it cannot be looked at.
std::expected<Place, int> place_at(const fs::path& path) {
  struct statx stx {};
  // The call itself: where the system answers that it has none (ENOSYS),
  // the C library would look with stat instead and say nothing of births,
  // as if the file system kept none.
  if (::syscall(SYS_statx, AT_FDCWD, path.c_str(), 0, STATX_TYPE | STATX_INO | STATX_BTIME, &stx) != 0) {
    // Where statx itself cannot be used (a sandbox's filter that does not
    // know it answers EPERM, which a look at a path never gives; one that
    // says there is no such call, ENOSYS), stat, and no birth known.
    if (!call_refused(errno)) return std::unexpected(errno);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno);
    return Place{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), std::nullopt, true,
                 S_ISDIR(st.st_mode), true};
  }
  Place place{static_cast<std::uint64_t>(::makedev(stx.stx_dev_major, stx.stx_dev_minor)), stx.stx_ino,
              std::nullopt, true, S_ISDIR(stx.stx_mode)};
  // A time of zero (or before it) is a file system's way of keeping none.
  if ((stx.stx_mask & STATX_BTIME) && stx.stx_btime.tv_sec > 0) {
    place.born = Birth{static_cast<std::uint64_t>(stx.stx_btime.tv_sec), stx.stx_btime.tv_nsec};
    place.unborn = false;
  }
  return place;
}

// Which disk a folder is on (disk.hpp): a disk attached again, or a
// snapshot looked at first after a mount, may be given another's device
// number, so the file system's own id tells it where there is one.
using Disk = DiskId;

// Which folder the owner is, wherever it is on its disk: kept beside the
// id, it tells a folder renamed or moved there from a copy of it, which
// holds the same id. `by_device`: a record of an older build, which named
// the disk by its device number alone; no birth: the file system kept none
// (`unborn`), or the record is older still. `device`: the device the disk
// was attached as, which tells it from a whole copy of it attached beside it
// (the same id); none in a record that did not keep it.
struct Marks {
  Disk disk;
  bool by_device = false;
  std::uint64_t ino = 0;
  std::optional<Birth> born;
  bool unborn = false;
  std::optional<std::uint64_t> device;
  bool operator==(const Marks&) const = default;
  bool same_folder(const Marks& other) const {
    return disk == other.disk && by_device == other.by_device && ino == other.ino && born == other.born &&
           unborn == other.unborn;
  }
};

struct Owner {
  std::string id;
  std::string path;            // where the owner was when it last claimed the folder
  std::optional<Marks> marks;  // none in a record made before folders were told apart so
};

// The record: the id; the folder's disk ("fsid:<16 hex digits> dev:<device
// number>", or "dev:<device number>" where the file system gives no id),
// inode and birth ("-" where none was had); its path. Older records hold an
// id and a path, or a device number and an inode (and a birth) before the
// path: their second line starts with "/" or a digit, never with a letter.
std::string owner_text(std::string_view id, const Marks& marks, std::string_view at) {
  const std::string disk =
      marks.disk.by == Disk::By::fsid
          ? (marks.device ? fmt::format("fsid:{:016x} dev:{}", marks.disk.value, *marks.device)
                          : fmt::format("fsid:{:016x}", marks.disk.value))
          : fmt::format("dev:{}", marks.disk.value);
  const std::string born =
      marks.born ? fmt::format("{}.{:09}", marks.born->sec, marks.born->nsec) : std::string("-");
  return fmt::format("{}\n{} {} {}\n{}\n", id, disk, marks.ino, born, at);
}

std::optional<std::uint64_t> decimal(std::string_view text, std::size_t most_digits = 20, int base = 10) {
  std::uint64_t value = 0;
  if (text.empty() || text.size() > most_digits) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A birth as written: "<sec>.<nsec>" with nine digits of nanoseconds, or
// "-" for none. A time of zero is a file system's way of keeping none, as
// where it is looked at. False where it is neither.
bool birth_in(std::string_view text, Marks& marks) {
  if (text == "-") {
    marks.unborn = true;
    return true;
  }
  const auto dot = text.find('.');
  if (dot == std::string_view::npos || text.size() - dot - 1 != 9) return false;
  const auto sec = decimal(text.substr(0, dot));
  const auto nsec = decimal(text.substr(dot + 1), 9);
  if (!sec || !nsec) return false;
  if (*sec == 0 && *nsec == 0) {
    marks.unborn = true;
    return true;
  }
  if (*sec == 0) return false;
  marks.born = Birth{*sec, static_cast<std::uint32_t>(*nsec)};
  return true;
}

// The record's second line in any form a build wrote it: "<disk> <ino>
// <birth>" (an fsid disk with its device, or without, as written before
// the device was kept), or an older "<dev> <ino>" or "<dev> <ino> <birth>";
// none where it is none of them.
std::optional<Marks> marks_in(std::string_view line) {
  std::optional<std::uint64_t> device;
  if (line.starts_with("fsid:")) {
    const auto space = line.find(' ');
    if (space != std::string_view::npos && line.substr(space + 1).starts_with("dev:")) {
      const auto end = line.find(' ', space + 1);
      if (end == std::string_view::npos) return std::nullopt;
      device = decimal(line.substr(space + 5, end - space - 5));
      if (!device) return std::nullopt;
      std::string rest(line.substr(0, space));
      rest += line.substr(end);
      if (rest.find(" dev:") != std::string::npos) return std::nullopt;
      auto marks = marks_in(rest);
      if (marks) marks->device = device;
      return marks;
    }
  }
  std::string_view fields[4];
  std::size_t count = 0;
  for (std::size_t from = 0; count < 4;) {
    const auto space = line.find(' ', from);
    fields[count++] = line.substr(from, space == std::string_view::npos ? std::string_view::npos : space - from);
    if (space == std::string_view::npos) break;
    from = space + 1;
    if (from == line.size()) return std::nullopt;
  }
  Marks marks;
  const auto ino = count >= 2 ? decimal(fields[1]) : std::nullopt;
  if (!ino) return std::nullopt;
  marks.ino = *ino;
  if (fields[0].starts_with("fsid:") || fields[0].starts_with("dev:")) {
    const bool fsid = fields[0].starts_with("fsid:");
    const auto value = fsid ? (fields[0].size() == 21 ? decimal(fields[0].substr(5), 16, 16) : std::nullopt)
                            : decimal(fields[0].substr(4));
    if (!value || count != 3 || !birth_in(fields[2], marks)) return std::nullopt;
    marks.disk = {fsid ? Disk::By::fsid : Disk::By::dev, *value};
    if (!fsid) marks.device = *value;
    return marks;
  }
  const auto dev = decimal(fields[0]);
  if (!dev || count > 3 || (count == 3 && !birth_in(fields[2], marks))) return std::nullopt;
  marks.disk = {Disk::By::dev, *dev};
  marks.by_device = true;
  return marks;
}

// What the file at `path` holds, none when nothing is there; anything else
// in its place is told in read_plain_file's words.
std::expected<std::optional<std::string>, common::ReadError> read_small(const fs::path& path,
                                                                        common::SizeBound bound) {
  auto text = common::read_plain_file(path, bound);
  if (text) return std::move(*text);
  if (text.error().code == ENOENT) return std::nullopt;
  return std::unexpected(std::move(text.error()));
}

// The id the file holds, with its line's end; none where it holds none.
std::optional<std::string> id_in(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (!is_id(text)) return std::nullopt;
  return std::string(text);
}

constexpr common::SizeBound id_bound{kIdMaxBytes, "a data folder's id"};

// Whether a file of ours could not be read because the system refused a look
// at it or its open (read_plain_file's code is then the errno), as against
// what is there being no such file: no file to put back.
bool read_refused(const common::ReadError& error) {
  return error.code != 0 && error.code != EFBIG && error.code != ENOMEM;
}

// The data folder's id; none where it has none yet. `record` is the
// backups folder's record of its owner, where there is one: the backups
// there may be this folder's, and an id put back, or none, decides.
std::expected<std::optional<std::string>, std::string> read_id(const fs::path& path,
                                                               const std::optional<fs::path>& record) {
  constexpr std::string_view tells = "the data folder's id, which tells its backups from another's";
  const auto text = read_small(path, id_bound);
  if (!text && read_refused(text.error()))
    return std::unexpected(fmt::format("{}; it holds {}, and every job of the folder reads it: let them read it",
                                       text.error().message, tells));
  if (!text)
    return std::unexpected(fmt::format("{}; it holds {}: put back the file that was there", text.error().message,
                                       tells));
  if (!*text) return std::nullopt;
  if (auto id = id_in(**text)) return id;
  const std::string anew =
      record ? fmt::format("if the backups there are this folder's, move it and {} away, and the next backup gives "
                           "the folder a new id and takes them",
                           shown(*record))
             : std::string("move it away, and the next backup gives the folder a new id");
  return std::unexpected(fmt::format("{} holds no data folder's id, which is what tells this folder's backups from "
                                     "another's: put back the file that was there, or, {}",
                                     shown(path), anew));
}

// Why the record cannot be used: its line, and whether it is only that its
// text is no record (it was read).
struct RecordRefused {
  std::string line;
  bool garbled = false;
};

// What gives `path` (with all in it, for a folder) to this job's user, for
// a root shell to run as it is printed.
std::string give_to_this_user(const fs::path& path, bool folder) { return chown_command(::geteuid(), path, folder); }

}  // namespace

std::optional<std::string> backups_not_looked_into(const fs::path& backups) {
  if (::faccessat(AT_FDCWD, backups.c_str(), X_OK, AT_EACCESS) == 0 || errno != EACCES) return std::nullopt;
  const int err = errno;
  // Reached, so it is the folder itself that blocks the look.
  const auto owner = platform::owner_of(backups);
  if (!owner) return std::nullopt;
  if (*owner == ::geteuid())
    return fmt::format("{}: {}; it holds {}, which says which data folder the backups there are of: let this job look "
                       "into it",
                       shown(backups), std::strerror(err), backups_owner_file);
  return fmt::format("{} belongs to {}, and this job's user ({}) may not look into it, where {} says which data "
                     "folder the backups there are of: give it back to this job's user ({}), whose the backups are",
                     shown(backups), platform::user_name(*owner), platform::user_name(::geteuid()),
                     backups_owner_file, give_to_this_user(backups, true));
}

namespace {

std::expected<std::optional<Owner>, RecordRefused> read_owner(const fs::path& path, const fs::path& backups) {
  const auto unusable = [&](const std::string& why, bool garbled) {
    return std::unexpected(RecordRefused{
        fmt::format("{}; it says which data folder the backups in {} are of: put back the file that was there, or "
                    "move it away if they are this data folder's",
                    why, shown(backups)),
        garbled});
  };
  // A folder this user may not look into (one a root job left at 0700, or
  // its own at 000): the record may well be there, and the folder is what
  // blocks the look.
  if (struct stat st {}; ::lstat(path.c_str(), &st) != 0 && errno == EACCES)
    if (auto theirs = backups_not_looked_into(backups)) return std::unexpected(RecordRefused{std::move(*theirs), false});
  const auto text = read_small(path, {kRecordMaxBytes, "the record of a backups folder's owner"});
  // There, but not read: no file to put back. Another user's, which this
  // user may not read, is given to this one; root reads any, and a file of
  // this user's own that is refused is so for a reason no owner changes.
  if (!text && read_refused(text.error())) {
    const int code = text.error().code;
    const auto owner =
        (code == EACCES || code == EPERM) && ::geteuid() != 0 ? platform::owner_of(path) : std::nullopt;
    if (owner && *owner != ::geteuid())
      return std::unexpected(RecordRefused{
          fmt::format("{} belongs to {}, and this job's user ({}) may not read it; it says which data folder the "
                      "backups in {} are of: give it to this job's user ({}), whose the backups are",
                      shown(path), platform::user_name(*owner), platform::user_name(::geteuid()), shown(backups),
                      give_to_this_user(path, false)),
          false});
    return std::unexpected(RecordRefused{
        fmt::format("{}; it says which data folder the backups in {} are of: let this job read it",
                    text.error().message, shown(backups)),
        false});
  }
  if (!text) return unusable(text.error().message, false);
  if (!*text) return std::nullopt;
  const std::string_view all = **text;
  const auto garbled = [&] {
    return unusable(fmt::format("{} holds no data folder's id and path", shown(path)), true);
  };
  const auto line = all.find('\n');
  if (line != kIdDigits || !is_id(all.substr(0, line)) || !all.ends_with('\n') || all.size() < line + 3)
    return garbled();
  Owner owner{std::string(all.substr(0, line)), {}, std::nullopt};
  std::string_view rest = all.substr(line + 1, all.size() - line - 2);
  // Paths are recorded resolved, so a second line that does not start with
  // "/" says which folder it is, or the record is none this system wrote.
  if (!rest.starts_with('/')) {
    const auto next = rest.find('\n');
    if (next == std::string_view::npos) return garbled();
    owner.marks = marks_in(rest.substr(0, next));
    rest.remove_prefix(next + 1);
    if (!owner.marks || !rest.starts_with('/')) return garbled();
  }
  // No path holds a NUL byte.
  if (rest.find('\0') != std::string_view::npos) return garbled();
  owner.path = std::string(rest);
  return owner;
}

// `text` put at `path` unless something is there already, of two makers at
// once exactly one; false where the name was taken. A failure says whether
// the file is there all the same.
std::expected<bool, common::NewFileError> put_new_file(const fs::path& path, std::string_view text) {
  auto put = common::write_new(path, text, {.secret = true});
  if (put) return *put;
  if (put.error().placed)
    return std::unexpected(common::NewFileError{
        fmt::format("{} was made, whole, but its folder could not be flushed to disk ({}), so a power cut could still "
                    "take it away",
                    shown(path), put.error().text),
        true});
  return std::unexpected(
      common::NewFileError{fmt::format("{} could not be made: {}", shown(path), put.error().text), false});
}

// The data folder's id, made where it has none.
std::expected<std::string, std::string> id_made(const fs::path& path) {
  const auto drawn = common::drawn_uuid4_hex();
  if (!drawn) return std::unexpected(fmt::format("{} could not be made: {}", shown(path), drawn.error()));
  const std::string& id = *drawn;
  const auto put = put_new_file(path, id + "\n");
  if (!put) return std::unexpected(put.error().text);
  if (*put) return id;
  // Made by another meanwhile: that one is the id.
  auto made = read_id(path, std::nullopt);
  if (!made) return std::unexpected(made.error());
  if (!*made) return std::unexpected(fmt::format("{} could not be made: it went as it was made", shown(path)));
  return std::move(**made);
}

// What a claim cut short left in `folder`: the staged files of `name` that
// never took it. No data: whoever claims next removes them.
void remove_staged(const fs::path& folder, std::string_view name) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (common::is_staged_new(it->path().filename().native(), name)) {
      std::error_code gone;
      fs::remove(it->path(), gone);
    }
}

// A look that found nothing there (or nothing that leads anywhere), as
// against one that could not look.
bool nothing_there(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

// Whose backups a folder of a recorded owner with this folder's id holds.
enum class Told {
  at_path,          // this folder: the one at the recorded path (itself, or through a link there)
  by_itself,        // this folder: the recorded one, away from its path (renamed or moved on its disk)
  recorded_there,   // the other folder with the id at the recorded path, its backups leading here
  there_elsewhere,  // the other folder with the id at the recorded path, its backups leading elsewhere
  not_this,         // nothing of the id at the recorded path, and this is not the recorded folder
  cannot_tell,      // what would tell cannot be read
};
// Why a folder that is the recorded one by its marks is not known to be it.
enum class Doubt {
  none,
  disk_unasked,    // the system does not let this job ask which disk it is on
  twin_disks,      // another attached disk carries its disk's id, and it is not on the recorded device
  twins_unlooked,  // whether another does cannot be told
};
struct Telling {
  Told told;
  // cannot_tell: what could not be read, in the system's words; there_elsewhere:
  // where the backups of the folder at the path lead; not_this: what is at the path.
  std::string why;
  Doubt doubt = Doubt::none;
  // twin_disks: the other disks' mount points; twins_unlooked: what could not
  // be looked at, with a way on.
  std::string doubt_why{};
  // twin_disks: the mount point of the other disk that is on the device the
  // record names (the owner's), if one is.
  std::string twin_recorded{};
};

// Where "<folder>/backups" leads, in words.
std::string backups_of_there(const fs::path& folder) {
  const fs::path path = folder / "backups";
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fmt::format("{} is not there", shown(path));
  if (S_ISDIR(st.st_mode)) return fmt::format("{} is a folder of its own", shown(path));
  if (!S_ISLNK(st.st_mode))
    return fmt::format("{} is {}", shown(path), common::what_is_at(path).value_or("no folder"));
  if (auto nowhere = link_leading_nowhere(path)) return fmt::format("{} is {}", shown(path), *nowhere);
  std::error_code ec;
  fs::path named = fs::canonical(path, ec);
  if (ec) named = fs::read_symlink(path, ec);
  return fmt::format("{} leads to {}", shown(path), shown(named));
}

// The folder at the record's path with the record's id, whose backups lead
// to `backups`, is the owner (a folder put back in its place, or moved to
// another disk and linked back); where there is none, the recorded folder
// itself, wherever it is on its disk, told by its disk, inode and birth
// (a folder made later in its freed inode has another birth), and, while
// another attached disk carries its disk's id (a whole copy of it), by the
// device the record names. A look that cannot be made is never taken for
// nothing there. `at_self`: this folder's resolved path; `unasked_disk`:
// which disk it is on could not be asked.
Telling tell_owner(const Owner& owner, const Place& self, const Marks& marks, bool unasked_disk, const fs::path& at_self,
                   const fs::path& backups) {
  const fs::path at = owner.path;
  const auto seen = place_at(at);
  if (!seen && !nothing_there(seen.error()))
    return {Told::cannot_tell, fmt::format("{}: {}", shown(at), std::strerror(seen.error()))};
  if (seen && seen->same_inode(self)) return {Told::at_path, {}};
  // Away from its path, only by what no copy, no folder made later in its
  // freed inode and no folder of another disk carries: its disk, inode and
  // birth together.
  bool itself = false;
  Doubt doubt = unasked_disk ? Doubt::disk_unasked : Doubt::none;
  std::string doubt_why;
  std::string twin_recorded;
  if (!unasked_disk && owner.marks && !owner.marks->by_device && owner.marks->born &&
      owner.marks->same_folder(marks)) {
    // A whole copy of the disk carries all three: attached beside it, only
    // the device tells them apart. Off the recorded device (a disk attached
    // again elsewhere, a record that did not keep it) it is the owner only
    // where no other attached disk carries the id.
    if (owner.marks->device == self.dev) {
      itself = true;
    } else if (const auto others = other_disks_with(at_self, marks.disk, self.dev); !others) {
      doubt = call_refused(others.error().err) ? Doubt::disk_unasked : Doubt::twins_unlooked;
      doubt_why = unlooked_in_words(others.error(), at_self);
    } else if (!others->empty()) {
      doubt = Doubt::twin_disks;
      for (const auto& other : *others) {
        doubt_why += (doubt_why.empty() ? "" : ", ") + shown(other);
        struct stat st {};
        if (owner.marks->device && ::stat(other.c_str(), &st) == 0 &&
            static_cast<std::uint64_t>(st.st_dev) == *owner.marks->device)
          twin_recorded = shown(other);
      }
    } else {
      itself = true;
    }
  }
  std::string there = fmt::format("nothing is at {} now", shown(at));
  struct stat link {};
  if (!seen && ::lstat(at.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
    if (auto nowhere = link_leading_nowhere(at)) there = fmt::format("{} is {}", shown(at), *nowhere);
  if (seen && !seen->folder) {
    there = fmt::format("{} is now {}", shown(at), common::what_is_at(at).value_or("something else"));
  } else if (seen) {
    const auto theirs = read_small(at / data_folder_id_file, id_bound);
    if (!theirs) return {Told::cannot_tell, theirs.error().message};
    if (!*theirs) {
      there = fmt::format("{} is now another folder, with no id", shown(at));
    } else if (id_in(**theirs) != owner.id) {
      there = fmt::format("{} is now another folder, with an id of its own", shown(at));
    } else {
      const auto here = place_at(backups);
      if (!here) return {Told::cannot_tell, fmt::format("{}: {}", shown(backups), std::strerror(here.error()))};
      const auto theirs_backups = place_at(at / "backups");
      if (theirs_backups && theirs_backups->same_inode(*here)) return {Told::recorded_there, {}};
      if (!theirs_backups && !nothing_there(theirs_backups.error()))
        return {Told::cannot_tell,
                fmt::format("{}: {}", shown(at / "backups"), std::strerror(theirs_backups.error()))};
      if (!itself) return {Told::there_elsewhere, backups_of_there(at)};
    }
  }
  if (itself) return {Told::by_itself, {}};
  return {Told::not_this, std::move(there), doubt, std::move(doubt_why), std::move(twin_recorded)};
}

}  // namespace

std::expected<void, OwnerRefusal> own_backups_folder(const fs::path& data_dir, const fs::path& backups, bool linked,
                                                     bool claim) {
  const fs::path record = backups / backups_owner_file;
  const fs::path id_path = data_dir / data_folder_id_file;
  const std::string where = linked ? fmt::format("{} leads to {}, which", shown(data_dir / "backups"), shown(backups))
                                   : shown(data_dir / "backups");
  const auto unusable = [](std::string line) { return std::unexpected(OwnerRefusal{std::move(line), false, {}}); };
  const auto self_place = place_at(data_dir);
  if (!self_place) return unusable(fmt::format("{}: {}", shown(data_dir), std::strerror(self_place.error())));
  const Place& self = *self_place;
  const auto self_disk = disk_id_of(data_dir, self.dev);
  // Where the system does not let this job ask (statfs refused), as where
  // the file system gives no id: the owner at its path is still the owner.
  const bool unasked_disk = !self_disk && call_refused(self_disk.error().err);
  if (!self_disk && !unasked_disk)
    return unusable(fmt::format("{}: {}", shown(data_dir), std::strerror(self_disk.error().err)));
  const Marks marks{self_disk ? *self_disk : Disk{Disk::By::dev, self.dev, false}, false, self.ino, self.born,
                    !self.born, self.dev};
  // The record names the folder by a path that leads to it from anywhere:
  // one as given (relative, or through links) would lead a copy elsewhere
  // to the record's path.
  std::error_code ec;
  const fs::path at = fs::canonical(data_dir, ec);
  if (ec) return unusable(fmt::format("{}: {}", shown(data_dir), ec.message()));
  // A folder found at the record's path (itself, or through a link there)
  // keeps that path: a link put there after a move to another disk stays
  // the way to it. One told by itself elsewhere is named where it is now.
  const auto path_now = [&](const Owner* o) -> std::string {
    if (o) {
      const auto there = place_at(o->path);
      if (there && there->same_inode(self)) return o->path;
    }
    return at.native();
  };
  const auto bring_up_to_now = [&](const Owner* o, std::string_view id, std::string_view path) {
    Marks now = marks;
    // A job that could not ask which disk it is on keeps the recorded disk,
    // on the device it is on now.
    if (unasked_disk && o && o->marks && !o->marks->by_device && o->marks->ino == now.ino &&
        o->marks->disk.by == Disk::By::fsid)
      now.disk = o->marks->disk;
    // A look that could not ask for the birth keeps the one recorded of this
    // folder: dropping it would refuse the owner once it is renamed.
    if (self.unasked && o && o->marks && !o->marks->by_device && o->marks->disk == now.disk &&
        o->marks->ino == now.ino) {
      now.born = o->marks->born;
      now.unborn = o->marks->unborn;
    }
    if (o && o->id == id && o->path == path && o->marks == now) return;
    // Tried again by the next job where it cannot be written.
    (void)common::write_atomic(record, owner_text(id, now, path), {.secret = true});
  };
  // Of two folders with this one's id, the one that writes there first once
  // the record is gone takes the backups.
  const auto take_them = [&](std::string_view others) {
    return fmt::format("move {} away, and run this folder's backup at once, before any other {} writes there (the "
                       "first to write there takes the backups)",
                       shown(record), others);
  };
  const auto refused = [&](const Owner& owner) {
    // The same path, not the same id: the folder there now is another one
    // (made anew, or put back by hand without its id), and the backups may
    // be of the one it replaced: only the owner can say they are its own.
    const bool same_path = owner.path == at.native();
    const std::string other =
        same_path ? fmt::format("one that was at {} before", shown(owner.path)) : shown(owner.path);
    const std::string adopt =
        same_path ? fmt::format(", or, if that folder is gone and its backups are to be this one's, {}",
                                take_them("data folder"))
                  : std::string();
    return std::unexpected(OwnerRefusal{
        fmt::format("{} holds the backups of another data folder ({}): give each data folder a backups folder of its "
                    "own{}",
                    where, other, adopt),
        true, {}});
  };
  // Of a folder with this one's id that is not the owner: both ways on.
  const std::string ways = fmt::format(
      "give this folder a backups folder of its own, and an id of its own by moving {} away; or, if that folder is "
      "gone for good and its backups are to be this one's, {}",
      shown(id_path), take_them("folder with the same id"));
  const auto not_owner = [&](const Owner& owner, const Telling& telling) {
    std::string said;
    switch (telling.told) {
      case Told::recorded_there:
        said = fmt::format("{} holds the backups of {}, a data folder with the same id as this one ({}), so one of "
                           "the two is a copy of the other: {}",
                           where, shown(owner.path), shown(id_path), ways);
        break;
      case Told::there_elsewhere:
        said = fmt::format("{} holds the backups of the data folder at {}, which is still there with the same id as "
                           "this one ({}), but its backups no longer lead here ({}), and this folder is not that one: "
                           "{}",
                           where, shown(owner.path), shown(id_path), telling.why, ways);
        break;
      case Told::not_this: {
        const std::optional<Marks>& kept = owner.marks;
        const std::string back = fmt::format("back at {} it is the owner", shown(owner.path));
        const bool device_kept = kept && kept->device;
        const std::string how =
            telling.doubt == Doubt::disk_unasked
                ? "is not known to be the one recorded (the system does not let this job ask which disk a folder is "
                  "on, which tells one from a copy of it on another disk)"
            : telling.doubt == Doubt::twin_disks
                ? fmt::format("is not known to be the one recorded (two attached disks carry one file system id, this "
                              "folder's and the one mounted at {}: one is a whole-disk copy or a snapshot of the "
                              "other's volume, and {}; detach the copy, or give its file system an id of its own "
                              "(ext2, ext3 and ext4: unmount it, then e2fsck -f and tune2fs -U random on its device), "
                              "and run this job again)",
                              telling.doubt_why,
                              !device_kept ? "the record, written by an older build, does not name the device that "
                                             "tells them apart"
                              : !telling.twin_recorded.empty()
                                  ? fmt::format("the disk mounted at {} is on the device the record names: the owner "
                                                "is the folder there, not this one",
                                                telling.twin_recorded)
                                  : "neither is on the device the record names, so neither is known to be the "
                                    "recorded one")
            : telling.doubt == Doubt::twins_unlooked
                ? fmt::format("is not known to be the one recorded ({}, and whether another attached disk carries its "
                              "disk's id, as a whole-disk copy does, cannot be told: {}; {})",
                              device_kept ? "it is not on the device the record names"
                                          : "the record, written by an older build, does not name the device its "
                                            "disk was attached as",
                              telling.doubt_why, back)
            : self.unasked
                ? "is not known to be the one recorded (the system does not let this job ask for the birth time of "
                  "folders, which tells one from a copy or a folder made later in its place)"
            : !self.born
                ? "is not known to be the one recorded (the file system it is on keeps no birth time of folders, "
                  "which tells one from a copy or a folder made later in its place)"
            : kept && kept->unborn
                ? "is not known to be the one recorded (the record keeps no birth time of that folder: its file "
                  "system kept none, or the job that wrote it could not ask for one; the birth tells one from a copy "
                  "or a folder made later in its place)"
            : !kept || !kept->born
                ? "is not known to be the one recorded (the record, written by an older build, does not say when "
                  "that folder was made, which tells it from a copy or a folder made later in its place)"
            : kept->by_device
                ? "is not known to be the one recorded (the record, written by an older build, does not say which "
                  "disk that folder is on, which tells it from a folder of another disk given the same device "
                  "number)"
            : kept->disk == marks.disk
                ? "is not the one recorded (it is another folder by its inode and birth time: a copy, or a folder "
                  "made later in its place, is a folder of its own)"
            : marks.disk.by == Disk::By::dev || marks.disk.from_device
                ? fmt::format("is not known to be the one recorded (its file system tells its disk by the device "
                              "number it is attached as, which is another once the disk is attached again elsewhere, "
                              "and that is not the one recorded; {})",
                              back)
            : kept->disk.by == Disk::By::dev
                ? fmt::format("is not known to be the one recorded (the record names the disk by a device number, as "
                              "a job writes it where the file system gives no id or the system does not let it ask "
                              "for one, and this folder's disk is told by an id of its own; {})",
                              back)
                : fmt::format("is not known to be the one recorded (the id of its disk is not the one recorded: a "
                              "copy or a snapshot of the disk, a folder moved to another disk, or a disk given a new "
                              "id; {})",
                              back);
        said = fmt::format("{} holds the backups of the data folder that was at {}, which has the same id as this one "
                           "({}); {}, and this folder {}: {}",
                           where, shown(owner.path), shown(id_path), telling.why, how, ways);
        break;
      }
      default:
        said = fmt::format("{} holds the backups of the data folder recorded at {} with the same id as this one "
                           "({}), and whether that is this folder or another cannot be told ({}): let this job read "
                           "it; or {}",
                           where, shown(owner.path), shown(id_path), telling.why, ways);
    }
    return std::unexpected(OwnerRefusal{
        said, true,
        telling.told == Told::recorded_there ? std::optional<fs::path>(owner.path) : std::nullopt});
  };
  const auto told_mine = [](const Telling& telling) {
    return telling.told == Told::at_path || telling.told == Told::by_itself;
  };

  auto owner = read_owner(record, backups);
  // A plain "backups" in the data folder is its own, whatever its record
  // says: only one that cannot be read refuses it.
  if (!owner && (linked || !owner.error().garbled)) return unusable(owner.error().line);
  const bool recorded = owner && *owner;
  // Backups from before owners were kept are this folder's until one claims them.
  if (!recorded && !claim) return {};
  // Under the folder's lock: no other claim of this folder is under way.
  if (claim) remove_staged(data_dir, data_folder_id_file);
  const auto id = read_id(id_path, recorded && linked ? std::optional<fs::path>(record) : std::nullopt);
  if (!id) return unusable(id.error());
  if (!linked) {
    if (!claim) return {};
    const bool made_id = !*id;
    auto mine = *id ? std::expected<std::string, std::string>(**id) : id_made(id_path);
    if (!mine) return unusable(mine.error());
    const Owner* was = recorded ? &**owner : nullptr;
    const std::string path = path_now(was);
    if (owner && !*owner) {
      const auto put = put_new_file(record, owner_text(*mine, marks, path));
      if (!put && !put.error().placed && made_id) {
        std::error_code gone;
        fs::remove(id_path, gone);
      }
      if (!put) return unusable(put.error().text);
      // Named as it is now: the record is what a link to this folder, once
      // it is moved elsewhere, is told by.
      if (!*put) bring_up_to_now(nullptr, *mine, path);
    } else {
      bring_up_to_now(was, *mine, path);
    }
    remove_staged(backups, backups_owner_file);
    return {};
  }
  if (recorded) {
    const Owner& o = **owner;
    if (!*id || **id != o.id) return refused(o);
    const Telling telling = tell_owner(o, self, marks, unasked_disk, at, backups);
    if (!told_mine(telling)) return not_owner(o, telling);
    if (claim) {
      // Renamed or moved since its last claim, or a record from before it
      // kept which folder it is: brought up to now.
      bring_up_to_now(&o, **id, telling.told == Told::at_path ? o.path : at.native());
      // A first claim of another folder still under way finds the record and
      // writes its staged file again if it went.
      remove_staged(backups, backups_owner_file);
    }
    return {};
  }
  const bool made_id = !*id;
  auto mine = *id ? std::expected<std::string, std::string>(**id) : id_made(id_path);
  if (!mine) return unusable(mine.error());
  // A claim refused or failed makes nothing: the id made for it goes again.
  const auto unmade = [&] {
    if (made_id) {
      std::error_code gone;
      fs::remove(id_path, gone);
    }
  };
  const auto put = put_new_file(record, owner_text(*mine, marks, at.native()));
  if (!put && !put.error().placed) unmade();
  if (!put) return unusable(put.error().text);
  if (*put) {
    remove_staged(backups, backups_owner_file);
    return {};
  }
  // Another claimed it meanwhile: it is this folder's only if that was this
  // folder by the same rule as any owner (a copy claiming beside it has the id too).
  owner = read_owner(record, backups);
  if (!owner) {
    unmade();
    return unusable(owner.error().line);
  }
  if (!*owner) {
    unmade();
    return unusable(fmt::format("{} could not be made: it went as it was made", shown(record)));
  }
  if ((*owner)->id != *mine) {
    unmade();
    return refused(**owner);
  }
  if (const Telling telling = tell_owner(**owner, self, marks, unasked_disk, at, backups); !told_mine(telling))
    return not_owner(**owner, telling);
  return {};
}

}  // namespace admin
