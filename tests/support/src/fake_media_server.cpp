#include "support/fake_media_server.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

namespace support {

std::string turn_credential(const std::string& secret, const std::string& username) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(username.data()), username.size(), mac, &len);
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  out.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), mac,
                                                      static_cast<int>(len))));
  return out;
}

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

namespace {

constexpr std::string_view kRoomServicePrefix = "/twirp/livekit.RoomService/";
constexpr std::size_t kMaxHead = 64 * 1024;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string base64(const unsigned char* bytes, std::size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

// URL-safe Base64 without padding, as tokens carry it.
std::optional<std::string> base64url_decode(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string s(text);
  for (char& c : s) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (!std::isalnum(static_cast<unsigned char>(c))) return std::nullopt;
  }
  const std::size_t pad = (4 - s.size() % 4) % 4;
  s.append(pad, '=');
  std::string out(s.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::optional<json> decode_json_part(std::string_view part) {
  const auto bytes = base64url_decode(part);
  if (!bytes) return std::nullopt;
  json v = json::parse(*bytes, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  return v;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

struct Head {
  std::string method;
  std::string path;
  std::string query;
  std::map<std::string, std::string> headers;  // lower-case names

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

Head parse_head(std::string_view head) {
  Head h;
  std::size_t line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  const auto sp1 = request_line.find(' ');
  const auto sp2 = request_line.find(' ', sp1 == std::string_view::npos ? sp1 : sp1 + 1);
  if (sp1 != std::string_view::npos) {
    h.method = std::string(request_line.substr(0, sp1));
    const std::string_view target = request_line.substr(sp1 + 1, sp2 == std::string_view::npos ? sp2 : sp2 - sp1 - 1);
    const auto q = target.find('?');
    h.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) h.query = std::string(target.substr(q + 1));
  }
  while (line_end != std::string_view::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, line_end == std::string_view::npos ? line_end : line_end - start);
    const auto colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos) continue;
    h.headers[lower(trim(line.substr(0, colon)))] = std::string(trim(line.substr(colon + 1)));
  }
  return h;
}

bool has_query_param(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == name && eq != std::string_view::npos && eq + 1 < pair.size()) return true;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return false;
}

std::int64_t now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The grant a room-service method needs.
const char* grant_for(std::string_view method) {
  if (method == "CreateRoom" || method == "DeleteRoom") return "roomCreate";
  if (method == "ListRooms") return "roomList";
  return nullptr;
}

}  // namespace

struct FakeMediaServer::Impl {
  struct Cue {
    std::string suffix;
    int status = 0;
    std::string body;
    bool stall = false;
  };

  std::string key;
  std::string secret;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  unsigned short port = 0;
  std::thread accept_thread;

  mutable std::mutex mu;
  std::condition_variable stopped_cv;
  bool stopping = false;
  std::vector<Request> requests;
  std::map<std::string, std::uint64_t> rooms;  // name, participants
  std::deque<Cue> cues;
  std::string greeting;
  std::vector<std::string> heads;
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  std::vector<std::thread> workers;
  std::uint64_t next_sid = 1;

  void accept_loop() {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(ioc);
      boost::system::error_code ec;
      acceptor.accept(*sock, ec);
      std::lock_guard lock(mu);
      if (stopping) return;
      if (ec) continue;
      sockets.push_back(sock);
      workers.emplace_back([this, sock] { serve(*sock); });
    }
  }

  static bool read_more(tcp::socket& sock, std::string& buf) {
    char chunk[4096];
    boost::system::error_code ec;
    const std::size_t n = sock.read_some(asio::buffer(chunk), ec);
    if (ec || n == 0) return false;
    buf.append(chunk, n);
    return true;
  }

