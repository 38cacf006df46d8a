#pragma once
// The server identity: the public profile of nine texts, kept in memory by
// ServerIdentityStore and in "server.json" in the data directory. Every value
// that enters the store is cleaned to fixed limits first.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json_fwd.hpp>

#include "wire/schema.hpp"

namespace admin {

inline constexpr std::string_view default_server_name = "Quorvane Server";
inline constexpr std::string_view default_server_icon = "\xF0\x9F\x90\x86";  // U+1F406 LEOPARD

struct ServerIdentity {
  std::string name{default_server_name};
  std::string description;
  std::string icon{default_server_icon};
  std::string accent;
  std::string welcome;
  std::string rules;
  std::string landing_channel_id;
  std::string icon_image;    // an image data URL, or empty
  std::string banner_image;  // an image data URL, or empty

  static ServerIdentity default_identity() { return {}; }
  friend bool operator==(const ServerIdentity&, const ServerIdentity&) = default;
};

// Limits after cleaning: texts in characters (Unicode scalar values), images in bytes.
struct IdentityLimits {
  static constexpr std::size_t name = 60;
  static constexpr std::size_t description = 300;
  static constexpr std::size_t icon = 8;
  static constexpr std::size_t accent = 16;
  static constexpr std::size_t welcome = 1000;
  static constexpr std::size_t rules = 4000;
  static constexpr std::size_t landing_channel_id = 64;
  static constexpr std::size_t icon_image_bytes = 65'536;
  static constexpr std::size_t banner_image_bytes = 262'144;
};

// Trims, cuts every text to its limit, restores an empty name or icon to the
// default and drops an image that is not a safe data URL.
ServerIdentity sanitize_server_identity(ServerIdentity identity);

// The trimmed text when it is a base64 PNG, JPEG, GIF or WebP data URL of at
// most `max_bytes` bytes; otherwise the empty text.
std::string check_image_data_url(std::string_view text, std::size_t max_bytes);

// Record form, declared key order: compact (admin replies) and two-space
// pretty ("server.json", no line break after the closing brace).
std::string write_server_identity_json(const ServerIdentity& identity);
std::string write_server_identity_pretty(const ServerIdentity& identity);
// Embedded form: a JSON object with its keys in byte order.
nlohmann::json write_server_identity_value(const ServerIdentity& identity);

// Reads one identity from the reader's position (object or array form; a
// missing key or element takes the default identity's value, a known key
// whose value is not a text fails the whole record).
bool read_server_identity_json(wire::TextReader& reader, ServerIdentity& out);
// Reads the whole text of "server.json": one identity in object form (an
// array is a value of another type there), then only white space.
std::expected<ServerIdentity, wire::Error> read_server_identity_file(std::string_view text);

class ServerIdentityStore {
 public:
  static constexpr std::string_view file_name = "server.json";

  // An empty path keeps the identity in memory only.
  explicit ServerIdentityStore(std::filesystem::path path, ServerIdentity initial = {});

  // Never fails: a missing, unreadable or invalid "server.json" gives the
  // default identity, and the file is left as it is. Anything but a file
  // there (a named pipe) is not waited on, and gives the default too. One
  // that is there but cannot be read, or is no identity, is named in a
  // warning line on standard error.
  static std::shared_ptr<ServerIdentityStore> load(const std::filesystem::path& data_dir);
  // As load, but a "server.json" far bigger than any identity is refused
  // unread: "<path> is <n> bytes, far more than a server identity ever holds
  // (at most <bytes>), so it is not read".
  static std::expected<std::shared_ptr<ServerIdentityStore>, std::string> open(const std::filesystem::path& data_dir);

  ServerIdentity current() const;

  // Cleans, writes "server.json" (temporary file and rename), then swaps the
  // identity in memory, all under one writer lock so file and memory agree.
  // On a write error the identity in memory stays as it was.
  std::expected<ServerIdentity, std::string> replace(ServerIdentity next);

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::mutex write_mu_;  // one replacement at a time: clean, write, swap
  mutable std::shared_mutex mu_;
  ServerIdentity current_;
};

}  // namespace admin

template <>
struct wire::Schema<admin::ServerIdentity> {
  using I = admin::ServerIdentity;
  static constexpr std::string_view name = "ServerIdentity";
  static constexpr auto fields = std::tuple{
      wire::field("name", &I::name, wire::defaulted_to(admin::default_server_name)),
      wire::field("description", &I::description, wire::defaulted),
      wire::field("icon", &I::icon, wire::defaulted_to(admin::default_server_icon)),
      wire::field("accent", &I::accent, wire::defaulted),
      wire::field("welcome", &I::welcome, wire::defaulted),
      wire::field("rules", &I::rules, wire::defaulted),
      wire::field("landingChannelId", &I::landing_channel_id, wire::defaulted),
      wire::field("iconImage", &I::icon_image, wire::defaulted),
      wire::field("bannerImage", &I::banner_image, wire::defaulted)};
};
