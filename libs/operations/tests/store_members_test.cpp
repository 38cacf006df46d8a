// Member profiles (field tests, conditional writes, what others may see) and
// qualifications with their grants.

#include <gtest/gtest.h>

#include "store_helpers.hpp"

namespace {

using namespace store_test;

// Fixed times after kNow, so a test can tell which write a stored time came from and compare it
// exactly. As ISO UTC strings of one format they also sort in time order.
constexpr const char* kLater = "2026-03-01T10:05:00Z";
constexpr const char* kLatest = "2026-03-01T10:06:00Z";

// The smallest input the tests start from: a callsign and the defaults of ProfileInput. The check
// on edit is needed because calling an empty std::function throws.
ProfileInput input(const std::function<void(ProfileInput&)>& edit = {}) {
  ProfileInput in;
  in.callsign = "Viper";
  if (edit) edit(in);
  return in;
}

// Writes unconditionally, since nullopt carries no expected time. The result has two layers: an
// error when the input is refused, and an empty optional when no profile was written. Either one
// fails the test here, and a blank profile is returned so that the caller can carry on without
// dereferencing nothing.
MemberProfile put(const OpsStore& store, const std::string& account, ProfileInput in, const char* now = kNow) {
  auto written = store.upsert_profile(account, in, now, std::nullopt);
  EXPECT_TRUE(written && *written) << (written ? "no profile" : err(written.error()));
  return written && *written ? **written : MemberProfile{};
}

// total_bytes counts the prefix too: 98305 with the 22-byte PNG prefix leaves 98283 payload
// characters. A total shorter than the prefix would cut the prefix itself. The filler 'A' is a
// valid base64 character, so only the length can be at fault.
std::string data_url(std::string_view prefix, std::size_t total_bytes) {
  std::string v(prefix);
  v.resize(total_bytes, 'A');
  return v;
}

// Keeps order and repeats, so comparing the result checks both.
std::vector<std::string> accounts(const std::vector<MemberProfile>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.account_id);
  return out;
}

// --- profiles -----------------------------------------------------------------------