  static bool send(tcp::socket& sock, std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(sock, asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }

  static bool reply(tcp::socket& sock, int status, std::string_view content_type, std::string_view body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    out += "Content-Type: " + std::string(content_type) + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    out += body;
    return send(sock, out);
  }

  static bool reply_json(tcp::socket& sock, int status, const json& body) {
    return reply(sock, status, "application/json", body.dump());
  }

  void serve(tcp::socket& sock) {
    try {
      serve_requests(sock);
    } catch (const std::exception&) {
      // A malformed request ends its connection, never the test process.
    }
  }

  void serve_requests(tcp::socket& sock) {
    std::string buf;
    for (;;) {
      std::size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (buf.size() > kMaxHead || !read_more(sock, buf)) return;
      }
      const std::string raw_head = buf.substr(0, end + 4);
      buf.erase(0, end + 4);
      const Head head = parse_head(raw_head);

      if (head.method == "GET" && head.path.starts_with("/rtc")) {
        if (!signal(sock, raw_head, head, buf)) return;
        continue;
      }

      std::size_t length = 0;
      if (const auto cl = head.header("content-length"); !cl.empty()) {
        const auto [ptr, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), length);
        if (ec != std::errc() || ptr != cl.data() + cl.size()) {
          reply(sock, 400, "text/plain; charset=utf-8", "bad content-length");
          return;
        }
      }
      if (lower(head.header("expect")) == "100-continue" && !send(sock, "HTTP/1.1 100 Continue\r\n\r\n")) return;
      while (buf.size() < length)
        if (!read_more(sock, buf)) return;
      const std::string body = buf.substr(0, length);
      buf.erase(0, length);

      if (head.method == "POST" && head.path.starts_with(kRoomServicePrefix)) {
        if (!room_service(sock, head, body)) return;
        continue;
      }
      if (!reply(sock, 404, "text/plain; charset=utf-8", "not found")) return;
    }
  }

  bool authorized(const std::string& authorization, std::string_view method) const {
    try {
      return check_token(authorization, method);
    } catch (const std::exception&) {
      return false;  // a claim of the wrong JSON type
    }
  }

  bool check_token(const std::string& authorization, std::string_view method) const {
    if (!authorization.starts_with("Bearer ")) return false;
    const std::string_view token = std::string_view(authorization).substr(7);
    const auto dot1 = token.find('.');
    const auto dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
    if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) return false;
    const auto header = decode_json_part(token.substr(0, dot1));
    if (!header || header->value("alg", "") != "HS256") return false;

    const std::string_view input = token.substr(0, dot2);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &mac_len);
    const auto sig = base64url_decode(token.substr(dot2 + 1));
    if (!sig || sig->size() != mac_len || CRYPTO_memcmp(sig->data(), mac, mac_len) != 0) return false;

    const auto claims = decode_json_part(token.substr(dot1 + 1, dot2 - dot1 - 1));
    if (!claims) return false;
    const auto now = now_secs();
    const auto iss = claims->find("iss");
    if (iss == claims->end() || !iss->is_string() || iss->get<std::string>() != key) return false;
    const auto exp = claims->find("exp");
    if (exp == claims->end() || !exp->is_number_integer() || exp->get<std::int64_t>() <= now) return false;
    const auto nbf = claims->find("nbf");
    if (nbf != claims->end() && (!nbf->is_number_integer() || nbf->get<std::int64_t>() > now)) return false;
    const auto video = claims->find("video");
    const char* grant = grant_for(method);
    if (video == claims->end() || !video->is_object() || grant == nullptr) return false;
    const auto allowed = video->find(grant);
    return allowed != video->end() && allowed->is_boolean() && allowed->get<bool>();
  }

  bool room_service(tcp::socket& sock, const Head& head, const std::string& body) {
    const std::string method = head.path.substr(kRoomServicePrefix.size());
    const std::string authorization = head.header("authorization");
    const bool ok = authorized(authorization, method);
    std::optional<Cue> cue;
    {
      std::lock_guard lock(mu);
      requests.push_back(Request{head.path, body, authorization, ok});
      const auto it = std::find_if(cues.begin(), cues.end(),
                                   [&](const Cue& c) { return head.path.ends_with(c.suffix); });
      if (it != cues.end()) {
        cue = *it;
        cues.erase(it);
      }
    }
    if (cue && cue->stall) {
      std::unique_lock lock(mu);
      stopped_cv.wait(lock, [this] { return stopping; });
      return false;
    }
    if (cue) return reply(sock, cue->status, "application/json", cue->body);
    if (!ok) return reply_json(sock, 401, {{"code", "unauthenticated"}, {"msg", "invalid token"}});

    const json request = json::parse(body, nullptr, false);
    if (request.is_discarded() || !request.is_object())
      return reply_json(sock, 400, {{"code", "malformed"}, {"msg", "body is not a JSON object"}});

    std::lock_guard lock(mu);
    if (method == "CreateRoom") {
      const auto name = request.find("name");
      if (name == request.end() || !name->is_string() || name->get<std::string>().empty())
        return reply_json(sock, 400, {{"code", "invalid_argument"}, {"msg", "name is required"}});
      const std::string room = name->get<std::string>();
      const auto [it, fresh] = rooms.emplace(room, 0);
      (void)fresh;
      return reply_json(sock, 200, {{"name", room}, {"sid", "RM_" + std::to_string(next_sid++)},
                                    {"num_participants", it->second}, {"creation_time", now_secs()}});
    }
    if (method == "DeleteRoom") {
      const auto name = request.find("room");
      if (name == request.end() || !name->is_string())
        return reply_json(sock, 400, {{"code", "invalid_argument"}, {"msg", "room is required"}});
      if (rooms.erase(name->get<std::string>()) == 0)
        return reply_json(sock, 404, {{"code", "not_found"}, {"msg", "requested room does not exist"}});
      return reply_json(sock, 200, json::object());
    }
    if (method == "ListRooms") {
      std::set<std::string> wanted;
      if (const auto names = request.find("names"); names != request.end() && names->is_array())
        for (const auto& n : *names)
          if (n.is_string()) wanted.insert(n.get<std::string>());
      json list = json::array();
      for (const auto& [name, participants] : rooms)
        if (wanted.empty() || wanted.contains(name))
          list.push_back({{"name", name}, {"num_participants", participants}});
      return reply_json(sock, 200, {{"rooms", std::move(list)}});
    }
    return reply_json(sock, 404, {{"code", "bad_route"}, {"msg", "no such method"}});
  }

  // A signalling request; false once the connection is done with.
  bool signal(tcp::socket& sock, const std::string& raw_head, const Head& head, std::string& leftover) {
    std::string hello;
    {
      std::lock_guard lock(mu);
      heads.push_back(raw_head);
      hello = greeting;
    }
    if (!has_query_param(head.query, "access_token"))
      return reply(sock, 401, "text/plain; charset=utf-8", "missing access_token");
    const std::string key_header = head.header("sec-websocket-key");
    if (lower(head.header("upgrade")).find("websocket") == std::string::npos || key_header.empty())
      return reply(sock, 400, "text/plain; charset=utf-8", "expected a websocket upgrade");

    const std::string seed = key_header + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), digest);
    std::string out =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
    out += base64(digest, sizeof digest);
    out += "\r\n\r\n";
    out += hello;  // in the same write as the head, so it arrives with it
    if (!send(sock, out)) return false;

    // Bytes that came with the head are the first to echo.
    if (!leftover.empty() && !send(sock, leftover)) return false;
    leftover.clear();
    std::string chunk;
    while (read_more(sock, chunk)) {
      if (!send(sock, chunk)) return false;
      chunk.clear();
    }
    return false;
  }
};

