/*
 * Keeps the ledger of voice rooms: the current generation of each channel, its confirmed and
 * provisional room, the credentials issued for it, and the old rooms still to be torn down. A room
 * goes through begin_room and then confirm_room or abandon_room; migrate_channel moves a channel
 * to the next generation, which voids its older credentials and queues its old room. This state is
 * guarded by ledger_lock_, and changes to its saved part are written to the file before the lock
 * is released. A failed write does not undo the change in memory; persist tries again later.
 */
#include "voice_rooms/voice_rooms.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>
#include <thread>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "voice_rooms/ledger_file.hpp"
#include "voice_rooms/room_name.hpp"

namespace voice_rooms {

namespace {

// Takes the vector by value so that callers can move theirs in. Sorting gives query results a
// stable order that does not depend on how the maps iterate.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// A ledger holds a few entries per member and channel: even a large
// community's is a few megabytes. One far bigger is not read at all.
constexpr common::SizeBound kLedgerBound{.bytes = 256ull << 20, .what = "a voice room ledger"};

// The hooks for normal use: a file read that stops at the bound above, 256 << 20 or 268435456
// bytes, and a real sleep that blocks the calling thread between attempts.
LoadHooks default_hooks() {
  return LoadHooks{[](const std::filesystem::path& p) { return common::read_plain_file(p, kLedgerBound); },
                   [](std::chrono::seconds s) { std::this_thread::sleep_for(s); }};
}

}  // namespace

// --- construction --------------------------------------------------------------------

VoiceRooms::VoiceRooms(std::filesystem::path file, State state) : file_(std::move(file)), state_(std::move(state)) {
  // These fields describe one run of the process and not the saved ledger, so each new object
  // starts with them cleared, whatever the given state holds.
  state_.provisional.clear();
  state_.ahead_of_disk = false;
  state_.failures_since_report = 0;
  state_.last_failure_report.reset();
}

std::expected<std::shared_ptr<VoiceRooms>, std::string> VoiceRooms::load(const std::filesystem::path& data_dir) {
  return load(data_dir, default_hooks());
}

// Only a missing file yields an empty ledger. Any other failure comes back as an error, so that a
// caller cannot mistake an unreadable ledger for one without revocations.
std::expected<std::shared_ptr<VoiceRooms>, std::string> VoiceRooms::load(const std::filesystem::path& data_dir,
                                                                         const LoadHooks& hooks) {
  const auto path = data_dir / ledger_file_name;
  std::string bytes;
  for (int attempt = 1;; ++attempt) {
    auto read = hooks.read(path);
    if (read) {
      bytes = std::move(*read);
      break;
    }
    // A first start has no ledger yet. The file is not created here; the first write does that.
    if (read.error().code == ENOENT) return std::make_shared<VoiceRooms>(path, State{});
    // No file there (a named pipe, a folder), or one far too big: another
    // look finds the same.
    if (read.error().code == 0 || read.error().code == EFBIG) return std::unexpected(read.error().message);
    // Checked before the sleep, so the last failed attempt returns at once.
    if (attempt == load_attempts) {
      return std::unexpected(common::shown(path) + " could not be read (" + std::to_string(attempt) +
                             " attempts): " + read.error().message);
    }
    hooks.sleep(std::chrono::seconds(1));
  }
  // Text that was read but does not parse is not tried again; only read errors are.
  auto state = read_state_json(bytes);
  if (!state) return std::unexpected(common::shown(path) + " is not a readable voice room ledger: " + state.error());
  return std::make_shared<VoiceRooms>(path, std::move(*state));
}

std::shared_ptr<VoiceRooms> VoiceRooms::scratch() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  // Without a usable temporary directory from the system, the usual path stands in.
  if (ec) base = "/tmp";
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // mkdtemp adds a random suffix and creates the folder 0700, so nobody else
  // on the machine can pre-create or read it.
  std::string name = "quorvane-voice-rooms-" + std::to_string(::getpid()) + "-" +
                     std::to_string(ns < 0 ? 0 : ns) + "-XXXXXX";
  // A failure leaves a folder that does not exist: writes then fail and the
  // ledger reports itself ahead of disk, which is all a scratch ledger needs.
  auto folder = std::make_unique<platform::ScratchFolder>((base / name).string());
  auto rooms = std::make_shared<VoiceRooms>(folder->path() / ledger_file_name, State{});
  // The ledger owns the folder object from here on, so the folder's owner lives as long as the
  // ledger that writes into it.
  rooms->scratch_ = std::move(folder);
  return rooms;
}

