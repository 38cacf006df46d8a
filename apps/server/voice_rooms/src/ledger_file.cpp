/*
 * Turns a State into pretty JSON and back, and keeps the file and the write bookkeeping in step.
 * Reading runs through the wire codecs: read_whole picks the Schema of the record, and each map
 * inside it goes through TextMapCodec. Writing does not use those schemas; state_text checks the
 * texts and then builds an ordered_json by hand, so a field name or order changed on one side has
 * to be changed on the other too. write_state joins the parts: it makes the text, replaces the
 * file and updates the flag and counters in State, which is why it needs the ledger lock.
 */
#include "voice_rooms/ledger_file.hpp"

#include <cstdio>
#include <exception>
#include <tuple>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "wire/schema.hpp"
#include "wire/writer.hpp"

namespace voice_rooms {
namespace {

// A JSON object keyed by text; a key given twice keeps its later value.
template <class T>
struct TextMapCodec {
  using Map = TextMap<T>;

  // Fills the map directly, so entries read before an error stay in `out`, and a caller has to
  // discard it on false.
  static bool read_text(void* out, wire::TextReader& r) {
    auto& map = *static_cast<Map*>(out);
    const int c = r.peek();
    if (c < 0) return r.eof_value();
    if (c != '{') return r.invalid_type("a map");
    if (!r.enter()) return false;
    r.bump();
    bool first = true;
    for (;;) {
      // The step is pushed before the key is known and named by set_key afterwards. A turn that
      // succeeds pops it again, and so does the turn that finds the closing brace, so the path
      // stays balanced.
      r.push_unknown();
      const int k = r.next_key(first);
      if (k < 0) return false;
      if (k == 0) {
        r.pop_step();
        break;
      }
      r.bump();
      std::string key;
      if (!r.parse_string(key)) return false;
      r.set_key(key);
      if (!r.colon()) return false;
      // A fresh value per key means a repeated key replaces and never merges: for nested maps,
      // {"a":{"x":1},"a":{"y":2}} leaves a with y alone.
      T value{};
      if (!wire::CodecFor<T>::ops->read_text(&value, r)) {
        r.pop_step();
        r.settle_object();
        return false;
      }
      map.insert_or_assign(std::move(key), std::move(value));
      r.pop_step();
    }
    r.close_object();
    r.leave();
    return true;
  }

  // The value paths read the value's compact text, so every path shares one
  // set of rules and messages.
  template <class Json>
  static bool read_json(void* out, Json& v, wire::detail::ValueCtx& cx) {
    std::string text;
    wire::append_value(text, v);
    wire::TextReader r(text);
    if (read_text(out, r)) return true;
    wire::Error err = r.take_error();
    // Only kind and message are kept, because a position in the regenerated compact text would not
    // match the text the caller supplied.
    cx.error = wire::Error{err.kind, std::move(err.message), 0, 0, {}};
    return false;
  }
  static bool read_value(void* out, nlohmann::json& v, wire::detail::ValueCtx& cx) { return read_json(out, v, cx); }
  static bool read_buffered(void* out, nlohmann::ordered_json& v, wire::detail::ValueCtx& cx) {
    return read_json(out, v, cx);
  }

  static void write_text(const void* in, std::string& out) {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : *static_cast<const Map*>(in)) {
      if (!first) out += ',';
      first = false;
      wire::append_string(out, key);
      out += ':';
      wire::CodecFor<T>::ops->write_text(&value, out);
    }
    out += '}';
  }
  static void write_value(const void* in, nlohmann::json& out) {
    // Set to an object first, so an empty map comes out as {} and not as null.
    out = nlohmann::json::object();
    for (const auto& [key, value] : *static_cast<const Map*>(in))
      wire::CodecFor<T>::ops->write_value(&value, out[key]);
  }

  // Filled by position. The two value readers differ only in the JSON type they accept, sorted or
  // insertion-ordered.
  static constexpr wire::detail::CodecOps table{&read_value, &read_buffered, &read_text, &write_text, &write_value};
};

}  // namespace
}  // namespace voice_rooms

// Lets maps nest: the codec for `issued` asks CodecFor for its value type, which is again a
// TextMap and lands here a second time.
template <class T>
struct wire::CodecFor<voice_rooms::TextMap<T>> {
  static constexpr const detail::CodecOps* ops = &voice_rooms::TextMapCodec<T>::table;
};

