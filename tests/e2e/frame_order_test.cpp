// Changes that many members write at once to one file reach every other
// member in the order they were committed: on a stream that carries a seq,
// every seq once and in order; on a frame that carries the object's state,
// the last frame shows what a read returns; nothing of a message after its
// deletion. The writers of each burst are released together behind a
// barrier and send every request before reading a reply, so the writes of a
// burst share commits.

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ops_fixture.hpp"

namespace frame_order_test {

using namespace ops_e2e;
using support::outcome;
using Clock = std::chrono::steady_clock;

// How long a reader waits for every frame of a burst, under any load.
constexpr auto kDeadline = std::chrono::seconds(90);

// The seq a frame carries: in its envelope (operations, schedule) or in its
// event (tactical boards, whose envelope names the board as its stream).
std::uint64_t envelope_seq(const json& e) { return e.value("seq", std::uint64_t{0}); }
std::uint64_t event_seq(const json& e) { return at(e, "/payload/event/seq").get<std::uint64_t>(); }

// The frames of one type that reached a member, in arrival order.
struct Arrived {
  std::vector<json> frames;  // whole envelopes
  std::vector<std::uint64_t> seqs;
};

// Reads `m` until `count` frames of `type` (that `match`) came, or the
// deadline passed; `seq_of` reads each one's seq, on a stream that has one.
Arrived collect(Member& m, const std::string& type, std::size_t count,
                const std::function<std::uint64_t(const json&)>& seq_of,
                const std::function<bool(const json&)>& match = {}) {
  Arrived out;
  const auto until = Clock::now() + kDeadline;
  while (out.frames.size() < count && Clock::now() < until) {
    json f = m.frame(type, match);
    if (f.is_null()) break;  // nothing for a whole read's patience
    if (seq_of) out.seqs.push_back(seq_of(f));
    out.frames.push_back(std::move(f));
  }
  return out;
}

// Every seq from `first` on, once each and in order, `count` of them. The
// failure names how many frames came after a higher seq and the first break.
::testing::AssertionResult in_commit_order(const std::vector<std::uint64_t>& seqs, std::uint64_t first,
                                           std::size_t count) {
  std::size_t late = 0, first_break = seqs.size();
  std::uint64_t highest = 0;
  for (std::size_t i = 0; i < seqs.size(); ++i) {
    if (seqs[i] < highest) ++late;
    highest = std::max(highest, seqs[i]);
    if (seqs[i] != first + i && first_break == seqs.size()) first_break = i;
  }
  if (seqs.size() == count && first_break == seqs.size()) return ::testing::AssertionSuccess();
  std::ostringstream why;
  why << seqs.size() << " of " << count << " frames arrived, " << late << " after a higher seq";
  if (first_break < seqs.size()) {
    why << "; expected seq " << first + first_break << " at " << first_break << ", got:";
    for (std::size_t i = first_break >= 3 ? first_break - 3 : 0; i < std::min(seqs.size(), first_break + 6); ++i)
      why << ' ' << seqs[i];
  }
  return ::testing::AssertionFailure() << why.str();
}

// Members that each send their requests back to back, all released at
// once; run() gives the outcomes of the replies that were not "ok".
struct Writers {
  std::vector<std::unique_ptr<Member>> members;
  std::vector<std::vector<std::pair<std::string, json>>> requests;  // one list per member

  std::vector<std::string> run() {
    std::latch ready(static_cast<std::ptrdiff_t>(members.size()));
    std::vector<std::vector<std::string>> refused(members.size());
    std::vector<std::thread> threads;
    for (std::size_t w = 0; w < members.size(); ++w)
      threads.emplace_back([&, w] {
        ready.arrive_and_wait();
        for (const json& r : members[w]->call_all(requests[w]))
          if (outcome(r) != "ok") refused[w].push_back(outcome(r));
      });
    for (auto& t : threads) t.join();
    std::vector<std::string> out;
    for (const auto& r : refused) out.insert(out.end(), r.begin(), r.end());
    return out;
  }