// --- disk state ----------------------------------------------------------------------

bool VoiceRooms::write_locked() { return write_state(file_, state_); }

bool VoiceRooms::persist() {
  std::lock_guard lock(ledger_lock_);
  // With nothing outstanding this returns true without touching the disk, so it can be called
  // often.
  if (!state_.ahead_of_disk) return true;
  return write_locked();
}

bool VoiceRooms::ahead_of_disk() const {
  std::lock_guard lock(ledger_lock_);
  return state_.ahead_of_disk;
}

// --- credentials -------------------------------------------------------------------------

std::uint64_t VoiceRooms::record_issue(std::string_view account, std::string_view channel, std::string_view session) {
  std::lock_guard lock(ledger_lock_);
  const std::uint64_t generation = state_.generation_of(channel);
  state_.record_credential(account, channel, session, generation);
  write_locked();
  return generation;
}

bool VoiceRooms::record_issue_at(std::string_view account, std::string_view channel, std::uint64_t expected,
                                 std::string_view session) {
  std::lock_guard lock(ledger_lock_);
  // A mismatch means the channel migrated after the caller read its generation. Nothing is
  // recorded then, and the caller must not hand out the credential it prepared. For example,
  // expected 2 against a current 3 returns false.
  if (state_.generation_of(channel) != expected) return false;
  state_.record_credential(account, channel, session, expected);
  write_locked();
  return true;
}

// --- rooms -----------------------------------------------------------------------------------

std::optional<std::string> VoiceRooms::confirmed_room(std::string_view channel, std::uint64_t generation) const {
  std::lock_guard lock(ledger_lock_);
  // The caller's generation must still be the current one; a caller holding an older number gets
  // no room.
  if (state_.generation_of(channel) != generation) return std::nullopt;
  const auto it = state_.confirmed.find(channel);
  if (it == state_.confirmed.end()) return std::nullopt;
  const auto parsed = parse_room_name(it->second);
  // confirm_room stores the name as given without parsing it, and a loaded file may hold any text,
  // so the generation inside the name is compared as well.
  if (!parsed || parsed->generation != generation) return std::nullopt;
  return it->second;
}

// Notes a room that is being set up, before it is confirmed. A second call for the channel
// replaces the first name, which is_stale_room then reports as stale unless it is the confirmed
// one. Nothing is written, because provisional names are not part of the file.
void VoiceRooms::begin_room(std::string_view channel, std::string_view room) {
  std::string name(room);
  std::lock_guard lock(ledger_lock_);
  auto gen = state_.generations.find(channel);
  const bool new_channel = gen == state_.generations.end();
  // The channel gets an explicit generation 0, so that is_stale_room knows it even after the
  // provisional name is gone.
  if (new_channel) gen = state_.generations.emplace(std::string(channel), 0).first;
  try {
    if (auto it = state_.provisional.find(channel); it != state_.provisional.end()) {
      it->second = std::move(name);
    } else {
      state_.provisional.emplace(std::string(channel), std::move(name));
    }
  } catch (...) {
    // An entry added only for this call is removed again, so a failed call does not leave the
    // channel known to the ledger.
    if (new_channel) state_.generations.erase(gen);
    throw;
  }
}

void VoiceRooms::abandon_room(std::string_view channel) {
  std::lock_guard lock(ledger_lock_);
  // The channel's generation entry stays, which is what lets is_stale_room recognise the abandoned
  // room later.
  if (auto it = state_.provisional.find(channel); it != state_.provisional.end()) state_.provisional.erase(it);
}

