#pragma once
// Settings read from the environment at start-up. The server has no
// configuration file: the environment and the data directory are all it reads.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "admin/root_writes.hpp"

namespace server {

// What the server makes of a variable's bytes. A path is the bytes that name
// a file, as the system's file names are; a setting with other values takes
// bytes that are not UTF-8 for one of those (the README says what each does);
// a text setting has no such value, so bytes that are not UTF-8 refuse the
// start and every job; a test seam takes its bytes as they are.
enum class SettingKind { path, other_values, text, test_seam };

struct Setting {
  std::string_view name;
  SettingKind kind;
  bool secret = false;  // never shown
};

// The first text setting set to bytes that are not UTF-8, found through
// `value` (the environment's getenv by default); none when there is none.
std::optional<std::string_view> setting_not_text(const char* (*value)(const char* name) = nullptr);

// QUORVANE_DATA, or "quorvane-server-data" relative to the working directory.
std::filesystem::path data_dir();

// The settings set here that the start (`start`) or a job reads, for a run
// of the same elsewhere: QUORVANE_DATA as `data` (set or not), each path
// made absolute, a secret without its value (one set empty with it: that
// is no secret), and so a registration by invite, however its text is
// spaced. A job reads the data folder and the test seams alone. Every other
// setting the server reads comes after them, as unset.
std::vector<admin::GivenSetting> settings_given(const std::filesystem::path& data, bool start);

// This program's own file, as a command run elsewhere names it.
std::filesystem::path program_file();

// The password hashing pool: its threads and how many hashes may wait for one.
struct HashingPoolSize {
  unsigned threads = 1;
  std::size_t queue = 0;

  friend bool operator==(const HashingPoolSize&, const HashingPoolSize&) = default;
};

inline constexpr std::size_t kHashQueuePerThread = 32;
inline constexpr std::size_t kMaxHashQueue = 10'000;

// QUORVANE_HASH_THREADS and QUORVANE_HASH_QUEUE, trimmed unsigned decimals
// (optional "+"). Threads: 1 to `cpus`, more is taken as `cpus`; by default
// one fewer than `cpus` (at least 1), so that one CPU is always left to the
// requests. Queue: up to kMaxHashQueue, more is taken as that; by default
// kHashQueuePerThread per thread, at most about a second and a half of
// waiting at some 50 ms a hash: a waiting sign-in is answered within seconds
// and a burst beyond that is refused at once. Unset, blank or unreadable (a
// zero thread count among them): the default.
HashingPoolSize parse_hashing_pool_size(std::optional<std::string_view> threads, std::optional<std::string_view> queue,
                                        unsigned cpus);

// The blocking pool's threads, where store calls run. Those mostly wait on
// the disk, and a write waiting on a durable commit holds its thread, so the
// writes that can share one commit are bounded by the threads: at least
// kMinBlockingThreads, 2 per CPU beyond that.
inline constexpr unsigned kMinBlockingThreads = 32;

unsigned blocking_pool_threads(unsigned cpus);

// The threads of one store's long reads (its whole listings, the chat
// search), apart from the blocking pool and from the other stores' so that
// those waiting at a log's gate hold up no one else: one per CPU, at least
// kMinLongReadThreads.
inline constexpr unsigned kMinLongReadThreads = 4;

unsigned long_read_threads(unsigned cpus);

// How far one peer or member may reach into what every connection shares.
struct FloodLimits {
  // Descriptors the public listener leaves to the stores, migration copies,
  // outgoing HTTP and the admin plane.
  std::size_t descriptor_reserve = 0;
  // Public connections open at once: the descriptor limit less the reserve.
  std::size_t max_connections = 0;
  // Connections of one source address that have not completed the hello.
  std::size_t before_hello_per_address = 0;
  // Requests of one member waiting for or running on the blocking pool.
  std::size_t member_requests = 0;
  // Bytes of replies waiting to be written to one member's connections.
  std::uint64_t member_reply_bytes = 0;
  // Threads of the blocking pool one member's requests hold at once.
  std::size_t member_threads = 0;

  friend bool operator==(const FloodLimits&, const FloodLimits&) = default;
};

inline constexpr std::size_t kDefaultDescriptorReserve = 256;
inline constexpr std::size_t kDefaultBeforeHelloPerAddress = 256;
inline constexpr std::size_t kDefaultMemberRequestsPerCpu = 4;
inline constexpr std::size_t kMinDefaultMemberRequests = 8;
inline constexpr std::uint64_t kDefaultMemberReplyBytes = 64ull << 20;

struct FloodSettings {
  std::optional<std::string_view> descriptor_reserve;        // QUORVANE_FD_RESERVE
  std::optional<std::string_view> before_hello_per_address;  // QUORVANE_PENDING_PER_ADDRESS
  std::optional<std::string_view> member_requests;           // QUORVANE_MEMBER_REQUESTS
  std::optional<std::string_view> member_reply_bytes;        // QUORVANE_MEMBER_REPLY_BYTES
  std::optional<std::string_view> member_threads;            // QUORVANE_MEMBER_THREADS
};

// Trimmed unsigned decimals (optional "+"); unset, blank, unreadable or 0:
// the default. The reserve is 256 by default and at most half of
// `descriptor_limit` (0: no limit known, nothing reserved); the requests
// default to kDefaultMemberRequestsPerCpu per CPU, at least
// kMinDefaultMemberRequests (they follow the CPUs, not the pool: what waits
// beyond a member's running share is held in memory); the reply bytes to
// 64 MiB. A member's threads are at most the pool's, by default half the
// CPUs (at least 1): its CPU-heavy requests keep the others' within reach of
// a CPU.
FloodLimits parse_flood_limits(const FloodSettings& settings, std::size_t descriptor_limit, unsigned cpus);

}  // namespace server

namespace admin {

// QUORVANE_ADMIN_PORT: trimmed; empty, "off", 0 or anything but a u16 decimal
// (optional leading "+") gives no admin plane.
std::optional<std::uint16_t> parse_admin_port(std::optional<std::string_view> text);

}  // namespace admin

namespace gate {

struct Open {};
struct Closed {};
struct Invite {
  std::string code;
};
using RegistrationPolicy = std::variant<Open, Closed, Invite>;

// QUORVANE_REGISTRATION: unset, empty or "open" is Open; "invite:<code>" with a
// non-empty code is Invite; everything else, bytes that are not UTF-8 among
// them, closes registration.
RegistrationPolicy parse_registration_policy(std::optional<std::string_view> text);

// QUORVANE_MAX_USERS: unset or blank is no cap; an unsigned 64-bit decimal
// (optional "+") is the cap; anything else is the cap 0.
std::optional<std::uint64_t> parse_max_users(std::optional<std::string_view> text);

// "open", "closed" or "invite", as GET /status shows it.
std::string_view policy_name(const RegistrationPolicy& p);

}  // namespace gate

namespace server {

// True when the host part of a bind text names the loopback interface.
bool is_loopback_bind(std::string_view bind);

// The warning printed for plain HTTP on an address beyond loopback.
std::string exposure_warning(std::string_view bind, const gate::RegistrationPolicy& policy);

}  // namespace server
