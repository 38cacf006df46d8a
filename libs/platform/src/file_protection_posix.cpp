#include "platform/file_protection.hpp"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace platform {

std::expected<void, std::string> create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  // Walk up to the first folder that exists, then create downwards.
  std::vector<std::filesystem::path> missing;
  for (auto p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::unexpected(std::string(std::strerror(ENOTDIR)));
      break;
    }
    if (errno != ENOENT) return std::unexpected(std::string(std::strerror(errno)));
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) == 0) {
      ::chmod(it->c_str(), 0700);  // the umask may only narrow it; make it exact
    } else if (errno != EEXIST) {
      return std::unexpected(std::string(std::strerror(errno)));
    }
  }
  return {};
}

std::expected<void, std::string> can_replace_entries(const std::filesystem::path& dir) {
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

}  // namespace platform
