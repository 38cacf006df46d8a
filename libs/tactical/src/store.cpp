// Opening tactical.db, the event log, the write frame and the undo stacks.

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <limits>

#include "common/group_commit.hpp"
#include "common/journal.hpp"
#include "rows.hpp"
#include "tactical/json.hpp"
#include "tactical/store.hpp"

namespace tactical {

using detail::clamp_i64;

// Keeps each board's history as numbered events in one SQLite file and mirrors the recent part in
// memory. Opening migrates the file before switching it to write-ahead mode. A board write passes
// through with_board_write: its body changes rows and returns operations, these are numbered and
// logged with them, and only after the commit do the ring, the undo stacks and the announcer see
// them. Streams are guarded by streams_mu_ and undo stacks by undo_mu_; where both are needed, the
// streams lock comes first.
std::expected<std::shared_ptr<TacticalStore>, migrate::MigrateError> TacticalStore::open(std::filesystem::path path) {
  if (auto r = migrate::run(path, migrations()); !r) return std::unexpected(r.error());
  // Every board shares the file: in write-ahead mode a long read of one board
  // (a whole snapshot, a replay page) never holds another board's writes past
  // their busy time-out.
  auto db = sql::Connection::open(path);
  if (!db) return std::unexpected(migrate::MigrateError{migrate::MigrateError::Kind::Sqlite, db.error().message});
  // A file that cannot switch (another process reading it in the older
  // mode) still works as before.
  (void)sql::use_write_ahead(*db);
  return std::make_shared<TacticalStore>(std::move(path));
}

ReadResult<sql::Connection> TacticalStore::open_connection() const {
  return sql::Connection::open(path_, {.reuse = true});
}

// --- event log -------------------------------------------------------------

ReadResult<std::uint64_t> TacticalStore::head_seq(std::string_view board_id) const {
  auto db = open_connection();
  if (!db) return std::unexpected(db.error());
  return stored_head_seq(*db, board_id);
}

ReadResult<std::uint64_t> TacticalStore::stored_head_seq(sql::Connection& db, std::string_view board_id) {
  auto st = db.prepare("SELECT MAX(seq) FROM tactical_events WHERE board_id = ?1");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all(board_id); !b) return std::unexpected(b.error());
  auto step = st->step();
  if (!step) return std::unexpected(step.error());
  // MAX over no rows still gives one row, holding null, so a board without events has head 0.
  if (*step == sql::Step::done || st->is_null(0)) return std::uint64_t{0};
  if (st->column_type(0) != sql::column_type::integer)
    return std::unexpected(detail::mismatch("Invalid column type at index: 0, name: MAX(seq)"));
  return static_cast<std::uint64_t>(st->column_int64(0));
}

ReadResult<void> TacticalStore::append_event(sql::Connection& db, const TacticalEvent& event) {
  // JSON has no form for NaN or infinity, so such an event is refused before anything is written.
  if (!all_finite(event)) return std::unexpected(detail::mismatch("event holds a number that is not finite"));
  const std::string payload = write_tactical_event_json(event);
  auto st = db.prepare("INSERT INTO tactical_events (board_id, seq, at, payload) VALUES (?1, ?2, ?3, ?4)");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all(event.boardId, clamp_i64(event.seq), event.at, payload); !b)
    return std::unexpected(b.error());
  return st->run();
}

