// The store handle: opening, connections, the write protocol with its
// journal and ring, the journal reads, the operation locks and the
// idempotency records.

#include "operations/store.hpp"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <limits>

#include <wire/parse.hpp>
#include <wire/writer.hpp>

#include "common/group_commit.hpp"
#include "common/journal.hpp"
#include "common/time.hpp"
#include "operations/json.hpp"
#include "operations/rows.hpp"

namespace operations {

namespace {

// Subtracts b from a, stopping at the smallest 64-bit value instead of overflowing. b must not be
// negative, because min() + b is formed before the comparison. With a = min() + 5 and b = 10 the
// test holds and min() comes back.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  if (a < std::numeric_limits<std::int64_t>::min() + b) return std::numeric_limits<std::int64_t>::min();
  return a - b;
}

// SQLite integers are signed 64-bit. A plain cast would turn a huge cursor negative, and "seq >
// ?1" would then match the whole journal; the clamp makes it match nothing instead.
std::int64_t to_sql_seq(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(v);
}

std::uint64_t seq_of(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

// The journal's highest seq on the caller's connection, 0 when it is empty.
std::expected<std::uint64_t, sql::Error> stored_journal_head(sql::Connection& db) {
  // MAX over an empty table still yields one row, holding null. The column type check below is
  // what turns that into 0.
  auto st = db.prepare("SELECT MAX(seq) FROM ops_events");
  if (!st) return std::unexpected(std::move(st.error()));
  auto step = st->step();
  if (!step) return std::unexpected(std::move(step.error()));
  if (*step == sql::Step::row && st->column_type(0) == sql::column_type::integer) return seq_of(st->column_int64(0));
  return std::uint64_t{0};
}

// Stores the op as JSON text under e.seq, so the event must have its number before it gets here.
std::expected<void, OpsError> append_event(sql::Connection& db, const OpsEvent& e) {
  std::string op;
  write_ops_op_json(e.op, op);
  auto st = prepare_bound(db, "INSERT INTO ops_events (seq, at, actor_id, op) VALUES (?1, ?2, ?3, ?4)",
                          {static_cast<std::int64_t>(e.seq), e.at, e.actor_id, std::move(op)});
  if (!st) return std::unexpected(st.error());
  if (auto r = st->run(); !r) return std::unexpected(OpsError::storage(std::move(r.error())));
  return {};
}

// Reads the row whatever its age; an empty optional means there is no row. Callers test for expiry
// themselves, because the write path has to tell an expired row, which it must delete, from none
// at all.
std::expected<std::optional<IdempotencyRecord>, OpsError> select_idempotency_row(sql::Connection& db,
                                                                                 std::string_view account_id,
                                                                                 std::string_view key) {
  auto st = prepare_bound(db,
                          "SELECT fingerprint, method, result_json, ops_seq, created_at, created_unix FROM "
                          "ops_idempotency WHERE account_id = ?1 AND idempotency_key = ?2",
                          {std::string(account_id), std::string(key)});
  if (!st) return std::unexpected(st.error());
  auto step = st->step();
  if (!step) return std::unexpected(OpsError::storage(std::move(step.error())));
  if (*step == sql::Step::done) return std::optional<IdempotencyRecord>{};
  // The column types are checked before any value is read, so a null or a value of another type
  // becomes a storage error and not an empty text or a zero. A zero in created_unix, for one,
  // would look like a very old record.
  for (int i : {0, 1, 2, 4})
    if (st->column_type(i) != sql::column_type::text)
      return std::unexpected(OpsError::storage(sql::Error{sql::rc::error, "Invalid column type at index: " +
                                                                              std::to_string(i), sql::rc::error}));
  for (int i : {3, 5})
    if (st->column_type(i) != sql::column_type::integer)
      return std::unexpected(OpsError::storage(sql::Error{sql::rc::error, "Invalid column type at index: " +
                                                                              std::to_string(i), sql::rc::error}));
  IdempotencyRecord r;
  r.fingerprint = st->column_text(0);
  r.method = st->column_text(1);
  r.result_json = st->column_text(2);
  r.ops_seq = seq_of(st->column_int64(3));
  r.created_at = st->column_text(4);
  r.created_unix = st->column_int64(5);
  return std::optional<IdempotencyRecord>(std::move(r));
}

// The comparison is strict, as in the purge's DELETE, so both agree on the boundary. If the
// lifetime were 100 and now 1000, a record created at 900 would still count and one created at 899
// would not.
bool expired(const IdempotencyRecord& r, std::int64_t now) {
  return r.created_unix < saturating_sub(now, kIdempotencyLifetimeSecs);
}

}  // namespace

// The stored result of the first press, or why it cannot be replayed.
std::expected<nlohmann::json, OpsError> replay_idempotent_result(const IdempotencyRecord& record,
                                                                 const IdempotencyContext& ctx) {
  // The fingerprint is compared before the stored result is touched, so a key reused for another
  // request is refused and does not receive the first request's answer.
  if (record.fingerprint != ctx.fingerprint)
    return std::unexpected(OpsError::invalid(
        "idempotencyKey reused for a different request \xE2\x80\x94 mint a new key per press"));
  // A record means the write has been applied. An unreadable result therefore ends in a conflict
  // that sends the caller to the current state; running the body again would apply the press
  // twice.
  auto value = wire::parse_json(record.result_json);
  if (!value)
    return std::unexpected(OpsError::conflict(
        "this press was already applied but its stored result is unreadable \xE2\x80\x94 refresh and read the "
        "current state"));
  return std::move(*value);
}

// Treats an expired record as absent but leaves its row in place. The row goes with a purge, or
// when a keyed write with the same account and key meets it.
std::expected<std::optional<IdempotencyRecord>, OpsError> load_idempotency_record(sql::Connection& db,
                                                                                  std::string_view account_id,
                                                                                  std::string_view key,
                                                                                  std::int64_t now) {
  auto r = select_idempotency_row(db, account_id, key);
  if (!r) return r;
  if (*r && expired(**r, now)) return std::optional<IdempotencyRecord>{};
  return r;
}

OpsStore::OpsStore(std::filesystem::path path, OpsStoreOptions options)
    : path_(std::move(path)), options_(std::move(options)) {
  // push_ring is noexcept and runs after the commit, so the whole ring is allocated here, where a
  // failure can still be reported.
  ring_.reserve(kEventRingCapacity);
}

std::expected<std::shared_ptr<OpsStore>, migrate::MigrateError> OpsStore::open(const std::filesystem::path& path,
                                                                              OpsStoreOptions options) {
  // A bare file name has no parent to create. The error code from the directory creation is
  // dropped; the only failure open returns is that of the migration.
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
  }
  // Migrations come first because the purge below needs the ops_idempotency table. A purge that
  // fails is logged and does not keep the store from opening.
  if (auto migrated = migrate::run(path, ops_migrations()); !migrated) return std::unexpected(migrated.error());
  // A long read (the whole snapshot) must never hold a writer's commit off.
  // The mode is kept by the file; a file that cannot take it keeps its own.
  if (auto db = sql::Connection::open(path); db) (void)sql::use_write_ahead(*db);
  std::shared_ptr<OpsStore> store(new OpsStore(path, std::move(options)));
  store->purge_idempotency_at_open();
  store->close_sealed_rooms_at_open();
  return store;
}

