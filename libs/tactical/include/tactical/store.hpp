#pragma once
// The tactical store: tactical.db with its 34 named migrations, the reads that
// turn its rows into records, the board event log, and the two in-memory maps
// of the running server: each board's live stream (head seq and the ring of
// its newest events) and each board's undo and redo stacks.
//
// Every call opens its own connection. Board changes run in the board write
// frame (with_board_write): one process-wide streams lock held from the head
// read to the publication, one immediate transaction, events numbered from
// the in-memory head (from the stored one when the log grew behind the
// store's back). Lock order is streams, then undo; nothing waits for the
// streams lock while it holds the undo lock.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/announcer.hpp"
#include "common/sqlite.hpp"
#include "migrate/migrate.hpp"
#include "tactical/authority.hpp"
#include "tactical/event.hpp"
#include "tactical/records.hpp"
#include "tactical/views.hpp"

namespace tactical {

namespace sql = common::sqlite;

// The schema of tactical.db, "baseline" to "unit-roster".
std::span<const migrate::Migration> migrations();

// The outcome of a board operation that did not succeed. Storage carries the
// library's error (never shown to clients); invalid is a value the store
// refuses to write (a float that is not finite).
// Stale is an edit of a record that changed since the editor read it; it
// carries the stored revision. Refused is a precondition of the board
// workflow that does not hold; it names which one.
enum class Refusal : std::uint8_t {
  none,
  same_lock_state,
  countdown_not_running,
  countdown_not_paused,
  countdown_not_active,
  countdown_limit,
  countdown_still_active,
  invalid_countdown_action,
  no_participants,
  no_running_check,
  not_on_roster,
  invalid_ready_response,
  both_assignees,       // a unit and a wing named together
  assignee_missing,     // a named unit, wing (or an incident's zone) not on the board
  same_assignment,      // an objective's assignees as asked already
  severity_mismatch,    // an incident severity its kind does not take
  same_incident_state,  // an incident update that changes no field
};
struct TacticalError {
  enum class Kind { not_found, invalid, storage, stale, refused };
  Kind kind = Kind::storage;
  sql::Error sqlite;
  std::uint64_t current_revision = 0;
  Refusal refusal = Refusal::none;

  static TacticalError not_found() { return {Kind::not_found, {}, 0}; }
  static TacticalError invalid() { return {Kind::invalid, {}, 0}; }
  static TacticalError storage(sql::Error e) { return {Kind::storage, std::move(e), 0}; }
  static TacticalError stale(std::uint64_t revision) { return {Kind::stale, {}, revision}; }
  static TacticalError refused(Refusal why) { return {Kind::refused, {}, 0, why}; }
};

template <class T>
using Result = std::expected<T, TacticalError>;
// Reads fail only with the library's error or a row that does not map.
template <class T>
using ReadResult = std::expected<T, sql::Error>;

// Committed events are kept once and shared by the ring, the reply and the
// hub frames.
using EventPtr = std::shared_ptr<const TacticalEvent>;
using UndoStep = std::vector<TacticalOp>;

inline constexpr std::size_t kRingSize = 256;
inline constexpr std::size_t kUndoLimit = 50;

struct BoardStream {
  std::uint64_t headSeq = 0;
  std::deque<EventPtr> ring;  // oldest first
};

struct BoardUndoStacks {
  std::deque<UndoStep> undo;  // oldest first
  std::vector<UndoStep> redo;
};

// What a frame body changed: one change record per event, in order, and the
// inverse changes that undo them (empty: nothing to undo).
struct BoardChange {
  std::vector<TacticalOp> ops;
  UndoStep undo;
};
using FrameBody = std::function<Result<BoardChange>(sql::Connection&)>;

class TacticalStore {
 public:
  // Migrates the file at `path` (all 34 steps) and makes the handle.
  static std::expected<std::shared_ptr<TacticalStore>, migrate::MigrateError> open(std::filesystem::path path);

  explicit TacticalStore(std::filesystem::path path) : path_(std::move(path)) {}
  TacticalStore(const TacticalStore&) = delete;
  TacticalStore& operator=(const TacticalStore&) = delete;

  const std::filesystem::path& path() const { return path_; }
  ReadResult<sql::Connection> open_connection() const;

