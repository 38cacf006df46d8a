#pragma once
// A stand-in for the game-data web services on a free 127.0.0.1 port, for the
// tests: HTTPS with a certificate from a test authority made when it starts
// (ca_file() is what a client must trust). It answers GET requests by exact
// target (path and query); every request is logged with all its headers.
// The UEX fixtures live under "/uex/2.0/", the Star Citizen Wiki ones under
// "/wiki/api/" (its default version 4.0.2 and the two pages of "vehicles");
// any route can be overridden with a status, headers, body, a delay, or held
// until release().

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace support {

class FakeGameData {
 public:
  FakeGameData();
  ~FakeGameData();
  FakeGameData(const FakeGameData&) = delete;
  FakeGameData& operator=(const FakeGameData&) = delete;

  unsigned short port() const;
  std::string base() const;      // "https://127.0.0.1:<port>"
  std::string uex_base() const;   // base() + "/uex/2.0"
  std::string wiki_base() const;  // base() + "/wiki"
  const std::filesystem::path& ca_file() const;

  struct Route {
    int status = 200;
    // Sent as given; a "content-length" here replaces the true length (and
    // the connection is closed after the answer).
    std::vector<std::pair<std::string, std::string>> headers{{"content-type", "application/json"}};
    std::string body;
    std::chrono::milliseconds delay{0};
    bool hold = false;  // answered only after release()
  };
  // Replaces the route of `target` ("/uex/2.0/commodities").
  void set(const std::string& target, Route route);
  // Answers every target that begins with `prefix` and has no route of its own.
  void set_prefix(const std::string& prefix, Route route);
  // A UEX envelope {"status":"ok","data":data} as a 200 route.
  static Route uex_ok(const std::string& data_json);
  // A Wiki list page {"data":data,"meta":{...}} as a 200 route; meta carries
  // "last_page" when `last_page_json` is not empty.
  static Route wiki_page(const std::string& data_json, const std::string& last_page_json);
  // "/wiki/api/<resource>?page%5Bnumber%5D=<page>&page%5Bsize%5D=<size>&version=<version>";
  // the version goes in as given.
  static std::string wiki_page_target(const std::string& resource, unsigned page, unsigned size,
                                      const std::string& version);
  // Answers every held request now and holds no more.
  void release();

  struct Request {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
    std::string header(const std::string& name) const;         // first value, "" when absent
  };
  std::vector<Request> requests() const;
  std::vector<std::string> targets() const;
  // Waits until `count` requests for `target` arrived (or the time runs out).
  bool wait_for(const std::string& target, std::size_t count = 1,
                std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace support
