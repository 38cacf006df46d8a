/*
 * Turns environment text into typed settings. One table, kSettings, drives both the UTF-8 check
 * and the list of settings for a run elsewhere, so a variable absent from it is missed by both.
 * The parsers take text already fetched and do not throw on bad input: each falls back to a
 * default, to no value or to the strictest choice. The number parsers share parse_unsigned, which
 * reports failure as an empty optional and leaves its meaning to the caller.
 */
#include "config.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "common/text.hpp"
#include "platform/desktop.hpp"

namespace server {

namespace {

// Every variable the server and its jobs read, by what they make of its bytes.
constexpr Setting kSettings[] = {
    {"QUORVANE_DATA", SettingKind::path},
    {"QUORVANE_TLS_CERT", SettingKind::path},
    {"QUORVANE_TLS_KEY", SettingKind::path},
    {"QUORVANE_PROVIDER_CA_FILE", SettingKind::path},
    {"QUORVANE_PELLIX_SNAPSHOT", SettingKind::path},
    {"QUORVANE_REGISTRATION", SettingKind::other_values},
    {"QUORVANE_ADMIN_PORT", SettingKind::other_values},
    {"QUORVANE_MAX_USERS", SettingKind::other_values},
    {"QUORVANE_TACTICAL_ENFORCEMENT_OVERRIDE", SettingKind::other_values},
    {"QUORVANE_BIND", SettingKind::text},
    {"QUORVANE_HASH_THREADS", SettingKind::text},
    {"QUORVANE_HASH_QUEUE", SettingKind::text},
    {"QUORVANE_FD_RESERVE", SettingKind::text},
    {"QUORVANE_PENDING_PER_ADDRESS", SettingKind::text},
    {"QUORVANE_MEMBER_REQUESTS", SettingKind::text},
    {"QUORVANE_MEMBER_REPLY_BYTES", SettingKind::text},
    {"QUORVANE_MEMBER_THREADS", SettingKind::text},
    {"QUORVANE_UEX_API_BASE", SettingKind::text},
    {"QUORVANE_SCWIKI_API_BASE", SettingKind::text},
    {"QUORVANE_LIVEKIT_URL", SettingKind::text},
    {"QUORVANE_LIVEKIT_CLIENT_URL", SettingKind::text},
    {"QUORVANE_LIVEKIT_API_KEY", SettingKind::text},
    {"QUORVANE_LIVEKIT_API_SECRET", SettingKind::text, true},
    {"QUORVANE_TURN_SECRET", SettingKind::text, true},
    {"QUORVANE_TURN_URLS", SettingKind::text},
    {"QUORVANE_STUN_URLS", SettingKind::text},
    {"QUORVANE_VOICE_TOKEN_TTL_SECS", SettingKind::text},
    {"QUORVANE_VOICE_ROOMSERVICE_TIMEOUT_MS", SettingKind::text},
    {"QUORVANE_TEST_START_HOLD", SettingKind::test_seam},
    {"QUORVANE_TEST_OUT_OF_MEMORY", SettingKind::test_seam},
    {"QUORVANE_TEST_READ_PAUSE", SettingKind::test_seam},
    {"QUORVANE_TEST_WAL_THRESHOLD_BYTES", SettingKind::test_seam},
    {"QUORVANE_TEST_LONG_READ_DRAIN_MS", SettingKind::test_seam},
    {"QUORVANE_TEST_BACKUP_SECONDS", SettingKind::test_seam},
    {"QUORVANE_TEST_SWEEP_PAUSE", SettingKind::test_seam},
    {"QUORVANE_TEST_CHANNEL_PURGE_PAUSE", SettingKind::test_seam},
    {"QUORVANE_TEST_AUTOMATION_PAUSE", SettingKind::test_seam},
    {"QUORVANE_TEST_SEARCH_BUDGET_MS", SettingKind::test_seam},
    {"QUORVANE_TEST_SEARCH_COSTS", SettingKind::test_seam},
};

const char* from_environment(const char* name) { return std::getenv(name); }

}  // namespace

// Table order decides which setting is named when several are bad. The returned view points at a
// string literal, so it outlives the call.
std::optional<std::string_view> setting_not_text(const char* (*value)(const char* name)) {
  if (value == nullptr) value = &from_environment;
  for (const Setting& setting : kSettings) {
    if (setting.kind != SettingKind::text) continue;
    // getenv needs a terminated string, which a string_view does not promise, hence the temporary
    // std::string.
    const char* bytes = value(std::string(setting.name).c_str());
    if (bytes != nullptr && !common::is_valid_utf8(bytes)) return setting.name;
  }
  return std::nullopt;
}

std::filesystem::path data_dir() {
  if (auto v = common::env_var("QUORVANE_DATA")) return std::filesystem::path(*v);
  return "quorvane-server-data";
}

// Relative paths are resolved against the current directory, so call this before anything changes
// it. QUORVANE_DATA goes in first from `data`, and the loop skips it so that it is not listed
// twice.
std::vector<admin::GivenSetting> settings_given(const std::filesystem::path& data, bool start) {
  std::vector<admin::GivenSetting> given{{"QUORVANE_DATA", std::filesystem::absolute(data).native()}};
  for (const Setting& setting : kSettings) {
    if (setting.name == "QUORVANE_DATA") continue;
    auto value = common::env_var(std::string(setting.name).c_str());
    // For a job, a setting that is no test seam is listed as unset even when it is set here.
    if (!value || (!start && setting.kind != SettingKind::test_seam)) {
      given.push_back({std::string(setting.name), std::nullopt, true});
      continue;
    }
    // Read from where the command is run; an empty one is no file.
    if (setting.kind == SettingKind::path && !value->empty()) value = std::filesystem::absolute(*value).native();
    // An invite's code lets anyone who reads it register. An empty secret
    // is none: a shell it is taken from would have to have it empty too.
    const bool invite = setting.name == "QUORVANE_REGISTRATION" &&
                        std::holds_alternative<gate::Invite>(gate::parse_registration_policy(*value));
    // The entry stays in the list without its value and without the `true` that marks an unset
    // one, so a withheld value can be told from a missing one. The invite test uses the real
    // parser, so " invite:abc " is caught despite its blanks.
    if ((setting.secret && !value->empty()) || invite) value.reset();
    given.push_back({std::string(setting.name), std::move(value)});
  }
  return given;
}

std::filesystem::path program_file() { return platform::program_path().value_or("quorvane-server"); }

}  // namespace server

