#pragma once
// Helpers of the admin plane's end-to-end tests: JSON replies and audit
// entries of the admin listener, and a member's live WebSocket connection
// that picks event frames out of everything else the hub sends.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/member.hpp"
#include "support/server.hpp"
#include "support/ws_client.hpp"

namespace admin_e2e {

using nlohmann::json;

// The reply body of an admin request, parsed; a failure when it is not JSON.
inline json admin_json(support::TestServer& s, const std::string& method, const std::string& target,
                       const std::string& body = {}) {
  const auto r = s.admin(method, target, body);
  EXPECT_EQ(r.header("content-type"), "application/json") << method << " " << target << ": " << r.body;
  auto parsed = json::parse(r.body, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << method << " " << target << ": " << r.body;
  return parsed;
}

// The newest audit entries, newest first.
inline json audit_entries(support::TestServer& s, unsigned limit = 100) {
  return admin_json(s, "GET", "/admin/audit?limit=" + std::to_string(limit))["entries"];
}

// A signed-in live connection of a member.
class LiveClient {
 public:
  LiveClient(unsigned short port, const std::string& token) : ws_(std::make_unique<support::WsClient>("127.0.0.1", port)) {
    ws_->send_text(support::hello_frame(token).dump());
    const auto welcome = ws_->read_text();
    welcomed_ = welcome && json::parse(*welcome, nullptr, false).value("kind", "") == "welcome";
    EXPECT_TRUE(welcomed_) << welcome.value_or("(nothing)");
  }

  bool welcomed() const { return welcomed_; }

  struct Frame {
    json value;        // the whole envelope, parsed
    std::string text;  // as it came over the wire
  };

  // The next event frame whose payload type is `type`; frames of other types
  // are passed over. None when the connection ends or nothing comes in time.
  std::optional<Frame> frame(const std::string& type, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    for (;;) {
      auto text = ws_->read_text(wait);
      if (!text) return std::nullopt;
      auto value = json::parse(*text, nullptr, false);
      if (value.is_discarded() || value.value("kind", "") != "event") continue;
      const json& payload = value["payload"];
      if (payload.is_object() && payload.value("type", "") == type) return Frame{std::move(value), std::move(*text)};
    }
  }

 private:
  std::unique_ptr<support::WsClient> ws_;
  bool welcomed_ = false;
};

}  // namespace admin_e2e
