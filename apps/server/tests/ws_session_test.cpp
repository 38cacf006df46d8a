// The WebSocket session in-process, with short timings through its settings:
// heartbeat, re-check, the hello deadline and the outbound budget.

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>

#include "common/bounded_pool.hpp"
#include "live/frames.hpp"
#include "net/rechecks.hpp"
#include "net/server.hpp"
#include "net/ws_accept.hpp"
#include "rpc_fixture.hpp"
#include "support/http_client.hpp"
#include "support/member.hpp"
#include "support/ws_client.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using rpc_test::json;

// Long enough for anything a test waits for on a machine whose every core
// is busy; a wait that runs out fails its case.
constexpr auto kPatience = 30s;

// Runs a session, then tells that it ended.
asio::awaitable<void> told_at_end(asio::awaitable<void> session, std::function<void()> ended) {
  co_await std::move(session);
  ended();
}

class WsSession : public rpc_test::RpcFixture {
 protected:
  void SetUp() override {
    RpcFixture::SetUp();
    state_.presence = std::make_shared<presence::PresenceRegistry>();
    add_account("usr_a", "alice");
    add_device("dev_1", "usr_a", "desk", "linux");
    add_session("ses_a", "usr_a");
  }
  void TearDown() override {
    open_hashing();
    EXPECT_TRUE(wait_for_connections(0)) << "a session outlived its case";
    if (ioc_) {
      ioc_->stop();
      runner_.join();
      pool_.join();
    }
  }