// Turns the room into the channel's confirmed one if the generation is still the expected one. The
// error carries the current generation, so the caller can see how far the channel has moved. A
// value of false is no refusal: the room is confirmed in memory but the file could not be written.
std::expected<bool, std::uint64_t> VoiceRooms::confirm_room(std::string_view channel, std::string_view room,
                                                            std::uint64_t expected) {
  std::string name(room);
  std::lock_guard lock(ledger_lock_);
  const std::uint64_t current = state_.generation_of(channel);
  const auto drop_provisional = [&] {
    if (auto it = state_.provisional.find(channel); it != state_.provisional.end()) state_.provisional.erase(it);
  };
  if (current != expected) {
    // The channel migrated while the room was being set up, so the room must not stay provisional,
    // or channel_in_use would go on counting it.
    drop_provisional();
    return std::unexpected(current);
  }
  if (auto it = state_.confirmed.find(channel); it != state_.confirmed.end()) {
    it->second = std::move(name);
  } else {
    state_.confirmed.emplace(std::string(channel), std::move(name));
  }
  // Dropped only after the confirmed entry is in place, so a throw from the emplace above leaves
  // the room provisional and not forgotten.
  drop_provisional();
  return write_locked();
}

// Ends the channel's current generation and starts the next. With c1 at generation 2 and
// "c1#g2#0123abcd4567ef89" confirmed, that room is queued for teardown, the generation becomes 3
// and the new room is returned as "c1#g3". Without a confirmed room the old name is "c1#g2". The
// new name carries no nonce and is not registered as provisional or confirmed here.
ChannelMigration VoiceRooms::migrate_channel(std::string_view channel, std::string_view since) {
  std::lock_guard lock(ledger_lock_);
  // Everything that may throw comes before the first change.
  const std::uint64_t old_generation = state_.generation_of(channel);
  const auto confirmed = state_.confirmed.find(channel);
  std::string old_room =
      confirmed != state_.confirmed.end() ? confirmed->second : short_room_name(channel, old_generation);
  const std::uint64_t next = old_generation + 1;
  std::string new_room = short_room_name(channel, next);
  std::optional<PendingRevocation> entry;
  // A room already in the queue keeps its entry with its attempts and first time, and is not
  // queued twice.
  if (!state_.is_pending(old_room)) {
    entry = PendingRevocation{old_room, std::string(channel), std::string(since), 0, std::nullopt};
    // Space is reserved now so that the push_back below cannot fail for lack of memory once the
    // generation has changed.
    state_.pending.reserve(state_.pending.size() + 1);
  }
  auto gen = state_.generations.find(channel);
  // A new entry starts at the old generation, which for an unknown channel is 0, the value it
  // counted as anyway. A throw up to this point therefore changes no answer of generation_of.
  if (gen == state_.generations.end()) gen = state_.generations.emplace(std::string(channel), old_generation).first;

  // From here on the steps belong together: a raised generation with the old room still confirmed
  // or not queued would leave that room without a teardown.
  gen->second = next;
  if (confirmed != state_.confirmed.end()) state_.confirmed.erase(confirmed);
  if (auto it = state_.provisional.find(channel); it != state_.provisional.end()) state_.provisional.erase(it);
  if (entry) state_.pending.push_back(std::move(*entry));

  // Drop every credential of the older generations.
  for (auto it = state_.issued.begin(); it != state_.issued.end();) {
    auto& channels = it->second;
    // With next at 3, an entry of generation 2 goes. The account's other channels stay.
    if (auto ch = channels.find(channel); ch != channels.end() && ch->second < next) channels.erase(ch);
    // An account left without channels is removed whole. Erasing returns the following iterator,
    // as the erased one may no longer be advanced.
    it = channels.empty() ? state_.issued.erase(it) : std::next(it);
  }
  for (auto it = state_.session_issued.begin(); it != state_.session_issued.end();) {
    auto& channels = it->second.channels;
    if (auto ch = channels.find(channel); ch != channels.end() && ch->second < next) channels.erase(ch);
    it = channels.empty() ? state_.session_issued.erase(it) : std::next(it);
  }

  const bool written = write_locked();
  // Counts the migration even when the write failed, because it has taken effect in memory.
  migrations_.fetch_add(1);
  return ChannelMigration{std::move(old_room), std::move(new_room), written};
}

// True if a confirmed room of the current generation, a provisional room or any account's
// credential exists for the channel. A confirmed name of another generation, or one that does not
// parse, does not count by itself.
bool VoiceRooms::channel_in_use(std::string_view channel) const {
  std::lock_guard lock(ledger_lock_);
  const std::uint64_t current = state_.generation_of(channel);
  if (const auto it = state_.confirmed.find(channel); it != state_.confirmed.end()) {
    const auto parsed = parse_room_name(it->second);
    if (parsed && parsed->generation == current) return true;
  }
  if (state_.provisional.contains(channel)) return true;
  return std::any_of(state_.issued.begin(), state_.issued.end(),
                     [&](const auto& account) { return account.second.contains(channel); });
}

