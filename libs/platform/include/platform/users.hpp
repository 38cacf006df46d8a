#pragma once
// Users by name, for lines that say whose a file is and whom to run a job as.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The name of the user `uid`, or "uid <n>" where the system knows none.
std::string user_name(uid_t uid);

// The name that names the user `uid` to a program that runs or gives
// something as a user (sudo, chown, a sign-in): none where the system knows
// none, or where that name is an earlier account's, which such a program
// takes instead.
std::optional<std::string> account_name(uid_t uid);

// Whether the system has an account of `uid`, by a name of its own or not.
bool has_account(uid_t uid);

// The groups the account of `uid` is in: its own and those that list it;
// none where the system has no account of it.
std::vector<gid_t> groups_of_account(uid_t uid);

// The group of that name; none where the system has none.
std::optional<gid_t> group_named(const std::string& name);

// The user that owns what is at `path` (links followed); none where it
// cannot be looked at.
std::optional<uid_t> owner_of(const std::filesystem::path& path);

// The group of what is at `path` (links followed); none where it cannot be
// looked at.
std::optional<gid_t> group_of(const std::filesystem::path& path);

}  // namespace platform