void OpsStore::log(const std::string& line) const {
  if (options_.log) {
    options_.log(line);
  } else {
    std::cerr << line << '\n' << std::flush;
  }
}

std::expected<sql::Connection, OpsError> OpsStore::open_connection() const {
  auto db = sql::Connection::open(path_, {.reuse = true});
  if (!db) return std::unexpected(OpsError::storage(std::move(db.error())));
  return std::move(*db);
}

// A system clock set before 1970 gives 0, so the result is never negative.
std::int64_t unix_now_secs() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

// An injected clock wins over the system clock. The namespace qualifier is needed: inside the
// class the plain name finds this method, which would then call itself.
std::int64_t OpsStore::unix_now_secs() const {
  return options_.unix_now ? options_.unix_now() : operations::unix_now_secs();
}

// --- the write protocol -------------------------------------------------------

std::expected<void, OpsError> OpsStore::load_journal_head() {
  // Reads the stored head once and then trusts head_, which committed() moves forward. It changes
  // head_ and head_loaded_ without locking, so the caller must hold events_mutex_, as journal_head
  // does. After a failure head_loaded_ stays false and the next call tries again.
  if (head_loaded_) return {};
  if (options_.fail_head_load && options_.fail_head_load())
    return std::unexpected(OpsError::storage_text("journal head could not be read"));
  auto db = open_connection();
  if (!db) return std::unexpected(db.error());
  auto head = stored_journal_head(*db);
  if (!head) return std::unexpected(OpsError::storage(std::move(head.error())));
  head_ = *head;
  head_loaded_ = true;
  return {};
}

