#include "backups_owner.hpp"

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
std::expected<std::optional<std::string>, std::string> read_small(const fs::path& path, common::SizeBound bound) {
  auto text = common::read_plain_file(path, bound);
  if (text) return std::move(*text);
  if (text.error().code == ENOENT) return std::nullopt;
  return std::unexpected(std::move(text.error().message));
}

std::expected<std::optional<std::string>, std::string> read_id(const fs::path& path) {
  const auto unusable = [&](const std::string& why) {
    return std::unexpected(fmt::format("{}; it holds the data folder's id, which tells its backups from another's: put "
                                       "back the file that was there",
                                       why));
  };
  const auto text = read_small(path, {kIdMaxBytes, "a data folder's id"});
  if (!text) return unusable(text.error());
  if (!*text) return std::nullopt;
  std::string_view id = **text;
  if (id.ends_with('\n')) id.remove_suffix(1);
  if (!is_id(id)) return unusable(fmt::format("{} holds no data folder's id", shown(path)));
  return std::string(id);
}

std::expected<std::optional<Owner>, std::string> read_owner(const fs::path& path, const fs::path& backups) {
  const auto unusable = [&](const std::string& why) {
    return std::unexpected(fmt::format("{}; it says which data folder the backups in {} are of: put back the file "
                                       "that was there, or move it away if they are this data folder's",
                                       why, shown(backups)));
  };
  const auto text = read_small(path, {kRecordMaxBytes, "the record of a backups folder's owner"});
  if (!text) return unusable(text.error());
  if (!*text) return std::nullopt;
  const std::string_view all = **text;
  const auto line = all.find('\n');
  if (line != kIdDigits || !is_id(all.substr(0, line)) || !all.ends_with('\n') || all.size() < line + 3)
    return unusable(fmt::format("{} holds no data folder's id and path", shown(path)));
  return Owner{std::string(all.substr(0, line)), std::string(all.substr(line + 1, all.size() - line - 2))};
}

// `text` put at `path` unless something is there already, of two makers at
// once exactly one; false where the name was taken.
std::expected<bool, std::string> put_new_file(const fs::path& path, std::string_view text) {
  auto put = common::write_new(path, text, {.secret = true});
  if (!put) return std::unexpected(fmt::format("{} could not be made: {}", shown(path), put.error()));
  return *put;
}

// The data folder's id, made where it has none.
std::expected<std::string, std::string> id_made(const fs::path& path) {
  const std::string id = common::uuid4_hex();
  const auto put = put_new_file(path, id + "\n");
  if (!put) return std::unexpected(put.error());
  if (*put) return id;
  // Made by another meanwhile: that one is the id.
  auto made = read_id(path);
  if (!made) return std::unexpected(made.error());
  if (!*made) return std::unexpected(fmt::format("{} could not be made: it went as it was made", shown(path)));
  return std::move(**made);
}

}  // namespace

std::expected<void, std::string> own_backups_folder(const fs::path& data_dir, const fs::path& backups, bool linked,
                                                    bool claim) {
  const fs::path record = backups / backups_owner_file;
  const fs::path id_path = data_dir / data_folder_id_file;
  std::error_code ec;
  fs::path at = fs::canonical(data_dir, ec);
  if (ec) at = data_dir;
  const auto refused = [&](const Owner& owner) {
    // The same path, not the same id: the folder there now is another one
    // (made anew, or put back by hand without its id), and the backups may
    // be of the one it replaced: only the owner can say they are its own.
    const bool same_path = owner.path == at.native();
    const std::string other =
        same_path ? fmt::format("one that was at {} before", shown(owner.path)) : shown(owner.path);
    const std::string where =
        linked ? fmt::format("{} leads to {}, which", shown(data_dir / "backups"), shown(backups))
               : shown(data_dir / "backups");
    const std::string adopt =
        same_path ? fmt::format(", or, if that folder is gone and its backups are to be this one's, move {} away",
                                shown(record))
                  : std::string();
    return std::unexpected(fmt::format(
        "{} holds the backups of another data folder ({}): give each data folder a backups folder of its own{}", where,
        other, adopt));
  };
  auto owner = read_owner(record, backups);
  if (!owner) return std::unexpected(owner.error());
  // Backups from before owners were kept are this folder's until one claims them.
  if (!*owner && !claim) return {};
  const auto id = read_id(id_path);
  if (!id) return std::unexpected(id.error());
  if (*owner) {
    if (!*id || **id != (*owner)->id) return refused(**owner);
    // Moved since its last claim: the path is for messages only.
    if (claim && (*owner)->path != at.native()) (void)common::write_atomic(record, owner_text(**id, at));
    return {};
  }
  auto mine = *id ? std::expected<std::string, std::string>(**id) : id_made(id_path);
  if (!mine) return std::unexpected(mine.error());
  const auto put = put_new_file(record, owner_text(*mine, at));
  if (!put) return std::unexpected(put.error());
  if (*put) return {};
  // Another claimed it meanwhile: it is this folder's only if that was this folder too.
  owner = read_owner(record, backups);
  if (!owner) return std::unexpected(owner.error());
  if (*owner && (*owner)->id != *mine) return refused(**owner);
  return {};
}

}  // namespace admin
