#pragma once
// A fresh folder under the system's temporary directory, removed with its
// contents when the object goes away, folders in it that a test closed to
// its owner (0555, 0000) included.

#include <filesystem>
#include <string_view>

namespace support {

class TempDir {
 public:
  explicit TempDir(std::string_view tag = "qv");
  // Under `base` instead of the system's temporary directory.
  TempDir(std::string_view tag, const std::filesystem::path& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A memory-backed folder for tests that commit thousands of transactions
// (/dev/shm where it exists), else the system's temporary directory.
std::filesystem::path memory_temp_base();

// Narrows a data folder staged by a test to its owner, as the server keeps
// its own (which it otherwise reports at start-up).
void make_owner_only(const std::filesystem::path& dir);

}  // namespace support
