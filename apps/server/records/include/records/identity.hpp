#pragma once
// Wire forms of the identity challenge and proof exchanged in the handshake.

#include <string_view>
#include <tuple>

#include <identity/proof.hpp>
#include <wire/schema.hpp>

template <>
struct wire::Schema<identity::ServerIdentityChallenge> {
  using R = identity::ServerIdentityChallenge;
  static constexpr std::string_view name = "ServerIdentityChallenge";
  static constexpr auto fields = std::tuple{
      wire::field("name", &R::name),
      wire::field("nonce", &R::nonce),
  };
};

template <>
struct wire::Schema<identity::IdentityProof> {
  using R = identity::IdentityProof;
  static constexpr std::string_view name = "IdentityProof";
  static constexpr auto fields = std::tuple{
      wire::field("keyId", &R::key_id),
      wire::field("publicKey", &R::public_key),
      wire::field("signature", &R::signature),
  };
};
