/*
 * Moves each id out of the by-value account list instead of copying it, keeping the list's order.
 */
#include "rpc/core/members.hpp"

#include <utility>

namespace rpc {

std::vector<std::string> active_member_ids(std::vector<auth::Account> accounts) {
  std::vector<std::string> ids;
  ids.reserve(accounts.size());
  for (auto& account : accounts)
    if (!account.disabled) ids.push_back(std::move(account.id));
  return ids;
}

}  // namespace rpc
