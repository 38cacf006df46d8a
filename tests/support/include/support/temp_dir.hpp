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

}  // namespace support