  // Runs the writers while `watcher` collects what they cause (as collect).
  struct Watched {
    Arrived seen;
    std::vector<std::string> refused;
  };
  Watched run_watched(Member& watcher, const std::string& type, std::size_t count,
                      const std::function<std::uint64_t(const json&)>& seq_of,
                      const std::function<bool(const json&)>& match = {}) {
    Watched out;
    std::thread writing([&] { out.refused = run(); });
    out.seen = collect(watcher, type, count, seq_of, match);
    writing.join();
    return out;
  }
};

class FrameOrder : public OpsServer {
 protected:
  // A member holding manageLogistics through a role of the admin plane.
  support::TestServer::Account keeper(const std::string& name) {
    auto account = server_.register_member(name);
    if (keepers_.empty()) {
      const auto made =
          server_.admin("POST", "/admin/roles", R"({"name":"Keepers","permissions":["manageLogistics"]})");
      keepers_ = json::parse(made.body, nullptr, false).value("id", "");
      EXPECT_FALSE(keepers_.empty()) << made.body;
    }
    const auto granted =
        server_.admin("PUT", "/admin/members/" + account.user_id + "/roles", json{{"roleIds", {keepers_}}}.dump());
    EXPECT_EQ(granted.status, 200) << granted.body;
    return account;
  }

  std::unique_ptr<Member> sign_in(const support::TestServer::Account& account) {
    auto m = std::make_unique<Member>(server_, account);
    EXPECT_TRUE(m->welcomed);
    m->patience = std::chrono::seconds(30);
    return m;
  }

  // The seq the next change of the operations stream takes.
  std::uint64_t next_ops_seq(Member& m) { return m.ok("ops.snapshot", json::object()).value("seq", 0ull) + 1; }