// Until the ring is full, events are appended and ring_start_ stays 0. After that ring_start_
// marks the oldest event, which is overwritten. With a capacity of 4 holding 5, 6, 7, 8, event 9
// goes into slot 0 and ring_start_ becomes 1, so 6 is now the oldest.
void OpsStore::push_ring(std::vector<OpsEvent>&& events) noexcept {
  for (auto& e : events) {
    if (ring_.size() < kEventRingCapacity) {
      ring_.push_back(std::move(e));  // capacity reserved: no allocation
    } else {
      ring_[ring_start_] = std::move(e);
      ring_start_ = (ring_start_ + 1) % kEventRingCapacity;
    }
  }
}

// One write in the grouped writes of the file. Its numbering base is the
// head as the writes before it in the batch left it; head and ring move only
// once the batch is on disk, in commit order, under the events lock.
struct OpsStore::GroupedWrite final : sql::GroupWrite {
  // Only references are kept, so the store and the spec, with the body and result builder it
  // points to, must outlive this object.
  GroupedWrite(OpsStore& store, const WriteSpec& spec) : store(store), spec(spec) {}

  bool run(sql::Connection& db, const sql::GroupTurn& turn) override {
    // The first write of a batch drops the staged head of the batch before. That one may never
    // have reached disk, and numbering from it would leave a gap.
    if (turn.index == 0) store.staged_head_.reset();
    auto ran = attempt(db);
    if (!ran) {
      answer = std::unexpected(std::move(ran.error()));
      return false;
    }
    // Passes the new head to the next write of the batch, since head_ does not move before the
    // commit. With base 10 and three events, 11 to 13 are used and 13 is staged. A failed or
    // replayed write leaves the staged head alone, so its successor starts from the same base.
    if (!ran->replayed) store.staged_head_ = base + ran->events.size();
    answer = std::move(*ran);
    return true;
  }

  void committed() override {
    // Valid only after run returned true: answer is then set and holds a value, so both
    // dereferences succeed.
    const WriteRun& run = **answer;
    if (run.replayed) return;
    // Rows another writer put in are not in the ring: it starts again here.
    if (base != store.head_) {
      // Example: head_ is 10, another process has stored 11 and 12, and this write was numbered
      // from 12. Keeping the older events would leave a hole in the ring, and recent_events_since
      // would pass over 11 and 12 without a sign.
      store.ring_.clear();
      store.ring_start_ = 0;
    }
    // Head and ring are moved before the announcement, so both already include the events being
    // announced. The announcer gets run.events, which still goes to the caller; the ring takes the
    // separate copies.
    store.head_ = base + run.events.size();
    store.push_ring(std::move(ring_copies));
    if (!run.events.empty()) store.announcer_(run.events);
  }