  void start(std::function<void(ws::SessionSettings&)> tweak) {
    ioc_ = std::make_unique<asio::io_context>();
    acceptor_ = std::make_unique<net::tcp::acceptor>(*ioc_, net::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor_->local_endpoint().port();
    auto upgrades = std::make_shared<net::Upgrades>();
    upgrades->ws = [this, tweak](netio::Stream& s, net::Request req, const net::RequestContext&) {
      ws::SessionSettings settings;
      settings.state = state_;
      settings.blocking = &pool_;
      settings.hashing = &hashing_;
      settings.handler = ws::dispatch_request;
      tweak(settings);
      return told_at_end(ws::accept(s, std::move(req), std::make_shared<const ws::SessionSettings>(std::move(settings))),
                         [this] {
                           std::lock_guard lock(ended_mu_);
                           ++sessions_ended_;
                           ended_.notify_all();
                         });
    };
    asio::co_spawn(*ioc_,
                   net::serve(*acceptor_, std::make_shared<net::Router>(), nullptr, {}, "accept failed: ", upgrades),
                   asio::detached);
    runner_ = std::thread([this] { ioc_->run(); });
  }

  // Sessions end a moment after their client saw the close.
  bool wait_for_connections(std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (state_.hub->connection_count() != n && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    return state_.hub->connection_count() == n;
  }

  // Whether `n` sessions have run to their end, their sockets closed with them, in time.
  bool wait_for_sessions_ended(std::size_t n) {
    std::unique_lock lock(ended_mu_);
    return ended_.wait_for(lock, kPatience, [&] { return sessions_ended_ >= n; });
  }

  std::unique_ptr<support::WsClient> signed_in(const std::string& session = "ses_a") {
    auto c = std::make_unique<support::WsClient>("127.0.0.1", port_);
    c->send_text(support::hello_frame("token-" + session).dump());
    return c;
  }

  // A signed-in client, registered, with the given outbound bounds and no
  // heartbeat or re-check on the way; null when it did not get that far.
  std::unique_ptr<support::WsClient> quiet_reader(
      std::uint64_t max_frames, std::uint64_t max_bytes,
      std::chrono::milliseconds close_timeout = ws::OutboundLimits{}.close_timeout) {
    start([=](ws::SessionSettings& s) {
      s.heartbeat = {60'000, 180'000};
      s.recheck_interval = 1h;
      s.outbound.max_queued_frames = max_frames;
      s.outbound.max_queued_bytes = max_bytes;
      s.outbound.close_timeout = close_timeout;
    });
    auto c = signed_in();
    const auto welcome = c->read_text();
    if (!welcome || json::parse(*welcome)["kind"] != "welcome") return nullptr;
    if (!wait_for_connections(1)) return nullptr;
    return c;
  }

  // Kinds (or frame types) of everything until the server closes, and the close code.
  std::pair<std::vector<std::string>, std::string> until_closed(support::WsClient& c) {
    std::vector<std::string> seen;
    std::string close;
    while (auto text = c.read_text()) {
      const json e = json::parse(*text);
      if (e["kind"] == "error") close = e["payload"]["close"];
      seen.push_back(e["kind"] == "event" ? e["payload"]["type"].get<std::string>() : e["kind"].get<std::string>());
    }
    return {seen, close};
  }

  // Fills the hashing pool (one thread, no queue) with a job that waits for open_hashing().
  void hold_hashing() {
    auto running = std::make_shared<std::promise<void>>();
    auto started = running->get_future();
    ASSERT_TRUE(hashing_.try_post([running, opened = hashing_opened_] {
      running->set_value();
      opened.wait();
    }));
    ASSERT_EQ(started.wait_for(kPatience), std::future_status::ready) << "the held hash never started";
  }
  // Lets the held job go and waits until its place in the pool is back.
  void open_hashing() {
    if (!hashing_held_) return;
    hashing_gate_.set_value();
    hashing_held_ = false;
    hashing_.wait_for_room();
  }

  // The reply payload of request `id`, pings answered on the way; null when the connection ends first.
  static json reply_to(support::WsClient& c, const std::string& id) {
    while (auto text = c.read_text()) {
      const json e = json::parse(*text);
      if (e["kind"] == "ping") c.send_text(R"({"v":1,"kind":"pong","payload":null})");
      if (e["kind"] == "res" && e["id"] == id) return e["payload"];
    }
    return nullptr;
  }
  static void send_request(support::WsClient& c, const std::string& id, const std::string& method, json params) {
    c.send_text(json({{"v", 1}, {"kind", "req"}, {"id", id}, {"payload", {{"method", method}, {"params", params}}}})
                    .dump());
  }

  // Sessions that ran to their end; they outlive the I/O context.
  std::mutex ended_mu_;
  std::condition_variable ended_;
  std::size_t sessions_ended_ = 0;
  std::unique_ptr<asio::io_context> ioc_;
  std::unique_ptr<net::tcp::acceptor> acceptor_;
  asio::thread_pool pool_{2};
  // Gone before the I/O context: a hash finishing meanwhile resumes nothing.
  common::BoundedPool hashing_{1, 0};
  std::promise<void> hashing_gate_;
  std::shared_future<void> hashing_opened_ = hashing_gate_.get_future().share();
  bool hashing_held_ = true;
  std::thread runner_;
  unsigned short port_ = 0;
};

// A password change needs a hash; with the hashing pool full it is refused at
// once and changes nothing, while requests that need no hash go on. Once the
// pool has room the same change goes through it.
TEST_F(WsSession, APasswordChangeIsRefusedWhileTheHashingPoolIsFull) {
  start([](ws::SessionSettings& s) {
    s.heartbeat = {60'000, 180'000};
    s.recheck_interval = 1h;
  });
  auto c = signed_in();
  ASSERT_EQ(json::parse(*c->read_text())["kind"], "welcome");
  ASSERT_NO_FATAL_FAILURE(hold_hashing());

  const json change{{"currentPassword", rpc_test::kPassword}, {"newPassword", "new-password-1"}};
  send_request(*c, "busy", "auth.password.change", change);
  EXPECT_EQ(reply_to(*c, "busy"),
            json({{"error",
                   {{"code", 503},
                    {"message",
                     "password not changed: the server could not complete it and nothing was changed - try "
                     "again"}}}}));
  send_request(*c, "list", "auth.sessions.list", json::object());
  const json listed = reply_to(*c, "list");
  EXPECT_EQ(listed["result"].size(), 1u) << listed;
  EXPECT_EQ(store_->account_by_id("usr_a")->password_hash, *hash_);

  // Back once the held hash has given its place back, not merely ended.
  open_hashing();
  send_request(*c, "done", "auth.password.change", change);
  EXPECT_EQ(reply_to(*c, "done"),
            json({{"result", {{"changed", true}, {"connectionsClosed", 0}, {"sessionsRevoked", 0}}}}));
  EXPECT_NE(store_->account_by_id("usr_a")->password_hash, *hash_);
}

// "ping" needs no store: it is answered while every thread of the blocking
// pool is held, and the requests that need the pool go on once it is free.
TEST_F(WsSession, APingIsAnsweredWhileTheBlockingPoolIsHeld) {
  start([](ws::SessionSettings& s) {
    s.heartbeat = {60'000, 180'000};
    s.recheck_interval = 1h;
    s.answers_at_once = ws::answers_at_once;
  });
  auto c = signed_in();
  ASSERT_EQ(json::parse(*c->read_text())["kind"], "welcome");
  // The session's own start-up work on the pool is over once a request was answered.
  send_request(*c, "first", "auth.sessions.list", json::object());
  ASSERT_EQ(reply_to(*c, "first")["result"].size(), 1u);

  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<int> holding{0};
  for (int i = 0; i < 2; ++i)
    asio::post(pool_, [opened, &holding] {
      holding.fetch_add(1);
      opened.wait();
    });
  // The pool's threads are let go however the test ends.
  struct Open {
    std::promise<void>& gate;
    bool done = false;
    void now() {
      if (!done) gate.set_value();
      done = true;
    }
    ~Open() { now(); }
  } open{gate};
  const auto held_by = std::chrono::steady_clock::now() + kPatience;
  while (holding.load() < 2 && std::chrono::steady_clock::now() < held_by) std::this_thread::yield();
  ASSERT_EQ(holding.load(), 2) << "the pool's threads were never all held";

  send_request(*c, "p", "ping", nullptr);
  EXPECT_EQ(reply_to(*c, "p"), json({{"result", {{"pong", true}}}}));
  send_request(*c, "q", "ping", json::object());
  EXPECT_EQ(reply_to(*c, "q"), json({{"result", {{"pong", true}}}}));

  open.now();
  send_request(*c, "list", "auth.sessions.list", json::object());
  EXPECT_EQ(reply_to(*c, "list")["result"].size(), 1u);
}

TEST(AnswersAtOnce, OnlyAPingThatNamesNoBoard) {
  const struct {
    json payload;
    bool at_once;
  } cases[] = {
      {{{"method", "ping"}, {"params", nullptr}}, true},
      {{{"method", "ping"}}, true},
      {{{"method", "ping"}, {"params", json::object()}}, true},
      {{{"method", "ping"}, {"params", json::array({"boardId"})}}, true},
      {{{"method", "ping"}, {"params", {{"boardId", "board-1"}}}}, false},
      {{{"method", "server.info"}, {"params", nullptr}}, false},
      {{{"method", "castrel.tactical.ping"}, {"params", nullptr}}, false},
      {{{"method", 7}}, false},
      {json("ping"), false},
  };
  for (const auto& c : cases) {
    records::Envelope e;
    e.payload = c.payload;
    EXPECT_EQ(ws::answers_at_once(e), c.at_once) << c.payload;
  }
}

TEST_F(WsSession, SilentClientGetsThreePingsThenSlowConsumer) {
  start([](ws::SessionSettings& s) {
    s.heartbeat = {30, 90};
    s.recheck_interval = 1h;
  });
  auto c = signed_in();
  const auto [seen, close] = until_closed(*c);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "ping"), 3);
  EXPECT_EQ(close, "slowConsumer");
  EXPECT_EQ(seen.front(), "welcome");
  EXPECT_TRUE(c->closed_without_code());
}

