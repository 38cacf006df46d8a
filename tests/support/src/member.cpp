/*
 * Plays one user of the server over a WebSocket, sending JSON requests and sorting the frames that
 * come back. All incoming frames pass through read(), which answers pings on the way. Events met
 * while waiting for something else are queued in events_, and later searches look in that queue
 * before the socket, so an event is not lost because a reply was awaited first. last_text_ follows
 * along with the raw text of the frame last handed out.
 */
#include "support/member.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace support {

using json = nlohmann::json;

namespace {

bool is_event(const json& e, const std::string& type) { return e["kind"] == "event" && at(e, "/payload/type") == type; }

}  // namespace

json at(const json& v, const std::string& pointer) {
  // Checked first because a const lookup of a missing path throws; a missing value comes back as
  // null instead.
  const json::json_pointer p(pointer);
  return v.contains(p) ? v[p] : json();
}

json hello_frame(const std::string& token) {
  // json::array() is needed for the empty list, as a bare {} would become null.
  return {{"v", 1},
          {"kind", "hello"},
          {"payload",
           {{"protocolVersions", {1}},
            {"clientCaps", json::array()},
            {"auth", token},
            {"client", {{"name", "t"}, {"version", "1"}, {"platform", "p"}}}}}};
}

std::vector<json> audit_details(const std::filesystem::path& data, const std::string& action) {
  std::vector<json> out;
  std::ifstream in(data / "admin-audit.jsonl");
  for (std::string line; std::getline(in, line);) {
    // Parsing without exceptions marks a broken line as discarded, so it is skipped. A missing
    // file gives an empty result.
    auto v = json::parse(line, nullptr, false);
    if (!v.is_discarded() && v.value("action", "") == action) out.push_back(v["detail"]);
  }
  return out;
}

// Makes a reply comparable as one string: an error with code 404 and message "gone" gives "404
// gone", and the null of a timed-out wait gives "no reply: null".
std::string outcome(const json& reply) {
  if (reply.contains("result")) return "ok";
  if (!reply.contains("error")) return "no reply: " + reply.dump();
  return std::to_string(reply["error"].value("code", 0)) + " " + reply["error"].value("message", "");
}

Member::Member(unsigned short port, const std::string& token, std::string user)
    : ws_("127.0.0.1", port), user_id(std::move(user)) {
  ws_.send_text(hello_frame(token).dump());
  welcomed = read()["kind"] == "welcome";
  // The connection joins the hub after the welcome; the snapshots follow,
  // the hub snapshot last. Frames sent before it may not reach this one.
  if (welcomed) welcomed = !frame("hubSnapshot").is_null();
}

// Sends every request before reading any reply. Replies are then awaited in sending order, and
// reply() drops a response with another id, so the server must answer in that order.
std::vector<json> Member::call_all(const std::vector<std::pair<std::string, json>>& requests) {
  std::vector<std::string> ids;
  for (const auto& [method, params] : requests) ids.push_back(send(method, params));
  std::vector<json> out;
  for (const std::string& id : ids) out.push_back(reply(id));
  return out;
}

json Member::ok(const std::string& method, json params) {
  const json r = call(method, params);
  if (!r.contains("result")) ADD_FAILURE() << method << " " << params.dump() << ": " << outcome(r);
  return r.contains("result") ? r["result"] : json();
}

// Takes the oldest queued event that fits, or else reads on until one arrives, queuing the events
// that do not fit. Null means a read ran out of patience; that time applies to each read, not to
// the whole wait.
json Member::frame(const std::string& type, const std::function<bool(const json&)>& match) {
  auto fits = [&](const json& e) { return is_event(e, type) && (!match || match(e["payload"])); };
  for (auto it = events_.begin(); it != events_.end(); ++it)
    if (fits(it->value)) {
      json e = std::move(it->value);
      last_text_ = std::move(it->text);
      events_.erase(it);
      return e;
    }
  for (json e = read(); !e.is_null(); e = read()) {
    if (fits(e)) return e;
    if (e["kind"] == "event") events_.push_back({std::move(e), last_text_});
  }
  return {};
}

// Looks only at events already queued and never reads the socket, so null means "not seen so far",
// not "never sent".
json Member::arrived(const std::string& type) {
  for (auto it = events_.begin(); it != events_.end(); ++it)
    if (is_event(it->value, type)) {
      json e = std::move(it->value);
      last_text_ = std::move(it->text);
      events_.erase(it);
      return e;
    }
  return {};
}

// Returns the payloads of the given types that came before a fence: a status change of this user's
// own, whose presence event marks the end. Events of other types met on the way are discarded, so
// they cannot be asked for afterwards.
std::vector<json> Member::settle_any(const std::set<std::string>& types) {
  // The count makes each fence text new, so the echo of an earlier fence cannot end this wait.
  const std::string mark = "fence " + std::to_string(++fences_);
  if (outcome(call("presence.setStatus", {{"customStatus", {{"text", mark}}}})) != "ok")
    ADD_FAILURE() << "the fence could not be set";
  std::vector<json> seen;
  auto take = [&](const json& e) {
    if (is_event(e, "presence") && at(e, "/payload/presence/userId") == user_id &&
        at(e, "/payload/presence/customStatus/text") == mark)
      return true;
    if (const json t = at(e, "/payload/type"); e["kind"] == "event" && t.is_string() && types.contains(t))
      seen.push_back(e["payload"]);
    return false;
  };
  // The call above may have queued the fence itself along with earlier events, so the queue is
  // emptied in order before reading on.
  while (!events_.empty()) {
    const json e = std::move(events_.front().value);
    events_.pop_front();
    if (take(e)) return seen;
  }
  for (json e = read(); !e.is_null(); e = read())
    if (take(e)) return seen;
  ADD_FAILURE() << "the fence never came back";
  return seen;
}

json Member::read() {
  for (;;) {
    auto text = ws_.read_text(patience);
    if (!text) return {};
    json e = json::parse(*text);
    // Set for pings too, so it belongs to the returned frame only until the next read.
    last_text_ = std::move(*text);
    if (e["kind"] != "ping") return e;
    ws_.send_text(json({{"v", 1}, {"kind", "pong"}, {"id", e["id"]}, {"payload", nullptr}}).dump());
  }
}

std::string Member::send(const std::string& method, const json& params) {
  const std::string id = "r" + std::to_string(++counter_);
  ws_.send_text(
      json({{"v", 1}, {"kind", "req"}, {"id", id}, {"payload", {{"method", method}, {"params", params}}}}).dump());
  return id;
}

// The params are spliced in as raw text, so a test can send spellings that a json value would not
// keep, such as a repeated key.
json Member::call_text(const std::string& method, const std::string& params_text) {
  const std::string id = "r" + std::to_string(++counter_);
  ws_.send_text(R"({"v":1,"kind":"req","id":)" + json(id).dump() + R"(,"payload":{"method":)" + json(method).dump() +
                R"(,"params":)" + params_text + "}}");
  return reply(id);
}

json Member::reply(const std::string& id) {
  for (json e = read(); !e.is_null(); e = read()) {
    if (e["kind"] == "res" && e["id"] == id) return e["payload"];
    if (e["kind"] == "event") events_.push_back({std::move(e), last_text_});
  }
  return {};
}

}  // namespace support
