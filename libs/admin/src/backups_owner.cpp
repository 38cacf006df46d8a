#include "backups_owner.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

#include <fmt/core.h>

#include "admin/data_folder.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"

namespace admin {

namespace fs = std::filesystem;

namespace {

// An id is 32 hex digits; a record adds a path (PATH_MAX at most).
constexpr std::size_t kIdDigits = 32;
constexpr std::uint64_t kIdMaxBytes = 4 * 1024;
constexpr std::uint64_t kRecordMaxBytes = 64 * 1024;

std::string shown(const fs::path& path) { return common::lossy_utf8(path.native()); }

bool is_id(std::string_view text) {
  return text.size() == kIdDigits &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

struct Owner {
  std::string id;
  std::string path;  // where the owner was when it last claimed the folder
};

std::string owner_text(std::string_view id, const fs::path& at) { return fmt::format("{}\n{}\n", id, at.native()); }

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

// The data folder's id; none where it has none yet. `record` is the
// backups folder's record of its owner, where there is one: the backups
// there may be this folder's, and an id put back, or none, decides.
std::expected<std::optional<std::string>, std::string> read_id(const fs::path& path,
                                                               const std::optional<fs::path>& record) {
  constexpr std::string_view tells = "the data folder's id, which tells its backups from another's";
  const auto text = read_small(path, {kIdMaxBytes, "a data folder's id"});
  if (!text && text.error().code == EACCES)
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

std::expected<std::optional<Owner>, std::string> read_owner(const fs::path& path, const fs::path& backups) {
  const auto unusable = [&](const std::string& why) {
    return std::unexpected(fmt::format("{}; it says which data folder the backups in {} are of: put back the file "
                                       "that was there, or move it away if they are this data folder's",
                                       why, shown(backups)));
  };
  const auto text = read_small(path, {kRecordMaxBytes, "the record of a backups folder's owner"});
  if (!text) return unusable(text.error().message);
  if (!*text) return std::nullopt;
  const std::string_view all = **text;
  const auto line = all.find('\n');
  if (line != kIdDigits || !is_id(all.substr(0, line)) || !all.ends_with('\n') || all.size() < line + 3)
    return unusable(fmt::format("{} holds no data folder's id and path", shown(path)));
  return Owner{std::string(all.substr(0, line)), std::string(all.substr(line + 1, all.size() - line - 2))};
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
  const std::string id = common::uuid4_hex();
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

bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Whether the folder at the owner's path is another folder than
// `data_dir` (not the same one by device and inode: one moved and linked
// back is the same), holding the same id, whose backups lead to `backups`
// too: one of the two is a copy of the other.
bool copy_beside(const fs::path& owner_at, const fs::path& data_dir, const fs::path& backups, std::string_view id) {
  struct stat st {};
  if (::stat(owner_at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || same_file(owner_at, data_dir)) return false;
  const auto theirs = read_small(owner_at / data_folder_id_file, {kIdMaxBytes, "a data folder's id"});
  if (!theirs || !*theirs || id_in(**theirs) != id) return false;
  return same_file(owner_at / "backups", backups);
}

}  // namespace

std::expected<void, OwnerRefusal> own_backups_folder(const fs::path& data_dir, const fs::path& backups, bool linked,
                                                     bool claim) {
  const fs::path record = backups / backups_owner_file;
  const fs::path id_path = data_dir / data_folder_id_file;
  std::error_code ec;
  fs::path at = fs::canonical(data_dir, ec);
  if (ec) at = data_dir;
  const std::string where = linked ? fmt::format("{} leads to {}, which", shown(data_dir / "backups"), shown(backups))
                                   : shown(data_dir / "backups");
  const auto unusable = [](std::string line) { return std::unexpected(OwnerRefusal{std::move(line), false}); };
  const auto refused = [&](const Owner& owner) {
    // The same path, not the same id: the folder there now is another one
    // (made anew, or put back by hand without its id), and the backups may
    // be of the one it replaced: only the owner can say they are its own.
    const bool same_path = owner.path == at.native();
    const std::string other =
        same_path ? fmt::format("one that was at {} before", shown(owner.path)) : shown(owner.path);
    const std::string adopt =
        same_path ? fmt::format(", or, if that folder is gone and its backups are to be this one's, move {} away",
                                shown(record))
                  : std::string();
    return std::unexpected(OwnerRefusal{
        fmt::format("{} holds the backups of another data folder ({}): give each data folder a backups folder of its "
                    "own{}",
                    where, other, adopt),
        true});
  };
  auto owner = read_owner(record, backups);
  if (!owner) return unusable(owner.error());
  // Backups from before owners were kept are this folder's until one claims them.
  if (!*owner && !claim) return {};
  // Under the folder's lock: no other claim of this folder is under way.
  if (claim) remove_staged(data_dir, data_folder_id_file);
  const auto id = read_id(id_path, *owner ? std::optional<fs::path>(record) : std::nullopt);
  if (!id) return unusable(id.error());
  if (*owner) {
    if (!*id || **id != (*owner)->id) return refused(**owner);
    if ((*owner)->path != at.native()) {
      if (copy_beside((*owner)->path, data_dir, backups, **id))
        return std::unexpected(OwnerRefusal{
            fmt::format("{} holds the backups of {}, a data folder with the same id as this one ({}), so one of the "
                        "two is a copy of the other: give this copy a backups folder of its own, and an id of its "
                        "own by moving {} away",
                        where, shown((*owner)->path), shown(id_path), shown(id_path)),
            true});
      // Moved since its last claim: the path is for messages only.
      if (claim) (void)common::write_atomic(record, owner_text(**id, at));
    }
    // A first claim of another folder still under way finds the record and
    // writes its staged file again if it went.
    if (claim) remove_staged(backups, backups_owner_file);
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
  const auto put = put_new_file(record, owner_text(*mine, at));
  if (!put && !put.error().placed) unmade();
  if (!put) return unusable(put.error().text);
  if (*put) {
    remove_staged(backups, backups_owner_file);
    return {};
  }
  // Another claimed it meanwhile: it is this folder's only if that was this folder too.
  owner = read_owner(record, backups);
  if (!owner) {
    unmade();
    return unusable(owner.error());
  }
  if (*owner && (*owner)->id != *mine) {
    unmade();
    return refused(**owner);
  }
  return {};
}

}  // namespace admin
