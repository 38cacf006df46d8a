#pragma once
// A shared state over a real auth.db in a temporary folder, for the request
// handling tests: accounts, devices and sessions are written straight into
// the store (one password hash per suite), connections are registered in a
// real Hub, and requests go through ws::handle_session_rpc as the session
// sends them.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app_state.hpp"
#include "live/live_hub.hpp"
#include "position/store.hpp"
#include "voice_rooms/voice_rooms.hpp"
#include "auth/db.hpp"
#include "auth/password.hpp"
#include "records/session.hpp"
#include "rpc/core/session_context.hpp"
#include "rpc/session/session_rpc.hpp"
#include "support/temp_dir.hpp"
#include "wire/writer.hpp"

namespace rpc_test {

using nlohmann::json;

// The fixed "now" of the auth service: 2023-11-14T22:13:20Z.
inline constexpr std::int64_t kNowMs = 1'700'000'000'000;
inline constexpr std::int64_t kDayMs = 86'400'000;
inline constexpr const char* kPassword = "password-1";

struct Conn {
  // Room for what a test's own store writes announce before it looks.
  std::shared_ptr<server::OutboundQueue> queue = std::make_shared<server::OutboundQueue>(256);
  std::uint64_t id = 0;
};

class RpcFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto h = auth::hash_password(kPassword);
    ASSERT_TRUE(h.has_value());
    hash_ = new std::string(*h);
  }
  static void TearDownTestSuite() {
    delete hash_;
    hash_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(hash_, nullptr);
    auto s = auth::open_auth_db(db_path());
    ASSERT_TRUE(s.has_value()) << s.error().text();
    store_ = *s;
    state_.data_dir = dir_.path();
    state_.auth = std::make_shared<auth::AuthService>(
        store_, [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(kNowMs)); });
    state_.castrel = std::make_shared<castrel::CastrelRegistry>();
    state_.positions = std::make_shared<position::PositionStore>();
    state_.calls = std::make_shared<call::CallRegistry>();
    state_.host_metrics = std::make_shared<hostmetrics::HostMetrics>();
    state_.hub = std::make_shared<server::Hub>();
    state_.hub_bus = std::make_shared<hubbus::HubBus>();
    state_.hub_changed = std::make_shared<server::ChangeNotifier>();
    state_.identity = admin::ServerIdentityStore::load(dir_.path());
    state_.voice_rooms = *voice_rooms::VoiceRooms::load(dir_.path());
  }

  std::filesystem::path db_path() const { return dir_ / "auth.db"; }

  // Opens `file` of the test folder with the store's own `open` into `slot`.
  template <class Store, class... Options>
  void open_store(std::shared_ptr<Store>& slot, const char* file, Options&&... options) {
    auto opened = Store::open(dir_ / file, std::forward<Options>(options)...);
    ASSERT_TRUE(opened) << opened.error().text();
    slot = std::move(*opened);
    server::announce_store_events(state_);
  }

  // An account whose password is kPassword, with the given roles.
  void add_account(const std::string& id, const std::string& username,
                   std::vector<std::string> roles = {"role_member"}, bool disabled = false,
                   const std::string& created_at = "2024-01-01T00:00:00Z") {
    ASSERT_TRUE(store_->insert_account({id, username, *hash_, created_at, disabled}));
    for (const auto& role : roles) store_->add_account_role(id, role);
  }

  void add_device(const std::string& id, const std::string& account, const std::string& name,
                  const std::string& platform) {
    store_->upsert_device({id, account, name, platform, false, "2024-01-01T00:00:00Z"});
  }

  void add_session(const std::string& id, const std::string& account, std::int64_t expires_ms = kNowMs + kDayMs,
                   std::int64_t last_seen_ms = 0, const std::string& device = "dev_1", bool remembered = false,
                   const std::string& created_at = "2024-01-01T00:00:00Z") {
    ASSERT_TRUE(store_->try_insert_session(
        {auth::hash_token("token-" + id), id, account, device, expires_ms, created_at, last_seen_ms, remembered}));
  }

  Conn connect(const std::string& user, const std::string& session) {
    Conn c;
    c.id = state_.hub->register_connection(user, "dev_1", session, c.queue,
                                           std::make_shared<std::atomic<std::uint64_t>>(0), 1 << 20);
    return c;
  }

  // The request as the session hands it over: a "req" envelope whose payload
  // is taken as it is. The steps of a request that hashes run here one after
  // the other.
  rpc::RpcResult send(const std::string& user, const std::string& session, json payload) {
    records::Envelope request;
    request.kind = records::EnvelopeKind::req;
    request.id = "r1";
    request.payload = std::move(payload);
    auto answer = ws::handle_session_rpc(request, state_, ws::SessionContext{session, user});
    if (auto* steps = std::get_if<ws::HashingSteps<rpc::RpcResult>>(&answer)) {
      steps->hash();
      return as_received(steps->finish());
    }
    return as_received(std::get<rpc::RpcResult>(std::move(answer)));
  }

  // A result written as text is read back as the member receives it.
  static rpc::RpcResult as_received(rpc::RpcResult r) {
    if (!r) return r;
    if (const auto* text = wire::written_json_text(*r)) return json::parse(text->begin(), text->end());
    return r;
  }

  rpc::RpcResult call(const std::string& user, const std::string& session, const std::string& method,
                      json params = json::object()) {
    json payload = json::object();
    payload["method"] = method;
    payload["params"] = std::move(params);
    return send(user, session, std::move(payload));
  }

  // Consumes a change signal given since the last look, if any.
  bool hub_changed_signalled() {
    // A signal after a look that found none goes to the waiter that look left.
    if (woken_->exchange(false)) return true;
    return state_.hub_changed->take_or_wait([woken = woken_] { *woken = true; });
  }

  support::TempDir dir_{"qv-rpc"};
  std::shared_ptr<auth::SqliteAuthStore> store_;
  server::AppState state_;
  std::shared_ptr<std::atomic<bool>> woken_ = std::make_shared<std::atomic<bool>>(false);

  static inline std::string* hash_ = nullptr;
};

// "<code> <message>" of an error, or "ok" for a result: one comparable text.
inline std::string outcome(const rpc::RpcResult& r) {
  if (r) return "ok";
  return std::to_string(r.error().code) + " " + r.error().message;
}

}  // namespace rpc_test
