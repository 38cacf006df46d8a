#include "support/fake_game_data.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace support {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string lower_name(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// The UEX answers the tests build on.
std::map<std::string, FakeGameData::Route> uex_fixtures() {
  std::map<std::string, FakeGameData::Route> r;
  const std::string p = "/uex/2.0/";
  r[p + "game_versions"] = FakeGameData::uex_ok(R"({"live":"4.0.2","ptu":"4.1.0"})");
  r[p + "star_systems"] = FakeGameData::uex_ok(R"([{"id":1,"name":"Stanton","code":"ST","is_available":1}])");
  r[p + "planets"] = FakeGameData::uex_ok(
      R"([{"id":3,"name":"Hurston","id_star_system":1,"star_system_name":"Stanton"}])");
  r[p + "moons"] = FakeGameData::uex_ok("[]");
  r[p + "space_stations"] = FakeGameData::uex_ok("[]");
  r[p + "cities"] = FakeGameData::uex_ok(
      R"([{"id":7,"name":"Lorville","id_planet":3,"planet_name":"Hurston","star_system_name":"Stanton"}])");
  r[p + "outposts"] = FakeGameData::uex_ok("[]");
  r[p + "commodities"] = FakeGameData::uex_ok(
      R"([{"id":1,"name":"Agricium","slug":"agricium","code":"AGRI","kind":"Metal","price_buy":"2150.5",)"
      R"("price_sell":2400,"is_buyable":1,"is_sellable":1,"date_modified":1767225600}])");
  r[p + "terminals"] = FakeGameData::uex_ok(
      R"([{"id":403,"name":"TDD Lorville","slug":"tdd-lorville","type":"commodity","id_city":7,)"
      R"("city_name":"Lorville","id_planet":3,"is_visible":1}])");
  r[p + "commodities_prices?id_terminal=403"] = FakeGameData::uex_ok(
      R"([{"id_commodity":1,"id_terminal":403,"price_buy":2100,"price_sell":2300,"scu_buy":120,)"
      R"("status_buy":2,"date_modified":1767225600}])");
  return r;
}

// The Star Citizen Wiki answers the tests build on: version 4.0.2 and two
// pages of "vehicles", a ship and a ground vehicle.
void add_wiki_fixtures(std::map<std::string, FakeGameData::Route>& r) {
  FakeGameData::Route version;
  version.body = R"({"data":{"code":"4.0.2","channel":"LIVE","released_at":"2025-12-19T00:00:00Z"}})";
  r["/wiki/api/game-versions/default"] = version;
  r[FakeGameData::wiki_page_target("vehicles", 1, 50, "4.0.2")] = FakeGameData::wiki_page(
      R"([{"uuid":"v-cutlass","name":"Cutlass Black","slug":"cutlass-black","class_name":"DRAK_Cutlass_Black",)"
      R"("is_spaceship":true,"manufacturer":{"name":"Drake Interplanetary","code":"DRAK"},"cargo_capacity":46,)"
      R"("type":{"en_EN":"Multi-Role"},"game_description":"A ship."}])",
      "2");
  r[FakeGameData::wiki_page_target("vehicles", 2, 50, "4.0.2")] = FakeGameData::wiki_page(
      R"([{"uuid":"v-cyclone","name":"Cyclone","slug":"cyclone","is_vehicle":true,"is_spaceship":false},)"
      R"({"name":"no uuid"}])",
      "2");
}

std::map<std::string, FakeGameData::Route> fixtures() {
  auto r = uex_fixtures();
  add_wiki_fixtures(r);
  return r;
}

}  // namespace

struct FakeGameData::Impl {
  TempDir dir{"qv-gamedata"};
  std::filesystem::path ca_path;
  asio::io_context ioc;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  unsigned short port = 0;
  std::thread accept_thread;

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  bool stopping = false;
  bool released = false;
  std::map<std::string, Route> routes = fixtures();
  std::vector<std::pair<std::string, Route>> prefix_routes;
  std::vector<Request> log;
  std::vector<int> fds;
  std::vector<std::thread> workers;