template <>
struct wire::Schema<voice_rooms::SessionIssued> {
  using R = voice_rooms::SessionIssued;
  static constexpr std::string_view name = "SessionIssued";
  // The order counts as well as the names, since a record may be given as an array:
  // ["u1",{"c1":3}] is account u1 with channel c1 at generation 3.
  static constexpr auto fields = std::tuple{wire::field("account", &R::account), wire::field("channels", &R::channels)};
};

template <>
struct wire::Schema<voice_rooms::PendingRevocation> {
  using R = voice_rooms::PendingRevocation;
  static constexpr std::string_view name = "PendingRevocation";
  static constexpr auto fields =
      std::tuple{wire::field("room", &R::room), wire::field("channel_id", &R::channel_id),
                 wire::field("since", &R::since), wire::field("attempts", &R::attempts, wire::defaulted),
                 wire::field("last_error", &R::last_error, wire::optional)};
};

// Only the persisted fields; the memory-only ones keep their defaults.
template <>
struct wire::Schema<voice_rooms::State> {
  using R = voice_rooms::State;
  static constexpr std::string_view name = "State";
  // Each field is marked defaulted, so a file that lacks one still loads with that field empty.
  static constexpr auto fields = std::tuple{
      wire::field("generations", &R::generations, wire::defaulted), wire::field("issued", &R::issued, wire::defaulted),
      wire::field("session_issued", &R::session_issued, wire::defaulted),
      wire::field("pending", &R::pending, wire::defaulted), wire::field("confirmed", &R::confirmed, wire::defaulted)};
};

