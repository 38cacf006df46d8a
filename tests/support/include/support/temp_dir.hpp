#pragma once
// A fresh folder under the system's temporary directory, removed with its
// contents when the object goes away.

#include <filesystem>
#include <string_view>

namespace support {

class TempDir {
 public:
  explicit TempDir(std::string_view tag = "qv");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Narrows a data folder staged by a test to its owner, as the server keeps
// its own (which it otherwise reports at start-up).
void make_owner_only(const std::filesystem::path& dir);

}  // namespace support
