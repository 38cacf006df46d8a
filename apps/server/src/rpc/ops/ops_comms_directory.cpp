/*
 * Answers chat-side questions about comms rooms by asking the operations store and translating its
 * records into the directory's own types. Each lookup keeps a failed read apart from a read that
 * found nothing: the first is an error text, the second an empty optional, false or an empty list.
 * The class keeps no state besides the shared store, so each answer is read anew.
 */
#include "rpc/ops/ops_comms_directory.hpp"

#include "operations/rows.hpp"
#include "operations/store.hpp"

namespace server {

CommsLookup<std::optional<CommsRoom>> OpsCommsDirectory::find_room_by_channel(std::string_view channel_id) const {
  auto group = store_->find_room_by_channel(channel_id);
  if (!group) return std::unexpected(group.error().text());
  if (!*group) return std::optional<CommsRoom>{};
  operations::CommsGroup& g = **group;
  // The group is a local about to go, so its strings and member list are moved out rather than
  // copied.
  return std::optional<CommsRoom>(CommsRoom{std::move(g.operation_id), std::move(g.channel_id), std::move(g.member_ids),
                                            g.open_to_all, std::move(g.source), std::move(g.template_id)});
}

CommsLookup<bool> OpsCommsDirectory::room_sealed(const CommsRoom& room) const {
  // A partial group, with only the four fields that identify the room to room_seal_state; the rest
  // keep their defaults.
  operations::CommsGroup g;
  g.operation_id = room.operation_id;
  g.channel_id = room.channel_id;
  g.source = room.source;
  g.template_id = room.template_id;
  auto sealed = store_->room_seal_state(g);
  if (!sealed) return std::unexpected(sealed.error().text());
  return *sealed;
}

CommsLookup<std::optional<std::string>> OpsCommsDirectory::operation_commander(std::string_view operation_id) const {
  auto op = store_->get_operation(operation_id);
  if (!op) return std::unexpected(op.error().text());
  if (!*op) return std::optional<std::string>{};
  // An operation without a commander gives an empty string here, unlike the empty optional of a
  // missing operation.
  return std::optional<std::string>(std::move((*op)->commander_id));
}

CommsLookup<bool> OpsCommsDirectory::has_participation(std::string_view operation_id,
                                                       std::string_view account_id) const {
  auto p = store_->get_participation(operation_id, account_id);
  if (!p) return std::unexpected(p.error().text());
  return p->has_value();
}

CommsLookup<std::vector<std::string>> OpsCommsDirectory::participants(std::string_view operation_id) const {
  auto list = store_->list_participations(operation_id);
  if (!list) return std::unexpected(list.error().text());
  std::vector<std::string> ids;
  return std::move(operations::participant_account_ids(*list, ids));
}

}  // namespace server

namespace ws {

std::set<std::string> participant_account_set(const std::vector<operations::Participation>& participations) {
  std::vector<std::string> ids;
  operations::participant_account_ids(participations, ids);
  return {ids.begin(), ids.end()};
}

}  // namespace ws
