#pragma once
// Sign-in, registration and sign-out bodies, and the sign-in response.

#include <string>
#include <string_view>
#include <tuple>

#include <wire/schema.hpp>

#include "records/enums.hpp"

namespace records {

struct Credentials {
  std::string username;
  std::string password;
  friend bool operator==(const Credentials&, const Credentials&) = default;
};

struct DeviceRequest {
  std::string name;
  std::string platform;
  friend bool operator==(const DeviceRequest&, const DeviceRequest&) = default;
};

// Body of POST /auth/login (read from the body text).
struct LoginRequest {
  Credentials credentials;
  DeviceRequest device;
  bool remember = false;
  friend bool operator==(const LoginRequest&, const LoginRequest&) = default;
};

// Body of POST /auth/register (read from the parsed body value, after the
// route's own checks on it, such as "inviteCode").
struct RegisterRequest {
  Credentials credentials;
  DeviceRequest device;
  bool remember = false;
  friend bool operator==(const RegisterRequest&, const RegisterRequest&) = default;
};

// Body of POST /auth/logout.
struct LogoutRequest {
  std::string token;
  friend bool operator==(const LogoutRequest&, const LogoutRequest&) = default;
};

// The sign-in session of a connection: session id, account id, device id.
struct SessionInfo {
  std::string id;
  std::string user_id;
  std::string device_id;
  friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
};

struct IssuedToken {
  std::string token;
  std::string expires_at;
  friend bool operator==(const IssuedToken&, const IssuedToken&) = default;
};

struct AccountInfo {
  std::string id;
  std::string username;
  std::string created_at;
  friend bool operator==(const AccountInfo&, const AccountInfo&) = default;
};

struct DeviceInfo {
  std::string id;
  std::string name;
  std::string platform;
  bool trusted = false;
  std::string created_at;
  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

// The body of a successful sign-in or registration, written as text in
// declared order.
struct LoginResponse {
  IssuedToken token;
  SessionInfo session;
  AccountInfo account;
  DeviceInfo device;
  friend bool operator==(const LoginResponse&, const LoginResponse&) = default;
};

// {"error": <code>} of a refused sign-in.
struct AuthErrorBody {
  AuthErrorCode error = AuthErrorCode::internal;
  friend bool operator==(const AuthErrorBody&, const AuthErrorBody&) = default;
};

// The sign-in response as compact text, keys in declared order.
std::string write_login_response_json(const LoginResponse& response);

}  // namespace records

template <>
struct wire::Schema<records::Credentials> {
  using R = records::Credentials;
  static constexpr std::string_view name = "Credentials";
  static constexpr auto fields = std::tuple{
      wire::field("username", &R::username),
      wire::field("password", &R::password),
  };
};

template <>
struct wire::Schema<records::DeviceRequest> {
  using R = records::DeviceRequest;
  static constexpr std::string_view name = "DeviceRequest";
  static constexpr auto fields = std::tuple{
      wire::field("name", &R::name),
      wire::field("platform", &R::platform),
  };
};

template <>
struct wire::Schema<records::LoginRequest> {
  using R = records::LoginRequest;
  static constexpr std::string_view name = "LoginRequest";
  static constexpr auto fields = std::tuple{
      wire::field("credentials", &R::credentials),
      wire::field("device", &R::device),
      wire::field("remember", &R::remember, wire::defaulted),
  };
};

template <>
struct wire::Schema<records::RegisterRequest> {
  using R = records::RegisterRequest;
  static constexpr std::string_view name = "RegisterRequest";
  static constexpr auto fields = std::tuple{
      wire::field("credentials", &R::credentials),
      wire::field("device", &R::device),
      wire::field("remember", &R::remember, wire::defaulted),
  };
};

template <>
struct wire::Schema<records::LogoutRequest> {
  static constexpr std::string_view name = "LogoutRequest";
  static constexpr auto fields = std::tuple{wire::field("token", &records::LogoutRequest::token)};
};

template <>
struct wire::Schema<records::SessionInfo> {
  using R = records::SessionInfo;
  static constexpr std::string_view name = "SessionInfo";
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),
      wire::field("userId", &R::user_id),
      wire::field("deviceId", &R::device_id),
  };
};

template <>
struct wire::Schema<records::IssuedToken> {
  using R = records::IssuedToken;
  static constexpr std::string_view name = "IssuedToken";
  static constexpr auto fields = std::tuple{
      wire::field("token", &R::token),
      wire::field("expiresAt", &R::expires_at),
  };
};

template <>
struct wire::Schema<records::AccountInfo> {
  using R = records::AccountInfo;
  static constexpr std::string_view name = "AccountInfo";
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),
      wire::field("username", &R::username),
      wire::field("createdAt", &R::created_at),
  };
};

template <>
struct wire::Schema<records::DeviceInfo> {
  using R = records::DeviceInfo;
  static constexpr std::string_view name = "DeviceInfo";
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),
      wire::field("name", &R::name),
      wire::field("platform", &R::platform),
      wire::field("trusted", &R::trusted),
      wire::field("createdAt", &R::created_at),
  };
};

template <>
struct wire::Schema<records::LoginResponse> {
  using R = records::LoginResponse;
  static constexpr std::string_view name = "LoginResponse";
  static constexpr auto fields = std::tuple{
      wire::field("token", &R::token),
      wire::field("session", &R::session),
      wire::field("account", &R::account),
      wire::field("device", &R::device),
  };
};

template <>
struct wire::Schema<records::AuthErrorBody> {
  static constexpr std::string_view name = "AuthErrorBody";
  static constexpr auto fields = std::tuple{wire::field("error", &records::AuthErrorBody::error)};
};
