#pragma once
// A stand-in for the media server on a free 127.0.0.1 port, for the tests:
// - the room service: CreateRoom, DeleteRoom and ListRooms as JSON over POST
//   "/twirp/livekit.RoomService/<method>", answering 401 unless the bearer
//   token is an HS256 room-admin token of the configured key and secret; it
//   keeps a set of rooms, can fail or stall on cue and records every request;
// - the signalling socket: a GET with "Upgrade: websocket" under "/rtc" with an
//   "access_token" query parameter answers 101, sends the configured greeting
//   and then echoes every byte it receives; without the parameter it answers
//   an ordinary 401. The raw heads of these requests are recorded.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace support {

// The TURN REST credential a server with that shared secret gives for a
// user name: Base64 of its HMAC-SHA1.
std::string turn_credential(const std::string& secret, const std::string& username);

class FakeMediaServer {
 public:
  FakeMediaServer(std::string api_key, std::string api_secret);
  ~FakeMediaServer();
  FakeMediaServer(const FakeMediaServer&) = delete;
  FakeMediaServer& operator=(const FakeMediaServer&) = delete;

  unsigned short port() const;
  std::string ws_url() const;  // "ws://127.0.0.1:<port>"

  struct Request {
    std::string path;
    std::string body;
    std::string authorization;  // the header as sent; empty when absent
    bool authorized = false;    // a valid token with the grant the method needs
  };
  std::vector<Request> requests() const;  // room-service requests, in order
  std::size_t count(std::string_view path_suffix) const;  // e.g. count("CreateRoom")

  std::set<std::string> rooms() const;
  void add_room(const std::string& name);  // pre-seed rooms (stale or foreign ones)
  // The "num_participants" ListRooms reports for a room (0 unless set).
  void set_participants(const std::string& name, std::uint64_t count);

  // The next `times` requests whose path ends with the suffix get `status`
  // and a small JSON error body, whatever their token.
  void fail_next(std::string_view path_suffix, int status, int times = 1);
  // The next such request gets exactly this status and body.
  void reply_next(std::string_view path_suffix, int status, std::string body);
  // The next such request is read and recorded but never answered (the
  // connection stays open until the server goes away).
  void stall_next(std::string_view path_suffix);

  void set_signal_greeting(std::string bytes);  // sent right after the 101 head
  std::vector<std::string> signal_heads() const;  // raw heads of signalling requests

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace support
