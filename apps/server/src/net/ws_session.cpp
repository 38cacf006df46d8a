#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <expected>
#include <optional>
#include <random>
#include <span>
#include <string_view>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "auth/db.hpp"
#include "common/id.hpp"
#include "common/time.hpp"
#include "live/frames.hpp"
#include "live/hub.hpp"
#include "identity/server_key.hpp"
#include "net/blocking.hpp"
#include "net/hashing.hpp"
#include "net/rechecks.hpp"
#include "net/wake_batch.hpp"
#include "net/ws_accept.hpp"
#include "records/identity.hpp"
#include "rpc/seams/position_hooks.hpp"
#include "rpc/session/session_calls.hpp"
#include "wire/schema.hpp"

namespace ws::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// The connection's one writer. Beast writes its own control frames (the
// answer to a WebSocket ping, the close) through here, the session its
// prebuilt frames; each write goes out whole before the next one starts, so
// frames never interleave on the wire.
class Gate {
 public:
  using executor_type = netio::Stream::executor_type;

  explicit Gate(netio::Stream& s) : s_(s) {}
  executor_type get_executor() noexcept { return s_.get_executor(); }
  netio::Stream& next_layer() noexcept { return s_; }
  const netio::Stream& next_layer() const noexcept { return s_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return s_.async_read_some(buffers, std::forward<Token>(token));
  }

  // Beast's writes: whole, in turn.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(netio::error_code, std::size_t)>(
        [this](auto handler, netio::ConstBuffers b) { write_whole(b, netio::IoHandler(std::move(handler))); }, token,
        netio::buffer_list<netio::ConstBuffers>(buffers));
  }

  // The session's turn: taken at once when nobody writes, else handed over
  // when the current write ends. Every taken turn is given back with release().
  bool try_acquire() {
    if (busy_) return false;
    busy_ = true;
    return true;
  }
  template <class Token>
  auto async_acquire(Token&& token) {
    return asio::async_initiate<Token, void()>([this](auto handler) { waiters_.emplace_back(std::move(handler)); },
                                               token);
  }
  void release() {
    if (waiters_.empty()) {
      busy_ = false;
      return;
    }
    // The turn passes straight on; the waiter runs from the executor.
    auto next = std::move(waiters_.front());
    waiters_.erase(waiters_.begin());
    asio::post(s_.get_executor(), std::move(next));
  }

 private:
  void write_whole(netio::ConstBuffers b, netio::IoHandler h) {
    auto start = [this, b, h = std::move(h)]() mutable {
      asio::async_write(s_, b, [this, h = std::move(h)](netio::error_code ec, std::size_t n) mutable {
        release();
        std::move(h)(ec, n);
      });
    };
    if (try_acquire())
      start();
    else
      waiters_.emplace_back(std::move(start));
  }

  netio::Stream& s_;
  bool busy_ = false;
  // Rarely more than one; a vector holds nothing until the first wait.
  std::vector<asio::any_completion_handler<void()>> waiters_;
};

// Found by the WebSocket stream when it closes a connection over the gate.
void teardown(beast::role_type role, Gate& gate, netio::error_code& ec) { gate.next_layer().teardown(role, ec); }

template <class Handler>
void async_teardown(beast::role_type role, Gate& gate, Handler&& handler) {
  gate.next_layer().async_teardown(role, netio::DoneHandler(std::forward<Handler>(handler)));
}

using net::IoStrand;
using net::WakeBatch;

// At most this much of the outbound queue goes into one gathered write.
constexpr std::size_t kBatchFrames = 256;
constexpr std::size_t kBatchBytes = 262'144;

class Session {
 public:
  using Ws = websocket::stream<Gate&>;

  Session(Ws& ws, std::shared_ptr<const SessionSettings> settings, std::function<void()> on_welcome)
      : ws_(ws),
        settings_(std::move(settings)),
        s_(*settings_),
        on_welcome_(std::move(on_welcome)),
        wake_(ws.get_executor(), asio::steady_timer::time_point::max()),
        tick_(ws.get_executor()) {
    const auto executor = ws.get_executor();
    if (const auto* strand = executor.template target<IoStrand>()) strand_ = *strand;
    // Plain connections are written straight from the session when the
    // socket takes the bytes at once; only what it does not take is awaited.
    // Their reads wait for data once a read left the socket empty, which
    // saves an idle connection's every answer a read that finds nothing.
    if (!ws_.next_layer().next_layer().is_tls()) direct_writes_ = ws_.next_layer().next_layer().read_when_ready();
  }

