// Provisioning an operation's comms: one chat category, one channel per
// planned comms group (kept, adopted or created), rooms no longer planned
// kept or deleted, then the groups derived from what was bound.

#include <algorithm>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app_state.hpp"
#include "live/frames.hpp"
#include "messaging/store.hpp"
#include "operations/store.hpp"
#include "rpc/seams/channel_checks.hpp"
#include "rpc/ops/comms.hpp"
#include "rpc/ops/ops_rpc.hpp"
#include "rpc/seams/voice_access.hpp"

namespace ops_rpc {

namespace {

constexpr const char* kWorkspace = "wks_server";
constexpr std::int64_t kCategoryPosition = 1000;
// Applied in channel_slug after the hyphens at both ends are trimmed.
constexpr std::size_t kSlugMax = 40;

bool contains(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// Gives the template with this id if its retention is "keep", else null; a template with another
// retention counts as none. The pointer leads into the caller's vector, so it must not outlive it.
const operations::RoomTemplate* keep_template(const std::vector<operations::RoomTemplate>& templates,
                                              std::string_view template_id) {
  for (const auto& t : templates)
    if (t.id == template_id && t.retention == "keep") return &t;
  return nullptr;
}

// Room counts of one provisioning run. Added to the store's group counts, they decide whether the
// run earns a lifecycle entry.
struct Tally {
  std::uint64_t channels_created = 0, channels_adopted = 0, channels_removed = 0;
};

}  // namespace

// The statuses in which rooms are provisioned. provision_comms does nothing outside this list and
// teardown_comms_locked does nothing inside it, so for one status only one of them changes rooms.
// The match is exact and case-sensitive.
bool is_compiled_status(std::string_view s) {
  return s == "published" || s == "staging" || s == "live" || s == "completing";
}

// This is not the opposite of is_compiled_status: a status in neither list gets false from both.
bool is_ended_status(std::string_view s) {
  return s == "completed" || s == "cancelled" || s == "aborted" || s == "archived";
}

// Lowers ASCII letters, keeps digits, turns separators into single hyphens and drops everything
// else, so "Alpha  Wing_2!" becomes "alpha-wing-2". Adoption compares channel names with this
// result, so a changed rule would no longer find rooms named under the old one.
std::string channel_slug(std::string_view name) {
  std::string out;
  for (const char c : name) {
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
    } else if (c == ' ' || c == '-' || c == '_') {
      // Only the last written character counts, so dropped characters do not split a run: "a - & -
      // b" gives "a-b".
      if (out.empty() || out.back() != '-') out += '-';
    }
  }
  const auto first = out.find_first_not_of('-');
  // A name without letters or digits, such as "!!!" or "--", would leave an empty slug. Several
  // groups can therefore share the name "net".
  if (first == std::string::npos) return "net";
  out = out.substr(first, out.find_last_not_of('-') - first + 1);
  // The slug is pure ASCII by now, so cutting by bytes cannot split a character.
  if (out.size() > kSlugMax) out.resize(kSlugMax);
  return out;
}

// Hands the store a fixed member list for the room: the group's own members and, for an open
// group, whoever participates at this moment. On failure the caller must leave the group bound.
std::expected<void, RpcError> keep_room(operations::OpsStore& store, std::string_view operation_id,
                                        const operations::CommsGroup& group, std::string_view at) {
  std::vector<std::string> members = group.member_ids;
  if (group.open_to_all) {
    // A list without the participants would shut them out of an open room, so an unreadable list
    // fails the call before anything is stored.
    auto participations = store.list_participations(operation_id);
    if (!participations) {
      std::cerr << "[ops] keeping room " << group.channel_id << ": participants unreadable ("
                << participations.error().text() << "); not frozen, it stays bound\n";
      return std::unexpected(storage_failed_error());
    }
    for (const auto& p : *participations) members.push_back(p.account_id);
  }
  if (auto kept = store.keep_room(group, std::move(members), at); !kept)
    return std::unexpected(storage_failed_error());
  return {};
}

// Reads everything it decides on before the first change, then settles the category, finds a room
// for each planned group, clears leftover rooms and finally stores the bindings. Single room
// failures do not stop the run; the first one is returned at the end, after the rest has been
// saved.
std::expected<std::vector<operations::CommsGroup>, RpcError> provision_comms(const server::AppState& state,
                                                                             std::string_view operation_id,
                                                                             std::string_view actor,
                                                                             std::string_view at) {
  auto& store = *state.ops;
  // Declared before the guard so that it is destroyed after it: the mutex is unlocked before the
  // handle to it goes away.
  const auto lock = store.operation_lock(operation_id);
  std::lock_guard guard(*lock);

  auto read = store.get_operation(operation_id);
  if (!read) return std::unexpected(storage_failed_error());
  // A missing operation or one outside the compiled statuses is a success with no groups, not an
  // error.
  if (!*read || !is_compiled_status((*read)->status)) return std::vector<operations::CommsGroup>{};
  operations::Operation op = std::move(**read);

  auto planned = store.plan_comms_groups(op.id);
  auto existing = store.list_comms_groups(op.id);
  if (!planned || !existing) return std::unexpected(storage_failed_error());
  if (planned->empty() && existing->empty()) return std::vector<operations::CommsGroup>{};

  const auto chat = ws::chat_store_path(state.data_dir);
  auto channels = messaging::list_channels(chat);
  // An unreadable list must not pass for an empty one: each bound room would look gone and be
  // replaced by a new one.
  if (!channels) {
    std::cerr << fmt::format("[ops] comms provisioning for {}: channels unreadable ({}); stopping before anything "
                             "is created, deleted or unbound\n",
                             op.id, channels.error().message);
    return std::unexpected(RpcError::make(500, "channel storage failed"));
  }
  // A snapshot from before any change. Rooms made below are not added to it; bound_set covers
  // those.
  std::set<std::string> channel_ids;
  for (const auto& c : *channels) channel_ids.insert(c.id);

  auto templates = store.list_room_templates(op.id);
  if (!templates) return std::unexpected(storage_failed_error());

  auto categories = messaging::list_categories(chat);
  if (!categories) {
    std::cerr << fmt::format(
        "[ops] comms provisioning for {}: categories unreadable ({}); stopping before anything is created\n", op.id,
        categories.error().message);
    return std::unexpected(RpcError::make(500, "channel storage failed"));
  }

  // With nothing planned only leftover rooms need work, so no category is made for them. A stored
  // category id that is no longer listed is replaced by a new category.
  if (!planned->empty()) {
    const bool category_exists =
        !op.comms_category_id.empty() &&
        std::any_of(categories->begin(), categories->end(),
                    [&](const messaging::CategoryInfo& c) { return c.id == op.comms_category_id; });
    if (!category_exists) {
      auto category = messaging::create_category(chat, "Ops · " + op.name, kCategoryPosition);
      if (!category) return std::unexpected(message_error(category.error().message));
      auto saved = store.set_comms_category(op.id, category->id, actor, at);
      if (!saved) return std::unexpected(store_error_to_rpc(saved.error()));
      nudge_actions(*state.hub, saved->events);
      // Adoption and creation below read the category from this local copy.
      op.comms_category_id = category->id;
    }
  }

  Tally tally;
  std::optional<RpcError> first_error;
  auto fail = [&](RpcError e) {
    if (!first_error) first_error = std::move(e);
  };
  std::vector<operations::CommsGroup> bound;
  // These hold channel ids, except stay_bound, which holds group ids. The created lists exist so
  // that new rooms can be undone if the bindings cannot be stored.
  std::vector<std::string> bound_set, created, created_voice, kept, stay_bound, dropped_voice;

  for (auto& group : *planned) {
    const auto key = operations::comms_group_key(group);
    std::string channel;
    // First choice is the room already bound under the same key, provided it still exists. A
    // binding to a vanished room falls through to adoption or creation.
    for (const auto& e : *existing)
      if (operations::comms_group_key(e) == key && !e.channel_id.empty() && channel_ids.contains(e.channel_id)) {
        channel = e.channel_id;
        break;
      }
    if (channel.empty()) {
      const std::string slug = channel_slug(group.name);
      for (const auto& c : *channels) {
        if (c.categoryId != op.comms_category_id || c.name != slug || c.kind != group.channel_kind) continue;
        // Names such as "Alpha 1" and "alpha-1" share a slug; the first group takes the room and
        // the second must find or create another.
        if (contains(bound_set, c.id)) continue;
        // A room that a stored group is bound to is not free, even if that group is no longer
        // planned; the leftover pass decides on it.
        if (std::any_of(existing->begin(), existing->end(),
                        [&](const operations::CommsGroup& e) { return e.channel_id == c.id; }))
          continue;
        auto is_kept = store.is_kept_room(c.id);
        // A failed lookup counts as kept, so a room that may be frozen is not reused.
        if (!is_kept || *is_kept) continue;
        channel = c.id;
        ++tally.channels_adopted;
        break;
      }
    }
    if (channel.empty()) {
      auto made = messaging::create_channel(chat, kWorkspace, channel_slug(group.name), group.channel_kind,
                                            op.comms_category_id, op.name + " — " + group.name, 0);
      if (!made) {
        std::cerr << fmt::format("[ops] comms provisioning for {}: the channel for {} could not be created ({})\n",
                                 op.id, group.name, made.error().message);
        fail(message_error(made.error().message));
        continue;
      }
      state.hub->broadcast(hub::channel_frame(*made));
      channel = made->id;
      created.push_back(channel);
      if (made->kind == "voice") created_voice.push_back(channel);
      ++tally.channels_created;
    }
    bound_set.push_back(channel);
    group.channel_id = channel;
    // The group is moved from here, so planned must not be read for it afterwards.
    bound.push_back(std::move(group));
  }

  // Leftovers are found by channel id, not by key, so a room that a planned group took is spared
  // whatever its old group was.
  for (const auto& e : *existing) {
    if (e.channel_id.empty() || contains(bound_set, e.channel_id)) continue;
    const bool exists = channel_ids.contains(e.channel_id);
    // A room that is already gone needs no delete, but its voice access must still be closed.
    bool dropped = !exists;
    if (exists && keep_template(*templates, e.template_id)) {
      if (auto k = keep_room(store, op.id, e, at); k) {
        kept.push_back(e.channel_id);
      } else {
        fail(k.error());
        // Passing the group's id to the derivation keeps it bound, so a later run can try again.
        stay_bound.push_back(e.id);
      }
    } else if (exists) {
      auto deleted = ws::delete_channel(state, e.channel_id);
      if (!deleted) {
        std::cerr << fmt::format("[ops] comms provisioning for {}: channel {} could not be deleted ({}); it stays "
                                 "bound\n",
                                 op.id, e.channel_id, deleted.error().message);
        fail(RpcError::make(500, "channel storage failed"));
        stay_bound.push_back(e.id);
      } else {
        dropped = true;
        if (*deleted) ++tally.channels_removed;
      }
    }
    if (dropped && e.channel_kind == "voice") dropped_voice.push_back(e.channel_id);
  }

  auto derived = store.derive_comms_groups(op.id, std::move(bound), stay_bound, actor, at);
  if (!derived) {
    // No stored group points at the new rooms now, so they are removed again. Adopted rooms
    // existed before and are left alone.
    for (const std::string& id : created) {
      auto deleted = ws::delete_channel(state, id);
      if (!deleted) {
        std::cerr << fmt::format("[ops] comms provisioning for {}: the unbound new channel {} could not be removed "
                                 "({})\n",
                                 op.id, id, deleted.error().message);
        continue;
      }
      if (contains(created_voice, id)) dropped_voice.push_back(id);
    }
    recheck_room_access(state, op.id, dropped_voice, {}, at, "comms room no longer planned");
    return std::unexpected(store_error_to_rpc(derived.error()));
  }
  nudge_actions(*state.hub, derived->events);

  // The unchanged count is left out on purpose: one adopted room and three unchanged groups give 1
  // and an entry, while a repeat that changes nothing gives 0 and none.
  if (tally.channels_created + tally.channels_adopted + tally.channels_removed + derived->created +
          derived->updated + derived->removed !=
      0) {
    const std::string detail = fmt::format(
        "channels created={} adopted={} removed={}; groups created={} updated={} removed={} unchanged={}",
        tally.channels_created, tally.channels_adopted, tally.channels_removed, derived->created, derived->updated,
        derived->removed, derived->unchanged);
    if (auto entry = store.record_lifecycle(op.id, actor, at, "comms", "provisioned", detail))
      nudge_actions(*state.hub, entry->events);
  }

  voice_access::RecheckChannels scope;
  // Rooms that stayed the same are included, since their membership may have changed.
  for (const auto& g : derived->groups)
    if (!g.channel_id.empty()) scope.channel_ids.push_back(g.channel_id);
  const auto report = voice_access::recheck_voice_credentials(state, scope, at, "comms membership re-derived",
                                                              voice_access::RecheckMode::Standard);
  if (!voice_access::all_persisted(report))
    std::cerr << "[ops] comms provisioning for " << op.id
              << ": voice revocation is live but NOT persisted (enforcement reports incomplete)\n";
  recheck_room_access(state, op.id, dropped_voice, kept, at, "comms room no longer planned");
  state.hub_changed->signal();

  // By now the bindings are stored and the change is signalled; the error only tells the caller
  // that some room is unfinished.
  if (first_error) return std::unexpected(*first_error);
  return std::move(derived->groups);
}

}  // namespace ops_rpc
