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

namespace admin {

struct AnothersFolder {
  uid_t owner = 0;
  // "<data> belongs to <user>, and what <writer> wrote there as root would
  // be root's, which <user>'s own jobs could not change"
  std::string line;
};

// Where this process runs as root and `data` (the folder a link there
// names), or the folder its backups are kept in, belongs to another user:
// why, said of `writer` ("this job", "the server"). None otherwise, and
// where the folder is not there yet (it is made as this process's own).
std::optional<AnothersFolder> anothers_folder_for_root(const std::filesystem::path& data, std::string_view writer);

// What `sudo -u` takes for the user (platform::sudo_user), on one line.
std::string run_as(uid_t owner);

}  // namespace admin