  // Overwrites an answer that run may already have set to success, because the batch did not reach
  // disk. Head and ring have not moved yet, so nothing in memory needs undoing.
  void lost(const sql::Error& error) override { answer = std::unexpected(OpsError::storage(error)); }

  std::expected<WriteRun, OpsError> attempt(sql::Connection& db) {
    // A later write in a batch must follow the staged head. head_ still shows the state before the
    // batch, and using it would hand out the same numbers twice.
    if (store.staged_head_) {
      base = *store.staged_head_;
    } else {
      if (auto loaded = store.load_journal_head(); !loaded) return std::unexpected(loaded.error());
      base = store.head_;
    }
    const IdempotencyContext* ctx = spec.ctx;
    // A live record answers the press here, before the body runs. With the lookup switched off,
    // the insert further down still detects the duplicate through its constraint.
    if (ctx && !store.options_.skip_idempotency_lookup) {
      auto record = select_idempotency_row(db, ctx->account_id, ctx->idempotency_key);
      if (!record) return std::unexpected(record.error());
      if (*record) {
        if (!expired(**record, store.unix_now_secs())) {
          auto value = replay_idempotent_result(**record, *ctx);
          if (!value) return std::unexpected(value.error());
          WriteRun run;
          run.replayed = std::move(*value);
          return run;
        }
        // An expired row has to go, or the insert of the new record would collide with it. The
        // delete comes before the savepoint, so rolling back to the savepoint does not bring the
        // row back.
        auto st = prepare_bound(db, "DELETE FROM ops_idempotency WHERE account_id = ?1 AND idempotency_key = ?2",
                                {ctx->account_id, ctx->idempotency_key});
        if (!st) return std::unexpected(st.error());
        if (auto r = st->run(); !r) return std::unexpected(OpsError::storage(std::move(r.error())));
      }
    }
    // A keyed write that meets another's record takes back its own part
    // alone, inside whatever it shares.
    if (ctx)
      if (auto r = db.exec("SAVEPOINT keyed"); !r) return std::unexpected(OpsError::storage(std::move(r.error())));

    // The body works on the connection that also receives the journal rows and the idempotency
    // record, so its changes and their events are committed or lost together.
    auto ops = (*spec.body)(db);
    if (!ops) return std::unexpected(ops.error());

    WriteRun run;
    run.events.reserve(ops->size());
    // The journal would hold null where its reader needs a number.
    for (const auto& op : *ops)
      if (auto field = non_finite_field(op))
        return std::unexpected(OpsError::invalid(*field + " must be a finite number"));
    // The events have no seq yet. The ops are moved out here, which is why the check for
    // non-finite numbers runs over all of them first.
    for (auto& op : *ops) {
      OpsEvent e;
      e.at = std::string(spec.now);
      e.actor_id = std::string(spec.actor);
      e.op = std::move(op);
      run.events.push_back(std::move(e));
    }
    // The seq given to the callback is written into run.events before the insert, so the row, the
    // ring copy and the caller's event carry the same number. The last argument lets the numbering
    // read the stored head again on this same connection.
    auto numbered = sql::append_numbered(
        db, base, run.events.size(),
        [&](std::size_t i, std::uint64_t seq) -> std::expected<void, sql::Error> {
          run.events[i].seq = seq;
          if (auto appended = append_event(db, run.events[i]); !appended)
            return std::unexpected(std::move(appended.error().sqlite));
          return {};
        },
        [&] { return stored_journal_head(db); });
    if (!numbered) return std::unexpected(OpsError::storage(std::move(numbered.error())));
    // The base that was really used can differ from the one passed in when another writer has
    // added rows. The stored ops_seq, the staged head and the ring check in committed() all build
    // on this value.
    base = *numbered;

    if (ctx) {
      // The result is built after the body has run and the events are numbered, but before the
      // commit, so a failure here still fails the whole write.
      auto result = (*spec.result)();
      if (!result) return std::unexpected(result.error());
      std::string text = wire::to_text(*result);
      // ops_seq is the seq of the write's last event: base 10 with three events stores 13. A write
      // without events stores the base itself.
      auto st = prepare_bound(db,
                              "INSERT INTO ops_idempotency (account_id, idempotency_key, fingerprint, method, "
                              "result_json, ops_seq, created_at, created_unix) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
                              "?8)",
                              {ctx->account_id, ctx->idempotency_key, ctx->fingerprint, ctx->method, std::move(text),
                               static_cast<std::int64_t>(base + run.events.size()), std::string(spec.now),
                               store.unix_now_secs()});
      if (!st) return std::unexpected(st.error());
      if (auto inserted = st->run(); !inserted) {
        // Only a constraint error means that the key is already taken. Other errors are passed on
        // as storage failures.
        if (inserted.error().code != sql::rc::constraint)
          return std::unexpected(OpsError::storage(std::move(inserted.error())));
        // Another writer's record of this press got in first: answer with it.
        if (auto r = db.exec("ROLLBACK TO keyed; RELEASE keyed"); !r)
          return std::unexpected(OpsError::storage(std::move(r.error())));
        // The rollback has undone the body's changes and the journal rows, so the other writer's
        // record decides. If it is missing or expired by now, the caller gets a conflict and can
        // repeat the press with the same key. The replay carries no events, so run leaves the
        // staged head as it was.
        auto found = load_idempotency_record(db, ctx->account_id, ctx->idempotency_key, store.unix_now_secs());
        if (!found) return std::unexpected(found.error());
        if (!*found)
          return std::unexpected(
              OpsError::conflict("idempotency record contended \xE2\x80\x94 retry the same press"));
        auto value = replay_idempotent_result(**found, *ctx);
        if (!value) return std::unexpected(value.error());
        WriteRun replay;
        replay.replayed = std::move(*value);
        return replay;
      }
      run.result = std::move(*result);
      // Releasing the savepoint merges its changes into the surrounding transaction; it does not
      // commit them.
      if (auto r = db.exec("RELEASE keyed"); !r) return std::unexpected(OpsError::storage(std::move(r.error())));
    }
    // Copies for the ring are made before COMMIT so that nothing after it can fail.
    ring_copies = run.events;
    return run;
  }

