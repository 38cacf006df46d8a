#pragma once
// The server's voice-enforcement route as a script: every GET of
// "/admin/voice/enforcement" answers with the current body and status (a
// status of 0 closes the connection without an answer).

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace support {

class AdminPeer {
 public:
  AdminPeer();
  ~AdminPeer();
  AdminPeer(const AdminPeer&) = delete;
  AdminPeer& operator=(const AdminPeer&) = delete;

  std::uint16_t port() const { return port_; }
  void answer(std::string body, int status = 200);
  int requests() const { return requests_; }

 private:
  void run();
  int fd_ = -1;
  unsigned short port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::string body_ = R"({"enforcementComplete":true})";
  int status_ = 200;
};

}  // namespace support
