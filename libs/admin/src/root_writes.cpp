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
                                      what, user, writer, user),
                          data, std::nullopt};
  };
  if (const auto owner = platform::owner_of(data); owner && *owner != 0)
    return said(common::shown(data), data, *owner);
  // Kept elsewhere through a link: the folder it leads to.
  const fs::path backups = data / "backups";
  if (const auto owner = platform::owner_of(backups); owner && *owner != 0) {
    std::error_code ec;
    const bool linked = fs::is_symlink(backups, ec);
    const fs::path named = linked ? fs::canonical(backups, ec) : fs::path();
    const bool led = linked && !ec;
    auto theirs = said(led ? fmt::format("{}, which {} leads to,", common::shown(named), common::shown(backups))
                           : common::shown(backups),
                       backups, *owner);
    theirs.backups = led ? named : backups;
    return theirs;
  }
  return std::nullopt;
}

std::string chown_command(uid_t uid, const fs::path& path, bool folder) {
  common::ShellCommand command;
  command.word("sudo").word("chown");
  if (folder) command.word("-R");
  // chown takes a number after "+" as one, whatever account has it as its name.
  command.value(platform::account_name(uid).value_or(fmt::format("+{}", uid))).value(path.native());
  return command.line();
}

std::string give_back(const AnothersFolder& theirs, std::string_view then) {
  // A run as that user could not lock a data folder of root's; root's own
  // jobs go ahead once the backups are the data folder's owner's too.
  const uid_t data_owner = platform::owner_of(theirs.data).value_or(0);
  const std::string to_the_data_folders =
      fmt::format("give the backups folder to {}, who owns the data folder ({})", platform::user_name(data_owner),
                  chown_command(data_owner, *theirs.backups, true));
  if (then.empty()) return to_the_data_folders;
  return fmt::format("{}, or the data folder to {} ({}) and {}", to_the_data_folders, platform::user_name(theirs.owner),
                     chown_command(theirs.owner, theirs.data, true), then);
}

std::string way_on(const AnothersFolder& theirs, const std::vector<GivenSetting>& settings,
                   const std::vector<std::string>& command) {
  if (theirs.backups) return give_back(theirs, "run it as that user");
  common::ShellCommand line;
  // sudo's own environment is made anew; setpriv's is the shell's, so it
  // starts from none. sudo takes a name as the first account of that name.
  if (const auto name = platform::account_name(theirs.owner))
    line.word("sudo").word("-u").value(*name).word("env");
  else if (platform::has_account(theirs.owner))
    line.word("sudo").word("-u").value(fmt::format("#{}", theirs.owner)).word("env");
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
