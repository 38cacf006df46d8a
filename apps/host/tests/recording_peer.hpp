/*
 * The constructor binds to a port chosen by the kernel and starts one thread, which takes
 * connections one after another: read a request, store it, send the reply, close. A test aims its
 * client at port() and later inspects requests(), with the mutex guarding the list shared by the
 * two threads.
 */
#pragma once
// A loopback HTTP peer that answers every request with one fixed reply and
// keeps what it was sent, for the shape of the host's admin calls.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace host::testing {

class RecordingPeer {
 public:
  explicit RecordingPeer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, which asks the kernel for a free one; getsockname then reads back which
    // it chose.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] { run(); });
  }
  ~RecordingPeer() {
    // The shutdown makes a blocked accept4 fail, which ends run() so that join can return.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  RecordingPeer(const RecordingPeer&) = delete;
  RecordingPeer& operator=(const RecordingPeer&) = delete;

  std::uint16_t port() const { return port_; }
  // Each request's whole text: head and body.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void run() {
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string data;
      char buf[4096];
      // npos means that the head is still incomplete. With the blank line found at 60 and a
      // Content-Length of 5, want becomes 60 + 4 + 5 = 69 bytes.
      std::size_t want = std::string::npos;
      while (want == std::string::npos || data.size() < want) {
        const auto n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
        const auto end = data.find("\r\n\r\n");
        if (end != std::string::npos && want == std::string::npos) {
          const auto at = data.find("Content-Length: ");
          const std::size_t length = at == std::string::npos ? 0 : std::stoul(data.substr(at + 16));
          want = end + 4 + length;
        }
      }
      {
        // Stored before the reply is sent, so a client that has its answer can count on finding
        // its request in the list.
        std::lock_guard lock(mu_);
        requests_.push_back(data);
      }
      (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  std::string reply_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace host::testing
