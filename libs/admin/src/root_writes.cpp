#include "admin/root_writes.hpp"

#include <unistd.h>

#include <system_error>

#include <fmt/core.h>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "platform/users.hpp"

namespace admin {

namespace fs = std::filesystem;

std::optional<AnothersFolder> anothers_folder_for_root(const fs::path& data, std::string_view writer) {
  if (::geteuid() != 0) return std::nullopt;
  const auto said = [&](const std::string& what, uid_t owner) {
    const std::string user = platform::user_name(owner);
    return AnothersFolder{owner, fmt::format("{} belongs to {}, and what {} wrote there as root would be root's, "
                                             "which {}'s own jobs could not change",
                                             what, user, writer, user)};
  };
  if (const auto owner = platform::owner_of(data); owner && *owner != 0) return said(common::shown(data), *owner);
  // Kept elsewhere through a link: the folder it leads to.
  const fs::path backups = data / "backups";
  if (const auto owner = platform::owner_of(backups); owner && *owner != 0) {
    std::error_code ec;
    const fs::path named = fs::canonical(backups, ec);
    return said(ec ? common::shown(backups)
                   : fmt::format("{}, which {} leads to,", common::shown(named), common::shown(backups)),
                *owner);
  }
  return std::nullopt;
}

std::string run_as(uid_t owner) { return common::one_line(platform::sudo_user(owner)); }

}  // namespace admin
