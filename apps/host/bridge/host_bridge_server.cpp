// The host on a headless shell with its commands reachable over loopback
// HTTP, for tests: POST "/__invoke" with {"cmd","args"} as JSON answers
// {"ok":true,"value":…} or {"ok":false,"error":"…"}; GET serves the embedded
// web UI under its page policy, so a browser can drive the page against the
// real commands. Every request must name this listener in its Host and come
// from no other site (Origin, Sec-Fetch-Site). The port comes from
// QUORVANE_HOST_BRIDGE_PORT; SIGTERM quits as the tray's "quit" does. The
// component key compiled in is the test pair's.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/commands.hpp"
#include "host/entry.hpp"
#include "host/web_assets.hpp"
#include "wire/http_body.hpp"
#include "platform/random.hpp"
#include "wire/http_host.hpp"
#include "wire/parse.hpp"
#include "wire/writer.hpp"

namespace {

constexpr std::size_t max_request_bytes = 16u << 20;
constexpr std::size_t max_head_bytes = 64u << 10;

void send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    default: return "Bad Request";
  }
}

void respond(int fd, int status, const std::string& body) {
  send_all(fd, "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
                   "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body);
}

std::uint16_t bound_port = 0;

void serve_asset(int fd, std::string_view target) {
  const auto origin = "http://127.0.0.1:" + std::to_string(bound_port);
  const auto r = host::asset_response(host::built_web_assets(), target, origin);
  if (!r) return send_all(fd, "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\nCache-Control: no-store\r\n";
  for (const auto& [name, value] : r->headers) head += name + ": " + value + "\r\n";
  send_all(fd, head + "Content-Length: " + std::to_string(r->body.size()) + "\r\n\r\n" + r->body);
}

std::string failure(const std::string& text) {
  std::string out = R"({"ok":false,"error":)";
  wire::append_string(out, text);
  return out + "}";
}

// A request's line and header fields: names in lower case, values without
// the white space around them.
struct RequestHead {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> fields;

  std::vector<std::string_view> all(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [n, v] : fields)
      if (n == name) out.push_back(v);
    return out;
  }
};

std::optional<RequestHead> parse_head(std::string_view text) {
  RequestHead head;
  auto line_end = text.find("\r\n");
  const auto line = text.substr(0, line_end);
  const auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return std::nullopt;
  const auto sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return std::nullopt;
  head.method = line.substr(0, sp1);
  head.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  while (line_end != std::string_view::npos) {
    const auto start = line_end + 2;
    line_end = text.find("\r\n", start);
    const auto field = line_end == std::string_view::npos ? text.substr(start) : text.substr(start, line_end - start);
    const auto colon = field.find(':');
    if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
    std::string name(field.substr(0, colon));
    for (char& c : name) {
      if (c == ' ' || c == '\t') return std::nullopt;
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    auto value = field.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    head.fields.emplace_back(std::move(name), std::string(value));
  }
  return head;
}

// The bridge runs any host command, so only its own page and local programs
// may reach it: a Host naming this listener, no other site's Origin and no
// cross-site fetch. Answers the refusal, or none.
std::optional<std::string> guard_problem(const RequestHead& head) {
  const auto hosts = head.all("host");
  if (hosts.size() != 1 || !wire::is_loopback_host(hosts.front(), bound_port))
    return "the bridge answers only to its own loopback host name";
  for (const auto origin : head.all("origin"))
    if (!wire::is_loopback_origin(origin, bound_port)) return "the bridge does not serve other sites (Origin)";
  for (const auto site : head.all("sec-fetch-site"))
    if (site != "same-origin" && site != "none") return "the bridge does not serve other sites (Sec-Fetch-Site)";
  return std::nullopt;
}

// The body's length: 0 without the header, none when it is not one number.
std::optional<std::size_t> body_length(const RequestHead& head) {
  if (!head.all("transfer-encoding").empty()) return std::nullopt;
  const auto lengths = head.all("content-length");
  if (lengths.empty()) return 0;
  if (std::ranges::any_of(lengths, [&](std::string_view l) { return l != lengths.front(); })) return std::nullopt;
  const auto text = lengths.front();
  std::size_t length = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return length;
}

void serve(int fd, host::Dispatcher& dispatcher) {
  std::string data;
  char buf[8192];
  std::size_t head_end = std::string::npos;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > max_head_bytes) return respond(fd, 400, failure("request head too large"));
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    data.append(buf, static_cast<std::size_t>(n));
  }
  const auto head = parse_head(std::string_view(data).substr(0, head_end));
  if (!head) return respond(fd, 400, failure("malformed request"));
  if (auto problem = guard_problem(*head)) return respond(fd, 403, failure(*problem));
  if (head->method == "GET") return serve_asset(fd, head->target);
  if (head->method != "POST" || head->target != "/__invoke") return respond(fd, 400, failure("POST /__invoke only"));
  const auto types = head->all("content-type");
  if (types.size() != 1 || !wire::is_json_content_type(types.front())) {
    const auto refused = wire::wrong_content_type();
    return respond(fd, static_cast<int>(refused.status), failure(refused.body));
  }
  const auto length = body_length(*head);
  if (!length) return respond(fd, 400, failure("the body needs one Content-Length"));
  if (*length > max_request_bytes) return respond(fd, 413, failure("request too large"));
  while (data.size() < head_end + 4 + *length) {
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    data.append(buf, static_cast<std::size_t>(n));
  }
  auto request = wire::parse_json(std::string_view(data).substr(head_end + 4, *length));
  if (!request || !request->is_object() || !request->contains("cmd") || !(*request)["cmd"].is_string())
    return respond(fd, 400, failure("body must be {\"cmd\",\"args\"}"));
  const std::string name = (*request)["cmd"].get<std::string>();
  nlohmann::json args = request->contains("args") ? (*request)["args"] : nlohmann::json::object();

  auto promise = std::make_shared<std::promise<host::Reply>>();
  auto answered = promise->get_future();
  if (!dispatcher.invoke(name, std::move(args), [promise](host::Reply r) { promise->set_value(std::move(r)); }))
    return respond(fd, 200, failure(host::not_found_text(name)));
  const auto reply = answered.get();
  respond(fd, 200, reply ? R"({"ok":true,"value":)" + *reply + "}" : failure(reply.error()));
}

