#pragma once
// The session of one WebSocket (ws_accept.hpp) as its two units see it:
//   ws_session.cpp           the transport: the writer's gate, the reader, the
//                            wakes, the writes (the outbound queue's batches,
//                            the writes while the main loop idles), the close
//   ws_session_protocol.cpp  hello, identity proof and welcome, registration
//                            and snapshots, the main loop with its heartbeat,
//                            re-checks and requests, the teardown
// Only ws_session.cpp instantiates the WebSocket stream (the costly part of
// its build); the protocol reaches the stream through the session's members.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/stream_fwd.hpp>

#include "auth/service.hpp"
#include "live/hub.hpp"
#include "net/blocking.hpp"
#include "net/wake_batch.hpp"
#include "net/ws_session.hpp"
#include "records/session.hpp"

namespace ws::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;
using net::IoStrand;
using net::WakeBatch;

// The connection's one writer (ws_session.cpp).
class Gate;

class Session {
 public:
  using Ws = websocket::stream<Gate&>;

  Session(Ws& ws, std::shared_ptr<const SessionSettings> settings, std::function<void()> on_welcome);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  asio::awaitable<void> run();

 private:
  // A blocking job of this signed-in member: in its turn of the fair queue
  // when there is one.
  template <class F>
  auto member_job(F fn) {
    if (s_.fair) return net::run_fair(*s_.fair, session_.user_id, std::move(fn));
    return net::run_blocking(*s_.blocking, std::move(fn));
  }
  // A long read takes its turn among the long reads of its store, on their own threads.
  template <class F>
  auto member_job_guarded(F fn, std::optional<LongReadStore> long_read = std::nullopt) {
    if (s_.fair) {
      net::FairQueue* own = long_read ? s_.long_reads[static_cast<std::size_t>(*long_read)] : nullptr;
      net::FairQueue& queue = own ? *own : *s_.fair;
      return net::run_fair_guarded<server::HeldWakes>(queue, session_.user_id, std::move(fn));
    }
    return net::run_blocking_guarded<server::HeldWakes>(*s_.blocking, std::move(fn));
  }

  // What the reader hands over, one message at a time.
  struct Inbound {
    bool text = false;
    std::optional<records::Envelope> envelope;  // none: not text, or not an envelope
  };

  // ---- transport (ws_session.cpp) ----
  // Cuts the connection when a time limit passes first.
  class Guard;
  using Rest = beast::buffers_suffix<std::span<const asio::const_buffer>>;
  void start_reader();
  void read_next();
  void on_read(beast::error_code ec);
  std::optional<Inbound> take_inbound();
  void resume_reads();
  void poke();
  static void run_poke(void* self);
  void on_wake();
  void wake_loop();
  asio::awaitable<void> wait_until(Clock::time_point until);
  void arm_tick(Clock::time_point until);
  void cut();
  asio::awaitable<bool> write_frames(std::span<const asio::const_buffer> frames);
  void write_direct(Rest& rest, beast::error_code& ec);
  asio::awaitable<bool> write_rest(Rest& rest, beast::error_code ec);
  asio::awaitable<bool> send_message(std::string_view text);
  // A reply's text: its envelope, with a result written as text held apart
  // at `at`, so that a large result is never copied into its envelope.
  struct ReplyText {
    std::string envelope;
    std::vector<std::uint8_t> held;
    std::size_t at = 0;
    std::size_t size() const { return envelope.size() + held.size(); }
  };
  asio::awaitable<bool> send_message(const ReplyText& text);
  void warn_oversize(std::size_t size);
  asio::awaitable<bool> send_envelope(const records::Envelope& e);
  asio::awaitable<void> close_with(records::SessionCloseCode code);
  asio::awaitable<void> end_after_drain();
  asio::awaitable<void> finish();
  // The outbound queue.
  enum class Wrote { whole, partly, failed };
  asio::awaitable<bool> send_queued();
  asio::awaitable<bool> finish_batch();
  void frame_batch();
  void batch_done(std::size_t left);
  bool flush_now();
  bool idle_writes() const;
  Wrote write_frames_now();
  bool tick_now();
  // The stream as the protocol needs it.
  void give_turn_back();
  asio::any_io_executor executor();

