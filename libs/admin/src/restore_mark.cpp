#include "admin/restore_mark.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/core.h>

#include "admin/data_folder.hpp"
#include "common/fs.hpp"

namespace admin {

namespace fs = std::filesystem;

namespace {

std::expected<void, std::string> flush_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("{}: {}", folder.string(), std::strerror(errno)));
  const int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  if (err != 0) return std::unexpected(fmt::format("{}: {}", folder.string(), std::strerror(err)));
  return {};
}

}  // namespace

bool is_plain_folder_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::expected<std::optional<RestoreMark>, std::string> read_restore_mark(const fs::path& data) {
  const fs::path path = data / restore_mark_file;
  auto text = common::read_file(path);
  if (!text) {
    if (text.error().code == ENOENT) return std::nullopt;
    return std::unexpected(fmt::format("{}: {}", path.string(), text.error().message));
  }
  auto mark = wire::read_text<RestoreMark>(*text);
  if (!mark) return std::unexpected(fmt::format("{}: {}", path.string(), mark.error().message));
  if (!is_plain_folder_name(mark->backup) || !is_plain_folder_name(mark->safety_copy))
    return std::unexpected(fmt::format("{}: it names no folder of the backups", path.string()));
  return std::optional<RestoreMark>(std::move(*mark));
}

std::expected<void, std::string> write_restore_mark(const fs::path& data, const RestoreMark& mark) {
  const fs::path path = data / restore_mark_file;
  if (auto written = common::write_atomic(path, wire::write_text(mark) + "\n"); !written)
    return std::unexpected(fmt::format("{}: {}", path.string(), written.error()));
  // The rename into place, durable: the folder is cleared only after it.
  return flush_folder(data);
}

std::expected<void, std::string> remove_restore_mark(const fs::path& data) {
  const fs::path path = data / restore_mark_file;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  return flush_folder(data);
}

std::string unfinished_restore_line(const fs::path& data, const RestoreMark& mark) {
  const fs::path backups = data / "backups";
  return fmt::format(
      "quorvane-server: FATAL: the restore of backup {} into {} did not finish, so the folder is partly restored "
      "\xE2\x80\x94 refusing to start. To finish it, restore {} again in the host's Backups screen (the host also "
      "finishes it before it starts the server); or put your data from before the restore back from the safety copy "
      "{}: replace everything in {} but backups/ and {} with the safety copy's contents, then remove {}.",
      (backups / mark.backup).string(), data.string(), mark.backup, (backups / mark.safety_copy).string(),
      data.string(), data_lock_file, (data / restore_mark_file).string());
}

std::string unreadable_restore_mark_line(const fs::path& data, std::string_view why) {
  return fmt::format(
      "quorvane-server: FATAL: a restore into {} did not finish and its mark cannot be read ({}) "
      "\xE2\x80\x94 refusing to start. The data from before the restore is in a \".restore-aside-\" folder of {}.",
      data.string(), why, (data / "backups").string());
}

}  // namespace admin