TEST_F(WsSession, ClientMessagesKeepTheHeartbeatAlive) {
  start([](ws::SessionSettings& s) {
    s.heartbeat = {30, 90};
    s.recheck_interval = 1h;
  });
  auto c = signed_in();
  int pings = 0;
  while (pings < 8) {
    auto text = c->read_text();
    ASSERT_TRUE(text.has_value()) << "closed after " << pings << " pings";
    if (json::parse(*text)["kind"] == "ping") {
      ++pings;
      c->send_text(R"({"v":1,"kind":"pong","payload":null})");
    }
  }
}

TEST_F(WsSession, RecheckEndsARevokedSession) {
  start([](ws::SessionSettings& s) {
    s.heartbeat = {60'000, 180'000};
    s.recheck_interval = 20ms;
  });
  auto c = signed_in();
  ASSERT_EQ(json::parse(*c->read_text())["kind"], "welcome");
  ASSERT_TRUE(state_.auth->revoke_session("usr_a", "ses_a").has_value());
  const auto [seen, close] = until_closed(*c);
  EXPECT_EQ(close, "authFailed");
  wait_for_connections(0);
  EXPECT_EQ(state_.hub->connection_count(), 0u);
}

// Connections whose re-checks share one store read: the revoked session
// ends, the other one goes on being re-checked and served.
TEST_F(WsSession, SharedRechecksEndOnlyTheRevokedSession) {
  add_session("ses_b", "usr_a");
  auto rechecks = std::make_shared<ws::Rechecks>(pool_, state_.auth);
  start([rechecks](ws::SessionSettings& s) {
    s.heartbeat = {60'000, 180'000};
    s.recheck_interval = 20ms;
    s.rechecks = rechecks;
  });
  auto a = signed_in("ses_a");
  auto b = signed_in("ses_b");
  ASSERT_EQ(json::parse(*a->read_text())["kind"], "welcome");
  ASSERT_EQ(json::parse(*b->read_text())["kind"], "welcome");
  ASSERT_TRUE(state_.auth->revoke_session("usr_a", "ses_a").has_value());
  EXPECT_EQ(until_closed(*a).second, "authFailed");
  wait_for_connections(1);
  EXPECT_EQ(state_.hub->connection_count(), 1u);
  send_request(*b, "p", "ping", nullptr);
  EXPECT_FALSE(reply_to(*b, "p").is_null()) << "the valid session stays served";
  EXPECT_EQ(state_.hub->connection_count(), 1u);
}

