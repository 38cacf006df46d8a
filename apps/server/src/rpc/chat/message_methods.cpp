// Message methods: paging, sending, editing, reacting, deleting, searching.
// Every refusal comes before any store write or frame.

#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "common/id.hpp"
#include "common/text.hpp"
#include "live/frames.hpp"
#include "messaging/store.hpp"
#include "rpc/seams/channel_checks.hpp"
#include "rpc/chat/chat_handlers.hpp"
#include "rpc/chat/chat_records.hpp"
#include "rpc/chat/store_failures.hpp"
#include "rpc/core/params_of.hpp"

namespace rpc {

using nlohmann::json;

namespace {

constexpr std::size_t kDefaultPage = 50;
constexpr std::size_t kMaxPage = 200;
constexpr std::size_t kMaxAttachments = 10;
constexpr std::size_t kMaxAttachmentNameChars = 255;
constexpr std::size_t kMaxAttachmentPathBytes = 271;
constexpr std::size_t kMaxSearchResults = 200;

// The processor time one search may take before it stops and asks for a
// narrower query, so that no query holds the server. Tests may set it shorter (0:
// it stops at its first check).
std::chrono::milliseconds search_budget() {
  static const std::chrono::milliseconds budget = [] {
    if (auto text = common::env_var("QUORVANE_TEST_SEARCH_BUDGET_MS")) {
      std::uint64_t ms = 0;
      const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), ms);
      if (ec == std::errc() && end == text->data() + text->size()) return std::chrono::milliseconds(ms);
    }
    return std::chrono::milliseconds(5000);
  }();
  return budget;
}

// Test seam: one line on standard error per search with the processor time
// it took, for benches that compare builds under load.
bool report_search_costs() {
  static const bool on = common::env_var("QUORVANE_TEST_SEARCH_COSTS").has_value();
  return on;
}

void report_search_cost(const messaging::SearchCost& cost, std::chrono::steady_clock::duration wall,
                        const server::AppState& state, const char* outcome) {
  std::error_code ec;
  const auto log = std::filesystem::file_size(messaging::database_path(ws::chat_store_path(state.data_dir)).string() + "-wal", ec);
  std::fprintf(stderr,
               "[search-cost] cpu_ms=%.1f wall_ms=%.1f pages=%lld steps=%lld reused=%d log_kib=%llu outcome=%s\n",
               std::chrono::duration<double, std::milli>(cost.cpu).count(),
               std::chrono::duration<double, std::milli>(wall).count(), static_cast<long long>(cost.pages_read),
               static_cast<long long>(cost.steps),
               cost.reused ? 1 : 0, static_cast<unsigned long long>(ec ? 0 : log / 1024), outcome);
}

ws::Check chat_access(const server::AppState& state, std::string_view caller, std::string_view channel_id) {
  return ws::comms_membership_error(voice_access::authorize_voice_channel(state, caller, channel_id, false));
}

// The message, or 404; a store that cannot be read answers its fixed text.
std::expected<messaging::MessageInfo, RpcError> existing_message(const server::AppState& state,
                                                                 std::string_view method,
                                                                 std::string_view message_id) {
  auto db = messaging::open(ws::chat_store_path(state.data_dir));
  if (!db) return std::unexpected(ws::chat_store_refusal(state.data_dir, method, db.error()));
  auto found = messaging::get_message(*db, message_id);
  if (!found)
    return std::unexpected(ws::chat_store_refusal(
        state.data_dir, method,
        {messaging::ErrorKind::storage, std::string(messaging::storage_error_text), found.error().message}));
  if (!*found) return std::unexpected(RpcError::make(404, "message not found"));
  return std::move(**found);
}

// A message's frame goes out from the thread that committed the change, with
// the other changes of that commit and under its held wakes: every frame of
// a message (sent, edited, reacted to, deleted) then reaches each reader in
// commit order, and a reader gets one commit's frames in one wake.
std::function<void(const messaging::MessageInfo&)> message_deliverer(const server::AppState& state) {
  return [&state](const messaging::MessageInfo& m) {
    ws::deliver_channel_frame(state, m.channelId, hub::message_frame(m));
  };
}

}  // namespace

RpcResult message_list(std::string_view method, json&& params, const server::AppState& state, const Caller& caller) {
  auto p = params_of<MessageListParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  if (auto ok = chat_access(state, caller.user_id, p->channelId); !ok) return std::unexpected(ok.error());
  std::size_t limit = kDefaultPage;
  if (p->limit) limit = static_cast<std::size_t>(std::clamp<std::uint64_t>(*p->limit, 1, kMaxPage));
  return wire::reply_with(messaging::message_page(ws::chat_store_path(state.data_dir), p->channelId, limit, p->before));
}

namespace {

// The send's checks after the channel's: membership, attachments, the reply
// target; the reply target when one is named.
std::expected<std::optional<std::string>, RpcError> send_checks(const server::AppState& state, const Caller& caller,
                                                                MessageSendParams& p) {
  if (auto ok = chat_access(state, caller.user_id, p.channelId); !ok) return std::unexpected(ok.error());
  if (p.attachments.size() > kMaxAttachments)
    return std::unexpected(
        RpcError::make(400, "attachments: at most " + std::to_string(kMaxAttachments) + " per message"));
  for (const messaging::Attachment& a : p.attachments)
    if (common::char_count(a.name) > kMaxAttachmentNameChars || a.path.size() > kMaxAttachmentPathBytes)
      return std::unexpected(RpcError::make(
          400, "attachments: names are at most " + std::to_string(kMaxAttachmentNameChars) + " characters"));
  if (!p.replyToId) return std::nullopt;
  const std::string target(common::trim_ws(*p.replyToId));
  if (target.empty()) return std::unexpected(RpcError::make(400, "reply target invalid"));
  auto found = messaging::find_message(ws::chat_store_path(state.data_dir), target);
  if (!found) return std::unexpected(RpcError::make(400, "reply target not found"));
  if (found->channelId != p.channelId)
    return std::unexpected(RpcError::make(400, "reply target is in a different channel"));
  return target;
}

}  // namespace

