/*
 * Counts open connections and keeps, per address, a list of those still before their hello, oldest
 * first. admit adds an entry and hands out a Slot; signing in takes the entry off its list, and
 * the end of the Slot also lowers the count. One mutex guards the count, the lists and the
 * entries, while close callbacks run and are destroyed outside it.
 */
#include "net/peer_gate.hpp"

#include <utility>

namespace net {

PeerGate::Slot::Slot(Slot&& other) noexcept
    : gate_(std::move(other.gate_)), entry_(std::move(other.entry_)) {}

PeerGate::Slot& PeerGate::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    release();
    gate_ = std::move(other.gate_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

PeerGate::Slot::~Slot() { release(); }

// A null gate_ marks an empty, moved-from or already released Slot, so each connection is counted
// down once.
void PeerGate::Slot::release() {
  if (!gate_) return;
  gate_->release(entry_);
  gate_.reset();
  entry_.reset();
}

void PeerGate::Slot::signed_in() {
  if (!gate_) return;
  // Declared before the guard, so the callback is destroyed only after the lock is released.
  std::function<void()> gone;
  std::lock_guard guard(gate_->lock_);
  if (entry_->listed) gate_->unlist(*entry_);
  gone = std::move(entry_->close);
}

bool PeerGate::has_room() const {
  std::lock_guard guard(lock_);
  return open_ < limits_.max_open;
}

std::size_t PeerGate::open() const {
  std::lock_guard guard(lock_);
  return open_;
}

std::size_t PeerGate::before_hello(const std::string& address) const {
  std::lock_guard guard(lock_);
  const auto it = waiting_.find(address);
  return it == waiting_.end() ? 0 : it->second.size();
}

void PeerGate::unlist(Entry& e) {
  auto it = waiting_.find(e.address);
  if (it == waiting_.end()) return;
  it->second.erase(e.where);
  e.listed = false;
  if (it->second.empty()) waiting_.erase(it);
}

PeerGate::Slot PeerGate::admit(const std::string& address, std::function<void()> close) {
  auto entry = std::make_shared<Entry>();
  entry->address = address;
  entry->close = std::move(close);
  std::function<void()> evict;
  {
    std::lock_guard guard(lock_);
    ++open_;
    auto& list = waiting_[address];
    if (limits_.before_hello_per_address == 0) {
      // No room at all before the hello: the newcomer itself goes.
      evict = std::move(entry->close);
    } else {
      // With a bound of 2 and A, B waiting, C pushes out A and leaves B, C; A still counts in
      // open_ until its own Slot releases it.
      if (list.size() >= limits_.before_hello_per_address) {
        auto oldest = list.front();
        list.pop_front();
        oldest->listed = false;
        evict = std::move(oldest->close);
      }
      entry->where = list.insert(list.end(), entry);
      entry->listed = true;
    }
    if (list.empty()) waiting_.erase(address);
  }
  Slot slot;
  slot.gate_ = shared_from_this();
  slot.entry_ = std::move(entry);
  // Called without the lock, since a callback that reached back into the gate would otherwise
  // deadlock.
  if (evict) evict();
  return slot;
}

void PeerGate::release(const std::shared_ptr<Entry>& entry) {
  std::function<void()> gone;
  std::lock_guard guard(lock_);
  if (entry->listed) unlist(*entry);
  gone = std::move(entry->close);
  --open_;
}

}  // namespace net
