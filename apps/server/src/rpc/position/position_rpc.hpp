#pragma once
// Position sharing seen from outside: the "position." methods, who may see
// whose position, the "positionUpdate" frames, and the hooks through which
// connections, the maintenance tick, role changes and participation changes
// keep viewers current. Synchronous (store reads, sending through the hub);
// callers run it on the blocking pool. The hooks never fail: a failed read
// of the operations store skips the operation or member concerned.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "operations/records.hpp"
#include "position/records.hpp"
#include "records/session.hpp"
#include "rpc/core/dispatcher.hpp"
#include "rpc/core/error.hpp"
#include "rpc/seams/position_hooks.hpp"

namespace server {
struct AppState;
}

namespace catalog_rpc {

// Declines every method that does not begin with "position."; answers all
// that do, an unknown name with 400.
rpc::ModuleAnswer handle_position_rpc(std::string_view method, nlohmann::json params, const server::AppState& state,
                                      std::string_view user_id);

// The operation and the caller's participation in it. A manager or the
// commander without participation gets an empty one (no joinedAt) and is
// not a participant.
struct PositionContext {
  operations::Operation operation;
  operations::Participation participation;
  bool participant() const { return !participation.joined_at.empty(); }
};

// 404 "no such operation", 409 lifecycle for an aborted, archived or
// cancelled operation, 403 "operation membership required", 500 on a failed read.
std::expected<PositionContext, rpc::RpcError> load_position_context(const server::AppState& state,
                                                                    std::string_view operation_id,
                                                                    std::string_view caller);

struct PositionViewer {
  std::string_view account_id;
  bool manages_operations = false;
};

// The operation's units by id; walks from a unit up its parents.
class UnitTree {
 public:
  explicit UnitTree(std::vector<operations::Unit> units);
  UnitTree(const UnitTree&) = delete;
  UnitTree& operator=(const UnitTree&) = delete;
  // Whether `target` is `from` or one of its next 63 ancestors. An empty or
  // unknown unit or an empty parent ends the walk, and so does a cycle's
  // 64th step.
  bool reaches(std::string_view from, std::string_view target) const;

 private:
  std::vector<operations::Unit> units_;
  std::unordered_map<std::string_view, std::string_view> parent_;  // into units_
};

// Whether the viewer may see the reporter's position shared with `scope`.
bool position_visible_to(const PositionViewer& viewer, std::string_view commander_id, const UnitTree& units,
                         const operations::Participation* viewer_participation,
                         const operations::Participation& reporter, std::string_view scope);

// Sends every viewer of the member a view (view given, removed false) or a
// removal.
void publish_position(const server::AppState& state, const operations::Operation& operation,
                      std::string_view member, const std::optional<position::PositionReport>& view, bool removed);
void send_position_resync(const server::AppState& state, std::string_view operation_id, std::string_view account);
records::Envelope position_removed_update(std::string_view operation_id, std::string_view member);

// Unix milliseconds of the system clock; 0 before 1970.
std::uint64_t unix_now_ms();
// Appends the id unless it is empty or already listed.
void push_unique_account(std::vector<std::string>& list, std::string_view account);

}  // namespace catalog_rpc
