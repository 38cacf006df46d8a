#include "support/lock_list.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <string>

#include <fmt/core.h>

namespace support {

std::optional<bool> lock_waited_for(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  std::ifstream list("/proc/locks");
  if (!list) return std::nullopt;
  // "<n>: -> FLOCK  ADVISORY  WRITE <pid> <maj>:<min>:<inode> 0 EOF": a
  // waiter's line has "->" after its number.
  const std::string file = fmt::format(" {:02x}:{:02x}:{} ", major(st.st_dev), minor(st.st_dev), st.st_ino);
  for (std::string line; std::getline(list, line);)
    if (line.find(" -> ") != std::string::npos && (line + " ").find(file) != std::string::npos) return true;
  return false;
}

}  // namespace support