  void accept_loop() {
    for (;;) {
      tcp::socket sock(ioc);
      boost::system::error_code ec;
      acceptor.accept(sock, ec);
      std::lock_guard lock(mu);
      if (stopping) return;
      if (ec) continue;
      fds.push_back(sock.native_handle());
      workers.emplace_back([this, s = std::move(sock)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(tcp::socket sock) {
    asio::ssl::stream<tcp::socket> stream(std::move(sock), tls);
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      http::read(stream, buffer, req, ec);
      if (ec) return;
      Request logged{std::string(req.method_string()), std::string(req.target()), {}};
      for (const auto& f : req)
        logged.headers.emplace_back(lower_name(std::string(f.name_string())), std::string(f.value()));
      Route route;
      {
        std::lock_guard lock(mu);
        log.push_back(logged);
        changed.notify_all();
        const auto it = routes.find(logged.target);
        const auto prefixed = std::ranges::find_if(
            prefix_routes, [&](const auto& p) { return logged.target.starts_with(p.first); });
        if (it != routes.end()) {
          route = it->second;
        } else if (prefixed != prefix_routes.end()) {
          route = prefixed->second;
        } else {
          route.status = 404;
          route.body = R"({"status":"not_found"})";
        }
      }
      if (route.delay.count() > 0) {
        std::unique_lock lock(mu);
        changed.wait_for(lock, route.delay, [&] { return stopping; });
      }
      if (route.hold) {
        std::unique_lock lock(mu);
        changed.wait(lock, [&] { return stopping || released; });
      }
      {
        std::lock_guard lock(mu);
        if (stopping) return;
      }
      std::string head = "HTTP/1.1 " + std::to_string(route.status) + " " + reason_phrase(route.status) + "\r\n";
      bool own_length = false;
      for (const auto& [name, value] : route.headers) {
        own_length = own_length || lower_name(name) == "content-length";
        head += name + ": " + value + "\r\n";
      }
      if (!own_length) head += "content-length: " + std::to_string(route.body.size()) + "\r\n";
      head += "\r\n";
      asio::write(stream, std::vector<asio::const_buffer>{asio::buffer(head), asio::buffer(route.body)}, ec);
      if (ec || own_length) return;
    }
  }
};

FakeGameData::FakeGameData() : impl_(std::make_unique<Impl>()) {
  const PemPair ca = make_test_ca("quorvane test game data CA");
  LeafSpec spec;
  spec.dns = {"localhost"};
  spec.ips = {"127.0.0.1"};
  const PemPair leaf = issue_leaf(ca, spec);
  impl_->ca_path = write_text_file(impl_->dir / "ca.pem", ca.cert);
  impl_->tls.use_certificate_chain(asio::buffer(leaf.cert));
  impl_->tls.use_private_key(asio::buffer(leaf.key), asio::ssl::context::pem);
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept_thread = std::thread([this] { impl_->accept_loop(); });
}

FakeGameData::~FakeGameData() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    for (const int fd : impl_->fds) ::shutdown(fd, SHUT_RDWR);
    impl_->changed.notify_all();
  }
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  // Wakes a blocked accept on every system: a last connection to itself.
  {
    boost::system::error_code ec;
    tcp::socket poke(impl_->ioc);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), impl_->port), ec);
  }
  impl_->accept_thread.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mu);
    for (const int fd : impl_->fds) ::shutdown(fd, SHUT_RDWR);
    workers.swap(impl_->workers);
  }
  for (auto& w : workers) w.join();
}

unsigned short FakeGameData::port() const { return impl_->port; }
std::string FakeGameData::base() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }
std::string FakeGameData::uex_base() const { return base() + "/uex/2.0"; }
std::string FakeGameData::wiki_base() const { return base() + "/wiki"; }
const std::filesystem::path& FakeGameData::ca_file() const { return impl_->ca_path; }

void FakeGameData::set(const std::string& target, Route route) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[target] = std::move(route);
}

void FakeGameData::set_prefix(const std::string& prefix, Route route) {
  std::lock_guard lock(impl_->mu);
  impl_->prefix_routes.emplace_back(prefix, std::move(route));
}

FakeGameData::Route FakeGameData::wiki_page(const std::string& data_json, const std::string& last_page_json) {
  Route r;
  r.body = R"({"data":)" + data_json + R"(,"meta":{"per_page":50)" +
           (last_page_json.empty() ? std::string() : R"(,"last_page":)" + last_page_json) + "}}";
  return r;
}

std::string FakeGameData::wiki_page_target(const std::string& resource, unsigned page, unsigned size,
                                           const std::string& version) {
  return "/wiki/api/" + resource + "?page%5Bnumber%5D=" + std::to_string(page) +
         "&page%5Bsize%5D=" + std::to_string(size) + "&version=" + version;
}

FakeGameData::Route FakeGameData::uex_ok(const std::string& data_json) {
  Route r;
  r.body = R"({"status":"ok","data":)" + data_json + "}";
  return r;
}

void FakeGameData::release() {
  std::lock_guard lock(impl_->mu);
  impl_->released = true;
  impl_->changed.notify_all();
}

std::string FakeGameData::Request::header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return {};
}

std::vector<FakeGameData::Request> FakeGameData::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

std::vector<std::string> FakeGameData::targets() const {
  std::vector<std::string> out;
  for (const auto& r : requests()) out.push_back(r.target);
  return out;
}

bool FakeGameData::wait_for(const std::string& target, std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::ranges::count_if(
               impl_->log, [&](const Request& r) { return r.target == target; })) >= count;
  });
}

}  // namespace support
