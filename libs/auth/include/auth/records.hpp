#pragma once
// The rows of auth.db in memory, and the error values of the account store and
// service.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.hpp"

namespace auth {

struct Account {
  std::string id;             // "usr_…"
  std::string username;       // trimmed and lower-cased
  std::string password_hash;  // PHC string
  std::string created_at;     // RFC 3339
  bool disabled = false;

  friend bool operator==(const Account&, const Account&) = default;
};

struct Device {
  std::string id;  // "dev_…"
  std::string account_id;
  std::string name;
  std::string platform;
  bool trusted = false;  // set by the first remembered sign-in from it
  std::string created_at;

  friend bool operator==(const Device&, const Device&) = default;
};

struct Session {
  std::string token;  // SHA-256 hex of the bearer token (hash_token), never the token
  std::string id;     // "ses_…", the name clients use
  std::string account_id;
  std::string device_id;
  common::i128 expires_ms = 0;  // stored as its low 64 bits
  std::string created_at;       // empty for sessions older than the column
  std::int64_t last_seen_ms = 0;
  bool remembered = false;

  friend bool operator==(const Session&, const Session&) = default;
};

// What a re-check needs of a session: the row of the token at `index` in
// the list asked for.
struct SessionStanding {
  std::size_t index = 0;
  std::string session_id;
  common::i128 expires_ms = 0;
  enum class Account { gone, active, disabled } account = Account::gone;
};

struct Invite {
  std::string code;  // 12 lower-case hex digits
  std::string label;
  std::string created_at;
  std::optional<std::int64_t> expires_ms;  // none: never expires
  std::optional<std::uint32_t> max_uses;   // none: unlimited
  std::uint32_t uses = 0;
  bool revoked = false;

  friend bool operator==(const Invite&, const Invite&) = default;
};

struct Role {
  std::string id;  // "role_owner", "role_member" or "role_…"
  std::string name;
  std::string color;  // "#35e0e0" or empty
  std::int64_t position = 0;  // higher lists first
  bool is_protected = false;  // the `protected` column: may not be deleted
  std::vector<std::string> permissions;  // free text; only known names grant anything

  friend bool operator==(const Role&, const Role&) = default;
};

// One role assignment: the account holds the role (which may no longer exist).
struct RoleAssignment {
  std::string account_id;
  std::string role_id;
};

// What the member list is made of, read in one snapshot: every account in
// list order, every role in list order and every assignment. Roles or
// assignments that could not be read are empty, as a failed role read leaves
// a member with no roles.
struct MemberListing {
  std::vector<Account> accounts;
  std::vector<Role> roles;
  std::vector<RoleAssignment> assignments;
};

// An account with the ids of its roles, in the roles' list order.
struct Member {
  Account account;
  std::vector<std::string> role_ids;

  friend bool operator==(const Member&, const Member&) = default;
};

// A session with the name and platform of its device; both empty when the
// device row is gone.
struct SessionOnDevice {
  Session session;
  std::string device_name;
  std::string device_platform;
};

// The account service's errors, in their fixed order.
enum class AuthErrorCode : std::uint8_t {
  invalidCredentials,
  unknownAccount,
  usernameTaken,
  weakPassword,
  tokenInvalid,
  tokenExpired,
  deviceUnknown,
  accountDisabled,
  internal,
};

// The wire text of a code: "invalidCredentials", …, "internal".
std::string_view code_text(AuthErrorCode code);

// Why an invite code was not redeemed. Storage failures read as notFound.
enum class InviteRefusal : std::uint8_t { notFound, revoked, expired, exhausted };

// The database layer's description of a failed storage operation.
struct StoreError {
  std::string message;
};

}  // namespace auth
