/*
 * Exercises HubBus through its public calls. reset stores a state without producing events,
 * publish compares a new state with the stored one and returns numbered events, snapshot shows the
 * last number with the stored state, and history reads back the newest events from a bounded ring.
 * The small builders below fill in fixed values, so that two states differ just where a test
 * changes them. The final test calls publish from several threads on one bus.
 */
#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hubbus/bus.hpp"

namespace {

using namespace hubbus;

// Kind and health are fixed, so two rooms built here differ in nothing but id, label and detail.
ModuleEntity room(std::string id, std::string label, std::optional<std::string> detail = std::nullopt) {
  return ModuleEntity{std::move(id), std::move(label), "voice_room", ComponentHealth::operational, std::move(detail)};
}

// The label is derived from the key: "cpu" gets "cpu label". The key is copied, not moved, because
// it is used twice in the same initializer.
Metric metric(std::string key, double value, std::optional<std::string> unit = std::nullopt) {
  return Metric{key, key + " label", value, std::move(unit)};
}

// Name and time are the same for each module built here, so they never add a difference of their
// own to a comparison.
ModuleSnapshot module(ModuleKind kind, ComponentHealth health, std::vector<Metric> metrics = {},
                      std::vector<ModuleEntity> entities = {}) {
  return ModuleSnapshot{kind, "name", health, "g", std::move(metrics), std::move(entities)};
}

// The defaults leave overall and generated_at equal between states, which lets tests vary the
// modules alone.
HubState state(std::vector<ModuleSnapshot> modules, std::string generated_at = "g0",
               ComponentHealth overall = ComponentHealth::unknown) {
  return HubState{std::move(generated_at), overall, std::move(modules)};
}

// Keeps the order of the events, so comparing the result checks their sequence as well as their
// number.
std::vector<std::string> kinds(const std::vector<HubEvent>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs) out.push_back(e.kind);
  return out;
}

std::vector<std::uint64_t> seqs(const std::vector<HubEvent>& evs) {
  std::vector<std::uint64_t> out;
  for (const auto& e : evs) out.push_back(e.seq);
  return out;
}

// The shared starting point: one module with one metric and two rooms. It is const, so tests copy
// it and edit the copy while the bus holds the original as its old state.
const HubState kVoiceTwoRooms = state({module(ModuleKind::quorvane, ComponentHealth::operational,
                                              {metric("voice_rooms", 2)},
                                              {room("room_1", "Alpha"), room("room_2", "Bravo")})});

TEST(HubBus, FreshBusIsEmpty) {
  HubBus bus;
  const auto snap = bus.snapshot();
  EXPECT_EQ(snap.seq, 0u);
  EXPECT_EQ(snap.state.generated_at, "");
  EXPECT_EQ(snap.state.overall, ComponentHealth::unknown);
  EXPECT_TRUE(snap.state.modules.empty());
  EXPECT_TRUE(bus.history(10).empty());
  // A bus built without an argument has room for 256 events; RingKeepsTheNewest256 relies on this
  // default.
  EXPECT_EQ(bus.ring_limit(), 256u);
}

TEST(HubBus, PublishingTheStoredStateProducesNothing) {
  HubBus bus;
  bus.reset(kVoiceTwoRooms);
  // The stored state and the new one are equal, so no event is made and no number is used up: seq
  // stays at the 0 that reset left.
  EXPECT_TRUE(bus.publish(kVoiceTwoRooms, "t1").empty());
  EXPECT_EQ(bus.snapshot().seq, 0u);
}

TEST(HubBus, ChangedAndRemovedEntitiesAfterReset) {
  HubBus bus;
  bus.reset(kVoiceTwoRooms);
  auto next = kVoiceTwoRooms;
  // Replaces the whole list: room_1 stays under its id with a new label, and room_2 is gone. The
  // expected result is one upsert and one removal, numbered 1 and 2.
  next.modules[0].entities = {room("room_1", "Alpha Prime")};
  const auto evs = bus.publish(next, "2024-05-01T10:00:15Z");

  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].seq, 1u);
  EXPECT_EQ(evs[0].kind, "entity.upserted");
  // An upsert carries the complete entity, not just the field that changed.
  EXPECT_EQ(evs[0].op, HubEventOp{UpsertEntity{room("room_1", "Alpha Prime")}});
  EXPECT_EQ(evs[0].summary, "Alpha Prime (room_1)");
  EXPECT_EQ(evs[1].seq, 2u);
  EXPECT_EQ(evs[1].kind, "entity.removed");
  EXPECT_EQ(evs[1].op, HubEventOp{RemoveEntity{"room_2"}});
  // The removal carries the id alone and has no summary, unlike the upsert, whose summary is built
  // from label and id.
  EXPECT_FALSE(evs[1].summary);
  for (const auto& e : evs) {
    EXPECT_EQ(e.at, "2024-05-01T10:00:15Z");
    EXPECT_EQ(e.module, ModuleKind::quorvane);
  }
  EXPECT_EQ(bus.snapshot().seq, 2u);
  // After the publish the bus holds the new state, and its seq is that of the last event returned.
  EXPECT_EQ(bus.snapshot().state, next);
}

