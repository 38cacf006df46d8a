#pragma once
// What a process run as root would write into a data folder that another
// user owns (a service user's): files of root's, which that user could no
// longer change or remove, so that its own jobs and its server stop. Every
// job that writes the folder, the server's start among them, is refused so
// before it writes anything.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace admin {

struct AnothersFolder {
  uid_t owner = 0;
  gid_t group = 0;  // the folder's group, what a run as a uid with no name takes
  // "<data> belongs to <user>, and what <writer> wrote there as root would
  // be root's, which <user>'s own jobs could not change"
  std::string line;
};

// Where this process runs as root and `data` (the folder a link there
// names), or the folder its backups are kept in, belongs to another user:
// why, said of `writer` ("this job", "the server"). None otherwise, and
// where the folder is not there yet (it is made as this process's own).
std::optional<AnothersFolder> anothers_folder_for_root(const std::filesystem::path& data, std::string_view writer);

// A setting a run is given: its value, or none for a secret, which is never
// shown: the shell the command is run from gives it.
struct GivenSetting {
  std::string name;
  std::optional<std::string> value;
};

// The way on of a refused run, for a root shell: "run it as that user:
// <command>", the command running `command` (the program's path, then its
// arguments) as the folder's owner with `settings` as its own, whatever the
// shell has; pasted as it is, from any folder, it does the same run. Through
// sudo for a user with a name; through setpriv for a uid with no name, which
// sudo does not take. With a secret, it says which the shell must have.
std::string run_as(const AnothersFolder& theirs, const std::vector<GivenSetting>& settings,
                   const std::vector<std::string>& command);

}  // namespace admin
