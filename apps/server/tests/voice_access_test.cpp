// Taking voice away: channel migrations, the end of a voice session, the
// session sweep and the credential re-check, over a real auth store, chat
// store, ledger file and audit log in a temporary data folder, a fake comms
// directory and, where eviction is asked of it, a fake media server.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "admin/audit_log.hpp"
#include "messaging/store.hpp"
#include "rpc/seams/channel_checks.hpp"
#include "rpc/seams/voice_access.hpp"
#include "rpc_fixture.hpp"
#include "support/fake_media_server.hpp"
#include "voice_rooms/ledger_file.hpp"
#include "voice_rooms/voice_rooms.hpp"

namespace {

using namespace std::chrono_literals;
using rpc_test::json;
using voice_access::RecheckMode;
using voice_access::VoiceMigration;
using voice_rooms::PendingRevocation;
using voice_rooms::UnverifiedAuthority;
using voice_rooms::VoiceRooms;
using Texts = std::vector<std::string>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Times are passed in by the tests, five minutes apart, so entries that record when something
// first happened can be compared exactly.
constexpr const char* kT1 = "2024-05-01T12:00:00Z";
constexpr const char* kT2 = "2024-05-01T12:05:00Z";
constexpr const char* kT3 = "2024-05-01T12:10:00Z";
constexpr const char* kRecheck = "periodic voice access recheck";

// Keeps only lines that begin with the tag, so other output on standard error does not disturb a
// comparison. A shorter tag such as "[voice-" takes in both "[voice-migrate]" and
// "[voice-access]".
Texts lines_tagged(const std::string& text, std::string_view tag) {
  Texts out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(tag)) out.push_back(line);
  return out;
}

// Keeps the order of the outcomes, so comparing the result also checks the order in which channels
// were migrated.
Texts channels_of(const std::vector<VoiceMigration>& outcomes) {
  Texts out;
  for (const auto& m : outcomes) out.push_back(m.channel_id);
  return out;
}

