#pragma once
// Who counts as a current member of the organisation for the domain methods
// that look at everyone (staffing, acknowledgement reports, training matrix).

#include <string>
#include <vector>

#include "auth/records.hpp"

namespace rpc {

// The ids of the accounts that are not disabled, in the order given.
std::vector<std::string> active_member_ids(std::vector<auth::Account> accounts);

}  // namespace rpc
