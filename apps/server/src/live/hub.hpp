#pragma once
// The registry of live WebSocket connections ("hub lock") and the only way
// frames reach clients outside a request's own reply. A frame is serialised
// once, as a complete WebSocket frame, and shared by every recipient; each
// connection has a bounded outbound queue and a byte budget, and a connection
// that stops draining is removed. Delivery happens outside the hub lock, on
// the recipient list taken under it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace records {
struct Envelope;
}

namespace server {

// One text message as a server-to-client WebSocket frame: the header (FIN,
// text, unmasked, the length) and then the JSON text, so that every
// recipient writes the same bytes as they are.
struct WireFrame {
  std::string bytes;
  std::size_t header = 0;
  std::string_view text() const { return std::string_view(bytes).substr(header); }
  std::size_t text_size() const { return bytes.size() - header; }
};
using SerializedFrame = std::shared_ptr<const WireFrame>;

// The header of a final, unmasked text frame of `size` bytes; returns how many
// bytes of `out` it took (2, 4 or 10).
std::size_t text_frame_header(std::size_t size, unsigned char (&out)[10]);
// `text` framed as one WebSocket text frame.
WireFrame text_frame(std::string_view text);
using ByteCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// How soon a frame must go out. A frame that may wait (a member's presence
// changing as a connection opens or closes) lets the session gather what
// follows into the same write, for at most kMayWaitFor; any other frame sends
// everything queued before it at once, so the order never changes.
enum class Pace { now, may_wait };
inline constexpr std::chrono::milliseconds kMayWaitFor{250};

struct QueuedFrame {
  SerializedFrame frame;
  std::size_t size = 0;  // of the JSON text
  Pace pace = Pace::now;
};

// The bounded queue between the hub (sending end) and one session task
// (receiving end). Pushes never wait. The waker runs only when the queue goes
// from empty to holding something and the session has not been woken since
// it last emptied it, so a burst of frames costs one wake.
class OutboundQueue : public std::enable_shared_from_this<OutboundQueue> {
 public:
  explicit OutboundQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  enum class Push { ok, full, receiver_gone };
  Push try_push(QueuedFrame frame);
  // The hub dropped the connection: the session drains what is queued, then ends.
  void close_sender();
  // The session ended: later pushes report receiver_gone.
  void close_receiver();

  std::optional<QueuedFrame> try_pop();
  // Moves queued frames to the end of `out`, oldest first, up to `max_frames`
  // frames and as long as their text stays within `max_bytes` (the first
  // frame always goes, however large). Returns how many it moved.
  std::size_t take(std::vector<QueuedFrame>& out, std::size_t max_frames, std::size_t max_bytes);
  // take() under one lock, only when the queued frames are due at `now` and
  // the sender is open; `ran` false otherwise (nothing moved), and `left`
  // how many stay queued.
  struct Taken {
    bool ran = false;
    std::size_t moved = 0;
    std::size_t left = 0;
  };
  Taken take_if_due(std::chrono::steady_clock::time_point now, std::vector<QueuedFrame>& out,
                    std::size_t max_frames, std::size_t max_bytes);
  bool sender_closed() const;
  std::size_t size_hint() const;
  // When the queued frames are due: now (time_point::min()) when one must go
  // at once, the sender is closed or the queue is half full; else when the
  // oldest of the frames that may wait has waited long enough; max() when
  // nothing is queued.
  std::chrono::steady_clock::time_point due() const;
  std::size_t capacity() const { return capacity_; }

  // Called under the queue's lock when the session has something new to do
  // (frames after an empty queue, or the close); it must only hand the wake
  // over (post it), never call back into the queue. Replaces any earlier waker.
  void set_waker(std::function<void()> waker);

 private:
  friend class HeldWakes;
  void wake_locked();
  // A wake that was held back: handed over unless the queue was emptied since.
  void wake_held();
  std::size_t queued_locked() const { return frames_.size() - head_; }
  std::chrono::steady_clock::time_point due_locked() const;
  std::size_t take_locked(std::vector<QueuedFrame>& out, std::size_t max_frames, std::size_t max_bytes);
  // After frames were taken: resets an emptied queue (and its wake).
  void consumed_locked();

