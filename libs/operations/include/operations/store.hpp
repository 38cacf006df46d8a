#pragma once
// The operations store: operations.db with its ten migrations, one connection
// per call, the write protocol with its change journal and ring of recent
// changes, idempotent (keyed) writes, operations and their status lifecycle.
//
// Every change goes through one write: the events lock (the writer lock) is
// held from before "BEGIN IMMEDIATE" until the committed events are in the
// ring, so journal numbers are consecutive in commit order. Writes that
// arrive meanwhile share the next transaction (group commit), each in a
// savepoint of its own, each answered once that commit is on disk. Lock order: a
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

#include "common/announcer.hpp"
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

struct LocationParams;
struct ItemParams;
struct RequirementParams;
struct LogRequestParams;
struct DecideParams;
struct ReserveParams;
struct TransferCreateParams;
struct TransferUpdateParams;
struct DeliveredLine;

// Outcome of a create for an origin: the operation's id, with the write when
// this call made it (none: an earlier call had).
struct OnceCreated {
  std::string id;
  std::optional<Written<Operation>> created;
};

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

// A status write's outcome, or the first press's answer again.
template <class T>
using KeyedStatus = std::variant<Changed<T>, Unchanged<T>, Replayed>;

struct MissionCreateParams {
  std::string operation_id;
  std::string title;
  std::string kind;
  std::string description;
  std::string system;
  std::string location;
  std::string risk;
  std::string reward;
  std::string leader_id;
  std::int64_t team_slots = 0;
  std::string starts_at;
  std::string expires_at;
  std::string image;
  std::string comms_channel_id;
};

// Absent keeps the stored value; present (even "") applies.
struct MissionUpdateParams {
  std::optional<std::string> operation_id;
  std::optional<std::string> title;
  std::optional<std::string> kind;
  std::optional<std::string> description;
  std::optional<std::string> system;
  std::optional<std::string> location;
  std::optional<std::string> risk;
  std::optional<std::string> reward;
  std::optional<std::string> leader_id;
  std::optional<std::int64_t> team_slots;
  std::optional<std::string> starts_at;
  std::optional<std::string> expires_at;
  std::optional<std::string> image;
  std::optional<std::string> comms_channel_id;
};

inline constexpr std::int64_t kMissionTeamMax = 500;
inline constexpr std::string_view kMissionStatuses[] = {"available", "active",    "completed",
                                                        "failed",    "cancelled", "expired"};

bool mission_transition_allowed(std::string_view from, std::string_view to);
using OptText = std::optional<std::string_view>;
CheckResult check_mission_fields(OptText title, OptText description, OptText risk, OptText image,
                                 std::optional<std::int64_t> team_slots);
CheckResult check_mission_lengths(OptText kind, OptText system, OptText location, OptText reward,
                                  OptText comms_channel_id, OptText starts_at, OptText expires_at);

struct OrderIssueParams {
  std::string operation_id;
  std::string text;
  std::string kind;
  std::string unit_id;
  std::vector<std::string> recipient_ids;
  std::string priority;
  std::string target_ref;
};
inline constexpr std::size_t kOrderRecipientsMax = 500;

struct RequestCreateParams {
  std::string operation_id;
  std::string kind;
  std::string location;
  std::string priority;
  std::string note;
  std::string source;
  std::string expires_at;
};

// An asset definition as written; the create ignores id.
struct AssetDefinitionParams {
  std::string id;
  std::string name;
  std::string manufacturer;
  std::string kind;
  std::string asset_class;  // "class"
  std::string game;
  std::int64_t crew_min = 0;
  std::int64_t crew_max = 0;
  double cargo_capacity = 0.0;
  bool fungible = false;
  std::string catalog_entity_id;
};
inline constexpr std::string_view kAssetKinds[] = {"ship",      "vehicle",   "weapon",     "armor",
                                                   "component", "commodity", "consumable", "other"};

// A hangar entry as its owner writes it; an empty id creates.
struct HangarUpsertParams {
  std::string id;
  std::string definition_id;
  std::string nickname;
  std::string serial;
  std::string visibility;
  std::string availability;
  std::string status;
  std::string loadout;
  std::string notes;
};

// Commits a hangar entry (owned_asset_id) or, without one, a definition.
struct EventAssetCommitParams {
  std::string operation_id;
  std::string owned_asset_id;
  std::string definition_id;
  std::string unit_id;
  std::string loadout;
  std::vector<CrewStation> crew;
};

