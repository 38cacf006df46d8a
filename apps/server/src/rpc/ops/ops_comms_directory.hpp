#pragma once
// The comms directory over the operations store: which chat channel is an
// operation's comms room (a comms group, else a kept room), whether it is
// sealed, its operation's commander and who takes part in that operation.
// A failed store read is the lookup's error text.

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "rpc/seams/comms_directory.hpp"

namespace operations {
class OpsStore;
struct Participation;
}  // namespace operations

namespace server {

class OpsCommsDirectory final : public CommsDirectory {
 public:
  explicit OpsCommsDirectory(std::shared_ptr<operations::OpsStore> store) : store_(std::move(store)) {}

  CommsLookup<std::optional<CommsRoom>> find_room_by_channel(std::string_view channel_id) const override;
  CommsLookup<bool> room_sealed(const CommsRoom& room) const override;
  CommsLookup<std::optional<std::string>> operation_commander(std::string_view operation_id) const override;
  CommsLookup<bool> has_participation(std::string_view operation_id, std::string_view account_id) const override;
  CommsLookup<std::vector<std::string>> participants(std::string_view operation_id) const override;

 private:
  std::shared_ptr<operations::OpsStore> store_;
};

}  // namespace server

namespace ws {

// The account ids of an operation's participations, as a set: who belongs to
// a comms room that is open to all participants.
std::set<std::string> participant_account_set(const std::vector<operations::Participation>& participations);

}  // namespace ws
