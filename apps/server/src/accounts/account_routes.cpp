/*
 * Handles account registration, login and logout over HTTP as coroutines that hop between two
 * thread pools. A sign-in goes from the store to the password check and back to the store, since a
 * result from each step feeds the next. Both sign-in paths pass the gate's rate limiter before any
 * store call and end in the same success reply. Jobs sent to a pool capture their own copies or
 * moved values, because they run on another thread. Each handler shares one immutable set of
 * dependencies, which must stay alive while a request is suspended.
 */
#include "accounts/account_routes.hpp"

#include <nlohmann/json.hpp>

#include "auth/password.hpp"
#include "auth/records.hpp"
#include "common/time.hpp"
#include "net/blocking.hpp"
#include "net/hashing.hpp"
#include "records/auth.hpp"
#include "rpc/seams/voice_access.hpp"
#include "wire/http_body.hpp"
#include "wire/writer.hpp"

namespace server {

namespace {

namespace http = net::http;
using net::Request;
using net::Response;
using Awaitable = net::asio::awaitable<Response>;

// The view points into the request's header storage, so it is valid only while that header is
// unchanged. A missing header gives nullopt, which differs from a header that is present but
// empty.
std::optional<std::string_view> content_type(const Request& req) {
  auto it = req.find(http::field::content_type);
  if (it == req.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

// Body rejections go out as plain text, unlike the JSON errors below. The temporary string
// supplies the terminating null for c_str() and lives until make_response returns.
Response rejection(const Request& req, const wire::BodyRejection& r) {
  return net::make_response(req, static_cast<http::status>(r.status), r.body,
                            std::string(wire::plain_text_content_type).c_str());
}

Response error_reply(const Request& req, http::status status, std::string_view code) {
  return net::json_response(req, status, wire::to_text(nlohmann::json{{"error", code}}));
}

// A code not listed here falls to 401, so a newly added one needs its own case if it is not a
// credential failure. For example, weakPassword gives 400 and accountDisabled 403.
http::status auth_error_status(auth::AuthErrorCode code) {
  using C = auth::AuthErrorCode;
  switch (code) {
    case C::usernameTaken:
    case C::weakPassword: return http::status::bad_request;
    case C::accountDisabled: return http::status::forbidden;
    case C::internal: return http::status::service_unavailable;
    default: return http::status::unauthorized;
  }
}

Response auth_error_reply(const Request& req, auth::AuthErrorCode code) {
  return error_reply(req, auth_error_status(code), auth::code_text(code));
}

// The hashing pool's queue is full: nothing was done, and the client may try
// again once the pool has worked through what it holds (a second or two).
Response busy_reply(const Request& req) {
  auto res = error_reply(req, http::status::service_unavailable, "serverBusy");
  res.set(http::field::retry_after, "2");
  return res;
}

// The braces fill the records by position, so the order of values must follow the order of the
// record's fields. Swapping two strings, such as device name and platform, would still compile.
Response sign_in_reply(const Request& req, const auth::SignInOutcome& o) {
  records::LoginResponse body;
  body.token = {o.token, o.expires_at};
  body.session = {o.session.session_id, o.session.account_id, o.session.device_id};
  body.account = {o.account.id, o.account.username, o.account.created_at};
  body.device = {o.device.id, o.device.name, o.device.platform, o.device.trusted, o.device.created_at};
  return net::json_response(req, http::status::ok, records::write_login_response_json(body));
}

// The port is left out, so all connections from one address share its rate-limit counts.
std::string client_ip(const net::RequestContext& ctx) { return ctx.peer.address().to_string(); }

// The pools are held as plain pointers and not owned: they must outlive this object and every
// request still running on it.
struct Routes {
  AppState state;
  std::shared_ptr<AuthGate> gate;
  net::asio::thread_pool* blocking;
  common::BoundedPool* hashing;

  Awaitable login(Request& req, const net::RequestContext& ctx) const {
    // The body is parsed before the limiter is asked, so a malformed request uses up no attempt.
    auto body = wire::read_json_body<records::LoginRequest>(content_type(req), req.body());
    if (!body) co_return rejection(req, body.error());
    const std::string ip = client_ip(ctx);
    // check() also counts the attempt, so it must be called once per request.
    if (!gate->limiter().check(ip, "login", RateLimiter::Clock::now())) {
      gate->events().record("loginRateLimited", ip);
      co_return error_reply(req, http::status::too_many_requests, "rateLimited");
    }
    auto begin = [service = state.auth, name = body->credentials.username] { return service->begin_login(name); };
    auto candidate = co_await net::run_blocking(*blocking, std::move(begin));
    // Starting from internal makes an empty candidate skip the password check and end in the 503
    // below, not in a 401.
    std::expected<auth::SignInOutcome, auth::AuthErrorCode> outcome = std::unexpected(auth::AuthErrorCode::internal);
    if (candidate) {
      auto check = [password = body->credentials.password, hash = candidate->password_hash] {
        return auth::verify_password(password, hash);
      };
      const auto matches = co_await net::run_hashing(*hashing, std::move(check));
      // An empty result means the pool took no job. A wrong password is a present result holding
      // false, so the two must be tested separately.
      if (!matches) {
        gate->events().record("loginBusy", ip);
        co_return busy_reply(req);
      }
      // A mismatch is passed on as ok = false, leaving finish_login to choose the error code. The
      // moves are the last use of candidate and body.
      auto finish = [service = state.auth, c = std::move(*candidate), ok = *matches, b = std::move(*body)] {
        return service->finish_login(c, ok, b.device.name, b.device.platform, b.remember);
      };
      outcome = co_await net::run_blocking(*blocking, std::move(finish));
    }
    if (outcome) co_return sign_in_reply(req, *outcome);
    // Handled apart from the other codes because it gets its own event kind and a Retry-After
    // header.
    if (outcome.error() == auth::AuthErrorCode::internal) {
      gate->events().record("loginUnavailable", ip);
      auto res = error_reply(req, http::status::service_unavailable, "internal");
      res.set(http::field::retry_after, "5");
      co_return res;
    }
    gate->events().record("loginFailed", ip);
    co_return auth_error_reply(req, outcome.error());
  }

  Awaitable register_(Request& req, const net::RequestContext& ctx) const {
    // Kept as raw JSON at first because inviteCode is looked up in it before the typed request is
    // built.
    auto value = wire::read_json_body_value(content_type(req), req.body());
    if (!value) co_return rejection(req, value.error());
    const std::string ip = client_ip(ctx);
    if (!gate->limiter().check(ip, "register", RateLimiter::Clock::now())) {
      gate->events().record("rateLimited", ip);
      co_return error_reply(req, http::status::too_many_requests, "rateLimited");
    }

    // This is a copy, so the invite pointer taken from it stays valid across the awaits below, and
    // a policy change during the request does not affect it.
    const auto policy = gate->registration_policy();
    if (std::holds_alternative<gate::Closed>(policy)) {
      gate->events().record("registrationClosed", ip);
      co_return error_reply(req, http::status::forbidden, "registrationClosed");
    }
    if (const auto* invite = std::get_if<gate::Invite>(&policy)) {
      // Stays empty when the body is not an object, or the key is missing or not a string, so
      // these cases all get inviteRequired.
      std::string offered;
      if (value->is_object()) {
        auto it = value->find("inviteCode");
        if (it != value->end() && it->is_string()) offered = it->get<std::string>();
      }
      if (offered.empty()) {
        gate->events().record("inviteRequired", ip);
        co_return error_reply(req, http::status::forbidden, "inviteRequired");
      }
      // The policy's own code is accepted without a store call; any other code has to be redeemed
      // through the service.
      if (!invite_code_matches(offered, invite->code)) {
        auto job = [service = state.auth, offered] { return service->redeem_invite(offered); };
        auto redeemed = co_await net::run_blocking(*blocking, std::move(job));
        if (!redeemed) {
          gate->events().record("inviteInvalid", ip);
          co_return error_reply(req, http::status::forbidden, "inviteInvalid");
        }
      }
    }

    // Without a cap the accounts are not counted at all.
    if (auto cap = gate->max_users()) {
      auto job = [service = state.auth] { return service->account_count(); };
      const auto count = co_await net::run_blocking(*blocking, std::move(job));
      // A negative count is raised to 0 before the unsigned conversion, which would turn -1 into a
      // huge number and report a full server. With a cap of 100, a count of 99 passes and 100 is
      // refused.
      if (static_cast<std::uint64_t>(std::max<std::int64_t>(count, 0)) >= *cap) {
        gate->events().record("serverFull", ip);
        co_return error_reply(req, http::status::forbidden, "serverFull");
      }
    }

    // Moves the JSON away, so inviteCode must have been read by now.
    auto body = wire::read_value<records::RegisterRequest>(std::move(*value));
    if (!body) co_return error_reply(req, http::status::bad_request, "badRequest");
    // Runs before hashing, so a name or password refused here costs no hashing work.
    auto begin = [service = state.auth, name = body->credentials.username, password = body->credentials.password] {
      return service->begin_registration(name, password);
    };
    auto name = co_await net::run_blocking(*blocking, std::move(begin));
    if (!name) co_return auth_error_reply(req, name.error());
    auto hash_job = [password = body->credentials.password] { return auth::hash_password(password); };
    auto hash = co_await net::run_hashing(*hashing, std::move(hash_job));
    // There are two layers: the outer one is empty when the pool has no room, the inner one holds
    // either the hash or an error code.
    if (!hash) {
      gate->events().record("serverBusy", ip);
      co_return busy_reply(req);
    }
    if (!*hash) co_return auth_error_reply(req, hash->error());
    // Needs mutable, since captures are otherwise const and the moves inside would fall back to
    // copies.
    auto finish = [service = state.auth, n = std::move(*name), h = std::move(**hash), b = std::move(*body)]() mutable {
      return service->finish_registration(std::move(n), std::move(h), b.device.name, b.device.platform, b.remember);
    };
    auto outcome = co_await net::run_blocking(*blocking, std::move(finish));
    if (outcome) co_return sign_in_reply(req, *outcome);
    co_return auth_error_reply(req, outcome.error());
  }

  Awaitable logout(Request& req, const net::RequestContext&) const {
    auto body = wire::read_json_body<records::LogoutRequest>(content_type(req), req.body());
    if (!body) co_return rejection(req, body.error());
    auto job = [service = state.auth, token = std::move(body->token)] { return service->logout(token); };
    auto ended = co_await net::run_blocking(*blocking, std::move(job));
    // There are three outcomes: a failed call gives 503, an ended session also closes its
    // connections and voice, and a call that names no session still gives 204.
    if (!ended) {
      auto res = net::json_response(req, http::status::service_unavailable,
                                    wire::to_text(nlohmann::json{{"error", "unavailable"}, {"revoked", false}}));
      res.set(http::field::retry_after, "5");
      co_return res;
    }
    if (*ended) {
      const auth::SessionRef session = **ended;
      // The hub change is signalled only if at least one connection was closed.
      if (state.hub->disconnect_session(session.account_id, session.session_id) > 0) state.hub_changed->signal();
      // Its outcome, even a failed job, does not change the reply.
      auto end_voice = [state = state, session] {
        voice_access::end_voice_session(state, session.account_id, session.session_id, common::now_rfc3339(),
                                        "voice session ended (logout)");
      };
      try {
        // The 204 waits for this job to finish, although its failure is dropped.
        co_await net::run_blocking(*blocking, std::move(end_voice));
      } catch (...) {
      }
    }
    co_return net::make_response(req, http::status::no_content);
  }
};

}  // namespace

void add_account_routes(net::Router& router, const AppState& state, std::shared_ptr<AuthGate> gate,
                        net::asio::thread_pool& blocking, common::BoundedPool& hashing) {
  // Each handler holds a share of this one object, so it lives as long as any of the three
  // handlers does.
  auto routes = std::make_shared<const Routes>(Routes{state, std::move(gate), &blocking, &hashing});
  router.add(http::verb::post, "/auth/register",
             [routes](Request& req, const net::RequestContext& ctx) { return routes->register_(req, ctx); });
  router.add(http::verb::post, "/auth/login",
             [routes](Request& req, const net::RequestContext& ctx) { return routes->login(req, ctx); });
  router.add(http::verb::post, "/auth/logout",
             [routes](Request& req, const net::RequestContext& ctx) { return routes->logout(req, ctx); });
}

}  // namespace server
