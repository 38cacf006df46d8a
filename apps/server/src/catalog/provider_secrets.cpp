/*
 * Keeps one token file per keyed provider in a secrets folder, reports on it without giving out
 * the whole token, and turns it into request headers. A new token is validated first, then written
 * to a temporary file that is already restricted, and only then renamed over the old one; a
 * failure on the way deletes the file concerned. Reading goes through load_secret_file, which
 * tells a missing token from an unusable file. Setting and clearing both answer with a status read
 * afresh from disk.
 */
#include "catalog/provider_secrets.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "platform/file_protection.hpp"

namespace provider_secrets {

namespace {

// Both limits are compared with the trimmed text's size in bytes, so a character outside ASCII
// counts more than once.
constexpr std::size_t max_token_bytes = 512;
constexpr std::size_t max_client_version_bytes = 64;
// A token file is a few hundred bytes; anything far larger is not ours.
constexpr common::SizeBound token_file_bound{.bytes = 64 * 1024, .what = "a token file"};

// The id goes into the file name as it is. Loading, setting and clearing test is_keyed_provider
// before they touch the disk, so an id such as "../x" opens nothing; a new caller must do the
// same.
std::filesystem::path token_file(const std::filesystem::path& dir, std::string_view id) {
  return dir / fmt::format("{}.json", id);
}

// Lies in the same folder as the token file, so the final rename stays within one file system and
// replaces the target in one step.
std::filesystem::path temp_file(const std::filesystem::path& dir, std::string_view id) {
  return dir / fmt::format("{}.json.tmp", id);
}

// The ASCII controls, DEL and the C1 range U+0080 to U+009F.
bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// A single word: valid UTF-8 without white space or control characters.
bool is_single_word(std::string_view s) {
  // Tested by code point, not by byte, so white space and controls outside ASCII are caught as
  // well. Accepted values end up in request headers, where a line break would begin another
  // header.
  const auto chars = common::decode_utf8(s);
  if (!chars) return false;
  for (const char32_t cp : *chars) {
    if (common::is_white_space(cp) || is_control(cp)) return false;
  }
  return true;
}

// Fills in only the name; the other fields keep their defaults, and provider_secret_status may add
// a protection text.
ProviderSecretStatus not_configured(std::string_view id) {
  ProviderSecretStatus s;
  // The name as asked for, on one line: no keyed provider's holds anything
  // that breaks or turns a line.
  s.providerId = common::one_line(id);
  return s;
}

// A file of a failed step must not stay behind with a partial or unchecked token.
std::string discard_unsafe_file(const std::filesystem::path& path, const std::string& error) {
  // Returns the message for the caller to pass on, whether or not the removal worked. If it
  // failed, the text names the file, since a token may still be lying in it.
  const auto removed = platform::remove_entry(path);
  if (removed) return fmt::format("{} — the credential was not stored", error);
  return fmt::format("{} — the credential was NOT stored safely AND {} could not be removed ({}); delete that file by hand",
                     error, common::shown(path), removed.error());
}

std::expected<void, std::string> restrict_to_service_accounts(const std::filesystem::path& path,
                                                              platform::ProtectedKind kind) {
  return platform::file_protection().restrict(path, kind);
}

std::expected<void, std::string> verify_restricted(const std::filesystem::path& path) {
  return platform::file_protection().verify(path);
}

// What is in the token file's place, named as the status names it (a
// folder, a named pipe); a link keeps the protection's own words.
std::expected<void, std::string> check_before_narrowing(const std::filesystem::path& path) {
  auto checked = platform::file_protection().check_before_narrowing(path);
  if (checked) return checked;
  struct stat st {};
  // The refusal is already decided; the lstat only looks for better wording. A path that cannot be
  // examined, a link or a regular file keeps the original error.
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || S_ISREG(st.st_mode)) return checked;
  const auto what = common::what_is_at(path);
  if (!what) return checked;
  return std::unexpected(
      fmt::format("file protection: {} is {}, not a file, so nothing was changed", common::shown(path), *what));
}

// A restrict that reports success is not taken as proof: the protection is checked separately, and
// either failure stops the caller.
std::expected<void, std::string> restrict_and_verify(const std::filesystem::path& path, platform::ProtectedKind kind) {
  if (auto r = restrict_to_service_accounts(path, kind); !r) return r;
  return verify_restricted(path);
}

// A left-over temporary file, or a link planted in its place, is removed, never followed.
std::expected<void, std::string> remove_stale_temp(const std::filesystem::path& temp) {
  if (auto r = platform::remove_entry(temp); !r) {
    return std::unexpected(fmt::format("{} is in the way and could not be removed ({})", common::shown(temp),
                                       r.error()));
  }
  return {};
}

}  // namespace

