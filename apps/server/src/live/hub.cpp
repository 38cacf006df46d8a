/*
 * Fans frames out to live connections. fan_out serialises the envelope once, takes the cached
 * recipient list under the hub lock, then pushes to each queue without that lock and erases the
 * connections that failed. A push wakes the session through the queue's waker, at once or through
 * the thread's HeldWakes scope; emptying the queue arms the next wake. Locks nest one way, hub
 * then queue, so a waker, which runs under a queue's lock, must not call into the hub.
 */
#include "live/hub.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <limits>

#include "net/wake_batch.hpp"
#include "records/session.hpp"

namespace server {

namespace {
// The innermost scope alive on this thread, or null. Being per thread, it needs no lock.
thread_local HeldWakes* held_wakes = nullptr;
}  // namespace

// Scopes nest as a stack through outer_, so they must end in reverse order, on the thread that
// made them.
HeldWakes::HeldWakes(std::chrono::steady_clock::duration hold_at_most)
    : hold_at_most_(hold_at_most), outer_(held_wakes) {
  held_wakes = this;
}

HeldWakes::~HeldWakes() {
  // Restored before the hand-over, so a wake caused by it is held by the outer scope and not by
  // this dying one.
  held_wakes = outer_;
  hand_over();
}

void HeldWakes::hand_over() {
  std::vector<std::weak_ptr<OutboundQueue>> queues;
  // Emptied before the wakes run, so the scope can go on holding new ones with a fresh waiting
  // time.
  queues.swap(queues_);
  if (queues.empty()) return;
  net::WakeBatch batch;
  for (const auto& weak : queues)
    if (auto queue = weak.lock()) queue->wake_held();
}

void HeldWakes::hand_over_if_due() {
  HeldWakes* held = held_wakes;
  // since_ has a meaning only while a queue is held, hence the test for empty first. With a limit
  // of 2 ms, a wake held at 10 ms is handed over by a call at 12 ms, not by one at 11.
  if (held != nullptr && !held->queues_.empty() && std::chrono::steady_clock::now() - held->since_ >= held->hold_at_most_)
    held->hand_over();
}

bool HeldWakes::hold(std::weak_ptr<OutboundQueue> queue) {
  // Holding an expired pointer would lose the wake, because hand_over could not reach the queue.
  if (queue.expired()) return false;
  if (queues_.empty()) since_ = std::chrono::steady_clock::now();
  queues_.push_back(std::move(queue));
  return true;
}

OutboundQueue::Push OutboundQueue::try_push(QueuedFrame frame) {
  std::lock_guard lock(mu_);
  // A sender closed by the hub takes nothing more: the session is draining.
  if (receiver_closed_ || sender_closed_) return Push::receiver_gone;
  // Only waiting frames count; those already taken but still stored ahead of head_ use up no
  // capacity.
  if (queued_locked() >= capacity_) return Push::full;
  // Later pushes and partial takes leave this time alone, so a remaining frame may go earlier than
  // its own wait, never later.
  if (queued_locked() == 0) oldest_at_ = std::chrono::steady_clock::now();
  const bool urgent = frame.pace == Pace::now;
  frames_.push_back(std::move(frame));
  if (urgent && urgent_++ == 0) {
    // The session may be holding frames that may wait: it must send now.
    woken_ = false;
  }
  wake_locked();
  return Push::ok;
}

void OutboundQueue::close_sender() {
  std::lock_guard lock(mu_);
  sender_closed_ = true;
  // The session must learn of the close even when frames are waiting.
  woken_ = false;
  wake_locked();
}

void OutboundQueue::close_receiver() {
  std::lock_guard lock(mu_);
  receiver_closed_ = true;
  // The swap frees the storage, which clear() would keep.
  std::vector<QueuedFrame>().swap(frames_);
  head_ = 0;
  urgent_ = 0;
  // Releases what the waker captured; a wake still held back then finds nothing to call.
  waker_ = nullptr;
}

void OutboundQueue::consumed_locked() {
  if (head_ < frames_.size()) {
    // Taken frames ahead of the rest are dropped once they are most of the storage.
    if (head_ >= 64 && head_ * 2 >= frames_.size()) {
      // With 64 of 128 stored frames taken the front is erased; with 64 of 200 it stays. Moving
      // the rest down thus never costs more moves than frames were taken.
      frames_.erase(frames_.begin(), frames_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    return;
  }
  head_ = 0;
  urgent_ = 0;
  woken_ = false;
  // A burst is over: an idle connection keeps no queue storage.
  if (frames_.capacity() > 16)
    std::vector<QueuedFrame>().swap(frames_);
  else
    frames_.clear();
}

std::optional<QueuedFrame> OutboundQueue::try_pop() {
  std::lock_guard lock(mu_);
  if (queued_locked() == 0) return std::nullopt;
  QueuedFrame f = std::move(frames_[head_++]);
  if (f.pace == Pace::now) --urgent_;
  consumed_locked();
  return f;
}

std::size_t OutboundQueue::take(std::vector<QueuedFrame>& out, std::size_t max_frames, std::size_t max_bytes) {
  std::lock_guard lock(mu_);
  return take_locked(out, max_frames, max_bytes);
}

OutboundQueue::Taken OutboundQueue::take_if_due(std::chrono::steady_clock::time_point now,
                                                std::vector<QueuedFrame>& out, std::size_t max_frames,
                                                std::size_t max_bytes) {
  std::lock_guard lock(mu_);
  Taken taken;
  // The closed test comes first because due_locked calls a closed queue due at once. Its last
  // frames leave through take or try_pop instead.
  if (sender_closed_ || now < due_locked()) return taken;
  taken.ran = true;
  taken.moved = take_locked(out, max_frames, max_bytes);
  taken.left = queued_locked();
  return taken;
}

std::size_t OutboundQueue::take_locked(std::vector<QueuedFrame>& out, std::size_t max_frames, std::size_t max_bytes) {
  std::size_t moved = 0;
  std::size_t bytes = 0;
  while (head_ < frames_.size() && moved < max_frames) {
    const std::size_t size = frames_[head_].size;
    // With a limit of 100, sizes 60, 30 and 20 move two frames, as only 10 is left. A first frame
    // of 150 still goes, and the min keeps the subtraction from wrapping around.
    if (moved > 0 && size > max_bytes - std::min(bytes, max_bytes)) break;
    bytes += size;
    if (frames_[head_].pace == Pace::now) --urgent_;
    out.push_back(std::move(frames_[head_++]));
    ++moved;
  }
  // Runs even when nothing moved: on an empty queue it clears a wake that was already used, such
  // as the one for a close.
  consumed_locked();
  return moved;
}

bool OutboundQueue::sender_closed() const {
  std::lock_guard lock(mu_);
  return sender_closed_;
}

std::chrono::steady_clock::time_point OutboundQueue::due() const {
  std::lock_guard lock(mu_);
  return due_locked();
}

std::chrono::steady_clock::time_point OutboundQueue::due_locked() const {
  using Clock = std::chrono::steady_clock;
  // At capacity 8 the fourth waiting frame makes the queue due. Capacity is at least 1, so an
  // empty queue never counts as half full.
  if (sender_closed_ || urgent_ > 0 || queued_locked() * 2 >= capacity_) return Clock::time_point::min();
  if (queued_locked() == 0) return Clock::time_point::max();
  return oldest_at_ + kMayWaitFor;
}

std::size_t OutboundQueue::size_hint() const {
  std::lock_guard lock(mu_);
  return queued_locked();
}

void OutboundQueue::set_waker(std::function<void()> waker) {
  std::lock_guard lock(mu_);
  waker_ = std::move(waker);
}

void OutboundQueue::wake_locked() {
  // Without a waker woken_ stays false, so the first push after set_waker still wakes the session.
  if (woken_ || !waker_) return;
  woken_ = true;
  if (held_wakes != nullptr && held_wakes->hold(weak_from_this())) return;
  waker_();
}

void OutboundQueue::wake_held() {
  std::lock_guard lock(mu_);
  // An emptied queue owes no wake; a second wake is harmless.
  if (woken_ && waker_) waker_();
}

// Lengths are written high byte first. 125 fits the second byte, 300 becomes 126, 1, 44, and 70000
// becomes 127 and the eight bytes 0, 0, 0, 0, 0, 1, 17, 112.
std::size_t text_frame_header(std::size_t size, unsigned char (&out)[10]) {
  out[0] = 0x81;  // FIN, text
  if (size < 126) {
    out[1] = static_cast<unsigned char>(size);
    return 2;
  }
  if (size <= 0xFFFF) {
    out[1] = 126;
    out[2] = static_cast<unsigned char>(size >> 8);
    out[3] = static_cast<unsigned char>(size);
    return 4;
  }
  out[1] = 127;
  // The cast to 64 bits keeps the shift by 56 defined where size_t is narrower.
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<unsigned char>(static_cast<std::uint64_t>(size) >> (56 - 8 * i));
  return 10;
}

WireFrame text_frame(std::string_view text) {
  unsigned char header[10];
  const std::size_t n = text_frame_header(text.size(), header);
  WireFrame f;
  f.bytes.reserve(n + text.size());
  f.bytes.append(reinterpret_cast<const char*>(header), n);
  f.bytes.append(text);
  f.header = n;
  return f;
}

std::optional<SerializedFrame> serialize_frame(const records::Envelope& envelope) {
  try {
    const std::string text = records::write_envelope_json(envelope);
    return std::make_shared<const WireFrame>(text_frame(text));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[hub] frame could not be serialized, not sent: %s\n", e.what());
    return std::nullopt;
  }
}

std::uint64_t Hub::register_connection(std::string user_id, std::string device_id, std::string session_id,
                                       std::shared_ptr<OutboundQueue> sender, ByteCounter queued_bytes,
                                       std::uint64_t byte_budget) {
  std::lock_guard lock(mu_);
  // Ids start at 1 and are not reused, so an id kept after its connection went cannot match a
  // newer one.
  const auto id = ++last_id_;
  connections_.emplace(id, std::make_shared<const Connection>(Connection{id, std::move(user_id), std::move(device_id),
                                                                         std::move(session_id), std::move(sender),
                                                                         std::move(queued_bytes), byte_budget}));
  recipients_.reset();
  return id;
}

void Hub::erase_locked(std::map<std::uint64_t, ConnectionPtr>::iterator it) {
  // Closed before the erase, which may drop the last reference to the connection. The close also
  // refuses pushes from a fan-out still using an older recipient list.
  it->second->sender->close_sender();
  connections_.erase(it);
  recipients_.reset();
}

void Hub::unregister(std::uint64_t connection_id) {
  std::lock_guard lock(mu_);
  auto it = connections_.find(connection_id);
  // A fan-out or a disconnect may have removed it already, so an unknown id is no error.
  if (it == connections_.end()) return;
  erase_locked(it);
}

bool Hub::is_registered(std::uint64_t connection_id) const {
  std::lock_guard lock(mu_);
  return connections_.contains(connection_id);
}

std::size_t Hub::connection_count() const {
  std::lock_guard lock(mu_);
  return connections_.size();
}

std::size_t Hub::queued_frames() const {
  std::lock_guard lock(mu_);
  std::size_t frames = 0;
  // Each queue is locked in turn, so the sum is not a picture of one moment.
  for (const auto& [id, c] : connections_) frames += c->sender->size_hint();
  return frames;
}

std::vector<std::string> Hub::online_user_ids() const {
  std::set<std::string> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, c] : connections_) ids.insert(c->user_id);
  }
  return {ids.begin(), ids.end()};
}