  // ---- the protocol (ws_session_protocol.cpp) ----
  static records::Envelope envelope(records::EnvelopeKind kind, nlohmann::json payload,
                                    std::optional<std::string> id = {});
  asio::awaitable<std::optional<records::Envelope>> next_envelope(Clock::time_point deadline);
  static std::optional<records::Hello> read_hello(records::Envelope& e);
  asio::awaitable<bool> handshake();
  asio::awaitable<bool> register_and_snapshot();
  asio::awaitable<void> teardown();
  // The main loop, heartbeat, re-checks and requests.
  enum class Source { heartbeat, recheck, outbound, inbound };
  asio::awaitable<void> main_loop();
  asio::awaitable<void> serve();
  asio::awaitable<bool> heartbeat();
  void take_activity();
  bool beat(Clock::time_point now);
  std::uint32_t max_missed() const;
  static records::Envelope ping_envelope();
  asio::awaitable<bool> recheck();
  void next_recheck(Clock::time_point now);
  void start_recheck(Clock::time_point now);
  void on_recheck(auth::SessionCheck check);
  asio::awaitable<bool> act_on_recheck(auth::SessionCheck check);
  static Clock::time_point on_grid(Clock::time_point t, Clock::duration period);
  asio::awaitable<bool> handle_inbound();
  static std::optional<ReplyText> reply_text(records::RpcReply reply, std::optional<std::string> id);
  asio::awaitable<void> admit();
  asio::awaitable<std::optional<ReplyText>> run_request(records::Envelope request, std::optional<std::string> id);

  Ws& ws_;
  // Shared by the sessions of a listener: one copy, not one per connection.
  std::shared_ptr<const SessionSettings> settings_;
  const SessionSettings& s_;
  std::function<void()> on_welcome_;
  // The main loop's wait for on_wake: a timer that never expires, cancelled
  // to wake it. A wake while the loop is busy is kept (woken_), one at most.
  asio::steady_timer wake_;
  bool waiting_ = false;
  bool woken_ = false;
  // The session's own strand when it runs on one: a wake is posted to it
  // without the type-erased executor's copies.
  std::optional<IoStrand> strand_;
  std::atomic<bool> wake_posted_{false};
  bool idle_ = false;  // the main loop waits for something to do
  asio::steady_timer tick_;
  Clock::time_point tick_due_ = Clock::time_point::min();
  bool direct_writes_ = false;
  // The reader hands over one message at a time.
  std::optional<Inbound> inbound_;
  std::array<char, 256> rx_{};  // enough for a pong or a small request
  std::string partial_;         // the message being read
  bool read_pending_ = false;
  bool reader_done_ = false;
  bool serving_ = false;  // past the handshake and registration
  bool stopping_ = false;
  bool activity_ = false;
  records::SessionInfo session_;
  std::string token_hash_;
  std::shared_ptr<server::OutboundQueue> queue_;
  server::ByteCounter queued_bytes_;
  std::vector<server::QueuedFrame> batch_;
  std::vector<asio::const_buffer> frames_;
  std::uint64_t batch_bytes_ = 0;
  // Of the batch in frames_, what the socket did not take at once; the
  // writer's turn stays held until it is written.
  std::optional<Rest> unfinished_;
  bool write_failed_ = false;
  // The hub dropped this connection and everything it had queued was written.
  bool drained_ = false;
  std::uint64_t connection_id_ = 0;
  Clock::time_point hb_due_{};
  Clock::time_point rc_due_{};
  Clock::time_point last_refill_{};
  std::uint32_t missed_ = 0;
  std::uint32_t recheck_failures_ = 0;
  // A shared re-check asked for and not answered yet; a non-valid answer
  // waits here for the loop.
  bool recheck_pending_ = false;
  std::optional<auth::SessionCheck> recheck_outcome_;
  // A ping written while the loop idled, kept until the socket took it.
  std::string ping_;
  double tokens_ = 256.0;
  std::minstd_rand rng_;
  bool registered_ = false;
  bool torn_down_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace ws::detail
