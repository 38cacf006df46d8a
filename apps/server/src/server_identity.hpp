#pragma once
// The server's public profile ("server.json"), shown by GET /status.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace server {

struct ServerIdentity {
  std::string name;
  std::string description;
  std::string icon;
  std::string accent;
  std::string welcome;
  std::string rules;
  std::string landing_channel_id;
  std::string icon_image;
  std::string banner_image;

  static ServerIdentity default_identity() {
    ServerIdentity id;
    id.name = "Quorvane Server";
    id.icon = "\xF0\x9F\x90\x86";  // U+1F406
    return id;
  }
};

class ServerIdentityStore {
 public:
  // Never fails: an absent or unusable document gives the default identity.
  static std::shared_ptr<ServerIdentityStore> load(const std::filesystem::path& data_dir) {
    auto store = std::make_shared<ServerIdentityStore>();
    store->path_ = data_dir / "server.json";
    store->current_ = ServerIdentity::default_identity();
    return store;
  }

  ServerIdentity current() const {
    std::lock_guard lock(mu_);
    return current_;
  }

 private:
  mutable std::mutex mu_;
  std::filesystem::path path_;
  ServerIdentity current_;
};

}  // namespace server
