/*
 * Keeps recent events and log lines in bounded queues that drop the oldest entry when full. An
 * event enters its queue first and is then appended to a journal file if a path is set; log lines
 * stay in memory. The state sits behind a shared pointer, which is how const methods can change
 * it.
 */
#include "host_core/event_log.hpp"

#include <cstdio>
#include <deque>
#include <mutex>
#include <system_error>

namespace host_core {

// A time before the epoch becomes 0, as a negative count cast to unsigned would be huge. Fractions
// are cut: 1.9 ms gives 1.
std::uint64_t now_ms(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::uint64_t now_ms() { return now_ms(std::chrono::system_clock::now()); }

namespace {

std::uint64_t stamp(const WallClock& clock) { return clock ? now_ms(clock()) : now_ms(); }

void append_to_journal(const std::filesystem::path& path, const HostEvent& event) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  const auto size = std::filesystem::file_size(path, ec);
  // Measured before the append, so the last line may carry the file past the limit. A missing file
  // sets ec and skips the rotation.
  if (!ec && size > journal_rotate_bytes) {
    auto old = path;
    old += ".1";
    std::filesystem::rename(path, old, ec);
  }
  // Mode "a" writes at the file's end; "e" keeps the descriptor from being inherited across exec.
  std::FILE* f = std::fopen(path.c_str(), "ae");
  if (f == nullptr) return;
  std::string line;
  try {
    line = wire::write_text(event);
  } catch (...) {
    line.clear();
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), f);
  std::fclose(f);
}

}  // namespace

// ring_lock guards events and journal_lock guards journal. The capacity and clock are set in the
// constructor and not changed afterwards, so reading them needs no lock.
struct EventLog::Shared {
  std::size_t capacity;
  WallClock clock;
  std::mutex ring_lock;
  std::deque<HostEvent> events;
  std::mutex journal_lock;
  std::optional<std::filesystem::path> journal;
};

EventLog::EventLog(std::size_t capacity, WallClock clock) : shared_(std::make_shared<Shared>()) {
  // At least 1: with 0, record would call pop_front on an empty deque, which is undefined.
  shared_->capacity = capacity == 0 ? 1 : capacity;
  shared_->clock = std::move(clock);
}

void EventLog::record(std::string_view kind, std::string message) const {
  HostEvent event{std::string(kind), std::move(message), stamp(shared_->clock)};
  {
    std::lock_guard lock(shared_->ring_lock);
    if (shared_->events.size() >= shared_->capacity) shared_->events.pop_front();
    // Copied rather than moved, because the journal step below still needs the event.
    shared_->events.push_back(event);
  }
  // File work happens outside the ring's lock, so a slow disk never blocks readers.
  if (const auto path = journal_path()) append_to_journal(*path, event);
}

void EventLog::record_text(std::string_view kind, std::string_view message) const {
  record(kind, std::string(message));
}

std::vector<HostEvent> EventLog::snapshot() const {
  std::lock_guard lock(shared_->ring_lock);
  return {shared_->events.begin(), shared_->events.end()};
}

void EventLog::set_journal(std::optional<std::filesystem::path> path) const {
  std::lock_guard lock(shared_->journal_lock);
  shared_->journal = std::move(path);
}

// Returns a copy, so the lock is released before any file work starts.
std::optional<std::filesystem::path> EventLog::journal_path() const {
  std::lock_guard lock(shared_->journal_lock);
  return shared_->journal;
}

struct LogBuffer::Shared {
  std::size_t capacity;
  WallClock clock;
  std::mutex lock;
  std::deque<LogLine> lines;
};

LogBuffer::LogBuffer(std::size_t capacity, WallClock clock) : shared_(std::make_shared<Shared>()) {
  shared_->capacity = capacity == 0 ? 1 : capacity;
  shared_->clock = std::move(clock);
}

void LogBuffer::push(std::string_view level, std::string line) const {
  std::lock_guard lock(shared_->lock);
  if (shared_->lines.size() >= shared_->capacity) shared_->lines.pop_front();
  // The clock runs with the lock held, so it must not call back into this buffer.
  shared_->lines.push_back(LogLine{std::string(level), std::move(line), stamp(shared_->clock)});
}

std::vector<LogLine> LogBuffer::snapshot() const {
  std::lock_guard lock(shared_->lock);
  return {shared_->lines.begin(), shared_->lines.end()};
}

void LogBuffer::clear() const {
  std::lock_guard lock(shared_->lock);
  shared_->lines.clear();
}

}  // namespace host_core
