/*
 * Turns host settings into file text and back, checks them and derives values such as the admin
 * port. Loading reads the file under a size bound and passes its bytes to from_file_text; saving
 * goes the other way, through to_file_text into an atomic write. Read and write failures come back
 * as text in the result. Neither load nor save_to calls validate, so a caller that wants the
 * settings checked has to ask for it.
 */
#include "host_core/config.hpp"

#include <cerrno>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "platform/file_protection.hpp"
#include "pretty.hpp"

namespace host_core {

namespace {

// The settings, the voice variables and a few secrets: a few kilobytes.
constexpr common::SizeBound config_file_bound{.bytes = 4 << 20, .what = "a host configuration"};

// validate spells out these same names in its message, so a name added here has to be added there
// too.
constexpr std::string_view reserved_vars[] = {"QUORVANE_BIND", "QUORVANE_TLS_CERT", "QUORVANE_TLS_KEY"};

// Folds only A-Z, so the result does not depend on the locale; bytes outside ASCII must match
// exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// An unsigned 8-bit decimal: optional "+", then digits, at most 255.
std::optional<std::uint8_t> parse_u8(std::string_view s) {
  // A single plus is dropped: "+7" gives 7, while "+" alone and "++7" give nothing.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so v cannot overflow however long the text is: "256" stops here at
    // 25 * 10 + 6. Leading zeros pass, so "007" is 7.
    if (v > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(v);
}

}  // namespace

bool is_reserved_server_var(std::string_view name) {
  const auto trimmed = common::trim_ws(name);
  for (auto r : reserved_vars)
    if (ascii_iequals(trimmed, r)) return true;
  return false;
}

std::string new_invite_code() { return common::uuid4_hex().substr(0, 12); }

// Gives a default ClockTime when there is no colon or either side fails parse_u8. Numbers that
// parse but lie off the clock are kept with the last member false: "24:00" gives 24, 0, false,
// while "7:5" gives 7, 5, true. Only the outer spaces are trimmed, so "7 :30" does not parse.
ClockTime parse_hh_mm(std::string_view text) {
  const auto t = common::trim_ws(text);
  const auto colon = t.find(':');
  if (colon == std::string_view::npos) return {};
  const auto h = parse_u8(t.substr(0, colon));
  const auto m = parse_u8(t.substr(colon + 1));
  if (!h || !m) return {};
  return ClockTime{*h, *m, *h < 24 && *m < 60};
}

std::optional<std::uint16_t> HostConfig::effective_admin_port() const {
  // The cast wraps: port 65535 with no admin port set gives 0, which the next line reports as no
  // port. An admin_port set to 0 ends the same way.
  const std::uint16_t p = admin_port ? *admin_port : static_cast<std::uint16_t>(port + 1);
  if (p == 0) return std::nullopt;
  return p;
}

std::optional<std::string> tls_public_name(const HostConfig& config) {
  if (!config.tls) return std::nullopt;
  const auto& t = *config.tls;
  // The trim serves only the blank test; the name is returned as stored, outer spaces included.
  if (common::trim_ws(t.name).empty() || t.cert_path.empty() || t.key_path.empty()) return std::nullopt;
  return t.name;
}

std::expected<std::string, std::string> to_file_text(const HostConfig& config) {
  std::string compact;
  try {
    compact = wire::write_text(config);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // Paths are the only texts that may arrive without a UTF-8 check.
  if (!common::is_valid_utf8(compact)) return std::unexpected(std::string("path contains invalid UTF-8 characters"));
  return detail::pretty_from_compact(compact);
}

std::expected<HostConfig, std::string> from_file_text(std::string_view text, std::string_view file) {
  auto read = wire::read_text<HostConfig>(text);
  if (!read)
    return std::unexpected("config unreadable: " + (file.empty() ? std::string() : std::string(file) + ": ") +
                           read.error().text());
  return std::move(*read);
}

// A missing file is a success holding an empty optional, so callers must test both the result and
// the optional before using the settings.
LoadResult HostConfig::load(const std::filesystem::path& path) {
  // Only nothing there is no settings: the read's words name anything else
  // ("<path> is a link to <target>: <why>", "<path> is a named pipe, not a file").
  auto bytes = common::read_plain_file(path, config_file_bound);
  // Has to come before the general test below, which would turn a missing file into an error.
  if (!bytes && bytes.error().code == ENOENT) return std::optional<HostConfig>{};
  if (!bytes) return std::unexpected(bytes.error().message);
  auto config = from_file_text(*bytes, common::shown(path));
  if (!config) return std::unexpected(config.error());
  return std::optional<HostConfig>(std::move(*config));
}

std::expected<void, std::string> HostConfig::save_to(const std::filesystem::path& path) const {
  // The file holds the voice secrets and the invite code: its folder and the
  // file itself are kept to the current user.
  if (path.has_parent_path()) {
    if (auto made = platform::create_private_dirs(path.parent_path()); !made) return std::unexpected(made.error());
  }
  // Built whole before the file is touched: if the settings cannot be turned into text, a file
  // already there stays as it was, though its folder may have been created by then.
  auto text = to_file_text(*this);
  if (!text) return std::unexpected(text.error());
  return common::write_atomic(path, *text, {.secret = true});
}

// Gathers problems in a list rather than stopping at the first; an empty list means none was
// found.
std::vector<std::string> HostConfig::validate() const {
  std::vector<std::string> problems;
  if (common::trim_ws(server_name).empty()) problems.emplace_back("Give the server a name.");
  if (port < 1024)
    problems.push_back("Port " + std::to_string(port) + " is a privileged port \xE2\x80\x94 pick 1024-65535 (default 8787).");
  if (const auto* invite = std::get_if<RegistrationInvite>(&registration);
      invite != nullptr && common::trim_ws(invite->code).empty())
    problems.emplace_back("Invite mode needs a code \xE2\x80\x94 use Generate.");
  if (data_dir.empty()) problems.emplace_back("Pick a data folder.");
  if (tls) {
    // With TLS set, bind_lan is not looked at; the findings about the certificate files take the
    // place of the network warning.
    for (auto& p : tls_probe::check_files(*tls)) problems.push_back(std::move(p));
  } else if (bind_lan) {
    problems.emplace_back(
        "A server visible on your network needs secure sharing (TLS): without a certificate this Host serves plain "
        "(unencrypted) HTTP, which Quorvane allows only on this PC. Under Server Profile > \"Who can connect?\" set up "
        "secure sharing (create a certificate or point at one you have), or keep the server to this PC only.");
  }
  for (const auto& pair : voice_env) {
    if (is_reserved_server_var(pair.name)) {
      problems.emplace_back(
          "The voice settings may not set QUORVANE_BIND, QUORVANE_TLS_CERT or QUORVANE_TLS_KEY: the Host decides "
          "where and how its server listens.");
      // The message names all the reserved variables, so one match is enough and further ones
      // would only repeat it.
      break;
    }
  }
  return problems;
}

// A blank name falls back to the default, and data_dir is taken as given: an empty one passes here
// and is reported only by validate.
HostConfig HostConfig::fresh(std::string_view server_name, std::string data_dir) {
  HostConfig c;
  const auto name = common::trim_ws(server_name);
  c.server_name = name.empty() ? std::string("Quorvane Server") : std::string(name);
  c.port = 8787;
  c.bind_lan = false;
  c.data_dir = std::move(data_dir);
  c.registration = RegistrationInvite{new_invite_code()};
  return c;
}

}  // namespace host_core
