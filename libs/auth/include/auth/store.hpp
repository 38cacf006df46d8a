#pragma once
// Every read and write of auth.db goes through AuthStore. The one
// implementation, SqliteAuthStore, keeps only the file's path and opens a fresh
// connection per call (without creating the file), running the schema batch on
// it first.
//
// Several operations come in pairs: try_x hands the storage error back, its
// plain twin x swallows it into an empty value (none, empty list, 0, false) or
// ignores it. Any thread may call any operation at any time.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "auth/records.hpp"

namespace auth {

class AuthStore {
 public:
  virtual ~AuthStore() = default;

  // ---- Accounts ----
  // usernameTaken only when the username's uniqueness refuses the row;
  // internal for every other failure.
  virtual std::expected<void, AuthErrorCode> insert_account(Account account) = 0;
  // A new member whole or not at all: the account, its first role, its device
  // and its first session in one transaction. Errors as insert_account.
  virtual std::expected<void, AuthErrorCode> insert_member(const Account& account, std::string_view role_id,
                                                           const Device& device, const Session& session) = 0;
  virtual std::optional<Account> account_by_username(std::string_view username) = 0;
  virtual std::expected<std::optional<Account>, StoreError> try_account_by_username(std::string_view username) = 0;
  virtual std::optional<Account> account_by_id(std::string_view id) = 0;
  virtual std::expected<std::optional<Account>, StoreError> try_account_by_id(std::string_view id) = 0;
  // The accounts of these ids, one look-up each in one snapshot: in the order
  // asked, an id asked twice listed twice, an id of no account left out.
  virtual std::expected<std::vector<Account>, StoreError> try_accounts_by_ids(std::span<const std::string> ids) = 0;

  // ---- Devices ----
  virtual void upsert_device(Device device) = 0;
  virtual std::optional<Device> device_by_id(std::string_view id) = 0;
  virtual std::optional<Device> device_by_name(std::string_view account_id, std::string_view name,
                                               std::string_view platform) = 0;

  // ---- Sessions (looked up by the token hash) ----
  virtual void insert_session(Session session) = 0;
  virtual std::expected<void, StoreError> try_insert_session(Session session) = 0;  // replaces a row of that token
  virtual std::optional<Session> session_by_token(std::string_view token) = 0;
  virtual std::expected<std::optional<Session>, StoreError> try_session_by_token(std::string_view token) = 0;
  // The sessions of these tokens with the state of their accounts, read
  // together; a token with no session is left out.
  virtual std::expected<std::vector<SessionStanding>, StoreError> try_session_standings(
      std::span<const std::string> tokens) = 0;
  virtual void delete_session_by_token(std::string_view token) = 0;
  virtual std::expected<void, StoreError> try_delete_session_by_token(std::string_view token) = 0;
  // Ordered by created_at, then id.
  virtual std::vector<Session> sessions_of_account(std::string_view account_id) = 0;
  virtual std::expected<std::vector<Session>, StoreError> try_sessions_of_account(std::string_view account_id) = 0;
  // The same sessions with their devices, read together.
  virtual std::expected<std::vector<SessionOnDevice>, StoreError> try_sessions_on_devices(
      std::string_view account_id) = 0;
  // True when a row was deleted.
  virtual bool delete_session(std::string_view account_id, std::string_view session_id) = 0;
  virtual std::expected<bool, StoreError> try_delete_session(std::string_view account_id,
                                                             std::string_view session_id) = 0;
  // Deletes every other session of the account; returns how many.
  virtual std::int64_t delete_other_sessions(std::string_view account_id, std::string_view keep_session_id) = 0;
  // As above, but only when the kept session exists and belongs to the account.
  virtual std::int64_t delete_other_sessions_if_owned(std::string_view account_id,
                                                      std::string_view keep_session_id) = 0;
  virtual std::expected<std::int64_t, StoreError> try_delete_other_sessions_if_owned(
      std::string_view account_id, std::string_view keep_session_id) = 0;
  // By session id, not by token.
  virtual void touch_session(std::string_view session_id, std::int64_t last_seen_ms) = 0;

