#pragma once
// Parameter records of the chat and typing methods; the call methods' are in
// rpc/voice/call_records.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "messaging/records.hpp"
#include "rpc/seams/channel_id_params.hpp"
#include "wire/schema.hpp"

namespace rpc {

struct ChannelCreateParams {
  std::string name;
  std::optional<std::string> kind;
  std::optional<std::string> categoryId;
  std::optional<std::string> topic;
  std::optional<std::int64_t> position;
};

// Every field keeps apart absent, null and a value.
struct ChannelPatchParams {
  wire::Patch<std::string> name;
  wire::Patch<std::string> kind;
  wire::Patch<std::string> categoryId;
  wire::Patch<std::string> topic;
  wire::Patch<std::int64_t> position;
};

struct IdParam {
  std::string id;
};

struct CategoryCreateParams {
  std::string name;
  std::optional<std::int64_t> position;
};

struct CategoryUpdateParams {
  std::string id;
  std::string name;
  std::optional<std::int64_t> position;
};

struct MessageListParams {
  std::string channelId;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> before;
};

struct MessageSendParams {
  std::string channelId;
  std::string body;
  std::vector<messaging::Attachment> attachments;
  std::optional<std::string> replyToId;
};

struct MessageEditParams {
  std::string messageId;
  std::string body;
};

struct MessageIdParams {
  std::string messageId;
};

struct MessageReactParams {
  std::string messageId;
  std::string emoji;
};

struct MessageSearchParams {
  std::string query;
  std::optional<std::string> channelId;
  std::optional<bool> hasAttachment;
};

}  // namespace rpc

template <>
struct wire::Schema<rpc::ChannelCreateParams> {
  using R = rpc::ChannelCreateParams;
  static constexpr std::string_view name = "ChannelCreateParams";
  static constexpr auto fields = std::tuple{
      wire::field("name", &R::name), wire::field("kind", &R::kind, wire::optional),
      wire::field("categoryId", &R::categoryId, wire::optional), wire::field("topic", &R::topic, wire::optional),
      wire::field("position", &R::position, wire::optional)};
};

template <>
struct wire::Schema<rpc::ChannelPatchParams> {
  using R = rpc::ChannelPatchParams;
  static constexpr std::string_view name = "ChannelPatchFields";
  static constexpr auto fields = std::tuple{
      wire::field("name", &R::name, wire::patch), wire::field("kind", &R::kind, wire::patch),
      wire::field("categoryId", &R::categoryId, wire::patch), wire::field("topic", &R::topic, wire::patch),
      wire::field("position", &R::position, wire::patch)};
};

template <>
struct wire::Schema<rpc::IdParam> {
  static constexpr std::string_view name = "IdParam";
  static constexpr auto fields = std::tuple{wire::field("id", &rpc::IdParam::id)};
};

template <>
struct wire::Schema<rpc::CategoryCreateParams> {
  using R = rpc::CategoryCreateParams;
  static constexpr std::string_view name = "CategoryCreateParams";
  static constexpr auto fields =
      std::tuple{wire::field("name", &R::name), wire::field("position", &R::position, wire::optional)};
};

template <>
struct wire::Schema<rpc::CategoryUpdateParams> {
  using R = rpc::CategoryUpdateParams;
  static constexpr std::string_view name = "CategoryUpdateParams";
  static constexpr auto fields = std::tuple{wire::field("id", &R::id), wire::field("name", &R::name),
                                            wire::field("position", &R::position, wire::optional)};
};

template <>
struct wire::Schema<rpc::MessageListParams> {
  using R = rpc::MessageListParams;
  static constexpr std::string_view name = "MessageListParams";
  static constexpr auto fields =
      std::tuple{wire::field("channelId", &R::channelId), wire::field("limit", &R::limit, wire::optional),
                 wire::field("before", &R::before, wire::optional)};
};

template <>
struct wire::Schema<rpc::MessageSendParams> {
  using R = rpc::MessageSendParams;
  static constexpr std::string_view name = "MessageSendParams";
  static constexpr auto fields =
      std::tuple{wire::field("channelId", &R::channelId), wire::field("body", &R::body),
                 wire::field("attachments", &R::attachments, wire::defaulted),
                 wire::field("replyToId", &R::replyToId, wire::optional)};
};

template <>
struct wire::Schema<rpc::MessageEditParams> {
  using R = rpc::MessageEditParams;
  static constexpr std::string_view name = "MessageEditParams";
  static constexpr auto fields = std::tuple{wire::field("messageId", &R::messageId), wire::field("body", &R::body)};
};

template <>
struct wire::Schema<rpc::MessageIdParams> {
  static constexpr std::string_view name = "MessageDeleteParams";
  static constexpr auto fields = std::tuple{wire::field("messageId", &rpc::MessageIdParams::messageId)};
};

template <>
struct wire::Schema<rpc::MessageReactParams> {
  using R = rpc::MessageReactParams;
  static constexpr std::string_view name = "MessageReactParams";
  static constexpr auto fields = std::tuple{wire::field("messageId", &R::messageId), wire::field("emoji", &R::emoji)};
};

template <>
struct wire::Schema<rpc::MessageSearchParams> {
  using R = rpc::MessageSearchParams;
  static constexpr std::string_view name = "MessageSearchParams";
  static constexpr auto fields =
      std::tuple{wire::field("query", &R::query), wire::field("channelId", &R::channelId, wire::optional),
                 wire::field("hasAttachment", &R::hasAttachment, wire::optional)};
};
