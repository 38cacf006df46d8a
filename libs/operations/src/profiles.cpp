// Member profiles: one row per account written by one statement (no writer
// lock, no journal), media inline as data: URLs, and the rule that a private
// profile reads bare for everyone but its owner.

#include <algorithm>
#include <unordered_map>

#include "common/text.hpp"
#include "operations/rows.hpp"

namespace operations {

namespace {

// The order here fixes the meaning of ?1 to ?15 in both upserts, so the parameter list in
// upsert_profile must follow it exactly. Adding a column means changing this list, the
// assignments, the placeholders and the parameters together.
constexpr std::string_view kColumns =
    "account_id, callsign, preferred_role, handle, bio, visibility, updated_at,\n"
    "         avatar_image, banner_image, accent_color, voice_line, voice_line_name,\n"
    "         declared_fleet, preferred_asset_id, preferred_loadout";
// Covers every column except account_id, which is the conflict key. "excluded" names the row the
// insert tried to add, so an update replaces the whole profile, and a field sent empty clears the
// stored one.
constexpr std::string_view kAssignments =
    "callsign = excluded.callsign, preferred_role = excluded.preferred_role,\n"
    "         handle = excluded.handle, bio = excluded.bio, visibility = excluded.visibility, updated_at = "
    "excluded.updated_at,\n"
    "         avatar_image = excluded.avatar_image, banner_image = excluded.banner_image, accent_color = "
    "excluded.accent_color,\n"
    "         voice_line = excluded.voice_line, voice_line_name = excluded.voice_line_name,\n"
    "         declared_fleet = excluded.declared_fleet, preferred_asset_id = excluded.preferred_asset_id,\n"
    "         preferred_loadout = excluded.preferred_loadout";

// The text is joined once, on first use, and later calls return a reference to the same string.
const std::string& unconditional_upsert() {
  static const std::string text = "INSERT INTO ops_profiles (" + std::string(kColumns) +
                                  ")\n         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
                                  "?15)\n         ON CONFLICT(account_id) DO UPDATE SET " +
                                  std::string(kAssignments);
  return text;
}

// ?16 is the updated_at the caller last saw. With no stored row, only an empty ?16 inserts;
// otherwise the SELECT yields nothing. With a stored row, the update needs a matching stamp and a
// new stamp that differs from it. Stored T1, expected T1, new T2 writes; expected T0, or new T1,
// changes no row. Having the test inside the statement means no other write can slip in between
// the check and the update.
const std::string& conditional_upsert() {
  static const std::string text =
      "INSERT INTO ops_profiles (" + std::string(kColumns) +
      ")\n         SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15\n"
      "         WHERE ?16 = '' OR EXISTS (SELECT 1 FROM ops_profiles WHERE account_id = ?1)\n"
      "         ON CONFLICT(account_id) DO UPDATE SET " +
      std::string(kAssignments) +
      "\n         WHERE ops_profiles.updated_at = ?16\n         AND excluded.updated_at <> ops_profiles.updated_at";
  return text;
}

std::string trimmed(std::string_view v) { return std::string(common::trim_ws(v)); }

// This is the standard base64 alphabet with its padding sign. The URL-safe variants "-" and "_"
// are refused, and so is whitespace inside the data.
bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Folds A to Z only and ignores the locale, so other bytes, such as those of UTF-8 text, pass
// through unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only the text is folded, so the prefix must already be lower case. "DATA:Image/PNG" matches
// "data:image/png", but a prefix with capitals would match nothing.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::ranges::equal(text.substr(0, prefix.size()), prefix, [](char a, char b) { return ascii_lower(a) == b; });
}

// Whether the viewer may see the stored profile whole.
bool visible_to(const MemberProfile& p, std::string_view viewer) {
  // Only the exact value "private" hides a profile, and the owner passes whatever the value is.
  // The row must have been read with its visibility column for this to hold.
  return p.account_id == viewer || p.visibility != "private";
}

// The listed profiles as the viewer sees them, bare ones left out, in the
// order of the ids; every asked row comes from one statement per 500
// distinct ids on one connection, selecting `columns`.
std::expected<std::vector<MemberProfile>, OpsError> visible_profiles(const OpsStore& store,
                                                                     const std::vector<std::string>& ids,
                                                                     std::string_view viewer,
                                                                     std::string_view columns) {
  // Bounds the number of parameters in one statement: 1200 distinct ids become three queries of
  // 500, 500 and 200.
  constexpr std::size_t kChunk = 500;
  // A copy is sorted because the caller's order in ids decides the order of the result. Without
  // duplicates, no account is asked for in two chunks.
  std::vector<std::string> distinct = ids;
  std::ranges::sort(distinct);
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  std::unordered_map<std::string, MemberProfile> found;
  // An empty list opens no connection and returns an empty result.
  if (!distinct.empty()) {
    auto db = store.open_connection();
    if (!db) return std::unexpected(db.error());
    for (std::size_t start = 0; start < distinct.size(); start += kChunk) {
      const std::size_t n = std::min(kChunk, distinct.size() - start);
      std::string text = "SELECT " + std::string(columns) + " FROM ops_profiles WHERE account_id IN (";
      Params params;
      for (std::size_t i = 0; i < n; ++i) {
        // Numbering restarts at ?1 for each chunk because the parameters do too; three ids give
        // "?1, ?2, ?3". The ids are bound as values and never become part of the text.
        text += (i ? ", ?" : "?") + std::to_string(i + 1);
        params.emplace_back(distinct[start + i]);
      }
      text += ")";
      auto rows = query_rows<MemberProfile>(*db, text, params, read_profile_row);
      if (!rows) return std::unexpected(rows.error());
      for (auto& p : *rows) {
        // The key is copied out first because p is moved away in the next statement.
        std::string key = p.account_id;
        found.insert_or_assign(std::move(key), std::move(p));
      }
    }
  }
  // A profile is copied only for an id asked again later; its last place takes it.
  std::unordered_map<std::string_view, std::size_t> remaining;
  // The keys are views into ids, which stays unchanged while this map lives. For a, b, a the count
  // of a starts at 2, so its first place gets a copy and its second the moved profile.
  for (const auto& id : ids) ++remaining[id];
  std::vector<MemberProfile> out;
  for (const auto& id : ids) {
    // The count drops before any skip below, so it stays right for ids that produce no output.
    const bool last = --remaining[id] == 0;
    auto it = found.find(id);
    // Unknown and hidden accounts are left out, as are rows without an updated_at, so the result
    // can be shorter than ids and must not be matched to it by position. This test needs
    // visibility and updated_at among the selected columns.
    if (it == found.end() || !visible_to(it->second, viewer) || it->second.updated_at.empty()) continue;
    out.push_back(last ? std::move(it->second) : it->second);
  }
  return out;
}

}  // namespace