  // ---- Passwords and account state ----
  virtual bool set_password_hash(std::string_view account_id, std::string_view password_hash) = 0;
  // One transaction: replaces the hash and deletes the account's other
  // sessions. None when no account has that id; otherwise how many sessions went.
  virtual std::expected<std::optional<std::int64_t>, StoreError> change_password_hash(
      std::string_view account_id, std::string_view password_hash, std::string_view keep_session_id) = 0;
  virtual std::int64_t account_count() = 0;
  // Ordered by created_at, then id.
  virtual std::vector<Account> list_accounts() = 0;
  // The accounts (as list_accounts), the roles (as list_roles) and every role
  // assignment, in one snapshot and one read of each table.
  virtual MemberListing member_listing() = 0;
  virtual bool update_disabled(std::string_view account_id, bool disabled) = 0;
  // One transaction: sets the flag and deletes the account's sessions unless an
  // enabled account is enabled again. False when no account has that id.
  virtual std::expected<bool, StoreError> set_account_disabled(std::string_view account_id, bool disabled) = 0;
  virtual std::int64_t delete_account_sessions(std::string_view account_id) = 0;
  virtual std::expected<std::int64_t, StoreError> try_delete_account_sessions(std::string_view account_id) = 0;

  // ---- Invites ----
  virtual bool insert_invite(Invite invite) = 0;  // false also when the code exists
  // Newest first, then by code.
  virtual std::vector<Invite> list_invites() = 0;
  virtual bool revoke_invite(std::string_view code) = 0;  // true when a row matched
  // One immediate transaction: exists, not revoked, not expired (expires_ms ==
  // now_ms passes), not exhausted; then uses + 1. Returns the invite with the
  // raised count.
  virtual std::expected<Invite, InviteRefusal> redeem_invite(std::string_view code, std::int64_t now_ms) = 0;

  // ---- Roles and member roles ----
  // Inserts each role whose id is not there yet; existing rows stay as they are.
  virtual void seed_roles(std::span<const Role> roles) = 0;
  // Ordered by position descending, then id.
  virtual std::vector<Role> list_roles() = 0;
  virtual std::expected<std::vector<Role>, StoreError> try_list_roles() = 0;
  virtual std::optional<Role> role_by_id(std::string_view id) = 0;
  virtual bool insert_role(Role role) = 0;
  virtual bool update_role(Role role) = 0;  // true when a row changed
  // Removes the role's memberships and the role in one transaction; true when
  // the role row was deleted.
  virtual bool delete_role(std::string_view id) = 0;
  virtual std::vector<std::string> role_ids_of_account(std::string_view account_id) = 0;
  virtual std::expected<std::vector<std::string>, StoreError> try_role_ids_of_account(
      std::string_view account_id) = 0;
  // The role ids of each account, in the order of the accounts asked.
  virtual std::expected<std::vector<std::vector<std::string>>, StoreError> try_role_ids_of_accounts(
      std::span<const std::string> account_ids) = 0;
  // Replaces the account's memberships in one transaction, all or nothing (ids
  // are not checked against roles; an id given twice is stored once).
  virtual std::expected<void, StoreError> set_account_roles(std::string_view account_id,
                                                            std::span<const std::string> role_ids) = 0;
  virtual void add_account_role(std::string_view account_id, std::string_view role_id) = 0;
};

class SqliteAuthStore final : public AuthStore {
 public:
  explicit SqliteAuthStore(std::filesystem::path path) : path_(std::move(path)) {}

  const std::filesystem::path& path() const { return path_; }