// Works on a copy. The chat store hands out the channel ids, so a list written in creation order
// has to be sorted before it can be compared with results that come in id order.
Texts sorted(Texts v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Comms rooms by channel; channels whose room lookup or seal check fails; or
// every lookup failing at once. The operation's commander is usr_cmd and
// nobody takes part in it.
class FakeComms final : public server::CommsDirectory {
 public:
  // Has three answers that the re-check treats differently: an error means the lookup failed, an
  // empty optional means the channel has no comms room, and a room brings the member list to judge
  // by.
  server::CommsLookup<std::optional<server::CommsRoom>> find_room_by_channel(std::string_view c) const override {
    if (all_fail || lookup_fails.contains(std::string(c))) return std::unexpected(std::string("ops store offline"));
    // The map has no transparent comparison, so the view must become a string before the lookup.
    const auto it = rooms.find(std::string(c));
    if (it == rooms.end()) return std::optional<server::CommsRoom>{};
    return std::optional<server::CommsRoom>{it->second};
  }
  // The failure is chosen per channel; a room that can be read is never sealed here.
  server::CommsLookup<bool> room_sealed(const server::CommsRoom& room) const override {
    if (seal_fails.contains(room.channel_id)) return std::unexpected(std::string("seal unreadable"));
    return false;
  }
  // The operation asked about is ignored, so usr_cmd commands every room of this fake. Together
  // with the empty participation below, that leaves two ways into a room: being in its member list
  // or being usr_cmd.
  server::CommsLookup<std::optional<std::string>> operation_commander(std::string_view) const override {
    return std::optional<std::string>{"usr_cmd"};
  }
  server::CommsLookup<bool> has_participation(std::string_view, std::string_view) const override { return false; }
  server::CommsLookup<std::vector<std::string>> participants(std::string_view) const override {
    return std::vector<std::string>{};
  }

  void add_room(const std::string& channel, std::vector<std::string> members) {
    rooms[channel] = server::CommsRoom{"op_1", channel, std::move(members), false, "derived", ""};
  }

  // Left public so that a test can change the answers in the middle of a run; state_ shares this
  // very object.
  std::map<std::string, server::CommsRoom> rooms;
  std::set<std::string> lookup_fails;
  std::set<std::string> seal_fails;
  bool all_fail = false;
};

class VoiceAccess : public rpc_test::RpcFixture {
 protected:
  void SetUp() override {
    RpcFixture::SetUp();
    // The ledger starts from an empty state, while its path lies in the fixture's folder, so that
    // VoiceRooms::load() can read back what was saved.
    state_.voice_rooms = std::make_shared<VoiceRooms>(dir_ / voice_rooms::ledger_file_name, voice_rooms::State{});
    state_.audit = std::make_shared<admin::AuditLog>(dir_ / admin::AuditLog::file_name);
    state_.comms = comms_;
    add_account("usr_a", "alice");
    add_account("usr_b", "bob");
    // usr_off differs from the other accounts only in the last argument. In the re-check its
    // credential is the one that costs the shared channel its room, although usr_a holds a
    // credential there too.
    add_account("usr_off", "olive", {"role_member"}, true);
  }

  // Only evict() counts evictions, so a test that has a media server should start them through it;
  // others would not be waited for here.
  void TearDown() override {
    // Eviction threads write to the audit log in the data folder: let every
    // one that was started finish before the folder goes.
    if (evictions_ > 0) wait_for_audit("voice.evict", evictions_);
  }

  // Goes through state_ at each call, because some tests replace the ledger. A reference kept from
  // before such a change would not follow it.
  VoiceRooms& ledger() { return *state_.voice_rooms; }

  // Until this has run no voice settings are set by this fixture, and migrations report that no
  // eviction was requested. The key and secret given to the settings must match those of the fake
  // server, or its requests would not count as authorized.
  void use_media_server() {
    media_ = std::make_unique<support::FakeMediaServer>("devkey", "devsecret");
    voice::VoiceSettings s;
    s.url = media_->ws_url();
    s.client_url = s.url;
    s.api_key = "devkey";
    s.api_secret = "devsecret";
    state_.voice = std::make_shared<const voice::VoiceSettings>(std::move(s));
  }

  // An auth service whose store cannot be opened: every look-up fails.
  std::shared_ptr<auth::AuthService> broken_auth() const {
    // The folder "absent" is never created, and SQLite does not create missing folders for a
    // database file.
    return std::make_shared<auth::AuthService>(std::make_shared<auth::SqliteAuthStore>(dir_ / "absent" / "auth.db"));
  }

  // Reads the log from disk at each call through a reader of its own. The entries are walked
  // backwards so that the result runs from oldest to newest: at(0) is the first entry of that
  // action and back() the latest. Only the last 1000 entries of the log, of whatever action, are
  // considered.
  std::vector<json> audited(std::string_view action) const {
    const auto reader = admin::AuditLog::in_data_dir(dir_.path());
    auto entries = reader.read_recent(1000);
    std::vector<json> out;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
      if ((*it)["action"] == action) out.push_back((*it)["detail"]);
    return out;
  }

  // Waits for the total number of entries since the test began, not for n new ones. When the time
  // runs out it returns what there is without failing, so a caller has to check the size before
  // indexing. The steady clock keeps the limit independent of changes to the system time.
  std::vector<json> wait_for_audit(std::string_view action, std::size_t n) const {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    auto found = audited(action);
    while (found.size() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
      found = audited(action);
    }
    return found;
  }

  // Runs `f` with standard error captured; the lines with the tag.
  template <class F>
  Texts stderr_of(std::string_view tag, F&& f) {
    // GoogleTest allows one capture of standard error at a time, so f must not start another, and
    // calls of this helper cannot be nested.
    testing::internal::CaptureStderr();
    f();
    return lines_tagged(testing::internal::GetCapturedStderr(), tag);
  }

  VoiceMigration evict(const std::string& channel, const std::string& reason, const char* now = kT1) {
    auto m = voice_access::request_media_eviction(state_, channel, now, reason);
    // A request that was not made starts no thread and will write no "voice.evict" entry; counting
    // it would keep TearDown waiting until the time limit.
    if (m.eviction_requested) ++evictions_;
    return m;
  }

  // Empties the connection's queue as it reads, so a second call sees only the frames that arrived
  // in between.
  static std::vector<json> payloads(rpc_test::Conn& c) {
    std::vector<json> out;
    while (auto f = c.queue->try_pop()) out.push_back(json::parse(f->frame->text())["payload"]);
    return out;
  }

  std::filesystem::path chat_store() const { return ws::chat_store_path(state_.data_dir); }
  // A value-returning function cannot use ASSERT, so a failed creation is recorded with EXPECT and
  // an empty id is returned.
  std::string voice_channel(const std::string& name) {
    auto c = messaging::create_channel(chat_store(), "wks_server", name, "voice", std::nullopt, "", 0);
    EXPECT_TRUE(c.has_value());
    return c ? c->id : std::string();
  }

  // Created with the fixture, before SetUp hands it to state_, and kept here so that tests can
  // reach the fake's own fields.
  std::shared_ptr<FakeComms> comms_ = std::make_shared<FakeComms>();
  std::unique_ptr<support::FakeMediaServer> media_;
  std::size_t evictions_ = 0;
};

// ---- migrations ---------------------------------------------------------------------------

using VoiceAccessMigration = VoiceAccess;

TEST_F(VoiceAccessMigration, WithoutVoiceTheLedgerMovesAndEveryConnectionIsTold) {
  // Covers both kinds of credential on chn_v, one tied to a session and one with an empty session
  // id. The one on chn_w shows that a migration leaves other channels alone.
  ledger().record_issue("usr_a", "chn_v", "ses_a");
  ledger().record_issue("usr_b", "chn_v", "");
  ledger().record_issue("usr_a", "chn_w", "ses_a");
  auto alice = connect("usr_a", "ses_a");
  auto bob = connect("usr_b", "ses_b");

  VoiceMigration m;
  const Texts lines = stderr_of("[voice-migrate]", [&] { m = evict("chn_v", "access withdrawn"); });
  EXPECT_EQ(m.channel_id, "chn_v");
  // No room was begun for the channel, so the names are made from the channel and its generation:
  // generation 0 gives chn_v#g0, and the migration moves on to chn_v#g1.
  EXPECT_EQ(m.old_room, "chn_v#g0");
  EXPECT_EQ(m.new_room, "chn_v#g1");
  EXPECT_TRUE(m.persisted);
  EXPECT_FALSE(m.eviction_requested);
  EXPECT_EQ(lines, (Texts{"[voice-migrate] channel=chn_v chn_v#g0 -> chn_v#g1 (access withdrawn) persisted=true"}));

  // Every credential of the channel is gone, on disk too; the old room waits
  // for the reaper.
  auto reread = VoiceRooms::load(dir_.path());
  ASSERT_TRUE(reread.has_value());
  // The same checks run on the ledger in memory and on the one read back from the folder, which
  // proves that the saved file agrees with the running state.
  for (VoiceRooms* l : {&ledger(), reread->get()}) {
    EXPECT_EQ(l->issued_pairs(), (Pairs{{"usr_a", "chn_w"}}));
    EXPECT_EQ(l->pending_revocations(), (std::vector<PendingRevocation>{{"chn_v#g0", "chn_v", kT1, 0, std::nullopt}}));
  }
  EXPECT_EQ(ledger().migrations(), 1u);

  EXPECT_EQ(audited("voice.migrate"),
            (std::vector<json>{{{"channelId", "chn_v"}, {"oldRoom", "chn_v#g0"}, {"newRoom", "chn_v#g1"},
                                {"reason", "access withdrawn"}, {"persisted", true}, {"evictionRequested", false}}}));
  EXPECT_TRUE(audited("voice.evict").empty());

  // The frame names the channel but neither the rooms nor the reason, and bob receives it just as
  // alice does.
  const json frame = {{"type", "voiceMigrate"}, {"channelId", "chn_v"}};
  EXPECT_EQ(payloads(alice), (std::vector<json>{frame}));
  EXPECT_EQ(payloads(bob), (std::vector<json>{frame}));
  EXPECT_TRUE(hub_changed_signalled());
}

TEST_F(VoiceAccessMigration, WithVoiceTheOldRoomIsDeletedAtTheMediaServer) {
  use_media_server();
  const std::string room = "chn_v#g0#0123456789abcdef";
  ledger().begin_room("chn_v", room);
  // Once confirmed, this exact name is the channel's current room. The migration must therefore
  // give the name with its suffix as the old room, since that is the one the media server knows.
  ASSERT_TRUE(ledger().confirm_room("chn_v", room, 0).has_value());
  media_->add_room(room);

  const VoiceMigration m = evict("chn_v", "member banned");
  EXPECT_EQ(m.old_room, room);
  // The new generation has no room begun yet, so it shows the plain name without a suffix.
  EXPECT_EQ(m.new_room, "chn_v#g1");
  EXPECT_TRUE(m.eviction_requested);
  EXPECT_EQ(audited("voice.migrate").at(0)["evictionRequested"], true);

  // The deletion runs on its own thread and writes this entry with its result. Waiting for it
  // first is what makes the checks on the fake server's rooms and requests below reliable.
  const auto evicted = wait_for_audit("voice.evict", 1);
  ASSERT_EQ(evicted.size(), 1u);
  EXPECT_EQ(evicted[0]["room"], room);
  EXPECT_EQ(evicted[0]["ok"], true);
  EXPECT_TRUE(evicted[0]["elapsedMs"].is_number_integer());
  EXPECT_TRUE(media_->rooms().empty());
  ASSERT_EQ(media_->count("DeleteRoom"), 1u);
  EXPECT_EQ(media_->requests().back().body, json({{"room", room}}).dump());
  EXPECT_TRUE(media_->requests().back().authorized);
  // Only the reaper confirms a teardown.
  EXPECT_EQ(ledger().pending_revocations().size(), 1u);

  // The next generation's room never existed: the deletion fails, and the
  // revocation stays pending all the same.
  const VoiceMigration again = evict("chn_v", "member banned");
  EXPECT_EQ(again.old_room, "chn_v#g1");
  // Entries add up over the test, so two are awaited: the first eviction is at index 0 and this
  // one at index 1.
  const auto both = wait_for_audit("voice.evict", 2);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[1]["room"], "chn_v#g1");
  EXPECT_EQ(both[1]["ok"], false);
  EXPECT_EQ(ledger().pending_revocations().size(), 2u);
}