// Carries nothing but the id and the "private" mark. It leaves updated_at unset, so a bare profile
// does not look like a stored one.
MemberProfile bare_profile(std::string_view account_id) {
  MemberProfile p;
  p.account_id = std::string(account_id);
  p.visibility = "private";
  return p;
}

// Returns the trimmed URL to store, or an empty string for no media. The prefixes must be lower
// case, start with "data:" and end with ";base64,", since the matching and the error text both
// rely on that shape.
std::expected<std::string, OpsError> check_data_url(std::string_view value, std::span<const std::string_view> prefixes,
                                                    std::size_t limit_bytes, std::string_view field) {
  const std::string_view v = common::trim_ws(value);
  if (v.empty()) return std::string();
  const std::string name(field);
  // The limit applies to the whole URL as text, with its prefix and the base64 growth of about a
  // third, not to the decoded bytes. The message shows whole KB, rounded down: 2560 bytes reads as
  // 2 KB.
  if (v.size() > limit_bytes)
    return std::unexpected(invalid(name + " is " + std::to_string(v.size() / 1024) + " KB \xE2\x80\x94 the limit is " +
                                   std::to_string(limit_bytes / 1024) + " KB"));
  if (std::ranges::none_of(prefixes, [&](std::string_view p) { return starts_with_ignoring_case(v, p); })) {
    // The message is built from the allowed prefixes, so it follows the list:
    // "data:image/png;base64," is shown as "image/png". Each p is a copy of the view, so cutting
    // its ends leaves the caller's prefixes alone.
    std::string types;
    for (std::string_view p : prefixes) {
      if (!types.empty()) types += ", ";
      p.remove_prefix(std::string_view("data:").size());
      p.remove_suffix(std::string_view(";base64,").size());
      types += p;
    }
    return std::unexpected(invalid(name + " must be one of " + types));
  }
  // An accepted prefix ends in a comma, so the first comma is the one that closes the header. If
  // nothing follows it, the URL is refused as empty.
  const auto comma = v.find(',');
  if (comma == std::string_view::npos || comma + 1 == v.size()) return std::unexpected(invalid(name + " carries no data"));
  if (!std::ranges::all_of(v.substr(comma + 1), is_base64_char))
    return std::unexpected(invalid(name + " is not valid base64"));
  return std::string(v);
}

