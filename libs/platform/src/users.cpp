#include "platform/users.hpp"

#include <pwd.h>
#include <sys/stat.h>

#include <vector>

namespace platform {

std::optional<std::string> account_name(uid_t uid) {
  std::vector<char> buf(16 * 1024);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr || pw.pw_name == nullptr)
    return std::nullopt;
  return std::string(pw.pw_name);
}

std::string user_name(uid_t uid) { return account_name(uid).value_or("uid " + std::to_string(uid)); }

std::optional<uid_t> owner_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

std::optional<gid_t> group_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_gid;
}

}  // namespace platform