template <class Pred>
std::size_t Hub::remove_if(Pred pred) {
  std::lock_guard lock(mu_);
  std::size_t removed = 0;
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (pred(*it->second)) {
      // The iterator steps on before the erase makes its old position invalid.
      erase_locked(it++);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

std::size_t Hub::disconnect_user(const std::string& user_id) {
  return remove_if([&](const Connection& c) { return c.user_id == user_id; });
}

std::size_t Hub::disconnect_session(const std::string& user_id, const std::string& session_id) {
  return remove_if([&](const Connection& c) { return c.user_id == user_id && c.session_id == session_id; });
}

// An unknown session to keep matches nothing, so all of the user's connections are removed.
std::size_t Hub::disconnect_other_sessions(const std::string& user_id, const std::string& keep_session_id) {
  return remove_if([&](const Connection& c) { return c.user_id == user_id && c.session_id != keep_session_id; });
}

Hub::Delivery Hub::deliver(const Connection& c, const SerializedFrame& frame, Pace pace) {
  const std::uint64_t size = frame->text_size();
  const std::uint64_t held = c.queued_bytes->load();
  // The sum stops at the largest value instead of wrapping to a small one that would pass the
  // budget test.
  const std::uint64_t total =
      held > std::numeric_limits<std::uint64_t>::max() - size ? std::numeric_limits<std::uint64_t>::max() : held + size;
  // With a budget of 1000 and 900 held, a frame of 200 removes the connection. With nothing held
  // even one of 5000 goes, so a single large frame cannot cut off a client that keeps up.
  if (held != 0 && c.byte_budget < total) {
    std::fprintf(stderr,
                 "[hub] connection %llu (user %s) is not draining its outbound queue (%llu bytes held, budget %llu): "
                 "disconnecting it \xE2\x80\x94 the client resyncs on reconnect\n",
                 static_cast<unsigned long long>(c.id), c.user_id.c_str(), static_cast<unsigned long long>(held),
                 static_cast<unsigned long long>(c.byte_budget));
    return Delivery::remove;
  }
  // Counted before the push, because the session can take the frame as soon as it is queued.
  c.queued_bytes->fetch_add(size);
  switch (c.sender->try_push(QueuedFrame{frame, static_cast<std::size_t>(size), pace})) {
    case OutboundQueue::Push::ok:
      return Delivery::keep;
    case OutboundQueue::Push::receiver_gone:
      return Delivery::remove;
    case OutboundQueue::Push::full:
      std::fprintf(stderr,
                   "[hub] connection %llu (user %s) is not draining its outbound queue (%zu frames): disconnecting "
                   "it \xE2\x80\x94 the client resyncs on reconnect\n",
                   static_cast<unsigned long long>(c.id), c.user_id.c_str(), c.sender->capacity());
      return Delivery::remove;
  }
  return Delivery::remove;
}

std::shared_ptr<const Hub::Recipients> Hub::recipients_locked() {
  if (!recipients_) {
    auto list = std::make_shared<Recipients>();
    list->reserve(connections_.size());
    for (const auto& [id, c] : connections_) list->push_back(c);
    // The list is not changed once stored: a change to the registry drops this pointer, and
    // fan-outs still holding the old list keep it and its connections alive.
    recipients_ = std::move(list);
  }
  return recipients_;
}

template <class Pred>
void Hub::fan_out(const records::Envelope& envelope, Pred addressed, Pace pace) {
  // Done before the hub lock is taken, so a large envelope does not hold up other callers. On
  // failure nobody is sent anything.
  auto frame = serialize_frame(envelope);
  if (!frame) return;
  std::shared_ptr<const Recipients> recipients;
  {
    std::lock_guard lock(mu_);
    recipients = recipients_locked();
  }
  // Queue pushes take only the queue's own lock; a connection removed
  // meanwhile refuses the frame (its sender is closed).
  std::vector<std::uint64_t> gone;
  for (const auto& c : *recipients) {
    if (!addressed(*c)) continue;
    if (deliver(*c, *frame, pace) == Delivery::remove) gone.push_back(c->id);
  }
  // Placed after the pushes, when this thread holds neither the hub's lock nor a queue's; waking
  // takes each queue's lock again.
  HeldWakes::hand_over_if_due();
  if (gone.empty()) return;
  std::lock_guard lock(mu_);
  // Looked up again by id, since another thread may have erased the connection after the list was
  // taken.
  for (auto id : gone)
    if (auto it = connections_.find(id); it != connections_.end()) erase_locked(it);
}

void Hub::broadcast(const records::Envelope& envelope, Pace pace) {
  fan_out(envelope, [](const Connection&) { return true; }, pace);
}

void Hub::send_to_user(const std::string& user_id, const records::Envelope& envelope) {
  fan_out(envelope, [&](const Connection& c) { return c.user_id == user_id; });
}

void Hub::send_to_users(const std::set<std::string>& user_ids, const records::Envelope& envelope) {
  // Saves serialising a frame that no one would get.
  if (user_ids.empty()) return;
  fan_out(envelope, [&](const Connection& c) { return user_ids.contains(c.user_id); });
}

}  // namespace server
