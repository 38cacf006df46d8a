/*
 * Implements accounts, sessions, password changes, invites and roles on top of a shared AuthStore;
 * the one thing kept in memory here is the count of failed password changes. Sign-in, registration
 * and password change are each split into a begin step, a hashing step and a finish step, so a
 * caller can run the hashing apart from the store work, and one-call methods run the three in
 * order. Session tokens are looked up and stored by their hash. Times come from one clock, are
 * handled as 100-ns ticks and are then cut to milliseconds or written as text.
 */
#include "auth/service.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <utility>

#include "auth/db.hpp"
#include "auth/password.hpp"
#include "auth/text.hpp"
#include "common/id.hpp"
#include "random.hpp"

namespace auth {

namespace {

using common::i128;
using TimePoint = std::chrono::system_clock::time_point;

constexpr std::int64_t kTicksPerSec = 10'000'000;  // 100-ns steps
constexpr std::int64_t kTicksPerMs = 10'000;

// Integer division in C++ rounds toward zero, which would move times before the epoch forward.
// Here -1 / 10'000 gives q = 0 with a remainder and differing signs, so the result is -1; 25'000 /
// 10'000 stays 2.
i128 floor_div(i128 a, i128 b) {
  i128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Whole 100-ns steps since the epoch, as the time texts carry them.
i128 ticks_of(TimePoint t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return floor_div(i128{ns}, 100);
}

std::int64_t ms_of_ticks(i128 ticks) { return static_cast<std::int64_t>(floor_div(ticks, kTicksPerMs)); }

// RFC 3339 UTC text with up to seven fraction digits, trailing zeros removed;
// empty outside the years 0000..9999.
std::string time_text(i128 ticks) {
  const i128 secs = floor_div(ticks, kTicksPerSec);
  // Never negative, because secs was rounded down: tick -1 gives secs -1 and rem 9'999'999, the
  // last tick of the second before the epoch.
  auto rem = static_cast<std::uint32_t>(ticks - secs * kTicksPerSec);
  std::string out = common::ms_to_rfc3339(secs * 1000);
  // A whole second keeps its text without a fraction, and an out-of-range year stays empty.
  if (out.empty() || rem == 0) return out;
  char frac[7];
  // Fills from the right so that leading zeros survive: rem 500'000 becomes "0500000", which the
  // trimming below cuts to "05".
  for (int i = 6; i >= 0; --i) {
    frac[i] = static_cast<char>('0' + rem % 10);
    rem /= 10;
  }
  // The trimming loop needs no lower bound: rem was not zero, so at least one digit stops it.
  std::size_t len = 7;
  while (frac[len - 1] == '0') --len;
  out.pop_back();  // 'Z'
  out += '.';
  out.append(frac, len);
  out += 'Z';
  return out;
}

// Two random version-4 UUIDs as 64 hex digits; none when the source fails.
std::optional<std::string> new_token() {
  const auto a = detail::random_uuid4();
  const auto b = detail::random_uuid4();
  if (!a || !b) return std::nullopt;
  return detail::hex(*a) + detail::hex(*b);
}

SessionRef ref_of(const Session& s) { return SessionRef{s.id, s.account_id, s.device_id}; }

// Keeps the roles of `all` (in its order) whose id is in `ids`.
std::vector<Role> roles_in(const std::vector<Role>& all, const std::vector<std::string>& ids) {
  // A set makes repeated ids harmless, and an id that matches no role in `all` simply drops out.
  const std::set<std::string, std::less<>> wanted(ids.begin(), ids.end());
  std::vector<Role> out;
  for (const Role& r : all)
    if (wanted.contains(r.id)) out.push_back(r);
  return out;
}

}  // namespace

// The store must not be null, since it is used at once. The built-in roles are handed to it each
// time a service is constructed.
AuthService::AuthService(std::shared_ptr<AuthStore> store, Clock clock)
    : store_(std::move(store)), clock_(std::move(clock)) {
  const auto roles = builtin_roles();
  store_->seed_roles(roles);
}

// An empty Clock means the system clock. Every time in this class comes through here, so an
// injected clock controls expiry, attempt windows and time texts alike.
TimePoint AuthService::now() const { return clock_ ? clock_() : std::chrono::system_clock::now(); }

// ---- Sign-in and registration ----

std::expected<SignInOutcome, AuthErrorCode> AuthService::register_account(std::string_view username,
                                                                          std::string_view password,
                                                                          std::string_view device_name,
                                                                          std::string_view device_platform,
                                                                          bool remember) {
  // The name and length checks run before the hashing, so a refused registration costs no hash.
  auto name = begin_registration(username, password);
  if (!name) return std::unexpected(name.error());
  auto hash = hash_password(password);
  if (!hash) return std::unexpected(hash.error());
  return finish_registration(std::move(*name), std::move(*hash), device_name, device_platform, remember);
}

std::expected<SignInOutcome, AuthErrorCode> AuthService::login(std::string_view username, std::string_view password,
                                                               std::string_view device_name,
                                                               std::string_view device_platform, bool remember) {
  auto candidate = begin_login(username);
  if (!candidate) return std::unexpected(candidate.error());
  // Runs for an unknown username too, against the dummy hash from begin_login, so that a missing
  // account does not skip the verification work. finish_login refuses such a candidate whatever
  // the result.
  const bool matches = verify_password(password, candidate->password_hash);
  return finish_login(*candidate, matches, device_name, device_platform, remember);
}

// Returns the normalised name, which is the one to pass to finish_registration. Nothing is
// reserved: the name can still be taken before the finish step.
std::expected<std::string, AuthErrorCode> AuthService::begin_registration(std::string_view username,
                                                                          std::string_view password) {
  std::string name = normalise_username(username);
  if (name.empty()) return std::unexpected(AuthErrorCode::invalidCredentials);
  // Counts bytes, not characters, so a letter that takes two bytes in UTF-8 counts twice.
  if (password.size() < kMinPasswordBytes) return std::unexpected(AuthErrorCode::weakPassword);
  if (store_->account_by_username(name)) return std::unexpected(AuthErrorCode::usernameTaken);
  return name;
}

// Expects a name from begin_registration and a finished password hash; neither is checked again
// here. Account, device and session are built in memory first and reach the store in a single
// call.
std::expected<SignInOutcome, AuthErrorCode> AuthService::finish_registration(std::string username,
                                                                             std::string password_hash,
                                                                             std::string_view device_name,
                                                                             std::string_view device_platform,
                                                                             bool remember) {
  const std::string now_text = time_text(ticks_of(now()));
  Account account{common::new_id("usr"), std::move(username), std::move(password_hash), now_text, false};
  Device device{common::new_id("dev"), account.id, std::string(device_name), std::string(device_platform), remember,
                now_text};
  // Built before anything is written, so a failing random source or token hash leaves the store
  // untouched.
  auto fresh = new_session(account, std::move(device), remember);
  if (!fresh) return std::unexpected(fresh.error());
  // A name registered meanwhile still ends here as usernameTaken; any other
  // failure leaves no part of the member behind.
  if (auto r = store_->insert_member(account, kMemberRoleId, fresh->outcome.device, fresh->row); !r)
    return std::unexpected(r.error());
  return std::move(fresh->outcome);
}

// An unknown username is not an error here: it yields a candidate without an account, and the
// refusal waits for finish_login. Only a failed store read ends early, as internal.
std::expected<SignInCandidate, AuthErrorCode> AuthService::begin_login(std::string_view username) {
  auto found = store_->try_account_by_username(normalise_username(username));
  if (!found) return std::unexpected(AuthErrorCode::internal);
  if (!*found) return SignInCandidate{std::nullopt, std::string(detail::kDummyPasswordHash)};
  // Copied before the next line moves the account away. finish_login compares this copy with the
  // stored hash to notice a password changed in between.
  std::string hash = (*found)->password_hash;
  return SignInCandidate{std::move(*found), std::move(hash)};
}

// `password_matches` must be the result of verifying the password against candidate.password_hash;
// this method trusts it and does no hashing of its own.
std::expected<SignInOutcome, AuthErrorCode> AuthService::finish_login(const SignInCandidate& candidate,
                                                                      bool password_matches,
                                                                      std::string_view device_name,
                                                                      std::string_view device_platform,
                                                                      bool remember) {
  // The password first: a disabled account is only named to whoever knows it.
  if (!candidate.account || !password_matches) return std::unexpected(AuthErrorCode::invalidCredentials);
  // The hashing step may have waited its turn: the account as it is now, whose
  // password must still be the one just verified.
  auto current = store_->try_account_by_id(candidate.account->id);
  if (!current) return std::unexpected(AuthErrorCode::internal);
  // If the password was changed while the old one was being verified, the hashes differ and the
  // sign-in is refused, although the old password did match.
  if (!*current || (*current)->password_hash != candidate.password_hash)
    return std::unexpected(AuthErrorCode::invalidCredentials);
  if ((*current)->disabled) return std::unexpected(AuthErrorCode::accountDisabled);
  return issue_session(**current, device_name, device_platform, remember);
}

// Reuses the account's device with the same name and platform, or creates one. Two sign-ins from
// the same device name and platform therefore share one device but get a session each.
std::expected<SignInOutcome, AuthErrorCode> AuthService::issue_session(const Account& account,
                                                                       std::string_view device_name,
                                                                       std::string_view device_platform,
                                                                       bool remember) {
  std::optional<Device> device = store_->device_by_name(account.id, device_name, device_platform);
  if (!device) {
    device = Device{common::new_id("dev"), account.id,      std::string(device_name), std::string(device_platform),
                    remember,              time_text(ticks_of(now()))};
    // The device is stored before the session that carries its id.
    store_->upsert_device(*device);
  } else if (remember && !device->trusted) {
    // Trust is only ever raised here: a later sign-in without `remember` leaves a trusted device
    // trusted.
    device->trusted = true;
    store_->upsert_device(*device);
  }
  auto fresh = new_session(account, std::move(*device), remember);
  if (!fresh) return std::unexpected(fresh.error());
  // The token is returned only once its session row is stored, so a caller never receives a token
  // that was not saved.
  if (auto r = store_->try_insert_session(std::move(fresh->row)); !r) return std::unexpected(AuthErrorCode::internal);
  return std::move(fresh->outcome);
}

// Writes nothing itself: it returns the row for the caller to insert and the outcome for the
// client. The plain token is only in the outcome, while the row has its hash, so the token cannot
// be read back from the store later.
std::expected<AuthService::NewSession, AuthErrorCode> AuthService::new_session(const Account& account, Device device,
                                                                               bool remember) {
  const i128 ticks = ticks_of(now());
  // A device that is trusted stays trusted; only this sign-in's flag sets the lifetime.
  const std::int64_t lifetime = remember ? kRememberedLifetimeSecs : kSessionLifetimeSecs;
  // Added in ticks so that the expiry text keeps the fraction of the second, while the row holds
  // the same moment rounded down to milliseconds.
  const i128 expires_ticks = ticks + i128{lifetime} * kTicksPerSec;
  std::string expires_at = time_text(expires_ticks);
  // An empty text means the expiry lies outside the years that time_text can write; no session is
  // made for it.
  if (expires_at.empty()) return std::unexpected(AuthErrorCode::internal);

  auto token = new_token();
  if (!token) return std::unexpected(AuthErrorCode::internal);
  std::string token_hash = hash_token(*token);
  if (token_hash.empty()) return std::unexpected(AuthErrorCode::internal);

  // The initialisers are positional, so their order must follow the fields of Session. The
  // last-seen time starts at the creation time, which makes the first touch due one
  // kTouchIntervalMs later.
  Session session{std::move(token_hash), common::new_id("ses"), account.id,       device.id,
                  floor_div(expires_ticks, kTicksPerMs),        time_text(ticks), ms_of_ticks(ticks),
                  remember};
  // Copies the ids out while the session is still whole; the return below moves it away.
  SessionRef ref = ref_of(session);
  return NewSession{std::move(session),
                    SignInOutcome{std::move(*token), std::move(expires_at), std::move(ref),
                                  SignInOutcome::AccountInfo{account.id, account.username, account.created_at},
                                  std::move(device)}};
}

// ---- Session checks ----

std::expected<SessionRef, AuthErrorCode> AuthService::validate_session(std::string_view token) {
  // The checks run in a fixed order: known token, expiry, existing account, disabled account. Each
  // of the last three also deletes the row, so once it is gone the same token reports
  // tokenInvalid. A failed store read is reported as internal and never as an invalid token, so an
  // outage does not look like a sign-out.
  const std::string hashed = hash_token(token);
  if (hashed.empty()) return std::unexpected(AuthErrorCode::internal);
  auto found = store_->try_session_by_token(hashed);
  if (!found) return std::unexpected(AuthErrorCode::internal);
  if (!*found) return std::unexpected(AuthErrorCode::tokenInvalid);
  // Refers into `found`, which must stay unchanged while `session` is in use.
  const Session& session = **found;

  const std::int64_t now_ms = ms_of_ticks(ticks_of(now()));
  // At exactly expires_ms the session still passes; one millisecond later it has expired.
  if (session.expires_ms < now_ms) {
    store_->delete_session_by_token(hashed);
    return std::unexpected(AuthErrorCode::tokenExpired);
  }
  auto account = store_->try_account_by_id(session.account_id);
  if (!account) return std::unexpected(AuthErrorCode::internal);
  if (!*account) {
    store_->delete_session_by_token(hashed);
    return std::unexpected(AuthErrorCode::tokenInvalid);
  }
  if ((*account)->disabled) {
    store_->delete_session_by_token(hashed);
    return std::unexpected(AuthErrorCode::accountDisabled);
  }
  // At most one write a minute per session, however busy its client.
  if (i128{now_ms} - session.last_seen_ms >= kTouchIntervalMs) store_->touch_session(session.id, now_ms);
  return ref_of(session);
}

// Runs the batch check with a single entry, so both follow the same rules. The result has one
// element per input, so front() exists. A token that could not be hashed arrives as an empty hash
// and comes back as Unavailable.
SessionCheck AuthService::recheck_session(std::string_view token, std::string_view session_id) {
  const SessionToCheck one{hash_token(token), std::string(session_id)};
  return recheck_sessions(std::span(&one, 1)).front();
}

// Checks many sessions with one store read; element i of the result belongs to sessions[i]. All
// start as Unavailable, so a missing hash or a failed read is not mistaken for an ended session.
// Unlike validate_session, this does not update the last-seen time.
std::vector<SessionCheck> AuthService::recheck_sessions(std::span<const SessionToCheck> sessions) {
  std::vector<SessionCheck> out(sessions.size(), SessionCheck::Unavailable);
  // Only the connections with a hash are asked for; `asked_for[k]` is the
  // connection of the k-th token.
  std::vector<std::string> tokens;
  std::vector<std::size_t> asked_for;
  tokens.reserve(sessions.size());
  asked_for.reserve(sessions.size());
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    if (sessions[i].token_hash.empty()) continue;
    tokens.push_back(sessions[i].token_hash);
    asked_for.push_back(i);
  }
  auto found = store_->try_session_standings(tokens);
  if (!found) return out;
  // A token asked for that has no row names no session.
  for (std::size_t i : asked_for) out[i] = SessionCheck::Invalid;
  const auto now_ms = ms_of_ticks(ticks_of(now()));
  for (const auto& row : *found) {
    // row.index counts the tokens asked for, not the input. With hashes "a", "" and "c", tokens is
    // {"a", "c"} and asked_for is {0, 2}, so a row with index 1 belongs to sessions[2].
    const std::size_t i = asked_for[row.index];
    const auto& hashed = sessions[i].token_hash;
    // Compared before anything is deleted: when the token belongs to another session than the one
    // named, that session's row is left alone.
    if (row.session_id != sessions[i].session_id) {
      out[i] = SessionCheck::Invalid;
    } else if (row.expires_ms < now_ms) {
      store_->delete_session_by_token(hashed);
      out[i] = SessionCheck::Expired;
    } else if (row.account != SessionStanding::Account::active) {
      // A disabled account is reported as Invalid here, without the separate reason that
      // validate_session gives.
      store_->delete_session_by_token(hashed);
      out[i] = SessionCheck::Invalid;
    } else {
      out[i] = SessionCheck::Valid;
    }
  }
  return out;
}

// True when the account has an unexpired session with this id. A failed read is an error rather
// than false, so the caller can tell "ended" from "not known".
std::expected<bool, AuthErrorCode> AuthService::session_state(std::string_view account_id,
                                                              std::string_view session_id) {
  auto sessions = store_->try_sessions_of_account(account_id);
  if (!sessions) return std::unexpected(AuthErrorCode::internal);
  const std::int64_t now_ms = ms_of_ticks(ticks_of(now()));
  return std::ranges::any_of(*sessions,
                             [&](const Session& s) { return s.id == session_id && s.expires_ms > now_ms; });
}

// An unknown token is a success with an empty result, so signing out twice does no harm. Expiry is
// not looked at, so an expired session can be ended as well.
std::expected<std::optional<SessionRef>, AuthErrorCode> AuthService::logout(std::string_view token) {
  const std::string hashed = hash_token(token);
  if (hashed.empty()) return std::unexpected(AuthErrorCode::internal);
  auto found = store_->try_session_by_token(hashed);
  if (!found) return std::unexpected(AuthErrorCode::internal);
  if (!*found) return std::optional<SessionRef>{};
  // A failed delete is reported, since the session would otherwise seem ended while its token
  // still worked. The returned ids come from the copy read before the delete.
  if (auto r = store_->try_delete_session_by_token(hashed); !r) return std::unexpected(AuthErrorCode::internal);
  return std::optional<SessionRef>{ref_of(**found)};
}

// ---- Session lists and revocation ----

std::expected<std::vector<LiveSession>, AuthErrorCode> AuthService::list_live_sessions(std::string_view account_id) {
  auto sessions = store_->try_sessions_on_devices(account_id);
  if (!sessions) return std::unexpected(AuthErrorCode::internal);
  const std::int64_t now_ms = ms_of_ticks(ticks_of(now()));
  std::vector<LiveSession> out;
  for (SessionOnDevice& row : *sessions) {
    Session& s = row.session;
    // Expired rows are left out of the list but not deleted.
    if (!(s.expires_ms > now_ms)) continue;
    out.push_back(LiveSession{std::move(s.id), std::move(s.device_id), std::move(row.device_name),
                              std::move(row.device_platform), std::move(s.created_at), s.last_seen_ms, s.expires_ms,
                              s.remembered});
  }
  return out;
}

std::expected<void, AuthErrorCode> AuthService::revoke_session(std::string_view account_id,
                                                               std::string_view session_id) {
  auto deleted = store_->try_delete_session(account_id, session_id);
  if (!deleted) return std::unexpected(AuthErrorCode::internal);
  // When nothing was deleted, the caller hears tokenInvalid instead of success.
  if (!*deleted) return std::unexpected(AuthErrorCode::tokenInvalid);
  return {};
}

std::expected<std::int64_t, AuthErrorCode> AuthService::revoke_other_sessions(std::string_view account_id,
                                                                              std::string_view keep_session_id) {
  auto n = store_->try_delete_other_sessions_if_owned(account_id, keep_session_id);
  if (!n) return std::unexpected(AuthErrorCode::internal);
  return *n;
}

std::expected<std::int64_t, AuthErrorCode> AuthService::revoke_all_sessions(std::string_view account_id) {
  auto n = store_->try_delete_account_sessions(account_id);
  if (!n) return std::unexpected(AuthErrorCode::internal);
  return *n;
}

// Takes attempts_lock_ itself; finish_password_change calls it before taking that lock.
void AuthService::record_failure(const std::string& account_id, std::int64_t now_ms) {
  std::lock_guard guard(attempts_lock_);
  // A new entry starts at count 0 with its window opening now, so the branch below raises it to 1.
  // A failure that comes a full kPasswordChangeWindowMs after the window opened starts a new
  // window with count 1. The subtraction is done in i128, so extreme clock values cannot overflow
  // it.
  auto [it, inserted] = attempts_.try_emplace(account_id, Attempts{now_ms, 0});
  Attempts& entry = it->second;
  // The window starts at the first failure and does not slide.
  if (i128{now_ms} - entry.window_start_ms < kPasswordChangeWindowMs) {
    ++entry.count;
  } else {
    entry.window_start_ms = now_ms;
    entry.count = 1;
  }
}

// Touches no service state, so it can run between begin_password_change and finish_password_change
// without holding anything. The current password is verified first, so a weak new password is
// reported only to someone who knows the current one.
std::expected<std::string, AuthErrorCode> rehash_password(std::string_view stored_hash,
                                                          std::string_view current_password,
                                                          std::string_view new_password) {
  if (!verify_password(current_password, stored_hash)) return std::unexpected(AuthErrorCode::invalidCredentials);
  // A new password equal to the current one is refused as weak.
  if (new_password.size() < kMinPasswordBytes || new_password == current_password)
    return std::unexpected(AuthErrorCode::weakPassword);
  return hash_password(new_password);
}

std::expected<std::int64_t, ChangePasswordError> AuthService::change_password(std::string_view account_id,
                                                                              std::string_view session_id,
                                                                              std::string_view current_password,
                                                                              std::string_view new_password) {
  auto stored = begin_password_change(account_id);
  if (!stored) return std::unexpected(stored.error());
  // The rehash result is passed on even when it is an error, because finish_password_change needs
  // to see a wrong password in order to count it.
  return finish_password_change(account_id, session_id, rehash_password(*stored, current_password, new_password));
}

// Returns the stored hash for rehash_password to check. The attempt limit is tested first, so a
// blocked account costs neither a store read nor a hash.
std::expected<std::string, ChangePasswordError> AuthService::begin_password_change(std::string_view account_id) {
  const std::int64_t now_ms = ms_of_ticks(ticks_of(now()));
  {
    // The inner block releases the lock before the store is called. An entry whose window has
    // passed no longer blocks, but stays in the map until a later failure resets it or a
    // successful change erases it.
    std::lock_guard guard(attempts_lock_);
    const auto it = attempts_.find(std::string(account_id));
    if (it != attempts_.end() && it->second.count >= kPasswordChangeMaxFailures &&
        i128{now_ms} - it->second.window_start_ms < kPasswordChangeWindowMs)
      return std::unexpected(TooManyAttempts{});
  }
  auto account = store_->try_account_by_id(account_id);
  if (!account) return std::unexpected(AuthErrorCode::internal);
  if (!*account) return std::unexpected(AuthErrorCode::unknownAccount);
  return std::move((*account)->password_hash);
}

std::expected<std::int64_t, ChangePasswordError> AuthService::finish_password_change(
    std::string_view account_id, std::string_view session_id,
    const std::expected<std::string, AuthErrorCode>& rehashed) {
  const std::string key(account_id);
  if (!rehashed) {
    // Only a wrong current password counts toward the limit; a weak new password or a failed hash
    // does not.
    if (rehashed.error() == AuthErrorCode::invalidCredentials) record_failure(key, ms_of_ticks(ticks_of(now())));
    return std::unexpected(rehashed.error());
  }
  auto changed = store_->change_password_hash(account_id, *rehashed, session_id);
  if (!changed) return std::unexpected(AuthErrorCode::internal);
  // The result has two layers: no outer value means the store failed, and an empty inner one means
  // there was no such account.
  if (!*changed) return std::unexpected(AuthErrorCode::unknownAccount);
  {
    std::lock_guard guard(attempts_lock_);
    // A successful change forgets earlier failures, so old typing mistakes do not count against
    // the next change.
    attempts_.erase(key);
  }
  return **changed;
}

// ---- Accounts ----

std::expected<std::optional<Account>, AuthErrorCode> AuthService::account_by_id(std::string_view account_id) {
  auto r = store_->try_account_by_id(account_id);
  if (!r) return std::unexpected(AuthErrorCode::internal);
  return std::move(*r);
}

std::vector<Account> AuthService::list_accounts() { return store_->list_accounts(); }

// Joins accounts, roles and assignments in memory from one listing instead of asking the store per
// account. `place` gives each role its position in the role list, and `held` collects those
// positions per account.
std::vector<Member> AuthService::list_members() {
  MemberListing listing = store_->member_listing();
  // A member's roles come in the order of the role list, each once, and an
  // assignment of a role that is gone counts for nothing: as roles_of_account.
  std::unordered_map<std::string_view, std::size_t> place;
  place.reserve(listing.roles.size());
  for (std::size_t i = 0; i < listing.roles.size(); ++i) place.emplace(listing.roles[i].id, i);
  // The keys are views into listing.assignments, not into the accounts, so moving the accounts out
  // below leaves them valid.
  std::unordered_map<std::string_view, std::vector<std::size_t>> held;
  held.reserve(listing.accounts.size());
  for (const RoleAssignment& a : listing.assignments)
    if (const auto it = place.find(a.role_id); it != place.end()) held[a.account_id].push_back(it->second);

  std::vector<Member> out;
  out.reserve(listing.accounts.size());
  for (Account& account : listing.accounts) {
    Member member{std::move(account), {}};
    // Looks the id up through `member`, because `account` has just been moved from.
    if (const auto it = held.find(member.account.id); it != held.end()) {
      std::vector<std::size_t>& places = it->second;
      // Sorting puts repeats side by side, which unique needs. With roles A, B, C and assignments
      // C, A, C, the positions 2, 0, 2 become 0, 2, and the member gets A and C.
      std::ranges::sort(places);
      const auto repeats = std::ranges::unique(places);
      places.erase(repeats.begin(), repeats.end());
      member.role_ids.reserve(places.size());
      for (const std::size_t i : places) member.role_ids.push_back(listing.roles[i].id);
    }
    out.push_back(std::move(member));
  }
  return out;
}

std::vector<Account> AuthService::accounts_by_ids(std::span<const std::string> ids) {
  auto found = store_->try_accounts_by_ids(ids);
  // A failed read gives an empty list, the same as when no id matched.
  if (!found) return {};
  return std::move(*found);
}

std::int64_t AuthService::account_count() { return store_->account_count(); }

// Does not delete sessions itself: validate_session and recheck_sessions remove a disabled
// account's session when they next meet it.
std::expected<void, AuthErrorCode> AuthService::set_disabled(std::string_view account_id, bool disabled) {
  auto r = store_->set_account_disabled(account_id, disabled);
  if (!r) return std::unexpected(AuthErrorCode::internal);
  if (!*r) return std::unexpected(AuthErrorCode::unknownAccount);
  return {};
}

// ---- Invites ----

std::expected<Invite, AuthErrorCode> AuthService::create_invite(std::string_view label,
                                                                std::optional<std::int64_t> expires_ms,
                                                                std::optional<std::uint32_t> max_uses) {
  // A refused insert leads to another try with a fresh code, up to kInviteCodeAttempts times. A
  // failing random source ends at once.
  for (int attempt = 0; attempt < kInviteCodeAttempts; ++attempt) {
    const auto uuid = detail::random_uuid4();
    if (!uuid) return std::unexpected(AuthErrorCode::internal);
    // The first 12 of the 32 hex digits are six fully random bytes: in a version-4 UUID the fixed
    // version digit comes right after them.
    Invite invite{detail::hex(*uuid).substr(0, 12), trim_white_space(label), time_text(ticks_of(now())),
                  expires_ms, max_uses, 0, false};
    if (store_->insert_invite(invite)) return invite;
  }
  return std::unexpected(AuthErrorCode::internal);
}

std::vector<Invite> AuthService::list_invites() { return store_->list_invites(); }

bool AuthService::revoke_invite(std::string_view code) { return store_->revoke_invite(code); }

std::expected<Invite, InviteRefusal> AuthService::redeem_invite(std::string_view code) {
  // A clock set before the epoch counts as 0, so the store never sees a negative time.
  return store_->redeem_invite(code, std::max<std::int64_t>(0, ms_of_ticks(ticks_of(now()))));
}

// ---- Roles and permissions ----

std::vector<Role> AuthService::list_roles() { return store_->list_roles(); }

// The roles come in the order of the role list, not in the order they were assigned.
std::vector<Role> AuthService::roles_of_account(std::string_view account_id) {
  const auto ids = store_->role_ids_of_account(account_id);
  return roles_in(store_->list_roles(), ids);
}

// Has no way to report a failed read; try_has_permission is the form for callers that must tell
// "denied" from "could not be read".
bool AuthService::has_permission(std::string_view account_id, Permission permission) {
  return roles_allow(roles_of_account(account_id), permission);
}

std::expected<bool, AuthErrorCode> AuthService::try_has_permission(std::string_view account_id,
                                                                   Permission permission) {
  auto ids = store_->try_role_ids_of_account(account_id);
  if (!ids) return std::unexpected(AuthErrorCode::internal);
  auto all = store_->try_list_roles();
  if (!all) return std::unexpected(AuthErrorCode::internal);
  return roles_allow(roles_in(*all, *ids), permission);
}

std::unordered_set<std::string> AuthService::accounts_with_permission(std::span<const std::string> account_ids,
                                                                      Permission permission) {
  std::unordered_set<std::string> out;
  // No accounts means no store reads at all.
  if (account_ids.empty()) return out;
  const auto all = store_->list_roles();
  // One read for every account; a failed read grants nobody, as a failed look-up denied each.
  const auto held = store_->try_role_ids_of_accounts(account_ids);
  if (!held) return out;
  // Relies on the store answering in the order of account_ids, so that entry i holds the role ids
  // of account i. The role list is read once and shared by all accounts.
  for (std::size_t i = 0; i < account_ids.size(); ++i)
    if (roles_allow(roles_in(all, (*held)[i]), permission)) out.insert(account_ids[i]);
  return out;
}

// New roles are never protected. Permission names are stored as given, and one that matches no
// Permission grants nothing in roles_allow.
std::expected<Role, AuthErrorCode> AuthService::create_role(std::string_view name, std::string_view color,
                                                            std::int64_t position,
                                                            std::vector<std::string> permissions) {
  Role role{common::new_id("role"), trim_white_space(name), trim_white_space(color), position, false,
            std::move(permissions)};
  // Tested after trimming, so a name of white space alone is refused too.
  if (role.name.empty()) return std::unexpected(AuthErrorCode::internal);
  if (!store_->insert_role(role)) return std::unexpected(AuthErrorCode::internal);
  return role;
}

// The id and the protected flag are taken from the stored role, so an update cannot change them.
// The other fields are replaced as a whole, permissions included. An unknown role is reported as
// unknownAccount.
std::expected<Role, AuthErrorCode> AuthService::update_role(std::string_view role_id, std::string_view name,
                                                            std::string_view color, std::int64_t position,
                                                            std::vector<std::string> permissions) {
  auto stored = store_->role_by_id(role_id);
  if (!stored) return std::unexpected(AuthErrorCode::unknownAccount);
  // The Owner role can never lose "administrator".
  if (stored->id == kOwnerRoleId && std::ranges::find(permissions, "administrator") == permissions.end())
    permissions.emplace_back("administrator");
  Role role{stored->id, trim_white_space(name), trim_white_space(color), position, stored->is_protected,
            std::move(permissions)};
  if (role.name.empty()) return std::unexpected(AuthErrorCode::internal);
  if (!store_->update_role(role)) return std::unexpected(AuthErrorCode::internal);
  return role;
}

std::expected<void, AuthErrorCode> AuthService::delete_role(std::string_view role_id) {
  auto stored = store_->role_by_id(role_id);
  if (!stored) return std::unexpected(AuthErrorCode::unknownAccount);
  // Keeps the built-in Owner and Member roles in place; set_member_roles depends on the Member
  // role being there.
  if (stored->is_protected) return std::unexpected(AuthErrorCode::internal);
  if (!store_->delete_role(role_id)) return std::unexpected(AuthErrorCode::internal);
  return {};
}

// Replaces the account's roles as a whole. Ids that match no role are dropped without an error,
// and the Member role is added if missing, so an empty list leaves the account with Member alone.
std::expected<void, AuthErrorCode> AuthService::set_member_roles(std::string_view account_id,
                                                                 std::span<const std::string> role_ids) {
  if (!store_->account_by_id(account_id)) return std::unexpected(AuthErrorCode::unknownAccount);
  const auto all = store_->list_roles();
  std::vector<std::string> kept;
  for (const std::string& id : role_ids) {
    if (std::ranges::any_of(all, [&](const Role& r) { return r.id == id; })) kept.push_back(id);
  }
  if (std::ranges::find(kept, kMemberRoleId) == kept.end()) kept.emplace_back(kMemberRoleId);
  // Reported: a replacement that did not happen must not read as done.
  if (!store_->set_account_roles(account_id, kept)) return std::unexpected(AuthErrorCode::internal);
  return {};
}

}  // namespace auth