// The gate for every read and write of a token file. A provider added here also gets its headers
// from provider_auth_headers, which sends a client version for "uex" alone.
bool is_keyed_provider(std::string_view provider_id) { return provider_id == "uex" || provider_id == "fleetyards"; }

std::string token_hint(std::string_view token) {
  const auto trimmed = common::trim_ws(token);
  const auto chars = common::decode_utf8(trimmed);
  // Under eight characters there is no hint, so at least four always stay hidden: "abcdefgh" shows
  // "efgh", "abcdefg" shows nothing.
  if (!chars || chars->size() < 8) return "";
  // Cut at a character boundary: walk back over four lead bytes.
  std::size_t start = trimmed.size();
  for (int n = 0; n < 4;) {
    --start;
    // UTF-8 continuation bytes have the form 10xxxxxx and are stepped over. For "é", bytes C3 A9,
    // A9 is skipped and C3 counts as one character. The minimum of eight characters keeps start
    // from running below zero.
    if ((static_cast<unsigned char>(trimmed[start]) & 0xC0) != 0x80) ++n;
  }
  return std::string(trimmed.substr(start));
}

// Three outcomes: a token, an empty optional when the provider is not keyed or has no file, and an
// error when something is there but cannot be used. Callers that report to a user need the last
// two kept apart.
std::expected<std::optional<SecretFile>, std::string> load_secret_file(const std::filesystem::path& secrets_dir,
                                                                      std::string_view provider_id) {
  if (!is_keyed_provider(provider_id)) return std::nullopt;
  const auto path = token_file(secrets_dir, provider_id);
  struct stat st {};
  // lstat looks at the entry itself; stat would follow a link and hide it from the test below.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(fmt::format("{}: {}", common::shown(path), std::strerror(errno)));
  }
  // Never followed: what a link planted here names would go to the provider
  // as its token.
  if (S_ISLNK(st.st_mode))
    return std::unexpected(fmt::format("{} is {}, and a token file is never read through a link", common::shown(path),
                                       common::what_is_at(path).value_or("a link")));
  // O_NOFOLLOW covers a link that appears after the lstat, and the bound keeps a huge file from
  // being read into memory.
  auto text = common::read_plain_file(path, token_file_bound, O_NOFOLLOW);
  if (!text) {
    // Gone since the look: no token.
    if (text.error().code == ENOENT) return std::nullopt;
    return std::unexpected(std::move(text.error().message));
  }
  // Only ever written as an object: an array by position is no token file.
  auto file = wire::read_object_text<SecretFile>(*text);
  // Unreadable JSON and a blank token get the same message, which quotes nothing from the file.
  if (!file || common::trim_ws(file->token).empty())
    return std::unexpected(fmt::format("{} is there but holds no token", common::shown(path)));
  return std::optional<SecretFile>(std::move(*file));
}

std::optional<SecretFile> read_secret_file(const std::filesystem::path& secrets_dir, std::string_view provider_id) {
  // An error becomes "no token" here; provider_secret_status is where its text can be seen.
  return load_secret_file(secrets_dir, provider_id).value_or(std::nullopt);
}

ProviderSecretStatus provider_secret_status(const std::filesystem::path& secrets_dir, std::string_view provider_id,
                                            std::optional<uid_t> account) {
  const auto path = token_file(secrets_dir, provider_id);
  // An unkeyed provider comes back as an empty optional, so the path built above is not used for
  // it.
  const auto file = load_secret_file(secrets_dir, provider_id);
  if (!file) {
    ProviderSecretStatus status = not_configured(provider_id);
    // It names the file, whose folder's name need not be UTF-8: shown as text.
    status.protection =
        common::lossy_utf8(
            fmt::format("{}; {}", platform::file_protection().describe(path, account), file.error()));
    return status;
  }
  if (!*file) return not_configured(provider_id);
  const SecretFile& f = **file;
  // Only the hint leaves this function, not the token.
  return ProviderSecretStatus{.providerId = std::string(provider_id),
                              .configured = true,
                              .clientVersion = f.client_version,
                              .setAt = f.set_at,
                              .hint = token_hint(f.token),
                              .protection = common::lossy_utf8(platform::file_protection().describe(path, account))};
}