namespace voice_rooms {
namespace {

template <class T>
std::expected<T, std::string> read_whole(std::string_view text) {
  auto r = wire::read_text<T>(text);
  if (!r) return std::unexpected(r.error().text());
  return std::move(*r);
}

// Keys follow the hash table's iteration order, so equal maps can give differently ordered text;
// compare parsed values, not file contents.
nlohmann::ordered_json generations_json(const ChannelGenerations& map) {
  auto out = nlohmann::ordered_json::object();
  for (const auto& [channel, generation] : map) out[channel] = generation;
  return out;
}

// A text the reader would refuse must not reach the file: the ledger could
// then not be loaded again.
bool all_utf8(const State& s) {
  const auto ok = [](std::string_view t) { return common::is_valid_utf8(t); };
  const auto map_ok = [&](const ChannelGenerations& m) {
    for (const auto& [k, v] : m)
      if (!ok(k)) return false;
    return true;
  };
  // Covers the five persisted fields. `provisional` is left out because it is never written; a new
  // persisted text needs its own check here.
  if (!map_ok(s.generations)) return false;
  for (const auto& [account, channels] : s.issued)
    if (!ok(account) || !map_ok(channels)) return false;
  for (const auto& [session, entry] : s.session_issued)
    if (!ok(session) || !ok(entry.account) || !map_ok(entry.channels)) return false;
  for (const auto& p : s.pending)
    if (!ok(p.room) || !ok(p.channel_id) || !ok(p.since) || (p.last_error && !ok(*p.last_error))) return false;
  for (const auto& [channel, room] : s.confirmed)
    if (!ok(channel) || !ok(room)) return false;
  return true;
}

// The cast drops fractions, so 59.9 seconds counts as 59 and is not yet due, while 60 is. Without
// an earlier report it is due at once.
bool report_due(const State& state, std::chrono::steady_clock::time_point now) {
  if (!state.last_failure_report) return true;
  return std::chrono::duration_cast<std::chrono::seconds>(now - *state.last_failure_report).count() > 59;
}

}  // namespace

// An absent error is written as null, so the key is present in every entry.
nlohmann::ordered_json write_last_error_field(const std::optional<std::string>& last_error) {
  if (!last_error) return nullptr;
  return *last_error;
}

nlohmann::ordered_json write_confirmed_field(const TextMap<std::string>& confirmed) {
  auto out = nlohmann::ordered_json::object();
  for (const auto& [channel, room] : confirmed) out[channel] = room;
  return out;
}

nlohmann::ordered_json write_session_issued_json(const SessionIssued& session) {
  auto out = nlohmann::ordered_json::object();
  out["account"] = session.account;
  out["channels"] = generations_json(session.channels);
  return out;
}

nlohmann::ordered_json write_pending_revocation_json(const PendingRevocation& entry) {
  auto out = nlohmann::ordered_json::object();
  out["room"] = entry.room;
  out["channel_id"] = entry.channel_id;
  out["since"] = entry.since;
  out["attempts"] = entry.attempts;
  out["last_error"] = write_last_error_field(entry.last_error);
  return out;
}

// The check comes before any JSON is built, so one bad text refuses the whole ledger. The order of
// the assignments below is the order of keys in the file, and `pending` keeps its queue order as
// an array.
std::expected<std::string, std::string> state_text(const State& state) {
  if (!all_utf8(state)) return std::unexpected(std::string("a ledger text is not valid UTF-8"));
  auto doc = nlohmann::ordered_json::object();
  doc["generations"] = generations_json(state.generations);
  auto issued = nlohmann::ordered_json::object();
  for (const auto& [account, channels] : state.issued) issued[account] = generations_json(channels);
  doc["issued"] = std::move(issued);
  auto sessions = nlohmann::ordered_json::object();
  for (const auto& [session, entry] : state.session_issued) sessions[session] = write_session_issued_json(entry);
  doc["session_issued"] = std::move(sessions);
  auto pending = nlohmann::ordered_json::array();
  for (const auto& p : state.pending) pending.push_back(write_pending_revocation_json(p));
  doc["pending"] = std::move(pending);
  doc["confirmed"] = write_confirmed_field(state.confirmed);
  return wire::to_pretty_text(doc);
}

bool write_state(const std::filesystem::path& target, State& state, std::chrono::steady_clock::time_point now) {
  std::expected<std::string, std::string> text;
  // An exception while building the text is turned into the same error result as a refused text,
  // so both leave the existing file untouched and mark memory as ahead.
  try {
    text = state_text(state);
  } catch (const std::exception& e) {
    text = std::unexpected(std::string(e.what()));
  }
  if (!text) {
    state.ahead_of_disk = true;
    return false;
  }
  // common::write_atomic goes through "<target>.tmp", fsync and rename.
  const auto written = common::write_atomic(target, *text);
  if (written) {
    // Printed only when a failed write came before, so ordinary writes stay silent.
    if (state.ahead_of_disk) {
      const std::string line =
          "[voice-rooms] " + common::shown(target) + " written again; the in-memory state is on disk\n";
      std::fputs(line.c_str(), stderr);
    }
    state.ahead_of_disk = false;
    // last_failure_report is kept on success, so a disk that fails and recovers in turn still
    // reports at most once a minute.
    state.failures_since_report = 0;
    return true;
  }
  state.ahead_of_disk = true;
  // Counted before the report so that the line includes this failure. With failures at 0, 20, 40
  // and 60 seconds, the first line says 1, the next two are only counted, and the last says 3.
  state.failures_since_report += 1;
  if (report_due(state, now)) {
    const std::string line = "[voice-rooms] ERROR: failed to persist " + common::shown(target) + ": " +
                             common::lossy_utf8(written.error()) +
                             " (in-memory state is ahead of disk; " + std::to_string(state.failures_since_report) +
                             " failure(s) since the last report)\n";
    std::fputs(line.c_str(), stderr);
    state.last_failure_report = now;
    state.failures_since_report = 0;
  }
  return false;
}

// The memory-only fields are not in the schema, so a State read here starts with ahead_of_disk
// false and no provisional rooms.
std::expected<State, std::string> read_state_json(std::string_view text) { return read_whole<State>(text); }

std::expected<SessionIssued, std::string> read_session_issued_json(std::string_view text) {
  return read_whole<SessionIssued>(text);
}

std::expected<PendingRevocation, std::string> read_pending_revocation_json(std::string_view text) {
  return read_whole<PendingRevocation>(text);
}

std::expected<std::vector<PendingRevocation>, std::string> read_pending_revocation_list_json(std::string_view text) {
  return read_whole<std::vector<PendingRevocation>>(text);
}

}  // namespace voice_rooms
