#pragma once
// The operations store: operations.db with its ten migrations, one connection
// per call, the write protocol with its change journal and ring of recent
// changes, idempotent (keyed) writes, operations and their status lifecycle.
//
// Every change goes through one write: the events lock (the writer lock) is
// held from before "BEGIN IMMEDIATE" until the committed events are in the
// ring, so journal numbers are consecutive in commit order. Lock order: a
// caller's per-operation lock, then the status lock, then the events lock.
// In-memory state changes only after COMMIT.

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/sqlite.hpp"
#include "migrate/migrate.hpp"
#include "operations/error.hpp"
#include "operations/ops_op.hpp"
#include "operations/records.hpp"

namespace operations {

// The ten migrations of operations.db, versions 1..10.
std::span<const migrate::Migration> ops_migrations();

inline constexpr std::size_t kEventRingCapacity = 512;
inline constexpr std::int64_t kIdempotencyLifetimeSecs = 2'592'000;  // 30 days
inline constexpr std::uint64_t kIdempotencyPurgeEvery = 1000;
inline constexpr std::uint64_t kIdempotencyHealthThreshold = 50'000;
inline constexpr std::uint64_t kEventsSinceMaxLimit = 500;
inline constexpr std::uint64_t kEventsBetweenMaxLimit = 50'000;
inline constexpr std::int64_t kLifecycleTail = 50;

// The nine statuses, in their order.
inline constexpr std::string_view kStatuses[] = {"draft",     "published", "staging",   "live",   "completing",
                                                  "completed", "archived",  "cancelled", "aborted"};

// Whole seconds since 1970 from the system clock; 0 before it.
std::int64_t unix_now_secs();

// Whether the transition table allows from → to.
bool transition_allowed(std::string_view from, std::string_view to);

struct OpsEventWindow {
  std::vector<OpsEvent> events;
  bool truncated = false;
};

// What a keyed write is given besides its own arguments.
struct IdempotencyContext {
  std::optional<std::uint64_t> expected_revision;
  std::string account_id;
  std::string idempotency_key;
  std::string fingerprint;  // compared byte for byte, never computed here
  std::string method;
};

struct IdempotencyRecord {
  std::string fingerprint;
  std::string method;
  std::string result_json;
  std::uint64_t ops_seq = 0;
  std::string created_at;
  std::int64_t created_unix = 0;
};

// A committed write's own value with the events it committed.
template <class T>
struct Written {
  T value;
  std::vector<OpsEvent> events;
};

// Outcome of a keyed write: applied now, or the first press's answer again.
template <class T>
struct Fresh {
  T value;
  std::vector<OpsEvent> events;
  nlohmann::json result;
};
struct Replayed {
  nlohmann::json value;
};
template <class T>
using WriteOutcome = std::variant<Fresh<T>, Replayed>;

// Outcome of a status write: the record changed (with its events) or it
// already had the requested status.
template <class T>
struct Changed {
  T record;
  std::vector<OpsEvent> events;
};
template <class T>
struct Unchanged {
  T record;
};
template <class T>
using StatusOutcome = std::variant<Changed<T>, Unchanged<T>>;

template <class T>
const T& outcome_record(const StatusOutcome<T>& o) {
  return std::visit([](const auto& v) -> const T& { return v.record; }, o);
}

struct OperationCreateParams {
  std::string name;
  std::string kind;
  std::string description;
  std::string scheduled_at;
  std::string tactical_board_id;
  std::string commander_id;
  std::string auto_start;
  std::string auto_join;
};

struct OperationPatch {
  std::optional<std::string> name;
  std::optional<std::string> kind;
  std::optional<std::string> description;
  std::optional<std::string> scheduled_at;
  std::optional<std::string> tactical_board_id;
  std::optional<std::string> commander_id;
  std::optional<std::string> auto_start;
  std::optional<std::string> auto_join;
};

// The stored result of a press when the fingerprint matches: Invalid for
// another fingerprint, Conflict for a result that no longer parses.
std::expected<nlohmann::json, OpsError> replay_idempotent_result(const IdempotencyRecord& record,
                                                                 const IdempotencyContext& ctx);
// The record of (account, key) on the caller's connection; an expired one
// (older than 30 days at `now` Unix seconds) is none and stays in place.
std::expected<std::optional<IdempotencyRecord>, OpsError> load_idempotency_record(common::sqlite::Connection& db,
                                                                                  std::string_view account_id,
                                                                                  std::string_view key,
                                                                                  std::int64_t now);

// The statements of a write, run inside its transaction: they return the
// change records to journal, in order (none when nothing changed).
using WriteBody = std::function<std::expected<std::vector<OpsOp>, OpsError>(common::sqlite::Connection&)>;
// The result a keyed write stores; called after the body succeeded.
using ResultBuilder = std::function<std::expected<nlohmann::json, OpsError>()>;

// Test seams; production passes none.
struct OpsStoreOptions {
  // Unix seconds of the idempotency records (default: the system clock).
  std::function<std::int64_t()> unix_now;
  // Where the store's lines go (default: standard error, one line each).
  std::function<void(const std::string&)> log;
  // Asked before each journal-head load; true makes that load fail.
  std::function<bool()> fail_head_load;
  // Keyed writes skip their lookup, as if another writer's record had not
  // been committed yet (reaches the contended insert).
  bool skip_idempotency_lookup = false;
};

class OpsStore {
 public:
  // Migrates the file (ten migrations), purges expired idempotency records and
  // closes the sealed rooms of ended operations; only a migration failure fails.
  static std::expected<std::shared_ptr<OpsStore>, migrate::MigrateError> open(const std::filesystem::path& path,
                                                                              OpsStoreOptions options = {});