// The channel is looked up in the write's own transaction: a read of its own
// would wait for the commit in flight on the busy file. The answers stay
// those of the channel lookup first: when a later check or the write fails,
// the lookup runs and its refusal wins.
RpcResult message_send(std::string_view method, json&& params, const server::AppState& state, const Caller& caller) {
  auto p = params_of<MessageSendParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto reply_to = send_checks(state, caller, *p);
  if (!reply_to) {
    if (auto channel = ws::require_channel(state.data_dir, p->channelId); !channel)
      return std::unexpected(channel.error());
    return std::unexpected(reply_to.error());
  }
  for (messaging::Attachment& a : p->attachments) a.id = common::new_id("att");
  auto message = messaging::post_channel_message(ws::chat_store_path(state.data_dir), p->channelId, caller.user_id,
                                                 p->body, std::move(p->attachments), std::move(*reply_to),
                                                 message_deliverer(state));
  if (!message) {
    if (message.error().kind == messaging::ErrorKind::not_found)
      return std::unexpected(RpcError::make(404, "no such channel"));
    if (auto channel = ws::require_channel(state.data_dir, p->channelId); !channel)
      return std::unexpected(channel.error());
    return std::unexpected(ws::chat_store_refusal(state.data_dir, method, message.error()));
  }
  return wire::reply_with(*message);
}

RpcResult message_edit(std::string_view method, json&& params, const server::AppState& state, const Caller& caller) {
  auto p = params_of<MessageEditParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto existing = existing_message(state, method, p->messageId);
  if (!existing) return std::unexpected(existing.error());
  if (existing->authorId != caller.user_id)
    return std::unexpected(RpcError::make(403, "you can only edit your own messages"));
  if (auto ok = chat_access(state, caller.user_id, existing->channelId); !ok) return std::unexpected(ok.error());
  auto edited = messaging::edit_message(ws::chat_store_path(state.data_dir), p->messageId, p->body,
                                        message_deliverer(state));
  if (!edited) return std::unexpected(ws::chat_store_refusal(state.data_dir, method, edited.error()));
  return wire::reply_with(*edited);
}

RpcResult message_react(std::string_view method, json&& params, const server::AppState& state,
                        const Caller& caller) {
  auto p = params_of<MessageReactParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto existing = existing_message(state, method, p->messageId);
  if (!existing) return std::unexpected(existing.error());
  if (auto ok = chat_access(state, caller.user_id, existing->channelId); !ok) return std::unexpected(ok.error());
  auto reacted = messaging::toggle_reaction(ws::chat_store_path(state.data_dir), p->messageId,
                                            messaging::MemberId(std::string(caller.user_id)),
                                            messaging::Emoji(std::move(p->emoji)), message_deliverer(state));
  if (!reacted) return std::unexpected(ws::chat_store_refusal(state.data_dir, method, reacted.error()));
  return wire::reply_with(*reacted);
}

RpcResult message_delete(std::string_view method, json&& params, const server::AppState& state,
                         const Caller& caller) {
  auto p = params_of<MessageIdParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto existing = existing_message(state, method, p->messageId);
  if (!existing) return std::unexpected(existing.error());
  if (existing->authorId != caller.user_id)
    return std::unexpected(RpcError::make(403, "you can only delete your own messages"));
  if (auto ok = chat_access(state, caller.user_id, existing->channelId); !ok) return std::unexpected(ok.error());
  const auto deliver = [&state, &existing] {
    ws::deliver_channel_frame(state, existing->channelId, hub::message_deleted_frame(existing->channelId, existing->id));
  };
  if (auto deleted =
          messaging::delete_message(ws::chat_store_path(state.data_dir), state.data_dir, p->messageId, deliver);
      !deleted)
    return std::unexpected(ws::chat_store_refusal(state.data_dir, method, deleted.error()));
  json out = json::object();
  out["ok"] = true;
  return out;
}

RpcResult message_search(std::string_view method, json&& params, const server::AppState& state,
                         const Caller& caller) {
  auto p = params_of<MessageSearchParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  if (p->channelId)
    if (auto ok = chat_access(state, caller.user_id, *p->channelId); !ok) return std::unexpected(ok.error());
  // The member's access is part of the search: the best-ranked hits of a
  // channel they may not read never crowd out those they may.
  messaging::SearchBounds bounds{
      .readable = [&](std::string_view channel_id) { return chat_access(state, caller.user_id, channel_id).has_value(); },
      .limit = kMaxSearchResults,
      .budget = search_budget()};
  messaging::SearchCost cost;
  if (report_search_costs()) bounds.cost = &cost;
  const auto from = std::chrono::steady_clock::now();
  auto kept = messaging::search_messages(ws::chat_store_path(state.data_dir), p->query, p->channelId,
                                         p->hasAttachment, bounds);
  if (bounds.cost)
    report_search_cost(cost, std::chrono::steady_clock::now() - from, state,
                       kept ? "ok" : kept.error().kind == messaging::ErrorKind::over_budget ? "stopped" : "failed");
  if (!kept) return std::unexpected(ws::chat_store_refusal(state.data_dir, method, kept.error()));
  return wire::reply_with(*kept);
}

}  // namespace rpc