// An empty value means no colour. The length is tested before v[0] is read, and the result is
// stored in lower case, so "#35E0E0" and "#35e0e0" end up the same.
std::expected<std::string, OpsError> check_accent_color(std::string_view value) {
  const std::string_view v = common::trim_ws(value);
  if (v.empty()) return std::string();
  if (v.size() != 7 || v[0] != '#' || !std::ranges::all_of(v.substr(1), is_hex_digit))
    return std::unexpected(invalid("accentColor must be a hex colour like #35e0e0"));
  std::string out(v);
  std::ranges::transform(out, out.begin(), ascii_lower);
  return out;
}

// Columns are looked up by name, so their order in the query does not matter, but the values here
// must follow the member order of MemberProfile. profile_cards also reads through this function
// with only six columns selected.
MemberProfile read_profile_row(const Row& r) {
  return MemberProfile{r.text("account_id"),   r.text("callsign"),          r.text("preferred_role"),
                       r.text("handle"),       r.text("bio"),               r.text("visibility"),
                       r.text("updated_at"),   r.text("avatar_image"),      r.text("banner_image"),
                       r.text("accent_color"), r.text("voice_line"),        r.text("voice_line_name"),
                       r.text("declared_fleet"), r.text("preferred_asset_id"), r.text("preferred_loadout")};
}

// Applies no privacy rule; a caller that shows the result to someone else has to test visible_to
// first, as get_profile does.
std::expected<std::optional<MemberProfile>, OpsError> query_profile_row(sql::Connection& db,
                                                                        std::string_view account_id) {
  return query_row<MemberProfile>(db, "SELECT * FROM ops_profiles WHERE account_id = ?1", {std::string(account_id)},
                                  read_profile_row);
}

