#include "support/owner_record.hpp"

#include <sys/stat.h>

#include <fmt/core.h>

namespace support {

std::string owner_record_of(std::string_view id, const std::filesystem::path& folder) {
  if (id.ends_with('\n')) id.remove_suffix(1);
  const std::filesystem::path at = std::filesystem::canonical(folder);
  struct stat st {};
  if (::stat(at.c_str(), &st) != 0) return "<no folder at " + at.string() + ">";
  return fmt::format("{}\n{} {}\n{}\n", id, static_cast<unsigned long long>(st.st_dev),
                     static_cast<unsigned long long>(st.st_ino), at.string());
}

}  // namespace support
