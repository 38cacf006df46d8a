#pragma once
// The Windows side of credential file protection, as text: reading a DACL in
// its SDDL form and deciding whether it holds exactly the expected accounts.
// Plain text logic, so it builds and is tested everywhere; only reading and
// changing a real DACL is Windows work.

#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class AceKind { Allow, Deny, Unsupported };

struct AclEntry {
  std::string sid;     // well-known two-letter aliases replaced by their SIDs
  std::string rights;  // as written, trimmed
  std::string text;    // "(" + the entry's fields + ")"
  AceKind kind = AceKind::Allow;
};

struct DaclView {
  bool is_protected = false;
  std::vector<AclEntry> entries;
};

std::string_view ace_kind_name(AceKind kind);

// The DACL part of an SDDL text; the error begins "windows ACL: ".
std::expected<DaclView, std::string> parse_sddl_dacl(std::string_view sddl);

// "FA" in any case, or 0x1F01FF written in hexadecimal.
bool is_full_control(std::string_view rights);

// The entries when the DACL is protected and grants full control to exactly
// the expected accounts and no one else; else the reason.
std::expected<std::vector<AclEntry>, std::string> check_dacl(std::string_view sddl,
                                                             const std::set<std::string>& expected);

// Refuses a DACL that narrowing could make wider: a deny entry first, then an
// entry of a kind that is not evaluated.
std::expected<void, std::string> refuse_deny_or_unsupported(const std::filesystem::path& path,
                                                            const std::vector<AclEntry>& entries);

// "SID:rights", "DENY SID:rights" or "UNSUPPORTED (entry)".
std::string entry_summary(const AclEntry& entry);

}  // namespace platform
