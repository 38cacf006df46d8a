#pragma once
// API tokens of the keyed catalogue providers: one small JSON file per
// provider in the secrets folder. The file is the state; nothing is held
// between calls, and the token never leaves this module except as request
// headers.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/uex.hpp"
#include "wire/schema.hpp"

namespace provider_secrets {

// A token file's content.
struct SecretFile {
  std::string token;
  std::string client_version;
  std::string set_at;
};

// What is shown of a provider's token: never the token itself.
struct ProviderSecretStatus {
  std::string providerId;
  bool configured = false;
  std::string clientVersion;
  std::string setAt;
  std::string hint;
  std::string protection;
};

// "uex" and "fleetyards", byte for byte.
bool is_keyed_provider(std::string_view provider_id);

// The last four characters of a token of at least eight; else "".
std::string token_hint(std::string_view token);

std::expected<ProviderSecretStatus, std::string> set_provider_secret(const std::filesystem::path& secrets_dir,
                                                                     std::string_view provider_id,
                                                                     std::string_view token,
                                                                     std::string_view client_version,
                                                                     std::string_view set_at);
std::expected<ProviderSecretStatus, std::string> clear_provider_secret(const std::filesystem::path& secrets_dir,
                                                                       std::string_view provider_id);
// Never fails. A token file that is there but gives no token is shown as
// not configured, its protection followed by what is wrong with the file
// (load_secret_file's text), so the operator sees what to mend. `account`
// is the one the token file should belong to (root's look at a service
// user's folder); none: this process's.
ProviderSecretStatus provider_secret_status(const std::filesystem::path& secrets_dir, std::string_view provider_id,
                                            std::optional<uid_t> account = std::nullopt);

// The provider's token file; none when the id is not keyed or nothing is
// there. A token file that is there but gives no token is named, with why:
// anything but a file ("<path> is a named pipe, not a file"; a link is never
// followed: "<path> is a link to <target>, and a token file is never read
// through a link"), one far too large, one this process may not read
// ("<path>: Permission denied"), one whose text holds no token (no such
// record, the record as an array, a blank token: "<path> is there but holds
// no token"); so is one that cannot be looked at for its folder (a file:
// "<path>: Not a directory"; one this process may not search: "<path>:
// Permission denied").
std::expected<std::optional<SecretFile>, std::string> load_secret_file(const std::filesystem::path& secrets_dir,
                                                                      std::string_view provider_id);

// The same with a token file that gives no token taken as none.
std::optional<SecretFile> read_secret_file(const std::filesystem::path& secrets_dir, std::string_view provider_id);

// A sync run's token headers for the provider; empty without a token.
uex::HeaderList provider_auth_headers(const std::filesystem::path& secrets_dir, std::string_view provider_id);

// The status as compact JSON text, keys in declared order.
std::string write_status_text(const ProviderSecretStatus& status);

}  // namespace provider_secrets

template <>
struct wire::Schema<provider_secrets::SecretFile> {
  using R = provider_secrets::SecretFile;
  static constexpr std::string_view name = "SecretFile";
  static constexpr auto fields =
      std::tuple{wire::field("token", &R::token), wire::field("client_version", &R::client_version, wire::defaulted),
                 wire::field("set_at", &R::set_at, wire::defaulted)};
};

template <>
struct wire::Schema<provider_secrets::ProviderSecretStatus> {
  using R = provider_secrets::ProviderSecretStatus;
  static constexpr std::string_view name = "ProviderSecretStatus";
  static constexpr auto fields =
      std::tuple{wire::field("providerId", &R::providerId), wire::field("configured", &R::configured),
                 wire::field("clientVersion", &R::clientVersion), wire::field("setAt", &R::setAt),
                 wire::field("hint", &R::hint), wire::field("protection", &R::protection)};
};