TEST_F(VoiceAccessMigration, UnwritableLedgerStillMigratesInMemory) {
  // The folder "missing" does not exist, so the ledger file cannot be written. Both credentials
  // belong to ses_a, so ending that one session has to move two channels.
  state_.voice_rooms = std::make_shared<VoiceRooms>(dir_ / "missing" / "voice-rooms.json", voice_rooms::State{});
  ledger().record_issue("usr_a", "chn_v", "ses_a");
  ledger().record_issue("usr_a", "chn_w", "ses_a");

  std::vector<VoiceMigration> ended;
  const Texts lines = stderr_of("[voice-migrate]", [&] {
    ended = voice_access::end_voice_session(state_, "usr_a", "ses_a", kT1, "voice session ended (logout)");
  });
  ASSERT_EQ(channels_of(ended), (Texts{"chn_v", "chn_w"}));
  for (const auto& m : ended) EXPECT_FALSE(m.persisted);
  EXPECT_EQ(lines, (Texts{"[voice-migrate] channel=chn_v chn_v#g0 -> chn_v#g1 (voice session ended (logout)) "
                          "persisted=false",
                          "[voice-migrate] channel=chn_w chn_w#g0 -> chn_w#g1 (voice session ended (logout)) "
                          "persisted=false"}));
  // The failed save does not hold back the revocation: the credentials are gone from the running
  // ledger and both old rooms are pending, while ahead_of_disk() tells that the file has not
  // caught up.
  EXPECT_TRUE(ledger().issued_pairs().empty());
  EXPECT_EQ(ledger().pending_revocations().size(), 2u);
  EXPECT_TRUE(ledger().ahead_of_disk());
  for (const json& d : audited("voice.migrate")) EXPECT_EQ(d["persisted"], false);
  EXPECT_EQ(audited("voice.session.ended").at(0)["persisted"], false);
}

