#pragma once
// An HTTPS peer on 127.0.0.1 for clients under test: each connection's
// request path goes to the handler, whose text is sent back as the whole raw
// reply before the connection is closed.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "support/test_ca.hpp"

namespace support {

class TlsHttpServer {
 public:
  using Handler = std::function<std::string(const std::string& path)>;

  // `chain` is the server certificate followed by its issuer, PEM.
  TlsHttpServer(const std::string& chain, const std::string& key, Handler handler);
  ~TlsHttpServer();
  TlsHttpServer(const TlsHttpServer&) = delete;
  TlsHttpServer& operator=(const TlsHttpServer&) = delete;

  unsigned short port() const { return port_; }
  int requests() const { return requests_; }

 private:
  void run();
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
  Handler handler_;
  int fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// "HTTP/1.1 <status> X" with Content-Length and the body.
std::string http_reply(int status, const std::string& body, const std::string& extra_headers = {});

}  // namespace support