// Absent keeps the stored value; present (even "") applies.
struct EventAssetUpdateParams {
  std::string id;
  std::optional<std::string> status;
  std::optional<std::string> unit_id;
  std::optional<std::string> loadout;
  std::optional<std::vector<CrewStation>> crew;
};
inline constexpr std::string_view kEventAssetStatuses[] = {"committed", "active", "withdrawn", "destroyed",
                                                           "disabled"};

// Every column of a member profile but the account and the time; a write
// replaces them all.
struct ProfileInput {
  std::string callsign;
  std::string preferred_role;
  std::string handle;
  std::string bio;
  std::string visibility;
  std::string avatar_image;
  std::string banner_image;
  std::string accent_color;
  std::string voice_line;
  std::string voice_line_name;
  std::string declared_fleet;
  std::string preferred_asset_id;
  std::string preferred_loadout;
};

// The text a media field stores ("" or the trimmed data: URL), or Invalid.
std::expected<std::string, OpsError> check_data_url(std::string_view value, std::span<const std::string_view> prefixes,
                                                    std::size_t limit_bytes, std::string_view field);
// "" or the colour in lower case, or Invalid.
std::expected<std::string, OpsError> check_accent_color(std::string_view value);
inline constexpr std::string_view kImagePrefixes[] = {"data:image/png;base64,", "data:image/jpeg;base64,",
                                                      "data:image/jpg;base64,", "data:image/gif;base64,",
                                                      "data:image/webp;base64,"};
inline constexpr std::string_view kAudioPrefixes[] = {"data:audio/webm;base64,", "data:audio/ogg;base64,",
                                                      "data:audio/mpeg;base64,", "data:audio/mp4;base64,",
                                                      "data:audio/wav;base64,",  "data:audio/x-wav;base64,"};
inline constexpr std::size_t kAvatarImageLimit = 98'304;
inline constexpr std::size_t kBannerImageLimit = 393'216;
inline constexpr std::size_t kVoiceLineLimit = 524'288;
// The profile shown when there is nothing to show: the id, "private", all else "".
MemberProfile bare_profile(std::string_view account_id);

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

struct UnitCreateParams {
  std::string operation_id;
  std::string name;
  std::string kind;
  std::string parent_id;
  std::string leader_id;
  std::string notes;
  double support_radius = 0.0;
  std::int64_t position = 0;
};

struct UnitPatch {
  std::optional<double> support_radius;
  std::optional<std::int64_t> position;
  std::optional<std::string> name;
  std::optional<std::string> kind;
  std::optional<std::string> parent_id;
  std::optional<std::string> leader_id;
  std::optional<std::string> notes;
};

// Every field optional: absent keeps the stored value, present (even "") applies.
struct ParticipationPatch {
  std::optional<std::int64_t> fuel_pct;
  std::optional<std::int64_t> ammo_pct;
  std::optional<std::int64_t> hull_pct;
  std::optional<std::string> unit_id;
  std::optional<std::string> role;
  std::optional<std::string> callsign;
  std::optional<std::string> rsvp;
  std::optional<std::string> operational_state;
  std::optional<std::string> state_source;
  std::optional<std::string> state_note;
  std::optional<std::string> current_asset_id;
  std::optional<std::string> current_asset_label;
  std::optional<std::string> crew_station;
  std::optional<std::string> location;
  std::optional<bool> checked_in;
};

// Two groups of one operation are the same room when these are equal.
struct CommsGroupKey {
  std::string kind;
  std::string unit_id;
  std::string channel_kind;
  std::string template_id;
  friend bool operator==(const CommsGroupKey&, const CommsGroupKey&) = default;
};
CommsGroupKey comms_group_key(const CommsGroup& group);

struct CommsSyncResult {
  std::vector<CommsGroup> groups;  // the kept ones, then one per planned group
  std::vector<OpsEvent> events;
  std::uint64_t created = 0;
  std::uint64_t updated = 0;
  std::uint64_t removed = 0;
  std::uint64_t unchanged = 0;
};

// What room template create and update receive (create alone reads operation_id).
struct RoomTemplateInput {
  std::string operation_id;
  std::string name;
  std::string kind;
  std::string channel_kind;
  std::string membership;
  std::string unit_id;
  std::vector<std::string> member_ids;
  std::string appears_at;
  std::string retention;
  std::string auto_join;
  std::int64_t position = 0;
  std::string notes;
};

struct RoomTemplateRemoval {
  std::vector<OpsEvent> events;
  std::vector<std::string> kept_channels;  // in the order of their events
};

// What a pack installation recorded about an operation it created.
struct UninstallPlan {
  std::int64_t revision = 0;
  std::vector<std::string> unit_ids;
  std::vector<std::string> room_template_ids;
  std::vector<std::string> requirement_ids;
};

