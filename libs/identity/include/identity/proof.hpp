#pragma once
// The client's identity challenge and the server's signed answer, as they
// travel in the session handshake.

#include <string>

namespace identity {

struct ServerIdentityChallenge {
  std::string name;
  std::string nonce;  // standard Base64 with padding
};

struct IdentityProof {
  std::string key_id;      // "keyId"
  std::string public_key;  // "publicKey": 32 bytes, standard Base64
  std::string signature;   // "signature": 64 bytes, standard Base64
};

}  // namespace identity
