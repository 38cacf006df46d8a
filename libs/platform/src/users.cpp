#include "platform/users.hpp"

#include <pwd.h>
#include <sys/stat.h>

#include <utility>
#include <vector>

namespace platform {

namespace {

// The account's name and uid, as the system answers `look` (getpwuid_r, getpwnam_r).
template <class Look>
std::optional<std::pair<std::string, uid_t>> account(Look look) {
  std::vector<char> buf(16 * 1024);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (look(&pw, buf.data(), buf.size(), &found) != 0 || found == nullptr || pw.pw_name == nullptr)
    return std::nullopt;
  return std::pair<std::string, uid_t>(pw.pw_name, pw.pw_uid);
}

std::optional<std::pair<std::string, uid_t>> account_of(uid_t uid) {
  return account([&](passwd* pw, char* buf, std::size_t size, passwd** found) {
    return ::getpwuid_r(uid, pw, buf, size, found);
  });
}

}  // namespace

std::optional<std::string> account_name(uid_t uid) {
  const auto of = account_of(uid);
  if (!of) return std::nullopt;
  // Two accounts of one name: the name is the first's.
  const auto named = account([&](passwd* pw, char* buf, std::size_t size, passwd** found) {
    return ::getpwnam_r(of->first.c_str(), pw, buf, size, found);
  });
  if (!named || named->second != uid) return std::nullopt;
  return of->first;
}

bool has_account(uid_t uid) { return account_of(uid).has_value(); }

std::string user_name(uid_t uid) {
  const auto of = account_of(uid);
  return of ? of->first : "uid " + std::to_string(uid);
}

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