ReadResult<TacticalEventPage> TacticalStore::read_events_since(std::string_view board_id, std::uint64_t after,
                                                               std::uint64_t limit) const {
  auto db = open_connection();
  if (!db) return std::unexpected(db.error());
  auto st =
      db->prepare("SELECT seq, payload FROM tactical_events WHERE board_id = ?1 AND seq > ?2 ORDER BY seq LIMIT ?3");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all(board_id, clamp_i64(after), clamp_i64(limit)); !b) return std::unexpected(b.error());
  TacticalEventPage page;
  page.nextAfter = after;
  std::uint64_t rows = 0;
  for (;;) {
    auto step = st->step();
    if (!step) return std::unexpected(step.error());
    if (*step == sql::Step::done) break;
    detail::Row row(*st);
    const auto seq = static_cast<std::uint64_t>(row.integer(0));
    const std::string payload = row.text(1);
    if (row.error()) return std::unexpected(*row.error());
    ++rows;
    // Moved on before the payload is parsed, so a page steps over an unreadable event instead of
    // stopping at it forever. For rows 6, 7 and 8 with 7 unreadable, the page holds two events,
    // skippedCorrupt is 1 and nextAfter is 8.
    page.nextAfter = seq;
    auto event = read_tactical_event_json(payload);
    if (event) {
      page.events.push_back(std::move(*event));
      continue;
    }
    ++page.skippedCorrupt;
    std::cerr << "[tactical-store] ERROR: undeserializable tactical_events row (board=" << board_id << " seq=" << seq
              << ") \xE2\x80\x94 skipped and surfaced in skippedCorrupt (R5 Option A): " << event.error().text()
              << "\n";
  }
  // True when fewer rows came back than were asked for, counting the skipped ones. With a limit of
  // 100, 99 rows mean the end; 100 rows do not, even if the log stops there, and the next page is
  // then empty.
  page.exhausted = limit - 1 >= rows;
  return page;
}

// --- streams and the write frame -------------------------------------------

struct TacticalStore::BoardWrite final : sql::GroupWrite {
  // Holds views and references to the caller's arguments, not copies. They stay valid because
  // with_board_write keeps this object on its stack and does not return until the grouped write is
  // over.
  BoardWrite(TacticalStore& store, std::string_view board_id, std::string_view now, const FrameBody& body)
      : store(store), board_id(board_id), now(now), body(body) {}

  bool run(sql::Connection& db, const sql::GroupTurn& turn) override {
    // The staged heads belong to one group of writes, so the first turn drops what an earlier
    // group left behind. Within a group they come before the stream's head, which moves only on
    // commit: if a first write takes a board from 10 to 13, a second one must number from 13.
    if (turn.index == 0) store.staged_heads_.clear();
    if (auto h = store.staged_heads_.find(board_id); h != store.staged_heads_.end()) {
      head = h->second;
    } else if (auto entry = store.streams_.find(board_id); entry != store.streams_.end()) {
      head = entry->second.headSeq;
    } else {
      // A head below the stored log would collide with stored seqs.
      auto stored = stored_head_seq(db, board_id);
      if (!stored) {
        result = std::unexpected(TacticalError::storage(stored.error()));
        return false;
      }
      head = *stored;
    }
    Result<BoardChange> change = body(db);
    if (!change) {
      result = std::unexpected(change.error());
      return false;
    }
    std::vector<TacticalEvent> numbered;
    numbered.reserve(change->ops.size());
    for (auto& op : change->ops)
      numbered.push_back(
          TacticalEvent{std::string(kEventStream), std::string(board_id), 0, std::string(now), std::move(op)});
    // Passes a callback that reads the stored head, since another writer to the file may have
    // moved the log past the remembered one. Each event gets its seq before it is serialised, so
    // the payload and the seq column agree.
    auto first_free = sql::append_numbered(
        db, head, numbered.size(),
        [&](std::size_t i, std::uint64_t seq) {
          numbered[i].seq = seq;
          return append_event(db, numbered[i]);
        },
        [&] { return stored_head_seq(db, board_id); });
    if (!first_free) {
      result = std::unexpected(TacticalError::storage(first_free.error()));
      return false;
    }
    after = *first_free;
    undo = std::move(change->undo);
    events.reserve(numbered.size());
    for (auto& e : numbered) events.push_back(std::make_shared<const TacticalEvent>(std::move(e)));
    // Staged last, so a write that failed on the way leaves no head for later turns to number
    // from. With after at 10 and three events, the staged head is 13.
    if (!events.empty()) store.staged_heads_.insert_or_assign(std::string(board_id), after + events.size());
    return true;
  }