// A refused request's body may still be arriving: closing with unread bytes
// resets the connection and can destroy the reply before it is read, so the
// rest is drained (for a bounded time and amount) until the client closes.
void close_after_reply(int fd) {
  ::shutdown(fd, SHUT_WR);
  const timeval wait{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char sink[8192];
  for (std::size_t drained = 0; drained < max_request_bytes;) {
    const auto n = ::recv(fd, sink, sizeof sink, 0);
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

void listen_on(std::uint16_t port, host::Dispatcher& dispatcher) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    host::shell_line("test: bridge could not listen on 127.0.0.1:" + std::to_string(port));
    std::_Exit(3);
  }
  bound_port = port;
  host::shell_line("test: bridge listening on 127.0.0.1:" + std::to_string(port));
  std::thread([fd, &dispatcher] {
    for (;;) {
      const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::thread([c, &dispatcher] {
        serve(c, dispatcher);
        close_after_reply(c);
      }).detach();
    }
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // As the host: before anything draws.
  if (const auto seeded = platform::seed_tls_library_from_system(); !seeded) {
    host::shell_line("random bytes cannot be given to the TLS library: " + seeded.error() + "; exiting");
    return 2;
  }
  const char* port_text = std::getenv("QUORVANE_HOST_BRIDGE_PORT");
  const auto port = static_cast<std::uint16_t>(port_text != nullptr ? std::strtoul(port_text, nullptr, 10) : 0);
  host::HeadlessShell shell;
  host::RunHooks hooks;
  hooks.register_commands = [](host::Dispatcher& d) { host::register_all_commands(d); };
  // The test's resource folder (the signed manifest) and the authority its
  // loopback download server uses.
  hooks.adjust_folders = [](host::Folders& f) {
    if (const char* r = std::getenv("QUORVANE_HOST_TEST_RESOURCE_DIR"); r != nullptr && *r != '\0') f.resource_dir = r;
    if (const char* ca = std::getenv("QUORVANE_HOST_TEST_CA_FILE"); ca != nullptr && *ca != '\0') f.download_ca = ca;
  };
  hooks.started = [port](host::App&, host::Dispatcher& d) { listen_on(port, d); };
  const int code = host::run(shell, args, hooks);
  host::shell_line("test: exit " + std::to_string(code));
  std::fflush(nullptr);
  // Keeper and job threads are not waited for: they end with the process.
  std::_Exit(code);
}