  // --- event log -------------------------------------------------------
  // Highest stored seq of the board, 0 without events; own connection.
  ReadResult<std::uint64_t> head_seq(std::string_view board_id) const;
  // The same on the caller's connection (inside its transaction).
  static ReadResult<std::uint64_t> stored_head_seq(sql::Connection& db, std::string_view board_id);
  // Inside the caller's transaction; refuses an event with a float that is
  // not finite, which would not read back.
  static ReadResult<void> append_event(sql::Connection& db, const TacticalEvent& event);
  // One page of the stored log after `after`; corrupt payloads are skipped,
  // counted and logged. Own connection.
  ReadResult<TacticalEventPage> read_events_since(std::string_view board_id, std::uint64_t after,
                                                  std::uint64_t limit) const;

  // --- live streams and the write frame ------------------------------------
  // Runs `body` in an immediate transaction under the streams lock, appends
  // and publishes its events, pushes its undo step, and returns the committed
  // events. A refusal or error of the body rolls back all it did. A failed
  // head read ends the call with that error and leaves no stream entry; a
  // call that commits no event makes none.
  //
  // Calls that arrive while a commit is under way wait for it and then share
  // one transaction, each body in a savepoint of its own: one commit for all
  // of them, each answered only once it is on disk. A body runs on the thread
  // of whichever waiting call leads that transaction.
  Result<std::vector<EventPtr>> with_board_write(std::string_view board_id, std::string_view now,
                                                 const FrameBody& body);
  // Told the events of every committed board write, in commit order, by the
  // thread that ran the commit and before the next write of the file begins
  // (the server's "tacticalEvent" frames). Set before the store is shared.
  void announce_events(std::function<void(const std::vector<EventPtr>&)> tell) { announcer_.set(std::move(tell)); }
  // Calls waiting for the transaction under way to end.
  std::size_t waiting_writes() const;
  // The ring's events with seq above `after`, oldest first; none without an
  // entry. Copies pointers only.
  std::vector<EventPtr> recent_events(std::string_view board_id, std::uint64_t after) const;
  // Drops the board's stream entry (board deletion).
  void forget_stream(std::string_view board_id);
  std::size_t stream_count() const;

  // --- undo stacks ------------------------------------------------------
  void push_undo_step(std::string_view board_id, UndoStep step);
  void forget_undo(std::string_view board_id);
  std::vector<UndoStep> undo_steps(std::string_view board_id) const;
  std::vector<UndoStep> redo_steps(std::string_view board_id) const;
  // Undo and redo move steps between the stacks: take the newest step of one,
  // give a step to the top of one. Neither empties the other stack; a step
  // given to the undo stack keeps it at kUndoLimit.
  enum class History : std::uint8_t { undo, redo };
  std::optional<UndoStep> take_history_step(std::string_view board_id, History from);
  void give_history_step(std::string_view board_id, History to, UndoStep step);

