/*
 * Answers one admin path over HTTP from a background thread, one connection at a time, with a body
 * and status a test can swap while it runs. Both are set and copied under one lock, so a reply
 * never pairs an old status with a new body.
 */
#include "support/admin_peer.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/process.hpp"

namespace support {

AdminPeer::AdminPeer() {
  fd_ = loopback_listener(port_, 16);
  thread_ = std::thread([this] { run(); });
}

AdminPeer::~AdminPeer() {
  stop_ = true;
  // Joined before the close, as the thread still polls and accepts on the descriptor.
  thread_.join();
  ::close(fd_);
}

void AdminPeer::answer(std::string body, int status) {
  std::lock_guard lock(mu_);
  body_ = std::move(body);
  status_ = status;
}

void AdminPeer::run() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) continue;
    std::string head;
    char buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const auto n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    ++requests_;
    std::string body;
    int status = 0;
    {
      std::lock_guard lock(mu_);
      body = body_;
      status = status_;
    }
    // With status 0, or for another request, the connection closes without a reply, though it was
    // counted.
    if (head.starts_with("GET /admin/voice/enforcement ") && status != 0) {
      const auto reply = "HTTP/1.1 " + std::to_string(status) +
                         " X\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body;
      (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    ::close(c);
  }
}

}  // namespace support
