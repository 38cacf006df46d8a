// Closing an ended operation's comms: rooms sealed, "keep" rooms kept, the
// rest deleted with the category and groups once the teardown is due (or on
// a purge); otherwise retained sealed and recorded once.

#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "live/frames.hpp"
#include "messaging/store.hpp"
#include "operations/store.hpp"
#include "rpc/seams/channel_checks.hpp"
#include "rpc/ops/comms.hpp"
#include "rpc/ops/ops_rpc.hpp"

namespace ops_rpc {

namespace {

using Groups = std::vector<operations::CommsGroup>;
using Templates = std::vector<operations::RoomTemplate>;

// Channel ids collected while rooms are deleted. The caller owns the lists, so after a failure
// midway it still knows which rooms were already dealt with.
struct TeardownLists {
  std::vector<std::string> deleted, kept, voice;
};

// The yes-or-no form of the rule provisioning uses: only a template with this id and retention
// "keep" spares the room.
bool kept_by_template(const Templates& templates, std::string_view template_id) {
  for (const auto& t : templates)
    if (t.id == template_id && t.retention == "keep") return true;
  return false;
}

// Two ids give ["a", "b"] and none give []. The ids are not escaped; the result goes into a log
// line only.
std::string quoted_list(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", \"" : "\"") + ids[i] + "\"";
  return out + "]";
}

// Deletes the category and clears it on the operation.
std::expected<void, RpcError> drop_category(const server::AppState& state, const operations::Operation& op,
                                            std::string_view actor, std::string_view at) {
  (void)messaging::delete_category(ws::chat_store_path(state.data_dir), op.comms_category_id);
  auto saved = state.ops->set_comms_category(op.id, "", actor, at);
  if (!saved) return std::unexpected(store_error_to_rpc(saved.error()));
  nudge_actions(*state.hub, saved->events);
  return {};
}

// Works through rooms, then category, then groups, and stops at the first failure. The group
// records go last, so after a failed delete they still name the rooms and the teardown can be
// repeated.
std::expected<void, RpcError> delete_comms_rooms(const server::AppState& state, const operations::Operation& op,
                                                 const Groups& groups, const Templates& templates,
                                                 std::string_view actor, std::string_view at, TeardownLists& lists) {
  auto& store = *state.ops;
  for (const auto& g : groups) {
    if (g.channel_id.empty()) continue;
    if (kept_by_template(templates, g.template_id)) {
      if (auto k = keep_room(store, op.id, g, at); !k) return std::unexpected(k.error());
      lists.kept.push_back(g.channel_id);
      continue;
    }
    auto deleted = ws::delete_channel(state, g.channel_id);
    if (!deleted) {
      std::cerr << fmt::format("[ops] comms teardown for {}: channel {} could not be deleted ({}); stopping before "
                               "anything is unbound\n",
                               op.id, g.channel_id, deleted.error().message);
      return std::unexpected(RpcError::make(500, "channel storage failed"));
    }
    // A delete that succeeds with false is not counted as a deletion, yet a voice room still goes
    // into the voice list below.
    if (*deleted) lists.deleted.push_back(g.channel_id);
    if (g.channel_kind == "voice") lists.voice.push_back(g.channel_id);
  }
  // Reached only once each bound room has been kept or deleted.
  if (!op.comms_category_id.empty())
    if (auto dropped = drop_category(state, op, actor, at); !dropped) return dropped;
  if (!groups.empty()) {
    // With nothing bound and nothing to stay, the derivation leaves no group behind.
    auto removed = store.derive_comms_groups(op.id, {}, {}, actor, at);
    if (!removed) return std::unexpected(store_error_to_rpc(removed.error()));
    nudge_actions(*state.hub, removed->events);
    const std::string detail = fmt::format("channels deleted={} kept={}", lists.deleted.size(), lists.kept.size());
    if (auto entry = store.record_lifecycle(op.id, actor, at, "comms", "torn_down", detail))
      nudge_actions(*state.hub, entry->events);
  }
  return {};
}

// The path for a teardown that is neither due nor forced by a purge. Rooms without a "keep"
// template stay bound, kept and vanished ones are unbound, and the outcome is recorded a single
// time however often this runs.
std::expected<void, RpcError> retain_ended_comms(const server::AppState& state, const operations::Operation& op,
                                                 const Groups& groups, const Templates& templates,
                                                 std::string_view actor, std::string_view at) {
  auto& store = *state.ops;
  const auto chat = ws::chat_store_path(state.data_dir);
  std::vector<std::string> existing;
  // This pass only reads. A room that cannot be read must not be mistaken for a vanished one and
  // lose its binding, so the call ends here before any change.
  for (const auto& g : groups) {
    if (g.channel_id.empty()) continue;
    auto channel = messaging::get_channel(chat, g.channel_id);
    if (!channel) {
      std::cerr << fmt::format("[ops] comms of ended operation {}: channel {} unreadable ({}); nothing frozen or "
                               "unbound\n",
                               op.id, g.channel_id, channel.error().message);
      return std::unexpected(RpcError::make(500, "channel storage failed"));
    }
    if (*channel) existing.push_back(g.channel_id);
  }
  auto history = store.lifecycle_history(op.id);
  if (!history) return std::unexpected(storage_failed_error());
  // An earlier "retained" entry keeps repeated passes from writing another.
  bool retained_before = false;
  for (const auto& e : *history)
    if (e.kind == "comms" && e.reason == "retained") retained_before = true;

  // sealed_groups holds group ids for the derivation, while the other lists hold channel ids for
  // the log, the audit entry and the voice recheck.
  std::vector<std::string> sealed_groups, sealed, kept, unbound, voice;
  std::optional<RpcError> error;
  for (const auto& g : groups) {
    if (g.channel_id.empty()) continue;
    const bool exists = std::find(existing.begin(), existing.end(), g.channel_id) != existing.end();
    if (!exists) {
      unbound.push_back(g.channel_id);
      if (g.channel_kind == "voice") voice.push_back(g.channel_id);
    } else if (kept_by_template(templates, g.template_id)) {
      if (auto k = keep_room(store, op.id, g, at); !k) {
        error = k.error();
        // Leaves the loop instead of returning, so the voice rooms collected so far are still
        // rechecked below, while the unbinding is skipped.
        break;
      }
      kept.push_back(g.channel_id);
      unbound.push_back(g.channel_id);
    } else {
      sealed_groups.push_back(g.id);
      sealed.push_back(g.channel_id);
      if (g.channel_kind == "voice") voice.push_back(g.channel_id);
    }
  }

  // Fewer sealed groups than groups means there is something to unbind. Of five groups with three
  // sealed, one kept and one gone, the three are passed as staying; with all five sealed nothing
  // is written.
  if (!error && sealed_groups.size() < groups.size()) {
    auto derived = store.derive_comms_groups(op.id, {}, sealed_groups, actor, at);
    if (derived) nudge_actions(*state.hub, derived->events);
    else error = store_error_to_rpc(derived.error());
  }
  // The category goes only when no sealed room is left that still needs it.
  if (!error && sealed.empty() && !op.comms_category_id.empty())
    if (auto dropped = drop_category(state, op, actor, at); !dropped) error = dropped.error();

  if (!error && !retained_before) {
    const std::string detail = fmt::format(
        "ended without a recorded teardown (an older release): sealed={} kept={} unbound={}; delete explicitly "
        "(channel.delete, ops.operation.delete)",
        sealed.size(), kept.size(), unbound.size());
    std::cerr << fmt::format("[ops] comms of ended operation {}: {}; sealed rooms {}\n", op.id, detail,
                             quoted_list(sealed));
    // A failed record does not fail the call. The history then still lacks the entry, so the next
    // pass tries again, and the audit entry waits for that too.
    auto entry = store.record_lifecycle(op.id, actor, at, "comms", "retained", detail);
    if (!entry) {
      std::cerr << fmt::format("[ops] comms of ended operation {}: the retention record could not be written ({}); "
                               "the next pass retries it\n",
                               op.id, entry.error().text());
    } else {
      nudge_actions(*state.hub, entry->events);
      state.audit->append("ops.comms.retained", nlohmann::json{{"operationId", op.id},
                                                               {"sealed", sealed},
                                                               {"kept", kept},
                                                               {"unbound", unbound}});
    }
  }
  // Runs on failure as well. The kept rooms are then left out, but the collected voice rooms are
  // still handled.
  recheck_room_access(state, op.id, voice, error ? std::vector<std::string>{} : kept, at,
                      "ended operation's rooms retained sealed");
  if (error) return std::unexpected(*error);
  state.hub_changed->signal();
  return {};
}

}  // namespace

