#pragma once
// A member's signed-in WebSocket connection to the test server: requests and
// their replies, with the event frames that arrive meanwhile kept for frame()
// and settle(). Heartbeat pings are answered on the way.

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/server.hpp"
#include "support/ws_client.hpp"

namespace support {

// The value at a JSON pointer, or null when any step of the way is missing.
nlohmann::json at(const nlohmann::json& v, const std::string& pointer);

// The hello envelope that signs a connection in with `token`.
nlohmann::json hello_frame(const std::string& token);

// "ok" for a result, "<code> <message>" for an error.
std::string outcome(const nlohmann::json& reply);

// The details of the admin audit log's lines with that action, oldest first
// (`data` is the server's data folder).
std::vector<nlohmann::json> audit_details(const std::filesystem::path& data, const std::string& action);

class Member {
 public:
  using json = nlohmann::json;

  Member(unsigned short port, const std::string& token, std::string user_id);
  Member(TestServer& server, const TestServer::Account& account)
      : Member(server.port(), account.token, account.user_id) {}

  // The reply payload of one request; event frames that come first are kept
  // for frame() and settle().
  json call(const std::string& method, json params) { return reply(send(method, params)); }
  // Requests sent back to back, then their reply payloads in order.
  std::vector<json> call_all(const std::vector<std::pair<std::string, json>>& requests);
  std::string fail(const std::string& method, json params) { return outcome(call(method, std::move(params))); }
  // The reply payload of a request whose params go out as this text, exactly
  // as written (so a key may be given twice).
  json call_text(const std::string& method, const std::string& params_text);
  // The result; a reply without one is a test failure (and gives null).
  json ok(const std::string& method, json params);

  // The first event frame of that type (and payload match) that arrived or
  // arrives next, taken out of the stream; null when none came.
  json frame(const std::string& type, const std::function<bool(const json&)>& match = {});
  // The first event frame of that type that has already arrived (before the
  // replies read so far), taken out; null when none has. Reads nothing.
  json arrived(const std::string& type);
  // The text of the envelope frame() or reply() returned last, as it came off
  // the wire.
  const std::string& last_frame_text() const { return last_text_; }

  // The payloads of every frame of those types that reached this connection
  // before a fence: a presence change of this member, broadcast after them.
  // Everything up to the fence is taken out of the stream.
  std::vector<json> settle(const std::string& type) { return settle_any({type}); }
  std::vector<json> settle_any(const std::set<std::string>& types);

  std::string send(const std::string& method, const json& params);
  json reply(const std::string& id);

  bool welcomed = false;
  // How long a read waits for the next frame; a request that is slow by
  // design (a report over the whole journal) raises it.
  std::chrono::milliseconds patience = std::chrono::seconds(10);

 private:
  struct Event {
    json value;
    std::string text;
  };

  json read();

  WsClient ws_;
  std::deque<Event> events_;
  std::string last_text_;
  int counter_ = 0;
  int fences_ = 0;

 public:
  std::string user_id;
};

}  // namespace support
