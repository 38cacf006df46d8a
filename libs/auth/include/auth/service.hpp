#pragma once
// The account service: registration, sign-in, sessions, password changes,
// invites, roles and permission checks over an AuthStore.
//
// Every call is synchronous and may block on the database: callers run it on
// the blocking pool. Registration, sign-in and password changes also hash a
// password, which holds a core for a long moment: the server runs them in
// steps, the store steps (begin_…, finish_…) on the blocking pool and the
// hashing step between them on a pool of its own, so that a burst of sign-ins
// never holds up store calls. register_account, login and change_password run
// all three steps on the calling thread. One service is shared by all threads.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "auth/permission.hpp"
#include "auth/records.hpp"
#include "auth/store.hpp"

namespace auth {

inline constexpr std::int64_t kRememberedLifetimeSecs = 7'776'000;  // 90 days
inline constexpr std::int64_t kSessionLifetimeSecs = 86'400;        // 1 day
inline constexpr std::int64_t kTouchIntervalMs = 60'000;            // last_seen_ms is rewritten after more than 59,999 ms
inline constexpr std::size_t kMinPasswordBytes = 8;
inline constexpr std::uint32_t kPasswordChangeMaxFailures = 5;
inline constexpr std::int64_t kPasswordChangeWindowMs = 900'000;  // 15 minutes, from the first failure
inline constexpr int kInviteCodeAttempts = 4;

// Produced only by the password-change throttle.
struct TooManyAttempts {
  friend bool operator==(TooManyAttempts, TooManyAttempts) = default;
};
using ChangePasswordError = std::variant<AuthErrorCode, TooManyAttempts>;

enum class SessionCheck : std::uint8_t { Valid, Expired, Invalid, Unavailable };

// What the store step of a sign-in found: the account, when the name names
// one, and the hash to verify the offered password against (a stand-in
// without an account, so that an unknown name costs what a wrong password costs).
struct SignInCandidate {
  std::optional<Account> account;
  std::string password_hash;
};

struct SessionRef {
  std::string session_id;
  std::string account_id;
  std::string device_id;

  friend bool operator==(const SessionRef&, const SessionRef&) = default;
};

// What a successful registration or sign-in hands to the reply writer.
struct SignInOutcome {
  struct AccountInfo {
    std::string id;
    std::string username;  // as stored (normalised)
    std::string created_at;
  };

  std::string token;       // the plain bearer token: 64 lower-case hex digits, never stored
  std::string expires_at;  // RFC 3339
  SessionRef session;
  AccountInfo account;
  Device device;
};

// One row of a member's session list.
struct LiveSession {
  std::string session_id;
  std::string device_id;
  std::string device_name;      // empty when the device row is gone
  std::string device_platform;  // likewise
  std::string created_at;
  std::int64_t last_seen_ms = 0;
  common::i128 expires_ms = 0;
  bool remembered = false;
};

// The hashing step of a password change: the current password checked
// against the stored hash, then the new one hashed. invalidCredentials for a
// wrong current password, weakPassword for a new one that is too short or
// unchanged, internal when hashing fails. Touches no store.
std::expected<std::string, AuthErrorCode> rehash_password(std::string_view stored_hash,
                                                          std::string_view current_password,
                                                          std::string_view new_password);

class AuthService {
 public:
  // The current time. Tests pass their own; the default reads the system clock.
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Seeds the built-in roles (rows that exist stay unchanged); seeding
  // failures are not reported.
  explicit AuthService(std::shared_ptr<AuthStore> store, Clock clock = {});

  AuthService(const AuthService&) = delete;
  AuthService& operator=(const AuthService&) = delete;

  // ---- Sign-in and registration ----
  // invalidCredentials (empty username), weakPassword, usernameTaken, internal.
  std::expected<SignInOutcome, AuthErrorCode> register_account(std::string_view username, std::string_view password,
                                                               std::string_view device_name,
                                                               std::string_view device_platform, bool remember);
  // invalidCredentials, accountDisabled, internal. An unknown username costs a
  // password verification like a known one.
  std::expected<SignInOutcome, AuthErrorCode> login(std::string_view username, std::string_view password,
                                                    std::string_view device_name, std::string_view device_platform,
                                                    bool remember);

  // ---- The same in steps: begin_…, then the hashing step, then finish_… ----
  // Registration: the normalised username when it may be registered
  // (invalidCredentials for an empty one, weakPassword, usernameTaken); then
  // hash_password; then the member is stored (usernameTaken when the name was
  // registered meanwhile, internal).
  std::expected<std::string, AuthErrorCode> begin_registration(std::string_view username, std::string_view password);
  std::expected<SignInOutcome, AuthErrorCode> finish_registration(std::string username, std::string password_hash,
                                                                  std::string_view device_name,
                                                                  std::string_view device_platform, bool remember);
  // Sign-in: internal when the store cannot be read; then verify_password
  // against the candidate's hash; then invalidCredentials (also when the
  // account's password changed or the account went meanwhile),
  // accountDisabled, internal or a fresh session.
  std::expected<SignInCandidate, AuthErrorCode> begin_login(std::string_view username);
  std::expected<SignInOutcome, AuthErrorCode> finish_login(const SignInCandidate& candidate, bool password_matches,
                                                           std::string_view device_name,
                                                           std::string_view device_platform, bool remember);

