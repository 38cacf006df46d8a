#include "admin/server_identity.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "admin/data_folder.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "wire/parse.hpp"
#include "wire/writer.hpp"

namespace admin {

namespace {

// At most `limit` characters; a character is a UTF-8 lead byte and its
// continuation bytes, so a cut never splits one.
std::string cut_chars(std::string_view text, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) != 0x80) {
      if (chars == limit) return std::string(text.substr(0, i));
      ++chars;
    }
  }
  return std::string(text);
}

std::string clean_text(std::string_view text, std::size_t limit) { return cut_chars(common::trim_ws(text), limit); }

bool ascii_lower_starts_with(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

}  // namespace

std::string check_image_data_url(std::string_view text, std::size_t max_bytes) {
  const auto trimmed = common::trim_ws(text);
  if (trimmed.empty() || trimmed.size() > max_bytes) return {};
  static constexpr std::array<std::string_view, 5> prefixes{
      "data:image/png;base64,", "data:image/jpeg;base64,", "data:image/jpg;base64,", "data:image/gif;base64,",
      "data:image/webp;base64,"};
  bool known = false;
  for (auto prefix : prefixes) known = known || ascii_lower_starts_with(trimmed, prefix);
  if (!known) return {};
  const auto payload = trimmed.substr(trimmed.find(',') + 1);
  if (payload.empty()) return {};
  for (char c : payload)
    if (!is_base64_char(c)) return {};
  return std::string(trimmed);
}

ServerIdentity sanitize_server_identity(ServerIdentity id) {
  using L = IdentityLimits;
  ServerIdentity out;
  out.name = clean_text(id.name, L::name);
  if (out.name.empty()) out.name = default_server_name;
  out.description = clean_text(id.description, L::description);
  out.icon = clean_text(id.icon, L::icon);
  if (out.icon.empty()) out.icon = default_server_icon;
  out.accent = clean_text(id.accent, L::accent);
  out.welcome = clean_text(id.welcome, L::welcome);
  out.rules = clean_text(id.rules, L::rules);
  out.landing_channel_id = clean_text(id.landing_channel_id, L::landing_channel_id);
  out.icon_image = check_image_data_url(id.icon_image, L::icon_image_bytes);
  out.banner_image = check_image_data_url(id.banner_image, L::banner_image_bytes);
  return out;
}

std::string write_server_identity_json(const ServerIdentity& identity) { return wire::write_text(identity); }

std::string write_server_identity_pretty(const ServerIdentity& identity) {
  // The compact record text keeps the declared key order; re-reading it as a
  // buffered value keeps that order for the pretty writer.
  auto ordered = wire::parse_buffered(wire::write_text(identity));
  return ordered ? wire::to_pretty_text(*ordered) : std::string{};
}

nlohmann::json write_server_identity_value(const ServerIdentity& identity) { return wire::write_value(identity); }

bool read_server_identity_json(wire::TextReader& reader, ServerIdentity& out) { return wire::read_text(reader, out); }

std::expected<ServerIdentity, wire::Error> read_server_identity_file(std::string_view text) {
  // The file is only ever written as an object: an array there would be
  // taken by position without a word.
  return wire::read_object_text<ServerIdentity>(text);
}

// Every copy of the folder must find it a file.
static_assert(is_server_file(ServerIdentityStore::file_name));

ServerIdentityStore::ServerIdentityStore(std::filesystem::path path, ServerIdentity initial)
    : path_(std::move(path)), current_(std::move(initial)) {}

namespace {

// Two images of at most a few hundred kilobytes as text and a few thousand
// characters: one far bigger is not read at all.
constexpr common::SizeBound kIdentityFileBound{.bytes = 4 << 20, .what = "a server identity"};

}  // namespace

std::expected<std::shared_ptr<ServerIdentityStore>, std::string> ServerIdentityStore::open(
    const std::filesystem::path& data_dir) {
  const auto path = data_dir / file_name;
  ServerIdentity identity;
  auto text = common::read_plain_file(path, kIdentityFileBound);
  if (!text && text.error().code == EFBIG) return std::unexpected(std::move(text.error().message));
  if (!text && text.error().code != ENOENT) {
    // A file that is there but cannot be read is named, not passed over: the
    // operator would see the default look with no hint why, nor why the
    // copies of the whole folder then fail (they take nothing else in its
    // place, nor a file they cannot read).
    std::fprintf(stderr,
                 "quorvane-server: WARN: %s; the server identity is the default one, and the server's online backup "
                 "and the desktop host's offline backup and restore are refused, until a file is put in its place\n",
                 common::lossy_utf8(text.error().message).c_str());
  } else if (text) {
    // One it reads but cannot take is named too; it stays as it is until
    // the identity is set again.
    std::string wrong = "it is not valid UTF-8";
    if (common::is_valid_utf8(*text)) {
      auto read = read_server_identity_file(*text);
      if (read) identity = sanitize_server_identity(std::move(*read));
      wrong = read ? std::string() : read.error().text();
    }
    if (!wrong.empty())
      std::fprintf(stderr,
                   "quorvane-server: WARN: %s is not a readable server identity: %s; the server identity is the "
                   "default one until it is set again or the file is put right\n",
                   common::shown(path).c_str(), wrong.c_str());
  }
  return std::make_shared<ServerIdentityStore>(path, std::move(identity));
}

std::shared_ptr<ServerIdentityStore> ServerIdentityStore::load(const std::filesystem::path& data_dir) {
  if (auto store = open(data_dir)) return std::move(*store);
  return std::make_shared<ServerIdentityStore>(data_dir / file_name);
}

ServerIdentity ServerIdentityStore::current() const {
  std::shared_lock lock(mu_);
  return current_;
}

std::expected<ServerIdentity, std::string> ServerIdentityStore::replace(ServerIdentity next) {
  std::lock_guard writer(write_mu_);
  ServerIdentity cleaned = sanitize_server_identity(std::move(next));
  if (!path_.empty()) {
    if (path_.has_parent_path()) {
      std::error_code ec;
      std::filesystem::create_directories(path_.parent_path(), ec);
      if (ec) return std::unexpected(ec.message());
    }
    if (auto written = common::write_atomic(path_, write_server_identity_pretty(cleaned)); !written)
      return std::unexpected(std::move(written.error()));
  }
  {
    std::unique_lock lock(mu_);
    current_ = cleaned;
  }
  return cleaned;
}

}  // namespace admin
