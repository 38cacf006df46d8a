/*
 * Maps the token reply and its nested ICE servers to JSON through wire::Schema specialisations,
 * which reply_with uses when voice_token returns its result.
 */
#pragma once
// Wire form of the "voice.token" reply.

#include "voice/voice.hpp"
#include "wire/schema.hpp"

template <>
struct wire::Schema<voice::IceServer> {
  using R = voice::IceServer;
  static constexpr std::string_view name = "IceServer";
  // An absent username or credential is left out of the JSON altogether, so a server without login
  // data sends only its urls.
  static constexpr auto fields =
      std::tuple{wire::field("urls", &R::urls), wire::field("username", &R::username, wire::optional, wire::omit_absent),
                 wire::field("credential", &R::credential, wire::optional, wire::omit_absent)};
};

template <>
struct wire::Schema<voice::VoiceToken> {
  using R = voice::VoiceToken;
  static constexpr std::string_view name = "VoiceToken";
  static constexpr auto fields =
      std::tuple{wire::field("url", &R::url), wire::field("token", &R::token),
                 wire::field("iceServers", &R::iceServers), wire::field("expiresAt", &R::expiresAt)};
};
