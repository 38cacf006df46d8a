/*
 * Reads the DACL part of an SDDL string into entries and decides whether they grant full control
 * to exactly the expected accounts. parse_sddl_dacl does the text work, and check_dacl builds on
 * it, stopping at the first entry that breaks a rule. refuse_deny_or_unsupported and entry_summary
 * take entries that are already parsed. The work is on text alone, with no system call, and
 * failures come back as messages in std::expected.
 */
#include "platform/windows_acl.hpp"

#include <charconv>
#include <cstdint>

#include <fmt/core.h>

#include "common/text.hpp"

namespace platform {

namespace {

// Turns an SDDL alias into its numeric SID, so "SY" and "S-1-5-18" compare equal later; other text
// passes through unchanged. The match is case-sensitive. The result may view the caller's buffer,
// so it must be copied before that buffer goes.
std::string_view alias_sid(std::string_view s) {
  static constexpr std::pair<std::string_view, std::string_view> aliases[] = {
      {"SY", "S-1-5-18"},     {"BA", "S-1-5-32-544"}, {"WD", "S-1-1-0"},      {"BU", "S-1-5-32-545"},
      {"BG", "S-1-5-32-546"}, {"PU", "S-1-5-32-547"}, {"AU", "S-1-5-11"},     {"IU", "S-1-5-4"},
      {"NU", "S-1-5-2"},      {"AN", "S-1-5-7"},      {"LS", "S-1-5-19"},     {"NS", "S-1-5-20"},
      {"RC", "S-1-5-12"},     {"CO", "S-1-3-0"},      {"CG", "S-1-3-1"}};
  for (const auto& [alias, sid] : aliases)
    if (s == alias) return sid;
  return s;
}

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Keeps empty fields, which entry parsing counts on: "A;;FA;;;SY" gives six, with the rights at
// index 2 and the account at 5. Empty input gives one empty piece. The pieces view s and own
// nothing.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const auto at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

std::string quoted_set(const std::set<std::string>& s) {
  std::string out = "{";
  for (const auto& v : s) out += (out.size() > 1 ? ", \"" : "\"") + v + "\"";
  return out + "}";
}

}  // namespace

std::string_view ace_kind_name(AceKind kind) {
  switch (kind) {
    case AceKind::Allow: return "Allow";
    case AceKind::Deny: return "Deny";
    case AceKind::Unsupported: return "Unsupported";
  }
  return "Unsupported";
}

std::expected<DaclView, std::string> parse_sddl_dacl(std::string_view sddl) {
  const auto d = sddl.find("D:");
  if (d == std::string_view::npos) return std::unexpected(fmt::format("windows ACL: no DACL in {}", sddl));
  const auto rest = sddl.substr(d + 2);
  const auto open = rest.find('(');
  DaclView view;
  // Only the text before the first parenthesis is searched, since an entry can hold a P too, as in
  // the alias PU. With no entries, open is npos and the whole rest is searched.
  view.is_protected = rest.substr(0, open).find('P') != std::string_view::npos;
  if (open == std::string_view::npos) return view;
  const auto s = rest.find("S:");
  const auto end = (s != std::string_view::npos && s > open) ? s : rest.size();
  for (auto piece : split(rest.substr(open, end - open), ')')) {
    piece = common::trim_ws(piece);
    // Splitting at ")" leaves an empty piece after the last entry, which is dropped here.
    if (!piece.starts_with('(')) continue;
    const auto inner = piece.substr(1);
    const auto fields = split(inner, ';');
    if (fields.size() < 6) return std::unexpected(fmt::format("windows ACL: unreadable entry ({})", inner));
    const auto type = upper_ascii(common::trim_ws(fields[0]));
    AclEntry e;
    // An entry of another type, or with a seventh field such as a condition, is kept as
    // Unsupported rather than skipped, so callers can refuse it.
    e.kind = fields.size() == 6 && type == "A" ? AceKind::Allow
             : fields.size() == 6 && type == "D" ? AceKind::Deny
                                                 : AceKind::Unsupported;
    e.sid = std::string(alias_sid(common::trim_ws(fields[5])));
    e.rights = std::string(common::trim_ws(fields[2]));
    e.text = fmt::format("({})", inner);
    view.entries.push_back(std::move(e));
  }
  return view;
}

bool is_full_control(std::string_view rights) {
  // FA also reads as hexadecimal 250, so the name is tested before the number.
  if (upper_ascii(rights) == "FA") return true;
  auto hex = rights;
  if (hex.starts_with("0x")) hex.remove_prefix(2);
  if (hex.starts_with("0X")) hex.remove_prefix(2);
  if (hex.starts_with('+')) hex.remove_prefix(1);
  std::uint32_t v = 0;
  const auto [ptr, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), v, 16);
  // The whole text must be used up: "0x1f01ff" becomes 2032127 and passes, while trailing letters,
  // a value over 32 bits or another mask fails.
  return !hex.empty() && ec == std::errc{} && ptr == hex.data() + hex.size() && v == 0x1F01FF;
}

