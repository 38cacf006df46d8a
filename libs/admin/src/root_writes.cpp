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
  const auto said = [&](const std::string& what, const fs::path& folder, uid_t owner) {
    const std::string user = platform::user_name(owner);
    return AnothersFolder{owner, platform::group_of(folder).value_or(0),
                          fmt::format("{} belongs to {}, and what {} wrote there as root would be root's, "
                                      "which {}'s own jobs could not change",
                                      what, user, writer, user)};
  };
  if (const auto owner = platform::owner_of(data); owner && *owner != 0)
    return said(common::shown(data), data, *owner);
  // Kept elsewhere through a link: the folder it leads to.
  const fs::path backups = data / "backups";
  if (const auto owner = platform::owner_of(backups); owner && *owner != 0) {
    std::error_code ec;
    const bool linked = fs::is_symlink(backups, ec);
    const fs::path named = linked ? fs::canonical(backups, ec) : fs::path();
    return said(linked && !ec ? fmt::format("{}, which {} leads to,", common::shown(named), common::shown(backups))
                       : common::shown(backups),
                backups, *owner);
  }
  return std::nullopt;
}

std::string run_as(const AnothersFolder& theirs, const std::vector<GivenSetting>& settings,
                   const std::vector<std::string>& command) {
  common::ShellCommand line;
  const auto name = platform::account_name(theirs.owner);
  // sudo's own environment is made anew; setpriv's is the shell's, so it
  // starts from none.
  if (name)
    line.word("sudo").word("-u").value(*name).word("env");
  else
    line.word("setpriv")
        .word(fmt::format("--reuid={}", theirs.owner))
        .word(fmt::format("--regid={}", theirs.group))
        .word("--clear-groups")
        .word("--")
        .word("env")
        .word("-i");
  std::vector<std::string_view> secrets;
  for (const GivenSetting& setting : settings) {
    if (setting.value) {
      line.setting(setting.name, *setting.value);
    } else {
      line.setting_from_shell(setting.name);
      secrets.push_back(setting.name);
    }
  }
  for (const std::string& word : command) line.value(word);
  if (secrets.empty()) return "run it as that user: " + line.line();
  std::string named;
  for (std::size_t i = 0; i < secrets.size(); ++i)
    named += fmt::format("{}{}", i == 0 ? "" : i + 1 == secrets.size() ? " and " : ", ", secrets[i]);
  return fmt::format("run it as that user, from a shell where {} {} set as {} here: {}", named,
                     secrets.size() == 1 ? "is" : "are", secrets.size() == 1 ? "it is" : "they are", line.line());
}

}  // namespace admin