// The caller must already hold the operation's lock, as teardown_comms does. A missing operation
// or one in a compiled status is left untouched and reported as success. A purge deletes the rooms
// even when the teardown is not due.
std::expected<void, RpcError> teardown_comms_locked(const server::AppState& state, std::string_view operation_id,
                                                    std::string_view actor, std::string_view at, bool purge) {
  auto& store = *state.ops;
  auto read = store.get_operation(operation_id);
  if (!read) return std::unexpected(storage_failed_error());
  if (!*read || is_compiled_status((*read)->status)) return {};
  const operations::Operation op = std::move(**read);

  auto groups = store.list_comms_groups(op.id);
  if (!groups) return std::unexpected(storage_failed_error());
  // Nothing is left to close, so a repeated teardown ends here as a success.
  if (groups->empty() && op.comms_category_id.empty()) {
    state.hub_changed->signal();
    return {};
  }
  // Read before the first write, so a failure here leaves the operation as it was.
  auto templates = store.list_room_templates(op.id);
  if (!templates) return std::unexpected(storage_failed_error());
  // Comes before both paths: if it fails, no room has been deleted, kept or unbound yet.
  auto sealed = store.purge_ended_operation_rooms(op.id, actor, at);
  if (!sealed) return std::unexpected(store_error_to_rpc(sealed.error()));
  nudge_actions(*state.hub, *sealed);
  auto due = store.comms_teardown_state(op.id);
  if (!due) return std::unexpected(storage_failed_error());

  if (!purge && !*due) return retain_ended_comms(state, op, *groups, *templates, actor, at);

  TeardownLists lists;
  // The result is not returned at once, because rooms deleted before a failure still need their
  // voice recheck and audit entry.
  auto deleted = delete_comms_rooms(state, op, *groups, *templates, actor, at, lists);
  recheck_room_access(state, op.id, lists.voice, deleted ? lists.kept : std::vector<std::string>{}, at,
                      "operation comms torn down");
  // Without a due teardown this point is reached only through a purge, so the entry marks rooms
  // deleted ahead of time. It is written even if the purge stopped partway.
  if (!*due && !lists.deleted.empty())
    state.audit->append("ops.comms.purged",
                        nlohmann::json{{"operationId", op.id}, {"actor", actor}, {"deleted", lists.deleted}});
  if (!deleted) return deleted;
  state.hub_changed->signal();
  return {};
}

// Takes the operation's lock for the whole teardown; code that already holds it calls
// teardown_comms_locked.
std::expected<void, RpcError> teardown_comms(const server::AppState& state, std::string_view operation_id,
                                             std::string_view actor, std::string_view at, bool purge) {
  const auto lock = state.ops->operation_lock(operation_id);
  std::lock_guard guard(*lock);
  return teardown_comms_locked(state, operation_id, actor, at, purge);
}

}  // namespace ops_rpc