  // --- reads on the caller's connection (absent: no such row on the board) --
  static ReadResult<bool> board_exists(sql::Connection& db, std::string_view board_id);
  static ReadResult<std::optional<TacticalBoard>> load_board(sql::Connection& db, std::string_view board_id);
  static ReadResult<std::optional<TacticalUnit>> load_unit(sql::Connection& db, std::string_view board_id,
                                                           std::string_view id);
  static ReadResult<std::optional<TacticalWing>> load_wing(sql::Connection& db, std::string_view board_id,
                                                           std::string_view id);
  static ReadResult<std::optional<TacticalZone>> load_zone(sql::Connection& db, std::string_view board_id,
                                                           std::string_view id);
  static ReadResult<std::optional<TacticalStroke>> load_stroke(sql::Connection& db, std::string_view board_id,
                                                               std::string_view id);
  static ReadResult<std::optional<OperationRoute>> load_route(sql::Connection& db, std::string_view board_id,
                                                              std::string_view id);
  static ReadResult<std::optional<IncidentItem>> load_incident(sql::Connection& db, std::string_view board_id,
                                                               std::string_view id);
  static ReadResult<std::optional<TacticalObjective>> load_objective(sql::Connection& db, std::string_view board_id,
                                                                     std::string_view id);
  static ReadResult<std::optional<TacticalAlert>> load_alert(sql::Connection& db, std::string_view board_id,
                                                             std::string_view id);
  static ReadResult<std::optional<TacticalOrder>> load_order(sql::Connection& db, std::string_view board_id,
                                                             std::string_view id);
  static ReadResult<std::optional<TacticalConnection>> load_connection(sql::Connection& db, std::string_view board_id,
                                                                       std::string_view id);
  static ReadResult<std::optional<TacticalGraphic>> load_graphic(sql::Connection& db, std::string_view board_id,
                                                                 std::string_view id);
  static ReadResult<std::optional<TacticalCountdown>> load_countdown(sql::Connection& db, std::string_view board_id,
                                                                     std::string_view id);
  static ReadResult<std::vector<TacticalGraphic>> list_graphics(sql::Connection& db, std::string_view board_id);
  static ReadResult<std::vector<TacticalConnection>> list_connections(sql::Connection& db, std::string_view board_id);
  static ReadResult<std::vector<TacticalOrder>> list_orders(sql::Connection& db, std::string_view board_id);
  static ReadResult<std::vector<TacticalUnit>> list_units(sql::Connection& db, std::string_view board_id);
  static ReadResult<std::vector<TacticalWing>> list_wings(sql::Connection& db, std::string_view board_id);
  static ReadResult<std::vector<TacticalZone>> list_zones(sql::Connection& db, std::string_view board_id);
  static ReadResult<std::vector<TacticalStroke>> list_strokes(sql::Connection& db, std::string_view board_id);
  static ReadResult<std::vector<OperationRoute>> list_routes(sql::Connection& db, std::string_view board_id);
  static ReadResult<std::vector<IncidentItem>> list_incidents(sql::Connection& db, std::string_view board_id);
  static ReadResult<std::vector<TacticalAlert>> list_alerts(sql::Connection& db, std::string_view board_id);
  static ReadResult<std::vector<TacticalObjective>> list_objectives(sql::Connection& db, std::string_view board_id);

  // --- reads and writes on their own connection ----------------------------
  ReadResult<std::vector<TacticalBoard>> list_boards() const;
  // The boards whose countdown or ready check runs, in list_boards order.
  enum class RunningItem { countdown, ready_check };
  ReadResult<std::vector<TacticalBoard>> list_running_boards(RunningItem item) const;
  // Every running named countdown by board, start time and id.
  ReadResult<std::vector<TacticalCountdown>> list_running_countdowns() const;
  ReadResult<bool> has_board(std::string_view board_id) const;
  ReadResult<std::optional<Viewport>> get_viewport(std::string_view user_id, std::string_view board_id) const;
  ReadResult<std::int64_t> set_viewport(std::string_view user_id, std::string_view board_id,
                                        const Viewport& viewport) const;

  // --- row writes on the caller's connection ---------------------------------
  static ReadResult<TacticalUnit> insert_unit(sql::Connection& db, std::string_view board_id, std::string_view callsign,
                                              double x, double y, std::string_view now);
  static ReadResult<TacticalWing> insert_wing(sql::Connection& db, std::string_view board_id, std::string_view name,
                                              std::string_view color, std::string_view now);
  // `zone` without id and times; a freeform zone gets its points' bounds.
  static ReadResult<TacticalZone> insert_zone(sql::Connection& db, TacticalZone zone, std::string_view now);
  static ReadResult<TacticalStroke> insert_stroke(sql::Connection& db, std::string_view board_id,
                                                  std::string_view color, const std::vector<double>& points,
                                                  std::string_view now);
  // Ids of the strokes deleted.
  static ReadResult<std::vector<std::string>> delete_all_strokes(sql::Connection& db, std::string_view board_id);
  // Write-backs of undo and redo: revision one above the larger of the
  // record's and the stored row's.
  static ReadResult<TacticalUnit> upsert_unit(sql::Connection& db, TacticalUnit unit, std::string_view now);
  static ReadResult<TacticalWing> upsert_wing(sql::Connection& db, TacticalWing wing, std::string_view now);
  static ReadResult<TacticalZone> upsert_zone(sql::Connection& db, TacticalZone zone, std::string_view now);
  static ReadResult<TacticalStroke> upsert_stroke(sql::Connection& db, TacticalStroke stroke, std::string_view now);