  OpsStore& store;
  const WriteSpec& spec;
  std::uint64_t base = 0;  // the seq its events follow
  std::vector<OpsEvent> ring_copies;
  std::optional<std::expected<WriteRun, OpsError>> answer;
};

std::expected<OpsStore::WriteRun, OpsError> OpsStore::run_write(const WriteSpec& spec) {
  GroupedWrite write(*this, spec);
  // The path and events_mutex_ together name the group; writes_waiting has to pass the same pair
  // to see this queue. The answer may be read only after this call, since a lost batch can still
  // replace it.
  sql::write_grouped({.file = path_,
                      .open = [this] { return sql::Connection::open(path_, {.reuse = true}); },
                      .hold = &events_mutex_},
                     write);
  return std::move(*write.answer);
}

std::expected<std::vector<OpsEvent>, OpsError> OpsStore::write(std::string_view actor, std::string_view now,
                                                               WriteBody body) {
  // Without a context there is no key, no savepoint and no stored result, so the null result
  // builder is never called.
  WriteSpec spec{actor, now, nullptr, &body, nullptr};
  auto run = run_write(spec);
  if (!run) return std::unexpected(run.error());
  return std::move(run->events);
}

std::expected<WriteOutcome<std::monostate>, OpsError> OpsStore::write_keyed(const IdempotencyContext& ctx,
                                                                            std::string_view actor,
                                                                            std::string_view now, WriteBody body,
                                                                            ResultBuilder result) {
  WriteSpec spec{actor, now, &ctx, &body, &result};
  auto run = run_write(spec);
  if (!run) return std::unexpected(run.error());
  // A replay added no record, so it returns without counting toward the next purge. For a fresh
  // write the purge runs after the commit, and its failure is logged without changing the answer.
  if (run->replayed) return WriteOutcome<std::monostate>(Replayed{std::move(*run->replayed)});
  purge_idempotency_periodically();
  return WriteOutcome<std::monostate>(Fresh<std::monostate>{{}, std::move(run->events), std::move(run->result)});
}