  // Also runs when the runtime is torn down with the session still pending:
  // nothing the hub holds may then point back into it.
  ~Session() {
    if (queue_) queue_->close_receiver();
    if (registered_ && !torn_down_) s_.state.hub->unregister(connection_id_);
    *alive_ = false;
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  asio::awaitable<void> run() {
    start_reader();
    bool ok = co_await handshake();
    if (ok) ok = co_await register_and_snapshot();
    if (ok) co_await main_loop();
    co_await teardown();  // nothing to undo when it never registered
    co_await finish();
  }

 private:
  // A blocking job of this signed-in member: in its turn of the fair queue
  // when there is one.
  template <class F>
  auto member_job(F fn) {
    if (s_.fair) return net::run_fair(*s_.fair, session_.user_id, std::move(fn));
    return net::run_blocking(*s_.blocking, std::move(fn));
  }
  template <class F>
  auto member_job_guarded(F fn) {
    if (s_.fair) return net::run_fair_guarded<server::HeldWakes>(*s_.fair, session_.user_id, std::move(fn));
    return net::run_blocking_guarded<server::HeldWakes>(*s_.blocking, std::move(fn));
  }

  // ---- inbound: the reader hands over one message at a time ----
  struct Inbound {
    bool text = false;
    std::optional<records::Envelope> envelope;  // none: not text, or not an envelope
  };

  void start_reader() {
    ws_.control_callback([this](websocket::frame_type, beast::string_view) {
      // Pings and pongs from the client count as signs of life.
      activity_ = true;
      on_wake();
    });
    read_next();
  }

  // The reader runs on the session's executor as completion handlers: a
  // waiting read holds only the session's small buffer; a message that does
  // not fit goes on into storage of its own, sized as it arrives.
  void read_next() {
    read_pending_ = true;
    ws_.async_read_some(asio::buffer(rx_), [this](beast::error_code ec, std::size_t n) {
      read_pending_ = false;
      partial_.assign(rx_.data(), ec ? 0 : n);
      on_read(ec);
    });
  }

  void on_read(beast::error_code ec) {
    if (!ec && !stopping_ && !ws_.is_message_done()) {
      const std::size_t have = partial_.size();
      partial_.resize(have + std::clamp<std::size_t>(have, 1'024, 65'536));
      read_pending_ = true;
      ws_.async_read_some(asio::buffer(partial_.data() + have, partial_.size() - have),
                          [this, have](beast::error_code rec, std::size_t rn) {
                            read_pending_ = false;
                            partial_.resize(have + (rec ? 0 : rn));
                            on_read(rec);
                          });
      return;
    }
    if (ec || stopping_) {
      if (ec) reader_done_ = true;
      std::string().swap(partial_);
      on_wake();
      return;
    }
    Inbound m{ws_.got_text(), std::nullopt};
    if (m.text) {
      // The frame goes with a request: its params may be read again from their text.
      if (auto e = records::read_envelope_keeping_frame(std::move(partial_))) m.envelope = std::move(*e);
    }
    partial_.clear();
    // Once serving, the answer to a heartbeat is only a sign of life: it
    // needs nothing of the main loop.
    if (serving_ && m.envelope && m.envelope->kind == records::EnvelopeKind::pong) {
      activity_ = true;
      read_next();
      return;
    }
    inbound_.emplace(std::move(m));
    on_wake();
    // The next message is read once this one has been taken.
  }

  // A request taken while serving holds the reader until it is admitted
  // (resume_reads): a member over its share reads nothing more meanwhile.
  std::optional<Inbound> take_inbound() {
    if (!inbound_) return std::nullopt;
    std::optional<Inbound> m = std::move(inbound_);
    inbound_.reset();
    const bool hold = serving_ && s_.loads && m->envelope && m->envelope->kind == records::EnvelopeKind::req;
    if (!hold) resume_reads();
    return m;
  }
  void resume_reads() {
    if (!stopping_ && !reader_done_ && !read_pending_ && !inbound_) read_next();
  }

  // Wakes the session; safe from any thread while the session lives. Wakes
  // given before the first was seen make one. The session ends only once
  // its posted wake ran (finish()).
  void poke() {
    if (wake_posted_.exchange(true, std::memory_order_acq_rel)) return;
    if (strand_) {
      if (auto* batch = WakeBatch::current()) {
        batch->add(*strand_, &Session::run_poke, this);
        return;
      }
      asio::post(*strand_, [this] { run_poke(this); });
    } else {
      asio::post(ws_.get_executor(), [this] { run_poke(this); });
    }
  }
  static void run_poke(void* self) {
    auto& s = *static_cast<Session*>(self);
    s.wake_posted_.store(false, std::memory_order_release);
    s.on_wake();
  }

  // On the session's executor (the reader and the timers call it there
  // directly). Queued frames go out from here while the main
  // loop idles, without waking it; anything else (or a socket that does not
  // take the bytes at once) wakes the loop. A wake given while the loop is
  // busy is kept (one at most) for its next wait.
  void on_wake() {
    if (idle_ && flush_now()) return;
    wake_loop();
  }
  void wake_loop() {
    if (waiting_) {
      waiting_ = false;
      wake_.cancel();
    } else {
      woken_ = true;
    }
  }

  // Waits until something happened or `until` passed. The deadline timer is
  // set again only when the deadline changes, so waking costs no timer work.
  asio::awaitable<void> wait_until(Clock::time_point until) {
    arm_tick(until);
    if (woken_) {
      woken_ = false;
      co_return;
    }
    waiting_ = true;
    co_await wake_.async_wait(asio::as_tuple(use_awaitable));
    waiting_ = false;
  }

  void arm_tick(Clock::time_point until) {
    if (until == tick_due_) return;
    tick_due_ = until;
    tick_.expires_at(until);
    tick_.async_wait([this, alive = alive_](beast::error_code ec) {
      if (ec || !*alive) return;
      tick_due_ = Clock::time_point::min();
      if (idle_) {
        if (tick_now()) return;
        if (flush_now()) {
          // Frames that had waited went out; the loop stays parked, so its
          // next deadline is kept here.
          arm_tick(std::min({hb_due_, rc_due_, queue_->due()}));
          return;
        }
      }
      wake_loop();
    });
  }

  // ---- sending ----
  // Cuts the connection when `limit` passes before the guard is dropped. The
  // deadline is the session's own: the TCP stream's deadline would also apply
  // to the reader's next read and end a healthy connection.
  class Guard {
   public:
    Guard(Session& s, std::chrono::milliseconds limit)
        : timer_(s.ws_.get_executor(), limit), fired_(std::make_shared<bool>(false)) {
      timer_.async_wait([&s, fired = fired_, alive = s.alive_](beast::error_code ec) {
        if (ec || !*alive) return;
        *fired = true;
        s.cut();
      });
    }
    ~Guard() { timer_.cancel(); }
    bool fired() const { return *fired_; }

   private:
    asio::steady_timer timer_;
    std::shared_ptr<bool> fired_;
  };

  // Ends the transport: pending reads and writes complete with an error.
  void cut() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(asio::socket_base::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  // Writes whole frames with as few system calls as the buffers allow, in
  // turn with the stream's own control frames; bounded by the send time-out.
  // Nothing more goes out once a close frame was sent or received.
  asio::awaitable<bool> write_frames(std::span<const asio::const_buffer> frames) {
    if (!ws_.is_open()) co_return false;
    // A batch begun while the loop idled goes out whole first.
    if (unfinished_ && !co_await finish_batch()) co_return false;
    if (!ws_.next_layer().try_acquire()) co_await ws_.next_layer().async_acquire(use_awaitable);
    Rest rest(frames);
    beast::error_code ec;
    write_direct(rest, ec);
    co_return co_await write_rest(rest, ec);
  }

  using Rest = beast::buffers_suffix<std::span<const asio::const_buffer>>;

  // What the socket takes now needs no wait, no timer and no handler. Runs
  // with the writer's turn held.
  void write_direct(Rest& rest, beast::error_code& ec) {
    if (!direct_writes_) return;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    while (beast::buffer_bytes(rest) > 0) {
      const std::size_t n = socket.write_some(rest, ec);
      if (ec) break;
      rest.consume(n);
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
  }

  // Writes what the socket did not take at once and gives the writer's turn back.
  asio::awaitable<bool> write_rest(Rest& rest, beast::error_code ec) {
    if (!ec && beast::buffer_bytes(rest) > 0) {
      Guard guard(*this, s_.outbound.send_timeout);
      auto [wec, n] = co_await asio::async_write(ws_.next_layer().next_layer(), rest, asio::as_tuple(use_awaitable));
      (void)n;
      ec = wec;
      if (ec && guard.fired()) {
        std::fprintf(stderr,
                     "[ws] a send to the client did not complete within %s: closing the connection (the peer is "
                     "not reading)\n",
                     duration_text(s_.outbound.send_timeout).c_str());
      }
    }
    ws_.next_layer().release();
    co_return !ec;
  }

  // One text message as one frame.
  asio::awaitable<bool> send_message(std::string_view text) {
    unsigned char header[10];
    const std::size_t n = server::text_frame_header(text.size(), header);
    const std::array<asio::const_buffer, 2> frame{asio::buffer(header, n), asio::buffer(text.data(), text.size())};
    co_return co_await write_frames(frame);
  }

  void warn_oversize(std::size_t size) {
    if (size <= kMaxMessageBytes) return;
    std::fprintf(stderr,
                 "[ws] WARN: outbound frame of %zu B exceeds the advertised max_frame_bytes (1048576) \xE2\x80\x94 the "
                 "cap is inbound-enforced only (R3 Option A, 2026-08-17); recurring oversize means the "
                 "snapshot-paging decision should be revisited\n",
                 size);
  }

  asio::awaitable<bool> send_envelope(const records::Envelope& e) {
    std::string text;
    try {
      text = records::write_envelope_json(e);
    } catch (...) {
      co_return false;
    }
    warn_oversize(text.size());
    co_return co_await send_message(text);
  }

  static records::Envelope envelope(records::EnvelopeKind kind, nlohmann::json payload,
                                    std::optional<std::string> id = {}) {
    records::Envelope e;
    e.kind = kind;
    e.id = std::move(id);
    e.payload = std::move(payload);
    return e;
  }

  asio::awaitable<void> close_with(records::SessionCloseCode code) {
    const auto notice = wire::write_value(records::CloseNotice{code});
    if (co_await send_envelope(envelope(records::EnvelopeKind::error, notice))) {
      // The peer's close frame arrives through the reader's pending read; a
      // peer that keeps the connection open and says nothing is cut.
      Guard guard(*this, s_.outbound.close_timeout);
      co_await ws_.async_close(websocket::close_reason{}, asio::as_tuple(use_awaitable));
    }
  }

  // ---- handshake ----
  // The next envelope, or none when the client sent something else or left.
  asio::awaitable<std::optional<records::Envelope>> next_envelope(Clock::time_point deadline) {
    for (;;) {
      if (auto m = take_inbound()) {
        if (!m->text) continue;
        if (!m->envelope) co_return std::nullopt;
        co_return std::move(*m->envelope);
      }
      if (reader_done_ || Clock::now() >= deadline) co_return std::nullopt;
      co_await wait_until(deadline);
    }
  }

  static std::optional<records::Hello> read_hello(records::Envelope& e) {
    if (e.kind != records::EnvelopeKind::hello) return std::nullopt;
    auto h = wire::read_value<records::Hello>(std::move(e.payload));
    if (!h) return std::nullopt;
    return std::move(*h);
  }

  asio::awaitable<bool> handshake() {
    const auto deadline = Clock::now() + s_.hello_timeout;
    auto first = co_await next_envelope(deadline);
    std::optional<records::Hello> hello;
    if (first) hello = read_hello(*first);
    if (!hello) {
      co_await close_with(records::SessionCloseCode::protocolViolation);
      co_return false;
    }
    if (hello->identity_challenge && !hello->auth) {
      auto proof = s_.state.identity_key->prove(*hello->identity_challenge, s_.channel_binding);
      if (!proof) {
        co_await close_with(records::SessionCloseCode::protocolViolation);
        co_return false;
      }
      if (!co_await send_envelope(envelope(records::EnvelopeKind::identity, wire::write_value(*proof))))
        co_return false;
      auto second = co_await next_envelope(deadline);
      std::optional<records::Hello> again;
      if (second) again = read_hello(*second);
      if (!again) {
        co_await close_with(records::SessionCloseCode::protocolViolation);
        co_return false;
      }
      hello = std::move(again);
    }

    // Session validation; the version test below still comes first.
    std::optional<records::SessionCloseCode> refusal;
    if (!hello->auth) {
      refusal = records::SessionCloseCode::authFailed;
    } else {
      // The store lookup (and its occasional touch) runs off the network
      // threads, so a burst of sign-ins does not stall other connections.
      using Validated = std::expected<auth::SessionRef, auth::AuthErrorCode>;
      auto job = [auth = s_.state.auth, token = *hello->auth]() -> Validated { return auth->validate_session(token); };
      Validated v = std::unexpected(auth::AuthErrorCode::internal);
      try {
        v = co_await net::run_blocking(*s_.blocking, std::move(job));
      } catch (...) {
        v = std::unexpected(auth::AuthErrorCode::internal);
      }
      if (!v) {
        refusal = v.error() == auth::AuthErrorCode::internal ? records::SessionCloseCode::serverShutdown
                                                             : records::SessionCloseCode::authFailed;
      } else {
        session_ = {v->session_id, v->account_id, v->device_id};
      }
    }

    std::optional<std::uint16_t> version;
    for (auto candidate : hello->protocol_versions)
      if (std::ranges::find(s_.supported_versions, candidate) != s_.supported_versions.end())
        version = std::max(version.value_or(0), candidate);
    if (!version) {
      co_await close_with(records::SessionCloseCode::unsupportedVersion);
      co_return false;
    }
    if (refusal) {
      co_await close_with(*refusal);
      co_return false;
    }

    records::Welcome welcome;
    welcome.protocol_version = *version;
    for (auto cap : hello->client_caps) {
      const bool offered = std::ranges::find(s_.server_caps, cap) != s_.server_caps.end();
      const bool seen = std::ranges::find(welcome.server_caps, cap) != welcome.server_caps.end();
      if (offered && !seen) welcome.server_caps.push_back(cap);
    }
    welcome.session = session_;
    welcome.heartbeat = s_.heartbeat;
    welcome.limits = s_.limits;
    welcome.resumed = false;
    if (!co_await send_envelope(envelope(records::EnvelopeKind::welcome, wire::write_value(welcome))))
      co_return false;
    // Only its hash is kept: that is what the re-checks look up.
    token_hash_ = auth::hash_token(*hello->auth);
    if (on_welcome_) on_welcome_();
    co_return true;
  }

  // ---- registration ----
  asio::awaitable<bool> register_and_snapshot() {
    auto& st = s_.state;
    const auto view = st.presence->connect(session_.user_id, session_.device_id);
    queue_ = std::make_shared<server::OutboundQueue>(std::max<std::uint64_t>(s_.outbound.max_queued_frames, 1));
    queued_bytes_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    // The hub calls this from any thread, under the queue's lock; the queue
    // forgets it before the session goes away.
    queue_->set_waker([this] { poke(); });
    connection_id_ = st.hub->register_connection(session_.user_id, session_.device_id, session_.id, queue_,
                                                 queued_bytes_, s_.outbound.max_queued_bytes);
    registered_ = true;
    // Everyone learns of it, gathered with the other connects and leaves of the moment.
    st.hub->broadcast(hub::presence_frame(view), server::Pace::may_wait);
    st.hub_changed->signal();
    {
      auto job = [state = st, user = session_.user_id] { catalog_rpc::resume_position_shares(state, user); };
      try {
        co_await member_job(std::move(job));
      } catch (...) {
      }
    }

    // The snapshots grow with the number of members online: they are taken
    // and written off the network threads.
    auto job = [state = st]() -> std::vector<std::string> {
      return {records::write_envelope_json(hub::presence_snapshot_frame(state.presence->snapshot())),
              records::write_envelope_json(hub::call_snapshot_frame(ws::call_snapshot_rooms(state))),
              records::write_envelope_json(hub::hub_snapshot_frame(state.hub_bus->snapshot()))};
    };
    std::vector<std::string> snapshots;
    try {
      snapshots = co_await member_job(std::move(job));
    } catch (...) {
      co_return false;
    }
    for (const auto& text : snapshots) {
      warn_oversize(text.size());
      if (!co_await send_message(text)) co_return false;
    }
    co_return true;
  }

  // ---- main loop ----
  enum class Source { heartbeat, recheck, outbound, inbound };

  // The loop's state lives in the session and each source's work in a
  // coroutine of its own, so the frame an idle connection keeps is small.
  asio::awaitable<void> main_loop() {
    co_await serve();
    if (unfinished_) {
      // Nothing more goes out: the writer's turn goes back to the stream.
      unfinished_.reset();
      ws_.next_layer().release();
      batch_done(1);
    }
  }

  asio::awaitable<void> serve() {
    serving_ = true;
    const auto now = Clock::now();
    hb_due_ = now;
    rc_due_ = now;
    last_refill_ = now;
    rng_.seed(static_cast<unsigned>(connection_id_));
    for (;;) {
      if (recheck_pending_) {
        // Woken only by the answer; the ticks wait for it too.
        idle_ = true;
        co_await wait_until(Clock::time_point::max());
        idle_ = false;
        continue;
      }
      if (recheck_outcome_) {
        const auto check = *recheck_outcome_;
        recheck_outcome_.reset();
        if (!co_await act_on_recheck(check)) co_return;
        continue;
      }
      take_activity();
      const auto t = Clock::now();
      // Frames that may wait are gathered until they are due.
      const auto out_due = queue_->due();
      std::array<Source, 4> ready{};
      std::size_t count = 0;
      if (t >= hb_due_) ready[count++] = Source::heartbeat;
      if (t >= rc_due_) ready[count++] = Source::recheck;
      if (write_failed_) co_return;
      if (t >= out_due || unfinished_) ready[count++] = Source::outbound;
      if (inbound_ || reader_done_) ready[count++] = Source::inbound;
      if (count == 0) {
        idle_ = true;
        co_await wait_until(std::min(std::min(hb_due_, rc_due_), out_due));
        idle_ = false;
        continue;
      }
      bool go = false;
      switch (ready[rng_() % count]) {
        case Source::heartbeat:
          go = co_await heartbeat();
          break;
        case Source::recheck:
          go = co_await recheck();
          break;
        case Source::outbound:
          go = co_await send_queued();
          break;
        case Source::inbound:
          go = co_await handle_inbound();
          break;
      }
      if (!go) co_return;
    }
  }

  // False: the session ends.
  asio::awaitable<bool> heartbeat() {
    if (!beat(Clock::now())) {
      co_await close_with(records::SessionCloseCode::slowConsumer);
      co_return false;
    }
    co_return co_await send_envelope(ping_envelope());
  }

  // Signs of life since the last look reset the heartbeat's count.
  void take_activity() {
    if (!activity_) return;
    activity_ = false;
    missed_ = 0;
  }

  // A heartbeat tick: false when the client stayed silent too long.
  bool beat(Clock::time_point now) {
    const auto period = std::chrono::milliseconds(std::max<std::uint32_t>(s_.heartbeat.interval_ms, 1));
    // Late ticks are delayed rather than bunched up.
    hb_due_ = on_grid(std::max(hb_due_ + period, now), period);
    ++missed_;
    return missed_ <= max_missed();
  }
  std::uint32_t max_missed() const {
    return std::max<std::uint32_t>(s_.heartbeat.timeout_ms / std::max<std::uint32_t>(s_.heartbeat.interval_ms, 1), 1);
  }
  static records::Envelope ping_envelope() {
    return envelope(records::EnvelopeKind::ping, nullptr, common::new_id("png"));
  }

  asio::awaitable<bool> recheck() {
    if (s_.rechecks) {
      // The answer comes to on_recheck; the loop waits for it.
      start_recheck(Clock::now());
      co_return true;
    }
    next_recheck(Clock::now());
    auth::SessionCheck check = auth::SessionCheck::Unavailable;
    try {
      auto job = [auth = s_.state.auth, session = auth::AuthService::SessionToCheck{token_hash_, session_.id}] {
        return auth->recheck_sessions(std::span(&session, 1)).front();
      };
      check = co_await net::run_blocking(*s_.blocking, std::move(job));
    } catch (...) {
      check = auth::SessionCheck::Unavailable;
    }
    co_return co_await act_on_recheck(check);
  }

  void next_recheck(Clock::time_point now) {
    const auto period = std::max(s_.recheck_interval, std::chrono::milliseconds(1));
    rc_due_ = on_grid(std::max(rc_due_ + period, now), period);
  }

  // The re-check as one of the batch the connections share. Until its answer
  // the loop takes nothing else, as if it awaited it.
  void start_recheck(Clock::time_point now) {
    next_recheck(now);
    recheck_pending_ = true;
    try {
      s_.rechecks->submit(token_hash_, session_.id, ws_.get_executor(),
                          [this, alive = alive_](auth::SessionCheck check) {
                            if (*alive) on_recheck(check);
                          });
    } catch (...) {
      recheck_pending_ = false;
      recheck_outcome_ = auth::SessionCheck::Unavailable;
      on_wake();
    }
  }

  // On the session's executor. A valid session needs nothing of an idle
  // loop; anything else is the loop's to act on.
  void on_recheck(auth::SessionCheck check) {
    recheck_pending_ = false;
    if (check == auth::SessionCheck::Valid) {
      recheck_failures_ = 0;
      if (idle_ && !inbound_ && !reader_done_ && !woken_ && !unfinished_ && !write_failed_ &&
          Clock::now() < std::min(hb_due_, rc_due_)) {
        // The loop waited for this answer without a deadline; frames queued
        // meanwhile go out as a wake would send them.
        const auto out_due = queue_->due();
        arm_tick(std::min({hb_due_, rc_due_, out_due}));
        if (Clock::now() >= out_due) on_wake();
        return;
      }
    } else {
      recheck_outcome_ = check;
    }
    on_wake();
  }

  // False: the session ends.
  asio::awaitable<bool> act_on_recheck(auth::SessionCheck check) {
    if (check == auth::SessionCheck::Valid) {
      recheck_failures_ = 0;
      co_return true;
    }
    if (check == auth::SessionCheck::Expired || check == auth::SessionCheck::Invalid) {
      co_await close_with(check == auth::SessionCheck::Expired ? records::SessionCloseCode::sessionExpired
                                                                : records::SessionCloseCode::authFailed);
      auto end_voice = [state = s_.state, user = session_.user_id, sid = session_.id] {
        ws::end_voice_of_ended_session(state, user, sid);
      };
      try {
        co_await member_job(std::move(end_voice));
      } catch (...) {
      }
      co_return false;
    }
    if (++recheck_failures_ >= 3) {
      std::fprintf(stderr,
                   "[ws] session store unanswerable for %u consecutive rechecks; closing the connection "
                   "(retryable serverShutdown)\n",
                   recheck_failures_);
      co_await close_with(records::SessionCloseCode::serverShutdown);
      co_return false;
    }
    co_return true;
  }

  // The next tick at or after `t` on a grid shared by every connection (a
  // twentieth of the period, at most a second): the connections due
  // together are served in one wake-up, and their re-checks read the store
  // together. A tick on the grid plus a whole period stays on it.
  static Clock::time_point on_grid(Clock::time_point t, Clock::duration period) {
    const Clock::duration step = std::clamp<Clock::duration>(period / 20, std::chrono::milliseconds(1),
                                                             std::chrono::seconds(1));
    const auto rest = t.time_since_epoch() % step;
    return rest == Clock::duration::zero() ? t : t + (step - rest);
  }

  asio::awaitable<bool> handle_inbound() {
    auto m = take_inbound();
    if (!m) co_return false;  // the client left or the transport failed
    missed_ = 0;
    if (!m->text || !m->envelope) co_return true;
    auto& e = m->envelope;
    if (e->kind == records::EnvelopeKind::ping) {
      const bool sent = co_await send_envelope(envelope(records::EnvelopeKind::pong, nullptr, e->id));
      co_return sent;
    }
    if (e->kind != records::EnvelopeKind::req) co_return true;
    if (!s_.state.hub->is_registered(connection_id_)) co_return false;
    auto request_id = e->id;
    const auto t = Clock::now();
    tokens_ = std::min(256.0, tokens_ + std::chrono::duration<double>(t - last_refill_).count() * 128.0);
    last_refill_ = t;
    std::optional<std::string> text;
    if (tokens_ >= 1.0) {
      tokens_ -= 1.0;
      co_await admit();
      resume_reads();
      text = co_await run_request(std::move(*e), std::move(request_id));
      if (s_.loads) {
        if (text) s_.loads->add_reply_bytes(session_.user_id, text->size());
        s_.loads->finished(session_.user_id);
      }
    } else {
      resume_reads();
      records::RpcReply reply;
      reply.error = records::RpcErrorBody{429, "rate limited: too many requests", std::nullopt};
      text = reply_text(reply, std::move(request_id));
      if (s_.loads && text) s_.loads->add_reply_bytes(session_.user_id, text->size());
    }
    if (!text) co_return false;
    // Counted from when it is ready until it was written or failed.
    struct Written {
      Session& s;
      std::uint64_t bytes;
      ~Written() {
        if (s.s_.loads) s.s_.loads->written(s.session_.user_id, bytes);
      }
    } written{*this, text->size()};
    // What the request published (and anything queued before it) reaches
    // this client before the reply.
    while (queue_->size_hint() > 0)
      if (!co_await send_queued()) co_return false;
    warn_oversize(text->size());
    co_return co_await send_message(*text);
  }

  // The "res" envelope of a reply; none when it cannot be written.
  static std::optional<std::string> reply_text(const records::RpcReply& reply, std::optional<std::string> id) {
    try {
      return records::write_envelope_json(
          envelope(records::EnvelopeKind::res, wire::write_value(reply), std::move(id)));
    } catch (...) {
      return std::nullopt;
    }
  }

  // Waits until the member may have one more request on the pool.
  asio::awaitable<void> admit() {
    if (!s_.loads || s_.loads->try_admit(session_.user_id)) co_return;
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [this](auto handler) {
          net::MemberLoads::Resume resume = [h = std::move(handler)]() mutable {
            auto ex = asio::get_associated_executor(h);
            asio::post(ex, std::move(h));
          };
          if (s_.loads->admit(session_.user_id, resume)) resume();
        },
        use_awaitable);
  }


  // Everything queued (up to one batch's worth) in one gathered write of the
  // shared frames. False when the session ends: the hub dropped this
  // connection and the queue is drained, or the write failed.
  asio::awaitable<bool> send_queued() {
    if (unfinished_) co_return co_await finish_batch();
    batch_.clear();
    if (queue_->take(batch_, kBatchFrames, kBatchBytes) == 0) co_return false;
    frame_batch();
    const bool ok = co_await write_frames(frames_);
    batch_done(queue_->size_hint());
    co_return ok;
  }

  // The rest of a batch the socket did not take at once.
  asio::awaitable<bool> finish_batch() {
    auto rest = std::move(*unfinished_);
    unfinished_.reset();
    const bool ok = co_await write_rest(rest, {});
    batch_done(queue_->size_hint());
    co_return ok;
  }

  // The frames taken into batch_ as buffers in frames_.
  void frame_batch() {
    frames_.clear();
    batch_bytes_ = 0;
    for (const auto& f : batch_) {
      warn_oversize(f.size);
      frames_.push_back(asio::buffer(f.frame->bytes));
      batch_bytes_ += f.size;
    }
  }

  // `left`: frames still queued.
  void batch_done(std::size_t left) {
    // Every frame of this queue counts against this connection's counter.
    queued_bytes_->fetch_sub(batch_bytes_);
    batch_bytes_ = 0;
    batch_.clear();
    frames_.clear();
    if (batch_.capacity() > 2 && left == 0) {
      // A burst is over: an idle connection keeps no batch storage.
      std::vector<server::QueuedFrame>().swap(batch_);
      std::vector<asio::const_buffer>().swap(frames_);
    }
  }

  // While the main loop idles: writes the queued frames that are due, if
  // nothing else is, as far as the socket takes them at once. False when
  // the loop must run: something else is due, the frames may wait, the
  // writer's turn is taken, the write failed, or the socket left bytes over
  // (they stay for the loop, with the turn held).
  bool flush_now() {
    if (!idle_writes()) return false;
    const auto t = Clock::now();
    if (t >= hb_due_ || t >= rc_due_) return false;
    if (!ws_.is_open() || !ws_.next_layer().try_acquire()) return false;
    batch_.clear();
    const auto taken = queue_->take_if_due(t, batch_, kBatchFrames, kBatchBytes);
    if (!taken.ran || taken.moved == 0) {
      ws_.next_layer().release();
      return taken.ran;  // emptied since the wake, or the loop must look
    }
    frame_batch();
    const auto wrote = write_frames_now();
    if (wrote == Wrote::partly) return false;
    batch_done(taken.left);
    if (wrote == Wrote::failed) return false;
    // More than a batch's worth: the rest goes on the next turn, after
    // whatever else waits on this executor.
    if (taken.left > 0) poke();
    return true;
  }

  // Whether a wake or a tick may write while the loop is parked: nothing else
  // waits for the loop, the socket is written directly, and no re-check is out.
  bool idle_writes() const {
    return direct_writes_ && !inbound_ && !reader_done_ && !unfinished_ && !write_failed_ && !recheck_pending_ &&
           !recheck_outcome_;
  }

  enum class Wrote { whole, partly, failed };
  // Writes frames_ with the writer's turn held, as far as the socket takes
  // them at once. What it leaves over stays for the loop with the turn still
  // held; otherwise the turn goes back.
  Wrote write_frames_now() {
    Rest rest{std::span<const asio::const_buffer>(frames_)};
    beast::error_code ec;
    write_direct(rest, ec);
    if (!ec && beast::buffer_bytes(rest) > 0) {
      unfinished_.emplace(std::move(rest));
      return Wrote::partly;
    }
    ws_.next_layer().release();
    if (ec) {
      write_failed_ = true;
      return Wrote::failed;
    }
    return Wrote::whole;
  }

  // While the main loop idles: the heartbeat and the re-check that fell due,
  // without waking it, when the ping goes out whole at once. False when the
  // loop must run: it closes a silent client, writes what the socket did not
  // take and acts on everything else.
  bool tick_now() {
    if (!s_.rechecks || !idle_writes() || !ws_.is_open()) return false;
    const auto t = Clock::now();
    const bool beating = t >= hb_due_;
    const bool checking = t >= rc_due_;
    if (!beating && !checking) return false;
    if (beating) {
      take_activity();
      if (missed_ + 1 > max_missed() || !ws_.next_layer().try_acquire()) return false;
      std::string text;
      try {
        text = records::write_envelope_json(ping_envelope());
      } catch (...) {
        ws_.next_layer().release();
        return false;
      }
      (void)beat(t);
      unsigned char header[10];
      const std::size_t n = server::text_frame_header(text.size(), header);
      ping_.assign(reinterpret_cast<const char*>(header), n);
      ping_ += text;
      frames_.clear();
      frames_.push_back(asio::buffer(ping_));
      batch_bytes_ = 0;
      const auto wrote = write_frames_now();
      if (wrote == Wrote::partly) return false;  // the loop writes the rest
      frames_.clear();
      if (wrote == Wrote::failed) return false;
    }
    if (checking) {
      start_recheck(t);
      return true;  // the answer arms the next tick
    }
    const auto out_due = queue_->due();
    if (t >= out_due) return false;
    arm_tick(std::min({hb_due_, rc_due_, out_due}));
    return true;
  }

  // The reply's text: written on the pool with the request's work, so a
  // large reply is not serialised on a network thread.
  asio::awaitable<std::optional<std::string>> run_request(records::Envelope request, std::optional<std::string> id) {
    const auto failed = [&id] {
      records::RpcReply r;
      r.error = records::RpcErrorBody{500, "request handler task failed", std::nullopt};
      return reply_text(r, id);
    };
    if (s_.answers_at_once && s_.answers_at_once(request)) {
      // No store and no wait: two hops through the pool would cost more than the answer.
      try {
        auto outcome = s_.handler(request, s_.state, SessionContext{session_.id, session_.user_id});
        if (auto* reply = std::get_if<records::RpcReply>(&outcome)) co_return reply_text(*reply, std::move(id));
      } catch (...) {
      }
      co_return failed();
    }
    using Outcome = std::variant<std::optional<std::string>, HashingSteps<records::RpcReply>>;
    auto job = [handler = s_.handler, state = s_.state, ctx = SessionContext{session_.id, session_.user_id},
                request = std::move(request), id]() -> Outcome {
      auto outcome = handler(request, state, ctx);
      if (auto* reply = std::get_if<records::RpcReply>(&outcome)) return reply_text(*reply, id);
      return std::get<HashingSteps<records::RpcReply>>(std::move(outcome));
    };
    try {
      // The fan-out's sessions wake only once this one was resumed with the reply.
      auto outcome = co_await member_job_guarded(std::move(job));
      if (auto* text = std::get_if<std::optional<std::string>>(&outcome)) co_return std::move(*text);
      auto& steps = std::get<HashingSteps<records::RpcReply>>(outcome);
      // The hash waits its turn on the hashing pool; with no room there the
      // request is answered at once.
      auto hash = std::move(steps.hash);
      bool hashed = false;
      if (s_.hashing) hashed = co_await net::run_hashing(*s_.hashing, std::move(hash));
      if (!hashed) co_return reply_text(steps.busy, std::move(id));
      auto finish = [finish = std::move(steps.finish), id]() mutable { return reply_text(finish(), id); };
      co_return co_await member_job_guarded(std::move(finish));
    } catch (...) {
      co_return failed();
    }
  }

  // ---- teardown ----
  asio::awaitable<void> teardown() {
    if (!registered_) co_return;
    torn_down_ = true;
    auto& st = s_.state;
    const auto view = st.presence->disconnect(session_.user_id, session_.device_id);
    st.hub->unregister(connection_id_);
    queue_->close_receiver();
    // Everyone learns of it, gathered with the other connects and leaves of the moment.
    st.hub->broadcast(hub::presence_frame(view), server::Pace::may_wait);
    st.hub_changed->signal();
    if (view.state == presence::PresenceState::offline) {
      auto job = [state = st, user = session_.user_id] {
        catalog_rpc::mark_position_shares_disconnected(state, user);
      };
      try {
        co_await member_job(std::move(job));
      } catch (...) {
      }
    }
    // The member leaves its calls whatever its other connections.
    if (auto left = ws::leave_every_call(st, session_.user_id); !left.empty()) {
      auto job = [state = st, left = std::move(left)] { ws::announce_calls_left(state, left); };
      try {
        co_await member_job(std::move(job));
      } catch (...) {
      }
    }
    co_return;
  }

  // Stops the reader and waits for it, so nothing outlives the session.
  asio::awaitable<void> finish() {
    if (queue_) queue_->close_receiver();
    stopping_ = true;
    if (read_pending_) {
      cut();
      while (read_pending_) co_await wait_until(Clock::now() + std::chrono::milliseconds(50));
    }
    while (recheck_pending_) co_await wait_until(Clock::now() + std::chrono::milliseconds(50));
    // Nothing pokes any more; a wake already posted still points here.
    while (wake_posted_.load(std::memory_order_acquire))
      co_await wait_until(Clock::now() + std::chrono::milliseconds(50));
    *alive_ = false;
  }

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

namespace ws {

boost::asio::awaitable<void> accept(netio::Stream& stream, net::Request req,
                                    std::shared_ptr<const SessionSettings> settings, std::function<void()> on_welcome) {
  using namespace detail;
  Gate gate(stream);
  websocket::stream<Gate&> ws(gate);
  ws.read_message_max(kMaxMessageBytes);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set("access-control-allow-origin", "*"); }));
  stream.next_layer().expires_after(std::chrono::seconds(30));
  auto [ec] = co_await ws.async_accept(req, asio::as_tuple(use_awaitable));
  stream.next_layer().expires_never();
  if (ec) co_return;
  req = {};  // its fields would otherwise stay allocated for the session's life
  Session session(ws, std::move(settings), std::move(on_welcome));
  co_await session.run();
}

}  // namespace ws