// Without expected_updated_at the profile is written whatever is stored. With it, an empty
// optional in the result means that the condition did not hold and nothing was written, which is
// not an error.
std::expected<std::optional<MemberProfile>, OpsError> OpsStore::upsert_profile(
    std::string_view account_id, const ProfileInput& in, std::string_view now,
    std::optional<std::string_view> expected_updated_at) const {
  const std::string visibility = in.visibility.empty() ? std::string("org") : in.visibility;
  if (auto c = check_one_of(visibility, {"private", "org", "public"}, "visibility"); !c)
    return std::unexpected(c.error());
  // Pointers avoid copying the texts just to measure them. The lengths are taken before trimming,
  // and the first field over its limit is the one reported.
  const std::tuple<const std::string*, std::size_t, std::string_view> lengths[] = {
      {&in.callsign, 120, "callsign"},          {&in.preferred_role, 120, "preferredRole"},
      {&in.handle, 120, "handle"},              {&in.bio, 4000, "bio"},
      {&in.declared_fleet, 80, "declaredFleet"}, {&in.preferred_loadout, 120, "preferredLoadout"},
      {&in.voice_line_name, 120, "voiceLineName"}};
  for (const auto& [value, limit, field] : lengths)
    if (auto c = check_max_chars(*value, limit, field); !c) return std::unexpected(c.error());
  // The media checks return the cleaned value to store. They all run before a connection is
  // opened, so rejected input costs no database work.
  auto avatar = check_data_url(in.avatar_image, kImagePrefixes, kAvatarImageLimit, "avatarImage");
  if (!avatar) return std::unexpected(avatar.error());
  auto banner = check_data_url(in.banner_image, kImagePrefixes, kBannerImageLimit, "bannerImage");
  if (!banner) return std::unexpected(banner.error());
  auto voice = check_data_url(in.voice_line, kAudioPrefixes, kVoiceLineLimit, "voiceLine");
  if (!voice) return std::unexpected(voice.error());
  auto accent = check_accent_color(in.accent_color);
  if (!accent) return std::unexpected(accent.error());

  // The bio keeps its surrounding whitespace, unlike the trimmed texts. The empty string after the
  // voice line is the clip's name, which is settled below.
  MemberProfile p{std::string(account_id),
                  trimmed(in.callsign),
                  trimmed(in.preferred_role),
                  trimmed(in.handle),
                  in.bio,
                  visibility,
                  std::string(now),
                  std::move(*avatar),
                  std::move(*banner),
                  std::move(*accent),
                  std::move(*voice),
                  "",
                  trimmed(in.declared_fleet),
                  trimmed(in.preferred_asset_id),
                  trimmed(in.preferred_loadout)};
  // A name is kept only alongside a clip, so clearing the voice line also clears its name.
  if (!p.voice_line.empty()) p.voice_line_name = trimmed(in.voice_line_name);

  auto db = open_connection();
  if (!db) return std::unexpected(db.error());
  // These fifteen values follow kColumns one by one. The expected stamp, when given, is appended
  // afterwards and so becomes ?16, which only the conditional statement uses.
  Params params{p.account_id,   p.callsign,   p.preferred_role, p.handle,          p.bio,
                p.visibility,   p.updated_at, p.avatar_image,   p.banner_image,    p.accent_color,
                p.voice_line,   p.voice_line_name, p.declared_fleet, p.preferred_asset_id, p.preferred_loadout};
  if (expected_updated_at) params.emplace_back(std::string(*expected_updated_at));
  auto run = exec_bound(*db, expected_updated_at ? conditional_upsert() : unconditional_upsert(), params);
  if (!run) return std::unexpected(run.error());
  // The count belongs to the upsert just run, so no other statement may come between them. Zero
  // rows means the condition in conditional_upsert was not met.
  if (db->changes() < 1) return std::optional<MemberProfile>{};
  // The profile is returned as built, without reading it back, which holds because the statement
  // writes every one of these columns.
  return std::optional<MemberProfile>(std::move(p));
}

std::expected<MemberProfile, OpsError> OpsStore::get_profile(std::string_view account_id,
                                                             std::string_view viewer) const {
  auto row = with_connection([&](sql::Connection& db) { return query_profile_row(db, account_id); });
  if (!row) return std::unexpected(row.error());
  // A missing profile and a hidden one give the same answer, so the viewer cannot tell from it
  // whether a private profile exists.
  if (!*row || !visible_to(**row, viewer)) return bare_profile(account_id);
  return std::move(**row);
}

// Unlike get_profile, the list leaves hidden and missing accounts out instead of returning bare
// profiles for them.
std::expected<std::vector<MemberProfile>, OpsError> OpsStore::get_profiles(const std::vector<std::string>& account_ids,
                                                                           std::string_view viewer) const {
  return visible_profiles(*this, account_ids, viewer, "*");
}

std::expected<std::vector<ProfileCard>, OpsError> OpsStore::profile_cards(const std::vector<std::string>& account_ids,
                                                                          std::string_view viewer) const {
  // The media columns not shown on a card (up to 900 KB a row) stay unread.
  auto profiles = visible_profiles(*this, account_ids, viewer,
                                   "account_id, callsign, avatar_image, accent_color, visibility, updated_at");
  if (!profiles) return std::unexpected(profiles.error());
  // visibility and updated_at were selected only for the filter in visible_profiles; they do not
  // reach the card.
  std::vector<ProfileCard> cards;
  cards.reserve(profiles->size());
  for (auto& p : *profiles)
    cards.push_back(ProfileCard{std::move(p.account_id), std::move(p.callsign), std::move(p.avatar_image),
                                std::move(p.accent_color)});
  return cards;
}

}  // namespace operations
