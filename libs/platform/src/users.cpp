/*
 * Looks up accounts and groups in the system's user database, and the owners of files through
 * stat. The passwd and group lookups use the reentrant calls with a local buffer, so threads share
 * no static storage. A lookup that fails gives the same empty result as an unknown id or name;
 * user_name puts "uid N" in its place.
 */
#include "platform/users.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

namespace platform {

namespace {

struct Account {
  std::string name;
  uid_t uid;
  gid_t gid;
};

// The account, as the system answers `look` (getpwuid_r, getpwnam_r).
template <class Look>
std::optional<Account> account(Look look) {
  std::vector<char> buf(16 * 1024);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (look(&pw, buf.data(), buf.size(), &found) != 0 || found == nullptr || pw.pw_name == nullptr)
    return std::nullopt;
  // pw_name points into buf, so the name is copied out before buf is freed.
  return Account{pw.pw_name, pw.pw_uid, pw.pw_gid};
}

std::optional<Account> account_of(uid_t uid) {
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
    return ::getpwnam_r(of->name.c_str(), pw, buf, size, found);
  });
  // If uids 1000 and 1001 share a name that resolves to 1000, asking for 1001 gives nothing, as
  // the name would mean the other account.
  if (!named || named->uid != uid) return std::nullopt;
  return of->name;
}

bool has_account(uid_t uid) { return account_of(uid).has_value(); }

std::vector<gid_t> groups_of_account(uid_t uid) {
  const auto of = account_of(uid);
  if (!of) return {};
  std::vector<gid_t> groups(64);
  for (;;) {
    // Goes in as the room available and comes back as the number of groups.
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(of->name.c_str(), of->gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<std::size_t>(count));
      return groups;
    }
    // Too few places: `count` says how many it needs.
    groups.resize(std::max(static_cast<std::size_t>(count), groups.size() * 2));
  }
}

std::optional<gid_t> group_named(const std::string& name) {
  std::vector<char> buf(16 * 1024);
  struct group gr {};
  struct group* found = nullptr;
  if (::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return gr.gr_gid;
}

std::string user_name(uid_t uid) {
  const auto of = account_of(uid);
  return of ? of->name : "uid " + std::to_string(uid);
}

std::optional<uid_t> owner_of(const std::filesystem::path& path) {
  struct stat st {};
  // stat follows symbolic links, so the owner is that of the target.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

std::optional<gid_t> group_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_gid;
}

}  // namespace platform