// ---- the end of a voice session -------------------------------------------------------------

using VoiceAccessSession = VoiceAccess;

TEST_F(VoiceAccessSession, EndingASessionMigratesItsChannelsAndTheAccountsUnattributedOnes) {
  // Issued out of order, to show that the outcomes come back in channel order: chn_1, chn_2,
  // chn_3.
  ledger().record_issue("usr_a", "chn_2", "ses_1");
  ledger().record_issue("usr_a", "chn_1", "ses_1");
  ledger().record_issue("usr_a", "chn_3", "");  // no session accounts for it
  ledger().record_issue("usr_a", "chn_4", "ses_2");
  ledger().record_issue("usr_b", "chn_5", "ses_b");

  const auto ended = voice_access::end_voice_session(state_, "usr_a", "ses_1", kT1, "voice session ended (logout)");
  EXPECT_EQ(channels_of(ended), (Texts{"chn_1", "chn_2", "chn_3"}));
  // usr_a keeps chn_4 because it was issued to ses_2, another session. chn_3 had to go because
  // nothing shows that it did not belong to the session that ended.
  EXPECT_EQ(ledger().issued_pairs(), (Pairs{{"usr_a", "chn_4"}, {"usr_b", "chn_5"}}));
  // There is one entry for the session, listing all its channels, and besides it one
  // "voice.migrate" entry for each channel with the same reason.
  EXPECT_EQ(audited("voice.session.ended"),
            (std::vector<json>{{{"accountId", "usr_a"},
                                {"reason", "voice session ended (logout)"},
                                {"migrated", {"chn_1", "chn_2", "chn_3"}},
                                {"persisted", true}}}));
  const auto migrated = audited("voice.migrate");
  ASSERT_EQ(migrated.size(), 3u);
  for (const json& d : migrated) EXPECT_EQ(d["reason"], "voice session ended (logout)");
}

TEST_F(VoiceAccessSession, ASessionWithoutVoiceEndsWithoutTrace) {
  ledger().record_issue("usr_b", "chn_5", "ses_b");
  auto conn = connect("usr_b", "ses_b");
  // Two ways of having nothing to end: usr_a holds no credential at all, and usr_b holds one, but
  // from a session other than the one that ends.
  for (const auto& [account, session] : Pairs{{"usr_a", "ses_a"}, {"usr_b", "ses_other"}}) {
    Texts lines;
    std::vector<VoiceMigration> ended;
    lines = stderr_of("[voice-", [&] {
      ended = voice_access::end_voice_session(state_, account, session, kT1, "voice session ended (logout)");
    });
    EXPECT_TRUE(ended.empty()) << session;
    EXPECT_TRUE(lines.empty()) << session;
  }
  EXPECT_EQ(ledger().migrations(), 0u);
  EXPECT_EQ(ledger().issued_pairs(), (Pairs{{"usr_b", "chn_5"}}));
  EXPECT_TRUE(audited("voice.session.ended").empty());
  EXPECT_TRUE(audited("voice.migrate").empty());
  EXPECT_TRUE(payloads(conn).empty());
}

