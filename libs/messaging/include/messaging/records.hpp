#pragma once
// The chat records, their JSON forms (object or positional array; written with
// every key), the checks of names, bodies and attachments, and the readers of
// records from JSON text and from parsed values.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "wire/error.hpp"
#include "wire/schema.hpp"

namespace messaging {

// The kind a channel takes when none is given.
std::string_view default_channel_kind();

struct ChannelInfo {
  std::string id;
  std::string workspaceId;
  std::string name;
  std::string createdAt;
  std::optional<std::string> categoryId;
  std::int64_t position = 0;
  std::string kind = "text";
  std::string topic;

  // A new channel: id "chn_" + time-ordered UUID, createdAt now, kind "text",
  // no category, position 0, empty topic. The name is taken as given.
  static ChannelInfo create(std::string workspace_id, std::string name);
  // Rewrites createdAt in the canonical time form (unknown texts stay).
  void normalize_times();

  friend bool operator==(const ChannelInfo&, const ChannelInfo&) = default;
};

struct CategoryInfo {
  std::string id;
  std::string name;
  std::int64_t position = 0;

  friend bool operator==(const CategoryInfo&, const CategoryInfo&) = default;
};

struct Reaction {
  std::string emoji;
  std::vector<std::string> userIds;  // in the order the members reacted

  friend bool operator==(const Reaction&, const Reaction&) = default;
};

struct Attachment {
  std::string id;
  std::string name;
  std::string mime;
  std::uint64_t size = 0;
  std::string path;  // "attachments/<file>", relative to the data folder

  friend bool operator==(const Attachment&, const Attachment&) = default;
};

struct MessageInfo {
  std::string id;
  std::string channelId;
  std::string authorId;
  std::string body;
  std::string sentAt;
  std::optional<std::string> editedAt;
  std::vector<Reaction> reactions;
  std::vector<Attachment> attachments;
  std::optional<std::string> replyToId;

  // A new message: id "msg_" + time-ordered UUID, sentAt now, never edited, no
  // reactions, attachments or reply.
  static MessageInfo create(std::string channel_id, std::string author_id, std::string body);
  // Rewrites sentAt and editedAt in the canonical time form.
  void normalize_times();

  friend bool operator==(const MessageInfo&, const MessageInfo&) = default;
};

struct ChannelRead {
  std::string channelId;
  std::string lastReadAt;

  void normalize_times();

  friend bool operator==(const ChannelRead&, const ChannelRead&) = default;
};

// One page of a channel, oldest first; hasMore: older messages exist.
struct MessagePage {
  std::vector<MessageInfo> messages;
  bool hasMore = false;

  friend bool operator==(const MessagePage&, const MessagePage&) = default;
};

// One channel's entry in the summaries. lastPreview is the first 60 characters
// of the newest body; both last fields are empty for a channel without messages.
struct ChannelSummary {
  std::string channelId;
  std::string name;
  std::uint32_t unread = 0;
  std::optional<std::string> lastPreview;
  std::optional<std::string> lastAt;

  friend bool operator==(const ChannelSummary&, const ChannelSummary&) = default;
};

// The input of a channel update; an absent field is left as it is.
// categoryId: absent, null (leave its category) or a category id.
struct ChannelPatchFields {
  std::optional<std::string> name;
  std::optional<std::string> kind;
  wire::Patch<std::string> categoryId;
  std::optional<std::string> topic;
  std::optional<std::int64_t> position;