FakeMediaServer::FakeMediaServer(std::string api_key, std::string api_secret) : impl_(std::make_unique<Impl>()) {
  impl_->key = std::move(api_key);
  impl_->secret = std::move(api_secret);
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept_thread = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

FakeMediaServer::~FakeMediaServer() {
  boost::system::error_code ec;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    for (auto& sock : impl_->sockets) sock->shutdown(tcp::socket::shutdown_both, ec);
  }
  impl_->stopped_cv.notify_all();
  // The accept loop sees the flag once a connection arrives.
  {
    tcp::socket wake(impl_->ioc);
    wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), impl_->port), ec);
  }
  impl_->accept_thread.join();
  for (auto& worker : impl_->workers) worker.join();
}

unsigned short FakeMediaServer::port() const { return impl_->port; }

std::string FakeMediaServer::ws_url() const { return "ws://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<FakeMediaServer::Request> FakeMediaServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::size_t FakeMediaServer::count(std::string_view path_suffix) const {
  std::lock_guard lock(impl_->mu);
  return static_cast<std::size_t>(std::count_if(impl_->requests.begin(), impl_->requests.end(),
                                                [&](const Request& r) { return r.path.ends_with(path_suffix); }));
}

std::set<std::string> FakeMediaServer::rooms() const {
  std::lock_guard lock(impl_->mu);
  std::set<std::string> out;
  for (const auto& [name, participants] : impl_->rooms) out.insert(name);
  return out;
}

void FakeMediaServer::add_room(const std::string& name) {
  std::lock_guard lock(impl_->mu);
  impl_->rooms.emplace(name, 0);
}

void FakeMediaServer::set_participants(const std::string& name, std::uint64_t count) {
  std::lock_guard lock(impl_->mu);
  impl_->rooms[name] = count;
}

void FakeMediaServer::fail_next(std::string_view path_suffix, int status, int times) {
  const json body = {{"code", "unavailable"}, {"msg", "failure on cue"}};
  std::lock_guard lock(impl_->mu);
  for (int i = 0; i < times; ++i) impl_->cues.push_back({std::string(path_suffix), status, body.dump(), false});
}

void FakeMediaServer::reply_next(std::string_view path_suffix, int status, std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->cues.push_back({std::string(path_suffix), status, std::move(body), false});
}

void FakeMediaServer::stall_next(std::string_view path_suffix) {
  std::lock_guard lock(impl_->mu);
  impl_->cues.push_back({std::string(path_suffix), 0, {}, true});
}

void FakeMediaServer::set_signal_greeting(std::string bytes) {
  std::lock_guard lock(impl_->mu);
  impl_->greeting = std::move(bytes);
}

std::vector<std::string> FakeMediaServer::signal_heads() const {
  std::lock_guard lock(impl_->mu);
  return impl_->heads;
}

}  // namespace support