TEST_F(VoiceAccessSession, OnlyOtherSessionsThatAreGoneLoseTheirVoice) {
  add_session("ses_cur", "usr_a");
  add_session("ses_live", "usr_a");
  ledger().record_issue("usr_a", "chn_cur", "ses_cur");
  ledger().record_issue("usr_a", "chn_live", "ses_live");
  ledger().record_issue("usr_a", "chn_gone", "ses_gone");
  const std::vector<std::string> listed{"ses_cur", "ses_live", "ses_gone"};

  // ses_gone was never added to the auth store, so of the three listed sessions it alone counts as
  // gone. ses_cur is passed separately as the caller's own.
  ws::end_voice_of_gone_sessions(state_, "usr_a", listed, "ses_cur", "voice session ended (password changed)");
  EXPECT_EQ(ledger().issued_pairs(), (Pairs{{"usr_a", "chn_cur"}, {"usr_a", "chn_live"}}));
  EXPECT_EQ(audited("voice.session.ended").at(0)["reason"], "voice session ended (password changed)");

  // A session whose state cannot be read counts as gone; the caller's own
  // session is never touched.
  state_.auth = broken_auth();
  // With the store unreadable, ses_live now loses chn_live as well. ses_cur could not be read
  // either, but it is the caller's own, so chn_cur stays.
  ws::end_voice_of_gone_sessions(state_, "usr_a", listed, "ses_cur", "voice session ended (password changed)");
  EXPECT_EQ(ledger().issued_pairs(), (Pairs{{"usr_a", "chn_cur"}}));
}

// ---- the session sweep ------------------------------------------------------------------------

using VoiceAccessSweep = VoiceAccess;

TEST_F(VoiceAccessSweep, EndsGoneSessionsAndUnattributedCredentialsWithoutALiveSession) {
  add_account("usr_c", "carol");
  add_account("usr_d", "dave");
  add_session("ses_a", "usr_a");
  // Expires one millisecond before the fixture's clock, the closest a session can come to being
  // live.
  add_session("ses_old", "usr_b", rpc_test::kNowMs - 1);  // expired
  add_session("ses_d", "usr_d");
  ledger().record_issue("usr_a", "chn_a", "ses_a");
  ledger().record_issue("usr_b", "chn_b1", "ses_old");
  ledger().record_issue("usr_b", "chn_b2", "ses_gone");  // no such session
  ledger().record_issue("usr_c", "chn_c", "");           // no session at all
  ledger().record_issue("usr_d", "chn_d", "");           // but usr_d is signed in

  const auto report = voice_access::sweep_voice_sessions(state_, kT1);
  // Sessions come first, in the order of their ids: ses_gone before ses_old, which puts chn_b2
  // ahead of chn_b1. The credential without a session, chn_c, follows.
  EXPECT_EQ(channels_of(report.outcomes), (Texts{"chn_b2", "chn_b1", "chn_c"}));
  EXPECT_EQ(report.failed_lookups, 0u);
  EXPECT_EQ(ledger().issued_pairs(), (Pairs{{"usr_a", "chn_a"}, {"usr_d", "chn_d"}}));
  EXPECT_TRUE(ledger().unverified_sources().empty());

  const auto sessions = audited("voice.session.ended");
  // Two session entries stand against three migrations, because chn_c had no session that could
  // end; it is recorded only as a migration, with a reason of its own.
  ASSERT_EQ(sessions.size(), 2u);
  for (const json& d : sessions) {
    EXPECT_EQ(d["accountId"], "usr_b");
    EXPECT_EQ(d["reason"], "voice session ended (sweep)");
  }
  EXPECT_EQ(sessions[0]["migrated"], json({"chn_b2"}));
  EXPECT_EQ(sessions[1]["migrated"], json({"chn_b1"}));
  const auto migrated = audited("voice.migrate");
  ASSERT_EQ(migrated.size(), 3u);
  EXPECT_EQ(migrated[2]["channelId"], "chn_c");
  EXPECT_EQ(migrated[2]["reason"], "unattributed voice credential, no live session (sweep)");

  // Nothing left to end.
  EXPECT_TRUE(voice_access::sweep_voice_sessions(state_, kT2).outcomes.empty());
}

