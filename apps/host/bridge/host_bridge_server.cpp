// The host on a headless shell with its commands reachable over loopback
// HTTP, for tests: POST "/__invoke" with {"cmd","args"} answers
// {"ok":true,"value":…} or {"ok":false,"error":"…"}; GET serves the embedded
// web UI under its page policy, so a browser can drive the page against the
// real commands. The port comes from
// QUORVANE_HOST_BRIDGE_PORT; SIGTERM quits as the tray's "quit" does. The
// component key compiled in is the test pair's.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/commands.hpp"
#include "host/entry.hpp"
#include "host/web_assets.hpp"
#include "wire/parse.hpp"
#include "wire/writer.hpp"

namespace {

constexpr std::size_t max_request_bytes = 16u << 20;

void send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

void respond(int fd, int status, const std::string& body) {
  send_all(fd, "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Bad Request") +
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

void serve(int fd, host::Dispatcher& dispatcher) {
  std::string data;
  char buf[8192];
  std::size_t head_end = std::string::npos;
  std::size_t length = 0;
  for (;;) {
    if (head_end == std::string::npos) {
      head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::string head = data.substr(0, head_end);
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto at = head.find("content-length:");
        if (at != std::string::npos) length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
      }
    }
    if (head_end != std::string::npos && data.size() >= head_end + 4 + length) break;
    if (data.size() > max_request_bytes) return respond(fd, 400, failure("request too large"));
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    data.append(buf, static_cast<std::size_t>(n));
  }
  if (data.starts_with("GET ")) {
    const auto end = data.find(' ', 4);
    return serve_asset(fd, std::string_view(data).substr(4, end == std::string::npos ? 0 : end - 4));
  }
  if (!data.starts_with("POST /__invoke ")) return respond(fd, 400, failure("POST /__invoke only"));
  auto request = wire::parse_json(std::string_view(data).substr(head_end + 4, length));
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
        ::close(c);
      }).detach();
    }
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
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