std::size_t OpsStore::writes_waiting() const { return sql::grouped_waiting(path_, &events_mutex_); }

// --- the journal ---------------------------------------------------------------

std::expected<std::uint64_t, OpsError> OpsStore::journal_head() {
  std::lock_guard lock(events_mutex_);
  if (auto loaded = load_journal_head(); !loaded) return std::unexpected(loaded.error());
  return head_;
}

// Nothing returned means the ring cannot answer and the journal must be read, for instance through
// events_since. An empty list means there is no event after the given seq.
std::optional<std::vector<OpsEvent>> OpsStore::recent_events_since(std::uint64_t after) const {
  std::lock_guard lock(events_mutex_);
  if (ring_.empty()) return std::nullopt;
  // With 5 to 8 in the ring, after = 4 is served in full, while after = 3 is refused because event
  // 4 is no longer held.
  const std::uint64_t oldest = ring_[ring_start_].seq;
  // after + 1 < oldest, without overflow.
  if (oldest > 0 && after < oldest - 1) return std::nullopt;
  std::vector<OpsEvent> out;
  for (std::size_t i = 0; i < ring_.size(); ++i) {
    // Taking the remainder by the current size also works for a part-filled ring, because
    // ring_start_ is 0 until the ring is full. The events come out oldest first.
    const auto& e = ring_[(ring_start_ + i) % ring_.size()];
    if (e.seq > after) out.push_back(e);
  }
  return out;
}

std::expected<OpsEventPage, OpsError> OpsStore::events_since(std::uint64_t after, std::uint64_t limit) const {
  // A limit of 0 becomes 1, so a page can always move forward.
  limit = limit == 0 ? 1 : std::min(limit, kEventsSinceMaxLimit);
  auto db = open_connection();
  if (!db) return std::unexpected(db.error());
  auto st = prepare_bound(*db, "SELECT seq, at, actor_id, op FROM ops_events WHERE seq > ?1 ORDER BY seq LIMIT ?2",
                          {to_sql_seq(after), static_cast<std::int64_t>(limit)});
  if (!st) return std::unexpected(st.error());
  OpsEventPage page;
  page.next_after = after;
  std::uint64_t rows = 0;
  for (;;) {
    auto step = st->step();
    if (!step) return std::unexpected(OpsError::storage(std::move(step.error())));
    if (*step == sql::Step::done) break;
    ++rows;
    if (st->column_type(0) != sql::column_type::integer || st->column_type(1) != sql::column_type::text ||
        st->column_type(2) != sql::column_type::text || st->column_type(3) != sql::column_type::text)
      return std::unexpected(OpsError::storage(sql::Error{sql::rc::error, "unreadable journal row", sql::rc::error}));
    const std::uint64_t seq = seq_of(st->column_int64(0));
    // The cursor moves before the op is parsed. A corrupt row is thus counted and passed, and the
    // next page does not stop at it again.
    page.next_after = seq;
    auto op = read_ops_op_json(st->column_text(3));
    if (!op) {
      ++page.skipped_corrupt;
      continue;
    }
    page.events.push_back(OpsEvent{"ops", seq, st->column_text(1), st->column_text(2), std::move(*op)});
  }
  // Corrupt rows count as rows here, so they do not make a full page look like the last one. If
  // exactly limit rows remain, exhausted is false and the next call returns an empty page with
  // exhausted set.
  page.exhausted = rows < limit;
  return page;
}

