// Members' operations profiles and the organisation's qualifications: every
// member keeps their own profile, optionally only when nobody changed it
// since it was read; qualification writes need manageOperations.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/time.hpp"
#include "live/frames.hpp"
#include "rpc/ops/methods.hpp"
#include "rpc/ops/ops_params.hpp"
#include "rpc/ops/ops_write.hpp"

namespace ops_rpc {

namespace {

using json = nlohmann::json;

constexpr std::size_t kProfileListMax = 500;
constexpr std::size_t kProfileCardsMax = 8;

// The first `max` of the ids; the rest are never read.
std::vector<std::string> first_ids(std::vector<std::string>&& ids, std::size_t max) {
  if (ids.size() > max) ids.resize(max);
  return std::move(ids);
}

template <class T>
void take(std::optional<std::string>& given, T& into) {
  if (given) into = std::move(*given);
}

// The stored profile with each field the params carry replaced.
operations::ProfileInput merged(operations::MemberProfile&& current, ops_params::ProfileSetParams&& p) {
  operations::ProfileInput in{std::move(current.callsign),         std::move(current.preferred_role),
                              std::move(current.handle),           std::move(current.bio),
                              std::move(current.visibility),       std::move(current.avatar_image),
                              std::move(current.banner_image),     std::move(current.accent_color),
                              std::move(current.voice_line),       std::move(current.voice_line_name),
                              std::move(current.declared_fleet),   std::move(current.preferred_asset_id),
                              std::move(current.preferred_loadout)};
  take(p.callsign, in.callsign);
  take(p.preferredRole, in.preferred_role);
  take(p.handle, in.handle);
  take(p.bio, in.bio);
  take(p.visibility, in.visibility);
  take(p.avatarImage, in.avatar_image);
  take(p.bannerImage, in.banner_image);
  take(p.accentColor, in.accent_color);
  take(p.voiceLine, in.voice_line);
  take(p.voiceLineName, in.voice_line_name);
  take(p.declaredFleet, in.declared_fleet);
  take(p.preferredAssetId, in.preferred_asset_id);
  take(p.preferredLoadout, in.preferred_loadout);
  return in;
}

}  // namespace

RpcResult profile_get(const OpsCall& call, json&& params) {
  auto p = read_params<ops_params::ProfileGetParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  const std::string member = account_or_caller(call, p->accountId);
  auto profile = call.state.ops->get_profile(member, call.account_id);
  if (!profile) return std::unexpected(storage_failed_error());
  return to_reply_value(*profile);
}

RpcResult profile_set(const OpsCall& call, json&& params) {
  auto p = read_params<ops_params::ProfileSetParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto& store = *call.state.ops;
  auto current = store.get_profile(call.account_id, call.account_id);
  if (!current) return std::unexpected(store_error_to_rpc(current.error()));
  // Every save gets an updatedAt of its own: it is the profile's version.
  const std::string stamp = common::now_rfc3339_monotonic();
  const std::optional<std::string> expected = p->expectedUpdatedAt;
  auto saved = store.upsert_profile(call.account_id, merged(std::move(*current), std::move(*p)), stamp,
                                    expected ? std::optional<std::string_view>(*expected) : std::nullopt);
  if (!saved) return std::unexpected(store_error_to_rpc(saved.error()));
  if (!*saved)
    return std::unexpected(
        RpcError::with_kind(409, "this profile changed since you loaded it — reload it and try again", "stale"));
  call.state.hub->broadcast(hub::profile_card_changed_frame(std::string(call.account_id)));
  return to_reply_value(**saved);
}

RpcResult profile_list(const OpsCall& call, json&& params) {
  auto p = read_params<ops_params::ProfileGetParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto profiles = call.state.ops->get_profiles(first_ids(std::move(p->accountIds), kProfileListMax), call.account_id);
  if (!profiles) return std::unexpected(storage_failed_error());
  return to_reply_value(*profiles);
}

RpcResult profile_cards(const OpsCall& call, json&& params) {
  auto p = read_params<ops_params::ProfileGetParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto cards = call.state.ops->profile_cards(first_ids(std::move(p->accountIds), kProfileCardsMax), call.account_id);
  if (!cards) return std::unexpected(storage_failed_error());
  return to_reply_value(*cards);
}

RpcResult qualification_upsert(const OpsCall& call, json&& params) {
  if (auto refused = require_manage_operations(call)) return std::unexpected(*refused);
  auto p = read_params<ops_params::QualificationParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  return publish_written(*call.state.hub, call.state.ops->upsert_qualification(
                                              p->id, p->name, p->category, p->description, call.account_id, call.now));
}

RpcResult qualification_delete(const OpsCall& call, json&& params) {
  if (auto refused = require_manage_operations(call)) return std::unexpected(*refused);
  auto p = read_params<ops_params::IdParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  return publish_then(*call.state.hub, call.state.ops->delete_qualification(p->id, call.account_id, call.now),
                      {{"deleted", p->id}});
}

RpcResult qualification_grant(const OpsCall& call, json&& params) {
  if (auto refused = require_manage_operations(call)) return std::unexpected(*refused);
  auto p = read_params<ops_params::QualificationGrantParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  return publish_written(*call.state.hub,
                         call.state.ops->grant_member_qualification(p->accountId, p->qualificationId, p->expiresAt,
                                                                    p->notes, call.account_id, call.now));
}

RpcResult qualification_revoke(const OpsCall& call, json&& params) {
  if (auto refused = require_manage_operations(call)) return std::unexpected(*refused);
  auto p = read_params<ops_params::QualificationGrantParams>(call, std::move(params));
  if (!p) return std::unexpected(p.error());
  return publish_then(
      *call.state.hub,
      call.state.ops->revoke_member_qualification(p->accountId, p->qualificationId, call.account_id, call.now),
      {{"revoked", true}});
}

}  // namespace ops_rpc