struct ScheduledStart {
  Operation operation;  // after the sweep's last change to it
  std::vector<OpsEvent> events;
};
// What the sweep committed, in processing order; with the error that ended
// it early, the pairs committed before it are still there.
struct ScheduledSweep {
  std::vector<ScheduledStart> started;
  std::optional<OpsError> error;
};

// An unsaved standard voice group; the derivation gives it id, times and channel.
CommsGroup derived_voice_group(std::string_view operation_id, std::string_view name, std::string_view kind,
                               std::string_view unit_id, std::vector<std::string> member_ids, bool open_to_all);
// An unsaved participation: rsvp "none", state "offline" from "player", percentages -1, revision 0.
Participation new_participation(std::string_view callsign, std::string_view operation_id,
                                std::string_view account_id, std::string_view now);
std::string default_state_source();

CheckResult validate_room_template(const RoomTemplateInput& input);
// Only draft, cancelled, aborted, completed or archived operations pass.
CheckResult check_deletable(const Operation& op);
// The first difference from what the pack installed, or none.
std::expected<std::optional<std::string>, OpsError> changed_since_install(common::sqlite::Connection& db,
                                                                          const Operation& op,
                                                                          const UninstallPlan& plan);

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
// A caller's own checks of a write, on the write's connection inside its
// transaction and before the write's own checks: they see every write
// committed or batched before it. False refuses the write, which then answers
// refused_by_check() (the caller keeps why).
using WriteCheck = std::function<bool(common::sqlite::Connection&)>;
inline OpsError refused_by_check() { return OpsError::conflict("refused by the caller's check"); }
// The rows of a participation write that its check read on the write's
// connection: the operation and the member's participation (none: not read).
struct ParticipationRead {
  std::optional<Operation> operation;
  std::optional<std::optional<Participation>> before;
};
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
  // Called by the scheduled-start sweep between its selection and its changes.
  std::function<void()> after_scheduled_selection;
};

// A snapshot kept to make the next one from: with each participation's
// rowid, its place among those that joined at the same time text.
struct KeptSnapshot {
  OpsSnapshot snapshot;
  std::vector<std::int64_t> participation_places;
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

  // Told the events of every committed write, in commit order, by the thread
  // that ran the commit and before the next write of the file begins (the
  // server's "opsEvent" frames). Set before the store is shared.
  void announce_events(std::function<void(const std::vector<OpsEvent>&)> tell) { announcer_.set(std::move(tell)); }

  // A connection of its own: read-write, create, URI names, no library
  // mutex, 3 s busy time-out, no PRAGMA.
  std::expected<common::sqlite::Connection, OpsError> open_connection() const;
  // Runs `read` on a connection of its own (no store lock, no transaction).
  template <class F>
  auto with_connection(F&& read) const -> decltype(read(std::declval<common::sqlite::Connection&>())) {
    auto db = open_connection();
    if (!db) return std::unexpected(db.error());
    return read(*db);
  }

  // --- the write protocol -------------------------------------------------
  // One journalled write without idempotency: its committed events.
  std::expected<std::vector<OpsEvent>, OpsError> write(std::string_view actor, std::string_view now, WriteBody body);
  // One keyed write: Fresh with the events and the stored result, or Replayed.
  std::expected<WriteOutcome<std::monostate>, OpsError> write_keyed(const IdempotencyContext& ctx,
                                                                    std::string_view actor, std::string_view now,
                                                                    WriteBody body, ResultBuilder result);
  // Writes waiting for the next batch of the file's grouped writes.
  std::size_t writes_waiting() const;

