#include "live/hub.hpp"

#include <cstdio>
#include <exception>
#include <limits>

#include "records/session.hpp"

namespace server {

OutboundQueue::Push OutboundQueue::try_push(QueuedFrame frame) {
  {
    std::lock_guard lock(mu_);
    if (receiver_closed_) return Push::receiver_gone;
    if (frames_.size() >= capacity_) return Push::full;
    frames_.push_back(std::move(frame));
  }
  wake();
  return Push::ok;
}

void OutboundQueue::close_sender() {
  {
    std::lock_guard lock(mu_);
    sender_closed_ = true;
  }
  wake();
}

void OutboundQueue::close_receiver() {
  std::lock_guard lock(mu_);
  receiver_closed_ = true;
  frames_.clear();
  waker_ = nullptr;
}

std::optional<QueuedFrame> OutboundQueue::try_pop() {
  std::lock_guard lock(mu_);
  if (frames_.empty()) return std::nullopt;
  QueuedFrame f = std::move(frames_.front());
  frames_.pop_front();
  return f;
}

bool OutboundQueue::sender_closed() const {
  std::lock_guard lock(mu_);
  return sender_closed_;
}

std::size_t OutboundQueue::size_hint() const {
  std::lock_guard lock(mu_);
  return frames_.size();
}

void OutboundQueue::set_waker(std::function<void()> waker) {
  std::lock_guard lock(mu_);
  waker_ = std::move(waker);
}

void OutboundQueue::wake() {
  std::function<void()> w;
  {
    std::lock_guard lock(mu_);
    w = waker_;
  }
  if (w) w();
}

std::optional<SerializedFrame> serialize_frame(const records::Envelope& envelope) {
  try {
    std::string text = records::write_envelope_json(envelope);
    return std::make_shared<const std::string>(std::move(text));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[hub] frame could not be serialized, not sent: %s\n", e.what());
    return std::nullopt;
  }
}

std::uint64_t Hub::register_connection(std::string user_id, std::string device_id, std::string session_id,
                                       std::shared_ptr<OutboundQueue> sender, ByteCounter queued_bytes,
                                       std::uint64_t byte_budget) {
  std::lock_guard lock(mu_);
  const auto id = ++last_id_;
  connections_.emplace(id, Connection{std::move(user_id), std::move(device_id), std::move(session_id),
                                      std::move(sender), std::move(queued_bytes), byte_budget});
  return id;
}

void Hub::unregister(std::uint64_t connection_id) {
  std::lock_guard lock(mu_);
  auto it = connections_.find(connection_id);
  if (it == connections_.end()) return;
  it->second.sender->close_sender();
  connections_.erase(it);
}

bool Hub::is_registered(std::uint64_t connection_id) const {
  std::lock_guard lock(mu_);
  return connections_.contains(connection_id);
}

std::size_t Hub::connection_count() const {
  std::lock_guard lock(mu_);
  return connections_.size();
}

std::vector<std::string> Hub::online_user_ids() const {
  std::set<std::string> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, c] : connections_) ids.insert(c.user_id);
  }
  return {ids.begin(), ids.end()};
}

template <class Pred>
std::size_t Hub::remove_if(Pred pred) {
  std::lock_guard lock(mu_);
  std::size_t removed = 0;
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (pred(it->second)) {
      it->second.sender->close_sender();
      it = connections_.erase(it);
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

std::size_t Hub::disconnect_other_sessions(const std::string& user_id, const std::string& keep_session_id) {
  return remove_if([&](const Connection& c) { return c.user_id == user_id && c.session_id != keep_session_id; });
}

Hub::Delivery Hub::deliver(std::uint64_t id, const Connection& c, const SerializedFrame& frame) {
  const std::uint64_t size = frame->size();
  const std::uint64_t held = c.queued_bytes->load();
  const std::uint64_t total =
      held > std::numeric_limits<std::uint64_t>::max() - size ? std::numeric_limits<std::uint64_t>::max() : held + size;
  if (held != 0 && c.byte_budget < total) {
    std::fprintf(stderr,
                 "[hub] connection %llu (user %s) is not draining its outbound queue (%llu bytes held, budget %llu): "
                 "disconnecting it \xE2\x80\x94 the client resyncs on reconnect\n",
                 static_cast<unsigned long long>(id), c.user_id.c_str(), static_cast<unsigned long long>(held),
                 static_cast<unsigned long long>(c.byte_budget));
    return Delivery::remove;
  }
  c.queued_bytes->fetch_add(size);
  switch (c.sender->try_push(QueuedFrame{frame, c.queued_bytes, static_cast<std::size_t>(size)})) {
    case OutboundQueue::Push::ok:
      return Delivery::keep;
    case OutboundQueue::Push::receiver_gone:
      return Delivery::remove;
    case OutboundQueue::Push::full:
      std::fprintf(stderr,
                   "[hub] connection %llu (user %s) is not draining its outbound queue (%zu frames): disconnecting "
                   "it \xE2\x80\x94 the client resyncs on reconnect\n",
                   static_cast<unsigned long long>(id), c.user_id.c_str(), c.sender->capacity());
      return Delivery::remove;
  }
  return Delivery::remove;
}

template <class Pred>
void Hub::fan_out(const records::Envelope& envelope, Pred addressed) {
  auto frame = serialize_frame(envelope);
  if (!frame) return;
  std::lock_guard lock(mu_);
  std::vector<std::uint64_t> gone;
  for (const auto& [id, c] : connections_) {
    if (!addressed(c)) continue;
    if (deliver(id, c, *frame) == Delivery::remove) gone.push_back(id);
  }
  for (auto id : gone) {
    auto it = connections_.find(id);
    it->second.sender->close_sender();
    connections_.erase(it);
  }
}

void Hub::broadcast(const records::Envelope& envelope) {
  fan_out(envelope, [](const Connection&) { return true; });
}

void Hub::send_to_user(const std::string& user_id, const records::Envelope& envelope) {
  fan_out(envelope, [&](const Connection& c) { return c.user_id == user_id; });
}

void Hub::send_to_users(const std::set<std::string>& user_ids, const records::Envelope& envelope) {
  if (user_ids.empty()) return;
  fan_out(envelope, [&](const Connection& c) { return user_ids.contains(c.user_id); });
}

}  // namespace server