  // ---- Session checks ----
  // tokenInvalid, tokenExpired, accountDisabled, internal. Records the use at
  // most once a minute.
  std::expected<SessionRef, AuthErrorCode> validate_session(std::string_view token);
  // For a running connection: the token must still name the session `session_id`.
  SessionCheck recheck_session(std::string_view token, std::string_view session_id);
  struct SessionToCheck {
    std::string token_hash;  // hash_token of the connection's token
    std::string session_id;
  };
  // recheck_session for many connections at once, with one store read for
  // all of them; the checks in the order given.
  std::vector<SessionCheck> recheck_sessions(std::span<const SessionToCheck> sessions);
  // True when that session of the account exists and has not expired.
  std::expected<bool, AuthErrorCode> session_state(std::string_view account_id, std::string_view session_id);
  // The ended session, or none when the token names no session; internal.
  std::expected<std::optional<SessionRef>, AuthErrorCode> logout(std::string_view token);

  // ---- Session lists and revocation ----
  std::expected<std::vector<LiveSession>, AuthErrorCode> list_live_sessions(std::string_view account_id);
  // tokenInvalid when the account has no such session; internal.
  std::expected<void, AuthErrorCode> revoke_session(std::string_view account_id, std::string_view session_id);
  // Nothing is ended unless `keep_session_id` is one of the account's sessions.
  std::expected<std::int64_t, AuthErrorCode> revoke_other_sessions(std::string_view account_id,
                                                                   std::string_view keep_session_id);
  std::expected<std::int64_t, AuthErrorCode> revoke_all_sessions(std::string_view account_id);
  // Replaces the password and ends every other session of the account; returns
  // how many. TooManyAttempts after 5 wrong current passwords within 15 minutes
  // of the first; unknownAccount, invalidCredentials, weakPassword, internal.
  std::expected<std::int64_t, ChangePasswordError> change_password(std::string_view account_id,
                                                                   std::string_view session_id,
                                                                   std::string_view current_password,
                                                                   std::string_view new_password);
  // The same in steps: the account's stored hash (TooManyAttempts,
  // unknownAccount, internal); then rehash_password; then its outcome is
  // kept: a wrong current password counts against the throttle, a new hash
  // replaces the old one and ends the other sessions.
  std::expected<std::string, ChangePasswordError> begin_password_change(std::string_view account_id);
  std::expected<std::int64_t, ChangePasswordError> finish_password_change(
      std::string_view account_id, std::string_view session_id,
      const std::expected<std::string, AuthErrorCode>& rehashed);

  // ---- Accounts ----
  std::expected<std::optional<Account>, AuthErrorCode> account_by_id(std::string_view account_id);
  std::vector<Account> list_accounts();  // by creation, then id; empty on a store error
  // Every account as list_accounts lists it, each with the ids of its
  // roles_of_account; one read of the accounts, the roles and the assignments.
  std::vector<Member> list_members();
  // The accounts of these ids in the order asked (an id asked twice listed
  // twice, an unknown one left out); empty on a store error.
  std::vector<Account> accounts_by_ids(std::span<const std::string> ids);
  std::int64_t account_count();          // 0 on a store error
  // Disabling ends every session of the account; unknownAccount, internal.
  std::expected<void, AuthErrorCode> set_disabled(std::string_view account_id, bool disabled);

  // ---- Invites ----
  // A fresh 12-digit code; the label is trimmed, expiry and maximum are kept as given.
  std::expected<Invite, AuthErrorCode> create_invite(std::string_view label, std::optional<std::int64_t> expires_ms,
                                                     std::optional<std::uint32_t> max_uses);
  std::vector<Invite> list_invites();  // newest first, then by code
  bool revoke_invite(std::string_view code);
  // The invite with uses already raised; refusals checked in the order
  // notFound, revoked, expired, exhausted.
  std::expected<Invite, InviteRefusal> redeem_invite(std::string_view code);

  // ---- Roles and permissions ----
  std::vector<Role> list_roles();  // position descending, then id; empty on a store error
  std::vector<Role> roles_of_account(std::string_view account_id);
  bool has_permission(std::string_view account_id, Permission permission);  // a store error denies
  std::expected<bool, AuthErrorCode> try_has_permission(std::string_view account_id, Permission permission);
  std::unordered_set<std::string> accounts_with_permission(std::span<const std::string> account_ids,
                                                           Permission permission);
  // Failures: internal (empty name, refused insert or update); unknownAccount
  // is "no such role" for update and delete. Names and colours are trimmed.
  std::expected<Role, AuthErrorCode> create_role(std::string_view name, std::string_view color, std::int64_t position,
                                                 std::vector<std::string> permissions);
  // The Owner role always keeps "administrator"; the protected flag never changes.
  std::expected<Role, AuthErrorCode> update_role(std::string_view role_id, std::string_view name,
                                                 std::string_view color, std::int64_t position,
                                                 std::vector<std::string> permissions);
  // Protected roles are refused (internal).
  std::expected<void, AuthErrorCode> delete_role(std::string_view role_id);
  // Ids that name no role are dropped; "role_member" is always kept.
  std::expected<void, AuthErrorCode> set_member_roles(std::string_view account_id,
                                                      std::span<const std::string> role_ids);

 private:
  struct Attempts {
    std::int64_t window_start_ms = 0;
    std::uint32_t count = 0;
  };

  std::chrono::system_clock::time_point now() const;
  std::expected<SignInOutcome, AuthErrorCode> issue_session(const Account& account, std::string_view device_name,
                                                            std::string_view device_platform, bool remember);
  // A fresh session of `account` on `device`: the row to store and the answer
  // that names it. Nothing is stored here.
  struct NewSession {
    Session row;
    SignInOutcome outcome;
  };
  std::expected<NewSession, AuthErrorCode> new_session(const Account& account, Device device, bool remember);
  void record_failure(const std::string& account_id, std::int64_t now_ms);

  std::shared_ptr<AuthStore> store_;
  Clock clock_;
  std::mutex attempts_lock_;
  std::unordered_map<std::string, Attempts> attempts_;
};

}  // namespace auth
