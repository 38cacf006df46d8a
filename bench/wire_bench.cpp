// Wire record reading and writing: one RPC envelope as it arrives and leaves,
// a 1 MiB list of chat-like messages on each reading path, two operations
// change records as the journal stores and replays them, and the tactical
// board's stored texts (a zone event of 64 points, a route event of 20
// waypoints, a 1 MiB saved snapshot). Bytes per
// second are reported so runs can be compared; the nlohmann parser is timed
// alongside as a fixed reference point (on trusted text only).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "operations/json.hpp"
#include "records/session.hpp"
#include "tactical/event.hpp"
#include "tactical/json.hpp"
#include "wire/parse.hpp"
#include "wire/schema.hpp"
#include "wire/writer.hpp"

namespace bench {

// make_message fills this and Attachment by position in braces, so the order of the members
// matters there; Message is filled by name.
struct Reaction {
  std::string emoji;
  std::vector<std::string> user_ids;
};

struct Attachment {
  std::string id;
  std::string name;
  std::string mime;
  // The one number among the message shapes; the rest is text and lists.
  std::uint64_t size = 0;
  std::string path;
};

// Two optional texts and two lists that may be empty let messages differ in shape, so readers and
// writers meet present and absent members within one list.
struct Message {
  std::string id;
  std::string channel_id;
  std::string author_id;
  std::string body;
  std::string sent_at;
  std::optional<std::string> edited_at;
  std::vector<Reaction> reactions;
  std::vector<Attachment> attachments;
  std::optional<std::string> reply_to_id;
};

}  // namespace bench

// A specialisation of a template in wire cannot sit inside namespace bench, so bench closes first.
// It also has to stand before the first use that reads or writes the type.
template <>
struct wire::Schema<bench::Reaction> {
  using R = bench::Reaction;
  static constexpr std::string_view name = "Reaction";
  // Pairs each key in the text with a member; the two spellings may differ, as userIds and
  // user_ids do.
  static constexpr auto fields = std::tuple{wire::field("emoji", &R::emoji), wire::field("userIds", &R::user_ids)};
};

template <>
struct wire::Schema<bench::Attachment> {
  using R = bench::Attachment;
  static constexpr std::string_view name = "Attachment";
  static constexpr auto fields = std::tuple{wire::field("id", &R::id), wire::field("name", &R::name),
                                            wire::field("mime", &R::mime), wire::field("size", &R::size),
                                            wire::field("path", &R::path)};
};

template <>
struct wire::Schema<bench::Message> {
  using R = bench::Message;
  static constexpr std::string_view name = "Message";
  // The two std::optional members are marked wire::optional and the two lists wire::defaulted; the
  // other five carry no mark. A member left out of this tuple would take no part in the text that
  // is measured.
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),
      wire::field("channelId", &R::channel_id),
      wire::field("authorId", &R::author_id),
      wire::field("body", &R::body),
      wire::field("sentAt", &R::sent_at),
      wire::field("editedAt", &R::edited_at, wire::optional),
      wire::field("reactions", &R::reactions, wire::defaulted),
      wire::field("attachments", &R::attachments, wire::defaulted),
      wire::field("replyToId", &R::reply_to_id, wire::optional),
  };
};