std::expected<OpsEventWindow, OpsError> OpsStore::events_between(std::string_view from, std::string_view to,
                                                                 std::uint64_t limit) const {
  OpsEventWindow window;
  auto read = each_event_between(from, to, limit, [&](OpsEvent&& event) { window.events.push_back(std::move(event)); });
  if (!read) return std::unexpected(read.error());
  window.truncated = *read;
  return window;
}

// Hands matching events to take in seq order and returns true when more rows matched than the
// limit allows. An error can come after some events were already delivered.
std::expected<bool, OpsError> OpsStore::each_event_between(std::string_view from, std::string_view to,
                                                           std::uint64_t limit,
                                                           const std::function<void(OpsEvent&&)>& take) const {
  limit = limit == 0 ? 1 : std::min(limit, kEventsBetweenMaxLimit);
  // Far beyond any time text, so the arithmetic below cannot overflow.
  constexpr common::i128 kFar = common::i128{1} << 80;
  const common::i128 from_ms = std::clamp(common::parse_time_ms(from), -kFar, kFar);
  const common::i128 to_ms = std::clamp(common::parse_time_ms(to), -kFar, kFar);
  // The prefilter compares chronologically (time_key ticks of 100 ns), the
  // millisecond check below decides.
  constexpr common::i128 kMin = std::numeric_limits<std::int64_t>::min();
  constexpr common::i128 kMax = std::numeric_limits<std::int64_t>::max();
  // Narrows the wide bounds to what SQLite can bind; a bound beyond the 64-bit range stops at its
  // end instead of wrapping round.
  auto ticks = [&](common::i128 t) { return static_cast<std::int64_t>(std::clamp(t, kMin, kMax)); };
  auto db = open_connection();
  if (!db) return std::unexpected(db.error());
  // The range seeks in the instant index; a text that is no time has no key
  // and stays out, so the range never starts at the key's floor.
  static const std::string by_instant = sql::time_order("at");
  static const std::string text = "SELECT seq, at, actor_id, op FROM ops_events WHERE " + by_instant + " >= ?1 AND " +
                                  by_instant + " <= ?2 ORDER BY seq LIMIT ?3";
  // A time's millisecond is truncated toward zero: millisecond m > 0 holds
  // the instants of [m, m + 1) ms, m < 0 those of (m - 1, m], and 0 both.
  const common::i128 low = (from_ms > 0 ? from_ms : from_ms - 1) * 10'000;
  // For from and to both at millisecond 5 the range is 50,000 to 59,999 ticks. A from of 0 gives a
  // low of -10,000, which also lets in the instant exactly at -1 ms; the millisecond check in the
  // loop drops it.
  const common::i128 high = to_ms >= 0 ? (to_ms + 1) * 10'000 - 1 : to_ms * 10'000;
  // Asks for one row more than the limit. That row is never delivered; it only shows that the
  // window was cut short.
  auto st = prepare_bound(*db, text,
                          {std::max(ticks(low), std::numeric_limits<std::int64_t>::min() + 1), ticks(high),
                           static_cast<std::int64_t>(limit + 1)});
  if (!st) return std::unexpected(st.error());
  std::uint64_t counted = 0;
  for (;;) {
    auto step = st->step();
    if (!step) return std::unexpected(OpsError::storage(std::move(step.error())));
    if (*step == sql::Step::done) break;
    if (st->column_type(0) != sql::column_type::integer || st->column_type(1) != sql::column_type::text ||
        st->column_type(2) != sql::column_type::text || st->column_type(3) != sql::column_type::text)
      return std::unexpected(OpsError::storage(sql::Error{sql::rc::error, "unreadable journal row", sql::rc::error}));
    std::string at = st->column_text(1);
    const common::i128 at_ms = common::parse_time_ms(at);
    if (at_ms < from_ms || at_ms > to_ms) continue;
    // Counting comes before parsing, so a row with an unreadable op uses up part of the limit
    // although it is left out without notice. With a limit of 2, the third matching row ends the
    // read with true.
    if (++counted > limit) return true;
    auto op = read_ops_op_json(st->column_text(3));
    if (!op) continue;
    take(OpsEvent{"ops", seq_of(st->column_int64(0)), std::move(at), st->column_text(2), std::move(*op)});
  }
  return false;
}