  OpsStore(const OpsStore&) = delete;
  OpsStore& operator=(const OpsStore&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // A connection of its own: read-write, create, URI names, no library
  // mutex, 3 s busy time-out, no PRAGMA.
  std::expected<common::sqlite::Connection, OpsError> open_connection() const;

  // --- the write protocol -------------------------------------------------
  // One journalled write without idempotency: its committed events.
  std::expected<std::vector<OpsEvent>, OpsError> write(std::string_view actor, std::string_view now, WriteBody body);
  // One keyed write: Fresh with the events and the stored result, or Replayed.
  std::expected<WriteOutcome<std::monostate>, OpsError> write_keyed(const IdempotencyContext& ctx,
                                                                    std::string_view actor, std::string_view now,
                                                                    WriteBody body, ResultBuilder result);

  // --- the journal --------------------------------------------------------
  // The highest committed seq (0 for an empty journal); loads it on first need.
  std::expected<std::uint64_t, OpsError> journal_head();
  // Journal rows after `after`, at most `limit` (1..500).
  std::expected<OpsEventPage, OpsError> events_since(std::uint64_t after, std::uint64_t limit) const;
  // Journal rows whose time lies in [from, to] (milliseconds), at most `limit` (1..50,000).
  std::expected<OpsEventWindow, OpsError> events_between(std::string_view from, std::string_view to,
                                                         std::uint64_t limit) const;
  // From the ring alone: none when it cannot reach back past `after`.
  std::optional<std::vector<OpsEvent>> recent_events_since(std::uint64_t after) const;

  // --- locks --------------------------------------------------------------
  std::shared_ptr<std::mutex> operation_lock(std::string_view operation_id);
  std::unique_lock<std::mutex> status_lock();

  // --- idempotency --------------------------------------------------------
  std::expected<std::optional<IdempotencyRecord>, OpsError> find_idempotency_record(std::string_view account_id,
                                                                                    std::string_view key) const;
  struct PurgeCounts {
    std::uint64_t deleted = 0;
    std::uint64_t remaining = 0;
  };
  std::expected<PurgeCounts, OpsError> purge_idempotency_before(std::int64_t cutoff) const;
  void purge_idempotency_at_open() const;
  void purge_idempotency_periodically();
  std::int64_t unix_now_secs() const;

  // --- operations ---------------------------------------------------------
  std::expected<std::optional<Operation>, OpsError> get_operation(std::string_view id) const;
  std::expected<Written<Operation>, OpsError> create_operation(const OperationCreateParams& input,
                                                               std::string_view actor, std::string_view now);
  std::expected<Written<Operation>, OpsError> update_operation(std::string_view id, const OperationPatch& patch,
                                                               std::string_view actor, std::string_view now);
  std::expected<Written<Operation>, OpsError> set_comms_category(std::string_view id, std::string_view category_id,
                                                                 std::string_view actor, std::string_view now);
  std::expected<StatusOutcome<Operation>, OpsError> set_operation_status(std::string_view id,
                                                                         std::string_view status,
                                                                         std::string_view actor,
                                                                         std::string_view now, std::string_view reason);
  std::expected<StatusOutcome<Operation>, OpsError> set_operation_status_manual(std::string_view id,
                                                                                std::string_view status,
                                                                                std::string_view actor,
                                                                                std::string_view now) {
    return set_operation_status(id, status, actor, now, "manual");
  }

  // --- the hangar ---------------------------------------------------------
  // The owner's assets in creation order; another viewer does not see those
  // whose visibility is exactly "private".
  std::expected<std::vector<OwnedAsset>, OpsError> list_hangar(std::string_view owner_id,
                                                               std::string_view viewer_id) const;

  // --- rooms --------------------------------------------------------------
  void close_sealed_rooms_at_open() const;
  std::expected<bool, OpsError> room_seal_state(const CommsGroup& group) const;

  // The store's line sink.
  void log(const std::string& line) const;

 private:
  struct WriteSpec {
    std::string_view actor;
    std::string_view now;
    const IdempotencyContext* ctx = nullptr;
    const WriteBody* body = nullptr;
    const ResultBuilder* result = nullptr;
  };
  struct WriteRun {
    std::vector<OpsEvent> events;
    std::optional<nlohmann::json> replayed;
    nlohmann::json result;
  };

  OpsStore(std::filesystem::path path, OpsStoreOptions options);
  // Reads the operation, lets `edit` change it (false: nothing to write), then
  // stamps, writes and journals it in one write.
  using OperationEdit = std::function<std::expected<bool, OpsError>(Operation&)>;
  std::expected<Written<Operation>, OpsError> change_operation(std::string_view id, std::string_view actor,
                                                               std::string_view now, const OperationEdit& edit);
  std::expected<WriteRun, OpsError> run_write(const WriteSpec& spec);
  // Under the events lock.
  std::expected<void, OpsError> load_journal_head();
  void push_ring(std::vector<OpsEvent>&& events) noexcept;

  std::filesystem::path path_;
  OpsStoreOptions options_;

  // The events lock and what it guards: the ring (a circular buffer with its
  // capacity reserved, so pushing after COMMIT cannot fail), the head.
  mutable std::mutex events_mutex_;
  std::vector<OpsEvent> ring_;
  std::size_t ring_start_ = 0;
  std::uint64_t head_ = 0;
  bool head_loaded_ = false;

  std::mutex purge_mutex_;
  std::uint64_t purge_count_ = 0;

  std::mutex registry_mutex_;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> operation_locks_;

  std::mutex status_mutex_;
};

}  // namespace operations
