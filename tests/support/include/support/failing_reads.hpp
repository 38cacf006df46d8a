#pragma once
// Reads of a store answered with an error, as a failing disk answers them:
// the storage library's default file layer, in this process, for as long as
// a FailingStoreReads lives.

#include <cerrno>
#include <cstdint>
#include <string>

namespace support {

// The reads at `offset` of each ".db" file whose path holds `within`, made
// through the library's default file layer from now on, get `err`. One at a
// time in a process.
class FailingStoreReads {
 public:
  explicit FailingStoreReads(std::string within, std::int64_t offset = 0, int err = EIO);
  ~FailingStoreReads();
  FailingStoreReads(const FailingStoreReads&) = delete;
  FailingStoreReads& operator=(const FailingStoreReads&) = delete;

  // How many reads got the error so far.
  int failed() const;
};

}  // namespace support