TEST(HubBus, NewModuleEmitsEntitiesThenMetricsThenHealth) {
  HubBus bus;
  bus.reset(kVoiceTwoRooms);
  auto next = kVoiceTwoRooms;
  // The bus has no castrel module yet, so both entities count as new and the metric list as
  // changed. The unchanged quorvane module adds no events of its own.
  next.modules.push_back(module(ModuleKind::castrel, ComponentHealth::operational, {metric("squadrons", 1)},
                                {room("sq1", "Red"), room("op1", "Dawn")}));
  next.modules.push_back(module(ModuleKind::orrin, ComponentHealth::unknown));
  const auto evs = bus.publish(next, "t");

  EXPECT_EQ(kinds(evs), (std::vector<std::string>{"entity.upserted", "entity.upserted", "metrics.updated",
                                                   "health.changed", "health.changed"}));
  // Numbers run on through the whole publish, across the module boundary: castrel takes 1 to 4 and
  // orrin takes 5.
  EXPECT_EQ(seqs(evs), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(evs[0].summary, "Red (sq1)");
  EXPECT_EQ(evs[1].summary, "Dawn (op1)");
  EXPECT_EQ(evs[2].op, HubEventOp{SetMetrics{{metric("squadrons", 1)}}});
  EXPECT_EQ(evs[3].op, HubEventOp{SetHealth{ComponentHealth::operational}});
  EXPECT_EQ(evs[3].module, ModuleKind::castrel);
  // A new module without metrics gets no metrics event.
  EXPECT_EQ(evs[4].module, ModuleKind::orrin);
  // Health is announced for a new module even when it is unknown, so a module with no entities and
  // no metrics still yields one event.
  EXPECT_EQ(evs[4].op, HubEventOp{SetHealth{ComponentHealth::unknown}});
}

// One change to the stored voice module and the events it must produce.
struct DiffCase {
  const char* name;
  // A plain function pointer is enough because the lambdas in the table capture nothing.
  void (*change)(ModuleSnapshot&);
  std::vector<std::string> kinds;
};

TEST(HubBus, DiffTable) {
  // Each row changes one copy of the stored module. Entities are matched by id, so swapping them
  // yields nothing, while a metric change of whatever kind yields one event for the whole list. An
  // empty unit counts as different from an absent one. Name and generated_at of a module are not
  // compared.
  const DiffCase cases[] = {
      {"detail appears", [](ModuleSnapshot& m) { m.entities[0].detail = "1 in voice"; }, {"entity.upserted"}},
      {"kind changes", [](ModuleSnapshot& m) { m.entities[1].kind = "x"; }, {"entity.upserted"}},
      {"entity health changes", [](ModuleSnapshot& m) { m.entities[1].health = ComponentHealth::down; },
       {"entity.upserted"}},
      {"entities reordered", [](ModuleSnapshot& m) { std::swap(m.entities[0], m.entities[1]); }, {}},
      {"entity added", [](ModuleSnapshot& m) { m.entities.push_back(room("room_3", "C")); }, {"entity.upserted"}},
      {"metric value", [](ModuleSnapshot& m) { m.metrics[0].value = 3; }, {"metrics.updated"}},
      {"metric unit appears", [](ModuleSnapshot& m) { m.metrics[0].unit = ""; }, {"metrics.updated"}},
      {"metric label", [](ModuleSnapshot& m) { m.metrics[0].label = "Rooms"; }, {"metrics.updated"}},
      {"metric added", [](ModuleSnapshot& m) { m.metrics.push_back(metric("cpu", 1)); }, {"metrics.updated"}},
      {"metrics cleared", [](ModuleSnapshot& m) { m.metrics.clear(); }, {"metrics.updated"}},
      {"module health", [](ModuleSnapshot& m) { m.health = ComponentHealth::degraded; }, {"health.changed"}},
      {"name and time only", [](ModuleSnapshot& m) { m.name = "Other", m.generated_at = "later"; }, {}},
      {"everything",
       [](ModuleSnapshot& m) {
         // room_2 gains a detail and room_9 is new, which makes two upserts; room_1 is missing,
         // which makes one removal. With the metric and health changes below, that is five events,
         // and the removal comes after both upserts.
         m.entities = {room("room_2", "Bravo", "x"), room("room_9", "Z")};
         m.metrics[0].value = 0;
         m.health = ComponentHealth::down;
       },
       {"entity.upserted", "entity.upserted", "entity.removed", "metrics.updated", "health.changed"}},
  };
  for (const auto& c : cases) {
    // A new bus for each row starts at seq 0, so the final seq must equal the number of events
    // expected from that row.
    HubBus bus;
    bus.reset(kVoiceTwoRooms);
    auto next = kVoiceTwoRooms;
    c.change(next.modules[0]);
    const auto evs = bus.publish(next, "t");
    EXPECT_EQ(kinds(evs), c.kinds) << c.name;
    EXPECT_EQ(bus.snapshot().seq, c.kinds.size()) << c.name;
  }
}

// NaN never compares equal to itself, so a metric holding it looks changed even when the very same
// state is published again. Three publishes give three events.
TEST(HubBus, NanMetricChangesOnEveryPublish) {
  HubBus bus;
  auto s = state({module(ModuleKind::quorvane, ComponentHealth::operational, {metric("cpu", std::nan(""))})});
  bus.reset(s);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(kinds(bus.publish(s, "t")), (std::vector<std::string>{"metrics.updated"}));
  EXPECT_EQ(bus.snapshot().seq, 3u);
}

// A publish without events still replaces the stored state. Code that skips storing when the event
// list is empty would lose the new time and overall health.
TEST(HubBus, OverallAndGeneratedAtProduceNothingButAreStored) {
  HubBus bus;
  bus.reset(kVoiceTwoRooms);
  auto next = kVoiceTwoRooms;
  next.generated_at = "g9";
  next.overall = ComponentHealth::down;
  EXPECT_TRUE(bus.publish(next, "t").empty());
  EXPECT_EQ(bus.snapshot().state.generated_at, "g9");
  EXPECT_EQ(bus.snapshot().state.overall, ComponentHealth::down);
}

TEST(HubBus, DroppedModuleProducesNothingAndIsForgotten) {
  HubBus bus;
  auto two = kVoiceTwoRooms;
  // pellix has one entity and no metrics, so when it later returns as new it produces an upsert
  // and a health event, with no metrics event between them.
  two.modules.push_back(module(ModuleKind::pellix, ComponentHealth::down, {}, {room("p", "P")}));
  bus.reset(two);
  // Leaving a whole module out differs from removing its entities: no removal is sent for "p", yet
  // the module is gone from the stored state.
  EXPECT_TRUE(bus.publish(kVoiceTwoRooms, "t").empty());
  EXPECT_EQ(bus.snapshot().state.modules.size(), 1u);
  // Brought back, the module is new again.
  EXPECT_EQ(kinds(bus.publish(two, "t")), (std::vector<std::string>{"entity.upserted", "health.changed"}));
}

TEST(HubBus, FirstStoredModuleOfAKindIsTheOldOne) {
  HubBus bus;
  // Two stored modules share a kind but differ in health. Compared with the first one, operational
  // to down is a change and gives one event; compared with the second, down to down would give
  // none.
  bus.reset(state({module(ModuleKind::quorvane, ComponentHealth::operational),
                   module(ModuleKind::quorvane, ComponentHealth::down)}));
  const auto evs = bus.publish(state({module(ModuleKind::quorvane, ComponentHealth::down)}), "t");
  EXPECT_EQ(kinds(evs), (std::vector<std::string>{"health.changed"}));
}

TEST(HubBus, NumberingContinuesAcrossPublishesAndRestartsAfterReset) {
  HubBus bus;
  const auto a = state({module(ModuleKind::orrin, ComponentHealth::unknown)});
  const auto b = state({module(ModuleKind::orrin, ComponentHealth::down)});
  // No reset comes first, so the module is new to the empty bus and its health is announced as
  // event 1.
  EXPECT_EQ(seqs(bus.publish(a, "t")), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(seqs(bus.publish(b, "t")), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(seqs(bus.publish(a, "t")), (std::vector<std::uint64_t>{3}));
  // A reset empties the ring and sets seq back to 0 as well as replacing the state. The next
  // publish differs from b in health, and its event is number 1 again.
  bus.reset(b);
  EXPECT_EQ(bus.snapshot().seq, 0u);
  EXPECT_TRUE(bus.history(100).empty());
  EXPECT_EQ(seqs(bus.publish(a, "t")), (std::vector<std::uint64_t>{1}));
}

TEST(HubBus, RingKeepsTheNewest256) {
  HubBus bus;
  const auto a = state({module(ModuleKind::orrin, ComponentHealth::unknown)});
  const auto b = state({module(ModuleKind::orrin, ComponentHealth::down)});
  // The first round publishes b to an empty bus, and from then on the two states alternate. Each
  // publish therefore differs from the stored state in health and makes exactly one event, which
  // gives 300 numbers in 300 rounds.
  for (int i = 0; i < 300; ++i) ASSERT_EQ(bus.publish(i % 2 ? a : b, "t").size(), 1u);
  EXPECT_EQ(bus.snapshot().seq, 300u);

  struct Case {
    std::uint64_t n;
    std::uint64_t first;
    std::size_t count;
  };
  // With 300 events made and 256 kept, the oldest one left is 300 - 256 + 1 = 45. A request beyond
  // the ring's size is cut to 256, a request for 10 gives 291 to 300, and 0 gives an empty list.
  const Case cases[] = {{1000, 45, 256}, {256, 45, 256}, {257, 45, 256}, {10, 291, 10}, {1, 300, 1}, {0, 0, 0}};
  for (const auto& c : cases) {
    const auto h = bus.history(c.n);
    ASSERT_EQ(h.size(), c.count) << c.n;
    // Events come back oldest first: the newest n are chosen, but their numbers rise through the
    // result.
    for (std::size_t i = 0; i < h.size(); ++i) EXPECT_EQ(h[i].seq, c.first + i) << c.n;
  }
}

TEST(HubBus, RingLimitIsTheConstructorsCapacity) {
  // A capacity of 3 is smaller than one publish, so events fall out of the ring while the publish
  // that made them is still adding more.
  HubBus bus(3);
  const auto big = state({module(ModuleKind::quorvane, ComponentHealth::operational, {metric("m", 1)},
                                 {room("a", "A"), room("b", "B"), room("c", "C"), room("d", "D")})});
  // Six events in one publish: all are returned, the ring keeps three.
  EXPECT_EQ(bus.publish(big, "t").size(), 6u);
  // Four entities, one metrics event and one health event make six. Events 1 to 3 have been pushed
  // out of the ring, though the caller of publish received them.
  EXPECT_EQ(seqs(bus.history(100)), (std::vector<std::uint64_t>{4, 5, 6}));
}

// Comparing, numbering and storing must happen as one step. If two threads could interleave inside
// publish, a number might be given out twice or skipped.
TEST(HubBus, ConcurrentPublishesGetDisjointConsecutiveNumbers) {
  HubBus bus;
  const auto a = state({module(ModuleKind::orrin, ComponentHealth::unknown)});
  const auto b = state({module(ModuleKind::orrin, ComponentHealth::down)});
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  // Each thread appends to its own inner vector and the outer one never changes size, so the test
  // needs no lock of its own.
  std::vector<std::vector<std::uint64_t>> got(kThreads);
  {
    // A jthread joins in its destructor, so the end of this block waits for the threads. The
    // results are read only after that.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        // Neighbouring threads start on different states. A publish returns nothing when another
        // thread has just stored the same state, so the total number of events varies from run to
        // run.
        for (int i = 0; i < kRounds; ++i)
          for (const auto& e : bus.publish((i + t) % 2 ? a : b, "t")) got[t].push_back(e.seq);
      });
  }
  std::vector<std::uint64_t> all;
  for (const auto& g : got) {
    // Within one thread, a later publish must never return a lower number than an earlier one.
    EXPECT_TRUE(std::is_sorted(g.begin(), g.end()));
    all.insert(all.end(), g.begin(), g.end());
  }
  std::sort(all.begin(), all.end());
  // The very first publish meets an empty bus and must make an event, so an empty result would
  // mean that the loop below checks nothing.
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(bus.snapshot().seq, all.size());
  // Sorted together, the numbers must be exactly 1, 2, 3 and so on up to the count: a duplicate or
  // a gap would shift the rest and fail here.
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i + 1);
}

}  // namespace
