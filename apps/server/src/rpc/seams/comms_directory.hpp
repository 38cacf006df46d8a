#pragma once
// Which chat channels belong to an operation's comms room, and what decides
// who may use one. OpsCommsDirectory (ops_comms_directory.hpp) answers from
// the operations store.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server {

struct CommsRoom {
  std::string operation_id;
  std::string channel_id;
  std::vector<std::string> member_ids;  // account ids
  bool open_to_all = false;             // every participant of the operation belongs
  // What decides whether the room is sealed: "kept" rooms never are, and a
  // room from a template is sealed unless that template keeps its rooms.
  std::string source;
  std::string template_id;
};

// Every lookup may fail with a text for the server's log.
template <class T>
using CommsLookup = std::expected<T, std::string>;

class CommsDirectory {
 public:
  virtual ~CommsDirectory() = default;
  // None: the channel is no comms room.
  virtual CommsLookup<std::optional<CommsRoom>> find_room_by_channel(std::string_view channel_id) const = 0;
  virtual CommsLookup<bool> room_sealed(const CommsRoom& room) const = 0;
  // The operation's commander; none when there is no such operation.
  virtual CommsLookup<std::optional<std::string>> operation_commander(std::string_view operation_id) const = 0;
  // True when the account takes part in the operation (in any state).
  virtual CommsLookup<bool> has_participation(std::string_view operation_id, std::string_view account_id) const = 0;
  virtual CommsLookup<std::vector<std::string>> participants(std::string_view operation_id) const = 0;
};

}  // namespace server
