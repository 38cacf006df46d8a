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
  gid_t group = 0;  // the folder's group
  // "<data> belongs to <user>, and what <writer> wrote there as root would
  // be root's, which <user>'s own jobs could not change"
  std::string line;
  std::filesystem::path data;
  // Where the data folder is root's and only the folder its backups are
  // kept in is the user's: that folder (the one a link there leads to). A
  // run as that user could not take the data folder's lock.
  std::optional<std::filesystem::path> backups;
  // Where the backups folder is not the data folder's own (it holds another
  // data folder's backups, or whose they are cannot be told): `line` is
  // that refusal, which says its own way on; none of the ways here is
  // printed, since each would give that folder away or run a job in it.
  bool not_its_own = false;
};

// Where this process runs as root and `data` (the folder a link there
// names), or the folder its backups are kept in, belongs to another user:
// why, said of `writer` ("this job", "the server"). None otherwise, and
// where the folder is not there yet (it is made as this process's own).
// A backups folder that holds another data folder's backups is said so
// instead (not_its_own); so is one of another user's that is
// not known to be this data folder's.
std::optional<AnothersFolder> anothers_folder_for_root(const std::filesystem::path& data, std::string_view writer);

// A setting a run is given: its value, or none for a secret, which is never
// shown: the shell the command is run from gives it. Or one it reads that
// it is not given (`unset`), which it must not take from that shell either.
struct GivenSetting {
  std::string name;
  std::optional<std::string> value;
  bool unset = false;
};

// The way on of a refused run, for a root shell. Where the data folder is
// the user's: "run it as that user: <command>", the command running
// `command` (the program's path, then its arguments) as the folder's owner
// with `settings` as its own, whatever the shell has; pasted as it is, from
// any folder, it does the same run. Through sudo for a user with a name of
// its own, or by its number where an earlier account has that name; through
// setpriv for a uid with no account, which sudo does not take. With a
// secret, it says which the shell must have, and a shell without it runs
// nothing; a secret is on no process's command line, nor in sudo's log. A
// run as a uid with no account takes the folder's group, unless that is one
// of root's. Where the run reads `input` (what it is, "the token") from its
// standard input, it says to pipe it in or type it. Where only the backups
// folder is the user's: give_back(theirs, "run it as that user").
std::string way_on(const AnothersFolder& theirs, const std::vector<GivenSetting>& settings,
                   const std::vector<std::string>& command, std::string_view input = {});

// Of a data folder of root's whose backups folder is another user's: "give
// the backups folder to root, who owns the data folder (<chown command>), or
// the data folder to <user> (<chown command>) and <then>", each command to
// paste as it is; an
// empty `then` (that user can run nothing here) leaves the second way out.
std::string give_back(const AnothersFolder& theirs, std::string_view then);

// The command that gives `path` (with all in it, for a folder) to `uid`,
// for a root shell to run as it is printed: by the user's own name, or by
// the number.
std::string chown_command(uid_t uid, const std::filesystem::path& path, bool folder);

}  // namespace admin