  // Inserts of the board's text items: "active" alerts, "issued" orders.
  static ReadResult<TacticalAlert> insert_alert(sql::Connection& db, std::string_view board_id,
                                                std::string_view category, std::string_view message,
                                                std::string_view now);
  static ReadResult<TacticalOrder> insert_order(sql::Connection& db, std::string_view board_id, std::string_view text,
                                                std::string_view now);
  // The order as re-read; absent when no row changed.
  static ReadResult<std::optional<TacticalOrder>> update_order(sql::Connection& db, std::string_view board_id,
                                                               std::string_view id, std::string_view text,
                                                               std::string_view status, std::string_view now);
  static ReadResult<TacticalAlert> upsert_alert(sql::Connection& db, TacticalAlert alert, std::string_view now);
  static ReadResult<TacticalOrder> upsert_order(sql::Connection& db, TacticalOrder order, std::string_view now);
  // One above the record's own revision; the stored row is not read.
  static ReadResult<TacticalConnection> upsert_connection(sql::Connection& db, TacticalConnection connection,
                                                          std::string_view now);
  // Rewrites every column of the zone but its id, board and creation time.
  static ReadResult<std::int64_t> write_zone_update(sql::Connection& db, const TacticalZone& zone);

  // Routes: a new route is "planning", priority 3, visibility "all"; an
  // absent wing is stored as NULL.
  static ReadResult<OperationRoute> insert_route(sql::Connection& db, std::string_view board_id,
                                                 std::string_view unit_id, const std::optional<std::string>& wing_id,
                                                 std::string_view kind, const std::vector<Waypoint>& waypoints,
                                                 std::string_view color, std::string_view created_by,
                                                 std::string_view now);
  // `route`'s kind, status, waypoints, priority, color, style and visibility
  // over the row of its id; the route as re-read, absent when no row changed.
  static ReadResult<std::optional<OperationRoute>> update_route(sql::Connection& db, const OperationRoute& route,
                                                                std::string_view now);
  static ReadResult<OperationRoute> upsert_route(sql::Connection& db, OperationRoute route, std::string_view now);
  // The unit's position or its role and status, one revision up; the unit
  // as re-read, absent when no row changed.
  static ReadResult<std::optional<TacticalUnit>> move_unit(sql::Connection& db, std::string_view board_id,
                                                           std::string_view id, double x, double y,
                                                           std::string_view now);
  static ReadResult<std::optional<TacticalUnit>> set_unit_meta(sql::Connection& db, std::string_view board_id,
                                                               std::string_view id, std::string_view role,
                                                               std::string_view status, std::string_view now);
  // Makes the target wing the only wing listing the unit: the wings it
  // rewrote, in creation order; none for a target that is not on the board.
  static ReadResult<std::vector<TacticalWing>> move_unit_to_wing(sql::Connection& db, std::string_view board_id,
                                                                 std::string_view wing_id, std::string_view unit_id,
                                                                 std::string_view now);

  static ReadResult<TacticalConnection> insert_connection(sql::Connection& db, std::string_view board_id,
                                                          std::string_view from_id, std::string_view to_id,
                                                          std::string_view kind, std::string_view now);
  // The alert as re-read; absent when no row changed.
  static ReadResult<std::optional<TacticalAlert>> set_alert_status(sql::Connection& db, std::string_view board_id,
                                                                   std::string_view id, std::string_view status,
                                                                   std::string_view now);
  static ReadResult<TacticalGraphic> insert_graphic(sql::Connection& db, std::string_view board_id,
                                                    std::string_view kind, const std::vector<double>& points,
                                                    std::string_view label, std::string_view color,
                                                    std::string_view ref_id, std::string_view now);
  // Points, label, color, time and revision of `graphic` over its row.
  static ReadResult<std::int64_t> write_graphic_update(sql::Connection& db, const TacticalGraphic& graphic);
  static ReadResult<TacticalGraphic> upsert_graphic(sql::Connection& db, TacticalGraphic graphic,
                                                    std::string_view now);
  static ReadResult<std::int64_t> delete_connection(sql::Connection& db, std::string_view board_id,
                                                    std::string_view id);
  static ReadResult<std::int64_t> delete_graphic(sql::Connection& db, std::string_view board_id, std::string_view id);
  static ReadResult<std::int64_t> delete_stroke(sql::Connection& db, std::string_view board_id, std::string_view id);