bool VoiceRooms::tracks_rooms() const {
  std::lock_guard lock(ledger_lock_);
  // A channel at generation 0 counts too, since begin_room enters it with that value.
  return !state_.generations.empty() || !state_.confirmed.empty() || !state_.provisional.empty();
}

// Tells whether a room name belongs to a known channel but is no longer wanted. With c1 at
// generation 2, "c1#g1" is stale and "c1#g3" is not; a "c1#g2" name is stale unless it is exactly
// the confirmed or the provisional one. A name that does not parse, or whose channel is unknown,
// is never called stale, so rooms of others are left alone.
bool VoiceRooms::is_stale_room(std::string_view room) const {
  const auto parsed = parse_room_name(room);
  if (!parsed) return false;
  const auto& channel = parsed->channel_id;
  std::lock_guard lock(ledger_lock_);
  const auto gen = state_.generations.find(channel);
  const auto confirmed = state_.confirmed.find(channel);
  const auto provisional = state_.provisional.find(channel);
  if (gen == state_.generations.end() && confirmed == state_.confirmed.end() &&
      provisional == state_.provisional.end())
    return false;  // a channel this server does not know
  const std::uint64_t current = gen == state_.generations.end() ? 0 : gen->second;
  // A newer generation than the ledger knows is not stale, since the ledger cannot say that it has
  // ended.
  if (parsed->generation != current) return parsed->generation < current;
  if (confirmed != state_.confirmed.end() && confirmed->second == room) return false;
  if (provisional != state_.provisional.end() && provisional->second == room) return false;
  return true;  // an abandoned or superseded room of the current generation
}

// --- queries -------------------------------------------------------------------------------------

std::vector<std::string> VoiceRooms::channels_issued_to(std::string_view account) const {
  std::lock_guard lock(ledger_lock_);
  std::vector<std::string> out;
  if (const auto it = state_.issued.find(account); it != state_.issued.end())
    for (const auto& [channel, generation] : it->second) out.push_back(channel);
  return sorted(std::move(out));
}

std::vector<std::string> VoiceRooms::orphaned_channels(std::string_view account) const {
  std::lock_guard lock(ledger_lock_);
  return state_.orphaned_channels(account);
}

std::vector<std::string> VoiceRooms::accounts_with_orphans() const {
  std::lock_guard lock(ledger_lock_);
  std::vector<std::string> out;
  for (const auto& [account, channels] : state_.issued)
    if (!state_.orphaned_channels(account).empty()) out.push_back(account);
  return sorted(std::move(out));
}

// Joins the channels recorded for the session with those the account holds without a session. Both
// are needed: while the session's entry exists its channels do not count as orphaned, and once it
// is gone they are found only as orphans. The set removes duplicates and sorts.
std::vector<std::string> VoiceRooms::channels_for_ended_session(std::string_view account,
                                                                std::string_view session) const {
  std::lock_guard lock(ledger_lock_);
  std::set<std::string> out;
  if (const auto it = state_.session_issued.find(session); it != state_.session_issued.end())
    for (const auto& [channel, generation] : it->second.channels) out.insert(channel);
  for (auto& channel : state_.orphaned_channels(account)) out.insert(std::move(channel));
  return {out.begin(), out.end()};
}

std::vector<std::pair<std::string, std::string>> VoiceRooms::issued_pairs() const {
  std::lock_guard lock(ledger_lock_);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [account, channels] : state_.issued)
    for (const auto& [channel, generation] : channels) out.emplace_back(account, channel);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::pair<std::string, std::string>> VoiceRooms::session_accounts() const {
  std::lock_guard lock(ledger_lock_);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [session, entry] : state_.session_issued) out.emplace_back(session, entry.account);
  std::sort(out.begin(), out.end());
  return out;
}

// --- teardown queue --------------------------------------------------------------------------------

std::vector<PendingRevocation> VoiceRooms::pending_revocations() const {
  std::lock_guard lock(ledger_lock_);
  return state_.pending;
}