TEST_F(VoiceAccessSweep, FailedLookupsKeepCredentialsAndAreReportedUnverified) {
  ledger().record_issue("usr_a", "chn_a", "ses_gone");
  ledger().record_issue("usr_b", "chn_b", "ses_gone_too");
  ledger().record_issue("usr_c", "chn_c", "");
  const auto credentials = ledger().issued_pairs();
  // Kept so that the working store can be put back below, to show that the same credentials are
  // judged anew once lookups succeed.
  const auto live_auth = state_.auth;
  state_.auth = broken_auth();

  // The second round runs at kT2 but must still report kT1. It also shows that the count is
  // replaced and not added up: 3 again, not 6.
  for (const char* now : {kT1, kT2}) {
    const auto report = voice_access::sweep_voice_sessions(state_, now);
    EXPECT_TRUE(report.outcomes.empty());
    EXPECT_EQ(report.failed_lookups, 3u);  // two sessions, one account's live sessions
    EXPECT_EQ(ledger().issued_pairs(), credentials);
    // The count follows each sweep; the time is when it first went unverified.
    EXPECT_EQ(ledger().unverified_sources(), (std::vector<UnverifiedAuthority>{{"sessions", 3, kT1}}));
  }
  EXPECT_TRUE(audited("voice.migrate").empty());

  state_.auth = live_auth;
  const auto report = voice_access::sweep_voice_sessions(state_, kT3);
  // No session or account was added for these credentials beyond usr_a and usr_b themselves, so
  // now that the store answers, all three are found to have no live session.
  EXPECT_EQ(channels_of(report.outcomes), (Texts{"chn_a", "chn_b", "chn_c"}));
  EXPECT_EQ(report.failed_lookups, 0u);
  EXPECT_TRUE(ledger().unverified_sources().empty());
}

// ---- the credential re-check ------------------------------------------------------------------

struct RecheckRun {
  voice_access::RecheckReport report;
  Texts lines;  // "[voice-access]" lines
};

class VoiceAccessRecheckWorld : public VoiceAccess {
 protected:
  RecheckRun recheck(const voice_access::RecheckScope& scope, RecheckMode mode, const char* now = kT1) {
    RecheckRun run;
    run.lines = stderr_of("[voice-access]", [&] {
      run.report = voice_access::recheck_voice_credentials(state_, scope, now, kRecheck, mode);
    });
    return run;
  }
  // A fresh ledger holding these (account, channel) credentials.
  void credentials(const Pairs& pairs) {
    // Starts from an empty state and not from the file an earlier ledger left at this path. The
    // audit log is not renewed, so a test that calls this repeatedly has to count its entries from
    // where they stood.
    state_.voice_rooms = std::make_shared<VoiceRooms>(dir_ / voice_rooms::ledger_file_name, voice_rooms::State{});
    // The session ids, such as ses_usr_a, are not in the auth store. That does not matter here:
    // the re-check goes by account, channel and comms membership, and leaves sessions to the
    // sweep.
    for (const auto& [account, channel] : pairs) ledger().record_issue(account, channel, "ses_" + account);
  }
};

// Only labels the failure messages. Without a default case, compilers can warn when a new mode has
// no name here.
const char* mode_name(RecheckMode m) {
  switch (m) {
    case RecheckMode::Standard: return "Standard";
    case RecheckMode::Strict: return "Strict";
    case RecheckMode::Lenient: return "Lenient";
  }
  return "?";
}