namespace {

// The same index always gives the same message, and the remainders decide its extras. Index 0 has
// an edit time, a reaction and an attachment; index 45 has an edit time, an attachment and a
// reply; index 7, used for the single-message benchmarks, has none of them.
bench::Message make_message(std::size_t i) {
  bench::Message m;
  // Adding to a twelve-digit number keeps the ids equally long, so messages differ in size by
  // their content and hardly by their index.
  m.id = "msg_0190f3a2-7c1e-7d4b-9a31-" + std::to_string(100000000000 + i);
  m.channel_id = "ch_0190f3a2-7c1e-7d4b-9a31-5f2c8e6d4b10";
  m.author_id = "acc_0190f3a2-7c1e-7d4b-9a31-" + std::to_string(100000000000 + i % 17);
  // The dash is outside ASCII, and the quotes and the line break need escaping in JSON, so the
  // string paths cannot get by with a plain copy.
  m.body = "Forming up at the north gate in five minutes — bring \"spare\" batteries\nand check comms on channel " +
           std::to_string(i % 9) + ".";
  // One digit after the 0 keeps the seconds two digits wide: index 13 gives 10:00:03.
  m.sent_at = "2024-05-01T10:00:0" + std::to_string(i % 10) + ".123Z";
  if (i % 3 == 0) m.edited_at = "2024-05-01T10:05:00Z";
  if (i % 2 == 0) m.reactions.push_back({"👍", {"acc_a", "acc_b", "acc_c"}});
  if (i % 5 == 0) m.attachments.push_back({"att_" + std::to_string(i), "map.png", "image/png", 48213, "files/map.png"});
  if (i % 4 == 1) m.reply_to_id = "msg_previous";
  return m;
}

// About 1 MiB of text.
const std::vector<bench::Message>& message_list() {
  // Built on the first call and then kept. The benchmarks call this before their loop, so the
  // building is never timed, and all of them work on the same messages.
  static const std::vector<bench::Message> list = [] {
    std::vector<bench::Message> out;
    std::size_t bytes = 0;
    // Stops with the message that carries the sum past 1,048,576 bytes, so the list ends slightly
    // above 1 MiB.
    while (bytes < (1u << 20)) {
      out.push_back(make_message(out.size()));
      // Each message is written once just to learn its size; the extra 1 stands for the comma
      // between elements.
      bytes += wire::write_text(out.back()).size() + 1;
    }
    return out;
  }();
  return list;
}

const std::string& message_list_text() {
  static const std::string text = wire::write_text(message_list());
  return text;
}

// Built from the inside out: the message becomes the params value, the request around it becomes
// the payload, and the envelope is then written as text. The two request benchmarks undo these
// layers in the opposite order.
const std::string& request_frame() {
  static const std::string text = [] {
    records::Envelope e;
    e.kind = records::EnvelopeKind::req;
    e.id = "r_42";
    records::RpcRequest req{"message.send", wire::write_value(make_message(7))};
    e.payload = wire::write_value(req);
    return records::write_envelope_json(e);
  }();
  return text;
}

// Times the whole way from text to typed params in three steps: envelope, request, message. Each
// step moves its part out of the one before, so the payload is handed on and not copied by this
// code.
void BM_RequestEnvelopeRead(benchmark::State& state) {
  const std::string& frame = request_frame();
  for (auto _ : state) {
    auto env = records::read_envelope_json(frame);
    auto req = wire::read_value<records::RpcRequest>(std::move(env->payload));
    auto params = wire::read_value<bench::Message>(std::move(req->params));
    // Makes the result count as used; otherwise the compiler could remove work whose outcome
    // nobody reads.
    benchmark::DoNotOptimize(params);
  }
  // Each iteration reads the same frame, so the total is a product. The writing benchmarks add up
  // the size of each text they produce instead.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_RequestEnvelopeRead);

// The same as the server's session reads it: the envelope keeps its frame
// (and notes whether the payload gave a key twice), and a frame that did
// would have its params read again from their text.
void BM_RequestEnvelopeReadKeepingFrame(benchmark::State& state) {
  const std::string& frame = request_frame();
  for (auto _ : state) {
    // This call is given a string of its own, so a copy of the frame is made in each iteration and
    // timed with it. Keep that in mind when comparing with BM_RequestEnvelopeRead.
    auto env = records::read_envelope_keeping_frame(std::string(frame));
    auto req = wire::read_value<records::RpcRequest>(std::move(env->payload));
    auto params = wire::read_value<bench::Message>(std::move(req->params));
    benchmark::DoNotOptimize(params);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_RequestEnvelopeReadKeepingFrame);

// The message is made once outside the loop; turning it into a value, wrapping it in a reply and
// an envelope and writing the text are all timed.
void BM_ReplyEnvelopeWrite(benchmark::State& state) {
  const bench::Message message = make_message(7);
  std::size_t bytes = 0;
  for (auto _ : state) {
    records::Envelope e;
    e.kind = records::EnvelopeKind::res;
    e.id = "r_42";
    e.payload = wire::write_value(records::RpcReply{wire::write_value(message), std::nullopt});
    const std::string text = records::write_envelope_json(e);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ReplyEnvelopeWrite);

// The first of three reading paths over the same text into the same type, so their figures compare
// directly. This one goes from text to messages in a single call.
void BM_MessageListReadText(benchmark::State& state) {
  const std::string& text = message_list_text();
  for (auto _ : state) {
    auto list = wire::read_text<std::vector<bench::Message>>(text);
    benchmark::DoNotOptimize(list);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MessageListReadText)->Unit(benchmark::kMillisecond);

void BM_MessageListReadParsedValue(benchmark::State& state) {
  const std::string& text = message_list_text();
  for (auto _ : state) {
    // Parsing is inside the loop, so this is the cost of text to value to messages. The parsed
    // temporary lives until the end of the full expression, so moving from it is valid for the
    // whole call.
    auto list = wire::read_value<std::vector<bench::Message>>(std::move(*wire::parse_json(text)));
    benchmark::DoNotOptimize(list);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MessageListReadParsedValue)->Unit(benchmark::kMillisecond);

// The third path: the same two stages as the parsed-value benchmark, but through the buffered
// form.
void BM_MessageListReadBufferedValue(benchmark::State& state) {
  const std::string& text = message_list_text();
  for (auto _ : state) {
    auto list = wire::read_buffered<std::vector<bench::Message>>(std::move(*wire::parse_buffered(text)));
    benchmark::DoNotOptimize(list);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MessageListReadBufferedValue)->Unit(benchmark::kMillisecond);

// Writes the list straight to text; BM_MessageListWriteValue does the same list by way of a value,
// so the gap between them is the price of that detour.
void BM_MessageListWriteText(benchmark::State& state) {
  const auto& list = message_list();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = wire::write_text(list);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_MessageListWriteText)->Unit(benchmark::kMillisecond);

void BM_MessageListWriteValue(benchmark::State& state) {
  const auto& list = message_list();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The whole value is built and freed again in each iteration, and both are part of the time.
    const std::string text = wire::to_text(wire::write_value(list));
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_MessageListWriteValue)->Unit(benchmark::kMillisecond);

// Reference point only: the library parser on the same trusted text.
void BM_MessageListReferenceParse(benchmark::State& state) {
  const std::string& text = message_list_text();
  for (auto _ : state) {
    // Stops at a generic JSON tree and fills no Message, so it does less than the reading paths
    // above; freeing the tree is timed as well.
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MessageListReferenceParse)->Unit(benchmark::kMillisecond);

// --- operations change records as journalled -------------------------------------
// One record per iteration: time per record is the figure to compare with a
// history page (500 records).

operations::OpsOp participation_op() {
  // Filled by position: the values must follow the member order of Participation, and a member
  // added in the middle shifts all that come after it. Each member is given a value, and the
  // quotes in one text force escaping.
  operations::Participation p{"op_0190f3a2-7c1e-7d4b-9a31-5f2c8e6d4b10",
                              "acc_0190f3a2-7c1e-7d4b-9a31-5f2c8e6d4b11",
                              "unit_0190f3a2-7c1e-7d4b-9a31-5f2c8e6d4b12",
                              "pilot",
                              "Viper",
                              "yes",
                              "2024-05-01T10:00:00.123Z",
                              "active",
                              "2024-05-01T10:05:00Z",
                              "player",
                              "holding at \"north gate\"",
                              "ea_0190f3a2-7c1e-7d4b-9a31-5f2c8e6d4b13",
                              "Cutlass Black",
                              "pilot",
                              80,
                              -1,
                              100,
                              "2024-05-01T10:06:00Z",
                              "Port Olisar",
                              "2024-05-01T10:07:00Z",
                              "2024-05-01T09:30:00Z",
                              "2024-05-01T10:07:00Z",
                              12};
  return operations::ops_op::UpsertParticipation{std::move(p)};
}

// The number of lines sets the size of the record; the benchmarks below use 50.
operations::OpsOp transfer_op(std::size_t lines) {
  operations::Transfer t;
  t.id = "xfer_0190f3a2-7c1e-7d4b-9a31-5f2c8e6d4b20";
  t.operation_id = "op_0190f3a2-7c1e-7d4b-9a31-5f2c8e6d4b10";
  t.source_location_id = "loc_0190f3a2-7c1e-7d4b-9a31-5f2c8e6d4b21";
  t.destination_location_id = "loc_0190f3a2-7c1e-7d4b-9a31-5f2c8e6d4b22";
  t.carrier_label = "Caterpillar";
  t.crew_ids = {"acc_a", "acc_b", "acc_c"};
  t.status = "in_transit";
  t.eta = "2024-05-01T12:00:00Z";
  t.created_by = "acc_a";
  t.created_at = "2024-05-01T10:00:00Z";
  t.updated_at = "2024-05-01T10:30:00.5Z";
  t.revision = 4;
  for (std::size_t i = 0; i < lines; ++i)
    t.lines.push_back({"res_0190f3a2-7c1e-7d4b-9a31-" + std::to_string(100000000000 + i),
                       "item_0190f3a2-7c1e-7d4b-9a31-" + std::to_string(100000000000 + i % 7),
                       static_cast<double>(i % 9) + 0.25, static_cast<double>(i % 3)});
  return operations::ops_op::UpsertTransfer{std::move(t)};
}

void write_op(benchmark::State& state, const operations::OpsOp& op) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    // A new string for each record, so the growth of its buffer is timed and its size is that of
    // one record.
    std::string text;
    operations::write_ops_op_json(op, text);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// --- tactical board texts -------------------------------------------------------

tactical::TacticalZone bench_zone(std::size_t i) {
  // Also filled by position. The six zeros and the empty list are placeholders: the points come
  // from the loop, and the bounds are fitted afterwards.
  tactical::TacticalZone z{"zone-" + std::to_string(1000 + i), "board-0190f3a2-7c1e-4d4b-9a31-5f2c8e6d4b10",
                           "Landing zone " + std::to_string(i), "freeform", "landing", 0, 0, 0, 0, 0, 0, {},
                           "2026-01-02T03:04:05.123Z", "2026-01-02T03:04:06.5Z", 3};
  // Adds two numbers per turn, 32 pairs or 64 numbers in all. For zone 0 the third pair is 126.5
  // and -26.25; the index i shifts just the first number of each pair.
  for (int k = 0; k < 32; ++k) {
    z.points.push_back(100.0 + 13.25 * k + static_cast<double>(i));
    z.points.push_back(-40.5 + 7.125 * k);
  }
  // Has to come after the loop, as the bounds are taken from the points.
  z.fit_freeform_bounds();
  return z;
}

tactical::OperationRoute bench_route(std::size_t i) {
  tactical::OperationRoute r;
  r.id = "route-" + std::to_string(1000 + i);
  r.boardId = "board-0190f3a2-7c1e-4d4b-9a31-5f2c8e6d4b10";
  r.unitId = "unit-0190f3a2-7c1e-4d4b-9a31-5f2c8e6d4b11";
  r.createdBy = "acc_0190f3a2-7c1e-7d4b-9a31-5f2c8e6d4b12";
  r.createdAt = "2026-01-02T03:04:05.123Z";
  r.updatedAt = "2026-01-02T03:04:06.5Z";
  r.revision = 4;
  // The route's own fields are set before this loop because finished waypoints copy createdBy and
  // updatedAt from it.
  for (int k = 0; k < 20; ++k) {
    tactical::Waypoint w;
    w.id = "wp-" + std::to_string(k);
    w.x = 12.5 * k;
    w.y = -3.0 * k;
    w.label = "Checkpoint " + std::to_string(k);
    // Five of the 20 waypoints are complete, and seven (0, 3, ... 18) get an etaSeconds, so all
    // four mixes occur: waypoint 3 is complete with 90 seconds, waypoint 4 is complete without, 6
    // has 180 and is not complete, 7 has neither.
    if (k < 5) {
      w.status = "complete";
      w.completedBy = r.createdBy;
      w.completedAt = r.updatedAt;
    }
    if (k % 3 == 0) w.etaSeconds = 30.0 * k;
    r.waypoints.push_back(std::move(w));
  }
  return r;
}

// Takes the change by value and moves it in, so the points or waypoints of a temporary are not
// copied here. The board id is the same one that the zones and routes carry.
tactical::TacticalEvent event_of(tactical::TacticalOp op) {
  return {"tactical", "board-0190f3a2-7c1e-4d4b-9a31-5f2c8e6d4b10", 4711, "2026-01-02T03:04:07.25Z",
          std::move(op)};
}

// Kept in a static so that the three zone benchmarks share one event, built outside their loops;
// route_event works the same way.
const tactical::TacticalEvent& zone_event() {
  static const auto e = event_of(tactical::op::UpsertZone{bench_zone(0), "acc_1"});
  return e;
}
const tactical::TacticalEvent& route_event() {
  static const auto e = event_of(tactical::op::UpsertRoute{bench_route(0), "acc_1"});
  return e;
}

void event_text_write(benchmark::State& state, const tactical::TacticalEvent& e) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = tactical::write_tactical_event_json(e);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
void event_text_read(benchmark::State& state, const tactical::TacticalEvent& e) {
  // Written once ahead of the loop, so only the reading is timed, and the text is sure to be in
  // the form the writer produces.
  const std::string text = tactical::write_tactical_event_json(e);
  for (auto _ : state) {
    auto back = tactical::read_tactical_event_json(text);
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
// As a reply or hub frame: the sorted value, then its text.
void event_value_write(benchmark::State& state, const tactical::TacticalEvent& e) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = wire::to_text(wire::write_value(e));
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// The counterpart of write_op: the record is turned into text once, and the loop only reads it
// back.
void read_op(benchmark::State& state, const operations::OpsOp& op) {
  std::string text;
  operations::write_ops_op_json(op, text);
  for (auto _ : state) {
    auto back = operations::read_ops_op_json(text);
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The record is a temporary that lives until write_op returns, so it is built once per call and
// outside the timed loop. The three wrappers after it rely on the same.
void BM_OpsParticipationWrite(benchmark::State& state) { write_op(state, participation_op()); }
BENCHMARK(BM_OpsParticipationWrite);
void BM_OpsParticipationRead(benchmark::State& state) { read_op(state, participation_op()); }
BENCHMARK(BM_OpsParticipationRead);
void BM_OpsTransfer50Write(benchmark::State& state) { write_op(state, transfer_op(50)); }
BENCHMARK(BM_OpsTransfer50Write);
void BM_OpsTransfer50Read(benchmark::State& state) { read_op(state, transfer_op(50)); }
BENCHMARK(BM_OpsTransfer50Read);
void BM_ZoneEventWriteText(benchmark::State& state) { event_text_write(state, zone_event()); }
void BM_ZoneEventReadText(benchmark::State& state) { event_text_read(state, zone_event()); }
void BM_ZoneEventWriteValue(benchmark::State& state) { event_value_write(state, zone_event()); }
void BM_RouteEventWriteText(benchmark::State& state) { event_text_write(state, route_event()); }
void BM_RouteEventReadText(benchmark::State& state) { event_text_read(state, route_event()); }
void BM_RouteEventWriteValue(benchmark::State& state) { event_value_write(state, route_event()); }
// Registration order is the order of the report: the zone event written, read and written by way
// of a value, then the same three for the route.
BENCHMARK(BM_ZoneEventWriteText);
BENCHMARK(BM_ZoneEventReadText);
BENCHMARK(BM_ZoneEventWriteValue);
BENCHMARK(BM_RouteEventWriteText);
BENCHMARK(BM_RouteEventReadText);
BENCHMARK(BM_RouteEventWriteValue);

// About 1 MiB: a board with zones, routes and units in proportion.
const std::string& snapshot_text() {
  static const std::string text = [] {
    tactical::TacticalSnapshot s;
    s.boardId = "board-0190f3a2-7c1e-4d4b-9a31-5f2c8e6d4b10";
    s.board.id = s.boardId;
    s.board.name = "Operation Nightfall";
    std::string out;
    // Writing the whole board to learn its size is costly, so it is done on each eighth turn and
    // the text may end somewhat above 1 MiB. The loop can end only right after such a measurement,
    // so the board written at the end is the one that was measured.
    for (std::size_t i = 0; out.size() < (1u << 20); ++i) {
      s.zones.push_back(bench_zone(i));
      s.routes.push_back(bench_route(i));
      // Four units for each zone and route, numbered on across turns: turn 2 adds unit-8 to
      // unit-11.
      for (int k = 0; k < 4; ++k)
        s.units.push_back({"unit-" + std::to_string(i * 4 + k), s.boardId, "Viper " + std::to_string(k), "member",
                           "ready", 10.5 * k, -2.0 * i, "", "2026-01-02T03:04:05Z", "2026-01-02T03:04:05Z", 1});
      if (i % 8 == 0) out = tactical::write_tactical_snapshot_json(s);
    }
    return tactical::write_tactical_snapshot_json(s);
  }();
  return text;
}

void BM_SnapshotReadText(benchmark::State& state) {
  // Fetched before the loop, so building the board is not timed. The library may call this
  // function several times to settle on an iteration count; the static text is built for the first
  // call only.
  const std::string& text = snapshot_text();
  for (auto _ : state) {
    auto s = tactical::read_tactical_snapshot_json(text);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SnapshotReadText)->Unit(benchmark::kMillisecond);

}  // namespace
