#include "live/hub.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "live/frames.hpp"
#include "net/wake_batch.hpp"
#include "records/session.hpp"

namespace {

using server::Hub;
using server::OutboundQueue;

struct Conn {
  std::shared_ptr<OutboundQueue> queue;
  server::ByteCounter bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::uint64_t id = 0;
};

Conn add(Hub& hub, const std::string& user, const std::string& session, std::size_t capacity = 16,
         std::uint64_t budget = 1 << 20) {
  Conn c{std::make_shared<OutboundQueue>(capacity)};
  c.id = hub.register_connection(user, "dev", session, c.queue, c.bytes, budget);
  return c;
}

std::string drain(OutboundQueue& q) {
  std::string out;
  while (auto f = q.try_pop()) out += std::string(f->frame->text()) + "\n";
  return out;
}

TEST(Hub, IdsCountsAndOnlineUsers) {
  Hub hub;
  auto a = add(hub, "B", "s1");
  auto b = add(hub, "A", "s2");
  EXPECT_EQ(a.id, 1u);
  EXPECT_EQ(b.id, 2u);
  hub.unregister(1);
  auto c = add(hub, "B", "s3");
  EXPECT_EQ(c.id, 3u);
  EXPECT_EQ(hub.online_user_ids(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(hub.connection_count(), 2u);
  EXPECT_FALSE(hub.is_registered(1));
  EXPECT_TRUE(a.queue->sender_closed());
}

TEST(Hub, DisconnectTable) {
  Hub hub;
  auto u1 = add(hub, "U", "S1");
  auto u2 = add(hub, "U", "S2");
  auto v2 = add(hub, "V", "S2");
  EXPECT_EQ(hub.disconnect_other_sessions("U", "S1"), 1u);
  EXPECT_TRUE(hub.is_registered(u1.id));
  EXPECT_FALSE(hub.is_registered(u2.id));
  EXPECT_TRUE(hub.is_registered(v2.id));
  EXPECT_EQ(hub.disconnect_session("V", "S1"), 0u);
  EXPECT_EQ(hub.disconnect_session("V", "S2"), 1u);
  EXPECT_EQ(hub.disconnect_user("U"), 1u);
  EXPECT_EQ(hub.connection_count(), 0u);
}

TEST(Hub, FanOutAddressesAndSerialisesOnce) {
  Hub hub;
  auto a = add(hub, "A", "s");
  auto b = add(hub, "B", "s");
  hub.send_to_user("A", hub::typing_frame("chn_1", "A", true));
  hub.send_to_users({"B"}, hub::voice_migrate_frame("chn_2"));
  hub.broadcast(hub::channel_deleted_frame("chn_3"));
  hub.send_to_users({}, hub::channel_deleted_frame("never"));
  // The hub counts what it queued; the session lowers the count as it sends.
  const auto held_by_a = a.bytes->load();
  const std::string to_a = drain(*a.queue);
  EXPECT_EQ(held_by_a, to_a.size() - 2);
  EXPECT_EQ(to_a,
            R"({"v":1,"kind":"event","stream":"chn_1","payload":{"channelId":"chn_1","type":"typing","typing":true,"userId":"A"}})"
            "\n"
            R"({"v":1,"kind":"event","payload":{"channelId":"chn_3","type":"channelDeleted"}})"
            "\n");
  EXPECT_EQ(drain(*b.queue),
            R"({"v":1,"kind":"event","payload":{"channelId":"chn_2","type":"voiceMigrate"}})"
            "\n"
            R"({"v":1,"kind":"event","payload":{"channelId":"chn_3","type":"channelDeleted"}})"
            "\n");
}

TEST(Hub, SlowConnectionsAreRemoved) {
  Hub hub;
  // Byte budget: a big frame is admitted when nothing is held, the next one is not.
  auto big = add(hub, "A", "s", 16, 100);
  auto frame = hub::channel_deleted_frame(std::string(500, 'x'));
  testing::internal::CaptureStderr();
  hub.send_to_user("A", frame);
  EXPECT_TRUE(hub.is_registered(big.id));
  hub.send_to_user("A", hub::channel_deleted_frame("y"));
  EXPECT_FALSE(hub.is_registered(big.id));
  const std::string bytes_line = testing::internal::GetCapturedStderr();
  EXPECT_NE(bytes_line.find("[hub] connection 1 (user A) is not draining its outbound queue ("), std::string::npos);
  EXPECT_NE(bytes_line.find("bytes held, budget 100)"), std::string::npos) << bytes_line;

  // Frame capacity.
  auto small = add(hub, "B", "s", 1);
  testing::internal::CaptureStderr();
  hub.send_to_user("B", frame);
  hub.send_to_user("B", frame);
  const std::string frames_line = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(hub.is_registered(small.id));
  EXPECT_NE(frames_line.find("not draining its outbound queue (1 frames)"), std::string::npos) << frames_line;
  // What was queued before the removal is still there for the session to send.
  EXPECT_TRUE(small.queue->try_pop().has_value());
  EXPECT_TRUE(small.queue->sender_closed());

  // A session that already ended is dropped silently.
  auto gone = add(hub, "C", "s");
  gone.queue->close_receiver();
  testing::internal::CaptureStderr();
  hub.send_to_user("C", frame);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(hub.is_registered(gone.id));
}

// Frames pushed while earlier ones are taken in batches come out in push
// order; the capacity counts only what is still queued; a wake is given once
// per empty-to-holding change.
TEST(OutboundQueueOrder, BatchesKeepPushOrderAndCapacityCountsWhatIsQueued) {
  OutboundQueue q(200);
  int wakes = 0;
  q.set_waker([&] { ++wakes; });
  std::uint64_t next_in = 0;
  std::uint64_t next_out = 0;
  auto push = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto frame = std::make_shared<const server::WireFrame>(server::text_frame(std::to_string(next_in++)));
      ASSERT_EQ(q.try_push(server::QueuedFrame{frame, 10}), OutboundQueue::Push::ok) << next_in;
    }
  };
  auto take = [&](std::size_t max_frames, std::size_t max_bytes) {
    std::vector<server::QueuedFrame> out;
    const auto n = q.take(out, max_frames, max_bytes);
    EXPECT_EQ(n, out.size());
    for (const auto& f : out) EXPECT_EQ(f.frame->text(), std::to_string(next_out++));
    return n;
  };
  push(150);
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(take(30, 1'000'000), 30u);
  EXPECT_EQ(take(256, 95), 9u);  // the byte budget: 9 frames of 10 fit in 95
  EXPECT_EQ(take(61, 1'000'000), 61u);
  push(150);  // 50 + 150 queued: exactly the capacity
  EXPECT_EQ(q.size_hint(), 200u);
  auto extra = std::make_shared<const server::WireFrame>(server::text_frame("x"));
  EXPECT_EQ(q.try_push(server::QueuedFrame{extra, 1}), OutboundQueue::Push::full);
  while (take(64, 1'000'000) > 0) {
  }
  EXPECT_EQ(next_out, next_in);
  EXPECT_EQ(wakes, 1);
  push(1);  // emptied: the next frame wakes the session again
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(take(8, 1'000'000), 1u);
}

// Under HeldWakes the frames are queued at once but the wakes wait for the
// scope to end; a queue emptied meanwhile owes none, a queue nobody shares
// is woken at once, and a closed sender's wake is held like any other.
TEST(OutboundQueueOrder, HeldWakesAreHandedOverWhenTheScopeEnds) {
  auto frame = std::make_shared<const server::WireFrame>(server::text_frame("f"));
  auto shared_queue = [](int& wakes) {
    auto q = std::make_shared<OutboundQueue>(8);
    q->set_waker([&wakes] { ++wakes; });
    return q;
  };
  int wakes_a = 0, wakes_b = 0, wakes_c = 0, wakes_local = 0;
  auto a = shared_queue(wakes_a);
  auto b = shared_queue(wakes_b);
  auto c = shared_queue(wakes_c);
  OutboundQueue local(8);
  local.set_waker([&] { ++wakes_local; });
  {
    server::HeldWakes held;
    ASSERT_EQ(a->try_push(server::QueuedFrame{frame, 1}), OutboundQueue::Push::ok);
    ASSERT_EQ(a->try_push(server::QueuedFrame{frame, 1}), OutboundQueue::Push::ok);
    ASSERT_EQ(b->try_push(server::QueuedFrame{frame, 1}), OutboundQueue::Push::ok);
    c->close_sender();
    ASSERT_EQ(local.try_push(server::QueuedFrame{frame, 1}), OutboundQueue::Push::ok);
    EXPECT_EQ(a->size_hint(), 2u);
    EXPECT_EQ(wakes_a + wakes_b + wakes_c, 0);
    EXPECT_EQ(wakes_local, 1);
    {
      // A nested scope hands over its own wakes when it ends, not the outer one's.
      std::optional<server::HeldWakes> inner(std::in_place);
      int wakes_d = 0;
      auto d = shared_queue(wakes_d);
      ASSERT_EQ(d->try_push(server::QueuedFrame{frame, 1}), OutboundQueue::Push::ok);
      EXPECT_EQ(wakes_d, 0);
      inner.reset();
      EXPECT_EQ(wakes_d, 1);
      EXPECT_EQ(wakes_a, 0);
    }
    std::vector<server::QueuedFrame> out;
    b->take(out, 8, 1 << 20);  // the session ran anyway and emptied it
  }
  EXPECT_EQ(wakes_a, 1);
  EXPECT_EQ(wakes_b, 0);
  EXPECT_EQ(wakes_c, 1);
  // A held queue that is gone by the end is skipped.
  {
    server::HeldWakes held;
    auto gone = shared_queue(wakes_local);
    ASSERT_EQ(gone->try_push(server::QueuedFrame{frame, 1}), OutboundQueue::Push::ok);
  }
  EXPECT_EQ(wakes_local, 1);
}

// Sessions with strands of their own join the batch of a hand-over: nothing
// runs before the hand-over ends, then each wake runs once, on its session's
// strand, from handlers on the network threads.
TEST(OutboundQueueOrder, HandedOverWakesGoOutAsOneBatchThroughTheStrands) {
  namespace asio = boost::asio;
  struct Target {
    std::optional<net::IoStrand> strand;
    std::atomic<int> runs{0};
    std::atomic<int> off_strand{0};
  };
  const auto run = [](void* p) {
    auto& t = *static_cast<Target*>(p);
    if (!t.strand->running_in_this_thread()) ++t.off_strand;
    ++t.runs;
  };
  asio::io_context io;
  auto frame = std::make_shared<const server::WireFrame>(server::text_frame("f"));
  constexpr int kSessions = 2000;  // many handlers' shares, more than the network threads take at once
  std::vector<Target> targets(kSessions);
  std::vector<std::shared_ptr<OutboundQueue>> queues;
  int posted_alone = 0;
  for (auto& t : targets) {
    t.strand.emplace(asio::make_strand(io.get_executor()));
    auto q = std::make_shared<OutboundQueue>(8);
    q->set_waker([&t, &posted_alone, run] {
      if (auto* batch = net::WakeBatch::current())
        batch->add(*t.strand, run, &t);
      else
        ++posted_alone;
    });
    queues.push_back(std::move(q));
  }
  {
    server::HeldWakes held;
    for (auto& q : queues) ASSERT_EQ(q->try_push(server::QueuedFrame{frame, 1}), OutboundQueue::Push::ok);
  }
  EXPECT_EQ(posted_alone, 0);
  EXPECT_TRUE(std::ranges::all_of(targets, [](const Target& t) { return t.runs == 0; }));
  std::thread second([&] { io.run(); });
  io.run();
  second.join();
  for (std::size_t i = 0; i < targets.size(); ++i) {
    EXPECT_EQ(targets[i].runs, 1) << i;
    EXPECT_EQ(targets[i].off_strand, 0) << i;
  }
}

// A fan-out's wakes leave the network threads to other work between their
// parts: a handler posted after the hand-over (a socket event, such as the
// sender's next request) runs before the last of the wakes, and every wake
// still runs once.
TEST(OutboundQueueOrder, OtherWorkRunsBetweenTheParts) {
  namespace asio = boost::asio;
  asio::io_context io(1);
  std::vector<net::IoStrand> strands;
  for (int i = 0; i < 10; ++i) strands.push_back(asio::make_strand(io.get_executor()));
  constexpr int kWakes = 5000;
  std::vector<int> runs(kWakes, 0);
  int woken = 0;
  struct Target {
    int* runs;
    int* woken;
  };
  std::vector<Target> targets;
  for (int i = 0; i < kWakes; ++i) targets.push_back({&runs[i], &woken});
  const auto run = [](void* p) {
    auto& t = *static_cast<Target*>(p);
    ++*t.runs;
    ++*t.woken;
  };
  {
    net::WakeBatch batch;
    for (int i = 0; i < kWakes; ++i) batch.add(strands[i % strands.size()], run, &targets[i]);
  }
  int woken_before_other = -1;
  asio::post(io, [&] { woken_before_other = woken; });
  io.run();
  EXPECT_LT(woken_before_other, kWakes);
  EXPECT_EQ(woken, kWakes);
  EXPECT_TRUE(std::ranges::all_of(runs, [](int n) { return n == 1; }));
}

// A handler that goes on publishing does not keep its recipients waiting
// until it ends: the hub hands the held wakes over once they are old enough.
TEST(OutboundQueueOrder, HeldWakesGoOutWhileAHandlerKeepsPublishing) {
  Hub hub;
  auto a = add(hub, "A", "s");
  int wakes = 0;
  a.queue->set_waker([&] { ++wakes; });
  server::HeldWakes held;
  hub.broadcast(hub::channel_deleted_frame("chn_1"));
  EXPECT_EQ(wakes, 0);
  std::this_thread::sleep_for(server::HeldWakes::kHoldAtMost + std::chrono::milliseconds(1));
  hub.broadcast(hub::channel_deleted_frame("chn_2"));
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(a.queue->size_hint(), 2u);
}

// Frames that may wait are due a while after the first of them was queued;
// any other frame, a half-full queue or a closed sender makes everything due
// at once, and a frame that must go wakes a session that is gathering.
TEST(OutboundQueueOrder, FramesThatMayWaitAreGatheredUntilDue) {
  using Clock = std::chrono::steady_clock;
  using server::Pace;
  auto frame = std::make_shared<const server::WireFrame>(server::text_frame("f"));
  auto queued = [&](Pace pace) { return server::QueuedFrame{frame, 1, pace}; };
  struct Case {
    const char* name;
    std::vector<Pace> pushes;
    bool close_sender;
    bool due_now;
  };
  const Case cases[] = {
      {"only frames that may wait", {Pace::may_wait, Pace::may_wait}, false, false},
      {"one that must go after them", {Pace::may_wait, Pace::may_wait, Pace::now}, false, true},
      {"one that must go before them", {Pace::now, Pace::may_wait}, false, true},
      {"half the capacity", {Pace::may_wait, Pace::may_wait, Pace::may_wait, Pace::may_wait}, false, true},
      {"a closed sender", {Pace::may_wait}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutboundQueue q(8);
    int wakes = 0;
    q.set_waker([&] { ++wakes; });
    EXPECT_EQ(q.due(), Clock::time_point::max());
    const auto before = Clock::now();
    for (auto pace : c.pushes) ASSERT_EQ(q.try_push(queued(pace)), OutboundQueue::Push::ok);
    if (c.close_sender) q.close_sender();
    if (c.due_now) {
      EXPECT_EQ(q.due(), Clock::time_point::min());
    } else {
      EXPECT_GE(q.due(), before + server::kMayWaitFor);
      EXPECT_LE(q.due(), Clock::now() + server::kMayWaitFor);
    }
    // The first push wakes; a frame that must go after gathered ones wakes again.
    const bool late_urgent = c.pushes.front() == Pace::may_wait &&
                             std::find(c.pushes.begin(), c.pushes.end(), Pace::now) != c.pushes.end();
    EXPECT_EQ(wakes, 1 + (late_urgent ? 1 : 0) + (c.close_sender ? 1 : 0));
    std::vector<server::QueuedFrame> out;
    q.take(out, 64, 1 << 20);
    EXPECT_EQ(out.size(), c.pushes.size());
    EXPECT_EQ(q.due(), c.close_sender ? Clock::time_point::min() : Clock::time_point::max());
  }
}

TEST(Frames, PayloadKeysSortedAndStreams) {
  const auto snapshot = hub::call_snapshot_frame(nlohmann::json::array());
  EXPECT_EQ(records::write_envelope_json(snapshot),
            R"({"v":1,"kind":"event","payload":{"rooms":[],"type":"callSnapshot"}})");
  EXPECT_EQ(records::write_envelope_json(hub::presence_snapshot_frame({})),
            R"({"v":1,"kind":"event","payload":{"presences":[],"type":"presenceSnapshot"}})");
  EXPECT_EQ(records::write_envelope_json(hub::message_deleted_frame("c", "m")),
            R"({"v":1,"kind":"event","stream":"c","payload":{"channelId":"c","messageId":"m","type":"messageDeleted"}})");
}

}  // namespace