  void committed() override {
    // A write without operations leaves the stream, the undo stack and the announcer alone, and
    // its undo step is dropped; the caller gets an empty list.
    if (!events.empty()) {
      auto entry = store.streams_.find(board_id);
      if (entry == store.streams_.end())
        entry = store.streams_.emplace(std::string(board_id), BoardStream{head, {}}).first;
      BoardStream& stream = entry->second;
      // Events another writer put in are not in the ring: it starts again here.
      if (after != stream.headSeq) stream.ring.clear();
      stream.headSeq = after + events.size();
      for (const EventPtr& e : events) stream.ring.push_back(e);
      while (stream.ring.size() > kRingSize) stream.ring.pop_front();
      // Pushed before the streams lock goes, so steps follow the seq order.
      if (!undo.empty()) store.push_undo_locked(board_id, std::move(undo));
      // Runs with the streams lock held, so announcements keep the seq order. The announcer must
      // not wait for anything that needs this lock.
      store.announcer_(events);
    }
    result = std::move(events);
  }

  void lost(const sql::Error& error) override { result = std::unexpected(TacticalError::storage(error)); }

  TacticalStore& store;
  std::string_view board_id;
  std::string_view now;
  const FrameBody& body;
  // Set by a failing run, by committed or by lost; with_board_write dereferences it unchecked, so
  // each way out of the group has to fill it.
  std::optional<Result<std::vector<EventPtr>>> result;
  std::uint64_t head = 0;   // the head it numbered from
  std::uint64_t after = 0;  // what append_numbered found free
  std::vector<EventPtr> events;
  UndoStep undo;
};

Result<std::vector<EventPtr>> TacticalStore::with_board_write(std::string_view board_id, std::string_view now,
                                                              const FrameBody& body) {
  BoardWrite write(*this, board_id, now, body);
  sql::write_grouped({.file = path_, .open = [this] { return open_connection(); }, .hold = &streams_mu_}, write);
  return std::move(*write.result);
}

std::size_t TacticalStore::waiting_writes() const { return sql::grouped_waiting(path_, &streams_mu_); }

// Relies on the ring being in rising seq order for its binary search. A ring of 8 to 12 with after
// at 10 gives 11 and 12. It answers from memory only: an unknown board gives an empty list, and a
// ring that begins later than after + 1 gives no sign of the gap.
std::vector<EventPtr> TacticalStore::recent_events(std::string_view board_id, std::uint64_t after) const {
  std::lock_guard streams(streams_mu_);
  const auto it = streams_.find(board_id);
  if (it == streams_.end()) return {};
  const auto& ring = it->second.ring;
  auto first = std::partition_point(ring.begin(), ring.end(), [&](const EventPtr& e) { return e->seq <= after; });
  return {first, ring.end()};
}

// The log on disk stays. The next write finds no stream and takes its head from the stored events.
void TacticalStore::forget_stream(std::string_view board_id) {
  std::lock_guard streams(streams_mu_);
  if (auto it = streams_.find(board_id); it != streams_.end()) streams_.erase(it);
}

std::size_t TacticalStore::stream_count() const {
  std::lock_guard streams(streams_mu_);
  return streams_.size();
}

// --- undo stacks -------------------------------------------------------------

void TacticalStore::push_undo_step(std::string_view board_id, UndoStep step) {
  // An empty step must not reach the push, which would clear the redo stack for nothing.
  if (step.empty()) return;
  push_undo_locked(board_id, std::move(step));
}

namespace {

using UndoMap = std::map<std::string, BoardUndoStacks, std::less<>>;

// The board's stacks, made when missing; under the undo lock.
BoardUndoStacks& stacks_of(UndoMap& map, std::string_view board_id) {
  auto it = map.find(board_id);
  if (it == map.end()) it = map.emplace(std::string(board_id), BoardUndoStacks{}).first;
  return it->second;
}

// The newest step is at the back; going over kUndoLimit drops the oldest from the front.
void push_limited(BoardUndoStacks& stacks, UndoStep step) {
  stacks.undo.push_back(std::move(step));
  if (stacks.undo.size() > kUndoLimit) stacks.undo.pop_front();
}

}  // namespace

