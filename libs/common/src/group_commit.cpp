#include "common/group_commit.hpp"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace common::sqlite {

namespace {

struct Entry {
  GroupWrite* write;
  const GroupOptions* options;
  bool done = false;
};

// The writes of one file (and hold) and whether a batch of them is running.
struct Queue {
  std::mutex mu;
  std::condition_variable turn;
  std::deque<Entry*> waiting;
  bool leading = false;
  std::size_t users = 0;  // under the registry's lock
};

using Key = std::pair<std::string, const std::mutex*>;

Key key_of(const std::filesystem::path& file, const std::mutex* hold) {
  return {file.lexically_normal().string(), hold};
}

// The queues of the files being written; one goes when its last writer does.
class Registry {
 public:
  std::shared_ptr<Queue> acquire(const Key& key) {
    std::lock_guard lock(mu_);
    auto& queue = queues_[key];
    if (!queue) queue = std::make_shared<Queue>();
    ++queue->users;
    return queue;
  }
  void release(const Key& key, const std::shared_ptr<Queue>& queue) {
    std::lock_guard lock(mu_);
    if (--queue->users == 0) queues_.erase(key);
  }
  std::shared_ptr<Queue> find(const Key& key) {
    std::lock_guard lock(mu_);
    auto it = queues_.find(key);
    return it == queues_.end() ? nullptr : it->second;
  }

 private:
  std::mutex mu_;
  std::map<Key, std::shared_ptr<Queue>> queues_;
};

// Never destroyed: writers may still finish while the process exits.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

// A batch and what it carries.
struct Batch {
  std::vector<Entry*> entries;
  std::size_t bytes = 0;
};

// Moves the writes at the front of the queue that still fit the batch onto
// its end (at least one into an empty batch).
void take_into(std::deque<Entry*>& waiting, Batch& batch) {
  if (waiting.empty()) return;
  const GroupLimits& limits = (batch.entries.empty() ? waiting.front() : batch.entries.front())->options->limits;
  while (!waiting.empty() && batch.entries.size() < std::max<std::size_t>(limits.writes, 1)) {
    const std::size_t next = waiting.front()->options->bytes;
    if (!batch.entries.empty() && batch.bytes + next > limits.bytes) break;
    batch.bytes += next;
    batch.entries.push_back(waiting.front());
    waiting.pop_front();
  }
}

// Runs the batch's writes and then those that queued while they ran (they
// join the transaction that has not begun to commit), then commits once.
void run_batch(Queue& queue, Batch& taken) {
  enum class State { pending, kept, answered };
  std::vector<Entry*>& batch = taken.entries;
  std::vector<State> state(batch.size(), State::pending);
  const GroupOptions& first = *batch.front()->options;
  std::unique_lock<std::mutex> hold;
  if (first.hold != nullptr) hold = std::unique_lock(*first.hold);
  // Every write not answered yet (kept or never run) gets the error.
  const auto lose_rest = [&](const Error& error) {
    state.resize(batch.size(), State::pending);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (state[i] == State::answered) continue;
      state[i] = State::answered;
      GroupWrite& w = *batch[i]->write;
      if (w.thrown) continue;
      try {
        w.lost(error);
      } catch (...) {
        w.thrown = std::current_exception();
      }
    }
  };
  const Error rolled_back{rc::error, kGroupRolledBack, rc::error};
  try {
    auto db = first.open();
    if (!db) return lose_rest(db.error());
    auto tx = Transaction::begin(*db, Transaction::Mode::immediate);
    if (!tx) return lose_rest(tx.error());
    bool any_kept = false;
    for (std::size_t i = 0;; ++i) {
      if (i == batch.size()) {
        // With nothing kept the transaction is rolled back (a first write
        // that failed alone had no savepoint): the queue waits for the next.
        if (!any_kept) break;
        std::lock_guard lock(queue.mu);
        take_into(queue.waiting, taken);
        state.resize(batch.size(), State::pending);
        if (i == batch.size()) break;
      }
      // Alone, a write's failure rolls the whole transaction back; shared,
      // only its own savepoint.
      const bool shared = batch.size() > 1;
      GroupWrite& w = *batch[i]->write;
      if (shared)
        if (auto r = db->exec("SAVEPOINT grouped"); !r) return lose_rest(r.error());
      bool keep = false;
      try {
        keep = w.run(*db, GroupTurn{i, batch.size()});
      } catch (...) {
        w.thrown = std::current_exception();
      }
      if (!keep) {
        state[i] = State::answered;
        // False when the transaction itself is gone (an error the library
        // answers by rolling all of it back): what the others kept is lost
        // and the rest must not run outside it.
        if (shared && !(db->exec("ROLLBACK TO grouped; RELEASE grouped") && db->in_transaction()))
          return lose_rest(rolled_back);
        continue;
      }
      if (!db->in_transaction()) return lose_rest(rolled_back);
      if (shared)
        if (auto r = db->exec("RELEASE grouped"); !r) return lose_rest(r.error());
      state[i] = State::kept;
      any_kept = true;
    }
    if (!any_kept) return;
    if (auto r = tx->commit(); !r) return lose_rest(r.error());
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (state[i] != State::kept) continue;
      state[i] = State::answered;
      GroupWrite& w = *batch[i]->write;
      try {
        w.committed();
      } catch (...) {
        w.thrown = std::current_exception();
      }
    }
  } catch (...) {
    // A throw outside the bodies reaches every write not answered yet.
    for (std::size_t i = 0; i < batch.size(); ++i)
      if ((i >= state.size() || state[i] != State::answered) && !batch[i]->write->thrown)
        batch[i]->write->thrown = std::current_exception();
  }
}

}  // namespace

void write_grouped(const GroupOptions& options, GroupWrite& write) {
  const Key key = key_of(options.file, options.hold);
  auto queue = registry().acquire(key);
  Entry mine{&write, &options};
  {
    std::unique_lock lock(queue->mu);
    queue->waiting.push_back(&mine);
    // Led by another write, or led by this one: the leader takes the writes
    // at the front, answers them and hands the lead on; it leads again while
    // its own write is still waiting.
    while (!mine.done) {
      queue->turn.wait(lock, [&] { return mine.done || !queue->leading; });
      if (mine.done) break;
      queue->leading = true;
      Batch batch;
      take_into(queue->waiting, batch);
      lock.unlock();
      run_batch(*queue, batch);
      lock.lock();
      for (Entry* e : batch.entries) e->done = true;
      queue->leading = false;
      queue->turn.notify_all();
    }
  }
  registry().release(key, queue);
  if (write.thrown) std::rethrow_exception(write.thrown);
}

void announce_failed(const char* what) noexcept {
  std::fprintf(stderr, "[store] a committed change could not be announced: %s\n", what);
}

GroupOptions file_writes(const std::filesystem::path& file) {
  return {.file = file, .open = [file] { return Connection::open(file, {.reuse = true}); }};
}

std::size_t grouped_waiting(const std::filesystem::path& file, std::mutex* hold) {
  auto queue = registry().find(key_of(file, hold));
  if (!queue) return 0;
  std::lock_guard lock(queue->mu);
  return queue->waiting.size();
}

}  // namespace common::sqlite