  // --- the journal --------------------------------------------------------
  // The highest committed seq (0 for an empty journal); loads it on first need.
  std::expected<std::uint64_t, OpsError> journal_head();
  // Journal rows after `after`, at most `limit` (1..500).
  std::expected<OpsEventPage, OpsError> events_since(std::uint64_t after, std::uint64_t limit) const;
  // Journal rows whose time lies in [from, to] (milliseconds), at most `limit` (1..50,000).
  std::expected<OpsEventWindow, OpsError> events_between(std::string_view from, std::string_view to,
                                                         std::uint64_t limit) const;
  // The same rows handed to `take` one at a time as they are read, so a long
  // window is never held whole; true when the read stopped at `limit`.
  std::expected<bool, OpsError> each_event_between(std::string_view from, std::string_view to, std::uint64_t limit,
                                                   const std::function<void(OpsEvent&&)>& take) const;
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
  // The operation made for `origin`, an id of the caller's that names what it
  // is made for: created now, or the one an earlier call for the same origin
  // committed (its id only, whatever the params were then). The link commits
  // with the operation, so a crash or a failure after the call never leads to
  // a second one. It lasts as long as an idempotency record.
  std::expected<OnceCreated, OpsError> create_operation_once(std::string_view origin,
                                                             const OperationCreateParams& input,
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

  // Moves due published/staging operations on as their autoStart says.
  ScheduledSweep start_scheduled_operations(std::string_view now);

  std::expected<std::vector<OpsEvent>, OpsError> delete_operation(std::string_view id, std::string_view actor,
                                                                  std::string_view now);
  // No such operation: success without events.
  std::expected<std::vector<OpsEvent>, OpsError> uninstall_operation(std::string_view id, const UninstallPlan& plan,
                                                                     std::string_view actor, std::string_view now);
  // None: the pack may remove it; otherwise why it must stay.
  std::expected<std::optional<std::string>, OpsError> check_pack_operation_removable(const Operation& op,
                                                                                     const UninstallPlan& plan) const;

  // Everything current in one read: journal head and the 21 lists.
  std::expected<OpsSnapshot, OpsError> snapshot() const;
  // What the snapshot holds of one operation, read by its key: its row, its
  // units and its lifecycle tail (none of them when it is archived or
  // unknown) at the journal head; every other list is left empty.
  std::expected<OpsSnapshot, OpsError> operation_picture(std::string_view operation_id) const;
  // The snapshot at the journal head for a picture kept between calls. From
  // `kept` (an earlier one of this file), the participations that the
  // journal's changes since it did not touch are taken over rather than read
  // again; the lists are those of a whole read all the same.
  std::expected<KeptSnapshot, OpsError> snapshot_after(const KeptSnapshot* kept) const;
  // The same from a kept picture nobody else reads: its untouched rows are
  // moved into the new one, and `kept` is left emptied.
  std::expected<KeptSnapshot, OpsError> snapshot_after(KeptSnapshot&& kept) const;

  // --- units --------------------------------------------------------------
  std::expected<Written<Unit>, OpsError> create_unit(const UnitCreateParams& input, std::string_view actor,
                                                     std::string_view now);
  std::expected<Written<Unit>, OpsError> update_unit(std::string_view id, const UnitPatch& patch,
                                                     std::string_view actor, std::string_view now);
  std::expected<std::vector<OpsEvent>, OpsError> delete_unit(std::string_view id, std::string_view actor,
                                                             std::string_view now);
  std::expected<std::vector<Unit>, OpsError> list_units(std::string_view operation_id) const;
  std::expected<std::optional<Unit>, OpsError> get_unit(std::string_view id) const;

  // --- participation ------------------------------------------------------
  // With a context the write is keyed (replays, expected revision). With a
  // check, the patch's field checks follow it, inside the transaction; what
  // the check leaves in `read` the write takes instead of reading it again.
  std::expected<WriteOutcome<Participation>, OpsError> set_participation(const IdempotencyContext* ctx,
                                                                         std::string_view operation_id,
                                                                         std::string_view account_id,
                                                                         const ParticipationPatch& patch,
                                                                         std::string_view actor,
                                                                         std::string_view now,
                                                                         const WriteCheck& check = {},
                                                                         ParticipationRead* read = nullptr);
  std::expected<WriteOutcome<Participation>, OpsError> set_participation_keyed(const IdempotencyContext& ctx,
                                                                               std::string_view operation_id,
                                                                               std::string_view account_id,
                                                                               const ParticipationPatch& patch,
                                                                               std::string_view actor,
                                                                               std::string_view now) {
    return set_participation(&ctx, operation_id, account_id, patch, actor, now);
  }
  std::expected<Written<Participation>, OpsError> set_participation_unkeyed(std::string_view operation_id,
                                                                            std::string_view account_id,
                                                                            const ParticipationPatch& patch,
                                                                            std::string_view actor,
                                                                            std::string_view now);
  std::expected<std::vector<OpsEvent>, OpsError> remove_participation(std::string_view operation_id,
                                                                      std::string_view account_id,
                                                                      std::string_view actor, std::string_view now);
  std::expected<std::vector<Participation>, OpsError> list_participations(std::string_view operation_id) const;
  std::expected<std::optional<Participation>, OpsError> get_participation(std::string_view operation_id,
                                                                          std::string_view account_id) const;

  // --- comms groups -------------------------------------------------------
  std::expected<std::vector<CommsGroup>, OpsError> list_comms_groups(std::string_view operation_id) const;
  // The rooms the operation should have now; empty for no such operation.
  std::expected<std::vector<CommsGroup>, OpsError> plan_comms_groups(std::string_view operation_id) const;
  std::expected<CommsSyncResult, OpsError> derive_comms_groups(std::string_view operation_id,
                                                               std::vector<CommsGroup> planned,
                                                               const std::vector<std::string>& keep_ids,
                                                               std::string_view actor, std::string_view now);
  std::expected<Written<std::vector<CommsGroup>>, OpsError> replace_comms_groups(std::string_view operation_id,
                                                                                 std::vector<CommsGroup> groups,
                                                                                 std::string_view actor,
                                                                                 std::string_view now);
  std::expected<Written<CommsGroup>, OpsError> set_comms_members(std::string_view group_id,
                                                                 std::vector<std::string> member_ids,
                                                                 std::optional<bool> open_to_all,
                                                                 std::string_view actor, std::string_view now);
  // Unjournalled; a channel already kept keeps its first row.
  std::expected<void, OpsError> keep_room(const CommsGroup& group, std::vector<std::string> member_ids,
                                          std::string_view kept_at) const;
  std::expected<bool, OpsError> is_kept_room(std::string_view channel_id) const;
  // The comms group bound to the channel, else its kept room, else none.
  std::expected<std::optional<CommsGroup>, OpsError> find_room_by_channel(std::string_view channel_id) const;
  std::expected<bool, OpsError> comms_teardown_state(std::string_view operation_id) const;
  std::expected<std::vector<OpsEvent>, OpsError> purge_ended_operation_rooms(std::string_view operation_id,
                                                                             std::string_view actor,
                                                                             std::string_view now);
  std::expected<Written<LifecycleEntry>, OpsError> record_lifecycle(std::string_view operation_id,
                                                                    std::string_view actor, std::string_view now,
                                                                    std::string_view kind, std::string_view reason,
                                                                    std::string_view detail);
  std::expected<std::vector<LifecycleEntry>, OpsError> lifecycle_history(std::string_view operation_id) const;
  // The same as the reply's JSON text, byte for byte what the list's value
  // writes, each entry written as it is read and none of them kept.
  std::expected<std::vector<std::uint8_t>, OpsError> lifecycle_text(std::string_view operation_id) const;

  // --- room templates -----------------------------------------------------
  std::expected<Written<RoomTemplate>, OpsError> create_room_template(const RoomTemplateInput& input,
                                                                      std::string_view actor, std::string_view now);
  std::expected<Written<RoomTemplate>, OpsError> update_room_template(std::string_view id,
                                                                      const RoomTemplateInput& input,
                                                                      std::string_view actor, std::string_view now);
  std::expected<RoomTemplateRemoval, OpsError> delete_room_template(std::string_view id, std::string_view actor,
                                                                    std::string_view now);
  std::expected<std::optional<RoomTemplate>, OpsError> get_room_template(std::string_view id) const;
  std::expected<std::vector<RoomTemplate>, OpsError> list_room_templates(std::string_view operation_id) const;

  // --- logistics (operations/logistics.hpp) -------------------------------
  std::expected<Written<LogisticsLocation>, OpsError> upsert_location(const LocationParams& in, std::string_view actor,
                                                                      std::string_view now);
  std::expected<Written<LogisticsItem>, OpsError> upsert_item(const ItemParams& in, std::string_view actor,
                                                              std::string_view now);
  std::expected<std::optional<LogisticsItem>, OpsError> get_item(std::string_view id) const;
  std::expected<Written<InventoryPosition>, OpsError> adjust_stock(std::string_view item_id,
                                                                   std::string_view location_id,
                                                                   std::string_view custodian_id, double quantity,
                                                                   std::string_view reason, std::string_view actor,
                                                                   std::string_view now);
  std::expected<LedgerPage, OpsError> list_ledger(std::uint64_t after, std::uint64_t limit,
                                                  std::string_view item_id) const;
  std::expected<std::optional<InventoryPosition>, OpsError> get_position(std::string_view id) const;
  std::expected<Written<LogisticsRequirement>, OpsError> upsert_requirement(const RequirementParams& in,
                                                                            std::string_view actor,
                                                                            std::string_view now);
  std::expected<std::vector<OpsEvent>, OpsError> delete_requirement(std::string_view id, std::string_view actor,
                                                                    std::string_view now);
  std::expected<std::optional<LogisticsRequirement>, OpsError> get_requirement(std::string_view id) const;
  std::expected<std::vector<std::string>, OpsError> list_requirement_ids(std::string_view operation_id) const;
  std::expected<LogisticsCoverage, OpsError> operation_logistics(std::string_view operation_id) const;
  std::expected<Written<LogisticsRequest>, OpsError> create_log_request(const LogRequestParams& in,
                                                                        std::string_view actor, std::string_view now);
  std::expected<WriteOutcome<LogisticsRequest>, OpsError> decide_log_request(const IdempotencyContext* ctx,
                                                                             const DecideParams& in,
                                                                             std::string_view actor,
                                                                             std::string_view now);
  std::expected<std::variant<Changed<LogisticsRequest>, Unchanged<LogisticsRequest>, Replayed>, OpsError>
  set_log_request_status(const IdempotencyContext* ctx, std::string_view id, std::string_view status,
                         std::string_view actor, std::string_view now);
  std::expected<std::optional<LogisticsRequest>, OpsError> get_log_request(std::string_view id) const;
  std::expected<std::vector<LogisticsRequest>, OpsError> logistics_history(std::uint64_t limit) const;
  std::expected<Written<Reservation>, OpsError> reserve_stock(const ReserveParams& in, std::string_view actor,
                                                              std::string_view now);
  std::expected<StatusOutcome<Reservation>, OpsError> set_reservation_status(std::string_view id,
                                                                             std::string_view status,
                                                                             std::string_view actor,
                                                                             std::string_view now);
  std::expected<std::optional<Reservation>, OpsError> get_reservation(std::string_view id) const;
  std::expected<Written<Transfer>, OpsError> create_transfer(const TransferCreateParams& in, std::string_view actor,
                                                             std::string_view now);
  std::expected<WriteOutcome<Transfer>, OpsError> update_transfer(const IdempotencyContext* ctx,
                                                                  const TransferUpdateParams& in,
                                                                  std::string_view actor, std::string_view now);
  std::expected<std::optional<Transfer>, OpsError> get_transfer(std::string_view id) const;
  std::expected<std::vector<Transfer>, OpsError> transfer_history(std::uint64_t limit) const;
  std::expected<std::variant<Changed<Transfer>, Unchanged<Transfer>, Replayed>, OpsError> set_transfer_status(
      const IdempotencyContext* ctx, std::string_view id, std::string_view status,
      const std::vector<DeliveredLine>& delivered, std::string_view actor, std::string_view now);

  // --- missions -----------------------------------------------------------
  std::expected<Written<Mission>, OpsError> create_mission(const MissionCreateParams& in, std::string_view actor,
                                                           std::string_view now);
  std::expected<Written<Mission>, OpsError> update_mission(std::string_view id, const MissionUpdateParams& in,
                                                           std::string_view actor, std::string_view now);
  std::expected<std::vector<OpsEvent>, OpsError> delete_mission(std::string_view id, std::string_view actor,
                                                                std::string_view now);
  // No events when nothing changed.
  std::expected<Written<Mission>, OpsError> join_mission(std::string_view id, std::string_view account_id,
                                                         std::string_view role, std::string_view actor,
                                                         std::string_view now);
  std::expected<Written<Mission>, OpsError> leave_mission(std::string_view id, std::string_view account_id,
                                                          std::string_view actor, std::string_view now);
  std::expected<KeyedStatus<Mission>, OpsError> set_mission_status(const IdempotencyContext* ctx, std::string_view id,
                                                                   std::string_view status, std::string_view actor,
                                                                   std::string_view now);
  std::expected<KeyedStatus<Mission>, OpsError> set_mission_progress(const IdempotencyContext* ctx,
                                                                     std::string_view id, std::int64_t progress,
                                                                     std::string_view actor, std::string_view now);
  std::expected<WriteOutcome<StatusOutcome<Mission>>, OpsError> set_mission_status_keyed(
      const IdempotencyContext& ctx, std::string_view id, std::string_view status, std::string_view actor,
      std::string_view now);
  std::expected<WriteOutcome<Mission>, OpsError> set_mission_progress_keyed(const IdempotencyContext& ctx,
                                                                            std::string_view id,
                                                                            std::int64_t progress,
                                                                            std::string_view actor,
                                                                            std::string_view now);
  std::expected<StatusOutcome<Mission>, OpsError> set_mission_status_unkeyed(std::string_view id,
                                                                             std::string_view status,
                                                                             std::string_view actor,
                                                                             std::string_view now);
  // Expires the available missions whose expiresAt has passed; a failed
  // change is skipped. Only the listing can fail.
  std::expected<std::vector<OpsEvent>, OpsError> expire_missions(std::string_view now);
  std::expected<std::optional<Mission>, OpsError> get_mission(std::string_view id) const;
  // Newest first by the time key of updatedAt, then id; `before` is "updatedAt|id" or "".
  std::expected<MissionPage, OpsError> mission_history(std::string_view before, std::int64_t limit) const;

  // --- orders -------------------------------------------------------------
  // Supersedes the unit's open orders; one receipt per recipient, sorted.
  std::expected<Written<Order>, OpsError> issue_order(const OrderIssueParams& in, std::string_view actor,
                                                      std::string_view now);
  std::expected<KeyedStatus<Order>, OpsError> set_order_status(const IdempotencyContext* ctx, std::string_view id,
                                                               std::string_view status, std::string_view actor,
                                                               std::string_view now);
  std::expected<KeyedStatus<Order>, OpsError> set_order_receipt(const IdempotencyContext* ctx, std::string_view id,
                                                                std::string_view account_id, std::string_view state,
                                                                std::string_view note, std::string_view actor,
                                                                std::string_view now);
  std::expected<WriteOutcome<StatusOutcome<Order>>, OpsError> set_order_status_keyed(const IdempotencyContext& ctx,
                                                                                     std::string_view id,
                                                                                     std::string_view status,
                                                                                     std::string_view actor,
                                                                                     std::string_view now);
  std::expected<WriteOutcome<Order>, OpsError> set_order_receipt_keyed(const IdempotencyContext& ctx,
                                                                       std::string_view id,
                                                                       std::string_view account_id,
                                                                       std::string_view state, std::string_view note,
                                                                       std::string_view actor, std::string_view now);
  std::expected<std::optional<Order>, OpsError> get_order(std::string_view id) const;

  // --- calls for help -----------------------------------------------------
  std::expected<WriteOutcome<TacticalRequest>, OpsError> create_request(const IdempotencyContext* ctx,
                                                                        const RequestCreateParams& in,
                                                                        std::string_view actor,
                                                                        std::string_view now);
  std::expected<WriteOutcome<TacticalRequest>, OpsError> create_request_for_rpc(const IdempotencyContext& ctx,
                                                                                const RequestCreateParams& in,
                                                                                std::string_view actor,
                                                                                std::string_view now) {
    return create_request(&ctx, in, actor, now);
  }
  // Never keyed: two calls make two requests.
  std::expected<Written<TacticalRequest>, OpsError> create_request_for_automation(const RequestCreateParams& in,
                                                                                  std::string_view actor,
                                                                                  std::string_view now);
  // An absent handler keeps the current one; "" clears it.
  std::expected<KeyedStatus<TacticalRequest>, OpsError> set_request_status(
      const IdempotencyContext* ctx, std::string_view id, std::string_view status,
      std::optional<std::string_view> handler_id, std::string_view actor, std::string_view now);
  std::expected<WriteOutcome<StatusOutcome<TacticalRequest>>, OpsError> set_request_status_keyed(
      const IdempotencyContext& ctx, std::string_view id, std::string_view status,
      std::optional<std::string_view> handler_id, std::string_view actor, std::string_view now);
  std::expected<std::optional<TacticalRequest>, OpsError> get_request(std::string_view id) const;

  // The operations not archived that name the board, oldest first; none for "".
  std::expected<std::vector<Operation>, OpsError> operations_of_board(std::string_view board_id) const;

  // --- the hangar ---------------------------------------------------------
  // The owner's assets in creation order; another viewer does not see those
  // whose visibility is exactly "private".
  std::expected<std::vector<OwnedAsset>, OpsError> list_hangar(std::string_view owner_id,
                                                               std::string_view viewer_id) const;

  // Unjournalled and outside the writer lock: an immediate transaction of its own.
  std::expected<OwnedAsset, OpsError> upsert_hangar_asset(std::string_view actor, const HangarUpsertParams& in,
                                                          std::string_view now);
  // Withdraws the entry's live commitments (their events) and deletes it.
  std::expected<std::vector<OpsEvent>, OpsError> remove_hangar_asset(std::string_view actor, std::string_view id,
                                                                     std::string_view now);
  // Entries of every member that others may commit, by owner, oldest first.
  std::expected<std::vector<OwnedAsset>, OpsError> list_contributable_assets() const;
  std::expected<std::optional<OwnedAsset>, OpsError> get_owned_asset(std::string_view id) const;

  // --- asset definitions --------------------------------------------------
  std::expected<Written<AssetDefinition>, OpsError> create_asset_definition(const AssetDefinitionParams& in,
                                                                            std::string_view actor,
                                                                            std::string_view now);
  // The last write wins.
  std::expected<Written<AssetDefinition>, OpsError> update_asset_definition(std::string_view id,
                                                                            const AssetDefinitionParams& in,
                                                                            std::string_view actor,
                                                                            std::string_view now);
  std::expected<std::vector<OpsEvent>, OpsError> delete_asset_definition(std::string_view id, std::string_view actor,
                                                                         std::string_view now);

  // --- event assets -------------------------------------------------------
  std::expected<Written<EventAsset>, OpsError> commit_event_asset(const EventAssetCommitParams& in,
                                                                  std::string_view actor, std::string_view now);
  // Seats and unseats the crew's participations; the last write wins.
  std::expected<Written<EventAsset>, OpsError> update_event_asset(const EventAssetUpdateParams& in,
                                                                  std::string_view actor, std::string_view now);
  std::expected<std::vector<OpsEvent>, OpsError> remove_event_asset(std::string_view id, std::string_view actor,
                                                                    std::string_view now);
  std::expected<std::optional<EventAsset>, OpsError> get_event_asset(std::string_view id) const;

  // --- member profiles (unjournalled, outside the store's locks) -----------
  // With `expected_updated_at` the write is conditional: none when it did not hold.
  std::expected<std::optional<MemberProfile>, OpsError> upsert_profile(
      std::string_view account_id, const ProfileInput& in, std::string_view now,
      std::optional<std::string_view> expected_updated_at) const;
  // The profile as the viewer may see it: bare when missing or private to another.
  std::expected<MemberProfile, OpsError> get_profile(std::string_view account_id, std::string_view viewer) const;
  // The visible, stored profiles of the ids, in their order (repeats repeated).
  std::expected<std::vector<MemberProfile>, OpsError> get_profiles(const std::vector<std::string>& account_ids,
                                                                   std::string_view viewer) const;
  std::expected<std::vector<ProfileCard>, OpsError> profile_cards(const std::vector<std::string>& account_ids,
                                                                  std::string_view viewer) const;

  // --- qualifications -----------------------------------------------------
  // An empty id creates one.
  std::expected<Written<Qualification>, OpsError> upsert_qualification(std::string_view id, std::string_view name,
                                                                       std::string_view category,
                                                                       std::string_view description,
                                                                       std::string_view actor, std::string_view now);
  // Deletes its grants with it; one change.
  std::expected<std::vector<OpsEvent>, OpsError> delete_qualification(std::string_view id, std::string_view actor,
                                                                      std::string_view now);
  // Only while nobody holds it; no such qualification: success without events.
  std::expected<std::vector<OpsEvent>, OpsError> uninstall_qualification(std::string_view id, std::string_view actor,
                                                                         std::string_view now);
  // Granting again replaces the grant.
  std::expected<Written<MemberQualification>, OpsError> grant_member_qualification(
      std::string_view account_id, std::string_view qualification_id, std::string_view expires_at,
      std::string_view notes, std::string_view actor, std::string_view now);
  std::expected<std::vector<OpsEvent>, OpsError> revoke_member_qualification(std::string_view account_id,
                                                                             std::string_view qualification_id,
                                                                             std::string_view actor,
                                                                             std::string_view now);

  // --- comms group lookup -------------------------------------------------
  std::expected<std::optional<CommsGroup>, OpsError> get_comms_group(std::string_view id) const;

  // --- rooms --------------------------------------------------------------
  void close_sealed_rooms_at_open() const;
  std::expected<bool, OpsError> room_seal_state(const CommsGroup& group) const;

  // The store's line sink.
  void log(const std::string& line) const;

 private:
  // `take`, when given, is `kept`, whose rows may be moved.
  std::expected<KeptSnapshot, OpsError> picture_after(const KeptSnapshot* kept, KeptSnapshot* take) const;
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
  // Runs in the grouped writes of the file, under the events lock.
  struct GroupedWrite;
  std::expected<WriteRun, OpsError> run_write(const WriteSpec& spec);
  // Under the events lock.
  std::expected<void, OpsError> load_journal_head();
  void push_ring(std::vector<OpsEvent>&& events) noexcept;

  std::filesystem::path path_;
  OpsStoreOptions options_;

  // The events lock and what it guards: the ring (a circular buffer with its
  // capacity reserved, so pushing after COMMIT cannot fail), the head.
  mutable std::mutex events_mutex_;
  common::sqlite::Announcer<std::vector<OpsEvent>> announcer_;
  std::vector<OpsEvent> ring_;
  std::size_t ring_start_ = 0;
  std::uint64_t head_ = 0;
  bool head_loaded_ = false;
  // The head as the writes before in the running batch left it; cleared as a
  // batch begins.
  std::optional<std::uint64_t> staged_head_;

  std::mutex purge_mutex_;
  std::uint64_t purge_count_ = 0;

  std::mutex registry_mutex_;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> operation_locks_;

  std::mutex status_mutex_;
};

}  // namespace operations