  // The three archive columns, one board revision up.
  static ReadResult<std::int64_t> write_annotation_archive(sql::Connection& db, std::string_view board_id,
                                                           std::string_view through, std::string_view by,
                                                           std::string_view at, std::string_view now);
  static ReadResult<std::optional<TacticalUnit>> set_unit_roster_link(sql::Connection& db, std::string_view board_id,
                                                                      std::string_view id,
                                                                      std::string_view roster_unit_id,
                                                                      std::string_view now);

  // --- removal writes on the caller's connection (rows deleted) -------------
  static ReadResult<std::int64_t> delete_wing(sql::Connection& db, std::string_view board_id, std::string_view id);
  static ReadResult<std::int64_t> delete_zone(sql::Connection& db, std::string_view board_id, std::string_view id);
  static ReadResult<std::int64_t> delete_alert(sql::Connection& db, std::string_view board_id, std::string_view id);
  static ReadResult<std::int64_t> delete_order(sql::Connection& db, std::string_view board_id, std::string_view id);
  static ReadResult<std::int64_t> delete_route(sql::Connection& db, std::string_view board_id, std::string_view id);
  // The unit row, the connections that touch it and its entries in member
  // lists (those lists keep their revision); whether the unit row existed.
  static ReadResult<bool> delete_unit(sql::Connection& db, std::string_view board_id, std::string_view unit_id);
  // Both assignment columns emptied, one revision up; the re-read record.
  static ReadResult<std::optional<TacticalObjective>> clear_objective_assignment(sql::Connection& db,
                                                                                 std::string_view board_id,
                                                                                 std::string_view id,
                                                                                 std::string_view now);
  static ReadResult<std::optional<IncidentItem>> clear_incident_assignment(sql::Connection& db,
                                                                           std::string_view board_id,
                                                                           std::string_view id, std::string_view now);
  static ReadResult<std::optional<IncidentItem>> clear_incident_zone(sql::Connection& db, std::string_view board_id,
                                                                     std::string_view id, std::string_view now);
  // --- objectives and incidents on the caller's connection -----------------
  // `objective` as built by new_objective; its assignee columns take their
  // default.
  static ReadResult<TacticalObjective> insert_objective(sql::Connection& db, const TacticalObjective& objective);
  // Label, status, priority and the three stamps, one revision up; the
  // re-read objective, absent when no row changed.
  static ReadResult<std::optional<TacticalObjective>> write_objective(
      sql::Connection& db, std::string_view board_id, std::string_view id, std::string_view label,
      std::string_view status, std::uint8_t priority, std::string_view now, std::string_view started_at,
      std::string_view completed_at, std::string_view failed_at);
  // Both assignee columns as given, one revision up; the re-read objective.
  static ReadResult<std::optional<TacticalObjective>> set_objective_assignment(sql::Connection& db,
                                                                               std::string_view board_id,
                                                                               std::string_view id,
                                                                               std::string_view unit_id,
                                                                               std::string_view wing_id,
                                                                               std::string_view now);
  static ReadResult<std::int64_t> delete_objective(sql::Connection& db, std::string_view board_id,
                                                   std::string_view id);
  // A "reported" incident without assignee or resolution, reported and
  // updated at `now`, revision 1.
  static ReadResult<IncidentItem> insert_incident(sql::Connection& db, std::string_view board_id,
                                                  std::string_view kind, std::string_view label,
                                                  std::string_view severity, std::uint32_t count,
                                                  std::string_view zone_id, std::string_view notes,
                                                  std::string_view now);
  // Every field of `incident` but its id, board, kind and report time over
  // the row of its id, one revision up; the re-read incident, absent when no
  // row changed.
  static ReadResult<std::optional<IncidentItem>> write_incident(sql::Connection& db, const IncidentItem& incident,
                                                                std::string_view now);
  static ReadResult<std::int64_t> delete_incident(sql::Connection& db, std::string_view board_id,
                                                  std::string_view id);
  // Write-backs of undo and redo as for units: an existing row keeps its id,
  // board (and an objective its creation time).
  static ReadResult<TacticalObjective> upsert_objective(sql::Connection& db, TacticalObjective objective,
                                                        std::string_view now);
  static ReadResult<IncidentItem> upsert_incident(sql::Connection& db, IncidentItem incident, std::string_view now);
  // The graphic's objective reference emptied, at the given revision.
  static ReadResult<std::int64_t> clear_graphic_ref(sql::Connection& db, std::string_view board_id,
                                                    std::string_view id, std::uint64_t revision,
                                                    std::string_view now);
  // The list as given, one revision up; the re-read wing.
  static ReadResult<std::optional<TacticalWing>> set_wing_members(sql::Connection& db, std::string_view board_id,
                                                                  std::string_view wing_id,
                                                                  const std::vector<std::string>& members,
                                                                  std::string_view now);