// With shared re-checks on the heartbeat's cadence an idle connection is
// pinged and re-checked without its loop: the heartbeat still counts a silent
// client out after three pings, and a client that answers stays until its
// session is revoked. The answering client never stops reading: whatever the
// test waits for (the silent one's end, the revoking write) is waited for
// between its pings, so its silence is never the test's own.
TEST_F(WsSession, SharedRechecksKeepTheHeartbeatsRules) {
  add_session("ses_b", "usr_a");
  auto rechecks = std::make_shared<ws::Rechecks>(pool_, state_.auth);
  start([rechecks](ws::SessionSettings& s) {
    s.heartbeat = {50, 150};
    s.recheck_interval = 50ms;
    s.rechecks = rechecks;
  });
  auto silent = signed_in("ses_a");
  auto talking = signed_in("ses_b");
  // The silent one is read on a thread of its own while the other answers.
  auto silent_end = std::async(std::launch::async, [&] { return until_closed(*silent); });
  const auto ready = [](const auto& f) { return f.wait_for(0s) == std::future_status::ready; };

  int pings = 0;
  std::string last;
  while (pings < 8 || !ready(silent_end)) {
    auto text = talking->read_text();
    ASSERT_TRUE(text.has_value()) << "closed after " << pings << " pings, last " << last;
    last = *text;
    if (json::parse(*text)["kind"] == "ping") {
      ++pings;
      talking->send_text(R"({"v":1,"kind":"pong","payload":null})");
    }
  }
  const auto [seen, close] = silent_end.get();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "ping"), 3);
  EXPECT_EQ(close, "slowConsumer");
  send_request(*talking, "p", "ping", nullptr);
  EXPECT_EQ(reply_to(*talking, "p"), json({{"result", {{"pong", true}}}}));
  // A commit may take longer than the heartbeat's timeout on a loaded disk.
  auto revoking = std::async(std::launch::async, [&] { return state_.auth->revoke_session("usr_a", "ses_b"); });
  std::string revoked;
  while (auto text = talking->read_text()) {
    const json e = json::parse(*text);
    if (e["kind"] == "ping") talking->send_text(R"({"v":1,"kind":"pong","payload":null})");
    if (e["kind"] == "error") revoked = e["payload"]["close"];
  }
  ASSERT_TRUE(revoking.get().has_value());
  EXPECT_EQ(revoked, "authFailed");
  wait_for_connections(0);
  EXPECT_EQ(state_.hub->connection_count(), 0u);
}