// --- locks ---------------------------------------------------------------------

std::shared_ptr<std::mutex> OpsStore::operation_lock(std::string_view operation_id) {
  // The registry mutex covers only the lookup. The caller locks the returned mutex afterwards, so
  // a long operation does not block lookups for other ids. The same id gives the same mutex, and
  // shared ownership keeps it alive while a caller uses it.
  std::lock_guard lock(registry_mutex_);
  auto it = operation_locks_.find(std::string(operation_id));
  if (it == operation_locks_.end())
    it = operation_locks_.emplace(std::string(operation_id), std::make_shared<std::mutex>()).first;
  return it->second;
}

// The lock is already held on return and ends with the returned object, so the caller must keep
// that object for as long as it needs protection.
std::unique_lock<std::mutex> OpsStore::status_lock() { return std::unique_lock(status_mutex_); }

// --- idempotency -----------------------------------------------------------------

std::expected<std::optional<IdempotencyRecord>, OpsError> OpsStore::find_idempotency_record(
    std::string_view account_id, std::string_view key) const {
  auto db = open_connection();
  if (!db) return std::unexpected(db.error());
  return load_idempotency_record(*db, account_id, key, unix_now_secs());
}

std::expected<OpsStore::PurgeCounts, OpsError> OpsStore::purge_idempotency_before(std::int64_t cutoff) const {
  auto db = open_connection();
  if (!db) return std::unexpected(db.error());
  auto del = prepare_bound(*db, "DELETE FROM ops_idempotency WHERE created_unix < ?1", {cutoff});
  if (!del) return std::unexpected(del.error());
  if (auto r = del->run(); !r) return std::unexpected(OpsError::storage(std::move(r.error())));
  PurgeCounts counts;
  // The count of changed rows belongs to the connection that ran the delete, so it is read from
  // this one.
  counts.deleted = static_cast<std::uint64_t>(std::max<std::int64_t>(db->changes(), 0));
  auto left = query_integer_value(*db, "SELECT COUNT(*) FROM ops_idempotency");
  if (!left) return std::unexpected(left.error());
  counts.remaining = static_cast<std::uint64_t>(std::max<std::int64_t>(left->value_or(0), 0));
  return counts;
}

void OpsStore::purge_idempotency_at_open() const {
  auto purged = purge_idempotency_before(saturating_sub(unix_now_secs(), kIdempotencyLifetimeSecs));
  if (!purged) {
    log("[ops-store] idempotency purge at open failed: " + purged.error().text());
    return;
  }
  // Crossing the threshold only produces a log line. Records that have not expired must stay,
  // because dropping one would let its press be applied a second time.
  if (purged->remaining > kIdempotencyHealthThreshold)
    log("[ops-store] idempotency records: " + std::to_string(purged->remaining) + " rows after purging " +
        std::to_string(purged->deleted) + " expired \xE2\x80\x94 above the health threshold of " +
        std::to_string(kIdempotencyHealthThreshold) + "; nothing unexpired is evicted");
}

void OpsStore::purge_idempotency_periodically() {
  {
    // The lock guards the counter alone and is released before the purge, so other writers do not
    // wait for the delete. If the interval were 3, the first two calls would return here and the
    // third would reset the counter and purge.
    std::lock_guard lock(purge_mutex_);
    if (++purge_count_ < kIdempotencyPurgeEvery) return;
    purge_count_ = 0;
  }
  auto purged = purge_idempotency_before(saturating_sub(unix_now_secs(), kIdempotencyLifetimeSecs));
  if (!purged) log("[ops-store] idempotency purge failed: " + purged.error().text());
}

}  // namespace operations