  const std::size_t capacity_;
  mutable std::mutex mu_;
  // Frames from head_ on are queued; an idle connection holds no storage.
  std::vector<QueuedFrame> frames_;
  std::size_t head_ = 0;
  std::size_t urgent_ = 0;  // queued frames that must go at once
  std::chrono::steady_clock::time_point oldest_at_{};  // when the queue last stopped being empty
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
  bool woken_ = false;  // a wake is on its way and the queue was not emptied since
  std::function<void()> waker_;
};

// While one is alive on a thread, the wakes of the queues that thread fills
// are held back and handed over when it ends. A request's handler runs under
// one, so that the requesting session, resumed before it ends, answers ahead
// of its fan-out's writes; the frames themselves are queued at once, in order.
// A handler that goes on publishing for longer hands its wakes over every
// kHoldAtMost, so that its recipients keep draining. The wakes of one
// hand-over go out together (net::WakeBatch).
class HeldWakes {
 public:
  static constexpr std::chrono::milliseconds kHoldAtMost{2};

  HeldWakes() : HeldWakes(kHoldAtMost) {}
  explicit HeldWakes(std::chrono::steady_clock::duration hold_at_most);
  ~HeldWakes();
  HeldWakes(const HeldWakes&) = delete;
  HeldWakes& operator=(const HeldWakes&) = delete;

  // Hands over this thread's held wakes when the oldest waited kHoldAtMost.
  // Called outside every queue's lock (the hub, after a fan-out).
  static void hand_over_if_due();
  // Hands over the wakes held so far (the scope's end does it too).
  void hand_over();

 private:
  friend class OutboundQueue;
  // False when the queue is not shared-owned: it is woken at once.
  bool hold(std::weak_ptr<OutboundQueue> queue);

  std::vector<std::weak_ptr<OutboundQueue>> queues_;
  std::chrono::steady_clock::time_point since_{};
  std::chrono::steady_clock::duration hold_at_most_;
  HeldWakes* outer_;
};

// Held for the whole scope: a periodic pass whose few frames (the hub events
// and, every fourth pass, the snapshot) each connection then writes at once.
struct PassWakes : HeldWakes {
  PassWakes() : HeldWakes(std::chrono::steady_clock::duration::max()) {}
};

class Hub {
 public:
  std::uint64_t register_connection(std::string user_id, std::string device_id, std::string session_id,
                                    std::shared_ptr<OutboundQueue> sender, ByteCounter queued_bytes,
                                    std::uint64_t byte_budget);
  void unregister(std::uint64_t connection_id);
  bool is_registered(std::uint64_t connection_id) const;
  std::size_t connection_count() const;
  // Frames waiting in the connections' queues, all together.
  std::size_t queued_frames() const;
  // Sorted ascending by byte value, without repeats.
  std::vector<std::string> online_user_ids() const;

  std::size_t disconnect_user(const std::string& user_id);
  std::size_t disconnect_session(const std::string& user_id, const std::string& session_id);
  std::size_t disconnect_other_sessions(const std::string& user_id, const std::string& keep_session_id);

  void broadcast(const records::Envelope& envelope, Pace pace = Pace::now);
  void send_to_user(const std::string& user_id, const records::Envelope& envelope);
  void send_to_users(const std::set<std::string>& user_ids, const records::Envelope& envelope);

 private:
  struct Connection {
    std::uint64_t id = 0;
    std::string user_id;
    std::string device_id;
    std::string session_id;
    std::shared_ptr<OutboundQueue> sender;
    ByteCounter queued_bytes;
    std::uint64_t byte_budget = 0;
  };
  using ConnectionPtr = std::shared_ptr<const Connection>;
  using Recipients = std::vector<ConnectionPtr>;
  enum class Delivery { keep, remove };

  Delivery deliver(const Connection& c, const SerializedFrame& frame, Pace pace);
  // The connections in id order, rebuilt after a change: a fan-out takes it
  // under the lock and delivers without it.
  std::shared_ptr<const Recipients> recipients_locked();
  template <class Pred>
  void fan_out(const records::Envelope& envelope, Pred addressed, Pace pace = Pace::now);
  template <class Pred>
  std::size_t remove_if(Pred pred);
  void erase_locked(std::map<std::uint64_t, ConnectionPtr>::iterator it);

  mutable std::mutex mu_;  // "hub lock"
  std::map<std::uint64_t, ConnectionPtr> connections_;
  std::shared_ptr<const Recipients> recipients_;  // null after a change
  std::uint64_t last_id_ = 0;
};

// The envelope's JSON text as a shared frame; none (and a log line) when it
// cannot be written.
std::optional<SerializedFrame> serialize_frame(const records::Envelope& envelope);

}  // namespace server
