#pragma once
// The registry of live WebSocket connections ("hub lock") and the only way
// frames reach clients outside a request's own reply. A frame is serialised
// once and shared by every recipient; each connection has a bounded outbound
// queue and a byte budget, and a connection that stops draining is removed.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace records {
struct Envelope;
}

namespace server {

using SerializedFrame = std::shared_ptr<const std::string>;
using ByteCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

struct QueuedFrame {
  SerializedFrame frame;
  ByteCounter counter;
  std::size_t size = 0;
};

// The bounded queue between the hub (sending end) and one session task
// (receiving end). Pushes never wait.
class OutboundQueue {
 public:
  explicit OutboundQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  enum class Push { ok, full, receiver_gone };
  Push try_push(QueuedFrame frame);
  // The hub dropped the connection: the session drains what is queued, then ends.
  void close_sender();
  // The session ended: later pushes report receiver_gone.
  void close_receiver();

  std::optional<QueuedFrame> try_pop();
  bool sender_closed() const;
  std::size_t size_hint() const;
  std::size_t capacity() const { return capacity_; }

  // Called (outside the queue's lock) after a push or a close, so the session
  // can wake up; replaces any earlier waker.
  void set_waker(std::function<void()> waker);

 private:
  void wake();

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<QueuedFrame> frames_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
  std::function<void()> waker_;
};

class Hub {
 public:
  std::uint64_t register_connection(std::string user_id, std::string device_id, std::string session_id,
                                    std::shared_ptr<OutboundQueue> sender, ByteCounter queued_bytes,
                                    std::uint64_t byte_budget);
  void unregister(std::uint64_t connection_id);
  bool is_registered(std::uint64_t connection_id) const;
  std::size_t connection_count() const;
  // Sorted ascending by byte value, without repeats.
  std::vector<std::string> online_user_ids() const;

  std::size_t disconnect_user(const std::string& user_id);
  std::size_t disconnect_session(const std::string& user_id, const std::string& session_id);
  std::size_t disconnect_other_sessions(const std::string& user_id, const std::string& keep_session_id);

  void broadcast(const records::Envelope& envelope);
  void send_to_user(const std::string& user_id, const records::Envelope& envelope);
  void send_to_users(const std::set<std::string>& user_ids, const records::Envelope& envelope);

 private:
  struct Connection {
    std::string user_id;
    std::string device_id;
    std::string session_id;
    std::shared_ptr<OutboundQueue> sender;
    ByteCounter queued_bytes;
    std::uint64_t byte_budget = 0;
  };
  enum class Delivery { keep, remove };

  Delivery deliver(std::uint64_t id, const Connection& c, const SerializedFrame& frame);
  template <class Pred>
  void fan_out(const records::Envelope& envelope, Pred addressed);
  template <class Pred>
  std::size_t remove_if(Pred pred);

  mutable std::mutex mu_;  // "hub lock"
  std::map<std::uint64_t, Connection> connections_;
  std::uint64_t last_id_ = 0;
};

// The envelope's JSON text as a shared frame; none (and a log line) when it
// cannot be written.
std::optional<SerializedFrame> serialize_frame(const records::Envelope& envelope);

}  // namespace server