namespace {

// An unsigned decimal with an optional leading "+", digits only, no overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max) {
  // One sign is dropped: "+5" is 5, while "+" is left empty and "++5" fails at the second sign.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps. With max 65535 and v 6553, the digit 5 passes
    // (65530 / 10 is 6553) and the digit 6 fails (65529 / 10 is 6552). `max` must be at least 9,
    // or max - d would itself wrap.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

namespace server {

HashingPoolSize parse_hashing_pool_size(std::optional<std::string_view> threads, std::optional<std::string_view> queue,
                                        unsigned cpus) {
  const auto read = [](std::optional<std::string_view> text) -> std::optional<std::uint64_t> {
    if (!text) return std::nullopt;
    return parse_unsigned(common::trim_ws(*text), UINT64_MAX);
  };
  HashingPoolSize size;
  const unsigned usable = std::max(1u, cpus);
  const auto t = read(threads);
  // The minimum is taken in 64 bits before the cast, so a huge count becomes `usable` instead of
  // wrapping to a small one. Unset on 8 CPUs gives 7 threads.
  size.threads = t && *t > 0 ? static_cast<unsigned>(std::min<std::uint64_t>(*t, usable)) : std::max(1u, usable - 1);
  const auto q = read(queue);
  // A queue of 0 is kept, unlike 0 threads. The default needs size.threads set first: 7 threads
  // give 224.
  size.queue = q ? static_cast<std::size_t>(std::min<std::uint64_t>(*q, kMaxHashQueue))
                 : std::min(kMaxHashQueue, kHashQueuePerThread * size.threads);
  return size;
}

// 16 CPUs or fewer give 32 threads, 17 give 34.
unsigned blocking_pool_threads(unsigned cpus) { return std::max(kMinBlockingThreads, 2 * std::max(1u, cpus)); }

unsigned long_read_threads(unsigned cpus) { return std::max(kMinLongReadThreads, cpus); }

FloodLimits parse_flood_limits(const FloodSettings& settings, std::size_t descriptor_limit, unsigned cpus) {
  const auto read = [](std::optional<std::string_view> text) -> std::optional<std::uint64_t> {
    if (!text) return std::nullopt;
    auto v = parse_unsigned(common::trim_ws(*text), UINT64_MAX);
    // Zero becomes "not set" here, so each value_or below replaces it with the default and no
    // limit can be set to 0.
    if (v && *v == 0) return std::nullopt;
    return v;
  };
  FloodLimits limits;
  if (descriptor_limit == 0) {
    limits.max_connections = SIZE_MAX;
  } else {
    const auto reserve = read(settings.descriptor_reserve).value_or(kDefaultDescriptorReserve);
    // Capping at half keeps at least one connection for any known limit: 1024 leaves 768 beside a
    // reserve of 256, while 300 reserves 150 and leaves 150.
    limits.descriptor_reserve = static_cast<std::size_t>(std::min<std::uint64_t>(reserve, descriptor_limit / 2));
    limits.max_connections = descriptor_limit - limits.descriptor_reserve;
  }
  limits.before_hello_per_address = static_cast<std::size_t>(
      std::min<std::uint64_t>(read(settings.before_hello_per_address).value_or(kDefaultBeforeHelloPerAddress),
                              SIZE_MAX));
  limits.member_requests = static_cast<std::size_t>(std::min<std::uint64_t>(
      read(settings.member_requests)
          .value_or(std::max(kMinDefaultMemberRequests, kDefaultMemberRequestsPerCpu * std::max(1u, cpus))),
      SIZE_MAX));
  limits.member_reply_bytes = read(settings.member_reply_bytes).value_or(kDefaultMemberReplyBytes);
  const std::uint64_t pool = blocking_pool_threads(cpus);
  // Only a set value can reach the pool's cap, since the default of half the CPUs is below it: on
  // 8 CPUs the default is 4 and a setting of 100 becomes 32.
  limits.member_threads = static_cast<std::size_t>(
      std::min(read(settings.member_threads).value_or(std::max(1u, cpus / 2)), pool));
  return limits;
}

}  // namespace server

namespace admin {

std::optional<std::uint16_t> parse_admin_port(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const auto t = common::trim_ws(*text);
  if (t.empty() || t == "off") return std::nullopt;
  // The maximum makes "65536" unreadable rather than letting the cast below wrap it to 0.
  const auto v = parse_unsigned(t, 65535);
  if (!v || *v == 0) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

}  // namespace admin

namespace gate {

RegistrationPolicy parse_registration_policy(std::optional<std::string_view> text) {
  if (!text) return Open{};
  // Bytes that are not UTF-8 are no code a member could type: closed, as any other text.
  if (!common::is_valid_utf8(*text)) return Closed{};
  const auto t = common::trim_ws(*text);
  if (t.empty() || t == "open") return Open{};
  constexpr std::string_view prefix = "invite:";
  // "invite:" with nothing after it is not longer than the prefix and falls through to Closed.
  // Blanks right after the colon stay part of the code; the comparison is case-sensitive.
  if (t.size() > prefix.size() && t.starts_with(prefix)) return Invite{std::string(t.substr(prefix.size()))};
  return Closed{};
}

std::optional<std::uint64_t> parse_max_users(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const auto t = common::trim_ws(*text);
  if (t.empty()) return std::nullopt;
  // Unreadable text must not lift the cap, so "ten" or "-1" gives 0, not the empty optional that
  // means no cap.
  return parse_unsigned(t, UINT64_MAX).value_or(0);
}

std::string_view policy_name(const RegistrationPolicy& p) {
  if (std::holds_alternative<Open>(p)) return "open";
  if (std::holds_alternative<Closed>(p)) return "closed";
  return "invite";
}

}  // namespace gate

namespace server {

bool is_loopback_bind(std::string_view bind) {
  std::string_view host = bind;
  // Cuts at the last colon, so "[::1]:80" becomes "[::1]" and, without brackets, "::1".
  if (auto colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (host == "::1" || host == "localhost" || host.starts_with("127.")) return true;
  // inet_pton needs a terminated string. It also recognises other spellings, such as
  // "0:0:0:0:0:0:0:1"; no name is looked up.
  const std::string h(host);
  unsigned char buf[16];
  if (inet_pton(AF_INET, h.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, h.c_str(), buf) == 1) {
    static constexpr unsigned char loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::equal(std::begin(buf), std::end(buf), std::begin(loop6));
  }
  // An empty host, as in ":8080", ends here and counts as beyond loopback.
  return false;
}

// Only the kind of policy is put in the text, so an invite's code does not reach the output.
std::string exposure_warning(std::string_view bind, const gate::RegistrationPolicy& policy) {
  std::string_view policy_text = "invite-gated";
  if (std::holds_alternative<gate::Open>(policy))
    policy_text = "open (anyone who can reach this port can create accounts)";
  else if (std::holds_alternative<gate::Closed>(policy))
    policy_text = "closed";
  std::string out = "quorvane-server: WARNING: binding ";
  out += bind;
  out +=
      " exposes plain HTTP/WS beyond loopback. Front it with a TLS reverse proxy (wss://) before real "
      "traffic \xE2\x80\x94 see docs/SELF-HOSTING.md. Registration policy is ";
  out += policy_text;
  out += "; set QUORVANE_REGISTRATION=closed or invite:<code> to gate it.";
  return out;
}

}  // namespace server