std::expected<ProviderSecretStatus, std::string> set_provider_secret(const std::filesystem::path& secrets_dir,
                                                                     std::string_view provider_id,
                                                                     std::string_view token,
                                                                     std::string_view client_version,
                                                                     std::string_view set_at) {
  // Provider, token and version are all checked before the first change on disk, so a refused call
  // leaves the stored token as it was.
  if (!is_keyed_provider(provider_id)) return std::unexpected(fmt::format("{} is not a keyed provider", common::one_line(provider_id)));
  const auto tok = common::trim_ws(token);
  if (tok.empty() || tok.size() > max_token_bytes || !is_single_word(tok)) {
    return std::unexpected(std::string("token must be a single non-empty line of at most 512 characters"));
  }
  const auto version = common::trim_ws(client_version);
  // There is no test for an empty version, unlike the token above.
  if (version.size() > max_client_version_bytes || !is_single_word(version)) {
    return std::unexpected(std::string("clientVersion must be a short token without whitespace"));
  }
  if (auto made = platform::create_private_dirs(secrets_dir); !made) {
    return std::unexpected(fmt::format("create secrets dir: {}: {}", common::shown(secrets_dir), made.error()));
  }
  // The folder is restricted before anything is created in it, so the temporary file starts out in
  // a narrowed place.
  if (auto r = restrict_and_verify(secrets_dir, platform::ProtectedKind::Folder); !r) return std::unexpected(r.error());
  const auto target = token_file(secrets_dir, provider_id);
  // Done before the temporary file exists: a folder or pipe in the target's place ends the call
  // with nothing to clean up.
  if (auto r = check_before_narrowing(target); !r) return std::unexpected(r.error());

  const auto text = wire::write_text(
      SecretFile{.token = std::string(tok), .client_version = std::string(version), .set_at = std::string(set_at)});

  const auto temp = temp_file(secrets_dir, provider_id);
  if (auto r = remove_stale_temp(temp); !r) return std::unexpected(r.error());
  if (auto r = platform::create_empty_private(temp); !r) {
    return std::unexpected(fmt::format("create secret file: {}: {}", common::shown(temp), r.error()));
  }
  // The empty file is narrowed and checked before the token goes into it.
  if (auto r = restrict_and_verify(temp, platform::ProtectedKind::File); !r) {
    return std::unexpected(discard_unsafe_file(temp, r.error()));
  }
  // Writes into the file that was just restricted and verified; creating a new one here would lose
  // that protection.
  if (auto r = platform::overwrite_existing(temp, text); !r) {
    return std::unexpected(discard_unsafe_file(temp, fmt::format("write secret: {}", r.error())));
  }
  // Verified once more with the token inside and before the rename, so until then the previous
  // token file is untouched.
  if (auto r = verify_restricted(temp); !r) {
    return std::unexpected(discard_unsafe_file(temp, r.error()));
  }
  std::error_code ec;
  // Replaces an existing token file in one step, so a reader finds the old content or the new, not
  // a half-written mix. If it fails, the old file remains and the temporary one is discarded.
  std::filesystem::rename(temp, target, ec);
  if (ec)
    return std::unexpected(
        discard_unsafe_file(temp, fmt::format("commit secret: {}: {}", common::shown(target), ec.message())));
  // The old token is gone by now, so a failure here removes the new file too and leaves the
  // provider without a token.
  if (auto r = restrict_and_verify(target, platform::ProtectedKind::File); !r) {
    return std::unexpected(discard_unsafe_file(target, r.error()));
  }
  // Best effort: the rename is done; a folder that cannot be flushed loses nothing yet.
  (void)platform::sync_folder(secrets_dir);
  // Read back from disk, so the caller sees what a later load would find, including any error.
  return provider_secret_status(secrets_dir, provider_id);
}

std::expected<ProviderSecretStatus, std::string> clear_provider_secret(const std::filesystem::path& secrets_dir,
                                                                       std::string_view provider_id) {
  if (!is_keyed_provider(provider_id)) return std::unexpected(fmt::format("{} is not a keyed provider", common::one_line(provider_id)));
  const auto path = token_file(secrets_dir, provider_id);
  // Removes the entry without reading it, so a token file that load_secret_file rejects can be
  // cleared as well.
  if (auto r = platform::remove_entry(path); !r) {
    return std::unexpected(fmt::format("remove secret: {}: {}", common::shown(path), r.error()));
  }
  return provider_secret_status(secrets_dir, provider_id);
}

uex::HeaderList provider_auth_headers(const std::filesystem::path& secrets_dir, std::string_view provider_id) {
  const auto file = read_secret_file(secrets_dir, provider_id);
  // No token, or one that cannot be read, gives no headers: the request then goes out without
  // credentials instead of failing here.
  if (!file) return {};
  if (provider_id == "uex") return uex::auth_headers(file->token, file->client_version);
  return uex::auth_headers(file->token, std::nullopt);
}

// The status carries the hint and not the token, so the resulting text does not contain the whole
// secret.
std::string write_status_text(const ProviderSecretStatus& status) { return wire::write_text(status); }

}  // namespace provider_secrets
