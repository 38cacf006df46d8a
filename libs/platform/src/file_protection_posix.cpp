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

void make_new_files_private() { ::umask(077); }

namespace {

// True when the entry was wider; lstat so that a link is looked at, not its target.
std::expected<bool, std::string> narrow_one(const std::filesystem::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return std::unexpected(p.string() + ": " + std::strerror(errno));
  if (S_ISLNK(st.st_mode) || (st.st_mode & 077) == 0) return false;
  if (::chmod(p.c_str(), st.st_mode & 07700) != 0) return std::unexpected(p.string() + ": " + std::strerror(errno));
  return true;
}

}  // namespace

std::expected<std::size_t, std::string> narrow_to_owner(const std::filesystem::path& dir) {
  std::size_t narrowed = 0;
  auto top = narrow_one(dir);
  if (!top) return std::unexpected(top.error());
  narrowed += *top;
  std::error_code ec;
  // The iterator does not descend into linked folders unless asked to.
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    auto one = narrow_one(it->path());
    if (!one) return std::unexpected(one.error());
    narrowed += *one;
  }
  if (ec) return std::unexpected(dir.string() + ": " + ec.message());
  return narrowed;
}

}  // namespace platform
