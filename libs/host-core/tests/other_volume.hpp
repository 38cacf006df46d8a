#pragma once
// A folder on another file system than the one the temporary folder is on
// (/dev/shm on most machines), for figures that must be measured where a
// link leads. Its free space is read beside the temporary folder's; a figure
// read later is told apart by which of the two it is nearer, as free space
// moves a little between reads.

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "support/temp_dir.hpp"

namespace host_core::test_volume {

struct OtherVolume {
  std::unique_ptr<support::TempDir> dir;  // on the other file system
  std::uint64_t here = 0;                 // free bytes where `near` is
  std::uint64_t there = 0;                // free bytes in `dir`
  // Whether `figure` is that of the other file system.
  bool is_there(std::uint64_t figure) const { return distance(figure, there) < distance(figure, here); }
  std::uint64_t between() const { return here / 2 + there / 2; }
  static std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }
};

inline std::uint64_t free_bytes(const std::filesystem::path& p) {
  struct statvfs st {};
  if (::statvfs(p.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

// The other volume beside `near`, or why there is none to use here.
inline std::variant<OtherVolume, std::string> other_volume(const std::filesystem::path& near) {
  constexpr std::uint64_t apart = std::uint64_t{1} << 30;
  const std::filesystem::path base = "/dev/shm";
  struct stat a {}, b {};
  if (::stat(base.c_str(), &b) != 0 || ::access(base.c_str(), W_OK) != 0) return std::string("no writable /dev/shm");
  if (::stat(near.c_str(), &a) != 0) return "cannot look at " + near.string();
  if (a.st_dev == b.st_dev) return "/dev/shm is on the temporary folder's own file system";
  OtherVolume v{std::make_unique<support::TempDir>("qv-vol", base), 0, 0};
  v.here = free_bytes(near);
  v.there = free_bytes(v.dir->path());
  if (OtherVolume::distance(v.here, v.there) < apart)
    return "the free space of /dev/shm and of the temporary folder are too near to tell apart";
  return v;
}

}  // namespace host_core::test_volume
