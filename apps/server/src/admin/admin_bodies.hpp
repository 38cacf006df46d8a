/*
 * Pairs plain request structs with wire::Schema specializations that tie JSON key names to their
 * members. The structs carry no checks of their own, so rules on the values belong to the code
 * that uses them. In each schema a key is left unmarked or marked as defaulted or optional. A
 * member added to a struct also needs an entry in its schema's tuple, or no key is tied to it.
 */
#pragma once
// Request bodies of the admin plane's member, invite, registration and role
// routes, of its channel, category and template routes, and of its provider
// token and permission routes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "admin/server_identity.hpp"
#include "rpc/chat/chat_records.hpp"
#include "wire/schema.hpp"

namespace admin {

// The false is only the member's initial value in C++; the schema does not mark the key as
// defaulted.
struct DisabledBody {
  bool disabled = false;
};

// The optional members keep "not given" apart from zero, so a max_uses of 0 is distinct from no
// value. Being unsigned, max_uses cannot hold a negative number.
struct InviteBody {
  std::string label;
  std::optional<std::int64_t> expires_ms;
  std::optional<std::uint32_t> max_uses;
};

struct MemberRolesBody {
  std::vector<std::string> role_ids;
};

// The mode is plain text here, and nothing in the struct or its schema ties the presence of a code
// to a certain mode.
struct RegistrationBody {
  std::string mode;
  std::optional<std::string> code;
};

// No member is optional, so once read, an empty name or a position of 0 does not tell whether the
// client sent it.
struct RoleBody {
  std::string name;
  std::string color;
  std::int64_t position = 0;
  std::vector<std::string> permissions;
};

// Only the category can be absent as such; an empty categoryId string is still a value and differs
// from nullopt.
struct ChannelBody {
  std::string name;
  std::string kind;
  std::optional<std::string> categoryId;
  std::string topic;
  std::int64_t position = 0;
};

// A channel change keeps absent, null and a value apart for every key: the
// same record the chat methods read.
using ChannelPatchFields = rpc::ChannelPatchParams;

struct CategoryBody {
  std::string name;
  std::int64_t position = 0;
};

struct TemplateBody {
  std::optional<ServerIdentity> identity;  // null or missing: no identity change
  std::vector<std::string> channels;
};

struct ProviderSecretBody {
  std::string token;
  std::string clientVersion;
};

struct ProviderPermissionBody {
  std::string reference;
  std::string recordedBy;
  std::string note;
};

}  // namespace admin

// Stands outside namespace admin because a specialization must be declared in a namespace that
// encloses wire. It must also be visible before code uses the schema for this type, so it belongs
// in the header beside the struct.
template <>
struct wire::Schema<admin::DisabledBody> {
  static constexpr std::string_view name = "DisabledBody";
  static constexpr auto fields = std::tuple{wire::field("disabled", &admin::DisabledBody::disabled)};
};

template <>
struct wire::Schema<admin::InviteBody> {
  using B = admin::InviteBody;
  static constexpr std::string_view name = "InviteBody";
  // The string is the name clients send and the pointer says where it goes: "expiresMs" fills
  // expires_ms. Renaming the member leaves the protocol alone, while changing the string breaks
  // existing clients.
  static constexpr auto fields = std::tuple{wire::field("label", &B::label, wire::defaulted),
                                            wire::field("expiresMs", &B::expires_ms, wire::optional),
                                            wire::field("maxUses", &B::max_uses, wire::optional)};
};

template <>
struct wire::Schema<admin::MemberRolesBody> {
  static constexpr std::string_view name = "MemberRolesBody";
  static constexpr auto fields =
      std::tuple{wire::field("roleIds", &admin::MemberRolesBody::role_ids, wire::defaulted)};
};

template <>
struct wire::Schema<admin::RegistrationBody> {
  using B = admin::RegistrationBody;
  static constexpr std::string_view name = "RegistrationBody";
  // Only code is marked optional, matching its std::optional member.
  static constexpr auto fields =
      std::tuple{wire::field("mode", &B::mode), wire::field("code", &B::code, wire::optional)};
};

template <>
struct wire::Schema<admin::RoleBody> {
  using B = admin::RoleBody;
  static constexpr std::string_view name = "RoleBody";
  static constexpr auto fields =
      std::tuple{wire::field("name", &B::name, wire::defaulted), wire::field("color", &B::color, wire::defaulted),
                 wire::field("position", &B::position, wire::defaulted),
                 wire::field("permissions", &B::permissions, wire::defaulted)};
};

template <>
struct wire::Schema<admin::ChannelBody> {
  using B = admin::ChannelBody;
  static constexpr std::string_view name = "ChannelBody";
  static constexpr auto fields =
      std::tuple{wire::field("name", &B::name, wire::defaulted), wire::field("kind", &B::kind, wire::defaulted),
                 wire::field("categoryId", &B::categoryId, wire::optional),
                 wire::field("topic", &B::topic, wire::defaulted),
                 wire::field("position", &B::position, wire::defaulted)};
};

template <>
struct wire::Schema<admin::CategoryBody> {
  using B = admin::CategoryBody;
  static constexpr std::string_view name = "CategoryBody";
  static constexpr auto fields =
      std::tuple{wire::field("name", &B::name, wire::defaulted), wire::field("position", &B::position, wire::defaulted)};
};

template <>
struct wire::Schema<admin::TemplateBody> {
  using B = admin::TemplateBody;
  static constexpr std::string_view name = "TemplateBody";
  // The identity is read through ServerIdentity's own schema, so a change there also changes what
  // this body accepts.
  static constexpr auto fields = std::tuple{wire::field("identity", &B::identity, wire::optional),
                                            wire::field("channels", &B::channels, wire::defaulted)};
};

template <>
struct wire::Schema<admin::ProviderSecretBody> {
  using B = admin::ProviderSecretBody;
  static constexpr std::string_view name = "ProviderSecretBody";
  static constexpr auto fields =
      std::tuple{wire::field("token", &B::token), wire::field("clientVersion", &B::clientVersion, wire::defaulted)};
};

template <>
struct wire::Schema<admin::ProviderPermissionBody> {
  using B = admin::ProviderPermissionBody;
  static constexpr std::string_view name = "ProviderPermissionBody";
  // The note is the one key marked as defaulted; reference and recordedBy carry no mark.
  static constexpr auto fields =
      std::tuple{wire::field("reference", &B::reference), wire::field("recordedBy", &B::recordedBy),
                 wire::field("note", &B::note, wire::defaulted)};
};