// The name refers to the streams lock held by the committing write; the undo lock is taken here. A
// fresh step clears redo, because the undone steps no longer follow from the current state.
void TacticalStore::push_undo_locked(std::string_view board_id, UndoStep step) {
  std::lock_guard undo(undo_mu_);
  BoardUndoStacks& stacks = stacks_of(undo_, board_id);
  push_limited(stacks, std::move(step));
  stacks.redo.clear();
}

void TacticalStore::forget_undo(std::string_view board_id) {
  std::lock_guard undo(undo_mu_);
  if (auto it = undo_.find(board_id); it != undo_.end()) undo_.erase(it);
}

std::vector<UndoStep> TacticalStore::undo_steps(std::string_view board_id) const {
  std::lock_guard undo(undo_mu_);
  const auto it = undo_.find(board_id);
  if (it == undo_.end()) return {};
  return {it->second.undo.begin(), it->second.undo.end()};
}

std::vector<UndoStep> TacticalStore::redo_steps(std::string_view board_id) const {
  std::lock_guard undo(undo_mu_);
  const auto it = undo_.find(board_id);
  if (it == undo_.end()) return {};
  return it->second.redo;
}

// Takes the newest step off the stack under the lock, so two callers cannot get the same one. A
// caller whose work then fails has to hand it back through give_history_step, or it is lost.
std::optional<UndoStep> TacticalStore::take_history_step(std::string_view board_id, History from) {
  std::lock_guard undo(undo_mu_);
  const auto it = undo_.find(board_id);
  if (it == undo_.end()) return std::nullopt;
  UndoStep step;
  if (from == History::undo) {
    if (it->second.undo.empty()) return std::nullopt;
    step = std::move(it->second.undo.back());
    it->second.undo.pop_back();
  } else {
    if (it->second.redo.empty()) return std::nullopt;
    step = std::move(it->second.redo.back());
    it->second.redo.pop_back();
  }
  return step;
}

// Unlike push_undo_locked, this leaves redo alone: moving a step between the stacks must not wipe
// the remaining redo steps.
void TacticalStore::give_history_step(std::string_view board_id, History to, UndoStep step) {
  if (step.empty()) return;
  std::lock_guard undo(undo_mu_);
  BoardUndoStacks& stacks = stacks_of(undo_, board_id);
  if (to == History::redo)
    stacks.redo.push_back(std::move(step));
  else
    push_limited(stacks, std::move(step));
}

// --- board purge --------------------------------------------------------------

ReadResult<bool> TacticalStore::purge_board(std::string_view board_id) const {
  // Table names cannot be bound as parameters, so they come from this fixed list and only the
  // board id is bound. Each table named here needs a board_id column.
  static constexpr const char* kTables[] = {
      "tactical_units",       "tactical_objectives",      "tactical_incidents",
      "tactical_connections", "tactical_wings",           "tactical_zones",
      "tactical_orders",      "tactical_events",          "tactical_board_snapshots",
      "tactical_viewports",   "tactical_ready_responses", "tactical_countdowns",
      "tactical_alerts",      "tactical_strokes",         "tactical_routes",
      "tactical_board_roles", "tactical_assignments",     "tactical_capability_grants",
      "tactical_admin_audit", "tactical_working_strokes", "tactical_graphics"};
  auto db = open_connection();
  if (!db) return std::unexpected(db.error());
  auto tx = sql::Transaction::begin(*db, sql::Transaction::Mode::deferred);
  if (!tx) return std::unexpected(tx.error());
  // The board's own row goes first because its count is the answer. The other tables are swept
  // even when it was already gone, so leftovers are removed although the result is false. Streams
  // and undo stacks in memory are not touched.
  auto removed = detail::execute(*db, "DELETE FROM tactical_boards WHERE id = ?1", board_id);
  if (!removed) return std::unexpected(removed.error());
  for (const char* table : kTables)
    if (auto r = detail::execute(*db, std::string("DELETE FROM ") + table + " WHERE board_id = ?1", board_id); !r)
      return std::unexpected(r.error());
  if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  return *removed > 0;
}

}  // namespace tactical