  // --- authority (reads on the caller's connection) ------------------------
  // The account's role row, else the board's default, else "observer"; a
  // stored text outside the eight roles reads "observer" with a warning.
  static ReadResult<std::string> board_role(sql::Connection& db, std::string_view board_id,
                                            std::string_view account_id);
  // The same on a connection of its own.
  ReadResult<std::string> account_board_role(std::string_view board_id, std::string_view account_id) const;
  ReadResult<std::vector<TacticalBoardRole>> list_board_roles(std::string_view board_id) const;
  ReadResult<std::vector<TacticalGrant>> list_board_grants(std::string_view board_id) const;
  // In the order the decision walks them: capability, scope kind, scope ref.
  static ReadResult<std::vector<AccountGrant>> list_account_grants(sql::Connection& db, std::string_view board_id,
                                                                   std::string_view account_id);
  // "observe" for a missing board; an unknown text reads "observe" with a warning.
  static ReadResult<std::string> enforcement_stage(sql::Connection& db, std::string_view board_id);
  // A missing board is not locked.
  static ReadResult<bool> board_locked(sql::Connection& db, std::string_view board_id);
  static ReadResult<std::vector<TacticalWing>> wings_containing_unit(sql::Connection& db, std::string_view board_id,
                                                                     std::string_view unit_id);
  // The denial row; the board keeps its newest 200. Own connection.
  ReadResult<void> record_denial(std::string_view board_id, std::string_view action, std::string_view actor_id,
                                 std::string_view target_id, std::string_view detail, std::string_view time) const;

  static ReadResult<std::optional<TacticalAssignment>> load_assignment(sql::Connection& db, std::string_view board_id,
                                                                       std::string_view account_id);
  static ReadResult<std::optional<TacticalAssignment>> load_assignment_by_id(sql::Connection& db,
                                                                             std::string_view board_id,
                                                                             std::string_view id);
  // Keeps an existing assignment's id and creation time, one revision up;
  // an absent wing or team is stored as NULL.
  static ReadResult<TacticalAssignment> put_assignment(sql::Connection& db, std::string_view board_id,
                                                       std::string_view account_id, std::string_view assignment,
                                                       const std::optional<std::string>& wing_id,
                                                       const std::optional<std::string>& team_ref,
                                                       std::string_view time);
  // put_assignment and its audit row.
  static ReadResult<TacticalAssignment> upsert_assignment(sql::Connection& db, std::string_view board_id,
                                                          std::string_view account_id, std::string_view assignment,
                                                          const std::optional<std::string>& wing_id,
                                                          const std::optional<std::string>& team_ref,
                                                          std::string_view actor_id, std::string_view time);
  static ReadResult<TacticalAssignment> restore_assignment(sql::Connection& db, TacticalAssignment record,
                                                           std::string_view time);
  // Whether a row went; its audit row only then.
  static ReadResult<bool> delete_assignment(sql::Connection& db, std::string_view board_id,
                                            std::string_view assignment_id, std::string_view target_account,
                                            std::string_view actor_id, std::string_view time);

  // --- working strokes: single statements on their own connection ---------
  // The wing of the account's assignment on the board (possibly ""); none
  // without an assignment or with one that names no wing.
  ReadResult<std::optional<std::string>> assigned_wing(std::string_view board_id, std::string_view account_id) const;
  // `stroke` without id; the stored record.
  ReadResult<WorkingStroke> insert_working_stroke(WorkingStroke stroke) const;
  // The account's personal strokes and, for a non-empty wing, that wing's.
  ReadResult<std::vector<WorkingStroke>> query_working_strokes(std::string_view board_id, std::string_view owner_id,
                                                               std::string_view wing_id) const;
  static ReadResult<std::optional<WorkingStroke>> read_working_stroke_row(sql::Connection& db,
                                                                          std::string_view board_id,
                                                                          std::string_view id);
  ReadResult<std::int64_t> clear_wing_working_strokes(std::string_view board_id, std::string_view wing_id) const;
  ReadResult<std::int64_t> clear_personal_working_strokes(std::string_view board_id, std::string_view owner_id) const;
  // (board id, unit id) of every unit linked to the roster unit.
  ReadResult<std::vector<std::pair<std::string, std::string>>> units_linked_to_roster(
      std::string_view roster_unit_id) const;