  std::string keepers_;
};

TEST_F(FrameOrder, OneStockPositionAdjustedFromSeveralConnections) {
  constexpr int kWriters = 4, kEach = 40;
  server_.register_member("owner");
  Writers writers;
  for (int w = 0; w < kWriters; ++w) writers.members.push_back(sign_in(keeper("keeper" + std::to_string(w))));
  auto watcher = sign_in(server_.register_member("watcher"));
  Member& k = *writers.members[0];
  const std::string depot = k.ok("ops.logistics.location.upsert", {{"name", "Depot"}, {"kind", "warehouse"}})["id"];
  const std::string fuel = k.ok("ops.logistics.item.upsert", {{"name", "Fuel"}})["id"];
  const std::string position =
      k.ok("ops.logistics.adjust", {{"itemId", fuel}, {"locationId", depot}, {"quantity", 0}}).value("id", "");
  ASSERT_FALSE(position.empty());
  watcher->settle("opsEvent");
  const std::uint64_t first = next_ops_seq(*watcher);

  // Each writer counts its own quantities, so each change is told apart.
  for (int w = 0; w < kWriters; ++w) {
    writers.requests.emplace_back();
    for (int i = 1; i <= kEach; ++i)
      writers.requests.back().emplace_back("ops.logistics.adjust",
                                           json{{"itemId", fuel}, {"locationId", depot}, {"quantity", w * 1000 + i}});
  }
  // An adjustment commits two changes: the position and its ledger entry.
  constexpr std::size_t kChanges = 2 * kWriters * kEach;
  const auto [seen, refused] = writers.run_watched(*watcher, "opsEvent", kChanges, envelope_seq);
  ASSERT_TRUE(refused.empty()) << refused.front();

  EXPECT_TRUE(in_commit_order(seen.seqs, first, kChanges));
  // A member applying the frames as they come ends on the stored count.
  json last;
  for (const json& f : seen.frames)
    if (const json p = at(f, "/payload/event/op/position"); p.is_object()) last = p;
  ASSERT_TRUE(last.is_object()) << "no position frame came";
  const json snapshot = watcher->ok("ops.snapshot", json::object());
  EXPECT_EQ(snapshot.value("seq", 0ull), first + kChanges - 1);
  json stored;
  for (const json& p : snapshot["positions"])
    if (p.value("id", "") == position) stored = p;
  EXPECT_EQ(last.value("id", ""), position);
  EXPECT_EQ(last, stored);
}

TEST_F(FrameOrder, SeveralOperationsParticipationFromSeveralMembers) {
  constexpr int kMembers = 6, kOps = 4, kPresses = 5;
  server_.register_member("owner");
  auto boss = sign_in(manager("boss"));
  std::vector<std::string> ops;
  for (int o = 0; o < kOps; ++o)
    ops.push_back(boss->ok("ops.operation.create", {{"name", "Op " + std::to_string(o)}})["id"]);
  Writers writers;
  for (int w = 0; w < kMembers; ++w)
    writers.members.push_back(sign_in(server_.register_member("pilot" + std::to_string(w))));
  auto watcher = sign_in(server_.register_member("watcher"));
  const std::uint64_t first = next_ops_seq(*watcher);

  // Each member answers every operation in turn, yes and no by press, each
  // press against the revision its previous one made.
  for (int w = 0; w < kMembers; ++w) {
    writers.requests.emplace_back();
    for (int k = 0; k < kPresses; ++k)
      for (int o = 0; o < kOps; ++o)
        writers.requests.back().emplace_back(
            "ops.participation.set",
            json{{"operationId", ops[static_cast<std::size_t>(o)]},
                 {"rsvp", k % 2 == 0 ? "yes" : "no"},
                 {"note", "press " + std::to_string(k)},
                 {"idempotencyKey", "p" + std::to_string(w) + "-" + std::to_string(o) + "-" + std::to_string(k)},
                 {"expectedRevision", k}});
  }
  constexpr std::size_t kChanges = kMembers * kOps * kPresses;
  const auto [seen, refused] = writers.run_watched(*watcher, "opsEvent", kChanges, envelope_seq);
  ASSERT_TRUE(refused.empty()) << refused.front();

  EXPECT_TRUE(in_commit_order(seen.seqs, first, kChanges));
  // Each member's last answer to each operation, as a frame showed it, is
  // the stored one.
  std::map<std::pair<std::string, std::string>, json> last;
  for (const json& f : seen.frames)
    if (const json p = at(f, "/payload/event/op/participation"); p.is_object())
      last[{p.value("operationId", ""), p.value("accountId", "")}] = p;
  const json snapshot = watcher->ok("ops.snapshot", json::object());
  EXPECT_EQ(snapshot.value("seq", 0ull), first + kChanges - 1);
  std::size_t compared = 0;
  for (const json& p : snapshot["participations"]) {
    const auto it = last.find({p.value("operationId", ""), p.value("accountId", "")});
    if (it == last.end()) continue;
    ++compared;
    EXPECT_EQ(it->second, p);
  }
  EXPECT_EQ(compared, static_cast<std::size_t>(kMembers * kOps));
}

TEST_F(FrameOrder, AvailabilityFromManyMembers) {
  constexpr int kMembers = 10, kEach = 20;
  server_.register_member("owner");
  Writers writers;
  for (int w = 0; w < kMembers; ++w)
    writers.members.push_back(sign_in(server_.register_member("crew" + std::to_string(w))));
  auto watcher = sign_in(server_.register_member("watcher"));
  for (int w = 0; w < kMembers; ++w) {
    writers.requests.emplace_back();
    for (int i = 0; i < kEach; ++i) {
      char day[32];
      std::snprintf(day, sizeof day, "2030-05-%02dT", i + 1);
      writers.requests.back().emplace_back("schedule.availability.set",
                                           json{{"kind", "absence"},
                                                {"tz", "UTC"},
                                                {"startsAt", std::string(day) + "17:00:00Z"},
                                                {"endsAt", std::string(day) + "19:00:00Z"},
                                                {"note", "crew " + std::to_string(w) + " day " + std::to_string(i)}});
    }
  }
  constexpr std::size_t kChanges = kMembers * kEach;
  // The first change of this server's schedule takes seq 1.
  const auto [seen, refused] = writers.run_watched(*watcher, "scheduleEvent", kChanges, envelope_seq);
  ASSERT_TRUE(refused.empty()) << refused.front();
  EXPECT_TRUE(in_commit_order(seen.seqs, 1, kChanges));
  EXPECT_EQ(watcher->ok("schedule.snapshot", json::object())["availability"].size(), kChanges);
  EXPECT_TRUE(watcher->settle("scheduleEvent").empty()) << "more frames than changes";
}

TEST_F(FrameOrder, OneTacticalBoardMovedByManyMembers) {
  constexpr int kMembers = 8, kMoves = 30;
  server_.register_member("first");
  auto owner = sign_in(server_.register_member("owner"));
  const std::string board = owner->ok("castrel.tactical.createBoard", {{"name", "B"}}).value("id", "");
  ASSERT_FALSE(board.empty());
  Writers writers;
  std::vector<std::string> units;
  for (int w = 0; w < kMembers; ++w) {
    writers.members.push_back(sign_in(server_.register_member("xo" + std::to_string(w))));
    ASSERT_EQ(
        outcome(owner->call("castrel.tactical.setRole",
                            {{"boardId", board}, {"accountId", writers.members.back()->user_id}, {"role", "xo"}})),
        "ok");
    units.push_back(at(owner->ok("castrel.tactical.createUnit",
                                 {{"boardId", board}, {"callsign", "V" + std::to_string(w)}, {"x", 0}, {"y", w}}),
                       "/op/unit/id"));
    ASSERT_FALSE(units.back().empty());
  }
  auto watcher = sign_in(server_.register_member("watcher"));
  const auto before = owner->settle("tacticalEvent");
  ASSERT_FALSE(before.empty());
  const std::uint64_t first = at(before.back(), "/event/seq").get<std::uint64_t>() + 1;

  // Each member drags its own unit along its own row.
  for (int w = 0; w < kMembers; ++w) {
    writers.requests.emplace_back();
    for (int i = 1; i <= kMoves; ++i)
      writers.requests.back().emplace_back(
          "castrel.tactical.moveNode",
          json{{"boardId", board}, {"id", units[static_cast<std::size_t>(w)]}, {"x", i}, {"y", w}});
  }
  constexpr std::size_t kChanges = kMembers * kMoves;
  const auto [seen, refused] =
      writers.run_watched(*watcher, "tacticalEvent", kChanges, event_seq,
                          [&](const json& p) { return at(p, "/event/boardId") == board; });
  ASSERT_TRUE(refused.empty()) << refused.front();
  EXPECT_TRUE(in_commit_order(seen.seqs, first, kChanges));
  EXPECT_TRUE(watcher->settle("tacticalEvent").empty()) << "more frames than changes";
}

// A completed training track grants its award through the operations
// stream: tracks awarding one qualification, completed for one member by
// several evaluators at once, write that member's grant once each.
TEST_F(FrameOrder, OneAwardGrantedByManyEvaluatorsAtOnce) {
  constexpr int kEvaluators = 8, kTrainees = 6;
  server_.register_member("owner");
  auto boss = sign_in(manager("boss"));
  const std::string pilot =
      boss->ok("ops.qualification.upsert", {{"name", "Pilot"}, {"category", "Flight"}}).value("id", "");
  ASSERT_FALSE(pilot.empty());
  std::vector<std::string> tracks;
  for (int e = 0; e < kEvaluators; ++e) {
    tracks.push_back(boss->ok("training.track.set", {{"name", "Track " + std::to_string(e)},
                                                     {"awardsQualificationId", pilot},
                                                     {"validityDays", 30 + e},
                                                     {"steps", json::array({{{"id", "s1"},
                                                                             {"title", "Check ride"},
                                                                             {"kind", "evaluation"},
                                                                             {"description", ""},
                                                                             {"evidenceRequired", false}}})}})
                         .value("id", ""));
    ASSERT_FALSE(tracks.back().empty());
  }
  std::vector<support::TestServer::Account> trainees;
  for (int t = 0; t < kTrainees; ++t) {
    trainees.push_back(server_.register_member("cadet" + std::to_string(t)));
    auto cadet = sign_in(trainees.back());
    std::vector<std::pair<std::string, json>> ready;
    for (const std::string& track : tracks) {
      ready.emplace_back("training.enroll", json{{"trackId", track}});
      ready.emplace_back("training.step.mark", json{{"trackId", track}, {"stepId", "s1"}});
    }
    for (const json& r : cadet->call_all(ready)) ASSERT_EQ(outcome(r), "ok");
  }
  Writers writers;
  for (int e = 0; e < kEvaluators; ++e) {
    writers.members.push_back(sign_in(manager("examiner" + std::to_string(e))));
    writers.requests.emplace_back();
    for (const auto& cadet : trainees)
      writers.requests.back().emplace_back("training.step.endorse",
                                           json{{"trackId", tracks[static_cast<std::size_t>(e)]},
                                                {"accountId", cadet.user_id},
                                                {"stepId", "s1"},
                                                {"approve", true}});
  }
  auto watcher = sign_in(server_.register_member("watcher"));
  const std::uint64_t first = next_ops_seq(*watcher);

  constexpr std::size_t kChanges = kEvaluators * kTrainees;
  const auto [seen, refused] = writers.run_watched(*watcher, "opsEvent", kChanges, envelope_seq);
  ASSERT_TRUE(refused.empty()) << refused.front();
  EXPECT_TRUE(in_commit_order(seen.seqs, first, kChanges));

  // Each cadet's last frame is the grant that is stored.
  std::map<std::string, json> last;
  for (const json& f : seen.frames)
    if (const json g = at(f, "/payload/event/op/memberQualification"); g.is_object())
      last[g.value("accountId", "")] = g;
  const json snapshot = watcher->ok("ops.snapshot", json::object());
  EXPECT_EQ(snapshot.value("seq", 0ull), first + kChanges - 1);
  int stale = 0;
  for (const auto& cadet : trainees) {
    json stored;
    for (const json& g : snapshot["memberQualifications"])
      if (g.value("accountId", "") == cadet.user_id && g.value("qualificationId", "") == pilot) stored = g;
    if (last[cadet.user_id] != stored) {
      ++stale;
      ADD_FAILURE() << "the last frame shows " << last[cadet.user_id].value("notes", "") << ", the store holds "
                    << stored.value("notes", "");
    }
  }
  EXPECT_EQ(stale, 0) << "of " << kTrainees << " grants";
}

// Chat frames carry the message's whole state and no seq.
class FrameOrderChat : public FrameOrder {
 protected:
  // Registered and made owner, so that it may create channels and send.
  support::TestServer::Account owner(const std::string& name) { return server_.register_owner(name); }
  static std::function<bool(const json&)> of_message(const std::string& id) {
    return [id](const json& p) { return at(p, "/message/id") == id || p.value("messageId", "") == id; };
  }
  // How many members reacted with each emoji: "e0:14 e1:16".
  static std::string counts(const json& reactions) {
    std::string out;
    for (const json& r : reactions)
      out += (out.empty() ? "" : " ") + r.value("emoji", "") + ":" + std::to_string(r["userIds"].size());
    return out;
  }
  // An owner, `count` members racing it and a watcher, all signed in.
  struct Race {
    std::unique_ptr<Member> author, watcher;
    std::vector<std::unique_ptr<Member>> racers;
    std::vector<Member*> everyone;
  };
  Race race(const std::string& racer_name, int count) {
    Race r;
    r.author = sign_in(owner("author"));
    for (int i = 0; i < count; ++i) r.racers.push_back(sign_in(server_.register_member(racer_name + std::to_string(i))));
    r.watcher = sign_in(server_.register_member("watcher"));
    r.everyone = {r.watcher.get(), r.author.get()};
    for (auto& m : r.racers) r.everyone.push_back(m.get());
    return r;
  }
  // The message as "message.list" returns it; null once it is gone.
  static json listed(Member& m, const std::string& channel, const std::string& id) {
    const json page = m.ok("message.list", {{"channelId", channel}});
    for (const json& message : page["messages"])
      if (message.value("id", "") == id) return message;
    return nullptr;
  }
};

TEST_F(FrameOrderChat, ManyReactionsToOneMessageEndOnTheStoredOne) {
  constexpr int kReactors = 16, kBursts = 8;
  auto author = sign_in(owner("author"));
  const std::string channel = author->ok("channel.create", {{"name", "order"}}).value("id", "");
  const std::string id = author->ok("message.send", {{"channelId", channel}, {"body", "react"}}).value("id", "");
  ASSERT_FALSE(id.empty());
  std::vector<std::unique_ptr<Member>> writers;
  for (int r = 0; r < kReactors; ++r) writers.push_back(sign_in(server_.register_member("fan" + std::to_string(r))));
  writers.push_back(std::move(author));
  auto watcher = sign_in(server_.register_member("watcher"));

  // Each burst adds one emoji from every reactor while the author edits the
  // body, all at once; the watcher takes the burst's frames before the next
  // starts.
  constexpr std::size_t kFrames = kReactors + 1;
  std::barrier start(kReactors + 2);
  std::vector<std::vector<std::string>> refused(writers.size());
  std::vector<std::thread> threads;
  for (std::size_t w = 0; w < writers.size(); ++w)
    threads.emplace_back([&, w] {
      for (int b = 0; b < kBursts; ++b) {
        start.arrive_and_wait();
        const json reply =
            w < kReactors
                ? writers[w]->call("message.react", {{"messageId", id}, {"emoji", "e" + std::to_string(b)}})
                : writers[w]->call("message.edit", {{"messageId", id}, {"body", "burst " + std::to_string(b)}});
        if (outcome(reply) != "ok") refused[w].push_back(outcome(reply));
      }
    });
  int stale = 0;
  for (int b = 0; b < kBursts; ++b) {
    start.arrive_and_wait();
    const Arrived seen = collect(*watcher, "message", kFrames, {}, of_message(id));
    EXPECT_EQ(seen.frames.size(), kFrames) << "burst " << b;
    if (seen.frames.empty()) continue;
    const json shown = at(seen.frames.back(), "/payload/message");
    const json stored = listed(*watcher, channel, id);
    if (shown != stored) {
      ++stale;
      ADD_FAILURE() << "burst " << b << ": the last frame shows \"" << shown.value("body", "") << "\" "
                    << counts(shown["reactions"]) << ", the store holds \"" << stored.value("body", "") << "\" "
                    << counts(stored["reactions"]);
    }
  }
  for (auto& t : threads) t.join();
  for (const auto& r : refused) EXPECT_TRUE(r.empty()) << r.front();
  EXPECT_EQ(stale, 0) << "of " << kBursts << " bursts";
  const json last = listed(*watcher, channel, id);
  EXPECT_EQ(last["reactions"].size(), static_cast<std::size_t>(kBursts));
  EXPECT_EQ(last["body"], "burst " + std::to_string(kBursts - 1));
}

// Rounds of a race: prepare(round) here, then race(i, round) of `count`
// racers, each on a thread of its own and all released together; check(round)
// once every racer's reply is in, so every frame of the round came before
// the fence that settle_any reads up to.
void in_rounds(int rounds, int count, const std::function<void(int)>& prepare,
               const std::function<void(int, int)>& race, const std::function<void(int)>& check) {
  std::barrier start(count + 1), finished(count + 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i)
    threads.emplace_back([&, i] {
      for (int round = 0; round < rounds; ++round) {
        start.arrive_and_wait();
        race(i, round);
        finished.arrive_and_wait();
      }
    });
  for (int round = 0; round < rounds; ++round) {
    prepare(round);
    start.arrive_and_wait();
    finished.arrive_and_wait();
    check(round);
  }
  for (auto& t : threads) t.join();
}

// What every connection saw of something removed while others wrote to it:
// exactly one `removal` frame each, and none of its other frames after it.
// `label` names a frame in the trace a failure shows ("m3", a message with
// three reactions); the removal shows as "D". The number of connections
// that saw it again.
int seen_again_after_removal(const std::vector<Member*>& everyone, const std::set<std::string>& types,
                             const std::string& removal, const std::function<bool(const json&)>& belongs,
                             const std::function<std::string(const json&)>& label, int round) {
  int again = 0;
  std::string example;
  for (Member* m : everyone) {
    std::string seen;
    int removals = 0;
    bool after = false;
    for (const json& p : m->settle_any(types)) {
      if (!belongs(p)) continue;
      if (p["type"] == removal) {
        ++removals;
        seen += " D";
        continue;
      }
      seen += " " + label(p);
      if (removals > 0) after = true;
    }
    EXPECT_EQ(removals, 1) << "round " << round << ":" << seen;
    if (after && again++ == 0) example = seen;
  }
  if (again > 0)
    ADD_FAILURE() << "round " << round << ": " << again << " of " << everyone.size()
                  << " connections got a frame after the removal, as in" << example;
  return again > 0;
}

TEST_F(FrameOrderChat, NothingOfAMessageAfterItsDeletion) {
  constexpr int kReactors = 15, kRounds = 8;
  Race r = race("fan", kReactors);
  const std::string channel = r.author->ok("channel.create", {{"name", "gone"}}).value("id", "");

  // The author deletes the message while every reactor reacts to it; who
  // comes first varies, so some reactions are refused as the message is gone.
  std::string id;  // written before a round starts, read in it
  std::vector<std::string> refused;
  int spoilt = 0;  // rounds in which some connection saw the message again
  in_rounds(
      kRounds, kReactors + 1,
      [&](int round) {
        id = r.author->ok("message.send", {{"channelId", channel}, {"body", "doomed " + std::to_string(round)}})
                 .value("id", "");
      },
      [&](int i, int) {
        if (i < kReactors) {
          (void)r.racers[static_cast<std::size_t>(i)]->call("message.react", {{"messageId", id}, {"emoji", "x"}});
        } else if (const json reply = r.author->call("message.delete", {{"messageId", id}}); outcome(reply) != "ok") {
          refused.push_back(outcome(reply));
        }
      },
      [&](int round) {
        spoilt += seen_again_after_removal(
            r.everyone, {"message", "messageDeleted"}, "messageDeleted", of_message(id),
            [](const json& p) {
              std::size_t reactions = 0;
              for (const json& r : at(p, "/message/reactions")) reactions += r["userIds"].size();
              return "m" + std::to_string(reactions);
            },
            round);
      });
  EXPECT_TRUE(refused.empty()) << refused.front();
  EXPECT_EQ(spoilt, 0) << "of " << kRounds << " rounds";
}

// Members send into a channel while its owner deletes it: the sends that
// came first reach everyone before the channel's removal, and nothing of
// the channel after it.
TEST_F(FrameOrderChat, NothingOfAChannelAfterItsDeletion) {
  constexpr int kSenders = 15, kRounds = 8;
  Race r = race("talker", kSenders);

  std::string channel;  // written before a round starts, read in it
  std::vector<std::string> refused;
  int spoilt = 0;
  std::atomic<int> sent{0};
  in_rounds(
      kRounds, kSenders + 1,
      [&](int round) { channel = r.author->ok("channel.create", {{"name", "doomed-" + std::to_string(round)}})
                                     .value("id", ""); },
      [&](int i, int round) {
        if (i < kSenders) {
          const json reply = r.racers[static_cast<std::size_t>(i)]->call(
              "message.send", {{"channelId", channel}, {"body", "last word " + std::to_string(round)}});
          if (outcome(reply) == "ok") ++sent;
        } else if (const json reply = r.author->call("channel.delete", {{"id", channel}}); outcome(reply) != "ok") {
          refused.push_back(outcome(reply));
        }
      },
      [&](int round) {
        spoilt += seen_again_after_removal(
            r.everyone, {"message", "channelDeleted"}, "channelDeleted",
            [&](const json& p) { return p.value("channelId", "") == channel || at(p, "/message/channelId") == channel; },
            [](const json&) { return std::string("m"); }, round);
      });
  EXPECT_TRUE(refused.empty()) << refused.front();
  EXPECT_GT(sent.load(), 0) << "no send came before a deletion: the race was not run";
  EXPECT_EQ(spoilt, 0) << "of " << kRounds << " rounds";
}

}  // namespace frame_order_test
