#pragma once
// The position-sharing hooks that the session driver, the maintenance tick,
// the admin plane and the operations methods call. Synchronous: they read
// the operations store, so they run on the blocking pool. They never fail.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace server {
struct AppState;
}
namespace operations {
struct Operation;
}

namespace catalog_rpc {

// The session hooks: a connection of the account registered; the account's
// last connection ended.
void resume_position_shares(const server::AppState& state, std::string_view account);
void mark_position_shares_disconnected(const server::AppState& state, std::string_view account);
// The maintenance tick's step.
void sweep_position_shares(const server::AppState& state);

// After role or commander changes: resyncs for every participant and the
// commander of each operation with positions (no account), or for the one
// account, then for each further account.
void recheck_position_shares(const server::AppState& state, std::optional<std::string_view> account,
                             std::span<const std::string> further);
// After a member's participation changed / was removed.
void update_position_share(const server::AppState& state, std::string_view operation_id, std::string_view member,
                           std::span<const std::string> viewers_before);
void remove_position_share(const server::AppState& state, std::string_view operation_id, std::string_view member);

// The accounts that may see the reporter's position: the reporter alone
// unless sharing is on; then the participants who may see it, the
// commander, the online managers and the reporter, without repeats.
std::vector<std::string> resolve_position_viewer(const server::AppState& state, const operations::Operation& operation,
                                                 std::string_view reporter);

}  // namespace catalog_rpc
