#pragma once
// The host's one way to call its server's admin plane: plain HTTP/1.1 on
// 127.0.0.1, one connection per call, and one thin operation per route.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "host_core/config.hpp"

namespace admin_client {

using Result = std::expected<nlohmann::json, std::string>;
using Done = std::expected<void, std::string>;

inline constexpr std::chrono::seconds call_timeout{4};
inline constexpr std::chrono::seconds backup_timeout{60};

// Sends one request and reads the reply until the server closes (bounded by
// the time-out and the reply size limit). A 2xx reply gives its JSON object,
// or null without one; any other gives the object's "error" text or
// "admin call failed (HTTP <status>)".
Result request(std::uint16_t port, std::string_view method, std::string_view path, const nlohmann::json* body,
               std::chrono::seconds timeout);

// An id as one path segment: unreserved characters kept, the rest
// percent-encoded.
std::string encode_segment(std::string_view id);

Result overview(std::uint16_t port);
Result members(std::uint16_t port);
Result kick_member(std::uint16_t port, std::string_view account_id);
Result set_member_disabled(std::uint16_t port, std::string_view account_id, bool disabled);
Result set_member_roles(std::uint16_t port, std::string_view account_id, const std::vector<std::string>& role_ids);
Result invites(std::uint16_t port);
Result create_invite(std::uint16_t port, std::optional<std::int64_t> expires_ms, std::string_view label,
                     std::optional<std::uint32_t> max_uses);
Done revoke_invite(std::uint16_t port, std::string_view code);
Done set_registration(std::uint16_t port, const host_core::Registration& registration);
Result identity(std::uint16_t port);
Result set_identity(std::uint16_t port, const nlohmann::json& identity);
Result backup(std::uint16_t port);
Result audit(std::uint16_t port, std::uint32_t limit);
Result roles(std::uint16_t port);
Result create_role(std::uint16_t port, const nlohmann::json& role);
Result update_role(std::uint16_t port, std::string_view role_id, const nlohmann::json& role);
Done delete_role(std::uint16_t port, std::string_view role_id);
Result capabilities(std::uint16_t port);
Result channels(std::uint16_t port);
Result create_channel(std::uint16_t port, const nlohmann::json& channel);
Result update_channel(std::uint16_t port, std::string_view channel_id, const nlohmann::json& channel);
Done delete_channel(std::uint16_t port, std::string_view channel_id);
Result create_category(std::uint16_t port, const nlohmann::json& category);
Result update_category(std::uint16_t port, std::string_view category_id, const nlohmann::json& category);
Done delete_category(std::uint16_t port, std::string_view category_id);
Result server_template(std::uint16_t port);
Result apply_template(std::uint16_t port, const nlohmann::json& tmpl);

}  // namespace admin_client