// Every reason to revoke at once, judged in each mode: definite findings
// revoke in all of them, uncertainty only outside Lenient.
TEST_F(VoiceAccessRecheckWorld, DefiniteFindingsRevokeInEveryModeUncertaintyOutsideLenient) {
  // FakeComms names usr_cmd as commander, but the account has to exist too; otherwise its
  // credential would be revoked like that of usr_ghost.
  add_account("usr_cmd", "commander");
  const std::string ok = voice_channel("ok");
  const std::string shared = voice_channel("shared");
  const std::string deleted = voice_channel("deleted");
  // Both an error and a channel that was not found become false here, so the test goes on only if
  // the channel was really deleted.
  ASSERT_TRUE(messaging::delete_channel(chat_store(), deleted).value_or(false));
  const std::string text = voice_channel("to-text");
  messaging::ChannelPatchFields to_text;
  to_text.kind = "text";
  ASSERT_TRUE(messaging::update_channel(chat_store(), text, to_text).has_value());
  const std::string ghost = voice_channel("ghost");
  const std::string member = voice_channel("member");
  const std::string outsider = voice_channel("outsider");
  const std::string commanded = voice_channel("commanded");
  const std::string broken = voice_channel("broken");
  const std::string unsealable = voice_channel("unsealable");
  comms_->add_room(member, {"usr_b"});
  comms_->add_room(outsider, {"usr_b"});
  // usr_cmd is not in this member list and must be let in as commander. In the outsider room,
  // which has the same list, usr_a has no such standing and is a definite finding.
  comms_->add_room(commanded, {"usr_b"});
  comms_->add_room(unsealable, {"usr_b"});
  // usr_b is a member of this room, so the unreadable seal is the only doubt about it.
  comms_->seal_fails.insert(unsealable);
  comms_->lookup_fails.insert(broken);

  // Eleven credentials on ten channels. shared is held by usr_a and usr_off, and since a migration
  // moves the whole channel, usr_a loses its credential there along with usr_off.
  const Pairs world{{"usr_a", ok},        {"usr_a", shared},   {"usr_off", shared}, {"usr_a", deleted},
                    {"usr_a", text},      {"usr_ghost", ghost}, {"usr_b", member},  {"usr_a", outsider},
                    {"usr_cmd", commanded}, {"usr_b", broken},  {"usr_b", unsealable}};
  const Texts definite = sorted({shared, deleted, text, ghost, outsider});
  const Texts uncertain = sorted({broken, unsealable});
  Texts both = definite;
  both.insert(both.end(), uncertain.begin(), uncertain.end());
  both = sorted(both);

  struct Case {
    RecheckMode mode;
    Texts migrated;
  };
  for (const auto& c : {Case{RecheckMode::Lenient, definite}, Case{RecheckMode::Standard, both},
                        Case{RecheckMode::Strict, both}}) {
    SCOPED_TRACE(mode_name(c.mode));
    // Each mode gets the full set again, because the round before has already taken credentials
    // away.
    credentials(world);
    const std::size_t audits_before = audited("voice.access.recheck").size();
    const auto run = recheck(voice_access::RecheckAll{}, c.mode);

    EXPECT_EQ(channels_of(run.report.outcomes), c.migrated);  // each channel once, in id order
    // Doubtful channels are reported in every mode, also in Lenient, where they are not migrated.
    EXPECT_EQ(run.report.unreadable, uncertain);
    EXPECT_EQ(run.report.examined, world.size());
    for (const auto& m : run.report.outcomes) EXPECT_TRUE(m.persisted);
    // The order of the two messages depends on the ids the store handed out, so both sides are
    // sorted.
    EXPECT_EQ(sorted(run.lines), sorted({"[voice-access] recheck: comms membership lookup failed for " + broken +
                                             ": ops store offline",
                                         "[voice-access] seal of " + unsealable +
                                             " could not be read: seal unreadable (refusing, fail closed)"}));

    // What was not migrated keeps its credentials.
    Pairs kept;
    // Lenient removes six of the eleven credentials, two of them on shared, and keeps five.
    // Standard and Strict also remove broken and unsealable, which leaves ok, member and
    // commanded.
    for (const auto& p : world)
      if (std::find(c.migrated.begin(), c.migrated.end(), p.second) == c.migrated.end()) kept.push_back(p);
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(ledger().issued_pairs(), kept);

    const auto audits = audited("voice.access.recheck");
    ASSERT_EQ(audits.size(), audits_before + 1);
    EXPECT_EQ(audits.back(), (json{{"reason", kRecheck},
                                   {"examined", world.size()},
                                   {"unreadable", uncertain},
                                   {"migrated", c.migrated},
                                   {"persisted", true}}));
    // Counts the two doubtful channels even where the mode has migrated them. The time is kT1 in
    // each round, as each one starts with a fresh ledger.
    EXPECT_EQ(ledger().unverified_sources(), (std::vector<UnverifiedAuthority>{{"membership", 2, kT1}}));
  }
}

// The channel list cannot be read (its database is a folder): nothing is
// gone, and only Strict revokes what rests on it.
TEST_F(VoiceAccessRecheckWorld, UnreadableChannelListRevokesOnlyWhenStrict) {
  std::filesystem::create_directories(dir_ / "messaging.db");
  // chn_member has a room that admits usr_b, while chn_plain has none. The ids are made up, since
  // no channel can be created in an unreadable store.
  comms_->add_room("chn_member", {"usr_b"});
  const Pairs world{{"usr_a", "chn_plain"}, {"usr_b", "chn_member"}};
  for (const auto& [mode, migrated] : std::vector<std::pair<RecheckMode, Texts>>{
           {RecheckMode::Lenient, {}}, {RecheckMode::Standard, {}}, {RecheckMode::Strict, {"chn_member", "chn_plain"}}}) {
    SCOPED_TRACE(mode_name(mode));
    credentials(world);
    const auto run = recheck(voice_access::RecheckAll{}, mode);
    EXPECT_EQ(channels_of(run.report.outcomes), migrated);
    EXPECT_EQ(run.report.unreadable, (Texts{"chn_member", "chn_plain"}));
    EXPECT_EQ(run.report.examined, 2u);
    // One line covers the whole list, not one for each channel. The text between the brackets
    // comes from the storage layer, so only the start and the end of the line are compared.
    ASSERT_EQ(run.lines.size(), 1u);
    const std::string& line = run.lines[0];
    EXPECT_TRUE(line.starts_with("[voice-access] recheck (periodic voice access recheck): channels unreadable (")) << line;
    EXPECT_TRUE(line.ends_with("); 2 channel(s) judged on their comms membership alone")) << line;
  }
}

