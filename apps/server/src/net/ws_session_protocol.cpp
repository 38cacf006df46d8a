// The session's protocol above the frames: the hello (with its optional
// identity proof) and the welcome, the registration in the hub and the
// snapshot frames, the main loop with its heartbeat, session re-checks and
// requests (rate limit, admission, the handler's run and the reply), and the
// teardown.

#include <algorithm>
#include <array>
#include <cstdio>
#include <expected>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "auth/db.hpp"
#include "common/id.hpp"
#include "identity/server_key.hpp"
#include "live/frames.hpp"
#include "net/hashing.hpp"
#include "net/rechecks.hpp"
#include "net/ws_session_impl.hpp"
#include "records/identity.hpp"
#include "rpc/seams/position_hooks.hpp"
#include "rpc/session/session_calls.hpp"
#include "wire/schema.hpp"
#include "wire/writer.hpp"

// GCC 12 takes a coroutine's frame for a class with linkage when this file is
// compiled inside a batch rather than alone, and warns (-Wsubobject-linkage)
// for every lambda or local type the frame keeps across a suspension. The
// frame is local to a non-inline function of this unit, so nothing of it can
// differ between units: a false warning, kept off for this file only (the
// pop below restores it for the batch's next files).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif

namespace ws::detail {

namespace session_memory {

// A reply at least this large was written from many records on the pool's
// threads.
constexpr std::size_t kLargeReplyBytes = 16 * 1024 * 1024;

// glibc keeps what a thread freed in that thread's arena for its next use:
// after a large reply, hundreds of MiB stayed with the process. Handed back
// to the system at once instead.
void give_back_freed() {
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

}  // namespace session_memory

records::Envelope Session::envelope(records::EnvelopeKind kind, nlohmann::json payload,
                                  std::optional<std::string> id) {
  records::Envelope e;
  e.kind = kind;
  e.id = std::move(id);
  e.payload = std::move(payload);
  return e;
}

// ---- handshake ----
// The next envelope, or none when the client sent something else or left.
asio::awaitable<std::optional<records::Envelope>> Session::next_envelope(Clock::time_point deadline) {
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

std::optional<records::Hello> Session::read_hello(records::Envelope& e) {
  if (e.kind != records::EnvelopeKind::hello) return std::nullopt;
  auto h = wire::read_value<records::Hello>(std::move(e.payload));
  if (!h) return std::nullopt;
  return std::move(*h);
}

asio::awaitable<bool> Session::handshake() {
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
asio::awaitable<bool> Session::register_and_snapshot() {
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

// ---- teardown ----
asio::awaitable<void> Session::teardown() {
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

// The loop's state lives in the session and each source's work in a
// coroutine of its own, so the frame an idle connection keeps is small.
asio::awaitable<void> Session::main_loop() {
  co_await serve();
  if (unfinished_) {
    // Nothing more goes out: the writer's turn goes back to the stream.
    unfinished_.reset();
    give_turn_back();
    batch_done(1);
  }
}

asio::awaitable<void> Session::serve() {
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
asio::awaitable<bool> Session::heartbeat() {
  if (!beat(Clock::now())) {
    co_await close_with(records::SessionCloseCode::slowConsumer);
    co_return false;
  }
  co_return co_await send_envelope(ping_envelope());
}

// Signs of life since the last look reset the heartbeat's count.
void Session::take_activity() {
  if (!activity_) return;
  activity_ = false;
  missed_ = 0;
}

// A heartbeat tick: false when the client stayed silent too long.
bool Session::beat(Clock::time_point now) {
  const auto period = std::chrono::milliseconds(std::max<std::uint32_t>(s_.heartbeat.interval_ms, 1));
  // Late ticks are delayed rather than bunched up.
  hb_due_ = on_grid(std::max(hb_due_ + period, now), period);
  ++missed_;
  return missed_ <= max_missed();
}

std::uint32_t Session::max_missed() const {
  return std::max<std::uint32_t>(s_.heartbeat.timeout_ms / std::max<std::uint32_t>(s_.heartbeat.interval_ms, 1), 1);
}

records::Envelope Session::ping_envelope() {
  return envelope(records::EnvelopeKind::ping, nullptr, common::new_id("png"));
}

asio::awaitable<bool> Session::recheck() {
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

void Session::next_recheck(Clock::time_point now) {
  const auto period = std::max(s_.recheck_interval, std::chrono::milliseconds(1));
  rc_due_ = on_grid(std::max(rc_due_ + period, now), period);
}

// The re-check as one of the batch the connections share. Until its answer
// the loop takes nothing else, as if it awaited it.
void Session::start_recheck(Clock::time_point now) {
  next_recheck(now);
  recheck_pending_ = true;
  try {
    s_.rechecks->submit(token_hash_, session_.id, executor(),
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
void Session::on_recheck(auth::SessionCheck check) {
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
asio::awaitable<bool> Session::act_on_recheck(auth::SessionCheck check) {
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
Clock::time_point Session::on_grid(Clock::time_point t, Clock::duration period) {
  const Clock::duration step = std::clamp<Clock::duration>(period / 20, std::chrono::milliseconds(1),
                                                           std::chrono::seconds(1));
  const auto rest = t.time_since_epoch() % step;
  return rest == Clock::duration::zero() ? t : t + (step - rest);
}

asio::awaitable<bool> Session::handle_inbound() {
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
  if (!s_.state.hub->is_registered(connection_id_)) {
    // Dropped by the hub: nothing more is served, but what it queued before
    // still goes out, in order, before the session ends.
    while (co_await send_queued()) {
    }
    co_return false;
  }
  auto request_id = e->id;
  const auto t = Clock::now();
  tokens_ = std::min(256.0, tokens_ + std::chrono::duration<double>(t - last_refill_).count() * 128.0);
  last_refill_ = t;
  std::optional<ReplyText> text;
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
    text = reply_text(std::move(reply), std::move(request_id));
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
  const bool sent = co_await send_message(*text);
  if (text->size() >= session_memory::kLargeReplyBytes) {
    text.reset();
    session_memory::give_back_freed();
  }
  co_return sent;
}

// The "res" envelope of a reply; none when it cannot be written. A result
// written as text stays where it is: a mark stands in for it while the
// envelope is written, and the frame goes out in parts around it. The mark
// is a NUL byte, which written JSON never holds (strings escape it).
std::optional<Session::ReplyText> Session::reply_text(records::RpcReply reply, std::optional<std::string> id) {
  try {
    ReplyText out;
    std::optional<nlohmann::json> result = std::move(reply.result);
    reply.result.reset();
    std::optional<std::vector<std::uint8_t>> held;
    if (result && (held = wire::take_written_json_text(*result))) *result = wire::written_json(std::string(1, '\0'));
    auto payload = wire::write_value(reply);
    if (result) payload["result"] = std::move(*result);
    wire::write_text(out.envelope, envelope(records::EnvelopeKind::res, std::move(payload), std::move(id)));
    out.at = out.envelope.size();
    if (held) {
      out.at = out.envelope.find('\0');
      if (out.at == std::string::npos) return std::nullopt;
      out.envelope.erase(out.at, 1);
      out.held = std::move(*held);
    }
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

// Waits until the member may have one more request on the pool.
asio::awaitable<void> Session::admit() {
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

// The reply's text: written on the pool with the request's work, so a
// large reply is not serialised on a network thread.
asio::awaitable<std::optional<Session::ReplyText>> Session::run_request(records::Envelope request, std::optional<std::string> id) {
  const auto failed = [&id] {
    records::RpcReply r;
    r.error = records::RpcErrorBody{500, "request handler task failed", std::nullopt};
    return reply_text(std::move(r), id);
  };
  if (s_.answers_at_once && s_.answers_at_once(request)) {
    // No store and no wait: two hops through the pool would cost more than the answer.
    try {
      auto outcome = s_.handler(request, s_.state, SessionContext{session_.id, session_.user_id});
      if (auto* reply = std::get_if<records::RpcReply>(&outcome))
        co_return reply_text(std::move(*reply), std::move(id));
    } catch (...) {
    }
    co_return failed();
  }
  using Outcome = std::variant<std::optional<ReplyText>, HashingSteps<records::RpcReply>>;
  const auto long_read = s_.long_read ? s_.long_read(request) : std::nullopt;
  auto job = [handler = s_.handler, state = s_.state, ctx = SessionContext{session_.id, session_.user_id},
              request = std::move(request), id]() -> Outcome {
    auto outcome = handler(request, state, ctx);
    if (auto* reply = std::get_if<records::RpcReply>(&outcome)) return reply_text(std::move(*reply), id);
    return std::get<HashingSteps<records::RpcReply>>(std::move(outcome));
  };
  try {
    // The fan-out's sessions wake only once this one was resumed with the reply.
    auto outcome = co_await member_job_guarded(std::move(job), long_read);
    if (auto* text = std::get_if<std::optional<ReplyText>>(&outcome)) co_return std::move(*text);
    auto& steps = std::get<HashingSteps<records::RpcReply>>(outcome);
    // The hash waits its turn on the hashing pool; with no room there the
    // request is answered at once.
    auto hash = std::move(steps.hash);
    bool hashed = false;
    if (s_.hashing) hashed = co_await net::run_hashing(*s_.hashing, std::move(hash));
    if (!hashed) co_return reply_text(std::move(steps.busy), std::move(id));
    auto finish = [finish = std::move(steps.finish), id]() mutable { return reply_text(finish(), id); };
    co_return co_await member_job_guarded(std::move(finish));
  } catch (...) {
    co_return failed();
  }
}

}  // namespace ws::detail

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