  bool empty() const {
    return !name && !kind && categoryId.is_absent() && !topic && !position;
  }
};

// --- checks (each returns every problem, in a fixed order; empty = fine) -------

inline constexpr std::size_t max_channel_name_chars = 50;
inline constexpr std::size_t max_body_chars = 4000;
inline constexpr std::size_t max_topic_chars = 300;
inline constexpr std::size_t max_category_name_chars = 60;
inline constexpr std::uint64_t max_attachment_bytes = 25ull * 1024 * 1024;

std::vector<std::string> channel_name_problems(std::string_view name);
std::vector<std::string> message_body_problems(std::string_view body);
// Name, size and media type of an attachment.
std::vector<std::string> attachment_meta_problems(std::string_view name, std::string_view mime, std::uint64_t size);
// "attachments/" followed by a non-empty file name of ASCII letters, digits,
// '.', '-' and '_' without "..".
bool is_attachment_path(std::string_view path);
// The meta problems, then "id: required", then the path problem.
std::vector<std::string> attachment_problems(const Attachment& attachment);

// "text", "voice" and "tactical" stay; any other text becomes "text".
std::string normalize_channel_kind(std::string_view kind);
bool is_channel_kind(std::string_view kind);

// Problems joined with "; ".
std::string join_problems(const std::vector<std::string>& problems);

// --- readers ---------------------------------------------------------------------
// From JSON text (positions in the message); lists fail at their first bad element.
std::expected<ChannelInfo, wire::Error> read_channel_info_text(std::string_view text);
std::expected<MessageInfo, wire::Error> read_message_info_text(std::string_view text);
std::expected<ChannelRead, wire::Error> read_channel_read_text(std::string_view text);
std::expected<Reaction, wire::Error> read_reaction_text(std::string_view text);
std::expected<Attachment, wire::Error> read_attachment_text(std::string_view text);
std::expected<std::vector<ChannelInfo>, wire::Error> read_channel_list_text(std::string_view text);
std::expected<std::vector<MessageInfo>, wire::Error> read_message_list_text(std::string_view text);
std::expected<std::vector<ChannelRead>, wire::Error> read_channel_read_list_text(std::string_view text);

// From a parsed value (members in key order, no positions); the value is consumed.
std::expected<ChannelInfo, wire::Error> read_channel_info_value(nlohmann::json&& value);
std::expected<MessageInfo, wire::Error> read_message_info_value(nlohmann::json&& value);
std::expected<ChannelRead, wire::Error> read_channel_read_value(nlohmann::json&& value);
std::expected<Reaction, wire::Error> read_reaction_value(nlohmann::json&& value);
std::expected<Attachment, wire::Error> read_attachment_value(nlohmann::json&& value);

}  // namespace messaging

template <>
struct wire::Schema<messaging::ChannelInfo> {
  using R = messaging::ChannelInfo;
  static constexpr std::string_view name = "ChannelInfo";
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),
      wire::field("workspaceId", &R::workspaceId),
      wire::field("name", &R::name),
      wire::field("createdAt", &R::createdAt),
      wire::field("categoryId", &R::categoryId, wire::optional),
      wire::field("position", &R::position, wire::defaulted),
      wire::field("kind", &R::kind, wire::defaulted_to(std::string_view("text"))),
      wire::field("topic", &R::topic, wire::defaulted)};
};

template <>
struct wire::Schema<messaging::CategoryInfo> {
  using R = messaging::CategoryInfo;
  static constexpr std::string_view name = "CategoryInfo";
  static constexpr auto fields = std::tuple{wire::field("id", &R::id), wire::field("name", &R::name),
                                            wire::field("position", &R::position)};
};

template <>
struct wire::Schema<messaging::Reaction> {
  using R = messaging::Reaction;
  static constexpr std::string_view name = "Reaction";
  static constexpr auto fields = std::tuple{wire::field("emoji", &R::emoji), wire::field("userIds", &R::userIds)};
};

template <>
struct wire::Schema<messaging::Attachment> {
  using R = messaging::Attachment;
  static constexpr std::string_view name = "Attachment";
  static constexpr auto fields =
      std::tuple{wire::field("id", &R::id), wire::field("name", &R::name), wire::field("mime", &R::mime),
                 wire::field("size", &R::size), wire::field("path", &R::path)};
};

template <>
struct wire::Schema<messaging::MessageInfo> {
  using R = messaging::MessageInfo;
  static constexpr std::string_view name = "MessageInfo";
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),
      wire::field("channelId", &R::channelId),
      wire::field("authorId", &R::authorId),
      wire::field("body", &R::body),
      wire::field("sentAt", &R::sentAt),
      wire::field("editedAt", &R::editedAt, wire::optional),
      wire::field("reactions", &R::reactions, wire::defaulted),
      wire::field("attachments", &R::attachments, wire::defaulted),
      wire::field("replyToId", &R::replyToId, wire::optional)};
};

template <>
struct wire::Schema<messaging::ChannelRead> {
  using R = messaging::ChannelRead;
  static constexpr std::string_view name = "ChannelRead";
  static constexpr auto fields =
      std::tuple{wire::field("channelId", &R::channelId), wire::field("lastReadAt", &R::lastReadAt)};
};

template <>
struct wire::Schema<messaging::MessagePage> {
  using R = messaging::MessagePage;
  static constexpr std::string_view name = "MessagePage";
  static constexpr auto fields =
      std::tuple{wire::field("messages", &R::messages), wire::field("hasMore", &R::hasMore)};
};

template <>
struct wire::Schema<messaging::ChannelSummary> {
  using R = messaging::ChannelSummary;
  static constexpr std::string_view name = "ChannelSummary";
  static constexpr auto fields = std::tuple{
      wire::field("channelId", &R::channelId), wire::field("name", &R::name), wire::field("unread", &R::unread),
      wire::field("lastPreview", &R::lastPreview, wire::optional),
      wire::field("lastAt", &R::lastAt, wire::optional)};
};