// Account look-ups failing: in a comms room that is uncertainty that revokes
// unless Lenient; in a plain channel only Strict revokes on it.
TEST_F(VoiceAccessRecheckWorld, FailedAccountLookupsRevokeInCommsRoomsUnlessLenient) {
  const std::string plain = voice_channel("plain");
  const std::string member = voice_channel("member");
  comms_->add_room(member, {"usr_b"});
  // Replaced only after the channels exist. Channel list and comms directory stay readable, so the
  // accounts are the only thing in doubt.
  state_.auth = broken_auth();
  for (const auto& [mode, migrated] : std::vector<std::pair<RecheckMode, Texts>>{
           {RecheckMode::Lenient, {}}, {RecheckMode::Standard, {member}}, {RecheckMode::Strict, sorted({plain, member})}}) {
    SCOPED_TRACE(mode_name(mode));
    credentials({{"usr_a", plain}, {"usr_b", member}});
    const auto run = recheck(voice_access::RecheckAll{}, mode);
    EXPECT_EQ(channels_of(run.report.outcomes), migrated);
    EXPECT_EQ(run.report.unreadable, sorted({plain, member}));
  }
}

TEST_F(VoiceAccessRecheckWorld, ScopeNarrowsTheCheckAndOnlyAFullCheckSetsUnverifiedMembership) {
  const std::string p = voice_channel("p");
  const std::string q = voice_channel("q");
  credentials({{"usr_a", p}, {"usr_b", q}});
  // Every comms lookup fails from here on, so whichever credentials a scope selects end up
  // unreadable. The examined count and the unreadable list then show exactly what was selected.
  comms_->all_fail = true;

  auto run = recheck(voice_access::RecheckChannels{{p}}, RecheckMode::Lenient);
  EXPECT_EQ(run.report.examined, 1u);
  EXPECT_EQ(run.report.unreadable, (Texts{p}));
  EXPECT_TRUE(run.report.outcomes.empty());
  // Doubt alone is enough for an audit entry, even though Lenient migrated nothing.
  EXPECT_EQ(audited("voice.access.recheck").back(), (json{{"reason", kRecheck},
                                                          {"examined", 1},
                                                          {"unreadable", {p}},
                                                          {"migrated", json::array()},
                                                          {"persisted", true}}));
  run = recheck(voice_access::RecheckAccounts{{"usr_b"}}, RecheckMode::Lenient);
  EXPECT_EQ(run.report.examined, 1u);
  EXPECT_EQ(run.report.unreadable, (Texts{q}));
  // Both narrowed checks met doubt, yet neither marked membership as unverified: each saw only
  // part of the credentials and cannot speak for the whole ledger.
  EXPECT_TRUE(ledger().unverified_sources().empty());

  run = recheck(voice_access::RecheckAll{}, RecheckMode::Lenient, kT1);
  EXPECT_EQ(run.report.examined, 2u);
  EXPECT_TRUE(run.report.outcomes.empty());
  EXPECT_EQ(ledger().unverified_sources(), (std::vector<UnverifiedAuthority>{{"membership", 2, kT1}}));
  EXPECT_EQ(ledger().issued_pairs().size(), 2u);

  // The first check after a start is strict: the same doubt migrates both.
  run = recheck(voice_access::RecheckAll{}, RecheckMode::Strict, kT2);
  EXPECT_EQ(channels_of(run.report.outcomes), sorted({p, q}));
  EXPECT_EQ(audited("voice.access.recheck").back()["migrated"], json(sorted({p, q})));
  EXPECT_TRUE(ledger().issued_pairs().empty());

  // Nothing left to examine: no entry, and the doubt is cleared.
  comms_->all_fail = false;
  const std::size_t audits = audited("voice.access.recheck").size();
  run = recheck(voice_access::RecheckAll{}, RecheckMode::Lenient, kT3);
  // The strict run took the last credentials, so this check has nothing to look at.
  EXPECT_EQ(run.report.examined, 0u);
  EXPECT_EQ(audited("voice.access.recheck").size(), audits);
  EXPECT_TRUE(ledger().unverified_sources().empty());
}

TEST_F(VoiceAccessRecheckWorld, NothingToRevokeLeavesNoTrace) {
  const std::string ok = voice_channel("ok");
  const std::string member = voice_channel("member");
  comms_->add_room(member, {"usr_b"});
  // Three credentials on two channels, all in order. Because no mode may revoke any of them, one
  // ledger serves all three rounds, and each must still examine 3.
  credentials({{"usr_a", ok}, {"usr_b", ok}, {"usr_b", member}});
  for (RecheckMode mode : {RecheckMode::Lenient, RecheckMode::Standard, RecheckMode::Strict}) {
    const auto run = recheck(voice_access::RecheckAll{}, mode);
    EXPECT_TRUE(run.report.outcomes.empty()) << mode_name(mode);
    EXPECT_TRUE(run.report.unreadable.empty()) << mode_name(mode);
    EXPECT_EQ(run.report.examined, 3u);
  }
  // A check without doubt or revocation writes no entry, so periodic runs do not fill the log.
  EXPECT_TRUE(audited("voice.access.recheck").empty());
  EXPECT_EQ(ledger().migrations(), 0u);
}

}  // namespace
