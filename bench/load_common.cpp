#include "load_common.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <fstream>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace load {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

void raise_open_file_limit() {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

std::uint64_t rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}

double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, static_cast<std::size_t>(p * static_cast<double>(samples.size())))];
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Server::Server(bool with_admin, const std::function<void(const std::filesystem::path&)>& seed) {
  if (seed) seed(dir_ / "data");
  port_ = support::free_port();
  support::ProcessOptions o;
  o.binary = QV_SERVER_BIN;
  o.env["QUORVANE_DATA"] = (dir_ / "data").string();
  o.env["QUORVANE_BIND"] = "127.0.0.1:" + std::to_string(port_);
  if (with_admin) {
    admin_port_ = support::free_port();
    o.env["QUORVANE_ADMIN_PORT"] = std::to_string(admin_port_);
  }
  process_ = std::make_unique<support::Process>(std::move(o));
  started_ = process_->wait_for_output("listening on");
}

tcp::endpoint Server::endpoint() const { return {asio::ip::make_address("127.0.0.1"), port_}; }

std::expected<Account, std::string> Server::register_member(const std::string& username,
                                                            const std::string& password) {
  const json body = {{"credentials", {{"username", username}, {"password", password}}},
                     {"device", {{"name", "bench"}, {"platform", "linux"}}}};
  support::HttpReply reply;
  try {
    reply = support::http("127.0.0.1", port_,
                          {"POST", "/auth/register", body.dump(), {{"Content-Type", "application/json"}},
                           support::fresh_loopback_address()});
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  const std::string status = std::to_string(reply.status) + " " + reply.body;
  if (reply.status != 200) return std::unexpected(status);
  const json r = json::parse(reply.body, nullptr, false);
  if (r.is_discarded()) return std::unexpected(status);
  Account a;
  if (const auto t = r.find("token"); t != r.end() && t->is_object()) a.token = t->value("token", "");
  if (const auto acc = r.find("account"); acc != r.end() && acc->is_object()) a.user_id = acc->value("id", "");
  if (a.token.empty() || a.user_id.empty()) return std::unexpected(status);
  return a;
}

support::HttpReply Server::admin(const std::string& method, const std::string& path, const std::string& body) {
  support::HttpRequest r{method, path, body, {{"Host", "127.0.0.1:" + std::to_string(admin_port_)}}, {}};
  if (!body.empty()) r.headers.emplace_back("Content-Type", "application/json");
  return support::http("127.0.0.1", admin_port_, r);
}

std::string hello_frame(const std::string& token, const std::string& client_name,
                        const std::vector<std::string>& caps) {
  return json({{"v", 1},
               {"kind", "hello"},
               {"payload",
                {{"protocolVersions", {1}},
                 {"clientCaps", caps},
                 {"auth", token},
                 {"client", {{"name", client_name}, {"version", "1"}, {"platform", "linux"}}}}}})
      .dump();
}

asio::awaitable<bool> read_until(WsStream& ws, std::string kind, std::string id) {
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return false;
    const auto e = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
    if (e.is_discarded()) continue;
    if (e.value("kind", "") == kind && (id.empty() || e.value("id", "") == id)) co_return true;
    if (e.value("kind", "") == "ping") {
      // Keep the heartbeat satisfied.
      std::string pong = json({{"v", 1}, {"kind", "pong"}, {"id", e["id"]}, {"payload", nullptr}}).dump();
      co_await ws.async_write(asio::buffer(pong), asio::as_tuple(asio::use_awaitable));
    }
  }
}

asio::awaitable<bool> open_session(WsStream& ws, tcp::endpoint ep, std::string hello, std::string* why) {
  auto failed = [why](std::string text) {
    if (why) *why = std::move(text);
    return false;
  };
  auto [cec] = co_await beast::get_lowest_layer(ws).async_connect(ep, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return failed("connect: " + cec.message());
  // Small frames must not wait on the client's side for the previous one's
  // acknowledgement.
  beast::error_code nec;
  beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), nec);
  auto [hec] = co_await ws.async_handshake("127.0.0.1", "/ws", asio::as_tuple(asio::use_awaitable));
  if (hec) co_return failed("upgrade: " + hec.message());
  ws.text(true);
  auto [wec, wn] = co_await ws.async_write(asio::buffer(hello), asio::as_tuple(asio::use_awaitable));
  (void)wn;
  if (wec) co_return failed("hello: " + wec.message());
  if (co_await read_until(ws, "welcome")) co_return true;
  const auto& reason = ws.reason();
  co_return failed(reason.code != 0 ? "closed " + std::to_string(reason.code) + " " + std::string(reason.reason.c_str())
                                    : std::string("no welcome"));
}

void drop(WsStream& ws) {
  beast::error_code ec;
  beast::get_lowest_layer(ws).socket().close(ec);
}

}  // namespace load
