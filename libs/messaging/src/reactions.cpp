// Reactions, read markers and the per-channel summaries.

#include <algorithm>
#include <limits>

#include "common/text.hpp"
#include "common/time.hpp"
#include "internal.hpp"

namespace messaging {

namespace {

using namespace detail;

std::optional<std::string> emoji_problem(std::string_view emoji) {
  if (emoji.size() > max_emoji_bytes) return "emoji: at most 64 bytes";
  for (char32_t c : code_points(emoji)) {
    if (c <= 0x20 || (c >= 0x7F && c <= 0x9F) || is_white_space(c))
      return "emoji: must not contain whitespace or control characters";
  }
  return std::nullopt;
}

template <class... Args>
std::expected<void, sql::Error> exec_with(sql::Connection& db, std::string_view text, const Args&... args) {
  auto st = db.prepare(text);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all(args...); !b) return b;
  return st->run();
}

}  // namespace

std::expected<std::int64_t, sql::Error> count_reactions(sql::Connection& db, std::string_view message_id) {
  auto st = db.prepare("SELECT COUNT(*) FROM reactions WHERE message_id=?1");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all(message_id); !b) return std::unexpected(b.error());
  auto step = st->step();
  if (!step) return std::unexpected(step.error());
  return st->column_int64(0);
}

Result<MessageInfo> toggle_reaction(const fs::path& store_path, std::string_view message_id, const MemberId& member,
                                    const Emoji& emoji_in,
                                    const std::function<void(const MessageInfo&)>& on_committed) {
  const std::string& emoji = emoji_in.value;
  if (common::trim_ws(emoji).empty()) return std::unexpected(invalid("emoji: required"));
  // The write lock is taken before the row is read, so two toggles of one
  // emoji never lose each other's member.
  return write_grouped(store_path, emoji.size(), [&](sql::Connection& db) -> Result<MessageInfo> {
    const std::string missing = "message not found: " + std::string(message_id);
    auto message = get_message(db, message_id);
    if (!message) return std::unexpected(storage(message.error()));
    if (!*message) return std::unexpected(not_found(missing));

    std::optional<std::vector<std::string>> existing;
    {
      auto st = db.prepare("SELECT user_ids FROM reactions WHERE message_id=?1 AND emoji=?2");
      if (!st) return std::unexpected(storage(st.error()));
      if (auto b = st->bind_all(message_id, emoji); !b) return std::unexpected(storage(b.error()));
      auto step = st->step();
      if (!step) return std::unexpected(storage(step.error()));
      if (*step == sql::Step::row) {
        auto ids = wire::read_text<std::vector<std::string>>(st->column_text(0));
        existing = ids ? std::move(*ids) : std::vector<std::string>{};
      }
    }
    const auto holds = [&] {
      return existing && std::find(existing->begin(), existing->end(), member.value) != existing->end();
    };
    // A member may always withdraw a reaction they hold, whatever its emoji.
    if (auto problem = emoji_problem(emoji); problem && !holds()) return std::unexpected(invalid(*problem));
    if (!existing) {
      auto count = count_reactions(db, message_id);
      if (!count) return std::unexpected(storage(count.error()));
      if (*count >= static_cast<std::int64_t>(max_reactions_per_message))
        return std::unexpected(invalid("reactions: a message holds at most 32 distinct reactions"));
    }
    auto ids = existing.value_or(std::vector<std::string>{});
    if (auto it = std::find(ids.begin(), ids.end(), member.value); it != ids.end()) {
      ids.erase(it);
    } else {
      ids.push_back(member.value);
    }
    auto written = ids.empty()
                       ? exec_with(db, "DELETE FROM reactions WHERE message_id=?1 AND emoji=?2", message_id, emoji)
                       : exec_with(db,
                                   "INSERT INTO reactions(message_id,emoji,user_ids) VALUES(?1,?2,?3) "
                                   "ON CONFLICT(message_id,emoji) DO UPDATE SET user_ids=excluded.user_ids",
                                   message_id, emoji, wire::write_text(ids));
    if (!written) return std::unexpected(storage(written.error()));
    auto after = get_message(db, message_id);
    if (!after) return std::unexpected(storage(after.error()));
    if (!*after) return std::unexpected(not_found(missing));
    return std::move(**after);
  }, [&](const Result<MessageInfo>& kept) {
    if (on_committed) on_committed(*kept);
  });
}

Result<ChannelRead> mark_read(const fs::path& store_path, std::string_view channel_id) {
  return write_grouped(store_path, 0, [&](sql::Connection& db) -> Result<ChannelRead> {
    ChannelRead marker{std::string(channel_id), common::now_rfc3339()};
    if (auto r = upsert_read(db, marker); !r) return std::unexpected(storage(r.error()));
    return marker;
  });
}

std::vector<ChannelRead> list_reads(const fs::path& store_path) {
  auto db = open(store_path);
  if (!db) return {};
  auto st = db->prepare("SELECT channel_id,last_read_at FROM reads");
  if (!st) return {};
  std::vector<ChannelRead> out;
  for (;;) {
    auto step = st->step();
    if (!step) return {};
    if (*step == sql::Step::done) return out;
    out.push_back(ChannelRead{st->column_text(0), st->column_text(1)});
  }
}

