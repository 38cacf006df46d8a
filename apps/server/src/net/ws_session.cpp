// The session's transport: the writer's gate, the reader, the wakes, the
// writes (the outbound queue's batches, the writes made while the main loop
// idles) and the close, and the WebSocket's accept. The one unit that
// instantiates the WebSocket stream.

#include <algorithm>
#include <array>
#include <string>
#include <cstdio>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "net/ws_accept.hpp"
#include "net/ws_session_impl.hpp"
#include "wire/schema.hpp"

namespace ws::detail {

// At most this much of the outbound queue goes into one gathered write.
constexpr std::size_t kBatchFrames = 256;
constexpr std::size_t kBatchBytes = 262'144;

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

Session::Session(Ws& ws, std::shared_ptr<const SessionSettings> settings, std::function<void()> on_welcome)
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
Session::~Session() {
  if (queue_) queue_->close_receiver();
  if (registered_ && !torn_down_) s_.state.hub->unregister(connection_id_);
  *alive_ = false;
}

asio::awaitable<void> Session::run() {
  start_reader();
  bool ok = co_await handshake();
  if (ok) ok = co_await register_and_snapshot();
  if (ok) co_await main_loop();
  co_await teardown();  // nothing to undo when it never registered
  if (drained_) co_await end_after_drain();
  co_await finish();
}

void Session::give_turn_back() { ws_.next_layer().release(); }
asio::any_io_executor Session::executor() { return ws_.get_executor(); }

void Session::start_reader() {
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
void Session::read_next() {
  read_pending_ = true;
  ws_.async_read_some(asio::buffer(rx_), [this](beast::error_code ec, std::size_t n) {
    read_pending_ = false;
    partial_.assign(rx_.data(), ec ? 0 : n);
    on_read(ec);
  });
}

void Session::on_read(beast::error_code ec) {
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
std::optional<Session::Inbound> Session::take_inbound() {
  if (!inbound_) return std::nullopt;
  std::optional<Inbound> m = std::move(inbound_);
  inbound_.reset();
  const bool hold = serving_ && s_.loads && m->envelope && m->envelope->kind == records::EnvelopeKind::req;
  if (!hold) resume_reads();
  return m;
}

void Session::resume_reads() {
  if (!stopping_ && !reader_done_ && !read_pending_ && !inbound_) read_next();
}

// Wakes the session; safe from any thread while the session lives. Wakes
// given before the first was seen make one. The session ends only once
// its posted wake ran (finish()).
void Session::poke() {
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

void Session::run_poke(void* self) {
  auto& s = *static_cast<Session*>(self);
  s.wake_posted_.store(false, std::memory_order_release);
  s.on_wake();
}

// On the session's executor (the reader and the timers call it there
// directly). Queued frames go out from here while the main
// loop idles, without waking it; anything else (or a socket that does not
// take the bytes at once) wakes the loop. A wake given while the loop is
// busy is kept (one at most) for its next wait.
void Session::on_wake() {
  if (idle_ && flush_now()) return;
  wake_loop();
}

void Session::wake_loop() {
  if (waiting_) {
    waiting_ = false;
    wake_.cancel();
  } else {
    woken_ = true;
  }
}

// Waits until something happened or `until` passed. The deadline timer is
// set again only when the deadline changes, so waking costs no timer work.
asio::awaitable<void> Session::wait_until(Clock::time_point until) {
  arm_tick(until);
  if (woken_) {
    woken_ = false;
    co_return;
  }
  waiting_ = true;
  co_await wake_.async_wait(asio::as_tuple(use_awaitable));
  waiting_ = false;
}

void Session::arm_tick(Clock::time_point until) {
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
class Session::Guard {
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
void Session::cut() {
  beast::error_code ec;
  beast::get_lowest_layer(ws_).socket().shutdown(asio::socket_base::shutdown_both, ec);
  beast::get_lowest_layer(ws_).socket().close(ec);
}

// Writes whole frames with as few system calls as the buffers allow, in
// turn with the stream's own control frames; bounded by the send time-out.
// Nothing more goes out once a close frame was sent or received.
asio::awaitable<bool> Session::write_frames(std::span<const asio::const_buffer> frames) {
  if (!ws_.is_open()) co_return false;
  // A batch begun while the loop idled goes out whole first.
  if (unfinished_ && !co_await finish_batch()) co_return false;
  if (!ws_.next_layer().try_acquire()) co_await ws_.next_layer().async_acquire(use_awaitable);
  Rest rest(frames);
  beast::error_code ec;
  write_direct(rest, ec);
  co_return co_await write_rest(rest, ec);
}

// What the socket takes now needs no wait, no timer and no handler. Runs
// with the writer's turn held.
void Session::write_direct(Rest& rest, beast::error_code& ec) {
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
asio::awaitable<bool> Session::write_rest(Rest& rest, beast::error_code ec) {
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
asio::awaitable<bool> Session::send_message(std::string_view text) {
  unsigned char header[10];
  const std::size_t n = server::text_frame_header(text.size(), header);
  const std::array<asio::const_buffer, 2> frame{asio::buffer(header, n), asio::buffer(text.data(), text.size())};
  co_return co_await write_frames(frame);
}

asio::awaitable<bool> Session::send_message(const ReplyText& text) {
  unsigned char header[10];
  const std::size_t n = server::text_frame_header(text.size(), header);
  const std::string_view before = std::string_view(text.envelope).substr(0, text.at);
  const std::string_view after = std::string_view(text.envelope).substr(text.at);
  const std::array<asio::const_buffer, 4> frame{asio::buffer(header, n), asio::buffer(before.data(), before.size()),
                                                asio::buffer(text.held.data(), text.held.size()),
                                                asio::buffer(after.data(), after.size())};
  co_return co_await write_frames(frame);
}

void Session::warn_oversize(std::size_t size) {
  if (size <= kMaxMessageBytes) return;
  std::fprintf(stderr,
               "[ws] WARN: outbound frame of %zu B exceeds the advertised max_frame_bytes (1048576) \xE2\x80\x94 the "
               "cap is inbound-enforced only (R3 Option A, 2026-08-17); recurring oversize means the "
               "snapshot-paging decision should be revisited\n",
               size);
}

asio::awaitable<bool> Session::send_envelope(const records::Envelope& e) {
  std::string text;
  try {
    text = records::write_envelope_json(e);
  } catch (...) {
    co_return false;
  }
  warn_oversize(text.size());
  co_return co_await send_message(text);
}

asio::awaitable<void> Session::close_with(records::SessionCloseCode code) {
  const auto notice = wire::write_value(records::CloseNotice{code});
  if (co_await send_envelope(envelope(records::EnvelopeKind::error, notice))) {
    // The peer's close frame arrives through the reader's pending read; a
    // peer that keeps the connection open and says nothing is cut.
    Guard guard(*this, s_.outbound.close_timeout);
    co_await ws_.async_close(websocket::close_reason{}, asio::as_tuple(use_awaitable));
  }
}

// After the last frame of a connection the hub dropped: the end of the
// stream follows what was written, and what the peer still sends is read
// and dropped until it ends its side too, or the close time-out passes.
// Closing at once would answer the peer's next bytes (a pong) with a reset,
// which discards whatever the socket has not sent yet.
asio::awaitable<void> Session::end_after_drain() {
  auto& socket = beast::get_lowest_layer(ws_).socket();
  beast::error_code ec;
  // Never in the middle of a control frame the stream writes itself.
  if (!ws_.next_layer().try_acquire()) co_await ws_.next_layer().async_acquire(use_awaitable);
  socket.shutdown(asio::socket_base::shutdown_send, ec);
  ws_.next_layer().release();
  if (ec) co_return;
  Guard guard(*this, s_.outbound.close_timeout);
  // What comes now is read past the WebSocket stream: its reader stops.
  stopping_ = true;
  if (read_pending_) socket.cancel(ec);
  while (read_pending_) co_await wait_until(Clock::now() + std::chrono::milliseconds(50));
  for (;;) {
    auto [rec, n] = co_await socket.async_read_some(asio::buffer(rx_), asio::as_tuple(use_awaitable));
    (void)n;
    if (rec) break;
  }
}

// Stops the reader and waits for it, so nothing outlives the session.
asio::awaitable<void> Session::finish() {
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

// ---- outbound queue ----
// Everything queued (up to one batch's worth) in one gathered write of the
// shared frames. False when the session ends: the hub dropped this
// connection and the queue is drained, or the write failed.
asio::awaitable<bool> Session::send_queued() {
  if (unfinished_) co_return co_await finish_batch();
  batch_.clear();
  if (queue_->take(batch_, kBatchFrames, kBatchBytes) == 0) {
    drained_ = queue_->sender_closed();
    co_return false;
  }
  frame_batch();
  const bool ok = co_await write_frames(frames_);
  batch_done(queue_->size_hint());
  co_return ok;
}

// The rest of a batch the socket did not take at once.
asio::awaitable<bool> Session::finish_batch() {
  auto rest = std::move(*unfinished_);
  unfinished_.reset();
  const bool ok = co_await write_rest(rest, {});
  batch_done(queue_->size_hint());
  co_return ok;
}

// The frames taken into batch_ as buffers in frames_.
void Session::frame_batch() {
  frames_.clear();
  batch_bytes_ = 0;
  for (const auto& f : batch_) {
    warn_oversize(f.size);
    frames_.push_back(asio::buffer(f.frame->bytes));
    batch_bytes_ += f.size;
  }
}

// `left`: frames still queued.
void Session::batch_done(std::size_t left) {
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
bool Session::flush_now() {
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
bool Session::idle_writes() const {
  return direct_writes_ && !inbound_ && !reader_done_ && !unfinished_ && !write_failed_ && !recheck_pending_ &&
         !recheck_outcome_;
}

// Writes frames_ with the writer's turn held, as far as the socket takes
// them at once. What it leaves over stays for the loop with the turn still
// held; otherwise the turn goes back.
Session::Wrote Session::write_frames_now() {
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
bool Session::tick_now() {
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
