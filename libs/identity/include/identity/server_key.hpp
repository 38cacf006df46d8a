#pragma once
// The server's long-lived Ed25519 identity key and the proof it signs for a
// client's challenge, bound to the client's TLS connection.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "identity/proof.hpp"

struct evp_pkey_st;

namespace identity {

class ServerIdentityKey {
 public:
  // Reads the key file; creates it (and its folder) only when it does not exist.
  static std::expected<ServerIdentityKey, std::string> load_or_create(const std::filesystem::path& path);
  // Reads the key file as load_or_create does; none where it is not there.
  struct LoadError {
    std::string message;
    bool unread = false;  // the file could not be read, so what it holds is not known
  };
  static std::expected<std::optional<ServerIdentityKey>, LoadError> load(const std::filesystem::path& path);

  // A PKCS#8 v2 Ed25519 document that carries its public key; the error is
  // "the server identity key file is not a usable key".
  static std::expected<ServerIdentityKey, std::string> from_pkcs8(std::span<const std::uint8_t> der);

  // SHA-256 of the public key, URL-safe Base64 without padding (43 characters).
  const std::string& key_id() const { return key_id_; }
  const std::array<std::uint8_t, 32>& public_key() const { return public_key_; }

  // Signs the challenge bound to `binding` (32 bytes, or empty on a plain
  // connection). Errors: "the nonce is not base64", or a binding of another length.
  std::expected<IdentityProof, std::string> prove(const ServerIdentityChallenge& challenge,
                                                  std::span<const std::uint8_t> binding) const;

 private:
  ServerIdentityKey() = default;

  std::shared_ptr<evp_pkey_st> key_;  // read-only after construction, shared by every copy
  std::array<std::uint8_t, 32> public_key_{};
  std::string key_id_;
};

// The exact bytes that a proof signs: four fields, each a u32 big-endian length
// followed by its bytes: "quorvane-server-identity-v1", name, nonce, binding.
std::vector<std::uint8_t> identity_message(std::span<const std::uint8_t> name, std::span<const std::uint8_t> nonce,
                                           std::span<const std::uint8_t> binding);

}  // namespace identity