namespace {

// Where a channel's unread messages begin on the time key, for a marker at
// `read_ms`: a message is unread when its ticks, cut to whole milliseconds
// toward zero (0 for a text that is no time), exceed the marker. They are
// the keys from `first_key` on: those of the days after its day, counted by
// day, and those up to the end of its day, counted one by one.
struct UnreadFrom {
  bool timed;              // whether any time can be after the marker
  std::int64_t first_key;  // then the first key that is
  std::int64_t day;        // its day (-1 for every key before 1970)
  std::int64_t day_end;    // the last key of that day
  bool untimed;            // whether messages on the lowest key can count
  std::int64_t marker;     // the marker, for those
};

constexpr common::i128 kTicksPerDay = ticks_per_day;

UnreadFrom unread_from(common::i128 read_ms) {
  constexpr common::i128 kTicksPerMs = 10'000;
  const common::i128 lowest = std::numeric_limits<std::int64_t>::min();
  const common::i128 highest = std::numeric_limits<std::int64_t>::max();
  const common::i128 marker = std::clamp(read_ms, lowest, highest);
  const common::i128 next = marker + 1;
  // Toward zero: ticks from next * 10,000 on above zero, from (next - 1) * 10,000 + 1 at or below it.
  const common::i128 first = next > 0 ? next * kTicksPerMs : (next - 1) * kTicksPerMs + 1;
  // The lowest key, shared by texts that are no time and times below the
  // keys' range, is counted apart.
  const common::i128 key = std::clamp(first, lowest + 1, highest);
  const common::i128 day = key >= 0 ? key / kTicksPerDay : -1;
  const common::i128 day_end = key >= 0 ? std::min((day + 1) * kTicksPerDay - 1, highest) : -1;
  return UnreadFrom{first <= highest, static_cast<std::int64_t>(key), static_cast<std::int64_t>(day),
                    static_cast<std::int64_t>(day_end), marker < 0, static_cast<std::int64_t>(marker)};
}

}  // namespace

std::vector<ChannelSummary> channel_summaries(const fs::path& store_path, const fs::path& read_store_path) {
  const auto channels = list_channels_or_empty(store_path);
  auto db = open(store_path);
  if (!db) return {};
  const auto markers = list_reads(read_store_path);

  // Unread: messages whose time, in whole milliseconds toward zero (0 for a
  // text that is no time), lies after the marker: when any time can be (?4),
  // the messages of the days after the marker's day (?5) from their counts,
  // and those of its own day from the first unread key (?2) to the day's end
  // (?6) over the channel's time index; with those on the lowest key, which
  // can be after the marker (?7) only when it is before 1970 (?3), compared
  // one by one: a text that is no time stands at 0 there, a time below the
  // keys' range at the lowest key's milliseconds. What it reads grows with the
  // days of the channel and the messages of one day, not with the channel.
  const std::string key = sql::time_order("sent_at");
  auto unread = db->prepare(
      "SELECT (CASE WHEN ?4 THEN (SELECT COALESCE(SUM(n), 0) FROM message_days WHERE channel_id=?1 AND day > ?5) + "
      "(SELECT COUNT(*) FROM messages WHERE channel_id=?1 AND " + key + " >= ?2 AND " + key +
      " <= ?6) ELSE 0 END) + (CASE WHEN ?3 THEN (SELECT COUNT(*) FROM messages WHERE channel_id=?1 AND " + key +
      " = -9223372036854775807-1 AND COALESCE(time_key(sent_at) / 10000, 0) > ?7) ELSE 0 END)");
  auto newest = db->prepare("SELECT body, sent_at FROM messages WHERE channel_id=?1 ORDER BY " + key +
                            " DESC, sent_at DESC, id DESC LIMIT 1");

  std::vector<ChannelSummary> out;
  out.reserve(channels.size());
  for (const auto& c : channels) {
    ChannelSummary s{c.id, c.name, 0, std::nullopt, std::nullopt};
    common::i128 read_ms = 0;
    for (const auto& m : markers) {
      if (m.channelId == c.id) {
        read_ms = common::parse_time_ms(m.lastReadAt);
        break;
      }
    }
    const UnreadFrom from = unread_from(read_ms);
    // A channel whose messages cannot be read shows as having none.
    if (unread && newest) {
      unread->reset();
      newest->reset();
      if (unread->bind_all(c.id, from.first_key, from.untimed ? 1 : 0, from.timed ? 1 : 0, from.day, from.day_end,
                           from.marker) &&
          newest->bind_all(c.id)) {
        auto u = unread->step();
        auto n = newest->step();
        if (u && n && *u == sql::Step::row && *n == sql::Step::row) {
          s.unread = static_cast<std::uint32_t>(
              std::min<std::int64_t>(unread->column_int64(0), std::numeric_limits<std::uint32_t>::max()));
          s.lastPreview = std::string(cut_chars(newest->column_text(0), preview_chars));
          s.lastAt = newest->column_text(1);
        }
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace messaging