TEST_F(WsSession, HelloMustComeInTime) {
  start([](ws::SessionSettings& s) { s.hello_timeout = 100ms; });
  support::WsClient c("127.0.0.1", port_);
  const auto [seen, close] = until_closed(c);
  EXPECT_EQ(close, "protocolViolation");
  EXPECT_EQ(seen, std::vector<std::string>{"error"});
}

TEST_F(WsSession, AClientThatDoesNotDrainIsDropped) {
  start([](ws::SessionSettings& s) {
    s.heartbeat = {60'000, 180'000};
    s.recheck_interval = 1h;
    s.outbound.max_queued_frames = 2;
  });
  auto c = signed_in();
  ASSERT_EQ(json::parse(*c->read_text())["kind"], "welcome");
  wait_for_connections(1);
  ASSERT_EQ(state_.hub->connection_count(), 1u);
  testing::internal::CaptureStderr();
  // Frames large enough to fill the socket's buffers however large the
  // machine lets them grow: until they are full the session keeps draining.
  for (int i = 0; i < 5'000 && state_.hub->connection_count() > 0; ++i)
    state_.hub->broadcast(hub::channel_deleted_frame(std::string(60'000, 'x')));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(state_.hub->connection_count(), 0u);
  EXPECT_NE(log.find("is not draining its outbound queue (2 frames)"), std::string::npos) << log;
  // The session sends what it had queued and then ends.
  const auto [seen, close] = until_closed(*c);
  EXPECT_EQ(close, "");
}

// The channelDeleted frames in what the client reads, as their ids, until
// `count` came or the connection ended; a ping is answered on the way.
std::vector<std::string> deleted_channels(support::WsClient& c, std::size_t count) {
  std::vector<std::string> ids;
  while (ids.size() < count) {
    auto text = c.read_text();
    if (!text) break;
    const json e = json::parse(*text);
    if (e["kind"] == "ping") c.send_text(R"({"v":1,"kind":"pong","payload":null})");
    if (e["kind"] == "event" && e["payload"]["type"] == "channelDeleted")
      ids.push_back(e["payload"]["channelId"].get<std::string>());
  }
  return ids;
}

// Frame i's id: its number, then padding up to a text of `size` bytes.
std::string numbered(std::size_t i, std::size_t size, std::size_t overhead) {
  std::string id = std::to_string(1'000'000 + i);
  id.resize(size - overhead, 'x');
  return id;
}

// The numbers of ids made by numbered(): which frames are missing, extra or
// out of place, without the padding.
std::vector<std::string> numbers(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) out.push_back(id.substr(0, id.find('x')));
  return out;
}

// Numbered frames of `size` bytes each, broadcast until the hub drops the
// connection (at most `limit` of them): the ids of those it took.
std::vector<std::string> broadcast_until_dropped(server::Hub& to, std::size_t size, std::size_t limit) {
  const std::size_t overhead = (*server::serialize_frame(hub::channel_deleted_frame("")))->text_size();
  std::vector<std::string> accepted;
  for (std::size_t i = 0; i < limit; ++i) {
    std::string id = numbered(i, size, overhead);
    to.broadcast(hub::channel_deleted_frame(id));
    if (to.connection_count() == 0) break;
    accepted.push_back(std::move(id));
  }
  return accepted;
}

// A reader that does not read while frames pile up in its queue: a burst
// queued before the session wakes, then more while the socket holds its
// writes back. Every frame arrives, whole and in order, whatever its size
// (either side of each header size, and larger than a batch).
TEST_F(WsSession, FramesPiledUpForASlowReaderArriveWholeAndInOrder) {
  auto c = quiet_reader(1'000'000, std::uint64_t{1} << 32);
  ASSERT_TRUE(c);
  const std::size_t overhead = (*server::serialize_frame(hub::channel_deleted_frame("")))->text_size();
  ASSERT_LT(overhead + 7, 125u);
  const std::size_t sizes[] = {overhead + 7, 125, 126, 127, 2'000, 65'535, 65'536, 65'537, 270'000};
  std::vector<std::string> sent;
  const auto send = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t size = sizes[sent.size() % std::size(sizes)];
      sent.push_back(numbered(sent.size(), size, overhead));
      state_.hub->broadcast(hub::channel_deleted_frame(sent.back()));
    }
  };
  {
    server::PassWakes held;  // all of them queued before the session wakes
    send(126);
  }
  send(126);
  ASSERT_EQ(state_.hub->connection_count(), 1u);
  const auto got = deleted_channels(*c, sent.size());
  ASSERT_EQ(got.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(got[i], sent[i]) << "frame " << i;
}

// A queue that reaches its bound while the socket holds the session's
// batches back: the connection is dropped as before, and what was queued
// before the refused frame still goes out, in order, with nothing after it,
// even when the client's answer to the session's ping comes after the
// session wrote its last frame.
TEST_F(WsSession, AQueueFullWhileBatchesAreInFlightDropsTheConnection) {
  auto c = quiet_reader(8, ws::OutboundLimits{}.max_queued_bytes);
  ASSERT_TRUE(c);
  const std::size_t overhead = (*server::serialize_frame(hub::channel_deleted_frame("")))->text_size();
  testing::internal::CaptureStderr();
  std::vector<std::string> accepted;
  for (std::size_t i = 0; i < 5'000; ++i) {
    std::string id = numbered(i, 60'000, overhead);
    state_.hub->broadcast(hub::channel_deleted_frame(id));
    if (state_.hub->connection_count() == 0) break;
    accepted.push_back(std::move(id));
    // The session has taken the first frame before the rest come, however
    // busy the machine: the queue fills behind a batch on its way.
    for (int wait = 0; i == 0 && wait < 1'000 && state_.hub->queued_frames() > 0; ++wait)
      std::this_thread::sleep_for(10ms);
  }
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(state_.hub->connection_count(), 0u);
  EXPECT_NE(log.find("is not draining its outbound queue (8 frames)"), std::string::npos) << log;
  // More than the queue holds was accepted: what the session had taken
  // went out ahead of the queue.
  EXPECT_GT(accepted.size(), 8u);
  const auto got = deleted_channels(*c, accepted.size() + 1);
  EXPECT_EQ(numbers(got), numbers(accepted));
  EXPECT_TRUE(got == accepted) << "a frame arrived changed";
  EXPECT_TRUE(c->closed());
}

// A request that comes once the hub dropped the connection is not served,
// and what was queued before the drop still goes out, in order, before the
// session ends.
TEST_F(WsSession, ARequestAfterTheDropLeavesTheQueueToGoOut) {
  auto c = quiet_reader(16, std::uint64_t{1} << 32);
  ASSERT_TRUE(c);
  testing::internal::CaptureStderr();
  // Frames of a batch each, until the queue is full behind a full socket:
  // the session has many batches still to write when the request comes.
  const auto accepted = broadcast_until_dropped(*state_.hub, 300'000, 1'000);
  send_request(*c, "r", "server.info", json::object());
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(state_.hub->connection_count(), 0u);
  EXPECT_NE(log.find("is not draining its outbound queue (16 frames)"), std::string::npos) << log;
  const auto got = deleted_channels(*c, accepted.size() + 1);
  EXPECT_EQ(numbers(got), numbers(accepted));
  EXPECT_TRUE(got == accepted) << "a frame arrived changed";
  EXPECT_TRUE(c->closed());
}

// A dropped client that reads to the end of what was queued and then keeps
// its socket open, saying nothing: the session lets it go once the close
// time-out passes, instead of holding its socket for as long as it stays.
TEST_F(WsSession, ADroppedClientThatNeverClosesIsLetGoAtTheCloseTimeout) {
  auto c = quiet_reader(8, ws::OutboundLimits{}.max_queued_bytes, 200ms);
  ASSERT_TRUE(c);
  testing::internal::CaptureStderr();
  const auto accepted = broadcast_until_dropped(*state_.hub, 60'000, 5'000);
  (void)testing::internal::GetCapturedStderr();
  ASSERT_EQ(state_.hub->connection_count(), 0u);
  ASSERT_FALSE(accepted.empty());
  // The end of the stream comes after the last queued frame; the client
  // reads up to it and keeps its side open.
  while (c->read_text(kPatience)) {
  }
  ASSERT_TRUE(c->closed());
  EXPECT_TRUE(wait_for_sessions_ended(1)) << "the session still holds a client that never closes";
}

// A dropped client that answers as it reads: a pong after every frame, each
// a write of its own, many of them after the session wrote its last frame
// and reads what the client still sends. Everything queued before the drop
// arrives, in order, then the end of the stream; the session ends when the
// client closes.
TEST_F(WsSession, ADroppedClientThatKeepsAnsweringGetsEveryQueuedFrame) {
  // The close time-out never comes first: the client's close ends the session.
  auto c = quiet_reader(8, ws::OutboundLimits{}.max_queued_bytes, std::chrono::milliseconds(kPatience) * 2);
  ASSERT_TRUE(c);
  testing::internal::CaptureStderr();
  const auto accepted = broadcast_until_dropped(*state_.hub, 60'000, 5'000);
  (void)testing::internal::GetCapturedStderr();
  ASSERT_EQ(state_.hub->connection_count(), 0u);
  std::vector<std::string> got;
  std::string send_failed;
  while (auto text = c->read_text(kPatience)) {
    const json e = json::parse(*text);
    if (e["kind"] == "event" && e["payload"]["type"] == "channelDeleted")
      got.push_back(e["payload"]["channelId"].get<std::string>());
    if (!send_failed.empty()) continue;
    try {
      c->send_text(R"({"v":1,"kind":"pong","payload":null})");
    } catch (const std::exception& x) {
      send_failed = x.what();
    }
  }
  EXPECT_EQ(send_failed, "") << "after " << got.size() << " frames";
  EXPECT_EQ(numbers(got), numbers(accepted));
  EXPECT_TRUE(got == accepted) << "a frame arrived changed";
  EXPECT_TRUE(c->closed());
  c.reset();
  EXPECT_TRUE(wait_for_sessions_ended(1)) << "the session outlived its client's close";
}

// A deadline of the session's sends must never end a read: a client that
// keeps talking stays connected long past the send time-out.
TEST_F(WsSession, ActiveClientOutlivesTheSendTimeout) {
  start([](ws::SessionSettings& s) {
    s.heartbeat = {40, 400};
    s.recheck_interval = 1h;
    s.outbound.send_timeout = 100ms;
  });
  auto c = signed_in();
  ASSERT_EQ(json::parse(*c->read_text())["kind"], "welcome");
  // Requests and pong answers for about ten send time-outs.
  int answers = 0;
  for (int i = 0; answers < 20; ++i) {
    c->send_text(json({{"v", 1}, {"kind", "req"}, {"id", "r" + std::to_string(i)},
                       {"payload", {{"method", "server.info"}, {"params", json::object()}}}})
                     .dump());
    for (;;) {
      auto text = c->read_text(2s);
      ASSERT_TRUE(text.has_value()) << "closed after " << answers << " answers";
      const json e = json::parse(*text);
      if (e["kind"] == "ping") c->send_text(R"({"v":1,"kind":"pong","payload":null})");
      if (e["kind"] == "res") break;
    }
    ++answers;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(c->closed());
}

TEST_F(WsSession, APeerThatNeverCompletesTheCloseIsReleased) {
  start([](ws::SessionSettings& s) {
    s.hello_timeout = 100ms;
    s.outbound.close_timeout = 200ms;
  });
  std::vector<std::thread> peers;
  std::atomic<int> released{0};
  for (int i = 0; i < 5; ++i)
    peers.emplace_back([&] {
      if (support::silent_websocket_released(port_, 10s)) ++released;
    });
  for (auto& p : peers) p.join();
  EXPECT_EQ(released.load(), 5);
}

}  // namespace
