// The bound on a file's write-ahead log: the gate of its long reads, and the
// reset after a commit that left the log past the threshold (see LongRead
// in sqlite.hpp).

#include "log_bound.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/read_hook.hpp"
#include "common/sqlite.hpp"

namespace common::sqlite {

namespace detail {

struct Gate {
  std::mutex mu;
  std::condition_variable opened;   // the reads waiting at the closed gate
  std::condition_variable drained;  // the read that closed it, for those inside
  std::size_t reading = 0;
  std::size_t waiting = 0;  // not in yet: at the closed gate, or the one that closed it
  bool closed = false;
  // After a reset that failed, the next try waits for the log to grow on
  // rather than holding up every read or commit that comes meanwhile.
  std::uint64_t retry_above = 0;
  std::uint64_t resets_tried = 0;
};

}  // namespace detail

namespace {

using GateKey = std::pair<std::uint64_t, std::uint64_t>;

std::atomic<std::uint64_t> threshold_bytes{kLogThreshold};

// The reads inside are waited for this long at most before the gate opens
// again without a reset: a read held far longer than a search must not stop
// the others for good.
std::atomic<std::int64_t> drain_limit_ms{kLongReadDrainLimit.count()};
// The reset holds the writers off while it waits for short reads to end;
// well below their own wait for the lock, so none of them fails for it.
constexpr int kResetWaitMs = 500;
// The library's own: a commit that leaves this many frames in the log
// copies what it can back into the file.
constexpr int kAutoCheckpointFrames = 1000;

// One gate per file for the life of the process (a file's retry state must
// outlive its readers); a process uses few files.
detail::Gate& gate_of(const GateKey& key) {
  static auto* mu = new std::mutex;
  static auto* gates = new std::map<GateKey, std::unique_ptr<detail::Gate>>;
  std::lock_guard lock(*mu);
  auto& gate = (*gates)[key];
  if (!gate) gate = std::make_unique<detail::Gate>();
  return *gate;
}

// The gates this thread is inside: it never waits at one again.
std::vector<const detail::Gate*>& inside() {
  thread_local std::vector<const detail::Gate*> held;
  return held;
}

thread_local bool never_waits = false;

std::optional<GateKey> gate_key(const char* file) {
  struct stat st {};
  if (file == nullptr || *file == '\0' || ::stat(file, &st) != 0) return std::nullopt;
  return GateKey{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::uint64_t log_size(const std::string& file) {
  struct stat st {};
  if (::stat((file + "-wal").c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// Whether a log of `size` is to be reset now.
bool due(detail::Gate& gate, std::uint64_t size) {
  const std::uint64_t limit = log_threshold();
  if (size <= limit) gate.retry_above = 0;
  return size > std::max(limit, gate.retry_above);
}

// Folds the whole log into the file and empties it, on a connection of its
// own. What no read holds is copied first without holding anyone up; then
// the writers are held off for the last frames and until the reads of an
// older moment (short ones: no long read is inside) have ended.
bool reset_log(const std::string& file) {
  auto db = Connection::open(file, {.flags = open_flags::readwrite | open_flags::uri | open_flags::nomutex,
                                    .busy_timeout_ms = kResetWaitMs});
  // A connection sees the file's log only once it has read the file.
  if (!db || !db->exec("SELECT COUNT(*) FROM sqlite_schema")) return false;
  for (auto pause = std::chrono::microseconds(200); pause <= std::chrono::milliseconds(25); pause *= 2) {
    int frames = 0, copied = 0;
    const int code = sqlite3_wal_checkpoint_v2(db->handle(), "main", SQLITE_CHECKPOINT_PASSIVE, &frames, &copied);
    if (code == SQLITE_OK && frames < 0) return false;  // not in write-ahead mode
    if (code == SQLITE_OK && frames == copied) break;
    std::this_thread::sleep_for(pause);
  }
  return sqlite3_wal_checkpoint_v2(db->handle(), "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) == SQLITE_OK;
}

// With the gate closed and no long read inside: the reset, then the gate
// opens for those that waited.
void reset_and_open(detail::Gate& gate, std::unique_lock<std::mutex>& lock, const std::string& file) {
  ++gate.resets_tried;
  lock.unlock();
  const bool reset = reset_log(file);
  lock.lock();
  gate.retry_above = reset ? 0 : log_size(file) + log_threshold() / 2;
  gate.closed = false;
  gate.opened.notify_all();
}

}  // namespace

namespace detail {

int after_commit(void*, sqlite3* db, const char* name, int frames) {
  if (frames < kAutoCheckpointFrames) return SQLITE_OK;
  (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  // Folded back, the log starts again at the next write unless a read is on
  // it just then; with reads of a moment each, one after another, that can
  // miss time after time.
  const char* path = sqlite3_db_filename(db, name);
  const auto key = gate_key(path);
  if (!key) return SQLITE_OK;
  const std::string file(path);
  Gate& gate = gate_of(*key);
  std::unique_lock lock(gate.mu);
  // A long read inside may hold an older moment: the next one to come resets.
  if (gate.reading > 0 || gate.closed || !due(gate, log_size(file))) return SQLITE_OK;
  gate.closed = true;
  reset_and_open(gate, lock, file);
  return SQLITE_OK;
}

}  // namespace detail

void set_log_threshold(std::uint64_t bytes) { threshold_bytes.store(bytes, std::memory_order_relaxed); }

std::uint64_t log_threshold() { return threshold_bytes.load(std::memory_order_relaxed); }

void set_long_read_drain_limit(std::chrono::milliseconds limit) {
  drain_limit_ms.store(limit.count(), std::memory_order_relaxed);
}

LongRead::LongRead(Connection& db) {
  const char* name = db.is_open() ? sqlite3_db_filename(db.handle(), "main") : nullptr;
  const auto key = gate_key(name);
  if (!key) return;
  gate_ = &gate_of(*key);
  detail::Gate& gate = *gate_;
  const bool waits = inside().empty() && !db.in_transaction() && !never_waits;
  inside().push_back(gate_);
  std::unique_lock lock(gate.mu);
  if (!waits) {
    // Nested in a read already counted, or in a transaction begun before:
    // counted, as it holds what the reset must wait for. A read of a marked
    // thread at a closed gate goes by as a short one.
    counted_ = !(never_waits && gate.closed);
    if (counted_) ++gate.reading;
    return;
  }
  counted_ = true;
  if (gate.closed) {
    // The one that closed it resets the log for these too.
    common::gate_hook(++gate.waiting);
    gate.opened.wait(lock, [&] { return !gate.closed; });
    --gate.waiting;
    ++gate.reading;
    return;
  }
  const std::string file(name);
  if (due(gate, log_size(file))) {
    gate.closed = true;
    common::gate_hook(++gate.waiting);
    if (gate.drained.wait_for(lock, std::chrono::milliseconds(drain_limit_ms.load(std::memory_order_relaxed)), [&] { return gate.reading == 0; })) {
      reset_and_open(gate, lock, file);
    } else {
      // A read inside holds the log for far longer than a search: the
      // reads after this one go in until the log grows on, instead of each
      // waiting out the limit again.
      gate.retry_above = log_size(file) + log_threshold() / 2;
      gate.closed = false;
      gate.opened.notify_all();
    }
    --gate.waiting;
  }
  ++gate.reading;
}

LongRead::~LongRead() {
  if (gate_ == nullptr) return;
  if (counted_) {
    std::lock_guard lock(gate_->mu);
    if (--gate_->reading == 0) gate_->drained.notify_all();
  }
  auto& held = inside();
  if (auto it = std::find(held.rbegin(), held.rend(), gate_); it != held.rend()) held.erase(std::next(it).base());
}

void never_wait_at_gates() { never_waits = true; }

NeverWaitingAtGates::NeverWaitingAtGates() : before_(std::exchange(never_waits, true)) {}

NeverWaitingAtGates::~NeverWaitingAtGates() { never_waits = before_; }

namespace {

// One count of a file's gate; 0 for a file that is not there.
template <class T>
T gate_count(const std::filesystem::path& file, T detail::Gate::*count) {
  const auto key = gate_key(file.c_str());
  if (!key) return 0;
  detail::Gate& gate = gate_of(*key);
  std::lock_guard lock(gate.mu);
  return gate.*count;
}

}  // namespace

std::size_t long_reads_waiting(const std::filesystem::path& file) { return gate_count(file, &detail::Gate::waiting); }

std::uint64_t log_resets_tried(const std::filesystem::path& file) {
  return gate_count(file, &detail::Gate::resets_tried);
}

}  // namespace common::sqlite