  std::expected<void, AuthErrorCode> insert_account(Account account) override;
  std::expected<void, AuthErrorCode> insert_member(const Account& account, std::string_view role_id,
                                                   const Device& device, const Session& session) override;
  std::optional<Account> account_by_username(std::string_view username) override;
  std::expected<std::optional<Account>, StoreError> try_account_by_username(std::string_view username) override;
  std::optional<Account> account_by_id(std::string_view id) override;
  std::expected<std::optional<Account>, StoreError> try_account_by_id(std::string_view id) override;
  std::expected<std::vector<Account>, StoreError> try_accounts_by_ids(std::span<const std::string> ids) override;
  std::expected<std::vector<SessionStanding>, StoreError> try_session_standings(
      std::span<const std::string> tokens) override;

  void upsert_device(Device device) override;
  std::optional<Device> device_by_id(std::string_view id) override;
  std::optional<Device> device_by_name(std::string_view account_id, std::string_view name,
                                       std::string_view platform) override;

  void insert_session(Session session) override;
  std::expected<void, StoreError> try_insert_session(Session session) override;
  std::optional<Session> session_by_token(std::string_view token) override;
  std::expected<std::optional<Session>, StoreError> try_session_by_token(std::string_view token) override;
  void delete_session_by_token(std::string_view token) override;
  std::expected<void, StoreError> try_delete_session_by_token(std::string_view token) override;
  std::vector<Session> sessions_of_account(std::string_view account_id) override;
  std::expected<std::vector<Session>, StoreError> try_sessions_of_account(std::string_view account_id) override;
  std::expected<std::vector<SessionOnDevice>, StoreError> try_sessions_on_devices(
      std::string_view account_id) override;
  bool delete_session(std::string_view account_id, std::string_view session_id) override;
  std::expected<bool, StoreError> try_delete_session(std::string_view account_id,
                                                     std::string_view session_id) override;
  std::int64_t delete_other_sessions(std::string_view account_id, std::string_view keep_session_id) override;
  std::int64_t delete_other_sessions_if_owned(std::string_view account_id, std::string_view keep_session_id) override;
  std::expected<std::int64_t, StoreError> try_delete_other_sessions_if_owned(
      std::string_view account_id, std::string_view keep_session_id) override;
  void touch_session(std::string_view session_id, std::int64_t last_seen_ms) override;

  bool set_password_hash(std::string_view account_id, std::string_view password_hash) override;
  std::expected<std::optional<std::int64_t>, StoreError> change_password_hash(
      std::string_view account_id, std::string_view password_hash, std::string_view keep_session_id) override;
  std::int64_t account_count() override;
  std::vector<Account> list_accounts() override;
  MemberListing member_listing() override;
  bool update_disabled(std::string_view account_id, bool disabled) override;
  std::expected<bool, StoreError> set_account_disabled(std::string_view account_id, bool disabled) override;
  std::int64_t delete_account_sessions(std::string_view account_id) override;
  std::expected<std::int64_t, StoreError> try_delete_account_sessions(std::string_view account_id) override;

  bool insert_invite(Invite invite) override;
  std::vector<Invite> list_invites() override;
  bool revoke_invite(std::string_view code) override;
  std::expected<Invite, InviteRefusal> redeem_invite(std::string_view code, std::int64_t now_ms) override;

  void seed_roles(std::span<const Role> roles) override;
  std::vector<Role> list_roles() override;
  std::expected<std::vector<Role>, StoreError> try_list_roles() override;
  std::optional<Role> role_by_id(std::string_view id) override;
  bool insert_role(Role role) override;
  bool update_role(Role role) override;
  bool delete_role(std::string_view id) override;
  std::vector<std::string> role_ids_of_account(std::string_view account_id) override;
  std::expected<std::vector<std::string>, StoreError> try_role_ids_of_account(std::string_view account_id) override;
  std::expected<std::vector<std::vector<std::string>>, StoreError> try_role_ids_of_accounts(
      std::span<const std::string> account_ids) override;
  std::expected<void, StoreError> set_account_roles(std::string_view account_id,
                                                    std::span<const std::string> role_ids) override;
  void add_account_role(std::string_view account_id, std::string_view role_id) override;

 private:
  std::filesystem::path path_;
};

}  // namespace auth