std::expected<std::vector<AclEntry>, std::string> check_dacl(std::string_view sddl,
                                                             const std::set<std::string>& expected) {
  auto view = parse_sddl_dacl(sddl);
  if (!view) return std::unexpected(view.error());
  if (!view->is_protected) return std::unexpected(std::string("windows ACL: the DACL still inherits from its parent"));
  if (view->entries.empty()) return std::unexpected(std::string("windows ACL: the DACL is empty"));
  std::set<std::string> found;
  for (const auto& e : view->entries) {
    if (e.kind != AceKind::Allow) {
      return std::unexpected(fmt::format("windows ACL: unexpected {} entry {} for {}", ace_kind_name(e.kind), e.text, e.sid));
    }
    if (!expected.contains(e.sid)) {
      std::string all;
      for (const auto& x : view->entries) all += (all.empty() ? "" : ", ") + x.sid;
      return std::unexpected(fmt::format("windows ACL: {} may not hold this credential (entries: {})", e.sid, all));
    }
    if (!is_full_control(e.rights)) {
      return std::unexpected(fmt::format("windows ACL: {} has unexpected rights {}", e.sid, e.rights));
    }
    found.insert(e.sid);
  }
  // The loop let in only expected accounts, so a difference here means one is missing. Repeated
  // entries for one account collapse in the set and still pass.
  if (found != expected) {
    return std::unexpected(
        fmt::format("windows ACL: expected exactly {}, found {}", quoted_set(expected), quoted_set(found)));
  }
  return std::move(view->entries);
}

std::expected<void, std::string> refuse_deny_or_unsupported(const std::filesystem::path& path,
                                                            const std::vector<AclEntry>& entries) {
  for (const auto& e : entries) {
    if (e.kind == AceKind::Deny) {
      return std::unexpected(fmt::format(
          "windows ACL: {} carries a deny entry for {} ({}). Removing it could GRANT that account access through "
          "another entry, so nothing was changed. Remove or move the deny yourself, or put the data directory "
          "somewhere without one, then set the credential again",
          path.string(), e.sid, e.text));
    }
  }
  // A second pass, so a deny entry is reported even when an unsupported one comes before it in the
  // list.
  for (const auto& e : entries) {
    if (e.kind == AceKind::Unsupported) {
      return std::unexpected(fmt::format(
          "windows ACL: {} carries an entry this server does not evaluate ({}), so it cannot tell whether narrowing "
          "is safe. Nothing was changed",
          path.string(), e.text));
    }
  }
  return {};
}

std::string entry_summary(const AclEntry& entry) {
  switch (entry.kind) {
    case AceKind::Allow: return fmt::format("{}:{}", entry.sid, entry.rights);
    case AceKind::Deny: return fmt::format("DENY {}:{}", entry.sid, entry.rights);
    case AceKind::Unsupported: return fmt::format("UNSUPPORTED {}", entry.text);
  }
  return {};
}

}  // namespace platform