  // --- snapshots -----------------------------------------------------------
  // The board and its lists, read one after another on `db`; consistent only
  // inside the caller's transaction. None without the board.
  ReadResult<std::optional<TacticalSnapshot>> build_snapshot(sql::Connection& db, std::string_view board_id,
                                                             std::uint64_t seq) const;
  // Under the streams lock: the board's row as the first read of `db`'s open
  // transaction and the head of its stream entry, which is made when missing.
  // None (and no entry) without the board.
  ReadResult<std::optional<std::pair<std::uint64_t, TacticalBoard>>> read_head_and_board(sql::Connection& db,
                                                                                        std::string_view board_id);
  // The lists of an already read board.
  ReadResult<TacticalSnapshot> build_snapshot_of(sql::Connection& db, TacticalBoard board, std::uint64_t seq) const;
  // Test seam: runs between two list reads of every snapshot built.
  void set_snapshot_read_hook(std::function<void()> hook) { snapshot_read_hook_ = std::move(hook); }
  static ReadResult<std::vector<TacticalAssignment>> list_assignments(sql::Connection& db, std::string_view board_id);
  static ReadResult<std::vector<TacticalCountdown>> list_countdowns(sql::Connection& db, std::string_view board_id);
  static ReadResult<std::vector<ReadyResponse>> list_ready_responses(sql::Connection& db, std::string_view board_id,
                                                                     std::string_view ready_check_id);
  // The board's saved snapshots, newest first. Own connection.
  ReadResult<std::vector<BoardSnapshotSummary>> list_snapshots(std::string_view board_id) const;
  static ReadResult<void> insert_snapshot_row(sql::Connection& db, const BoardSnapshotSummary& summary,
                                              std::string_view payload);
  // None without the row or when its payload does not read whole.
  static ReadResult<std::optional<TacticalSnapshot>> load_snapshot_payload(sql::Connection& db,
                                                                           std::string_view board_id,
                                                                           std::string_view snapshot_id);
  // Replaces every unit, objective, incident, connection, wing, zone, order,
  // alert, stroke, route and graphic of the board by the snapshot's, ids kept,
  // each row at `revision` and `now`. Inside the caller's transaction.
  static ReadResult<void> replace_board_rows(sql::Connection& db, std::string_view board_id,
                                             const TacticalSnapshot& snapshot, std::uint64_t revision,
                                             std::string_view now);
  // A new board owned by `owner` with copies of the snapshot's records under
  // new ids; in one transaction of its own.
  ReadResult<TacticalBoard> create_board_from_snapshot(const TacticalSnapshot& snapshot, std::string_view name,
                                                       std::string_view owner, std::string_view now) const;
  // The board row and its owner's role.
  static ReadResult<void> insert_board(sql::Connection& db, const TacticalBoard& board, std::string_view owner);

  // Deletes the board row and the board's rows of all 21 tables in one
  // transaction; whether the board row existed. Own connection, no lock.
  ReadResult<bool> purge_board(std::string_view board_id) const;

 private:
  std::filesystem::path path_;
  mutable std::mutex streams_mu_;  // "streams lock"
  common::sqlite::Announcer<std::vector<EventPtr>> announcer_;
  std::map<std::string, BoardStream, std::less<>> streams_;
  mutable std::mutex undo_mu_;  // "undo lock"
  std::map<std::string, BoardUndoStacks, std::less<>> undo_;

  std::function<void()> snapshot_read_hook_;

  void push_undo_locked(std::string_view board_id, UndoStep step);

  // One call of with_board_write in the grouped writes of the file.
  struct BoardWrite;
  // Each board's head as the writes before in the running batch left it;
  // under the streams lock, cleared as a batch begins.
  std::map<std::string, std::uint64_t, std::less<>> staged_heads_;
};

}  // namespace tactical
