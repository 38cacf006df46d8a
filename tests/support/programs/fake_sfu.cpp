// A stand-in for the media server program: started as
// "<program> --config <file>", it reads "port:" and the address under
// "bind_addresses:", listens there and prints one line per connection.
// Wrapper scripts written by tests add:
//   --exit-code N         exit with N at once (or when --exit-when says so)
//   --exit-when PATH      exit once PATH exists
// Other arguments are ignored, so it also stands in for the relay.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

int main(int argc, char** argv) {
  std::optional<std::string> config;
  std::optional<std::string> exit_when;
  int exit_code = 0;
  bool exit_now = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--config" && i + 1 < argc) config = argv[++i];
    else if (a == "--exit-when" && i + 1 < argc) exit_when = argv[++i];
    else if (a == "--exit-code" && i + 1 < argc) {
      exit_code = std::atoi(argv[++i]);
      exit_now = true;
    }
  }
  if (exit_now && !exit_when) {
    std::printf("exiting with %d\n", exit_code);
    return exit_code;
  }

  int listener = -1;
  if (config) {
    std::ifstream in(*config);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", config->c_str());
      return 2;
    }
    std::string line;
    int port = -1;
    std::string bind;
    bool in_bind = false;
    while (std::getline(in, line)) {
      if (line.rfind("port: ", 0) == 0) port = std::atoi(line.c_str() + 6);
      if (in_bind && line.rfind("  - ", 0) == 0) bind = line.substr(4);
      in_bind = line == "bind_addresses:";
    }
    if (port <= 0 || bind.empty()) {
      std::fprintf(stderr, "config without port or bind address\n");
      return 2;
    }
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<unsigned short>(port));
    ::inet_pton(AF_INET, bind.c_str(), &a.sin_addr);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 16) != 0) {
      std::perror("listen");
      return 3;
    }
    std::printf("listening on %s:%d\n", bind.c_str(), port);
  } else {
    std::printf("running without a config\n");
  }
  std::fflush(stdout);

  for (;;) {
    if (exit_when) {
      struct stat st{};
      if (::stat(exit_when->c_str(), &st) == 0) {
        std::printf("asked to exit with %d\n", exit_code);
        return exit_code;
      }
    }
    if (listener < 0) {
      ::usleep(10'000);
      continue;
    }
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 10) > 0) {
      const int c = ::accept(listener, nullptr, nullptr);
      if (c >= 0) {
        std::printf("connection\n");
        std::fflush(stdout);
        ::close(c);
      }
    }
  }
}
