#include "admin/root_writes.hpp"

#include <unistd.h>

#include <algorithm>
#include <system_error>

#include <fmt/core.h>

#include "admin/backup.hpp"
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
  std::optional<AnothersFolder> theirs;
  const fs::path backups = data / "backups";
  if (const auto owner = platform::owner_of(data); owner && *owner != 0) {
    theirs = said(common::shown(data), data, *owner);
  } else if (const auto backups_owner = platform::owner_of(backups); backups_owner && *backups_owner != 0) {
    // Kept elsewhere through a link: the folder it leads to.
    std::error_code ec;
    const bool linked = fs::is_symlink(backups, ec);
    const fs::path named = linked ? fs::canonical(backups, ec) : fs::path();
    const bool led = linked && !ec;
    theirs = said(led ? fmt::format("{}, which {} leads to,", common::shown(named), common::shown(backups))
                      : common::shown(backups),
                  backups, *backups_owner);
    theirs->backups = led ? named : backups;
  }
  if (!theirs) return std::nullopt;
  // Read only, nothing claimed. A folder that holds another data folder's
  // backups is given to no one, nor a job run there as this folder's owner,
  // and neither is one of another user's not known to be this folder's.
  if (auto own = backups_folder_checked(data, /*make=*/false, system_tree_ops());
      !own && (own.error().anothers || theirs->backups)) {
    theirs->line = std::move(own.error().line);
    theirs->not_its_own = true;
  }
  return theirs;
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

namespace {

// What sudo, setpriv and a login of root's give a command, naming root's
// home, name and folders and who ran sudo: a run that keeps the shell's
// environment must not pass them on.
constexpr std::string_view kLoginVariables[] = {"HOME",     "LOGNAME",         "USER",         "USERNAME",
                                                "SHELL",    "MAIL",            "PATH",         "PWD",
                                                "OLDPWD",   "XDG_RUNTIME_DIR", "SUDO_COMMAND", "SUDO_USER",
                                                "SUDO_UID", "SUDO_GID",        "SUDO_HOME"};

// The group a run as a uid with no account takes: the folder's, unless it
// is one of root's, whose files it would open to the job; then the
// system's nogroup, or the uid's own number where there is none.
gid_t group_for(const AnothersFolder& theirs) {
  const std::vector<gid_t> roots = platform::groups_of_account(0);
  const auto of_root = [&](gid_t group) { return group == 0 || std::ranges::find(roots, group) != roots.end(); };
  if (!of_root(theirs.group)) return theirs.group;
  if (const auto nogroup = platform::group_named("nogroup"); nogroup && !of_root(*nogroup)) return *nogroup;
  return static_cast<gid_t>(theirs.owner);
}

}  // namespace

std::string way_on(const AnothersFolder& theirs, const std::vector<GivenSetting>& settings,
                   const std::vector<std::string>& command, std::string_view input) {
  if (theirs.backups) return give_back(theirs, "run it as that user");
  // A value the line may not show comes from the pasting shell in the
  // environment, never as a word of sudo's or env's, which `ps` and sudo's
  // log show. Without one, sudo's environment is made anew and setpriv's
  // starts from none; with one, the shell's is kept (sudo -E logs no value,
  // where --preserve-env logs each) and what the job must not have of it is
  // unset by name.
  const bool carries =
      std::ranges::any_of(settings, [](const GivenSetting& setting) { return !setting.value && !setting.unset; });
  common::ShellCommand line;
  // sudo takes a name as the first account of that name.
  const auto name = platform::account_name(theirs.owner);
  if (name || platform::has_account(theirs.owner)) {
    line.word("sudo");
    if (carries) line.word("-E");
    line.word("-u").value(name.value_or(fmt::format("#{}", theirs.owner))).word("env");
  } else {
    line.word("setpriv")
        .word(fmt::format("--reuid={}", theirs.owner))
        .word(fmt::format("--regid={}", group_for(theirs)))
        .word("--clear-groups")
        .word("--")
        .word("env");
    if (!carries) line.word("-i");
  }
  if (carries) {
    for (const GivenSetting& setting : settings)
      if (setting.unset) line.word("-u").word(setting.name);
    for (const std::string_view variable : kLoginVariables) line.word("-u").word(variable);
  }
  std::vector<std::string_view> secrets;
  for (const GivenSetting& setting : settings) {
    if (setting.unset) continue;
    if (setting.value) {
      line.setting(setting.name, *setting.value);
    } else {
      line.setting_from_shell(setting.name);
      secrets.push_back(setting.name);
    }
  }
  for (const std::string& word : command) line.value(word);
  std::string said = "run it as that user";
  if (!secrets.empty()) {
    std::string named;
    for (std::size_t i = 0; i < secrets.size(); ++i)
      named += fmt::format("{}{}", i == 0 ? "" : i + 1 == secrets.size() ? " and " : ", ", secrets[i]);
    said += fmt::format(", from a shell where {} {} set as {} here", named, secrets.size() == 1 ? "is" : "are",
                        secrets.size() == 1 ? "it is" : "they are");
  }
  // The line cannot carry a pipe into the job.
  if (!input.empty()) said += fmt::format(", with {} piped into it or typed when it asks", input);
  return said + ": " + line.line();
}

}  // namespace admin