// False means that nothing was added, either because the name does not parse or because the room
// is already queued. True says nothing about the disk; a failed write shows in ahead_of_disk.
bool VoiceRooms::queue_teardown(std::string_view room, std::string_view since) {
  auto parsed = parse_room_name(room);
  if (!parsed) return false;
  PendingRevocation entry{std::string(room), std::move(parsed->channel_id), std::string(since), 0, std::nullopt};
  std::lock_guard lock(ledger_lock_);
  if (state_.is_pending(room)) return false;
  state_.pending.push_back(std::move(entry));
  write_locked();
  return true;
}

void VoiceRooms::record_teardown_attempt(std::string_view room, std::optional<std::string> error) {
  std::lock_guard lock(ledger_lock_);
  const auto it = std::find_if(state_.pending.begin(), state_.pending.end(),
                               [&](const PendingRevocation& p) { return p.room == room; });
  // A room no longer in the queue was confirmed in the meantime, so a late report on it is dropped
  // without a write.
  if (it == state_.pending.end()) return;
  it->attempts += 1;
  // An attempt without an error clears the message of the one before. The entry stays queued until
  // confirm_teardown removes it.
  it->last_error = std::move(error);
  write_locked();
}

bool VoiceRooms::confirm_teardown(std::string_view room) {
  std::lock_guard lock(ledger_lock_);
  // Removes every entry with this name, so duplicates that came in from a loaded file go as well.
  const auto removed =
      std::erase_if(state_.pending, [&](const PendingRevocation& p) { return p.room == room; });
  if (removed == 0) return false;
  write_locked();
  return true;
}

// --- the other three locks ------------------------------------------------------------------------------

std::shared_ptr<std::mutex> VoiceRooms::channel_lock(std::string_view channel) {
  std::lock_guard lock(channel_locks_lock_);
  if (const auto it = channel_locks_.find(channel); it != channel_locks_.end()) return it->second;
  auto fresh = std::make_shared<std::mutex>();
  channel_locks_.emplace(std::string(channel), fresh);
  return fresh;
}

// A count of 0 clears the source. While a source stays listed only its count changes, and the time
// of its first entry is kept: 3 at t1 and then 5 at t2 gives 5 since t1. After a 0, the next count
// starts with its own time.
void VoiceRooms::set_unverified(std::string_view source, std::uint64_t count, std::string_view since) {
  std::lock_guard lock(unverified_lock_);
  const auto it = unverified_.find(source);
  if (count == 0) {
    if (it != unverified_.end()) unverified_.erase(it);
    return;
  }
  if (it != unverified_.end()) {
    it->second.count = count;
    return;
  }
  unverified_.emplace(std::string(source), Unverified{count, std::string(since)});
}

std::vector<UnverifiedAuthority> VoiceRooms::unverified_sources() const {
  std::lock_guard lock(unverified_lock_);
  std::vector<UnverifiedAuthority> out;
  out.reserve(unverified_.size());
  for (const auto& [source, entry] : unverified_) out.push_back(UnverifiedAuthority{source, entry.count, entry.since});
  return out;
}

bool VoiceRooms::refusal_report_due() { return refusal_report_due(std::chrono::steady_clock::now()); }

// Returning true also claims the report, so the caller must then make it; further calls get false
// for a minute. Refused calls do not move the recorded time, so steady refusals cannot put off the
// next report for ever.
bool VoiceRooms::refusal_report_due(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(refusal_lock_);
  // The difference is cut to whole seconds: 59.999 seconds count as 59 and are too early, 60
  // seconds are due.
  if (refusal_report_ &&
      std::chrono::duration_cast<std::chrono::seconds>(now - *refusal_report_).count() <= 59)
    return false;
  refusal_report_ = now;
  return true;
}

// --- start-up ---------------------------------------------------------------------------------------------

std::string load_failure_fatal_line(std::string_view error, const std::filesystem::path& data_dir) {
  std::string out = "quorvane-server: FATAL: ";
  out += common::lossy_utf8(error);
  out += " \u2014 refusing to start rather than lose voice revocation state (data: ";
  out += common::shown(data_dir);
  out += ")";
  return out;
}

// The counterpart for a server without voice set up, where an unreadable ledger does not have to
// prevent the start.
std::string load_failure_warning_line(std::string_view error) {
  std::string out = "quorvane-server: WARN: ";
  out += common::lossy_utf8(error);
  out += "; voice is not configured, so the ledger is left untouched and not used";
  return out;
}

}  // namespace voice_rooms