TEST(OpsProfiles, FieldTestsRefuseBeforeAnythingIsWritten) {
  Fixture f;
  auto store = f.open();
  const std::string kImages = "image/png, image/jpeg, image/jpg, image/gif, image/webp";
  // Each row spoils a valid input and names the exact message. Visibility is matched as given,
  // without trimming or case folding. The callsign row shows that length is measured before
  // trimming: 120 letters and a space make 121. Media limits cover the whole data URL and are
  // passed by a single byte, as in 96 * 1024 + 1 = 98305, which whole-number division still
  // reports as 96 KB. A header without its comma counts as a wrong type, and whitespace or the
  // URL-safe characters '-' and '_' inside the payload are refused.
  struct Case {
    std::function<void(ProfileInput&)> edit;
    std::string expected;
  } cases[] = {
      {[](auto& p) { p.visibility = "Org"; }, "visibility must be one of private|org|public"},
      // Visibility is tested first.
      {[](auto& p) { p.visibility = " org"; p.accent_color = "red"; }, "visibility must be one of private|org|public"},
      {[](auto& p) { p.callsign = std::string(120, 'c') + " "; }, "callsign exceeds 120 characters"},
      {[](auto& p) { p.preferred_role = std::string(121, 'r'); }, "preferredRole exceeds 120 characters"},
      {[](auto& p) { p.handle = std::string(121, 'h'); }, "handle exceeds 120 characters"},
      {[](auto& p) { p.bio = std::string(4001, 'b'); }, "bio exceeds 4000 characters"},
      {[](auto& p) { p.declared_fleet = std::string(81, 'f'); }, "declaredFleet exceeds 80 characters"},
      {[](auto& p) { p.preferred_loadout = std::string(121, 'l'); }, "preferredLoadout exceeds 120 characters"},
      {[](auto& p) { p.voice_line_name = std::string(121, 'v'); }, "voiceLineName exceeds 120 characters"},
      {[](auto& p) { p.avatar_image = "data:image/svg+xml;base64,AAAA"; }, "avatarImage must be one of " + kImages},
      {[](auto& p) { p.avatar_image = "data:image/png;base64"; }, "avatarImage must be one of " + kImages},
      {[](auto& p) { p.avatar_image = "data:image/png;base64,"; }, "avatarImage carries no data"},
      {[](auto& p) { p.avatar_image = "data:image/png;base64,AA AA"; }, "avatarImage is not valid base64"},
      {[](auto& p) { p.avatar_image = "data:image/png;base64,AA\nAA"; }, "avatarImage is not valid base64"},
      {[](auto& p) { p.avatar_image = "data:image/png;base64,AA-_"; }, "avatarImage is not valid base64"},
      {[](auto& p) { p.avatar_image = data_url("data:image/png;base64,", 98'305); },
       "avatarImage is 96 KB \xE2\x80\x94 the limit is 96 KB"},
      {[](auto& p) { p.banner_image = data_url("data:image/gif;base64,", 393'217); },
       "bannerImage is 384 KB \xE2\x80\x94 the limit is 384 KB"},
      {[](auto& p) { p.voice_line = "data:image/png;base64,AAAA"; },
       "voiceLine must be one of audio/webm, audio/ogg, audio/mpeg, audio/mp4, audio/wav, audio/x-wav"},
      {[](auto& p) { p.voice_line = data_url("data:audio/ogg;base64,", 524'289); },
       "voiceLine is 512 KB \xE2\x80\x94 the limit is 512 KB"},
      // Media are tested before the colour.
      {[](auto& p) { p.accent_color = "red"; p.voice_line = "data:audio/ogg;base64,"; }, "voiceLine carries no data"},
      {[](auto& p) { p.accent_color = "red"; }, "accentColor must be a hex colour like #35e0e0"},
      {[](auto& p) { p.accent_color = "35e0e0"; }, "accentColor must be a hex colour like #35e0e0"},
      {[](auto& p) { p.accent_color = "#35e0e"; }, "accentColor must be a hex colour like #35e0e0"},
      {[](auto& p) { p.accent_color = "#35e0eg"; }, "accentColor must be a hex colour like #35e0e0"},
  };
  for (const auto& c : cases) {
    auto r = store->upsert_profile("acct_a", input(c.edit), kNow, std::nullopt);
    // Must stop the test rather than just record a failure, because reading error() from a result
    // that holds a value is undefined.
    ASSERT_FALSE(r) << c.expected;
    EXPECT_EQ(r.error(), OpsError::invalid(c.expected));
  }
  // All cases share one store, so a single count at the end shows that no refused input left a
  // row.
  EXPECT_EQ(scalar(f.path, "SELECT COUNT(*) FROM ops_profiles"), "0");
}

TEST(OpsProfiles, WrittenValuesAreTrimmedAndNormalised) {
  Fixture f;
  auto store = f.open();
  // Exactly at the limit: 98303 bytes and the closing '=' make 98304, or 96 KB. The upper-case
  // prefix is accepted and is expected back unchanged.
  const std::string avatar = data_url("DATA:IMAGE/PNG;BASE64,", 98'304 - 1) + "=";
  // 4000 characters but 8000 bytes, so the bio limit passes only if it counts characters and not
  // bytes.
  const std::string multibyte_bio = [] {
    std::string s;
    for (int i = 0; i < 4000; ++i) s += "\xC3\xA9";  // é
    return s;
  }();
  const MemberProfile p = put(*store, "acct_a", input([&](auto& in) {
                                // The bytes after the first space are U+2003, an em space, so
                                // trimming has to know Unicode whitespace and not only ASCII.
                                in.callsign = " \xE2\x80\x83Viper\t";
                                in.bio = "  line one\n";
                                // With its padding this is 98307 bytes, over the limit, yet it is
                                // accepted: media are trimmed before they are measured, unlike the
                                // callsign.
                                in.avatar_image = "  " + avatar + "\n";
                                // A lone '=' is enough to count as data. The payload is tested for
                                // its characters, not for whether it decodes to an image.
                                in.banner_image = "data:image/webp;base64,=";
                                in.accent_color = " #35E0E0 ";
                                in.voice_line_name = " lost in space ";
                                in.preferred_asset_id = " hangar_1 ";
                                in.declared_fleet = " Wing ";
                              }));
  EXPECT_EQ(p.account_id, "acct_a");
  EXPECT_EQ(p.callsign, "Viper");
  // The bio is the one text here that keeps its outer whitespace.
  EXPECT_EQ(p.bio, "  line one\n");
  EXPECT_EQ(p.visibility, "org");
  EXPECT_EQ(p.updated_at, kNow);
  EXPECT_EQ(p.avatar_image, avatar);
  EXPECT_EQ(p.banner_image, "data:image/webp;base64,=");
  EXPECT_EQ(p.accent_color, "#35e0e0");
  EXPECT_EQ(p.voice_line_name, "");  // no voice line, no name
  EXPECT_EQ(p.preferred_asset_id, "hangar_1");
  EXPECT_EQ(p.declared_fleet, "Wing");
  // Reading back must give the same profile that the write returned, normalised values included.
  EXPECT_EQ(*store->get_profile("acct_a", "acct_a"), p);

  const MemberProfile voiced = put(*store, "acct_a", input([&](auto& in) {
                                     in.bio = multibyte_bio;
                                     in.voice_line = " data:audio/x-wav;base64,AAAA ";
                                     in.voice_line_name = " lost in space ";
                                   }),
                                   kLater);
  EXPECT_EQ(voiced.voice_line, "data:audio/x-wav;base64,AAAA");
  EXPECT_EQ(voiced.voice_line_name, "lost in space");
  // Every write replaces every column.
  EXPECT_EQ(voiced.avatar_image, "");
  EXPECT_EQ(voiced.accent_color, "");
  // Read by another account: the default visibility "org" shows the full profile.
  EXPECT_EQ(*store->get_profile("acct_a", "acct_b"), voiced);
}

TEST(OpsProfiles, ConditionalWritesNeedTheStoredTime) {
  Fixture f;
  auto store = f.open();
  // Returns whether a row was written. A failed condition is not an error but an empty optional,
  // so the expectation on r holds for refused writes too. The callsign is set to the time of the
  // write, which later shows whose values were kept.
  auto write = [&](const std::string& account, const char* now, std::optional<std::string_view> expected) {
    auto r = store->upsert_profile(account, input([&](auto& in) { in.callsign = now; }), now, expected);
    EXPECT_TRUE(r) << err(r.error());
    return r && r->has_value();
  };
  // The steps build on each other and must run in this order. An expected "" means that no profile
  // may exist yet, and nullopt means no condition. In the fifth step the expected time does match
  // the stored one, but the new time equals it as well, so nothing is written. Without a
  // condition, a repeated time is accepted.
  struct Step {
    const char* what;
    std::string account;
    const char* now;
    std::optional<std::string_view> expected;
    bool written;
  } steps[] = {
      {"first write of a new member", "acct_a", kNow, "", true},
      {"a second 'new member' write", "acct_a", kLater, "", false},
      {"a stale time", "acct_a", kLater, "2026-03-01T09:00:00Z", false},
      {"the time read just before", "acct_a", kLater, kNow, true},
      {"the same time again", "acct_a", kLater, kLater, false},
      {"an expectation for a member without a profile", "acct_b", kNow, kNow, false},
      {"an unconditional write", "acct_b", kNow, std::nullopt, true},
      {"an unconditional write at the same time", "acct_b", kNow, std::nullopt, true},
  };
  for (const auto& s : steps) EXPECT_EQ(write(s.account, s.now, s.expected), s.written) << s.what;
  // Only the first and fourth steps wrote acct_a, so both callsign and time come from the fourth.
  EXPECT_EQ(store->get_profile("acct_a", "acct_a")->callsign, kLater);
  EXPECT_EQ(store->get_profile("acct_a", "acct_a")->updated_at, kLater);
  EXPECT_EQ(scalar(f.path, "SELECT COUNT(*) FROM ops_profiles"), "2");
  // Profile writes add nothing to the event journal, unlike the qualification changes below.
  EXPECT_EQ(scalar(f.path, "SELECT COUNT(*) FROM ops_events"), "0");
}

TEST(OpsProfiles, PrivateProfilesReadBareForOthers) {
  Fixture f;
  auto store = f.open();
  const MemberProfile a = put(*store, "acct_a", input([](auto& in) {
    in.visibility = "public";
    in.accent_color = "#112233";
    in.avatar_image = "data:image/png;base64,AAAA";
  }));
  const MemberProfile c = put(*store, "acct_c", input([](auto& in) { in.visibility = "private"; }));
  const MemberProfile d = put(*store, "acct_d", input([](auto& in) { in.visibility = "org"; }));
  // Inserted past the store, with an empty time and the column default for visibility. Neither
  // list below returns this row.
  exec(f.path, "INSERT INTO ops_profiles (account_id, callsign, updated_at) VALUES ('acct_e', 'Ghost', '')");

  // A member without a profile reads as a bare one, even to themselves. A private profile gives
  // others the same answer, so a reader can't tell the two apart.
  EXPECT_EQ(*store->get_profile("acct_b", "acct_b"), bare_profile("acct_b"));
  EXPECT_EQ(bare_profile("acct_b").visibility, "private");
  EXPECT_EQ(*store->get_profile("acct_c", "acct_a"), bare_profile("acct_c"));
  EXPECT_EQ(*store->get_profile("acct_c", "acct_c"), c);
  EXPECT_EQ(*store->get_profile("acct_d", "acct_a"), d);

  // Holds a repeat, a member without a profile, and acct_e ahead of acct_d. Lists follow the order
  // asked and keep repeats, but leave out what the viewer may not see instead of returning it
  // bare.
  const std::vector<std::string> asked{"acct_a", "acct_b", "acct_c", "acct_e", "acct_d", "acct_a"};
  EXPECT_EQ(accounts(*store->get_profiles(asked, "acct_a")),
            (std::vector<std::string>{"acct_a", "acct_d", "acct_a"}));
  EXPECT_EQ(accounts(*store->get_profiles(asked, "acct_c")),
            (std::vector<std::string>{"acct_a", "acct_c", "acct_d", "acct_a"}));
  EXPECT_EQ(*store->get_profiles({"acct_c", "acct_a"}, "acct_c"), (std::vector<MemberProfile>{c, a}));
  EXPECT_TRUE(store->get_profiles({}, "acct_a")->empty());

  // Cards follow the same rules as profiles: acct_c is private and acct_b has no profile, so one
  // card remains. Below, acct_c sees its own card.
  EXPECT_EQ(*store->profile_cards({"acct_c", "acct_b", "acct_a"}, "acct_a"),
            (std::vector<ProfileCard>{{"acct_a", "Viper", "data:image/png;base64,AAAA", "#112233"}}));
  EXPECT_EQ(*store->profile_cards({"acct_c", "acct_a"}, "acct_c"),
            (std::vector<ProfileCard>{{"acct_c", "Viper", "", ""}, {"acct_a", "Viper", "data:image/png;base64,AAAA", "#112233"}}));
}

TEST(OpsProfiles, LongListsKeepTheirOrder) {
  Fixture f;
  auto store = f.open();
  std::vector<std::string> asked;
  // Long enough to show lost order or repeats if the lookup is split into batches. With the repeat
  // added below, the list has 1201 entries and five hits.
  for (int i = 0; i < 1200; ++i) asked.push_back("acct_" + std::to_string(i));
  // Profiles spread over the list, one asked twice far apart.
  const std::vector<std::string> with_profiles{"acct_7", "acct_640", "acct_999", "acct_1199"};
  for (const auto& id : with_profiles) put(*store, id, input());
  asked.push_back("acct_7");
  EXPECT_EQ(accounts(*store->get_profiles(asked, "acct_x")),
            (std::vector<std::string>{"acct_7", "acct_640", "acct_999", "acct_1199", "acct_7"}));
  EXPECT_EQ(store->profile_cards(asked, "acct_x")->size(), 5u);
}

// --- qualifications ---------------------------------------------------------------

TEST(OpsQualifications, UpsertCreatesAndReplaces) {
  Fixture f;
  auto store = f.open();
  // An empty id asks for a new qualification, and the store makes the id. The name is trimmed,
  // while the category keeps its spaces.
  auto made = store->upsert_qualification("", "  Pilot ", " Flight ", "Can fly", "acct_admin", kNow);
  ASSERT_TRUE(made) << err(made.error());
  const Qualification q = made->value;
  EXPECT_TRUE(q.id.starts_with("qual_"));
  EXPECT_EQ(q.name, "Pilot");
  EXPECT_EQ(q.category, " Flight ");
  EXPECT_EQ(q.revision, 1u);
  EXPECT_EQ(q.created_at, kNow);
  EXPECT_EQ(q.updated_at, kNow);
  EXPECT_EQ(tags(made->events), (std::vector<std::string>{"upsertQualification"}));

  // A known id replaces the content but keeps created_at, and the revision goes from 1 to 2.
  auto again = store->upsert_qualification(q.id, "Pilot II", "Flight", "", "acct_admin", kLater);
  ASSERT_TRUE(again) << err(again.error());
  EXPECT_EQ(again->value.created_at, kNow);
  EXPECT_EQ(again->value.updated_at, kLater);
  EXPECT_EQ(again->value.revision, 2u);
  ASSERT_EQ(again->events.size(), 1u);
  // The event carries the whole qualification as stored, new revision and times included.
  EXPECT_EQ(std::get<ops_op::UpsertQualification>(again->events[0].op).qualification, again->value);
  EXPECT_EQ(store->snapshot()->qualifications, (std::vector<Qualification>{again->value}));

  // Held as callables so that each call runs inside the loop. The last row shows that an unknown
  // id is refused, not created under that id.
  const std::pair<std::function<std::expected<Written<Qualification>, OpsError>()>, std::string> refusals[] = {
      {[&] { return store->upsert_qualification("", "   ", "", "", "a", kNow); }, "invalid: name is required"},
      {[&] { return store->upsert_qualification("", "N", std::string(121, 'c'), "", "a", kNow); },
       "invalid: category exceeds 120 characters"},
      {[&] { return store->upsert_qualification("", "N", "", std::string(4001, 'd'), "a", kNow); },
       "invalid: description exceeds 4000 characters"},
      {[&] { return store->upsert_qualification("qual_gone", "N", "", "", "a", kNow); }, "not found"},
  };
  for (const auto& [call, expected] : refusals) {
    auto r = call();
    ASSERT_FALSE(r) << expected;
    EXPECT_EQ(err(r.error()), expected);
  }
  EXPECT_EQ(scalar(f.path, "SELECT COUNT(*) FROM ops_qualifications"), "1");
}

TEST(OpsQualifications, GrantsRevokesAndBothDeletes) {
  Fixture f;
  auto store = f.open();
  const Qualification pilot = store->upsert_qualification("", "Pilot", "", "", "acct_admin", kNow)->value;
  const Qualification medic = store->upsert_qualification("", "Medic", "", "", "acct_admin", kNow)->value;

  auto first = store->grant_member_qualification("acct_a", pilot.id, "", "", "acct_admin", kNow);
  ASSERT_TRUE(first) << err(first.error());
  // A second grant of the same qualification to the same member replaces the first: grantor, time,
  // expiry and notes all come from this call, and the snapshot holds one grant.
  auto second = store->grant_member_qualification("acct_a", pilot.id, "2027-01-01T00:00:00Z", "renewed", "acct_boss",
                                                   kLater);
  ASSERT_TRUE(second) << err(second.error());
  EXPECT_EQ(second->value, (MemberQualification{"acct_a", pilot.id, "acct_boss", kLater, "2027-01-01T00:00:00Z",
                                                "renewed"}));
  EXPECT_EQ(tags(second->events), (std::vector<std::string>{"upsertMemberQualification"}));
  EXPECT_EQ(store->snapshot()->member_qualifications, (std::vector<MemberQualification>{second->value}));
  EXPECT_EQ(err(store->grant_member_qualification("acct_a", "qual_gone", "", "", "a", kNow).error()), "not found");
  EXPECT_EQ(err(store->grant_member_qualification("acct_a", pilot.id, "", std::string(4001, 'n'), "a", kNow).error()),
            "invalid: notes exceeds 4000 characters");

  for (const char* account : {"acct_b", "acct_c"})
    ASSERT_TRUE(store->grant_member_qualification(account, pilot.id, "", "", "acct_admin", kNow));
  ASSERT_TRUE(store->grant_member_qualification("acct_b", medic.id, "", "", "acct_admin", kNow));
  ASSERT_TRUE(store->grant_member_qualification("acct_c", medic.id, "", "", "acct_admin", kNow));

  // Counted before the refused uninstall, to show afterwards that the refusal added no event.
  const std::string journal = scalar(f.path, "SELECT COUNT(*) FROM ops_events");
  // Uninstalling refuses while anyone holds the qualification. Medic is held by acct_b and acct_c,
  // hence the 2 in the message.
  auto held = store->uninstall_qualification(medic.id, "acct_admin", kLater);
  ASSERT_FALSE(held);
  EXPECT_EQ(err(held.error()),
            "conflict: qualification 'Medic' was granted since the uninstall was planned (2 grant(s)); it is kept - "
            "retry the uninstall");
  EXPECT_EQ(scalar(f.path, "SELECT COUNT(*) FROM ops_events"), journal);

  auto revoked = store->revoke_member_qualification("acct_b", medic.id, "acct_admin", kLater);
  ASSERT_TRUE(revoked) << err(revoked.error());
  ASSERT_EQ(revoked->size(), 1u);
  EXPECT_EQ(std::get<ops_op::RemoveMemberQualification>((*revoked)[0].op),
            (ops_op::RemoveMemberQualification{"acct_b", medic.id}));
  EXPECT_EQ(err(store->revoke_member_qualification("acct_b", medic.id, "a", kLater).error()), "not found");
  // Removes the last grant of Medic, without which the next uninstall would be refused again.
  ASSERT_TRUE(store->revoke_member_qualification("acct_c", medic.id, "acct_admin", kLater));
  auto uninstalled = store->uninstall_qualification(medic.id, "acct_admin", kLatest);
  ASSERT_TRUE(uninstalled) << err(uninstalled.error());
  EXPECT_EQ(tags(*uninstalled), (std::vector<std::string>{"removeQualification"}));
  // Repeating an uninstall succeeds with no events, so a retry does no harm. Deleting twice gives
  // "not found" instead, as the end of this test shows.
  auto gone = store->uninstall_qualification(medic.id, "acct_admin", kLatest);
  ASSERT_TRUE(gone) << err(gone.error());
  EXPECT_TRUE(gone->empty());

  // Held by three members: one change removes the qualification and its grants.
  auto deleted = store->delete_qualification(pilot.id, "acct_admin", kLatest);
  ASSERT_TRUE(deleted) << err(deleted.error());
  // A single event stands for the qualification and its three grants, so whoever applies it must
  // drop the grants too.
  ASSERT_EQ(deleted->size(), 1u);
  EXPECT_EQ(std::get<ops_op::RemoveQualification>((*deleted)[0].op).id, pilot.id);
  EXPECT_EQ(scalar(f.path, "SELECT COUNT(*) FROM ops_member_qualifications"), "0");
  EXPECT_EQ(scalar(f.path, "SELECT COUNT(*) FROM ops_qualifications"), "0");
  EXPECT_EQ(err(store->delete_qualification(pilot.id, "acct_admin", kLatest).error()), "not found");
}

}  // namespace
